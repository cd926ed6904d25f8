// Project files for this room's tests: stored uploads bound to a project as versions, with
// their permission resources.
#pragma once

#include <string>

#include "core/snowflake/snowflake.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/fs/paths.hpp"
#include "service/project/test_support.hpp"

namespace malvoss::service::project::test {

// Ties together the three records a test file needs: the upload in the file store, the version row
// pointing at it, and a resource placed under the project's own resource.
class ProjectFilesTest : public ProjectTest {
 protected:
  // The next version of the file at `path` (version 1 of a new chain when there is none).
  types::ProjectFile add_file(const types::Project& p, std::string_view kind, const std::string& path,
                              const std::string& data, const std::string& original_name = "",
                              const std::string& mime = "text/markdown", std::uint64_t task_id = 0) {
    infra::filestore::UploadParams up;
    up.data = data;
    up.filename = platform::path::base(path);
    up.original_name = original_name;
    up.mime_type = mime;
    up.org_id = p.org_id;
    up.owner_id = owner_.uin();
    // The generated id keeps keys apart when one path is added repeatedly: two versions of
    // docs/a.md both end in "-a.md" but differ before it.
    up.object_key = "projects/" + std::to_string(p.org_id) + "/" + p.public_id + "/files/" +
                    core::snowflake::generate_id_base58() + "-" + platform::path::base(path);
    up.purpose = std::string(kind);
    auto stored = infra::filestore::upload(ctx_, db_, up);
    EXPECT_TRUE(stored) << stored.error().message();
    types::ProjectFile row;
    // EXPECT_TRUE records the failure without stopping the helper, so this return keeps the code
    // below from dereferencing a failed result.
    if (!stored) return row;
    row.file_public_id = stored->public_id;
    row.org_id = p.org_id;
    row.project_id = p.id;
    row.task_id = task_id;
    row.resource_id = stored->id;
    row.resource_type = std::string(kind);
    row.uin = owner_.uin();
    row.relative_path = path;
    // The same path serves as both new and previous path, which continues the chain instead of
    // renaming the file. It has to run before the resource is built, because row.id is read there
    // as biz_id.
    auto st = infra::db::create_project_file_version_from_previous_path(ctx_, db_, row, path);
    EXPECT_TRUE(st) << st.error().message();
    auto project_resource = infra::db::get_resource_by_biz_id(ctx_, db_, p.org_id, types::kResourceTypeProject, p.id);
    EXPECT_TRUE(project_resource && *project_resource);
    if (project_resource && *project_resource) {
      types::Resource r;
      r.org_id = p.org_id;
      r.uin = owner_.uin();
      // Kinds other than artifact get the plain file resource type.
      r.type = std::string(kind == types::kProjectFileArtifact ? types::kResourceTypeArtifact
                                                               : types::kResourceTypeFile);
      r.biz_id = row.id;
      r.parent_resource_id = (*project_resource)->id;
      // The file sits directly below the project, so its ancestor path is that single id.
      r.parent_resource_path_ids = {(*project_resource)->id};
      EXPECT_TRUE(infra::db::create_resource(ctx_, db_, r));
    }
    return row;
  }
};

}  // namespace malvoss::service::project::test
