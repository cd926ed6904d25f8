// The catalogue's reads and deletes: listing, one plugin with its content or definition, its
// versions, deleting it or unbinding it from one project.
#include <fmt/format.h>

#include <map>

#include "adapter/permission/service.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/connector_oauth.hpp"
#include "service/plugin/marketplace.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_translation.hpp"
#include "skill/catalog/document.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::fail;
using platform::trim_space;

namespace {

constexpr std::string_view kQuelbo = "quelbo";
// Used when a listing asks for fewer than one row; the next constant caps larger requests.
constexpr std::int64_t kDefaultListLimit = 50;
constexpr std::int64_t kMaxListLimit = 150;

// The values are filled in by position, so their order must follow the fields of
// PluginRevisionView.
PluginRevisionView revision_view(const types::PluginRevision& r) {
  return {r.revision, r.status, r.published_by_type, r.published_by_id, r.published_at};
}

// The organisation's plugin of that public id with the caller's role; ErrPluginNotFound when it
// is missing, inactive or hidden from the caller.
struct Located {
  types::Plugin plugin;
  // Empty for a member who sees a public skill without a binding.
  std::string role;
};

// Both steps use the handle given, so inside a transaction the row and the role are read from the
// same state. A hidden plugin and a missing one give the same error, and callers should not add
// detail that tells them apart.
Result<Located> locate(const Context& ctx, const sql::Db& handle, std::uint64_t org, std::uint64_t uin,
                       std::string_view public_id) {
  auto found = db::get_plugin_by_public_id(ctx, handle, org, public_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrPluginNotFound);
  auto role = PluginAccessManager(handle).resolve_access_role(ctx, org, uin, &**found);
  if (!role) return fail(role.error());
  return Located{std::move(**found), std::move(*role)};
}

// The permission is left unset for an empty role, so a client can tell no role from a role with an
// empty name.
PluginView view_with_role(const types::Plugin& p, const std::string& role) {
  PluginView v = plugin_view(p);
  if (!role.empty()) v.permission = PluginPermission{role};
  return v;
}

}  // namespace

// Pairs views[i] with plugins[i], so both vectors must be in the same order. The map is taken by
// value because its strings are moved into the views.
void apply_display_texts(SkillTranslationMap texts, std::string_view source_type,
                         const std::vector<types::Plugin>& plugins, std::vector<PluginView>& views) {
  if (texts.empty()) return;
  for (std::size_t i = 0; i < plugins.size() && i < views.size(); ++i) {
    // The key's revision is the one translated; match on type and source alone, each plugin has one.
    auto it = texts.lower_bound(SkillTranslationKey{std::string(source_type), plugins[i].id, 0});
    // lower_bound returns the first key not below the one sought, which may belong to another
    // plugin: with only id 9 in the map, a search for id 7 lands on 9. Without this test plugin 7
    // would get the texts of 9.
    if (it == texts.end() || it->first.source_type != source_type || it->first.source_id != plugins[i].id) continue;
    // Each text is replaced on its own, so a translation with only a name keeps the original
    // description.
    if (!it->second.display_name.empty()) views[i].display_name = std::move(it->second.display_name);
    if (!it->second.description.empty()) views[i].description = std::move(it->second.description);
  }
}

// A missing revision or content gives an empty optional and not an error. Stored text that cannot
// be parsed does fail the call.
Result<std::optional<PluginRevisionContentView>> plugin_revision_content_view(
    const types::PluginRevision* revision, const types::PluginRevisionContent* content) {
  if (!revision || !content) return std::optional<PluginRevisionContentView>{};
  auto doc = skill::catalog::parse_document(content->entrypoint_content);
  if (!doc) return fail(platform::wrap(doc.error(), "parse stored SKILL.md"));
  PluginRevisionContentView v;
  v.schema = content->schema;
  // The version shown is the revision number as text, so revision 3 becomes "3".
  v.version = std::to_string(revision->revision);
  v.entrypoint_path = content->entrypoint_path;
  v.skill_md = doc->body;
  for (const auto& f : content->file_index) v.files.push_back({f.path, f.size_bytes, f.sha256});
  return std::optional<PluginRevisionContentView>(std::move(v));
}

