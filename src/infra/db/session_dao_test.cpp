/*
 * Checks the session, message, message resource and workbench context functions against real
 * databases, with the whole suite run once per SQL dialect. The fixture opens and migrates a
 * database, and its helpers store records and read rows back, including deleted ones. Tests
 * advance the fixture's clock by hand, so expected timestamps can be compared exactly. Most checks
 * look at both what a call returns and what the row holds afterwards, because an upsert may land
 * on an existing row. The last test posts from many threads to show that sequence numbers stay
 * distinct under contention.
 */
#include "infra/db/session_dao.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "infra/db/log.hpp"
#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using platform::Status;
using platform::TimePoint;
using types::MessageResource;
using types::PageQuery;
using types::Session;
using types::SessionMessage;
using types::WorkbenchRecentContext;

// Whose sessions a list shows.
struct Scope {
  // Zero in either field lifts that restriction: {1, 0} lists the whole of organisation 1, and {0,
  // 0} lists every organisation.
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;
};

// Supplies the record builders and read-back helpers. The context, database and clock (ctx_, db_,
// clock_) come from the base class, and the test parameter is the SQL dialect.
class SessionDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("session_dao");
    // The resource and binding tables are needed too, because the assistant filter of
    // list_sessions finds its projects through them.
    migrate<Session, SessionMessage, MessageResource, WorkbenchRecentContext, types::Resource,
            types::ResourceBinding>();
    // Taken once, so expectations can be written as offsets from the start while clock_ moves on.
    now_ = clock_.now();
  }

  // Builds a record without storing it. The type follows from the task: with task 10 it is "task",
  // with nullopt it is "project".
  Session session(std::string public_id, std::optional<std::uint64_t> project, std::optional<std::uint64_t> task,
                  std::uint64_t org = 1, std::uint64_t uin = 100) {
    Session s;
    s.public_id = std::move(public_id);
    s.type = task ? "task" : "project";
    s.org_id = org;
    s.uin = uin;
    s.project_id = project;
    s.task_id = task;
    // Reads the member, because the parameter has already been moved from.
    s.title = "title of " + s.public_id;
    return s;
  }

  // Stores the record and returns it with the id that create_session wrote into it. A failure is
  // recorded by EXPECT and the record still returned, since ASSERT cannot be used in a function
  // that returns a value.
  Session created(std::string public_id, std::optional<std::uint64_t> project, std::optional<std::uint64_t> task,
                  std::uint64_t org = 1, std::uint64_t uin = 100) {
    auto s = session(std::move(public_id), project, task, org, uin);
    auto st = create_session(ctx_, db_, s);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }

  // Stores a message whose content follows from its sequence, so sequence 3 gives "m3". An empty
  // status and an omitted time are left for the insert to fill.
  SessionMessage message(std::uint64_t session_id, std::int64_t seq, std::string role, std::string status = "",
                         TimePoint at = {}) {
    SessionMessage m;
    m.session_id = session_id;
    m.role = std::move(role);
    m.content = "m" + std::to_string(seq);
    m.status = std::move(status);
    m.sequence = seq;
    // Both times are set together because some of the reads tested below select on created_at and
    // others on updated_at.
    if (at != TimePoint{}) m.created_at = m.updated_at = at;
    auto st = create_message(ctx_, db_, m);
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }

  // Reads the row as it stands, deleted or not: unscoped lifts the filter on live rows. If the
  // read fails or finds nothing, the failure is recorded and an empty Session returned.
  Session stored(std::uint64_t id) {
    sql::Query q = sql::where("id = ?", {id});
    q.unscoped = true;
    auto got = sql::first<Session>(ctx_, db_, q);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : Session{};
  }

  // Keeps the order of the rows, so comparing the result checks sorting as well as selection. It
  // is a template because full messages and window rows are different types.
  template <class T>
  static std::vector<std::int64_t> seqs(const std::vector<T>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.sequence);
    return out;
  }

  TimePoint now_;
};

