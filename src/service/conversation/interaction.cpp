// Commands the user sends to a running teammate's worker: approval decisions and question
// answers on the interaction lane, and run cancellation on the control lane. They go straight
// to the bus (a waiting run needs them now); nothing is stored and nothing uses the outbox.
#include <optional>

#include "api/auth/identity.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "infra/mq/bus.hpp"
#include "llm/llm.hpp"
#include "messaging/commands.hpp"
#include "messaging/subjects.hpp"
#include "service/conversation/session_service.hpp"
#include "service/deployment/resolution.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
using platform::fail;

namespace {

// The worker serving the teammate with this public id. A teammate of another organisation is
// reported as unknown: worker ids are numbered per organisation, so its worker id would name
// some other worker of the caller's organisation.
Result<std::uint64_t> worker_of_assistant_in_org(const Context& ctx, const platform::sql::Db& handle,
                                                 std::uint64_t org_id, std::string_view public_id) {
  // An empty id is refused before any query, so a request that names no teammate gets its own
  // wording instead of a "not found" for an empty name.
  if (public_id.empty()) return fail("publicID is empty");
  // The result has two layers: !a means the query failed, !*a means it succeeded and matched no
  // row. The lookup is unscoped, which is why the organisation is compared by hand two lines down,
  // and both misses share one message.
  auto a = db::get_digital_assistant_by_public_id(ctx, handle, db::unscoped, public_id);
  if (!a) return fail(a.error());
  if (!*a || (*a)->org_id != org_id) return fail("digital assistant not found: " + std::string(public_id));
  auto dep = db::get_worker_deployment_by_assistant_id(ctx, handle, db::unscoped, (*a)->id);
  if (!dep) return fail(dep.error());
  if (!*dep) return fail("worker deployment not found for assistant: " + std::string(public_id));
  return (*dep)->worker_id;
}

// Addresses one command to one worker. The client address comes from the context rather than from
// the request body, and the route fields not set here keep their defaults.
messaging::RouteContext command_route(const Context& ctx, std::uint64_t org_id, std::string_view session_id,
                                      std::uint64_t worker_id) {
  messaging::RouteContext route;
  route.org_id = org_id;
  route.session_id = std::string(session_id);
  route.worker_id = worker_id;
  route.client_ip = llm::get_ctx_string(ctx, llm::kCtxClientIP);
  return route;
}

// The HTTP request's id, when the context carries its trace.
void stamp_http_request(const Context& ctx, messaging::WorkerCommandEnvelope& env) {
  auto identity = api::auth::from_context(ctx);
  // Writes req_id alone, so the request or run id that the command builder put into the trace
  // stays in place. Call it after the envelope is built and before it is published.
  if (identity.trace) env.trace.req_id = identity.trace->request_id;
}

// Access, the teammate's worker and its interaction subject.
struct InteractionTarget {
  // The organisation of the caller as established by the session access check, not one named in
  // the request.
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string subject;
};

// Shared front half of both interaction commands. Access to the session is settled before the
// teammate is looked up, so a caller without access gets that refusal whatever teammate they
// named. topic_error is the caller's wording for a failed subject build and is used for nothing
// else.
Result<InteractionTarget> interaction_target(const SessionServiceImpl& svc, const Context& ctx,
                                             std::string_view session_id, std::string_view assistant_id,
                                             std::string_view topic_error) {
  auto access = svc.get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  InteractionTarget t;
  t.org_id = access->caller.org_id;
  auto worker = worker_of_assistant_in_org(ctx, svc.db, t.org_id, assistant_id);
  if (!worker) return fail(platform::wrap(worker.error(), "resolve worker by assistant"));
  t.worker_id = *worker;
  auto subject = messaging::worker_command_subject(t.org_id, t.worker_id, messaging::kLaneInteraction);
  if (!subject) return fail(platform::wrap(subject.error(), topic_error));
  t.subject = std::move(*subject);
  return t;
}

}  // namespace

// Resolves the target, builds the envelope, stamps it and publishes it. req is taken by value
// because org_id is overwritten with the caller's organisation, which discards any value that
// arrived with the request.
Status SessionServiceImpl::submit_approval(const Context& ctx, SubmitApprovalRequest req) const {
  auto target = interaction_target(*this, ctx, req.session_id, req.assistant_id, "build approval topic");
  if (!target) return fail(target.error());
  req.org_id = target->org_id;
  messaging::ApprovalResolveCommandPayload payload{req.action, req.reason};
  // The envelope gets a fresh id for each submission, while req.request_id says which approval is
  // being decided. Submitting the same decision twice therefore publishes two envelopes with
  // different ids and the same request id.
  auto env = messaging::new_approval_resolve_command("approval_" + core::snowflake::generate_id_base58(),
                                                     command_route(ctx, req.org_id, req.session_id, target->worker_id),
                                                     payload, req.request_id, now_clock());
  if (!env) return fail(env.error());
  stamp_http_request(ctx, *env);
  // The bus is checked last, so access, teammate and envelope errors are reported first even when
  // no bus is configured.
  if (!eventbus) return fail("event bus is not configured");
  return eventbus->publish(ctx, target->subject, *env);
}

