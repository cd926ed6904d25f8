/*
 * Starts child programs with posix_spawn, moves their input and output, ends them and collects
 * their exit. Process::start resolves the program, lays out descriptors 0 to 2 and gives the child
 * a process group of its own; captured streams are copied to their sinks by one I/O thread per
 * process. Shutdown has a strict order: wait() and the destructor first see the exit without
 * collecting it, then finish the copying, then reap. Until the reap the process id stays reserved,
 * so the group can still be signalled. Cancelling the context kills the group.
 */
#include "platform/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/cpus.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace malvoss::platform {

namespace {

constexpr std::size_t kCopyChunk = 32 * 1024;
constexpr std::size_t kFinalDrain = 1024 * 1024;  // per stream, once the wait delay ran out
constexpr int kFallbackPollMs = 5;  // exit polling where pidfd is not available

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to an eventfd wakes whoever polls it.
void fire_eventfd(int fd) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}
void drain_eventfd(int fd) noexcept {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

// Starts over with the full timeout after an interrupting signal, so a finite timeout may last
// longer than asked.
int poll_retry(pollfd* fds, nfds_t n, int timeout_ms) {
  while (true) {
    int r = ::poll(fds, n, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A descriptor the child receives is moved above 2 first, so that setting up fds 0-2 in the
// child never overwrites a source that is still needed.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  // pipe2 can hand out 0, 1 or 2 when this process has closed its own. Such a descriptor is
  // duplicated to 3 or higher, and the low one closes with the parameter.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(path_error("fcntl", "dup", errno));
  return UniqueFd(moved);
}

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(path_error("pipe", "", errno));
  // Both ends are owned before anything else can fail, so an error in moving one closes both.
  UniqueFd r(fds[0]), w(fds[1]);
  auto r2 = above_stdio(std::move(r));
  if (!r2) return fail(r2.error());
  auto w2 = above_stdio(std::move(w));
  if (!w2) return fail(w2.error());
  return PipePair{std::move(*r2), std::move(*w2)};
}

// A context's cancellation hook writes to the eventfd a blocked poll watches.
Result<int> ensure_wake(int& wake) {
  if (wake < 0) {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(path_error("eventfd", "", errno));
  }
  return wake;
}

// Waits until `fd` is ready for `events` or the context ends.
Status wait_ready(const Context& ctx, int fd, short events, int& wake) {
  if (ctx.done()) return fail(*ctx.err());
  auto w = ensure_wake(wake);
  if (!w) return fail(w.error());
  const int wfd = *w;
  // The hook may still run after stop() returns false; a stale wake only costs one more poll.
  auto hook = ctx.on_cancel([wfd] { fire_eventfd(wfd); });
  pollfd fds[2] = {{fd, events, 0}, {wfd, POLLIN, 0}};
  int r = poll_retry(fds, 2, -1);
  // Saved at once, since stopping the hook and draining the eventfd can change errno.
  int saved = errno;
  hook.stop();
  // A wake left in the eventfd would make the next wait on this pipe return at once.
  if (fds[1].revents & POLLIN) drain_eventfd(wfd);
  // Checked before the poll result, so a cancelled context wins even when the descriptor is ready
  // as well.
  if (ctx.done()) return fail(*ctx.err());
  if (r < 0) return fail(path_error("poll", "", saved));
  return {};
}

}  // namespace

// ---- exit texts ----

std::string signal_name(int sig) {
  // The index is the Linux signal number: 9 gives "killed", 15 "terminated". The table ends at 31,
  // so 34 falls through to "signal 34".
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

std::string ExitStatus::string() const {
  std::string s = signal != 0 ? "signal: " + signal_name(signal) : fmt::format("exit status {}", code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

// ---- environment and lookup ----

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> environment_without_own_secrets() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Dropped by name prefix alone. Process::start does not filter: with cmd.env unset the child
    // gets the full environment, so run_combined passes this list instead.
    if (entry.rfind("MALVOSS_", 0) == 0) continue;
    env.emplace_back(entry);
  }
  return env;
}

// The last entry of a name wins. Walking backwards meets it first, and the final reverse restores
// the order: A=1, B=2, A=3 gives B=2, A=3. Non-empty entries without a separator are kept as they
// are, duplicates included. A NUL in an entry fails the whole call, as a C string would end there.
Result<std::vector<std::string>> dedup_env(std::span<const std::string> env) {
  std::optional<Error> nul_err;
  std::vector<std::string> out;
  out.reserve(env.size());
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    if (kv.find('\0') != std::string_view::npos) {
      nul_err = Error::make("exec: environment variable contains NUL");
      continue;
    }
    auto eq = kv.find('=');
    if (eq == 0) {
      // A leading "=" belongs to the name.
      auto next = kv.substr(1).find('=');
      // For "=C:=x" the search after the first character finds 2, so the separator is at 3 and the
      // name is "=C:".
      eq = next == std::string_view::npos ? std::string_view::npos : next + 1;
    }
    if (eq == std::string_view::npos) {
      if (!kv.empty()) out.emplace_back(kv);
      continue;
    }
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    out.emplace_back(kv);
  }
  std::reverse(out.begin(), out.end());
  if (nul_err) return fail(*nul_err);
  return out;
}

// A name with a slash is returned unchecked, leaving a missing file to be reported by the spawn.
// Otherwise the first absolute PATH directory wins that holds a non-directory the effective user
// may execute. An unset PATH finds nothing.
Result<std::string> look_path(std::string_view name) {
  auto not_found = [&] {
    return fail(Error::with_causes(
        "exec: " + go_quote(name) + ": " + ErrExecNotFound.message(), {ErrExecNotFound}));
  };
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.empty()) return not_found();
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  while (!path.empty()) {
    auto colon = path.find(':');
    auto dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    // Relative entries ("" and ".") would make the result depend on the working directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
  }
  return not_found();
}

