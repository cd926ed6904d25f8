// Binding a message's connectors and invoked Skills to its project.
#include "service/plugin/message_binding.hpp"

#include <set>

#include <fmt/format.h>

#include "adapter/account/user.hpp"
#include "adapter/permission/service.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/project_activity_dao.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/contract.hpp"
#include "service/plugin/marketplace.hpp"
#include "service/project/project.hpp"
#include "skill/chip.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::equal_fold;
using platform::fail;
using platform::trim_space;

namespace {

// Connector and Skill bindings share this row shape: enabled, an empty JSON object as config, and
// the caller's uin as both creator and last editor. Nothing is written here; the caller passes the
// result to an insert.
types::ProjectPluginBinding new_binding(const types::Project& project, const types::Plugin& plugin,
                                        const types::Caller& caller) {
  types::ProjectPluginBinding b;
  b.project_id = project.id;
  b.plugin_id = plugin.id;
  b.enabled = true;
  b.config = json::RawJson{"{}"};
  b.created_by = caller.uin;
  b.updated_by = caller.uin;
  return b;
}

}  // namespace

// Writes one activity row through the given handle, so a recorder called inside a binding
// transaction writes with the same tx as the binding. The row names project and operator by public
// id, which is why the numeric operator_uin has to be resolved to a user first.
Status record_user_repo_activity(const Context& ctx, const sql::Db& tx, const adapter::account::UserRepository* users,
                                 std::uint64_t operator_uin, std::string_view project_public_id,
                                 std::string_view action_type, const types::ProjectActivityPayload& payload) {
  const auto not_found = [&] {
    return fail(fmt::format("resolve project activity operator: user {} not found", operator_uin));
  };
  if (!users) return not_found();
  auto user = users->get_user_by_uin(ctx, operator_uin);
  // A lookup without a user and a user with a blank public id end in the same not-found error, so
  // no activity is stored without an operator.
  if (!user || user->public_id.empty()) return not_found();
  types::ProjectActivity activity;
  activity.project_id = std::string(project_public_id);
  activity.operator_id = user->public_id;
  activity.action_type = std::string(action_type);
  activity.payload = project::normalize_project_activity_payload(payload);
  activity.version = 1;
  return db::create_project_activity(ctx, tx, activity);
}

// The closure shares ownership of the repository, keeping it alive as long as the recorder. A null
// repository still gives a callable recorder, but each call fails with the not-found error; to
// turn recording off, pass an empty ActivityRecorder instead.
ActivityRecorder user_repo_activity_recorder(std::shared_ptr<const adapter::account::UserRepository> users) {
  return [users = std::move(users)](const Context& ctx, const sql::Db& tx, const types::Caller& caller,
                                    std::string_view project_public_id, std::string_view action_type,
                                    const types::ProjectActivityPayload& payload) {
    return record_user_repo_activity(ctx, tx, users.get(), caller.uin, project_public_id, action_type, payload);
  };
}