// Same path as submit_approval with another payload and id prefix. The answers are a list of
// lists, so {{"Yes"}, {"a", "b"}} carries one choice for the first question and two for the
// second.
Status SessionServiceImpl::submit_question_answer(const Context& ctx, SubmitQuestionAnswerRequest req) const {
  auto target = interaction_target(*this, ctx, req.session_id, req.assistant_id, "build question answer topic");
  if (!target) return fail(target.error());
  req.org_id = target->org_id;
  messaging::QuestionAnswerCommandPayload payload{req.answers};
  auto env = messaging::new_question_answer_command("question_" + core::snowflake::generate_id_base58(),
                                                    command_route(ctx, req.org_id, req.session_id, target->worker_id),
                                                    payload, req.request_id, now_clock());
  if (!env) return fail(env.error());
  stamp_http_request(ctx, *env);
  if (!eventbus) return fail("event bus is not configured");
  return eventbus->publish(ctx, target->subject, *env);
}

// Works in two modes. With assistant_id set, one worker is told to cancel and the first failure
// ends the call. Without it, the command fans out to the teammates bound to the session's project,
// and a failure for one does not stop the others.
Result<CancelSessionRunResponse> SessionServiceImpl::cancel_session_run(const Context& ctx,
                                                                        std::string_view session_id,
                                                                        const CancelSessionRunRequest& req) const {
  auto access = get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  const std::uint64_t org = access->caller.org_id;
  const types::Session& session = access->session;
  // One payload serves the whole fan-out, since the run id and reason do not depend on the worker.
  const messaging::CancelRunCommandPayload payload{req.run_id, req.reason};
  auto answer = [&](std::string_view status) { return CancelSessionRunResponse{std::string(session_id), std::string(status)}; };

  // Builds a new envelope on each call, because the route names the worker and each command needs
  // its own id. The lambda captures by reference and is used only inside this function.
  auto publish_cancel = [&](std::uint64_t worker_id, const std::string& subject) -> Status {
    auto env = messaging::new_cancel_run_command("ctrl_" + core::snowflake::generate_id_base58(),
                                                 command_route(ctx, org, session_id, worker_id), payload, req.run_id,
                                                 now_clock());
    if (!env) return fail(env.error());
    stamp_http_request(ctx, *env);
    if (!eventbus) return fail("event bus is not configured");
    return eventbus->publish(ctx, subject, *env);
  };

  // A named teammate needs no project and no binding: the command goes out without a check that a
  // run exists, and the status reports that it was published.
  if (!req.assistant_id.empty()) {
    auto worker = worker_of_assistant_in_org(ctx, db, org, req.assistant_id);
    if (!worker) return fail(platform::wrap(worker.error(), "resolve worker by assistant"));
    auto subject = messaging::worker_command_subject(org, *worker, messaging::kLaneControl);
    if (!subject) return fail(platform::wrap(subject.error(), "build control topic"));
    if (auto st = publish_cancel(*worker, *subject); !st) return fail(platform::wrap(st.error(), "publish cancel control"));
    core::logs::info_contextf(ctx, "CancelSessionRun: session={} worker={} run={} assistant={}", session_id, *worker,
                              req.run_id, req.assistant_id);
    return answer(kCancelStatusCancelled);
  }

  // A missing project id is folded into 0. A session without a project has no bindings to fan out
  // over, so the answer is "no active run" and nothing is published.
  const std::uint64_t project_id = session.project_id.value_or(0);
  if (project_id == 0) return answer(kCancelStatusNoActiveRun);
  auto resource = db::get_resource_by_biz_id(ctx, db, session.org_id, types::kResourceTypeProject, project_id);
  if (!resource) return fail(platform::wrap(resource.error(), "find project resource"));
  // A project without a resource row has nothing that bindings could hang on, so this is an
  // ordinary answer and not an error.
  if (!*resource) return answer(kCancelStatusNoActiveRun);
  auto bindings = db::list_resource_bindings_by_resource_id(ctx, db, db::unscoped, (*resource)->id);
  if (!bindings) return fail(platform::wrap(bindings.error(), "list project bindings"));

  // Every reachable worker gets its command; the last failure is still the answer.
  std::optional<platform::Error> last_error;
  for (const auto& b : *bindings) {
    const std::uint64_t assistant = b.assistant_id.value_or(0);
    // Bindings also exist for users, and those carry no assistant id. They are skipped without
    // counting as failures.
    if (assistant == 0) continue;
    auto target = deployment::resolve_runtime_worker(ctx, db, org, assistant, inferrer.get());
    if (!target) {
      core::logs::warn_contextf(ctx, "CancelSessionRun: resolve worker for assistant {} failed: {}", assistant,
                                target.error().message());
      // Later failures overwrite earlier ones: if two teammates fail, the caller sees the second
      // error and the log holds the first.
      last_error = target.error();
      continue;
    }
    auto subject = messaging::worker_command_subject(org, target->worker_id, messaging::kLaneControl);
    if (!subject) {
      last_error = subject.error();
      continue;
    }
    if (auto st = publish_cancel(target->worker_id, *subject); !st) {
      core::logs::warn_contextf(ctx, "CancelSessionRun: publish cancel to worker {} failed: {}", target->worker_id,
                                st.error().message());
      last_error = st.error();
    }
    core::logs::info_contextf(ctx, "CancelSessionRun: session={} worker={} run={} assistant={}", session_id,
                              target->worker_id, req.run_id, assistant);
  }
  // An error here does not mean that nothing was sent. With two bound teammates, one on worker 7
  // and one without a deployment, worker 7 has its command and the call still returns the other's
  // error. An empty binding list leaves last_error unset and answers "cancelled".
  if (last_error) return fail(*last_error);
  return answer(kCancelStatusCancelled);
}

}  // namespace malvoss::service::conversation
