/*
 * Reads and writes project rows, and answers who is attached to a project. Row operations go
 * through the model layer with short conditions. Membership is not kept on the project: a resource
 * row points at it by type and biz_id, and bindings on that resource name a user or an assistant,
 * so those questions first go from project to resource and then to its bindings. Database errors
 * are passed on as failures, while a missing row becomes an empty optional, false or 0.
 */
#include "infra/db/dao_support.hpp"
#include "infra/db/project_dao.hpp"

#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/save.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/sql/model.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using types::Project;

namespace {

using detail::done;

}  // namespace

Status create_project(const Context& ctx, const sql::Db& db, Project& project) { return sql::create(ctx, db, project); }

Result<std::optional<Project>> get_project_by_public_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                        std::string_view public_id) {
  // With the organisation in the condition, a public id belonging to another organisation reads as
  // an empty optional, the same as one that does not exist.
  return sql::first<Project>(ctx, db, sql::where("org_id = ? AND public_id = ?", {org_id, public_id}));
}

Result<std::optional<Project>> get_project_by_id(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return sql::first<Project>(ctx, db, sql::where("id = ?", {id}));
}

Status update_project(const Context& ctx, const sql::Db& db, Project& project) { return save_live(ctx, db, project); }

Status touch_project_updated_at(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id, TimePoint at) {
  return done(sql::update<Project>(ctx, db, sql::where("id = ?", {id}), {sql::set("updated_at", at)}));
}

Status delete_project(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return done(sql::remove<Project>(ctx, db, sql::where("id = ?", {id})));
}

Result<std::vector<Project>> get_projects_by_ids(const Context& ctx, const sql::Db& db, Unscoped,
                                                 std::span<const std::uint64_t> ids) {
  if (ids.empty()) return std::vector<Project>();
  return sql::find<Project>(ctx, db, sql::where("id IN (?)", {sql::list_of(ids)}));
}

Result<Page<Project>> list_projects(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                   const types::PageQuery& q) {
  detail::PageList list(db.dialect(), Project::table().def());
  // These conditions are added whatever the query holds, so its project ids and filters can only
  // narrow the organisation's live projects.
  list.where(list.col("org_id") + " = ? AND " + list.col("deleted_at") + " IS NULL", {org_id});
  if (!q.project_ids.empty()) list.where(list.col("id") + " IN (?)", {sql::list_of(q.project_ids)});
  for (const auto& f : q.filters) {
    // first can be null. A name filter without exact match then adds no condition, whereas a
    // status or public_id filter without values still goes to list.in and matches nothing.
    const std::string* first = detail::first_value(f);
    if (f.field == "name") {
      if (f.exact_match) {
        list.in("name", f.value);
      } else if (first) {
        list.like("name", *first);
      }
    } else if (f.field == "status" || f.field == "public_id") {
      list.in(f.field, f.value);
    } else {
      warn_context(ctx, "[project][ListProjects] invalid filter field: " + f.field);
    }
  }
  // The order given here applies when the query has no order entries of its own.
  return list.run<Project>(ctx, db, q, list.col("updated_at") + " DESC," + list.col("created_at") + " DESC");
}

