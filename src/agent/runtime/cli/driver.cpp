#include "agent/runtime/cli/driver.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "agent/runtime/todo/todo.hpp"
#include "core/logs/logs.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::cli {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

// Puts the cause into the text and also keeps it as a nested error, so the original error is not
// reduced to a string. A cause "closed" for type "x" reads "emit x: closed".
Error wrap_emit(std::string_view type, const Error& cause) {
  return Error::with_causes(fmt::format("emit {}: {}", type, cause.message()), {cause});
}

// Stamps the run's ids on every event and hands it to the run's observer.
class Emitter final : public NodeObserver {
 public:
  Emitter(NodeObserver* observer, const std::string& execution_id, const std::string& trace_id)
      : observer_(observer), execution_id_(execution_id), trace_id_(trace_id) {}

  // For the tracker's events.
  Status observe(const Context& ctx, const NodeEvent& event) override {
    if (observer_ == nullptr) return {};
    // The event is const here while emit stamps its ids in place, so a copy is needed. The null
    // check above avoids that copy when nobody is listening.
    NodeEvent copy = event;
    return emit(ctx, copy);
  }

  Status emit(const Context& ctx, NodeEvent& event) {
    // Without an observer emitting succeeds and does nothing, so a run still proceeds to its
    // result.
    if (observer_ == nullptr) return {};
    event.execution_id = execution_id_;
    event.trace_id = trace_id_;
    auto s = observer_->observe(ctx, event);
    if (!s) return fail(wrap_emit(event.type, s.error()));
    return {};
  }

 private:
  NodeObserver* observer_;
  // Both ids are references, not copies: the strings must outlive the Emitter. consume_events
  // meets this because they are its caller's arguments.
  const std::string& execution_id_;
  const std::string& trace_id_;
};

// Streamed text and the end of a message get the mapper's id for the program's (the current
// one when the program sent none). A payload of another record type is replaced by an empty one
// under the current id.
void normalize_message_id(NodeEvent& ev, MessageIDMapper& ids) {
  // Only the two update types get a substitute payload; a message end that holds another record
  // type passes through unchanged.
  if (ev.type == kEventMessageUpdate) {
    if (auto* p = std::get_if<MessageUpdatePayload>(&ev.payload)) {
      p->message_id = ids.for_provider(p->message_id);
    } else {
      ev.payload = MessageUpdatePayload{ids.current_or_new(), "assistant", ""};
    }
  } else if (ev.type == kEventMessageEnd) {
    // The end of a message keeps the id its updates carried; the programs send it without one.
    if (auto* p = std::get_if<MessageEndPayload>(&ev.payload)) p->message_id = ids.for_provider(p->message_id);
  } else if (ev.type == kEventReasoningUpdate) {
    if (auto* p = std::get_if<ReasoningUpdatePayload>(&ev.payload)) {
      p->message_id = ids.for_provider(p->message_id);
    } else {
      ev.payload = ReasoningUpdatePayload{ids.current_or_new(), ""};
    }
  }
}

// Gives an empty string when the metadata has no "engine" entry.
std::string engine_of(const NodeEventMetadata& metadata) {
  auto it = metadata.find("engine");
  return it == metadata.end() ? std::string() : it->second;
}

