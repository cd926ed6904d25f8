#include "platform/httpd/sse_writer.hpp"

#include "platform/async/async.hpp"
#include "platform/async/park.hpp"
#include "platform/async/ticker.hpp"
#include "platform/httpd/sse_hub_internal.hpp"


namespace malvoss::platform::httpd {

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

Awaitable<Status> SseWriter::pump(SseSubscription& sub, Clock& clock, Duration interval, std::string heartbeat) {
  auto* st = sub.state();
  if (st == nullptr) co_return fail("sse: pump on an empty subscription");
  Context ctx = req_->context();
  auto self = st->shared_from_this();
  // The heartbeat and the context's end wake the writer from other threads.
  std::shared_ptr<Timer> beat;
  auto arm_beat = [&] {
    beat = clock.after(interval, [self] {
      std::lock_guard lk(self->mu);
      self->heartbeat = true;
      self->wake_locked();
    });
  };
  if (interval > Duration::zero()) arm_beat();
  auto on_end = ctx.on_cancel([self] { self->wake(); });
  struct Unpark {
    detail::SseSubscriberState* st;
    std::shared_ptr<Timer>* beat;
    AfterCancel* on_end;
    ~Unpark() {
      on_end->stop();
      if (*beat) (*beat)->stop();
      std::lock_guard lk(st->mu);
      st->on_ready = nullptr;
    }
  } unpark{st, &beat, &on_end};

  std::vector<SseFrame> batch;
  std::vector<std::string_view> pieces;
  auto park = [st, &ctx](std::move_only_function<void()> resume) {
    {
      std::lock_guard lk(st->mu);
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
      std::lock_guard lk(st->mu);
      batch.swap(st->queue);
      beat_due = std::exchange(st->heartbeat, false);
      ended = st->closed;
      slow = st->overflowed;
    }
    if (auto e = ctx.err()) co_return fail(*e);
    if (batch.empty() && !beat_due && !ended && !slow) {
      co_await async_park(park);
      continue;
    }
    pieces.clear();
    for (const auto& f : batch) pieces.emplace_back(*f);
    if (beat_due) pieces.emplace_back(heartbeat);
    auto wrote = co_await res_->flush_pieces(pieces);
    batch.clear();
    if (!wrote) co_return wrote;
    if (beat_due) arm_beat();
    if (slow) co_return fail(ErrSseSlowSubscriber);
    if (ended) co_return Status{};
  }
}

}  // namespace malvoss::platform::httpd
