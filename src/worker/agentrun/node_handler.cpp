/*
 * Turns the agent runtime's node events into run events and hands them to the run's journal.
 * observe sends a ready plan to the plan publisher and an agent start to the provider-session
 * store; other types go through a chain of comparisons that picks the expected payload record and
 * copies its fields. The resulting body, joined with the event's time, is recorded, and the
 * journal's answer is returned. A plan failure marked as PlanPublishError does not fail the event:
 * it is kept under a mutex, and the caller must ask plan_error for it.
 */
#include "worker/agentrun/node_handler.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace logs = core::logs;
namespace msg = messaging;
using agent::NodeEvent;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// The payload record the event type names, held or referenced; anything else is refused.
template <class P>
Result<const P*> need(const NodeEvent& ev) {
  // A null reference to the right record is refused as well. The pointer leads into the event's
  // payload, so it must not be used after the event is gone.
  if (const P* p = agent::payload_as<P>(ev)) return p;
  return platform::fail(fmt::format("node event {} has payload {}", ev.type, agent::payload_type_name(ev.payload)));
}

std::vector<msg::RuntimeTodoItem> todos_of(const std::vector<agent::RuntimeTodoItem>& items) {
  std::vector<msg::RuntimeTodoItem> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back({i.id, i.title, i.status, i.priority});
  return out;
}

// Names differ between the two sides: multi_select becomes multiple. Options are copied by
// position, label before description.
msg::QuestionRequestPayload question_request_to_messaging(const agent::QuestionAskedPayload& p) {
  msg::QuestionRequestPayload q;
  q.request_id = p.request_id;
  q.session_id = p.session_id;
  q.questions.reserve(p.questions.size());
  for (const auto& item : p.questions) {
    msg::QuestionItem out;
    out.question = item.question;
    out.header = item.header;
    out.options.reserve(item.options.size());
    for (const auto& o : item.options) out.options.push_back({o.label, o.description});
    out.multiple = item.multi_select;
    out.custom = item.custom;
    q.questions.push_back(std::move(out));
  }
  q.tool_call_id = p.tool_call_id;
  q.message_id = p.message_id;
  q.interaction_type = p.interaction_type;
  q.metadata = p.metadata;
  return q;
}

// The shared path of the mapped types: P is the record the event must carry, and fill copies its
// fields into a payload that starts empty. The sequence number and assistant fields are left for
// the journal.
template <class P, class Fill>
Result<std::optional<msg::RunEventBody>> map_as(const NodeEvent& ev, std::string_view run_event, Fill fill) {
  auto p = need<P>(ev);
  if (!p) return platform::fail(p.error());
  std::optional<msg::RunEventBody> body(std::in_place);
  body->event = std::string(run_event);
  fill(**p, body->payload);
  return body;
}

// The run event of a node event; none for the types that map to nothing.
Result<std::optional<msg::RunEventBody>> run_event_body_from_node(const NodeEvent& ev) {
  // Types are compared exactly, case included, so Message.Update maps to nothing. The payload is
  // looked at only after a type matches, so an unmapped type cannot fail on its payload.
  const std::string_view t = ev.type;
  if (t == agent::kEventMessageUpdate) {
    return map_as<agent::MessageUpdatePayload>(ev, msg::kMessageDelta, [](const auto& p, msg::RunEventPayload& out) {
      out.message_id = p.message_id;
      // The role is passed on as it came, even when empty; message end and reasoning events get a
      // fixed assistant instead.
      out.role = p.role;
      out.content = p.content;
    });
  }
  if (t == agent::kEventMessageEnd) {
    return map_as<agent::MessageEndPayload>(ev, msg::kMessageCompleted, [](const auto& p, msg::RunEventPayload& out) {
      out.message_id = p.message_id;
      out.role = "assistant";
      out.content = p.content;
      // Missing usage becomes a record of zeros, so a completed message still carries usage. With
      // 3 input and 4 output tokens and no total given, the total comes out as 7.
      const agent::Usage u = agent::ensure_usage(p.usage);
      out.usage = msg::UsagePayload{u.total_tokens, u.input_tokens, u.output_tokens, u.cache_input_tokens,
                                    u.cache_output_tokens};
    });
  }
  if (t == agent::kEventReasoningUpdate) {
    return map_as<agent::ReasoningUpdatePayload>(ev, msg::kReasoningDelta,
                                                 [](const auto& p, msg::RunEventPayload& out) {
                                                   out.message_id = p.message_id;
                                                   out.role = "assistant";
                                                   out.content = p.content;
                                                 });
  }
  if (t == agent::kEventToolExecutionStart) {
    return map_as<agent::ToolExecutionStartPayload>(
        ev, msg::kToolCallStarted, [](const auto& p, msg::RunEventPayload& out) {
          out.tool_call = msg::ToolCallPayload{p.tool_call_id, p.name, p.arguments};
        });
  }
  if (t == agent::kEventToolExecutionEnd) {
    return map_as<agent::ToolExecutionEndPayload>(
        ev, msg::kToolCallFinished, [](const auto& p, msg::RunEventPayload& out) {
          out.tool_result = msg::ToolCallResultPayload{p.tool_call_id, p.name,     p.result,
                                                       p.error,        p.is_error, p.elapsed_ms};
        });
  }
  if (t == agent::kEventTodoUpdated) {
    return map_as<agent::TodoUpdatedPayload>(ev, msg::kTodoUpdated, [](const auto& p, msg::RunEventPayload& out) {
      out.todos = todos_of(p.items);
    });
  }
  if (t == agent::kEventTodoSnapshot) {
    return map_as<agent::TodoSnapshotPayload>(ev, msg::kTodoSnapshot, [](const auto& p, msg::RunEventPayload& out) {
      out.todos = todos_of(p.items);
    });
  }
  if (t == agent::kEventApprovalRequested) {
    return map_as<agent::ApprovalRequestedPayload>(
        ev, msg::kApprovalRequested, [](const auto& p, msg::RunEventPayload& out) {
          out.approval_request = msg::ApprovalRequestPayload{p.request_id,  p.tool_name, p.tool_call_id,
                                                             p.description, p.arguments, p.metadata};
        });
  }
  if (t == agent::kEventApprovalResolved) {
    return map_as<agent::ApprovalResolvedPayload>(
        ev, msg::kApprovalResolved, [](const auto& p, msg::RunEventPayload& out) {
          out.approval_decision = msg::ApprovalDecisionPayload{p.request_id, p.action, p.reason};
        });
  }
  if (t == agent::kEventQuestionAsked) {
    return map_as<agent::QuestionAskedPayload>(ev, msg::kQuestionAsked, [](const auto& p, msg::RunEventPayload& out) {
      out.question_request = question_request_to_messaging(p);
    });
  }
  if (t == agent::kEventQuestionAnswered) {
    return map_as<agent::QuestionAnsweredPayload>(
        ev, msg::kQuestionAnswered, [](const auto& p, msg::RunEventPayload& out) {
          out.question_answer = msg::QuestionAnswerPayload{p.request_id, p.answers};
        });
  }
  // "tool_execution.update" and every type not named above.
  return std::optional<msg::RunEventBody>{};
}

}  // namespace