Redirect Redirect::fd(int fd) {
  Redirect r(Kind::Fd);
  r.fd_ = fd;
  return r;
}

Redirect Redirect::capture(Sink sink) {
  Redirect r(Kind::Capture);
  r.sink_ = std::move(sink);
  return r;
}

// ---- pipes ----

PipeReader::PipeReader(PipeReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), wake_(std::exchange(o.wake_, -1)) {}
PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    close_fd(wake_);
    fd_ = std::exchange(o.fd_, -1);
    wake_ = std::exchange(o.wake_, -1);
  }
  return *this;
}
PipeReader::~PipeReader() {
  close();
  close_fd(wake_);
}
void PipeReader::close() { close_fd(fd_); }

// Reads first and polls only on EAGAIN, which relies on the descriptor being non-blocking; a
// blocking one would hold the thread in read(), out of reach of the cancellation hook. A result of
// 0 for a non-empty buffer means that every writer has closed its end.
Result<std::size_t> PipeReader::read(const Context& ctx, std::span<char> buf) {
  while (true) {
    if (fd_ < 0) return fail("read |0: file already closed");
    if (ctx.done()) return fail(*ctx.err());
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(path_error("read", "|0", errno));
    if (auto st = wait_ready(ctx, fd_, POLLIN, wake_); !st) return fail(st.error());
  }
}

// Keeps two cases apart: an empty optional means nothing is buffered yet, 0 means the end of the
// stream.
Result<std::optional<std::size_t>> PipeReader::try_read(std::span<char> buf) {
  while (true) {
    if (fd_ < 0) return fail("read |0: file already closed");
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return fail(path_error("read", "|0", errno));
  }
}

Status PipeReader::wait_readable(const Context& ctx) {
  if (fd_ < 0) return fail("read |0: file already closed");
  return wait_ready(ctx, fd_, POLLIN, wake_);
}

