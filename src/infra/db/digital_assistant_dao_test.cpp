/*
 * Runs the assistant, prompt context, template and worker deployment functions against a migrated
 * database, once for each SQL dialect listed at the end. The fixture opens the database, records
 * logged warnings and offers helpers that insert rows and then move a test clock forward, so that
 * rows get distinct times and time orders can be checked. Each test builds its own rows first and
 * compares results mostly by name, in order. Later steps in a test often rely on earlier ones,
 * such as a soft delete or a counter increment, so moving a step can change what the following
 * checks see.
 */
#include "infra/db/digital_assistant_dao.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "infra/db/ai_teammate_template_dao.hpp"
#include "infra/db/log.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/model.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using types::DigitalAssistant;
using types::PageQuery;
using types::WorkerDeployment;

class AssistantDaoIntegration : public test::DaoTest {
 protected:
  void SetUp() override {
    open_db("assistant_dao");
    MigrationOptions options;
    // The migrations get the fixture's own clock rather than the system time.
    options.clock = &clock_;
    auto st = run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
    // The sink captures `this`, so it must not outlive the fixture; TearDown takes it out again.
    set_warn_sink([this](const platform::Context&, const std::string& m) {
      std::lock_guard lk(mu_);
      warnings_.push_back(m);
    });
  }
  void TearDown() override { set_warn_sink(nullptr); }

  // The defaults describe an assistant that everybody may see: public, active, owned by member 3.
  // The returned record carries the id given by the insert, which later steps use.
  DigitalAssistant assistant(std::uint64_t org, std::string name, std::string visibility = "public",
                             std::string status = "active", std::uint64_t owner = 3) {
    DigitalAssistant a;
    // Built before `name` is moved from below. The organisation is part of it, so "Alpha" in
    // organisation 1 gets "assistant_Alpha1" and does not collide with the same name in another
    // organisation.
    a.public_id = "assistant_" + name + std::to_string(org);
    a.org_id = org;
    a.owner_id = owner;
    a.name = std::move(name);
    a.visibility = std::move(visibility);
    a.status = std::move(status);
    auto st = create_digital_assistant(ctx_, db_, a);
    EXPECT_TRUE(st) << st.error().message();
    // The next row gets a later created_at, which makes "newest first" a fixed order.
    clock_.advance(1s);
    return a;
  }
  template <class T>
  T add(T rec) {
    // `rec` is this function's own copy, so the generated id reaches the caller only through the
    // return value.
    auto st = sql::create(ctx_, db_, rec);
    EXPECT_TRUE(st) << st.error().message();
    clock_.advance(1s);
    return rec;
  }
  // Writes the two rows that the "viewer_uin" filter looks for: a resource pointing to the
  // assistant by type and biz_id, and a binding of the member to that resource.
  void bind_viewer(const DigitalAssistant& a, std::uint64_t uin) {
    types::Resource r;
    r.org_id = a.org_id;
    r.type = std::string(types::kResourceTypeAssistant);
    r.biz_id = a.id;
    // The resource has to be stored first, and the stored copy taken back, because the binding
    // needs its id.
    r = add(r);
    types::ResourceBinding b;
    b.org_id = a.org_id;
    b.resource_id = r.id;
    b.uin = uin;
    b.role = "viewer";
    add(b);
  }

  // Guards warnings_ while the sink appends to it.
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// Takes the first of name, title and content that the row type has. The order matters for prompt
// blocks, which have both a title and a content and are to be shown by title.
template <class T>
std::vector<std::string> names(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if constexpr (requires { r.name; }) {
      out.push_back(r.name);
    } else if constexpr (requires { r.title; }) {
      out.push_back(r.title);
    } else {
      out.push_back(r.content);
    }
  }
  return out;
}

using Names = std::vector<std::string>;

