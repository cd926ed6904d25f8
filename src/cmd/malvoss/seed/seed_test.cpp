/*
 * Checks the seed against real databases: what a first start creates, what a restart leaves alone,
 * and which conditions end the run early. The fixture supplies the database and a temporary
 * folder, and table-driven tests call its SetUp again so that each case starts over. Most tests
 * replace the connectivity probe with a canned answer; the chat model test uses the built-in probe
 * against local fake servers. The connector tests follow the path from configuration through specs
 * to the report and its log lines. The last tests cover two concurrent runs, a missing database
 * and key masking.
 */
#include "cmd/malvoss/seed/seed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "adapter/account/edition.hpp"
#include "cmd/malvoss/seed/test_support.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "llm/manager_db.hpp"
#include "infra/db/user_org_dao.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/bcrypt.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"
#include "testing/log_capture.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"

namespace malvoss::cmd::seed {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;
using malvoss::testing::CapturedLogs;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeLlm;
using malvoss::testing::FakeTurn;

// Only the edition's name matters to the seed.
class NamedEdition final : public adapter::account::Edition {
 public:
  explicit NamedEdition(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<const adapter::account::APIKeyIssuer> api_key_issuer() const override { return nullptr; }
  std::shared_ptr<const adapter::account::AuthProvider> auth() const override { return nullptr; }
  std::shared_ptr<const adapter::account::DepartmentRepository> department() const override { return nullptr; }
  std::string_view deploy_mode() const override { return "standalone"; }
  // The view points into `name_`, so it is valid only as long as this object lives.
  std::string_view edition() const override { return name_; }
  int max_orgs_per_user() const override { return 0; }
  std::shared_ptr<const adapter::account::OrgRepository> org() const override { return nullptr; }
  std::shared_ptr<const adapter::account::TokenParser> token_parser() const override { return nullptr; }
  std::shared_ptr<const adapter::account::UserRepository> user() const override { return nullptr; }

 private:
  std::string name_;
};

// Shared by the tests and also compared by address: AccountPreconditions recognises the "oss"
// cases by `&kOss`.
const NamedEdition kOss("oss");

// A probe that answers at once: the "/v1" form works.
ConnectivityProbe v1_probe() {
  // Ignores its arguments and never touches the network. With it a seeded model always gets
  // `base_url_has_v1` true, even if its configured URL has no "/v1".
  return [](auto&&...) { return std::optional<llm::ProbeResult>(llm::ProbeResult{true, false}); };
}

template <class T>
std::vector<T> rows(const platform::Context& ctx, const sql::Db& h) {
  // Ordered by id, so index 0 is the row created first and the tests can address rows by position.
  auto r = sql::find<T>(ctx, h, [] {
    sql::Query q;
    q.order = "id ASC";
    return q;
  }());
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On an error the
  // empty vector makes the caller's size check fail as well.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<T>{};
}

class SeedIntegration : public test::SeedDbTest {
 protected:
  // Sets just the probe. Without an `llm_config` the LLM step creates no model, which suits the
  // tests that look only at accounts and templates.
  Options options() {
    Options o;
    o.probe = v1_probe();
    return o;
  }
  // ASSERT returns from this helper only; the calling test goes on after a failed run.
  void seed(const adapter::account::Edition* edition, const Options& o) {
    auto st = run(ctx_, db_, edition, o);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::optional<types::LLMModel> model(std::string_view code) {
    // Organisation 1 owns the seeded models. A failed query is reported as a test failure, while a
    // missing row simply comes back as nullopt.
    auto m = db::get_llm_model_by_code(ctx_, db_, 1, code);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::nullopt;
  }
};

TEST_F(SeedIntegration, FreshDatabaseThenRestarts) {
  // The scripts folder is relative to the working directory, as the server passes it.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back straight after the seed,
  // before any assertion of this test can return early.
  std::filesystem::current_path(tmp_->path());
  const auto scripts = tmp_->path() / "deployments" / "dev" / "seed";
  std::filesystem::create_directories(scripts);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the seed reads it. The placeholder is to be filled from the environment variable set below.
  std::ofstream(scripts / "001_notes.sqltpl") << "CREATE TABLE notes (v text);\n"
                                                  "INSERT INTO notes VALUES ('{{.SEED_TEST_NOTE}}');\n";
  ::setenv("SEED_TEST_NOTE", "hello", 1);
  Options o = options();
  o.sql_script_dir = "deployments/dev/seed";

  CapturedLogs logs;
  seed(&kOss, o);
  std::filesystem::current_path(cwd);
  // The value proves both halves: the script ran, and the placeholder became "hello".
  auto note = db_.query_row(ctx_, "SELECT v FROM notes");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(note->get<std::string>(0).value_or(""), "hello");
  ::unsetenv("SEED_TEST_NOTE");

  const auto orgs = rows<types::Organization>(ctx_, db_);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].code, "default_org");
  EXPECT_EQ(orgs[0].name, "默认组织");
  EXPECT_EQ(orgs[0].type, "company");
  EXPECT_TRUE(orgs[0].public_id.starts_with("org_"));

