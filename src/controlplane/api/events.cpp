// GET /api/events: the hub's events of the nodes the caller may see, as server-sent events. The
// hub frames each event once and queues it only with the streams whose filters take it; a
// stream wakes once for whatever was queued and sends it in one write. The visible set is
// recomputed on a refresh tick and where the hub marks a membership or unknown-node event; a
// stream that falls 256 events behind is dropped by the hub and ends with a resync frame.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlplane/api/api.hpp"
#include "controlplane/authz/authz.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/async.hpp"
#include "platform/async/park.hpp"
#include "platform/httpd/sse_writer.hpp"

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

}  // namespace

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
  NodeSet visible = filtered(std::move(*first), node);

  event::StreamFilter filter;
  filter.node = node;
  filter.session = req.query_value("session");
  filter.include_live = req.query_value("live") == "1";
  filter.queue = kStreamQueue;
  filter.visible = visible;
  const std::string session = filter.session;
  auto sub = hub->subscribe_stream(std::move(filter));

  platform::httpd::SseWriter sse(req, res);
  if (!co_await sse.open()) co_return;
  if (!co_await sse.write_frame(": connected\n\n")) co_return;

  // The ping and refresh timers and the end of the request wake the stream like an event does.
  const auto wake = sub.waker();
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
    visible = filtered(std::move(*again), node);
  };

  std::vector<event::StreamSubscription::Item> items;
  std::vector<std::string_view> pieces;
  auto park = [&sub](std::move_only_function<void()> resume) {
    if (!sub.park(resume)) resume();
  };
  while (true) {
    bool dropped = false;
    const bool ready = sub.take(items, dropped);
    if (ctx.err()) break;
    if (!ready) {
      co_await platform::async_park(park);
      continue;
    }
    pieces.clear();
    if (ping.due->exchange(false, std::memory_order_acq_rel)) {
      pieces.push_back(kPing);
      arm(ping, events_ping);
    }
    if (refresh.due->exchange(false, std::memory_order_acq_rel)) {
      co_await recompute();
      sub.set_visible(visible, handled);
      arm(refresh, events_refresh);
    }
    for (const auto& item : items) {
      const event::Event& ev = item.event->event;
      if (item.recompute != 0) {
        co_await recompute();
        handled = item.recompute;
        sub.set_visible(visible, handled);
      }
      if (!visible.contains(ev.node_id)) continue;
      if (!session.empty() && !ev.session_id.empty() && ev.session_id != session) continue;
      pieces.emplace_back(item.event->frame);
    }
    if (!pieces.empty() && !co_await res.flush_pieces(pieces)) break;
    if (dropped) {
      (void)co_await sse.write_frame(kResyncFrame);
      break;
    }
  }
}

}  // namespace malvoss::controlplane::api