TEST_P(AssistantDaoIntegration, AssistantsAndTheirListing) {
  DigitalAssistant def = assistant(1, "Default");
  // The helper made "assistant_Default1", which lacks the lower-case default prefix. Only this
  // change makes the listing leave the row out, and the keyword case "Default" below proves it.
  def.public_id = "assistant_default_1";
  ASSERT_TRUE(update_digital_assistant(ctx_, db_, def));
  const DigitalAssistant alpha = assistant(1, "Alpha");
  // Beta is public but inactive and Gamma is active but private, so neither passes the "public and
  // active" rule. When one shows up in a viewer case, ownership or a binding must be the reason.
  const DigitalAssistant beta = assistant(1, "Beta", "public", "inactive", 4);
  DigitalAssistant gamma = assistant(1, "Gamma", "private", "active", 4);
  gamma.system_prompt = "knows finance";
  ASSERT_TRUE(update_digital_assistant(ctx_, db_, gamma));
  assistant(2, "Other");
  const DigitalAssistant gone = assistant(1, "Gone");
  // Gone has the newest created_at in organisation 1, so it would head the listings if deleted
  // rows were read.
  ASSERT_TRUE(delete_digital_assistant(ctx_, db_, unscoped, gone.id));
  bind_viewer(beta, 9);
  bind_viewer(gamma, 10);

  // `limit` 0 leaves the default page size and `total` -1 skips the total check. For viewer 9,
  // Alpha passes as public and active and Beta through its binding, while Gamma is bound to member
  // 10 only. The last case asks for one row and still expects a total of 3, so the total counts
  // all matches and not the page.
  struct Case {
    std::string name;
    std::uint64_t org, uin;
    std::vector<std::pair<std::string, std::string>> filters;
    Names want;
    std::int64_t limit = 0;
    std::int64_t total = -1;
  } cases[] = {
      {"organisation, newest first", 1, 0, {}, {"Gamma", "Beta", "Alpha"}},
      {"owner", 1, 4, {}, {"Gamma", "Beta"}},
      {"every organisation", 0, 0, {}, {"Other", "Gamma", "Beta", "Alpha"}},
      {"keyword in the prompt", 1, 0, {{"keyword", "finance"}}, {"Gamma"}},
      {"keyword in the name", 1, 0, {{"keyword", "lph"}}, {"Alpha"}},
      {"keyword never reaches defaults", 1, 0, {{"keyword", "Default"}}, {}},
      {"status", 1, 0, {{"status", "inactive"}}, {"Beta"}},
      {"owner filter", 1, 0, {{"owner_id", "3"}}, {"Alpha"}},
      {"viewer bound to a public inactive one", 1, 0, {{"viewer_uin", "9"}}, {"Beta", "Alpha"}},
      {"viewer bound to a private one", 1, 0, {{"viewer_uin", "10"}}, {"Gamma", "Alpha"}},
      {"viewer without bindings", 1, 0, {{"viewer_uin", "11"}}, {"Alpha"}},
      {"owner or public: owns a private one", 1, 0, {{"owner_or_public_uin", "4"}}, {"Gamma", "Beta", "Alpha"}},
      {"owner or public: bindings do not count", 1, 0, {{"owner_or_public_uin", "10"}}, {"Alpha"}},
      {"unknown field ignored", 1, 0, {{"bogus", "x"}}, {"Gamma", "Beta", "Alpha"}},
      {"page and total", 1, 0, {}, {"Gamma"}, 1, 3},
  };
  for (const auto& c : cases) {
    PageQuery q;
    q.limit = c.limit;
    for (const auto& [f, v] : c.filters) q.add_filter(f, {v});
    auto got = list_digital_assistant(ctx_, db_, c.org, c.uin, q);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(names(got->rows), c.want) << c.name;
    if (c.total >= 0) {
      EXPECT_EQ(got->total, c.total) << c.name;
    }
  }
  // Exactly one entry: the "bogus" case logs, and none of the known fields used above does.
  EXPECT_EQ(warnings_, Names{"[digital_assistant][ListDigitalAssistant] invalid filter field: bogus"});

  // Lookups see live rows only; a deleted public id is free to the check but not to the index.
  EXPECT_EQ((*get_digital_assistant_by_public_id(ctx_, db_, unscoped, alpha.public_id))->id, alpha.id);
  // The star opens the Result; what is checked is the optional inside, which is empty for a
  // deleted row.
  EXPECT_FALSE(*get_digital_assistant_by_id(ctx_, db_, unscoped, gone.id));
  EXPECT_TRUE(*digital_assistant_public_id_exists(ctx_, db_, unscoped, alpha.public_id, 0));
  // Alpha's own row is excluded, so the check for a record being edited does not report the record
  // itself.
  EXPECT_FALSE(*digital_assistant_public_id_exists(ctx_, db_, unscoped, alpha.public_id, alpha.id));
  EXPECT_FALSE(*digital_assistant_public_id_exists(ctx_, db_, unscoped, gone.public_id, 0));
  DigitalAssistant again = gone;
  // Id 0 makes this a new insert, so the refusal comes from the public id that the deleted row
  // still holds and not from its primary key.
  again.id = 0;
  auto st = create_digital_assistant(ctx_, db_, again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error())) << st.error().message();

  EXPECT_TRUE(*digital_assistant_name_exists(ctx_, db_, 1, "  ALPHA ", 0));
  EXPECT_FALSE(*digital_assistant_name_exists(ctx_, db_, 1, "alpha", alpha.id));
  // Names are compared within one organisation; Alpha belongs to organisation 1.
  EXPECT_FALSE(*digital_assistant_name_exists(ctx_, db_, 2, "alpha", 0));
  EXPECT_FALSE(*digital_assistant_name_exists(ctx_, db_, 1, "gone", 0));

  // One live and one deleted id: the deleted one is left out without an error.
  const std::uint64_t ids[] = {alpha.id, gone.id};
  EXPECT_EQ(names(*get_assistants_by_ids(ctx_, db_, unscoped, ids)), Names{"Alpha"});
  const std::string pubs[] = {beta.public_id, gone.public_id};
  EXPECT_EQ(names(*get_assistants_by_public_ids(ctx_, db_, unscoped, pubs)), Names{"Beta"});
  EXPECT_TRUE(get_assistants_by_ids(ctx_, db_, unscoped, {})->empty());

  // A record read before its row was deleted does not bring the row back.
  DigitalAssistant stale = gone;
  stale.name = "Revived";
  st = update_digital_assistant(ctx_, db_, stale);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), ErrRecordDeleted));
  EXPECT_FALSE(*get_digital_assistant_by_id(ctx_, db_, unscoped, gone.id));
}

