/*
 * Binds teammate and template requests, passes them to their two services and maps the errors back
 * to HTTP answers. Most routes go through post_bound with a lambda naming the service method. The
 * two create routes are written out because they answer with their own record, and the get route
 * because it chooses between two lookups. There are four error tables, since the routes differ in
 * which errors they tell apart; no permission guard is attached here, so the caller's rights are
 * left to the service.
 */
#include "api/handler/teammate.hpp"

#include <string>
#include <utility>

#include "adapter/permission/service.hpp"
#include "api/handler/bound.hpp"

namespace malvoss::api::handler {

namespace tm = service::teammate;
namespace json = platform::json;
using response::ErrorMatch;
using C = const platform::Context&;

namespace {


// Three of the tables match this text exactly. Taking it from the error object keeps them in step
// with the permission adapter if the wording changes.
const std::string& no_caller() { return adapter::permission::ErrCallerOrgRequired.message(); }

// ---- Handler-local records: the teammate's id beside the operation's own record ----

struct GetDigitalAssistantRequest {
  // Optional, so that a sent 0 can be told from a missing id; with a plain integer both would read
  // as 0 and the route could not choose its lookup.
  std::optional<std::uint64_t> id;
  std::optional<std::string> public_id;
  static constexpr auto json_record() {
    using T = GetDigitalAssistantRequest;
    return json::record("GetDigitalAssistantRequest", json::field("id", &T::id, json::omitempty),
                        json::field("public_id", &T::public_id, json::omitempty));
  }
};

// Adds the target's id to the service's own update record, so one JSON object fills both and the
// handler can pass the record on through its base.
struct UpdateDigitalAssistantRequest : tm::UpdateDigitalAssistantRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    using T = UpdateDigitalAssistantRequest;
    using S = std::string T::*;
    // The casts are needed because &T::name has the base's member type although it is written with
    // T. The plain strings cannot tell a missing field from an empty one, whereas the optional
    // system_prompt and expertise can.
    return json::record(
        "UpdateDigitalAssistantRequest", json::field("id", &T::id, json::required, "ID"),
        json::field("name", static_cast<S>(&T::name)), json::field("role_name", static_cast<S>(&T::role_name)),
        json::field("description", static_cast<S>(&T::description)), json::field("avatar", static_cast<S>(&T::avatar)),
        json::field("system_prompt", static_cast<std::optional<std::string> T::*>(&T::system_prompt)),
        json::field("expertise", static_cast<std::optional<std::vector<std::string>> T::*>(&T::expertise)));
  }
};

struct DeleteDigitalAssistantRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    return json::record("DeleteDigitalAssistantRequest",
                        json::field("id", &DeleteDigitalAssistantRequest::id, json::required, "ID"));
  }
};

struct UpdateDigitalAssistantStatusRequest : tm::UpdateDigitalAssistantStatusRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    using T = UpdateDigitalAssistantStatusRequest;
    return json::record("UpdateDigitalAssistantStatusRequest", json::field("id", &T::id, json::required, "ID"),
                        json::field("status", static_cast<std::string T::*>(&T::status), json::required, "Status"));
  }
};

// The get route sends this text itself, which is why teammate_get_errors() has no rule for it.
inline const std::string kIdOrPublicIdRequired = "id or public_id is required";

// The create routes answer their own record; the request-id writer still adds "req_id".
void answer_created(httpd::Response& res, const tm::DigitalAssistant& a) {
  // The teammate is copied into the response record, which is rendered with status 200 and the
  // success code; failures do not come through here.
  httpd::render_json(res, 200,
                     CreateDigitalAssistantResponse{response::kCodeSuccess, std::string(response::kSuccessMessage), a});
}

}  // namespace

const response::ErrorMap& teammate_service_errors() {
  static const response::ErrorMap map([] {
    // The 401 and 403 rules carry the same body code, so a client can tell them apart only by HTTP
    // status. The prefix rules added below test the start of the text: "member 7 is unknown"
    // matches "member ", but "duplicate member 7" does not and needs its own entry. The trailing
    // space matters too, as it keeps "membership" from matching "member ".
    std::vector<response::ErrorRule> rules = {
        {ErrorMatch::exact(no_caller()), 401, response::kCodeInternal, {}},
        {ErrorMatch::contains("permission denied"), 403, response::kCodeInternal, {}},
        {ErrorMatch::exact(tm::ErrDigitalAssistantNotFound.message()), 404, response::kCodeNotFound, {}},
        {ErrorMatch::exact(tm::ErrTemplateNotFound.message()), 404, response::kCodeNotFound, {}},
        {ErrorMatch::exact(tm::ErrTemplateInactive.message()), 400, response::kCodeBadRequest, {}},
        {ErrorMatch::exact(tm::ErrNameExists.message()), 400, response::kCodeBadRequest, {}},
        {ErrorMatch::exact(tm::ErrNameRequired.message()), 400, response::kCodeBadRequest, {}},
    };
    // The member settings' refusals.
    for (const char* p : {"visibility must be ", "member ", "duplicate member ", "owner ", "only the current owner",
                          "invalid member "})
      rules.push_back({ErrorMatch::prefix(p), 400, response::kCodeBadRequest, {}});
    return rules;
  }());
  return map;
}

