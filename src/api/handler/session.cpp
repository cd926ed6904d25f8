/*
 * Registers the session routes and turns their JSON bodies into calls on the conversation service.
 * The records at the top describe each body through json_record(), which also carries the names
 * shown in validation texts. register_routes pairs a record with a path, a guard group, the shared
 * error map and a small lambda that makes the service call; some routes add a step that fills in
 * paging defaults or refuses a bad execution mode. The approvals route does this work by hand,
 * because the shape of its payload depends on a type field read first.
 */
#include "api/handler/session.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/auth/identity.hpp"
#include "api/handler/bound.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "types/automation.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
namespace conv = service::conversation;
using response::ErrorMatch;
using C = const platform::Context&;
using S = const conv::SessionService&;

namespace {

// The body records. Each names the record and fields its validation texts print.

template <class Tag>
struct SessionIDRequest {
  std::string session_id;
  static constexpr auto json_record() {
    // Only the printed record name comes from the tag; the field list is shared. Each tag still
    // yields a distinct request type, so a refused body names its own route's record, such as
    // "DeleteSessionRequest".
    return json::record(Tag::kName,
                        json::field("session_id", &SessionIDRequest::session_id, json::required, "SessionID"));
  }
};
struct GetSessionTag {
  static constexpr std::string_view kName = "GetSessionRequest";
};
struct DeleteSessionTag {
  static constexpr std::string_view kName = "DeleteSessionRequest";
};
struct ClearSessionMessagesTag {
  static constexpr std::string_view kName = "ClearSessionMessagesRequest";
};
using GetSessionRequest = SessionIDRequest<GetSessionTag>;
using DeleteSessionRequest = SessionIDRequest<DeleteSessionTag>;
using ClearSessionMessagesRequest = SessionIDRequest<ClearSessionMessagesTag>;

struct DeleteMessageRequest {
  std::uint64_t message_id = 0;
  static constexpr auto json_record() {
    return json::record("DeleteMessageRequest",
                        json::field("message_id", &DeleteMessageRequest::message_id, json::required, "MessageID"));
  }
};

struct GetSessionMessagesRequest {
  std::string session_id;
  // Zero stands for "not given" in both paging fields. The step registered with
  // "/GetSessionMessages" replaces it with page 1 and 20 per page.
  std::int64_t page = 0;
  std::int64_t per_page = 0;
  static constexpr auto json_record() {
    using T = GetSessionMessagesRequest;
    return json::record("GetSessionMessagesRequest",
                        json::field("session_id", &T::session_id, json::required, "SessionID"),
                        json::field("page", &T::page, json::omitempty),
                        json::field("per_page", &T::per_page, json::omitempty));
  }
};

// The contract's create record with its one rule.
struct CreateSessionRequest : conv::CreateSessionRequest {
  // The casts are needed because a pointer to an inherited member keeps the type of the class that
  // declares it: even &T::title would be a pointer into the contract's struct. Casting makes every
  // field name this derived record as its owner. The same pattern serves the other records here
  // that derive from a contract type.
  static constexpr auto json_record() {
    using T = CreateSessionRequest;
    using B = conv::CreateSessionRequest;
    using Str = std::string T::*;
    return json::record(
        "CreateSessionRequest", json::field("session_id", static_cast<Str>(&B::session_id), json::omitempty),
        json::field("type", static_cast<Str>(&B::type), json::required, "Type"),
        json::field("assistant_id", static_cast<Str>(&B::assistant_id), json::omitempty),
        json::field("title", static_cast<Str>(&B::title), json::omitempty),
        json::field("metadata", static_cast<std::optional<types::ObjectMetadata> T::*>(&B::metadata), json::omitempty),
        json::field("expired_at", static_cast<std::optional<platform::TimePoint> T::*>(&B::expired_at),
                    json::omitempty));
  }
};

// The session's id beside the contract's fields, at one level.
struct UpdateSessionRequest : conv::UpdateSessionRequest {
  // Declared here and not in the contract's struct, so the route hands it to the service as a
  // separate argument.
  std::string session_id;
  static constexpr auto json_record() {
    using T = UpdateSessionRequest;
    using B = conv::UpdateSessionRequest;
    return json::record(
        "UpdateSessionRequest", json::field("session_id", &T::session_id, json::required, "SessionID"),
        json::field("title", static_cast<std::optional<std::string> T::*>(&B::title), json::omitempty),
        json::field("metadata", static_cast<std::optional<types::ObjectMetadata> T::*>(&B::metadata), json::omitempty),
        json::field("expired_at", static_cast<std::optional<platform::TimePoint> T::*>(&B::expired_at),
                    json::omitempty));
  }
};

struct AddMessageRequest : conv::AddMessageRequest {
  std::string session_id;
  static constexpr auto json_record() {
    using T = AddMessageRequest;
    using B = conv::AddMessageRequest;
    using Str = std::string T::*;
    using Strs = std::vector<std::string> T::*;
    constexpr unsigned o = json::omitempty;
    return json::record(
        "AddMessageRequest", json::field("session_id", &T::session_id, json::required, "SessionID"),
        json::field("role", static_cast<Str>(&B::role), json::required, "Role"),
        json::field("content", static_cast<Str>(&B::content), json::required, "Content"),
        json::field("execution_mode", static_cast<Str>(&B::execution_mode), o),
        json::field("assistant_ids", static_cast<Strs>(&B::assistant_ids), o),
        json::field("connector_ids", static_cast<Strs>(&B::connector_ids), o),
        json::field("message_type", static_cast<Str>(&B::message_type), o),
        json::field("scene", static_cast<Str>(&B::scene), o),
        json::field("output_format", static_cast<Str>(&B::output_format), o),
        json::field("chunks", static_cast<std::vector<types::MessageChunk> T::*>(&B::chunks), o),
        json::field("attachments", static_cast<std::vector<types::MessageAttachment> T::*>(&B::attachments), o),
        json::field("thinking", static_cast<Str>(&B::thinking), o),
        json::field("metadata", static_cast<std::optional<types::ObjectMetadata> T::*>(&B::metadata), o),
        json::field("usage", static_cast<std::optional<types::MessageUsage> T::*>(&B::usage), o));
  }
};

// Adds no data of its own: the session id already belongs to the contract's struct, and this type
// only supplies the field list and the required rule on that id.
struct CancelSessionRunRequest : conv::CancelSessionRunRequest {
  static constexpr auto json_record() {
    using T = CancelSessionRunRequest;
    using B = conv::CancelSessionRunRequest;
    using Str = std::string T::*;
    constexpr unsigned o = json::omitempty;
    return json::record("CancelSessionRunRequest",
                        json::field("session_id", static_cast<Str>(&B::session_id), json::required, "SessionID"),
                        json::field("run_id", static_cast<Str>(&B::run_id), o),
                        json::field("assistant_id", static_cast<Str>(&B::assistant_id), o),
                        json::field("reason", static_cast<Str>(&B::reason), o));
  }
};

// The outer envelope of the approvals route. The payload stays as raw JSON text until the type is
// known, then is decoded a second time into ApprovalDecideInput or QuestionAnswerInput.
struct InteractionRequest {
  std::string type;
  json::RawJson payload;
  static constexpr auto json_record() {
    using T = InteractionRequest;
    return json::record("interactionRequest", json::field("type", &T::type), json::field("payload", &T::payload));
  }
};

// Payload for type "approval.decide". No field is marked required and the action is not checked in
// this code: it goes to the service as sent, and on success comes back in ApprovalAnswer.
struct ApprovalDecideInput {
  std::string request_id;
  std::string action;
  std::string reason;
  std::string assistant_id;
  static constexpr auto json_record() {
    using T = ApprovalDecideInput;
    return json::record("approvalDecideInput", json::field("request_id", &T::request_id),
                        json::field("action", &T::action), json::field("reason", &T::reason, json::omitempty),
                        json::field("assistant_id", &T::assistant_id));
  }
};

// Payload for type "question.answer". The nested answers list is passed on unchanged, with no
// check here of its length against the questions asked.
struct QuestionAnswerInput {
  std::string request_id;
  std::vector<std::vector<std::string>> answers;
  std::string assistant_id;
  static constexpr auto json_record() {
    using T = QuestionAnswerInput;
    return json::record("questionAnswerInput", json::field("request_id", &T::request_id),
                        json::field("answers", &T::answers), json::field("assistant_id", &T::assistant_id));
  }
};

// Built from the request's own values once the service reports success; nothing in it comes from
// the service.
struct ApprovalAnswer {
  std::string request_id;
  std::string action;
  static constexpr auto json_record() {
    return json::record("approvalAnswer", json::field("request_id", &ApprovalAnswer::request_id),
                        json::field("action", &ApprovalAnswer::action));
  }
};

struct QuestionAnswerAnswer {
  std::string request_id;
  std::string status;
  static constexpr auto json_record() {
    return json::record("questionAnswerAnswer", json::field("request_id", &QuestionAnswerAnswer::request_id),
                        json::field("status", &QuestionAnswerAnswer::status));
  }
};

// The one-of rule of "execution_mode": "" when it holds, else the validation text.
std::string execution_mode_refusal(std::string_view record, std::string_view mode) {
  // The field is optional, so an empty mode passes. The comparison is exact: "plan" is accepted,
  // while "Plan" or " plan" is refused.
  if (mode.empty() || mode == "default" || mode == "plan") return {};
  // For record "AddMessageRequest" and mode "fast" the text starts with "Key:
  // 'AddMessageRequest.ExecutionMode'". The refused value itself does not appear in it.
  return "Key: '" + std::string(record) +
         ".ExecutionMode' Error:Field validation for 'ExecutionMode' failed on the 'oneof' tag";
}

// An approvals-route failure: its text goes to the warning log, the client gets the generic 500.
void interaction_failed(httpd::Request& req, httpd::Response& res, std::string_view what, const platform::Error& err) {
  // This only logs and writes the answer; the calling coroutine must still return afterwards, or
  // it would go on to write a success as well.
  core::logs::warn_contextf(req.context(), "{}: {}", what, err.message());
  response::abort_error(res, 500, response::kCodeInternal, response::kInternalMessage);
}

}  // namespace

