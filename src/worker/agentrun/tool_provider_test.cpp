/*
 * Checks how registry tools are wrapped for a run, with fake tools in a registry from
 * new_registry. The tests get adapters from tools_for, run them, and then look into the fakes,
 * which the fixture still holds, for call counts and the ToolContext they received. They cover
 * listing and definitions, failures turned into results, and the contents of the context.
 */
#include "worker/agentrun/tool_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace malvoss::worker::agentrun {
namespace {

using platform::Context;
using platform::Result;
using platform::Status;

const Context bg = Context::background();

// Answers "ok:<input>", or fails with "disk full" when the input is "fail"; remembers the tool
// context of its last call.
class FakeTool : public tools::Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  std::string description() const override { return "does " + name_; }
  Result<std::string> execute(const Context& ctx, std::string_view input) const override {
    // Counted before the outcome is known, so a call that fails with "disk full" counts too; zero
    // therefore means the tool was not reached.
    ++calls;
    {
      // The lock covers only the write to seen. The tests read it without the lock, after execute
      // has returned on the same thread.
      std::lock_guard lk(mu);
      seen = tools::tool_context_from(ctx);
    }
    if (input == "fail") return platform::fail("disk full");
    return "ok:" + std::string(input);
  }
  const tools::Schema& input_schema() const override { return schema_; }
  std::string name() const override { return name_; }
  std::string_view type_name() const override { return "*test.FakeTool"; }

  // The recording fields are mutable because execute is const.
  mutable std::atomic<int> calls{0};
  mutable std::mutex mu;
  mutable std::optional<tools::ToolContext> seen;

 private:
  std::string name_;
  // One required string property, "path". The definition test spells out this schema as JSON, so
  // the two must change together.
  tools::Schema schema_{"object", {"path"}, {{"path", tools::Property{"string", "where", {}, nullptr}}}};
};

// Refuses the input "bad".
class CheckedTool final : public FakeTool, public tools::Validator {
 public:
  using FakeTool::FakeTool;
  // ToolAdapter reaches this by a dynamic_cast from Tool to Validator, which works because both
  // are public bases of this class.
  Status validate(std::string_view input) const override {
    if (input == "bad") return platform::fail("path is required");
    return {};
  }
};

// The strings differ from one another, and the two limits are 1000 and 2000, so a field copied
// from the wrong source shows up in the context test. vision is true to stand apart from an unset
// flag.
domain::RunRequest request() {
  domain::RunRequest r;
  r.run_id = "run_1";
  r.trace_id = "trace_1";
  r.assistant.public_id = "assistant_9";
  r.actor.user_id = "u1";
  r.actor.account_id = "acc1";
  r.actor.channel = "feishu";
  r.actor.external_id = "ext1";
  r.conversation.id = "sess_1";
  r.model.provider = "openai";
  r.model.model = "gpt";
  r.model.api_key = "sk-1";
  r.model.base_url = "http://router/v1";
  r.model.vision = true;
  r.model.max_tokens = 1000;
  r.model.output_limit = 2000;
  return r;
}

// write is registered before read, so the order "read", "write" in the results cannot come from
// registration order.
struct Fixture {
  std::shared_ptr<FakeTool> write = std::make_shared<FakeTool>("write");
  std::shared_ptr<CheckedTool> read = std::make_shared<CheckedTool>("read");
  std::shared_ptr<FakeTool> blank = std::make_shared<FakeTool>("  ");
  std::shared_ptr<tools::Registry> registry = tools::new_registry();

  Fixture() {
    // The explicit ToolPtr conversions give the braced list one element type; the members point to
    // two different classes.
    for (tools::ToolPtr t : {tools::ToolPtr(write), tools::ToolPtr(read), tools::ToolPtr(blank)}) {
      // The registry accepts the blank name as well, so leaving that tool out is up to tools_for.
      EXPECT_TRUE(registry->register_tool(t));
    }
  }
};

// Names are read through definition(), so the adapter is exercised too.
std::vector<std::string> names(const std::vector<std::shared_ptr<agent::Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->definition().name);
  return out;
}

TEST(ToolProvider, WrapsEveryNamedToolInNameOrder) {
  Fixture f;
  auto provider = new_registry_tool_provider(f.registry);
  auto req = request();
  auto tools = provider->tools_for(&req, WorkspacePreparation{.work_dir = "/w"});
  ASSERT_TRUE(tools) << tools.error().message();
  // Three tools are registered and two come back: the one named with two spaces is dropped.
  EXPECT_EQ(names(*tools), (std::vector<std::string>{"read", "write"}));
  const auto def = (*tools)[0]->definition();
  EXPECT_EQ(def.description, "does read");
  // Compared as exact text, so key order and spacing of the encoded schema matter, not just its
  // meaning.
  EXPECT_EQ(def.parameters.text,
            R"({"type":"object","required":["path"],"properties":{"path":{"type":"string","description":"where"}}})");

  // An empty workspace is enough here, as both null checks return before it is used.
  EXPECT_EQ(provider->tools_for(nullptr, {}).error().message(), "tool request is required");
  EXPECT_EQ(new_registry_tool_provider(nullptr)->tools_for(&req, {}).error().message(), "tool registry is required");
}

