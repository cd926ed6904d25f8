// The project activity feed: its writers (inside the changing operation's transaction), the
// identifier translation they use, and the paged read with its fixed-cost expansion.
#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "adapter/account/errors.hpp"
#include "adapter/account/user.hpp"
#include "adapter/image_refs.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/project_activity_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"
#include "service/project/service_impl.hpp"

namespace malvoss::service::project {

namespace db = infra::db;
namespace perm = adapter::permission;
using platform::fail;

namespace {

// Applies when the request's limit is zero or negative, which includes a null request.
constexpr std::int64_t kDefaultActivityLimit = 20;
// Larger limits are cut down to this rather than refused, so 500 gives a page of at most 100.
constexpr std::int64_t kMaxActivityLimit = 100;

// The position of the last row on a page. Both defaults are values that
// decode_project_activity_cursor refuses, so a field absent from the JSON is caught there without
// a separate presence check.
struct CursorRecord {
  TimePoint created_at = platform::kZeroTime;
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    using T = CursorRecord;
    // These field names and their order become the cursor text that clients send back. Renaming
    // one makes cursors already handed out fail to decode.
    return json::record("projectActivityCursor", json::field("created_at", &T::created_at),
                        json::field("id", &T::id));
  }
};

// Copies into an owned string, so the result may outlive the argument.
std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// The trimmed operator_id first, then each trimmed entry of operator_ids; blanks and repeats dropped.
std::vector<std::string> merge_operator_ids(const ListProjectActivitiesRequest& req) {
  // The single id goes in first because unique_string_slice keeps the first occurrence: " usr_bob
  // " with {"usr_bob", "", "usr_carol"} gives usr_bob, usr_carol. With no ids at all the result is
  // empty.
  std::vector<std::string> all{req.operator_id};
  all.insert(all.end(), req.operator_ids.begin(), req.operator_ids.end());
  return unique_string_slice(all);
}

void append_all(std::vector<std::string>& out, const std::vector<std::string>& in) {
  out.insert(out.end(), in.begin(), in.end());
}

}  // namespace

// Returns its argument unchanged. The row writers and the feed expansion both pass payloads
// through here, so a change to the in-memory form made here reaches both sides.
types::ProjectActivityPayload normalize_project_activity_payload(types::ProjectActivityPayload p) {
  // Lists are never null in memory; the stored form writes each one as an array.
  return p;
}

