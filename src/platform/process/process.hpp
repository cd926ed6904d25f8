// Child processes with Go os/exec semantics where callers depend on them: no shell (argv only),
// PATH lookup in the parent's PATH, an explicit environment with duplicates resolved last one
// wins, exit texts "exit status 1" and "signal: killed", and a bounded wait for captured output
// after the program exits (Go's WaitDelay).
//
// Every child runs in a process group of its own, so that a kill reaches what it started: the
// Context given to start() kills the whole group with SIGKILL when it ends, and stop() sends
// SIGTERM to the group before escalating. Signals go to the group only while the child has not
// been collected by wait(); the group id cannot be reused before that.
//
// Blocking calls run on the calling thread; wait(), stop(), signal() and pid() may be called
// from different threads at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/text/line_scanner.hpp"

namespace malvoss::platform {

// Name lookup failed: `exec: "prog": executable file not found in $PATH`.
inline const Error ErrExecNotFound = Error::make("executable file not found in $PATH");
// signal() once the child was collected: its group id may belong to someone else by then.
inline const Error ErrProcessDone = Error::make("os: process already finished");
// The program exited but captured output was still open when the wait delay ran out.
inline const Error ErrWaitDelay = Error::make("exec: WaitDelay expired before I/O complete");

// How a child ended. Carried as the payload of the error wait() returns for a failed exit.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended the program
  int signal = 0;  // the terminating signal, or 0
  bool core_dumped = false;

  bool success() const noexcept { return code == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string string() const;
};

// Go's name for a signal: "killed", "terminated", "interrupt", ...; "signal N" when unknown.
std::string signal_name(int sig);

// Environment entries deduplicated as Go's exec does: for each name only the last "K=V" is kept,
// at the position of that last occurrence; entries without "=" are kept as they are. Fails with
// "exec: environment variable contains NUL" (those entries are dropped from the result too).
Result<std::vector<std::string>> dedup_env(std::span<const std::string> env);

// This process's whole environment as "K=V" entries (os.Environ), for children that are this
// system's own processes and take their settings from it.
std::vector<std::string> environment();

// This process's own environment as "K=V" entries, less its `MALVOSS_*` entries: the tokens and
// credentials of this process (node credential, worker and MCP tokens) never reach the agent
// programs it starts, nor the commands they run. The base for every such child's environment.
std::vector<std::string> environment_without_own_secrets();

// The absolute path of an executable `name` found in the directories of the parent's PATH
// (relative directories are skipped); `name` holding "/" is returned as it is.
Result<std::string> look_path(std::string_view name);

// How one standard stream of the child is connected.
class Redirect {
 public:
  enum class Kind { Null, Inherit, Pipe, Fd, Capture, ToStdout };
  using Sink = std::function<void(std::string_view chunk)>;

  // /dev/null; the default.
  static Redirect null() { return Redirect(Kind::Null); }
  // The parent's own stream.
  static Redirect inherit() { return Redirect(Kind::Inherit); }
  // A pipe; the caller takes the parent's end with take_stdin()/take_stdout()/take_stderr().
  static Redirect pipe() { return Redirect(Kind::Pipe); }
  // A descriptor the caller keeps owning (a file, a socket); the child gets a copy.
  static Redirect fd(int fd);
  // Output copied in chunks to `sink`, on the process's own I/O thread, until the stream ends
  // or the wait delay after the program's exit runs out. Output streams only.
  static Redirect capture(Sink sink);
  // Standard error only: wherever standard output goes (2>&1).
  static Redirect to_stdout() { return Redirect(Kind::ToStdout); }

  Kind kind() const noexcept { return kind_; }