// Narrower than the service table: reading one teammate has no rules for names, templates or
// member settings.
const response::ErrorMap& teammate_get_errors() {
  static const response::ErrorMap map({
      {ErrorMatch::exact(no_caller()), 401, response::kCodeInternal, {}},
      {ErrorMatch::contains("permission denied"), 403, response::kCodeInternal, {}},
      {ErrorMatch::exact(tm::ErrDigitalAssistantNotFound.message()), 404, response::kCodeNotFound, {}},
  });
  return map;
}

// There is no permission rule here, so a "permission denied" text from the list call ends as an
// internal failure instead of a 403.
const response::ErrorMap& teammate_list_errors() {
  static const response::ErrorMap map({{ErrorMatch::exact(no_caller()), 401, response::kCodeInternal, {}}});
  return map;
}

// Has neither a caller nor a permission rule, unlike the teammate tables.
const response::ErrorMap& teammate_template_errors() {
  static const response::ErrorMap map({
      {ErrorMatch::exact(tm::ErrTemplateIDOrCodeRequired.message()), 400, response::kCodeBadRequest, {}},
      {ErrorMatch::exact(tm::ErrTemplateNotFound.message()), 404, response::kCodeNotFound, {}},
  });
  return map;
}

// ---- teammates ----

DigitalAssistantHandler::DigitalAssistantHandler(std::shared_ptr<const tm::DigitalAssistantService> svc,
                                                 platform::BlockingPool& pool)
    : svc_(std::move(svc)), pool_(&pool) {}