// Carries one question to the handler and its answer back to the program, then emits the answered
// event. The call is synchronous, so consume_events reads no further event until the handler
// returns. A missing handler, a missing responder or a payload of another type skips the exchange
// and lets the run go on.
Status exchange_question(const Context& ctx, Emitter& emit, const NodeEvent& ev, const Invocation& inv,
                         InteractionHandler* handler) {
  if (!inv.questions) logs::warn_contextf(ctx, "question request dropped: no QuestionResponder");
  if (handler == nullptr || !inv.questions) return {};
  const auto* p = payload_as<QuestionAskedPayload>(ev);
  if (p == nullptr) {
    logs::warn_contextf(ctx, "question request payload type mismatch");
    return {};
  }
  QuestionRequest req;
  req.request_id = p->request_id;
  req.tool_call_id = p->tool_call_id;
  req.session_key = p->session_id;
  req.questions = p->questions;
  if (!p->questions.empty()) {
    const auto& first = p->questions.front();
    // The first question stands for the whole request. With header "Database" and question "Which
    // one?" the description is "Database"; with an empty header it is "Which one?".
    req.description = first.header.empty() ? first.question : first.header;
  }
  req.runtime = engine_of(p->metadata);

  auto answer = handler->request_answer(ctx, req);
  // A handler error is returned rather than skipped, which makes consume_events stop reading and
  // ends the run.
  if (!answer) {
    logs::warn_contextf(ctx, "question handler error, terminating run: {}", answer.error().message());
    return fail(answer.error());
  }
  // The answers must be written before they are moved into the payload below. A failed write is
  // only logged, and the answered event still goes out.
  if (auto s = inv.questions->write_answer(p->request_id, answer->answers); !s) {
    logs::warn_contextf(ctx, "write question answer: {}", s.error().message());
  }
  NodeEvent answered;
  answered.type = std::string(kEventQuestionAnswered);
  answered.payload = QuestionAnsweredPayload{p->request_id, std::move(answer->answers)};
  return emit.emit(ctx, answered);
}

// Follows the same course as exchange_question, with the decision going through the invocation's
// responder: ask the handler, write the action to the program, emit the resolved event.
Status exchange_approval(const Context& ctx, Emitter& emit, const NodeEvent& ev, const Invocation& inv,
                         InteractionHandler* handler) {
  if (!inv.responder) {
    logs::warn_contextf(ctx, "approval request dropped: no Responder (PermissionMode may need to be on-request/auto)");
  }
  if (handler == nullptr || !inv.responder) return {};
  const auto* p = payload_as<ApprovalRequestedPayload>(ev);
  if (p == nullptr) {
    logs::warn_contextf(ctx, "approval request payload type mismatch");
    return {};
  }
  ApprovalRequest req;
  req.request_id = p->request_id;
  req.tool_call_id = p->tool_call_id;
  req.tool_name = p->tool_name;
  req.arguments = p->arguments;
  req.description = p->description;
  req.runtime = engine_of(p->metadata);

  auto decision = handler->request_approval(ctx, req);
  if (!decision) {
    logs::warn_contextf(ctx, "approval handler error, terminating run: {}", decision.error().message());
    return fail(decision.error());
  }
  // Only the action goes to the program; the reason appears just in the resolved event. The action
  // is moved into that event afterwards, so the write has to come first.
  if (auto s = inv.responder->write_decision(p->request_id, decision->action); !s) {
    logs::warn_contextf(ctx, "write approval decision to stdin: {}", s.error().message());
  }
  NodeEvent resolved;
  resolved.type = std::string(kEventApprovalResolved);
  resolved.payload = ApprovalResolvedPayload{p->request_id, std::move(decision->action), std::move(decision->reason)};
  return emit.emit(ctx, resolved);
}

}  // namespace

// Remembers a UUID per trimmed id and makes it current again on every lookup. For the ids "a",
// "b", "", "a" the results are U1, U2, U2, U1: the blank one follows "b", and the last call
// switches back.
std::string MessageIDMapper::for_provider(std::string_view provider_id) {
  const auto id = trim_space(provider_id);
  if (id.empty()) return current_or_new();
  auto it = ids_.find(std::string(id));
  if (it == ids_.end()) it = ids_.emplace(std::string(id), platform::crypto::uuid_v4()).first;
  current_ = it->second;
  return current_;
}

// A UUID made here is not tied to any program id. If a blank id yields U1 first and "m1" arrives
// next, "m1" gets a new U2.
std::string MessageIDMapper::current_or_new() {
  if (current_.empty()) current_ = platform::crypto::uuid_v4();
  return current_;
}

// Known program ids keep their UUIDs; only blank ids that follow are affected.
std::string MessageIDMapper::start_new() {
  current_ = platform::crypto::uuid_v4();
  return current_;
}

