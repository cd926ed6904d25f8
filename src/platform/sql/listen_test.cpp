/*
 * Runs listen and notify against a real PostgreSQL server. The fixture creates a database, runs
 * listen on a background thread and lets its callbacks record events in a Seen under its mutex.
 * Test bodies wait on that record before the next step, because a notification sent before LISTEN
 * is in place is lost. Teardown cancels the Context and joins the thread. The last test needs no
 * thread, as it covers calls that are refused at once.
 */
#include "platform/sql/listen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::platform::sql {
namespace {

using namespace std::chrono_literals;

// What one listener saw, with a wait for the next event (bounded only so that a fault fails
// the test instead of hanging it).
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Notification> notes;
  int listening = 0;
  std::vector<std::string> errors;

  // The predicate runs with mu held, so it may read the fields but must not lock mu again. The
  // result is false only if the predicate still does not hold after 20 seconds.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return pred(*this); });
  }
};

class ListenIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("listen");
    ASSERT_TRUE(url) << url.error().message();
    auto db = open_postgres(ctx_, *url);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }

  void TearDown() override {
    // Cancelling has to come before the join, since listen returns only once its Context ends. A
    // test that has already joined leaves thread_ not joinable, as does a SetUp that failed before
    // start.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Overwrites on_listening and on_error in the given options, so a test can choose only the clock
  // and the delay.
  void start(std::vector<std::string> channels, ListenOptions options = {}) {
    options.on_listening = [this] {
      std::lock_guard lk(seen_.mu);
      ++seen_.listening;
      seen_.cv.notify_all();
    };
    options.on_error = [this](const Error& e) {
      std::lock_guard lk(seen_.mu);
      seen_.errors.push_back(e.message());
      seen_.cv.notify_all();
    };
    // Channels and options are captured by value because start returns while the thread still uses
    // them. Read result_ only after joining.
    thread_ = std::thread([this, channels = std::move(channels), options] {
      result_ = listen(listen_ctx_, db_, channels, [this](const Notification& n) {
        std::lock_guard lk(seen_.mu);
        seen_.notes.push_back(n);
        seen_.cv.notify_all();
      }, options);
    });
  }

  const Context ctx_ = Context::background();
  Db db_;
  // The two references below are bound to the halves of this pair, so it must be declared before
  // them.
  std::pair<Context, CancelFunc> cancel_pair_ = with_cancel(ctx_);
  const Context& listen_ctx_ = cancel_pair_.first;
  CancelFunc& cancel_ = cancel_pair_.second;
  Seen seen_;
  std::thread thread_;
  Status result_;
};

// Only committed notifications of the listened channels arrive, in commit order, with their
// channel spelt as sent (quotes and case included); cancelling ends the loop with its error.
TEST_F(ListenIntegration, CommittedNotificationsArriveAndCancelEndsTheLoop) {
  const std::string odd = "Jobs \"x\"; DROP";
  start({odd, "jobs"});
  ASSERT_TRUE(seen_.wait([](Seen& s) { return s.listening == 1; }));

  // The failing callback rolls the transaction back, so its notification must not arrive; if it
  // did, the count below would be 3 instead of 2.
  ASSERT_FALSE(db_.transaction(ctx_, [&](const Db& tx) -> Status {
    if (auto st = notify(ctx_, tx, "jobs", "rolled back"); !st) return st;
    return fail("abort");
  }));
  ASSERT_TRUE(db_.transaction(ctx_, [&](const Db& tx) -> Status {
    if (auto st = notify(ctx_, tx, odd, "committed"); !st) return st;
    return notify(ctx_, tx, odd, "committed");  // the same twice in one transaction: once
  }));
  ASSERT_TRUE(notify(ctx_, db_, "other", "not listened"));
  ASSERT_TRUE(notify(ctx_, db_, "jobs", "plain"));
  // "plain" is sent last and delivery follows commit order, so once it is here, anything unwanted
  // sent earlier would be here too. That makes the exact count below meaningful.
  ASSERT_TRUE(seen_.wait([](Seen& s) { return !s.notes.empty() && s.notes.back().payload == "plain"; }));
  {
    std::lock_guard lk(seen_.mu);
    ASSERT_EQ(seen_.notes.size(), 2u);
    EXPECT_EQ(seen_.notes[0].channel, odd);
    EXPECT_EQ(seen_.notes[0].payload, "committed");
    EXPECT_GT(seen_.notes[0].sender_pid, 0);
    EXPECT_EQ(seen_.notes[1].channel, "jobs");
    EXPECT_TRUE(seen_.errors.empty());
  }

  cancel_();
  thread_.join();
  ASSERT_FALSE(result_);
  EXPECT_TRUE(is(result_.error(), ErrCanceled)) << result_.error().message();
}