// The function holds a pointer to this object, so the reader must be neither moved nor destroyed
// while it is in use.
ReadFn PipeReader::reader(const Context& ctx) {
  return [this, ctx](std::span<char> buf) { return read(ctx, buf); };
}

PipeWriter::PipeWriter(PipeWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), wake_(std::exchange(o.wake_, -1)) {}
PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    close();
    close_fd(wake_);
    fd_ = std::exchange(o.fd_, -1);
    wake_ = std::exchange(o.wake_, -1);
  }
  return *this;
}
PipeWriter::~PipeWriter() {
  close();
  close_fd(wake_);
}
void PipeWriter::close() { close_fd(fd_); }

// Returns success only when all of the data is in the pipe; a short write goes round again with
// the rest. After an error part of the data may already have been written, and the count is not
// reported. Empty data succeeds without looking at the descriptor.
Status PipeWriter::write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) return fail("write |1: file already closed");
    if (ctx.done()) return fail(*ctx.err());
    // A reader that went away raises SIGPIPE at the writing thread; block it for the write and
    // swallow the one this write raised, so the error comes back as EPIPE instead. One already
    // pending stays: it can only be there if the thread had SIGPIPE blocked before (an unblocked
    // one would have been delivered), so only then is it looked for.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    const bool was_blocked = sigismember(&old_set, SIGPIPE) == 1;
    bool was_pending = false;
    if (was_blocked) {
      sigset_t pending;
      sigpending(&pending);
      was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ssize_t n = ::write(fd_, data.data(), data.size());
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
      // A zero timeout makes this a mere check, which does not block if no SIGPIPE is pending.
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // Unblocked only after the SIGPIPE was taken; the other way round it would be delivered here
    // and by default end this process.
    if (!was_blocked) pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN) return fail(path_error("write", "|1", err));
    if (auto st = wait_ready(ctx, fd_, POLLOUT, wake_); !st) return fail(st.error());
  }
  return {};
}

// ---- the process ----

namespace {

// SIGKILL to every process below `root` (by parent links in /proc) and to each group such a
// process leads; not to the groups of others, which a descendant may have joined.
void kill_descendants_of(pid_t root) {
  struct Entry {
    pid_t pid;
    pid_t ppid;
    pid_t pgrp;
  };
  std::vector<Entry> all;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
      const char* close = std::strrchr(buf, ')');
      char state = 0;
      long ppid = 0, pgrp = 0;
      if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
      all.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)});
    }
    ::closedir(d);
  }
  // Collects the tree breadth first: with 101 below root 100 and 102 below 101, the list grows to
  // 100, 101, 102. It is walked by index because push_back may move its storage.
  std::vector<pid_t> below{root};
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (const auto& e : all) {
      if (e.ppid == below[i]) below.push_back(e.pid);
    }
  }
  // Starts at 1, as the root is left to the caller, which signals its group. A process whose group
  // id equals its own id leads that group, so a child that left with setsid() is killed together
  // with its group.
  for (std::size_t i = 1; i < below.size(); ++i) {
    const auto it = std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.pid == below[i]; });
    if (it != all.end() && it->pgrp == it->pid && it->pgrp != root) ::kill(-it->pgrp, SIGKILL);
    ::kill(below[i], SIGKILL);
  }
}

}  // namespace

// Shared by the Process, the wait-delay timer and, weakly, the cancel hook. mu guards reaped,
// waited, status, io_done and delay_expired; cv announces changes of the last two. The captures
// belong to the I/O thread while it runs.
struct Process::State {
  pid_t pid = -1;
  bool kill_descendants = false;
  int pidfd = -1;  // -1 where the kernel has no pidfd; exit is then polled
  Clock* clock = nullptr;
  std::optional<Duration> wait_delay;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> exit_seen{false};
  bool reaped = false;  // under mu; from then on the group id may belong to someone else
  bool waited = false;
  std::optional<ExitStatus> status;
  AfterCancel cancel_hook;

