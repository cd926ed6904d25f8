// The task routes on the organisation-required group: create, read, change, list and delete
// tasks, their deliverables, acceptance and rejection. Every route but the list is guarded.
#pragma once

#include <memory>

#include "api/handler/guard.hpp"
#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/task/task.hpp"

namespace malvoss::api::handler {

// In order: no caller 401 / 40101; "task not found", "project not found" 404 / 40401; the
// request refusals 400 / 40001 (whole text); "permission denied" inside the text 403 / 40301;
// the status conflicts, wrapped too, 409 / 40901; anything else an internal failure.
const response::ErrorMap& task_service_errors();

class TaskHandler {
 public:
  TaskHandler(std::shared_ptr<const service::task::TaskService> svc, PermGuards guards, platform::BlockingPool& pool);
  // POST "/CreateTask", "/GetTask", "/UpdateTask", "/DeleteTask", "/ListTasks",
  // "/GetTaskDeliverables", "/AcceptTask", "/RejectTask".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::task::TaskService> svc_;
  PermGuards guards_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
