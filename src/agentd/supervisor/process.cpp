/*
 * Finds the program to run and wraps it as a child process that can be started, stopped and waited
 * for. Location goes through a list of sources and takes the first existing file, reading the
 * machine through LocateHost so that a caller can supply its own view. The spawner only builds an
 * object; its start() resolves the program, merges the environment and launches the child together
 * with a thread that collects it. That thread fires a signal when the child ends, and stopping,
 * waiting and asking about exit all go by this signal.
 */
#include "agentd/supervisor/process.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/async/sync.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace malvoss::agentd::supervisor {

namespace filepath = platform::filepath;
using platform::fail;

namespace {

// stat follows symbolic links, so a link to a program counts and a dangling one does not. Execute
// permission is not looked at.
bool file_exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The given value as a path to an existing file, cleaned.
std::optional<std::string> existing_path(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string p = filepath::clean(value);
  if (p.empty() || p == ".") return std::nullopt;
  if (!file_exists(p)) return std::nullopt;
  return p;
}

// Directories named "opencode-<something>" under root, in descending byte order.
std::vector<std::string> versioned_dirs(const std::string& root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  DIR* d = ::opendir(root.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The prefix is 9 characters long, so "opencode-" alone is skipped and "opencode-1" is kept.
    if (name.size() <= 9 || name.rfind("opencode-", 0) != 0) continue;
    std::string full = filepath::join(root, name);
    if (is_dir(full)) out.push_back(full);
  }
  ::closedir(d);
  // readdir gives no particular order; sorting makes the order of the candidates repeatable.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// Linux: command shims and scripts run directly (their own interpreter line decides), so the
// program is the resolved path itself.
Result<std::string> resolve_command(const std::string& binary) {
  // A value with a slash is only checked for existence and handed back unchanged; a bare name is
  // looked up on PATH.
  if (binary.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(binary.c_str(), &st) != 0) {
      Error cause = platform::path_error("stat", binary, errno);
      return fail(Error::with_causes(fmt::format("resolve {}: {}", binary, cause.message()), {cause}));
    }
    return binary;
  }
  auto found = platform::look_path(binary);
  if (found) return *found;
  if (!file_exists(binary)) {
    return fail(Error::with_causes(fmt::format("resolve {}: {}", binary, found.error().message()), {found.error()}));
  }
  return binary;
}

// One child that can be started successfully only once, since state_ is set then and never
// cleared. mu_ guards the state_ pointer: stop() and wait() copy it under the lock and block
// without it, so a long wait in one thread does not hold up exited() or stop() in another.
class ExecProcess final : public Process {
 public:
  explicit ExecProcess(Spec spec) : spec_(std::move(spec)) {}

  // Kills a child that is still running and blocks until it has been collected. The join is
  // required: destroying a std::thread that is still joinable terminates the program.
  ~ExecProcess() override {
    std::shared_ptr<State> st;
    {
      std::lock_guard lk(mu_);
      st = state_;
    }
    if (st) {
      (void)kill_group(st);
      if (waiter_.joinable()) waiter_.join();
    }
  }

  Status start(const Context& ctx) override {
    std::lock_guard lk(mu_);
    // A start that failed leaves state_ empty, so the same object may be started again after an
    // error.
    if (state_) return fail("agentd: process already started");
    auto program = resolve_command(spec_.binary);
    if (!program) return fail(program.error());
    platform::ProcessOptions opts;
    opts.program = *program;
    opts.args = spec_.args;
    // Entries of the spec replace inherited ones with the same key.
    opts.env = merge_env(platform::environment_without_own_secrets(), spec_.env);
    opts.dir = spec_.dir;
    // The start context's end kills the child's whole group.
    auto proc = platform::Process::start(ctx, std::move(opts));
    if (!proc) {
      return fail(Error::with_causes(fmt::format("start {}: {}", spec_.binary, proc.error().message()), {proc.error()}));
    }
    auto st = std::make_shared<State>(std::move(*proc));
    state_ = st;
    // The thread holds its own reference to the state and does not touch the ExecProcess object.
    // The result is stored before the signal fires, so whoever has waited for the signal finds the
    // error already there.
    waiter_ = std::thread([st] {
      auto r = st->proc.wait();
      {
        std::lock_guard lk(st->mu);
        if (!r) st->wait_err = r.error();
      }
      st->done.fire();
    });
    return {};
  }

  Status stop(const Context& ctx) override {
    std::shared_ptr<State> st;
    {
      std::lock_guard lk(mu_);
      st = state_;
    }
    // Stopping a process that was never started succeeds.
    if (!st) return {};
    (void)kill_group(st);
    // Success depends on the child being collected, not on the kill call, whose result is dropped.
    // If the context ends first the signal has already been sent, and a later stop() can take up
    // the wait again.
    if (auto s = st->done.wait(ctx); !s) {
      return fail(Error::with_causes(fmt::format("wait for {} to exit: {}", spec_.binary, s.error().message()), {s.error()}));
    }
    return {};
  }

  Status wait() override {
    std::shared_ptr<State> st;
    {
      std::lock_guard lk(mu_);
      st = state_;
    }
    if (!st) return fail("agentd: process not started");
    (void)st->done.wait(Context::background());
    std::lock_guard lk(st->mu);
    // The error stays in the state, so repeated calls give the same answer.
    if (st->wait_err) return fail(*st->wait_err);
    return {};
  }

