/*
 * Takes a feedback post from JSON to the service: the route binds the body, takes the caller's ids
 * from the request context, builds a trimmed service request and hands the submit to call_service,
 * which runs it on the blocking pool. Failures are turned into answers by the table in
 * feedback_service_errors. The route's lambda holds its own copies of the service pointer and the
 * pool pointer, so it does not depend on the handler object that registered it.
 */
#include "api/handler/feedback.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/auth/identity.hpp"
#include "api/handler/call.hpp"
#include "api/response/bind.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace fb = service::feedback;
namespace json = platform::json;
using platform::Awaitable;
using response::ErrorMatch;

namespace {

// What a client may send. It has no org_id or uin, so those can only come from the signed-in
// caller and a body cannot claim another one.
struct SubmitFeedbackBody {
  std::string type;
  std::string content;
  std::vector<std::string> attachment_ids;
  fb::SubmitFeedbackClientInfo client;
  static constexpr auto json_record() {
    using T = SubmitFeedbackBody;
    return json::record("submitFeedbackRequest", json::field("type", &T::type), json::field("content", &T::content),
                        json::field("attachment_ids", &T::attachment_ids), json::field("client", &T::client));
  }
};

}  // namespace

// Rows with an empty message answer the error's own text. An empty prefix begins every text, so
// the last row takes whatever the rows by identity leave. The table is built on the first call and
// lives until the program ends, so the reference stays valid.
const response::ErrorMap& feedback_service_errors() {
  static const response::ErrorMap kMap{{
      {ErrorMatch::is(fb::ErrFeedbackNotConfigured), 503, response::kCodeInternal, "feedback service unavailable"},
      {ErrorMatch::is(fb::ErrFeedbackNotAuthenticated), 401, response::kCodeBadRequest, ""},
      {ErrorMatch::is(fb::ErrFeedbackTypeRequired), 400, response::kCodeBadRequest, ""},
      {ErrorMatch::is(fb::ErrFeedbackContentRequired), 400, response::kCodeBadRequest, ""},
      {ErrorMatch::is(fb::ErrFeedbackInvalidType), 400, response::kCodeBadRequest, ""},
      {ErrorMatch::is(fb::ErrFeedbackTooManyFiles), 400, response::kCodeBadRequest, ""},
      {ErrorMatch::is(fb::ErrFeedbackAttachmentMissing), 400, response::kCodeBadRequest, ""},
      {ErrorMatch::is(fb::ErrFeedbackContentTooLong), 400, response::kCodeBadRequest,
       "feedback content exceeds " + std::to_string(fb::kFeedbackMaxContentRunes) + " characters"},
      {ErrorMatch::is(fb::ErrFeedbackFeishuPermission), 502, response::kCodeInternal,
       fb::ErrFeedbackFeishuPermission.message()},
      {ErrorMatch::prefix(""), 502, response::kCodeInternal, "submit feedback failed"},
  }};
  return kMap;
}

// The pool is borrowed as a bare pointer and must outlive the routes; the service is shared.
FeedbackHandler::FeedbackHandler(std::shared_ptr<fb::FeedbackService> service, platform::BlockingPool& pool)
    : service_(std::move(service)), pool_(&pool) {}

void FeedbackHandler::register_routes(httpd::Group& v1) const {
  auto svc = service_;
  platform::BlockingPool* pool = pool_;
  v1.post("/SubmitFeedback", [svc, pool](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    auto body = std::make_shared<SubmitFeedbackBody>();
    // On false, bind_json has already answered, so the handler must not write a second answer.
    if (!co_await response::bind_json(req, res, *body)) co_return;
    const auto caller = auth::from_context(req.context()).caller;
    // An id of zero counts as not signed in. The check follows the binding, so a malformed body is
    // refused as such even without a token.
    if (!caller || caller->org_id == 0 || caller->uin == 0) {
      response::abort_error(res, 401, response::kCodeBadRequest, "not authenticated");
      co_return;
    }
    // Shared, so that the operation below stays copyable and the request lives as long as the work
    // on the pool.
    auto sub = std::make_shared<fb::SubmitFeedbackRequest>();
    sub->org_id = caller->org_id;
    sub->uin = caller->uin;
    // Only the blanks around the text go: " problem " becomes "problem", but letter case is left
    // for the service to judge.
    sub->type = std::string(platform::trim_space(body->type));
    sub->content = std::string(platform::trim_space(body->content));
    sub->attachment_ids = std::move(body->attachment_ids);
    sub->client.platform = std::string(platform::trim_space(body->client.platform));
    sub->client.version = std::string(platform::trim_space(body->client.version));
    auto op = [svc, sub](const platform::Context& ctx) { return svc->submit_feedback(ctx, *sub); };
    co_await call_service(req, res, *pool, feedback_service_errors(), std::move(op));
  });
}

void register_feedback_routes(httpd::Group& v1, std::shared_ptr<fb::FeedbackService> service,
                              platform::BlockingPool& pool) {
  // Without a service the path is not registered at all, so it answers 404 instead of a feedback
  // error.
  if (!service) return;
  FeedbackHandler(std::move(service), pool).register_routes(v1);
}

}  // namespace malvoss::api::handler
