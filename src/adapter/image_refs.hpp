// Stored images (user and teammate avatars, organisation logos) are a URL or the public id of an
// organisation upload ("file_..."); views show the upload's public URL in place of such a
// reference, and a reference that cannot be resolved stays as stored.
//
// `org_id` names the organisation whose uploads are searched; 0 searches every organisation.
// A batch reads the uploads of a whole list in one query, then asks the file store once per
// upload found, and never fails.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/accounts.hpp"

namespace malvoss::adapter {

// Reference -> public URL. Empty: nothing to replace.
using ImageURLMap = std::map<std::string, std::string, std::less<>>;

// At least 5 bytes beginning "file_".
bool is_image_reference(std::string_view stored);

// The public URL of a reference, or the value itself when it is none (without any read).
// "db is nil" without a database, "get file upload: %w", "file upload not found: %s",
// "resolve public url: %w".
platform::Result<std::string> resolve_single_image_url(const platform::Context& ctx, const platform::sql::Db& db,
                                                       std::uint64_t org_id, std::string_view stored);
// The same as a map of one entry, empty for a value that is no reference or resolves to itself.
platform::Result<ImageURLMap> resolve_single_image_map(const platform::Context& ctx, const platform::sql::Db& db,
                                                       std::uint64_t org_id, std::string_view stored);
// The references among `stored`: one query for their uploads, one file-store lookup per upload
// found; an upload whose URL cannot be had is left out. No reference or no database reads
// nothing; a failed read gives an empty map.
ImageURLMap resolve_image_urls(const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                               std::span<const std::string> stored);

// What a view shows for a stored value.
std::string display_image(const std::string& stored, const ImageURLMap& urls);

// The members of the family for each kind of image.
inline platform::Result<std::string> resolve_single_avatar_url(const platform::Context& ctx,
                                                               const platform::sql::Db& db, std::uint64_t org_id,
                                                               std::string_view stored) {
  return resolve_single_image_url(ctx, db, org_id, stored);
}
inline platform::Result<std::string> resolve_single_org_logo_url(const platform::Context& ctx,
                                                                 const platform::sql::Db& db, std::uint64_t org_id,
                                                                 std::string_view stored) {
  return resolve_single_image_url(ctx, db, org_id, stored);
}
inline platform::Result<ImageURLMap> resolve_single_avatar_map(const platform::Context& ctx,
                                                               const platform::sql::Db& db, std::uint64_t org_id,
                                                               std::string_view stored) {
  return resolve_single_image_map(ctx, db, org_id, stored);
}
inline platform::Result<ImageURLMap> resolve_single_org_logo_map(const platform::Context& ctx,
                                                                 const platform::sql::Db& db, std::uint64_t org_id,
                                                                 std::string_view stored) {
  return resolve_single_image_map(ctx, db, org_id, stored);
}
ImageURLMap resolve_avatar_urls(const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                                std::span<const types::User> users);
ImageURLMap resolve_org_logo_urls(const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                                  std::span<const types::Organization> orgs);

}  // namespace malvoss::adapter