  const auto users = rows<types::User>(ctx_, db_);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "Admin User");
  EXPECT_EQ(users[0].email, db::kBuiltinAdminEmail);
  // The prefix names the bcrypt variant and a cost of 10. The hash is salted and differs on each
  // run, so the password itself is checked with bcrypt_verify.
  EXPECT_TRUE(users[0].password.starts_with("$2b$10$")) << users[0].password;
  EXPECT_TRUE(platform::crypto::bcrypt_verify(users[0].password, kDefaultDevAdminPassword));

  const auto members = rows<types::UserOrg>(ctx_, db_);
  ASSERT_EQ(members.size(), 1u);
  // The ids must link up: the membership ties the seeded user to the seeded organisation, and
  // further down the deployment points to the seeded teammate.
  EXPECT_EQ(members[0].user_id, users[0].id);
  EXPECT_EQ(members[0].org_id, orgs[0].id);
  EXPECT_TRUE(members[0].is_default);

  const auto assistants = rows<types::DigitalAssistant>(ctx_, db_);
  ASSERT_EQ(assistants.size(), 1u);
  EXPECT_EQ(assistants[0].public_id, "assistant_default_o1");
  EXPECT_EQ(assistants[0].name, "tovrin");
  EXPECT_EQ(assistants[0].status, "active");
  EXPECT_EQ(assistants[0].owner_id, users[0].id);

  const auto deployments = rows<types::WorkerDeployment>(ctx_, db_);
  ASSERT_EQ(deployments.size(), 1u);
  EXPECT_EQ(deployments[0].deployment_name, "tovrin-worker-o1-w1");
  EXPECT_EQ(deployments[0].worker_id, 1u);
  EXPECT_EQ(deployments[0].status, "pending");
  EXPECT_EQ(deployments[0].namespace_, "default");
  EXPECT_EQ(deployments[0].workspace_path, "/data/workspace");
  EXPECT_EQ(deployments[0].digital_assistant_id, assistants[0].id);

  // The built-in password is announced by the account it belongs to, never by its value.
  EXPECT_EQ(logs.count("WARN", std::string(db::kBuiltinAdminEmail) + " has the built-in development password"), 1);
  EXPECT_EQ(logs.text().find(kDefaultDevAdminPassword), std::string::npos);
  EXPECT_TRUE(logs.has("seed: default organization created"));
  EXPECT_TRUE(logs.has("seed: default worker deployment created (org_id=1, worker_id=1)"));
  // The number of built-in templates is left open, so adding one does not break this test.
  EXPECT_GT(count("tovrin_ai_teammate_template"), 0);

  // A restart changes nothing and creates nothing.
  logs.clear();
  seed(&kOss, options());
  EXPECT_EQ(count("tovrin_organization"), 1);
  EXPECT_EQ(count("tovrin_user"), 1);
  EXPECT_EQ(count("tovrin_user_org"), 1);
  EXPECT_EQ(count("tovrin_digital_assistant"), 1);
  EXPECT_EQ(count("tovrin_worker_deployment"), 1);
  // Creation messages come in two shapes: "seed: default organization created" is caught by its
  // ending, "... deployment created (org_id=1, worker_id=1)" by the opening bracket. The counts
  // line of a sync contains "created=0" and matches neither.
  for (const auto& m : logs.messages()) {
    EXPECT_FALSE(m.ends_with(" created") || m.find(" created (") != std::string::npos) << m;
  }