Result<bool> is_project_user_member(const Context& ctx, const sql::Db& db, std::uint64_t org_id, std::uint64_t uin,
                                    std::uint64_t project_id) {
  // This is hand-written SQL, so the deleted_at conditions have to be spelled out for both tables;
  // dropping either would let a removed binding or resource still grant membership. The count
  // yields a row even when nothing matches, so a non-member is 0 and not a missing row.
  auto row = db.query_row(ctx,
                          "SELECT count(*) FROM tovrin_resource_binding AS rb"
                          " INNER JOIN tovrin_resource AS r ON r.id = rb.resource_id"
                          " WHERE r.type = ? AND r.biz_id = ? AND r.org_id = ?"
                          " AND rb.uin = ? AND rb.deleted_at IS NULL AND r.deleted_at IS NULL",
                          {types::kResourceTypeProject, project_id, org_id, uin});
  if (!row) return fail(row.error());
  auto n = row->get<std::int64_t>(0);
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<std::vector<std::uint64_t>> list_project_ids_by_user(const Context& ctx, const sql::Db& db,
                                                            std::uint64_t org_id, std::uint64_t uin) {
  // The organisation is matched on the binding here, while is_project_user_member matches it on
  // the resource. The projects table is not joined, and without DISTINCT each matching binding
  // contributes one entry.
  auto rows = db.query(ctx,
                       "SELECT r.biz_id FROM tovrin_resource_binding AS rb"
                       " INNER JOIN tovrin_resource AS r ON r.id = rb.resource_id"
                       " WHERE rb.org_id = ? AND rb.uin = ? AND r.type = ?"
                       " AND rb.deleted_at IS NULL AND r.deleted_at IS NULL",
                       {org_id, uin, types::kResourceTypeProject});
  if (!rows) return fail(rows.error());
  std::vector<std::uint64_t> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<std::uint64_t>(0);
    // One unreadable id fails the whole call, so a caller does not mistake a partial list for the
    // full membership.
    if (!id) return fail(id.error());
    out.push_back(*id);
  }
  return out;
}

Result<bool> is_project_assistant_bound(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                        std::uint64_t project_id, std::uint64_t assistant_id) {
  // Bindings refer to the resource's id, not the project's, so the resource must be found first.
  // It is looked up within the organisation, which is what makes the unscoped binding lookup below
  // acceptable.
  auto resource = get_resource_by_biz_id(ctx, db, org_id, types::kResourceTypeProject, project_id);
  if (!resource) return fail(resource.error());
  // The outer result is already known to have succeeded; this tests the optional inside it. A
  // project without a resource can have nothing bound.
  if (!*resource) return false;
  auto binding = get_resource_binding_by_assistant_id(ctx, db, unscoped, (*resource)->id, assistant_id);
  if (!binding) return fail(binding.error());
  return binding->has_value();
}

Result<std::uint64_t> resolve_bound_project_assistant_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                         std::uint64_t project_id) {
  auto resource = get_resource_by_biz_id(ctx, db, org_id, types::kResourceTypeProject, project_id);
  if (!resource) return fail(resource.error());
  if (!*resource) return 0;
  const std::uint64_t resource_id = (*resource)->id;

  auto preferred = get_default_assistant_id_by_org(ctx, db, org_id);
  if (!preferred) return fail(preferred.error());
  // Zero means the organisation has no default assistant. A default that is not bound to this
  // resource is passed over, and the choice falls to the bindings below.
  if (*preferred != 0) {
    auto bound = get_resource_binding_by_assistant_id(ctx, db, unscoped, resource_id, *preferred);
    if (!bound) return fail(bound.error());
    if (*bound) return *preferred;
  }

  auto bindings = list_resource_bindings_by_resource_id(ctx, db, unscoped, resource_id);
  if (!bindings) return fail(bindings.error());
  // By id ascending: the last assistant binding is the most recent one.
  std::uint64_t latest = 0;
  // Bindings with a null or zero assistant are skipped, so a later user binding does not erase an
  // assistant already found: assistants 40, none, 41, none give 41.
  for (const auto& b : *bindings) {
    if (b.assistant_id && *b.assistant_id != 0) latest = *b.assistant_id;
  }
  return latest;
}

Result<std::optional<types::Session>> get_project_session(const Context& ctx, const sql::Db& db, Unscoped,
                                                          std::uint64_t project_id) {
  // The type condition keeps out sessions of other types that carry the same project_id.
  return sql::first<types::Session>(ctx, db,
                                    sql::where("project_id = ? AND type = ?", {project_id, types::kSessionTypeProject}));
}

}  // namespace malvoss::infra::db
