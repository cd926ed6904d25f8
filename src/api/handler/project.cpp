/*
 * Puts the project operations of the service on HTTP routes. A route typically binds the JSON body
 * to a request record, refuses a bad one, and then hands a service call to the blocking pool
 * together with the error table that turns a failure into a status and code. Several routes sit
 * behind a permission guard whose extractor takes the project id from the same request that is
 * bound later. Work sent to the pool owns its input through shared pointers or copies, and
 * registered routes hold the service and pool themselves, so they do not depend on the
 * ProjectHandler object.
 */
#include "api/handler/project.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/handler/bound.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
namespace project = service::project;
using response::ErrorMatch;
using C = const platform::Context&;
using S = const project::ProjectService&;

namespace {

// GetProject, DetailProject: the handler, not the binder, requires the id.
struct GetProjectRequest {
  // Optional, so that a missing key and an empty string both reach by_public_id and get the same
  // message there.
  std::optional<std::string> public_id;
  static constexpr auto json_record() {
    return json::record("GetProjectRequest", json::field("public_id", &GetProjectRequest::public_id));
  }
};

// The project's id beside the contract's fields, at one level.
struct UpdateProjectRequest : project::UpdateProjectRequest {
  // Kept out of the base part because update_project takes the id as an argument of its own,
  // beside the fields to change.
  std::string public_id;
  static constexpr auto json_record() {
    using T = UpdateProjectRequest;
    using B = project::UpdateProjectRequest;
    using OStr = std::optional<std::string> T::*;
    // The casts turn pointers to members of the base into pointers to members of this type, so
    // that inherited and own fields fit one record. The list is written by hand: a field added to
    // the base must be added here too, or it is not read from the body.
    return json::record(
        "UpdateProjectRequest", json::field("public_id", &T::public_id, json::required, "PublicID"),
        json::field("name", static_cast<OStr>(&B::name)), json::field("description", static_cast<OStr>(&B::description)),
        json::field("objective", static_cast<OStr>(&B::objective)),
        json::field("owner_id", static_cast<std::optional<std::uint64_t> T::*>(&B::owner_id)),
        json::field("status", static_cast<OStr>(&B::status)),
        json::field("metadata", static_cast<std::optional<json::RawJson> T::*>(&B::metadata)),
        json::field("members", static_cast<std::optional<std::vector<project::MemberInput>> T::*>(&B::members)));
  }
};

// Here the binder itself requires the id, unlike in GetProjectRequest, so the route needs no check
// of its own.
struct DeleteProjectRequest {
  std::string public_id;
  static constexpr auto json_record() {
    return json::record("DeleteProjectRequest",
                        json::field("public_id", &DeleteProjectRequest::public_id, json::required, "PublicID"));
  }
};

struct LeaveProjectRequest {
  std::string public_id;
  static constexpr auto json_record() {
    return json::record("LeaveProjectRequest",
                        json::field("public_id", &LeaveProjectRequest::public_id, json::required, "PublicID"));
  }
};

// Adds no data to the service's request; it exists to name the JSON keys and to mark public_id as
// required.
struct ListProjectPluginsRequest : project::ListProjectPluginsRequest {
  static constexpr auto json_record() {
    using T = ListProjectPluginsRequest;
    using B = project::ListProjectPluginsRequest;
    using Str = std::string T::*;
    return json::record("ListProjectPluginsRequest",
                        json::field("public_id", static_cast<Str>(&B::public_id), json::required, "PublicID"),
                        json::field("kind", static_cast<Str>(&B::kind)),
                        json::field("keyword", static_cast<Str>(&B::keyword)),
                        json::field("offset", static_cast<int T::*>(&B::offset)),
                        json::field("limit", static_cast<int T::*>(&B::limit)));
  }
};

// Only public_id is marked as required. Which of the other three must be present depends on their
// combination, and validate_project_plugin_mutation decides that after binding.
struct UpdateProjectPluginRequest : project::UpdateProjectPluginRequest {
  static constexpr auto json_record() {
    using T = UpdateProjectPluginRequest;
    using B = project::UpdateProjectPluginRequest;
    using Str = std::string T::*;
    return json::record("UpdateProjectPluginRequest",
                        json::field("public_id", static_cast<Str>(&B::public_id), json::required, "PublicID"),
                        json::field("plugin_id", static_cast<Str>(&B::plugin_id)),
                        json::field("plugin_code", static_cast<Str>(&B::plugin_code)),
                        json::field("kind", static_cast<Str>(&B::kind)));
  }
};

// The update, delete and leave guards read the same key as the get guard.
constexpr auto extract_update_project_public_id = extract_public_id;
constexpr auto extract_delete_project_public_id = extract_public_id;
constexpr auto extract_leave_project_public_id = extract_public_id;

// The same text as a rule in project_service_errors, so a missing id reads the same whether the
// handler or the service notices it.
const std::string kPublicIDRequired = "public_id is required";

// GetProject and DetailProject: the id present and non-empty, then the operation.
template <class Op>
httpd::Handler by_public_id(std::shared_ptr<const project::ProjectService> svc, platform::BlockingPool* pool,
                            Op op) {
  // The route keeps the service alive through its own shared pointer but holds the pool as a plain
  // pointer, so the pool must outlive the routes.
  return [svc, pool, op](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    GetProjectRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    // Only a missing or empty id is refused here; an id made of spaces is passed on as it is.
    if (!in.public_id || in.public_id->empty()) {
      response::abort_error(res, 400, response::kCodeBadRequest, kPublicIDRequired);
      co_return;
    }
    // The id moves into shared storage, so the call can be copied and run on a pool thread while
    // every copy reads one unchanged string.
    auto id = std::make_shared<const std::string>(std::move(*in.public_id));
    auto call = [svc, op, id](C ctx) { return op(*svc, ctx, *id); };
    co_await call_service(req, res, *pool, project_service_errors(), std::move(call));
  };
}

// AddProjectPlugin and RemoveProjectPlugin: the reference checked, then the operation.
template <class Op>
httpd::Handler plugin_mutation(std::shared_ptr<const project::ProjectService> svc, platform::BlockingPool* pool,
                               Op op) {
  return [svc, pool, op](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    UpdateProjectPluginRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    // Checked before the pool is used, so a bad reference costs no service call and its own
    // message goes out with the 400.
    if (auto bad = validate_project_plugin_mutation(in)) {
      response::abort_error(res, 400, response::kCodeBadRequest, bad->message());
      co_return;
    }
    // Builds the base type from the bound record. The derived type adds no members, so nothing is
    // lost.
    auto held = std::make_shared<const project::UpdateProjectPluginRequest>(std::move(in));
    // The operation gets a raw pointer, which stays valid because the lambda itself holds the
    // shared pointer.
    auto call = [svc, op, held](C ctx) { return op(*svc, ctx, held.get()); };
    co_await call_service(req, res, *pool, project_plugin_errors(), std::move(call));
  };
}

}  // namespace