TEST_P(SessionDaoIntegration, UpsertKeepsTheRowOfAPairAndDeletedSessionsGiveItUp) {
  auto first = session("sess_a", 1, 10);
  first.assistant_id = 7;
  first.allocated_assistant_id = 8;
  ASSERT_TRUE(create_session(ctx_, db_, first));
  const TimePoint created_at = first.created_at;

  clock_.advance(1min);
  // Same project and task as the first session but another organisation and user, which shows that
  // the pair alone decides whether a row is reused.
  auto second = session("sess_b", 1, 10, 2, 200);
  second.assistant_id = 9;
  second.status = "closed";
  second.title = "renamed";
  second.title_manually_set = true;
  second.message_count = 3;
  second.last_message_at = now_;
  second.metadata.tags = {"x"};
  ASSERT_TRUE(create_session(ctx_, db_, second));
  // The caller's record receives the id of the row that was kept, not a new one.
  EXPECT_EQ(second.id, first.id);
  auto row = stored(first.id);
  EXPECT_EQ(row.public_id, "sess_a");  // kept, with the assistants and creation time
  EXPECT_EQ(row.assistant_id, 7u);
  EXPECT_EQ(row.allocated_assistant_id, 8u);
  EXPECT_EQ(row.created_at, created_at);
  EXPECT_EQ(row.updated_at, clock_.now());  // the 11 columns come from the new record
  EXPECT_EQ(row.org_id, 2u);
  EXPECT_EQ(row.uin, 200u);
  EXPECT_EQ(row.status, "closed");
  EXPECT_EQ(row.title, "renamed");
  EXPECT_TRUE(row.title_manually_set);
  EXPECT_EQ(row.message_count, 3);
  EXPECT_EQ(row.last_message_at, now_);
  EXPECT_EQ(row.metadata.tags, std::vector<std::string>{"x"});

  // Sessions without a task never collide.
  auto p1 = created("sess_p1", 1, std::nullopt);
  // Both sessions have project 1 and no task, so they look like the same pair; different ids show
  // that two rows were inserted.
  auto p2 = created("sess_p2", 1, std::nullopt);
  EXPECT_NE(p1.id, p2.id);

  // A repeated public id is refused.
  auto dup = session("sess_a", 5, 50);
  // The pair (5, 50) is new, so only the public id can conflict. The upsert absorbs a conflict on
  // the pair but not this one.
  auto st = create_session(ctx_, db_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error()));

  // Creating again for the pair of a deleted session gives a live session, not the hidden row.
  ASSERT_TRUE(delete_session(ctx_, db_, unscoped, first.id));
  auto again = created("sess_c", 1, 10);
  // A new id shows that the deleted row no longer holds the pair (1, 10).
  EXPECT_NE(again.id, first.id);
  auto found = get_session_by_public_id(ctx_, db_, unscoped, "sess_c");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, again.id);
  EXPECT_EQ((*found)->task_id, std::optional<std::uint64_t>(10));
  auto gone = get_session_by_id(ctx_, db_, unscoped, first.id);
  // Finding nothing is a successful result holding nullopt, so success and presence are checked
  // separately.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Saving without an id upserts with the public id among the columns taken.
  auto d = created("sess_d", 2, 20);
  // This record has no id, but its pair (2, 20) already belongs to sess_d. The save therefore
  // lands on that row and, unlike create_session above, replaces its public id.
  auto e = session("sess_e", 2, 20);
  ASSERT_TRUE(update_session(ctx_, db_, e));
  EXPECT_EQ(e.id, d.id);
  EXPECT_EQ(stored(d.id).public_id, "sess_e");

  // A whole-record save writes zero values; a deleted session stays deleted.
  auto saved = stored(d.id);
  saved.title = "";
  saved.message_count = 0;
  ASSERT_TRUE(update_session(ctx_, db_, saved));
  EXPECT_EQ(stored(d.id).title, "");
  // stored also returns deleted rows, so this record has a real id but no live row behind it. The
  // save has to fail rather than bring the row back or insert another.
  auto revived = stored(first.id);
  st = update_session(ctx_, db_, revived);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), ErrRecordDeleted));
}