// The routes hold their own share of the service, so they stay valid without this handler object.
// The pool is a raw pointer and must outlive them.
void DigitalAssistantHandler::register_routes(httpd::Group& g) const {
  using S = const tm::DigitalAssistantService&;
  const auto& errs = teammate_service_errors();
  auto svc = svc_;
  auto* pool = pool_;

  g.post("/CreateDigitalAssistant", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    tm::CreateDigitalAssistantRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    auto held = std::make_shared<const tm::CreateDigitalAssistantRequest>(std::move(in));
    auto call = [svc, held](C ctx) { return svc->create_digital_assistant(ctx, *held); };
    // answer_created takes the place of the usual envelope on success; errors still go through the
    // table.
    co_await call_service_with(req, res, *pool, teammate_service_errors(), std::move(call), answer_created);
  });
  g.post("/GetDigitalAssistant", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    GetDigitalAssistantRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    // "id" wins whenever it is present, 0 included.
    if (in.id) {
      // The number is copied into the closure, so unlike the string below it needs no shared
      // holder.
      const std::uint64_t id = *in.id;
      auto call = [svc, id](C ctx) { return svc->get_digital_assistant_by_id(ctx, id); };
      co_await call_service(req, res, *pool, teammate_get_errors(), std::move(call));
    } else if (in.public_id) {
      // The branch tests presence, not content: an empty public_id that is present still reaches
      // the service, whereas "/GetTask" refuses one before the call.
      auto pid = std::make_shared<const std::string>(*in.public_id);
      auto call = [svc, pid](C ctx) { return svc->get_digital_assistant_by_public_id(ctx, *pid); };
      co_await call_service(req, res, *pool, teammate_get_errors(), std::move(call));
    } else {
      response::abort_error(res, 400, response::kCodeBadRequest, kIdOrPublicIdRequired);
    }
  });
  post_bound<UpdateDigitalAssistantRequest>(g, "/UpdateDigitalAssistant", svc, pool, errs,
                                            [](S s, C ctx, const UpdateDigitalAssistantRequest& in) {
                                              return s.update_digital_assistant(ctx, in.id, in);
                                            });
  post_bound<DeleteDigitalAssistantRequest>(
      g, "/DeleteDigitalAssistant", svc, pool, errs,
      [](S s, C ctx, const DeleteDigitalAssistantRequest& in) { return s.delete_digital_assistant(ctx, in.id); });
  // The lambda sees the request as const and cannot set paging values itself, so fill_paging is
  // handed to post_bound for that. The route also uses the list table rather than errs.
  post_bound<tm::ListDigitalAssistantRequest>(
      g, "/ListDigitalAssistant", svc, pool, teammate_list_errors(),
      [](S s, C ctx, const tm::ListDigitalAssistantRequest& in) { return s.list_digital_assistant(ctx, in); },
      fill_paging);
  post_bound<tm::CheckDigitalAssistantNameRequest>(
      g, "/CheckDigitalAssistantName", svc, pool, errs,
      [](S s, C ctx, const tm::CheckDigitalAssistantNameRequest& in) { return s.check_digital_assistant_name(ctx, in); });
  post_bound<UpdateDigitalAssistantStatusRequest>(g, "/UpdateDigitalAssistantStatus", svc, pool, errs,
                                                  [](S s, C ctx, const UpdateDigitalAssistantStatusRequest& in) {
                                                    return s.update_digital_assistant_status(ctx, in.id, in);
                                                  });
  // Follows the same steps as the plain create route and answers with the same record. The
  // template texts in teammate_service_errors() cover its extra failures: not found gives 404,
  // inactive gives 400.
  g.post("/CreateDigitalAssistantFromTemplate",
         [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
           tm::CreateDigitalAssistantFromTemplateRequest in;
           if (!co_await response::bind_json(req, res, in)) co_return;
           auto held = std::make_shared<const tm::CreateDigitalAssistantFromTemplateRequest>(std::move(in));
           auto call = [svc, held](C ctx) { return svc->create_digital_assistant_from_template(ctx, *held); };
           co_await call_service_with(req, res, *pool, teammate_service_errors(), std::move(call), answer_created);
         });
  post_bound<tm::GetDigitalAssistantPermissionsRequest>(
      g, "/GetDigitalAssistantPermissions", svc, pool, errs,
      [](S s, C ctx, const tm::GetDigitalAssistantPermissionsRequest& in) {
        return s.get_digital_assistant_permissions(ctx, in.public_id);
      });
  post_bound<tm::UpdateDigitalAssistantPermissionsRequest>(
      g, "/UpdateDigitalAssistantPermissions", svc, pool, errs,
      [](S s, C ctx, const tm::UpdateDigitalAssistantPermissionsRequest& in) {
        // The service gets a pointer to the request the lambda was given, so it is good only as
        // long as that request lives.
        return s.update_digital_assistant_permissions(ctx, &in);
      });
}

// ---- templates ----

AITeammateTemplateHandler::AITeammateTemplateHandler(std::shared_ptr<const tm::AITeammateTemplateService> svc,
                                                     platform::BlockingPool& pool)
    : svc_(std::move(svc)), pool_(&pool) {}

void AITeammateTemplateHandler::register_routes(httpd::Group& g) const {
  using S = const tm::AITeammateTemplateService&;
  const auto& errs = teammate_template_errors();
  // The service fills the paging itself.
  post_bound<tm::ListAITeammateTemplateRequest>(g, "/ListAITeammateTemplates", svc_, pool_, errs,
                                                [](S s, C ctx, const tm::ListAITeammateTemplateRequest& in) {
                                                  // The bound request is const, while the service
                                                  // writes paging values into what it is given. The
                                                  // copy gives it something to change, and those
                                                  // changes end with this call.
                                                  tm::ListAITeammateTemplateRequest copy = in;
                                                  return s.list_ai_teammate_templates(ctx, copy);
                                                });
  post_bound<tm::GetAITeammateTemplateRequest>(
      g, "/GetAITeammateTemplate", svc_, pool_, errs,
      [](S s, C ctx, const tm::GetAITeammateTemplateRequest& in) { return s.get_ai_teammate_template(ctx, in); });
  post_bound<tm::IncrementAITeammateTemplateCountRequest>(
      g, "/IncrementAITeammateTemplateUseCount", svc_, pool_, errs,
      [](S s, C ctx, const tm::IncrementAITeammateTemplateCountRequest& in) {
        return s.increment_ai_teammate_template_use_count(ctx, in);
      });
  // Shares its request type with the use-count route above; only the path and the service method
  // differ, so the request type would not reveal a mix-up between the two counters.
  post_bound<tm::IncrementAITeammateTemplateCountRequest>(
      g, "/IncrementAITeammateTemplateRecommendCount", svc_, pool_, errs,
      [](S s, C ctx, const tm::IncrementAITeammateTemplateCountRequest& in) {
        return s.increment_ai_teammate_template_recommend_count(ctx, in);
      });
}

}  // namespace malvoss::api::handler
