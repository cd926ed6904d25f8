/*
 * Checks the condition builder and the generic accessor, using departments as the sample record.
 * The builder test needs no database: it compares the generated text, arguments and paging with
 * expected strings. The integration tests run once for each dialect and cover ordering, paging,
 * counting, soft deletion and whole-record saves. They also stage a delete that races with a save,
 * to prove that a stale record cannot bring its row back.
 */
#include "infra/db/generic_dao.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "infra/db/test_support.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {
namespace {

using types::Department;

// Renders a bound value so that arguments can be compared as text. Quotes mark text values, so the
// number 5 and the string '5' look different, and kinds that these tests do not use become "?".
std::string arg_text(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Value::Kind::null:
      return "NULL";
    case sql::Value::Kind::int64:
      return std::to_string(v.as_int64());
    case sql::Value::Kind::text:
      return "'" + v.as_string() + "'";
    case sql::Value::Kind::list: {
      std::string out = "[";
      // The output starts as "[", so a size above 1 means that an item is already there and a
      // comma is due: 6 and 7 give [6,7].
      for (const auto& item : v.as_list()) out += (out.size() > 1 ? "," : "") + arg_text(item);
      return out + "]";
    }
    default:
      return "?";
  }
}

// A condition without a BaseCond.
struct NameCond {
  std::string name;
  void build_condition(CondQuery& q) const { q.where({"name", Op::eq, name}); }
};

// Each case lists what the builder should produce from one BaseCond. Most set is_delete to keep
// the live-row term out of the expected text. The injection cases show the two defences: a hostile
// value stays an argument, and a hostile column name becomes an error.
TEST(CondQueryTest, BaseCondTermsOrderAndPaging) {
  const std::string t = "\"tovrin_department\".";
  struct Case {
    const char* what;
    BaseCond cond;
    std::string where;
    std::string args;
    std::string order = "";
    std::int64_t offset = 0, limit = 0;
    std::string err = "";
  } cases[] = {
      {"empty: live rows only", {}, t + "\"deleted_at\" IS NULL", ""},
      {"is_delete drops the live test", {.is_delete = true}, "", ""},
      {"id and ids are both ANDed",
       {.id = 5, .ids = {6, 7}},
       t + "\"id\" = ? AND " + t + "\"id\" IN (?) AND " + t + "\"deleted_at\" IS NULL",
       "5 [6,7]"},
      {"exact filter without values matches nothing",
       {.is_delete = true, .filters = {{"name", {}, true}}},
       t + "\"name\" IN (?)",
       "[]"},
      {"like takes the first value only",
       {.is_delete = true, .filters = {{"name", {"ab", "cd"}, false}}},
       t + "\"name\" LIKE ?",
       "'%ab%'"},
      {"like without values adds nothing", {.is_delete = true, .filters = {{"name", {}, false}}}, "", ""},
      {"values stay parameters",
       {.is_delete = true, .filters = {{"name", {"x' OR '1'='1"}, true}}},
       t + "\"name\" IN (?)",
       "['x' OR '1'='1']"},
      {"or alternatives, empty ones skipped",
       {.is_delete = true,
        .or_conditions = {{{{"sort", Op::eq, 1}}},
                          {},
                          {{{"org_id", Op::eq, 2}, {"parent_id", Op::gt, 3}}}}},
       "(" + t + "\"sort\" = ? OR (" + t + "\"org_id\" = ? AND " + t + "\"parent_id\" > ?))",
       "1 2 3"},
      {"only empty alternatives add nothing", {.is_delete = true, .or_conditions = {{}, {}}}, "", ""},
      {"order and page 3 of 10",
       {.is_delete = true, .page = 3, .page_size = 10, .order_by = {asc("sort"), desc("id")}},
       "",
       "",
       t + "\"sort\" ASC," + t + "\"id\" DESC",
       20,
       10},
      {"page without size is no paging", {.is_delete = true, .page = 3}, "", ""},
      {"unknown filter field", {.filters = {{"name; DROP TABLE x", {"a"}, true}}}, "", "", "", 0, 0,
       R"(unknown column "name; DROP TABLE x" of tovrin_department)"},
      {"unknown order column", {.order_by = {asc("sort DESC, (SELECT 1)")}}, "", "", "", 0, 0,
       R"x(unknown column "sort DESC, (SELECT 1)" of tovrin_department)x"},
      {"unknown column inside an alternative", {.or_conditions = {{{{"nope", Op::eq, 1}}}}}, "", "", "", 0, 0,
       R"(unknown column "nope" of tovrin_department)"},
  };
  for (const auto& c : cases) {
    CondQuery q(sql::Dialect::postgres, Department::table().def());
    c.cond.build_condition(q);
    // Cases that expect an error stop here, because the query text has no meaning once a column
    // was refused.
    if (!c.err.empty()) {
      ASSERT_TRUE(q.error()) << c.what;
      EXPECT_EQ(q.error()->message(), c.err) << c.what;
      continue;
    }
    ASSERT_FALSE(q.error()) << c.what << ": " << q.error()->message();
    sql::Query got = q.query(true);
    EXPECT_EQ(got.where, c.where) << c.what;
    std::string args;
    for (const auto& a : got.args) args += (args.empty() ? "" : " ") + arg_text(a);
    EXPECT_EQ(args, c.args) << c.what;
    EXPECT_EQ(got.order, c.order) << c.what;
    EXPECT_EQ(got.offset, c.offset) << c.what;
    EXPECT_EQ(got.limit, c.limit) << c.what;
    // The same builder is asked again without order and paging. The terms must be unchanged, so
    // that a count covers every page.
    sql::Query counted = q.query(false);
    EXPECT_EQ(counted.where, c.where) << c.what;
    EXPECT_TRUE(counted.order.empty() && counted.limit == 0 && counted.offset == 0) << c.what;
  }
}

class GenericDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("generic_dao");
    migrate<Department>();
    dao_ = GenericDao<Department>(db_);
  }

  // Departments d0..d(n-1) of organisation 7 with sort = i % 3.
  std::vector<Department> seed(int n) {
    std::vector<Department> out;
    for (int i = 0; i < n; ++i) {
      Department d;
      d.name = "d" + std::to_string(i);
      d.org_id = 7;
      d.sort = static_cast<std::uint64_t>(i % 3);
      EXPECT_TRUE(dao_.insert(ctx_, d));
      out.push_back(d);
    }
    return out;
  }

  // Starts on an empty handle because the database does not exist yet when the fixture is
  // constructed; SetUp replaces it before a test uses it.
  GenericDao<Department> dao_{sql::Db()};
};

TEST_P(GenericDaoIntegration, ReadsOrderPageAndSeeLiveRowsOnly) {
  auto ds = seed(25);
  ASSERT_TRUE(dao_.remove(ctx_, ds[0].id));  // sort 0, lowest id

  // The lowest sort, ties broken by the lowest id; a deleted row never shows, whatever
  // is_delete says.
  for (bool is_delete : {false, true}) {
    auto got = dao_.get_by_cond(ctx_, BaseCond{.is_delete = is_delete, .order_by = {asc("sort")}});
    ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message());
    // The rows with sort 0 are d0, d3, d6 and so on. d0 is deleted, so the tie between the others
    // goes to d3, which was inserted first.
    EXPECT_EQ((*got)->name, "d3");
  }

  // Page 3 of 10 over 24 live rows by id.
  BaseCond paged{.page = 3, .page_size = 10, .order_by = {asc("id")}};
  auto page = dao_.page_by_cond(ctx_, paged);
  ASSERT_TRUE(page) << page.error().message();
  // 25 rows less the deleted d0 leave d1 to d24. Page 3 skips 20 of them and holds the last four,
  // d21 to d24, while the total still covers all pages.
  EXPECT_EQ(page->total, 24);
  ASSERT_EQ(page->rows.size(), 4u);
  EXPECT_EQ(page->rows.front().name, "d21");
  // A single read honours the page offset too, so it returns the first row of page 3 and not the
  // first row of the table.
  auto first_of_page = dao_.get_by_cond(ctx_, paged);
  ASSERT_TRUE(first_of_page && *first_of_page);
  EXPECT_EQ((*first_of_page)->name, "d21");
  // A page size alone has no effect: page 0 turns paging off, so all 24 rows come back instead of
  // 10.
  auto all = dao_.list_by_cond(ctx_, BaseCond{.page = 0, .page_size = 10});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 24u);

  // Filter values are bound as text and read as the column's type.
  auto by_org = dao_.count_by_cond(ctx_, BaseCond{.filters = {{"org_id", {"7", "8"}, true}}});
  ASSERT_TRUE(by_org) << by_org.error().message();
  EXPECT_EQ(*by_org, 24);
  auto like = dao_.list_by_cond(ctx_, BaseCond{.order_by = {asc("id")}, .filters = {{"name", {"d2"}, false}}});
  ASSERT_TRUE(like);
  ASSERT_EQ(like->size(), 6u);  // d2, d20..d24
  EXPECT_EQ(like->front().name, "d2");

  // The id and the id list are joined by AND and have no id in common, so nothing matches. The
  // empty page must come back as a success.
  auto none = dao_.page_by_cond(ctx_, BaseCond{.id = ds[5].id, .ids = {ds[6].id, ds[7].id}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->rows.empty());
  // No match is a successful result that holds an empty optional, so the two checks look at
  // different levels.
  auto missing = dao_.get_by_cond(ctx_, NameCond{"zzz"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The bad name fails the whole call instead of being ignored, which would have listed every live
  // row. The message carries the accessor's own prefix in front of the builder's.
  auto bad = dao_.list_by_cond(ctx_, BaseCond{.filters = {{"nope", {"1"}, true}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(generic dao ListByCond: unknown column "nope" of tovrin_department)");
}

TEST_P(GenericDaoIntegration, CountsFollowTheConditionsLiveTest) {
  auto ds = seed(3);
  ASSERT_TRUE(dao_.remove(ctx_, ds[0].id));
  ASSERT_TRUE(dao_.remove(ctx_, ds[0].id));    // already deleted: no error
  ASSERT_TRUE(dao_.remove(ctx_, 999999));      // missing: no error
  // Each count is stored as a function, so it runs inside the loop, under its own label. One of
  // the three rows is deleted: the deleted d0 alone gives 1, the live rows 2, and all rows 3. Page
  // 2 of size 1 still counts 2.
  struct Case {
    const char* what;
    std::function<Result<std::int64_t>()> count;
    std::int64_t want;
  } cases[] = {
      {"without a BaseCond deleted rows count",
       [&] { return dao_.count_by_cond(ctx_, NameCond{"d0"}); }, 1},
      {"an empty BaseCond leaves them out", [&] { return dao_.count_by_cond(ctx_, BaseCond{}); }, 2},
      {"is_delete counts them", [&] { return dao_.count_by_cond(ctx_, BaseCond{.is_delete = true}); }, 3},
      {"paging never limits a count",
       [&] { return dao_.count_by_cond(ctx_, BaseCond{.page = 2, .page_size = 1}); }, 2},
  };
  for (const auto& c : cases) {
    auto n = c.count();
    ASSERT_TRUE(n) << c.what << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.what;
  }
}

TEST_P(GenericDaoIntegration, UpdateSavesWholeRecordsAndNeverRevives) {
  Department d;
  d.name = "root";
  d.org_id = 7;
  d.sort = 4;
  ASSERT_TRUE(dao_.update(ctx_, d));  // id 0 inserts
  ASSERT_NE(d.id, 0u);

  // The clock moves on so that the updated_at check below can tell the time of this save from the
  // time of the insert.
  clock_.advance(std::chrono::hours(1));
  d.sort = 0;  // zero values are written too
  d.parent_ids = {1, 2};
  ASSERT_TRUE(dao_.update(ctx_, d));
  auto got = dao_.get_by_cond(ctx_, BaseCond{.id = d.id});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->sort, 0u);
  EXPECT_EQ((*got)->parent_ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ((*got)->updated_at, clock_.now());

  // Another request deletes the row while this one still holds the record: the save must not
  // bring it back. The delete's transaction is still open when the save starts.
  auto tx = db_.begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(dao_.with_tx(tx->db()).remove(ctx_, d.id));
  std::optional<Status> saved;
  d.name = "stale";
  // The save needs its own thread because on PostgreSQL it blocks until the delete commits. On
  // this thread it would wait for a commit that could never be reached.
  std::thread saver([&] { saved = dao_.update(ctx_, d); });
  if (pg()) {
    // Wait until the save is blocked on the deleting transaction's row lock.
    while (true) {
      // A lock request that is not granted shows that the save is waiting. Committing earlier
      // could let the delete finish before the save begins, and the race would go untested.
      auto n = db_.query_row(ctx_, "SELECT count(*) FROM pg_locks WHERE NOT granted");
      ASSERT_TRUE(n);
      if (*n->get<std::int64_t>(0) > 0) break;
      std::this_thread::yield();
    }
  }
  // The commit has to come before the join, since it is what releases the waiting save.
  ASSERT_TRUE(tx->commit());
  saver.join();
  ASSERT_TRUE(saved);
  ASSERT_FALSE(*saved);
  EXPECT_TRUE(platform::is(saved->error(), ErrRecordDeleted)) << saved->error().message();
  // Two counts tell the whole outcome. No live row exists, so the save revived nothing. One row is
  // still named "root" when deleted rows are counted, so the name "stale" was not written either.
  auto after = dao_.count_by_cond(ctx_, BaseCond{});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0);
  auto kept = dao_.count_by_cond(ctx_, NameCond{"root"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 1);

  // A record whose id no row holds is inserted with that id.
  Department other;
  // The id lies beyond the ones handed out so far, so the save finds neither a live nor a deleted
  // row and has to insert.
  other.id = d.id + 50;
  other.name = "other";
  ASSERT_TRUE(dao_.update(ctx_, other));
  auto found = dao_.get_by_cond(ctx_, BaseCond{.id = d.id + 50});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "other");

  // Unique violations come back recognisable through the accessor.
  Department dup;
  // Only the name is set, as in the record before, and the id is left for the database to assign.
  // The expected clash is thus with the stored "other" row and not over a chosen id.
  dup.name = "other";
  auto ins = dao_.insert(ctx_, dup);
  ASSERT_FALSE(ins);
  // The driver's error must stay recognisable after passing through the accessor, so that callers
  // can tell a duplicate from other failures.
  EXPECT_TRUE(sql::is_unique_violation(ins.error()));
}

INSTANTIATE_TEST_SUITE_P(Dialects, GenericDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
