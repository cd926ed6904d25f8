// The `todo` tool: the model reads, replaces or merges into the run's todo list and always gets
// the whole list back with a count per status. The list lives in the execution's todo reporter,
// which the runtime puts into each call's Context; the tool keeps nothing itself.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools::todo {

inline constexpr std::string_view kName = "todo";

class TodoTool final : public BaseTool, public Validator {
 public:
  TodoTool();
  // Writes when `todos` is present and not null (merging only for "merge": true), then
  // answers {"summary":{…},"todos":[…]}. Failures: decode_input's, the `todos` checks, "todo
  // reporter is required", the reporter's own error.
  platform::Result<std::string> execute(const platform::Context& ctx, std::string_view input) const override;
  // The input checks of execute() alone.
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*todo.Tool"; }
};

ToolPtr new_tool();

// Registers a new tool. Fails with "tool registry is nil" or the registry's own error.
platform::Status register_tool(Registry* registry);

}  // namespace malvoss::tools::todo