  bool exited() const override {
    std::lock_guard lk(mu_);
    return state_ && state_->done.fired();
  }

 private:
  struct State {
    explicit State(platform::Process p) : proc(std::move(p)) {}
    platform::Process proc;
    platform::Signal done;
    std::mutex mu;
    std::optional<Error> wait_err;
  };

  // The tree kill: SIGKILL to the child's process group (until the child is collected).
  static Status kill_group(const std::shared_ptr<State>& st) {
    if (st->proc.pid() <= 0) return {};
    return st->proc.signal(SIGKILL);
  }

  Spec spec_;
  mutable std::mutex mu_;
  std::shared_ptr<State> state_;
  std::thread waiter_;
};

}  // namespace

// The context is unused because nothing runs yet. The spec is copied into the process object, so
// the caller's may go away before start().
Result<std::unique_ptr<Process>> ExecSpawner::spawn(const Context&, const Spec& spec) {
  if (spec.binary.empty()) return fail("agentd: spawn spec "
                                                  "requires a binary");
  return std::unique_ptr<Process>(std::make_unique<ExecProcess>(spec));
}

LocateHost LocateHost::current() {
  LocateHost h;
  char buf[4096];
  // readlink writes no terminating zero, hence the explicit length below. If it fails, exe_dir
  // stays empty and the candidates beside the executable are left out.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) h.exe_dir = filepath::dir(std::string_view(buf, static_cast<std::size_t>(n)));
  h.getenv = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  h.look_path = [](std::string_view name) { return platform::look_path(name); };
  return h;
}

std::vector<std::string> binary_candidates(std::string_view name, const LocateHost& host) {
  // The package ships bin/opencode.exe on every platform; command shims become the bare name.
  const std::vector<std::string> names = {std::string(name) + ".exe", std::string(name)};
  std::vector<std::string> out;
  // Drops a candidate when one of its parts is empty, which would otherwise shift the path to a
  // different place.
  auto add = [&out](std::initializer_list<std::string_view> elems) {
    for (auto e : elems) {
      if (e.empty()) return;
    }
    std::vector<std::string_view> v(elems);
    out.push_back(filepath::join_elems(v));
  };
  // With exe_dir "/opt/m" and the name "opencode" the order is /opt/m/opencode/opencode.exe,
  // /opt/m/opencode/bin/opencode.exe, then the same two without ".exe".
  if (!host.exe_dir.empty()) {
    for (const auto& e : names) {
      add({host.exe_dir, "opencode", e});
      add({host.exe_dir, "opencode", "bin", e});
    }
  }
  const std::string local = host.getenv("LOCALAPPDATA");
  const std::string roaming = host.getenv("APPDATA");
  const std::string home = host.getenv("HOME");
  const auto versioned = versioned_dirs(local);
  // The file name is the outer loop, so the ".exe" form is tried in all of these directories
  // before the bare name is tried in the first.
  for (const auto& e : names) {
    if (!local.empty()) {
      add({local, "Malvoss", "opencode", "node_modules", "@opencode", "cli", "bin", e});
      add({local, "Malvoss", "opencode", "node_modules", ".bin", e});
      add({local, "Malvoss", "opencode", e});
      add({local, "Programs", "opencode", e});
      for (const auto& v : versioned) add({v, "node_modules", "@opencode", "cli", "bin", e});
    }
    if (!roaming.empty()) add({roaming, "npm", e});
    if (!home.empty()) {
      add({home, ".local", "share", "malvoss", "opencode", "node_modules", "@opencode", "cli", "bin", e});
      add({home, ".local", "bin", e});
      add({home, ".npm-global", "bin", e});
    }
  }
  return out;
}

Result<std::string> locate_binary(std::string_view binary, const LocateHost& host) {
  // A bare name is never taken from the working directory: only a value with a separator is a
  // path of its own.
  if (binary.find('/') != std::string_view::npos) {
    // A path that does not exist is not an error here; the search goes on with the other sources.
    if (auto p = existing_path(binary)) return *p;
  }
  if (auto p = existing_path(host.getenv("MALVOSS_OPENCODE_BIN"))) return *p;
  const std::string name = binary.empty() ? "opencode" : std::string(binary);
  for (const auto& c : binary_candidates(name, host)) {
    if (file_exists(c)) return c;
  }
  if (auto found = host.look_path(name)) return *found;
  return fail(Error::with_causes(
      fmt::format("{}: {}（已尝试安装目录与 PATH）", ErrBinaryNotFound.message(), platform::go_quote(name)),
      {ErrBinaryNotFound}));
}

// "A=b=c" gives "A", while "A" and "=b" give nothing.
std::optional<std::string> env_key(std::string_view entry) {
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::string(entry.substr(0, eq));
}

// Base {"A=1", "B=2"} with extra {"A=3"} gives {"B=2", "A=3"}. Base entries without a usable key
// are kept, and duplicates inside extra pass through unchanged.
std::vector<std::string> merge_env(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  if (extra.empty()) return base;
  std::set<std::string> keys;
  for (const auto& e : extra) {
    if (auto k = env_key(e)) keys.insert(*k);
  }
  std::vector<std::string> out;
  for (const auto& e : base) {
    auto k = env_key(e);
    if (k && keys.count(*k)) continue;
    out.push_back(e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace malvoss::agentd::supervisor
