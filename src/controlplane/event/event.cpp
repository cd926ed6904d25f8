#include "controlplane/event/event.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/select.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"

namespace malvoss::controlplane::event {

namespace logs = core::logs;

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Status;

bool is_live_event(std::string_view type) {
  return type == "session.text.delta" || type == "session.reasoning.delta" || type == "session.tool.input.delta" ||
         type == "session.tool.progress";
}

bool is_terminal_event(std::string_view type) { return type == "pty.output" || type == "pty.exit"; }

// ---- Hub ------------------------------------------------------------------------------------

namespace {
struct Sub {
  platform::Chan<Event> ch;
  bool include_live = false;
};
}  // namespace

struct Hub::State {
  mutable std::mutex mu;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Sub>> subs;
};

Hub::Hub() : st_(std::make_shared<State>()) {}

Subscription Hub::subscribe(int buffer, std::initializer_list<SubscribeOption> opts) {
  auto sub = std::make_shared<Sub>(Sub{platform::Chan<Event>(static_cast<std::size_t>(std::max(buffer, 0)))});
  for (const auto& o : opts) sub->include_live = sub->include_live || o.include_live;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(st_->mu);
    id = ++st_->next_id;
    st_->subs.emplace(id, sub);
  }
  std::weak_ptr<State> weak = st_;
  auto ch = sub->ch;
  return Subscription{ch, [weak, id, ch] {
                        if (auto st = weak.lock()) {
                          std::lock_guard lk(st->mu);
                          st->subs.erase(id);
                          ch.close();  // once: a closed channel ignores a second close
                        } else {
                          ch.close();
                        }
                      }};
}

void Hub::publish(const Event& ev) {
  std::lock_guard lk(st_->mu);
  for (auto it = st_->subs.begin(); it != st_->subs.end();) {
    auto& sub = *it->second;
    if (ev.live && !sub.include_live) {
      ++it;
      continue;
    }
    if (sub.ch.try_send(ev) || ev.live) {
      ++it;
      continue;
    }
    // A state event it cannot take: the subscriber has lost the thread and must resubscribe.
    sub.ch.close();
    it = st_->subs.erase(it);
  }
}

std::size_t Hub::subscriber_count() const {
  std::lock_guard lk(st_->mu);
  return st_->subs.size();
}

// ---- Publisher ------------------------------------------------------------------------------

std::string new_owner_id(platform::Clock& clock) {
  if (auto b = platform::crypto::random_bytes(8)) return platform::hex::encode(*b);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return fmt::format("{:016x}", static_cast<std::uint64_t>(ns));
}

Publisher::Publisher(infra::mq::Publisher& bus, infra::mq::CorePublisher& core, platform::Clock& clock)
    : Publisher(bus, core, new_owner_id(clock)) {}

Publisher::Publisher(infra::mq::Publisher& bus, infra::mq::CorePublisher& core, std::string owner)
    : bus_(bus), core_(core), owner_(std::move(owner)) {}

Status Publisher::publish_event(const Context& ctx, Event ev) {
  if (is_terminal_event(ev.type)) return publish_terminal(ctx, ev);
  if (is_live_event(ev.type)) return publish_live(ctx, std::move(ev));
  {
    std::lock_guard lk(mu_);
    auto& n = seq_[ev.node_id];
    ev.cluster_seq = ++n;
  }
  ev.owner = owner_;
  return publish_durable(ctx, ev);
}

Status Publisher::publish_snapshot(const Context& ctx, const Event& ev) { return publish_durable(ctx, ev); }

Status Publisher::publish_durable(const Context& ctx, const Event& ev) {
  auto subject = messaging::control_plane_event_subject(ev.node_id);
  if (!subject) return fail(platform::wrap(subject.error(), fmt::format("publish event {}", ev.type)));
  if (auto s = bus_.publish(ctx, *subject, ev); !s)
    return fail(platform::wrap(s.error(), fmt::format("publish event {} to {}", ev.type, *subject)));
  return {};
}

Status Publisher::publish_live(const Context& ctx, Event ev) {
  auto subject = messaging::control_plane_live_subject(ev.node_id);
  if (!subject) return fail(platform::wrap(subject.error(), fmt::format("publish {}", ev.type)));
  ev.live = true;
  auto body = json::encode(ev);
  if (!body) return fail(platform::wrap(body.error(), fmt::format("publish {}: marshal event", ev.type)));
  if (auto s = core_.publish_core(ctx, *subject, *body); !s)
    return fail(platform::wrap(s.error(), fmt::format("publish {} to {}", ev.type, *subject)));
  return {};
}

