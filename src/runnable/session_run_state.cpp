// The session run-state projector: run starts, the assistant's reply, skill invocations, plans
// and artifacts. The receipt and the event's change are one transaction: a failure the database
// reported rolls both back and the event comes back after the delay, so a transient error never
// loses a reply; any other failure keeps the receipt and is only logged. What must wait for the
// commit (activity fields, the title job, skill rows, events, the automation projection) runs
// after it.
#include <memory>
#include <set>
#include <vector>

#include "infra/db/plugin_dao.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/mq/nats_bus.hpp"
#include "llm/llm.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/text.hpp"
#include "runnable/internal.hpp"
#include "runnable/projectors.hpp"
#include "service/automation/projection.hpp"
#include "service/conversation/session_service.hpp"
#include "types/automation.hpp"

namespace malvoss::runnable {

namespace msg = messaging;
namespace conv = service::conversation;
namespace db = infra::db;
namespace logs = core::logs;
using platform::Context;
using platform::fail;
using platform::Status;

namespace {

// What one subscription shares between its deliveries: built once, then read through a shared
// pointer to const. `db` opens the transaction of each event and also serves the steps after the
// commit, which can no longer use the transaction's own handle.
struct Deps {
  std::shared_ptr<const conv::SessionService> service;
  DeclaredArtifactPersister persister;
  platform::sql::Db db;
  ProjectorOptions options;
};

using AfterSteps = std::vector<conv::AfterCommit>;

// ---- Converters shared by the three run end handlers ----

std::vector<types::MessageChunk> completed_chunks(const msg::RunCompletedPayload* rc) {
  std::vector<types::MessageChunk> out;
  // A failed or cancelled run may come without a completion payload; the null pointer then gives
  // an empty list.
  if (rc == nullptr) return out;
  out.reserve(rc->events.size());
  for (const auto& r : rc->events) out.push_back({r.seq, r.last_seq, r.type, r.timestamp, r.payload, r.assistant_id});
  return out;
}

std::vector<types::MessageArtifact> completed_artifacts(const msg::RunCompletedPayload* rc) {
  std::vector<types::MessageArtifact> out;
  if (rc == nullptr) return out;
  for (const auto& a : rc->artifacts) {
    types::MessageArtifact m;
    m.artifact_id = a.artifact_id;
    m.title = a.title;
    m.filename = a.filename;
    m.description = a.description;
    m.mime_type = a.mime_type;
    m.artifact_type = a.artifact_type;
    m.file_size = a.file_size;
    m.storage_uri = a.storage_uri;
    m.sha256 = a.sha256;
    out.push_back(std::move(m));
  }
  return out;
}

// Always present; the total is input plus output whatever the payload says.
types::MessageUsage completed_usage(const msg::RunCompletedPayload* rc) {
  types::MessageUsage u;
  if (rc != nullptr && rc->usage) {
    u.input_tokens = rc->usage->input_tokens;
    u.output_tokens = rc->usage->output_tokens;
    u.cache_input_tokens = rc->usage->cache_input_tokens;
    u.cache_output_tokens = rc->usage->cache_output_tokens;
  }
  // Cache tokens stay out of the sum: 100 input, 20 output and 50 cached input tokens give 120.
  u.total_tokens = u.input_tokens + u.output_tokens;
  return u;
}

// Trimming only tests for a blank message; the text itself is returned untrimmed. A missing error,
// or one made of spaces, gives "run cancelled", so the result is never blank.
std::string cancellation_error(const msg::RunEventBody& b) {
  if (b.error && !platform::trim_space(b.error->message).empty()) return b.error->message;
  return "run cancelled";
}

// Wraps the automation projection in a closure for the time after the commit. The closure outlives
// this call, so it holds its own copy of the envelope, and it takes the base database handle
// because the transaction is over when it runs.
conv::AfterCommit automation_step(const Deps& d, const msg::RunEventEnvelope& env) {
  auto e = std::make_shared<const msg::RunEventEnvelope>(env);
  platform::sql::Db handle = d.db;
  platform::Clock* clock = d.options.clock;
  return [handle, e, clock](const Context& c) { service::automation::handle_automation_run_event(c, handle, *e, clock); };
}

// ---- Skill invocations ----

void record_skill_invocations(const Context& ctx, const platform::sql::Db& handle, std::uint64_t org_id,
                              const std::string& session_public_id, const std::vector<msg::RunEventRecord>& records) {
  // This runs after the commit, so a failure here cannot bring the event back: a failed session
  // lookup ends the recording quietly and a failed insert is only logged.
  if (!handle.is_open() || records.empty()) return;
  // The skills first: a run that invoked none costs no statement.
  std::set<std::string> taken;
  // `taken` drops repeats while `names` keeps the order of first use: calls to a, b and a again
  // leave a, b.
  std::vector<std::string> names;
  for (const auto& r : records) {
    if (r.type != msg::kToolCallStarted) continue;
    msg::ToolCallPayload call;
    // A payload that does not decode costs only its own record; the remaining calls are still
    // looked at.
    if (!platform::json::decode_into(r.payload.text, call)) continue;
    std::string name = extract_skill_name(call.name, call.arguments.text);
    if (name.empty() || !taken.insert(name).second) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return;
  // Each row needs the session's internal id and uin, which the event does not supply here, so
  // without the session nothing is recorded.
  auto session = db::get_session_by_public_id(ctx, handle, db::unscoped, session_public_id);
  if (!session || !*session) return;
  std::vector<types::MessageResource> rows;
  for (auto& name : names) {
    std::string source = "Tovrin", skill_id = name, resource_id;
    // A failed lookup counts the same as an absent plugin: the row keeps the default source, the
    // called name as skill id and an empty resource id.
    auto plugin = db::get_organization_plugin_by_identity(ctx, handle, org_id, "skill", name);
    if (plugin && *plugin) {
      source = "organization";
      skill_id = (*plugin)->code;
      resource_id = (*plugin)->public_id;
    }
    types::MessageResource row;
    row.resource_id = std::move(resource_id);
    row.session_id = (*session)->id;
    row.org_id = org_id;
    row.uin = (*session)->uin;
    row.resource_type = "skill";
    // An organization plugin with code "pdf" gives the key "organization:pdf", even when the call
    // used another name for it.
    row.resource_key = source + ":" + skill_id;
    // Moved only now, because the plugin lookup and `skill_id` needed the name first; `names` is
    // not read again.
    row.resource_name = std::move(name);
    row.invoke_type = "tool_call";
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return;
  if (auto st = db::batch_create_message_resources(ctx, handle, rows); !st) {
    logs::warn_contextf(ctx, "recordSkillInvocations: batch create failed: {}", st.error().message());
  }
}

// ---- Handlers: each logs its own failures; an error return rolls the event back ----

Status on_run_started(const Context& ctx, const Deps& d, const platform::sql::Db& tx, const msg::RunEventEnvelope& env,
                      infra::mq::ManualDelivery& delivery, AfterSteps& after) {
  // The stream position is known to the delivery, not taken from the envelope, and becomes
  // `state_start_seq` below. Without it the start is not recorded; the success return lets the
  // receipt commit, so the event is not asked for again.
  auto md = delivery.metadata();
  if (!md) {
    logs::warn_contextf(ctx, "run started missing nats metadata: session_id={} error={}", env.route.session_id,
                        md.error().message());
    return {};
  }
  conv::SessionRunStartedRequest req;
  req.session_id = env.route.session_id;
  req.reply_to_message_ids = env.body.reply_to_message_ids;
  req.request_id = env.trace.request_id;
  req.stream_start_seq = 0;
  req.state_start_seq = md->stream;
  req.run_id = env.trace.run_id;
  req.assistant_id = env.body.assistant_id;
  auto r = d.service->handle_session_run_started_on(ctx, tx, &req);
  if (!r) {
    logs::warn_contextf(ctx, "handle session run started failed: session_id={} error={}", env.route.session_id,
                        r.error().message());
    // Returning the error undoes the receipt too, which is what lets the redelivered event be
    // handled anew. Any other error falls through, so the automation projection still learns that
    // the run started.
    if (detail::retryable(r.error())) return fail(r.error());
  } else if (*r) {
    // The service may hand back work of its own for after the commit; an empty result means there
    // is none.
    after.push_back(std::move(*r));
  }
  after.push_back(automation_step(d, env));
  const std::uint64_t seq = md->stream;
  // Queued last and with copies of its values, so the line is logged only once the commit and the
  // earlier steps are behind it.
  after.push_back([sid = env.route.session_id, run = env.trace.run_id, seq,
                   ids = detail::ids_text(env.body.reply_to_message_ids)](const Context& c) {
    logs::info_contextf(c, "handled run started: session_id={} run_id={} state_start_seq={} reply_ids={}", sid, run,
                        seq, ids);
  });
  return {};
}

// Stores the assistant's reply on the receipt's transaction, then queues three kinds of follow-up
// in order: the service's own step, the skill rows and the automation projection. An event without
// its completion payload would be no better on redelivery, so it is logged and accepted.
Status on_run_completed(const Context& ctx, const Deps& d, const platform::sql::Db& tx,
                        const msg::RunEventEnvelope& env, AfterSteps& after) {
  const auto& b = env.body;
  if (!b.run_completed) {
    logs::warn_contextf(ctx, "run completed missing run_completed payload: session_id={} seq={}",
                        env.route.session_id, b.seq);
    return {};
  }
  const msg::RunCompletedPayload* rc = &*b.run_completed;
  conv::CompleteSessionMessageRequest req;
  req.session_id = env.route.session_id;
  req.content = rc->result.message;
  req.reply_to_message_ids = b.reply_to_message_ids;
  req.chunks = completed_chunks(rc);
  req.artifacts = completed_artifacts(rc);
  req.metadata = completed_metadata_to_object(rc);
  req.usage = completed_usage(rc);
  req.seq = b.seq;
  req.created_at = env.created_at;
  req.run_id = env.trace.run_id;
  req.assistant_id = b.assistant_id;
  auto r = d.service->complete_session_message_on(ctx, tx, req);
  if (!r) {
    logs::warn_contextf(ctx, "complete session message: {}", r.error().message());
    // Past this check the skill rows and the automation projection are queued even though the
    // reply was refused.
    if (detail::retryable(r.error())) return fail(r.error());
  } else if (*r) {
    after.push_back(std::move(*r));
  }
  // The records are copied once into shared storage, so the closure owns them beyond this call and
  // copying it does not copy the list.
  auto records = std::make_shared<const std::vector<msg::RunEventRecord>>(rc->events);
  after.push_back([handle = d.db, org = env.route.org_id, sid = env.route.session_id, records](const Context& c) {
    record_skill_invocations(c, handle, org, sid, *records);
  });
  after.push_back(automation_step(d, env));
  return {};
}

// Fills the fields that failed and cancelled runs have in common. The callers set `content`,
// `error_msg` and `status` themselves, and a failed run may add an error code. The completion
// payload is optional here, unlike in on_run_completed, and the converters accept its absence as a
// null pointer.
conv::FailedSessionMessageRequest failed_request(const msg::RunEventEnvelope& env) {
  const auto& b = env.body;
  const msg::RunCompletedPayload* rc = b.run_completed ? &*b.run_completed : nullptr;
  conv::FailedSessionMessageRequest req;
  req.session_id = env.route.session_id;
  req.reply_to_message_ids = b.reply_to_message_ids;
  req.chunks = completed_chunks(rc);
  req.artifacts = completed_artifacts(rc);
  req.metadata = completed_metadata_to_object(rc);
  req.usage = completed_usage(rc);
  req.seq = b.seq;
  req.created_at = env.created_at;
  req.run_id = env.trace.run_id;
  req.assistant_id = b.assistant_id;
  return req;
}

// The common ending of the failed and cancelled handlers. A retryable error leaves before the
// automation step is queued; any other is logged and the step is still queued. `what` only heads
// the log line.
Status store_failed(const Context& ctx, const Deps& d, const platform::sql::Db& tx, const msg::RunEventEnvelope& env,
                    const conv::FailedSessionMessageRequest& req, std::string_view what, AfterSteps& after) {
  auto r = d.service->failed_session_message_on(ctx, tx, req);
  if (!r) {
    logs::warn_contextf(ctx, "{}: {}", what, r.error().message());
    if (detail::retryable(r.error())) return fail(r.error());
  } else if (*r) {
    after.push_back(std::move(*r));
  }
  after.push_back(automation_step(d, env));
  return {};
}

// Builds the texts in layers, where a later source replaces an earlier one: the payload's content,
// the completion's result message, then the event's error. With content "x", result "stopped"
// under status "cancelled" and error "timeout", the stored content is "已取消", the error text
// "timeout" and the status "cancelled".
Status on_run_failed(const Context& ctx, const Deps& d, const platform::sql::Db& tx, const msg::RunEventEnvelope& env,
                     AfterSteps& after) {
  const auto& b = env.body;
  auto req = failed_request(env);
  req.content = b.payload.content;
  req.error_msg = b.payload.content;
  req.status = "failed";
  if (b.run_completed && !b.run_completed->result.message.empty()) {
    req.content = b.run_completed->result.message;
    req.error_msg = b.run_completed->result.message;
    if (b.run_completed->status == "cancelled") {
      req.content = "已取消";
      req.status = "cancelled";
    }
  }
  // Only the error text and code change here; the content and status chosen above stay.
  if (b.error) {
    req.error_msg = b.error->message;
    req.error_code = b.error->code;
  }
  return store_failed(ctx, d, tx, env, req, "failed session message", after);
}

// The status is fixed by the event type, and the result message, when there is one, is kept as the
// content instead of being replaced by the cancelled label. The error text comes from
// cancellation_error, so it does not repeat the content.
Status on_run_cancelled(const Context& ctx, const Deps& d, const platform::sql::Db& tx,
                        const msg::RunEventEnvelope& env, AfterSteps& after) {
  const auto& b = env.body;
  auto req = failed_request(env);
  req.content = b.run_completed && !b.run_completed->result.message.empty() ? b.run_completed->result.message
                                                                            : std::string("已取消");
  req.error_msg = cancellation_error(b);
  req.status = "cancelled";
  return store_failed(ctx, d, tx, env, req, "cancelled session message", after);
}

// Passes on only the three ids set here; the other route fields, such as the client address, stay
// at their defaults.
msg::RouteContext file_route(const msg::RunEventEnvelope& env) {
  msg::RouteContext r;
  r.org_id = env.route.org_id;
  r.session_id = env.route.session_id;
  r.worker_id = env.route.worker_id;
  return r;
}

// Binds the persister to the receipt's transaction, so what it writes through that handle is kept
// or rolled back together with the receipt. Nothing is queued for after the commit.
Status on_plan_published(const Context& ctx, const Deps& d, const platform::sql::Db& tx,
                         const msg::RunEventEnvelope& env) {
  const auto& plan = env.body.payload.plan_published;
  if (!plan) {
    logs::warn_contextf(ctx, "plan published missing payload: session_id={} seq={}", env.route.session_id,
                        env.body.seq);
    return {};
  }
  logs::info_contextf(ctx, "persisting published plan: session_id={} file_id={}", env.route.session_id, plan->file_id);
  auto st = d.persister.with_db(tx).persist_published_plan(ctx, file_route(env), &*plan);
  if (!st) {
    logs::warn_contextf(ctx, "persist published plan failed: session_id={} file_id={} err={}", env.route.session_id,
                        plan->file_id, st.error().message());
    // An error that is not retryable ends in the success return below: the receipt commits and the
    // plan is not tried again.
    if (detail::retryable(st.error())) return st;
  }
  return {};
}

// Follows the same rule as a published plan: a missing payload or a lasting error is logged and
// accepted, and only a retryable error rolls the event back.
Status on_artifact_declared(const Context& ctx, const Deps& d, const platform::sql::Db& tx,
                            const msg::RunEventEnvelope& env) {
  const auto& artifact = env.body.payload.artifact;
  if (!artifact) {
    logs::warn_contextf(ctx, "artifact declared missing payload: session_id={} seq={}", env.route.session_id,
                        env.body.seq);
    return {};
  }
  logs::info_contextf(ctx, "persisting declared artifact: session_id={} artifact_id={} storage_key={}",
                      env.route.session_id, artifact->artifact_id, artifact->storage_key);
  auto r = d.persister.with_db(tx).persist_declared_artifact(ctx, file_route(env), *artifact);
  if (!r) {
    logs::warn_contextf(ctx, "persist declared artifact failed: session_id={} artifact_id={} err={}",
                        env.route.session_id, artifact->artifact_id, r.error().message());
    if (detail::retryable(r.error())) return fail(r.error());
  }
  return {};
}

// Log context and dispatch, on the receipt's transaction.
Status handle_run_state_message(const Context& base, const Deps& d, const platform::sql::Db& tx,
                                const msg::RunEventEnvelope& env, infra::mq::ManualDelivery& delivery,
                                AfterSteps& after, Context& handler_ctx) {
  Context ctx = detail::with_event_fields(base, env);
  logs::info_contextf(ctx, "received run state event: type={} session_id={} run_id={} seq={}", env.body.event,
                      env.route.session_id, env.trace.run_id, env.body.seq);
  if (!env.route.client_ip.empty()) ctx = llm::with_ctx_string(ctx, llm::kCtxClientIP, env.route.client_ip);
  // Handed out before the dispatch, since the steps after the commit run in the caller and need
  // the event's log fields and client address as well.
  handler_ctx = ctx;
  const std::string_view type = env.body.event;
  if (type == msg::kRunStarted) return on_run_started(ctx, d, tx, env, delivery, after);
  if (type == msg::kRunCompleted) return on_run_completed(ctx, d, tx, env, after);
  if (type == msg::kRunFailed) return on_run_failed(ctx, d, tx, env, after);
  if (type == msg::kRunCancelled) return on_run_cancelled(ctx, d, tx, env, after);
  if (type == msg::kPlanPublished) return on_plan_published(ctx, d, tx, env);
  if (type == msg::kArtifactDeclared) return on_artifact_declared(ctx, d, tx, env);
  // An event type without a handler still counts as done: its receipt commits and the delivery is
  // acknowledged, so it does not come back.
  logs::debug_contextf(ctx, "ignoring run state event: {}", type);
  return {};
}

// Takes one delivery from decoding to its answer. A malformed event is terminated, a failed
// transaction asks for redelivery after the delay, and everything else is acknowledged, duplicates
// included. The acknowledgement comes last, so a process that dies before the commit leaves the
// event unanswered and nothing of it stored.
void handle_run_state_delivery(const Context& ctx, const Deps& d, const infra::mq::BusMessage& m) {
  auto delivery = infra::mq::new_manual_delivery(m);
  msg::RunEventEnvelope env;
  const Status decoded = detail::decode_run_event(m.data, env);
  // The event id is required because the receipt identifies the event by it, and the session id
  // because the handlers address their session with it. Redelivery would bring the same bytes, so
  // the event is ended instead of delayed.
  if (!decoded || env.type != msg::kMessageTypeRunEvent || env.route.session_id.empty() || env.id.empty()) {
    logs::warn_contextf(ctx, "discard malformed run state event: {}", detail::error_text(decoded));
    (void)delivery->term();
    return;
  }
  types::ProjectionReceipt receipt;
  // The consumer name keeps these receipts apart from those the task projector writes for the same
  // events.
  receipt.consumer = std::string(kSessionRunStateConsumer);
  receipt.event_id = env.id;
  receipt.run_id = env.trace.run_id;
  receipt.session_id = env.route.session_id;
  receipt.event_type = env.body.event;

  // Declared outside the transaction because the handlers fill it inside and it is run only after
  // the commit; on a rollback the steps are dropped unrun.
  AfterSteps after;
  bool inserted = false;
  bool handler_failed = false;
  Context handler_ctx = ctx;
  const Status st = d.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    // The receipt goes in before the event's change, so a repeated event is recognised before
    // anything else is written.
    auto created = db::create_projection_receipt(ctx, tx, receipt);
    if (!created) return fail(created.error());
    inserted = *created;
    // A receipt that already exists means the event was handled before: `after` stays empty and
    // the delivery only needs its acknowledgement.
    if (!inserted) return {};
    if (auto h = handle_run_state_message(ctx, d, tx, env, *delivery, after, handler_ctx); !h) {
      handler_failed = true;
      return h;
    }
    return {};
  });
  if (!st) {
    // The handler logged its own failure; either way nothing of the event was kept.
    if (!handler_failed) logs::warn_contextf(ctx, "persist run event receipt id={}: {}", env.id, st.error().message());
    (void)delivery->nak_with_delay(d.options.nak_delay);
    return;
  }
  for (auto& step : after) {
    // Caught step by step, so one that throws holds up neither the later steps nor the
    // acknowledgement. The commit stands by now, and a redelivery would stop at the receipt.
    try {
      step(handler_ctx);
    } catch (const std::exception& e) {
      logs::error_contextf(handler_ctx, "run state event id={}: after commit: {}", env.id, e.what());
    }
  }
  // If this fails and the event comes again, the receipt turns the second delivery into a no-op.
  if (auto a = delivery->ack(); !a) logs::warn_contextf(ctx, "ack run state event id={}: {}", env.id, a.error().message());
}

}  // namespace

// Without metadata the result is nullopt, even when the payload has usage. With metadata an object
// comes back, though it may be empty, because blank fields, a false `resume` and a token sum of
// zero leave no key.
std::optional<types::ObjectMetadata> completed_metadata_to_object(const msg::RunCompletedPayload* rc) {
  if (rc == nullptr || !rc->metadata) return std::nullopt;
  const auto& m = *rc->metadata;
  types::ObjectMetadata out;
  // Encoding turns the value into JSON text with its quotes and escapes, as `extra` holds raw
  // JSON. A value that cannot be encoded is left out without failing the rest.
  auto put = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    auto text = platform::json::encode(v);
    if (text) out.extra[key] = platform::json::RawJson{std::move(*text)};
  };
  put("runtime", m.runtime);
  put("work_dir", m.work_dir);
  put("provider_id", m.provider_id);
  put("session_id", m.session_id);
  put("phase", m.phase);
  if (m.resume) out.extra["resume"] = platform::json::RawJson{"true"};
  if (rc->usage) {
    // Stored as a JSON number, not a string: 120 input and 30 output tokens give 150 under
    // "tokens".
    const std::int64_t tokens = rc->usage->input_tokens + rc->usage->output_tokens;
    if (tokens > 0) out.extra["tokens"] = platform::json::RawJson{std::to_string(tokens)};
  }
  return out;
}