// Lists one page, adds the caller's roles and finally the translated texts. Database errors fail
// the call, whereas translation problems leave the original texts in place.
Result<ListPluginsResponse> PluginServiceImpl::list_plugins(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                            const ListPluginsRequest& req) const {
  const std::string kind(trim_space(req.kind));
  const std::string status(trim_space(req.status));
  // Applies only where active plugins can be in the result; a listing of archived MCP plugins
  // skips the connection.
  if (kind == kKindMCP && (status.empty() || status == kStatusActive)) {
    // Listing MCP plugins connects the caller to the managed knowledge-graph platform first.
    auto channel = get_supported_mcp_channel(ctx, kQuelbo);
    if (!channel) return fail(channel.error());
    // No channel, or a handler without managed credentials, just skips this step. A connection
    // that is tried and fails ends the listing. It runs before the query below, so the query sees
    // whatever it changed.
    if (*channel && can_resolve_managed_credentials((*channel)->auth_config.handler)) {
      auto connected = connect_mcp_platform(ctx, org, uin, kQuelbo, nullptr);
      if (!connected) return fail(platform::wrap(connected.error(), "ensure Quelbo MCP platform"));
    }
  }

  db::PluginListFilter filter;
  filter.kind = kind;
  filter.status = status;
  filter.keyword = std::string(trim_space(req.keyword));
  // A limit of 0 becomes 50, 20 stays 20 and 400 is cut to 150.
  filter.limit = req.limit < 1 ? kDefaultListLimit : std::min(req.limit, kMaxListLimit);
  filter.offset = std::max<std::int64_t>(req.offset, 0);
  filter.exclude_marketplace_based = req.exclude_marketplace_based;
  filter.viewer_uin = uin;
  filter.relation = std::string(trim_space(req.relation));
  auto plugins = db::list_plugins(ctx, db, org, filter);
  if (!plugins) return fail(plugins.error());

  std::vector<std::uint64_t> ids;
  ids.reserve(plugins->size());
  for (const auto& p : *plugins) ids.push_back(p.id);
  // Fetches the roles for the whole page in one call instead of resolving access for each plugin.
  auto roles = db::list_plugin_viewer_roles(ctx, db, org, uin, ids);
  if (!roles) return fail(roles.error());

  ListPluginsResponse out;
  out.plugins.reserve(plugins->size());
  for (const auto& p : *plugins) {
    auto it = roles->find(p.id);
    // A plugin absent from the role map is shown without a permission, which is how public skills
    // appear to members without a binding.
    out.plugins.push_back(view_with_role(p, it == roles->end() ? std::string() : it->second));
  }
  // Must come last: it moves names and descriptions out of the plugins, so views built afterwards
  // would have empty texts.
  translate_listed_skills(ctx, org, *plugins, out.plugins);
  return out;
}

