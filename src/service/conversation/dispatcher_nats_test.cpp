// The dispatcher against a real nats-server with JetStream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/auth/identity.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "platform/json/json.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using namespace std::chrono_literals;

// Counts what reaches the bus, so a double publish shows even where the stream drops repeats.
class CountingPublisher final : public infra::mq::Publisher {
 public:
  explicit CountingPublisher(std::shared_ptr<infra::mq::Publisher> inner) : inner_(std::move(inner)) {}
  // The dispatcher calls send_publish, which is not overridden here, so the count relies on the
  // inherited version going through publish.
  platform::Status publish(const platform::Context& ctx, std::string_view subject, infra::mq::JsonValue v) override {
    auto st = inner_->publish(ctx, subject, std::move(v));
    // Only successes count, so a failed attempt followed by a good one still adds up to 1.
    if (st) ++published;
    return st;
  }
  platform::Result<infra::mq::BusMessage> request(const platform::Context& ctx, std::string_view subject,
                                                  infra::mq::JsonValue v) override {
    return inner_->request(ctx, subject, std::move(v));
  }
  // Atomic because two dispatcher threads publish through one instance.
  std::atomic<int> published{0};

 private:
  std::shared_ptr<infra::mq::Publisher> inner_;
};

// Counts the outbox page leases a handle runs (one per scan).
struct LeaseCounter final : sql::StatementLogger {
  bool enabled(sql::LogLevel) const override { return true; }
  bool placeholders_only() const override { return true; }
  void write(const platform::Context&, const sql::StatementLine& line) override {
    // Recognises a lease by its SQL text. Another statement with the same words on this handle
    // would be counted too.
    if (line.message.find("SKIP LOCKED") != std::string::npos) ++leases;
  }
  // Raised on the dispatcher's thread while the test thread polls it.
  std::atomic<int> leases{0};
};

class DispatchNats : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    if (HasFatalFailure()) return;
    alice_ = add_member(1, "alice");
    nova_ = add_assistant(1, "nova", "You are Nova.", 7);
    apollo_ = add_project(1, "apollo", alice_.uin());
    session_ = add_session(1, alice_.uin(), "project", apollo_.project.id);
    // A recognisable key: the tests look for it in the published payload and check that it is gone
    // from an expired row.
    add_model(1, "sk-secret-model-key");
    poster_.dispatch_enabled = true;
    // The 7 is the worker number that the tests expect in the subject "org.1.worker.7.cmd.run".
    routing_ = {nova_.id, 7};
  }

  Result<types::SessionMessage> post(const std::string& content) {
    // The poster picks the sequence and hands it to this builder, so a message cannot be filled in
    // completely before the call.
    return poster_.post_message(ctx_, session_, "default", [content](std::int64_t seq) {
      types::SessionMessage m;
      m.role = "user";
      m.content = content;
      m.status = "pending";
      m.sequence = seq;
      return m;
    }, &routing_);
  }
  types::ReliableTask row_of(const types::SessionMessage& m) {
    // The source id is the message id as decimal text, the form the expiry projector parses back
    // into a number.
    auto r = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(m.id));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::ReliableTask{};
  }
  std::string message_status(std::uint64_t id) {
    auto r = db::get_message_by_id(ctx_, db_, id);
    return r && *r ? (*r)->status : "missing";
  }
  static std::uint64_t stream_messages(infra::mq::testing::NatsPeer& peer) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    // Any error reads as 0 messages, so a caller expecting a positive count fails instead of
    // crashing on a null pointer.
    if (js_GetStreamInfo(&si, peer.js(), "WORKER_CMD_STREAM", nullptr, &jerr) != NATS_OK) return 0;
    auto n = si->State.Msgs;
    // The client library allocates the info and leaves freeing it to the caller, hence the copy of
    // the count first.
    jsStreamInfo_Destroy(si);
    return n;
  }

  test::Member alice_;
  types::DigitalAssistant nova_;
  test::ProjectRows apollo_;
  types::Session session_;
  MessageRoutingOverride routing_;
};