// Returns how many bindings were newly inserted, not how many connectors are bound. All ids are
// validated before the first insert, so one bad id fails the whole request. With ids 4 and 7
// accepted and 7 already bound, only 4 is inserted and the result is 1.
Result<int> bind_connectors_to_project(const Context& ctx, const sql::Db& db,
                                       const std::shared_ptr<const adapter::permission::PermissionService>& permissions,
                                       const types::Caller* caller, const types::Project* project,
                                       const std::vector<std::string>& connector_ids, const ActivityRecorder& record) {
  // Nothing to bind is a success with count 0, and neither the permission check nor a transaction
  // is started.
  if (connector_ids.empty() || !caller || !project) return 0;
  int added = 0;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // Reset on entry so the count belongs to this run of the callback alone.
    added = 0;
    // Permission checks go through tx, the same handle as the reads and inserts below; without a
    // supplied service, one is built from db.
    auto perms = adapter::permission::permission_for_db(
        &tx, permissions ? permissions : adapter::permission::new_permission_service(db));
    // A worker acts as its deployment's teammate: its worker id is no teammate id.
    auto pc = adapter::permission::from_type_caller(ctx, tx, *caller);
    if (!pc) return fail(platform::wrap(pc.error(), "project update permission"));
    // Checked before any connector lookup, so a caller without update rights gets a permission
    // error whatever ids were sent.
    if (auto s = perms->require_project(ctx, *pc, project, {std::string("project:update")}); !s) {
      return fail(platform::wrap(s.error(), "project update permission"));
    }

    std::vector<types::Plugin> accepted;
    std::set<std::string, std::less<>> seen;
    for (const auto& raw : connector_ids) {
      const std::string id(trim_space(raw));
      // Blank and repeated ids are skipped, not rejected. The comparison is on trimmed text and is
      // case-sensitive: " a ", "a" and "" lead to one lookup, of "a".
      if (id.empty() || !seen.insert(id).second) continue;
      auto found = db::get_plugin_by_public_id(ctx, tx, caller->org_id, id);
      if (!found) return fail(platform::wrap(found.error(), fmt::format("get connector by public id {}", id)));
      // A missing plugin and one not owned by an organization share one message, so the reply does
      // not tell them apart.
      if (!*found || (*found)->owner_scope != types::kOwnerScopeOrganization) {
        return fail(fmt::format("connector not found or not accessible: {}", id));
      }
      const auto& p = **found;
      if (!equal_fold(p.kind, kKindMCP)) {
        return fail(fmt::format("plugin {} is not an mcp connector (kind={})", id, p.kind));
      }
      if (p.status != kStatusActive) return fail(fmt::format("connector {} is not active (status={})", id, p.status));
      // Belonging to the organization is not enough: only the user who created the connector may
      // bind it here.
      if (p.created_by != caller->uin) return fail(fmt::format("connector {} is not visible to the current user", id));
      accepted.push_back(p);
    }
    // Reached when every id was blank; the callback succeeds and the count stays 0.
    if (accepted.empty()) return {};

    auto bound = db::list_project_plugins(ctx, tx, project->org_id, project->id, kKindMCP);
    if (!bound) return fail(platform::wrap(bound.error(), "list project connectors"));
    std::set<std::uint64_t> bound_ids;
    for (const auto& p : *bound) bound_ids.insert(p.id);
    // Holds pointers into accepted, so accepted must not grow or be reordered from here on.
    std::vector<const types::Plugin*> inserted;
    for (const auto& p : accepted) {
      if (bound_ids.contains(p.id)) continue;
      auto binding = new_binding(*project, p, *caller);
      if (auto s = db::create_project_plugin_binding(ctx, tx, binding); !s) {
        return fail(platform::wrap(s.error(), "create project connector binding"));
      }
      inserted.push_back(&p);
    }
    // An empty recorder means binding without activity; calling it would throw, so the count is
    // set and the callback ends here.
    if (inserted.empty() || !record) {
      added = static_cast<int>(inserted.size());
      return {};
    }
    for (const auto* p : inserted) {
      auto [action, payload] = project::project_plugin_activity(p, true);
      // A recorder failure fails the callback too, so a binding is not reported as added without
      // its activity.
      if (auto s = record(ctx, tx, *caller, project->public_id, action, payload); !s) {
        return fail(platform::wrap(s.error(), "record connector activity"));
      }
    }
    added = static_cast<int>(inserted.size());
    return {};
  });
  if (!st) return fail(st.error());
  return added;
}

// Status is deliberately not part of the filter: an inactive Skill is still returned, which lets
// bind_invoked_skill refuse it. An empty optional means the organization has no Skill with this
// code.
Result<std::optional<types::Plugin>> get_organization_skill_by_code(const Context& ctx, const sql::Db& handle,
                                                                    std::uint64_t org, std::string_view code) {
  return sql::first<types::Plugin>(ctx, handle,
                                   sql::where("owner_scope = ? AND org_id = ? AND kind = ? AND code = ?",
                                              {types::kOwnerScopeOrganization, org, kKindSkill, code}));
}

// Returns true only when this call inserted the row. Must run inside the caller's transaction,
// since the binding and its activity are separate writes. A null record and an empty recorder both
// mean no activity.
Result<bool> ensure_invoked_skill_binding(const Context& ctx, const sql::Db& tx, const types::Project& project,
                                          const types::Caller& caller, const types::Plugin& plugin,
                                          const ActivityRecorder* record) {
  auto bound = db::list_project_plugins(ctx, tx, project.org_id, project.id, kKindSkill);
  if (!bound) return fail(platform::wrap(bound.error(), "list project Skills"));
  for (const auto& p : *bound) {
    if (p.id == plugin.id) return false;
  }
  auto binding = new_binding(project, plugin, caller);
  // A live binding that is switched off holds the unique index: it counts as bound and stays off.
  auto n = sql::create(ctx, tx, binding, sql::OnConflict{});
  if (!n) return fail(platform::wrap(n.error(), "create project Skill binding"));
  if (*n == 0) return false;
  if (!record || !*record) return true;
  auto [action, payload] = project::project_plugin_activity(&plugin, true);
  if (auto s = (*record)(ctx, tx, caller, project.public_id, action, payload); !s) {
    return fail(platform::wrap(s.error(), "record Skill binding activity"));
  }
  return true;
}

