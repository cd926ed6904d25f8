// Before a user message is posted into a project's conversation, the connectors it names and the
// Skills it invokes are bound to the project, so that the run receives them. Connector binding is
// strict (one refused connector fails the message, nothing of the call stays); invoked-Skill
// binding is lenient (each Skill alone, failures only reported).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/caller.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::adapter::account {
class UserRepository;
}
namespace malvoss::adapter::permission {
class PermissionService;
}

namespace malvoss::service::plugin {

// Writes the project activity of one binding inside the open transaction `tx`.
using ActivityRecorder =
    std::function<platform::Status(const platform::Context& ctx, const platform::sql::Db& tx,
                                   const types::Caller& caller, std::string_view project_public_id,
                                   std::string_view action_type, const types::ProjectActivityPayload& payload)>;

// The activity row with the operator's user public id ("resolve project activity operator: user
// <uin> not found" without a repository, user or public id); the payload carries all eight lists.
platform::Status record_user_repo_activity(const platform::Context& ctx, const platform::sql::Db& tx,
                                           const adapter::account::UserRepository* users, std::uint64_t operator_uin,
                                           std::string_view project_public_id, std::string_view action_type,
                                           const types::ProjectActivityPayload& payload);

// A recorder over `record_user_repo_activity` with the caller's uin as operator.
ActivityRecorder user_repo_activity_recorder(std::shared_ptr<const adapter::account::UserRepository> users);

// Binds the caller's own active MCP connectors among `connector_ids` (trimmed, blanks and repeats
// skipped) in one transaction: the caller needs "project:update" on the project (a worker as its
// deployment's teammate). The number of bindings added; any refusal fails the whole call.
platform::Result<int> bind_connectors_to_project(
    const platform::Context& ctx, const platform::sql::Db& db,
    const std::shared_ptr<const adapter::permission::PermissionService>& permissions, const types::Caller* caller,
    const types::Project* project, const std::vector<std::string>& connector_ids, const ActivityRecorder& record);

struct InvokedSkillBindingFailure {
  std::string code;
  std::string stage;  // "marketplace", "binding", "resolve", "unknown"
  platform::Error err;
};

struct InvokedSkillBindingResult {
  std::vector<std::string> added;
  std::vector<std::string> already_bound;
  std::vector<std::string> system;  // built-in worker Skills: never bound
  std::vector<InvokedSkillBindingFailure> failures;
};

enum class InvokedSkillOutcome { already_bound, added, system };

// Binds every Skill invoked in `message` (chips; codes once regardless of letter case, as first
// written), each in its own transaction under the auto-install lock; never fails.
InvokedSkillBindingResult bind_invoked_skills_to_project(const platform::Context& ctx, const platform::sql::Db& db,
                                                         const types::Project* project, const types::Caller* caller,
                                                         std::string_view message, const ActivityRecorder& record,
                                                         platform::Clock& clock);

// One code: a built-in worker Skill, the organisation's own Skill, or the marketplace's installed
// into the organisation; then bound.
platform::Result<InvokedSkillOutcome> bind_invoked_skill(const platform::Context& ctx, const platform::sql::Db& db,
                                                         const types::Project& project, const types::Caller& caller,
                                                         std::string_view code, const ActivityRecorder& record,
                                                         platform::Clock& clock);

// The organisation's live Skill of exactly that code, any status.
platform::Result<std::optional<types::Plugin>> get_organization_skill_by_code(const platform::Context& ctx,
                                                                              const platform::sql::Db& db,
                                                                              std::uint64_t org,
                                                                              std::string_view code);

// True when a binding was added; an existing live binding (enabled or not) counts as bound.
platform::Result<bool> ensure_invoked_skill_binding(const platform::Context& ctx, const platform::sql::Db& tx,
                                                    const types::Project& project, const types::Caller& caller,
                                                    const types::Plugin& plugin, const ActivityRecorder* record);

// From the lower-cased error text, first match: "marketplace"; "binding" or "project" ->
// "binding"; "organization" or "system" -> "resolve"; else "unknown".
std::string invoked_skill_failure_stage(const platform::Error& err);

void log_invoked_skill_binding_result(const platform::Context& ctx, const types::Project* project,
                                      const InvokedSkillBindingResult& result);

}  // namespace malvoss::service::plugin
