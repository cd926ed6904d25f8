/*
 * Exercises leasing, attempt records, expiry, source lookup and projection receipts on PostgreSQL
 * and SQLite. The fixture creates rows around one fixed instant, and the tests pass times relative
 * to it, then read the rows back, since the returned copies alone do not show what was stored.
 * Threads sharing one handle check that racing callers split the rows and that one receipt wins.
 * The last test, on PostgreSQL alone, runs this binary again as two dispatcher processes, starts
 * them together through an advisory lock and merges the ids they write to files.
 */
#include "infra/db/run_dispatch_dao.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "infra/db/test_support.hpp"
#include "testing/process.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using platform::TimePoint;
using types::ProjectionReceipt;
using types::ReliableTask;

// Runs once per dialect. Each test gets both tables migrated and builds its rows with task(),
// bending them with exec() into states such as an old lease or a deletion.
class RunDispatchDaoIntegration : public test::DaoTest {
 protected:
  // Reads now_ from the fixture's clock once. A later clock_.advance() leaves now_ alone, so a
  // test can tell a time the caller passed from one the handle's clock supplied.
  void SetUp() override {
    open_db("run_dispatch_dao");
    migrate<ReliableTask, ProjectionReceipt>();
    now_ = clock_.now();
  }

  // Creates a pending row and returns it with the id the insert gave it, which the tests use in
  // later updates and lookups. Two calls with the same source_id need different kinds, otherwise
  // both the task id and the source key repeat.
  ReliableTask task(std::string source_id, TimePoint next, TimePoint deadline, std::string kind = "worker.run") {
    ReliableTask t;
    // Built before kind and source_id are moved from below; moving this line or the payload line
    // after those moves would read emptied strings.
    t.task_id = "msg_" + kind + "_" + source_id;
    t.kind = std::move(kind);
    t.destination = "org.1.worker.1.cmd.run";
    t.payload.text = R"({"id":")" + source_id + R"("})";
    t.source_type = "session_message";
    t.source_id = std::move(source_id);
    t.status = std::string(kReliableTaskPending);
    t.next_attempt_at = next;
    t.deadline_at = deadline;
    EXPECT_TRUE(create_reliable_task(ctx_, db_, t));
    return t;
  }

  // Runs raw SQL to reach states the functions under test would refuse or take longer to produce.
  // A failed ASSERT here leaves only this helper, so the calling test goes on.
  void exec(std::string_view sql, sql::Args args) {
    auto r = db_.exec(ctx_, sql, args);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Reads the stored row afresh. A missing row is reported as a failure and yields an empty task,
  // so the caller's comparisons still run instead of dereferencing nothing.
  ReliableTask load(std::uint64_t id) {
    sql::Query q = sql::where("id = ?", {id});
    q.unscoped = true;
    auto got = sql::first<ReliableTask>(ctx_, db_, q);
    EXPECT_TRUE(got && *got);
    // Two layers are unwrapped: the result, which may hold an error, and the optional, which may
    // hold no row.
    return got && *got ? **got : ReliableTask{};
  }

  // Keeps the order of the rows, so comparing with a literal list checks the sorting as well as
  // the selection.
  static std::vector<std::string> sources(const std::vector<ReliableTask>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.source_id);
    return out;
  }

  // The instant handed to the functions as now; times in the rows are offsets from it.
  TimePoint now_;
};

