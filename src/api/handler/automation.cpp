/*
 * Serves the automation routes, which all run through post_automation: bind the body, read the
 * target user from a header into the request context, then make one service call on the pool. The
 * order decides which error a client sees, as a bad body is answered before the header is looked
 * at. Failures of the service go through automation_service_errors, while a bad header is answered
 * directly with 400. The service object is shared by the routes and is used only through const
 * methods.
 */
#include "api/handler/automation.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/handler/call.hpp"
#include "api/response/bind.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "service/automation/schedule.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
namespace am = service::automation;
using response::ErrorMatch;
using C = const platform::Context&;
using S = const am::AutomationService&;

namespace {

// The bodies that carry only a public id, each under its own name (binding texts name it).
template <const char* Name>
struct PublicIDRequest {
  std::string public_id;
  static constexpr auto json_record() {
    return json::record(Name, json::field("public_id", &PublicIDRequest::public_id, json::required, "PublicID"));
  }
};
// A string literal can't be a template argument, so each name is an array with static storage
// whose address can be one. Separate arrays also make the four aliases distinct types.
constexpr char kGetAutomationRequest[] = "GetAutomationRequest";
constexpr char kDeleteAutomationRequest[] = "DeleteAutomationRequest";
constexpr char kRunAutomationNowRequest[] = "RunAutomationNowRequest";
constexpr char kGetAutomationExecutionRequest[] = "GetAutomationExecutionRequest";
using GetAutomationRequest = PublicIDRequest<kGetAutomationRequest>;
using DeleteAutomationRequest = PublicIDRequest<kDeleteAutomationRequest>;
using RunAutomationNowRequest = PublicIDRequest<kRunAutomationNowRequest>;
using GetAutomationExecutionRequest = PublicIDRequest<kGetAutomationExecutionRequest>;

// The automation's id beside the update's keys, at one level.
struct AutomationUpdateRequestBody : am::UpdateAutomationRequest {
  std::string public_id;
  static constexpr auto json_record() {
    using T = AutomationUpdateRequestBody;
    using B = am::UpdateAutomationRequest;
    using OStr = std::optional<std::string> T::*;
    // The members are named through B, the base that declares them, and cast to pointers into T so
    // that they fit beside public_id. name is a plain string; the other inherited fields are
    // optionals and can be left unset.
    return json::record(
        "automationUpdateRequestBody", json::field("public_id", &T::public_id, json::required, "PublicID"),
        json::field("name", static_cast<std::string T::*>(&B::name)),
        json::field("instruction", static_cast<OStr>(&B::instruction)),
        json::field("enabled", static_cast<std::optional<bool> T::*>(&B::enabled)),
        json::field("schedule_mode", static_cast<OStr>(&B::schedule_mode)),
        json::field("schedule",
                    static_cast<std::optional<api::response::AutomationScheduleInput> T::*>(&B::schedule)),
        json::field("timezone", static_cast<OStr>(&B::timezone)),
        json::field("project_public_id", static_cast<OStr>(&B::project_public_id)));
  }
};

// Bind a fresh `In`, then the target user, then one service call with both.
template <class In, class Op>
void post_automation(httpd::Group& g, std::string_view path, std::shared_ptr<const am::AutomationService> svc,
                     platform::BlockingPool* pool, Op op) {
  // The handler captures the service, pool and operation by value, as it runs long after
  // post_automation has returned. The pool is only a pointer and must outlive the route.
  g.post(path, [svc, pool, op](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    In in;
    // On failure nothing is written to res here; the answer is left to bind_json.
    if (!co_await response::bind_json(req, res, in)) co_return;
    auto ctx = automation_request_context(req.context(), req.header(kTargetUserHeader));
    if (!ctx) {
      response::abort_error(res, 400, response::kCodeBadRequest, ctx.error().message());
      co_return;
    }
    // call_service receives req and not ctx, so the context with the target user must be stored
    // first. Without this step the service would run without the user named in the header.
    req.set_context(std::move(*ctx));
    // Held by pointer: g++ 12 copies an init-captured coroutine local bitwise.
    auto held = std::make_shared<const In>(std::move(in));
    // The call owns a share of both the service and the bound input, so what op refers to stays
    // valid while it runs on the pool. in has been moved from by now and must not be read again.
    auto call = [svc, op, held](C c) { return op(*svc, c, *held); };
    co_await call_service(req, res, *pool, automation_service_errors(), std::move(call));
  });
}

}  // namespace

