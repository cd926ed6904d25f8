/*
 * Stores file-upload rows and looks them up, keeping organisation files and system files apart. An
 * insert first settles and checks the owner, then takes one of two routes: system artifacts use a
 * conflict-tolerant insert, while other rows use a plain one whose database error reaches the
 * caller. Each lookup names an owner scope in its condition, so a query for one kind cannot return
 * the other. The single-row lookups share one helper. Values reach the statement as bound
 * arguments, listed in the order of their placeholders.
 */
#include "infra/db/file_upload_dao.hpp"

#include <fmt/format.h>

#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::FileUpload;

namespace {

constexpr std::string_view kPurposeArtifact = "artifact";

// The table's check constraint, repeated so that a bad record gets a readable refusal.
Status check_owner(const FileUpload& f) {
  const bool system = f.owner_scope == types::kOwnerScopeSystem;
  const bool org = f.owner_scope == types::kOwnerScopeOrganization;
  // Only two pairings pass: system with org_id 0, and organization with a non-zero org_id. Scope
  // "team" with org_id 2 makes both flags false and is refused here, as is "system" with org_id 2.
  // The owner_id checks below can therefore rely on exactly one flag being true.
  if (!(system && f.org_id == 0) && !(org && f.org_id != 0)) {
    return fail(
        fmt::format("invalid file upload owner scope {} for org_id {}", platform::go_quote(f.owner_scope), f.org_id));
  }
  if (org && f.owner_id == 0) return fail("organization file upload owner_id is required");
  if (system && f.owner_id != 0) return fail("system file upload owner_id must be zero");
  return {};
}

// Takes the condition and arguments by value so that they can be moved into the query. The count
// and order of the arguments must match the question marks in the condition. A missing row is an
// empty optional, not an error.
Result<std::optional<FileUpload>> first_file(const Context& ctx, const sql::Db& db, std::string condition,
                                                 sql::Args args) {
  return sql::first<FileUpload>(ctx, db, sql::where(std::move(condition), std::move(args)));
}

}  // namespace

Status create_file_upload(const Context& ctx, const sql::Db& db, FileUpload& file) {
  // The default has to be filled in before the check, because an empty scope matches neither flag
  // there. With org_id 0 it is still refused, now as "organization".
  if (file.owner_scope.empty()) file.owner_scope = types::kOwnerScopeOrganization;
  if (auto st = check_owner(file); !st) return st;
  if (file.owner_scope == types::kOwnerScopeSystem && file.purpose == kPurposeArtifact) {
    // No conflict target: the artifact index and the public id index both count.
    auto n = sql::create(ctx, db, file, sql::OnConflict{});
    if (!n) return fail(n.error());
    // Zero inserted rows means that a conflict made the database skip the insert. That is no
    // database error, so it has to be turned into one here, or the caller would take the file for
    // stored.
    if (*n == 0) return fail(ErrSystemArtifactAlreadyExists);
    return {};
  }
  return sql::create(ctx, db, file);
}

Result<std::vector<FileUpload>> get_file_uploads_by_public_ids(const Context& ctx, const sql::Db& db,
                                                               std::uint64_t org_id,
                                                               std::span<const std::string> public_ids) {
  // Answers before any statement is built, so an empty list succeeds even when the context is
  // already cancelled.
  if (public_ids.empty()) return std::vector<FileUpload>();
  return sql::find<FileUpload>(ctx, db,
                               sql::where("public_id IN (?) AND owner_scope = ? AND org_id = ?",
                                          {sql::list_of(public_ids), types::kOwnerScopeOrganization, org_id}));
}

Result<std::vector<FileUpload>> get_file_uploads_by_public_ids(const Context& ctx, const sql::Db& db, Unscoped,
                                                               std::span<const std::string> public_ids) {
  if (public_ids.empty()) return std::vector<FileUpload>();
  return sql::find<FileUpload>(ctx, db,
                               sql::where("public_id IN (?) AND owner_scope = ?",
                                          {sql::list_of(public_ids), types::kOwnerScopeOrganization}));
}

Result<std::optional<FileUpload>> get_file_upload_by_public_id(const Context& ctx, const sql::Db& db,
                                                               std::uint64_t org_id, std::string_view public_id) {
  return first_file(ctx, db, "public_id = ? AND owner_scope = ? AND org_id = ?",
                        {public_id, types::kOwnerScopeOrganization, org_id});
}

Result<std::optional<FileUpload>> get_file_upload_by_public_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                               std::string_view public_id) {
  return first_file(ctx, db, "public_id = ? AND owner_scope = ?", {public_id, types::kOwnerScopeOrganization});
}

Result<std::optional<FileUpload>> get_file_upload_by_storage_uri(const Context& ctx, const sql::Db& db,
                                                                 std::uint64_t org_id, std::string_view storage_uri) {
  return first_file(ctx, db, "storage_uri = ? AND owner_scope = ? AND org_id = ?",
                        {storage_uri, types::kOwnerScopeOrganization, org_id});
}

Result<std::optional<FileUpload>> get_system_file_upload_by_public_id(const Context& ctx, const sql::Db& db,
                                                                      std::string_view public_id) {
  return first_file(ctx, db, "public_id = ? AND owner_scope = ? AND org_id = 0",
                        {public_id, types::kOwnerScopeSystem});
}

Result<std::optional<FileUpload>> get_system_file_upload_by_sha256(const Context& ctx, const sql::Db& db,
                                                                   std::string_view sha256) {
  // Scope and purpose repeat the condition of the unique index on system artifacts, so at most one
  // live row can match. An avatar with the same digest is not returned.
  return first_file(ctx, db, "owner_scope = ? AND org_id = 0 AND owner_id = 0 AND purpose = ? AND sha256 = ?",
                        {types::kOwnerScopeSystem, kPurposeArtifact, sha256});
}

}  // namespace malvoss::infra::db
