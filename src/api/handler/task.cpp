/*
 * Turns JSON requests into calls on the task service and maps the errors back to HTTP answers. The
 * create, get and list routes spell out bind, check or adjust, and call in their own coroutines;
 * the other routes leave those steps to post_bound and supply a lambda that picks the service
 * method and its arguments. The routes share one error table, and all but the list sit in
 * subgroups whose middleware checks a permission before the handler is reached.
 */
#include "api/handler/task.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/handler/bound.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/resolution.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
namespace task = service::task;
using response::ErrorMatch;
using C = const platform::Context&;
using S = const task::TaskService&;

namespace {

// public_id is optional and not marked required, so "/GetTask" does its own check and refuses a
// missing and an empty id with the same 400.
struct GetTaskRequest {
  std::optional<std::string> public_id;
  static constexpr auto json_record() {
    return json::record("GetTaskRequest", json::field("public_id", &GetTaskRequest::public_id));
  }
};

// The task's id beside the contract's fields, at one level.
struct UpdateTaskRequest : task::UpdateTaskRequest {
  std::string public_id;
  static constexpr auto json_record() {
    using T = UpdateTaskRequest;
    using B = task::UpdateTaskRequest;
    using OStr = std::optional<std::string> T::*;
    // In C++ the address of an inherited member is a pointer to member of the base, so the
    // contract fields are cast to pointers to member of T, like public_id, which T declares
    // itself. A field added to the contract needs its own line here.
    return json::record(
        "UpdateTaskRequest", json::field("public_id", &T::public_id, json::required, "PublicID"),
        json::field("project_id", static_cast<OStr>(&B::project_id)), json::field("title", static_cast<OStr>(&B::title)),
        json::field("description", static_cast<OStr>(&B::description)),
        json::field("expected_output", static_cast<OStr>(&B::expected_output)),
        json::field("acceptance_criteria", static_cast<OStr>(&B::acceptance_criteria)),
        json::field("task_type", static_cast<OStr>(&B::task_type)),
        json::field("assignee_id", static_cast<std::optional<std::uint64_t> T::*>(&B::assignee_id)),
        json::field("status", static_cast<OStr>(&B::status)),
        json::field("deadline", static_cast<std::optional<platform::TimePoint> T::*>(&B::deadline)),
        json::field("metadata", static_cast<std::optional<json::RawJson> T::*>(&B::metadata)));
  }
};

struct DeleteTaskRequest {
  std::string public_id;
  static constexpr auto json_record() {
    return json::record("DeleteTaskRequest",
                        json::field("public_id", &DeleteTaskRequest::public_id, json::required, "PublicID"));
  }
};

// The guards' extractors: the create guard reads the project, the others the task.
constexpr auto extract_create_task_project_id = extract_project_id;
constexpr auto extract_task_public_id = extract_public_id;
constexpr auto extract_update_task_public_id = extract_public_id;
constexpr auto extract_delete_task_public_id = extract_public_id;
constexpr auto extract_task_id_field = extract_task_id;

}  // namespace

// The lambda runs once, at the first call, and the map then lives until the program ends, so
// routes may hold a reference to it. The exact rules compare the whole text: "task not found"
// gives 404, but "get: task not found" does not match. The permission rule looks inside the text,
// so "update: permission denied" still gives 403.
const response::ErrorMap& task_service_errors() {
  static const response::ErrorMap map([] {
    std::vector<response::ErrorRule> rules = {
        {ErrorMatch::exact("user not authenticated or org not set"), 401, response::kCodeUnauthorized, {}}};
    for (const char* t : {"task not found", "project not found"})
      rules.push_back({ErrorMatch::exact(t), 404, response::kCodeNotFound, {}});
    for (const char* t : {"title is required", "task_id is required", "public_id is required", "title cannot be empty",
                          "project_id is required", "acceptance note is required", "digital assistant not found",
                          "digital assistant is not active"})
      rules.push_back({ErrorMatch::exact(t), 400, response::kCodeBadRequest, {}});
    rules.push_back({ErrorMatch::contains("permission denied"), 403, response::kCodeForbidden, {}});
    // These go through ErrorMatch::is rather than a text comparison, so that a wrapped conflict
    // still answers 409.
    for (const auto& e : {task::ErrTaskNotPendingAcceptance, task::ErrInvalidTaskStatusTransition,
                          service::deployment::ErrAssistantWorkerNotReady})
      rules.push_back({ErrorMatch::is(e), 409, response::kCodeConflict, {}});
    return rules;
  }());
  return map;
}

