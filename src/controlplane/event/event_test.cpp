/*
 * Exercises the event path piece by piece: the publisher against a recording bus, the hub's
 * channel, observer and stream subscriptions by direct publish calls, then the bridge and live
 * subscriber running on threads of their own. Hub and in-process bus tests read results right
 * after the publish call, because delivery happens inside it; the NATS test has to poll. Streams
 * follow a fixed cycle of park, publish, take, and several tests depend on which step came last.
 * Expected encodings are computed with the same JSON encoder the code uses, so those tests compare
 * two routes to one result.
 */
#include "controlplane/event/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "infra/mq/local/bus.hpp"
#include "platform/text/encoding.hpp"
#include "infra/mq/nats_bus.hpp"
#include "testing/nats_server.hpp"

namespace malvoss::controlplane::event {
namespace {

using platform::Context;
using platform::Status;
using namespace std::chrono_literals;

// Records what the publisher hands to each side of the bus.
class RecordingBus final : public infra::mq::Publisher, public infra::mq::CorePublisher {
 public:
  // Both sides of the bus append to one list, so a test can check the order across durable and
  // core publishes as well as within each.
  struct Sent {
    std::string subject;
    std::string body;
    bool durable = false;
  };
  std::vector<Sent> sent;
  // Checked by the durable publish alone; core publishes succeed whatever it holds.
  std::optional<platform::Error> fail_with;

  // A failing publish returns before recording, so `sent` holds what was accepted and nothing
  // else.
  Status publish(const Context&, std::string_view subject, infra::mq::JsonValue value) override {
    if (fail_with) return platform::fail(*fail_with);
    sent.push_back({std::string(subject), *value.encode(), true});
    return {};
  }
  // Fails instead of returning an empty message, so code that came to depend on a request would
  // show up as an error.
  platform::Result<infra::mq::BusMessage> request(const Context&, std::string_view, infra::mq::JsonValue) override {
    return platform::fail("unused");
  }
  Status publish_core(const Context&, std::string_view subject, std::string_view data) override {
    sent.push_back({std::string(subject), std::string(data), false});
    return {};
  }
};

// The data goes in as raw JSON text without a check, which lets tests pass broken JSON. Everything
// else keeps its default: seq 0, zero time, no owner, not live.
Event make(std::string node, std::string type, std::string data = "") {
  Event ev;
  ev.node_id = std::move(node);
  ev.type = std::move(type);
  ev.data.text = std::move(data);
  return ev;
}

// Numbers run per node and are spent on state events alone. Node a gets 1, then a live event
// passes, then a gets 2; the terminal event takes none, and the other node starts again at 1.
TEST(PublisherTest, StampsStateEventsPerNodeAndRoutesByClass) {
  RecordingBus bus;
  Publisher pub(bus, bus, "owner1");
  auto live = make("a", "session.text.delta");
  // An owner and sequence set beforehand show that live and terminal events pass through with
  // these fields untouched, where a state event would have them overwritten.
  live.owner = "other";
  live.cluster_seq = 7;
  // The dot in the terminal id would split the subject into one more token, so the subject is
  // expected to carry t_1 while the data keeps t.1.
  auto pty = make("a", "pty.output", R"({"pty_id":"t.1"})");
  pty.owner = "other";
  pty.cluster_seq = 9;
  const Context ctx = Context::background();
  ASSERT_TRUE(pub.publish_event(ctx, make("a", "session.updated")));
  ASSERT_TRUE(pub.publish_event(ctx, live));
  ASSERT_TRUE(pub.publish_event(ctx, make("a", "session.updated")));
  ASSERT_TRUE(pub.publish_event(ctx, pty));
  ASSERT_TRUE(pub.publish_event(ctx, make("b.x y", "node.connected")));

  struct Want {
    std::string subject;
    bool durable;
    std::string owner;
    std::int64_t cluster_seq;
    bool live;
  };
  // In publish order. The live flag is expected to be true for the delta although the test never
  // set it: the publisher marks it on the way out.
  const std::vector<Want> want = {
      {"cp.events.node.a", true, "owner1", 1, false},
      {"cp.live.node.a", false, "other", 7, true},
      {"cp.events.node.a", true, "owner1", 2, false},
      {"cp.pty.a.t_1", false, "other", 9, false},
      {"cp.events.node.b_x_y", true, "owner1", 1, false},
  };
  // Has to stop the test on a mismatch, since the loop below indexes `sent` by the positions of
  // `want`.
  ASSERT_EQ(bus.sent.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bus.sent[i].subject, want[i].subject);
    EXPECT_EQ(bus.sent[i].durable, want[i].durable);
    auto ev = json::decode<Event>(bus.sent[i].body);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->owner, want[i].owner);
    EXPECT_EQ(ev->cluster_seq, want[i].cluster_seq);
    EXPECT_EQ(ev->live, want[i].live);
  }
  // Replacing the dot and the space is for the subject only; consumers still read the real node id
  // from the body.
  EXPECT_EQ(json::decode<Event>(bus.sent[4].body)->node_id, "b.x y");
}