  struct CaptureStream {
    int fd;
    Redirect::Sink sink;
  };
  std::vector<CaptureStream> captures;
  std::thread io;
  int io_wake = -1;
  // Starts as true because without captured streams there is no thread to wait for.
  bool io_done = true;        // under mu
  bool delay_expired = false;  // under mu

  std::optional<PipeWriter> stdin_pipe;
  std::optional<PipeReader> stdout_pipe;
  std::optional<PipeReader> stderr_pipe;

  ~State() {
    close_fd(pidfd);
    close_fd(io_wake);
    for (auto& c : captures) close_fd(c.fd);
  }

  bool signal_group(int sig) {
    std::lock_guard lk(mu);
    if (reaped) return false;
    // The descendants go first: when the group dies, its orphans get a new parent and can no
    // longer be found through the parent links.
    if (sig == SIGKILL && kill_descendants) kill_descendants_of(pid);
    ::kill(-pid, sig);
    return true;
  }

  bool exited_now() {
    if (exit_seen.load()) return true;
    siginfo_t si{};
    int r;
    do {
      // WNOWAIT only looks and leaves the zombie in place, which keeps the process id reserved.
      // With WNOHANG a running program also gives 0, so si_pid, zeroed above, tells the two apart.
      r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // ECHILD: collected meanwhile by wait().
    if ((r == 0 && si.si_pid == pid) || (r < 0 && errno == ECHILD)) exit_seen = true;
    return exit_seen.load();
  }

  // Loops because exited_now() decides, not the poll: a poll that returns for another reason only
  // costs one more check. Without a pidfd it blocks in waitid, again with WNOWAIT.
  void wait_exit() {
    while (!exited_now()) {
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll_retry(&p, 1, -1);
      } else {
        siginfo_t si{};
        ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
      }
    }
  }

  // True when the program exited within `d` (measured on the clock).
  bool wait_exit_for(Duration d) {
    if (exited_now()) return true;
    struct Alarm {
      std::atomic<bool> fired{false};
      int efd = -1;
      ~Alarm() { close_fd(efd); }
    };
    // Shared with the timer's callback, so the eventfd stays open for a callback that is still
    // running when this function returns.
    auto alarm = std::make_shared<Alarm>();
    alarm->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto timer = clock->after(d, [alarm] {
      alarm->fired = true;
      if (alarm->efd >= 0) fire_eventfd(alarm->efd);
    });
    while (!exited_now() && !alarm->fired.load()) {
      pollfd fds[2];
      nfds_t n = 0;
      if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
      if (alarm->efd >= 0) fds[n++] = {alarm->efd, POLLIN, 0};
      // With both descriptors an exit or the alarm ends the poll. If one is missing, nothing would
      // announce that event, so both conditions are checked every 5 ms.
      poll_retry(fds, n, (pidfd >= 0 && alarm->efd >= 0) ? -1 : kFallbackPollMs);
    }
    timer->stop();
    return exited_now();
  }

