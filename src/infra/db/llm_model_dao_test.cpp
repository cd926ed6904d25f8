/*
 * Runs the LLM model and call-history data access, and the model backfills, against a database in
 * both the PostgreSQL and SQLite dialects. The fixture creates the four tables the tests need, and
 * its helpers insert models through the function under test and read them back by organisation.
 * Inserting a model moves the test clock on by one second, so the order of the calls to model()
 * decides which rows count as newest. Expectations sit in case tables that run in order, and in
 * the system model test a case can depend on the rows an earlier one left.
 */
#include "infra/db/llm_model_dao.hpp"

#include <gtest/gtest.h>

#include "infra/db/llm_model_backfill.hpp"
#include "infra/db/log.hpp"
#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using platform::TimePoint;
using types::LLMHistory;
using types::LLMModel;

class LLMModelDaoIntegration : public test::DaoTest {
 protected:
  // Organizations and assistants are needed only by the backfill test. A test that touches another
  // table has to add its type to this list.
  void SetUp() override {
    open_db("llm_model_dao");
    migrate<LLMModel, LLMHistory, types::Organization, types::DigitalAssistant>();
  }

  // The tests fill this by position, as in {2, "c-off", "", false, false, "disabled", "gpt-4o",
  // "azure"}, so a new field belongs at the end; one in the middle would shift the arguments.
  struct Fields {
    std::uint64_t org;
    std::string code;
    std::string purpose = "";  // the column's default: conversation
    bool is_default = false;
    bool is_system = false;
    std::string status = "";   // the column's default: active
    std::string model = "gpt";
    std::string provider = "openai";
  };
  // Returns the record with the id the insert gave it, which the tests use for lookups and
  // deletes. A failed insert is reported but does not stop the test, since ASSERT cannot be used
  // in a function that returns a value.
  LLMModel model(const Fields& s) {
    LLMModel m;
    m.org_id = s.org;
    m.code = s.code;
    m.name = "name " + s.code;
    m.provider = s.provider;
    m.model_name = s.model;
    m.purpose = s.purpose;
    m.is_default = s.is_default;
    m.is_system = s.is_system;
    m.status = s.status;
    auto st = create_llm_model(ctx_, db_, m);
    EXPECT_TRUE(st) << st.error().message();
    // Gives the next row a later timestamp; with equal times, neither newest first nor the most
    // recently updated model would be decided by time.
    clock_.advance(1s);
    return m;
  }

  // Sorting by code lets callers compare whole lists and index into them: for organisation 5,
  // element 0 is llm_default and element 1 is llm_translation.
  std::vector<LLMModel> models_of(std::uint64_t org) {
    sql::Query q = sql::where("org_id = ?", {org});
    q.order = "code ASC";
    auto got = sql::find<LLMModel>(ctx_, db_, q);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<LLMModel>{};
  }

  static std::vector<std::string> codes(const std::vector<LLMModel>& rows) {
    std::vector<std::string> out;
    for (const auto& m : rows) out.push_back(m.code);
    return out;
  }
};

