// The node tools: `read` (a text file by line window), `write` (create, overwrite or append a
// file) and `terminal` (one shell command), each confined to the call's work directory and
// the workspace root, and their registration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "tools/node/executor.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools::node {

inline constexpr std::int64_t kDefaultReadLimit = 200;
inline constexpr std::int64_t kMaxReadLimit = 2000;
inline constexpr int kDefaultOutputMaxLines = 50;

struct ReadSettings {
  // Line text kept for one answer; a window (or a single line) reaching past it is cut there
  // and reported with "has_more", so a file of one enormous line cannot exhaust the worker.
  std::size_t max_text_bytes = 8 * 1024 * 1024;
};

struct ShellSettings {
  platform::Duration default_timeout = std::chrono::seconds(120);  // for a timeout of 0 or none
  platform::Duration min_timeout = std::chrono::seconds(5);
  platform::Duration max_timeout = std::chrono::seconds(600);
};

// The time limit for a requested number of seconds: 0 takes the default, then the bounds apply.
platform::Duration shell_timeout(std::int64_t requested_seconds, const ShellSettings& settings = {});

class NodeFileReadTool final : public BaseTool, public Validator {
 public:
  explicit NodeFileReadTool(ReadSettings settings = {});
  platform::Result<std::string> execute(const platform::Context& ctx, std::string_view input) const override;
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*nodetools.NodeFileReadTool"; }

 private:
  ReadSettings settings_;
};

class NodeFileWriteTool final : public BaseTool, public Validator {
 public:
  NodeFileWriteTool();
  platform::Result<std::string> execute(const platform::Context& ctx, std::string_view input) const override;
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*nodetools.NodeFileWriteTool"; }
};

// Runs `bash --noprofile --norc -c <command>` in the call's work directory (or beneath it),
// after the dangerous-command check, with a time limit and the sanitised environment.
class NodeShellTool final : public BaseTool, public Validator {
 public:
  explicit NodeShellTool(std::shared_ptr<const NodeExecutor> executor = std::make_shared<LocalExecutor>(),
                         ShellSettings settings = {});
  platform::Result<std::string> execute(const platform::Context& ctx, std::string_view input) const override;
  platform::Status validate(std::string_view input) const override;
  std::string_view type_name() const override { return "*nodetools.NodeShellTool"; }

 private:
  std::shared_ptr<const NodeExecutor> executor_;
  ShellSettings settings_;
};

// The command line a shell command runs as.
std::vector<std::string> shell_command_args(std::string_view command);

// `terminal`, `read`, `write`, in that order.
std::vector<ToolPtr> new_tools();

// Registers new_tools() in order; the first failure is returned, the tools before it stay
// registered. "tool registry is required" without a registry.
platform::Status register_tools(Registry* registry);

}  // namespace malvoss::tools::node