// Keeps the first occurrence of each trimmed string in input order; the set only answers whether a
// value was seen. For example {" a", "b", "", "a "} gives {"a", "b"}.
std::vector<std::string> unique_string_slice(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : in) {
    std::string t = trimmed(s);
    // The blank test comes first so that an empty string never enters the set. The insert copies
    // t, which leaves it intact for the move below.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Packs the time and id as JSON in unpadded URL-safe base64, so the text can travel in a query
// string unescaped. The id is needed beside the time because several rows can share one
// created_at. Returns an empty string if the JSON encoding fails.
std::string encode_project_activity_cursor(TimePoint created_at, std::uint64_t id) {
  auto text = json::encode(CursorRecord{created_at, id});
  if (!text) return {};
  return platform::base64::RawUrl.encode(*text);
}

// Reverses encode_project_activity_cursor, ignoring blanks around the text. Bad base64, bad JSON
// and unusable values all give the same ErrInvalidCursor, so a client cannot tell which step
// refused it.
Result<std::pair<TimePoint, std::uint64_t>> decode_project_activity_cursor(std::string_view text) {
  auto raw = platform::base64::RawUrl.decode(platform::trim_space(text));
  if (!raw) return fail(ErrInvalidCursor);
  CursorRecord c;
  if (!json::decode_into(*raw, c)) return fail(ErrInvalidCursor);
  // Catches fields that are absent as well as explicit zeros, since CursorRecord starts with
  // exactly these values.
  if (c.id == 0 || c.created_at == platform::kZeroTime) return fail(ErrInvalidCursor);
  return std::pair{c.created_at, c.id};
}

// Picks the action name and fills the one payload list that matches the plugin's kind and the
// direction. Removing an mcp plugin "plugin_m" gives kActionMcpsChanged with removed_mcp_ids =
// {"plugin_m"} and the other lists empty.
std::pair<std::string, types::ProjectActivityPayload> project_plugin_activity(const types::Plugin* plugin,
                                                                             bool added) {
  types::ProjectActivityPayload p;
  // Without a plugin the result is still a usable pair: the Skill action with an empty payload.
  if (!plugin) return {std::string(kActionSkillsChanged), p};
  // The kind is compared without regard to case, so "MCP" matches too. Any other kind is recorded
  // as a Skill.
  if (platform::to_lower(plugin->kind) == "mcp") {
    (added ? p.added_mcp_ids : p.removed_mcp_ids).push_back(plugin->public_id);
    return {std::string(kActionMcpsChanged), p};
  }
  (added ? p.added_skill_ids : p.removed_skill_ids).push_back(plugin->public_id);
  return {std::string(kActionSkillsChanged), p};
}

// ---- Identifier translation ----

Result<std::string> ProjectServiceImpl::public_id_for_user(const Context& ctx, std::uint64_t uin) const {
  // Translates an internal uin to the public id that feed rows store. A missing user and a user
  // with a blank public_id end in the same "public_id not found" message, while other repository
  // errors pass through as they are.
  auto u = deps_.user_repo->get_user_by_uin(ctx, uin);
  if (!u && !u.error().is(adapter::account::ErrUserNotFound)) return fail(u.error());
  std::string id = u ? trimmed(u->public_id) : std::string();
  if (id.empty()) return fail(fmt::format("user {} public_id not found", uin));
  return id;
}

// Batch form of public_id_for_user: one repository call, with the result lined up with the input.
// One user without a public id fails the whole batch, so a caller never gets a shorter list.
Result<std::vector<std::string>> ProjectServiceImpl::public_ids_for_users(const Context& ctx,
                                                                          const std::vector<std::uint64_t>& uins) const {
  std::vector<std::string> out;
  if (uins.empty()) return out;
  auto users = deps_.user_repo->get_users_by_uins(ctx, unique_uint_slice(uins));
  if (!users) return fail(users.error());
  // Walks the original list, not the distinct one used for the lookup, so order and repeats
  // survive: {7, 9, 7} gives three ids, the first and third equal.
  for (std::uint64_t uin : uins) {
    auto it = users->find(uin);
    std::string id = it == users->end() ? std::string() : trimmed(it->second.public_id);
    if (id.empty()) return fail(fmt::format("user {} public_id not found", uin));
    out.push_back(std::move(id));
  }
  return out;
}

// Same contract as public_ids_for_users, but for teammates and read through the db handle passed
// in, so a caller can hand over its open transaction. The read is unscoped: no organization check
// is made here, and callers that need one must do it themselves.
Result<std::vector<std::string>> ProjectServiceImpl::public_ids_for_assistants(const Context& ctx,
                                                                               const platform::sql::Db& db,
                                                                               const std::vector<std::uint64_t>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  const std::vector<std::uint64_t> distinct = unique_uint_slice(ids);
  auto rows = db::get_assistants_by_ids(ctx, db, db::unscoped, distinct);
  if (!rows) return fail(rows.error());
  std::map<std::uint64_t, std::string> by_id;
  for (const auto& a : *rows) by_id.emplace(a.id, trimmed(a.public_id));
  for (std::uint64_t id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end() || it->second.empty()) return fail(fmt::format("digital assistant {} public_id not found", id));
    // Copied rather than moved, because a repeated id reads the same map entry again.
    out.push_back(it->second);
  }
  return out;
}

// Turns a stored image reference into a URL and leaves any other avatar text alone. A failed
// resolution falls back to the stored value, so a broken image does not fail the feed.
std::string ProjectServiceImpl::resolve_avatar_field(const Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t org_id, const std::string& avatar) {
  if (!adapter::is_image_reference(avatar)) return avatar;
  auto url = adapter::resolve_single_avatar_url(ctx, db, org_id, avatar);
  return url ? *url : avatar;
}

// ---- Writers ----

Status ProjectServiceImpl::create_project_activity(const Context& ctx, const platform::sql::Db& tx,
                                                   std::string_view project_public_id, std::uint64_t operator_uin,
                                                   std::string_view action,
                                                   const types::ProjectActivityPayload& payload,
                                                   std::optional<std::string> request_id) const {
  // Stamps the entry with the service clock. Use the _at form when the caller has already fixed
  // the time.
  return create_project_activity_at(ctx, tx, project_public_id, operator_uin, action, payload, std::move(request_id),
                                    now());
}