TEST_P(DispatchNats, StreamReceivesRowPayloadAndOutageRetries) {
  infra::mq::testing::NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  infra::mq::NatsOptions bus_options;
  bus_options.publish_timeout = 500ms;  // the outage below fails fast
  std::shared_ptr<infra::mq::NatsBus> bus = peer.bus(bus_options);
  ASSERT_TRUE(bus);
  auto& session = session_;
  auto& routing = routing_;
  auto builder = [](std::int64_t seq) {
    types::SessionMessage m;
    m.role = "user";
    m.content = "over the wire";
    m.status = "pending";
    m.sequence = seq;
    return m;
  };
  ReliableTaskDispatcherOptions o;
  // The test clock stands still unless moved, which lets the retry time below be compared exactly.
  o.clock = &clock_;
  ReliableTaskDispatcher dispatcher(db_, bus, std::make_shared<SessionMessageTaskExpiryProjector>(db_), o);

  auto m = poster_.post_message(ctx_, session, "default", builder, &routing);
  ASSERT_TRUE(m) << m.error().message();
  auto row = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(m->id));
  ASSERT_TRUE(row && *row);
  auto want = platform::json::encode((*row)->payload);  // the stored JSON as the bus carries it
  ASSERT_TRUE(want);
  // Calls scan directly, without run's loop, so the publish has been settled and recorded when it
  // returns.
  dispatcher.scan(ctx_);
  natsMsg* got = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_GetLastMsg(&got, peer.js(), "WORKER_CMD_STREAM", "org.1.worker.7.cmd.run", nullptr, &jerr), NATS_OK);
  // Built with the explicit length, as message data is bytes with a size and not a C string.
  EXPECT_EQ(std::string(natsMsg_GetData(got), natsMsg_GetDataLength(got)), *want);
  natsMsg_Destroy(got);
  EXPECT_NE(want->find("sk-secret-model-key"), std::string::npos);

  // NATS gone: the next post's row is retried on schedule and stays pending with its message.
  peer.server().kill();
  // Posting touches only the database, so it succeeds with the server down; the failure shows
  // first in the scan.
  auto second = poster_.post_message(ctx_, session, "default", builder, &routing);
  ASSERT_TRUE(second) << second.error().message();
  dispatcher.scan(ctx_);
  auto failed = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(second->id));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->status, "pending");
  EXPECT_EQ((*failed)->attempt_count, 1);
  // The first failure uses schedule entry 0, which is 1 s. The row stays "pending" so that a later
  // scan can lease it again.
  EXPECT_EQ((*failed)->next_attempt_at, clock_.now() + 1s);
  EXPECT_FALSE((*failed)->last_error.empty());
}

// NATS gone for good: attempts after 1, 5, 15, 60, then every 300 s, the last capped at the
// deadline; then the row expires and its message fails while one a run took up keeps its state.
TEST_P(DispatchNats, OutageRetriesOnScheduleThenExpires) {
  infra::mq::testing::NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  infra::mq::NatsOptions bus_options;
  bus_options.publish_timeout = 20ms;  // each failed attempt waits this for the stream's answer
  std::shared_ptr<infra::mq::NatsBus> bus = peer.bus(bus_options);
  ASSERT_TRUE(bus);
  ReliableTaskDispatcherOptions o;
  o.clock = &clock_;
  ReliableTaskDispatcher dispatcher(db_, bus, std::make_shared<SessionMessageTaskExpiryProjector>(db_), o);
  auto pending = post("waits");
  auto taken = post("taken");
  ASSERT_TRUE(pending && taken);
  // Puts the message in the state of one a run has taken up, while its outbox row stays queued
  // like the other.
  ASSERT_TRUE(sql::update<types::SessionMessage>(ctx_, db_, sql::where("id = ?", {taken->id}),
                                                 {sql::set("status", "processing")}));
  peer.server().kill();

  const auto start = clock_.now();
  const auto deadline = start + 30min;
  std::vector<platform::TimePoint> want;
  // Builds the expected retry times independently of the dispatcher. In seconds after the start
  // they are 1, 6, 21, 81, 381, 681, 981, 1281, 1581 and 1800; the last would be 1881 without the
  // cap.
  for (auto at = start; at < deadline;) {
    static const std::chrono::seconds gaps[] = {1s, 5s, 15s, 60s, 300s};
    at = std::min(at + gaps[std::min<std::size_t>(want.size(), 4)], deadline);
    want.push_back(at);
  }
  std::vector<platform::TimePoint> got;
  dispatcher.scan(ctx_);
  for (;;) {
    auto row = row_of(*pending);
    if (row.status != "pending") break;
    ASSERT_EQ(row.attempt_count, static_cast<std::int64_t>(got.size() + 1));
    ASSERT_FALSE(row.last_error.empty());
    got.push_back(row.next_attempt_at);
    // Also bounds the loop: a row that never left "pending" would otherwise keep it going forever.
    ASSERT_LE(got.size(), want.size()) << "attempts past the deadline";
    // Jumps straight to the due time, so half an hour of retries needs no real waiting. At the
    // deadline itself the scan expires the row before it tries to lease.
    clock_.set(row.next_attempt_at);
    dispatcher.scan(ctx_);
  }
  EXPECT_EQ(got, want);
  auto row = row_of(*pending);
  EXPECT_EQ(row.status, "expired");
  EXPECT_EQ(row.last_error, "queue_start_timeout");
  // Expiry must also clear the key out of the stored payload.
  EXPECT_EQ(row.payload.text.find("sk-secret-model-key"), std::string::npos);
  EXPECT_EQ(message_status(pending->id), "failed");
  EXPECT_EQ(row_of(*taken).status, "expired");
  // Both outbox rows expire, but only the message still "pending" is failed along with its row.
  EXPECT_EQ(message_status(taken->id), "processing");
}

