/*
 * Drives one run from request to terminal event. `Service::run` works on its own clone, records
 * run.started, then resolves, prepares, executes and finalises in turn. A phase that fails leaves
 * through `finish_error`, which builds the failed or cancelled result, records the terminal event
 * and calls the post-run step. The phases share the journal, whose snapshots supply usage, tool
 * calls and archived events. The order of the local declarations matters, because the preparer's
 * cleanup happens as they are destroyed.
 */
#include "worker/agentrun/service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "worker/agentrun/node_handler.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace logs = core::logs;
namespace msg = messaging;
using domain::RunRequest;
using domain::RunResult;
using platform::Context;
using platform::Error;
using platform::TimePoint;

// Runs once when the run returns, whatever the way out.
class CleanupOnce {
 public:
  void set(std::function<void()> fn) { fn_ = std::move(fn); }
  // An exception leaving a destructor would terminate the process, so a cleanup that throws is
  // logged and goes no further.
  ~CleanupOnce() {
    if (!fn_) return;
    try {
      fn_();
    } catch (const std::exception& e) {
      logs::errorf("run cleanup threw: {}", e.what());
    } catch (...) {
      logs::errorf("run cleanup threw");
    }
  }

 private:
  std::function<void()> fn_;
};

// A part that throws ends its phase with that failure instead of leaving the run without its
// terminal event.
template <class Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  // `fn` must return a type that `platform::fail` converts to, such as a Result. `prepare` answers
  // a Preparation, so `run` catches for it by hand.
  try {
    return fn();
  } catch (const std::exception& e) {
    return platform::fail(fmt::format("unexpected exception: {}", e.what()));
  } catch (...) {
    return platform::fail("unexpected exception");
  }
}

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// A prepared run's runtime wins unless it is blank. Otherwise the request's kind is used, trimmed
// but not lowercased: after a failed resolve " Nobody " is reported as "Nobody".
std::string run_metadata_runtime(const RunRequest& request, const PreparedRun* prepared) {
  if (prepared) {
    std::string rt = trimmed(prepared->execution.runtime);
    if (!rt.empty()) return rt;
  }
  return trimmed(request.runtime.kind);
}

// Fills a gap only: a runtime the finaliser has set stays, and a blank `runtime` does not create
// empty metadata.
void ensure_run_metadata_runtime(RunResult& result, std::string_view runtime) {
  const std::string rt = trimmed(runtime);
  if (rt.empty()) return;
  if (!result.metadata) result.metadata.emplace();
  if (platform::trim_space(result.metadata->runtime).empty()) result.metadata->runtime = rt;
}

// Kept trimmed, so a key configured with stray spaces still matches where a text holds it without
// them. Blanks and repeats are dropped.
void append_secret(std::vector<std::string>& secrets, std::string_view value) {
  std::string v = trimmed(value);
  if (v.empty()) return;
  for (const auto& s : secrets)
    if (s == v) return;
  secrets.push_back(std::move(v));
}

// The prepared run may carry a different key from the request's, so both are collected; before
// preparation has succeeded there is just the request's.
std::vector<std::string> run_error_secrets(const RunRequest& request, const PreparedRun* prepared) {
  std::vector<std::string> out;
  append_secret(out, request.model.api_key);
  if (prepared) append_secret(out, prepared->execution.model.api_key);
  return out;
}

// The error itself when redaction changes nothing; else the redacted text wrapping the error,
// so it still matches its cause (a cancellation stays one).
Error redact_error(const Error& err, const std::vector<std::string>& secrets) {
  std::string text = redact_secrets(err.message(), secrets);
  if (text == err.message()) return err;
  return Error::with_causes(std::move(text), {err});
}

