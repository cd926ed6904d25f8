// Where a run is prepared before its runtime executes: workspace, skills, prompt, tools, MCP
// servers and model route.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "agent/types.hpp"
#include "worker/agentrun/attachments.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/prepared_run.hpp"

namespace malvoss::modelrouter {
class ModelStore;
}

namespace malvoss::worker::agentrun {

namespace context {
struct ContextBuilder;
}
class WorkspaceManager;
class SkillPreparer;
class ToolProvider;
class ProviderSessionStore;
class RunToolContexts;

struct Preparation {
  std::shared_ptr<PreparedRun> run;  // null on failure
  // Undoes what preparation set up. May come also with a failure; whoever called prepare runs
  // it exactly once, after everything else of the run.
  std::function<void()> cleanup;
  platform::Status status;
};

class Preparer {
 public:
  virtual ~Preparer() = default;
  // `request` is the run's own copy; the prepared run keeps it as it was handed in.
  virtual Preparation prepare(const platform::Context& ctx, std::shared_ptr<const domain::RunRequest> request) = 0;
};

// The name a run registers its model under in the model router: the model name trimmed, ":",
// the run id.
std::string proxy_model_name(std::string_view model, std::string_view run_id);

struct PreparerParts {
  std::shared_ptr<const context::ContextBuilder> builder;  // required
  // Registers the run's upstream model under its proxy name; the execution's key is then the
  // run's router credential, never the upstream key.
  std::shared_ptr<modelrouter::ModelStore> model_store;
  std::shared_ptr<WorkspaceManager> workspace_manager;  // null: no repository server
  std::shared_ptr<AttachmentIngestor> attachment_ingestor;
  AttachmentLimits attachment_limits{};
  std::shared_ptr<ToolProvider> tool_provider;
  std::shared_ptr<ProviderSessionStore> session_store;
  std::shared_ptr<SkillPreparer> skill_preparer;
  // The worker's own MCP endpoint ("tovrin": URL and bearer token) and its per-run tokens: a run
  // whose runtime takes MCP servers gets that entry carrying its token (kRunTokenHeader), which
  // names the run's tool context until the cleanup. Either absent: no such entry.
  std::optional<agent::MCPServerConfig> worker_mcp{};
  std::shared_ptr<RunToolContexts> run_tool_contexts{};
};

// Prepares runs on a copy of their request. The cleanup of a run undoes, in this order, the
// skill preparation, the model route (entry, credential and business keys) and the MCP token.
std::shared_ptr<Preparer> new_preparer(PreparerParts parts);

}  // namespace malvoss::worker::agentrun