// A teammate created without a visibility gets the column's default, in its row and in the
// record, so saving that same record again passes the table's check.
TEST_P(AssistantDaoIntegration, CreatedWithoutVisibilityIsPrivateAndSavesAgain) {
  // The empty argument replaces the helper's "public" default, so create_digital_assistant has to
  // fill the value in.
  DigitalAssistant a = assistant(1, "plain", "");
  EXPECT_EQ(a.visibility, "private");
  a.role_name = "helper";
  auto st = update_digital_assistant(ctx_, db_, a);
  ASSERT_TRUE(st) << st.error().message();
  auto got = get_digital_assistant_by_id(ctx_, db_, unscoped, a.id);
  // Checks two things: the read succeeded, and it found a row.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->visibility, "private");
  EXPECT_EQ((*got)->role_name, "helper");
}

// Checks which blocks and memories are chosen for an assistant and a query text, in which order,
// and how many when the limit is 0.
TEST_P(AssistantDaoIntegration, PromptContext) {
  auto block = [&](std::string type, std::string title, std::int64_t priority, bool enabled = true,
                   std::uint64_t assistant = 1) {
    types::DigitalAssistantPromptBlock b;
    b.assistant_id = assistant;
    b.block_type = std::move(type);
    b.title = std::move(title);
    // Uses b.title because the parameter has already been moved from. The content repeats the
    // title, so a query word in the title is in both.
    b.content = "body of " + b.title;
    b.priority = priority;
    b.enabled = enabled;
    add(b);
  };
  block("identity", "who", 10);
  // Style and boundary share priority 5, so block_type decides: "limits" comes before "tone"
  // although it was inserted later.
  block("style", "tone", 5);
  block("boundary", "limits", 5);
  block("skill", "Quarterly REPORTS", 1);
  block("skill", "gardening", 1);
  // With priority 9 this block would come second if disabled ones were read; the next one belongs
  // to assistant 2 and would tie for first place.
  block("skill", "reports disabled", 9, false);
  block("identity", "someone else", 10, true, 2);

  // "  Reports " is searched as "reports": it finds "Quarterly REPORTS" and drops "gardening",
  // while the three core blocks stay without a match. With limit 2 the match itself, at priority
  // 1, is cut off by "who" and "limits".
  struct BlockCase {
    std::string query;
    int limit;
    Names want;
  } block_cases[] = {
      {"", 0, {"who", "limits", "tone", "Quarterly REPORTS", "gardening"}},
      {"  Reports ", 0, {"who", "limits", "tone", "Quarterly REPORTS"}},
      {"report", 2, {"who", "limits"}},
  };
  for (const auto& c : block_cases) {
    auto got = list_digital_assistant_prompt_blocks(ctx_, db_, unscoped, 1, c.query, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(*got), c.want) << c.query;
  }
  EXPECT_TRUE(list_digital_assistant_prompt_blocks(ctx_, db_, unscoped, 0, "", 0)->empty());

  auto memory = [&](std::string content, double confidence, bool enabled = true) {
    types::DigitalAssistantMemory m;
    m.assistant_id = 1;
    m.memory_type = "fact";
    m.content = std::move(content);
    m.confidence = confidence;
    m.enabled = enabled;
    add(m);
  };
  // The notes get confidences from 0 to 0.5. With the default limit of 5, the top memories are
  // note 5 down to note 1; "Likes TEA" at 0.05 and note 0 at 0 fall outside, so the tea memory can
  // only appear through a keyword match.
  for (int i = 0; i < 6; ++i) memory("note " + std::to_string(i), 0.1 * i);
  memory("Likes TEA", 0.05);
  // The highest confidence of all, so it would lead each list that reads disabled memories.
  memory("tea disabled", 0.99, false);

  // "nothing like it" finds no row in the keyword read and gets the top memories from the second
  // read; the empty text goes straight to that second read.
  struct MemoryCase {
    std::string query;
    Names want;
  } memory_cases[] = {
      {"tea", {"Likes TEA"}},
      {"FACT", {"note 5", "note 4", "note 3", "note 2", "note 1"}},  // the memory type matches
      {"nothing like it", {"note 5", "note 4", "note 3", "note 2", "note 1"}},
      {"", {"note 5", "note 4", "note 3", "note 2", "note 1"}},
  };
  for (const auto& c : memory_cases) {
    auto got = list_relevant_digital_assistant_memories(ctx_, db_, unscoped, 1, c.query, 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(*got), c.want) << c.query;
  }

  types::AssistantPromptTrace trace;
  trace.assistant_id = 1;
  trace.injected_block_ids = {"1", "2"};
  ASSERT_TRUE(create_assistant_prompt_trace(ctx_, db_, trace));
  // The insert writes the generated id back into the record.
  EXPECT_NE(trace.id, 0u);
}

