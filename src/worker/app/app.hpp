// The agent side of a worker process in one call: the worker's tools, the native runtime and
// one runtime per installed coding CLI, the default runtime, the skill repository, the run
// preparer, the finaliser with the post-run skill sync, the plan publisher, the provider-session
// store and the run service over all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "config/worker.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/finalizer.hpp"
#include "worker/builtin/discovery.hpp"

namespace malvoss::agent {
class Runtime;
class InteractionHandler;
}  // namespace malvoss::agent
namespace malvoss::modelrouter {
class ModelStore;
}
namespace malvoss::memory::local {
class Store;
}
namespace malvoss::infra::mq {
class Publisher;
}
namespace malvoss::tools {
class Registry;
}
namespace malvoss::worker::skillsync {
class Processor;
}
namespace malvoss::worker::agentrun {
class Service;
class ProviderSessionStore;
class RunToolContexts;
}  // namespace malvoss::worker::agentrun

namespace malvoss::worker::app {

inline constexpr std::string_view kNativeRuntime = "tovrin";
inline constexpr const char* kStrictRuntimeGateEnv = "MALVOSS_STRICT_RUNTIME_GATE";

// Builds the runtime of one coding CLI: kind, resolved executable and adapter options.
using RuntimeBuildFunc = std::function<platform::Result<std::shared_ptr<agent::Runtime>>(
    std::string_view kind, const std::string& executable, const agent::RuntimeAdapterOptions& options)>;

// An opened provider-session store and how to close its database.
struct SessionStoreHandle {
  std::shared_ptr<agentrun::ProviderSessionStore> store;
  std::function<platform::Status()> close;  // may be empty
};
using SessionStoreOpener = std::function<platform::Result<SessionStoreHandle>(const std::string& path)>;

struct Options {
  std::optional<config::CLIEnginesConfig> cli_config;  // default runtime and the worker's MCP endpoint
  std::string default_runtime;                         // from the command line; empty: none
  std::optional<config::GiteaConfig> gitea_cfg;
  std::string env;  // deployment environment name, for the workspace manager
  // Required once one coding CLI is installed; every CLI runtime asks it for approvals and answers.
  std::shared_ptr<agent::InteractionHandler> interaction_router;
  std::shared_ptr<modelrouter::ModelStore> model_store;  // required
  std::shared_ptr<const memory::local::Store> memory_store;
  std::string session_db_path;  // blank: no provider-session store
  std::string server_addr;
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string auth_token;
  std::shared_ptr<infra::mq::Publisher> skill_publisher;  // null: no post-run skill sync
  platform::Duration progress_idle_timeout = std::chrono::seconds(600);
  // The per-run tokens of the worker's MCP endpoint; null: runs get no token of their own.
  std::shared_ptr<agentrun::RunToolContexts> run_tool_contexts;

  // Replaceable parts; empty: the coding-CLI discovery, `new_runtime`, and the SQLite store.
  std::function<std::vector<builtin::CLIToolStatus>()> discover_cli_runtimes;
  RuntimeBuildFunc build_cli_runtime;
  SessionStoreOpener open_session_store;
};

class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<agentrun::Service> agent_run_service() const { return agent_run_svc_; }
  // Closes the provider-session store's database when there is one and answers its error.
  platform::Status close();

  // What was composed, for the start-up's logs and for tests.
  std::shared_ptr<tools::Registry> tool_registry() const { return env_; }
  const std::vector<std::string>& registered_runtimes() const { return runtimes_; }  // sorted, "tovrin" included
  const std::string& default_runtime() const { return default_runtime_; }
  // Kind → why its runtime could not be built.
  const std::map<std::string, std::string>& unavailable_runtimes() const { return unavailable_; }
  bool has_workspace_manager() const { return has_workspace_manager_; }
  bool has_gitea_access() const { return has_gitea_access_; }
  bool has_session_store() const { return session_store_.store != nullptr; }
  bool has_post_run_processor() const { return has_post_run_processor_; }

 private:
  friend platform::Result<std::unique_ptr<Service>> new_service(const platform::Context& ctx, Options opts);

  std::shared_ptr<tools::Registry> env_;
  std::shared_ptr<agentrun::Service> agent_run_svc_;
  SessionStoreHandle session_store_;
  std::vector<std::string> runtimes_;
  std::string default_runtime_;
  std::map<std::string, std::string> unavailable_;
  bool has_workspace_manager_ = false;
  bool has_gitea_access_ = false;
  bool has_post_run_processor_ = false;
};

// A failure returns at once with its error; nothing built before it is released.
platform::Result<std::unique_ptr<Service>> new_service(const platform::Context& ctx, Options opts);

// The kind trimmed and lower-cased.
std::string normalize_runtime_kind(std::string_view kind);

// The runtime of a coding CLI ("claude", "codex", "opencode"), its data directory "." + kind
// under the workspace root. "runtime kind is required", "unsupported runtime %q".
platform::Result<std::shared_ptr<agent::Runtime>> new_runtime(std::string_view kind, const std::string& executable,
                                                              const agent::RuntimeAdapterOptions& options);

// "tovrin" at the `cli` section's `mcp` URL with its bearer token (both trimmed); none without
// a section, an `mcp` entry or a URL.
std::vector<agent::MCPServerConfig> build_mcp_servers_from_config(const std::optional<config::CLIEnginesConfig>& cli);

// MALVOSS_STRICT_RUNTIME_GATE trimmed and lower-cased is "1", "on", "yes" or "true".
bool strict_runtime_gate();

// The finaliser's post-run step as the skill sync: a completed run publishes its skill changes
// with the run's own context; a failed or cancelled one gets 5 s of its own, whatever the
// caller's context says.
class SkillPostRunAdapter final : public agentrun::PostRunProcessor {
 public:
  explicit SkillPostRunAdapter(std::shared_ptr<const skillsync::Processor> processor,
                               platform::Duration detached_limit = std::chrono::seconds(5))
      : processor_(std::move(processor)), detached_limit_(detached_limit) {}
  platform::Status process(const platform::Context& ctx, const agentrun::PreparedRun* prepared,
                           const agentrun::domain::RunResult& result) override;

 private:
  std::shared_ptr<const skillsync::Processor> processor_;
  platform::Duration detached_limit_;
};

}  // namespace malvoss::worker::app
