// The `memory` tool: the model adds, replaces and removes entries of its long-term memory
// ("user": who the user is; "memory": the worker's own notes; "project": the memory of the
// repository the run works in). Refusals of the store reach the model as a Result with
// success false, so it can correct itself; only bad input and store failures are errors.
#pragma once

#include <memory>
#include <string_view>

#include "memory/local/store.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools::memory {

inline constexpr std::string_view kName = "memory";

class MemoryTool final : public BaseTool, public Validator {
 public:
  // `store` serves "user" and "memory"; without one every call fails with "memory store is not
  // initialized". "project" gets a store of its own per call, under the repository found from
  // the call's work directory.
  explicit MemoryTool(std::shared_ptr<const malvoss::memory::local::Store> store);
  platform::Result<std::string> execute(const platform::Context& ctx, std::string_view input) const override;
  // decode_input's failures and the action/target/content/old_text checks.
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*memory.Tool"; }

 private:
  std::shared_ptr<const malvoss::memory::local::Store> store_;
};

// Over a store at the default root with default limits; a tool without a store when that
// cannot be made.
ToolPtr new_tool();
ToolPtr new_tool_with_store(std::shared_ptr<const malvoss::memory::local::Store> store);

// Fails with "tool registry is nil", "memory store is nil", or the registry's own error.
platform::Status register_with_store(Registry* registry, std::shared_ptr<const malvoss::memory::local::Store> store);

}  // namespace malvoss::tools::memory
