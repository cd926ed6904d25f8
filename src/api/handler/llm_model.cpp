/*
 * Binds the JSON requests of the model routes to LLMModelService calls and turns the service's
 * failure texts into HTTP answers. Routes that only bind and call go through post_bound; those
 * that need a check between the two, or read no body, are written out and end in call_service.
 * Both ways use the same error map, and the service calls are given the BlockingPool. What a
 * record can't express, such as whether a model may be deleted in its present state, is left to
 * the service and comes back as a text the map knows.
 */
#include "api/handler/llm_model.hpp"

#include <string>
#include <utility>

#include "api/handler/bound.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
using response::ErrorMatch;
using C = const platform::Context&;
using S = llm::LLMModelService&;

namespace {

// The create record with its binding rules.
struct CreateLLMModelRequest : llm::CreateLLMModelRequest {
  // The casts are needed because a pointer to an inherited member has the base's type, while the
  // record describes T. The last argument of a required field is the name used in the binding
  // error.
  static constexpr auto json_record() {
    using T = CreateLLMModelRequest;
    using Str = std::string T::*;
    return json::record(
        "CreateLLMModelRequest", json::field("name", static_cast<Str>(&T::name), json::required, "Name"),
        json::field("description", static_cast<Str>(&T::description)),
        json::field("provider", static_cast<Str>(&T::provider)),
        json::field("model", static_cast<Str>(&T::model), json::required, "Model"),
        json::field("base_url", static_cast<Str>(&T::base_url), json::required, "BaseURL"),
        json::field("api_key", static_cast<Str>(&T::api_key), json::required, "APIKey"),
        json::field("status", static_cast<Str>(&T::status)),
        json::field("purpose", static_cast<Str>(&T::purpose), json::required, "Purpose"),
        json::field("is_default", static_cast<bool T::*>(&T::is_default)),
        json::field("config", static_cast<llm::ModelSettings T::*>(&T::config)),
        json::field("max_tokens", static_cast<std::optional<std::int64_t> T::*>(&T::max_tokens)),
        json::field("temperature", static_cast<std::optional<double> T::*>(&T::temperature)));
  }
};

// Both keys are optional so that the route can tell an absent id from {"id":0}.
struct GetLLMModelRequest {
  std::optional<std::uint64_t> id;
  std::optional<std::string> code;
  static constexpr auto json_record() {
    using T = GetLLMModelRequest;
    return json::record("GetLLMModelRequest", json::field("id", &T::id), json::field("code", &T::code));
  }
};

// Adds the id to the service's own update record. The optional fields keep an absent key apart
// from one sent empty, a difference a plain string such as provider loses.
struct UpdateLLMModelRequest : llm::UpdateLLMModelRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    using T = UpdateLLMModelRequest;
    using Str = std::string T::*;
    using Opt = std::optional<std::string> T::*;
    // For purpose, an optional, `required` covers only an absent value; "" gets past binding and
    // is refused in the route.
    return json::record(
        "UpdateLLMModelRequest", json::field("id", &T::id, json::required, "ID"),
        json::field("name", static_cast<Str>(&T::name), json::required, "Name"),
        json::field("description", static_cast<Opt>(&T::description)),
        json::field("provider", static_cast<Str>(&T::provider)), json::field("model", static_cast<Str>(&T::model)),
        json::field("base_url", static_cast<Opt>(&T::base_url)), json::field("api_key", static_cast<Opt>(&T::api_key)),
        json::field("purpose", static_cast<Opt>(&T::purpose), json::required, "Purpose"),
        json::field("is_default", static_cast<std::optional<bool> T::*>(&T::is_default)),
        json::field("config", static_cast<std::optional<llm::ModelSettings> T::*>(&T::config)),
        json::field("max_tokens", static_cast<std::optional<std::int64_t> T::*>(&T::max_tokens)),
        json::field("temperature", static_cast<std::optional<double> T::*>(&T::temperature)));
  }
};

struct SetDefaultLLMModelRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    return json::record("SetDefaultLLMModelRequest",
                        json::field("id", &SetDefaultLLMModelRequest::id, json::required, "ID"));
  }
};

// Binding asks only that a status is there. Which values count is the service's decision, and its
// "invalid status" becomes a 400.
struct SetLLMModelStatusRequest {
  std::uint64_t id = 0;
  std::string status;
  static constexpr auto json_record() {
    using T = SetLLMModelStatusRequest;
    return json::record("SetLLMModelStatusRequest", json::field("id", &T::id, json::required, "ID"),
                        json::field("status", &T::status, json::required, "Status"));
  }
};

struct DeleteLLMModelRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    return json::record("DeleteLLMModelRequest", json::field("id", &DeleteLLMModelRequest::id, json::required, "ID"));
  }
};

// The same words as the service's own refusal in the map below, so both answer alike.
inline const std::string kIdOrCodeRequired = "id or code is required";

}  // namespace