TEST_P(SessionDaoIntegration, CountersIdLookupsAndPublicIds) {
  auto s = created("sess_a", 1, 10);
  auto t = created("sess_b", 1, 11);
  // Read before the clock moves, so a counter update that touched updated_at would show as a
  // difference of one minute.
  const TimePoint stamped = stored(s.id).updated_at;
  clock_.advance(1min);
  ASSERT_TRUE(increment_message_count(ctx_, db_, unscoped, s.id));
  ASSERT_TRUE(increment_message_count(ctx_, db_, unscoped, s.id));
  EXPECT_EQ(stored(s.id).message_count, 2);
  EXPECT_EQ(stored(s.id).updated_at, stamped);  // the counter leaves updated_at alone
  // The message time is 30 seconds after the start while the clock stands at one minute, so the
  // two columns checked next must differ.
  ASSERT_TRUE(update_last_message_at(ctx_, db_, unscoped, s.id, now_ + 30s));
  EXPECT_EQ(stored(s.id).last_message_at, now_ + 30s);
  EXPECT_EQ(stored(s.id).updated_at, clock_.now());

  // Excluding an id lets a session be checked against the others: "sess_a" is free when s itself
  // is excluded, but taken when t is, since s holds it. An exclude of 0 leaves nobody out.
  struct Case {
    const char* public_id;
    std::uint64_t exclude;
    bool want;
  } cases[] = {{"sess_a", 0, true}, {"sess_a", s.id, false}, {"sess_a", t.id, true}, {"sess_z", 0, false}};
  for (const auto& c : cases) {
    auto got = public_id_exists(ctx_, db_, unscoped, c.public_id, c.exclude);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.public_id << " excluding " << c.exclude;
  }

  ASSERT_TRUE(delete_session(ctx_, db_, unscoped, t.id));
  auto freed = public_id_exists(ctx_, db_, unscoped, "sess_b", 0);
  ASSERT_TRUE(freed);
  EXPECT_FALSE(*freed);  // a deleted session's public id reads as free, yet stays taken
  // The pair (3, 30) is unused, so the refusal can only come from the public id still held by the
  // deleted row.
  auto retaken = session("sess_b", 3, 30);
  EXPECT_FALSE(create_session(ctx_, db_, retaken));

  auto none = get_sessions_by_ids(ctx_, db_, unscoped, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One live id, one deleted and one unknown. The last two are left out without an error, so
  // callers cannot match results to ids by position.
  std::vector<std::uint64_t> ids = {s.id, t.id, 999};
  auto some = get_sessions_by_ids(ctx_, db_, unscoped, ids);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].id, s.id);
}

