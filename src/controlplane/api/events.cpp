// GET /api/events: the hub's events of the nodes the caller may see, as server-sent events. The
// hub frames each event once and queues it only with the streams whose filters take it. On the
// control-plane server's I/O shards, the streams of a shard are written by one task on its
// thread, which takes what each stream has queued and writes it straight to the socket while
// the stream's coroutine sleeps: an event costs one hand-off per shard, not a wake-up per stream.
// The coroutine wakes only for what that task leaves to it (a membership marker, a socket that
// took only part, the end of the stream, the ping and refresh timers). The visible set is
// recomputed on a refresh tick and where the hub marks a membership or unknown-node event; a
// stream that falls 256 events behind is dropped by the hub and ends with a resync frame.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlplane/api/api.hpp"
#include "controlplane/authz/authz.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/async.hpp"
#include "platform/async/doorbell.hpp"
#include "platform/async/park.hpp"
#include "platform/async/token_slots.hpp"
#include "platform/httpd/sse_writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace malvoss::controlplane::api {

namespace {

namespace logs = core::logs;
using event::NodeSet;

constexpr std::string_view kResyncFrame = "event: resync\ndata: {\"reason\":\"slow_consumer\"}\n\n";
constexpr std::size_t kStreamQueue = 256;
constexpr std::string_view kPing = ": ping\n\n";

// The node filter: only `node`, and only while it is visible.
NodeSet filtered(NodeSet visible, const std::string& node) {
  if (node.empty()) return visible;
  NodeSet out;
  if (visible.contains(node)) out.insert(node);
  return out;
}

// A periodic flag raised on the clock's own thread; raising it wakes the stream.
struct Beat {
  std::shared_ptr<std::atomic<bool>> due = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::Timer> timer;
};

// The frames a shard's writer last joined, for the streams after it that take the same events
// (nearly always all of them: every stream of a shard takes the event of a publish).
struct Joined {
  std::vector<event::FramedEventPtr> events;  // kept, so no other event can take their place
  std::vector<std::string_view> pieces;
  platform::httpd::SseFrames frames;

  const platform::httpd::SseFrames& of(const std::vector<event::StreamSubscription::Item>& items, std::size_t n) {
    bool same = events.size() == n;
    for (std::size_t i = 0; same && i < n; ++i) same = events[i] == items[i].event;
    if (same) return frames;
    events.clear();
    pieces.clear();
    for (std::size_t i = 0; i < n; ++i) {
      events.push_back(items[i].event);
      pieces.emplace_back(items[i].event->frame);
    }
    frames.assign(pieces);
    return frames;
  }

  void clear() {
    events.clear();
    pieces.clear();
  }
};

// A stream's state shared by its coroutine and its shard's writer; both run on the shard's one
// thread, so only the hub (through the subscription) reaches it from elsewhere.
struct Stream {
  Stream(platform::httpd::Request& req, platform::httpd::Response& res) : sse(req, res) {}

  event::StreamSubscription sub;
  platform::httpd::SseWriter sse;
  std::string session;
  NodeSet visible;
  std::vector<event::StreamSubscription::Item> held;  // taken by the writer, for the coroutine
  std::string rest;     // framed bytes the socket did not take, sent first
  bool parked = false;  // the coroutine sleeps with no write in flight: the writer may write
  bool handed = false;  // the writer left work to the coroutine and woke it
  bool failed = false;  // a write by the writer failed
  bool ended = false;   // the handler returned: the request is gone

  // The scratch of deliver(), kept between events.
  std::vector<event::StreamSubscription::Item> items;

  // Whether the stream's filters pass `ev`.
  bool passes(const event::Event& ev) const {
    if (!visible.contains(ev.node_id)) return false;
    return session.empty() || ev.session_id.empty() || ev.session_id == session;
  }