// Checks the order and filters of the template listing, and which fields an upsert over an
// existing code changes or keeps.
TEST_P(AssistantDaoIntegration, Templates) {
  auto tmpl = [](std::string code, std::string name, std::int64_t sort, std::string category = "dev") {
    types::AITeammateTemplate t;
    t.code = std::move(code);
    t.name = std::move(name);
    t.sort_order = sort;
    t.category = std::move(category);
    return t;
  };
  auto writer = tmpl("writer", "Writer", 2, "content");
  writer.avatar = "w.png";
  ASSERT_TRUE(upsert_ai_teammate_template(ctx_, db_, writer));
  auto coder = tmpl("coder", "Coder", 1);
  ASSERT_TRUE(upsert_ai_teammate_template(ctx_, db_, coder));
  auto tester = tmpl("tester", "Tester", 2);
  ASSERT_TRUE(upsert_ai_teammate_template(ctx_, db_, tester));
  // Writer and Tester share sort_order 2. Tester gets one use and Writer two recommendations, so
  // Writer coming first shows that recommendations decide the tie.
  ASSERT_TRUE(increment_ai_teammate_template_use_count(ctx_, db_, tester.id));
  ASSERT_TRUE(increment_ai_teammate_template_recommend_count(ctx_, db_, writer.id));
  ASSERT_TRUE(increment_ai_teammate_template_recommend_count(ctx_, db_, writer.id));

  struct Case {
    std::vector<std::pair<std::string, std::string>> filters;
    Names want;
  } cases[] = {
      {{}, {"Coder", "Writer", "Tester"}},  // sort_order, then recommendations
      {{{"category", "dev"}}, {"Coder", "Tester"}},
      {{{"keyword", "test"}, {"bogus", "x"}}, {"Tester"}},
  };
  for (const auto& c : cases) {
    PageQuery q;
    for (const auto& [f, v] : c.filters) q.add_filter(f, {v});
    auto got = list_ai_teammate_templates(ctx_, db_, q);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(got->rows), c.want);
  }

  // Over an existing template: the stored avatar and counters stay where the record has none.
  clock_.advance(1h);
  // Carries no id, so the existing row is found by its code.
  auto again = tmpl("writer", "Writer 2", 7, "content");
  again.avatar = "new.png";
  ASSERT_TRUE(upsert_ai_teammate_template(ctx_, db_, again));
  auto got = get_ai_teammate_template_by_code(ctx_, db_, "writer");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, writer.id);
  EXPECT_EQ((*got)->name, "Writer 2");
  EXPECT_EQ((*got)->sort_order, 7);
  // The stored avatar wins even though this record brings "new.png"; changing it takes the
  // separate avatar function used below.
  EXPECT_EQ((*got)->avatar, "w.png");
  EXPECT_EQ((*got)->recommend_count, 2);
  EXPECT_EQ((*got)->created_at, writer.created_at);

  // The avatar and counters leave updated_at alone.
  const platform::TimePoint before = (*got)->updated_at;
  // Without this hour, a write that wrongly touched updated_at could store the same time and go
  // unnoticed.
  clock_.advance(1h);
  ASSERT_TRUE(update_ai_teammate_template_avatar_by_code(ctx_, db_, "writer", "x.png"));
  ASSERT_TRUE(increment_ai_teammate_template_use_count(ctx_, db_, writer.id));
  got = get_ai_teammate_template_by_id(ctx_, db_, writer.id);
  EXPECT_EQ((*got)->avatar, "x.png");
  // Writer's first use; the earlier use was counted for Tester.
  EXPECT_EQ((*got)->use_count, 1);
  EXPECT_EQ((*got)->updated_at, before);
}

