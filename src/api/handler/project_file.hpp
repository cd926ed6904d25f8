// The project file routes under "/projects/:project_id/" on the organisation-required group:
// the file list, downloads by path and by file public id, a file's versions and their restore,
// the project's memory. One path guard ("project:view" on the path's project) serves all six.
#pragma once

#include <memory>
#include <string_view>

#include "api/handler/guard.hpp"
#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/project/project.hpp"

namespace malvoss::api::handler {

// By whole text: no caller 401; missing objects 404 / 40401; refusals 403; the request
// refusals 400 / 40001; "permission denied" inside the text 403; anything else an internal
// failure. The 401 and 403 answers carry 50001.
const response::ErrorMap& project_file_service_errors();

// The `file_ext` filter values the file list accepts (lower case, after trimming).
bool valid_project_file_ext(std::string_view ext);

// Sends an opened file: its content type, its length when above 0, then the bytes as they are
// read (on `pool`, flushed chunk by chunk). A failure once the status went out is recorded in
// the response's errors only. The stream is closed on every path.
platform::Awaitable<void> write_project_file_response(httpd::Response& res, const platform::Context& ctx,
                                                      platform::BlockingPool& pool,
                                                      service::project::ProjectFileDownload file);

class ProjectFileHandler {
 public:
  ProjectFileHandler(std::shared_ptr<const service::project::ProjectService> svc, PermGuards guards,
                     platform::BlockingPool& pool);
  // GET "/projects/:project_id/files", ".../files/download", ".../files/:file_public_id/versions",
  // ".../files/:file_public_id/download", "/projects/:project_id/memory"; POST
  // ".../files/:file_public_id/restore".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::project::ProjectService> svc_;
  PermGuards guards_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
