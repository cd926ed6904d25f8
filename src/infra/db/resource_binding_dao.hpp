// Role bindings (tovrin_resource_binding): a member (uin) or an AI teammate (assistant id) holds
// a role on a resource. At most one live binding per (resource, uin above 0) and per (resource,
// assistant): a second insert fails with the database's unique violation.
//
// Bindings are reached by their resource's id or their own id, without an organisation
// condition: every function but create takes `Unscoped`, and the caller must have the resource
// from a lookup in its own organisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {

// Validates first (a uin or an assistant id other than 0, one of the four roles: see
// ResourceBinding::validate), then inserts.
platform::Status create_resource_binding(const platform::Context& ctx, const platform::sql::Db& db,
                                         types::ResourceBinding& binding);
// Lowest id first; nullopt when none.
platform::Result<std::optional<types::ResourceBinding>> get_resource_binding_by_uin(const platform::Context& ctx,
                                                                                    const platform::sql::Db& db,
                                                                                    Unscoped,
                                                                                    std::uint64_t resource_id,
                                                                                    std::uint64_t uin);
platform::Result<std::optional<types::ResourceBinding>> get_resource_binding_by_assistant_id(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t resource_id,
    std::uint64_t assistant_id);
// The member's (or the assistant's) live bindings on any of the resources, in one query, by id
// ascending; no resource ids reads nothing.
platform::Result<std::vector<types::ResourceBinding>> list_resource_bindings_by_uin(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::span<const std::uint64_t> resource_ids,
    std::uint64_t uin);
platform::Result<std::vector<types::ResourceBinding>> list_resource_bindings_by_assistant_id(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::span<const std::uint64_t> resource_ids,
    std::uint64_t assistant_id);
// By id ascending.
platform::Result<std::vector<types::ResourceBinding>> list_resource_bindings_by_resource_id(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t resource_id);
// Member bindings only (uin set and not 0).
platform::Result<std::int64_t> count_resource_user_bindings(const platform::Context& ctx, const platform::sql::Db& db,
                                                            Unscoped, std::uint64_t resource_id);
platform::Result<std::int64_t> count_resource_bindings_by_role(const platform::Context& ctx,
                                                               const platform::sql::Db& db, Unscoped,
                                                               std::uint64_t resource_id, std::string_view role);
// Stores the role as given (not validated) and stamps updated_at; no live row is not an error.
platform::Status update_resource_binding_role(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                              std::uint64_t id, std::string_view role);
// Soft delete; no live row is not an error.
platform::Status delete_resource_binding(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                         std::uint64_t id);
// The oldest binding whose assistant id is not NULL (0 included).
platform::Result<std::optional<types::ResourceBinding>> get_first_resource_assistant_binding(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t resource_id);

}  // namespace malvoss::infra::db
