/*
 * Formats server-sent events and writes them to one HTTP response, either a frame at a time
 * through the response's buffer or as a long-running relay from a channel or a hub subscription.
 * The hub relay has two writers for one socket: its own coroutine, and the shard's writer, which
 * sends queued frames with try_write while the coroutine is parked. Whether on_ready is set in the
 * subscriber state, under its mutex, decides whose turn it is. open() must come first, and bytes a
 * partial write left behind go out before any later frame.
 */
#include "platform/httpd/sse_writer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <optional>

#include "platform/async/async.hpp"
#include "platform/async/park.hpp"
#include "platform/async/ticker.hpp"
#include "platform/httpd/http_server_internal.hpp"
#include "platform/httpd/sse_hub_internal.hpp"

namespace malvoss::platform::httpd {

// Splits on "\n" and drops one "\r" before it, so "a\r\nb" gives "data: a\ndata: b\n\n". Empty
// data still yields one empty data line, and a trailing newline adds one. The 16 reserved bytes
// are exactly the fixed text of a named single-line event.
std::string format_sse_event(std::string_view data, std::string_view name) {
  std::string out;
  out.reserve(data.size() + name.size() + 16);
  if (!name.empty()) out.append("event: ").append(name).append("\n");
  for (;;) {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append("data: ").append(line).append("\n");
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out.append("\n");
  return out;
}

Awaitable<Status> SseWriter::open() {
  auto& h = res_->headers();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");
  res_->set_status(200);
  ctx_ = req_->context();
  co_return co_await res_->flush();
}

Awaitable<Status> SseWriter::write_frame(std::string_view frame) {
  if (auto e = req_->context().err()) co_return fail(*e);
  res_->write(frame);
  co_return co_await res_->flush();
}

Awaitable<Status> SseWriter::event(std::string_view data, std::string_view name) {
  co_return co_await write_frame(format_sse_event(data, name));
}

Awaitable<Status> SseWriter::comment(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 4);
  frame.append(": ").append(text).append("\n\n");
  co_return co_await write_frame(frame);
}

// Pieces of 12 and 14 bytes make a body of 26, so the wire starts with "1a\r\n", head_ is 4 and
// the whole is 32 bytes. Both sizes are kept so that an unchunked response can send the body bytes
// alone.
void SseFrames::assign(std::span<const std::string_view> pieces) {
  body_ = 0;
  for (auto p : pieces) body_ += p.size();
  wire_.clear();
  char size[20];
  auto r = std::to_chars(size, size + sizeof size, body_, 16);
  wire_.reserve(static_cast<std::size_t>(r.ptr - size) + body_ + 4);
  wire_.append(size, r.ptr).append("\r\n");
  head_ = wire_.size();
  for (auto p : pieces) wire_.append(p);
  wire_.append("\r\n");
}

void SseWriter::prefetch() const noexcept {
  __builtin_prefetch(ex_);
  __builtin_prefetch(&ex_->out);
  __builtin_prefetch(&ex_->write_error);
}

Status SseWriter::try_write(const SseFrames& frames, std::string& rest) {
  auto* ex = ex_;
  Conn* c = ex->conn;
  if (ex->hijacked) return fail(ErrHijacked);
  if (ex->write_error) return fail(*ex->write_error);
  if (auto e = (ctx_ ? *ctx_ : c->context()).err()) return fail(*e);
  if (!ex->head_sent || !ex->out.empty() || ex->head_method || ex->declared_length) {
    return fail("sse: try_write before open() or beside a pending body");
  }
  // An empty body would be framed as "0\r\n\r\n", which ends a chunked response.
  if (frames.body_ == 0) return {};
  std::string_view wire = frames.wire_;
  if (!ex->chunked) wire = wire.substr(frames.head_, frames.body_);
  // The whole body is counted now, even if the socket takes only part, because write_rest sends
  // the remainder without counting it.
  ex->size += frames.body_;
  ex->sent_body += frames.body_;
  error_code ec;
  std::size_t done = c->socket.write_some(asio::buffer(wire.data(), wire.size()), ec);
  // A full socket is not a failure: nothing was taken, so all of the wire goes to `rest`.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (ec) {
    ex->close = true;
    // Kept in the exchange so that later try_write and write_rest calls fail with the same error.
    ex->write_error = c->io_error("write", ec);
    return fail(*ex->write_error);
  }
  if (done < wire.size()) rest.append(wire.substr(done));
  return {};
}