// The map is built once, on first use, and lives until the program ends, so routes can share one
// reference to it.
const response::ErrorMap& session_service_errors() {
  static const response::ErrorMap map([] {
    // Order matters, since the first match wins. A wrapped ErrRunDispatchUnavailable whose text
    // also contains "permission denied" answers 503, not 403, because its rule stands earlier.
    std::vector<response::ErrorRule> rules = {
        // Its own words, however wrapped: a 5xx answer carries no detail.
        {ErrorMatch::is(conv::ErrRunDispatchUnavailable), 503, response::kCodeInternal,
         conv::ErrRunDispatchUnavailable.message()},
        {ErrorMatch::is(conv::ErrInvalidNewMessage), 400, response::kCodeBadRequest, {}},
        {ErrorMatch::exact("user not authenticated or org not set"), 401, response::kCodeUnauthorized, {}},
        {ErrorMatch::contains("permission denied"), 403, response::kCodeForbidden, {}}};
    // The whole text must match: "session not found" gives 404, but "session not found: 12" does
    // not match these rules.
    for (const char* t : {"session not found", "message not found", "project not found", "task not found"})
      rules.push_back({ErrorMatch::exact(t), 404, response::kCodeNotFound, {}});
    return rules;
  }());
  return map;
}

SessionHandler::SessionHandler(std::shared_ptr<const conv::SessionService> svc, PermGuards guards,
                               platform::BlockingPool& pool)
    : svc_(std::move(svc)), guards_(std::move(guards)), pool_(&pool) {}