// Each row differs from a leasable one in a single respect, named by its source id, so a wrong
// result points at the condition that broke.
TEST_P(RunDispatchDaoIntegration, LeaseAndExpiryBoundariesAtNow) {
  task("due-now", now_, now_ + 1h);
  task("due-earlier", now_ - 1s, now_ + 1h);
  task("due-later", now_ + 1s, now_ + 1h);
  // Due, but its deadline equals now, so leasing must pass it over and the expiry call further
  // down must take it.
  task("deadline-now", now_ - 1s, now_);
  auto held = task("lease-ends-now", now_ - 1s, now_ + 1h);
  exec("UPDATE tovrin_reliable_task SET lease_owner = 'x', lease_until = ? WHERE id = ?", {now_, held.id});
  auto passed = task("lease-ended", now_ - 1s, now_ + 1h);
  exec("UPDATE tovrin_reliable_task SET lease_owner = 'x', lease_until = ? WHERE id = ?", {now_ - 1s, passed.id});
  auto published = task("published", now_ - 1s, now_ + 1h);
  exec("UPDATE tovrin_reliable_task SET status = 'published' WHERE id = ?", {published.id});
  auto deleted = task("deleted", now_ - 1s, now_ + 1h);
  exec("UPDATE tovrin_reliable_task SET deleted_at = ? WHERE id = ?", {now_, deleted.id});

  // Of the eight rows three qualify. due-earlier and lease-ended tie at now - 1s and fall back to
  // id order; due-now follows. The limit of 10 is above the row count, so it hides nothing.
  auto leased = lease_reliable_tasks(ctx_, db_, now_, "d1", 30s, 10);
  ASSERT_TRUE(leased) << leased.error().message();
  // Earliest next attempt first, then by id.
  EXPECT_EQ(sources(*leased), (std::vector<std::string>{"due-earlier", "lease-ended", "due-now"}));
  for (const auto& t : *leased) {
    EXPECT_EQ(t.lease_owner, "d1");
    EXPECT_EQ(t.lease_until, now_ + 30s);
    auto stored = load(t.id);
    EXPECT_EQ(stored.lease_owner, "d1");
    EXPECT_EQ(stored.lease_until, now_ + 30s);
    EXPECT_EQ(stored.updated_at, clock_.now());
  }

  // A lease ending at now still holds; strictly later it is free.
  auto again = lease_reliable_tasks(ctx_, db_, now_, "d2", 30s, 10);
  ASSERT_TRUE(again);
  // The three rows just claimed are held until now + 30s, and lease-ends-now is still held at this
  // very instant.
  EXPECT_TRUE(again->empty());
  // One microsecond is the smallest step PostgreSQL timestamps keep. It frees lease-ends-now,
  // while due-later stays out because it is not due until now + 1s.
  auto later = lease_reliable_tasks(ctx_, db_, now_ + 1us, "d2", 30s, 10);
  ASSERT_TRUE(later);
  EXPECT_EQ(sources(*later), (std::vector<std::string>{"lease-ends-now"}));

  // Expiry takes deadlines at or before now, leased or not, and returns them as read.
  auto expired = expire_reliable_tasks(ctx_, db_, now_, 0);
  ASSERT_FALSE(expired.error) << expired.error->message();
  ASSERT_EQ(sources(expired.rows), (std::vector<std::string>{"deadline-now"}));
  // The returned copy was read before the update, so it still says pending; only the reloaded row
  // shows the expiry.
  EXPECT_EQ(expired.rows[0].status, kReliableTaskPending);
  auto stored = load(expired.rows[0].id);
  EXPECT_EQ(stored.status, kReliableTaskExpired);
  EXPECT_EQ(stored.last_error, kReliableTaskExpiredError);

  // At now + 1h the five remaining pending rows reach their deadline: due-now, due-earlier,
  // due-later, lease-ends-now and lease-ended. The published, deleted and already expired rows
  // stay out.
  auto leased_expired = expire_reliable_tasks(ctx_, db_, now_ + 1h, 0);
  ASSERT_FALSE(leased_expired.error);
  EXPECT_EQ(leased_expired.rows.size(), 5u);  // every pending live row, leased ones included
  for (const auto& r : leased_expired.rows) {
    auto s = load(r.id);
    EXPECT_EQ(s.status, kReliableTaskExpired) << r.source_id;
    EXPECT_EQ(s.lease_owner, "") << r.source_id;
    EXPECT_FALSE(s.lease_until) << r.source_id;
  }
  EXPECT_EQ(load(published.id).status, kReliableTaskPublished);
}