// Best effort: it returns nothing, logs why a translation was not used and leaves the affected
// views as they were. The views must match the plugins by position.
void PluginServiceImpl::translate_listed_skills(const Context& ctx, std::uint64_t org,
                                                std::vector<types::Plugin>& plugins,
                                                std::vector<PluginView>& views) const {
  constexpr std::string_view kType = "organization";
  if (!display_translation) {
    core::logs::warn_contextf(ctx,
                              "Skill display translation not used: org={} phase=metadata source_type={} use=false "
                              "reason=service_unavailable",
                              org, kType);
    return;
  }
  if (org == 0) {
    core::logs::warn_contextf(
        ctx, "Skill display translation not used: phase=metadata source_type={} use=false reason=organization_missing",
        kType);
    return;
  }
  // Only skills are translated, and a page without any ends here before touching the database
  // again.
  std::vector<std::uint64_t> ids;
  for (const auto& p : plugins)
    if (p.kind == kKindSkill) ids.push_back(p.id);
  if (ids.empty()) return;
  // The current revisions and their cache rows in one statement; should it fail, the two reads
  // apart, so the failing one is the one logged. The sources and the rows point into the result.
  std::map<std::uint64_t, db::CurrentRevisionTranslation> both;
  // Exactly one of the two maps is filled, depending on which read succeeded. Both are declared
  // out here because the sources built below keep pointers to their revisions until the
  // translation call returns.
  std::map<std::uint64_t, types::PluginRevision> alone;
  SkillTranslationRows read;
  // Running the read in a lambda lets the outcome be a constant that the later steps branch on.
  // The error is dropped here because the fallback read reports its own.
  const bool joined = [&] {
    auto got = db::list_current_plugin_revision_translations(ctx, db, org, kType, ids, kTranslationLocale);
    if (got) both = std::move(*got);
    return got.has_value();
  }();
  if (joined) {
    // Creates the entry even when no revision has a cached row, so the list may be empty. The
    // pointers stay valid because map elements do not move and the map is not changed afterwards.
    auto& rows = read[std::string(kType)];
    rows.reserve(both.size());
    for (const auto& [id, current] : both) {
      if (current.translation) rows.push_back(&*current.translation);
    }
  } else {
    auto got_alone = db::list_current_plugin_revisions_by_plugin_ids(ctx, db, ids);
    if (!got_alone) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: org={} phase=metadata source_type={} use=false "
                                "reason=revision_lookup_failed: {}",
                                org, kType, got_alone.error().message());
      // Both reads have failed, so the listing keeps its original texts.
      return;
    }
    alone = std::move(*got_alone);
  }
  // Hides which map was filled from the loop below. Null means the plugin has no current revision.
  auto revision_of = [&](std::uint64_t id) -> const types::PluginRevision* {
    if (joined) {
      auto it = both.find(id);
      return it == both.end() ? nullptr : &it->second.revision;
    }
    auto it = alone.find(id);
    return it == alone.end() ? nullptr : &it->second;
  };
  std::vector<SkillTranslationSource> sources;
  sources.reserve(ids.size());
  for (auto& p : plugins) {
    if (p.kind != kKindSkill) continue;
    const types::PluginRevision* revision = revision_of(p.id);
    // One skill without a revision is logged and skipped, and the others are still translated.
    if (!revision) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: org={} phase=metadata source_type={} "
                                "source_id={} revision_id=0 use=false reason=revision_unavailable",
                                org, kType, p.id);
      continue;
    }
    // The listing is done with the plugins' texts: the views hold their own copies.
    sources.push_back(
        SkillTranslationSource{std::string(kType), p.id, revision, std::move(p.name), std::move(p.description), {}});
  }
  // The cached rows are handed over only if the joined read worked; otherwise null is passed.
  // Matching the result to the views needs just the plugin ids, which the moves above left intact.
  apply_display_texts(display_translation->translate_metadata(ctx, org, sources, joined ? &read : nullptr), kType,
                      plugins, views);
}