  // Worker 1 bound elsewhere comes back to the default teammate.
  types::DigitalAssistant other;
  other.public_id = "assistant_other";
  other.org_id = orgs[0].id;
  other.name = "other";
  other.status = "active";
  ASSERT_TRUE(sql::create(ctx_, db_, other));
  // A copy of the row read earlier keeps its id, so the save changes the existing deployment
  // instead of adding a second one.
  auto dep = deployments[0];
  dep.digital_assistant_id = other.id;
  ASSERT_TRUE(sql::save(ctx_, db_, dep));
  logs.clear();
  seed(&kOss, options());
  EXPECT_TRUE(logs.has("seed: default worker deployment rebound (org_id=1, worker_id=1)"));
  // Compared with the teammate from the first start, so a newly made default teammate would not
  // pass.
  EXPECT_EQ(rows<types::WorkerDeployment>(ctx_, db_).at(0).digital_assistant_id, assistants[0].id);
}

TEST_F(SeedIntegration, AccountPreconditions) {
  // The three counts are the rows expected after the run, for failing cases too: they show how far
  // the account seeds got before the error.
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> user_emails;  // users there before the run
    const adapter::account::Edition* edition;
    std::string error;  // "" for success
    std::int64_t orgs, users, memberships;
  };
  // Declared before the table, which keeps a pointer to it.
  const NamedEdition other("enterprise");
  // Reading the rows: " Production " shows that the environment name is matched without regard to
  // blanks and case. Its counts 1, 0, 0 mean that the organisation is written before the missing
  // password ends the run, and stays. With a foreign user but no administrator the counts are 1,
  // 1, 0: nobody is added and the membership has no user to point to.
  const Case cases[] = {
      {"production without a password", {{"MALVOSS_ENV", " Production "}}, {}, &kOss,
       "MALVOSS_ADMIN_PASSWORD is required when MALVOSS_ENV=production", 1, 0, 0},
      {"users present need no password", {{"MALVOSS_ENV", "production"}}, {std::string(db::kBuiltinAdminEmail)}, &kOss,
       "", 1, 1, 1},
      {"a configured administrator", {{"MALVOSS_ADMIN_EMAIL", " boss@example.com "}, {"MALVOSS_ADMIN_PASSWORD", "s3cret pw"}},
       {}, &kOss, "", 1, 1, 1},
      {"users without the administrator", {}, {"someone@example.com"}, &kOss,
       "find user with email admin@malvoss.local: sql: no rows in result set", 1, 1, 0},
      {"another edition", {}, {}, &other, "", 0, 0, 0},
      {"no edition", {}, {}, nullptr, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand for each case, because the exact counts below hold only if nothing is left
    // over from the case before.
    SetUp();
    // Set before the run, which reads them, and removed at the end of the loop body so that the
    // next case does not inherit them.
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    for (const auto& e : c.user_emails) {
      types::User u;
      u.public_id = "usr_" + e;
      u.email = e;
      ASSERT_TRUE(sql::create(ctx_, db_, u));
    }
    Options o = options();
    // Given to every case so that the LLM step has something to create. It shows in the two cases
    // without account seeds, where two model rows are expected.
    o.llm_config = config::LLMConfig{.provider = "openai", .api_key = "sk-test-key", .model = "gpt", .base_url = "https://api.example.com/v1"};
    auto st = run(ctx_, db_, c.edition, o);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    // Checked after failed runs as well, since the rows written before the error are part of the
    // expected result.
    EXPECT_EQ(count("tovrin_organization"), c.orgs);
    EXPECT_EQ(count("tovrin_user"), c.users);
    EXPECT_EQ(count("tovrin_user_org"), c.memberships);
    if (c.name == "users without the administrator") {
      // The message has a prefix, yet the cause can still be tested: wrapping must keep the
      // original error reachable for callers.
      EXPECT_TRUE(st.error().is(sql::ErrNoRows));
    }
    if (c.name == "a configured administrator") {
      const auto u = rows<types::User>(ctx_, db_).at(0);
      // Stored without the blanks around the configured address. The password keeps its inner
      // blank, as the check below shows.
      EXPECT_EQ(u.email, "boss@example.com");
      EXPECT_TRUE(platform::crypto::bcrypt_verify(u.password, "s3cret pw"));
    }
    // True for "enterprise" and for no edition at all. The two models are the default chat model
    // and the translation model, which reuses the main endpoint and key.
    if (c.edition != &kOss) {
      // The LLM seeds and every later step run without the account seeds.
      EXPECT_EQ(count("tovrin_llm_model"), 2);
      EXPECT_GT(count("tovrin_ai_teammate_template"), 0);
      // The default teammate is part of the account seeds, so it is missing here although the
      // templates are present.
      EXPECT_EQ(count("tovrin_digital_assistant"), 0);
    }
    for (const auto& [k, v] : c.env) ::unsetenv(k);
  }
}