TEST_P(RunDispatchDaoIntegration, DefaultLimitsAndAttemptRecords) {
  // Row i is due at now - (120 - i) seconds, so m1000 is the oldest at now - 120s and m1119 the
  // newest at now - 1s. The default page of 50 must therefore be exactly m1000 to m1049.
  for (int i = 0; i < 120; ++i) task("m" + std::to_string(1000 + i), now_ - std::chrono::seconds(120 - i), now_ + 1h);
  auto first = lease_reliable_tasks(ctx_, db_, now_, "d1", 30s, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ(first->front().source_id, "m1000");
  EXPECT_EQ(first->back().source_id, "m1049");

  // These references point into the first page, which has to stay unchanged while they are used;
  // the second lease goes into a vector of its own.
  const auto& a = (*first)[0];
  const auto& b = (*first)[1];
  // The holder records a failed attempt: the lease is released and the row is due again later.
  ASSERT_TRUE(record_reliable_task_attempt(ctx_, db_, a.id, "d1", false, now_ + 5s, 1, "publish: timeout"));
  auto sa = load(a.id);
  EXPECT_EQ(sa.status, kReliableTaskPending);
  EXPECT_EQ(sa.lease_owner, "");
  EXPECT_FALSE(sa.lease_until);
  EXPECT_EQ(sa.attempt_count, 1);
  EXPECT_EQ(sa.next_attempt_at, now_ + 5s);
  EXPECT_EQ(sa.last_error, "publish: timeout");
  EXPECT_FALSE(sa.published_at);

  // Another owner's record changes nothing and is no error.
  ASSERT_TRUE(record_reliable_task_attempt(ctx_, db_, b.id, "d2", true, now_, 9, "x"));
  // The call by d2 succeeded, so only the stored row can show that the claim did not match.
  EXPECT_EQ(load(b.id).status, kReliableTaskPending);
  EXPECT_EQ(load(b.id).lease_owner, "d1");
  // Moves the handle's clock away from now_, so the published_at check below proves which of the
  // two was stored.
  clock_.advance(2s);
  ASSERT_TRUE(record_reliable_task_attempt(ctx_, db_, b.id, "d1", true, now_, 1, ""));
  auto sb = load(b.id);
  EXPECT_EQ(sb.status, kReliableTaskPublished);
  EXPECT_EQ(sb.published_at, clock_.now());
  EXPECT_EQ(sb.lease_owner, "");

  // A lease that ran out is taken by the next dispatcher; the old holder's record then misses.
  const auto& c = (*first)[2];
  // At now + 31s the leases that ended at now + 30s are over. Row a is due again since now + 5s
  // and b is published, which leaves 120 - 1 = 119 rows, within the limit of 200.
  auto retaken = lease_reliable_tasks(ctx_, db_, now_ + 31s, "d2", 30s, 200);
  ASSERT_TRUE(retaken);
  EXPECT_EQ(retaken->size(), 119u);  // all but the published one (a was due again at now + 5s)
  ASSERT_TRUE(record_reliable_task_attempt(ctx_, db_, c.id, "d1", true, now_, 1, ""));
  EXPECT_EQ(load(c.id).status, kReliableTaskPending);
  EXPECT_EQ(load(c.id).lease_owner, "d2");
}

// Publishes recorded together store each row as its own record would; a row whose lease
// another dispatcher took meanwhile is left as it is.
TEST_P(RunDispatchDaoIntegration, PublishesRecordedTogetherMatchOneByOne) {
  for (const char* s : {"p1", "p2", "p3", "p4"}) task(s, now_ - 1s, now_ + 1h);
  // Gives every row the same payload, before leasing so that the leased copies carry the key too.
  // Identical payloads also let the scrubbed texts be compared directly later.
  exec("UPDATE tovrin_reliable_task SET payload = ?", {R"({"id":"x","model":{"api_key":"sk-live","model":"m"}})"});
  auto leased = lease_reliable_tasks(ctx_, db_, now_, "d1", 30s, 10);
  ASSERT_TRUE(leased);
  ASSERT_EQ(leased->size(), 4u);
  const auto& rows = *leased;
  // Hands the fourth row to d2 behind the back of d1, whose leased copy still names d1 as the
  // owner.
  exec("UPDATE tovrin_reliable_task SET lease_owner = ? WHERE id = ?", {"d2", rows[3].id});
  clock_.advance(2s);

  // The single-row call sets the reference that the batch is measured against. The clock does not
  // move between the two calls, so even their timestamps must agree.
  ASSERT_TRUE(record_reliable_task_attempt(ctx_, db_, rows[0].id, "d1", true, now_ + 1s, 1, "", &rows[0].payload.text));
  // The third row has its own next attempt and count (now + 5s, 3), which would expose a batch
  // that applied one row's values to all. The payload pointers refer to the leased rows, which
  // must outlive the call.
  const PublishedReliableTask together[] = {{rows[1].id, now_ + 1s, 1, &rows[1].payload.text},
                                            {rows[2].id, now_ + 5s, 3, &rows[2].payload.text},
                                            {rows[3].id, now_ + 1s, 1, &rows[3].payload.text}};
  ASSERT_TRUE(record_reliable_task_publishes(ctx_, db_, "d1", together));

  const auto one = load(rows[0].id);
  EXPECT_EQ(one.status, kReliableTaskPublished);
  EXPECT_EQ(one.payload.text.find("sk-live"), std::string::npos) << one.payload.text;
  for (const auto& got : {load(rows[1].id), load(rows[2].id)}) {
    EXPECT_EQ(got.status, one.status);
    EXPECT_EQ(got.lease_owner, one.lease_owner);
    EXPECT_EQ(got.lease_until, one.lease_until);
    EXPECT_EQ(got.last_error, one.last_error);
    EXPECT_EQ(got.published_at, one.published_at);
    EXPECT_EQ(got.updated_at, one.updated_at);
    EXPECT_EQ(got.payload.text, one.payload.text);
  }
  const auto second = load(rows[1].id);
  EXPECT_EQ(second.attempt_count, 1);
  EXPECT_EQ(second.next_attempt_at, now_ + 1s);
  const auto third = load(rows[2].id);
  EXPECT_EQ(third.attempt_count, 3);
  EXPECT_EQ(third.next_attempt_at, now_ + 5s);
  const auto taken = load(rows[3].id);
  EXPECT_EQ(taken.status, kReliableTaskPending);
  EXPECT_EQ(taken.lease_owner, "d2");
  // The key is still there because the update missed this row altogether: d2 needs the full
  // payload to publish it.
  EXPECT_NE(taken.payload.text.find("sk-live"), std::string::npos);
}

TEST_P(RunDispatchDaoIntegration, SourceLookupNewestLiveRow) {
  auto older = task("42", now_, now_ + 1h, "worker.run");
  // The same source may appear twice only because the kind differs; uniqueness covers kind, source
  // type and source id together.
  auto newer = task("42", now_, now_ + 1h, "worker.retry");
  auto other = task("43", now_, now_ + 1h);

  struct Case {
    const char* what;
    std::string source_id;
    std::optional<std::uint64_t> want;
  };
  auto check = [&](const Case& c) {
    auto got = get_reliable_task_by_source(ctx_, db_, "session_message", c.source_id);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ((*got)->id, *c.want) << c.what;
    }
  };
  check({"highest id wins", "42", newer.id});
  check({"other source", "43", other.id});
  check({"no row", "44", std::nullopt});
  // With the newest row deleted, the lookup must fall back to the older one rather than report
  // none.
  exec("UPDATE tovrin_reliable_task SET deleted_at = ? WHERE id = ?", {now_, newer.id});
  check({"deleted rows are skipped", "42", older.id});

  // A repeated source for one kind, or a repeated task id, is refused.
  ReliableTask dup = older;
  // Clearing the id and changing the task id leaves the kind and source as the only repeated key,
  // so the violation must come from that one.
  dup.id = 0;
  dup.task_id = "another";
  auto st = create_reliable_task(ctx_, db_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error()));
}

