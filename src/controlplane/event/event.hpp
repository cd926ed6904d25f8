// Control-plane events and how they move between instances.
//
// Three classes, decided by the type alone:
//   terminal  "pty.output", "pty.exit"       → "cp.pty.<node>.<pty>", not kept, never stamped
//   live      the four delta/progress types  → "cp.live.node.<node>", not kept, `live` set
//   state     everything else                → "cp.events.node.<node>", kept, stamped with this
//                                              instance's owner id and a per-node sequence
// Every instance (the publishing one included) reads state events back through its Bridge and
// live events through its LiveSubscriber into its local Hub; the overview index and the browser
// event streams subscribe to the hub.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/mq/bus.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::controlplane::event {

namespace json = platform::json;

struct Event {
  std::string node_id;
  std::string session_id;
  std::int64_t seq = 0;  // the agent's own sequence, passed through
  std::string type;
  json::RawJson data;
  platform::TimePoint time = platform::kZeroTime;
  std::string owner;            // instance that stamped it
  std::int64_t cluster_seq = 0;  // per-node sequence of that owner
  bool live = false;

  static constexpr auto json_record() {
    using T = Event;
    return json::record("Event", json::field("node_id", &T::node_id),
                        json::field("session_id", &T::session_id, json::omitempty), json::field("seq", &T::seq),
                        json::field("type", &T::type), json::field("data", &T::data, json::omitempty),
                        json::field("time", &T::time), json::field("owner", &T::owner, json::omitempty),
                        json::field("cluster_seq", &T::cluster_seq, json::omitempty),
                        json::field("live", &T::live, json::omitempty));
  }
};

inline constexpr std::string_view kTypeNodeConnected = "node.connected";
inline constexpr std::string_view kTypeNodeOffline = "node.offline";
inline constexpr std::string_view kTypeNodeSnapshot = "node.snapshot";

// Text, reasoning and tool-input deltas and tool progress: high volume, never kept.
bool is_live_event(std::string_view type);
bool is_terminal_event(std::string_view type);

// ---- Hub ------------------------------------------------------------------------------------

struct SubscribeOption {
  bool include_live = false;
};
// Also deliver live events (marked `live`).
inline constexpr SubscribeOption with_live{.include_live = true};

// One hub subscription. The hub closes `events` when it drops a subscriber that fell behind on
// a state event; the subscriber must then subscribe again. `cancel` may be called any number of
// times, also after the hub dropped it.
struct Subscription {
  platform::Chan<Event> events;
  std::function<void()> cancel;
};

// In-process fan-out that never waits on a subscriber: a full queue skips a live event for that
// subscriber and drops the subscriber on any other event. Subscribers see events in the order
// the publish calls ran.
// An event framed once for every stream that takes it: "data: <compact JSON>\n\n".
struct FramedEvent {
  Event event;
  std::string frame;
};
using FramedEventPtr = std::shared_ptr<const FramedEvent>;

using NodeSet = std::set<std::string, std::less<>>;

// What a stream wants; the hub applies it before queuing, so an event nobody wants costs a
// stream nothing.
struct StreamFilter {
  std::string node{};     // only this node's events ("": every visible node)
  std::string session{};  // other sessions' events are skipped; session-less events pass
  bool include_live = false;
  std::size_t queue = 256;  // events queued at most; a state event beyond drops the stream
  NodeSet visible{};          // the nodes whose events are queued, until set_visible
};

namespace detail {
struct HubState;
struct StreamState;
}  // namespace detail

// Hears which of its streams have something new to take, in groups: one publish call tells it
// of up to 128 streams at a time while the hub goes on (with the hub's lock held) and of the
// rest at the end (after the locks are released, so a token may belong to a stream that has
// ended since). On the publishing thread; must not block nor call into the hub.
class StreamNotifier {
 public:
  virtual ~StreamNotifier() = default;
  virtual void ready(std::span<const std::uint64_t> tokens) = 0;
};

// A stream's hub subscription. Only events of visible nodes are queued, except that a
// "node.member." event, and a "node." event of a node not visible (and not excluded by the
// node filter), is queued marked `recompute`: the stream recomputes its visible set there,
// and until it reports that through set_visible, every later event passes the visibility test
// (the stream checks those itself). Unsubscribes when destroyed. Move-only.
class StreamSubscription {
 public:
  struct Item {
    FramedEventPtr event;
    std::uint64_t recompute = 0;  // the marker's number (1, 2, ...); 0: an ordinary event
  };

  StreamSubscription() = default;
  StreamSubscription(StreamSubscription&&) noexcept = default;
  StreamSubscription& operator=(StreamSubscription&& other) noexcept;
  ~StreamSubscription();

  // Moves what is queued into `out`. True when there is something to act on: items, a wake(),
  // or the stream dropped by the hub for falling behind (`dropped`, after those items).
  bool take(std::vector<Item>& out, bool& dropped);
  // The same, telling also whether a wake() was among what it took.
  bool take(std::vector<Item>& out, bool& dropped, bool& woken);
  // With nothing to act on, keeps `on_ready` (moved from) to be called once, from any thread,
  // when that changes, and returns true; returns false, leaving `on_ready` alone, otherwise.
  bool park(std::move_only_function<void()>& on_ready);
  // Makes the parked stream (or the next take) act.
  void wake();
  // wake() as a callable that stays safe to call after the subscription is gone.
  std::function<void()> waker() const;
  // The visible set the hub filters with, recomputed after handling markers up to `through`.
  void set_visible(NodeSet visible, std::uint64_t through);
  // Has `notifier` told, with `token`, when an event is queued while nothing was queued since
  // the last take(): at most once between takes, and instead of the parked callback, which then
  // runs only for wake() and for the drop. A stream fed by someone other than its parked reader
  // (a writer that delivers for many streams at once) sets it once, before the first publish it
  // wants to hear of.
  void set_notify(std::shared_ptr<StreamNotifier> notifier, std::uint64_t token);
  // Starts fetching the subscription's state into cache, for a writer that serves many streams
  // in turn to call for the next one while the current one's write runs.
  void prefetch() const noexcept;

  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  friend class Hub;
  std::weak_ptr<detail::HubState> hub_;
  std::shared_ptr<detail::StreamState> st_;
};

