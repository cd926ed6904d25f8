/*
 * Lets the agent add, replace or remove lasting notes in a memory store. Both validation and
 * execution go through the same parsing step, so they agree on what counts as good input.
 * Execution then chooses a store, the tool's own one or, for project notes, one opened for that
 * call from the work directory, and passes the action on to it. The store's result is re-encoded
 * so that its keys come out sorted.
 */
#include "tools/memory/memory.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "platform/fs/paths.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "tools/json.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::tools::memory {
namespace {

using platform::fail;
using platform::Result;
using platform::Status;
namespace local = malvoss::memory::local;

constexpr std::string_view kDescription =
    "保存持久信息到内置长期记忆中，使其能够跨会话保留。记忆会被注入到未来的对话中，因此内容应保持简洁，并聚焦于以后仍然"
    "重要的事实。\n"
    "\n"
    "当运行环境里存在多个记忆能力时，应优先使用此 memory 工具新增、替换或删除长期记忆。\n"
    "\n"
    "何时保存（应主动执行，不要等用户明确要求）：\n"
    "- 用户纠正你，或说“记住这个”/“以后别这样”\n"
    "- 用户分享了偏好、习惯或个人信息，比如姓名、角色、时区、编码风格\n"
    "- 你发现了关于环境的信息，比如操作系统、已安装工具、项目结构\n"
    "- 你学到了某个与该用户环境相关的约定、API 特性或工作流\n"
    "- 你识别出一个稳定事实，并且它在未来会话中仍然有用\n"
    "\n"
    "优先级：用户偏好和纠正 > 环境事实 > 流程性知识。最有价值的记忆，是能避免用户以后重复说明的信息。\n"
    "\n"
    "不要保存任务进度、会话结果、已完成工作日志、临时 TODO 状态、琐碎或显而易见的信息、很容易重新发现的信息、原始数据"
    "堆砌或大段日志。\n"
    "\n"
    "两个目标：\n"
    "- user：关于用户是谁，包括姓名、角色、偏好、沟通风格、讨厌的做法\n"
    "- memory：你的笔记，包括环境事实、项目约定、工具坑点、经验教训\n"
    "\n"
    "操作：add 新增条目；replace 更新已有条目，使用 old_text 来定位旧内容；remove 删除已有条目，使用 old_text 来定位旧内容。";

// Only action and target are marked as required, since the need for content and old_text depends
// on the action; parse_input enforces that part. The listed values must stay in step with its
// checks.
Schema memory_schema() {
  Schema s;
  s.type = "object";
  s.required = {"action", "target"};
  s.properties["action"] = {"string", "操作类型：add 新增记忆，replace 替换已有记忆，remove 删除已有记忆。",
                            {"add", "replace", "remove"}, nullptr};
  s.properties["target"] = {"string",
                            "记忆目标：user 表示用户画像；memory 表示 worker/assistant 的长期事实和经验；project "
                            "表示项目级记忆。",
                            {"user", "memory", "project"},
                            nullptr};
  s.properties["content"] = {"string", "add/replace 使用的新记忆内容。应简洁、稳定、有长期价值。", {}, nullptr};
  s.properties["old_text"] = {"string", "replace/remove 用于定位已有条目的唯一短文本片段。", {}, nullptr};
  return s;
}

struct Input {
  std::string action;    // trimmed
  std::string target;    // trimmed
  std::string content;   // as given; the store trims
  std::string old_text;  // as given
};

// A missing input, a missing key and null all read as empty text. Other kinds are rendered, not
// refused: an action of 3 becomes "3" and, with a valid target, ends as an unknown action.
std::string string_value(const std::optional<boost::json::object>& in, std::string_view key) {
  if (!in) return "";
  const auto* v = in->if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  return value_text(*v);
}

bool blank(std::string_view s) { return platform::trim_space(s).empty(); }

// The first fault found is the one reported, in a fixed order: action present, target present,
// target known, then the needs of the action. {"action":"x"} thus yields "target is required", not
// "unknown action". Empty input or null leaves all fields empty and yields "action is required".
Result<Input> parse_input(std::string_view raw) {
  auto in = decode_input(raw);
  if (!in) return fail(in.error());
  // The trimmed values are copied into strings because string_value returns a temporary; a view
  // into it would dangle after this statement.
  Input out{std::string(platform::trim_space(string_value(*in, "action"))),
            std::string(platform::trim_space(string_value(*in, "target"))), string_value(*in, "content"),
            string_value(*in, "old_text")};
  if (out.action.empty()) return fail("action is required");
  if (out.target.empty()) return fail("target is required");
  if (out.target != "user" && out.target != "memory" && out.target != "project")
    return fail(fmt::format("invalid target {}: use user, memory, or project", platform::go_quote(out.target)));
  if (out.action == "add") {
    if (blank(out.content)) return fail("content is required for add");
  } else if (out.action == "replace") {
    // Replace needs both texts, and old_text is checked first, so a call lacking both hears about
    // old_text.
    if (blank(out.old_text)) return fail("old_text is required for replace");
    if (blank(out.content)) return fail("content is required for replace");
  } else if (out.action == "remove") {
    if (blank(out.old_text)) return fail("old_text is required for remove");
  } else {
    return fail(fmt::format("unknown action {}: use add, replace, or remove", platform::go_quote(out.action)));
  }
  return out;
}

// The store of a "project" call: <repository>/.tovrin/memory, the repository found upwards from
// the call's work directory.
Result<local::Store> project_store(const platform::Context& ctx) {
  // Opened anew for each call, because the repository depends on the work directory of that call's
  // context. Without a work directory there is nothing to search from, so the call fails here.
  auto tc = tool_context_from(ctx);
  if (!tc || tc->work_dir.empty()) return fail("project memory requires a work directory in tool context");
  auto repo = workspace::find_repo_root(tc->work_dir);
  if (!repo) return fail(platform::wrap(repo.error(), "find project repo root"));
  auto store = local::new_store({.root_dir = platform::filepath::join(*repo, ".tovrin", "memory")});
  if (!store) return fail(platform::wrap(store.error(), "create project memory store"));
  return store;
}

}  // namespace