Error plan_publish_error(std::string phase, Error cause) {
  // The text is built first because phase is moved away in the next statement. Phase upload with
  // cause status 500 gives "plan publish upload: status 500".
  std::string text = fmt::format("plan publish {}: {}", phase, cause.message());
  // The PlanPublishError payload is what lets handle_plan_ready tell this failure from others.
  return Error::with_payload(std::move(text), PlanPublishError{std::move(phase), cause}, {cause});
}

// Trimming makes a blank provider name count as empty, which handle_agent_start later replaces
// with unknown. The session key is kept as given.
NodeHandler::NodeHandler(std::shared_ptr<Journal> journal, std::shared_ptr<PlanPublisher> plan_publisher,
                         std::shared_ptr<ProviderSessionStore> session_store, std::string provider,
                         std::string session_key)
    : journal_(std::move(journal)),
      plan_publisher_(std::move(plan_publisher)),
      session_store_(std::move(session_store)),
      provider_(platform::trim_space(provider)),
      session_key_(std::move(session_key)) {}

Status NodeHandler::observe(const Context& ctx, const NodeEvent& event) {
  if (event.type == agent::kEventPlanReady) return handle_plan_ready(ctx, event);
  if (event.type == agent::kEventAgentStart) {
    handle_agent_start(ctx, event);
    return {};
  }
  auto body = run_event_body_from_node(event);
  // Checked before the journal, so a payload of the wrong record is an error even when there is no
  // journal.
  if (!body) return platform::fail(body.error());
  if (!*body || !journal_) return {};
  RunEventDraft draft{event.occurred_at, std::move(**body)};
  return journal_->record(ctx, draft);
}

// Returns a copy made under the lock, so it may be called from a thread other than the one
// delivering events.
std::optional<Error> NodeHandler::plan_error() const {
  std::lock_guard lk(mu_);
  return plan_err_;
}

Status NodeHandler::handle_plan_ready(const Context& ctx, const NodeEvent& event) {
  if (!plan_publisher_) return {};
  auto body = plan_publisher_->publish(ctx, event);
  if (!body) {
    const Error& err = body.error();
    // own_as looks at the error itself, not at its causes: the same error wrapped in a further
    // message does not match and is returned as a failure below.
    if (err.own_as<PlanPublishError>() != nullptr) {
      {
        std::lock_guard lk(mu_);
        plan_err_ = err;
      }
      logs::warn_contextf(ctx, "[plan] publish captured for business finalization: {}", err.message());
      return {};
    }
    return platform::fail(platform::wrap(err, "plan publisher"));
  }
  // An empty body means the publisher had nothing to report, which counts as success.
  if (!*body || !journal_) return {};
  RunEventDraft draft{event.occurred_at, std::move(**body)};
  return journal_->record(ctx, draft);
}

// Returns nothing because no outcome here fails the event: a wrong payload, a blank id and a
// failed store are passed over, the last with a warning.
void NodeHandler::handle_agent_start(const Context& ctx, const NodeEvent& event) {
  if (!session_store_) return;
  const auto* p = agent::payload_as<agent::AgentStartedPayload>(event);
  // Trimming serves just the blank test; the id is stored as it came, so " p1" keeps its space.
  if (p == nullptr || platform::trim_space(p->provider_session_id).empty()) return;
  ProviderSessionBinding binding;
  // Without a session key the event's execution id takes its place, for example run_42.
  binding.internal_session_id = session_key_.empty() ? event.execution_id : session_key_;
  binding.provider = provider_.empty() ? "unknown" : provider_;
  binding.provider_session_id = p->provider_session_id;
  binding.status = kProviderSessionActive;
  if (auto st = session_store_->upsert_provider_session(ctx, binding); !st) {
    logs::warn_contextf(ctx, "Upsert provider session failed: provider={} session={} error={}", binding.provider,
                        binding.internal_session_id, st.error().message());
  }
}

}  // namespace malvoss::worker::agentrun
