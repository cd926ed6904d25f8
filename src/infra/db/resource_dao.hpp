// Permission resources (tovrin_resource): the permission node of one business row (a project,
// task, file, artifact, plugin or assistant). At most one live resource per (organisation, type,
// business id): a second insert fails with the database's unique violation.
//
// Functions that reach a resource by its own id take `Unscoped`: they add no organisation
// condition, so the caller must have the id from a lookup in its own organisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "infra/db/scope.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {

platform::Status create_resource(const platform::Context& ctx, const platform::sql::Db& db, types::Resource& resource);
platform::Result<std::optional<types::Resource>> get_resource_by_id(const platform::Context& ctx,
                                                                    const platform::sql::Db& db, Unscoped,
                                                                    std::uint64_t id);
platform::Result<std::optional<types::Resource>> get_resource_by_biz_id(const platform::Context& ctx,
                                                                        const platform::sql::Db& db,
                                                                        std::uint64_t org_id, std::string_view type,
                                                                        std::uint64_t biz_id);
// The same, locked for update until the transaction ends (on SQLite the transaction's write lock
// serves); call it inside a transaction.
platform::Result<std::optional<types::Resource>> lock_resource_by_biz_id(const platform::Context& ctx,
                                                                         const platform::sql::Db& db,
                                                                         std::uint64_t org_id, std::string_view type,
                                                                         std::uint64_t biz_id);
// No biz ids reads nothing. No order.
platform::Result<std::vector<types::Resource>> list_resources_by_biz_ids(const platform::Context& ctx,
                                                                         const platform::sql::Db& db,
                                                                         std::uint64_t org_id, std::string_view type,
                                                                         std::span<const std::uint64_t> biz_ids);
// The live resources with those ids, in one query; no ids reads nothing. No order.
platform::Result<std::vector<types::Resource>> get_resources_by_ids(const platform::Context& ctx,
                                                                    const platform::sql::Db& db, Unscoped,
                                                                    std::span<const std::uint64_t> ids);
// Soft delete; no live row is not an error.
platform::Status delete_resource(const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t id);

}  // namespace malvoss::infra::db