// Three of the rows each miss one condition of the default lookup: conv-off is disabled, trans is
// for translation and plain is no default. A lookup that dropped a condition could return the
// wrong row.
TEST_P(LLMModelDaoIntegration, LookupsDefaultsAndTheV1Flag) {
  auto conv = model({2, "conv", "", true});
  model({2, "conv-off", "", true, false, "disabled"});
  auto trans = model({2, "trans", "translation", true, true});
  auto plain = model({2, "plain", "", false, false, "", "claude"});

  // The lookups run while this array is initialised, before the first check, so they see the same
  // four rows.
  struct Case {
    const char* what;
    platform::Result<std::optional<LLMModel>> got;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"default: active conversation only", get_default_llm_model(ctx_, db_, 2), conv.id},
      {"any active: the most recently updated", get_any_active_llm_model(ctx_, db_, 2), plain.id},
      {"system translation", get_system_translation_llm_model(ctx_, db_, 2), trans.id},
      {"by code, any status", get_llm_model_by_code(ctx_, db_, 2, "conv-off"), std::nullopt},
      {"by model name, active only", get_llm_model_by_model_name(ctx_, db_, 2, "claude"), plain.id},
      {"by id", get_llm_model_by_id(ctx_, db_, unscoped, trans.id), trans.id},
      {"other organisation", get_default_llm_model(ctx_, db_, 3), std::nullopt},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.what << ": " << c.got.error().message();
    // The record of conv-off was not kept, so this case has no id to compare and its nullopt only
    // fills the field. The returned status shows that a disabled model is found by code.
    if (std::string(c.what) == "by code, any status") {
      ASSERT_TRUE(*c.got) << c.what;
      EXPECT_EQ((*c.got)->status, "disabled");
      continue;
    }
    ASSERT_EQ(c.got->has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ((*c.got)->id, *c.want) << c.what;
    }
  }

  // The flag is stored as given, false included.
  for (bool v1 : {false, true}) {
    LLMModel m;
    m.org_id = 4;
    // Both rows belong to organisation 4, and a code can be held only once within an organisation.
    m.code = v1 ? "with-v1" : "without-v1";
    m.name = m.provider = m.model_name = "x";
    m.base_url_has_v1 = v1;
    ASSERT_TRUE(create_llm_model(ctx_, db_, m));
    EXPECT_EQ(m.base_url_has_v1, v1);
    auto stored = get_llm_model_by_id(ctx_, db_, unscoped, m.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->base_url_has_v1, v1);
    // The time in the caller's record must equal the stored one, so no precision may be lost on
    // the way through the database.
    EXPECT_EQ((*stored)->updated_at, m.updated_at);
  }

  // Clearing defaults: all of the purpose, or all but one.
  ASSERT_TRUE(clear_org_default_llm_models(ctx_, db_, 2, conv.id, "conversation"));
  // conv is spared by its id, while conv-off loses the flag although it is disabled: clearing goes
  // by purpose, not by status.
  EXPECT_TRUE((*get_llm_model_by_code(ctx_, db_, 2, "conv"))->is_default);
  EXPECT_FALSE((*get_llm_model_by_code(ctx_, db_, 2, "conv-off"))->is_default);
  // Id 0 spares no row, so conv is cleared too; trans keeps its flag because its purpose is
  // translation.
  ASSERT_TRUE(clear_org_default_llm_models(ctx_, db_, 2, 0, "conversation"));
  EXPECT_FALSE((*get_llm_model_by_code(ctx_, db_, 2, "conv"))->is_default);
  EXPECT_TRUE((*get_llm_model_by_code(ctx_, db_, 2, "trans"))->is_default);

  auto has = org_has_llm_models(ctx_, db_, 2, "translation");
  ASSERT_TRUE(has && *has);
  has = org_has_llm_models(ctx_, db_, 3, "translation");
  ASSERT_TRUE(has && !*has);

  // Saves write zero values; deleted models stay deleted.
  plain.description = "";
  plain.temperature = 0;
  ASSERT_TRUE(update_llm_model(ctx_, db_, plain));
  EXPECT_EQ((*get_llm_model_by_id(ctx_, db_, unscoped, plain.id))->temperature, 0);
  ASSERT_TRUE(delete_llm_model(ctx_, db_, unscoped, plain.id));
  EXPECT_FALSE(*get_llm_model_by_id(ctx_, db_, unscoped, plain.id));
  // plain still carries the id of the row just deleted. The update must fail rather than write to
  // that row or insert it again.
  auto st = update_llm_model(ctx_, db_, plain);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), ErrRecordDeleted));
}

