// The official marketplace as an organisation sees it: source validation, the release of a kind
// and code, the item list, one item with its content, the latest version and the installation
// status of an organisation's plugin.
#include "service/plugin/marketplace.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_publish.hpp"
#include "service/plugin/skill_translation.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::equal_fold;
using platform::fail;
using platform::trim_space;
using State = db::OrganizationPluginMarketplaceState;

namespace {

constexpr std::int64_t kDefaultItemLimit = 50;
constexpr std::int64_t kMaxItemLimit = 150;
constexpr std::string_view kItemPublished = "published";

// A marketplace source must be a system plugin of organisation 0 with the builtin origin, and must
// carry the same kind and code as the item that points to it. The comparison is exact, including
// case.
bool is_system_source(const types::Plugin& p, std::string_view kind, std::string_view code) {
  return p.owner_scope == types::kOwnerScopeSystem && p.org_id == 0 && p.origin == kOriginBuiltin && p.kind == kind &&
         p.code == code;
}

// True only when the organisation's plugin came from this very item: item id, source plugin, kind
// and code agree and both lineage fields are filled. A null state is simply not installed. Callers
// rely on true meaning that state is non-null and source_plugin_revision_id has a value, and
// dereference both without a further test.
bool installed_from(const State* state, const types::PluginMarketplaceItem& item) {
  return state && state->source_marketplace_item_id == item.id && state->source_plugin_revision_id &&
         state->source_marketplace_version > 0 && state->source_plugin_id == item.plugin_id &&
         state->kind == item.kind && state->code == item.code;
}

// Looks at the state alone, without comparing it to an item. It guards the dereference of
// source_marketplace_item_id when the list collects ids.
bool complete_lineage(const State& s) {
  return s.source_marketplace_item_id && s.source_plugin_revision_id && s.source_marketplace_version > 0 &&
         s.source_plugin_id != 0;
}

bool item_offered(const types::PluginMarketplaceItem& item) {
  return !item.deleted_at && item.status == kItemPublished;
}

struct Filter {
  std::string kind, category, keyword;
};

// Applies the list's filter in memory to items fetched by id, since that query takes no filter.
// Empty fields match everything; kind and category must be equal, while the keyword may occur in
// the code, name or description in any case, so "GIT" finds "GitHub".
bool matches_filter(const types::PluginMarketplaceItem& item, const Filter& f) {
  if (!f.kind.empty() && item.kind != f.kind) return false;
  if (!f.category.empty() && item.category != f.category) return false;
  if (f.keyword.empty()) return true;
  const std::string k = platform::to_lower(f.keyword);
  for (const auto* text : {&item.code, &item.name, &item.description}) {
    if (platform::to_lower(*text).find(k) != std::string::npos) return true;
  }
  return false;
}

// The item as the organisation sees it; none when it is not shown to the organisation.
Result<std::optional<OfficialPluginMarketplaceItemView>> organization_item_view(const Context& ctx,
                                                                                const sql::Db& handle,
                                                                                const types::PluginMarketplaceItem& item,
                                                                                const State* state, bool want_content) {
  using Out = std::optional<OfficialPluginMarketplaceItemView>;
  // Installation decides what a missing source means. An offered item with a valid source is shown
  // to everybody; when the item is withdrawn or its source fails to load, only an organisation
  // that installed it still sees it, with latest left empty.
  const bool installed = installed_from(state, item);
  std::optional<MarketplaceSource> latest;
  if (item_offered(item)) {
    // Source content is demanded only for an organisation that has not installed the item. An
    // installed one is shown its own revision's content, so missing source content must not cost
    // it the latest version.
    auto src = load_marketplace_source(ctx, handle, &item, want_content && !installed);
    if (src) {
      latest = std::move(*src);
    } else if (!installed) {
      // The load error is dropped on purpose of the result type: the item counts as not shown, not
      // as a failure.
      return Out{};
    }
  } else if (!installed) {
    return Out{};
  }

  OfficialPluginMarketplaceItemView v;
  v.public_id = item.public_id;
  v.code = item.code;
  v.kind = item.kind;
  v.name = item.name;
  v.description = item.description;
  v.author = item.author;
  v.category = item.category;
  v.tags.assign(item.tags.begin(), item.tags.end());
  v.icon = item.icon;
  v.verified = item.verified;
  // Without a valid source the item is shown only when installed, and then shows that version.
  if (latest) v.version = std::to_string(latest->revision.revision);

  if (want_content) {
    if (installed) {
      // Reads the organisation's own revision, not the source revision it was installed from. If
      // the row is gone, the view is built from null pointers instead of failing.
      auto rev = db::get_plugin_revision_by_id(ctx, handle, state->revision_id);
      if (!rev) return fail(rev.error());
      std::optional<types::PluginRevisionContent> content;
      if (*rev) {
        auto c = db::get_plugin_revision_content(ctx, handle, (*rev)->id);
        if (!c) return fail(c.error());
        content = std::move(*c);
      }
      auto view = plugin_revision_content_view(rev->has_value() ? &**rev : nullptr, content ? &*content : nullptr);
      if (!view) return fail(view.error());
      // Replaces the version with the marketplace one, so the content agrees with v.version, which
      // is set from the same number below.
      if (*view) (*view)->version = std::to_string(state->source_marketplace_version);
      v.content = std::move(*view);
    } else {
      // latest has a value here: every path with neither an installation nor a source has already
      // returned.
      auto view = plugin_revision_content_view(&latest->revision, latest->content ? &*latest->content : nullptr);
      if (!view) return fail(view.error());
      v.content = std::move(*view);
    }
  }

  v.marketplace_available = latest.has_value();
  if (latest) v.latest_version = std::to_string(latest->revision.revision);
  // The organisation has a plugin of this kind and code, but it did not come from this item.
  v.organization_override = state && !installed;
  // For an installed item the organisation's own name and description replace the marketplace's,
  // and the version shown is the installed one.
  if (installed) {
    v.installed = true;
    v.installed_plugin_id = state->plugin_public_id;
    v.name = state->name;
    v.description = state->description;
    v.version = std::to_string(state->source_marketplace_version);
    // With version 3 installed and revision 5 published this is true; at equal numbers, or without
    // a valid latest source, it is false.
    v.update_available = latest && state->source_marketplace_version < latest->revision.revision;
  }
  return Out(std::move(v));
}

void warn_marketplace_translation_unavailable(const Context& ctx, std::uint64_t org) {
  core::logs::warn_contextf(ctx,
                            "Skill display translation not used: org={} phase=metadata source_type={} use=false "
                            "reason=service_unavailable_or_invalid_request",
                            org, "marketplace");
}

// Used in the log lines, in the translation sources and in the lookup key. The last two must agree
// or no translation would be found.
constexpr std::string_view kMarketplaceSource = "marketplace";

// The revision whose text an item shows: the installed source revision, else the latest source
// revision of an offered item; none otherwise.
Result<std::optional<types::PluginRevision>> resolve_marketplace_translation_revision(
    const Context& ctx, const sql::Db& handle, const types::PluginMarketplaceItem& item, const State* state) {
  // The dereferences depend on installed_from having checked the state and its source revision id.
  if (installed_from(state, item)) return db::get_plugin_revision_by_id(ctx, handle, *state->source_plugin_revision_id);
  if (!item_offered(item)) return std::optional<types::PluginRevision>{};
  auto src = load_marketplace_source(ctx, handle, &item, false);
  // Here a bad source is an error for the caller to log, whereas organization_item_view treats the
  // same failure as a missing latest version.
  if (!src) return fail(src.error());
  return std::optional<types::PluginRevision>(std::move(src->revision));
}

}  // namespace

