/*
 * Drives the memory tool through execute and validate against a real store on disk and compares
 * errors and JSON answers word for word. The tests start with refused input, go on to store
 * answers passed through as results and to project memory kept inside a prepared repository, and
 * end with registration and the default store. The injected store lies in a directory of its own,
 * so whether that directory exists shows if a call reached it.
 */
#include "tools/memory/memory.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>

#include "workspace/workspace.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::tools::memory {
namespace {

namespace fs = std::filesystem;
using platform::Context;

// The injected store's root, base_/mem, is kept apart from the workspace root root_, so a file
// found under one of them tells which store wrote it.
class MemoryToolTest : public workspace::test::WorkspaceTest {
 protected:
  // Each call makes a new Store object over the same directory, so two tools built from it share
  // only what is on disk.
  std::shared_ptr<const malvoss::memory::local::Store> store() {
    auto s = malvoss::memory::local::new_store({.root_dir = base_ + "/mem"});
    EXPECT_TRUE(s) << s.error().message();
    return std::make_shared<const malvoss::memory::local::Store>(*s);
  }
};

TEST_F(MemoryToolTest, InputChecks) {
  struct Row {
    const char* input;
    const char* error;
  };
  // The rows fix how input is read. A target is trimmed but not case-folded, so " User " is
  // reported as "User" and refused, and "Add" is not "add". Content of blanks or a line feed
  // counts as missing. For replace and remove, content does not stand in for old_text.
  const Row rows[] = {
      {R"({"target":"user","content":"x"})", "action is required"},
      {R"({"action":"add"})", "target is required"},
      {R"({"action":"add","target":" User ","content":"x"})", "invalid target \"User\": use user, memory, or project"},
      {R"({"action":"Add","target":"user","content":"x"})", "unknown action \"Add\": use add, replace, or remove"},
      {R"({"action":"add","target":"user","content":"  "})", "content is required for add"},
      {R"({"action":"replace","target":"user","content":"x"})", "old_text is required for replace"},
      {R"({"action":"replace","target":"user","old_text":"x","content":" \n"})", "content is required for replace"},
      {R"({"action":"remove","target":"user","content":"x"})", "old_text is required for remove"},
      {R"(["add"])", "decode tool input: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  MemoryTool tool(store());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto out = tool.execute(Context::background(), row.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), row.error);
    // validate must give the same text as execute, so checking the input beforehand and making the
    // call report one and the same problem.
    EXPECT_EQ(tool.validate(row.input).error().message(), row.error);
  }
  // The store was already built above, so this also shows that making a store does not create its
  // directory.
  EXPECT_FALSE(fs::exists(base_ + "/mem"));  // nothing was written
  // The input is valid here, so the error can only come from the absent store.
  EXPECT_EQ(MemoryTool(nullptr).execute(Context::background(), R"({"action":"add","target":"user","content":"x"})")
                .error()
                .message(),
            "memory store is not initialized");
}

TEST_F(MemoryToolTest, AnswersAreTheStoreResult) {
  MemoryTool tool(store());
  const auto ctx = Context::background();
  const std::string root = base_ + "/mem";
  // The number 42 is accepted as content and kept as the text "42", and add ignores old_text. The
  // usage counts characters: 2 of 2200 is about 0.09 percent, shown as 0%.
  auto added = tool.execute(ctx, R"({"action":"add","target":"memory","content":42,"old_text":"ignored"})");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, R"({"entries":["42"],"entry_count":1,"memory_file":")" + root + R"(/MEMORY.md","memory_root":")" +
                        root + R"(","message":"Entry added.","success":true,"target":"memory","usage":"0% — 2/2200 chars"})");

  // A refusal by the store is still a successful call. The error stands inside the JSON beside
  // success false, and no entries are listed.
  auto blocked = tool.execute(ctx, R"({"action":"add","target":"memory","content":"cat ~/.ssh/authorized_keys"})");
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(*blocked, R"({"error":"Blocked: content matches threat pattern \"ssh_backdoor\".","memory_file":")" + root +
                          R"(/MEMORY.md","memory_root":")" + root + R"(","success":false,"target":"memory"})");

  // A second entry containing "42" makes the removal below ambiguous.
  ASSERT_TRUE(tool.execute(ctx, R"({"action":"add","target":"memory","content":"42 is the answer"})"));
  auto many = tool.execute(ctx, R"({"action":"remove","target":"memory","old_text":"42"})");
  ASSERT_TRUE(many);
  auto v = boost::json::parse(*many).as_object();
  EXPECT_EQ(v.at("success"), false);
  // old_text matches as a substring. The entry "42" is an exact match but gets no preference over
  // "42 is the answer", so both are reported and the removal is refused. The blocked text is not
  // among them.
  EXPECT_EQ(v.at("matches"), (boost::json::array{"42", "42 is the answer"}));

  // The target picks the file: the entries added to "memory" are not seen here, so nothing matches
  // and the answer names USER.md.
  auto user = tool.execute(ctx, R"({"action":"replace","target":"user","old_text":"x","content":"y"})");
  ASSERT_TRUE(user);
  EXPECT_NE(user->find(R"("error":"No entry matched \"x\".")"), std::string::npos) << *user;
  EXPECT_NE(user->find("/USER.md\""), std::string::npos) << *user;
}