TEST_P(LLMModelDaoIntegration, ListModelsAndHistory) {
  // a-chat is the oldest row and still leads the lists because it is the default.
  model({2, "a-chat", "", true, false, "", "gpt-4o"});
  model({2, "b-trans", "translation"});
  model({2, "c-off", "", false, false, "disabled", "gpt-4o", "azure"});
  model({3, "d-other"});

  std::vector<std::string> warnings;
  set_warn_sink([&](const platform::Context&, const std::string& m) { warnings.push_back(m); });
  using F = types::Filter;
  // Organisation 0 lifts the organisation filter, so d-other appears, behind the default and ahead
  // of the older c-off. A filter without values and one on an unknown field both leave the list as
  // it was.
  struct Case {
    const char* what;
    std::uint64_t org;
    std::vector<F> filters;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults first, then newest", 2, {}, {"a-chat", "c-off", "b-trans"}},
      {"every organisation", 0, {}, {"a-chat", "d-other", "c-off", "b-trans"}},
      {"keyword over the model name", 2, {F{"keyword", {"4o"}}}, {"a-chat", "c-off"}},
      {"purpose", 2, {F{"purpose", {"translation"}}}, {"b-trans"}},
      {"provider and status", 2, {F{"provider", {"azure"}}, F{"status", {"disabled"}}}, {"c-off"}},
      {"known field without values", 2, {F{"purpose", {}}}, {"a-chat", "c-off", "b-trans"}},
      {"unknown field", 2, {F{"vendor", {"x"}}}, {"a-chat", "c-off", "b-trans"}},
  };
  for (const auto& c : cases) {
    types::PageQuery q;
    q.filters = c.filters;
    auto got = list_llm_models(ctx_, db_, c.org, q);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(codes(got->rows), c.want) << c.what;
    // The query sets no paging, and each expected list fits on the default page, so total and row
    // count agree.
    EXPECT_EQ(got->total, static_cast<std::int64_t>(c.want.size())) << c.what;
  }
  // Exactly one warning for the whole table: a known field without values gives none, and the
  // unknown one is reported once although the call yields both rows and a total.
  EXPECT_EQ(warnings, std::vector<std::string>{"[llm_model][ListLLMModels] invalid filter field: vendor"});
  // Null drops later warnings; it does not bring back the default sink that writes to the logger.
  set_warn_sink(nullptr);

  // Calls: newest start first; 50 when no limit; empty texts are no filter.
  std::vector<LLMHistory> calls(60);
  // Organisation 2 owns indexes 0 to 54. Odd ones use model 11: 27 calls, the newest 53. Multiples
  // of 3 are anthropic: 19 calls, the newest 54. Multiples of 5 failed: 11 calls, the newest 50.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& h = calls[i];
    h.org_id = i < 55 ? 2 : 3;
    h.model_id = i % 2 ? 11 : 12;
    h.provider = i % 3 ? "openai" : "anthropic";
    h.caller_type = "worker";
    h.success = i % 5 != 0;
    // Later indexes start later, so newest first means counting down: offset 10 from index 54
    // begins at 44.
    h.started_at = clock_.now() + std::chrono::seconds(i);
  }
  // The insert writes the new ids back into calls, where the checks on the first row read them.
  ASSERT_TRUE(sql::create_batch(ctx_, db_, calls));
  struct HistoryCase {
    const char* what;
    std::int64_t offset, limit;
    LLMHistoryFilter filter;
    std::size_t want_rows;
    // Counts the matching calls, not the page: with limit 5 it is still 55.
    std::int64_t want_total;
    std::uint64_t want_first;  // index into calls
  } history[] = {
      {"limit 0 reads 50", 0, 0, {}, 50, 55, 54},
      {"offset and limit", 10, 5, {}, 5, 55, 44},
      {"model", 0, 100, {.model_id = 11}, 27, 27, 53},
      {"empty provider is none", 0, 100, {.provider = ""}, 55, 55, 54},
      {"provider", 0, 100, {.provider = "anthropic"}, 19, 19, 54},
      {"failed calls", 0, 100, {.success = false}, 11, 11, 50},
  };
  for (const auto& c : history) {
    auto got = list_llm_history(ctx_, db_, 2, c.offset, c.limit, c.filter);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->rows.size(), c.want_rows) << c.what;
    EXPECT_EQ(got->total, c.want_total) << c.what;
    if (!got->rows.empty()) {
      EXPECT_EQ(got->rows.front().id, calls[c.want_first].id) << c.what;
      EXPECT_EQ(got->rows.front().started_at, calls[c.want_first].started_at) << c.what;
    }
  }
}