// Built once, on the first call, and shared afterwards. Most rules compare the message text, so
// changing such a text in the service without changing it here drops the error out of its rule.
const response::ErrorMap& project_service_errors() {
  static const response::ErrorMap map([] {
    std::vector<response::ErrorRule> rules = {
        {ErrorMatch::exact("user not authenticated or org not set"), 401, response::kCodeUnauthorized, {}}};
    for (const char* t : {"invalid cursor", "name is required", "name cannot be empty", "public_id is required",
                          "project_id is required", "task does not belong to project"})
      rules.push_back({ErrorMatch::exact(t), 400, response::kCodeBadRequest, {}});
    for (const char* t : {"project not found", "task not found"})
      rules.push_back({ErrorMatch::exact(t), 404, response::kCodeNotFound, {}});
    // Matches by part of the text, so a message with a prefix, such as "delete project: permission
    // denied", still gives 403.
    rules.push_back({ErrorMatch::contains("permission denied"), 403, response::kCodeForbidden, {}});
    return rules;
  }());
  return map;
}

// Has no rules, so service errors on the plugin routes get the default answer of ErrorMap. A bad
// reference does not come this way, as plugin_mutation answers it first.
const response::ErrorMap& project_plugin_errors() {
  static const response::ErrorMap map;
  return map;
}

// Returns the first broken rule, or nothing if the reference is usable. An id alone passes, and so
// does a code with a kind. A code alone needs a kind, and an id with a code is ambiguous even if a
// kind is given. Values of only spaces count as missing, but the request itself is not trimmed.
std::optional<platform::Error> validate_project_plugin_mutation(const project::UpdateProjectPluginRequest& r) {
  const bool id = !platform::trim_space(r.plugin_id).empty();
  const bool code = !platform::trim_space(r.plugin_code).empty();
  const bool kind = !platform::trim_space(r.kind).empty();
  if (!id && !code) return project::ErrPluginRefRequired;
  // With no id, the check above has already made sure that a code is present.
  if (!id && !kind) return project::ErrKindRequiredWithCode;
  if (id && code) return project::ErrPluginRefAmbiguous;
  return std::nullopt;
}

