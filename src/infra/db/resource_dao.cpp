/*
 * Stores and finds permission resources, either by their own id or by organisation, type and
 * business id together. A lookup by business id needs all three parts, since the same number may
 * occur under another type. List calls with no ids return an empty vector without a query.
 */
#include "infra/db/resource_dao.hpp"

#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::Resource;

Status create_resource(const Context& ctx, const sql::Db& db, Resource& resource) {
  return sql::create(ctx, db, resource);
}

Result<std::optional<Resource>> get_resource_by_id(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return sql::first<Resource>(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<Resource>> get_resource_by_biz_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                       std::string_view type, std::uint64_t biz_id) {
  return sql::first<Resource>(ctx, db, sql::where("org_id = ? AND type = ? AND biz_id = ?", {org_id, type, biz_id}));
}

Result<std::optional<Resource>> lock_resource_by_biz_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                        std::string_view type, std::uint64_t biz_id) {
  // Same condition as get_resource_by_biz_id, so both find the same row. On PostgreSQL only an
  // existing row can be locked: an empty result does not stop another transaction from inserting
  // one.
  sql::Query q = sql::where("org_id = ? AND type = ? AND biz_id = ?", {org_id, type, biz_id});
  q.for_update = true;
  return sql::first<Resource>(ctx, db, q);
}

Result<std::vector<Resource>> list_resources_by_biz_ids(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                        std::string_view type, std::span<const std::uint64_t> biz_ids) {
  if (biz_ids.empty()) return std::vector<Resource>();
  // Ids without a live resource are simply absent, so match the result by biz_id and not by
  // position.
  return sql::find<Resource>(
      ctx, db, sql::where("org_id = ? AND type = ? AND biz_id IN (?)", {org_id, type, sql::list_of(biz_ids)}));
}

Result<std::vector<Resource>> get_resources_by_ids(const Context& ctx, const sql::Db& db, Unscoped,
                                                   std::span<const std::uint64_t> ids) {
  if (ids.empty()) return std::vector<Resource>();
  return sql::find<Resource>(ctx, db, sql::where("id IN (?)", {sql::list_of(ids)}));
}

Status delete_resource(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  auto n = sql::remove<Resource>(ctx, db, sql::where("id = ?", {id}));
  // Only a failed statement is an error; the count of removed rows is not passed on.
  if (!n) return fail(n.error());
  return {};
}

}  // namespace malvoss::infra::db