  // Collects the zombie and frees the process id, so it comes last, after the output is finished.
  // Only wait() and the destructor call it, and waited lets just one of them through. Both have
  // seen the exit before, so waitid has nothing left to wait for.
  Result<ExitStatus> reap() {
    siginfo_t si{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED);
    } while (r < 0 && errno == EINTR);
    const int err = errno;
    std::lock_guard lk(mu);
    reaped = true;
    exit_seen = true;
    if (r < 0) return fail(path_error("waitid", std::to_string(pid), err));
    ExitStatus st;
    if (si.si_code == CLD_EXITED) {
      st.code = si.si_status;
    } else {
      st.signal = si.si_status;
      st.core_dumped = si.si_code == CLD_DUMPED;
    }
    status = st;
    return st;
  }

  // Copies one read's worth from a captured stream; false once the stream is finished.
  static bool copy_once(CaptureStream& c, std::vector<char>& buf) {
    ssize_t n = ::read(c.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) return true;
    // Nothing buffered now: this ends the final drain, but in the normal loop the stream stays
    // open for the next poll.
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) {
      close_fd(c.fd);
      return false;
    }
    try {
      c.sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    } catch (...) {
      close_fd(c.fd);  // a failing sink stops its own stream only
      return false;
    }
    return true;
  }

  // Serves the captured streams on one thread, with one read per ready stream and round, so a busy
  // stream does not starve the other. It ends when no stream is open, when poll fails, or when
  // finish_io() writes to io_wake.
  void run_io() {
    std::vector<char> buf(kCopyChunk);
    std::vector<pollfd> fds;
    while (true) {
      fds.clear();
      for (auto& c : captures) {
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
      }
      if (fds.empty()) break;
      fds.push_back({io_wake, POLLIN, 0});
      if (poll_retry(fds.data(), fds.size(), -1) < 0) break;
      if (fds.back().revents & POLLIN) {
        // The wait delay ran out: take what is already buffered (bounded, a writer may never
        // stop), then let go of the pipes.
        for (auto& c : captures) {
          // taken grows by the buffer size even after a short read, so the bound is 1 MiB / 32 KiB
          // = 32 reads per stream.
          for (std::size_t taken = 0; c.fd >= 0 && taken < kFinalDrain && copy_once(c, buf);) taken += buf.size();
        }
        break;
      }
      for (auto& c : captures) {
        if (c.fd < 0) continue;
        // fds holds only the open streams, so positions can differ from captures and the match
        // goes by descriptor. Any event counts: a hang-up without data must be read too, or the
        // end is missed and poll keeps returning at once.
        auto it = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == c.fd; });
        if (it != fds.end() && it->revents != 0) copy_once(c, buf);
      }
    }
    for (auto& c : captures) close_fd(c.fd);
    // Set after the last sink call, so whoever sees io_done can use what the sinks collected.
    std::lock_guard lk(mu);
    io_done = true;
    cv.notify_all();
  }

  // Lets captured output drain (bounded by the wait delay unless `cut_short`). True when the
  // copying had to be cut off.
  bool finish_io(bool cut_short, const std::shared_ptr<State>& self) {
    if (!io.joinable()) return false;
    bool late = false;
    std::shared_ptr<Timer> timer;
    std::unique_lock lk(mu);
    if (!io_done && !cut_short && wait_delay) {
      // Released while the timer is armed, because its callback takes mu.
      lk.unlock();
      timer = clock->after(*wait_delay, [self] {
        std::lock_guard g(self->mu);
        self->delay_expired = true;
        self->cv.notify_all();
      });
      lk.lock();
    }
    // A program that exited can leave a child behind that holds the write end, so the copying need
    // not end by itself. Without a wait delay this waits until the thread is done, however long
    // that takes.
    if (!cut_short) cv.wait(lk, [&] { return io_done || delay_expired; });
    if (!io_done) {
      late = true;
      fire_eventfd(io_wake);
      cv.wait(lk, [&] { return io_done; });
    }
    lk.unlock();
    if (timer) timer->stop();
    io.join();
    return late;
  }
};

