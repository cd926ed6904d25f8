// Uploaded files of a message bound to its project: one version-1 project file under "uploads/"
// per upload, stored with one insert on the caller's database handle (its transaction).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/work.hpp"

namespace malvoss::projectfile {

struct BindUserUploadParams {
  std::uint64_t org_id = 0;
  std::uint64_t project_id = 0;               // row id
  std::optional<std::uint64_t> task_id{};     // row id, when the upload belongs to a task
  std::string task_public_id{};               // carried, not used here
  std::uint64_t uin = 0;                      // the uploading member
  const types::FileUpload* file_upload = nullptr;  // the stored upload; the caller keeps it alive
  std::string display_name{};
  std::string relative_path{};  // as the client gave it, if it did
};

// The created rows in parameter order, ids assigned. Parameters without an upload, or without
// any non-blank name (relative path, display name, upload's original name, in that order), are
// skipped. Failures, before anything is written: "normalize relative path %q: <cause>" for a
// name that leaves "uploads/"'s repository, "no valid project files to create" when every
// parameter was skipped. A database error comes back unchanged. An empty list writes nothing.
platform::Result<std::vector<types::ProjectFile>> bind_user_uploads_to_project(
    const platform::Context& ctx, const platform::sql::Db& db, std::span<const BindUserUploadParams> params);

}  // namespace malvoss::projectfile