 private:
  friend class Process;
  explicit Redirect(Kind k) : kind_(k) {}
  Kind kind_;
  int fd_ = -1;
  Sink sink_;
};

struct ProcessOptions {
  std::string program;              // looked up with look_path() unless it holds "/"
  std::vector<std::string> args{};  // the arguments after argv[0] (which is `program`)
  // "K=V" entries; nullopt inherits the parent's environment. Duplicates: last one wins.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // working directory; empty: the parent's
  Redirect in = Redirect::null();
  Redirect out = Redirect::null();
  Redirect err = Redirect::null();
  // How long wait() lets captured output drain after the program has exited; then the pipes
  // are closed (a grandchild may hold them open forever). nullopt waits without a bound.
  std::optional<Duration> wait_delay = std::chrono::seconds(5);
  // Times wait_delay and the grace of stop(); nullptr is the system clock.
  Clock* clock = nullptr;
  // Every SIGKILL (the start Context's end, stop()'s escalation, the destructor) first reaches
  // the child's descendants that left its process group (programs that start their tools in
  // groups or sessions of their own): each process found below the child in /proc, and the group
  // each of them leads. Only while the child is alive: an orphan is no longer found.
  bool kill_descendants = false;
};

// The parent's end of a pipe to a child's standard output or error.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Up to buf.size() bytes; 0 at the end of the stream. Fails with the context's error once it
  // ends, or "read |0: <reason>".
  Result<std::size_t> read(const Context& ctx, std::span<char> buf);
  // A read function for LineScanner, bound to `ctx`; the reader must outlive it.
  ReadFn reader(const Context& ctx);
  // One read that never waits: nullopt when nothing is there yet, 0 at the end of the stream.
  Result<std::optional<std::size_t>> try_read(std::span<char> buf);
  // Waits until a read would not wait (data, the end of the stream or an error), or fails with
  // the context's error once it ends. Reads nothing, so another thread may do the reading.
  Status wait_readable(const Context& ctx);
  void close();
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  friend class Process;
  explicit PipeReader(int fd) : fd_(fd) {}
  int fd_ = -1;
  int wake_ = -1;  // eventfd that a context's cancellation writes to
};

// The parent's end of a pipe to a child's standard input.
class PipeWriter {
 public:
  PipeWriter() = default;
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  // All of `data`; fails with the context's error once it ends, or "write |1: broken pipe"
  // when the child no longer reads (never with SIGPIPE).
  Status write(const Context& ctx, std::string_view data);
  // Closes the child's input (it reads end of file).
  void close();
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  friend class Process;
  explicit PipeWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
  int wake_ = -1;
};

class Process {
 public:
  // Starts the command. Fails with the context's error if it has already ended (nothing is
  // started), `exec: "<name>": executable file not found in $PATH`, "chdir <dir>: <reason>",
  // "fork/exec <path>: <reason>", or "exec: environment variable contains NUL".
  static Result<Process> start(const Context& ctx, ProcessOptions cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A child not yet collected is killed with its group and collected.
  ~Process();

  pid_t pid() const noexcept;

  // The parent's pipe ends of streams started with Redirect::pipe(); each can be taken once.
  // wait() does not close them: they belong to whoever reads or writes them.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the program to exit, lets captured output drain for at most the wait delay, and
  // collects the child. Returns nothing for exit status 0, else an error with the ExitStatus
  // payload reading "exit status N" or "signal: <name>"; ErrWaitDelay when the program succeeded
  // but its captured output outlived the delay. A kill by the context reports the kill
  // ("signal: killed"), as Go does; callers that want the context's error test the context.
  // Only the first call waits; later calls fail with "exec: Wait was already called".
  Status wait();

  // SIGTERM to the group; when the program has not exited after `grace`, SIGKILL to the group.
  // Returns once the program has exited (it is not collected: wait() does that).
  void stop(Duration grace);

  // Sends `sig` to the whole group; ErrProcessDone once the child was collected.
  Status signal(int sig);

  // True once the program has exited (collected or not).
  bool exited() const;
  // The exit status, once wait() has collected it.
  std::optional<ExitStatus> exit_status() const;

 private:
  struct State;
  explicit Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// What run_combined gives back: everything the program wrote and how the run ended.
struct CombinedOutput {
  // Standard output and standard error through one pipe, in the order the program wrote them.
  std::string output;
  // Nothing for exit status 0; else the start failure (nothing ran), or "exit status N" /
  // "signal: killed" carrying the ExitStatus payload.
  Status status;
  // How the program ended, once it ran to an end.
  std::optional<ExitStatus> exit;

  bool ok() const noexcept { return status.has_value(); }
};

// Runs argv[0] (looked up in PATH unless it holds "/") with the rest of argv: no shell, standard
// input from /dev/null, in `dir` (empty: ours), with `env` ("K=V" entries, duplicates last one
// wins; nullopt: environment_without_own_secrets()). The program runs in its own process group,
// killed with SIGKILL when `ctx` ends, so what it started dies with it. Blocks the calling thread.
CombinedOutput run_combined(const Context& ctx, std::span<const std::string> argv, std::string_view dir = {},
                            std::optional<std::vector<std::string>> env = std::nullopt);

// environment_without_own_secrets() followed by `extra` (which therefore wins).
std::vector<std::string> environment_with(std::span<const std::string> extra);

}  // namespace malvoss::platform