// Long terminal output is carried apart from its event; the body must still be the event as the
// encoder writes it, byte for byte, whatever the data's shape.
TEST(PublisherTest, TerminalBodyIsTheEventAsEncoded) {
  // Base64 turns 300 bytes into 400 characters with no padding, which makes the output long enough
  // to count as long terminal output here.
  const std::string out = platform::base64::Std.encode(std::string(300, 'o'));
  const std::string other = platform::base64::Std.encode(std::string(200, 'x'));
  // Bytes of all ones encode to slashes, so putting a backslash in front of the text, as one case
  // does, gives the valid JSON escape \/ inside otherwise plain output.
  const std::string ff = platform::base64::Std.encode(std::string(300, '\xff'));  // all '/'
  struct Case {
    std::string name;
    std::string data;
    std::string subject;
  };
  // The cases aim at what a shortcut around the full parser could get wrong: members on either
  // side of the output, blanks, escapes, a repeated "data" key, and a "data" key nested in another
  // member that is not the terminal's output.
  const std::vector<Case> cases = {
      {"plain", R"({"pty_id":"t1","data":")" + out + R"("})", "cp.pty.a.t1"},
      {"members after the output", R"({"pty_id":"t1","data":")" + out + R"(","cols":80,"x":[1,{"y":null}]})",
       "cp.pty.a.t1"},
      {"blanks to compact", R"({ "pty_id" : "t1", "data":")" + out + "\" }\n", "cp.pty.a.t1"},
      {"a character to escape", R"({"pty_id":"t<1","data":")" + out + R"("})", "cp.pty.a.t<1"},
      {"an escape in the output", R"({"pty_id":"t1","data":"\)" + ff + R"("})", "cp.pty.a.t1"},
      {"data before the terminal and again after",
       R"({"data":")" + out + R"(","pty_id":"t1","data":")" + other + R"("})", "cp.pty.a.t1"},
      {"output in another member first", R"({"pty_id":"t1","log":{"data":")" + out + R"("},"data":"aGk="})",
       "cp.pty.a.t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBus bus;
    Publisher pub(bus, bus, "o");
    auto ev = make("a", "pty.output", c.data);
    // The quote must be escaped in the part of the body outside the data, so that part is compared
    // for correct escaping too.
    ev.session_id = "s\"1";
    ev.seq = 4;
    ev.time = platform::TimePoint(std::chrono::seconds(1767225600));
    ASSERT_TRUE(pub.publish_event(Context::background(), ev));
    ASSERT_EQ(bus.sent.size(), 1u);
    EXPECT_EQ(bus.sent[0].subject, c.subject);
    // The call received a copy, so `ev` is still as built. Comparing with its plain encoding also
    // proves that a terminal event gets no owner or cluster sequence.
    EXPECT_EQ(bus.sent[0].body, *json::encode(ev));
  }
}

TEST(PublisherTest, Failures) {
  RecordingBus bus;
  Publisher pub(bus, bus, "o");
  const Context ctx = Context::background();
  struct Case {
    Event ev;
    std::string want;
  };
  // State events fail with "publish event <type>", the other classes with "publish <type>". A node
  // id of one blank counts as missing. The two long outputs are broken in different ways: one ends
  // before its closing quote and brace, the other has a raw line break inside a string, which JSON
  // forbids.
  const std::vector<Case> cases = {
      {make("a", "pty.output", R"({"other":1})"), "publish pty.output: pty_id is required"},
      {make("a", "pty.exit", ""), "publish pty.exit: parse pty_id: "},
      {make("a", "pty.output", R"({"pty_id":"t1","data":")" + std::string(400, 'A') + "\""),
       "publish pty.output: parse pty_id: unexpected end of JSON input"},
      {make("a", "pty.output", R"({"pty_id":"t1","data":")" + std::string(400, 'A') + "\r\n" + R"("})"),
       "publish pty.output: parse pty_id: invalid character"},
      {make(" ", "session.updated"), "publish event session.updated: node id is required"},
      {make("", "session.text.delta"), "publish session.text.delta: node id is required"},
  };
  for (const auto& c : cases) {
    auto s = pub.publish_event(ctx, c.ev);
    ASSERT_FALSE(s) << c.want;
    // Compares the start of the message only, because the wanted text may stop where the parser's
    // own detail begins.
    EXPECT_EQ(s.error().message().substr(0, c.want.size()), c.want);
  }
  // Set after the cases above, so their errors can only have come from the publisher's own checks
  // and not from the bus.
  bus.fail_with = platform::Error::make("boom");
  auto s = pub.publish_event(ctx, make("a", "session.updated"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "publish event session.updated to cp.events.node.a: boom");
  // The added text must wrap the bus error rather than replace it: callers can still match the
  // original cause.
  EXPECT_TRUE(platform::is(s.error(), *bus.fail_with));
}

