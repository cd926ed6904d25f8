// Stored files (tovrin_file_upload): each upload, avatar, logo, skill package or system artifact
// has one row. A row belongs to an organisation and one of its members, or to the system
// (org_id and owner_id both 0). System artifacts are content-addressed: at most one live row
// per SHA-256 (unique index ux_file_upload_system_artifact_sha).
//
// The organisation lookups always put the organisation into their condition; their `Unscoped`
// forms search every organisation (never system rows) for callers that have tied the public id
// to their tenant some other way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

// A live system artifact with the same SHA-256 (or public id) exists; nothing was written.
inline const platform::Error ErrSystemArtifactAlreadyExists = platform::Error::make("system artifact already exists");

// Checks the owner (an empty scope becomes "organization", written back), then inserts and
// writes the new id back. A system artifact that conflicts with a live one inserts nothing and
// fails with ErrSystemArtifactAlreadyExists; any other database error comes back unchanged.
platform::Status create_file_upload(const platform::Context& ctx, const platform::sql::Db& db,
                                    types::FileUpload& file);

// Organisation files among the public ids; no ids reads nothing. No order.
platform::Result<std::vector<types::FileUpload>> get_file_uploads_by_public_ids(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
    std::span<const std::string> public_ids);
platform::Result<std::vector<types::FileUpload>> get_file_uploads_by_public_ids(
    const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::span<const std::string> public_ids);

platform::Result<std::optional<types::FileUpload>> get_file_upload_by_public_id(const platform::Context& ctx,
                                                                               const platform::sql::Db& db,
                                                                               std::uint64_t org_id,
                                                                               std::string_view public_id);
platform::Result<std::optional<types::FileUpload>> get_file_upload_by_public_id(const platform::Context& ctx,
                                                                               const platform::sql::Db& db,
                                                                               Unscoped,
                                                                               std::string_view public_id);

platform::Result<std::optional<types::FileUpload>> get_file_upload_by_storage_uri(const platform::Context& ctx,
                                                                                 const platform::sql::Db& db,
                                                                                 std::uint64_t org_id,
                                                                                 std::string_view storage_uri);

platform::Result<std::optional<types::FileUpload>> get_system_file_upload_by_public_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::string_view public_id);
// The live system artifact of the digest (lower-case hex, as stored).
platform::Result<std::optional<types::FileUpload>> get_system_file_upload_by_sha256(const platform::Context& ctx,
                                                                                   const platform::sql::Db& db,
                                                                                   std::string_view sha256);

}  // namespace malvoss::infra::db