// Writes one row through the caller's tx, so the entry commits or rolls back with the change it
// describes. A returned error must therefore make the caller abandon that transaction, or the
// change would be kept without its history.
Status ProjectServiceImpl::create_project_activity_at(const Context& ctx, const platform::sql::Db& tx,
                                                      std::string_view project_public_id, std::uint64_t operator_uin,
                                                      std::string_view action,
                                                      const types::ProjectActivityPayload& payload,
                                                      std::optional<std::string> request_id, TimePoint at) const {
  // Resolved before the row is built: an operator without a public id means no row is written.
  auto op = public_id_for_user(ctx, operator_uin);
  if (!op) return fail(op.error());
  types::ProjectActivity a;
  a.project_id = std::string(project_public_id);
  a.operator_id = std::move(*op);
  a.action_type = std::string(action);
  a.payload = normalize_project_activity_payload(payload);
  a.request_id = std::move(request_id);
  a.version = 1;
  a.created_at = at;
  return db::create_project_activity(ctx, tx, a);
}

// Variant for plugin changes, which a worker may also make. A worker has its teammate's public id
// recorded as operator, any other caller its own user's. The row carries no request id.
Status ProjectServiceImpl::create_project_plugin_activity(const Context& ctx, const platform::sql::Db& tx,
                                                          std::string_view project_public_id,
                                                          const types::Caller& caller,
                                                          const types::WorkerDeployment* deployment,
                                                          std::string_view action,
                                                          const types::ProjectActivityPayload& payload) const {
  std::string op;
  if (caller.kind == types::kCallerKindWorker) {
    // The deployment is what links a worker to its teammate, so it is mandatory on this branch and
    // ignored for other callers.
    if (!deployment) return fail("worker deployment is required");
    auto a = db::get_digital_assistant_by_id(ctx, tx, db::unscoped, deployment->digital_assistant_id);
    if (!a) return fail(a.error());
    // The read above is unscoped, so the organization is compared here. A missing row, a teammate
    // of another organization and a blank public id share one message, which does not reveal that
    // a foreign teammate exists.
    if (!*a || (*a)->org_id != caller.org_id || trimmed((*a)->public_id).empty()) {
      return fail("worker assistant not found");
    }
    op = trimmed((*a)->public_id);
  } else {
    auto id = public_id_for_user(ctx, caller.uin);
    if (!id) return fail(id.error());
    op = std::move(*id);
  }
  types::ProjectActivity row;
  row.project_id = std::string(project_public_id);
  row.operator_id = std::move(op);
  row.action_type = std::string(action);
  row.payload = normalize_project_activity_payload(payload);
  row.version = 1;
  row.created_at = now();
  return db::create_project_activity(ctx, tx, row);
}

// ---- Listing ----