// Two digits per random byte give sixteen. The clock fallback is padded to the same width, so the
// check holds whichever source was used.
TEST(PublisherTest, OwnerIdIsSixteenHexDigits) {
  auto id = new_owner_id(platform::system_clock());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(EventTest, EncodingLeavesOutEmptyMembers) {
  auto ev = make("n", "x");
  // The sequence, type, node id and time are written even when zero or empty; the remaining
  // members vanish. The zero time is the first day of year 1, not the Unix epoch.
  EXPECT_EQ(*json::encode(ev), R"({"node_id":"n","seq":0,"type":"x","time":"0001-01-01T00:00:00Z"})");
}

TEST(HubTest, LiveEventsOnlyReachLiveSubscribers) {
  Hub hub;
  auto plain = hub.subscribe(4);
  auto live = hub.subscribe(4, {with_live});
  auto delta = make("n", "session.text.delta");
  // The publisher normally sets this flag. Here the event goes straight to the hub, so the test
  // has to set it.
  delta.live = true;
  hub.publish(delta);
  hub.publish(make("n", "session.updated"));
  EXPECT_EQ(plain.events.try_recv()->type, "session.updated");
  EXPECT_FALSE(plain.events.try_recv());
  EXPECT_EQ(live.events.try_recv()->type, "session.text.delta");
  EXPECT_EQ(live.events.try_recv()->type, "session.updated");
}

// An observer sees every state event in order, however many, and no live one; none after its
// cancel.
TEST(HubTest, ObserverSeesEveryStateEventInOrderUntilCancelled) {
  Hub hub;
  std::vector<std::int64_t> seen;
  // The vector needs no lock: the observer runs on the publishing thread, which is this one.
  auto cancel = hub.observe([&](const Event& ev) { seen.push_back(ev.seq); });
  std::vector<std::int64_t> want;
  // Every tenth event is live, so 900 of the 1000 are expected, far more than a bounded queue of
  // the sizes used elsewhere here would hold.
  for (std::int64_t i = 1; i <= 1000; ++i) {
    auto ev = make("n", i % 10 == 0 ? "session.text.delta" : "session.updated");
    ev.seq = i;
    ev.live = i % 10 == 0;
    if (!ev.live) want.push_back(i);
    hub.publish(ev);
  }
  EXPECT_EQ(seen, want);
  cancel();
  // A second cancel must do nothing, as must the publish after it as far as the observer is
  // concerned.
  cancel();
  hub.publish(make("n", "session.updated"));
  EXPECT_EQ(seen, want);
}

TEST(HubTest, FullQueueSkipsLiveAndDropsOnState) {
  struct Case {
    std::string name;
    int buffer;
    bool second_live;
    bool dropped;
  };
  // With room for one, the first event fills the queue and the second decides the outcome. With -5
  // the buffer counts as 0 and nobody is waiting to receive, so the first event already drops the
  // subscriber and the second finds none.
  const std::vector<Case> cases = {
      {"state overflow drops", 1, false, true},
      {"live overflow skips", 1, true, false},
      {"negative buffer drops on state", -5, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    auto sub = hub.subscribe(c.buffer, {with_live});
    auto first = make("n", "session.updated");
    hub.publish(first);
    auto second = make("n", c.second_live ? "session.text.delta" : "session.updated");
    second.live = c.second_live;
    hub.publish(second);
    EXPECT_EQ(hub.subscriber_count(), c.dropped ? 0u : 1u);
    if (c.buffer > 0) { EXPECT_TRUE(sub.events.try_recv()); }  // the first event stays readable
    EXPECT_FALSE(sub.events.try_recv());
    // Closed when dropped: a receive ends at once instead of waiting.
    if (c.dropped) { EXPECT_FALSE(sub.events.recv(Context::background())); }
    // Runs after the hub may have dropped the subscriber, and then once more: neither call may
    // fail or bring the count below zero.
    sub.cancel();
    sub.cancel();
    EXPECT_EQ(hub.subscriber_count(), 0u);
  }
}

// What one event does to a stream: skipped, queued, or queued as a recompute marker.
TEST(HubStreamTest, FiltersBeforeQueuing) {
  enum Want { kSkip, kQueue, kMarker };
  struct Case {
    std::string name;
    StreamFilter filter;
    Event ev;
    Want want;
  };
  // Works on its own copy of the event, so a case can be built in one expression.
  auto with = [](Event e, std::string session, bool live = false) {
    e.session_id = std::move(session);
    e.live = live;
    return e;
  };
  const StreamFilter all{.visible = {"a"}};
  const StreamFilter s1{.session = "S1", .visible = {"a"}};
  const StreamFilter live{.include_live = true, .visible = {"a"}};
  // Nothing is visible, yet the node filter names b. That separates the two tests: b's node event
  // becomes a marker since b may be about to become visible, while c's is excluded by the filter
  // before visibility matters.
  const StreamFilter only_b{.node = "b", .visible = {}};
  // Membership events become markers even for a node already visible, because they may take it
  // away. Other "node." events do so only for a node outside the visible set; for a visible one
  // they are ordinary. An empty node id is in no visible set and is skipped.
  const std::vector<Case> cases = {
      {"visible node", all, make("a", "session.updated"), kQueue},
      {"invisible node", all, make("b", "session.updated"), kSkip},
      {"no node", all, make("", "session.updated"), kSkip},
      {"its session", s1, with(make("a", "session.updated"), "S1"), kQueue},
      {"other session", s1, with(make("a", "session.updated"), "S2"), kSkip},
      {"session-less event", s1, make("a", "node.connected"), kQueue},
      {"live unasked", all, with(make("a", "session.text.delta"), "S1", true), kSkip},
      {"live asked", live, with(make("a", "session.text.delta"), "S1", true), kQueue},
      {"membership of any node", all, make("b", "node.member.granted"), kMarker},
      {"membership of a visible node", all, make("a", "node.member.revoked"), kMarker},
      {"node event of an unknown node", all, make("b", "node.connected"), kMarker},
      {"node event of a visible node", all, make("a", "node.connected"), kQueue},
      {"node event of the filtered node", only_b, make("b", "node.connected"), kMarker},
      {"node event of another node", only_b, make("c", "node.connected"), kSkip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh hub and stream per case, so an earlier marker cannot leave the filter open for the
    // next case.
    Hub hub;
    auto sub = hub.subscribe_stream(c.filter);
    hub.publish(c.ev);
    std::vector<StreamSubscription::Item> items;
    bool dropped = false;
    const bool ready = sub.take(items, dropped);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(ready, c.want != kSkip);
    ASSERT_EQ(items.size(), c.want == kSkip ? 0u : 1u);
    if (c.want != kSkip) { EXPECT_EQ(items[0].recompute != 0, c.want == kMarker); }
  }
}

// Behind a marker the stream checks visibility itself until it reports its new set.
TEST(HubStreamTest, MarkerOpensTheFilterUntilReported) {
  Hub hub;
  auto sub = hub.subscribe_stream({.visible = {"a"}});
  std::vector<StreamSubscription::Item> items;
  bool dropped = false;
  // Gives each item as node/marker number, 0 being an ordinary event. The shared `items` is
  // replaced by each take, not added to, so the later expectations list new items alone.
  auto take = [&] {
    std::vector<std::string> got;
    if (sub.take(items, dropped))
      for (const auto& i : items) got.push_back(i.event->event.node_id + "/" + std::to_string(i.recompute));
    return got;
  };
  using V = std::vector<std::string>;
  // Skipped: b is not visible and no marker is outstanding. The same event two lines down passes,
  // because marker 1 came in between.
  hub.publish(make("b", "session.updated"));
  hub.publish(make("b", "node.member.granted"));
  hub.publish(make("b", "session.updated"));
  hub.publish(make("c", "node.member.granted"));
  EXPECT_EQ(take(), (V{"b/1", "b/0", "c/2"}));
  // Marker 2 is still outstanding, so the filter stays open and c's event is queued although c is
  // not in the set just reported.
  sub.set_visible({"a", "b"}, 1);  // the second marker is not handled yet
  hub.publish(make("c", "session.updated"));
  EXPECT_EQ(take(), (V{"c/0"}));
  // Now the last marker is covered and the filter closes on {a, b}: of the next two events c's is
  // skipped and b's is queued.
  sub.set_visible({"a", "b"}, 2);
  hub.publish(make("c", "session.updated"));
  hub.publish(make("b", "session.updated"));
  EXPECT_EQ(take(), (V{"b/0"}));
}

TEST(HubStreamTest, FramedOnceForEveryStream) {
  Hub hub;
  auto one = hub.subscribe_stream({.visible = {"a"}});
  auto two = hub.subscribe_stream({.visible = {"a"}});
  // The line break matters: a stream frame ends at a blank line and each data line at a newline,
  // so one left inside the JSON would break the frame apart.
  auto ev = make("a", "session.updated", "{ \"x\" :\n 1 }");
  ev.session_id = "S";
  hub.publish(ev);
  std::vector<StreamSubscription::Item> a, b;
  bool dropped = false;
  ASSERT_TRUE(one.take(a, dropped));
  ASSERT_TRUE(two.take(b, dropped));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // The same object, not an equal one: the event is framed once and shared between the streams.
  EXPECT_EQ(a[0].event.get(), b[0].event.get());
  const std::string& f = a[0].event->frame;
  EXPECT_TRUE(f.starts_with("data: {\"node_id\":\"a\",\"session_id\":\"S\",")) << f;
  EXPECT_NE(f.find("\"data\":{\"x\":1}"), std::string::npos) << f;
  EXPECT_TRUE(f.ends_with("}\n\n")) << f;
  // The first newline being the second-last character proves there is none inside the JSON.
  EXPECT_EQ(f.find('\n'), f.size() - 2) << f;
}

TEST(HubStreamTest, FullQueueSkipsLiveAndDropsOnState) {
  Hub hub;
  auto sub = hub.subscribe_stream({.include_live = true, .queue = 2, .visible = {"a"}});
  int rung = 0;
  std::vector<StreamSubscription::Item> items;
  bool dropped = false;
  std::move_only_function<void()> ring = [&] { ++rung; };
  // Parked while the queue is empty, so the first publish uses up the callback. Later publishes
  // and the drop find none, which is why the count stays at 1.
  ASSERT_TRUE(sub.park(ring));
  auto delta = make("a", "session.text.delta");
  delta.live = true;
  hub.publish(make("a", "session.updated", "1"));
  hub.publish(make("a", "session.updated", "2"));
  hub.publish(delta);  // full: skipped, the stream stays
  EXPECT_EQ(hub.subscriber_count(), 1u);
  hub.publish(make("a", "session.updated", "3"));  // full: dropped
  EXPECT_EQ(hub.subscriber_count(), 0u);
  hub.publish(make("a", "session.updated", "4"));
  EXPECT_EQ(rung, 1);
  // The drop leaves what was queued: events 1 and 2 arrive together with `dropped`, while 3, which
  // caused it, and 4, which came after, are lost to this stream.
  ASSERT_TRUE(sub.take(items, dropped));
  EXPECT_TRUE(dropped);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].event->event.data.text, "2");
}

TEST(HubStreamTest, ParkedStreamIsRungOnceAndNoWakeIsLost) {
  Hub hub;
  auto sub = hub.subscribe_stream({.visible = {"a"}});
  std::vector<StreamSubscription::Item> items;
  bool dropped = false;
  int rung = 0;
  std::move_only_function<void()> ring = [&] { ++rung; };
  // The wake is remembered rather than lost. The first take reports it with no items and clears
  // it, so the second take has nothing to act on.
  sub.wake();  // before parking: the stream does not park, and its next take acts
  EXPECT_FALSE(sub.park(ring));
  EXPECT_TRUE(sub.take(items, dropped));
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(sub.take(items, dropped));
  hub.publish(make("a", "session.updated"));  // queued before parking: the same
  // A refused park leaves the callback in place, so the same object can be offered again once the
  // queue has been taken.
  EXPECT_FALSE(sub.park(ring));
  EXPECT_TRUE(sub.take(items, dropped));
  ASSERT_TRUE(sub.park(ring));
  auto wake = sub.waker();
  wake();
  // The first wake used up the parked callback, so this one and the publish after it ring nobody.
  // The event is still queued for the next take.
  wake();
  hub.publish(make("a", "session.updated"));
  EXPECT_EQ(rung, 1);
  EXPECT_TRUE(sub.take(items, dropped));
  EXPECT_EQ(items.size(), 1u);
  // Assigning an empty subscription ends the old one, while `wake` outlives it.
  sub = StreamSubscription();
  wake();  // safe after the subscription is gone
}

// Records each publish call's notice.
struct RecordingNotifier final : StreamNotifier {
  std::vector<std::vector<std::uint64_t>> notices;
  // The tokens are copied because a span does not own them. No lock is needed, as the hub calls
  // this on the publishing thread.
  void ready(std::span<const std::uint64_t> tokens) override { notices.emplace_back(tokens.begin(), tokens.end()); }
};

// A stream with a notifier hears of queued events once between takes; its parked callback
// rings only for a wake and for the drop.
TEST(HubStreamTest, NotifierRunsOncePerTakeAndParkedCallbackOnlyForWakeAndDrop) {
  Hub hub;
  auto sub = hub.subscribe_stream({.queue = 3, .visible = {"a"}});
  auto n = std::make_shared<RecordingNotifier>();
  int rung = 0;
  sub.set_notify(n, 7);
  std::vector<StreamSubscription::Item> items;
  bool dropped = false;
  std::move_only_function<void()> ring = [&] { ++rung; };
  // Stays parked through the publishes and the take below, since queued events go to the notifier;
  // it is still there to ring when the stream is dropped.
  ASSERT_TRUE(sub.park(ring));
  hub.publish(make("a", "session.updated", "1"));
  hub.publish(make("b", "session.updated"));  // not visible: no notice
  hub.publish(make("a", "session.updated", "2"));
  EXPECT_EQ(n->notices.size(), 1u);
  EXPECT_EQ(rung, 0);
  ASSERT_TRUE(sub.take(items, dropped));
  EXPECT_EQ(items.size(), 2u);
  // The take emptied the queue, so this event earns a new notice. The next two fill the queue to
  // its limit of 3 without another.
  hub.publish(make("a", "session.updated", "3"));
  EXPECT_EQ(n->notices.size(), 2u);
  hub.publish(make("a", "session.updated", "4"));
  hub.publish(make("a", "session.updated", "5"));
  EXPECT_EQ(rung, 0);
  hub.publish(make("a", "session.updated", "6"));  // full: dropped, and the reader rung
  EXPECT_EQ(n->notices.size(), 2u);
  EXPECT_EQ(rung, 1);
  ASSERT_TRUE(sub.take(items, dropped));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(items.size(), 3u);
  std::move_only_function<void()> ring2 = [&] { ++rung; };
  auto other = hub.subscribe_stream({.visible = {"a"}});
  other.set_notify(n, 8);
  ASSERT_TRUE(other.park(ring2));
  // A wake goes to the parked callback, not the notifier, because it concerns the reader and
  // queues nothing.
  other.wake();
  EXPECT_EQ(rung, 2);
}

// A publish tells each notifier, in one call when they are few, the tokens of its streams that
// took the event and had nothing queued: a stream not yet taken from is not named again.
TEST(HubStreamTest, NotifierHearsOnceForAllItsStreamsPerPublish) {
  Hub hub;
  auto n1 = std::make_shared<RecordingNotifier>();
  auto n2 = std::make_shared<RecordingNotifier>();
  auto a = hub.subscribe_stream({.visible = {"a"}});
  auto b = hub.subscribe_stream({.visible = {"a"}});
  auto c = hub.subscribe_stream({.visible = {"a"}});
  auto hidden = hub.subscribe_stream({.visible = {"z"}});
  a.set_notify(n1, 1);
  b.set_notify(n2, 2);
  c.set_notify(n1, 3);
  hidden.set_notify(n1, 4);
  std::vector<StreamSubscription::Item> items;
  bool dropped = false;
  hub.publish(make("a", "session.updated", "1"));
  ASSERT_EQ(n1->notices.size(), 1u);
  std::vector<std::uint64_t> got = n1->notices[0];
  // The order of tokens within a notice is not part of the contract, so it is sorted away.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(n2->notices, (std::vector<std::vector<std::uint64_t>>{{2}}));
  // Only this stream is emptied. The other two still hold the first event, so the second publish
  // names token 1 alone and leaves n2 without a call.
  ASSERT_TRUE(a.take(items, dropped));
  hub.publish(make("a", "session.updated", "2"));
  EXPECT_EQ(n1->notices.back(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(n2->notices.size(), 1u);
}

// With many streams the notices come in several calls: together they name every stream that
// took the event exactly once.
TEST(HubStreamTest, ManyStreamsAreEachNamedOncePerPublish) {
  Hub hub;
  auto n = std::make_shared<RecordingNotifier>();
  std::vector<StreamSubscription> subs;
  // With at most 128 tokens per call, 300 streams need at least three calls, which covers both the
  // notices sent during the fan-out and those sent at its end.
  for (std::uint64_t i = 0; i < 300; ++i) {
    subs.push_back(hub.subscribe_stream({.visible = {"a"}}));
    subs.back().set_notify(n, i);
  }
  hub.publish(make("a", "session.updated"));
  std::vector<std::uint64_t> got;
  for (const auto& notice : n->notices) got.insert(got.end(), notice.begin(), notice.end());
  std::sort(got.begin(), got.end());
  std::vector<std::uint64_t> want(300);
  for (std::uint64_t i = 0; i < 300; ++i) want[i] = i;
  EXPECT_EQ(got, want);
}

// The bridge and the live subscriber over the in-process bus: what one instance sees.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the threads start, since they read the context through `this`.
    std::tie(ctx_, cancel_) = platform::with_cancel(Context::background());
    threads_.emplace_back([this] { Bridge(bus_, hub_, platform::system_clock(), 1ms).run(ctx_); });
    threads_.emplace_back([this] { (void)LiveSubscriber(&hub_, platform::system_clock(), 1ms).run(ctx_, &bus_); });
  }
  void TearDown() override {
    // Ends both run loops; without it the joins would wait forever.
    cancel_();
    for (auto& t : threads_) t.join();
  }

  // Publishes until the bridge is subscribed and the probe arrives.
  void wait_ready(Subscription& sub) {
    // A publisher of its own, so the probes take no sequence numbers from the one under test.
    Publisher probe(bus_, bus_, "probe");
    // Repeats because a live event sent before the subscription exists is lost. Both kinds must
    // arrive in the same round, and each round drains the queue, so the test starts with it empty.
    // At 1 ms or more per round, it gives up after two seconds at the earliest.
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(probe.publish_event(ctx_, make("probe", "probe")));
      auto l = make("probe", "session.tool.progress");
      ASSERT_TRUE(probe.publish_event(ctx_, l));
      bool state = false, live = false;
      while (auto ev = sub.events.try_recv()) (ev->live ? live : state) = true;
      if (state && live) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "bridge never subscribed";
  }

  // The threads use these members until TearDown has joined them, so none may be destroyed or
  // replaced earlier.
  infra::mq::local::Bus bus_;
  Hub hub_;
  Context ctx_ = Context::background();
  platform::CancelFunc cancel_;
  std::vector<std::thread> threads_;
};

TEST_F(BridgeTest, StateAndLiveEventsReachTheHubAndMalformedOnesAreSkipped) {
  auto sub = hub_.subscribe(64, {with_live});
  wait_ready(sub);
  Publisher pub(bus_, bus_, "me");
  // Two kinds of malformed input, sent around the publisher: text that is not JSON on the live
  // side, and valid JSON that is not an object on the durable side. Neither may reach the hub or
  // end its subscription.
  ASSERT_TRUE(bus_.publish_core(ctx_, "cp.live.node.n", "{not json"));
  ASSERT_TRUE(bus_.publish(ctx_, "cp.events.node.n", json::RawJson{"[1]"}));
  ASSERT_TRUE(pub.publish_event(ctx_, make("n", "session.reasoning.delta")));
  ASSERT_TRUE(pub.publish_event(ctx_, make("n", "session.updated")));

  auto a = sub.events.try_recv();
  auto b = sub.events.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, "session.reasoning.delta");
  EXPECT_TRUE(a->live);
  EXPECT_EQ(b->type, "session.updated");
  EXPECT_EQ(b->owner, "me");
  // The live event took no number and the malformed one never passed through this publisher, so
  // the first state event is 1.
  EXPECT_EQ(b->cluster_seq, 1);
  EXPECT_FALSE(sub.events.try_recv());
}