MemoryTool::MemoryTool(std::shared_ptr<const local::Store> store)
    : BaseTool(kName, kDescription, memory_schema()), store_(std::move(store)) {}

// Looks at the input alone. A project call without a work directory, or any valid call on a tool
// without a store, passes here and fails only in execute().
Status MemoryTool::validate(std::string_view input) const {
  if (auto in = parse_input(input); !in) return fail(in.error());
  return {};
}

Result<std::string> MemoryTool::execute(const platform::Context& ctx, std::string_view input) const {
  // Comes before parsing, so a tool without a store gives this answer to malformed input and to
  // project calls too.
  if (!store_) return fail("memory store is not initialized");
  auto in = parse_input(input);
  if (!in) return fail(in.error());

  // Declared outside the branch so that the project store outlives it: `store` points into this
  // optional until the action has run.
  std::optional<local::Store> project;
  const local::Store* store = store_.get();
  std::string target = in->target;
  if (target == "project") {
    auto s = project_store(ctx);
    if (!s) return fail(s.error());
    project.emplace(std::move(*s));
    store = &*project;
    // "project" is the tool's word for the target; the store is addressed by its own constant.
    target = local::kTargetProjectMemory;
  }

  // The last branch removes without a further test, relying on parse_input to admit just three
  // actions. A fourth action let through there but not handled here would end up as a removal.
  Result<local::Result> res = in->action == "add"       ? store->add(ctx, target, in->content)
                              : in->action == "replace" ? store->replace(ctx, target, in->old_text, in->content)
                                                        : store->remove(ctx, target, in->old_text);
  if (!res) return fail(res.error());
  // Answers are written with keys in byte order, like every tool's.
  auto record = platform::json::encode(*res);
  if (!record) return fail(platform::wrap(record.error(), "marshal tool output"));
  auto tree = platform::json::parse(*record);
  if (!tree) return fail(platform::wrap(tree.error(), "marshal tool output"));
  return json_string(*tree);
}

// A default store that cannot be opened does not stop the tool from being made. The cause is
// dropped, and execute() later answers "memory store is not initialized".
ToolPtr new_tool() {
  auto store = local::new_store({});
  if (!store) return std::make_shared<const MemoryTool>(nullptr);
  return std::make_shared<const MemoryTool>(std::make_shared<const local::Store>(std::move(*store)));
}

ToolPtr new_tool_with_store(std::shared_ptr<const local::Store> store) {
  return std::make_shared<const MemoryTool>(std::move(store));
}

// Both pointers are checked up front, so a null store is refused at registration, whereas
// new_tool_with_store accepts one and leaves the failure to execute().
Status register_with_store(Registry* registry, std::shared_ptr<const local::Store> store) {
  if (registry == nullptr) return fail("tool registry is nil");
  if (!store) return fail("memory store is nil");
  return registry->register_tool(new_tool_with_store(std::move(store)));
}

}  // namespace malvoss::tools::memory