Result<ProjectActivityList> ProjectServiceImpl::list_project_activities(
    const Context& ctx, const ListProjectActivitiesRequest* in) const {
  // Everything below is limited by this caller's org_id and uin, so a context without them is
  // refused before any read.
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const ListProjectActivitiesRequest empty;
  // A null request acts as an empty one: the caller's projects, no operator filter, the first
  // page, the default limit.
  const ListProjectActivitiesRequest& req = in ? *in : empty;

  db::ProjectActivityListOptions opts;
  // A blank cursor means the first page. Decoding comes before the database reads, so a malformed
  // cursor is reported even when the project is unknown too.
  if (!platform::trim_space(req.cursor).empty()) {
    auto c = decode_project_activity_cursor(req.cursor);
    if (!c) return fail(c.error());
    opts.before_time = c->first;
    opts.before_id = c->second;
  }
  opts.operator_ids = merge_operator_ids(req);

  ProjectActivityList out;
  const std::string project_id = trimmed(req.project_id);
  // Two scopes: one named project, looked up within the caller's organization, or every project
  // the caller is bound to there.
  if (!project_id.empty()) {
    auto p = db::get_project_by_public_id(ctx, deps_.db, caller->org_id, project_id);
    if (!p) return fail(p.error());
    if (!*p) return fail(perm::ErrProjectNotFound);
    opts.project_id = (*p)->public_id;
  } else {
    auto ids = db::list_project_ids_by_user(ctx, deps_.db, caller->org_id, caller->uin);
    if (!ids) return fail(ids.error());
    // No projects is a normal empty page, not an error. Returning here also keeps an empty project
    // list from reaching the activity query.
    if (ids->empty()) return out;
    auto projects = db::get_projects_by_ids(ctx, deps_.db, db::unscoped, *ids);
    if (!projects) return fail(projects.error());
    std::vector<std::string> public_ids;
    for (const auto& p : *projects) {
      // The lookup by ids is unscoped, so rows from other organizations are dropped here. Activity
      // rows are keyed by public id, hence the translation from internal ids.
      if (p.org_id == caller->org_id) public_ids.push_back(p.public_id);
    }
    if (public_ids.empty()) return out;
    opts.project_ids = std::move(public_ids);
  }

  // Ends up between 1 and 100: 0 and -3 become 20, 7 stays, 500 becomes 100. The full-page test
  // below compares against this adjusted value, not the requested one.
  std::int64_t limit = req.limit;
  if (limit <= 0) limit = kDefaultActivityLimit;
  if (limit > kMaxActivityLimit) limit = kMaxActivityLimit;
  opts.limit = limit;

  auto entries = db::list_project_activities(ctx, deps_.db, db::unscoped, opts);
  if (!entries) return fail(entries.error());
  // Expansion yields one item per row in the same order. A failed lookup inside it fails the whole
  // page.
  auto items = build_project_activity_items(ctx, caller->org_id, *entries);
  if (!items) return fail(items.error());
  out.items = std::move(*items);
  // A full page is taken as a sign that more may follow. If the history ends exactly there, the
  // client gets one more page, empty and without a cursor. Since limit is at least 1, a full page
  // has a last row.
  if (static_cast<std::int64_t>(entries->size()) == limit) {
    const auto& last = entries->back();
    out.next_cursor = encode_project_activity_cursor(last.created_at, last.id);
  }
  return out;
}

