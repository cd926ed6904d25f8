/*
 * Turns stored file references into public URLs, by two routes. The single functions look up one
 * upload and say why they failed; the batch functions collect the references of a whole list, look
 * them up together and skip whatever cannot be resolved. Either way a view ends at
 * `display_image`, which falls back to the stored text when the map has no entry.
 */
#include "adapter/image_refs.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "infra/db/file_upload_dao.hpp"
#include "infra/filestore/filestore.hpp"

namespace malvoss::adapter {

namespace db = infra::db;
using platform::fail;
using platform::Result;

namespace {

// The two scopes are separate overloads, so 0 has to be turned into `unscoped` here and not passed
// on as an id.
Result<std::optional<types::FileUpload>> find_upload(const platform::Context& ctx, const platform::sql::Db& handle,
                                                     std::uint64_t org_id, std::string_view public_id) {
  if (org_id == 0) return db::get_file_upload_by_public_id(ctx, handle, db::unscoped, public_id);
  return db::get_file_upload_by_public_id(ctx, handle, org_id, public_id);
}

}  // namespace

// A bare "file_" counts as a reference too; "file" does not.
bool is_image_reference(std::string_view stored) { return stored.size() >= 5 && stored.starts_with("file_"); }

Result<std::string> resolve_single_image_url(const platform::Context& ctx, const platform::sql::Db& handle,
                                             std::uint64_t org_id, std::string_view stored) {
  // Comes before the database check, so a plain URL is returned even when the handle is closed.
  if (!is_image_reference(stored)) return std::string(stored);
  if (!handle.is_open()) return fail("db is nil");
  auto upload = find_upload(ctx, handle, org_id, stored);
  // The outer result tells whether the read worked, the inner optional whether a row was found;
  // each has its own message.
  if (!upload) return fail(platform::wrap(upload.error(), "get file upload"));
  if (!*upload) return fail(fmt::format("file upload not found: {}", stored));
  auto url = infra::filestore::resolve_public_url(ctx, (*upload)->storage_uri);
  if (!url) return fail(platform::wrap(url.error(), "resolve public url"));
  return url;
}

Result<ImageURLMap> resolve_single_image_map(const platform::Context& ctx, const platform::sql::Db& handle,
                                             std::uint64_t org_id, std::string_view stored) {
  ImageURLMap out;
  if (!is_image_reference(stored)) return out;
  auto url = resolve_single_image_url(ctx, handle, org_id, stored);
  if (!url) return fail(url.error());
  // An entry equal to its own key would change nothing, since `display_image` returns the stored
  // value anyway.
  if (*url != stored) out.emplace(std::string(stored), std::move(*url));
  return out;
}

ImageURLMap resolve_image_urls(const platform::Context& ctx, const platform::sql::Db& handle, std::uint64_t org_id,
                               std::span<const std::string> stored) {
  ImageURLMap out;
  std::vector<std::string> refs;
  // Holds views into `stored`, which outlives the set, while `refs` gets copies for the query. For
  // {file_a, x, file_a} only one file_a is asked for.
  std::set<std::string_view> seen;
  for (const auto& v : stored) {
    if (is_image_reference(v) && seen.insert(v).second) refs.push_back(v);
  }
  if (refs.empty() || !handle.is_open()) return out;
  auto uploads = org_id == 0 ? db::get_file_uploads_by_public_ids(ctx, handle, db::unscoped, refs)
                             : db::get_file_uploads_by_public_ids(ctx, handle, org_id, refs);
  if (!uploads) return out;
  for (const auto& u : *uploads) {
    auto url = infra::filestore::resolve_public_url(ctx, u.storage_uri);
    // The public id is the very text kept in the stored field, so `display_image` can look the URL
    // up by the stored value.
    if (url) out.insert_or_assign(u.public_id, std::move(*url));
  }
  return out;
}

std::string display_image(const std::string& stored, const ImageURLMap& urls) {
  if (!is_image_reference(stored)) return stored;
  auto it = urls.find(stored);
  return it == urls.end() ? stored : it->second;
}

ImageURLMap resolve_avatar_urls(const platform::Context& ctx, const platform::sql::Db& handle, std::uint64_t org_id,
                                std::span<const types::User> users) {
  // Empty avatars, plain URLs and repeats are copied along with the rest; `resolve_image_urls`
  // filters them out.
  std::vector<std::string> values;
  values.reserve(users.size());
  for (const auto& u : users) values.push_back(u.avatar_url);
  return resolve_image_urls(ctx, handle, org_id, values);
}

ImageURLMap resolve_org_logo_urls(const platform::Context& ctx, const platform::sql::Db& handle, std::uint64_t org_id,
                                  std::span<const types::Organization> orgs) {
  std::vector<std::string> values;
  values.reserve(orgs.size());
  for (const auto& o : orgs) values.push_back(o.logo);
  return resolve_image_urls(ctx, handle, org_id, values);
}

}  // namespace malvoss::adapter