TEST_P(RunDispatchDaoIntegration, ReceiptsAreStoredOncePerEvent) {
  ProjectionReceipt r;
  r.consumer = "session-run-state";
  r.event_id = "ev-1";
  r.run_id = "run-1";
  r.session_id = "sess_1";
  r.event_type = "run.started";
  auto first = create_projection_receipt(ctx_, db_, r);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  const auto id = r.id;
  EXPECT_NE(id, 0u);

  // Leaves run_id empty on purpose: finding "run-1" in it afterwards shows that the stored receipt
  // was loaded over the caller's values.
  ProjectionReceipt again;
  again.consumer = "session-run-state";
  again.event_id = "ev-1";
  again.event_type = "run.started";
  auto second = create_projection_receipt(ctx_, db_, again);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(again.id, id);
  EXPECT_EQ(again.run_id, "run-1");

  ProjectionReceipt other = again;
  // The copy carries the id of the loaded receipt, so it is reset to insert a new row. The event
  // id stays the same, which shows that uniqueness is per consumer.
  other.id = 0;
  other.consumer = "task-projector";
  auto third = create_projection_receipt(ctx_, db_, other);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  auto n = sql::count<ProjectionReceipt>(ctx_, db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

TEST_P(RunDispatchDaoIntegration, ConcurrentDispatchersNeverShareARow) {
  constexpr int kRows = 1000;
  for (int i = 0; i < kRows; ++i) task("r" + std::to_string(i), now_ - 1s, now_ + 1h);

  // Both dispatchers lease from the same candidates at the same instant until nothing is left.
  std::barrier start(2);
  // Each thread appends to its own vector, so no lock is needed; both are read only after the
  // joins.
  std::vector<std::uint64_t> got[2];
  std::atomic<int> failures{0};
  auto dispatcher = [&](int k) {
    start.arrive_and_wait();
    for (;;) {
      // now_ never advances, so a claimed row stays held until now_ + 30s and cannot come back.
      // Pages of 7 make the threads meet often: 1000 rows take at least 143 successful claims.
      auto leased = lease_reliable_tasks(ctx_, db_, now_, k == 0 ? "d0" : "d1", 30s, 7);
      if (!leased) {
        ++failures;
        return;
      }
      if (leased->empty()) return;
      for (const auto& t : *leased) got[k].push_back(t.id);
    }
  };
  std::thread a(dispatcher, 0), b(dispatcher, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::uint64_t> all(got[0].begin(), got[0].end());
  // Inserting into the set of the first dispatcher's ids fails for a row both obtained; the size
  // check then shows that no row was left behind.
  for (auto id : got[1]) EXPECT_TRUE(all.insert(id).second) << "row " << id << " claimed twice";
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
  for (auto id : got[0]) EXPECT_EQ(load(id).lease_owner, "d0");
  for (auto id : got[1]) EXPECT_EQ(load(id).lease_owner, "d1");

  // Two projectors racing with one event: one stores it, the other is told it exists.
  std::atomic<int> stored{0}, errors{0};
  auto projector = [&] {
    ProjectionReceipt r;
    r.consumer = "c";
    r.event_id = "same";
    r.session_id = "s";
    r.event_type = "run.completed";
    // The barrier resets once both threads have passed, so the same one starts this second race.
    start.arrive_and_wait();
    auto ok = create_projection_receipt(ctx_, db_, r);
    if (!ok) {
      ++errors;
    } else if (*ok) {
      ++stored;
    }
  };
  std::thread p(projector), q(projector);
  p.join();
  q.join();
  // The loser must be told false, not handed the unique violation its insert may have run into.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(stored.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunDispatchDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

// Dispatchers in separate processes share nothing but the database. The test binary runs this
// same test again as each dispatcher: the environment names the database and the file that
// receives the ids it claimed.
constexpr const char* kChildUrl = "MALVOSS_DISPATCH_CHILD_URL";
constexpr const char* kChildOut = "MALVOSS_DISPATCH_CHILD_OUT";
constexpr const char* kChildOwner = "MALVOSS_DISPATCH_CHILD_OWNER";
constexpr std::int64_t kStartLock = 4242;  // the advisory lock the dispatchers start on
// A constant rather than a clock reading, so that the parent creating the rows and both children
// leasing them agree on the instant.
const TimePoint kProcessesNow = TimePoint{} + std::chrono::seconds(1'750'000'000);

// One dispatcher: waits for the start lock, then leases small batches until none are left and
// writes each claimed id on a line of its own.
void lease_as_child(const char* url, const char* out_path, const char* owner) {
  auto ctx = platform::Context::background();
  auto db = sql::open_postgres(ctx, url);
  ASSERT_TRUE(db) << db.error().message();
  std::ofstream out(out_path);
  ASSERT_TRUE(out) << out_path;
  // Blocks while the parent holds the lock exclusively; released again at the statement's end.
  auto started = db->exec(ctx, "SELECT pg_advisory_xact_lock_shared(?)", {kStartLock});
  ASSERT_TRUE(started) << started.error().message();
  for (;;) {
    auto leased = lease_reliable_tasks(ctx, *db, kProcessesNow, owner, 30s, 5);
    ASSERT_TRUE(leased) << leased.error().message();
    // As the instant is fixed, leased rows do not become free again, so the loop ends once nothing
    // is left to claim.
    if (leased->empty()) break;
    for (const auto& t : *leased) out << t.id << '\n';
    out.flush();
  }
  // Catches a failed write, which would otherwise look to the parent like rows nobody claimed.
  ASSERT_TRUE(out.good());
}

TEST(RunDispatchProcessesIntegration, TwoProcessesNeverShareARow) {
  // The variable is set only for a spawned dispatcher. The branch must come first and return, or
  // each child would create a database and spawn children of its own.
  if (const char* url = std::getenv(kChildUrl)) {
    lease_as_child(url, std::getenv(kChildOut), std::getenv(kChildOwner));
    return;
  }

  auto ctx = platform::Context::background();
  auto pg = malvoss::testing::PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto url = (*pg)->create_database("run_dispatch_processes");
  ASSERT_TRUE(url) << url.error().message();
  auto db = sql::open_postgres(ctx, *url);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(sql::auto_migrate<ReliableTask>(ctx, *db));

  constexpr int kRows = 300;
  std::set<std::uint64_t> created;
  for (int i = 0; i < kRows; ++i) {
    ReliableTask t;
    t.task_id = "msg_" + std::to_string(i);
    t.kind = "worker.run";
    t.destination = "org.1.worker.1.cmd.run";
    t.payload.text = "{}";
    t.source_type = "session_message";
    t.source_id = std::to_string(i);
    t.status = std::string(kReliableTaskPending);
    t.next_attempt_at = kProcessesNow - 1s;
    t.deadline_at = kProcessesNow + 1h;
    auto st = create_reliable_task(ctx, *db, t);
    ASSERT_TRUE(st) << st.error().message();
    created.insert(t.id);
  }

  auto dir = malvoss::testing::TempDir::create("dispatch-processes");
  ASSERT_TRUE(dir) << dir.error().message();
  std::error_code ec;
  // The link names the running binary on Linux, whatever path or working directory it was started
  // with.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Limits the child to this one test, so it goes straight to the dispatcher branch.
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string owners[2] = {"dispatcher-a", "dispatcher-b"};

  // Declared outside the transaction so that the processes can still be waited for after the lock
  // is released.
  std::vector<malvoss::testing::ChildProcess> children;
  // Hold the start lock until both dispatchers wait on it, so that they begin together.
  auto st = db->transaction(ctx, [&](const sql::Db& tx) -> platform::Status {
    // Taken before any child is spawned, so none can start early. It is tied to the transaction,
    // whose end releases both waiting children at once; the rows were inserted outside it and are
    // already visible to them.
    auto locked = tx.exec(ctx, "SELECT pg_advisory_xact_lock(?)", {kStartLock});
    if (!locked) return platform::fail(locked.error());
    for (const auto& owner : owners) {
      malvoss::testing::ChildProcess::Options o;
      o.argv = {self.string(), filter};
      o.env = {{kChildUrl, *url},
               {kChildOut, (dir->path() / (owner + ".ids")).string()},
               {kChildOwner, owner}};
      o.log = dir->path() / (owner + ".log");
      auto child = malvoss::testing::ChildProcess::spawn(std::move(o));
      if (!child) return platform::fail(child.error());
      children.push_back(std::move(*child));
    }
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // Counts only requests not granted, so the parent's own lock is left out. PostgreSQL shows
      // the low half of a bigint key in objid, and 4242 fits there entirely.
      auto waiting = db->query_row(ctx,
                                   "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                                   " AND objid = ?",
                                   {kStartLock});
      if (!waiting) return platform::fail(waiting.error());
      std::int64_t n = 0;
      if (auto s = waiting->scan(n); !s) return s;
      // Returning success ends the transaction, and that is the starting signal.
      if (n == 2) return {};
      // A child that died would never show up as waiting; this reports it at once with its log
      // instead of running into the 60 second limit.
      for (auto& c : children) {
        if (!c.running()) return platform::fail(c.name() + " ended before the start: " + c.log_tail());
      }
      if (std::chrono::steady_clock::now() > give_up) return platform::fail("dispatchers never reached the start");
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(st) << st.error().message();

  std::set<std::uint64_t> claimed;
  for (std::size_t k = 0; k < children.size(); ++k) {
    // Waiting for the exit first guarantees that the id file is complete before it is read.
    const int status = children[k].wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << owners[k] << ": " << malvoss::testing::describe_wait_status(status) << "\n"
        << children[k].log_tail();
    std::ifstream in(dir->path() / (owners[k] + ".ids"));
    std::size_t mine = 0;
    for (std::uint64_t id = 0; in >> id; ++mine) {
      // One set serves both files, so an id repeated within a file fails just like one found in
      // both.
      EXPECT_TRUE(claimed.insert(id).second) << "row " << id << " claimed twice";
      auto row = sql::first<ReliableTask>(ctx, *db, sql::where("id = ?", {id}));
      ASSERT_TRUE(row && *row) << id;
      EXPECT_EQ((*row)->lease_owner, owners[k]) << id;
    }
    // Records how many rows each process got without checking it, since the split depends on
    // timing.
    RecordProperty(owners[k], static_cast<int>(mine));
  }
  // Comparing whole sets catches a row that nobody claimed as well as an id that was never
  // created.
  EXPECT_EQ(claimed, created);
}

}  // namespace
}  // namespace malvoss::infra::db