// Turns stored ids into display records in two passes. The first gathers ids from the whole page
// by type, so each type is looked up once instead of once per row; the second builds the items
// from the resulting maps. A type with no ids on the page is not queried.
Result<std::vector<ProjectActivityItem>> ProjectServiceImpl::build_project_activity_items(
    const Context& ctx, std::uint64_t org_id, const std::vector<types::ProjectActivity>& entries) const {
  std::vector<ProjectActivityItem> out;
  if (entries.empty()) return out;

  std::vector<std::string> user_ids, ai_ids, skill_ids, mcp_ids;
  for (const auto& e : entries) {
    const types::ProjectActivityPayload p = normalize_project_activity_payload(e.payload);
    // Operators are looked up among users only. An entry made by a worker holds a teammate id, so
    // it normally comes out with that id and an empty name.
    user_ids.push_back(e.operator_id);
    append_all(user_ids, p.added_member_ids);
    append_all(user_ids, p.removed_member_ids);
    append_all(ai_ids, p.added_ai_teammate_ids);
    append_all(ai_ids, p.removed_ai_teammate_ids);
    append_all(skill_ids, p.added_skill_ids);
    append_all(skill_ids, p.removed_skill_ids);
    append_all(mcp_ids, p.added_mcp_ids);
    append_all(mcp_ids, p.removed_mcp_ids);
  }

  // One user call.
  std::map<std::string, ProjectActivityActor, std::less<>> users;
  // Users missing from the answer are simply absent from the map; the actor helper below supplies
  // their fallback.
  if (auto ids = unique_string_slice(user_ids); !ids.empty()) {
    auto found = deps_.user_repo->get_users_by_public_ids(ctx, ids);
    if (!found) return fail(found.error());
    for (const auto& u : *found) users.emplace(u.public_id, ProjectActivityActor{u.public_id, u.name, u.avatar_url});
  }

  // One teammate read.
  std::map<std::string, ProjectActivityActor, std::less<>> teammates;
  if (auto ids = unique_string_slice(ai_ids); !ids.empty()) {
    auto found = db::get_assistants_by_public_ids(ctx, deps_.db, db::unscoped, ids);
    if (!found) return fail(found.error());
    for (const auto& a : *found) {
      teammates.emplace(a.public_id,
                        ProjectActivityActor{a.public_id, a.name, resolve_avatar_field(ctx, deps_.db, org_id, a.avatar)});
    }
  }

  // One Skill list: by public id, then by code, so a Skill stored by code shows its public id.
  std::map<std::string, ProjectActivitySkill, std::less<>> skills;
  if (auto ids = unique_string_slice(skill_ids); !ids.empty()) {
    // Seeds each id with a nameless record, so an id that matches no plugin still shows up as
    // itself.
    for (const auto& id : ids) skills.emplace(id, ProjectActivitySkill{id, "", ""});
    db::PluginListFilter f;
    f.kind = "skill";
    auto plugins = db::list_plugins(ctx, deps_.db, org_id, f);
    if (!plugins) return fail(plugins.error());
    // The keys are views and the values pointers into *plugins, so that list must stay alive and
    // unmodified while these maps are used.
    std::map<std::string_view, const types::Plugin*> by_public, by_code;
    for (const auto& pl : *plugins) {
      by_public.emplace(pl.public_id, &pl);
      by_code.emplace(pl.code, &pl);
    }
    for (const auto& id : ids) {
      const types::Plugin* hit = nullptr;
      // A public id match wins over a code match, so a code that equals another Skill's public id
      // cannot take its place.
      if (auto it = by_public.find(id); it != by_public.end()) {
        hit = it->second;
      } else if (auto c = by_code.find(id); c != by_code.end()) {
        hit = c->second;
      }
      // The key stays the stored id while the value carries the real public id: "deploy" maps to
      // {"plugin_deploy", "Deploy"}. The second pass looks up by stored id, so the key must not
      // change.
      if (hit) skills[id] = ProjectActivitySkill{hit->public_id, hit->name, ""};
    }
  }

  // One MCP list, by public id only.
  std::map<std::string, ProjectActivitySkill, std::less<>> mcps;
  if (auto ids = unique_string_slice(mcp_ids); !ids.empty()) {
    for (const auto& id : ids) mcps.emplace(id, ProjectActivitySkill{id, "", ""});
    db::PluginListFilter f;
    f.kind = "mcp";
    auto plugins = db::list_plugins(ctx, deps_.db, org_id, f);
    if (!plugins) return fail(plugins.error());
    for (const auto& pl : *plugins) {
      // The seeded keys act as the filter: listed plugins that the page does not mention are
      // skipped.
      if (auto it = mcps.find(pl.public_id); it != mcps.end()) it->second = ProjectActivitySkill{pl.public_id, pl.name, ""};
    }
  }

  // Trims before the lookup because the ids were trimmed when gathered. An unknown id, such as a
  // deleted user's, gives a record with the stored id and empty name and avatar instead of
  // dropping out.
  auto actor = [](const auto& index, const std::string& id) {
    auto it = index.find(trimmed(id));
    return it == index.end() ? ProjectActivityActor{id, "", ""} : it->second;
  };
  auto skill = [](const auto& index, const std::string& id) {
    auto it = index.find(trimmed(id));
    return it == index.end() ? ProjectActivitySkill{id, "", ""} : it->second;
  };
  // Keeps the payload's order and repeats; the deduplication above served only the lookups.
  auto actors = [&](const auto& index, const std::vector<std::string>& ids) {
    std::vector<ProjectActivityActor> v;
    for (const auto& id : ids) v.push_back(actor(index, id));
    return v;
  };
  auto refs = [&](const auto& index, const std::vector<std::string>& ids) {
    std::vector<ProjectActivitySkill> v;
    for (const auto& id : ids) v.push_back(skill(index, id));
    return v;
  };

  out.reserve(entries.size());
  for (const auto& e : entries) {
    const types::ProjectActivityPayload p = normalize_project_activity_payload(e.payload);
    ProjectActivityItem item;
    item.id = e.id;
    item.project_id = e.project_id;
    item.operator_id = e.operator_id;
    // Sent beside the raw operator_id, so the id remains available when no user matches.
    item.operator_ = actor(users, e.operator_id);
    item.action_type = e.action_type;
    item.payload.added_skills = refs(skills, p.added_skill_ids);
    item.payload.removed_skills = refs(skills, p.removed_skill_ids);
    item.payload.added_mcps = refs(mcps, p.added_mcp_ids);
    item.payload.removed_mcps = refs(mcps, p.removed_mcp_ids);
    item.payload.added_members = actors(users, p.added_member_ids);
    item.payload.removed_members = actors(users, p.removed_member_ids);
    item.payload.added_ai_teammates = actors(teammates, p.added_ai_teammate_ids);
    item.payload.removed_ai_teammates = actors(teammates, p.removed_ai_teammate_ids);
    item.created_at = e.created_at;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace malvoss::service::project
