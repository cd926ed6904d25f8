/*
 * Feeds hand-built events to the overview index and checks the picture it gives back. Small
 * helpers make an event or a snapshot event and look up one session row. Most cases apply a
 * sequence to one index, so the result of a step depends on the steps before it. Times are fixed
 * offsets from one start point, so no case has to wait for pruning.
 */
#include "controlplane/overview/overview.hpp"

#include <gtest/gtest.h>

namespace malvoss::controlplane::overview {
namespace {

using namespace std::chrono_literals;
using event::Event;

const platform::TimePoint kT0 = platform::TimePoint{} + 1'000'000h;

// The defaults leave the owner empty and the sequence 0, an unstamped event; cases about
// watermarks pass both.
Event ev(std::string node, std::string session, std::string type, std::string data = "",
         platform::TimePoint t = kT0, std::string owner = "", std::int64_t cseq = 0) {
  Event e;
  e.node_id = std::move(node);
  e.session_id = std::move(session);
  e.type = std::move(type);
  e.data.text = std::move(data);
  e.time = t;
  e.owner = std::move(owner);
  e.cluster_seq = cseq;
  return e;
}

Event snap(std::string node, std::string data, std::string owner, std::int64_t cseq, platform::TimePoint t = kT0) {
  return ev(std::move(node), "", "node.snapshot", std::move(data), t, std::move(owner), cseq);
}

// Returns a copy because snapshot() hands back a temporary. An unknown node and an unknown session
// both give nullopt.
std::optional<Session> find(const Index& idx, std::string_view node, std::string_view session) {
  for (const auto& n : idx.snapshot())
    if (n.node_id == node)
      for (const auto& s : n.sessions)
        if (s.session_id == session) return s;
  return std::nullopt;
}

TEST(OverviewTest, StatesFollowTheEvents) {
  Index idx;
  struct Step {
    Event e;
    std::string state;
    std::int64_t pending;
  };
  // Asking p1 and p2 gives 2 pending, answering p1 leaves 1 and still waiting, and answering p2
  // gives 0 and running. A request without an id changes the state but is not counted. The last
  // step shows that a failure alone creates a session.
  const std::vector<Step> steps = {
      {ev("n", "s", "session.created", R"({"title":"Fix build"})"), "running", 0},
      {ev("n", "s", "permission.asked", R"({"id":"p1","action":"edit","resources":["a"]})"), "waiting_permission", 1},
      {ev("n", "s", "permission.asked", R"({"id":"p2"})"), "waiting_permission", 2},
      {ev("n", "s", "permission.replied", R"({"id":"p1"})"), "waiting_permission", 1},
      {ev("n", "s", "permission.resolved", R"({"id":"p2"})"), "running", 0},
      {ev("n", "s", "permission.asked", R"({"no_id":true})"), "waiting_permission", 0},
      {ev("n", "s", "session.execution.succeeded"), "idle", 0},
      {ev("n", "s", "session.updated", R"({"title":""})"), "idle", 0},
      {ev("n", "s", "message.part.updated"), "idle", 0},
      {ev("n", "s", "session.execution.failed"), "error", 0},
      {ev("n", "s2", "session.execution.failed"), "error", 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    idx.apply(steps[i].e);
    auto s = find(idx, "n", steps[i].e.session_id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, steps[i].state);
    EXPECT_EQ(s->pending, steps[i].pending);
  }
  EXPECT_EQ(idx.title("n", "s"), "Fix build");
  EXPECT_EQ(idx.title("n", "nope"), "");
  EXPECT_EQ(idx.title("x", "s"), "");
}

TEST(OverviewTest, PrunesQuietSessionsByEventTime) {
  // The default limit of 30 minutes applies. At 31 min the idle session is past it and goes, while
  // err, quiet since minute 1, is exactly 30 min old and stays until the event at 32 min.
  Index idx;
  idx.apply(ev("a", "idle", "session.execution.succeeded", "", kT0));
  idx.apply(ev("a", "busy", "session.created", "", kT0));
  idx.apply(ev("b", "err", "session.execution.failed", "", kT0 + 1min));
  idx.apply(ev("c", "x", "session.created", "", kT0 + 30min));  // exactly 30 min: kept
  ASSERT_TRUE(find(idx, "a", "idle"));
  idx.apply(ev("c", "x", "session.updated", "", kT0 + 31min));
  EXPECT_FALSE(find(idx, "a", "idle"));
  EXPECT_TRUE(find(idx, "a", "busy"));
  EXPECT_TRUE(find(idx, "b", "err"));
  idx.apply(ev("c", "x", "session.updated", "", kT0 + 32min));
  EXPECT_FALSE(find(idx, "b", "err"));
  const auto nodes = idx.snapshot();
  ASSERT_EQ(nodes.size(), 2u);  // b is gone with its last session
  EXPECT_EQ(nodes[0].node_id, "a");
  EXPECT_EQ(nodes[1].node_id, "c");
}

TEST(OverviewTest, WatermarksFollowTheCurrentOwner) {
  Index idx;
  struct Step {
    Event e;
    bool applied;  // whether it changed the session's title
  };
  auto titled = [](std::string title, std::string owner, std::int64_t seq) {
    return ev("n", "s", "session.updated", R"({"title":")" + title + R"("})", kT0, std::move(owner), seq);
  };
  // An equal sequence from the same owner is accepted, a lower one is not. B's event takes the
  // node over even with sequence 1; after that A's snapshot is refused although its 9 is higher.
  const std::vector<Step> steps = {
      {titled("a5", "A", 5), true},
      {titled("a4", "A", 4), false},
      {titled("a5again", "A", 5), true},
      {titled("b1", "B", 1), true},
      {snap("n", R"({"sessions":[{"session_id":"s","title":"snapA"}]})", "A", 9), false},
      {snap("n", R"({"sessions":[{"session_id":"s","title":"snapB"}]})", "B", 1), true},
  };
  std::string want_title;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    idx.apply(steps[i].e);
    auto body = steps[i].e.data.text;
    // For {"title":"a5"} the marker starts at 2, so the title starts at 2 + 8 = 10, and the
    // closing quote at 12 gives length 2. A refused step keeps the earlier expectation.
    if (steps[i].applied) want_title = body.substr(body.find("title\":\"") + 8, body.find("\"}") - body.find("title\":\"") - 8);
    EXPECT_EQ(idx.title("n", "s"), want_title);
  }
  auto wm = idx.snapshot_node_with_watermark("n");
  EXPECT_EQ(wm.owner, "B");
  EXPECT_EQ(wm.seq, 1);
  auto none = idx.snapshot_node_with_watermark("zz");
  EXPECT_TRUE(none.sessions.empty());
  EXPECT_EQ(none.owner, "");
  EXPECT_EQ(none.seq, 0);

  // A membership event without owner leaves the watermark alone and changes nothing else.
  idx.apply(ev("n", "", "node.member.granted", "", kT0, "", 0));
  EXPECT_EQ(idx.snapshot_node_with_watermark("n").owner, "B");
}

TEST(OverviewTest, SnapshotsReplaceTheNodeTable) {
  Index idx;
  idx.apply(ev("n", "old", "session.created"));
  // Incomplete rows are repaired: a blank state becomes running, a negative count becomes 0 and a
  // missing activity time takes the event's time. The row without a session id is dropped, and so
  // is the unlisted session old.
  idx.apply(snap("n",
                 R"({"sessions":[{"session_id":"s1","state":"","pending_permissions":-3},)"
                 R"({"title":"no id"},)"
                 R"({"session_id":"s2","state":"idle","pending_permissions":2,"last_activity":"2020-01-01T00:00:00Z"}]})",
                 "A", 1, kT0));
  auto nodes = idx.snapshot();
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(nodes[0].sessions.size(), 2u);
  EXPECT_EQ(nodes[0].sessions[0].session_id, "s1");  // latest first
  EXPECT_EQ(nodes[0].sessions[0].state, "running");
  EXPECT_EQ(nodes[0].sessions[0].pending, 0);
  EXPECT_EQ(nodes[0].sessions[0].last_activity, kT0);
  EXPECT_EQ(nodes[0].sessions[1].pending, 2);

  // Malformed or null payloads leave the node alone; an empty list removes it.
  for (const char* bad : {"", "null", "{bad", "[]"}) {
    // Sequence 2 is above the accepted 1, so the node survives because of the bad payload, not
    // because the event is stale.
    idx.apply(snap("n", bad, "A", 2));
    EXPECT_EQ(idx.snapshot().size(), 1u) << bad;
  }
  idx.apply(snap("n", R"({"sessions":[]})", "A", 2));
  EXPECT_TRUE(idx.snapshot().empty());
}

TEST(OverviewTest, ResyncDropsSessionsButKeepsTheWatermark) {
  Index idx;
  idx.apply(ev("n", "s", "session.created", "", kT0, "A", 3));
  idx.apply(ev("n", "", "agent.resync_required", "", kT0, "A", 4));
  EXPECT_TRUE(idx.snapshot().empty());
  // Sequence 2 is below the resync's 4, so this late event must not bring the session back; the
  // watermark has to outlive the sessions.
  idx.apply(ev("n", "s", "session.created", "", kT0, "A", 2));
  EXPECT_TRUE(idx.snapshot().empty());
  EXPECT_EQ(idx.snapshot_node_with_watermark("n").seq, 4);
}

TEST(OverviewTest, SessionRowsEncodeAsBrowsersReadThem) {
  Session s{"s", "", "idle", 0, kT0};
  auto text = json::encode(s);
  ASSERT_TRUE(text);
  // An empty title is left out, but a zero count is still written.
  EXPECT_EQ(text->find("\"title\""), std::string::npos);
  EXPECT_NE(text->find("\"pending_permissions\":0"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::controlplane::overview
