// Server-sent event streams on the HTTP server.
//
//   SseWriter sse(req, res);
//   if (!co_await sse.open()) co_return;                // headers and 200 out before any event
//   co_await sse.write_frame(": connected\n\n");
//   co_await sse.event(json_text);                      // "data: ...\n\n", flushed
//
// Every frame is flushed on its own, so the client sees each event when it is written. The
// stream carries "X-Accel-Buffering: no" so that a proxy in front does not hold frames back. A
// write fails, writing nothing, once the request's context has ended (the client went away, the
// server is shutting down), and fails when the client is gone; a handler then just returns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/sse_hub.hpp"

namespace malvoss::platform::httpd {

// Frames that many streams are sent alike, joined once into the bytes of one write: as one chunk
// of a chunked body and, within it, as plain body bytes. A stream then costs one contiguous send
// instead of gathering the pieces and framing the chunk again for each stream.
class SseFrames {
 public:
  void assign(std::span<const std::string_view> pieces);

 private:
  friend class SseWriter;
  std::string wire_;      // "<size hex>\r\n" frames "\r\n"
  std::size_t head_ = 0;  // the bytes of "<size hex>\r\n"
  std::size_t body_ = 0;  // the bytes of the frames
};

class SseWriter {
 public:
  SseWriter(Request& req, Response& res) noexcept : req_(&req), res_(&res), ex_(res.exchange()) {}

  // Content-Type "text/event-stream", Cache-Control "no-cache", Connection "keep-alive",
  // X-Accel-Buffering "no", status 200, flushed.
  Awaitable<Status> open();
  // Writes `frame` exactly as given and flushes it.
  Awaitable<Status> write_frame(std::string_view frame);
  // "event: <name>\n" (when a name is given), one "data: " line per line of `data`, a blank line.
  Awaitable<Status> event(std::string_view data, std::string_view name = {});
  // ": <text>\n\n", a comment that clients ignore (keep-alive).
  Awaitable<Status> comment(std::string_view text);

  // For a stream that another task feeds while its handler is suspended (one task writing for
  // many streams at once): on the connection's own thread, after open() and with no write of
  // the handler in flight, writes `frames` as far as the socket takes them now, without
  // waiting. What the socket did not take (already framed) is appended to `rest`, which the
  // handler must send with write_rest() before anything else. Fails, writing nothing, once the
  // request's context has ended or an earlier write failed; fails when the client is gone.
  Status try_write(const SseFrames& frames, std::string& rest);
  // Sends `rest` (from try_write) and clears it.
  Awaitable<Status> write_rest(std::string& rest);
  // Starts fetching into cache what try_write reads first. A task writing for thousands of
  // streams calls it for the next stream while the current one's write runs.
  void prefetch() const noexcept;

  // Relays frames (already formatted) from `frames` until the channel is closed (then Status{}),
  // a write fails or the request's context ends (then that error). Every `interval` of `clock`
  // the `heartbeat` frame is written, traffic or not.
  Awaitable<Status> pump(Chan<std::string> frames, Clock& clock, Duration interval,
                         std::string heartbeat = ": ping\n\n");
  // Relays the frames published to `sub`'s hub: everything queued since the last write goes out
  // in one gathered write. Ends with Status{} when the hub closes (after what was queued), with
  // ErrSseSlowSubscriber once an SseOverflow::Close queue filled (after what was queued), or with
  // the error of a failed write or of the request's context. Every `interval` of `clock` the
  // `heartbeat` frame is written, traffic or not.
  Awaitable<Status> pump(SseSubscription& sub, Clock& clock, Duration interval,
                         std::string heartbeat = ": ping\n\n");

 private:
  Request* req_;
  Response* res_;
  detail::Exchange* ex_;
  // The request's context once open() ran: try_write checks it without the exchange's lock.
  std::optional<Context> ctx_;
};

// The frame text of event(): "event: name\ndata: a\ndata: b\n\n".
std::string format_sse_event(std::string_view data, std::string_view name = {});

}  // namespace malvoss::platform::httpd