// The in-process bus runs the bridge inside the publish call, and the bridge takes the
// published event as it stands where its bytes would decode to the same event. Whichever way,
// the hub gets what the bytes decode to and streams get that event's encoding.
TEST_F(BridgeTest, WhatTheHubGetsIsWhatTheBusBytesDecodeTo) {
  auto sub = hub_.subscribe(64, {with_live});
  wait_ready(sub);
  StreamFilter filter;
  filter.visible = {"n"};
  filter.include_live = true;
  // Made after the probes and limited to node n, so its first take holds the first case and
  // nothing else.
  auto stream = hub_.subscribe_stream(filter);
  Publisher pub(bus_, bus_, "me");
  // Has a fraction down to single nanoseconds, so a loss of precision on either route would show.
  const auto at = platform::TimePoint(std::chrono::nanoseconds(1766140000123456789));
  struct Case {
    const char* name;
    std::string node, session, data;
    platform::TimePoint time;
    bool live = false;
  };
  // The plain case can be taken over as it stands; the others vary spacing, characters that may be
  // escaped, invalid UTF-8 and empty members, where the decoded event might differ from the
  // published one. The case marked live has a state type, so it is still stamped.
  const Case cases[] = {
      {"plain", "n", "s", R"({"title":"a b","n":1.50,"e":"\u0041\"x","l":[true,null]})", at},
      {"string data", "n", "s", R"("12 34 xx")", at},
      {"space outside strings", "n", "s", R"({ "title": "a" })", at},
      {"markup", "n", "s", R"({"title":"<b>&"})", at},
      {"markup in the session", "n", "s<1>", "{}", at},
      {"not ASCII", "n", "s\xc3\xa9", "{\"title\":\"\xe6\x97\xa5\"}", at},
      {"bad UTF-8", "n", "s\xff", "{\"title\":\"\xff\"}", at},
      {"marked live", "n", "s", "1", at, true},
      {"bare", "n", "", "", platform::kZeroTime},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = make(c.node, "session.updated", c.data);
    ev.session_id = c.session;
    ev.time = c.time;
    ev.seq = 7;
    ev.live = c.live;
    ASSERT_TRUE(pub.publish_event(ctx_, ev));
    Event stamped = ev;
    stamped.owner = "me";
    // Follows the publisher's own count, which works because each case is a state event of node n
    // and is published once.
    stamped.cluster_seq = ++seq;
    // The expectation goes through encode and decode instead of using `stamped` directly, since
    // the round trip may change the text, and what other instances decode is the standard.
    auto want = json::decode<Event>(*json::encode(stamped));
    ASSERT_TRUE(want);

    auto got = sub.events.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->node_id, want->node_id);
    EXPECT_EQ(got->session_id, want->session_id);
    EXPECT_EQ(got->seq, want->seq);
    EXPECT_EQ(got->type, want->type);
    EXPECT_EQ(got->data.text, want->data.text);
    EXPECT_EQ(got->time, want->time);
    EXPECT_EQ(got->owner, want->owner);
    EXPECT_EQ(got->cluster_seq, want->cluster_seq);
    EXPECT_EQ(got->live, want->live);

    std::vector<StreamSubscription::Item> items;
    bool dropped = false;
    ASSERT_TRUE(stream.take(items, dropped));
    ASSERT_EQ(items.size(), 1u);
    // The frame must be the encoding of the decoded event, so a stream here sends the same bytes
    // as one on an instance that read the event from the bus.
    EXPECT_EQ(items[0].event->frame, "data: " + *json::encode(*want) + "\n\n");
    EXPECT_EQ(items[0].event->event.data.text, want->data.text);
    EXPECT_EQ(items[0].event->event.session_id, want->session_id);
  }
}

