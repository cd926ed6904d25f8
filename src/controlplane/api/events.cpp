// GET /api/events: the hub's events of the nodes the caller may see, as server-sent events. The
// visible set is recomputed on a refresh tick and on membership and node events; a stream that
// falls 256 state events behind is dropped by the hub and ends with a resync frame.
#include <set>
#include <string>
#include <utility>

#include "controlplane/api/api.hpp"
#include "controlplane/authz/authz.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/ticker.hpp"
#include "platform/httpd/sse_writer.hpp"

namespace malvoss::controlplane::api {

namespace {

namespace logs = core::logs;
using NodeSet = std::set<std::string>;

constexpr std::string_view kResyncFrame = "event: resync\ndata: {\"reason\":\"slow_consumer\"}\n\n";
constexpr int kStreamBuffer = 256;

// The node filter: only `node`, and only while it is visible.
NodeSet filtered(NodeSet visible, const std::string& node) {
  if (node.empty()) return visible;
  NodeSet out;
  if (visible.contains(node)) out.insert(node);
  return out;
}

bool needs_recompute(const event::Event& ev, const NodeSet& visible, const std::string& node) {
  if (ev.type.starts_with("node.member.")) return true;
  return !ev.node_id.empty() && ev.type.starts_with("node.") && !visible.contains(ev.node_id) &&
         (node.empty() || node == ev.node_id);
}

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
  const std::string session = req.query_value("session");
  const bool live = req.query_value("live") == "1";
  NodeSet visible = filtered(std::move(*first), node);

  auto sub = live ? hub->subscribe(kStreamBuffer, {event::with_live}) : hub->subscribe(kStreamBuffer);
  struct Release {
    std::function<void()> cancel;
    ~Release() {
      if (cancel) cancel();
    }
  } release{sub.cancel};

  platform::httpd::SseWriter sse(req, res);
  if (!co_await sse.open()) co_return;
  if (!co_await sse.write_frame(": connected\n\n")) co_return;

  platform::Ticker ping(*clock, events_ping);
  platform::Ticker refresh(*clock, events_refresh);
  auto recompute = [&]() -> Awaitable<void> {
    auto again = co_await pool->run(ctx, allowed);
    if (!again) {
      logs::debugf("event stream: recompute visible nodes: {}", again.error().message());
      co_return;
    }
    visible = filtered(std::move(*again), node);
  };

  while (true) {
    platform::RecvCase<event::Event> got(sub.events);
    platform::RecvCase<platform::TimePoint> ping_tick(ping.chan());
    platform::RecvCase<platform::TimePoint> refresh_tick(refresh.chan());
    auto fired = co_await platform::async_select(ctx, got, ping_tick, refresh_tick);
    if (!fired) break;
    if (*fired == 1) {
      if (!co_await sse.write_frame(": ping\n\n")) break;
      continue;
    }
    if (*fired == 2) {
      co_await recompute();
      continue;
    }
    if (!got.value) {
      (void)co_await sse.write_frame(kResyncFrame);
      break;
    }
    const event::Event& ev = *got.value;
    if (needs_recompute(ev, visible, node)) co_await recompute();
    if (ev.node_id.empty() || !visible.contains(ev.node_id)) continue;
    if (!session.empty() && !ev.session_id.empty() && ev.session_id != session) continue;
    std::string frame = "data: ";
    if (!json::encode_to(frame, ev)) continue;
    frame += "\n\n";
    if (!co_await sse.write_frame(frame)) break;
  }
  ping.stop();
  refresh.stop();
}

}  // namespace malvoss::controlplane::api