TEST(ToolProvider, FailuresAreResultsNeverErrors) {
  Fixture f;
  auto req = request();
  // Dereferenced unchecked, and then indexed by name order: read is 0, write is 1.
  auto tools = *new_registry_tool_provider(f.registry)->tools_for(&req, {});
  auto& read = *tools[0];
  auto& write = *tools[1];

  auto refused = read.execute(bg, platform::json::RawJson{"bad"});
  // Two layers are checked: the outer Result succeeds, while is_error inside it carries the
  // refusal.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->error, "path is required");
  EXPECT_EQ(f.read->calls.load(), 0) << "a refused input never reaches the tool";

  auto failed = write.execute(bg, platform::json::RawJson{"fail"});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(failed->error, "disk full");

  // This input passes the validator and must reach the tool unchanged: the fake puts "ok:" before
  // exactly the text it received.
  auto ok = read.execute(bg, platform::json::RawJson{R"({"path":"a"})"});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->is_error);
  EXPECT_EQ(ok->content, R"(ok:{"path":"a"})");
}

TEST(ToolProvider, EveryToolSeesTheRunsContext) {
  auto req = request();
  struct Row {
    const char* name;
    WorkspacePreparation workspace;
    // Whether model settings are expected. The second row shows that a skill directory alone
    // brings them in, without a repository or manifest.
    bool metadata;
  } rows[] = {
      {"no repository, manifest or skills", {.work_dir = "/w/repo"}, false},
      {"skill directory only", {.work_dir = "/w/repo", .skill_dir = "/w/skills"}, true},
      {"repository", {.work_dir = "/w/repo", .repo_dir = "/w/repo", .artifact_manifest_path = "/w/a.jsonl"}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture for each row, so a context recorded in an earlier row cannot satisfy the
    // checks.
    Fixture f;
    auto tools = *new_registry_tool_provider(f.registry)->tools_for(&req, r.workspace);
    // "{}" is neither "bad" nor "fail", so both fakes run and record their context. The assertion
    // alone would also hold for an is_error result; the check on seen below proves the tool was
    // reached.
    for (const auto& t : tools) ASSERT_TRUE(t->execute(bg, platform::json::RawJson{"{}"}));
    // The cast gives both list elements the type FakeTool*. The blank tool is absent because it
    // was not wrapped and so has no recorded context.
    for (const FakeTool* tool : {static_cast<FakeTool*>(f.read.get()), f.write.get()}) {
      ASSERT_TRUE(tool->seen);
      const tools::ToolContext& tc = *tool->seen;
      EXPECT_EQ(tc.run_id, "run_1");
      EXPECT_EQ(tc.trace_id, "trace_1");
      EXPECT_EQ(tc.assistant_public_id, "assistant_9");
      EXPECT_EQ(tc.user_id, "u1");
      EXPECT_EQ(tc.account_id, "acc1");
      EXPECT_EQ(tc.channel, "feishu");
      EXPECT_EQ(tc.conversation_id, "sess_1");
      EXPECT_EQ(tc.external_id, "ext1");
      // run_tool_context does not set this field, so it keeps its empty default.
      EXPECT_EQ(tc.work_node_id, "");
      EXPECT_EQ(tc.work_dir, "/w/repo");
      // These three comparisons hold in the row without metadata too, where both sides are empty.
      EXPECT_EQ(tc.metadata.skill_dir, r.workspace.skill_dir);
      EXPECT_EQ(tc.metadata.repo_dir, r.workspace.repo_dir);
      EXPECT_EQ(tc.metadata.artifact_manifest_path, r.workspace.artifact_manifest_path);
      if (r.metadata) {
        EXPECT_EQ(tc.metadata.model.provider, "openai");
        EXPECT_EQ(tc.metadata.model.model, "gpt");
        EXPECT_EQ(tc.metadata.model.api_key, "sk-1");
        EXPECT_EQ(tc.metadata.model.base_url, "http://router/v1");
        EXPECT_TRUE(tc.metadata.model.vision);
        EXPECT_EQ(tc.metadata.model.max_tokens, 1000);
        EXPECT_EQ(tc.metadata.model.output_limit, 2000);
      } else {
        EXPECT_EQ(tc.metadata.model.model, "") << "no model settings without metadata";
        EXPECT_EQ(tc.metadata.model.api_key, "");
      }
    }
  }
}

}  // namespace
}  // namespace malvoss::worker::agentrun