TEST_P(SessionDaoIntegration, ListSessionsScopesFiltersOrdersAndPages) {
  // Created a second apart: newest first by default.
  auto add = [&](std::string id, std::uint64_t org, std::uint64_t uin, std::string type, std::string status,
                 std::optional<std::uint64_t> project) {
    auto s = session(std::move(id), project, std::nullopt, org, uin);
    // Overrides the type that session() derived. Leaving the task out also lets several sessions
    // share project 500 without being merged by the upsert.
    s.type = std::move(type);
    s.status = std::move(status);
    EXPECT_TRUE(create_session(ctx_, db_, s));
    // Gives each row its own created_at, without which newest first would not be a definite order.
    clock_.advance(1s);
    return s;
  };
  add("sess_1", 1, 100, "project", "active", 500);
  add("sess_2", 1, 100, "task", "active", 501);
  add("sess_3", 1, 101, "task", "closed", 500);
  add("sess_4", 2, 100, "task", "active", 500);
  // Would match several of the cases below if it were live, so its absence there shows that
  // deleted rows are filtered out.
  auto deleted = add("sess_5", 1, 100, "task", "active", 500);
  ASSERT_TRUE(delete_session(ctx_, db_, unscoped, deleted.id));

  // Project 500 is bound to assistant 77 in organisation 1; project 501 only in organisation 2.
  auto bind = [&](std::uint64_t org, std::uint64_t project, std::uint64_t assistant) {
    types::Resource r;
    r.org_id = org;
    r.type = "project";
    r.biz_id = project;
    ASSERT_TRUE(sql::create(ctx_, db_, r));
    types::ResourceBinding b;
    b.org_id = org;
    // A binding refers to the resource row rather than to the project, so the resource is created
    // first to obtain its id. The project is reached through biz_id.
    b.resource_id = r.id;
    b.assistant_id = assistant;
    b.role = "member";
    ASSERT_TRUE(sql::create(ctx_, db_, b));
  };
  bind(1, 500, 77);
  // sess_2 belongs to organisation 1 and project 501, so the assistant case leaves it out only if
  // the organisation of the binding is compared too.
  bind(2, 501, 77);

  std::vector<std::string> warnings;
  // Collects the warnings of all the cases, to be compared once after the loop.
  set_warn_sink([&](const platform::Context&, const std::string& m) { warnings.push_back(m); });

  using F = types::Filter;
  // One list call and its expected public ids, in order.
  struct Case {
    const char* what;
    Scope caller;
    std::vector<F> filters;
    std::vector<std::string> want;
    std::int64_t want_total = -1;  // -1: want.size()
    // In the "order entries" case sess_1 and sess_3 share project 500 and are ordered by creation
    // time, and sess_2 with project 501 comes last.
    std::vector<std::string> order = {};
    // Organisation 1 lists sess_3, sess_2, sess_1. Offset 1 with limit 1 gives sess_2, and offset
    // 2 gives sess_1, while the total stays 3 because it counts matches before paging.
    std::int64_t offset = 0, limit = 0;
    bool list_all = false;
  } cases[] = {
      {"organisation and uin", {1, 100}, {}, {"sess_2", "sess_1"}},
      {"organisation only", {1, 0}, {}, {"sess_3", "sess_2", "sess_1"}},
      {"no scope", {}, {}, {"sess_4", "sess_3", "sess_2", "sess_1"}},
      {"type uses the first value", {1, 0}, {F{"type", {"task", "project"}}}, {"sess_3", "sess_2"}},
      {"status", {1, 0}, {F{"status", {"closed"}}}, {"sess_3"}},
      {"keyword in title", {}, {F{"keyword", {"of sess_4"}}}, {"sess_4"}},
      {"keyword in public id", {}, {F{"keyword", {"ss_2"}}}, {"sess_2"}},
      {"filters without values add nothing", {1, 100}, {F{"type", {}}, F{"keyword", {}}}, {"sess_2", "sess_1"}},
      {"assistant's projects in the caller's organisation", {1, 0}, {F{"assistant_id", {"77"}}},
       {"sess_3", "sess_1"}},
      {"assistant without bindings", {1, 0}, {F{"assistant_id", {"78"}}}, {}},
      {"empty assistant value", {1, 100}, {F{"assistant_id", {""}}}, {"sess_2", "sess_1"}},
      {"unknown field is skipped", {1, 100}, {F{"owner", {"x"}}}, {"sess_2", "sess_1"}},
      {"order entries", {1, 0}, {}, {"sess_1", "sess_3", "sess_2"}, -1, {"project_id asc", "created_at"}},
      {"offset and limit", {1, 0}, {}, {"sess_2"}, 3, {}, 1, 1},
      {"list all reads from the offset", {1, 0}, {}, {"sess_1"}, 3, {}, 2, 1, true},
  };
  for (const auto& c : cases) {
    PageQuery q;
    q.filters = c.filters;
    q.order_by = c.order;
    q.offset = c.offset;
    q.limit = c.limit;
    q.list_all = c.list_all;
    auto got = list_sessions(ctx_, db_, c.caller.org_id, c.caller.uin, q);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    std::vector<std::string> ids;
    for (const auto& s : got->rows) ids.push_back(s.public_id);
    EXPECT_EQ(ids, c.want) << c.what;
    EXPECT_EQ(got->total, c.want_total < 0 ? static_cast<std::int64_t>(c.want.size()) : c.want_total) << c.what;
  }
  // Exactly one warning over all the cases: filters with no values or an empty value are ignored
  // silently, and only the unknown field is reported.
  EXPECT_EQ(warnings, std::vector<std::string>{"[session][ListSessions] invalid filter field: owner"});
  // The sink refers to the local vector, so it must be removed before the vector goes out of
  // scope.
  set_warn_sink(nullptr);

  // Order entries name declared columns only; values never become statement text.
  for (std::string bad : {"title; DROP TABLE tovrin_session", "nosuch", "title sideways", "(select 1)"}) {
    PageQuery q;
    q.order_by = {bad};
    auto got = list_sessions(ctx_, db_, 0, 0, q);
    ASSERT_FALSE(got) << bad;
    // The whole entry is quoted back, and the call fails instead of falling back to the default
    // order.
    EXPECT_EQ(got.error().message(), "invalid order entry \"" + bad + "\"");
  }
  PageQuery q;
  // A leading digit is not enough: the entire value must parse as a number. The empty value in the
  // table above is ignored instead.
  q.filters = {F{"assistant_id", {"7x"}}};
  auto bad_id = list_sessions(ctx_, db_, 1, 0, q);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "invalid assistant_id filter value \"7x\"");
}