// Ties a view to the item and state it was built from. Both pointers are borrowed, so the
// containers behind them must stay unchanged while translation runs; state may be null.
struct PluginServiceImpl::Shown {
  const types::PluginMarketplaceItem* item;
  const State* state;
};

// Puts translated names and descriptions into views that are already built. shown[i] must describe
// views[i], because the two are matched by index alone. Nothing is returned: an item that cannot
// be translated is logged or passed over and keeps its original text.
void PluginServiceImpl::translate_marketplace_views(const Context& ctx, std::uint64_t org,
                                                    const std::vector<Shown>& shown,
                                                    std::vector<OfficialPluginMarketplaceItemView>& views) const {
  if (!display_translation) {
    warn_marketplace_translation_unavailable(ctx, org);
    return;
  }
  if (org == 0) {
    core::logs::warn_contextf(
        ctx, "Skill display translation not used: phase=metadata source_type={} use=false reason=organization_missing",
        kMarketplaceSource);
    return;
  }
  if (shown.empty()) {
    core::logs::info_contextf(
        ctx, "Skill display translation not used: org={} phase=metadata source_type={} use=false reason=no_targets", org,
        kMarketplaceSource);
    return;
  }
  // One slot per shown item, sized once and filled before sources is built, since sources keeps
  // pointers into these slots. An empty slot marks an item to leave alone: another kind than
  // Skill, or one whose revision could not be found.
  std::vector<std::optional<types::PluginRevision>> revisions(shown.size());
  std::vector<SkillTranslationSource> sources;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto& item = *shown[i].item;
    if (item.kind != kKindSkill) continue;
    auto rev = resolve_marketplace_translation_revision(ctx, db, item, shown[i].state);
    // A failed lookup costs only this item its translation; the loop goes on with the others.
    if (!rev) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: org={} phase=metadata source_type={} "
                                "source_id={} revision_id=0 use=false reason=revision_resolve_failed code={}: {}",
                                org, kMarketplaceSource, item.id, item.code, rev.error().message());
      continue;
    }
    if (!*rev) {
      core::logs::warn_contextf(ctx,
                                "Skill display translation not used: org={} phase=metadata source_type={} "
                                "source_id={} revision_id=0 use=false reason=revision_unavailable code={}",
                                org, kMarketplaceSource, item.id, item.code);
      continue;
    }
    revisions[i] = std::move(*rev);
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (!revisions[i]) continue;
    // The text offered for translation comes from the view, so an installed item passes the
    // organisation's own name and description, not the marketplace's.
    sources.push_back(SkillTranslationSource{std::string(kMarketplaceSource), shown[i].item->id, &*revisions[i],
                                             views[i].name, views[i].description, {}});
  }
  auto texts = display_translation->translate_metadata(ctx, org, sources);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (!revisions[i]) continue;
    // Answers are matched by source, item and revision id, not by position, so texts may lack some
    // of the sources.
    auto it = texts.find(SkillTranslationKey{std::string(kMarketplaceSource), shown[i].item->id, revisions[i]->id});
    if (it == texts.end()) continue;
    // The two fields differ: a translated name goes to display_name and leaves name as it was,
    // while a translated description overwrites the original. Empty strings change nothing.
    if (!it->second.display_name.empty()) views[i].display_name = it->second.display_name;
    if (!it->second.description.empty()) views[i].description = it->second.description;
  }
}

