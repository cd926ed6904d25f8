// The JSON-RPC 2.0 line peer under the ACP connection (lines framed by the jsonrpc codec).
//
// One reader thread parses the peer's lines. Notifications go, in order, through a bounded
// queue to one dispatcher thread; a queue that overflows closes the peer. A response whose
// notifications read before it are not all handled yet goes through the same queue, so that a
// call returns only after they were. Each request of the other side runs on a thread of its
// own under a Context that ends when the peer closes or the other side sends
// "$/cancel_request" for it; the handler's error becomes the error answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/runtime/jsonrpc/jsonrpc.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/text/line_scanner.hpp"

namespace malvoss::agent::runtime::acp {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// Threads a connection starts and waits for at its end.
class TaskCount {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // Until at most `allowed` are running (a task that waits for the others counts itself).
  void wait(int allowed = 0) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ <= allowed; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Writes one whole line with its line feed.
  using WriteFn = std::function<Status(std::string_view line)>;
  // Called on the reader for each notification; the task it returns (none: nothing to do) runs
  // on the dispatcher, in arrival order. Reading the params on the reader keeps the dispatcher
  // for the handler alone.
  using Task = std::function<void()>;
  using NotificationFn = std::function<Task(std::string_view method, json::RawJson params)>;
  // The result's JSON text (empty: null); an error with an RpcError payload answers with that
  // object, any other with -32603 "Internal error" and data {"error": <text>}.
  using RequestFn = std::function<Result<std::string>(const Context& ctx, const std::string& method,
                                                      const json::RawJson& params)>;

  struct Options {
    std::size_t max_line = 32 * 1024 * 1024;
    std::size_t queue = 1024;
  };

  // Starts the reader and the dispatcher. `read` is bound to life() by the caller (a read that
  // fails once life() ends ends the reader).
  static std::shared_ptr<Peer> start(platform::ReadFn read, WriteFn write, NotificationFn on_notification,
                                     RequestFn on_request, Options opts, Context life, platform::CancelFunc end_life);

  ~Peer();

  // Sends a request and waits for its answer: the result, an error with the RpcError payload,
  // the closing error, or the context's error.
  Result<json::RawJson> call(const Context& ctx, std::string_view method, std::string_view params);

  // What to do when a call's context ends first: tell the other side (`notify`), then wait for
  // the answer a while longer (`linger` on `clock`).
  struct Abandon {
    std::function<void()> notify;
    platform::Clock* clock = nullptr;
    platform::Duration linger{0};
  };
  struct Outcome {
    Result<json::RawJson> reply;
    std::optional<Error> abandoned;  // the context's error when it ended first
  };
  Outcome call(const Context& ctx, std::string_view method, std::string_view params, const Abandon& abandon);
  Status notify(std::string_view method, std::string_view params);

  // Fails waiting calls with `why` (wrapped in ErrConnClosed), ends the request contexts and the
  // reader, and stops handing out notifications. The first close counts. With `wait`, returns
  // once the reader, the dispatcher and the request threads have ended (but for the one it is
  // called from); the peer's own threads close without waiting.
  void close(const Error& why, bool wait = true);
  bool closed() const noexcept { return closed_.load(); }
  const Context& life() const noexcept { return life_; }

 private:
  struct Item {
    Task task{};  // a notification's handler
    std::int64_t id = 0;  // without a task: a response held behind earlier notifications
    jsonrpc::Reply reply{};
  };

  Peer() = default;
  void read_loop(platform::ReadFn read);
  void dispatch_loop();
  void handle_request(const Context& ctx, const platform::CancelFunc& cancel, std::string id, std::string method,
                      json::RawJson params);
  void cancel_request(const json::RawJson& params);
  Status write_line(std::string line);

  WriteFn write_;
  NotificationFn on_notification_;
  RequestFn on_request_;
  Options opts_;
  Context life_ = Context::background();
  platform::CancelFunc end_life_;
  std::mutex write_mu_;
  std::atomic<std::int64_t> next_id_{0};
  jsonrpc::PendingCalls pending_;
  std::atomic<bool> closed_{false};
  platform::Chan<Item> queue_{1};

  // Notifications queued by the reader and handled by the dispatcher.
  std::int64_t enqueued_ = 0;  // reader thread only
  std::atomic<std::int64_t> handled_{0};

  std::mutex mu_;
  std::thread::id dispatcher_id_;
  std::thread::id reader_id_;
  // Closed as the reader and the dispatcher end: close() waits for both (but not from them).
  platform::Chan<bool> reader_done_{0};
  platform::Chan<bool> dispatcher_done_{0};
  TaskCount requests_;
  std::map<std::string, platform::CancelFunc> in_flight_;  // request id text → its context
};

}  // namespace malvoss::agent::runtime::acp
