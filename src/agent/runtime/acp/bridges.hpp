// The permission and question bridges: they carry the agent's permission requests and question
// forms to the person behind the run as "approval.requested" / "question.asked" events, and the
// person's answer back (WriteDecision / WriteAnswer, with the event's request id).
//
// Each waiting request has its own one-slot channel, so a writer never blocks; the bridge's
// mutex guards only its maps and is never held while emitting or waiting. A request whose
// handling ended (answered, context ended, emit failed) is forgotten: a later answer for it
// fails with ErrUnknownRequestID.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/acp/protocol.hpp"
#include "platform/async/chan.hpp"

namespace malvoss::agent::runtime::acp {

struct Stats;

using EmitFn = std::function<Status(NodeEvent)>;

class PermissionBridge final : public ApprovalResponder {
 public:
  PermissionBridge(std::string session_id, EmitFn emit);

  // An "always" rule for the request's key answers at once; otherwise an "approval.requested"
  // event and a wait for the decision or the end of `ctx` ("cancelled").
  Result<RequestPermissionResponse> handle_permission(const Context& ctx, const RequestPermissionRequest& req);
  Status write_decision(const std::string& request_id, const std::string& action) override;
  std::size_t pending() const;

 private:
  struct Pending {
    platform::Chan<ApprovalDecision> decisions{1};
    std::string key;
  };

  std::string session_id_;
  EmitFn emit_;
  std::int64_t nonce_;
  std::atomic<std::uint64_t> seq_{0};
  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_;
  std::set<std::string> always_;
};

class FormBridge final : public QuestionResponder {
 public:
  FormBridge(std::string session_id, std::shared_ptr<Stats> stats, EmitFn emit);

  // A question form becomes a "question.asked" event and waits for the answers ("accept") or
  // the end of `ctx` ("cancel"); URL requests and other forms are declined.
  Result<CreateElicitationResponse> handle_form(const Context& ctx, const CreateElicitationRequest& req);
  Status write_answer(const std::string& request_id, const std::vector<std::vector<std::string>>& answers) override;
  std::size_t pending() const;

  // The question tool call expected to produce the next forms (trimmed); cleared by
  // resolve_question_tool_call with the same id.
  void set_pending_question_tool_call(std::string_view tool_call_id);
  void resolve_question_tool_call(std::string_view tool_call_id);

 private:
  CreateElicitationResponse decline();

  std::string session_id_;
  std::shared_ptr<Stats> stats_;
  EmitFn emit_;
  std::int64_t nonce_;
  std::atomic<std::uint64_t> seq_{0};
  mutable std::mutex mu_;
  std::map<std::string, platform::Chan<QuestionAnswer>> pending_;
  std::string pending_question_tool_call_;
};

// ---- Pieces, exposed for their tests ----

// kind (trimmed, lower-cased), NUL, resource (path, command or cmd, title); "" when either is
// empty.
std::string permission_key(const ToolCallUpdate& call);
ApprovalRequestedPayload permission_payload(const std::string& request_id, const ToolCallUpdate& call);
// "approve" and "always" select the allow_once option (fallback id "once"), anything else the
// reject_once one (fallback "reject"); neither: "cancelled".
RequestPermissionResponse permission_response(std::string_view action, const std::vector<PermissionOption>& options);
std::string normalize_action(std::string_view action);

struct QuestionSlot {
  std::string key;
  QuestionItem item;
};
// The q<N> properties of the form in index order, with their questions.
std::vector<QuestionSlot> question_slots(const CreateElicitationRequest& req);
// "^q(\d+)(_custom)?$"
bool is_question_key(std::string_view key);
// The answer content for the slots.
std::map<std::string, json::RawJson> accept_elicitation(const std::vector<QuestionSlot>& slots,
                                                        const std::vector<std::vector<std::string>>& answers);

}  // namespace malvoss::agent::runtime::acp