// Replaces the Skill text in a view that already has content. Having nothing to translate counts
// as success; only failed lookups or a failed translation give an error, and the view is then
// unchanged.
Status PluginServiceImpl::translate_marketplace_document(const Context& ctx, std::uint64_t org,
                                                         const types::PluginMarketplaceItem& item, const State* state,
                                                         OfficialPluginMarketplaceItemView& view) const {
  if (!display_translation || item.kind != kKindSkill || !view.content) return {};
  auto rev = resolve_marketplace_translation_revision(ctx, db, item, state);
  if (!rev) return fail(rev.error());
  if (!*rev) return {};
  // For an installed item the text comes from the organisation's revision, while the source passed
  // on still names the marketplace revision. If an organisation's revision 40 was installed from
  // source revision 12, the content of 40 is read and handed over under 12.
  const std::uint64_t text_revision = installed_from(state, item) ? state->revision_id : (*rev)->id;
  auto content = db::get_plugin_revision_content(ctx, db, text_revision);
  if (!content) return fail(content.error());
  if (!*content || trim_space((*content)->entrypoint_content).empty()) return {};
  SkillTranslationSource source{std::string(kMarketplaceSource), item.id, &**rev, {}, {}, (*content)->entrypoint_content};
  auto body = display_translation->translate_document_body(ctx, org, source);
  if (!body) return fail(body.error());
  // An empty translation keeps the original text.
  if (!body->empty()) view.content->skill_md = std::move(*body);
  return {};
}

