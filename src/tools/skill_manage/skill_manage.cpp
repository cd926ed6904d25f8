/*
 * Offers the skill store as a tool: it builds the description and schema, checks the input and
 * turns each action into one store call. Input is decoded to an optional object, passed through
 * validate_input, dispatched by run_action, and the store's result is encoded as the answer.
 * validate stops after the checks; execute repeats them, so it doesn't depend on validate having
 * run. The tool's only state is a shared pointer to a const store.
 */
#include "tools/skill_manage/skill_manage.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "malvoss/workspace_root.hpp"
#include "platform/text/text.hpp"
#include "skill/store/store.hpp"
#include "tools/json.hpp"

namespace malvoss::tools::skill_manage {
namespace {

namespace store = skill::store;
using platform::fail;
using platform::Result;
using platform::Status;

// Text for the description only; it is never handed to the store.
constexpr std::string_view kFallbackRoot = "~/.tovrin/skills";

std::string build_skill_manage_description(std::string_view root) {
  struct Action {
    std::string_view name;
    std::string_view text;
  };
  // The same action names stand in the schema's enum, in validate_input and in run_action, so a
  // new action has to be added in all four places.
  constexpr Action actions[] = {
      {"create", "创建新技能，需提供完整的 SKILL.md（YAML frontmatter + Markdown 正文）。"},
      {"patch", "局部替换文本（old_text → new_text），修复问题和小幅调整时优先使用。"},
      {"edit", "整体重写 SKILL.md，仅用于大幅改动。"},
      {"delete", "删除本地技能目录；服务端技能不会被删除，运行成功后会恢复基线技能。"},
      {"write_file", "在技能目录内任意层级写入附加文件（脚本、模板、参考资料等）。"},
      {"remove_file", "删除技能目录内的附加文件。"},
  };
  std::string out =
      "管理技能（创建、更新、删除）。技能是你的程序性记忆：针对反复出现的任务类型，"
      "沉淀下来的可复用做法。\n";
  out += fmt::format("\t新技能创建在 {}/ 目录下；已有技能在其所在位置直接修改。\n", root);
  out += "\n操作：\n";
  // Pads the name to 12 columns so that the texts line up: "edit" gets 8 spaces, "remove_file"
  // with its 11 letters still gets one.
  for (const auto& a : actions) out += fmt::format("  {:<12}{}\n", a.name, a.text);
  out +=
      "\n何时创建：\n"
      "  - 成功完成了复杂任务，或在过程中克服了错误；\n"
      "  - 经用户纠正的做法被证明有效；\n"
      "  - 发现了一个非平凡的工作流程；\n"
      "  - 用户要求你记住某个流程。\n"
      "何时更新：\n"
      "  - 说明已经过时或有误；\n"
      "  - 遇到了特定操作系统下的失败；\n"
      "  - 使用中发现了缺失的步骤或陷阱。\n"
      "  使用过的技能如果没有覆盖遇到的问题，必须立即用 patch 修补。\n"
      "\n完成困难或经过多轮迭代的任务后，可以主动提出把做法保存为技能。简单的一次性任务不需要保存。"
      "创建或删除技能前，先征得用户同意。\n"
      "\n好的技能包含：触发条件、带有确切命令的编号步骤、常见陷阱和验证步骤。"
      "可以用技能工具查看已有技能的格式。";
  return out;
}

Schema manage_schema() {
  Schema s;
  s.type = "object";
  // Only what every action needs is listed here. What a single action needs besides is checked in
  // validate_input.
  s.required = {"action", "name"};
  s.properties["action"] = {"string",
                            "要执行的操作。",
                            {"create", "patch", "edit", "delete", "write_file", "remove_file"},
                            nullptr};
  s.properties["name"] = {"string",
                          "Skill 名称。使用小写字母、数字、连字符、下划线或点，最长 64 "
                          "字符。create 时为新技能名，其他操作时必须匹配已有 Skill。",
                          {},
                          nullptr};
  s.properties["content"] = {"string",
                             "完整的 SKILL.md 内容，包括 YAML frontmatter 和 Markdown 正文。create 和 "
                             "edit 时必填。",
                             {},
                             nullptr};
  s.properties["old_text"] = {"string",
                              "patch 要查找的文本。除非 replace_all=true，否则必须唯一。应包含足够上下文来"
                              "确保唯一匹配。",
                              {},
                              nullptr};
  s.properties["new_text"] = {"string", "patch 替换文本。可以为空字符串，用于删除匹配文本。", {},
                              nullptr};
  s.properties["replace_all"] = {"boolean",
                                 "patch 使用。是否替换所有匹配项，而不是要求唯一匹配。默认 false。",
                                 {},
                                 nullptr};
  s.properties["file_path"] = {"string",
                               "Skill 目录内的相对路径，可位于任意层级。write_file/remove_file 时必填且不能是 "
                               "SKILL.md；patch 时可选，省略或传 SKILL.md 时修改主文档。",
                               {},
                               nullptr};
  s.properties["file_content"] = {"string", "文件内容。write_file 时必填。", {}, nullptr};
  return s;
}

using Input = boost::json::object;

// The member as text: a string as it is, a number in its shortest form, true/false, an object
// or array as its compact JSON; "" when missing or null.
std::string raw_string_value(const Input& in, std::string_view key) {
  const auto* v = in.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_object() || v->is_array()) {
    // A value that can't be serialized reads as "", just like a missing one.
    auto text = json_string(*v);
    return text ? *std::move(text) : "";
  }
  return value_text(*v);
}

// For members where outer blanks carry no meaning: action, name and file_path. Content and patch
// texts are passed on with raw_string_value, since their blanks are part of the text.
std::string string_value(const Input& in, std::string_view key) {
  return std::string(platform::trim_space(raw_string_value(in, key)));
}

// Never fails: "TRUE" and " true " count as true, while the number 1, null and other strings give
// false. A mistyped replace_all therefore falls back to the stricter single match.
bool bool_value(const Input& in, std::string_view key) {
  const auto* v = in.if_contains(key);
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return platform::equal_fold(platform::trim_space(std::string_view(v->get_string())), "true");
  return false;
}

// Checks run in a fixed order and the first failure is the answer, so an input lacking both action
// and name reports the action. The rules per action are tested only once a name is there.
Status validate_input(const std::optional<Input>& in) {
  if (!in) return fail("input is required");
  const std::string action = string_value(*in, "action");
  if (action.empty()) return fail("action is required");
  if (string_value(*in, "name").empty()) return fail("name is required");
  if (action == "create" || action == "edit") {
    // Content of nothing but blanks is refused like missing content.
    if (platform::trim_space(raw_string_value(*in, "content")).empty())
      return fail("content is required for " + action);
  } else if (action == "patch") {
    if (raw_string_value(*in, "old_text").empty()) return fail("old_text is required for patch");
    // Tests presence and not the value, because an empty new_text is how a match gets deleted. A
    // null passes too and reads as "".
    if (!in->contains("new_text")) return fail("new_text is required for patch");
  } else if (action == "write_file") {
    if (string_value(*in, "file_path").empty()) return fail("file_path is required for write_file");
    // Presence is enough here as well, so that an empty file can be written.
    if (!in->contains("file_content")) return fail("file_content is required for write_file");
  } else if (action == "remove_file") {
    if (string_value(*in, "file_path").empty()) return fail("file_path is required for remove_file");
  } else if (action != "delete") {
    // The comparison is case-sensitive, so "Create" ends here. "delete" passes without further
    // checks, as it needs only the name.
    return fail("unknown action " + platform::go_quote(action) +
                ": use create, patch, edit, delete, write_file, or remove_file");
  }
  return {};
}

// Expects input that validate_input has accepted, as it doesn't look for missing members: they
// would reach the store as "". The braced lists fill the store's request types by position, so
// their order must follow the fields there.
Result<store::Result> run_action(const store::SkillStore& s, const platform::Context& ctx, const Input& in) {
  const std::string action = string_value(in, "action");
  const std::string name = string_value(in, "name");
  if (action == "create") return s.create(ctx, {name, raw_string_value(in, "content")});
  if (action == "patch") {
    // file_path may be "" here: it is optional for patch, and validate_input doesn't ask for it.
    return s.patch(ctx, {name, string_value(in, "file_path"), raw_string_value(in, "old_text"),
                         raw_string_value(in, "new_text"), bool_value(in, "replace_all")});
  }
  if (action == "edit") return s.edit(ctx, {name, raw_string_value(in, "content")});
  if (action == "delete") return s.delete_skill(ctx, {name});
  if (action == "write_file") {
    return s.write_file(ctx, {name, string_value(in, "file_path"), raw_string_value(in, "file_content")});
  }
  if (action == "remove_file") return s.remove_file(ctx, {name, string_value(in, "file_path")});
  // Reached only if validate_input accepts an action that has no branch above.
  return fail("unsupported action " + platform::go_quote(action));
}

}  // namespace