namespace {
struct PtyRef {
  std::string pty_id;
  static constexpr auto json_record() { return json::record("PtyRef", json::field("pty_id", &PtyRef::pty_id)); }
};
}  // namespace

Status Publisher::publish_terminal(const Context& ctx, const Event& ev) {
  auto ref = json::decode<PtyRef>(ev.data.text);
  if (!ref) return fail(platform::wrap(ref.error(), fmt::format("publish {}: parse pty_id", ev.type)));
  if (ref->pty_id.empty()) return fail(fmt::format("publish {}: pty_id is required", ev.type));
  auto subject = messaging::control_plane_pty_subject(ev.node_id, ref->pty_id);
  if (!subject) return fail(platform::wrap(subject.error(), fmt::format("publish {}", ev.type)));
  auto body = json::encode(ev);
  if (!body) return fail(platform::wrap(body.error(), fmt::format("publish {}: marshal event", ev.type)));
  if (auto s = core_.publish_core(ctx, *subject, *body); !s)
    return fail(platform::wrap(s.error(), fmt::format("publish {} to {}", ev.type, *subject)));
  return {};
}

// ---- Bridges --------------------------------------------------------------------------------

namespace {
platform::Duration positive_or_second(platform::Duration d) {
  return d > platform::Duration::zero() ? d : platform::Duration(std::chrono::seconds(1));
}
}  // namespace

Bridge::Bridge(infra::mq::BytesSubscriber& sub, Hub& hub, platform::Clock& clock, platform::Duration retry_delay)
    : sub_(sub), hub_(hub), clock_(clock), retry_delay_(retry_delay) {}

void Bridge::run(const Context& ctx) {
  const std::string_view pattern = messaging::kAllControlPlaneEventSubjects;
  auto handler = [this](const Context& hctx, std::string_view payload) -> Status {
    auto ev = json::decode<Event>(payload);
    if (!ev) {
      logs::warn_contextf(hctx, "event bridge: skip malformed event: {}", ev.error().message());
      return {};
    }
    hub_.publish(*ev);
    return {};
  };
  while (!ctx.done()) {
    auto s = sub_.subscribe_bytes(ctx, pattern, 0, handler);
    if (ctx.done()) return;
    if (!s)
      logs::warn_contextf(ctx, "event bridge: subscribe {}: {}; retrying", pattern, s.error().message());
    else
      logs::warn_contextf(ctx, "event bridge: subscribe {} returned without error; retrying", pattern);
    if (!platform::sleep_for(ctx, clock_, positive_or_second(retry_delay_))) return;
  }
}

LiveSubscriber::LiveSubscriber(Hub* hub, platform::Clock& clock, platform::Duration retry_delay)
    : hub_(hub), clock_(clock), retry_delay_(retry_delay) {}

Status LiveSubscriber::run(const Context& ctx, infra::mq::CoreSubscriber* sub) {
  if (sub == nullptr) return fail("event: live subscriber is required");
  if (hub_ == nullptr) return fail("event: live subscriber hub is required");
  const std::string_view pattern = messaging::kAllControlPlaneLiveSubjects;
  auto handler = [this](const Context& hctx, std::string_view payload) -> std::optional<std::string> {
    auto ev = json::decode<Event>(payload);
    if (!ev) {
      logs::warn_contextf(hctx, "event live: skip malformed event: {}", ev.error().message());
      return std::nullopt;
    }
    ev->live = true;
    hub_->publish(*ev);
    return std::nullopt;
  };
  while (!ctx.done()) {
    auto s = sub->subscribe_core(ctx, pattern, "", handler);
    if (ctx.done()) return {};
    if (!s)
      logs::warn_contextf(ctx, "event live: subscribe {}: {}; retrying", pattern, s.error().message());
    else
      logs::warn_contextf(ctx, "event live: subscribe {} returned without error; retrying", pattern);
    if (!platform::sleep_for(ctx, clock_, positive_or_second(retry_delay_))) return {};
  }
  return {};
}

}  // namespace malvoss::controlplane::event