// Follows an item to its plugin, current revision, definition and uploaded artifact, and refuses
// it at the first link that does not fit. Every reader of a marketplace release in this code goes
// through these checks. The content row is read only when content_required is set, so a caller
// passing false gets an empty content and no error if that row is missing.
Result<MarketplaceSource> load_marketplace_source(const Context& ctx, const sql::Db& handle,
                                                  const types::PluginMarketplaceItem* item, bool content_required) {
  if (!item || item->plugin_id == 0) return fail("marketplace item has no source plugin");
  // The lookup is not limited to an organisation, so ownership is checked right after by
  // is_system_source.
  auto plugin = db::get_plugin_by_id(ctx, handle, db::unscoped, item->plugin_id);
  if (!plugin) return fail(plugin.error());
  if (!*plugin || !is_system_source(**plugin, item->kind, item->code)) {
    return fail("marketplace source plugin is invalid");
  }
  auto revision = db::get_current_plugin_revision(ctx, handle, &**plugin);
  if (!revision) return fail(revision.error());
  // Only the current revision is considered: if it is not published, the item has no source, even
  // if an older revision was.
  if (!*revision || (*revision)->status != kRevisionPublished) {
    return fail("marketplace source revision is unavailable");
  }
  const std::string& def = (*revision)->definition.text;
  // The definition is validated first, so the artifact is taken only from one that passed.
  if (auto st = definition::validate_plugin_definition((*plugin)->kind, def); !st) {
    return fail(platform::wrap(st.error(), "invalid marketplace source definition"));
  }
  auto artifact = definition::artifact_from_definition((*plugin)->kind, def);
  if (!artifact) return fail(artifact.error());
  if (!*artifact) return fail("marketplace source artifact is required");
  auto sha = normalized_plugin_sha256((*artifact)->sha256);
  if (!sha) return fail(sha.error());
  auto upload = db::get_system_file_upload_by_public_id(ctx, handle, (*artifact)->file_upload_id);
  if (!upload) return fail(upload.error());
  const auto& u = *upload;
  // The upload must belong to the system itself, with organisation and owner both 0, and be an
  // active artifact. Purpose and status are compared without regard to case.
  if (!u || u->owner_scope != types::kOwnerScopeSystem || u->org_id != 0 || u->owner_id != 0 ||
      !equal_fold(u->purpose, "artifact") || !equal_fold(u->status, kStatusActive)) {
    return fail("marketplace source artifact is unavailable");
  }
  auto upload_sha = normalized_plugin_sha256(u->sha256);
  // Both hashes have been through normalized_plugin_sha256 before they are compared. An upload
  // hash it rejects is reported as a mismatch, not with its own error.
  if (!upload_sha || *upload_sha != *sha) return fail("marketplace source artifact SHA-256 does not match definition");
  // A size of zero or less in the definition means it is not compared. Otherwise it must be exact:
  // 1024 declared against 1000 stored fails.
  if ((*artifact)->size_bytes > 0 && (*artifact)->size_bytes != u->file_size) {
    return fail("marketplace source artifact size does not match definition");
  }
  // plugin and revision are moved from here, and def refers into that revision, so the steps below
  // use only out and sha.
  MarketplaceSource out{std::move(**plugin), std::move(**revision), std::nullopt};
  if (!content_required) return out;
  auto content = db::get_plugin_revision_content(ctx, handle, out.revision.id);
  if (!content) return fail(content.error());
  // Ties the content to the same artifact as the definition. The stored hash is compared as it is,
  // so it has to be in normalised form already.
  if (!*content || (*content)->artifact_sha256 != *sha) return fail("marketplace source content is unavailable");
  out.content = std::move(**content);
  return out;
}

