/*
 * Finds or makes the project in which an automation's run works. ensure_project locks the
 * automation row, keeps the linked project if project_usable accepts it, and otherwise has
 * create_project build the next generation before the link is moved to it. create_project works in
 * order of dependence: repository, project row, session, resource, bindings, since later rows need
 * names or ids from earlier steps. Errors on that path roll the transaction back; the repository's
 * initial files and the plugin bindings are extras whose failures are only logged.
 */
#include "service/automation/provisioner.hpp"

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/automation_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/git/gitea.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::automation {

namespace db = infra::db;
using platform::fail;
using platform::Status;

namespace {

// The owner and the teammate must both still be bound to the project.
Result<bool> project_usable(const Context& ctx, const platform::sql::Db& tx, const types::Automation& a,
                            const types::Project& p) {
  // An error and a false answer lead to different ends: an error fails the provisioning, while
  // false makes ensure_project move on to a new project.
  auto teammate = db::is_project_assistant_bound(ctx, tx, a.org_id, p.id, a.assistant_id);
  if (!teammate) return fail(teammate.error());
  if (!*teammate) return false;
  return db::is_project_user_member(ctx, tx, a.org_id, a.owner_id, p.id);
}

// Looks for a session first, so a project that already has one does not get a second.
Status ensure_automation_project_session(const Context& ctx, const platform::sql::Db& tx,
                                         const types::Automation& a, const types::Project& p) {
  auto existing = db::get_project_session(ctx, tx, db::unscoped, p.id);
  if (!existing) return fail(existing.error());
  if (*existing) return {};
  types::Session s;
  s.public_id = fmt::format("sess_{}", core::snowflake::generate_id_base58());
  s.type = std::string(types::kSessionTypeProject);
  s.uin = a.owner_id;
  s.org_id = a.org_id;
  s.project_id = p.id;
  s.status = "active";
  s.title = "项目协作";
  return db::create_session(ctx, tx, s);
}

}  // namespace

Result<std::vector<types::Plugin>> list_org_visible_plugins_for_automation(const Context& ctx,
                                                                           const platform::sql::Db& db,
                                                                           const types::Automation& automation) {
  return db::list_org_plugins_for_automation(ctx, db, automation.org_id, automation.owner_id);
}

AutomationProjectProvisioner::AutomationProjectProvisioner(platform::sql::Db db,
                                                           std::shared_ptr<const infra::git::Client> gitea,
                                                           std::optional<config::GiteaConfig> gitea_cfg,
                                                           std::string env)
    : db_(std::move(db)), gitea_(std::move(gitea)), gitea_cfg_(std::move(gitea_cfg)), env_(std::move(env)) {}

Result<types::Project> AutomationProjectProvisioner::ensure_project(const Context& ctx,
                                                                    const types::Automation& automation) const {
  types::Project out;
  auto st = db_.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto locked = db::lock_automation_by_id(ctx, tx, automation.org_id, automation.id);
    if (!locked) return fail(locked.error());
    if (!*locked) return fail(fmt::format("automation {} not found", automation.id));
    // From here on the locked row is used, not the caller's copy, which may be stale. A caller
    // that had to wait for the lock thus sees the link stored by the one before it and returns
    // that project.
    const types::Automation& a = **locked;
    // A null and a zero project id both mean that nothing is linked. A linked project that is no
    // longer found, or is not usable, falls through to the creation below.
    if (a.project_id && *a.project_id) {
      auto project = db::get_project_by_id(ctx, tx, db::unscoped, *a.project_id);
      if (!project) return fail(project.error());
      if (*project) {
        auto usable = project_usable(ctx, tx, a, **project);
        if (!usable) return fail(usable.error());
        if (*usable) {
          out = std::move(**project);
          return {};
        }
      }
    }
    // Queried rather than read from a.project_generation, because that field is written together
    // with the link and can be lower than generations already used. A highest generation of 2
    // gives 3 here, even if the link now says 0.
    auto max = db::max_automation_project_generation(ctx, tx, a.org_id, a.id);
    if (!max) return fail(max.error());
    const std::int64_t generation = *max + 1;
    auto project = create_project(ctx, tx, a, generation);
    if (!project) return fail(project.error());
    if (auto s = db::update_automation_project_link(ctx, tx, db::unscoped, a.id, project->id, generation); !s) return s;
    out = std::move(*project);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<types::Project> AutomationProjectProvisioner::create_project(const Context& ctx, const platform::sql::Db& tx,
                                                                    const types::Automation& a,
                                                                    std::int64_t generation) const {
  types::Project p;
  // Built from the automation and the generation alone, with no random part, so a repeated attempt
  // at the same generation arrives at the same id. For an automation "x" and generation 2 it is
  // "prj_x_2"; in environment "prod" and organisation 1 the repository is then "prod-1-prj_x_2".
  p.public_id = fmt::format("prj_{}_{}", a.public_id, generation);
  p.org_id = a.org_id;
  p.owner_id = a.owner_id;
  p.name = a.name;
  p.status = "active";
  p.gitea_default_branch = "main";
  p.automation_id = a.id;
  p.automation_generation = generation;

  const bool with_repo = gitea_ && gitea_cfg_ && gitea_cfg_->enabled;
  if (with_repo) {
    const std::string repo_name = fmt::format("{}-{}-{}", env_, a.org_id, p.public_id);
    // Comes before the project row because the row stores the repository's name and id.
    auto repo = infra::git::create_repo_with_retry(ctx, gitea_.get(),
                                                   infra::git::CreateRepoOption{repo_name, "", true, false});
    if (!repo) return fail(platform::wrap(repo.error(), "create gitea repo"));
    // The full name is the handle for writing the initial files and is what the project row keeps,
    // so a reply without it counts as a failed creation.
    if (repo->full_name.empty()) {
      return fail(fmt::format("create gitea repo: incomplete response (project={} repo={})", p.public_id, repo_name));
    }
    p.gitea_repo_full_name = repo->full_name;
    p.gitea_repo_id = repo->id;
  }
  // The insert also gives p its id, which the session, the resource and the plugin bindings refer
  // to.
  if (auto s = db::create_project(ctx, tx, p); !s) return fail(s.error());
  if (with_repo) {
    if (auto s = infra::git::init_repo_structure(ctx, gitea_.get(), p.gitea_repo_full_name); !s) {
      core::logs::warn_contextf(ctx, "provisioner init gitea repo structure: {}", s.error().message());
    }
  }
  if (auto s = ensure_automation_project_session(ctx, tx, a, p); !s) return fail(s.error());

  // Bindings point at this resource and not at the project, whose id it carries in biz_id. It has
  // to be stored first so that r.id is set for both bindings.
  types::Resource r;
  r.org_id = a.org_id;
  r.uin = a.owner_id;
  r.type = std::string(types::kResourceTypeProject);
  r.biz_id = p.id;
  if (auto s = db::create_resource(ctx, tx, r); !s) return fail(s.error());
  types::ResourceBinding owner;
  owner.org_id = a.org_id;
  owner.uin = a.owner_id;
  owner.resource_id = r.id;
  owner.role = std::string(types::kRoleOwner);
  if (auto s = db::create_resource_binding(ctx, tx, owner); !s) return fail(s.error());
  // Guards against binding the teammate to the resource twice. Together with the owner's binding
  // this is what lets project_usable accept the project on the next run.
  auto existing = db::get_resource_binding_by_assistant_id(ctx, tx, db::unscoped, r.id, a.assistant_id);
  if (!existing) return fail(existing.error());
  if (!*existing) {
    types::ResourceBinding teammate;
    teammate.org_id = a.org_id;
    teammate.assistant_id = a.assistant_id;
    teammate.resource_id = r.id;
    teammate.role = std::string(types::kRoleMember);
    if (auto s = db::create_resource_binding(ctx, tx, teammate); !s) return fail(s.error());
  }
  bind_plugins_best_effort(ctx, tx, a, p);
  return p;
}

// Returns nothing, so create_project has no plugin error to pass on; what went wrong is found in
// the log.
void AutomationProjectProvisioner::bind_plugins_best_effort(const Context& ctx, const platform::sql::Db& tx,
                                                            const types::Automation& a,
                                                            const types::Project& p) const {
  auto plugins = list_org_visible_plugins_for_automation(ctx, tx, a);
  if (!plugins) {
    core::logs::warn_contextf(ctx, "provisioner list org plugins failed: {}", plugins.error().message());
    return;
  }
  for (const auto& plugin : *plugins) {
    // Each binding in its own savepoint: PostgreSQL refuses every statement of a transaction
    // after a failed one, and a failed binding must not undo the provisioning.
    auto st = tx.transaction(ctx, [&](const platform::sql::Db& sp) -> Status {
      types::ProjectPluginBinding b;
      b.project_id = p.id;
      b.plugin_id = plugin.id;
      b.enabled = true;
      b.config = platform::json::RawJson{"{}"};
      b.created_by = a.owner_id;
      b.updated_by = a.owner_id;
      return db::create_project_plugin_binding(ctx, sp, b);
    });
    // The loop goes on after a failure: of plugins 5, 6 and 7 with 6 refused, 5 and 7 stay bound.
    if (!st) {
      core::logs::warn_contextf(ctx, "provisioner bind plugin {} to project {} failed: {}", plugin.id, p.id,
                                st.error().message());
    }
  }
}

}  // namespace malvoss::service::automation
