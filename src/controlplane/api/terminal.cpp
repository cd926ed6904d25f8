// Terminal endpoints: create, close, and the browser terminal socket. The control plane holds
// no terminal data: input goes to the node as "pty.write"/"pty.resize", output comes from the
// terminal's own bus subject, so a socket on any instance sees a node held by another.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "agentd/protocol/methods.hpp"
#include "controlplane/api/api.hpp"
#include "controlplane/api/terminal_internal.hpp"
#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/fs/paths.hpp"
#include "platform/httpd/http_upgrade.hpp"
#include "platform/httpd/websocket_accept.hpp"
#include "platform/text/encoding.hpp"

namespace malvoss::controlplane::api {

namespace {

using platform::Context;
using platform::Error;
using platform::WebSocketConn;
using platform::WebSocketMessageType;
namespace proto = agentd::protocol;

struct PtyCreateRequest {
  std::string directory;
  int cols = 0;
  int rows = 0;
  std::string command;
  std::optional<std::vector<std::string>> args;
  static constexpr auto json_record() {
    using T = PtyCreateRequest;
    return json::record("ptyCreateRequest", json::field("directory", &T::directory), json::field("cols", &T::cols),
                        json::field("rows", &T::rows), json::field("command", &T::command),
                        json::field("args", &T::args));
  }
};

// A string value as it stands in the event's text, quotes and escapes included: terminal
// output is decoded from it in place, and unescaped only in the rare event that it needs to be.
struct JsonStringLiteral {
  std::string_view text;  // empty when absent or null

  // The value without its quotes, as long as it holds no escape.
  std::string_view as_is() const { return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view(); }
  // Whether the value is `want`: compared in place, unescaped only when it has to be.
  bool equals(std::string_view want) const {
    const auto v = as_is();
    if (v.find('\\') == std::string_view::npos) return v == want;
    json::Reader r(text);
    return r.string() == want;
  }
};

// agentd::protocol::PtyOutputData (and PtyExitData) as it stands in the event's text.
struct PtyEventData {
  JsonStringLiteral pty_id;
  JsonStringLiteral data;
  static constexpr auto json_record() {
    using T = PtyEventData;
    return json::record("ptyEventData", json::field("pty_id", &T::pty_id), json::field("data", &T::data));
  }
};

// The "data" of a terminal event, read where it stands in the event's text (which was checked
// once, as a whole): its own outcome, so that a bad payload does not spoil the event.
struct PtyPayload {
  bool present = false;
  PtyEventData value;
  std::optional<Error> error;
};

}  // namespace
}  // namespace malvoss::controlplane::api

template <>
struct malvoss::platform::json::Codec<malvoss::controlplane::api::JsonStringLiteral> {
  using T = malvoss::controlplane::api::JsonStringLiteral;
  static bool empty(const T& v) { return v.text.empty(); }
  static void write(Writer& w, const T&, unsigned) { w.null(); }  // only ever read
  static void read(Reader& r, T& v) {
    switch (r.peek()) {
      case Kind::string:
        v.text = r.raw();
        return;
      case Kind::null:
        r.null();
        return;
      default:
        r.mismatch(&type_name);
    }
  }
  static std::string type_name() { return "string"; }
};

template <>
struct malvoss::platform::json::Codec<malvoss::controlplane::api::PtyPayload> {
  using T = malvoss::controlplane::api::PtyPayload;
  static bool empty(const T& v) { return !v.present; }
  static void write(Writer& w, const T&, unsigned) { w.null(); }  // only ever read
  static void read(Reader& r, T& v) {
    v = T{};
    v.present = true;
    v.error = r.read_apart([&](Reader& inner) { Codec<malvoss::controlplane::api::PtyEventData>::read(inner, v.value); });
  }
  static std::string type_name() { return "json.RawMessage"; }
};