std::vector<MCPServerConfig> merge_mcp_servers(const std::vector<MCPServerConfig>& runtime_servers,
                                               const std::vector<MCPServerConfig>& request_servers) {
  std::vector<MCPServerConfig> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&runtime_servers, &request_servers}) {
    for (const auto& s : *list) {
      std::string key = platform::to_lower(trim_space(s.name));
      // The lower-cased key serves only for comparison, and the output keeps the name's own case.
      // Runtime server " Git " with request servers "git", "Web" and "" gives "Git", "Web".
      if (key.empty() || !seen.insert(std::move(key)).second) continue;
      MCPServerConfig copy = s;
      copy.name = std::string(trim_space(s.name));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

std::string task_runtime_root(std::string_view task_dir, std::string_view work_dir) {
  const auto task = trim_space(task_dir);
  return std::string(task.empty() ? trim_space(work_dir) : task);
}

Result<Driver> new_driver(std::string_view name, std::shared_ptr<Invoker> invoker,
                          const RuntimeAdapterOptions& options) {
  const auto trimmed = trim_space(name);
  if (trimmed.empty()) return fail("runtime name is required");
  // The name is checked first because this message quotes it.
  if (!invoker) return fail(fmt::format("runtime {} invoker is nil", platform::go_quote(trimmed)));
  Driver d;
  d.name_ = std::string(trimmed);
  d.invoker_ = std::move(invoker);
  d.handler_ = options.interaction_handler;
  d.mcp_servers_ = options.mcp_servers;
  return d;
}

Result<ExecutionResult> Driver::run_invocation(const Context& ctx, const ExecutionRequest& request,
                                               NodeObserver* observer) const {
  if (!invoker_) return fail("external CLI runtime is not initialized");
  // Trimming is only for this test; the id is passed on exactly as given.
  if (trim_space(request.execution_id).empty()) return fail("execution id is required");

  // Cancelled on every return: an invocation whose events are no longer read must not keep
  // its readers blocked on a full queue and its program running until the caller's context ends.
  auto [run_ctx, cancel] = platform::with_cancel(ctx);
  struct CancelOnReturn {
    platform::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};

  const std::string work_dir(trim_space(request.filesystem.work_dir));
  // Runs before invoke and gets the same trimmed directory the request will carry, so a failed
  // set-up means the program is not started.
  if (auto s = invoker_->prepare(run_ctx, work_dir); !s) return fail(s.error());

  InvocationRequest inv_req;
  inv_req.execution_id = request.execution_id;
  inv_req.execution_mode = request.mode;
  inv_req.session_id = request.provider_session.id;
  inv_req.resume = request.provider_session.resume;
  inv_req.work_dir = work_dir;
  inv_req.task_dir = request.filesystem.task_dir;
  inv_req.skill_dir = request.filesystem.skill_dir;
  inv_req.upload_rel_dir = request.filesystem.upload_rel_dir;
  inv_req.system_prompt = std::string(trim_space(request.system_prompt));
  // Unlike the system prompt, the prompt keeps its surrounding whitespace.
  inv_req.prompt = request.prompt;
  inv_req.messages = request.messages;
  inv_req.attachments = request.attachments;
  inv_req.tools = request.tools;
  inv_req.allowed_tools = request.policy.allowed_tools;
  inv_req.trace_id = request.trace_id;
  inv_req.session_key = request.session_key;
  inv_req.model = request.model;
  inv_req.extra_env = request.extra_env;
  inv_req.permission_mode = request.policy.permission_mode;
  inv_req.approval_handler = handler_;
  inv_req.mcp_servers = merge_mcp_servers(mcp_servers_, request.mcp_servers);

  auto inv = invoker_->invoke(run_ctx, std::move(inv_req));
  if (!inv) return fail(inv.error());
  if (inv->process) logs::info_contextf(ctx, "External runtime {} started with pid {}", name_, inv->process->pid());

  // One handler serves both approvals and questions. Raw pointers are enough, since handler_ keeps
  // its share for the whole call.
  auto got = consume_events(run_ctx, observer, *inv, request.execution_id, request.trace_id, handler_.get(),
                            handler_.get());
  if (!got) return fail(got.error());

  ExecutionResult result;
  result.message = std::string(trim_space(got->message));
  result.usage = ensure_usage(got->usage);
  const auto requested = trim_space(request.provider_session.id);
  // A conversation id given in the request wins over the one the program reported. Requested "s1"
  // and reported "s2" gives "s1"; a blank request gives "s2".
  result.provider_conversation_id =
      std::string(requested.empty() ? trim_space(got->provider_session_id) : requested);
  return result;
}

Result<InvocationResult> consume_events(const Context& ctx, NodeObserver* observer, const Invocation& invocation,
                                        const std::string& execution_id, const std::string& trace_id,
                                        InteractionHandler* approval_handler, InteractionHandler* question_handler) {
  if (!invocation.events) return fail("invocation event stream is required");
  MessageIDMapper ids;
  Emitter emit(observer, execution_id, trace_id);
  // The tracker holds a pointer to emit, so emit must be declared before it and be destroyed after
  // it.
  todo::Tracker tracker(execution_id, &emit);
  std::string observed_session;

  // The invoker closes the stream when the context ends; reading does not watch the context.
  const auto& events = *invocation.events;
  // With this context a cancelled ctx does not cut the loop short; it ends when recv fails or when
  // handling an event does.
  const Context never = Context::background();
  while (true) {
    auto next = events.recv(never);
    if (!next) break;
    NodeEvent& ev = *next;
    // Done for every event before routing, so the mapper's current id follows the order of the
    // stream.
    normalize_message_id(ev, ids);
    ev.execution_id = execution_id;
    ev.trace_id = trace_id;

    // A view into ev.type, so the type must stay unchanged for the rest of this pass. Types
    // matched by no branch below are dropped.
    const std::string_view type = ev.type;
    if (type == kEventMessageUpdate || type == kEventMessageEnd || type == kEventReasoningUpdate ||
        type == kEventToolExecutionStart || type == kEventToolExecutionEnd || type == kEventPlanReady ||
        type == kEventQuestionAnswered || type == kEventApprovalResolved) {
      if (auto s = emit.emit(ctx, ev); !s) return fail(s.error());
    } else if (type == kEventAgentStart) {
      if (const auto* p = payload_as<AgentStartedPayload>(ev)) {
        const auto id = trim_space(p->provider_session_id);
        // The last non-blank id wins and serves as the fallback when the result has none.
        if (!id.empty()) observed_session = std::string(id);
      }
      if (auto s = emit.emit(ctx, ev); !s) return fail(s.error());
    } else if (type == kEventTodoUpdated || type == kEventTodoSnapshot) {
      Status s;
      // Event type and payload type must agree; an update event with a snapshot payload is
      // dropped. The event itself is not emitted here, since its items move into the tracker,
      // which has the Emitter as its observer.
      if (auto* u = std::get_if<TodoUpdatedPayload>(&ev.payload); u && type == kEventTodoUpdated) {
        s = tracker.update(ctx, std::move(u->items), true);
      } else if (auto* sn = std::get_if<TodoSnapshotPayload>(&ev.payload); sn && type == kEventTodoSnapshot) {
        s = tracker.snapshot(ctx, std::move(sn->items));
      } else {
        continue;
      }
      if (!s) return fail(wrap_emit(type, s.error()));
    } else if (type == kEventQuestionAsked) {
      // Emitted before the handler is asked, so the observer sees the question ahead of the wait
      // and the answered event after it.
      if (auto s = emit.emit(ctx, ev); !s) return fail(s.error());
      if (auto s = exchange_question(ctx, emit, ev, invocation, question_handler); !s) return fail(s.error());
    } else if (type == kEventApprovalRequested) {
      if (auto s = emit.emit(ctx, ev); !s) return fail(s.error());
      if (auto s = exchange_approval(ctx, emit, ev, invocation, approval_handler); !s) return fail(s.error());
    }
  }

  if (!invocation.result) return fail("invocation result stream is required");
  // Here ctx is passed, unlike in the loop, so its end can break off the wait for the result.
  auto got = invocation.result->recv(ctx);
  if (!got) {
    if (got.error().is(platform::ErrChanClosed)) return fail("invocation result stream closed without result");
    return fail(got.error());
  }
  got->usage = ensure_usage(got->usage);
  if (got->provider_session_id.empty()) got->provider_session_id = observed_session;
  // A failure reported by the program replaces the whole result, so its message and usage do not
  // reach the caller.
  if (got->err) return fail(*got->err);
  return std::move(*got);
}

}  // namespace malvoss::agent::runtime::cli