TEST_P(SessionDaoIntegration, MessagesPagesRangesAndSequences) {
  auto s = created("sess_a", 1, 10);
  auto other = created("sess_b", 1, 11);
  const TimePoint t0 = now_;
  auto m1 = message(s.id, 1, "user", "complete", t0);
  auto m2 = message(s.id, 2, "assistant", "", t0 + 1s);
  auto m3 = message(s.id, 3, "user", "pending", t0 + 2s);
  auto m4 = message(s.id, 4, "user", "processing", t0 + 3s);
  auto m5 = message(s.id, 5, "system", "pending", t0 + 4s);
  // Pending, from a user and newer than the rest, so it would turn up in the reads below if one of
  // them forgot to restrict the session.
  message(other.id, 1, "user", "pending", t0 + 5s);
  m2.assistant_id = 0;
  // Set by a direct statement because the message helper has no parameter for the assistant.
  ASSERT_TRUE(db_.exec(ctx_, "UPDATE tovrin_session_message SET assistant_id = 9 WHERE id = ?", {m2.id}));
  EXPECT_EQ(m2.status, "");  // left to the column's default

  // Pages start at 1 and page 0 reads as page 1. Page 3 of 2 skips four messages and returns the
  // fifth. A per_page of 0 returns no rows and -1 returns them all, whatever the page; the total
  // is 5 throughout.
  struct PageCase {
    std::int64_t page, per_page;
    std::vector<std::int64_t> want;
  } pages[] = {{1, 2, {1, 2}}, {3, 2, {5}}, {2, 2, {3, 4}}, {0, 2, {1, 2}}, {1, 0, {}}, {2, -1, {1, 2, 3, 4, 5}}};
  for (const auto& c : pages) {
    auto got = get_session_messages(ctx_, db_, s.id, c.page, c.per_page);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(seqs(got->rows), c.want) << "page " << c.page << " per " << c.per_page;
    EXPECT_EQ(got->total, 5);
  }
  auto stored_m2 = get_message_by_id(ctx_, db_, m2.id);
  ASSERT_TRUE(stored_m2 && *stored_m2);
  // The default exists only in the row: the insert did not copy it back into m2, whose status is
  // still empty.
  EXPECT_EQ((*stored_m2)->status, "complete");

  // Asked for as 4 then 1, but returned in sequence order; the unknown id is ignored.
  std::vector<std::uint64_t> ids = {m4.id, m1.id, 999};
  auto by_ids = get_session_messages_by_ids(ctx_, db_, s.id, ids);
  ASSERT_TRUE(by_ids);
  EXPECT_EQ(seqs(*by_ids), (std::vector<std::int64_t>{1, 4}));
  auto no_ids = get_session_messages_by_ids(ctx_, db_, s.id, {});
  ASSERT_TRUE(no_ids && no_ids->empty());

  // Open user messages updated at or after the time, newest first.
  auto open = get_recent_processing_user_messages(ctx_, db_, s.id, t0 + 2s);
  ASSERT_TRUE(open);
  // Message 3 lies exactly on the bound and is included. Message 5 is pending as well, but comes
  // from the system role.
  EXPECT_EQ(seqs(*open), (std::vector<std::int64_t>{4, 3}));
  // User and assistant messages created strictly after the window start.
  auto range = get_session_messages_in_range(ctx_, db_, s.id, t0 + 1s);
  ASSERT_TRUE(range);
  // Message 2 was created exactly at the bound and is left out; message 5 is left out for its
  // role.
  EXPECT_EQ(seqs(*range), (std::vector<std::int64_t>{3, 4}));
  // The run command's window: the same rows with the fields it reads.
  auto window = get_session_window_messages(ctx_, db_, s.id, t0 + 1s);
  ASSERT_TRUE(window) << window.error().message();
  // Stops the test on a mismatch, so the loop below can index both lists with one counter.
  ASSERT_EQ(seqs(*window), seqs(*range));
  for (std::size_t i = 0; i < window->size(); ++i) {
    const auto &w = (*window)[i], &r = (*range)[i];
    EXPECT_EQ(std::tie(w.id, w.role, w.content, w.sender_uin, w.sender_name),
              std::tie(r.id, r.role, r.content, r.sender_uin, r.sender_name));
  }

  // Only message 2 was given assistant 9, so its creation time is the answer there. No match
  // yields nullopt, not an error.
  struct LastCase {
    std::uint64_t assistant;
    std::optional<TimePoint> want;
  } lasts[] = {{9, t0 + 1s}, {0, std::nullopt}, {8, std::nullopt}};
  for (const auto& c : lasts) {
    auto got = get_last_assistant_message_created_at(ctx_, db_, s.id, c.assistant);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.assistant;
  }

  // Sequences: one past the highest message ever stored (deleted ones count: their outbox task
  // ids stay), inside the posting transaction only.
  for (auto outside : {get_next_sequence(ctx_, db_, s.id), get_next_sequence_locked(ctx_, db_, s.id)}) {
    // Both calls were given the plain database handle. A row lock ends with its transaction, so a
    // number read outside one could be handed out again before its message is stored.
    ASSERT_FALSE(outside);
    EXPECT_TRUE(platform::is(outside.error(), ErrSequenceOutsideTransaction));
  }
  // Reads the next number inside a transaction but stores no message, so repeated calls do not use
  // numbers up. It returns -1 if the read fails.
  auto next_in = [&](std::uint64_t session_id) {
    std::int64_t seq = -1;
    EXPECT_TRUE(db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
      auto n = get_next_sequence(ctx_, tx, session_id);
      if (!n) return platform::fail(n.error());
      seq = *n;
      return {};
    }));
    return seq;
  };
  EXPECT_EQ(next_in(s.id), 6);
  ASSERT_TRUE(delete_message(ctx_, db_, m5.id));
  EXPECT_EQ(next_in(s.id), 6);
  // A session that does not exist has no messages, so numbering begins at 1 and no error is
  // raised.
  EXPECT_EQ(next_in(12345), 1);
  ASSERT_TRUE(clear_session_messages(ctx_, db_, s.id));
  // Clearing hides all five messages, yet the highest stored sequence is still 5.
  EXPECT_EQ(next_in(s.id), 6);
  auto cleared = get_session_messages(ctx_, db_, s.id, 1, 10);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->total, 0);
  EXPECT_EQ(next_in(other.id), 2);
}