// Separates two outcomes: no published item gives an empty optional, while a published item whose
// source fails its checks gives an error.
Result<std::optional<MarketplaceRelease>> load_published_marketplace_release_by_identity(const Context& ctx,
                                                                                        const sql::Db& handle,
                                                                                        std::string_view kind,
                                                                                        std::string_view code) {
  auto item = db::get_published_plugin_marketplace_item_by_identity(ctx, handle, kind, code);
  if (!item) return fail(item.error());
  if (!*item) return std::optional<MarketplaceRelease>{};
  auto src = load_marketplace_source(ctx, handle, &**item, false);
  if (!src) return fail(src.error());
  return std::optional<MarketplaceRelease>(
      MarketplaceRelease{std::move(**item), std::move(src->plugin), std::move(src->revision)});
}

// Combines the published items with withdrawn ones that this organisation still has installed,
// then sorts, cuts to the limit, builds the views and translates them. The order matters: the
// merge has to come before the sort and the cut, and the item vector must not change once views
// are being built.
Result<ListOfficialPluginMarketplaceItemsResponse> PluginServiceImpl::list_official_plugin_marketplace_items(
    const Context& ctx, std::uint64_t org, const ListOfficialPluginMarketplaceItemsRequest* req) const {
  const ListOfficialPluginMarketplaceItemsRequest empty;
  if (!req) req = &empty;
  const Filter f{std::string(trim_space(req->kind)), std::string(trim_space(req->category)),
                 std::string(trim_space(req->keyword))};

  // Narrowed by kind only. Category and keyword describe items, not the organisation's plugins,
  // and are applied to the items further down.
  auto states = db::list_organization_plugin_marketplace_states(ctx, db, org, f.kind);
  if (!states) return fail(states.error());
  // Holds pointers into states, which is not modified after this. If two states share a kind and
  // code, emplace keeps the first.
  std::map<std::pair<std::string, std::string>, const State*> by_identity;
  std::vector<std::uint64_t> lineage_ids;
  for (const auto& s : *states) {
    by_identity.emplace(std::make_pair(s.kind, s.code), &s);
    if (complete_lineage(s)) lineage_ids.push_back(*s.source_marketplace_item_id);
  }
  auto state_of = [&](const types::PluginMarketplaceItem& item) -> const State* {
    auto it = by_identity.find({item.kind, item.code});
    return it == by_identity.end() ? nullptr : it->second;
  };

  db::PluginMarketplaceListFilter lf;
  lf.kind = f.kind;
  lf.category = f.category;
  lf.keyword = f.keyword;
  auto items = db::list_plugin_marketplace_items(ctx, db, lf);
  if (!items) return fail(items.error());
  std::set<std::uint64_t> listed;
  for (const auto& item : *items) listed.insert(item.id);
  // Withdrawn items stay visible to the organisations that installed them.
  auto lineage = db::list_plugin_marketplace_items_by_ids_including_deleted(ctx, db, lineage_ids);
  if (!lineage) return fail(lineage.error());
  for (auto& item : *lineage) {
    // Three reasons to skip: the item is listed already, it does not match the filter, or the
    // organisation's plugin of that identity did not come from it.
    if (listed.contains(item.id) || !matches_filter(item, f) || !installed_from(state_of(item), item)) continue;
    // The id is recorded before the move on the next line takes the item's contents away.
    listed.insert(item.id);
    items->push_back(std::move(item));
  }
  // Newest first; items published at the same moment are ordered by public id, so repeated calls
  // cut the list at the same place.
  std::stable_sort(items->begin(), items->end(), [](const auto& a, const auto& b) {
    if (a.published_at != b.published_at) return a.published_at > b.published_at;
    return a.public_id < b.public_id;
  });
  // Anything below 1 means the default: 0 gives 50, 20 stays 20 and 200 is held to 150.
  const std::int64_t limit = req->limit < 1 ? kDefaultItemLimit : std::min(req->limit, kMaxItemLimit);
  // The cut comes before the views are built, so items that turn out hidden are not replaced and
  // the answer may hold fewer than the limit.
  if (static_cast<std::int64_t>(items->size()) > limit) items->resize(static_cast<std::size_t>(limit));

  ListOfficialPluginMarketplaceItemsResponse out;
  std::vector<Shown> shown;
  for (const auto& item : *items) {
    auto view = organization_item_view(ctx, db, item, state_of(item), false);
    // One item that cannot be built is logged and left out; it does not fail the whole list.
    if (!view) {
      core::logs::warn_contextf(ctx, "build marketplace item {} view failed: {}", platform::go_quote(item.code),
                                view.error().message());
      continue;
    }
    if (*view) {
      out.items.push_back(std::move(**view));
      // Added together with the view and only for items really shown, which keeps the indexes of
      // shown and out.items equal. The pointer goes into items, whose size is final by now.
      shown.push_back({&item, state_of(item)});
    }
  }
  translate_marketplace_views(ctx, org, shown, out.items);
  return out;
}