TEST_P(LLMModelDaoIntegration, SystemModelCopies) {
  // Organisation 1 holds the models that are copied to the others; llm_custom shows that a row
  // without the system flag stays behind.
  model({1, "llm_default", "", true, true});
  model({1, "llm_translation", "translation", true, true});
  model({1, "llm_custom", "", false, false});  // not a system model

  // The order matters: the third case makes the copies for organisation 5 and gets true, the
  // fourth finds them and gets false.
  struct Case {
    const char* what;
    std::uint64_t org;
    bool want;
    std::vector<std::string> want_codes;
  } cases[] = {
      {"organisation 0", 0, false, {}},
      {"organisation 1", 1, false, {"llm_custom", "llm_default", "llm_translation"}},
      {"a new organisation", 5, true, {"llm_default", "llm_translation"}},
      {"the second time", 5, false, {"llm_default", "llm_translation"}},
  };
  for (const auto& c : cases) {
    auto got = ensure_org_system_llm_models(ctx_, db_, c.org);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
    EXPECT_EQ(codes(models_of(c.org)), c.want_codes) << c.what;
  }
  auto copies = models_of(5);
  EXPECT_EQ(copies[0].purpose, "conversation");
  EXPECT_EQ(copies[1].purpose, "translation");
  EXPECT_TRUE(copies[0].is_default && copies[0].is_system);

  // One system model of either purpose is enough to get no more.
  model({6, "llm_translation", "translation", false, true});
  auto six = ensure_org_system_llm_models(ctx_, db_, 6);
  ASSERT_TRUE(six);
  EXPECT_FALSE(*six);
  EXPECT_EQ(codes(models_of(6)), std::vector<std::string>{"llm_translation"});

  // The translation copy in one statement, skipping codes held by deleted rows.
  for (auto [org, want] : {std::pair{std::uint64_t{1}, false}, std::pair{std::uint64_t{7}, true},
                           std::pair{std::uint64_t{7}, false}}) {
    auto got = ensure_org_system_translation_llm_model(ctx_, db_, org);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << org;
  }
  EXPECT_EQ(codes(models_of(7)), std::vector<std::string>{"llm_translation"});
  // Only model() moves the clock, and it has not run since the copy was made, so the copy must
  // carry the present time. A timestamp taken over from organisation 1's row would be earlier.
  EXPECT_EQ(models_of(7)[0].created_at, clock_.now());
  // A deleted row goes on holding its code. The ensure call skips such a code and reports that
  // nothing was added, while the clone further down inserts regardless and meets the unique rule.
  auto gone = model({8, "llm_translation", "translation"});
  ASSERT_TRUE(delete_llm_model(ctx_, db_, unscoped, gone.id));
  auto skipped = ensure_org_system_translation_llm_model(ctx_, db_, 8);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  auto st = clone_translation_llm_models_by_org(ctx_, db_, 1, 8);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::is_unique_violation(st.error()));
}