SkillManageTool::SkillManageTool(std::shared_ptr<const store::SkillStore> store, std::string_view skill_root)
    : BaseTool(kName, build_skill_manage_description(skill_root), manage_schema()), store_(std::move(store)) {}

Status SkillManageTool::validate(std::string_view input) const {
  auto in = decode_input(input);
  if (!in) return fail(in.error());
  // The outer result tells whether decoding worked; the optional inside it is empty when there was
  // no input, which validate_input reports.
  return validate_input(*in);
}

Result<std::string> SkillManageTool::execute(const platform::Context& ctx, std::string_view input) const {
  if (!store_) return fail("skill store is not initialized");
  auto in = decode_input(input);
  if (!in) return fail(in.error());
  // Has to come before run_action: the double dereference there needs the optional to hold an
  // object.
  if (auto s = validate_input(*in); !s) return fail(s.error());
  auto result = run_action(*store_, ctx, **in);
  if (!result) return fail(result.error());
  auto text = store::encode(*result);
  if (!text) return fail(platform::wrap(text.error(), "marshal tool output"));
  return text;
}

Result<ToolPtr> new_tool() {
  auto s = store::new_skill_store("");
  if (!s) return fail(platform::wrap(s.error(), "skill manage: create store"));
  auto root = workspace_root::join_workspace({".tovrin", "skills"});
  // An unresolved root changes only the text of the description; a store that can't be made has
  // already ended the function above.
  const std::string shown = root ? *root : std::string(kFallbackRoot);
  return ToolPtr(std::make_shared<SkillManageTool>(std::make_shared<const store::SkillStore>(*std::move(s)), shown));
}

Status register_tool(Registry* registry) {
  // Tested first, so that no store is built without a registry to hold the tool.
  if (registry == nullptr) return fail("tool registry is required");
  auto tool = new_tool();
  if (!tool) return fail(platform::wrap(tool.error(), "skill_manage"));
  return registry->register_tool(*std::move(tool));
}

}  // namespace malvoss::tools::skill_manage