Result<Process> Process::start(const Context& ctx, ProcessOptions cmd) {
  if (ctx.done()) return fail(*ctx.err());
  if (cmd.in.kind() == Redirect::Kind::Capture || cmd.in.kind() == Redirect::Kind::ToStdout ||
      cmd.out.kind() == Redirect::Kind::ToStdout) {
    return fail("exec: invalid redirect: capture is for output, to_stdout for standard error");
  }

  auto path = look_path(cmd.program);
  if (!path) return fail(path.error());

  std::vector<std::string> env_in;
  if (cmd.env) {
    env_in = std::move(*cmd.env);
  } else {
    for (char** e = environ; e && *e; ++e) env_in.emplace_back(*e);
  }
  auto env = dedup_env(env_in);
  if (!env) return fail(env.error());

  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  // The program sees the name as the caller gave it, while the spawn uses the resolved path.
  argv.push_back(cmd.program);
  for (auto& a : cmd.args) argv.push_back(std::move(a));
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return fail(path_error("fork/exec", *path, EINVAL));
  }

  // Checked here so the error names the directory; a failure inside the spawn would be reported as
  // fork/exec on the program.
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return fail(path_error("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(path_error("chdir", cmd.dir, ENOTDIR));
  }

  auto s = std::make_shared<State>();
  s->clock = cmd.clock ? cmd.clock : &system_clock();
  s->wait_delay = cmd.wait_delay;
  s->kill_descendants = cmd.kill_descendants;

  // Child-side descriptors, closed in the parent once the child has them.
  std::vector<UniqueFd> child_ends;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int setup_err = 0;
  // Keeps the first error of the setup calls; it skips the spawn and is returned as a fork/exec
  // failure.
  auto check = [&](int rc) {
    if (rc != 0 && setup_err == 0) setup_err = rc;
  };

  auto setup_stream = [&](Redirect& r, int target) -> Status {
    switch (r.kind()) {
      case Redirect::Kind::Null:
        check(posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                               target == 0 ? O_RDONLY : O_WRONLY, 0));
        return {};
      case Redirect::Kind::Inherit:
        return {};
      case Redirect::Kind::ToStdout:
        check(posix_spawn_file_actions_adddup2(&actions, 1, 2));
        return {};
      case Redirect::Kind::Fd: {
        // The copy lies above 2, so swapping works: with out = fd(2) and err = fd(1), dup2
        // straight from the originals would send both to the old 2. The caller's descriptor stays
        // open and remains the caller's.
        int copy = ::fcntl(r.fd_, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return fail(path_error("fcntl", fmt::format("fd {}", r.fd_), errno));
        check(posix_spawn_file_actions_adddup2(&actions, copy, target));
        child_ends.emplace_back(copy);
        return {};
      }
      case Redirect::Kind::Pipe:
      case Redirect::Kind::Capture: {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        UniqueFd& child = target == 0 ? p->read : p->write;
        UniqueFd& parent = target == 0 ? p->write : p->read;
        check(posix_spawn_file_actions_adddup2(&actions, child.get(), target));
        child_ends.push_back(std::move(child));
        // Only the parent's end: each end of a pipe has its own flags, so the child keeps ordinary
        // blocking I/O.
        set_nonblock(parent.get());
        if (r.kind() == Redirect::Kind::Capture) {
          s->captures.push_back({parent.release(), std::move(r.sink_)});
        } else if (target == 0) {
          s->stdin_pipe.emplace(PipeWriter(parent.release()));
        } else if (target == 1) {
          s->stdout_pipe.emplace(PipeReader(parent.release()));
        } else {
          s->stderr_pipe.emplace(PipeReader(parent.release()));
        }
        return {};
      }
    }
    return {};
  };
  // Standard error comes last, as to_stdout duplicates whatever descriptor 1 is by then.
  Status st = setup_stream(cmd.in, 0);
  if (st) st = setup_stream(cmd.out, 1);
  if (st) st = setup_stream(cmd.err, 2);
  if (!st) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(st.error());
  }
  // Whatever else this process has open (other threads' sockets included) stays here.
  check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  // Runs in the child before the program is executed, so a relative program path with a slash is
  // resolved from cmd.dir: "./run" in "/w" starts /w/run.
  if (!cmd.dir.empty()) check(posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str()));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Ignored signals and the signal mask survive exec, so both are reset: a child of a thread that
  // blocks SIGPIPE would otherwise block it too.
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  // 0 makes the child leader of a new group numbered like its pid, which is what lets kill(-pid)
  // reach it and the children that stay in the group.
  check(posix_spawnattr_setpgroup(&attr, 0));
  check(posix_spawnattr_setsigmask(&attr, &none));
  check(posix_spawnattr_setsigdefault(&attr, &all));

  std::vector<char*> argv_ptrs;
  for (auto& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : *env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = -1;
  int rc = setup_err;
  if (rc == 0) {
    const PinLifted lifted;  // the child inherits this thread's CPUs: never a shard's one CPU
    rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // As long as the parent held a child's write end itself, reading that pipe would not come to an
  // end.
  child_ends.clear();
  if (rc != 0) return fail(path_error("fork/exec", *path, rc));

  s->pid = pid;
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (s->pidfd >= 0) ::fcntl(s->pidfd, F_SETFD, FD_CLOEXEC);
  if (!s->captures.empty()) {
    s->io_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->io_wake < 0) {
      const int err = errno;
      ::kill(-pid, SIGKILL);
      Process dead(s);  // the destructor collects it
      return fail(path_error("eventfd", "", err));
    }
    s->io_done = false;
    // The raw pointer holds because wait() and the destructor join the thread through finish_io()
    // before State can go.
    s->io = std::thread([raw = s.get()] { raw->run_io(); });
  }
  // Weak, so the hook does not keep the State alive and does nothing once it is gone.
  std::weak_ptr<State> weak = s;
  s->cancel_hook = ctx.on_cancel([weak] {
    if (auto locked = weak.lock()) locked->signal_group(SIGKILL);
  });
  return Process(std::move(s));
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Takes the current process out first; if it was not waited for, it is killed and collected
    // when old leaves scope, which blocks until it has exited.
    Process old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

// After wait() nothing is left to do. Otherwise the group is killed, and the remaining output is
// cut short instead of waiting for writers that may live on outside the group.
Process::~Process() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    if (s_->waited) return;
    s_->waited = true;
  }
  s_->signal_group(SIGKILL);
  s_->wait_exit();
  s_->finish_io(true, s_);
  (void)s_->reap();
  s_->cancel_hook.stop();
}

