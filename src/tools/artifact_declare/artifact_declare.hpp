// The `artifact_declare` tool: the agent marks a file it made as a deliverable, and one line for
// it is appended to the turn's artifact manifest, which collection reads after the run.
//
// The repository and the manifest come from the call's ToolContext (metadata.repo_dir and
// metadata.artifact_manifest_path); without them they are inferred from the file's path: the
// nearest directory holding ".tovrin", and the newest turn of its newest task.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools::artifact_declare {

inline constexpr std::string_view kName = "artifact_declare";

class ArtifactDeclareTool final : public BaseTool, public Validator {
 public:
  ArtifactDeclareTool();
  platform::Result<std::string> execute(const platform::Context& ctx, std::string_view input) const override;
  // The input checks of execute() alone: "input is required", "path is required", "path must
  // be absolute", "artifact_type must be file", and decode_input's failures.
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*artifact_declare.Tool"; }
};

ToolPtr new_tool();

// The manifest of the newest turn of the newest task under `tasks_dir`
// (<repo>/.tovrin/tasks): newest by modification time, the greater name on equal times.
// Failures: "resolve latest task directory: …", "resolve latest turn directory: …", with
// "no child directories in <dir>" or the listing's error as the cause.
platform::Result<std::string> latest_turn_dir(std::string_view tasks_dir);

}  // namespace malvoss::tools::artifact_declare
