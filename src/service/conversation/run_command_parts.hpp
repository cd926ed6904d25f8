// The steps of build_worker_task, each used only by it; declared here so that the room's tests
// can drive them one by one. Internal to this room.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/plugin_dao.hpp"
#include "messaging/run_command.hpp"
#include "service/conversation/poster.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::service::conversation {

// ---- Teammate evolution context ----

inline constexpr int kEvolutionBlockLimit = 6;
inline constexpr int kEvolutionMemoryLimit = 5;
inline constexpr std::size_t kEvolutionBlockBytes = 1200;
inline constexpr std::size_t kEvolutionMemoryBytes = 1000;
inline constexpr std::int64_t kCorePromptVersion = 1;

struct AssistantEvolutionContext {
  std::vector<std::string> prompt_block_ids;  // database ids used, in order
  std::vector<std::string> memory_ids;
  std::string prompt_extension;  // "" when nothing was found
};

// The tagged text of the blocks and memories (empty context for none of either).
AssistantEvolutionContext render_evolution_context(std::span<const types::DigitalAssistantPromptBlock> blocks,
                                                   std::span<const types::DigitalAssistantMemory> memories);
// Reads the teammate's fitting blocks and memories and renders them; either read failing fails.
Result<AssistantEvolutionContext> build_assistant_evolution_context(const MessagePoster& p, const Context& ctx,
                                                                    std::uint64_t assistant_id,
                                                                    std::string_view query);
// Records which blocks and memories went into `final_prompt`; a failed insert only warns.
void write_assistant_prompt_trace(const MessagePoster& p, const Context& ctx, const types::Session* session,
                                  const types::SessionMessage* message, std::uint64_t assistant_id,
                                  std::string_view final_prompt, const AssistantEvolutionContext& evo);
// The longest valid UTF-8 prefix of at most `limit` bytes plus "...(truncated)" when `s` is longer.
std::string truncate_evolution_content(std::string_view s, std::size_t limit);

// ---- Shared reads of one build ----

// The project of the session and its permission resource with bindings, each read at most once
// per build: the workspace ids, the project context and the MCP collaboration policy all look
// at the same rows inside the same transaction.
class ProjectLookups {
 public:
  ProjectLookups(const MessagePoster& p, const Context& ctx, std::uint64_t org_id, std::uint64_t project_id)
      : p_(p), ctx_(ctx), org_id_(org_id), project_id_(project_id) {}
  std::uint64_t org_id() const { return org_id_; }
  std::uint64_t project_id() const { return project_id_; }
  const Result<std::optional<types::Project>>& project();
  const Result<std::optional<types::Resource>>& resource();
  // Requires a found resource.
  const Result<std::vector<types::ResourceBinding>>& bindings();

 private:
  const MessagePoster& p_;
  const Context& ctx_;
  std::uint64_t org_id_;
  std::uint64_t project_id_;
  std::optional<Result<std::optional<types::Project>>> project_;
  std::optional<Result<std::optional<types::Resource>>> resource_;
  std::optional<Result<std::vector<types::ResourceBinding>>> bindings_;
};

// ---- Parts of the run command ----

// The trimmed non-blank texts, order kept.
std::vector<std::string> filter_empty_strings(std::span<const std::string> texts);

struct ExecutionTargetResult {
  messaging::ExecutionTarget target;
  bool found = false;  // the teammate row was found
};
ExecutionTargetResult build_execution_target(const MessagePoster& p, const Context& ctx,
                                             const types::Session* session, std::uint64_t assistant_id,
                                             const types::SessionMessage* message);
messaging::ProjectContext build_project_context(const MessagePoster& p, const Context& ctx,
                                                const types::Session* session, std::uint64_t assistant_id,
                                                ProjectLookups& lookups);
Result<messaging::ModelOptions> resolve_worker_task_model(const MessagePoster& p, const Context& ctx,
                                                          std::uint64_t org_id);
// The stored model as the worker receives it.
messaging::ModelOptions model_options_of(const types::LLMModel& m);
std::vector<messaging::Attachment> convert_message_to_messaging_attachments(
    std::span<const types::MessageAttachment> attachments);

struct WorkspaceIDs {
  std::string project_public_id;
  std::string task_public_id;
};
Result<WorkspaceIDs> resolve_workspace_ids(const MessagePoster& p, const Context& ctx, const types::Session& session,
                                           ProjectLookups& lookups);

// ---- Run plugin snapshots ----

bool should_disable_project_mcp(const MessagePoster& p, const Context& ctx, std::uint64_t org_id,
                                ProjectLookups& lookups);
Result<std::vector<messaging::PluginSnapshot>> resolve_project_plugin_snapshots(const MessagePoster& p,
                                                                                const Context& ctx,
                                                                                std::uint64_t org_id,
                                                                                std::uint64_t project_id,
                                                                                bool disable_mcp);

}  // namespace malvoss::service::conversation