// Built once, on first use, by a lambda run on the spot, since the rules are gathered in loops.
// Only ErrTargetUserRequired is matched by identity; the other rules compare whole texts, so a
// wrapped error misses them.
const response::ErrorMap& automation_service_errors() {
  static const response::ErrorMap map([] {
    // The 401 rule, like the one for "public_id is required" below, matches a literal instead of a
    // named error. If the service words such a message differently, the rule silently stops
    // applying.
    std::vector<response::ErrorRule> rules = {
        {ErrorMatch::is(am::ErrTargetUserRequired), 400, response::kCodeBadRequest, {}},
        {ErrorMatch::exact("user not authenticated or org not set"), 401, response::kCodeUnauthorized, {}}};
    for (const auto* e : {&am::ErrAutomationForbidden, &am::ErrLinkProjectForbidden})
      rules.push_back({ErrorMatch::exact(e->message()), 403, response::kCodeForbidden, {}});
    for (const auto* e : {&am::ErrAutomationNotFound, &am::ErrExecutionNotFound, &am::ErrLinkProjectNotFound})
      rules.push_back({ErrorMatch::exact(e->message()), 404, response::kCodeNotFound, {}});
    rules.push_back({ErrorMatch::exact("public_id is required"), 400, response::kCodeBadRequest, {}});
    // Covers more than malformed input: an unavailable project and a missing default assistant
    // also answer 400, whereas a project that is not found answers 404 above.
    for (const auto* e : {&am::ErrInvalidAutomationName, &am::ErrInvalidAutomationInstruction,
                          &am::ErrInvalidAutomationSchedule, &am::ErrInvalidAutomationTimezone,
                          &am::ErrLinkProjectUnavailable, &am::ErrNoDefaultAssistant})
      rules.push_back({ErrorMatch::exact(e->message()), 400, response::kCodeBadRequest, {}});
    // Both are clashes with current state rather than faults in the body, hence 409.
    for (const auto* e : {&am::ErrRunInProgress, &am::ErrProjectChangeConflict})
      rules.push_back({ErrorMatch::exact(e->message()), 409, response::kCodeConflict, {}});
    return rules;
  }());
  return map;
}

// Returns the context to use for the service call. A header of " 42 " is trimmed and stores 42
// under kAutomationTargetUserIDKey, a blank one returns ctx unchanged, and "abc" or "0" fails with
// kBadTargetUserMessage.
platform::Result<platform::Context> automation_request_context(const platform::Context& ctx,
                                                               std::string_view header) {
  const auto text = platform::trim_space(header);
  if (text.empty()) return ctx;
  auto uin = platform::parse_uint(text, 10);
  // Zero parses without error, so it needs its own test to be refused as a user id.
  if (!uin || *uin == 0) return platform::fail(std::string(kBadTargetUserMessage));
  // ctx itself is not modified; the caller has to put the returned context to use. The service
  // must read the value under this same key.
  return platform::with_value(ctx, am::kAutomationTargetUserIDKey, *uin);
}

AutomationHandler::AutomationHandler(std::shared_ptr<const am::AutomationService> svc, platform::BlockingPool& pool)
    : svc_(std::move(svc)), pool_(&pool) {}

// Each post_automation call takes its own copy of the shared pointer, so the service lives as long
// as a registered route does, even if this handler is gone.
void AutomationHandler::register_routes(httpd::Group& g) const {
  auto svc = svc_;
  auto* pool = pool_;
  post_automation<am::CreateAutomationRequest>(
      g, "/CreateAutomation", svc, pool,
      [](S s, C ctx, const am::CreateAutomationRequest& in) { return s.create_automation(ctx, in); });
  post_automation<GetAutomationRequest>(
      g, "/GetAutomation", svc, pool,
      [](S s, C ctx, const GetAutomationRequest& in) { return s.get_automation(ctx, in.public_id); });
  post_automation<AutomationUpdateRequestBody>(
      g, "/UpdateAutomation", svc, pool, [](S s, C ctx, const AutomationUpdateRequestBody& in) {
        // The cast hands over only the update part; the id travels as its own argument.
        return s.update_automation(ctx, in.public_id, static_cast<const am::UpdateAutomationRequest&>(in));
      });
  post_automation<DeleteAutomationRequest>(
      g, "/DeleteAutomation", svc, pool,
      [](S s, C ctx, const DeleteAutomationRequest& in) { return s.delete_automation(ctx, in.public_id); });
  // The list routes pass the bound request on whole and, unlike those in account.cpp, give no
  // fill_paging, so paging values reach the service just as they were bound.
  post_automation<am::ListAutomationsRequest>(
      g, "/ListAutomations", svc, pool,
      [](S s, C ctx, const am::ListAutomationsRequest& in) { return s.list_automations(ctx, in); });
  post_automation<RunAutomationNowRequest>(
      g, "/RunAutomationNow", svc, pool,
      [](S s, C ctx, const RunAutomationNowRequest& in) { return s.run_automation_now(ctx, in.public_id); });
  post_automation<am::ListAutomationExecutionsRequest>(
      g, "/ListAutomationExecutions", svc, pool,
      [](S s, C ctx, const am::ListAutomationExecutionsRequest& in) { return s.list_automation_executions(ctx, in); });
  post_automation<GetAutomationExecutionRequest>(
      g, "/GetAutomationExecution", svc, pool, [](S s, C ctx, const GetAutomationExecutionRequest& in) {
        return s.get_automation_execution(ctx, in.public_id);
      });
}

}  // namespace malvoss::api::handler
