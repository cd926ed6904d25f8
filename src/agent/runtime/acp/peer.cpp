/*
 * Runs a two-way JSON-RPC connection with one reader thread, one dispatcher thread and one thread
 * per incoming request. The reader parses each line and routes it: requests get their own thread,
 * notification tasks go to the dispatcher's queue, and responses wake the waiting call, either
 * directly or through that same queue. The enqueued_ and handled_ counters decide which way a
 * response takes. Outgoing lines from whichever thread meet in write_line, under one lock.
 * Failures of the stream or of a loop end in close, which takes the connection down once and can
 * then wait for the threads.
 */
#include "agent/runtime/acp/peer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "agent/runtime/acp/acp.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agent::runtime::acp {

namespace logs = core::logs;
using platform::fail;

namespace {

// JSON-RPC's internal error code, sent by handle_request when a failure carries no RpcError.
constexpr std::int64_t kInternalError = -32603;
// True on threads that run a request handler; close reads it so that such a thread does not wait
// for itself.
thread_local bool tls_in_request = false;

// The id stays raw JSON because its text is looked up as a key of in_flight_: the number 7 and the
// string "7", with its quotes, are different keys.
struct CancelRequestParams {
  json::RawJson request_id{};
  static constexpr auto json_record() {
    using T = CancelRequestParams;
    return json::record("CancelRequestNotification", json::field("requestId", &T::request_id));
  }
};

struct ErrorData {
  std::string error{};
  static constexpr auto json_record() {
    using T = ErrorData;
    return json::record("ErrorData", json::field("error", &T::error));
  }
};

}  // namespace

std::shared_ptr<Peer> Peer::start(platform::ReadFn read, WriteFn write, NotificationFn on_notification,
                                  RequestFn on_request, Options opts, Context life, platform::CancelFunc end_life) {
  std::shared_ptr<Peer> p(new Peer());
  p->write_ = std::move(write);
  p->on_notification_ = std::move(on_notification);
  p->on_request_ = std::move(on_request);
  p->opts_ = opts;
  // A capacity of 0 is raised to 1, since the reader only uses try_send and needs a slot to put an
  // item in.
  p->queue_ = platform::Chan<Item>(opts.queue > 0 ? opts.queue : 1);
  p->life_ = std::move(life);
  p->end_life_ = std::move(end_life);
  std::lock_guard lk(p->mu_);  // the threads wait for their ids to be known
  std::thread dispatcher([p] {
    { std::lock_guard started(p->mu_); }
    try {
      p->dispatch_loop();
    } catch (const std::exception& e) {
      logs::warnf("acp dispatcher: {}", e.what());
      // Does not wait: if the reader and the dispatcher closed at the same moment and each waited
      // for the other, neither would end.
      p->close(Error::make(fmt::format("dispatcher: {}", e.what())), false);
    }
    p->dispatcher_done_.close();
  });
  p->dispatcher_id_ = dispatcher.get_id();
  // The thread is detached, so the captured p keeps the Peer alive while it runs, and closing
  // dispatcher_done_ stands in for a join. The reader works the same way.
  dispatcher.detach();
  std::thread reader([p, read = std::move(read)]() mutable {
    { std::lock_guard started(p->mu_); }
    try {
      p->read_loop(std::move(read));
    } catch (const std::exception& e) {
      logs::warnf("acp reader: {}", e.what());
      p->close(Error::make(fmt::format("reader: {}", e.what())), false);
    }
    p->reader_done_.close();
  });
  p->reader_id_ = reader.get_id();
  reader.detach();
  return p;
}

Peer::~Peer() = default;

// The line feed is added before the lock and the whole line goes out in one write under it, so
// lines from calls, notifications and answers cannot mix.
Status Peer::write_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lk(write_mu_);
  return write_(line);
}

// With an empty Abandon there is no notify, so the call gives up as soon as its context ends and
// the null clock is not touched.
Result<json::RawJson> Peer::call(const Context& ctx, std::string_view method, std::string_view params) {
  return std::move(call(ctx, method, params, Abandon{}).reply);
}

