// Per-run credentials of the worker's MCP endpoint. Preparation registers each run's tool
// context and gives the run's agent program the token in its "tovrin" MCP server entry, so a
// tool call works in the task, turn and folders of the run that made it, never another's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace malvoss::worker::agentrun {

// The header that carries a run's token to the worker's MCP endpoint.
inline constexpr std::string_view kRunTokenHeader = "X-Tovrin-Run-Token";

class RunToolContexts {
 public:
  virtual ~RunToolContexts() = default;
  // Registers `tc` and answers its fresh token (64 hex digits).
  virtual std::string add(tools::ToolContext tc) = 0;
  // The context `token` names, or nullopt when it is unknown or was removed.
  virtual std::optional<tools::ToolContext> find(std::string_view token) const = 0;
  // Forgets `token`; removing an unknown token does nothing.
  virtual void remove(std::string_view token) = 0;
};

}  // namespace malvoss::worker::agentrun
