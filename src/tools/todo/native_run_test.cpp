// The todo tool and a node tool in a native execution: the real runtime, the real tools behind
// a small adapter to the agent Tool (what the run pipeline does), and the fake model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/runtime/native/native.hpp"
#include "platform/fs/paths.hpp"
#include "testing/fake_llm.hpp"
#include "testing/tempdir.hpp"
#include "tools/node/node_tools.hpp"
#include "tools/todo/todo.hpp"

namespace malvoss::tools::todo {
namespace {

using platform::Context;
using testing::FakeLlm;
using testing::FakeTurn;

// A worker tool as an agent tool, with the run's ToolContext put into every call.
class AgentTool final : public agent::Tool {
 public:
  // Both arguments are taken by value and moved in, so each adapter owns its own ToolContext, and
  // the two adapters below can be built from one tc.
  AgentTool(ToolPtr tool, ToolContext tc) : tool_(std::move(tool)), tc_(std::move(tc)) {}
  agent::ToolDefinition definition() const override {
    // The schema goes over as encoded JSON text, the form that the definition's RawJson field
    // carries.
    return {tool_->name(), tool_->description(), platform::json::RawJson{encode_schema(tool_->input_schema())}};
  }
  platform::Result<agent::ToolResult> execute(const Context& ctx, const platform::json::RawJson& input) override {
    auto out = tool_->execute(context_with_tool_context(ctx, tc_), input.text);
    if (!out) return platform::fail(out.error());
    return agent::ToolResult{.content = std::move(*out)};
  }

 private:
  ToolPtr tool_;
  ToolContext tc_;
};

// Keeps a copy of each event it is given, in order of arrival. Appends happen under the lock; the
// test reads the vector without it once execute() has returned.
class Recorder final : public agent::NodeObserver {
 public:
  platform::Status observe(const Context&, const agent::NodeEvent& ev) override {
    std::lock_guard lk(mu);
    events.push_back(ev);
    return {};
  }
  std::mutex mu;
  std::vector<agent::NodeEvent> events;
};

TEST(TodoInNativeRun, TodoWritesTheTrackerAndOtherToolsAreFramed) {
  auto dir = testing::TempDir::create("todo-native");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string ws = platform::filepath::eval_symlinks(dir->path().string()).value() + "/ws";
  std::filesystem::create_directories(ws + "/run");
  std::ofstream(ws + "/run/notes.txt") << "remember the milk\n";
  ::setenv("MALVOSS_WORKSPACE_ROOT", ws.c_str(), 1);
  ToolContext tc;
  // The relative path notes.txt in the scripted read call is looked up from here, so the file
  // above has to sit in the run directory and not in the workspace root.
  tc.work_dir = ws + "/run";

  FakeLlm llm;
  // The first item has the loose status "active" and the second has neither id nor status, so this
  // input also exercises the tracker's normalising.
  llm.script({FakeTurn::tool_call("todo", R"({"todos":[{"id":"r","content":"read notes","status":"active"},)"
                                          R"({"content":"answer"}]})"),
              FakeTurn::tool_call("read", R"({"path":"notes.txt"})"), FakeTurn::say("done")});
  agent::ExecutionRequest req;
  req.execution_id = "run-7";
  req.prompt = "read my notes";
  req.model = {.provider = "openai", .model = "fake-model", .api_key = "k", .base_url = llm.base_url()};
  req.tools = {std::make_shared<AgentTool>(new_tool(), tc),
               std::make_shared<AgentTool>(std::make_shared<node::NodeFileReadTool>(), tc)};

  Recorder rec;
  auto res = agent::runtime::native::new_runtime().value()->execute(Context::background(), req, &rec);
  ::unsetenv("MALVOSS_WORKSPACE_ROOT");
  // The variable is unset before this check because a failing ASSERT leaves the test at once,
  // which would keep the variable set for later tests in the process.
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->message, "done");

  std::vector<std::string> types;
  for (const auto& e : rec.events)
    if (e.type != "message.update") types.push_back(e.type);
  ASSERT_EQ(types, (std::vector<std::string>{"todo.snapshot", "tool_execution.start", "tool_execution.end"}));
  // These point into rec.events, so the vector must not grow while they are in use.
  const agent::TodoSnapshotPayload* snap = nullptr;
  const agent::ToolExecutionEndPayload* end = nullptr;
  for (const auto& e : rec.events) {
    if (auto* p = agent::payload_as<agent::TodoSnapshotPayload>(e)) snap = p;
    if (auto* p = agent::payload_as<agent::ToolExecutionEndPayload>(e)) end = p;
  }
  ASSERT_TRUE(snap && end);
  ASSERT_EQ(snap->items.size(), 2u);
  EXPECT_EQ(snap->items[0].status, "in_progress");
  EXPECT_EQ(end->name, "read");
  EXPECT_FALSE(end->is_error);
  EXPECT_NE(end->result.text.find("remember the milk"), std::string::npos) << end->result.text;

  // The model got the todo tool's answer as the call's result.
  auto reqs = llm.chat_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(FakeLlm::has_tool_result(reqs[1], "call_1"));
  // The quotes are escaped in the search text because the tool's JSON answer travels as a string
  // inside the JSON request body.
  EXPECT_NE(reqs[1].body.find(R"(\"in_progress\":1)"), std::string::npos) << reqs[1].body;
}

}  // namespace
}  // namespace malvoss::tools::todo
