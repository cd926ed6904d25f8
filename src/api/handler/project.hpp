// The project routes on the organisation-required group: projects, their plugins, the activity
// feed and the workbench context. Guards (PermGuards) sit before the routes that name one
// project; the rest leave every decision to the project service.
#pragma once

#include <memory>

#include "api/handler/guard.hpp"
#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/project/project.hpp"

namespace malvoss::api::handler {

// By whole text: no caller 401 / 40101; the request refusals 400 / 40001; "project not found"
// and "task not found" 404 / 40401; "permission denied" inside the text 403 / 40301; anything
// else an internal failure.
const response::ErrorMap& project_service_errors();
// The plugin routes: every failure is an internal one.
const response::ErrorMap& project_plugin_errors();

// Both plugin refs empty, a code without a kind, or both refs: the refusal text; else none.
std::optional<platform::Error> validate_project_plugin_mutation(const service::project::UpdateProjectPluginRequest& r);

class ProjectHandler {
 public:
  ProjectHandler(std::shared_ptr<const service::project::ProjectService> svc, PermGuards guards,
                 platform::BlockingPool& pool);
  // POST "/CreateProject", "/GetProject", "/DetailProject", "/UpdateProject",
  // "/ListProjectPlugins", "/AddProjectPlugin", "/RemoveProjectPlugin", "/DeleteProject",
  // "/LeaveProject", "/ListProjects", "/ListProjectActivities", "/GetWorkbenchRecentContext",
  // "/SaveWorkbenchRecentContext".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::project::ProjectService> svc_;
  PermGuards guards_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
