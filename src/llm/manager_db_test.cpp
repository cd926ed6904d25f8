#include "llm/manager_db.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "chatflow/model.hpp"

#include "infra/db/llm_model_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/sql/statement_log.hpp"
#include "testing/fake_llm.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::llm {
namespace {

using namespace std::chrono_literals;
namespace db = infra::db;
namespace sql = platform::sql;

const std::string kNoOtherActive = "该用途下没有其他启用中的模型可设为默认，无法禁用当前默认模型";

TEST(BaseURL, NormaliseAndDetect) {
  const std::string B = "https://llm.example.com/proxy";
  struct Case {
    std::string typed, normalized;
    bool has_v1;
  };
  const Case cases[] = {
      {B + "/v1/chat/completions/", B, true},
      {B + "/v1", B, true},
      {B + "/v1/v1", B, true},
      {B + "/openai/v1/responses", B + "/openai", true},
      {B + "/chat/completions", B, false},
      {B + "/api/chat", B, false},
      {B + "/v1beta/models/m:generateContent", B + "/v1beta/models/m", false},
      {B + "/chat", B + "/chat", false},
      {" \t" + B + "/v1/chat/completions/ ", B, true},
      {B + "/v1/api/generate", B, true},  // "/api/generate" comes before "/generate"
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(normalize_llm_base_url(c.typed), c.normalized);
    EXPECT_EQ(detect_url_has_v1(c.typed), c.has_v1);
  }
}

TEST(APIKey, MaskCountsCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"12345678", "***"},
      {"123456789", "123***6789"},
      {" sk-abcdefghijklmnopq ", "sk-***nopq"},
      {"密钥一二三四五六", "***"},            // 8 characters, 24 bytes
      {"密钥一二三四五六七", "密钥一***四五六七"},  // 9 characters
  };
  for (const auto& [key, mask] : cases) EXPECT_EQ(mask_api_key(key), mask) << key;
}

// What the registry asked the probe, and what it answers.
struct RecordingProbe {
  struct Call {
    std::string provider, model, key, base_url;
    bool prefer_v1;
  };
  std::mutex mu;
  std::vector<Call> calls;
  ProbeResult answer{.v1_success = false, .no_v1_success = true};

  ProbeFn fn() {
    return [this](const Context&, std::string_view p, std::string_view m, std::string_view k, std::string_view b,
                  bool v1) {
      std::lock_guard lk(mu);
      calls.push_back({std::string(p), std::string(m), std::string(k), std::string(b), v1});
      return answer;
    };
  }
};