msg::RunEventBody new_terminal_event(const RunResult& result, std::string_view type, const Journal& journal) {
  msg::RunEventBody body;
  body.event = std::string(type);
  body.payload.content = result.message;
  msg::RunCompletedPayload done;
  done.status = result.status;
  done.result.message = result.message;
  done.artifacts = result.artifacts;
  // The runtime's own total is not taken over: 30 input and 20 output tokens reported with a total
  // of 100 go out as 50.
  const agent::Usage u = agent::ensure_usage(result.usage);
  done.usage = msg::UsagePayload{u.total_tokens, u.input_tokens, u.output_tokens, u.cache_input_tokens,
                                 u.cache_output_tokens};
  // Read before the terminal event is recorded, so that event does not list itself. Callers must
  // keep this order.
  done.events = journal.snapshot().events;
  if (!platform::is_zero(result.started_at)) done.started_at = platform::format_rfc3339_nano(result.started_at);
  if (!platform::is_zero(result.completed_at)) done.completed_at = platform::format_rfc3339_nano(result.completed_at);
  done.metadata = result.metadata;
  body.run_completed = std::move(done);
  if (type == msg::kRunFailed || type == msg::kRunCancelled) {
    // A result without an error text lends its message, so the event's error is empty only if both
    // are.
    body.error = msg::RunEventError{{}, result.error.empty() ? result.message : result.error};
  }
  return body;
}

}  // namespace

