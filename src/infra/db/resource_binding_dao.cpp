/*
 * Reads and writes role bindings through the shared sql model layer, each function building one
 * condition and passing it on. Lookups go by resource plus a member or an assistant, while role
 * changes and deletion go by the binding's own id. Only creation checks its input before the
 * database sees it. Errors from the sql layer are returned unchanged.
 */
#include "infra/db/dao_support.hpp"
#include "infra/db/resource_binding_dao.hpp"

#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::ResourceBinding;

namespace {

using detail::done;

}  // namespace

Status create_resource_binding(const Context& ctx, const sql::Db& db, ResourceBinding& binding) {
  // Validation comes first, so a rejected binding causes no database work.
  if (auto st = binding.validate(); !st) return st;
  return sql::create(ctx, db, binding);
}

Result<std::optional<ResourceBinding>> get_resource_binding_by_uin(const Context& ctx, const sql::Db& db, Unscoped,
                                                                   std::uint64_t resource_id, std::uint64_t uin) {
  // No order is set here; the lowest-id-first rule of the header rests on sql::first.
  return sql::first<ResourceBinding>(ctx, db, sql::where("resource_id = ? AND uin = ?", {resource_id, uin}));
}

Result<std::optional<ResourceBinding>> get_resource_binding_by_assistant_id(const Context& ctx, const sql::Db& db,
                                                                            Unscoped, std::uint64_t resource_id,
                                                                            std::uint64_t assistant_id) {
  return sql::first<ResourceBinding>(ctx, db,
                                     sql::where("resource_id = ? AND assistant_id = ?", {resource_id, assistant_id}));
}

Result<std::vector<ResourceBinding>> list_resource_bindings_by_uin(const Context& ctx, const sql::Db& db, Unscoped,
                                                                   std::span<const std::uint64_t> resource_ids,
                                                                   std::uint64_t uin) {
  // No id could match, and PostgreSQL does not accept an empty IN list, so the query is skipped.
  if (resource_ids.empty()) return std::vector<ResourceBinding>();
  // The whole id list takes the single placeholder inside IN, and uin takes the second one.
  sql::Query q = sql::where("resource_id IN (?) AND uin = ?", {sql::list_of(resource_ids), uin});
  q.order = "id ASC";
  return sql::find<ResourceBinding>(ctx, db, q);
}

Result<std::vector<ResourceBinding>> list_resource_bindings_by_assistant_id(const Context& ctx, const sql::Db& db,
                                                                            Unscoped,
                                                                            std::span<const std::uint64_t> resource_ids,
                                                                            std::uint64_t assistant_id) {
  // Same early return as in the uin variant, for the same reason.
  if (resource_ids.empty()) return std::vector<ResourceBinding>();
  sql::Query q = sql::where("resource_id IN (?) AND assistant_id = ?", {sql::list_of(resource_ids), assistant_id});
  q.order = "id ASC";
  return sql::find<ResourceBinding>(ctx, db, q);
}

Result<std::vector<ResourceBinding>> list_resource_bindings_by_resource_id(const Context& ctx, const sql::Db& db,
                                                                           Unscoped, std::uint64_t resource_id) {
  // Has no condition on uin or assistant_id, so member and assistant bindings come back together.
  sql::Query q = sql::where("resource_id = ?", {resource_id});
  q.order = "id ASC";
  return sql::find<ResourceBinding>(ctx, db, q);
}

Result<std::int64_t> count_resource_user_bindings(const Context& ctx, const sql::Db& db, Unscoped,
                                                  std::uint64_t resource_id) {
  // An assistant's binding may hold NULL or 0 as uin, and both are left out of the count.
  return sql::count<ResourceBinding>(ctx, db,
                                     sql::where("resource_id = ? AND uin IS NOT NULL AND uin <> 0", {resource_id}));
}

Result<std::int64_t> count_resource_bindings_by_role(const Context& ctx, const sql::Db& db, Unscoped,
                                                     std::uint64_t resource_id, std::string_view role) {
  // Members and assistants holding the role are counted alike; a role nobody holds gives 0.
  return sql::count<ResourceBinding>(ctx, db, sql::where("resource_id = ? AND resource_role = ?", {resource_id, role}));
}

Status update_resource_binding_role(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id,
                                    std::string_view role) {
  // The number of changed rows is dropped by done, so a caller cannot tell an absent binding from
  // an updated one.
  return done(sql::update<ResourceBinding>(ctx, db, sql::where("id = ?", {id}), {sql::set("resource_role", role)}));
}

Status delete_resource_binding(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  return done(sql::remove<ResourceBinding>(ctx, db, sql::where("id = ?", {id})));
}

Result<std::optional<ResourceBinding>> get_first_resource_assistant_binding(const Context& ctx, const sql::Db& db,
                                                                            Unscoped, std::uint64_t resource_id) {
  // An assistant_id of 0 passes this test, unlike a uin of 0 in count_resource_user_bindings.
  return sql::first<ResourceBinding>(ctx, db, sql::where("resource_id = ? AND assistant_id IS NOT NULL", {resource_id}));
}

}  // namespace malvoss::infra::db