// Follows worker numbers and deployments from an empty organisation through creation, status marks
// and deletion.
TEST_P(AssistantDaoIntegration, WorkerDeployments) {
  // With no deployments, numbering starts at 1, and an assistant id of 0 stands for "none".
  EXPECT_EQ(*next_worker_id(ctx_, db_, 1), 1u);
  EXPECT_EQ(*get_default_assistant_id_by_org(ctx_, db_, 1), 0u);

  const DigitalAssistant a = assistant(1, "A");
  const DigitalAssistant b = assistant(1, "B");
  auto deploy = [&](const DigitalAssistant& as, std::uint64_t worker, std::string status) {
    WorkerDeployment d;
    d.public_id = "wrk_" + as.name;
    d.org_id = as.org_id;
    d.digital_assistant_id = as.id;
    d.worker_id = worker;
    d.deployment_name = "worker-" + as.name;
    d.status = std::move(status);
    return add(d);
  };
  const WorkerDeployment da = deploy(a, 1, "ready");
  // Here `db` is B's deployment record, not the database handle, which is `db_`. A already holds
  // number 1, so B gets 2.
  WorkerDeployment db = deploy(b, *next_worker_id(ctx_, db_, 1), "");
  EXPECT_EQ(db.worker_id, 2u);
  EXPECT_EQ(*get_default_assistant_id_by_org(ctx_, db_, 1), a.id);
  EXPECT_EQ((*get_worker_deployment_by_org_worker_id(ctx_, db_, 1, 2))->digital_assistant_id, b.id);
  EXPECT_EQ(*get_worker_id_by_assistant_public_id(ctx_, db_, unscoped, b.public_id), 2u);

  // Same number again: the unique index refuses it.
  const DigitalAssistant c = assistant(1, "C");
  // Public id, assistant and deployment name are all new, which leaves worker number 2 in
  // organisation 1 as the clash with B's deployment.
  WorkerDeployment dup;
  dup.public_id = "wrk_dup";
  dup.org_id = 1;
  dup.digital_assistant_id = c.id;
  dup.worker_id = 2;
  dup.deployment_name = "worker-dup";
  auto st = create_worker_deployment(ctx_, db_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error())) << st.error().message();

  // The marks keep updated_at: the order stays the least recently updated first.
  clock_.advance(1h);
  ASSERT_TRUE(mark_worker_deployment_started(ctx_, db_, unscoped, da.id, "hash"));
  ASSERT_TRUE(mark_worker_deployment_status(ctx_, db_, unscoped, db.id, "failed", "boom"));
  // An empty status list sets no status condition, so both deployments come back.
  auto all = list_worker_deployments_by_statuses(ctx_, db_, unscoped, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // A's deployment was added one second before B's. It stays first because neither mark moved
  // updated_at, although both ran an hour later.
  EXPECT_EQ((*all)[0].id, da.id);
  EXPECT_EQ((*all)[0].status, "provisioning");
  EXPECT_EQ((*all)[0].bootstrap_token_hash, "hash");
  EXPECT_EQ((*all)[0].last_started_at, clock_.now());
  EXPECT_EQ((*all)[0].last_reconciled_at, clock_.now());
  EXPECT_EQ((*all)[0].updated_at, da.updated_at);
  EXPECT_EQ((*all)[1].last_error, "boom");
  const std::string failed[] = {"failed"};
  auto some = list_worker_deployments_by_statuses(ctx_, db_, unscoped, failed);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].id, db.id);

  // A deleted deployment: no longer counted or found, and not revived by a stale save.
  ASSERT_TRUE(sql::remove<WorkerDeployment>(ctx_, db_, sql::where("id = ?", {db.id})));
  // Only number 1 is left on a live row, so 2 is offered again.
  EXPECT_EQ(*next_worker_id(ctx_, db_, 1), 2u);
  db.status = "ready";
  st = update_worker_deployment(ctx_, db_, db);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), ErrRecordDeleted));

  // One case for each step that can fail: no public id given, no such assistant, and an assistant
  // without a live deployment. The last one depends on B's deployment having been removed above.
  struct ErrCase {
    std::string public_id, want;
  } errs[] = {
      {"", "publicID is empty"},
      {"assistant_nobody", "digital assistant not found: assistant_nobody"},
      {b.public_id, "worker deployment not found for assistant: " + b.public_id},
  };
  for (const auto& e : errs) {
    auto got = get_worker_id_by_assistant_public_id(ctx_, db_, unscoped, e.public_id);
    ASSERT_FALSE(got) << e.public_id;
    EXPECT_EQ(got.error().message(), e.want);
  }
}

// Each test above runs once on PostgreSQL and once on SQLite, so expected orders and matches have
// to hold on both.
INSTANTIATE_TEST_SUITE_P(Dialects, AssistantDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