// Registers a slot, writes the request and waits on the slot. If abandon.notify is set,
// abandon.clock must be set as well, because the extra wait dereferences it.
Peer::Outcome Peer::call(const Context& ctx, std::string_view method, std::string_view params,
                         const Abandon& abandon) {
  const std::int64_t id = next_id_.fetch_add(1) + 1;
  auto line = jsonrpc::encode_request(id, method, params);
  if (!line) return {fail(platform::wrap(line.error(), fmt::format("marshal {}", method))), std::nullopt};
  // The slot must exist before the line is written, as the reader may see the answer before
  // write_line returns.
  auto slot = pending_.add(id);
  if (!slot) return {fail(slot.error()), std::nullopt};
  // Drops the pending entry on every way out, including a failed write and an abandoned wait.
  struct Remove {
    jsonrpc::PendingCalls& calls;
    std::int64_t id;
    ~Remove() { calls.remove(id); }
  } remove{pending_, id};
  if (auto s = write_line(std::move(*line)); !s) {
    return {fail(platform::wrap(s.error(), fmt::format("write {}", method))), std::nullopt};
  }
  Result<jsonrpc::Reply> reply = jsonrpc::await_reply(*slot, ctx);
  std::optional<Error> abandoned;
  // A wait that failed while the context is still live, for example because the peer closed, skips
  // this block and leaves abandoned empty.
  if (!reply && ctx.done()) {
    abandoned = reply.error();
    if (!abandon.notify) return {fail(*abandoned), abandoned};
    abandon.notify();
    platform::RecvCase<jsonrpc::Reply> late(*slot);
    platform::TimerCase limit(*abandon.clock, abandon.linger);
    // Waits under a background context because ctx has already ended and would cut the wait short.
    // Index 0 is the late answer and 1 the timer.
    auto which = platform::select(Context::background(), late, limit);
    if (!which || *which != 0 || !late.value) return {fail(*abandoned), abandoned};
    reply = std::move(*late.value);
  }
  // From here abandoned may be set next to a good reply: an answer that came within the linger
  // time is returned together with the context's error, and the caller decides which one counts.
  if (!reply) return {fail(reply.error()), abandoned};
  if (reply->failure) return {fail(*reply->failure), abandoned};
  if (reply->error) {
    return {fail(rpc_error(RpcError{reply->error->code, reply->error->message, reply->error->data})), abandoned};
  }
  return {std::move(reply->result), abandoned};
}

Status Peer::notify(std::string_view method, std::string_view params) {
  if (closed_.load()) return fail(ErrConnClosed);
  auto line = jsonrpc::encode_notification(method, params);
  if (!line) return fail(platform::wrap(line.error(), fmt::format("marshal {}", method)));
  return write_line(std::move(*line));
}

void Peer::close(const Error& why, bool wait) {
  // The exchange lets just one caller do the teardown; later callers go straight to the optional
  // wait.
  if (!closed_.exchange(true)) {
    // Both errors are kept as causes, so a waiting call can test for ErrConnClosed and still find
    // the original reason.
    pending_.close(why.is(ErrConnClosed) ? why
                                         : Error::with_causes(fmt::format("{}: {}", ErrConnClosed, why), {ErrConnClosed, why}));
    end_life_();  // ends the request contexts and a blocked read
    queue_.close();
    std::map<std::string, platform::CancelFunc> in_flight;
    {
      std::lock_guard lk(mu_);
      // The map is emptied under the lock but the cancel functions run outside it, so none of them
      // runs with mu_ held.
      in_flight.swap(in_flight_);
    }
    for (auto& [_, cancel] : in_flight) cancel();
  }
  if (!wait) return;
  std::thread::id reader, dispatcher;
  {
    std::lock_guard lk(mu_);
    reader = reader_id_;
    dispatcher = dispatcher_id_;
  }
  const auto self = std::this_thread::get_id();
  if (self != reader) (void)reader_done_.recv(Context::background());
  if (self != dispatcher) (void)dispatcher_done_.recv(Context::background());
  // A request thread is itself counted, so it waits until 1 is left, any other caller until 0. The
  // reader has normally ended by now, so no new request can be added.
  requests_.wait(tls_in_request ? 1 : 0);
}