// A NATS bus whose first subscription fails (as while the server is still coming back), after
// `meanwhile` stored something.
class FirstSubscriptionFails final : public infra::mq::BytesSubscriber {
 public:
  FirstSubscriptionFails(infra::mq::NatsBus& bus, std::function<void()> meanwhile)
      : bus_(bus), meanwhile_(std::move(meanwhile)) {}

  Status subscribe_bytes(const Context& ctx, std::string_view subject, std::int64_t start_seq,
                         infra::mq::BytesHandler handler) override {
    // Both ways of subscribing share the one failure, so the test does not depend on which the
    // bridge uses first.
    if (auto st = first(); !st) return st;
    return bus_.subscribe_bytes(ctx, subject, start_seq, std::move(handler));
  }
  Status subscribe_bytes_since(const Context& ctx, std::string_view subject, platform::TimePoint since,
                               infra::mq::BytesHandler handler) override {
    if (auto st = first(); !st) return st;
    return bus_.subscribe_bytes_since(ctx, subject, since, std::move(handler));
  }

 private:
  Status first() {
    // The exchange lets exactly one call through to the failure, even if calls came from several
    // threads. The callback runs before the error is returned, so its event is stored while no
    // subscription exists.
    if (!first_.exchange(false)) return {};
    meanwhile_();
    return platform::fail("nats: timeout");
  }
  infra::mq::NatsBus& bus_;
  std::function<void()> meanwhile_;
  std::atomic<bool> first_{true};
};

