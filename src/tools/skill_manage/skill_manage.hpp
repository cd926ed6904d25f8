// The `skill_manage` tool: the agent keeps its procedural memory as local skills. Each call is
// one action on the local skill store at the workspace's skill root: create, patch, edit or
// delete a skill, or write or remove one of its supporting files.
//
// The answer is the store's Result as JSON, refusals included ("success" false with an
// "error_code"), so the agent can act on them; invalid input, unsafe paths and file-system
// faults are errors of the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace malvoss::skill::store {
class SkillStore;
}

namespace malvoss::tools::skill_manage {

inline constexpr std::string_view kName = "skill_manage";

class SkillManageTool final : public BaseTool, public Validator {
 public:
  // `skill_root` is the root the description names. A tool without a store answers every call
  // with "skill store is not initialized".
  SkillManageTool(std::shared_ptr<const skill::store::SkillStore> store, std::string_view skill_root);

  platform::Result<std::string> execute(const platform::Context& ctx,
                                        std::string_view input) const override;
  // The input checks of execute(): "input is required", "action is required", "name is
  // required", the per-action requirements, "unknown action \"x\": …", and decode_input's
  // failures.
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*skill_manage.Tool"; }

 private:
  std::shared_ptr<const skill::store::SkillStore> store_;
};

// The tool over the store at the default root, its description naming that root (or
// "~/.tovrin/skills" when the workspace root cannot be resolved). Failure: "skill manage:
// create store: …".
platform::Result<ToolPtr> new_tool();

// Adds new_tool() to `registry`: "tool registry is required", "skill_manage: …" around
// new_tool's failure, else the registry's own result.
platform::Status register_tool(Registry* registry);

}  // namespace malvoss::tools::skill_manage
