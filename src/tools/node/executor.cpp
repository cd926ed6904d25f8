/*
 * Runs one program to its end and keeps the tail of each output stream. The process's callbacks
 * fill two bounded buffers under a lock while a separate thread feeds standard input. After the
 * wait and the join the buffers are emptied into the result, and the outcome is chosen with the
 * caller's context checked before the time limit.
 */
#include "tools/node/executor.hpp"

#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/process/process.hpp"
#include "tools/node/security/security.hpp"

namespace malvoss::tools::node {
namespace {

// The last `limit` bytes of a stream, and how many came before them.
class Tail {
 public:
  explicit Tail(std::size_t limit) : limit_(limit) {}

  void add(std::string_view chunk) {
    // The chunk alone fills the window, so everything held so far goes too. With a limit of 4,
    // "ab" held and "cdefgh" arriving, 2 + 2 bytes are dropped and "efgh" stays.
    if (chunk.size() >= limit_) {
      dropped_ += buf_.size() + (chunk.size() - limit_);
      buf_.assign(chunk.substr(chunk.size() - limit_));
      return;
    }
    buf_.append(chunk);
    // Letting the buffer grow to twice the limit means an erase, which shifts the kept bytes, is
    // not paid on each small chunk.
    if (buf_.size() > 2 * limit_) trim();
  }

  // Ends the capture: at most `limit` bytes, starting on a character boundary.
  std::pair<std::string, std::uint64_t> take() {
    trim();
    // A cut may fall inside a UTF-8 character, which has at most three continuation bytes
    // (10xxxxxx). They are skipped and counted as dropped. An uncut stream keeps its first bytes
    // as written.
    if (dropped_ > 0) {
      std::size_t skip = 0;
      while (skip < buf_.size() && skip < 3 && (static_cast<unsigned char>(buf_[skip]) & 0xC0) == 0x80) ++skip;
      buf_.erase(0, skip);
      dropped_ += skip;
    }
    return {std::move(buf_), dropped_};
  }

 private:
  void trim() {
    if (buf_.size() <= limit_) return;
    const std::size_t cut = buf_.size() - limit_;
    buf_.erase(0, cut);
    dropped_ += cut;
  }

  std::size_t limit_;
  std::string buf_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

platform::Result<NodeExecResult> LocalExecutor::exec(const platform::Context& ctx,
                                                     const NodeExecRequest& req) const {
  if (req.args.empty()) return platform::fail("command is required");

  platform::Context run_ctx = ctx;
  platform::CancelFunc release;
  // run_ctx ends with the caller's context or at the time limit. Keeping ctx beside it lets the
  // code below tell the two apart.
  if (req.timeout > platform::Duration::zero()) std::tie(run_ctx, release) = platform::with_timeout(ctx, req.timeout);
  struct Release {
    const platform::CancelFunc& f;
    ~Release() { f(); }
  } release_on_return{release};

  // Each stream has its own I/O callback on the process's I/O thread; the lock orders them
  // with the read after wait().
  std::mutex mu;
  // The callbacks hold references to these buffers and the lock, so they must be declared before
  // the process and outlive it.
  Tail out(settings_.capture_limit), err(settings_.capture_limit);

  platform::ProcessOptions opts;
  opts.program = req.args.front();
  opts.args.assign(req.args.begin() + 1, req.args.end());
  opts.env = security::sanitized_env(req.env);
  opts.dir = req.working_dir;
  opts.in = req.stdin_text ? platform::Redirect::pipe() : platform::Redirect::null();
  opts.out = platform::Redirect::capture([&](std::string_view c) {
    std::lock_guard lk(mu);
    out.add(c);
  });
  opts.err = platform::Redirect::capture([&](std::string_view c) {
    std::lock_guard lk(mu);
    err.add(c);
  });
  opts.wait_delay = settings_.wait_delay;

  auto proc = platform::Process::start(run_ctx, std::move(opts));
  if (!proc) {
    // The caller's context is asked first, because its end also ends run_ctx and would otherwise
    // be reported as a timeout.
    if (ctx.done()) return platform::fail(*ctx.err());
    if (run_ctx.done()) {
      NodeExecResult timed_out;
      timed_out.exit_code = -1;
      timed_out.timed_out = true;
      return timed_out;
    }
    return platform::fail(proc.error());
  }

  std::thread feeder;
  if (req.stdin_text) {
    if (auto in = proc->take_stdin()) {
      // Input larger than the pipe holds blocks until the program reads it, so it is written
      // beside wait(). The text is borrowed from req, which is valid because the thread is joined
      // before exec returns.
      feeder = std::thread([w = std::move(*in), &text = *req.stdin_text, run_ctx]() mutable {
        (void)w.write(run_ctx, text);  // a program that stops reading ends the copy
        // Closing the pipe gives the program its end of input; one that reads until then would
        // otherwise keep waiting.
        w.close();
      });
    }
  }
  const platform::Status waited = proc->wait();
  if (feeder.joinable()) feeder.join();

  NodeExecResult res;
  {
    std::lock_guard lk(mu);
    std::tie(res.stdout_text, res.stdout_dropped) = out.take();
    std::tie(res.stderr_text, res.stderr_dropped) = err.take();
  }
  if (ctx.done()) return platform::fail(*ctx.err());
  // A timeout is a result, not an error, so the output captured up to then still reaches the
  // caller.
  if (run_ctx.done()) {
    res.exit_code = -1;
    res.timed_out = true;
    return res;
  }
  if (!waited) {
    if (const auto* st = waited.error().as<platform::ExitStatus>()) {
      res.exit_code = st->code;  // -1 for a signal
      return res;
    }
    return platform::fail(waited.error());
  }
  res.exit_code = 0;
  return res;
}

}  // namespace malvoss::tools::node