TEST_P(SessionDaoIntegration, ResourceBatchesAndWorkbenchContext) {
  // Each record gets its own resource_id and seq; the remaining fields are the same throughout.
  std::vector<MessageResource> resources(450);
  for (std::size_t i = 0; i < resources.size(); ++i) {
    auto& r = resources[i];
    r.resource_id = "skill_" + std::to_string(i);
    r.message_id = 1;
    r.session_id = 2;
    r.resource_type = "skill";
    r.resource_key = "k";
    r.resource_name = "n";
    r.invoke_type = "slash_command";
    r.seq = static_cast<std::int64_t>(i);
  }
  ASSERT_TRUE(batch_create_message_resources(ctx_, db_, resources));
  // An empty batch succeeds and adds nothing, as the count of 450 below confirms.
  ASSERT_TRUE(batch_create_message_resources(ctx_, db_, {}));
  // A set drops duplicates, so 450 entries without a 0 mean that every record got its own id
  // written back.
  std::set<std::uint64_t> ids;
  for (const auto& r : resources) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 450u);
  EXPECT_EQ(ids.count(0), 0u);
  auto n = sql::count<MessageResource>(ctx_, db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 450);

  WorkbenchRecentContext c;
  c.org_id = 1;
  c.uin = 100;
  c.project_id = 5;
  c.task_id = 6;
  c.used_at = now_;
  ASSERT_TRUE(upsert_workbench_recent_context(ctx_, db_, c));
  const auto id = c.id;

  clock_.advance(1min);
  // Same organisation and user but no id and no task, so the save must find the existing row by
  // that pair and clear its task instead of keeping 6.
  WorkbenchRecentContext next;
  next.org_id = 1;
  next.uin = 100;
  next.project_id = 7;
  next.used_at = now_ + 1min;
  ASSERT_TRUE(upsert_workbench_recent_context(ctx_, db_, next));
  EXPECT_EQ(next.id, id);
  auto got = get_workbench_recent_context(ctx_, db_, 1, 100);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->project_id, 7u);
  EXPECT_FALSE((*got)->task_id);
  EXPECT_EQ((*got)->used_at, now_ + 1min);
  EXPECT_EQ((*got)->updated_at, clock_.now());

  // A deleted context is never brought back by a later save: it takes the values, stays deleted.
  ASSERT_TRUE(db_.exec(ctx_, "UPDATE tovrin_workbench_recent_context SET deleted_at = ? WHERE id = ?", {now_, id}));
  next.project_id = 8;
  ASSERT_TRUE(upsert_workbench_recent_context(ctx_, db_, next));
  auto hidden = get_workbench_recent_context(ctx_, db_, 1, 100);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  // Read by a direct statement, because the lookup above hides the deleted row.
  auto row = db_.query_row(ctx_, "SELECT project_id FROM tovrin_workbench_recent_context WHERE id = ?", {id});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->get<std::uint64_t>(0).value(), 8u);
  auto none = get_workbench_recent_context(ctx_, db_, 1, 101);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Every other writer takes the lock through its session look-up, as a run's reply does.