// The service pointer and the pool address are copied into locals so that the approvals handler
// captures those and not this object. The routes therefore keep the service alive themselves,
// while the pool is only borrowed.
void SessionHandler::register_routes(httpd::Group& g) const {
  const auto& errs = session_service_errors();
  auto svc = svc_;
  auto* pool = pool_;
  // The empty prefix leaves paths unchanged; the group exists only to put the session guard in
  // front of its routes.
  auto by_session = g.group("", {guards_.via_session()});

  // Registered on the plain group, as there is no existing session for a guard to check yet.
  post_bound<CreateSessionRequest>(g, "/CreateSession", svc, pool, errs,
                                   [](S s, C ctx, const CreateSessionRequest& in) { return s.create_session(ctx, in); });

  // The session id is in the path here, so a different guard is used. The name given to it must
  // stay the same as the ":session_id" parameter in the route and the name passed to path_value.
  auto approvals = g.group("", {guards_.via_session_path("session_id")});
  approvals.post("/sessions/:session_id/approvals", [svc, pool](httpd::Request& req,
                                                                httpd::Response& res) -> platform::Awaitable<void> {
    // As sent: the guard checked the trimmed form.
    const std::string session_id(req.path_value("session_id"));
    InteractionRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    auto bad = [&res](const platform::Error& e) { response::abort_error(res, 400, response::kCodeBadRequest, e.message()); };
    // Checked before the payload is decoded, so an unknown type is reported as such whatever its
    // payload holds. Type "approval.cancel" answers 400 with "unknown interaction type:
    // approval.cancel".
    if (in.type != "approval.decide" && in.type != "question.answer") {
      response::abort_error(res, 400, response::kCodeBadRequest, "unknown interaction type: " + in.type);
      co_return;
    }
    // After the check above, false can only mean "question.answer". A third type would need both
    // this flag and the branches below changed.
    const bool approval = in.type == "approval.decide";
    ApprovalDecideInput decide;
    QuestionAnswerInput answer;
    // Just one of the two decodes runs; the other struct stays empty and is not read later. A
    // decode failure reaches the client as a 400 with the decoder's own text.
    if (auto st = approval ? json::decode_into(in.payload.text, decide) : json::decode_into(in.payload.text, answer);
        !st) {
      bad(st.error());
      co_return;
    }
    auto id = auth::from_router_context(req.store());
    // A missing caller and an organisation id of zero are treated alike, before any service call.
    // The id used below comes from this identity, as the body has no field for it.
    if (!id.caller || id.caller->org_id == 0) {
      response::abort_error(res, 401, response::kCodeBadRequest, "not authenticated");
      co_return;
    }
    const platform::Context ctx = req.context();
    if (approval) {
      // The request is held by a shared pointer that the closure copies, along with the service
      // and context. The work on the pool thus owns all it uses and does not depend on this
      // coroutine's frame.
      auto r = std::make_shared<conv::SubmitApprovalRequest>();
      r->org_id = id.caller->org_id;
      r->session_id = session_id;
      // Copied, not moved: decide is read again for the answer after the call has finished.
      r->request_id = decide.request_id;
      r->action = decide.action;
      r->reason = decide.reason;
      r->assistant_id = decide.assistant_id;
      auto call = [svc, r, ctx]() { return svc->submit_approval(ctx, *r); };
      auto st = co_await pool->run(ctx, std::move(call));
      if (!st) {
        interaction_failed(req, res, "submit approval failed", st.error());
        co_return;
      }
      response::success(res, ApprovalAnswer{decide.request_id, decide.action});
    } else {
      auto r = std::make_shared<conv::SubmitQuestionAnswerRequest>();
      r->org_id = id.caller->org_id;
      r->session_id = session_id;
      r->request_id = answer.request_id;
      r->answers = answer.answers;
      r->assistant_id = answer.assistant_id;
      auto call = [svc, r, ctx]() { return svc->submit_question_answer(ctx, *r); };
      auto st = co_await pool->run(ctx, std::move(call));
      if (!st) {
        interaction_failed(req, res, "submit question answer failed", st.error());
        co_return;
      }
      // The status is a fixed word, sent only when the service call succeeded.
      response::success(res, QuestionAnswerAnswer{answer.request_id, "answered"});
    }
  });

  post_bound<GetSessionRequest>(by_session, "/GetSession", svc, pool, errs,
                                [](S s, C ctx, const GetSessionRequest& in) { return s.get_session(ctx, in.session_id); });
  post_bound<UpdateSessionRequest>(by_session, "/UpdateSession", svc, pool, errs,
                                   [](S s, C ctx, const UpdateSessionRequest& in) {
                                     return s.update_session(ctx, in.session_id, in);
                                   });
  post_bound<DeleteSessionRequest>(
      by_session, "/DeleteSession", svc, pool, errs,
      [](S s, C ctx, const DeleteSessionRequest& in) { return s.delete_session(ctx, in.session_id); });
  // The answer echoes the normalised paging: the service echoes what it was given.
  post_bound<conv::ListSessionsRequest>(
      g, "/ListSessions", svc, pool, errs,
      [](S s, C ctx, const conv::ListSessionsRequest& in) { return s.list_sessions(ctx, in); },
      [](conv::ListSessionsRequest& in) {
        // fill() works on a separate value, so the normalised offset and limit must be copied
        // back. list_all is only an input to it.
        types::Pagination p{in.offset, in.limit, in.list_all};
        p.fill();
        in.offset = p.offset;
        in.limit = p.limit;
      });
  post_bound<AddMessageRequest>(
      by_session, "/AddMessage", svc, pool, errs,
      [](S s, C ctx, const AddMessageRequest& in) {
        // Narrows the record to the contract's part, leaving out the session id, which is passed
        // beside it.
        return s.add_message(ctx, in.session_id, static_cast<const conv::AddMessageRequest&>(in));
      },
      [](const AddMessageRequest& in) { return execution_mode_refusal("AddMessageRequest", in.execution_mode); });
  post_bound<GetSessionMessagesRequest>(
      by_session, "/GetSessionMessages", svc, pool, errs,
      [](S s, C ctx, const GetSessionMessagesRequest& in) {
        return s.get_session_messages(ctx, in.session_id, in.page, in.per_page);
      },
      [](GetSessionMessagesRequest& in) {
        // Only zero is replaced, each field on its own: page 3 with per_page 0 becomes page 3 with
        // 20 per page.
        if (in.page == 0) in.page = 1;
        if (in.per_page == 0) in.per_page = 20;
      });
  {
    // This body carries a message id and no session id, so access is checked through the message.
    auto by_message = g.group("", {guards_.via_message()});
    post_bound<DeleteMessageRequest>(
        by_message, "/DeleteMessage", svc, pool, errs,
        [](S s, C ctx, const DeleteMessageRequest& in) { return s.delete_message(ctx, in.message_id); });
  }
  post_bound<ClearSessionMessagesRequest>(
      by_session, "/ClearSessionMessages", svc, pool, errs,
      [](S s, C ctx, const ClearSessionMessagesRequest& in) { return s.clear_session_messages(ctx, in.session_id); });
  post_bound<CancelSessionRunRequest>(by_session, "/CancelSessionRun", svc, pool, errs,
                                      [](S s, C ctx, const CancelSessionRunRequest& in) {
                                        return s.cancel_session_run(ctx, in.session_id, in);
                                      });
  {
    auto new_message = g.group("", {guards_.new_message()});
    // The contract's struct is bound directly, with no local record, so the refusal is given the
    // name "NewMessageRequest" by hand.
    post_bound<conv::NewMessageRequest>(
        new_message, "/CreateInitialMessage", svc, pool, errs,
        [](S s, C ctx, const conv::NewMessageRequest& in) { return s.create_initial_message(ctx, in); },
        [](const conv::NewMessageRequest& in) { return execution_mode_refusal("NewMessageRequest", in.execution_mode); });
  }
}

}  // namespace malvoss::api::handler