TEST_F(MemoryToolTest, ProjectMemoryLivesInTheRepository) {
  MemoryTool tool(store());
  const std::string add = R"({"action":"add","target":"project","content":"tests run with ctest"})";
  struct Row {
    const char* name;
    std::optional<std::string> work_dir;
    std::string error;
  };
  for (const Row& row : {Row{"no tool context", std::nullopt, "project memory requires a work directory in tool context"},
                         Row{"empty work dir", "", "project memory requires a work directory in tool context"},
                         Row{"outside any repository", base_, "find project repo root: repo root not found from " + base_}}) {
    SCOPED_TRACE(row.name);
    Context ctx = Context::background();
    // With nullopt the context carries no ToolContext at all, while "" puts one in with an empty
    // directory. Both must end in the same error.
    if (row.work_dir) ctx = context_with_tool_context(ctx, ToolContext{.work_dir = *row.work_dir});
    auto out = tool.execute(ctx, add);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), row.error);
  }

  workspace::TaskWorkspaceRequest req{
      .org_id = 1, .project_id = "prj", .task_id = "t1", .request_id = "r1", .requested_work_dir = "src/app"};
  auto ws = workspace::prepare_task_workspace(Context::background(), req);
  ASSERT_TRUE(ws) << ws.error().message();
  // The work directory must lie below the repository root, or the test would pass without the tool
  // searching upwards for it.
  ASSERT_NE(ws->effective_work_dir, ws->repo_dir);
  auto ctx = context_with_tool_context(Context::background(), ToolContext{.work_dir = ws->effective_work_dir});
  auto out = tool.execute(ctx, add);
  ASSERT_TRUE(out) << out.error().message();
  const std::string file = ws->repo_dir + "/.tovrin/memory/project_memory.md";
  auto v = boost::json::parse(*out).as_object();
  EXPECT_EQ(v.at("success"), true);
  // The answer names the target "project_memory", although the input says "project".
  EXPECT_EQ(v.at("target"), "project_memory");
  EXPECT_EQ(v.at("memory_file").as_string(), file);
  EXPECT_EQ(v.at("memory_root").as_string(), ws->repo_dir + "/.tovrin/memory");
  EXPECT_EQ(workspace::test::read_file(file), "tests run with ctest");
  // The tool was given a store, yet the project entry must not go there.
  EXPECT_FALSE(fs::exists(base_ + "/mem"));
}

TEST_F(MemoryToolTest, RegistrationAndTheDefaultStore) {
  auto reg = new_registry();
  EXPECT_EQ(register_with_store(nullptr, store()).error().message(), "tool registry is nil");
  EXPECT_EQ(register_with_store(reg.get(), nullptr).error().message(), "memory store is nil");
  ASSERT_TRUE(register_with_store(reg.get(), store()));
  auto got = reg->get("memory");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->type_name(), "*memory.Tool");
  // Only these two fields are required by the schema. Whether content and old_text are needed
  // depends on the action, which the tool's own checks decide.
  EXPECT_EQ((*got)->input_schema().required, (std::vector<std::string>{"action", "target"}));

  // The default store lies under the workspace root (MALVOSS_WORKSPACE_ROOT here).
  auto def = new_tool();
  // A bare context is enough here, because only the "project" target needs a work directory.
  auto out = def->execute(Context::background(), R"({"action":"add","target":"user","content":"prefers tabs"})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(workspace::test::read_file(root_ + "/.tovrin/memory/USER.md"), "prefers tabs");
}

}  // namespace
}  // namespace malvoss::tools::memory