TEST_F(SeedIntegration, ChatModelFromConfiguration) {
  FakeLlm with_v1;                    // answers under /v1 only
  FakeHttpServer without_v1;          // answers without /v1 only
  // Only the plain path is registered, so a request under "/v1" finds no route on this server.
  without_v1.on("POST /chat/completions", FakeLlm::completion(FakeTurn::say("ok"), "m"));
  // A port that was free when asked for and on which no server is started, so the probe gets no
  // answer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(*malvoss::testing::free_port());

  struct Case {
    std::string name;
    config::LLMConfig llm;
    bool has_v1;
    bool warned;
    std::string masked;
    std::int64_t max_tokens;
    std::map<std::string, std::string> config;
  };
  // The second case is configured with "/v1/chat/completions" but expects false: the answer of the
  // probe beats the configured form. The third has no answer and falls back to its own "/v1"; it
  // also leaves out the model name, which becomes "default". The fourth has a context of 0, so
  // only the output limit is stored, and 8192 replaces the usual 4096. The 7-byte key "sk-1234" is
  // masked whole.
  const Case cases[] = {
      {"only the /v1 form answers", {.provider = "openai", .api_key = "sk-12345", .model = "m", .base_url = with_v1.root_url() + "/"},
       true, false, "sk-***2345", 4096, {}},
      {"only the plain form answers",
       {.provider = "openai", .api_key = "sk-1234", .model = "m", .base_url = without_v1.url() + "/v1/chat/completions"},
       false, false, "***", 4096, {}},
      {"nothing answers: the configured form", {.provider = "openai", .api_key = "sk-abcdefgh", .base_url = closed + "/v1"},
       true, true, "sk-***efgh", 4096, {}},
      {"options and the output limit",
       {.provider = "openai", .api_key = "sk-12345", .model = "m", .base_url = with_v1.base_url(), .vision = true,
        .top_p = 0.9, .presence_penalty = 0.5, .limit = config::LLMLimitConfig{.context = 0, .output = 8192}},
       true, false, "sk-***2345", 8192, {{"limit", R"({"output":8192})"}, {"presence_penalty", "0.5"}, {"top_p", "0.9"}, {"vision", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    CapturedLogs logs;
    Options o;  // the registry's own probe
    o.llm_config = c.llm;
    // The null edition leaves out the account seeds; only the LLM step is under test.
    auto st = seed_core_data(ctx_, db_, nullptr, o);
    ASSERT_TRUE(st) << st.error().message();
    auto m = model("llm_default");
    ASSERT_TRUE(m);
    // Compared with the normalizing function itself, so this checks that it was applied; its
    // results are spelled out in the TranslationModel cases.
    EXPECT_EQ(m->base_url, llm::normalize_llm_base_url(c.llm.base_url));
    EXPECT_EQ(m->base_url_has_v1, c.has_v1);
    EXPECT_EQ(m->api_key_encrypted, c.llm.api_key);
    EXPECT_EQ(m->api_key_masked, c.masked);
    EXPECT_EQ(m->model_name, c.llm.model.empty() ? "default" : c.llm.model);
    EXPECT_EQ(m->max_tokens, c.max_tokens);
    EXPECT_DOUBLE_EQ(m->temperature, 0.7);
    EXPECT_EQ(m->timeout_sec, 120);
    EXPECT_TRUE(m->is_default && m->is_system);
    EXPECT_EQ(m->purpose, "conversation");
    std::map<std::string, std::string> got;
    // The stored text is brought to a compact form first, so {"output": 8192} from the database
    // equals the expected {"output":8192}.
    for (const auto& [k, v] : m->config) {
      std::string text = v.text;  // jsonb writes blanks after ":" and ","
      std::erase(text, ' ');
      got[k] = text;
    }
    EXPECT_EQ(got, c.config);
    // Two warnings, not one: the translation model has no section of its own here, so it probes
    // the same closed endpoint as the chat model.
    EXPECT_EQ(logs.count("WARN", "seed: llm connectivity probe failed"), c.warned ? 2 : 0);
    // Covers the failing probe too, where the provider, model and URL are logged.
    EXPECT_EQ(logs.text().find(c.llm.api_key), std::string::npos);
  }
}

TEST_F(SeedIntegration, TranslationModel) {
  // Key and URL are padded with blanks on purpose; the expected values below are trimmed. The
  // provider "openai" and model "gpt" turn up in none of the cases, because the translation model
  // does not inherit them.
  const config::LLMConfig base{.provider = "openai", .api_key = " sk-main-key ", .model = "gpt", .base_url = " https://api.example.com/v1/ "};
  struct Case {
    std::string name;
    std::optional<config::LLMTranslationConfig> translation;
    std::string provider, model, base_url, key;
    bool is_default;
  };
  // The override struct is filled by position: provider, key, model, base URL, default flag. In
  // the last case the blank strings and the unset flag all fall back, so its expectations equal
  // those of the first case.
  const Case cases[] = {
      {"defaults on the main endpoint", std::nullopt, "deepseek", "deepseek-v4-flash", "https://api.example.com",
       "sk-main-key", true},
      {"each field overridden",
       config::LLMTranslationConfig{" qwen ", " sk-own-key ", " qwen-mt ", "https://mt.example.com/", false}, "qwen",
       "qwen-mt", "https://mt.example.com", "sk-own-key", false},
      {"blank overrides keep the main values", config::LLMTranslationConfig{" ", "", " ", "", std::nullopt}, "deepseek",
       "deepseek-v4-flash", "https://api.example.com", "sk-main-key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Options o = options();
    o.llm_config = base;
    // Only the translation section varies; the main section is the same in each case.
    o.llm_config->translation = c.translation;
    ASSERT_TRUE(seed_core_data(ctx_, db_, nullptr, o));
    auto m = model("llm_translation");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->provider, c.provider);
    EXPECT_EQ(m->model_name, c.model);
    EXPECT_EQ(m->base_url, c.base_url);
    EXPECT_EQ(m->api_key_encrypted, c.key);
    EXPECT_EQ(m->is_default, c.is_default);
    EXPECT_TRUE(m->is_system);
    EXPECT_EQ(m->purpose, "translation");
    EXPECT_EQ(m->max_tokens, 4096);
    EXPECT_DOUBLE_EQ(m->temperature, 0.1);
    EXPECT_EQ(m->timeout_sec, 60);
    // No other option may slip in: the chat model's free settings are not copied to the
    // translation model.
    ASSERT_EQ(m->config.size(), 1u);
    EXPECT_EQ(m->config.at("purpose").text, "\"translation\"");
  }

  // The code held by a model that is not a system model stays as it is.
  SetUp();
  // `is_system` is not set here, and that is what sends the seed into its "occupied" branch rather
  // than "already exists".
  types::LLMModel mine;
  mine.org_id = 1;
  mine.code = "llm_translation";
  mine.name = "mine";
  mine.provider = "openai";
  mine.model_name = "mine";
  mine.api_key_encrypted = "k";
  ASSERT_TRUE(db::create_llm_model(ctx_, db_, mine));
  CapturedLogs logs;
  // Used again by the two blocks below, which replace first the `llm` section and then the probe.
  Options o = options();
  o.llm_config = base;
  ASSERT_TRUE(seed_core_data(ctx_, db_, nullptr, o));
  EXPECT_TRUE(logs.has("seed: system translation LLM model skipped: code \"llm_translation\" occupied by non-system model"));
  EXPECT_EQ(model("llm_translation")->model_name, "mine");
  // A model table that is not empty gets no default chat model.
  EXPECT_FALSE(model("llm_default"));

  // No key anywhere: no translation model, and the warning.
  SetUp();
  logs.clear();
  o.llm_config = config::LLMConfig{.provider = "openai", .base_url = "https://api.example.com"};
  ASSERT_TRUE(seed_core_data(ctx_, db_, nullptr, o));
  EXPECT_TRUE(logs.has("seed: system translation LLM model skipped: no api_key configured"));
  // The missing key stops both models: the chat model needs one in the main section, and the
  // translation model finds none to inherit.
  EXPECT_EQ(count("tovrin_llm_model"), 0);

  // A probe without a report keeps the configured form.
  SetUp();
  logs.clear();
  // An empty optional stands for "no report", which is a different path from a report saying that
  // nothing answered.
  o.probe = [](auto&&...) { return std::optional<llm::ProbeResult>(); };
  o.llm_config = config::LLMConfig{.provider = "openai", .api_key = "sk-12345678", .base_url = "https://api.example.com"};
  ASSERT_TRUE(seed_core_data(ctx_, db_, nullptr, o));
  // One warning for each of the two models.
  EXPECT_EQ(logs.count("WARN", "seed: llm connectivity probe returned no result"), 2);
  // The configured URL has no "/v1", so the fallback is false; the probe from options() would have
  // made it true.
  EXPECT_FALSE(model("llm_default")->base_url_has_v1);
}

TEST_F(SeedIntegration, ConfiguredConnectors) {
  CapturedLogs logs;
  // Nothing configured: no skill source is looked for (none could be found here).
  auto none = sync_configured_mcp_connectors(ctx_, db_, "", {});
  ASSERT_TRUE(none) << none.error().message();
  log_builtin_skill_report(ctx_, "seed: configured connector", &*none);
  EXPECT_TRUE(logs.has(
      "seed: configured connector sync complete: scanned=0 created=0 updated=0 unchanged=0 restored=0 failed=0"));

  // A channel configured twice (differing only by blanks) is synced under neither entry.
  const auto skills = tmp_->path() / "skills";
  // The folder stays empty. Passing it as the source skips the search for the built-in one, and
  // these connectors name no Skill.
  std::filesystem::create_directories(skills);
  config::MCPConnectorConfig a;
  a.channel = "maps";
  a.name = "Maps";
  a.transport = "http";
  a.url = "https://maps.example.com/mcp";
  config::MCPConnectorConfig b = a;
  // Equal to "maps" only after trimming, so this entry tests the grouping and not just a
  // comparison of the raw strings.
  b.channel = " maps ";
  config::MCPConnectorConfig c = a;
  c.channel = "tickets";
  c.name = "Tickets";
  c.url = "https://tickets.example.com/mcp";
  const auto specs = configured_mcp_connector_specs({a, b, c});
  auto dup = sync_configured_mcp_connectors(ctx_, db_, skills.string(), specs);
  ASSERT_TRUE(dup) << dup.error().message();
  // Three specs form two groups: "maps" with two entries and "tickets" with one. Only "tickets" is
  // scanned and created, and each "maps" entry adds a failure.
  EXPECT_EQ(dup->scanned, 1);
  EXPECT_EQ(dup->created, 1);
  ASSERT_EQ(dup->failures.size(), 2u);
  for (const auto& f : dup->failures) {
    EXPECT_EQ(f.code, "maps");
    EXPECT_EQ(f.err.message(), "duplicate configured MCP channel");
  }
  // The same connector a second time, without the duplicates, must be recognised as unchanged and
  // not written again.
  auto again = sync_configured_mcp_connectors(ctx_, db_, skills.string(), configured_mcp_connector_specs({c}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->unchanged, 1);
  EXPECT_EQ(again->created, 0);

  logs.clear();
  log_builtin_skill_report(ctx_, "seed: configured connector", &*dup);
  // The two lines are identical because a failure carries the trimmed channel code, not the entry
  // it came from.
  EXPECT_EQ(logs.messages("WARN"),
            (std::vector<std::string>{"seed: configured connector maps sync failed: duplicate configured MCP channel",
                                      "seed: configured connector maps sync failed: duplicate configured MCP channel"}));
  EXPECT_TRUE(logs.has(
      "seed: configured connector sync complete: scanned=1 created=1 updated=0 unchanged=0 restored=0 failed=2"));
}

TEST(ConfiguredConnectorSpecs, DefaultsAndCopies) {
  config::MCPConnectorConfig c;
  c.channel = "drive";
  // Filled by position, with texts that differ from each other, so a swapped member in the copy
  // would show up in the checks below.
  c.auth.fields = {{"token", "Token", "password", true, "paste", "the token"}};
  // The braces must come through untouched: building the specs copies the binding and does not
  // fill in the token.
  c.bindings.mcp_headers = {{"Authorization", "Bearer {{token}}"}};
  auto plain = configured_mcp_connector_specs({c}).at(0);
  EXPECT_EQ(plain.status, "active");
  EXPECT_EQ(plain.auth_type, "none");
  EXPECT_FALSE(plain.auth_config.oauth);
  ASSERT_EQ(plain.auth_config.fields.size(), 1u);
  EXPECT_EQ(plain.auth_config.fields[0].placeholder, "paste");
  EXPECT_TRUE(plain.auth_config.fields[0].required);
  EXPECT_EQ(plain.auth_config.bindings.mcp_headers.at("Authorization"), "Bearer {{token}}");
  EXPECT_TRUE(plain.auth_config.bindings.skill_env.empty());

  c.status = "inactive";
  c.auth.type = "oauth";
  // Only two of the four OAuth fields are given, which is enough for the block to be present in
  // the spec.
  c.auth.oauth.app_key = "app";
  c.auth.oauth.scopes = {"basic"};
  auto oauth = configured_mcp_connector_specs({c}).at(0);
  EXPECT_EQ(oauth.status, "inactive");
  EXPECT_EQ(oauth.auth_type, "oauth");
  ASSERT_TRUE(oauth.auth_config.oauth);
  EXPECT_EQ(oauth.auth_config.oauth->app_key, "app");
  EXPECT_EQ(oauth.auth_config.oauth->scopes, std::vector<std::string>{"basic"});
}

TEST_F(SeedIntegration, TwoServersOnOneEmptyDatabase) {
  // Each run on a pool of its own, as two server processes would.
  sql::Db first = open();
  sql::Db second = open();
  // Each status is written by one thread and read only after both joins, so no lock is needed. The
  // threads share just the context and the constant edition.
  platform::Status a, b;
  std::thread t1([&] { a = run(ctx_, first, &kOss, options()); });
  std::thread t2([&] { b = run(ctx_, second, &kOss, options()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Without the advisory lock both runs could find the tables empty and both insert. With it the
  // second one waits, then sees the rows of the first and adds none.
  EXPECT_EQ(count("tovrin_organization"), 1);
  EXPECT_EQ(count("tovrin_user"), 1);
  EXPECT_EQ(count("tovrin_user_org"), 1);
  EXPECT_EQ(count("tovrin_digital_assistant"), 1);
  EXPECT_EQ(count("tovrin_worker_deployment"), 1);
}

TEST(SeedNoDatabase, DoesNothing) {
  // Two answers to the same condition: the whole run succeeds without a database, while the
  // connector sync called directly reports an error, even for an empty list.
  EXPECT_TRUE(run(platform::Context::background(), sql::Db(), &kOss, Options{}));
  auto r = sync_configured_mcp_connectors(platform::Context::background(), sql::Db(), "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is required");
}

TEST(MaskSeedApiKey, ByBytes) {
  // Both sides of the boundary: 8 bytes is the shortest key of which anything is shown, 7 bytes
  // and none at all give bare stars.
  EXPECT_EQ(mask_seed_api_key("sk-12345"), "sk-***2345");
  EXPECT_EQ(mask_seed_api_key("sk-1234"), "***");
  EXPECT_EQ(mask_seed_api_key(""), "***");
}

}  // namespace
}  // namespace malvoss::cmd::seed