// A listener whose backend is ended reports it, pauses on its clock, listens again and then
// hears new notifications.
TEST_F(ListenIntegration, ReconnectsAfterItsConnectionEnds) {
  ManualClock clock;
  ListenOptions options;
  options.clock = &clock;
  options.retry_delay = 7s;
  start({"jobs"}, options);
  ASSERT_TRUE(seen_.wait([](Seen& s) { return s.listening == 1; }));

  // Finds the listener by the last statement its session ran, which pg_stat_activity keeps showing
  // while the session is idle. The count of 1 proves that exactly one backend was ended.
  auto killed = db_.query_row(ctx_,
                              "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE datname = current_database() AND pid <> pg_backend_pid() AND query LIKE 'LISTEN%'");
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_EQ(killed->get<std::int64_t>(0).value(), 1);
  ASSERT_TRUE(seen_.wait([](Seen& s) { return !s.errors.empty(); }));
  // The error is reported before the pause begins, so seeing it does not mean the listener is
  // already sleeping. Wait for the sleep to be pending on the clock before advancing it.
  for (int i = 0; i < 2000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.pending(), 1u) << "the pause is not on the injected clock";
  {
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(seen_.listening, 1);
    EXPECT_NE(seen_.errors[0].find("listen"), std::string::npos) << seen_.errors[0];
  }

  // Exactly the retry_delay set above, so the pause ends without seven real seconds passing.
  clock.advance(7s);
  ASSERT_TRUE(seen_.wait([](Seen& s) { return s.listening == 2; }));
  ASSERT_TRUE(notify(ctx_, db_, "jobs", "after"));
  ASSERT_TRUE(seen_.wait([](Seen& s) { return !s.notes.empty(); }));
  std::lock_guard lk(seen_.mu);
  EXPECT_EQ(seen_.notes[0].payload, "after");
}

TEST(Listen, RefusesWhatCannotListen) {
  const Context ctx = Context::background();
  auto dir = testing::TempDir::create("listen");
  ASSERT_TRUE(dir) << dir.error().message();
  auto lite = open_sqlite(ctx, (dir->path() / "l.db").string());
  ASSERT_TRUE(lite) << lite.error().message();
  auto pg = testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("listen_refuse");
  ASSERT_TRUE(url) << url.error().message();
  auto pgdb = open_postgres(ctx, *url);
  ASSERT_TRUE(pgdb) << pgdb.error().message();

  struct Case {
    const char* name;
    Db db;
    std::vector<std::string> channels;
  };
  const Case cases[] = {
      {"sqlite", *lite, {"jobs"}},
      {"closed handle", Db(), {"jobs"}},
      {"no channel", *pgdb, {}},
  };
  // Here listen runs on the test's own thread with a Context that is never cancelled, so a case
  // that was wrongly accepted would block rather than fail.
  for (const auto& c : cases) {
    auto st = listen(ctx, c.db, c.channels, [](const Notification&) {});
    EXPECT_FALSE(st) << c.name;
  }
  EXPECT_FALSE(notify(ctx, *lite, "jobs"));
  EXPECT_FALSE(notify(ctx, Db(), "jobs"));
}

}  // namespace
}  // namespace malvoss::platform::sql