  // On the shard's thread: writes what is queued, unless the coroutine is busy or must act.
  void deliver(Joined& joined) {
    if (ended || !parked || handed) return;
    bool dropped = false, woken = false;
    if (!sub.take(items, dropped, woken)) return;
    bool hand = dropped || woken;
    // The hub tested what it queued against this very visible set and session: with no marker
    // pending (the coroutine handled all it took before parking), only what passes is queued.
    // From a marker on (or from the start, when the coroutine must act anyway), the coroutine
    // decides, in order.
    std::size_t direct = 0;
    while (!hand && direct < items.size() && items[direct].recompute == 0) ++direct;
    if (direct < items.size()) hand = true;
    if (direct > 0) {
      if (!sse.try_write(joined.of(items, direct), rest)) {
        failed = true;
        hand = true;
      } else if (!rest.empty()) {
        hand = true;
      }
    }
    if (direct < items.size()) {
      held.insert(held.end(), std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(direct)),
                  std::make_move_iterator(items.end()));
    }
    items.clear();
    if (hand) {
      handed = true;
      sub.wake();
    }
  }
};

// The writer of one I/O shard. Its streams register on the shard's thread and are known there
// by a slot number; the hub tells it once per publish which of them have events queued (their
// tokens: slot and generation), and one task on the shard's thread writes for all of them. No
// stream is locked or reference-counted for the hand-over.
struct ShardWriter final : event::StreamNotifier {
  // On the shard's thread.
  static std::shared_ptr<ShardWriter> open(boost::asio::io_context& io) {
    auto w = std::make_shared<ShardWriter>();
    w->bell.emplace(io, [weak = std::weak_ptr<ShardWriter>(w)] {
      if (auto self = weak.lock()) self->run();
    });
    return w;
  }

  // Any thread. Rung after the inbox's lock is released: the shard's thread, woken at once,
  // takes it first thing.
  void ready(std::span<const std::uint64_t> tokens) override {
    if (inbox.push(tokens)) bell->ring();
  }

  // On the shard's thread, as is everything below.
  std::uint64_t add(Stream* s) { return slots.add(s); }
  void remove(std::uint64_t token) { slots.remove(token); }

  void run() {
    inbox.take(work);
    const std::size_t n = work.size();
    // Each delivery is a system call long: fetching the next stream's state while the current
    // one is written, and the stream after it, spares a wait on each cache miss in turn.
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 2 < n) {
        if (auto* s = slots.find(work[i + 2])) {
          const auto* b = reinterpret_cast<const char*>(s);
          for (std::size_t at = 0; at < sizeof(Stream); at += 64) __builtin_prefetch(b + at);
        }
      }
      if (i + 1 < n) {
        if (auto* s = slots.find(work[i + 1])) {
          s->sub.prefetch();
          s->sse.prefetch();
        }
      }
      // A token of an earlier stream in the same slot names nothing.
      if (auto* s = slots.find(work[i])) s->deliver(joined);
    }
    work.clear();
    joined.clear();
  }

  std::optional<platform::Doorbell> bell;
  platform::TokenInbox inbox;
  std::vector<std::uint64_t> work;
  Joined joined;
  platform::TokenSlots<Stream> slots;
};

}  // namespace

struct API::EventWriters {
  // The writer of the shard whose io_context runs `ex` (directly or through a strand); null
  // for any other executor.
  std::shared_ptr<ShardWriter> of(const boost::asio::any_io_executor& ex) {
    boost::asio::io_context* io = platform::io_context_of(ex);
    if (io == nullptr) return nullptr;
    std::lock_guard lk(mu);
    auto& w = shards[io];
    if (!w) w = ShardWriter::open(*io);
    return w;
  }

  std::mutex mu;
  std::map<boost::asio::io_context*, std::shared_ptr<ShardWriter>> shards;
};

std::shared_ptr<API::EventWriters> API::new_event_writers() { return std::make_shared<EventWriters>(); }

