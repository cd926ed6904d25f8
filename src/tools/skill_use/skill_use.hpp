// The `skill_use` tool: the model lists the installed skills, loads one skill's document with
// up to ten of its supporting-file names, and reads a supporting file. It only reads, through
// the skill catalog.
//
// A call whose ToolContext names a skill directory (metadata.skill_dir, the run's prepared
// skills) reads only there; any other call reads the workspace's skill root.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools::skill_use {

inline constexpr std::string_view kName = "skill_use";
// Supporting files named by get.
inline constexpr int kDefaultSkillFileListLimit = 10;
// Bytes of file text returned by read_file.
inline constexpr std::size_t kMaxSkillFileReadBytes = 131072;
// Skill names offered after a failed lookup.
inline constexpr std::size_t kAvailableSkillsLimit = 20;

class SkillUseTool final : public BaseTool, public Validator {
 public:
  SkillUseTool();
  // A lookup that fails (no such skill, a refused path) is a normal answer with "success"
  // false naming the skills there are; bad input, a cancelled Context and a failed listing
  // for list are errors.
  platform::Result<std::string> execute(const platform::Context& ctx,
                                        std::string_view input) const override;
  // "input is required", "action is required", "name is required", "path is required",
  // "unsupported action \"x\"", and decode_input's failures. Values are trimmed; a member
  // that is not a string counts as empty.
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*skill_use.SkillUseTool"; }
};

ToolPtr new_skill_use_tool();

// Adds a new SkillUseTool to `registry` ("tool registry is required" for none).
platform::Status register_tool(Registry* registry);

}  // namespace malvoss::tools::skill_use