Awaitable<Status> SseWriter::write_rest(std::string& rest) {
  auto c = conn_of(res_->exchange());
  auto& ex = c->ex;
  if (ex.write_error) co_return fail(*ex.write_error);
  if (auto e = c->context().err()) co_return fail(*e);
  if (rest.empty()) co_return Status{};
  error_code ec;
  {
    IoGuard guard(c);
    auto [e, n] = co_await asio::async_write(c->socket, asio::buffer(rest), kTuple);
    ec = e;
  }
  rest.clear();
  if (ec) co_return fail(c->response_write_failed(ec));
  co_return Status{};
}

Awaitable<Status> SseWriter::pump(Chan<std::string> frames, Clock& clock, Duration interval, std::string heartbeat) {
  Context ctx = req_->context();
  Ticker ticker(clock, interval);
  for (;;) {
    RecvCase<std::string> frame(frames);
    RecvCase<TimePoint> tick(ticker.chan());
    auto fired = co_await async_select(ctx, frame, tick);
    if (!fired) co_return fail(fired.error());
    if (*fired == 0) {
      if (!frame.value) co_return Status{};
      if (auto st = co_await write_frame(*frame.value); !st) co_return st;
    } else {
      if (auto st = co_await write_frame(heartbeat); !st) co_return st;
    }
  }
}

namespace {

// A stream on the hub served by its shard's writer while the pump sleeps; both run on the
// shard's one thread.
struct ShardStream final : detail::SseShardStream {
  ShardStream(SseWriter& w, Response& res, detail::SseSubscriberState& s) : sse(&w), st(&s) {
    auto* ex = res.exchange();
    touches = {st, &w, ex, &ex->out, &ex->write_error, &ex->conn->socket};
  }

  void deliver(std::vector<SseFrame>& batch, detail::SseJoined& joined) override {
    {
      std::lock_guard lk(st->mu);
      // Cleared before the queue is taken, under the same lock, so that a frame published from
      // here on sends a new token.
      st->notified = false;
      // The coroutine is awake: it takes the queue itself.
      if (!st->on_ready) return;
      batch.swap(st->queue);
    }
    // The coroutine may have drained the queue and parked again while the token was on its way.
    if (batch.empty()) return;
    auto wrote = sse->try_write(joined.of(batch), rest);
    batch.clear();
    // Everything went out, so on_ready stays set and the coroutine sleeps on.
    if (wrote && rest.empty()) return;
    if (!wrote) failed = wrote.error();
    st->wake();
  }

  SseWriter* sse;
  detail::SseSubscriberState* st;
  std::shared_ptr<detail::SseShard> shard;
  std::uint64_t token = 0;
  std::string rest;             // framed bytes the socket did not take, sent first
  std::optional<Error> failed;  // a write of the shard's writer failed
};


}  // namespace

