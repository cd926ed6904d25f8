#include <gtest/gtest.h>

#include <functional>

#include "api/auth/identity.hpp"
#include "llm/model_service.hpp"

namespace malvoss::llm {
namespace {

// A registry that records the organisation and requests it was called with.
class RecordingManager final : public Manager {
 public:
  // The same model whatever was asked for: its org_id is a fixed 7, so a wrong organisation shows
  // in `orgs`, not in the answer. Fields left unset here appear as "" or false in the expected
  // JSON.
  ModelConfig model() const {
    ModelConfig c;
    c.id = 5;
    c.org_id = 7;
    c.code = "llm_x";
    c.name = "n";
    c.provider = "openai";
    c.model_name = "gpt";
    c.api_key = "sk-abcdefghijklmnopq";  // 20 characters
    c.max_tokens = 4096;
    c.temperature = 0.7;
    c.timeout_sec = 120;
    c.status = "active";
    c.purpose = "conversation";
    // Encodes as 2025-06-15T15:06:40Z, the text the JSON check expects for both times.
    c.created_at = c.updated_at = platform::TimePoint{} + std::chrono::seconds(1'750'000'000);
    return c;
  }
  // One entry per call, which lets the admission test count operations by the length of `orgs`.
  Result<ModelConfig> seen(std::uint64_t org) {
    orgs.push_back(org);
    return model();
  }

  Result<ModelConfig> create(const Context&, std::uint64_t org, const CreateRequest& r) override {
    created = r;
    return seen(org);
  }
  Status delete_model(const Context&, std::uint64_t org, std::uint64_t) override {
    orgs.push_back(org);
    return {};
  }
  Result<ModelConfig> get(const Context&, std::uint64_t org, std::uint64_t, std::string_view) override { return seen(org); }
  // The adapter calls none of the three get_by_ lookups; they are here as overrides of Manager.
  Result<ModelConfig> get_by_model_code(const Context&, std::uint64_t org, std::string_view) override { return seen(org); }
  Result<ModelConfig> get_by_model_id(const Context&, std::uint64_t org, std::uint64_t) override { return seen(org); }
  Result<ModelConfig> get_by_model_name(const Context&, std::uint64_t org, std::string_view) override { return seen(org); }
  Result<ModelConfig> get_default(const Context&, std::uint64_t org) override { return seen(org); }
  Result<ListModelResult> list(const Context&, std::uint64_t org, const ListRequest& r) override {
    orgs.push_back(org);
    listed = r;
    // A total of 9 with two items keeps the two numbers apart, so a conversion that counted items
    // would be noticed. Offset and limit echo the request.
    return ListModelResult{.total = 9, .offset = r.offset, .limit = r.limit, .items = {model(), model()}};
  }
  Result<ModelConfig> set_default(const Context&, std::uint64_t org, std::uint64_t) override { return seen(org); }
  Result<ModelConfig> set_status(const Context&, std::uint64_t org, std::uint64_t, std::string_view) override {
    return seen(org);
  }
  Result<TestResult> test_connectivity(const Context&, std::uint64_t org, const TestRequest& r) override {
    orgs.push_back(org);
    tested = r;
    // A failed probe inside a good result, to show that the adapter reports it as an answer and
    // not as an error.
    return TestResult{.success = false, .message = "down", .endpoint = "http://x/v1", .latency_ms = 12,
                      .base_url_has_v1 = true};
  }
  Result<ModelConfig> update(const Context&, std::uint64_t org, std::uint64_t, const UpdateRequest& r) override {
    updated = r;
    return seen(org);
  }

  // Grows over the life of the object and is not cleared between calls, so a check on it covers
  // everything run so far.
  std::vector<std::uint64_t> orgs;
  CreateRequest created;
  UpdateRequest updated;
  ListRequest listed;
  TestRequest tested;
};

// Knows one creator, uin 42 of organisation 7. Setting `broken` turns each answer into a failed
// lookup, even for that creator.
class Checker final : public OrgCreatorChecker {
 public:
  Result<bool> is_org_creator(const Context&, std::uint64_t org, std::uint64_t uin) override {
    // Recorded before `broken` is looked at, so a failed lookup leaves its trace as well.
    asked.emplace_back(org, uin);
    if (broken) return platform::fail("organization lookup failed");
    return org == 7 && uin == 42;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  bool broken = false;
};

// The state defaults to success, so a test names it only when it wants an identity that is present
// but not authenticated.
Context as(std::uint64_t org, std::uint64_t uin, types::AuthState state = types::kAuthStateSucc) {
  auto caller = std::make_shared<types::Caller>();
  caller->uin = uin;
  caller->org_id = org;
  caller->kind = std::string(types::kCallerKindUser);
  caller->state = state;
  return api::auth::with_context(Context::background(), caller, nullptr);
}

// Every operation, with the error text it ended in ("" for success).
std::vector<std::pair<std::string, std::string>> run_all(LLMModelService& s, const Context& ctx) {
  // Generic because the operations return different result types; all it needs is the success test
  // and the error.
  auto text = [](const auto& r) { return r ? std::string() : r.error().message(); };
  // A braced list is evaluated left to right, so the calls run in the order written, and all nine
  // have finished before the caller checks the first text.
  return {
      {"create", text(s.create_llm_model(ctx, {}))},
      {"delete", text(s.delete_llm_model(ctx, 5))},
      {"get default", text(s.get_default_llm_model(ctx))},
      {"get", text(s.get_llm_model(ctx, 5, ""))},
      {"list", text(s.list_llm_models(ctx, {}))},
      {"set default", text(s.set_default_llm_model(ctx, 5))},
      {"set status", text(s.set_llm_model_status(ctx, 5, "inactive"))},
      {"test", text(s.test_llm_model(ctx, {}))},
      {"update", text(s.update_llm_model(ctx, 5, {}))},
  };
}

// The refusals run first and the admitted caller last, because the checks on an empty `orgs`
// depend on no earlier call having reached the manager.
TEST(ContractAdapter, OnlyTheOrganisationsCreatorIsAdmitted) {
  auto manager = std::make_shared<RecordingManager>();
  auto checker = std::make_shared<Checker>();
  ContractAdapter adapter(manager, checker);

  // Uin 43 is authenticated in organisation 7 but is not its creator, so the refusal comes from
  // the checker's "no".
  for (const auto& [op, err] : run_all(adapter, as(7, 43))) EXPECT_EQ(err, "permission denied") << op;
  EXPECT_TRUE(manager->orgs.empty());

  // The loop above left nine entries; without clearing them the emptiness check below could not
  // show that strangers are stopped before the checker.
  checker->asked.clear();
  // Each context breaks one condition of the identity check: no caller, organisation 0, then two
  // states other than success.
  const Context strangers[] = {Context::background(), as(0, 42), as(7, 42, types::kAuthStateNil),
                               as(7, 42, types::kAuthStateFailed)};
  for (const auto& ctx : strangers)
    for (const auto& [op, err] : run_all(adapter, ctx)) EXPECT_EQ(err, "user not authenticated or org not set") << op;
  EXPECT_TRUE(checker->asked.empty());

  // The real creator asks this time, so the failed lookup is the only thing that can stop the
  // call.
  checker->broken = true;
  for (const auto& [op, err] : run_all(adapter, as(7, 42))) EXPECT_EQ(err, "organization lookup failed") << op;
  checker->broken = false;

  // Shares the manager with the first adapter, so the check on `orgs` below covers both.
  ContractAdapter unchecked(manager, nullptr);
  for (const auto& [op, err] : run_all(unchecked, as(7, 42))) EXPECT_EQ(err, "permission denied") << op;
  EXPECT_TRUE(manager->orgs.empty());

  for (const auto& [op, err] : run_all(adapter, as(7, 42))) EXPECT_EQ(err, "") << op;
  // Parentheses matter: this is nine elements of value 7, one per operation, where braces would
  // make the two elements 9 and 7.
  EXPECT_EQ(manager->orgs, std::vector<std::uint64_t>(9, 7));
  EXPECT_EQ(checker->asked.back(), (std::pair<std::uint64_t, std::uint64_t>{7, 42}));
}

TEST(ContractAdapter, ConvertsAndMasks) {
  auto manager = std::make_shared<RecordingManager>();
  ContractAdapter adapter(manager, std::make_shared<Checker>());
  const auto ctx = as(7, 42);

  auto got = adapter.get_llm_model(ctx, 5, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->api_key, "sk-***nopq");
  auto json = platform::json::encode(*got);
  ASSERT_TRUE(json);
  // Compares the whole text, so key order counts. The empty config has no key at all, while empty
  // strings and false flags are written out.
  EXPECT_EQ(*json,
            R"({"id":5,"org_id":7,"code":"llm_x","name":"n","description":"","provider":"openai","model":"gpt",)"
            R"("base_url":"","base_url_has_v1":false,"api_key":"sk-***nopq","max_tokens":4096,"temperature":0.7,)"
            R"("timeout_sec":120,"status":"active","purpose":"conversation","is_default":false,"is_system":false,)"
            R"("created_at":"2025-06-15T15:06:40Z","updated_at":"2025-06-15T15:06:40Z"})");

  auto list = adapter.list_llm_models(ctx, [] {
    ListLLMModelsRequest r;
    r.keyword = "g";
    r.offset = 3;
    r.limit = 20;
    r.list_all = true;
    return r;
  }());
  ASSERT_TRUE(list);
  EXPECT_EQ(manager->listed.keyword, "g");
  EXPECT_EQ(manager->listed.offset, 3);
  EXPECT_EQ(manager->listed.limit, 20);
  EXPECT_EQ(list->total, 9);
  ASSERT_EQ(list->items.size(), 2u);
  for (const auto& m : list->items) EXPECT_EQ(m.api_key, "sk-***nopq");

  auto tested = adapter.test_llm_model(ctx, TestLLMModelRequest{.id = 5, .code = "c", .base_url = "u", .api_key = "k"});
  ASSERT_TRUE(tested);
  EXPECT_EQ(*platform::json::encode(*tested),
            R"({"success":false,"status_code":0,"message":"down","endpoint":"http://x/v1","latency_ms":12,"base_url_has_v1":true})");
  EXPECT_EQ(manager->tested.id, 5u);
  EXPECT_EQ(manager->tested.base_url, "u");

  // Absent and empty stay apart on the way in; a config is carried and answered sorted.
  auto upd = platform::json::decode<UpdateLLMModelRequest>(
      R"({"name":"n","description":"","purpose":"translation","config":{"b":{"y":1,"x":2},"a":true}})");
  // Stops with the decoder's message, since `*upd` below needs a decoded request.
  ASSERT_TRUE(upd) << upd.error().message();
  ASSERT_TRUE(adapter.update_llm_model(ctx, 5, *upd));
  // The request gave description as "", which must arrive as a set, empty value; base_url, api_key
  // and is_default were not in it and must arrive unset.
  EXPECT_EQ(manager->updated.description, "");
  EXPECT_FALSE(manager->updated.base_url);
  EXPECT_FALSE(manager->updated.api_key);
  EXPECT_FALSE(manager->updated.is_default);
  EXPECT_EQ(manager->updated.purpose, "translation");
  ASSERT_TRUE(manager->updated.config);
  EXPECT_EQ(manager->updated.config->size(), 2u);

  ModelConfig with_config = manager->model();
  with_config.config = platform::json::parse(R"({"b":{"y":1,"x":2},"a":true})")->as_object();
  // The input has b before a and y before x; both levels must come out sorted. Searching for the
  // fragment leaves the other fields out of this check.
  EXPECT_NE(platform::json::encode(to_api_model(with_config))->find(R"("config":{"a":true,"b":{"x":2,"y":1}})"),
            std::string::npos);

  auto created = platform::json::decode<CreateLLMModelRequest>(
      R"({"name":"n","model":"m","base_url":"b","api_key":"k","purpose":"conversation","max_tokens":0,"config":{"vision":true}})");
  ASSERT_TRUE(created);
  ASSERT_TRUE(adapter.create_llm_model(ctx, *created));
  // An explicit 0 is kept as a value and not taken for a missing one, unlike temperature, which
  // the request left out.
  EXPECT_EQ(manager->created.max_tokens, 0);
  EXPECT_FALSE(manager->created.temperature);
  // The config value is held as its JSON text, so the boolean is compared with the string "true".
  EXPECT_EQ(manager->created.config.at("vision").text, "true");
}

}  // namespace
}  // namespace malvoss::llm