// Two dispatchers on one database drain it together: every row reaches the stream, none twice.
TEST_P(DispatchNats, TwoDispatchersPublishEachRowOnce) {
  infra::mq::testing::NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  std::shared_ptr<infra::mq::Publisher> bus = peer.bus();
  ASSERT_TRUE(bus);
  auto counting = std::make_shared<CountingPublisher>(bus);
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(post("m" + std::to_string(i)));
  ReliableTaskDispatcherOptions o;
  o.clock = &clock_;
  // Small against 40 rows, so the work takes several leases and the two threads have a chance to
  // interleave.
  o.page = 7;
  // Named explicitly because the default name comes from the clock, which stands still here and
  // would give both the same one. Each constructor takes its own copy of the options, so the later
  // change does not reach the first.
  o.owner = "d1";
  ReliableTaskDispatcher first(db_, counting, nullptr, o);
  o.owner = "d2";
  ReliableTaskDispatcher second(db_, counting, nullptr, o);
  std::thread a([&] { while (first.scan(ctx_)) {} });
  std::thread b([&] { while (second.scan(ctx_)) {} });
  a.join();
  b.join();
  // One more scan each, after both threads are done, picks up a row that a short page may have
  // passed over and would expose one sent again.
  first.scan(ctx_);
  second.scan(ctx_);
  // Checked apart from the stream's own count, which could hide a repeat that the stream dropped.
  EXPECT_EQ(counting->published.load(), kRows);
  EXPECT_EQ(stream_messages(peer), static_cast<std::uint64_t>(kRows));
  auto left = sql::count<types::ReliableTask>(ctx_, db_, sql::where("status <> ?", {"published"}));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

// A committed post reaches the stream with the clock standing still (no tick). On PostgreSQL
// the dispatcher is another instance (its own pool, no in-process wake-up), woken by the
// database's notification; on SQLite the poster wakes its own dispatcher.
TEST_P(DispatchNats, PostReachesTheStreamBeforeTheNextTick) {
  infra::mq::testing::NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  std::shared_ptr<infra::mq::Publisher> bus = peer.bus();
  ASSERT_TRUE(bus);
  auto leases = std::make_shared<LeaseCounter>();
  sql::Db dispatch_db = db_;
  if (pg()) {
    sql::Options options;
    // The counter hangs only on the dispatcher's own pool, so statements from the poster's handle
    // do not disturb it.
    options.logger = leases;
    auto other = sql::open_postgres(ctx_, url_, options);
    ASSERT_TRUE(other) << other.error().message();
    dispatch_db = *other;
  }
  ReliableTaskDispatcherOptions o;
  o.clock = &clock_;
  ReliableTaskDispatcher dispatcher(dispatch_db, bus, nullptr, o);
  if (!pg()) poster_.on_queued = [&] { dispatcher.wake(); };
  auto [run_ctx, cancel] = platform::with_cancel(ctx_);
  std::thread loop([&, c = run_ctx] { dispatcher.run(c); });
  if (pg()) {
    // Listening, and idle after its first scan and the one its listening asked for: from here
    // only a notification wakes it.
    auto listening = [&] {
      // Looks for a connection to this database whose latest statement is a LISTEN, and wants
      // exactly one.
      auto n = db_.query_row(ctx_,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND query LIKE 'LISTEN%'");
      return n && n->get<std::int64_t>(0).value_or(0) == 1;
    };
    // Waits up to 2000 times 5 ms, about 10 s, and goes on as soon as both conditions hold.
    for (int i = 0; i < 2000 && !(listening() && leases->leases.load() >= 2); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(listening());
    // Exactly two: a further lease would mean that something other than the post is waking the
    // loop.
    ASSERT_EQ(leases->leases.load(), 2);
  }
  auto m = post("now");
  ASSERT_TRUE(m) << m.error().message();
  natsMsg* got = nullptr;
  for (int i = 0; i < 2000 && got == nullptr; ++i) {
    jsErrCode jerr{};
    if (js_GetLastMsg(&got, peer.js(), "WORKER_CMD_STREAM", "org.1.worker.7.cmd.run", nullptr, &jerr) != NATS_OK) {
      // Reset so the loop tries again, and so the assertion after it can tell a timeout from a
      // message.
      got = nullptr;
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_NE(got, nullptr) << "the post never reached the stream";
  auto body = boost::json::parse(std::string(natsMsg_GetData(got), natsMsg_GetDataLength(got)));
  natsMsg_Destroy(got);
  // The id ends in the message's sequence, which is 1 for the first post in the session.
  EXPECT_EQ(body.at("id").as_string(), "msg_" + std::to_string(session_.id) + "_1");
  // Must come before the join, since run returns only once its context ends.
  cancel();
  loop.join();
}

INSTANTIATE_TEST_SUITE_P(Dialects, DispatchNats, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