class CapturedStatements final : public sql::StatementLogger {
 public:
  bool enabled(sql::LogLevel) const override { return true; }
  void write(const Context&, const sql::StatementLine& line) override {
    std::lock_guard lk(mu);
    lines.push_back(line.message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ManagerDbStatementLog, KeysNeverReachIt) {
  const auto ctx = Context::background();
  auto dir = testing::TempDir::create("llm_keys");
  ASSERT_TRUE(dir);
  auto capture = std::make_shared<CapturedStatements>();
  sql::Options options;
  options.logger = capture;
  auto handle = sql::open_sqlite(ctx, (dir->path() / "keys.db").string(), options);
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(sql::auto_migrate<types::LLMModel>(ctx, *handle));
  RecordingProbe probe;
  ManagerDb manager(*handle, chatflow::new_chat_http_client(), probe.fn());
  auto m = manager.create(ctx, 7,
                          CreateRequest{.name = "m", .provider = "openai", .model = "gpt", .base_url = "https://x/v1",
                                        .api_key = "sk-first-secret-0001", .status = "inactive", .purpose = "conversation"});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(manager.update(ctx, 7, m->id,
                             UpdateRequest{.name = "m", .api_key = "sk-second-secret-0002", .purpose = "conversation"}));
  std::lock_guard lk(capture->mu);
  bool wrote_key_column = false;
  for (const auto& line : capture->lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    wrote_key_column = wrote_key_column || line.find("api_key_encrypted") != std::string::npos;
  }
  EXPECT_TRUE(wrote_key_column);
}

class ManagerDbIntegration : public infra::db::test::DaoTest {
 protected:
  void SetUp() override {
    open_db("llm_manager");
    migrate<types::LLMModel>();
    manager_ = std::make_shared<ManagerDb>(db_, chatflow::new_chat_http_client(), probe_.fn(), &clock_);
  }

  CreateRequest req(std::string name, std::string purpose = "conversation", std::string status = "") {
    return CreateRequest{.name = std::move(name),
                         .provider = "anthropic",
                         .model = "claude",
                         .base_url = "https://api.anthropic.com",
                         .api_key = "sk-ant-0123456789",
                         .status = std::move(status),
                         .purpose = std::move(purpose)};
  }

  ModelConfig create(CreateRequest r, std::uint64_t org = 7) {
    auto m = manager_->create(ctx_, org, r);
    EXPECT_TRUE(m) << m.error().message();
    clock_.advance(1s);
    return m ? *m : ModelConfig{};
  }

  types::LLMModel row(std::uint64_t id) {
    auto r = db::get_llm_model_by_id(ctx_, db_, db::unscoped, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::LLMModel{};
  }

  std::string error_of(const Status& st) { return st ? "" : st.error().message(); }
  template <class T>
  std::string error_of(const Result<T>& r) {
    return r ? "" : r.error().message();
  }

  RecordingProbe probe_;
  std::shared_ptr<ManagerDb> manager_;
};

TEST_P(ManagerDbIntegration, CreateMakesTheFirstOfAPurposeDefault) {
  auto first = create(req("first", "translation", "inactive"));
  EXPECT_TRUE(first.is_default);  // even when created inactive
  auto second = create(req("second", "translation"));
  EXPECT_FALSE(second.is_default);
  auto third_req = req("third", "translation");
  third_req.is_default = true;
  auto third = create(third_req);
  EXPECT_TRUE(third.is_default);
  EXPECT_FALSE(row(first.id).is_default);
  EXPECT_FALSE(row(second.id).is_default);
  // Another purpose and another organisation keep their own first defaults.
  EXPECT_TRUE(create(req("talk")).is_default);
  EXPECT_TRUE(create(req("elsewhere", "translation"), 8).is_default);

  EXPECT_TRUE(first.code.starts_with("llm_")) << first.code;
  EXPECT_NE(first.code, second.code);
  EXPECT_EQ(first.status, "inactive");
  EXPECT_EQ(second.status, "active");
  EXPECT_EQ(second.max_tokens, 4096);
  EXPECT_DOUBLE_EQ(second.temperature, 0.7);
  EXPECT_EQ(second.timeout_sec, 120);
  EXPECT_EQ(second.api_key, "sk-ant-0123456789");  // the key as received
  EXPECT_EQ(row(second.id).api_key_masked, "sk-***6789");
  // The stored key's column is a credential: the statement log never shows its value.
  EXPECT_TRUE(sql::is_credential_column("api_key_encrypted"));
  EXPECT_TRUE(probe_.calls.empty());  // "anthropic" is not probed
}

TEST_P(ManagerDbIntegration, CreateValidatesAndProbesOpenAICompatibleEndpoints) {
  struct Case {
    std::string name;
    CreateRequest r;
    std::string error;
  };
  auto base = req("m");
  auto with = [&](auto f) {
    auto r = base;
    f(r);
    return r;
  };
  const Case cases[] = {
      {"model first", with([](auto& r) { r.model = ""; r.name = ""; }), "model is required"},
      {"blank base", with([](auto& r) { r.base_url = " \t"; }), "base_url is required"},
      {"blank key", with([](auto& r) { r.api_key = "  "; }), "api_key is required"},
      {"blank name", with([](auto& r) { r.name = " "; }), "name is required"},
      {"no purpose", with([](auto& r) { r.purpose = ""; }), "purpose is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(manager_->create(ctx_, 7, c.r)), c.error) << c.name;

  // "OpenAI" is no exact probed name: has-v1 comes from the typed URL.
  auto upper = create(with([](auto& r) {
    r.provider = "OpenAI";
    r.base_url = " https://api.example.com/v1/chat/completions/ ";
  }));
  EXPECT_TRUE(probe_.calls.empty());
  EXPECT_EQ(upper.base_url, "https://api.example.com");
  EXPECT_TRUE(upper.base_url_has_v1);

  // "openai" is probed with the normalised URL and the typed preference; the answer is stored.
  auto probed = create(with([](auto& r) {
    r.provider = "";
    r.model = " gpt ";
    r.api_key = " sk-1234567890 ";
    r.base_url = "https://api.example.com/v1/";
  }));
  ASSERT_EQ(probe_.calls.size(), 1u);
  EXPECT_EQ(probe_.calls[0].provider, "openai");
  EXPECT_EQ(probe_.calls[0].model, " gpt ");
  EXPECT_EQ(probe_.calls[0].key, " sk-1234567890 ");
  EXPECT_EQ(probe_.calls[0].base_url, "https://api.example.com");
  EXPECT_TRUE(probe_.calls[0].prefer_v1);
  EXPECT_EQ(probed.provider, "openai");
  EXPECT_FALSE(probed.base_url_has_v1);
  EXPECT_FALSE(row(probed.id).base_url_has_v1);

  // Model and purpose are tested for emptiness as given, blanks included.
  auto blanks = manager_->create(ctx_, 7, with([](auto& r) { r.model = " "; r.purpose = " "; }));
  ASSERT_TRUE(blanks) << blanks.error().message();
  EXPECT_EQ(blanks->model_name, " ");

  probe_.answer = {};
  auto refused = manager_->create(ctx_, 7, with([](auto& r) { r.provider = "custom"; r.name = "down"; }));
  EXPECT_EQ(error_of(refused), kConnectivityFailed);
  auto all = manager_->list(ctx_, 7, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 3);  // nothing stored for the refused one
}

TEST_P(ManagerDbIntegration, DefaultHandOver) {
  auto a = create(req("a"));
  ASSERT_TRUE(a.is_default);
  // The only active model of its purpose keeps the default: disabling it is refused.
  EXPECT_EQ(error_of(manager_->set_status(ctx_, 7, a.id, "inactive")), kNoOtherActive);
  EXPECT_EQ(row(a.id).status, "active");
  EXPECT_TRUE(row(a.id).is_default);
  // So is deleting an inactive default with no active model to take over.
  auto lone = create(req("lone", "translation", "inactive"));
  ASSERT_TRUE(lone.is_default);
  EXPECT_EQ(error_of(manager_->delete_model(ctx_, 7, lone.id)), kNoOtherActive);
  EXPECT_TRUE(row(lone.id).is_default);

  auto b = create(req("b"));
  auto c = create(req("c"));
  // b becomes the most recently updated (an IsDefault-only update is no edit).
  ASSERT_TRUE(manager_->update(ctx_, 7, b.id, UpdateRequest{.is_default = false}));
  clock_.advance(1s);
  auto disabled = manager_->set_status(ctx_, 7, a.id, "inactive");
  ASSERT_TRUE(disabled) << disabled.error().message();
  EXPECT_FALSE(disabled->is_default);
  EXPECT_TRUE(row(b.id).is_default);
  EXPECT_FALSE(row(c.id).is_default);
  auto def = manager_->get_default(ctx_, 7);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, b.id);

  EXPECT_EQ(error_of(manager_->set_status(ctx_, 7, a.id, "paused")), "invalid status");
  EXPECT_EQ(error_of(manager_->set_default(ctx_, 7, a.id)), "只能将启用中的模型设为默认");
  EXPECT_EQ(error_of(manager_->delete_model(ctx_, 7, b.id)), "启用中的模型不可删除，请先禁用");
  // Activating never makes default; an active model can be made default, clearing the other.
  auto back = manager_->set_status(ctx_, 7, a.id, "active");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->is_default);
  ASSERT_TRUE(manager_->set_default(ctx_, 7, c.id));
  EXPECT_FALSE(row(b.id).is_default);

  // Deleting an inactive default hands the role to an active model.
  auto spare = create(req("spare", "translation"));
  EXPECT_FALSE(spare.is_default);
  ASSERT_TRUE(manager_->delete_model(ctx_, 7, lone.id));
  EXPECT_TRUE(row(spare.id).is_default);
  EXPECT_EQ(error_of(manager_->get(ctx_, 7, lone.id, "")), "llm model not found");

  // A system model is never deleted.
  types::LLMModel sys;
  sys.org_id = 7;
  sys.code = "llm_sys";
  sys.name = "system";
  sys.provider = "openai";
  sys.model_name = "gpt";
  sys.status = "inactive";
  sys.is_system = true;
  ASSERT_TRUE(db::create_llm_model(ctx_, db_, sys));
  EXPECT_EQ(error_of(manager_->delete_model(ctx_, 7, sys.id)), "系统内置模型不可删除");
}

TEST_P(ManagerDbIntegration, UpdateRules) {
  auto active = create(req("active"));
  auto other = create(req("other"));
  const UpdateRequest edit{.name = "renamed", .purpose = "conversation"};
  EXPECT_EQ(error_of(manager_->update(ctx_, 7, active.id, edit)), "启用中的模型不可编辑，请先禁用");
  EXPECT_EQ(error_of(manager_->update(ctx_, 7, active.id, UpdateRequest{.description = "d", .purpose = "conversation"})),
            "name is required");
  EXPECT_EQ(error_of(manager_->update(ctx_, 7, active.id, UpdateRequest{.name = "n", .purpose = ""})),
            "purpose is required");
  auto made = manager_->update(ctx_, 7, other.id, UpdateRequest{.is_default = true});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->is_default);
  EXPECT_FALSE(row(active.id).is_default);
  EXPECT_EQ(error_of(manager_->update(ctx_, 7, 999, edit)), "llm model not found");
  EXPECT_EQ(error_of(manager_->update(ctx_, 8, active.id, edit)), "permission denied");

  // An inactive "anthropic" model: a name edit keeps the flag, a new base URL sets it.
  auto claude = create(req("claude", "conversation", "inactive"));
  ASSERT_FALSE(claude.base_url_has_v1);
  auto renamed = manager_->update(ctx_, 7, claude.id,
                                  UpdateRequest{.name = " Claude ", .description = "new", .purpose = "conversation"});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->name, "Claude");
  EXPECT_EQ(renamed->description, "new");
  EXPECT_FALSE(renamed->base_url_has_v1);
  EXPECT_EQ(error_of(manager_->update(ctx_, 7, claude.id, UpdateRequest{.is_default = true})),
            "只能将启用中的模型设为默认");
  auto moved = manager_->update(ctx_, 7, claude.id,
                                UpdateRequest{.name = "Claude", .base_url = "https://proxy.example.com/messages",
                                              .api_key = "sk-new-0123456789", .purpose = "conversation"});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(moved->base_url_has_v1);
  EXPECT_EQ(moved->base_url, "https://proxy.example.com");
  EXPECT_EQ(moved->api_key, "sk-new-0123456789");
  EXPECT_EQ(row(claude.id).api_key_masked, "sk-***6789");
  EXPECT_TRUE(probe_.calls.empty());

  // An inactive "openai" model is probed on a connection change, with its stored preference.
  types::LLMModel gpt;
  gpt.org_id = 7;
  gpt.code = "llm_gpt";
  gpt.name = "gpt";
  gpt.provider = "openai";
  gpt.model_name = "gpt-4";
  gpt.base_url = "https://api.example.com";
  gpt.base_url_has_v1 = true;
  gpt.api_key_encrypted = "sk-old";
  gpt.status = "inactive";
  ASSERT_TRUE(db::create_llm_model(ctx_, db_, gpt));
  auto probed = manager_->update(ctx_, 7, gpt.id, UpdateRequest{.name = "gpt", .model = "gpt-5", .purpose = "conversation"});
  ASSERT_TRUE(probed) << probed.error().message();
  ASSERT_EQ(probe_.calls.size(), 1u);
  EXPECT_EQ(probe_.calls[0].model, "gpt-5");
  EXPECT_EQ(probe_.calls[0].key, "sk-old");
  EXPECT_TRUE(probe_.calls[0].prefer_v1);
  EXPECT_FALSE(probed->base_url_has_v1);
  probe_.answer = {};
  EXPECT_EQ(error_of(manager_->update(ctx_, 7, gpt.id, UpdateRequest{.name = "gpt", .model = "gpt-6", .purpose = "conversation"})),
            kConnectivityFailedAfterUpdate);
  EXPECT_EQ(row(gpt.id).model_name, "gpt-5");
}

TEST_P(ManagerDbIntegration, Lookups) {
  auto m = create(req("m"));
  EXPECT_EQ(error_of(manager_->get(ctx_, 7, 0, "")), "id or code is required");
  EXPECT_EQ(error_of(manager_->get(ctx_, 8, m.id, "")), "permission denied");
  EXPECT_EQ(error_of(manager_->get_by_model_id(ctx_, 8, m.id)), "permission denied");
  EXPECT_EQ(error_of(manager_->get(ctx_, 8, 0, m.code)), "llm model not found");
  auto by_id = manager_->get(ctx_, 7, m.id, "no such code");  // the code is ignored
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->code, m.code);
  auto by_code = manager_->get(ctx_, 7, 0, m.code);
  ASSERT_TRUE(by_code);
  EXPECT_EQ(by_code->id, m.id);
  auto by_name = manager_->get_by_model_name(ctx_, 7, "claude");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->id, m.id);
  EXPECT_EQ(error_of(manager_->get_default(ctx_, 8)), "llm model not found");

  auto r = req("tuned");
  r.config = {{"vision", {"true"}}, {"top_p", {"0.5"}}, {"limit", {R"({"context":8000,"output":0})"}}};
  r.max_tokens = 0;  // not above 0: the default stays
  r.temperature = 0;
  auto tuned = create(r);
  EXPECT_EQ(tuned.max_tokens, 4096);
  EXPECT_DOUBLE_EQ(tuned.temperature, 0);
  EXPECT_TRUE(tuned.vision);
  EXPECT_EQ(tuned.top_p, 0.5);
  EXPECT_EQ(tuned.context_limit, 8000);
  EXPECT_EQ(tuned.output_limit, 0);

  auto page = manager_->list(ctx_, 7, ListRequest{.keyword = "tuned", .offset = 0, .limit = 5});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total, 1);
  EXPECT_EQ(page->limit, 5);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, tuned.id);
  auto none = manager_->list(ctx_, 7, ListRequest{.status = "inactive", .purpose = ""});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
}

