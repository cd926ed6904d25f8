/*
 * Lists the plugins bound to a project and adds or removes such bindings, for users and for
 * workers. A listing authorizes the caller, loads the bound plugins, filters and pages them, then
 * overlays translated texts on the skills that remain. A change validates the request, then
 * resolves the project and plugin, authorizes, writes the binding and records the activity within
 * one transaction. Workers are judged by their teammate's binding to the project, other callers by
 * the project permission check. Repeating a change succeeds without writing anything, and a failed
 * translation never fails a listing.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/logs/logs.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/text.hpp"
#include "service/project/service_impl.hpp"

namespace malvoss::service::project {

namespace db = infra::db;
namespace perm = adapter::permission;
using platform::fail;

namespace {

constexpr std::string_view kActionProjectView = "project:view";
constexpr std::string_view kActionProjectUpdate = "project:update";
constexpr std::string_view kActionPluginUse = "plugin:use";
// Goes into both the translation sources and their lookup keys, which must agree for a result to
// be found again.
constexpr std::string_view kSourceOrganization = "organization";

std::string trim(std::string_view s) { return std::string(platform::trim_space(s)); }

// Builds a message such as "permission denied: worker is not bound to project" and keeps
// ErrPermissionDenied as a cause, so callers can still recognise the error by its kind.
platform::Error denied(std::string_view why) {
  return platform::Error::with_causes(fmt::format("{}: {}", perm::ErrPermissionDenied.message(), why),
                                      {perm::ErrPermissionDenied});
}

// Accepts exactly one way to name the plugin: its id, or its code together with a kind. Fields
// holding only spaces count as empty, and a null request is reported like a missing project id.
Status validate_update_project_plugin_request(const UpdateProjectPluginRequest* req) {
  if (!req || trim(req->public_id).empty()) return fail(ErrPublicIDRequired);
  const bool id = !trim(req->plugin_id).empty();
  const bool code = !trim(req->plugin_code).empty();
  if (!id && !code) return fail(ErrPluginRefRequired);
  // A code needs a kind to identify a plugin, while with an id the kind is optional. Since this
  // test is skipped when an id is given, "plugin_lint" plus "lint" without a kind gets the
  // ambiguity error below.
  if (!id && trim(req->kind).empty()) return fail(ErrKindRequiredWithCode);
  if (id && code) return fail(ErrPluginRefAmbiguous);
  return {};
}

// Relies on the validation above: with a blank id, the code and kind are known to be filled. Each
// mismatch gives the same ErrPluginNotFound, so the caller doesn't learn whether the plugin exists
// elsewhere, is inactive or has another kind.
Result<types::Plugin> resolve_project_plugin(const Context& ctx, const platform::sql::Db& tx, std::uint64_t org,
                                             const UpdateProjectPluginRequest& req) {
  const std::string id = trim(req.plugin_id);
  const std::string kind = trim(req.kind);
  Result<std::optional<types::Plugin>> found =
      id.empty() ? db::get_organization_plugin_by_identity(ctx, tx, org, kind, trim(req.plugin_code))
                 : db::get_plugin_by_public_id(ctx, tx, org, id);
  if (!found) return fail(found.error());
  // get_plugin_by_public_id reads system plugins too: only the organisation's own count.
  const auto or_default = [](const std::string& v, std::string_view d) { return v.empty() ? d : std::string_view(v); };
  // An empty scope reads as the organisation's and an empty status as "active", so rows without
  // these values still resolve. The kind is compared only when given, which matters for lookups by
  // id: lint's id with kind "mcp" is not found.
  if (!*found || or_default((*found)->owner_scope, types::kOwnerScopeOrganization) != types::kOwnerScopeOrganization ||
      (*found)->org_id != org || or_default((*found)->status, "active") != "active" ||
      (!kind.empty() && kind != (*found)->kind)) {
    return fail(ErrPluginNotFound);
  }
  return std::move(**found);
}

// The keyword (lower-cased) on code, name or description, then the window.
std::vector<types::Plugin> filter_project_plugins(std::vector<types::Plugin> plugins, std::string_view keyword,
                                                  int offset, int limit) {
  const std::string kw = platform::to_lower(platform::trim_space(keyword));
  // A blank keyword keeps every plugin. Otherwise a plugin goes only if none of its three texts
  // contains the keyword.
  if (!kw.empty()) {
    std::erase_if(plugins, [&](const types::Plugin& p) {
      return platform::to_lower(p.code).find(kw) == std::string::npos &&
             platform::to_lower(p.name).find(kw) == std::string::npos &&
             platform::to_lower(p.description).find(kw) == std::string::npos;
    });
  }
  // A negative offset starts at the first row. It must be clamped before the cast, which would
  // turn it into a huge unsigned number.
  const std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (from >= plugins.size()) return {};
  const std::size_t left = plugins.size() - from;
  // A limit of zero or less means no limit. With three plugins, offset 1 and limit 0 leave 2 and
  // take 2; offset -3 and limit 1 start at 0 and take 1. Comparing with what is left keeps the end
  // of the range inside the vector.
  const std::size_t n = limit <= 0 || static_cast<std::size_t>(limit) >= left ? left : static_cast<std::size_t>(limit);
  return {std::make_move_iterator(plugins.begin() + static_cast<std::ptrdiff_t>(from)),
          std::make_move_iterator(plugins.begin() + static_cast<std::ptrdiff_t>(from + n))};
}

}  // namespace

// On success a worker's deployment is returned, so that the change can be recorded under it, and
// an empty optional for other callers. The plugin may be null when viewing, since only the update
// rule looks at it.
Result<std::optional<types::WorkerDeployment>> ProjectServiceImpl::authorize_project_plugin_action(
    const Context& ctx, const platform::sql::Db& db, const types::Caller& caller, const types::Project& project,
    const types::Plugin* plugin, std::string_view action) const {
  if (caller.kind == types::kCallerKindWorker) {
    if (caller.worker_id == 0) return fail(denied("worker identity is required"));
    auto d = db::get_worker_deployment_by_org_worker_id(ctx, db, caller.org_id, caller.worker_id);
    if (!d) return fail(d.error());
    // A deployment without a teammate counts as missing, because the binding check below works on
    // the teammate's id.
    if (!*d || (*d)->digital_assistant_id == 0) return fail(denied("worker deployment not found"));
    auto bound = db::is_project_assistant_bound(ctx, db, caller.org_id, project.id, (*d)->digital_assistant_id);
    if (!bound) return fail(bound.error());
    if (!*bound) return fail(denied("worker is not bound to project"));
    // Being bound is enough for a worker to view. For an update the plugin must also be a skill,
    // and a null plugin is refused rather than let through.
    if (action == kActionProjectUpdate && (!plugin || plugin->kind != "skill")) {
      return fail(denied("worker may only manage project skills"));
    }
    return std::move(*d);
  }
  const types::PermissionCaller pc{caller.org_id, caller.uin, 0};
  // Uses the permission checker made for the passed handle, so inside a change it works on the
  // same transaction as the other reads.
  if (auto s = perm_for(db)->require_project(ctx, pc, &project, {std::string(action)}); !s) return fail(s.error());
  return std::optional<types::WorkerDeployment>();
}

Result<std::vector<ProjectPlugin>> ProjectServiceImpl::list_project_plugins(const Context& ctx,
                                                                            const ListProjectPluginsRequest* req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (!req || trim(req->public_id).empty()) return fail(ErrPublicIDRequired);
  auto p = db::get_project_by_public_id(ctx, deps_.db, caller->org_id, req->public_id);
  if (!p) return fail(p.error());
  if (!*p) return fail(perm::ErrProjectNotFound);
  if (auto a = authorize_project_plugin_action(ctx, deps_.db, *caller, **p, nullptr, kActionProjectView); !a) {
    return fail(a.error());
  }
  auto bound = db::list_project_plugins(ctx, deps_.db, caller->org_id, (*p)->id, trim(req->kind));
  if (!bound) return fail(bound.error());
  // Paging comes before translation, so revisions are looked up and texts translated for the
  // returned page alone.
  std::vector<types::Plugin> kept = filter_project_plugins(std::move(*bound), req->keyword, req->offset, req->limit);
  std::vector<ProjectPlugin> out;
  out.reserve(kept.size());
  for (const auto& pl : kept) {
    // The display name starts empty and the plugin's own description is filled in; these are what
    // the caller sees if no translation arrives. Rows are pushed in the order of kept, which the
    // translation step depends on.
    out.push_back(ProjectPlugin{pl.public_id, pl.code, pl.kind, pl.name, "", pl.description, pl.status, pl.origin,
                                pl.current_revision});
  }
  translate_skill_display(ctx, caller->org_id, req->public_id, kept, out);
  return out;
}

// Overlays translations on a best-effort basis: it returns nothing, and each early exit leaves the
// rows in out as they were. Row i of out must describe plugin i of kept.
void ProjectServiceImpl::translate_skill_display(const Context& ctx, std::uint64_t org,
                                                 std::string_view project_public_id,
                                                 const std::vector<types::Plugin>& kept,
                                                 std::vector<ProjectPlugin>& out) const {
  if (!deps_.display_translation) {
    core::logs::warn_contextf(ctx,
                              "Skill display translation not used: org={} phase=metadata source_type={} project={} "
                              "use=false reason=service_unavailable",
                              org, kSourceOrganization, project_public_id);
    return;
  }
  std::vector<std::uint64_t> ids;
  for (const auto& pl : kept) {
    if (pl.kind == "skill") ids.push_back(pl.id);
  }
  // A page without skills ends here, before any revision query or translator call.
  if (ids.empty()) return;
  // Fetches the revisions for the whole page in one call instead of one per skill.
  auto revisions = db::list_current_plugin_revisions_by_plugin_ids(ctx, deps_.db, ids);
  if (!revisions) {
    core::logs::warn_contextf(ctx,
                              "Skill display translation not used: org={} phase=metadata source_type={} project={} "
                              "use=false reason=revision_lookup_failed: {}",
                              org, kSourceOrganization, project_public_id, revisions.error().message());
    return;
  }
  std::vector<SkillDisplaySource> sources;
  std::vector<std::pair<std::size_t, SkillDisplayKey>> rows;  // output row -> its source
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& pl = kept[i];
    if (pl.kind != "skill") continue;
    auto it = revisions->find(pl.id);
    if (it == revisions->end()) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: org={} phase=metadata source_type={} "
                                "source_id={} revision_id=0 project={} use=false reason=revision_unavailable",
                                org, kSourceOrganization, pl.id, project_public_id);
      // One skill without a current revision is skipped and keeps its own texts, while the others
      // are still translated.
      continue;
    }
    sources.push_back(SkillDisplaySource{std::string(kSourceOrganization), pl.id, it->second.id, pl.name,
                                         pl.description, it->second.revision});
    // Remembers the position in kept, not in sources. With an MCP plugin at row 0 and a skill at
    // row 1, the first source belongs to row 1.
    rows.emplace_back(i, SkillDisplayKey{std::string(kSourceOrganization), pl.id, it->second.id});
  }
  if (sources.empty()) return;
  auto texts = deps_.display_translation->translate_metadata(ctx, org, sources);
  if (!texts) {
    core::logs::warn_contextf(ctx,
                              "Skill display translation not used: org={} phase=metadata source_type={} project={} "
                              "use=false reason=translate_failed: {}",
                              org, kSourceOrganization, project_public_id, texts.error().message());
    return;
  }
  for (const auto& [row, key] : rows) {
    auto it = texts->find(key);
    if (it == texts->end()) continue;
    // An empty translated field doesn't overwrite, so a translation with only a name still leaves
    // the original description in place.
    if (!it->second.display_name.empty()) out[row].display_name = it->second.display_name;
    if (!it->second.description.empty()) out[row].description = it->second.description;
  }
}

Result<ProjectPluginMutationResult> ProjectServiceImpl::add_project_plugin(
    const Context& ctx, const UpdateProjectPluginRequest* req) const {
  return change_project_plugin(ctx, req, true);
}

Result<ProjectPluginMutationResult> ProjectServiceImpl::remove_project_plugin(
    const Context& ctx, const UpdateProjectPluginRequest* req) const {
  return change_project_plugin(ctx, req, false);
}

// Shared path of adding and removing, so both apply the same validation, lookup and project
// permission and differ only in the use check and the write.
Result<ProjectPluginMutationResult> ProjectServiceImpl::change_project_plugin(const Context& ctx,
                                                                              const UpdateProjectPluginRequest* req,
                                                                              bool add) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (auto s = validate_update_project_plugin_request(req); !s) return fail(s.error());
  // Lives outside the transaction because the callback returns just a status. It is handed out
  // only after the transaction has succeeded.
  ProjectPluginMutationResult result;
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto p = db::get_project_by_public_id(ctx, tx, caller->org_id, req->public_id);
    if (!p) return fail(p.error());
    if (!*p) return fail(perm::ErrProjectNotFound);
    // The plugin is resolved before authorization because the rule for workers needs its kind.
    auto plugin = resolve_project_plugin(ctx, tx, caller->org_id, *req);
    if (!plugin) return fail(plugin.error());
    auto deployment = authorize_project_plugin_action(ctx, tx, *caller, **p, &*plugin, kActionProjectUpdate);
    if (!deployment) return fail(deployment.error());
    // The use check applies when a user adds a plugin. Removing one needs the project permission
    // alone, and workers were already limited to skills above.
    if (add && caller->kind != types::kCallerKindWorker) {
      // Fails closed: without the plugin check wired, a user may not switch plugins on.
      if (!deps_.plugin_access) return fail("plugin access check is not configured");
      if (auto s = deps_.plugin_access->require_action(ctx, tx, caller->org_id, caller->uin, *plugin,
                                                       kActionPluginUse);
          !s) {
        return s;
      }
    }
    // Starts with changed as false, so the early returns below report the resulting state without
    // claiming a write.
    result = ProjectPluginMutationResult{(*p)->public_id, plugin->public_id, plugin->code, plugin->kind, add, false};
    if (add) {
      auto bound = db::list_project_plugins(ctx, tx, caller->org_id, (*p)->id, plugin->kind);
      if (!bound) return fail(bound.error());
      // An existing binding ends the call successfully before a second row or a second activity is
      // written. The list is narrowed to the plugin's kind, which is enough to find it.
      if (std::ranges::any_of(*bound, [&](const types::Plugin& b) { return b.id == plugin->id; })) return {};
      types::ProjectPluginBinding b;
      b.project_id = (*p)->id;
      b.plugin_id = plugin->id;
      b.enabled = true;
      b.config = platform::json::RawJson{"{}"};
      b.created_by = caller->uin;
      b.updated_by = caller->uin;
      if (auto s = db::create_project_plugin_binding(ctx, tx, b); !s) return s;
    } else {
      auto removed = db::remove_project_plugin_binding(ctx, tx, (*p)->id, plugin->id);
      if (!removed) return fail(removed.error());
      // Nothing was bound, so removal succeeds unchanged and records no activity.
      if (!*removed) return {};
    }
    result.changed = true;
    auto [action, payload] = project_plugin_activity(&*plugin, add);
    // Written through the same handle as the binding, so both belong to one transaction and a
    // failure here fails the change. The deployment pointer is null for users; for workers it
    // refers to the local result above, which outlives the call.
    return create_project_plugin_activity(ctx, tx, (*p)->public_id, *caller, deployment->has_value() ? &**deployment : nullptr,
                                          action, payload);
  });
  if (!st) return fail(st.error());
  return result;
}

}  // namespace malvoss::service::project