// Each secret is searched for in the text the one before it left: with k1 and k2, "a k1 k2"
// becomes "a [REDACTED] k2", then "a [REDACTED] [REDACTED]".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  if (text.empty()) return text;
  for (const auto& secret : secrets) {
    // An empty secret would match at `from` and advance it by zero, so the loop below would not
    // end.
    if (secret.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      out.append(text, from, at - from);
      out += kRedacted;
    }
    // A match moves `from` past a non-empty secret, so zero here means there was none and the text
    // stays as it is.
    if (from == 0) continue;
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

Service::Service(ServiceParts parts) : parts_(std::move(parts)) {
  if (!parts_.clock) parts_.clock = &platform::system_clock();
}

RunReturn Service::run(const Context& ctx, const RunRequest* request, std::shared_ptr<RunEventPublisher> publisher,
                       const EventContext& ec) const {
  if (!request) return {std::nullopt, Error::make("run request is required")};
  if (!parts_.preparer || !parts_.executor || !parts_.finalizer || !parts_.journal) {
    return {std::nullopt, Error::make("agent run service dependencies are incomplete")};
  }
  platform::Clock& clock = *parts_.clock;
  logs::info_contextf(ctx,
                      "agent run started: run_id={} trace_id={} session_id={} worker_id={} org_id={} input_type={} "
                      "messages={}",
                      ec.run_id, ec.trace_id, ec.session_id, ec.worker_id, ec.org_id, request->input.type,
                      request->input.messages.size());

  // Defaults and the resolved runtime are written to this clone, which is also what the preparer
  // receives.
  std::shared_ptr<RunRequest> run_req = domain::clone_request(request);
  if (run_req->run_id.empty()) {
    run_req->run_id = fmt::format(
        "run_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
  }
  if (run_req->input.type.empty()) run_req->input.type = std::string(domain::kInputTypeMessage);

  // Made after the defaults are filled in, so the factory sees the final run id and input type.
  std::shared_ptr<Journal> journal = parts_.journal->make(run_req.get(), ec, std::move(publisher));
  if (!journal) return {std::nullopt, Error::make("journal factory returned nil journal")};

  const TimePoint start = clock.now();
  RunEventDraft started;
  started.occurred_at = start;
  started.body.event = std::string(msg::kRunStarted);
  // A refusal here ends the run before it began: no terminal event, preparation or post-run step
  // follows.
  if (auto s = journal->record(ctx, started); !s) return {std::nullopt, wrap(s.error(), "record run.started")};
  logs::info_contextf(ctx, "emitted run.started: run_id={} session_id={} worker_id={}", ec.run_id, ec.session_id,
                      ec.worker_id);

  // Declared after the journal: runs after the terminal event and post-run processing.
  CleanupOnce cleanup;
  // Null until preparation has succeeded. `finish_error` captures it by reference and passes it on
  // as it stands at the moment of failure.
  std::shared_ptr<PreparedRun> prepared;

  auto finish_error = [&](std::string_view phase, const Error& err) -> RunReturn {
    // A passed deadline is a different error from a cancellation, so it ends the run as failed.
    const bool cancelled = platform::is(err, platform::ErrCanceled);
    // Taken before the terminal event is recorded, so the post-run step on this path sees a
    // journal without it; the success path takes a fresh snapshot afterwards.
    JournalSnapshot snap = journal->snapshot();
    const std::vector<std::string> secrets = run_error_secrets(*run_req, prepared.get());
    RunResult result;
    result.run_id = run_req->run_id;
    result.trace_id = run_req->trace_id;
    result.status = std::string(cancelled ? domain::kRunStatusCancelled : domain::kRunStatusFailed);
    if (cancelled) result.message = "已取消";
    result.error = redact_secrets(err.message(), secrets);
    result.usage = snap.usage;
    result.tool_calls = snap.tool_calls;
    result.started_at = start;
    result.completed_at = clock.now();
    result.metadata.emplace();
    result.metadata->runtime = run_metadata_runtime(*run_req, prepared.get());
    result.metadata->phase = std::string(phase);

    RunEventDraft terminal;
    terminal.occurred_at = result.completed_at;
    terminal.body = new_terminal_event(result, cancelled ? msg::kRunCancelled : msg::kRunFailed, *journal);
    platform::Status recorded = journal->record(ctx, terminal);
    parts_.finalizer->post_run_best_effort(ctx, prepared.get(), &result, snap);

    Error out = redact_error(err, secrets);
    // A refused terminal event does not replace the phase's error but joins it, as in "agent
    // crashed" followed on a new line by "record terminal event: bus down".
    if (!recorded) out = *platform::join({out, wrap(recorded.error(), "record terminal event")});
    return {std::move(result), std::move(out)};
  };

  auto kind = guarded([&] { return parts_.executor->resolve_runtime_kind(run_req->runtime.kind); });
  if (!kind) return finish_error(kPhaseResolveRuntime, kind.error());
  // Written back before preparation, so the prepared run and the metadata get the resolved name: "
  // Scripted " becomes "scripted".
  run_req->runtime.kind = *kind;

  {
    Preparation prep;
    try {
      prep = parts_.preparer->prepare(ctx, run_req);
    } catch (const std::exception& e) {
      prep.status = platform::fail(fmt::format("unexpected exception: {}", e.what()));
    } catch (...) {
      prep.status = platform::fail("unexpected exception");
    }
    // Taken over before the status is looked at, so a preparation that failed part way still has
    // its cleanup run.
    if (prep.cleanup) cleanup.set(std::move(prep.cleanup));
    if (!prep.status) return finish_error(kPhasePrepare, prep.status.error());
    if (!prep.run) return finish_error(kPhasePrepare, Error::make("preparer returned no prepared run"));
    prepared = std::move(prep.run);
  }

  NodeHandler handler(journal, parts_.plan_publisher, parts_.session_store, trimmed(prepared->execution.runtime),
                      prepared->execution.session_key);
  auto executed = guarded([&] { return parts_.executor->execute(ctx, prepared->execution, &handler); });
  if (!executed) return finish_error(kPhaseExecute, executed.error());

  // Execution can succeed while the handler holds a plan error of its own; that fails the run
  // before anything is finalised. An execution error has already returned above and takes
  // precedence.
  if (auto plan_err = handler.plan_error()) return finish_error(kPhasePlanPublish, *plan_err);

  JournalSnapshot snap = journal->snapshot();
  auto fin = guarded([&] { return parts_.finalizer->finalize_required(ctx, prepared.get(), &*executed, snap); });
  if (!fin) return finish_error(kPhaseFinalize, fin.error());
  if (!fin->result) return finish_error(kPhaseFinalize, Error::make("finalizer returned an incomplete result"));

  for (const auto& body : fin->events) {
    RunEventDraft d;
    d.body = body;
    // Artifact events recorded before a refused one stay recorded; run.failed then follows them.
    if (auto s = journal->record(ctx, d); !s) {
      return finish_error(kPhaseArtifactPublish, wrap(s.error(), "record artifact event"));
    }
  }

  RunResult result = std::move(*fin->result);
  if (platform::is_zero(result.started_at)) result.started_at = start;
  if (platform::is_zero(result.completed_at)) result.completed_at = clock.now();
  ensure_run_metadata_runtime(result, run_metadata_runtime(*run_req, prepared.get()));

  RunEventDraft completed;
  completed.occurred_at = result.completed_at;
  completed.body = new_terminal_event(result, msg::kRunCompleted, *journal);
  if (auto s = journal->record(ctx, completed); !s) {
    // Does not go through `finish_error`, which would try a second terminal event. The finished
    // result still goes back beside the error, and the post-run step is skipped.
    return {std::move(result), wrap(s.error(), "record run.completed")};
  }

  parts_.finalizer->post_run_best_effort(ctx, prepared.get(), &result, journal->snapshot());
  return {std::move(result), std::nullopt};
}

}  // namespace malvoss::worker::agentrun