TEST_P(ManagerDbIntegration, ResolvingCopiesSystemModels) {
  auto system_model = [&](std::string code, std::string purpose, bool is_default) {
    types::LLMModel m;
    m.org_id = db::kSystemOrgID;
    m.code = std::move(code);
    m.name = m.code;
    m.provider = "openai";
    m.model_name = "gpt";
    m.purpose = std::move(purpose);
    m.is_default = is_default;
    m.is_system = true;
    ASSERT_TRUE(db::create_llm_model(ctx_, db_, m));
  };
  auto count = [&](std::uint64_t org) {
    auto n = sql::count<types::LLMModel>(ctx_, db_, sql::where("org_id = ?", {org}));
    EXPECT_TRUE(n);
    return n.value_or(-1);
  };
  // Organisation 1 has no translation model: none, and nothing is copied anywhere.
  system_model("chat", "conversation", true);
  auto none = resolve_system_translation_llm_model(ctx_, db_, 1);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(error_of(resolve_system_translation_llm_model(ctx_, db_, 0)), "organization is required");

  system_model("translate", "translation", true);
  auto first = resolve_default_llm_model(ctx_, db_, 2);
  ASSERT_TRUE(first && *first) << error_of(first);
  EXPECT_EQ((*first)->org_id, 2u);
  EXPECT_EQ((*first)->code, "chat");
  EXPECT_EQ(count(2), 2);
  auto again = resolve_default_llm_model(ctx_, db_, 2);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, (*first)->id);
  EXPECT_EQ(count(2), 2);  // copied once

  auto translation = resolve_system_translation_llm_model(ctx_, db_, 3);
  ASSERT_TRUE(translation && *translation) << error_of(translation);
  EXPECT_EQ((*translation)->org_id, 3u);
  EXPECT_EQ((*translation)->code, "translate");
}