Awaitable<void> API::handle_events(Request& req, Response& res) {
  auto p = principal(req);
  auto ctx = req.context();
  auto allowed = [st = store, p, ctx]() -> platform::Result<NodeSet> {
    auto ids = authz::visible_node_ids(ctx, st.get(), p);
    if (!ids) return platform::fail(platform::wrap(ids.error(), "authorize event stream nodes"));
    return NodeSet(ids->begin(), ids->end());
  };
  auto first = co_await pool->run(ctx, allowed);
  if (!first) {
    if (!ctx.err()) write_api_error(res, 500, "internal_error", "internal error");
    co_return;
  }
  const std::string node = req.query_value("node");
  auto stream = std::make_shared<Stream>(req, res);
  Stream& s = *stream;
  s.visible = filtered(std::move(*first), node);
  s.session = req.query_value("session");

  event::StreamFilter filter;
  filter.node = node;
  filter.session = s.session;
  filter.include_live = req.query_value("live") == "1";
  filter.queue = kStreamQueue;
  filter.visible = s.visible;
  s.sub = hub->subscribe_stream(std::move(filter));

  // Ends the stream's part in the writer, whatever way the handler leaves.
  struct End {
    Stream* s;
    std::shared_ptr<ShardWriter> writer;
    std::uint64_t token = 0;
    ~End() {
      s->ended = true;
      s->sub = event::StreamSubscription();
      if (writer) writer->remove(token);
    }
  } end{&s, nullptr};

  if (!co_await s.sse.open()) co_return;
  if (!co_await s.sse.write_frame(": connected\n\n")) co_return;
  if (event_writers) {
    const auto ex = co_await boost::asio::this_coro::executor;
    if (auto writer = event_writers->of(ex)) {
      end.token = writer->add(&s);
      end.writer = writer;
      s.sub.set_notify(std::move(writer), end.token);
    }
  }

  // The ping and refresh timers and the end of the request wake the stream like an event does.
  const auto wake = s.sub.waker();
  Beat ping, refresh;
  auto arm = [&](Beat& b, platform::Duration every) {
    b.timer = clock->after(every, [due = b.due, wake] {
      due->store(true, std::memory_order_release);
      wake();
    });
  };
  arm(ping, events_ping);
  arm(refresh, events_refresh);
  auto on_end = ctx.on_cancel(wake);
  struct Stop {
    Beat* beats[2];
    platform::AfterCancel* on_end;
    ~Stop() {
      on_end->stop();
      for (auto* b : beats)
        if (b->timer) b->timer->stop();
    }
  } stop{{&ping, &refresh}, &on_end};

  std::uint64_t handled = 0;
  auto recompute = [&]() -> Awaitable<void> {
    auto again = co_await pool->run(ctx, allowed);
    if (!again) {
      logs::debugf("event stream: recompute visible nodes: {}", again.error().message());
      co_return;
    }
    s.visible = filtered(std::move(*again), node);
  };

  std::vector<event::StreamSubscription::Item> items, fresh;
  std::vector<std::string_view> pieces;
  auto park = [&s](std::move_only_function<void()> resume) {
    if (!s.sub.park(resume)) resume();
  };
  while (true) {
    // What the writer took and left to the coroutine comes before what is queued now.
    items.swap(s.held);
    s.held.clear();
    bool dropped = false;
    bool ready = s.sub.take(fresh, dropped) || !items.empty();
    for (auto& item : fresh) items.push_back(std::move(item));
    fresh.clear();
    s.handed = false;
    if (ctx.err() || s.failed) break;
    if (!s.rest.empty() && !co_await s.sse.write_rest(s.rest)) break;
    if (!ready) {
      s.parked = true;
      co_await platform::async_park(park);
      s.parked = false;
      continue;
    }
    pieces.clear();
    if (ping.due->exchange(false, std::memory_order_acq_rel)) {
      pieces.push_back(kPing);
      arm(ping, events_ping);
    }
    if (refresh.due->exchange(false, std::memory_order_acq_rel)) {
      co_await recompute();
      s.sub.set_visible(s.visible, handled);
      arm(refresh, events_refresh);
    }
    for (const auto& item : items) {
      const event::Event& ev = item.event->event;
      if (item.recompute != 0) {
        co_await recompute();
        handled = item.recompute;
        s.sub.set_visible(s.visible, handled);
      }
      if (s.passes(ev)) pieces.emplace_back(item.event->frame);
    }
    if (!pieces.empty() && !co_await res.flush_pieces(pieces)) break;
    items.clear();
    if (dropped) {
      (void)co_await s.sse.write_frame(kResyncFrame);
      break;
    }
  }
}

}  // namespace malvoss::controlplane::api
