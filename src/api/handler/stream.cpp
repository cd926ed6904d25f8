/*
 * Answers two POST routes with server-sent events, bridging a blocking service call to a
 * coroutine. For each accepted request a detached thread runs the service, which puts events into
 * a bounded queue; the coroutine takes them out, encodes each as JSON, frames it and writes it.
 * The thread ends by recording a failure, if there was one, and then closing the queue, and the
 * coroutine looks for the failure only after it has seen the close. Once the write loop breaks,
 * the handler cancels the producer's context and drains the queue until it is closed.
 */
#include "api/handler/stream.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "api/auth/identity.hpp"
#include "api/response/bind.hpp"
#include "api/response/response.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/async.hpp"
#include "platform/async/ticker.hpp"
#include "platform/httpd/sse_writer.hpp"
#include "platform/json/json.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
namespace conv = service::conversation;
namespace logs = core::logs;

namespace {

// A body holding only session_id is accepted and leaves replay false and assistant_id empty.
struct SessionEventsRequest {
  std::string session_id;
  bool replay = false;
  std::string assistant_id;
  static constexpr auto json_record() {
    using T = SessionEventsRequest;
    return json::record("SessionEventsRequest", json::field("session_id", &T::session_id, json::required, "SessionID"),
                        json::field("replay", &T::replay, json::omitempty),
                        json::field("assistant_id", &T::assistant_id, json::omitempty));
  }
};

struct GlobalEventsRequest {
  std::uint64_t replay_since_seq = 0;
  static constexpr auto json_record() {
    return json::record("GlobalEventsRequest",
                        json::field("replay_since_seq", &GlobalEventsRequest::replay_since_seq, json::omitempty));
  }
};

// What the producer thread and the writing coroutine share: the queue and, once the producer
// closed it, the failure that ended the service's stream.
template <class T>
struct StreamState {
  explicit StreamState(std::size_t capacity) : queue(std::make_shared<platform::Chan<T>>(capacity)) {}
  std::shared_ptr<platform::Chan<T>> queue;
  std::mutex mu;
  std::optional<platform::Error> failure;

  // The failure is stored before the close because the writer calls failed() as soon as it finds
  // the queue closed; in the other order it could miss the failure and end the stream without an
  // error frame.
  void finish(platform::Status st) {
    if (!st) {
      std::lock_guard lk(mu);
      failure = st.error();
    }
    queue->close();
  }
  std::optional<platform::Error> failed() {
    std::lock_guard lk(mu);
    return failure;
  }
};

// The failure's frame: the internal-failure envelope (the detail is in the producer's log).
std::string error_frame(httpd::Request& req) {
  response::BaseResponse env;
  env.code = response::kCodeInternal;
  env.message = std::string(response::kInternalMessage);
  if (auto id = auth::from_router_context(req.store()); id.trace) env.req_id = id.trace->request_id;
  auto text = json::encode(env);
  // If the envelope can't be encoded, the client still gets a frame named error, with {} as its
  // data.
  return sse_frame("error", text ? *text : std::string("{}"));
}

// The stream's head, sent with the first frame or when the handler ends.
void set_stream_headers(httpd::Response& res) {
  auto& h = res.headers();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("Access-Control-Allow-Origin", "*");
  res.set_status(200);
}

// After the loop: ends the producer's context and waits for it to close the queue, so that no
// service call outlives the request.
template <class T>
platform::Awaitable<void> release_producer(platform::CancelFunc cancel, std::shared_ptr<StreamState<T>> st) {
  // Cancelling comes first so that a producer waiting for room in the queue can give up. The
  // receive uses a background context because the request's own may have ended, which would stop
  // the wait before the close. Values still queued are thrown away.
  cancel();
  for (;;) {
    auto v = co_await platform::async_recv(*st->queue, platform::Context::background());
    if (!v) co_return;
  }
}

}  // namespace

