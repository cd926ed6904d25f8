/*
 * Starts and ends helper programs for tests on top of platform::Process, and waits for servers to
 * accept connections. A handle from spawn() owns its process until wait() collects it, stores the
 * status and empties proc_. stop() signals first and then goes through wait(), and both the
 * destructor and move assignment call stop(), so there is a single path that collects a child.
 * wait_for_port() can watch such a handle between connection attempts, while node_output() uses no
 * handle and captures standard output itself.
 */
#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/base/context.hpp"

extern char** environ;

namespace malvoss::testing {

using platform::fail;
using platform::Result;
using platform::Status;
using Ms = std::chrono::milliseconds;

namespace {

// wait_for_port() sleeps twice this, 10 ms, between attempts.
constexpr Ms kPollInterval{5};

// The waitpid() form of an exit status, so callers can use the W* macros.
int to_wait_status(const std::optional<platform::ExitStatus>& st) {
  // An absent status becomes 0, which the W* macros read as exit status 0.
  if (!st) return 0;
  // The low seven bits hold the signal and 0x80 marks a core dump: signal 11 with a dump gives
  // 0x8b.
  if (st->signal != 0) return st->signal | (st->core_dumped ? 0x80 : 0);
  // The exit code sits in the second byte, so 3 becomes 0x300 and WEXITSTATUS gives 3 back.
  return (st->code & 0xff) << 8;
}

}  // namespace

Result<std::filesystem::path> find_executable(std::string_view name) {
  if (name.empty()) return fail("empty program name");
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    // A name with a slash skips PATH and is resolved against the caller's working directory.
    if (::access(p.c_str(), X_OK) == 0) return std::filesystem::absolute(p);
    return fail(fmt::format("{}: executable not found", name));
  }
  auto path = platform::look_path(name);
  if (!path) return fail(fmt::format("{}: executable not found in PATH", name));
  return std::filesystem::path(*path);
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
  // Checked here too so that a missing server names itself plainly.
  if (auto exe = find_executable(opts.argv[0]); !exe) return fail(exe.error());

  platform::ProcessOptions cmd{
      .program = opts.argv[0],
      .args = std::vector<std::string>(opts.argv.begin() + 1, opts.argv.end()),
      .dir = opts.cwd.string(),
  };
  if (!opts.env.empty()) {
    std::vector<std::string> env;
    // cmd.env replaces the whole environment, so the inherited variables are copied in before the
    // additions.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);  // later entries win
    cmd.env = std::move(env);
  }

  int log_fd = -1;
  if (!opts.log.empty()) {
    // O_APPEND keeps what earlier runs wrote to the same log, and O_CLOEXEC keeps this descriptor
    // from leaking into other programs the test starts.
    log_fd = ::open(opts.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      return fail(fmt::format("{}: open log {}: {}", opts.argv[0], opts.log.string(),
                              std::strerror(errno)));
    }
    cmd.out = platform::Redirect::fd(log_fd);
    cmd.err = platform::Redirect::to_stdout();
  }
  auto proc = platform::Process::start(platform::Context::background(), std::move(cmd));
  // Closing before the result is checked releases the descriptor on a failed start too.
  if (log_fd >= 0) ::close(log_fd);  // the child has its own copy
  if (!proc) return fail(platform::wrap(proc.error(), opts.argv[0] + ": spawn"));

  ChildProcess child(std::move(*proc));
  child.name_ = opts.argv[0];
  child.log_ = opts.log;
  child.grace_ = opts.grace;
  return child;
}

// A moved-from optional still counts as holding a value, so exchange empties it explicitly;
// otherwise the destructor of `other` would act on a process it no longer owns.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : proc_(std::exchange(other.proc_, std::nullopt)),
      status_(other.status_),
      name_(std::move(other.name_)),
      log_(std::move(other.log_)),
      grace_(other.grace_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, since its handle is about to be overwritten.
    stop();
    proc_ = std::exchange(other.proc_, std::nullopt);
    status_ = other.status_;
    name_ = std::move(other.name_);
    log_ = std::move(other.log_);
    grace_ = other.grace_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() const { return proc_ && !proc_->exited(); }

int ChildProcess::wait() {
  if (!proc_) return status_;
  // Wait for the exit without collecting it: until then the group id cannot be reused, so the
  // SIGKILL below reaches only stragglers the program left behind.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(proc_->pid()), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  (void)proc_->signal(SIGKILL);
  (void)proc_->wait();  // a failed exit is an error here; the status says which
  // The status has to be read before proc_ is reset; from then on status_ answers later calls.
  status_ = to_wait_status(proc_->exit_status());
  proc_.reset();
  return status_;
}

int ChildProcess::stop() {
  if (!proc_) return status_;
  proc_->stop(grace_);
  return wait();
}

std::string ChildProcess::log_tail(std::size_t max_bytes) const {
  if (log_.empty()) return {};
  std::ifstream in(log_, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::size_t>(in.tellg());
  // With 10000 bytes and a limit of 4000 reading starts at 6000; a shorter log is returned whole.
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
    // Checking the child first reports a server that died at once instead of after the full
    // timeout.
    if (child && !child->running()) {
      // This collects the child, so the caller's handle has no pid afterwards but keeps its
      // status, name and log.
      int status = child->wait();
      return fail(fmt::format("{} ended ({}) before listening on 127.0.0.1:{}; log {}:\n{}",
                              child->name(), describe_wait_status(status), port,
                              child->log().string(), child->log_tail()));
    }
    // Each attempt takes a new socket, because the state of a socket after a failed connect is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return fail(fmt::format("wait for port {}: socket: {}", port, std::strerror(errno)));
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return {};
    // The deadline is tested after an attempt, so even a zero timeout gets one try.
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

platform::Result<std::string> node_output(const std::filesystem::path& script, std::vector<std::string> args,
                                          std::optional<std::vector<std::string>> env) {
  std::string out;
  args.insert(args.begin(), script.string());
  platform::ProcessOptions opts;
  opts.program = "node";
  opts.args = std::move(args);
  opts.env = std::move(env);
  // The callback appends to the local `out`, which therefore has to outlive the wait() below.
  opts.out = platform::Redirect::capture([&out](std::string_view chunk) { out += chunk; });
  opts.err = platform::Redirect::inherit();
  auto p = platform::Process::start(platform::Context::background(), std::move(opts));
  if (!p) return platform::fail(p.error());
  if (auto st = p->wait(); !st) return platform::fail(st.error());
  return out;
}

}  // namespace malvoss::testing