// Keeps only the address of the pool, so the caller must keep the pool alive for as long as the
// routes are served.
ProjectHandler::ProjectHandler(std::shared_ptr<const project::ProjectService> svc, PermGuards guards,
                               platform::BlockingPool& pool)
    : svc_(std::move(svc)), guards_(std::move(guards)), pool_(&pool) {}

void ProjectHandler::register_routes(httpd::Group& g) const {
  const auto& errs = project_service_errors();
  // Local copies, so that the route lambdas capture these and not this.
  auto svc = svc_;
  auto* pool = pool_;
  const auto& guards = guards_;
  // A route behind one guard.
  auto guarded = [&g](httpd::Middleware mw) { return g.group("", {std::move(mw)}); };

  post_bound<project::CreateProjectRequest>(
      g, "/CreateProject", svc, pool, errs,
      [](S s, C ctx, const project::CreateProjectRequest& in) { return s.create_project(ctx, in); });
  // The group has an empty prefix, so the path stays the same, and each guarded() call opens a new
  // group, so the guard covers only the routes added to it.
  guarded(guards.guard("project", "project:view", extract_public_id))
      .post("/GetProject", by_public_id(svc, pool, [](S s, C ctx, const std::string& id) {
              return s.get_project(ctx, id);
            }));
  guarded(guards.actions("project", extract_public_id, {"project:view", "project:member.list"}))
      .post("/DetailProject", by_public_id(svc, pool, [](S s, C ctx, const std::string& id) {
              return s.detail_project(ctx, id);
            }));
  {
    // The guard's extractor and UpdateProjectRequest must read the same key. Otherwise the
    // permission would be checked on one project and the change made to another.
    auto gg = guarded(guards.guard("project", "project:update", extract_update_project_public_id));
    post_bound<UpdateProjectRequest>(gg, "/UpdateProject", svc, pool, errs, [](S s, C ctx, const UpdateProjectRequest& in) {
      return s.update_project(ctx, in.public_id, in);
    });
  }
  post_bound<ListProjectPluginsRequest>(
      g, "/ListProjectPlugins", svc, pool, project_plugin_errors(),
      [](S s, C ctx, const ListProjectPluginsRequest& in) { return s.list_project_plugins(ctx, &in); });
  g.post("/AddProjectPlugin", plugin_mutation(svc, pool, [](S s, C ctx, const project::UpdateProjectPluginRequest* in) {
           return s.add_project_plugin(ctx, in);
         }));
  g.post("/RemoveProjectPlugin",
         plugin_mutation(svc, pool, [](S s, C ctx, const project::UpdateProjectPluginRequest* in) {
           return s.remove_project_plugin(ctx, in);
         }));
  {
    auto gg = guarded(guards.guard("project", "project:delete", extract_delete_project_public_id));
    post_bound<DeleteProjectRequest>(gg, "/DeleteProject", svc, pool, errs,
                                     [](S s, C ctx, const DeleteProjectRequest& in) { return s.delete_project(ctx, in.public_id); });
  }
  {
    auto gg = guarded(guards.guard("project", "project:member.leave", extract_leave_project_public_id));
    post_bound<LeaveProjectRequest>(gg, "/LeaveProject", svc, pool, errs,
                                    [](S s, C ctx, const LeaveProjectRequest& in) { return s.leave_project(ctx, in.public_id); });
  }
  // Of the bound routes here, only this one passes fill_paging.
  post_bound<project::ListProjectsRequest>(
      g, "/ListProjects", svc, pool, errs,
      [](S s, C ctx, const project::ListProjectsRequest& in) { return s.list_projects(ctx, in); }, fill_paging);
  {
    auto gg = guarded(guards.optional_project(extract_optional_project_id));
    post_bound<project::ListProjectActivitiesRequest>(
        gg, "/ListProjectActivities", svc, pool, errs,
        [](S s, C ctx, const project::ListProjectActivitiesRequest& in) { return s.list_project_activities(ctx, &in); });
  }
  // No body is read; no context answers `data` null.
  g.post("/GetWorkbenchRecentContext", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto call = [svc](C ctx) { return svc->get_workbench_recent_context(ctx); };
    co_await call_service(req, res, *pool, project_service_errors(), std::move(call));
  });
  {
    // Takes the id through extract_project_id, while the other guard() calls use extract_public_id
    // or a name for it.
    auto gg = guarded(guards.guard("project", "project:view", extract_project_id));
    post_bound<project::SaveWorkbenchRecentContextRequest>(
        gg, "/SaveWorkbenchRecentContext", svc, pool, errs,
        [](S s, C ctx, const project::SaveWorkbenchRecentContextRequest& in) {
          return s.save_workbench_recent_context(ctx, in);
        });
  }
}

}  // namespace malvoss::api::handler