Result<OfficialPluginMarketplaceItemView> PluginServiceImpl::get_official_plugin_marketplace_item(
    const Context& ctx, std::uint64_t org, std::string_view item_public_id) const {
  // Deleted items are included, because an organisation that installed one can still open it.
  // Whether this organisation may see it is decided by organization_item_view.
  auto item = db::get_plugin_marketplace_item_by_public_id_including_deleted(ctx, db, trim_space(item_public_id));
  if (!item) return fail(item.error());
  if (!*item) return fail(ErrPluginNotFound);
  auto states = db::list_organization_plugin_marketplace_states(ctx, db, org, (*item)->kind);
  if (!states) return fail(states.error());
  const State* state = nullptr;
  for (const auto& s : *states) {
    // The states were fetched for the item's kind, so comparing the code is enough. The first
    // match wins, as in the list.
    if (s.code == (*item)->code) {
      state = &s;
      break;
    }
  }
  auto view = organization_item_view(ctx, db, **item, state, true);
  if (!view) return fail(view.error());
  // An item hidden from this organisation gives the same error as one that does not exist.
  if (!*view) return fail(ErrPluginNotFound);
  // The translation works on a list, so the single view is wrapped in a vector and taken out again
  // at the end.
  std::vector<OfficialPluginMarketplaceItemView> one{std::move(**view)};
  translate_marketplace_views(ctx, org, {Shown{&**item, state}}, one);
  // A failed document translation is only logged; the caller still gets the item, with its
  // original text and any translated name and description.
  if (auto st = translate_marketplace_document(ctx, org, **item, state, one.front()); !st) {
    core::logs::warn_contextf(ctx, "translate marketplace Skill document {}: {}", platform::go_quote((*item)->code),
                              st.error().message());
  }
  return std::move(one.front());
}

Result<OfficialPluginLatestVersionResponse> PluginServiceImpl::get_official_plugin_latest_version(
    const Context& ctx, const GetOfficialPluginLatestVersionRequest* req) const {
  if (!req) return fail("official plugin latest version request is required");
  OfficialPluginLatestVersionResponse out;
  out.kind = std::string(trim_space(req->kind));
  out.code = std::string(trim_space(req->code));
  if (out.kind.empty() || out.code.empty()) return fail("kind and code are required");
  auto release = load_published_marketplace_release_by_identity(ctx, db, out.kind, out.code);
  if (!release) return fail(release.error());
  // Without a published item the answer is still a success, with available left unset and only
  // kind and code filled in. A published item with a bad source is an error instead.
  if (*release) {
    out.available = true;
    out.item_id = (*release)->item.public_id;
    out.latest_version = std::to_string((*release)->source_revision.revision);
  }
  return out;
}