TEST_P(SessionDaoIntegration, ConcurrentPostsToOneSessionGetDistinctSequences) {
  auto s = created("sess_a", 1, 10);
  // One thread and one transaction per post. Even numbers post as a user request would, odd ones
  // as a reply.
  constexpr int kPosts = 100;
  std::mutex mu;
  std::vector<std::int64_t> got;
  std::atomic<int> failures{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < kPosts; ++i) {
    // Everything is captured by reference except reply, which is computed per thread because i
    // changes while the threads run.
    posts.emplace_back([&, reply = i % 2 == 1] {
      auto st = db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
        if (reply) {
          // A reply locks the session row in its look-up, and get_next_sequence_locked relies on
          // that lock being held. The other branch calls get_next_sequence without a look-up, and
          // the two kinds must still exclude each other.
          auto locked = lock_session_by_public_id(ctx_, tx, unscoped, s.public_id);
          if (!locked) return platform::fail(locked.error());
          if (!*locked || (*locked)->id != s.id) return platform::fail("session not found");
        }
        auto seq = reply ? get_next_sequence_locked(ctx_, tx, s.id) : get_next_sequence(ctx_, tx, s.id);
        if (!seq) return platform::fail(seq.error());
        SessionMessage m;
        m.session_id = s.id;
        m.role = "user";
        m.content = "hi";
        m.sequence = *seq;
        if (auto st = create_message(ctx_, tx, m); !st) return st;
        // In the same transaction as the message, so the counter and the stored messages are
        // committed or dropped together.
        if (auto st = increment_message_count(ctx_, tx, unscoped, s.id); !st) return st;
        std::lock_guard lock(mu);
        // Recorded before the transaction commits, so the list can be trusted only once failures
        // is known to be zero.
        got.push_back(*seq);
        return {};
      });
      if (!st) ++failures;
    });
  }
  // After the joins no other thread touches got, so it is read below without the mutex.
  for (auto& t : posts) t.join();
  ASSERT_EQ(failures.load(), 0);
  std::sort(got.begin(), got.end());
  std::vector<std::int64_t> want(kPosts);
  // Expects exactly 1 to 100, which rules out gaps as well as duplicates.
  for (int i = 0; i < kPosts; ++i) want[i] = i + 1;
  EXPECT_EQ(got, want);
  // Would be lower than 100 if two transactions had overwritten each other's increment.
  EXPECT_EQ(stored(s.id).message_count, kPosts);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SessionDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
