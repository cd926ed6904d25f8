/*
 * Drives the reconciler with a manual clock, a node list held in memory and a publisher that
 * records events as "id@offset". Most tests call sweep() themselves, so time moves only between
 * passes. The last one runs run() on a thread, which is why the node list and the recorded events
 * are guarded by mutexes.
 */
#include "controlplane/reconciler.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/duration.hpp"

namespace malvoss::controlplane {
namespace {

using namespace std::chrono_literals;
using platform::Context;

struct FakePublisher final : event::EventPublisher {
  platform::Status publish_event(const Context&, event::Event ev) override {
    std::lock_guard lk(mu);
    if (failing) return platform::fail("bus down");
    // The time is kept as the distance from the clock's start, so "exact@1ns" states both the node
    // and the moment of its report.
    events.push_back(ev.node_id + "@" + platform::format_duration(ev.time - start));
    EXPECT_EQ(ev.type, "node.offline");
    EXPECT_TRUE(ev.session_id.empty() && ev.seq == 0 && ev.data.empty() && !ev.live);
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    // Empties the record as it reads it, so each expectation covers only the sweeps since the one
    // before.
    return std::exchange(events, {});
  }
  std::mutex mu;
  bool failing = false;
  platform::TimePoint start;
  std::vector<std::string> events;
};

class ReconcilerTest : public ::testing::Test {
 protected:
  // The offsets are measured from here, so this must run before a test moves the clock.
  ReconcilerTest() { pub_.start = clock_.now(); }
  Reconciler make() {
    return Reconciler(
        [this](const Context&) -> platform::Result<std::vector<store::Node>> {
          std::lock_guard lk(mu_);
          if (list_fails_) return platform::fail("db down");
          return nodes_;
        },
        &pub_, 35s, clock_, 10s);
  }
  void set_nodes(std::vector<std::pair<std::string, platform::TimePoint>> nodes) {
    std::lock_guard lk(mu_);
    nodes_.clear();
    for (auto& [id, seen] : nodes) nodes_.push_back(store::Node{.id = id, .last_seen = seen});
  }

  platform::ManualClock clock_;
  FakePublisher pub_;
  std::mutex mu_;
  std::vector<store::Node> nodes_;
  bool list_fails_ = false;
};

// With a 35 s time-out, "exact" starts right on the limit and is reported 1 ns later. "fresh"
// follows after another 40 s. After reconnecting at 40.000000001 s and 36 s more of silence,
// "exact" is due again at 1m16.000000001s.
TEST_F(ReconcilerTest, ReportsEachSilenceOnce) {
  auto r = make();
  const auto t0 = clock_.now();
  set_nodes({{"exact", t0 - 35s}, {"never", platform::kZeroTime}, {"fresh", t0}});
  r.sweep(Context::background());
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"never@0s"})) << "a node silent exactly the time-out is seen";

  clock_.advance(1ns);
  r.sweep(Context::background());
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"exact@1ns"}));

  clock_.advance(40s);
  // Three passes at one moment must yield one report, as the first has already recorded the node.
  for (int i = 0; i < 3; ++i) r.sweep(Context::background());
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"fresh@40.000000001s"}));

  // "exact" reconnects, then falls silent again: a second report.
  set_nodes({{"exact", clock_.now()}, {"never", platform::kZeroTime}, {"fresh", t0}});
  r.sweep(Context::background());
  EXPECT_TRUE(pub_.take().empty());
  clock_.advance(36s);
  r.sweep(Context::background());
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"exact@1m16.000000001s"}));
}

// Neither a failed publish nor a failed listing may mark the node as reported: the first good pass
// publishes it, and the one after stays quiet.
TEST_F(ReconcilerTest, RetriesFailedPublishAndForgetsDeletedNodes) {
  auto r = make();
  set_nodes({{"a", platform::kZeroTime}});
  pub_.failing = true;
  r.sweep(Context::background());
  pub_.failing = false;
  {
    std::lock_guard lk(mu_);
    list_fails_ = true;
  }
  r.sweep(Context::background());  // a failed listing changes nothing
  {
    std::lock_guard lk(mu_);
    list_fails_ = false;
  }
  r.sweep(Context::background());
  r.sweep(Context::background());
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"a@0s"}));

  // The empty listing is what clears the memory of "a"; without a pass in between, its return
  // would go unnoticed.
  set_nodes({});
  r.sweep(Context::background());
  set_nodes({{"a", platform::kZeroTime}});
  r.sweep(Context::background());
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"a@0s"})) << "a node created again starts unreported";
}

TEST_F(ReconcilerTest, EverySweepPrunesLapsedClaims) {
  auto r = make();
  std::vector<platform::Duration> asked;
  bool failing = true;
  r.set_claim_pruner([&](const Context&, platform::TimePoint now) -> platform::Result<std::int64_t> {
    // Records the time handed to the pruner, which must be that of each sweep: 0 s, then 10 s,
    // even though the first call fails.
    asked.push_back(now - pub_.start);
    if (failing) return platform::fail("db down");
    return 1;
  });
  set_nodes({{"a", clock_.now()}});
  r.sweep(Context::background());  // a failed prune is only logged
  failing = false;
  clock_.advance(10s);
  r.sweep(Context::background());
  EXPECT_EQ(asked, (std::vector<platform::Duration>{0s, 10s}));
}

TEST_F(ReconcilerTest, RunSweepsAtStartThenEveryInterval) {
  set_nodes({{"a", platform::kZeroTime}});
  auto r = make();
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  std::thread t([&, c = ctx] { r.run(c); });
  // Looks without taking, so events stay for the final check; gives up after 500 × 5 ms = 2.5 s.
  auto wait_events = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(pub_.mu);
        if (pub_.events.size() >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // The clock has not moved yet, so this report can only come from the sweep made at the start.
  EXPECT_TRUE(wait_events(1));
  // A new silent node is reported at the next tick.
  {
    std::lock_guard lk(mu_);
    nodes_.push_back(store::Node{.id = "b"});
  }
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    clock_.advance(10s);
    seen = wait_events(2);
  }
  EXPECT_TRUE(seen);
  cancel();
  t.join();
  auto got = pub_.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "a@0s");
  // Only the id is compared, since the number of clock steps needed, and with it the time, can
  // vary.
  EXPECT_EQ(got[1].substr(0, 2), "b@");
}

}  // namespace
}  // namespace malvoss::controlplane