TEST(BridgeIntegration, WhatIsStoredWhileTheFirstSubscriptionFailsStillArrives) {
  auto server = malvoss::testing::NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto bus = infra::mq::new_nats(server->url());
  ASSERT_TRUE(bus) << bus.error().message();
  // One publisher for all three events, so their numbers 1, 2 and 3 tell which ones arrived.
  Publisher pub(**bus, **bus, "a");
  const Context bg = Context::background();
  // Stored before the bridge starts: not for it.
  ASSERT_TRUE(pub.publish_event(bg, make("n", "session.created")));

  Hub hub;
  auto sub = hub.subscribe(64);
  std::promise<void> failed;
  // Runs on the bridge thread and just once, which the promise needs: setting it a second time
  // would throw.
  FirstSubscriptionFails flaky(**bus, [&] {
    EXPECT_TRUE(pub.publish_event(bg, make("n", "session.updated")));
    failed.set_value();
  });
  auto [ctx, cancel] = platform::with_cancel(bg);
  struct Running {
    platform::CancelFunc cancel;
    std::thread thread;
    // Also runs when an assertion below leaves the test early. Destroying a thread that was not
    // joined would end the process. Being declared after the hub and the failing subscriber, it is
    // destroyed before them.
    ~Running() {
      cancel();
      thread.join();
    }
  } bridge{cancel, std::thread([&, ctx = ctx] { Bridge(flaky, hub, platform::system_clock(), 1ms).run(ctx); })};
  // And after it: whether the second subscription is in place yet or not.
  ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready);
  // The callback has already stored number 2, so this one is 3 and the order is fixed.
  ASSERT_TRUE(pub.publish_event(bg, make("n", "session.idle")));

  std::vector<std::pair<std::string, std::int64_t>> got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // NATS delivers on its own time, so this polls until both events are in or ten seconds have
  // passed.
  while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
    if (auto ev = sub.events.try_recv()) {
      got.emplace_back(ev->type, ev->cluster_seq);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Number 1 is absent since it was stored before the bridge ran. Number 2 arrives only if the
  // retry still starts from when run() began rather than from the time of the second attempt.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"session.updated", 2}, {"session.idle", 3}}));
}

TEST(LiveSubscriberTest, RequiresSubscriberAndHub) {
  infra::mq::local::Bus bus;
  Hub hub;
  // The background context never ends, so these calls return only because the missing argument is
  // refused before any waiting.
  EXPECT_EQ(LiveSubscriber(&hub).run(Context::background(), nullptr).error().message(),
            "event: live subscriber is required");
  EXPECT_EQ(LiveSubscriber(nullptr).run(Context::background(), &bus).error().message(),
            "event: live subscriber hub is required");
}

}  // namespace
}  // namespace malvoss::controlplane::event
