#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace malvoss::testing {

using platform::fail;
using platform::Result;
using platform::Status;
using Ms = std::chrono::milliseconds;

namespace {

constexpr Ms kPollInterval{5};

// Runs a posix_spawn setup call, remembering the first failure.
struct SpawnSetup {
  int err = 0;
  const char* what = nullptr;
  void operator()(int rc, const char* step) {
    if (rc != 0 && err == 0) {
      err = rc;
      what = step;
    }
  }
};

}  // namespace

Result<std::filesystem::path> find_executable(std::string_view name) {
  if (name.empty()) return fail("empty program name");
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (::access(p.c_str(), X_OK) == 0) return std::filesystem::absolute(p);
    return fail(fmt::format("{}: executable not found", name));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    auto entry = path.substr(0, colon);
    if (!entry.empty()) {
      auto candidate = std::filesystem::path(entry) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(fmt::format("{}: executable not found in PATH", name));
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* sig = sigabbrev_np(WTERMSIG(status));
    return fmt::format("killed by signal {} (SIG{})", WTERMSIG(status), sig ? sig : "?");
  }
  return fmt::format("wait status {:#x}", status);
}

Result<ChildProcess> ChildProcess::spawn(Options opts) {
  if (opts.argv.empty()) return fail("spawn: empty argv");
  auto exe = find_executable(opts.argv[0]);
  if (!exe) return fail(exe.error());

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& [k, v] : opts.env) overridden = overridden || k == key;
    if (!overridden) env.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);

  std::vector<char*> argv_ptrs;
  for (auto& a : opts.argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  const std::string log = opts.log.empty() ? std::string("/dev/null") : opts.log.string();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  SpawnSetup setup;
  setup(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
  setup(posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644),
        "log");
  setup(posix_spawn_file_actions_adddup2(&actions, 1, 2), "stderr");
  // Sockets and files the test holds are not the child's business.
  setup(posix_spawn_file_actions_addclosefrom_np(&actions, 3), "closefrom");
  if (!opts.cwd.empty()) {
    setup(posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str()), "chdir");
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  setup(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF),
        "flags");
  setup(posix_spawnattr_setpgroup(&attr, 0), "pgroup");
  setup(posix_spawnattr_setsigmask(&attr, &none), "sigmask");
  setup(posix_spawnattr_setsigdefault(&attr, &all), "sigdefault");

  pid_t pid = -1;
  int rc = setup.err;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (setup.err != 0) {
    return fail(fmt::format("{}: spawn setup ({}): {}", opts.argv[0], setup.what,
                            std::strerror(setup.err)));
  }
  if (rc != 0) {
    // The child's open/chdir failures come back here too.
    return fail(fmt::format("{}: spawn (cwd {}, log {}): {}", opts.argv[0],
                            opts.cwd.empty() ? "." : opts.cwd.string(), log, std::strerror(rc)));
  }

  ChildProcess child;
  child.pid_ = pid;
  child.name_ = opts.argv[0];
  child.log_ = opts.log;
  child.grace_ = opts.grace;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      name_(std::move(other.name_)),
      log_(std::move(other.log_)),
      grace_(other.grace_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    name_ = std::move(other.name_);
    log_ = std::move(other.log_);
    grace_ = other.grace_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place: its pid keeps the process group id from being reused
  // until wait() has killed the rest of the group.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return status_;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  if (rc == 0) {  // otherwise someone else collected it and the group id may be reused
    ::kill(-pid_, SIGKILL);  // stragglers in the group; ESRCH when there are none
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  status_ = status;
  pid_ = -1;
  return status_;
}

int ChildProcess::stop() {
  if (pid_ <= 0) return status_;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace_;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    if (running()) ::kill(-pid_, SIGKILL);
  }
  return wait();
}

std::string ChildProcess::log_tail(std::size_t max_bytes) const {
  if (log_.empty()) return {};
  std::ifstream in(log_, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::size_t>(in.tellg());
  auto start = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string tail(size - start, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return tail;
}

Status wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout, ChildProcess* child) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (child && !child->running()) {
      int status = child->wait();
      return fail(fmt::format("{} ended ({}) before listening on 127.0.0.1:{}; log {}:\n{}",
                              child->name(), describe_wait_status(status), port,
                              child->log().string(), child->log_tail()));
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return fail(fmt::format("wait for port {}: socket: {}", port, std::strerror(errno)));
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string msg = fmt::format("nothing listening on 127.0.0.1:{} after {} ms", port,
                                    timeout.count());
      if (child) msg += fmt::format(" ({}; log {}:\n{})", child->name(), child->log().string(),
                                    child->log_tail());
      return fail(msg);
    }
    std::this_thread::sleep_for(kPollInterval * 2);
  }
}

}  // namespace malvoss::testing