// Only the pool's address is kept, so the pool must outlive both the handler and the routes
// registered from it.
TaskHandler::TaskHandler(std::shared_ptr<const task::TaskService> svc, PermGuards guards, platform::BlockingPool& pool)
    : svc_(std::move(svc)), guards_(std::move(guards)), pool_(&pool) {}

// The coroutine lambdas capture a copy of the shared service pointer instead of `this`, so the
// routes keep the service alive and do not depend on this handler object.
void TaskHandler::register_routes(httpd::Group& g) const {
  const auto& errs = task_service_errors();
  auto svc = svc_;
  auto* pool = pool_;
  const auto& guards = guards_;
  // The empty prefix leaves the paths as they are; the subgroup serves to put one guard in front
  // of its routes.
  auto guarded = [&g](httpd::Middleware mw) { return g.group("", {std::move(mw)}); };

  guarded(guards.project_task_action(extract_create_task_project_id, "task:create"))
      .post("/CreateTask", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
        task::CreateTaskRequest in;
        if (!co_await response::bind_json(req, res, in)) co_return;
        // The trimmed text is used for this test alone: a title of three spaces is refused here,
        // before the pool is involved, while one with spaces around a word goes on untrimmed.
        if (platform::trim_space(in.title).empty()) {
          response::abort_error(res, 400, response::kCodeBadRequest, task::ErrTitleRequired.message());
          co_return;
        }
        // The closure shares ownership of the request, so the data lives as long as the closure or
        // a copy of it.
        auto held = std::make_shared<const task::CreateTaskRequest>(std::move(in));
        auto call = [svc, held](C ctx) { return svc->create_task(ctx, *held); };
        co_await call_service(req, res, *pool, task_service_errors(), std::move(call));
      });
  guarded(guards.guard("task", "task:view", extract_task_public_id))
      .post("/GetTask", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
        GetTaskRequest in;
        if (!co_await response::bind_json(req, res, in)) co_return;
        if (!in.public_id || in.public_id->empty()) {
          response::abort_error(res, 400, response::kCodeBadRequest, "public_id is required");
          co_return;
        }
        auto id = std::make_shared<const std::string>(std::move(*in.public_id));
        auto call = [svc, id](C ctx) { return svc->get_task(ctx, *id); };
        co_await call_service(req, res, *pool, task_service_errors(), std::move(call));
      });
  {
    auto gg = guarded(guards.guard("task", "task:update", extract_update_task_public_id));
    // The id travels as its own argument because the contract's record does not carry it; the same
    // object also supplies the changed fields.
    post_bound<UpdateTaskRequest>(gg, "/UpdateTask", svc, pool, errs,
                                  [](S s, C ctx, const UpdateTaskRequest& in) { return s.update_task(ctx, in.public_id, in); });
  }
  {
    auto gg = guarded(guards.guard("task", "task:delete", extract_delete_task_public_id));
    post_bound<DeleteTaskRequest>(gg, "/DeleteTask", svc, pool, errs,
                                  [](S s, C ctx, const DeleteTaskRequest& in) { return s.delete_task(ctx, in.public_id); });
  }
  g.post("/ListTasks", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto in = std::make_shared<task::ListTasksRequest>();
    if (!co_await response::bind_json(req, res, *in)) co_return;
    // fill() changes the request, so it runs after binding has put the client's values in and
    // before the call is handed over. That is why this request is held as non-const.
    in->fill();
    auto call = [svc, in](C ctx) { return svc->list_tasks(ctx, *in); };
    co_await call_service(req, res, *pool, task_service_errors(), std::move(call));
  });
  {
    auto gg = guarded(guards.guard("task", "task:view", extract_task_id_field));
    post_bound<task::GetTaskDeliverablesRequest>(
        gg, "/GetTaskDeliverables", svc, pool, errs,
        [](S s, C ctx, const task::GetTaskDeliverablesRequest& in) { return s.get_task_deliverables(ctx, in.task_id); });
  }
  {
    auto gg = guarded(guards.guard("task", "task:update", extract_task_id_field));
    // The note is passed on without a check here; a service refusal reading "acceptance note is
    // required" becomes a 400 through the table.
    post_bound<task::AcceptTaskRequest>(gg, "/AcceptTask", svc, pool, errs, [](S s, C ctx, const task::AcceptTaskRequest& in) {
      return s.accept_task(ctx, in.task_id, in.note);
    });
    post_bound<task::RejectTaskRequest>(gg, "/RejectTask", svc, pool, errs, [](S s, C ctx, const task::RejectTaskRequest& in) {
      return s.reject_task(ctx, in.task_id, in.note);
    });
  }
}

}  // namespace malvoss::api::handler