// Takes no organisation or caller, so no role is looked up and no view carries a permission. The
// views are complete before translation starts, so each later exit can return them as they are.
Result<ListPluginsResponse> PluginServiceImpl::list_builtin_skills(const Context& ctx) const {
  auto plugins = db::list_active_system_plugins_by_origin(ctx, db, kKindSkill, kOriginBuiltinWorker);
  if (!plugins) return fail(plugins.error());
  ListPluginsResponse out;
  for (const auto& p : *plugins) out.plugins.push_back(plugin_view(p));
  if (!display_translation || plugins->empty()) return out;
  constexpr std::string_view kType = "system";
  std::vector<std::uint64_t> ids;
  for (const auto& p : *plugins) ids.push_back(p.id);
  // The current revisions and organisation 0's rows for them in one statement; should it fail,
  // the two reads apart, so the failing one is the one logged.
  Result<std::map<std::uint64_t, types::PluginRevision>> revisions = std::map<std::uint64_t, types::PluginRevision>{};
  // Holds the rows by value, because the joined result lives only inside the if below and its
  // contents must be moved out.
  std::vector<types::PluginTranslation> rows;
  bool read = false;
  if (auto both = db::list_current_plugin_revision_translations(ctx, db, 0, kType, ids, kTranslationLocale)) {
    for (auto& [id, cur] : *both) {
      if (cur.translation) rows.push_back(std::move(*cur.translation));
      // The source map is already sorted by id, so each entry belongs at the end and the hint
      // saves a search.
      revisions->emplace_hint(revisions->end(), id, std::move(cur.revision));
    }
    read = true;
  } else {
    // Replaces the empty map with the result of the fallback, error included, and the test after
    // this block then handles that error.
    revisions = db::list_current_plugin_revisions_by_plugin_ids(ctx, db, ids);
  }
  if (!revisions) {
    core::logs::warn_contextf(
        ctx, "Skill display translation not used: phase=metadata source_type={} use=false reason=system_revision_lookup_failed: {}",
        kType, revisions.error().message());
    return out;
  }
  std::vector<SkillTranslationSource> sources;
  for (const auto& p : *plugins) {
    auto it = revisions->find(p.id);
    // A skill without a current revision keeps its own texts and does not stop the rest.
    if (it == revisions->end()) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: phase=metadata source_type={} source_id={} "
                                "revision_id=0 use=false reason=system_revision_unavailable",
                                kType, p.id);
      continue;
    }
    // The source points into the revisions map, which therefore must stay unchanged until the
    // translation call has returned.
    sources.push_back(SkillTranslationSource{std::string(kType), p.id, &it->second, p.name, p.description, {}});
  }
  apply_display_texts(display_translation->translate_system_metadata(ctx, sources, read ? &rows : nullptr), kType,
                      *plugins, out.plugins);
  return out;
}

// What is returned depends on the kind: a skill gets its document and file list, while other kinds
// get their definition. Failing to read stored data is an error, but failing to translate is only
// logged.
Result<GetPluginResponse> PluginServiceImpl::get_plugin(const Context& ctx, std::uint64_t org, std::uint64_t uin,
                                                        std::string_view plugin_public_id) const {
  auto located = locate(ctx, db, org, uin, plugin_public_id);
  if (!located) return fail(located.error());
  const types::Plugin& plugin = located->plugin;
  GetPluginResponse out;
  out.plugin = view_with_role(plugin, located->role);

  auto revision = db::get_current_plugin_revision(ctx, db, &plugin);
  if (!revision) return fail(revision.error());
  // A plugin without a current revision is still returned, with neither content nor definition.
  if (!*revision) {
    if (plugin.kind == kKindSkill) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: org={} phase=metadata source_type={} "
                                "source_id={} revision_id=0 use=false reason=revision_unavailable",
                                org, "organization", plugin.id);
    }
    return out;
  }
  const types::PluginRevision& rev = **revision;
  if (plugin.kind == kKindSkill) {
    // Built once and used twice: first for the name and description, then for the body after the
    // content is filled in. It points to the revision held above.
    SkillTranslationSource source{"organization", plugin.id, &rev, plugin.name, plugin.description, {}};
    if (!display_translation) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: org={} phase=metadata source_type={} "
                                "source_id={} revision_id={} use=false reason=service_unavailable",
                                org, "organization", plugin.id, rev.id);
    } else {
      auto texts = display_translation->translate_metadata(ctx, org, {source});
      // apply_display_texts works on parallel lists, so the single view is wrapped in a list of
      // one and taken out again.
      std::vector<PluginView> one{out.plugin};
      apply_display_texts(std::move(texts), "organization", {plugin}, one);
      out.plugin = std::move(one.front());
    }
    auto content = db::get_plugin_revision_content(ctx, db, rev.id);
    if (!content) return fail(content.error());
    // A revision without stored content passes null, which leaves the content unset in the answer.
    auto view = plugin_revision_content_view(&rev, content->has_value() ? &**content : nullptr);
    if (!view) return fail(view.error());
    out.content = std::move(*view);
    // The translator receives the full stored entry document, whereas skill_md holds the body
    // parsed from it.
    if (display_translation && *content && out.content) {
      source.content = (**content).entrypoint_content;
      auto body = display_translation->translate_document_body(ctx, org, source);
      if (!body) {
        core::logs::warn_contextf(ctx, "translate organization Skill document: org={} plugin={} revision_id={}: {}",
                                  org, plugin.public_id, rev.id, body.error().message());
      } else if (!body->empty()) {
        out.content->skill_md = std::move(*body);
      }
    }
    return out;
  }
  // The definition goes out only in its redacted form. If redaction fails the call fails too, and
  // the raw text is not used as a fallback.
  auto redacted = redact_connector_secrets(rev.definition.text);
  if (redacted.error) return fail(*redacted.error);
  out.definition = json::RawJson{std::move(redacted.definition)};
  return out;
}