class Hub {
 public:
  Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A negative buffer counts as 0: only a receiver already waiting gets an event.
  Subscription subscribe(int buffer, std::initializer_list<SubscribeOption> opts = {});
  StreamSubscription subscribe_stream(StreamFilter filter);
  // Has `fn` called with every state event, in publish order and never dropped, on the
  // publishing thread with the hub's lock held (so it must be quick and must not call into the
  // hub), until the returned cancel runs. A consumer that keeps up with every event this way
  // costs no thread hand-off per event.
  std::function<void()> observe(std::function<void(const Event&)> fn);
  void publish(const Event& ev);
  // The same, with `ev` handed over.
  void publish(Event&& ev);
  // The same, `encoded` being what json::encode makes of `ev`: its frame, without encoding it.
  void publish_encoded(const Event& ev, std::string_view encoded);
  // Every subscriber, streams included; observers are none.
  std::size_t subscriber_count() const;

 private:
  // `own`, when set, holds `ev`; `encoded`, when not empty, is its encoding and `own` is set.
  void publish_as(const Event& ev, std::shared_ptr<FramedEvent> own, std::string_view encoded = {});

  std::shared_ptr<detail::HubState> st_;
};

// ---- Publisher ------------------------------------------------------------------------------

// What the agent gateway needs of a publisher.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual platform::Status publish_event(const platform::Context& ctx, Event ev) = 0;
  // True when publishing an event of this type never waits, so the gateway's event loop may do
  // it itself instead of handing it to a pool thread.
  virtual bool publishes_without_waiting(std::string_view) const { return false; }
};

// 16 lower-case hex digits from 8 random bytes; the clock's time in ns ("%016x") when the
// random source fails.
std::string new_owner_id(platform::Clock& clock);

class Publisher final : public EventPublisher {
 public:
  // `bus` carries state events durably, `core` the live and terminal ones.
  Publisher(infra::mq::Publisher& bus, infra::mq::CorePublisher& core,
            platform::Clock& clock = platform::system_clock());
  Publisher(infra::mq::Publisher& bus, infra::mq::CorePublisher& core, std::string owner);

  // Routes by class; only state events are stamped. Other fields (seq, time) pass unchanged.
  platform::Status publish_event(const platform::Context& ctx, Event ev) override;
  // Terminal events on a bus whose core publish never blocks.
  bool publishes_without_waiting(std::string_view type) const override {
    return is_terminal_event(type) && core_.publish_core_never_blocks();
  }
  // The durable path without stamping: the caller has set owner and cluster_seq.
  platform::Status publish_snapshot(const platform::Context& ctx, const Event& ev);
  const std::string& owner() const { return owner_; }

  struct Handing;  // see event.cpp

 private:
  // What the publisher keeps per node: the last sequence stamped and the node's subject, made
  // once (entries are never removed, so a subject stays where it is).
  struct NodeState {
    std::int64_t seq = 0;
    std::string subject;
  };
  // With mu_ held; null when the node id makes no subject.
  static const std::string* subject_locked(std::string_view node_id, NodeState& n);
  platform::Status publish_durable(const platform::Context& ctx, const Event& ev, const std::string* subject);
  platform::Status publish_live(const platform::Context& ctx, Event ev);
  platform::Status publish_terminal(const platform::Context& ctx, const Event& ev);

  infra::mq::Publisher& bus_;
  infra::mq::CorePublisher& core_;
  std::string owner_;
  std::mutex mu_;
  std::map<std::string, NodeState, std::less<>> nodes_;
};

// ---- Bridges --------------------------------------------------------------------------------

// Feeds every durable event of every instance stored since run() began into the hub,
// resubscribing after `retry_delay` (1 s when not positive) whenever the subscription ends
// before ctx.
class Bridge {
 public:
  Bridge(infra::mq::BytesSubscriber& sub, Hub& hub, platform::Clock& clock = platform::system_clock(),
         platform::Duration retry_delay = std::chrono::seconds(1));
  void run(const platform::Context& ctx);

 private:
  infra::mq::BytesSubscriber& sub_;
  Hub& hub_;
  platform::Clock& clock_;
  platform::Duration retry_delay_;
};

// Feeds live events ("cp.live.>") into the hub, marked live.
class LiveSubscriber {
 public:
  LiveSubscriber(Hub* hub, platform::Clock& clock = platform::system_clock(),
                 platform::Duration retry_delay = std::chrono::seconds(1));
  // Returns when ctx ends (no error then); fails at once without a subscriber or hub.
  platform::Status run(const platform::Context& ctx, infra::mq::CoreSubscriber* sub);

 private:
  Hub* hub_;
  platform::Clock& clock_;
  platform::Duration retry_delay_;
};

}  // namespace malvoss::controlplane::event