// Returns the skill a tool call asks for, or an empty string when the tool is not one of the three
// skill tools, the arguments do not decode, or both name fields are blank. A call to " Use_Skill "
// with {"skill": " pdf "} gives "pdf".
std::string extract_skill_name(std::string_view tool_name, std::string_view arguments) {
  if (tool_name.empty()) return {};
  const std::string name = platform::to_lower(platform::trim_space(tool_name));
  if (name != "use_skill" && name != "invoke_skill" && name != "run_skill") return {};
  struct Args {
    std::string skill;
    std::string skill_name;
    static constexpr auto json_record() {
      using T = Args;
      return platform::json::record("Args", platform::json::field("skill", &T::skill),
                                    platform::json::field("skill_name", &T::skill_name));
    }
  } args;
  if (!platform::json::decode_into(arguments, args)) return {};
  std::string skill(platform::trim_space(args.skill));
  // `skill` wins when both fields are filled; `skill_name` counts only when the first is blank
  // after trimming.
  if (!skill.empty()) return skill;
  return std::string(platform::trim_space(args.skill_name));
}

// Builds the shared dependencies once and hands the subscription to run(). When the subscribe call
// returns, failed or not, run() treats it as an exit and subscribes again after the pause, until
// the context ends.
void start_session_run_state_projector(const Context& ctx, std::shared_ptr<const conv::SessionService> service,
                                       std::shared_ptr<infra::mq::EventBus> bus, platform::sql::Db db,
                                       ProjectorOptions options) {
  const Context rctx = logs::with_context_fields(ctx, "runnable", "session_run_state_projector");
  logs::info_contextf(rctx, "starting session run state projector: {}", kRunStateSubject);
  auto deps = std::make_shared<const Deps>(Deps{std::move(service), DeclaredArtifactPersister(db), db, options});
  auto subscribe = [deps, bus](const Context& c) {
    // The handler holds its own reference to the dependencies, so they live as long as the bus
    // keeps the handler.
    auto handler = [deps, c](const infra::mq::BusMessage& m) { handle_run_state_delivery(c, *deps, m); };
    auto st = bus->subscribe_manual_durable(c, kRunStateSubject, kSessionRunStateConsumer, handler);
    // An error that comes with an ended context is part of stopping and is not logged.
    if (!st && !c.err()) logs::error_contextf(c, "subscribe to {} failed: {}", kRunStateSubject, st.error().message());
  };
  run(rctx, "session_run_state_projector", subscribe, options.run);
}

}  // namespace malvoss::runnable