Awaitable<Status> SseWriter::pump(SseSubscription& sub, Clock& clock, Duration interval, std::string heartbeat) {
  auto* st = sub.state();
  if (st == nullptr) co_return fail("sse: pump on an empty subscription");
  Context ctx = req_->context();
  auto self = st->shared_from_this();
  // The heartbeat and the context's end wake the writer from other threads.
  std::shared_ptr<Timer> beat;
  auto arm_beat = [&] {
    // A one-shot timer, armed again only after the heartbeat was written, so heartbeats never pile
    // up behind a slow client. The callback holds `self`, which keeps the state alive if it runs
    // late.
    beat = clock.after(interval, [self] {
      std::lock_guard lk(self->mu);
      self->heartbeat = true;
      self->wake_locked();
    });
  };
  if (interval > Duration::zero()) arm_beat();
  auto on_end = ctx.on_cancel([self] { self->wake(); });
  ShardStream stream(*this, *res_, *st);
  // Runs on every exit, and before `stream` is destroyed because it is declared after it. Once the
  // token is removed, one still in the shard's inbox finds no stream.
  struct Unpark {
    detail::SseSubscriberState* st;
    std::shared_ptr<Timer>* beat;
    AfterCancel* on_end;
    ShardStream* stream;
    ~Unpark() {
      on_end->stop();
      if (*beat) (*beat)->stop();
      {
        // Released before detach_shard takes the hub's lock: publish locks the hub first and then
        // the stream, and the opposite order here could deadlock.
        std::lock_guard lk(st->mu);
        st->on_ready = nullptr;
        st->shard = nullptr;
        st->notified = false;
      }
      if (auto shard = std::move(stream->shard)) {
        shard->remove(stream->token);
        detail::detach_shard(*st->hub, shard);
      }
    }
  } unpark{st, &beat, &on_end, &stream};

  // The shard's writer takes over once the stream first waits, when nothing but whole frames
  // can go out (the head sent, no length to keep, nothing buffered).
  const auto* ex = res_->exchange();
  bool may_attach = st->hub != nullptr;
  auto attach = [&](asio::io_context& io) {
    // The same states in which try_write refuses to write; such a stream stays with its coroutine.
    if (!ex->head_sent || ex->head_method || ex->declared_length || ex->hijacked || !ex->out.empty()) return;
    stream.shard = detail::attach_shard(*st->hub, io);
    if (!stream.shard) return;
    stream.token = stream.shard->add(&stream);
    std::lock_guard lk(st->mu);
    st->shard = stream.shard.get();
    st->token = stream.token;
  };

  std::vector<SseFrame> batch;
  std::vector<std::string_view> pieces;
  auto park = [st, &ctx](std::move_only_function<void()> resume) {
    {
      std::lock_guard lk(st->mu);
      // Checked again under the lock, since a frame, heartbeat or close arriving after the loop's
      // last look found no on_ready to call and would otherwise go unnoticed until the next
      // wake-up.
      if (st->queue.empty() && !st->heartbeat && !st->closed && !st->overflowed && !ctx.done()) {
        st->on_ready = std::move(resume);
        return;
      }
    }
    resume();
  };
  for (;;) {
    bool beat_due = false;
    bool ended = false;
    bool slow = false;
    {
      // Queue and flags are read together. Publishers add nothing once closed or overflowed is
      // set, so this batch holds the last frames and is sent before the pump ends.
      std::lock_guard lk(st->mu);
      batch.swap(st->queue);
      beat_due = std::exchange(st->heartbeat, false);
      ended = st->closed;
      slow = st->overflowed;
    }
    if (auto e = ctx.err()) co_return fail(*e);
    if (stream.failed) co_return fail(*stream.failed);
    // What the shard's writer left goes before what was queued after it.
    if (!stream.rest.empty()) {
      if (auto wrote = co_await write_rest(stream.rest); !wrote) co_return wrote;
    }
    if (batch.empty() && !beat_due && !ended && !slow) {
      // Tried once, at the first wait; if it does not succeed, publishers wake the coroutine for
      // each batch instead.
      if (may_attach) {
        const auto exec = co_await asio::this_coro::executor;
        if (auto* io = io_context_of(exec)) attach(*io);
        may_attach = false;
      }
      co_await async_park(park);
      continue;
    }
    pieces.clear();
    // The views point into the frames, so `batch` must hold them until the flush is done. It is
    // then emptied, as the next swap makes it the subscriber's queue.
    for (const auto& f : batch) pieces.emplace_back(*f);
    if (beat_due) pieces.emplace_back(heartbeat);
    auto wrote = co_await res_->flush_pieces(pieces);
    batch.clear();
    if (!wrote) co_return wrote;
    if (beat_due) arm_beat();
    // Tested before `ended`, so a subscriber that overflowed gets the slow error even if the hub
    // has closed too.
    if (slow) co_return fail(ErrSseSlowSubscriber);
    if (ended) co_return Status{};
  }
}

}  // namespace malvoss::platform::httpd