TEST_P(ManagerDbIntegration, TestingAStoredModel) {
  testing::FakeLlm llm;
  auto guard = platform::http::OutboundGuard::create({"127.0.0.0/8"});
  ASSERT_TRUE(guard);
  ManagerDb manager(db_, chatflow::new_chat_http_client(*guard), probe_.fn(), &clock_);
  types::LLMModel gpt;
  gpt.org_id = 7;
  gpt.code = "llm_stored";
  gpt.name = "gpt";
  gpt.provider = "openai";
  gpt.model_name = "fake-model";
  gpt.base_url = normalize_llm_base_url(llm.base_url());
  gpt.base_url_has_v1 = false;  // the fake answers only under "/v1"
  gpt.api_key_encrypted = "sk-stored";
  gpt.status = "inactive";
  ASSERT_TRUE(db::create_llm_model(ctx_, db_, gpt));

  // The request's base URL and key do not replace the stored ones; its model name does.
  auto got = manager.test_connectivity(
      ctx_, 7, TestRequest{.id = gpt.id, .model = " other-model ", .base_url = "http://10.0.0.1", .api_key = "sk-other"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->success) << got->message;
  EXPECT_TRUE(got->base_url_has_v1);
  EXPECT_EQ(got->endpoint, llm.base_url());
  auto chats = llm.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer sk-stored");
  EXPECT_EQ(testing::FakeLlm::model_of(chats[0]), "other-model");
  EXPECT_FALSE(row(gpt.id).base_url_has_v1);  // a test stores nothing

  auto by_code = manager.test_connectivity(ctx_, 7, TestRequest{.code = "llm_stored"});
  ASSERT_TRUE(by_code);
  EXPECT_TRUE(by_code->success);
  EXPECT_EQ(error_of(manager.test_connectivity(ctx_, 8, TestRequest{.id = gpt.id})), "permission denied");
  EXPECT_EQ(error_of(manager.test_connectivity(ctx_, 8, TestRequest{.code = "llm_stored"})), "llm model not found");
  EXPECT_EQ(error_of(manager.test_connectivity(ctx_, 7, TestRequest{.id = 999, .code = "llm_stored"})),
            "llm model not found");
}

// Every refusal text of the registry: the HTTP API maps them by wording, so each is checked
// literally here.
TEST_P(ManagerDbIntegration, RefusalTexts) {
  auto active = create(req("active"));
  auto lone = create(req("lone", "translation", "inactive"));
  types::LLMModel sys;
  sys.org_id = 7;
  sys.code = "llm_sys";
  sys.name = "system";
  sys.provider = "openai";
  sys.model_name = "gpt";
  sys.status = "inactive";
  sys.is_system = true;
  ASSERT_TRUE(db::create_llm_model(ctx_, db_, sys));
  auto openai = req("probed");
  openai.provider = "openai";
  auto blank = [&](auto field) {
    auto r = req("x");
    field(r);
    return r;
  };
  const UpdateRequest edit{.name = "n", .purpose = "conversation"};
  struct Row {
    std::string what;
    std::function<std::string()> run;
    std::string text;
  };
  const Row rows[] = {
      {"create without model", [&] { return error_of(manager_->create(ctx_, 7, blank([](auto& r) { r.model = ""; }))); },
       "model is required"},
      {"create without base URL",
       [&] { return error_of(manager_->create(ctx_, 7, blank([](auto& r) { r.base_url = " "; }))); }, "base_url is required"},
      {"create without key", [&] { return error_of(manager_->create(ctx_, 7, blank([](auto& r) { r.api_key = ""; }))); },
       "api_key is required"},
      {"create without name", [&] { return error_of(manager_->create(ctx_, 7, blank([](auto& r) { r.name = "\t"; }))); },
       "name is required"},
      {"create without purpose",
       [&] { return error_of(manager_->create(ctx_, 7, blank([](auto& r) { r.purpose = ""; }))); }, "purpose is required"},
      {"create, probe fails",
       [&] {
         probe_.answer = {};
         return error_of(manager_->create(ctx_, 7, openai));
       },
       "connectivity test failed: could not connect with or without /v1 prefix, check base_url, api_key and network"},
      {"update, probe fails",
       [&] {
         probe_.answer = {};
         return error_of(manager_->update(ctx_, 7, sys.id, UpdateRequest{.name = "s", .model = "m2", .purpose = "conversation"}));
       },
       "connectivity test failed after update: could not connect with or without /v1 prefix, check the updated fields"},
      {"update without name", [&] { return error_of(manager_->update(ctx_, 7, lone.id, UpdateRequest{.purpose = "x", .max_tokens = 1})); },
       "name is required"},
      {"update without purpose", [&] { return error_of(manager_->update(ctx_, 7, lone.id, UpdateRequest{.name = "n"})); },
       "purpose is required"},
      {"get with neither", [&] { return error_of(manager_->get(ctx_, 7, 0, "")); }, "id or code is required"},
      {"no such model", [&] { return error_of(manager_->set_default(ctx_, 7, 999)); }, "llm model not found"},
      {"another organisation's", [&] { return error_of(manager_->set_status(ctx_, 8, active.id, "active")); },
       "permission denied"},
      {"unknown status", [&] { return error_of(manager_->set_status(ctx_, 7, 999, "on")); }, "invalid status"},
      {"edit an active model", [&] { return error_of(manager_->update(ctx_, 7, active.id, edit)); },
       "启用中的模型不可编辑，请先禁用"},
      {"default an inactive model", [&] { return error_of(manager_->set_default(ctx_, 7, lone.id)); },
       "只能将启用中的模型设为默认"},
      {"delete a system model", [&] { return error_of(manager_->delete_model(ctx_, 7, sys.id)); }, "系统内置模型不可删除"},
      {"delete an active model", [&] { return error_of(manager_->delete_model(ctx_, 7, active.id)); },
       "启用中的模型不可删除，请先禁用"},
      {"disable the only active default", [&] { return error_of(manager_->set_status(ctx_, 7, active.id, "inactive")); },
       "该用途下没有其他启用中的模型可设为默认，无法禁用当前默认模型"},
      {"translation model of no organisation", [&] { return error_of(resolve_system_translation_llm_model(ctx_, db_, 0)); },
       "organization is required"},
  };
  for (const auto& row : rows) {
    probe_.answer = ProbeResult{.no_v1_success = true};
    EXPECT_EQ(row.run(), row.text) << row.what;
  }
}

// The probe of an update runs before its transaction: a held upstream blocks no other writer.
TEST_P(ManagerDbIntegration, UpdateProbeHoldsNoWriteLock) {
  testing::FakeLlm llm;
  llm.script({testing::FakeTurn::stall()});
  auto guard = platform::http::OutboundGuard::create({"127.0.0.0/8"});
  ASSERT_TRUE(guard);
  ManagerDb manager(db_, chatflow::new_chat_http_client(*guard), nullptr, &clock_);
  types::LLMModel gpt;
  gpt.org_id = 7;
  gpt.code = "llm_gpt";
  gpt.name = "gpt";
  gpt.provider = "openai";
  gpt.model_name = "fake-model";
  gpt.base_url = "https://api.example.com";
  gpt.api_key_encrypted = "sk-old";
  gpt.status = "inactive";
  ASSERT_TRUE(db::create_llm_model(ctx_, db_, gpt));

  auto update = std::async(std::launch::async, [&] {
    return manager.update(ctx_, 7, gpt.id,
                          UpdateRequest{.name = "gpt", .base_url = llm.base_url(), .purpose = "conversation"});
  });
  ASSERT_TRUE(llm.http().wait_for_stalled(1));
  // Bounded, so a held write gate fails the test instead of hanging it.
  auto [bounded, cancel] = platform::with_timeout(ctx_, 5s);
  auto created = manager.create(bounded, 7, req("meanwhile"));
  cancel();
  EXPECT_TRUE(created) << created.error().message();
  llm.release();
  auto updated = update.get();
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->base_url, normalize_llm_base_url(llm.base_url()));
  EXPECT_TRUE(updated->base_url_has_v1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ManagerDbIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::llm