// For the name a LF b and the data x LF y, the result is an event line with a, backslash, n, b,
// then the lines data:x and data:y, then an empty line.
std::string sse_frame(std::string_view name, std::string_view data) {
  std::string out;
  // The fixed text is 14 characters at most (7 for the event line, 5 for data:, 2 for the ending),
  // so 16 covers it; escapes and further data lines can still grow the string.
  out.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    out.append("event:");
    for (char c : name) {
      // A raw line break would end the event line early and turn the rest of the name into a field
      // of its own.
      if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\n');
  }
  out.append("data:");
  for (char c : data) {
    // A client joins consecutive data lines with an LF, so this split loses nothing. A CR also
    // ends a line in this format, but it is escaped and reaches the client as two characters.
    if (c == '\n') {
      out.append("\ndata:");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  out.append("\n\n");
  return out;
}

platform::Status ChannelSessionEventSink::emit_session_event(const platform::Context& ctx,
                                                             const conv::SessionEvent& event) {
  if (!queue_) return {};
  // The event is copied because the writer may take it from the queue after the caller's reference
  // is gone.
  auto st = queue_->send(ctx, std::make_shared<const conv::SessionEvent>(event));
  // A closed queue means the writer is gone: the context is ending too.
  if (!st && ctx.err()) return platform::fail(*ctx.err());
  return st;
}

void register_session_event_routes(httpd::Group& org, std::shared_ptr<const conv::SessionService> service,
                                   const PermGuards& guards) {
  using Event = std::shared_ptr<const conv::SessionEvent>;
  auto by_session = org.group("", {guards.via_session()});
  auto handle = [service](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    SessionEventsRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    set_stream_headers(res);

    // A child of the request's context: it ends with the request, and cancel ends it earlier, for
    // example after a failed write.
    auto scope = platform::with_cancel(req.context());
    const platform::Context ctx = scope.first;
    const platform::CancelFunc cancel = scope.second;
    auto st = std::make_shared<StreamState<Event>>(kSessionEventQueue);
    // Shared with the producer, whose detached thread can't rely on this coroutine's frame; sid
    // refers into this object.
    auto args = std::make_shared<const SessionEventsRequest>(std::move(in));
    const std::string& sid = args->session_id;

    // A thread of its own: the stream blocks for the stream's whole life, which would hold a
    // pool thread per open client.
    auto produce = [service, st, args, pctx = ctx]() {
      platform::Status result;
      // An exception leaving the thread's function would terminate the process, so it becomes a
      // failure that finish can record.
      try {
        ChannelSessionEventSink sink(st->queue);
        result = service->stream_session_events(pctx, args->session_id, args->replay, args->assistant_id, sink);
      } catch (const std::exception& e) {
        result = platform::fail(e.what());
      } catch (...) {
        result = platform::fail("session event stream failed");
      }
      if (!result) {
        logs::error_contextf(pctx, "failed to stream session events for session {}: {}", args->session_id,
                             result.error().message());
      }
      logs::debug_contextf(pctx, "session event producer for session {} ending", args->session_id);
      st->finish(std::move(result));
    };
    std::thread(std::move(produce)).detach();

    httpd::SseWriter sse(req, res);
    for (;;) {
      platform::RecvCase<Event> next(*st->queue);
      auto fired = co_await platform::async_select(ctx, next);
      if (!fired) {
        logs::info_contextf(ctx, "client closed connection for session {} event stream (Done)", sid);
        break;
      }
      if (!next.value) {
        if (st->failed()) co_await sse.write_frame(error_frame(req));
        logs::warn_contextf(ctx, "event channel closed for session {}", sid);
        break;
      }
      auto text = json::encode(**next.value);
      if (!text) {
        logs::warn_contextf(ctx, "failed to marshal session event: {}", text.error().message());
        // An event that can't be encoded is left out and the stream goes on.
        continue;
      }
      if (!co_await sse.write_frame(sse_frame((*next.value)->type, *text))) {
        logs::info_contextf(ctx, "client closed connection for session {} event stream", sid);
        break;
      }
    }
    co_await release_producer(cancel, st);
  };
  by_session.post("/SessionEvents", std::move(handle));
}

// Only the clock's address is kept, so the clock must outlive the registered route.
GlobalEventsHandler::GlobalEventsHandler(std::shared_ptr<const conv::SessionService> service, platform::Clock& clock,
                                         platform::Duration keep_alive)
    : service_(std::move(service)), clock_(&clock), keep_alive_(keep_alive) {}

void GlobalEventsHandler::register_routes(httpd::Group& org) const {
  using Payload = std::shared_ptr<const conv::GlobalEventPayload>;
  // Captures copies of the members rather than this, so the handler object may be a temporary that
  // is gone once the route is registered.
  auto handle = [service = service_, clock = clock_, period = keep_alive_](
                    httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto id = auth::from_router_context(req.store());
    // Checked before the body is read, so a caller that isn't a user gets 401 whatever it sent.
    if (!id.caller || id.caller->uin == 0 || id.caller->org_id == 0 || id.caller->kind != types::kCallerKindUser) {
      response::abort_error(res, 401, response::kCodeInternal, "user not authenticated");
      co_return;
    }
    const std::uint64_t uin = id.caller->uin;
    const std::uint64_t org_id = id.caller->org_id;
    GlobalEventsRequest in;
    {
      auto body = co_await response::read_json_body(req, res);
      if (!body) co_return;
      // An empty or blank body is valid and leaves replay_since_seq at 0; without this test it
      // would go to the decoder, which needs a value.
      const auto first = body->find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos) {
        if (auto d = json::decode_into(*body, in, json::DecodeOptions{.first_value_only = true}); !d) {
          response::abort_bind_error(res, d.error());
          co_return;
        }
      }
    }
    set_stream_headers(res);

    auto scope = platform::with_cancel(req.context());
    const platform::Context ctx = scope.first;
    const platform::CancelFunc cancel = scope.second;
    auto st = std::make_shared<StreamState<Payload>>(kGlobalEventQueue);
    const std::uint64_t since = in.replay_since_seq;
    auto produce = [service, st, pctx = ctx, org_id, uin, since]() {
      platform::Status result;
      try {
        result = service->stream_global_events(pctx, org_id, uin, since, *st->queue);
      } catch (const std::exception& e) {
        result = platform::fail(e.what());
      } catch (...) {
        result = platform::fail("global event stream failed");
      }
      // Its context's end is how the stream normally stops.
      if (!result && !pctx.err()) {
        logs::error_contextf(pctx, "global events stream error for user {}: {}", uin, result.error().message());
      } else {
        // Clearing the result keeps finish from recording a failure, so a cancelled stream writes
        // no error frame.
        result = {};
      }
      logs::debug_contextf(pctx, "global event producer for user {} ending", uin);
      st->finish(std::move(result));
    };
    std::thread(std::move(produce)).detach();

    httpd::SseWriter sse(req, res);
    platform::Ticker ticker(*clock, period);
    for (;;) {
      platform::RecvCase<Payload> next(*st->queue);
      platform::RecvCase<platform::TimePoint> tick(ticker.chan());
      auto fired = co_await platform::async_select(ctx, next, tick);
      if (!fired) {
        logs::info_contextf(ctx, "global events connection done for user {}", uin);
        break;
      }
      std::string frame;
      // The index follows the argument order of async_select: 0 is next, 1 is tick. The tick is
      // tested first because next.value is empty then too and would look like a closed queue.
      if (*fired == 1) {
        frame = ": keepalive\n\n";
      } else if (!next.value) {
        if (st->failed()) co_await sse.write_frame(error_frame(req));
        logs::debug_contextf(ctx, "global event channel closed for user {}", uin);
        break;
      } else {
        auto text = json::encode(**next.value);
        if (!text) continue;
        frame = sse_frame((*next.value)->type, *text);
      }
      if (!co_await sse.write_frame(frame)) {
        logs::info_contextf(ctx, "client closed global events connection for user {}", uin);
        break;
      }
    }
    ticker.stop();
    co_await release_producer(cancel, st);
  };
  org.post("/GlobalEvents", std::move(handle));
}

}  // namespace malvoss::api::handler