// Answers two questions in turn: what the marketplace publishes under this kind and code, and what
// the organisation has installed. The early returns hand back whatever has been filled in so far,
// so marketplace fields can be present without an installation.
Result<PluginInstallationStatusResponse> PluginServiceImpl::get_plugin_installation_status(
    const Context& ctx, std::uint64_t org, std::uint64_t uin, const GetPluginInstallationStatusRequest* req) const {
  if (!req) return fail("plugin installation status request is required");
  PluginInstallationStatusResponse out;
  out.kind = std::string(trim_space(req->kind));
  out.code = std::string(trim_space(req->code));
  if (out.kind.empty() || out.code.empty()) return fail("kind and code are required");
  auto release = load_published_marketplace_release_by_identity(ctx, db, out.kind, out.code);
  if (!release) return fail(release.error());
  if (*release) {
    out.marketplace_available = true;
    out.latest_marketplace_version = std::to_string((*release)->source_revision.revision);
  }
  auto plugin = db::get_organization_plugin_by_identity(ctx, db, org, out.kind, out.code);
  if (!plugin) return fail(plugin.error());
  if (!*plugin) return out;
  auto role = PluginAccessManager(db).resolve_access_role(ctx, org, uin, &**plugin);
  if (!role) {
    // A user for whom the access check reports not found gets the same answer as if the
    // organisation had no such plugin. The installed fields are therefore filled only after this
    // point.
    if (role.error().is(ErrPluginNotFound)) return out;
    return fail(role.error());
  }
  out.installed = true;
  out.plugin_id = (*plugin)->public_id;
  out.current_version = std::to_string((*plugin)->current_revision);
  auto current = db::get_current_plugin_revision(ctx, db, &**plugin);
  if (!current) return fail(current.error());
  if (!*current) return fail("installed plugin current revision is unavailable");
  const auto& item_id = (*current)->source_marketplace_item_id;
  const auto& source_revision_id = (*current)->source_plugin_revision_id;
  // Neither id means a plugin that did not come from the marketplace, which is a complete answer.
  // Having just one of them is a broken record and an error.
  if (!item_id && !source_revision_id) return out;
  if (!item_id || !source_revision_id) return fail("installed plugin marketplace lineage is incomplete");

  // Deleted items are included so that a plugin installed from a withdrawn item still reports
  // where it came from.
  auto item = db::get_plugin_marketplace_item_by_id_including_deleted(ctx, db, *item_id);
  if (!item) return fail(item.error());
  auto source_rev = db::get_plugin_revision_by_id(ctx, db, *source_revision_id);
  if (!source_rev) return fail(source_rev.error());
  // The item and the source revision are looked up separately, so they must be shown to belong
  // together: same source plugin, and the kind and code that were asked for.
  if (!*item || !*source_rev || (*item)->plugin_id == 0 || (*item)->plugin_id != (*source_rev)->plugin_id ||
      (*item)->kind != out.kind || (*item)->code != out.code) {
    return fail("installed plugin marketplace lineage is invalid");
  }
  auto source_plugin = db::get_plugin_by_id(ctx, db, db::unscoped, (*item)->plugin_id);
  if (!source_plugin) return fail(source_plugin.error());
  if (!*source_plugin || !is_system_source(**source_plugin, out.kind, out.code)) {
    return fail("installed plugin marketplace source is invalid");
  }
  // Set only after the whole lineage has been checked, so no successful answer carries an
  // unverified origin.
  out.marketplace_based = true;
  out.marketplace_item_id = (*item)->public_id;
  out.installed_marketplace_version = std::to_string((*source_rev)->revision);
  // The release was found by kind and code and could be a different item from the installed one,
  // so item and source plugin must match before revisions are compared. Release 7 over installed 5
  // is an update; equal revisions or no release are not.
  out.update_available = *release && (*release)->item.id == (*item)->id &&
                         (*release)->source_plugin.id == (*item)->plugin_id &&
                         (*release)->source_revision.revision > (*source_rev)->revision;
  return out;
}

}  // namespace malvoss::service::plugin