namespace malvoss::controlplane::api {
namespace {

// An event as the bus carries it (every member, so that what fails to decode as an event
// still does), its data read in the same pass.
// The strings are kept as they stand in the text and compared there: no copies per event.
struct PtyBusEvent {
  JsonStringLiteral node_id;
  JsonStringLiteral session_id;
  std::int64_t seq = 0;
  JsonStringLiteral type;
  PtyPayload data;
  platform::TimePoint time = platform::kZeroTime;
  JsonStringLiteral owner;
  std::int64_t cluster_seq = 0;
  bool live = false;
  static constexpr auto json_record() {
    using T = PtyBusEvent;
    return json::record("Event", json::field("node_id", &T::node_id), json::field("session_id", &T::session_id),
                        json::field("seq", &T::seq), json::field("type", &T::type), json::field("data", &T::data),
                        json::field("time", &T::time), json::field("owner", &T::owner),
                        json::field("cluster_seq", &T::cluster_seq), json::field("live", &T::live));
  }
};

struct PtyControl {
  std::string type;
  int cols = 0;
  int rows = 0;
  static constexpr auto json_record() {
    using T = PtyControl;
    return json::record("ptyControl", json::field("type", &T::type), json::field("cols", &T::cols),
                        json::field("rows", &T::rows));
  }
};

struct PtyExitPayload {
  std::string type = "exit";
  static constexpr auto json_record() {
    using T = PtyExitPayload;
    return json::record("ptyExitPayload", json::field("type", &T::type));
  }
};

struct PtyErrorPayload {
  std::string type = "error";
  std::string message;
  static constexpr auto json_record() {
    using T = PtyErrorPayload;
    return json::record("ptyErrorPayload", json::field("type", &T::type), json::field("message", &T::message));
  }
};

bool valid_size(int n) { return n >= 1 && n <= 1000; }

// A reason a socket task stopped; empty when it stopped without error.
using Reason = std::optional<Error>;

// One text message; the connection's write timeout bounds it.
template <class T>
Awaitable<platform::Status> write_text(std::shared_ptr<WebSocketConn> ws, Context ctx, T value) {
  auto text = json::encode(value);
  if (!text) co_return platform::fail(text.error());
  co_return co_await ws->async_write(ctx, WebSocketMessageType::Text, *text);
}

Awaitable<void> send_error(std::shared_ptr<WebSocketConn> ws, Context ctx, std::string message) {
  PtyErrorPayload payload{"error", std::move(message)};
  (void)co_await write_text(ws, ctx, payload);
}

}  // namespace

namespace terminal {

namespace {

// Base64 from a JSON string literal into the frame's buffer. Base64 has no use for escapes, so
// the literal's text is tried as it stands; only when that fails and it holds an escape is it
// unescaped and decoded again (errors then count bytes of the unescaped value, as they should).
platform::Result<std::size_t> decode_output(const JsonStringLiteral& literal, PtyFrame& f, PtyBuffers& buffers) {
  const auto& b64 = platform::base64::Std;
  const std::string_view as_is = literal.as_is();
  buffers.take(platform::base64::Encoding::decode_room(as_is.size()), f);
  auto n = b64.decode_to(as_is, f.buf.get());
  if (n || as_is.find('\\') == std::string_view::npos) return n;
  json::Reader r(literal.text);
  const std::string value(r.string());
  buffers.take(platform::base64::Encoding::decode_room(value.size()), f);
  return b64.decode_to(value, f.buf.get());
}

// Output at least this long is decoded apart from its event (below it, the split costs more
// than the passes it saves).
constexpr std::size_t kSplitOutputBytes = 256;

// The frame of an ordinary output event, or nullopt for the general way to decide. Every byte
// of a literal that decodes as base64 is in its alphabet (or a line break, ruled out apart),
// which holds no quote, escape or control byte: the event is then valid JSON exactly when it
// is with that literal emptied, and decodes to the same members. So the output goes straight
// to the base64 decoder and the JSON passes only cover the event's few hundred other bytes,
// whatever the output's size. Only a literal that proves to be the event's output, on an
// event for this socket, counts.
std::optional<PtyFrame> split_output_frame(std::string_view payload, std::string_view node_id,
                                           std::string_view session_id, std::string_view pty_id,
                                           PtyBuffers& buffers) {
  static constexpr std::string_view kDataKey = R"("data":")";
  if (payload.size() < kSplitOutputBytes) return std::nullopt;  // no search through short events
  // Skips ahead by the key's length where string_view::find stops at every quote.
  static const std::boyer_moore_horspool_searcher kFindKey(kDataKey.begin(), kDataKey.end());
  const auto found = std::search(payload.begin(), payload.end(), kFindKey);
  if (found == payload.end()) return std::nullopt;
  const auto key = static_cast<std::size_t>(found - payload.begin());
  const std::size_t open = key + kDataKey.size() - 1;  // the literal's opening quote
  // Decoded before its end is known, in the same pass: no symbol is a quote, so the closing
  // quote lies past the plain symbols, and only what follows them is searched for it.
  const std::string_view after = payload.substr(open + 1);
  PtyFrame f;
  buffers.take(platform::base64::Encoding::decode_room(after.size()), f);
  const std::size_t plain = platform::base64::Std.decode_prefix(after, f.buf.get());
  const auto close = payload.find('"', open + 1 + plain);
  if (close == std::string_view::npos || close - open - 1 < kSplitOutputBytes) return std::nullopt;
  const std::string_view literal = payload.substr(open + 1, close - open - 1);
  auto n = platform::base64::Std.decode_to(literal.substr(plain), f.buf.get() + plain / 4 * 3);
  if (!n) return std::nullopt;
  *n += plain / 4 * 3;
  if (*n > kMaxPtyOutputBytes) return std::nullopt;
  // The decoder skips line breaks, which a JSON string cannot hold as they are. Output as long
  // as the literal's length allows proves there were none (skipped bytes cost whole quanta, at
  // least three bytes, and padding at most two), so only shorter output is searched for them.
  const std::size_t pad = literal.ends_with("==") ? 2 : literal.ends_with('=') ? 1 : 0;
  if ((literal.size() % 4 != 0 || *n != literal.size() / 4 * 3 - pad) &&
      (std::memchr(literal.data(), '\n', literal.size()) || std::memchr(literal.data(), '\r', literal.size()))) {
    return std::nullopt;
  }
  std::string rest;
  rest.reserve(payload.size() - literal.size());
  rest.append(payload.substr(0, open + 1)).append(payload.substr(close));
  PtyBusEvent ev;
  if (!json::decode_into(rest, ev)) return std::nullopt;
  const auto& out = ev.data.value.data.text;
  if (!ev.data.present || ev.data.error || out.data() != rest.data() + open || out.size() != 2) return std::nullopt;
  if (!ev.node_id.equals(node_id) || !ev.session_id.equals(session_id) || !ev.type.equals("pty.output") ||
      !ev.data.value.pty_id.equals(pty_id)) {
    return std::nullopt;
  }
  f.size = *n;
  return f;
}

std::optional<PtyFrame> pty_frame(std::string_view payload, std::string_view node_id, std::string_view session_id,
                                  std::string_view pty_id, PtyBuffers& buffers) {
  if (auto f = split_output_frame(payload, node_id, session_id, pty_id, buffers)) return f;
  PtyBusEvent ev;
  if (!json::decode_into(payload, ev)) return std::nullopt;
  if (!ev.node_id.equals(node_id) || !ev.session_id.equals(session_id)) return std::nullopt;
  const bool exit = ev.type.equals("pty.exit");
  if (!exit && !ev.type.equals("pty.output")) return std::nullopt;
  PtyFrame f;
  if (!ev.data.present || ev.data.error) {
    f.kind = PtyFrame::Kind::BadEvent;
    f.error = platform::wrap(ev.data.error.value_or(Error::make("unexpected end of JSON input")), "decode pty event");
    return f;
  }
  if (!ev.data.value.pty_id.equals(pty_id)) return std::nullopt;
  if (exit) {
    f.kind = PtyFrame::Kind::Exit;
    return f;
  }
  auto n = decode_output(ev.data.value.data, f, buffers);
  if (!n) {
    f.kind = PtyFrame::Kind::BadData;
    f.error = platform::wrap(n.error(), "decode pty output");
    f.buf.reset();
  } else if (*n > kMaxPtyOutputBytes) {
    f.kind = PtyFrame::Kind::TooLarge;
    f.error = Error::make("pty output exceeds limit");
    f.buf.reset();
  } else {
    f.size = *n;
  }
  return f;
}

}  // namespace

void PtyBuffers::take(std::size_t n, PtyFrame& f) {
  if (n >= kMinKept) {
    std::lock_guard lk(mu_);
    // The last few given: a stream's output is mostly of one size.
    for (std::size_t i = 0; i < kept_.size() && i < 8; ++i) {
      auto& k = kept_[kept_.size() - 1 - i];
      if (k.capacity < n) continue;
      f.buf = std::move(k.buf);
      f.capacity = k.capacity;
      kept_bytes_ -= k.capacity;
      kept_.erase(kept_.end() - 1 - static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  // Whole pages, so that output of about the same size fits the same buffers.
  f.capacity = n >= kMinKept ? (n + kMinKept - 1) / kMinKept * kMinKept : n;
  f.buf = std::make_unique_for_overwrite<char[]>(f.capacity);
}

void PtyBuffers::give(PtyFrame& f) {
  if (!f.buf || f.capacity < kMinKept) return;
  std::lock_guard lk(mu_);
  if (kept_.size() >= kMaxKept || kept_bytes_ + f.capacity > kKeepBytes) return;
  kept_bytes_ += f.capacity;
  kept_.push_back({std::move(f.buf), f.capacity});
  f.capacity = 0;
}

void PtyBuffers::idle() {
  std::deque<Kept> freed;
  std::lock_guard lk(mu_);
  while (kept_bytes_ > kIdleKeepBytes) {
    kept_bytes_ -= kept_.front().capacity;
    freed.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
}

PtySubscription subscribe_pty(const API& api, const Context& ctx, const std::string& node_id,
                              const std::string& session_id, const std::string& pty_id,
                              std::shared_ptr<PtyDirect> direct) {
  PtySubscription sub{platform::Chan<PtyFrame>(kPtyEventSlots), std::make_shared<PtyBuffers>(),
                      std::make_shared<platform::Signal>(), std::make_shared<platform::Signal>(), {}};
  auto subject = messaging::control_plane_pty_subject(node_id, pty_id);
  if (!subject) {
    core::logs::warnf("controlplane: pty subscribe for node {} pty {}: {}", node_id, pty_id, subject.error().message());
    sub.ready->fire();
    sub.done->fire();
    sub.unsubscribe = [] {};
    return sub;
  }
  if (api.core_sub == nullptr) {
    core::logs::warnf("controlplane: pty subscribe for node {} pty {}: core subscriber is not configured", node_id,
                      pty_id);
    sub.ready->fire();
    sub.done->fire();
    sub.unsubscribe = [] {};
    return sub;
  }
  auto [sctx, cancel] = platform::with_cancel(ctx);
  // The handler runs on the bus's delivery task (the publisher's own thread on the in-process
  // bus): it never waits and never throws; a full queue drops the event. The event is decoded
  // here, once, so the socket's loop only writes.
  infra::mq::CoreHandler handler = [frames = sub.frames, buffers = sub.buffers, node_id, session_id, pty_id,
                                     direct = std::move(direct)](const Context&,
                                                                 std::string_view payload) -> std::optional<std::string> {
    try {
      auto f = pty_frame(payload, node_id, session_id, pty_id, *buffers);
      if (!f) return std::nullopt;
      if (direct && f->kind == PtyFrame::Kind::Output && direct->write_now(f->bytes())) {
        buffers->give(*f);
        return std::nullopt;
      }
      // Counted before it can be taken, so the writer never counts it off first.
      if (direct) direct->queued.fetch_add(1, std::memory_order_acq_rel);
      if (!frames.try_send(std::move(*f)) && direct) direct->queued.fetch_sub(1, std::memory_order_acq_rel);
    } catch (...) {
    }
    return std::nullopt;
  };
  // No queue group: every instance with a socket on this terminal gets every message. Detached:
  // an open terminal socket holds no thread on a bus that needs none for it.
  api.core_sub->subscribe_core_detached(
      sctx, *subject, "", std::move(handler), [ready = sub.ready] { ready->fire(); },
      [ready = sub.ready, done = sub.done] {
        ready->fire();
        done->fire();
      });
  auto once = std::make_shared<std::once_flag>();
  sub.unsubscribe = [once, cancel = std::move(cancel)]() mutable { std::call_once(*once, [&] { cancel(); }); };
  return sub;
}

}  // namespace terminal

namespace {

struct SocketTarget {
  std::string node_id;
  std::string session_id;
  std::string pty_id;
};

// Frames taken off the queue for one network write at most.
constexpr std::size_t kWriteBatchFrames = 64;
constexpr std::size_t kWriteBatchBytes = 1024 * 1024;

Awaitable<void> pty_event_writer(Context ctx, std::shared_ptr<WebSocketConn> ws, platform::Chan<terminal::PtyFrame> frames,
                                 std::shared_ptr<terminal::PtyBuffers> buffers, platform::Chan<Reason> reasons,
                                 std::shared_ptr<terminal::PtyDirect> direct) {
  using Kind = terminal::PtyFrame::Kind;
  Reason reason;
  std::vector<terminal::PtyFrame> batch;
  std::vector<std::string_view> out;
  for (;;) {
    auto first = co_await platform::async_recv(frames, ctx);
    if (!first) {
      if (auto err = ctx.err()) {
        reason = *err;
        break;
      }
      co_await send_error(ws, ctx, "terminal stream lost");
      reason = Error::make("pty event stream closed");
      break;
    }
    // Whatever output is queued already goes out with it, in order, up to the first frame
    // that is not output.
    batch.clear();
    batch.push_back(std::move(*first));
    std::size_t bytes = batch.back().size;
    while (batch.back().kind == Kind::Output && batch.size() < kWriteBatchFrames && bytes < kWriteBatchBytes) {
      auto next = frames.try_recv();
      if (!next) break;
      bytes += next->size;
      batch.push_back(std::move(*next));
    }
    out.clear();
    for (const auto& f : batch) {
      if (f.kind != Kind::Output) break;
      out.emplace_back(f.bytes());
    }
    if (!out.empty()) {
      platform::Status st;
      if (out.size() == 1) {
        st = co_await ws->async_write(ctx, WebSocketMessageType::Binary, out.front());
      } else {
        st = co_await ws->async_write_all(ctx, WebSocketMessageType::Binary, out);
      }
      if (!st) {
        reason = platform::wrap(st.error(), "write pty output");
        break;
      }
    }
    for (auto& f : batch) {
      if (f.kind == Kind::Output) buffers->give(f);
    }
    auto& last = batch.back();
    if (last.kind == Kind::Output) {
      // Written: output may go out at once again. A writer that stops never counts its last
      // frames off, so nothing goes out past the exit or the fault it stopped at.
      if (direct->queued.fetch_sub(batch.size(), std::memory_order_acq_rel) == batch.size()) buffers->idle();
      continue;
    }
    if (last.kind == Kind::Exit) {
      PtyExitPayload exit;
      (void)co_await write_text(ws, ctx, exit);
      break;
    }
    const char* message = last.kind == Kind::BadEvent  ? "invalid terminal event"
                          : last.kind == Kind::BadData ? "invalid terminal data"
                                                       : "terminal output is too large";
    co_await send_error(ws, ctx, message);
    reason = std::move(last.error);
    break;
  }
  (void)reasons.try_send(std::move(reason));
}

Awaitable<void> pty_input_reader(API* api, Context ctx, std::shared_ptr<WebSocketConn> ws, SocketTarget t,
                                 platform::Chan<Reason> reasons) {
  Reason reason;
  for (;;) {
    auto msg = co_await ws->async_read(ctx);
    if (!msg) {
      if (auto err = ctx.err()) {
        reason = *err;
      } else {
        reason = platform::wrap(msg.error(), "read browser terminal");
      }
      break;
    }
    if (msg->type == WebSocketMessageType::Binary) {
      if (msg->data.size() > terminal::kMaxPtyInputBytes) {
        co_await send_error(ws, ctx, "terminal input is too large");
        reason = Error::make("pty input exceeds limit");
        break;
      }
      proto::PTYWriteParams params{t.pty_id, platform::base64::Std.encode(msg->data)};
      auto out = co_await api->call_method(ctx, t.node_id, proto::kPtyWrite, params, api->pty_input_timeout);
      if (!out) {
        reason = platform::wrap(out.error(), "pty.write");
        break;
      }
      continue;
    }
    auto control = json::decode<PtyControl>(msg->data);
    if (!control) {
      co_await send_error(ws, ctx, "invalid terminal control");
      reason = platform::wrap(control.error(), "decode browser terminal control");
      break;
    }
    if (control->type == "resize") {
      if (!valid_size(control->cols) || !valid_size(control->rows)) {
        co_await send_error(ws, ctx, "invalid terminal size");
        reason = Error::make("invalid pty resize");
        break;
      }
      proto::PTYResizeParams params{t.pty_id, control->cols, control->rows};
      auto out = co_await api->call_method(ctx, t.node_id, proto::kPtyResize, params, api->pty_input_timeout);
      if (!out) {
        reason = platform::wrap(out.error(), "pty.resize");
        break;
      }
      continue;
    }
    if (control->type == "close") break;
    co_await send_error(ws, ctx, "unknown terminal control");
    reason = Error::make("unknown terminal control " + platform::go_quote(control->type));
    break;
  }
  (void)reasons.try_send(std::move(reason));
}

// Sent even after the browser's request has ended; the outcome does not matter.
Awaitable<void> close_pty(API* api, Context ctx, std::string node_id, std::string pty_id) {
  if (node_id.empty() || pty_id.empty()) co_return;
  auto [cctx, cancel] = platform::with_timeout(platform::without_cancel(ctx), api->pty_close_timeout);
  proto::PTYIDParams params{{}, pty_id};
  (void)co_await api->call_method(cctx, node_id, proto::kPtyClose, params);
  cancel();
}

}  // namespace

Awaitable<void> API::handle_pty_create(Request& req, Response& res) {
  PtyCreateRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    co_return write_api_error(res, 400, "invalid_request", "invalid request body");
  }
  if (body.directory.empty()) co_return write_api_error(res, 400, "invalid_request", "directory is required");
  if (!platform::path::is_abs(body.directory)) {
    co_return write_api_error(res, 400, "invalid_request", "directory must be absolute");
  }
  if (body.cols == 0) body.cols = 80;
  if (body.rows == 0) body.rows = 24;
  if (!valid_size(body.cols) || !valid_size(body.rows)) {
    co_return write_api_error(res, 400, "invalid_request", "invalid terminal size");
  }
  std::string node_id(req.path_value("nodeID"));
  if (!co_await require_node(req, res, node_id)) co_return;
  proto::PTYCreateParams params{std::string(req.path_value("sessionID")), body.directory, body.cols, body.rows,
                                body.command, body.args.value_or(std::vector<std::string>{}), {}};
  auto ctx = req.context();
  auto out = co_await call_method(ctx, node_id, proto::kPtyCreate, params);
  if (!out) co_return write_agent_error(res, out.error());
  write_raw_json(res, 200, out->empty() ? std::string_view("null") : std::string_view(out->text));
}

Awaitable<void> API::handle_pty_close(Request& req, Response& res) {
  std::string pty_id(req.path_value("ptyID"));
  if (pty_id.empty()) co_return write_api_error(res, 400, "invalid_request", "pty_id is required");
  std::string node_id(req.path_value("nodeID"));
  if (!co_await require_node(req, res, node_id)) co_return;
  proto::PTYIDParams params{{}, pty_id};
  auto ctx = req.context();
  auto out = co_await call_method(ctx, node_id, proto::kPtyClose, params);
  if (!out) co_return write_agent_error(res, out.error());
  write_raw_json(res, 200, out->empty() ? std::string_view("null") : std::string_view(out->text));
}

namespace {

// The socket's life once the HTTP server has let go of its connection.
Awaitable<void> run_pty_socket(API* api, Context ctx, boost::beast::tcp_stream stream,
                               platform::WebSocketUpgradeRequest upgrade, SocketTarget t) {
  platform::WebSocketAcceptOptions opts;
  opts.check_origin = platform::same_origin_or_empty;
  opts.handshake_timeout = std::chrono::seconds(10);
  // Far above the input limit, so an oversized keystroke message reaches the reader and gets
  // its own answer instead of a protocol close.
  opts.max_message = terminal::kMaxPtyMessageBytes;
  opts.write_timeout = api->pty_write_timeout;
  auto conn = co_await platform::accept_websocket(ctx, std::move(stream), std::move(upgrade), opts);
  if (!conn) co_return;
  auto ws = std::make_shared<WebSocketConn>(std::move(*conn));
  auto [run_ctx, cancel] = platform::with_cancel(ctx);
  auto direct = std::make_shared<terminal::PtyDirect>();
  direct->ws = ws;
  direct->ctx = run_ctx;

  // Subscribed before the attach, so output the attach produces reaches the socket.
  auto sub = terminal::subscribe_pty(*api, ctx, t.node_id, t.session_id, t.pty_id, direct);
  // A socket abandoned on the way (its runtime stopped under it) still ends its subscription,
  // which would otherwise outlive the runtime with the socket in its handler.
  struct Unsubscribe {
    std::function<void()> f;
    ~Unsubscribe() { f(); }
  } unsubscribe_at_end{sub.unsubscribe};
  (void)co_await platform::async_wait(*sub.ready, ctx);
  auto wait_unsubscribed = [&]() -> Awaitable<void> {
    sub.unsubscribe();
    auto [wctx, cancel] = platform::with_timeout(platform::without_cancel(ctx), api->pty_teardown_wait);
    (void)co_await platform::async_wait(*sub.done, wctx);
    cancel();
  };

  proto::PTYIDParams attach{t.session_id, t.pty_id};
  auto attached = co_await api->call_method(ctx, t.node_id, proto::kPtyAttach, attach);
  if (!attached) {
    cancel();
    co_await send_error(ws, ctx, "terminal is unavailable");
    co_await close_pty(api, ctx, t.node_id, t.pty_id);
    co_await wait_unsubscribed();
    ws->close();
    co_return;
  }

  platform::Chan<Reason> reasons(2);
  auto ex = co_await boost::asio::this_coro::executor;
  platform::spawn(ex, pty_event_writer(run_ctx, ws, sub.frames, sub.buffers, reasons, direct), "pty event writer");
  direct->open.store(true, std::memory_order_release);
  platform::spawn(ex, pty_input_reader(api, run_ctx, ws, t, reasons), "pty input reader");

  (void)co_await platform::async_recv(reasons, ctx);
  cancel();
  ws->close();
  co_await close_pty(api, ctx, t.node_id, t.pty_id);
  {
    auto [wctx, wcancel] = platform::with_timeout(platform::without_cancel(ctx), api->pty_teardown_wait);
    (void)co_await platform::async_recv(reasons, wctx);
    wcancel();
  }
  co_await wait_unsubscribed();
}

// The connection re-registered on `home`'s thread and strand, or nullopt (left where it is)
// when the socket cannot be handed over.
std::optional<boost::beast::tcp_stream> rehome(boost::beast::tcp_stream& stream,
                                               const boost::asio::any_io_executor& home) {
  boost::system::error_code ec;
  auto& sock = stream.socket();
  const auto local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto fd = sock.release(ec);
  if (ec) return std::nullopt;
  boost::asio::ip::tcp::socket moved(home);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  moved.non_blocking(true, ec);  // the server's direct sends rely on it, as on the way in
  return boost::beast::tcp_stream(std::move(moved));
}

}  // namespace

Awaitable<void> API::handle_pty_web_socket(Request& req, Response& res) {
  SocketTarget t{std::string(req.path_value("nodeID")), std::string(req.path_value("sessionID")),
                 std::string(req.path_value("ptyID"))};
  if (t.node_id.empty() || t.session_id.empty() || t.pty_id.empty()) {
    co_return write_api_error(res, 400, "invalid_request", "node, session, and pty are required");
  }
  if (!co_await require_node(req, res, t.node_id)) co_return;

  auto hijacked = platform::httpd::hijack(req, res);
  if (!hijacked) co_return;
  Context ctx = req.context();
  platform::WebSocketUpgradeRequest upgrade = platform::httpd::upgrade_request(req);
  // A socket on a node held here runs on the node link's strand: a keystroke's way to the node
  // and its echo's way back then stay on one thread, with no hand-over in either direction.
  auto here = co_await boost::asio::this_coro::executor;
  auto link = router != nullptr ? router->async_connection(t.node_id) : nullptr;
  if (link && link->home() && *link->home() != here) {
    if (auto moved = rehome(hijacked->stream, *link->home())) {
      auto task = run_pty_socket(this, ctx, std::move(*moved), std::move(upgrade), std::move(t));
      co_await boost::asio::co_spawn(*link->home(), std::move(task), boost::asio::use_awaitable);
      co_return;
    }
    if (!hijacked->stream.socket().is_open()) co_return;
  }
  co_await run_pty_socket(this, ctx, std::move(hijacked->stream), std::move(upgrade), std::move(t));
}

}  // namespace malvoss::controlplane::api