TEST_P(LLMModelDaoIntegration, MigrationBackfillsGiveEveryOrganisationItsModels) {
  model({1, "llm_default", "", true, true});
  model({1, "llm_translation", "translation", false, true, "", "qwen"});
  model({3, "own_system", "", true, true});
  // Organisation 10: two default conversation models; the system one stays default.
  auto sys = model({10, "sys_chat", "", true, true});
  // my_chat is newer than sys_chat, so a rule that kept the latest default would pick it; the
  // expected flags show that the system model wins.
  auto newer = model({10, "my_chat", "", true, false});
  // Organisation 11: translation models, none active, none default.
  model({11, "t1", "translation", false, false, "disabled"});

  // Ids are set by hand to match the org_id values on the models. Organisations 10 and 11 get
  // neither a row nor an assistant, so the hooks can find them only through their models.
  auto org = [&](std::uint64_t id, bool deleted = false) {
    types::Organization o;
    o.id = id;
    o.public_id = "org_" + std::to_string(id);
    o.name = "o";
    ASSERT_TRUE(sql::create(ctx_, db_, o));
    if (deleted) {
      ASSERT_TRUE(sql::remove<types::Organization>(ctx_, db_, sql::where("id = ?", {id})));
    }
  };
  org(1);
  org(2);
  org(3);
  org(4, true);
  // Two assistants share organisation 9, which has no organisation row: it is reached through
  // them, and must still get a single set of copies.
  for (int i = 0; i < 2; ++i) {
    types::DigitalAssistant a;
    a.public_id = "assistant_" + std::to_string(i);
    a.org_id = 9;
    a.name = "a";
    ASSERT_TRUE(sql::create(ctx_, db_, a));
  }

  std::vector<std::string> lines;
  BackfillEnv env{[&](sql::LogLevel, const std::string& line) { lines.push_back(line); }, &clock_};
  LaterBackfills later;
  install_llm_model_backfills(later, env);
  auto run = [&] {
    // These are the hooks of steps 12 to 15 of run_migrations, in the same order.
    for (auto* hook : {&later.system_llm_models_for_orgs, &later.system_llm_models_for_assistant_orgs,
                       &later.llm_model_purpose, &later.llm_model_class_defaults}) {
      ASSERT_TRUE(*hook);
      ASSERT_TRUE((*hook)(ctx_, db_));
    }
  };
  run();
  // The streamed lines.front() is evaluated only when the check fails, and then lines has an
  // element.
  EXPECT_TRUE(lines.empty()) << lines.front();

  // Organisation 4 is deleted and gets nothing. Organisation 3 keeps its own conversation model
  // and gains only the translation one. In organisation 11 the disabled t1 does not become a
  // default, and no translation copy is added beside it.
  struct Case {
    std::uint64_t org;
    std::vector<std::string> codes;
    std::vector<std::string> purposes;
    std::vector<bool> defaults;
  } cases[] = {
      {2, {"llm_default", "llm_translation"}, {"conversation", "translation"}, {true, true}},
      {3, {"llm_translation", "own_system"}, {"translation", "conversation"}, {true, true}},
      {4, {}, {}, {}},
      {9, {"llm_default", "llm_translation"}, {"conversation", "translation"}, {true, true}},
      {10, {"llm_translation", "my_chat", "sys_chat"}, {"translation", "conversation", "conversation"},
       {true, false, true}},
      {11, {"llm_default", "t1"}, {"conversation", "translation"}, {true, false}},
  };
  auto check = [&] {
    for (const auto& c : cases) {
      auto rows = models_of(c.org);
      EXPECT_EQ(codes(rows), c.codes) << "org " << c.org;
      std::vector<std::string> purposes;
      std::vector<bool> defaults;
      for (const auto& m : rows) {
        purposes.push_back(m.purpose);
        defaults.push_back(m.is_default);
      }
      EXPECT_EQ(purposes, c.purposes) << "org " << c.org;
      EXPECT_EQ(defaults, c.defaults) << "org " << c.org;
    }
    // model() stored this name as "name llm_default", so the built-in name shows that the run
    // rewrote it.
    auto sys_chat = get_llm_model_by_code(ctx_, db_, 1, "llm_default");
    ASSERT_TRUE(sys_chat && *sys_chat);
    EXPECT_EQ((*sys_chat)->name, "内置对话模型");
  };
  check();
  // Organisation 1's translation model was no default: convergence made it one.
  EXPECT_TRUE((*get_llm_model_by_code(ctx_, db_, 1, "llm_translation"))->is_default);
  (void)sys, (void)newer;

  // A second run changes nothing.
  auto before = sql::count<LLMModel>(ctx_, db_, sql::Query{.unscoped = true});
  run();
  // Unscoped counts include deleted rows, so a copy that was added and deleted again would show up
  // too.
  auto after = sql::count<LLMModel>(ctx_, db_, sql::Query{.unscoped = true});
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);
  check();
}

INSTANTIATE_TEST_SUITE_P(Dialects, LLMModelDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