// Checks the view action on the plugin before reading its revisions, so a caller who cannot see it
// gets not found and no version list.
Result<ListPluginVersionsResponse> PluginServiceImpl::list_plugin_versions(const Context& ctx, std::uint64_t org,
                                                                           std::uint64_t uin,
                                                                           std::string_view plugin_public_id) const {
  auto found = db::get_plugin_by_public_id(ctx, db, org, plugin_public_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrPluginNotFound);
  if (auto st = PluginAccessManager(db).require_action(ctx, org, uin, &**found, kActionView); !st) {
    return fail(st.error());
  }
  auto revisions = db::list_plugin_revisions(ctx, db, org, plugin_public_id);
  if (!revisions) return fail(revisions.error());
  ListPluginVersionsResponse out;
  for (const auto& r : *revisions) out.versions.push_back(revision_view(r));
  return out;
}

// Does one of two things, chosen by the project id: without one it deletes the plugin for the
// whole organisation, with one it only removes the plugin from that project. Each branch asks for
// its own right, and the returned status tells which was taken.
Result<DeletePluginResponse> PluginServiceImpl::delete_plugin(const Context& ctx, std::uint64_t org,
                                                              std::uint64_t uin, std::string_view plugin_public_id,
                                                              const DeletePluginRequest& req) const {
  auto found = db::get_plugin_by_public_id(ctx, db, org, plugin_public_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrPluginNotFound);
  const types::Plugin& plugin = **found;
  // The id is trimmed first, so one made only of spaces counts as absent and selects the deletion
  // of the plugin itself.
  const std::string project_id(trim_space(req.project_id));

  if (project_id.empty()) {
    if (auto st = PluginAccessManager(db).require_action(ctx, org, uin, &plugin, kActionDelete); !st) {
      return fail(st.error());
    }
    // The plugin, its permission records and its project bindings go in one transaction, so an
    // error from any step is returned from the lambda and none of the three is left half done.
    auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto deleted = db::soft_delete_plugin(ctx, tx, org, plugin_public_id, uin);
      if (!deleted) return fail(deleted.error());
      // The plugin was found earlier outside the transaction, so it may have been deleted since.
      // That case ends as not found.
      if (!*deleted) return fail(ErrPluginNotFound);
      // The manager is built on the transaction's handle; using db here would put its writes
      // outside the transaction.
      if (auto s = PluginAccessManager(tx).soft_delete_plugin_permission_resource(ctx, org, plugin.id); !s) return s;
      return db::remove_project_plugin_bindings_by_plugin(ctx, tx, plugin.id);
    });
    if (!st) return fail(st.error());
    return DeletePluginResponse{"deleted"};
  }

  // Here the right needed is to update the project, and the plugin row and its bindings elsewhere
  // are left alone.
  auto project = db::get_project_by_public_id(ctx, db, org, project_id);
  if (!project) return fail(project.error());
  if (!*project) return fail(ErrPluginNotFound);
  // Uses the configured permission service if there is one, otherwise builds one on the same
  // database handle.
  const auto perms = permissions ? permissions : adapter::permission::new_permission_service(db);
  types::PermissionCaller pc{org, uin, 0};
  if (auto st = perms->require_project(ctx, pc, &**project, {std::string("project:update")}); !st) {
    return fail(st.error());
  }
  auto removed = db::remove_project_plugin_binding(ctx, db, (*project)->id, plugin.id);
  if (!removed) return fail(removed.error());
  // A plugin that was not bound to this project is reported as not found, so a second identical
  // request does not count as success.
  if (!*removed) return fail(ErrPluginNotFound);
  return DeletePluginResponse{"project_unbound"};
}

}  // namespace malvoss::service::plugin