pid_t Process::pid() const noexcept { return s_ ? s_->pid : -1; }

// Gives the pipe away once; later calls and other redirects give an empty optional. A pipe not
// taken stays open in State, so a child that reads standard input to its end keeps waiting.
std::optional<PipeWriter> Process::take_stdin() { return std::exchange(s_->stdin_pipe, std::nullopt); }
std::optional<PipeReader> Process::take_stdout() { return std::exchange(s_->stdout_pipe, std::nullopt); }
std::optional<PipeReader> Process::take_stderr() { return std::exchange(s_->stderr_pipe, std::nullopt); }

// The exit is seen first and collected last, so while output drains a cancelled context can still
// kill whatever in the group keeps the pipes open. The exit status outranks the cut-off:
// ErrWaitDelay comes only after a successful exit. A failed exit carries its ExitStatus as
// payload.
Status Process::wait() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->waited) return fail("exec: Wait was already called");
    s_->waited = true;
  }
  s_->wait_exit();
  const bool late = s_->finish_io(false, s_);
  auto st = s_->reap();
  s_->cancel_hook.stop();
  if (!st) return fail(st.error());
  if (!st->success()) return fail(Error::with_payload(st->string(), *st));
  if (late) return fail(ErrWaitDelay);
  return {};
}

// Sends SIGTERM, then SIGKILL if the program is still there after grace. It returns once the
// program has exited but does not collect it; that is left to wait() or the destructor.
void Process::stop(Duration grace) {
  if (!s_->signal_group(SIGTERM)) return;
  if (!s_->wait_exit_for(grace)) s_->signal_group(SIGKILL);
  s_->wait_exit();
}

// A program that exited but was not collected still counts as present, so ErrProcessDone comes
// only after the reap.
Status Process::signal(int sig) {
  if (!s_->signal_group(sig)) return fail(ErrProcessDone);
  return {};
}

bool Process::exited() const { return s_->exited_now(); }

std::optional<ExitStatus> Process::exit_status() const {
  // Empty until reap() has stored it, so ask after wait(), as run_combined() does.
  std::lock_guard lk(s_->mu);
  return s_->status;
}

}  // namespace malvoss::platform