// Built on first use and kept for the life of the program, so references to it stay valid in the
// registered routes. Initialising a function-local static is thread-safe in C++.
const response::ErrorMap& llm_model_service_errors() {
  static const response::ErrorMap map([] {
    // Matched by substring, so the service may add detail around "permission denied"; the other
    // rules need the whole text, and rewording one in the service means changing it here too.
    std::vector<response::ErrorRule> rules = {
        {ErrorMatch::contains("permission denied"), 403, response::kCodeForbidden, {}},
        {ErrorMatch::exact(std::string(llm::kNotAuthenticated)), 401, response::kCodeInternal, {}},
    };
    // The Chinese texts are refusals over a model's state: only an enabled model can become the
    // default; an enabled one must be disabled before it is deleted or edited; and the current
    // default can't be disabled while no other enabled model of that purpose can take its place.
    for (const char* t : {"invalid status", "model is required", "api_key is required", "base_url is required",
                          "id or code is required", "只能将启用中的模型设为默认", "启用中的模型不可删除，请先禁用",
                          "启用中的模型不可编辑，请先禁用",
                          "该用途下没有其他启用中的模型可设为默认，无法禁用当前默认模型"})
      rules.push_back({ErrorMatch::exact(t), 400, response::kCodeBadRequest, {}});
    rules.push_back({ErrorMatch::exact("llm model not found"), 404, response::kCodeNotFound, {}});
    return rules;
  }());
  return map;
}

// The service is shared, but the pool is only pointed to and must outlive the routes.
LLMModelHandler::LLMModelHandler(std::shared_ptr<llm::LLMModelService> svc, platform::BlockingPool& pool)
    : svc_(std::move(svc)), pool_(&pool) {}

void LLMModelHandler::register_routes(httpd::Group& g) const {
  const auto& errs = llm_model_service_errors();
  // Copied into locals so that the route lambdas capture these and not `this`; the handler object
  // need not outlive registration.
  auto svc = svc_;
  auto* pool = pool_;
  post_bound<CreateLLMModelRequest>(g, "/CreateLLMModel", svc, pool, errs,
                                    [](S s, C ctx, const CreateLLMModelRequest& in) { return s.create_llm_model(ctx, in); });
  // Written out because the rule "id or code" spans two fields and has to be checked between
  // binding and the call.
  g.post("/GetLLMModel", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    GetLLMModelRequest in;
    // On false the binder has already answered, so nothing more may be written.
    if (!co_await response::bind_json(req, res, in)) co_return;
    // Presence, not value: {"id":0} reaches the service, which refuses it itself.
    if (!in.id && !in.code) {
      response::abort_error(res, 400, response::kCodeBadRequest, kIdOrCodeRequired);
      co_return;
    }
    // An absent key becomes 0 or "": {"code":"m1"} calls get_llm_model(ctx, 0, "m1"), and {"id":7}
    // calls it with 7 and "".
    const std::uint64_t id = in.id.value_or(0);
    // Held by shared pointer, so copies of the call share one string and it lives as long as any
    // of them.
    auto code = std::make_shared<const std::string>(in.code.value_or(""));
    auto call = [svc, id, code](C ctx) { return svc->get_llm_model(ctx, id, *code); };
    co_await call_service(req, res, *pool, llm_model_service_errors(), std::move(call));
  });
  g.post("/GetDefaultLLMModel", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    // Takes nothing from the request body, so there is no binding step that could refuse.
    auto call = [svc](C ctx) { return svc->get_default_llm_model(ctx); };
    co_await call_service(req, res, *pool, llm_model_service_errors(), std::move(call));
  });
  g.post("/UpdateLLMModel", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    UpdateLLMModelRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    // The service keeps purpose optional; the route requires a non-empty one, as for a string.
    if (in.purpose && in.purpose->empty()) {
      response::abort_bind_error(
          res, platform::Error::make(response::required_field_text(UpdateLLMModelRequest::json_record().name, {"Purpose"})));
      co_return;
    }
    // `in` is moved from here and must not be read afterwards; the call owns the record through
    // `held`. The id is passed separately, being this route's own field.
    auto held = std::make_shared<const UpdateLLMModelRequest>(std::move(in));
    auto call = [svc, held](C ctx) { return svc->update_llm_model(ctx, held->id, *held); };
    co_await call_service(req, res, *pool, llm_model_service_errors(), std::move(call));
  });
  post_bound<SetDefaultLLMModelRequest>(
      g, "/SetDefaultLLMModel", svc, pool, errs,
      [](S s, C ctx, const SetDefaultLLMModelRequest& in) { return s.set_default_llm_model(ctx, in.id); });
  // Disabling the current default can fail in the service when no other model can replace it; the
  // map makes that a 400.
  post_bound<SetLLMModelStatusRequest>(
      g, "/SetLLMModelStatus", svc, pool, errs,
      [](S s, C ctx, const SetLLMModelStatusRequest& in) { return s.set_llm_model_status(ctx, in.id, in.status); });
  post_bound<DeleteLLMModelRequest>(g, "/DeleteLLMModel", svc, pool, errs,
                                    [](S s, C ctx, const DeleteLLMModelRequest& in) { return s.delete_llm_model(ctx, in.id); });
  // The only route here that gives post_bound an extra argument, fill_paging. It binds the
  // service's own record directly, as /TestLLMModel does, since neither needs a record of its own
  // in this layer.
  post_bound<llm::ListLLMModelsRequest>(
      g, "/ListLLMModels", svc, pool, errs,
      [](S s, C ctx, const llm::ListLLMModelsRequest& in) { return s.list_llm_models(ctx, in); }, fill_paging);
  post_bound<llm::TestLLMModelRequest>(g, "/TestLLMModel", svc, pool, errs,
                                       [](S s, C ctx, const llm::TestLLMModelRequest& in) { return s.test_llm_model(ctx, in); });
}

}  // namespace malvoss::api::handler