// Resolves a code in fixed order: usable system Skill, then the organization's own, then the
// marketplace, which installs a copy into the organization before binding it.
Result<InvokedSkillOutcome> bind_invoked_skill(const Context& ctx, const sql::Db& db, const types::Project& project,
                                               const types::Caller& caller, std::string_view code,
                                               const ActivityRecorder& record, platform::Clock& clock) {
  const std::uint64_t org = caller.org_id;
  // Taken before the transaction and held until the function returns, so the lock for this
  // organization and code outlasts the transaction. Moving it inside would release it before the
  // transaction ends.
  auto guard = lock_skill_auto_install(ctx, org, code);
  if (!guard) return fail(guard.error());
  InvokedSkillOutcome outcome = InvokedSkillOutcome::already_bound;
  auto bind = [&](const sql::Db& tx, const types::Plugin& plugin) -> Status {
    auto added = ensure_invoked_skill_binding(ctx, tx, project, caller, plugin, &record);
    if (!added) return fail(added.error());
    outcome = *added ? InvokedSkillOutcome::added : InvokedSkillOutcome::already_bound;
    return {};
  };
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto system = db::get_system_plugin_by_code(ctx, tx, kKindSkill, code);
    if (!system) return fail(platform::wrap(system.error(), "resolve system Skill"));
    // A system Skill needs no project binding, so nothing is written. If it is inactive, of
    // another origin or at revision 0, the search goes on to the organization.
    if (*system && (*system)->origin == kOriginBuiltinWorker && (*system)->status == kStatusActive &&
        (*system)->current_revision > 0) {
      outcome = InvokedSkillOutcome::system;
      return {};
    }
    auto own = get_organization_skill_by_code(ctx, tx, org, code);
    if (!own) return fail(platform::wrap(own.error(), "resolve organization Skill"));
    if (*own) {
      // An inactive organization Skill ends the search with an error; falling through would
      // install a marketplace copy of something the organization already has.
      if ((*own)->status != kStatusActive) {
        return fail(fmt::format("organization Skill is not active (status={})", (*own)->status));
      }
      return bind(tx, **own);
    }
    auto release = load_published_marketplace_release_by_identity(ctx, tx, kKindSkill, code);
    if (!release) return fail(platform::wrap(release.error(), "resolve marketplace Skill"));
    if (!*release) {
      return fail(fmt::format("Skill {} is not available in the organization or marketplace", platform::go_quote(code)));
    }
    auto src = load_marketplace_source(ctx, tx, &(*release)->item, true);
    if (!src) return fail(platform::wrap(src.error(), "load marketplace Skill source"));
    // Installation uses the same tx as the binding, so both belong to one unit of work.
    auto installed = install_marketplace_skill_into_org(ctx, tx, org, kPublishedByUser, caller.uin, (*release)->item,
                                                        src->revision, *src->content, false, clock);
    if (!installed) return fail(platform::wrap(installed.error(), "install marketplace Skill"));
    if (installed->plugin.status != kStatusActive) return fail("installed marketplace Skill is not active");
    return bind(tx, installed->plugin);
  });
  if (!st) return fail(st.error());
  return outcome;
}

// Each code gets its own transaction, so a failure is collected and the remaining codes are still
// tried. Codes land in the result in order of first appearance.
InvokedSkillBindingResult bind_invoked_skills_to_project(const Context& ctx, const sql::Db& db,
                                                         const types::Project* project, const types::Caller* caller,
                                                         std::string_view message, const ActivityRecorder& record,
                                                         platform::Clock& clock) {
  InvokedSkillBindingResult result;
  if (!db.is_open() || !project || !caller) return result;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : skill::parse_tokens_only(message)) {
    const std::string code(trim_space(raw));
    // Duplicates are matched without regard to case, but the first spelling is used for lookup and
    // reporting: "Foo" then "foo" gives a single attempt with "Foo".
    if (code.empty() || !seen.insert(platform::to_lower(code)).second) continue;
    auto outcome = bind_invoked_skill(ctx, db, *project, *caller, code, record, clock);
    if (!outcome) {
      result.failures.push_back({code, invoked_skill_failure_stage(outcome.error()), outcome.error()});
      continue;
    }
    switch (*outcome) {
      case InvokedSkillOutcome::already_bound: result.already_bound.push_back(code); break;
      case InvokedSkillOutcome::added: result.added.push_back(code); break;
      case InvokedSkillOutcome::system: result.system.push_back(code); break;
    }
  }
  return result;
}

// Derives the stage from words in the error text, so rewording a message above can change its
// stage. Order matters: "not available in the organization or marketplace" contains both words and
// must give "marketplace", while "organization Skill is not active" gives "resolve".
std::string invoked_skill_failure_stage(const Error& err) {
  const std::string text = platform::to_lower(err.message());
  const auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (has("marketplace")) return "marketplace";
  if (has("binding") || has("project")) return "binding";
  if (has("organization") || has("system")) return "resolve";
  return "unknown";
}

void log_invoked_skill_binding_result(const Context& ctx, const types::Project* project,
                                      const InvokedSkillBindingResult& result) {
  // Silent when every Skill was already bound or a system one, as the project did not change.
  if (!project || (result.added.empty() && result.failures.empty())) return;
  if (result.failures.empty()) {
    core::logs::info_contextf(ctx, "auto-associate invoked Skills: project={} added={}", project->public_id,
                              platform::go_v(result.added));
    return;
  }
  std::vector<std::string> failed;
  for (const auto& f : result.failures) failed.push_back(fmt::format("{}[{}]: {}", f.code, f.stage, f.err.message()));
  // With any failure, a single warning carries the successes too, each failure written as
  // code[stage]: message.
  core::logs::warn_contextf(ctx, "auto-associate invoked Skills: project={} added={} failed={}", project->public_id,
                            platform::go_v(result.added), platform::go_v(failed));
}

}  // namespace malvoss::service::plugin