void Peer::read_loop(platform::ReadFn read) {
  platform::LineScanner scanner(read, platform::LineLimits{64 * 1024, opts_.max_line});
  while (scanner.scan()) {
    const std::string_view line = scanner.line();
    if (line.empty()) continue;
    auto msg = jsonrpc::parse_message(line);
    if (!msg) {
      logs::warnf("acp: unreadable message from the agent: {}", msg.error().message());
      continue;
    }
    switch (msg->kind()) {
      case jsonrpc::Kind::request: {
        // Registered before the next line is read, so that a "$/cancel_request" right behind
        // the request finds it.
        auto [ctx, cancel] = platform::with_cancel(life_);
        {
          std::lock_guard lk(mu_);
          in_flight_.insert_or_assign(msg->id.text, cancel);
        }
        auto self = shared_from_this();
        // Counted on the reader before the thread exists; counting inside the thread would let
        // close() miss one that has not begun to run.
        requests_.add();
        std::thread([self, ctx = std::move(ctx), cancel = std::move(cancel), id = std::move(msg->id.text),
                     method = std::move(msg->method), params = std::move(msg->params)]() mutable {
          tls_in_request = true;
          try {
            self->handle_request(ctx, cancel, std::move(id), std::move(method), std::move(params));
          } catch (const std::exception& e) {
            logs::warnf("acp request thread: {}", e.what());
          }
          self->requests_.done();
        }).detach();
        break;
      }
      case jsonrpc::Kind::response: {
        const auto id = jsonrpc::integer_id(msg->id.text);
        // call() hands out integer ids only, so a response with another kind of id belongs to no
        // call.
        if (!id) break;
        jsonrpc::Reply reply{std::move(msg->result), std::move(msg->error), std::nullopt};
        // Equal counts mean that no earlier notification is queued or running. With 5 enqueued and
        // 4 handled, the reply is queued behind the fifth. The acquire load pairs with the release
        // in dispatch_loop, so the handlers' effects are visible to the caller that wakes.
        if (handled_.load(std::memory_order_acquire) == enqueued_) {
          (void)pending_.deliver(*id, std::move(reply));
          break;
        }
        if (!queue_.try_send(Item{.id = *id, .reply = std::move(reply)})) {
          close(Error::make("notification queue overflow"), false);
        }
        break;
      }
      case jsonrpc::Kind::notification: {
        if (msg->method == "$/cancel_request") {
          // Handled on the reader and not queued, so a slow notification handler cannot delay a
          // cancellation.
          cancel_request(msg->params);
          break;
        }
        Task task;
        try {
          task = on_notification_(msg->method, std::move(msg->params));
        } catch (const std::exception& e) {
          logs::warnf("acp: {} notification: {}", msg->method, e.what());
        }
        // A notification without a task must not be counted, or handled_ could never catch up with
        // enqueued_.
        if (!task) break;
        if (!queue_.try_send(Item{.task = std::move(task)})) {
          if (!closed_.load()) logs::warnf("acp: notification queue full ({}); closing the connection", opts_.queue);
          close(Error::make("notification queue overflow"), false);
          break;
        }
        ++enqueued_;
        break;
      }
      case jsonrpc::Kind::other:
        break;
    }
    if (closed_.load()) break;
  }
  if (const auto& err = scanner.err(); err && err->is(platform::ErrTooLong)) {
    logs::warnf("acp: agent output line longer than {} bytes; closing the connection", opts_.max_line);
    close(Error::make(fmt::format("agent output line longer than {} bytes", opts_.max_line)), false);
    return;
  }
  close(scanner.err() ? *scanner.err() : Error::make("agent output ended"), false);
}

void Peer::dispatch_loop() {
  for (;;) {
    auto item = queue_.recv(Context::background());
    if (!item) return;  // closed
    // Held replies are delivered even after a close, whereas the check below drops notifications
    // that have not run yet.
    if (!item->task) {
      (void)pending_.deliver(item->id, std::move(item->reply));
      continue;
    }
    if (closed_.load()) return;
    try {
      item->task();
    } catch (const std::exception& e) {
      logs::warnf("acp: notification handler failed: {}", e.what());
    }
    // Also counted when the task threw; otherwise the counters would stay apart and every later
    // reply would take the detour through the queue.
    handled_.fetch_add(1, std::memory_order_release);
  }
}

// Malformed params and ids that are unknown or already finished are ignored. The cancel function
// is copied under the lock and called after it is released.
void Peer::cancel_request(const json::RawJson& params) {
  CancelRequestParams p;
  if (!json::decode_into(params.text, p) || p.request_id.empty()) return;
  platform::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = in_flight_.find(p.request_id.text);
    if (it == in_flight_.end()) return;
    cancel = it->second;
  }
  cancel();
}

// Runs the handler and sends exactly one line back, unless encoding fails twice or the peer has
// closed. A handler that throws "boom" for method m yields the error text "m handler: boom".
void Peer::handle_request(const Context& ctx, const platform::CancelFunc& cancel, std::string id, std::string method,
                          json::RawJson params) {
  Result<std::string> result = fail("no handler");
  try {
    result = on_request_(ctx, method, params);
  } catch (const std::exception& e) {
    result = fail(Error::make(fmt::format("{} handler: {}", method, e.what())));
  }
  {
    std::lock_guard lk(mu_);
    // Removed before the answer is written, so a cancellation that arrives from now on finds
    // nothing.
    in_flight_.erase(id);
  }
  cancel();
  Result<std::string> line = fail("unset");
  if (result) {
    line = jsonrpc::encode_result(id, *result);
  } else if (const auto* rpc = result.error().as<RpcError>()) {
    line = jsonrpc::encode_error(id, rpc->code, rpc->message, rpc->data.text);
  } else {
    auto data = json::encode(ErrorData{result.error().message()});
    line = jsonrpc::encode_error(id, kInternalError, "Internal error", data ? *data : std::string());
  }
  if (!line) {
    logs::warnf("acp: answer to {} cannot be encoded: {}", method, line.error().message());
    // The second attempt leaves out the result and the error data, which may be what could not be
    // encoded.
    line = jsonrpc::encode_error(id, kInternalError, "Internal error");
    if (!line) return;
  }
  if (closed_.load()) return;
  if (auto s = write_line(std::move(*line)); !s) logs::debugf("acp: answer to {} not written: {}", method, s.error().message());
}

}  // namespace malvoss::agent::runtime::acp
