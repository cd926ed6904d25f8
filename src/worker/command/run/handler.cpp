/*
 * Accepts run commands from a message queue, stores them in an inbox and runs them through the
 * agent run service; it also passes on cancel commands and reports status. A live command is
 * checked, inserted in the inbox, waits in a coroutine for a semaphore token, then moves to a pool
 * thread that submits it to the coordinator, which calls back into execute. Recovery sends
 * leftover inbox records through the same semaphore, pool and coordinator. One mutex guards both
 * the in-flight keys and the admission flag. Shutdown runs as stop_admission, then drain, then
 * close.
 */
#include "worker/command/run/handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "core/logs/logs.hpp"
#include "infra/mq/bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/async.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "worker/command/run/status_snapshot.hpp"
#include "worker/eventpub/publisher.hpp"
#include "worker/run/coordinator.hpp"

namespace malvoss::worker::command::run {

namespace logs = core::logs;
namespace domain = agentrun::domain;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Status;
using namespace std::chrono_literals;

namespace {

// start_dispatch tests for this error by identity: a command stopped by it keeps its non-terminal
// inbox record, while other admission errors mark the record failed.
const Error kErrAdmissionClosed = Error::make("admission closed");
const Error kErrQueueStartTimeout = Error::make("queue_start_timeout");
// Also bounds how long a finished command is remembered: admit recognises a late redelivery only
// while its terminal record still exists.
constexpr auto kRetention = 72h;
constexpr auto kNoSeqRetry = 5s;
// Limits the final inbox write, which runs on a background context and so has no other deadline.
constexpr auto kMarkTimeout = 5s;

// The key comes from the inbox record id, so the live path and recovery get the same key for the
// same record; record 7 gives "inbox:7" on both.
std::string inflight_key(std::uint64_t record_id) { return fmt::format("inbox:{}", record_id); }

// Zero and negative values both count as unset, so a configured 0 means the default, not "no
// limit".
template <class D>
platform::Duration or_default(D v, platform::Duration def) {
  return v > D::zero() ? std::chrono::duration_cast<platform::Duration>(v) : def;
}
int or_default(int v, int def) { return v > 0 ? v : def; }

// The log context of one run: the fields that are set, in a fixed order.
Context with_run_log_fields(const Context& ctx, const RunTask& t) {
  std::vector<logs::Field> fields;
  auto add = [&](const logs::Field& f) { fields.push_back(f); };
  // make_fields returns a sequence; one key and value produce one entry, hence the [0].
  if (!t.trace.req_id.empty()) add(logs::make_fields("req_id", t.trace.req_id)[0]);
  if (!t.trace.run_id.empty()) add(logs::make_fields("run_id", t.trace.run_id)[0]);
  if (!t.route.session_id.empty()) add(logs::make_fields("session_id", t.route.session_id)[0]);
  if (t.route.assistant_id != 0) add(logs::make_fields("assistant_id", t.route.assistant_id)[0]);
  if (t.route.worker_id != 0) add(logs::make_fields("worker_id", t.route.worker_id)[0]);
  if (fields.empty()) return ctx;
  return logs::with_context_fields_span(ctx, fields);
}

// Logs only whether a session id was present, not the id itself.
void log_route_reject(const RunTask& t, const Error& err) {
  logs::warnf("run route rejected: run_id={} task_id={} org_id={} worker_id={} session_present={} reason={}",
              t.trace.run_id, t.trace.task_id, t.route.org_id, t.route.worker_id,
              !platform::trim_space(t.route.session_id).empty(), err.message());
}

// Reports the first missing setting, and blank text counts as missing. Only the live path calls
// this, before the insert, so records read back by recovery have already passed it.
std::optional<Error> validate_model_config(const messaging::ModelOptions& m) {
  if (platform::trim_space(m.provider).empty()) return Error::make("llm provider is required");
  if (platform::trim_space(m.model).empty()) return Error::make("llm model is required");
  if (platform::trim_space(m.api_key).empty()) return Error::make("llm api_key is required");
  return std::nullopt;
}

// Shares ownership of the service, so the service lives at least as long as the adapter that
// forwards to it.
class ServiceAdapter final : public AgentRunService {
 public:
  explicit ServiceAdapter(std::shared_ptr<const agentrun::Service> s) : s_(std::move(s)) {}
  agentrun::RunReturn run(const Context& ctx, const domain::RunRequest* request,
                          std::shared_ptr<agentrun::RunEventPublisher> publisher,
                          const agentrun::EventContext& ec) override {
    return s_->run(ctx, request, std::move(publisher), ec);
  }

 private:
  std::shared_ptr<const agentrun::Service> s_;
};

}  // namespace

const Error& ErrAdmissionClosed = kErrAdmissionClosed;

// Null in gives null out, so that Handler::create rejects it instead of receiving an adapter
// around nothing.
std::shared_ptr<AgentRunService> agent_run_service(std::shared_ptr<const agentrun::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<ServiceAdapter>(std::move(service));
}

// Debounce is in milliseconds and the other durations are in seconds. org_id, worker_id and
// inbox_db_path are not set here, and create refuses zero ids or a blank path.
Config config_from_run(const std::optional<config::RunConfig>& run) {
  const config::RunConfig e = config::effective(run);
  Config c;
  c.max_concurrency = static_cast<int>(e.max_concurrency);
  c.max_inflight = static_cast<int>(e.max_inflight);
  c.debounce_window = std::chrono::milliseconds(e.debounce_ms);
  c.max_interaction_waits = static_cast<int>(e.max_interaction_waits);
  c.interaction_wait_timeout = std::chrono::seconds(e.interaction_timeout_seconds);
  c.max_queued_commands = static_cast<int>(e.max_queued_commands);
  c.queue_retry = std::chrono::seconds(e.queue_retry_seconds);
  c.queue_start_timeout = std::chrono::seconds(e.queue_start_timeout_seconds);
  c.max_run_duration = std::chrono::seconds(e.max_run_duration_seconds);
  return c;
}

// Blank and unparseable text both give kZeroTime, which the rest of the handler reads as "no
// deadline", so a malformed deadline does not reject the command.
platform::TimePoint parse_run_not_after(std::string_view text) {
  auto trimmed = platform::trim_space(text);
  if (trimmed.empty()) return platform::kZeroTime;
  auto t = platform::parse_rfc3339(trimmed);
  if (!t) return platform::kZeroTime;
  return *t;
}

// Keeps the order of first appearance and compares trimmed ids: " a", "b", "", "a" gives "a", "b".
std::vector<std::string> reply_to_message_ids(const std::vector<domain::InputMessage>& messages) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& m : messages) {
    std::string id(platform::trim_space(m.id));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// ---- construction ---------------------------------------------------------------------------

Handler::Handler(infra::mq::Publisher* publisher, std::shared_ptr<AgentRunService> service, Config cfg,
                 platform::IoRuntime& io, platform::Clock& clock, std::unique_ptr<inbox::RunInbox> inbox)
    : cfg_(std::move(cfg)), publisher_(publisher), service_(std::move(service)), io_(io), clock_(clock),
      inbox_(std::move(inbox)) {}

// Checks the arguments before opening anything. Once the inbox is open, the later failure paths
// must close it before returning.
platform::Result<std::unique_ptr<Handler>> Handler::create(infra::mq::Publisher* publisher,
                                                           std::shared_ptr<AgentRunService> service, Config cfg,
                                                           platform::IoRuntime& io, platform::Clock& clock) {
  if (cfg.org_id == 0) return fail("worker org_id is required");
  if (cfg.worker_id == 0) return fail("worker worker_id is required");
  if (publisher == nullptr) return fail("publisher is required");
  if (!service) return fail("agent run service is required");
  if (platform::trim_space(cfg.inbox_db_path).empty()) return fail("inbox DB path is required");
  // These are written back into cfg because admit and dispatch later read them from the stored
  // copy. The concurrency and wait settings are resolved further down, where they are used.
  cfg.max_queued_commands = or_default(cfg.max_queued_commands, 1000);
  cfg.queue_retry = or_default(cfg.queue_retry, 15s);
  cfg.queue_start_timeout = or_default(cfg.queue_start_timeout, 30min);
  cfg.max_run_duration = or_default(cfg.max_run_duration, 4h);
  auto opened = inbox::new_sqlite_run_inbox(cfg.inbox_db_path, clock);
  if (!opened) return fail(platform::wrap(opened.error(), "create run inbox"));
  auto subject = messaging::worker_command_subject(cfg.org_id, cfg.worker_id, messaging::kLaneRun);
  if (!subject) {
    (void)(*opened)->close();
    return fail(subject.error());
  }

  // cfg is copied rather than moved, since the lines below still read it.
  std::unique_ptr<Handler> h(new Handler(publisher, std::move(service), cfg, io, clock, std::move(*opened)));
  // The subject doubles as the inbox topic: counting, inserting, resetting and recovering records
  // are all limited to it.
  h->run_subject_ = std::move(*subject);
  // Runs hang off this context, not off the context of the message that brought them, so they
  // outlive the handler call and end only when close cancels it.
  auto [exec_ctx, exec_cancel] = platform::with_cancel(Context::background());
  h->exec_ctx_ = exec_ctx;
  h->exec_cancel_ = exec_cancel;
  const int slots = or_default(cfg.max_concurrency, 10);
  // Capacity is never below the number of run slots, or some slots could not be filled. With
  // nothing set it is max(20, 10) = 20; with max_concurrency 30 and max_inflight unset it is
  // max(20, 30) = 30.
  h->capacity_ = std::max(or_default(cfg.max_inflight, 20), slots);
  h->sem_ = std::make_unique<platform::Semaphore>(h->capacity_);
  h->admission_stopped_ = std::make_unique<platform::Signal>();
  // Sized to match the semaphore, because a token holder occupies a pool thread until the
  // coordinator's submit returns.
  h->submit_pool_ = std::make_unique<platform::BlockingPool>(static_cast<std::size_t>(h->capacity_));
  // The callback keeps a raw pointer. That holds because the handler sits at a fixed heap address,
  // owns the coordinator, and its destructor waits for outstanding tasks.
  Handler* self = h.get();
  auto coordinator = worker::run::new_coordinator(
      slots, h->capacity_, or_default(cfg.max_interaction_waits, 10),
      or_default(cfg.interaction_wait_timeout, 600s), or_default(cfg.debounce_window, 1500ms), cfg.max_run_duration,
      [self](const Context& ctx, const worker::run::RunSubmission& sub) {
        auto r = self->execute(ctx, sub);
        return worker::run::ExecuteReturn{std::move(r.result), std::move(r.err)};
      },
      clock);
  if (!coordinator) {
    // The half-built handler is destroyed on return, and its destructor calls close. The cleanup
    // is done here, and running close_once_ with an empty function uses it up, so the inbox is not
    // closed a second time.
    h->exec_cancel_();
    (void)h->inbox_->close();
    h->close_status_ = {};
    std::call_once(h->close_once_, [] {});
    return fail(coordinator.error());
  }
  h->coordinator_ = std::move(*coordinator);
  return h;
}

// The order matters: close cancels the waits, then the recovery feeder must finish because it can
// still add to tasks_, then the tasks themselves, and only then does the pool go. The waits have
// no time limit, since the coroutines and pool jobs hold a raw pointer to this object.
Handler::~Handler() {
  (void)close();
  recovery_wg_.wait_until(std::chrono::steady_clock::time_point::max());
  tasks_.wait_until(std::chrono::steady_clock::time_point::max());
  submit_pool_.reset();
}

// Includes commands still waiting for a token and recovered records not yet started, not just
// those running.
std::size_t Handler::inflight_count() const {
  std::lock_guard lk(state_mu_);
  return inflight_.size();
}

bool Handler::admission_open() const {
  std::lock_guard lk(state_mu_);
  return admission_open_;
}

messaging::WorkerStatusSnapshot Handler::status(const Context& ctx) {
  // The three sources are read at slightly different moments; the counts need not add up.
  const auto now = platform::unix_seconds(clock_.now());
  const auto cs = coordinator_->status();
  SnapshotInputs in;
  in.org_id = cfg_.org_id;
  in.worker_id = cfg_.worker_id;
  in.now_unix = now;
  // Points at the local above, which must stay alive until the snapshot is built.
  in.coordinator = &cs;
  in.admission_waiters = admission_waiters();
  in.accepted = inflight_count();
  in.inbox = inbox_.get();
  in.topic = run_subject_;
  return build_status_snapshot(ctx, in);
}

// ---- the run lane ---------------------------------------------------------------------------

std::optional<Error> Handler::normalize_and_check_route(RunTask& t) const {
  // The trimmed id is written back, so the log fields and the event context use the same form.
  t.route.session_id = std::string(platform::trim_space(t.route.session_id));
  if (t.route.session_id.empty()) return worker::run::ErrRunRouteRequired;
  // A zero id means "this worker", so only an explicit, different id is rejected: with a worker
  // org_id of 7, a task with 0 becomes 7 and a task with 5 fails.
  if (t.route.org_id == 0) t.route.org_id = cfg_.org_id;
  if (t.route.worker_id == 0) t.route.worker_id = cfg_.worker_id;
  if (t.route.org_id != cfg_.org_id) {
    return Error::make(fmt::format("task org_id {} does not match worker org_id {}", t.route.org_id, cfg_.org_id));
  }
  if (t.route.worker_id != cfg_.worker_id) {
    return Error::make(
        fmt::format("task worker_id {} does not match worker_id {}", t.route.worker_id, cfg_.worker_id));
  }
  return std::nullopt;
}

// Settles the delivery according to the kind of problem: term for commands that would fail again
// on redelivery, a delayed nak for conditions that may pass, and ack once the inbox holds the
// command.
Status Handler::handle_run_command(const Context& ctx, messaging::WorkerCommandEnvelope env,
                                   std::shared_ptr<infra::mq::ManualDelivery> delivery) {
  auto terminate = [&](Error err) -> Status {
    (void)delivery->term();
    return fail(std::move(err));
  };
  auto payload = messaging::decode_command_payload<messaging::RunCommandPayload>(&env.body);
  if (!payload) return terminate(platform::wrap(payload.error(), "run command payload decode"));
  RunTask task = task_from_command(env, *payload);
  task.not_after = parse_run_not_after(payload->not_after);
  if (auto err = normalize_and_check_route(task)) {
    log_route_reject(task, *err);
    return terminate(*err);
  }
  if (task.task_type != messaging::kCommandAgentRun) {
    return terminate(Error::make(fmt::format("unsupported task type {}", platform::go_quote(task.task_type))));
  }
  if (auto err = validate_model_config(task.model)) return terminate(*err);
  // Only a deadline sent with the command is tested here; the default one is added in dispatch. A
  // command exactly at its deadline passes this check but is refused by start_dispatch, which
  // compares with >=.
  if (task.not_after != platform::kZeroTime && clock_.now() > task.not_after) {
    return terminate(
        Error::make(fmt::format("run command expired (not_after={})", platform::format_rfc3339(task.not_after))));
  }
  auto meta = delivery->metadata();
  // The stream sequence identifies the command in the inbox, so without one duplicates could not
  // be detected.
  if (!meta || meta->stream == 0) {
    (void)delivery->nak_with_delay(kNoSeqRetry);
    return fail("no stream seq in message metadata");
  }
  return admit(ctx, std::move(task), meta->stream, env, *delivery);
}

// Stores the command before anything is acknowledged, then claims its in-flight key and hands it
// to dispatch. Redeliveries are sorted by the state of the record already stored.
Status Handler::admit(const Context& ctx, RunTask task, std::uint64_t seq, const messaging::WorkerCommandEnvelope& env,
                      infra::mq::ManualDelivery& delivery) {
  auto retry_later = [&](std::optional<Error> err) -> Status {
    (void)delivery.nak_with_delay(cfg_.queue_retry);
    if (err) return fail(std::move(*err));
    return {};
  };
  auto pending = inbox_->count_by_status(ctx, run_subject_, inbox::kStatusPending);
  if (!pending) return retry_later(platform::wrap(pending.error(), "count pending inbox records"));
  auto processing = inbox_->count_by_status(ctx, run_subject_, inbox::kStatusProcessing);
  if (!processing) return retry_later(platform::wrap(processing.error(), "count processing inbox records"));
  const std::int64_t queued = *pending + *processing;
  // Records being processed count toward the limit too: with a limit of 1000, 990 pending and 10
  // processing refuse the next command, while 989 and 10 still let it in.
  if (queued >= cfg_.max_queued_commands) {
    return retry_later(
        Error::make(fmt::format("run inbox full: queued={} limit={}", queued, cfg_.max_queued_commands)));
  }
  auto put = inbox_->put_if_absent(ctx, run_subject_, seq, env);
  if (!put) return retry_later(platform::wrap(put.error(), "inbox PutIfAbsent"));

  if (!put->inserted) {
    // Without the existing record its state is unknown, so the message is put off, but no error is
    // reported.
    if (!put->record) return retry_later(std::nullopt);
    const inbox::Record& rec = *put->record;
    // The command already reached an end state, so acknowledging it is enough and it is not run
    // again.
    if (rec.is_terminal()) {
      (void)delivery.ack();
      return {};
    }
    const std::string key = inflight_key(rec.id);
    {
      std::lock_guard lk(state_mu_);
      // A live dispatch or recovery already owns this record; a second dispatch would run the same
      // command twice.
      if (inflight_.contains(key)) {
        (void)delivery.ack();
        return {};
      }
      if (!admission_open_) {
        (void)delivery.nak_with_delay(cfg_.queue_retry);
        return fail(kErrAdmissionClosed);
      }
      // The key and the submission count change under the same lock as the admission check. Once
      // stop_admission has held that lock, no further submission can be added, so drain cannot
      // miss one.
      inflight_.insert(key);
      submissions_.add();
    }
    dispatch(rec.id, key, std::move(task), rec.stream_seq, delivery);
    return {};
  }

  const inbox::Record& rec = *put->record;
  const std::string key = inflight_key(rec.id);
  {
    std::lock_guard lk(state_mu_);
    // The row just inserted stays in the inbox, so a redelivery takes the duplicate branch above
    // and a later recovery can also find it.
    if (!admission_open_) {
      (void)delivery.nak_with_delay(cfg_.queue_retry);
      return fail(kErrAdmissionClosed);
    }
    inflight_.insert(key);
    submissions_.add();
  }
  dispatch(rec.id, key, std::move(task), seq, delivery);
  return {};
}

void Handler::dispatch(std::uint64_t record_id, std::string key, RunTask task, std::uint64_t seq,
                       infra::mq::ManualDelivery& delivery) {
  if (seq != 0) task.delivery_seqs = {seq};
  // The default deadline runs from creation, not arrival, so time spent in the queue counts:
  // created at 10:00 with a 30 minute limit and received at 10:20, a command has 10 minutes left
  // to start.
  if (task.not_after == platform::kZeroTime) task.not_after = task.created_at + cfg_.queue_start_timeout;
  logs::infof(
      "Received run command: msg_id={} task_id={} run_id={} org_id={} worker_id={} session_id={} task_type={} seq={}",
      task.id, task.trace.task_id, task.trace.run_id, task.route.org_id, task.route.worker_id, task.route.session_id,
      task.task_type, seq);
  start_dispatch(record_id, std::move(key), std::move(task));
  // A failed ack is only logged, because the redelivery will find the in-flight key or the
  // finished record and be acknowledged then.
  if (auto st = delivery.ack(); !st) logs::warnf("Failed to Ack run command: {}", st.error().message());
}

void Handler::start_dispatch(std::uint64_t record_id, std::string key, RunTask task) {
  // Counted before the spawn, so the destructor's wait covers the coroutine from its first moment.
  tasks_.add();
  // The lambda captures nothing and takes its data as parameters, which are kept in the coroutine
  // frame. Captures would live in the lambda object, which is gone once start_dispatch returns.
  auto body = [](Handler* self, std::uint64_t record_id, std::string key, RunTask task) -> platform::Awaitable<void> {
    // Tells who calls tasks_.done(): the pool job after a hand-over, otherwise the coroutine at
    // its end.
    bool handed_over = false;
    try {
      std::optional<Error> err;
      bool took = false;
      const bool has_deadline = task.not_after != platform::kZeroTime;
      const platform::TimePoint now = self->clock_.now();
      // Compared before subtracting: a command without created_at has a deadline near the
      // earliest time point.
      const bool passed = has_deadline && now >= task.not_after;
      if (passed) {
        err = kErrQueueStartTimeout;
      } else if (self->sem_->try_acquire()) {
        took = true;
      } else {
        // Raised only around the actual wait, so status does not count commands that got a token
        // at once.
        self->admission_waiters_.fetch_add(1);
        platform::detail::AcquireCase acquire(*self->sem_, 1);
        platform::detail::SignalCase stopped(*self->admission_stopped_);
        platform::Result<std::size_t> fired = std::size_t{0};
        if (has_deadline) {
          // On the deadline itself, not on what remained when counted: the clock may move
          // before the wait arms.
          platform::TimerCase deadline(self->clock_, task.not_after);
          fired = co_await platform::async_select(self->exec_ctx_, acquire, stopped, deadline);
        } else {
          fired = co_await platform::async_select(self->exec_ctx_, acquire, stopped);
        }
        self->admission_waiters_.fetch_sub(1);
        // The result is the index of the case in argument order: 0 for the token, 1 for stopped
        // admission, 2 for the deadline.
        if (!fired) {
          err = fired.error();
        } else if (*fired == 0) {
          took = true;
        } else if (*fired == 1) {
          err = kErrAdmissionClosed;
        } else {
          err = kErrQueueStartTimeout;
        }
      }
      if (err) {
        // When admission closes, the record stays non-terminal so that the next recovery picks it
        // up. Other errors are final and are stored as the failure text. No token was taken on
        // these paths, so end_dispatch releases none.
        if (!platform::is(*err, kErrAdmissionClosed)) self->mark_terminal(record_id, err, false);
        self->end_dispatch(key, took);
      } else {
        handed_over = true;
        self->submit_pool_->submit([self, record_id, key, task = std::move(task)] {
          // Catching here keeps a throwing run from skipping the release of its token, key and
          // counters below.
          try {
            self->run_admitted(record_id, key, task);
          } catch (const std::exception& ex) {
            logs::errorf("run dispatch threw: {}", ex.what());
          }
          self->end_dispatch(key, true);
          // Must come last: once the count reaches zero the destructor may proceed, and self must
          // not be used after that.
          self->tasks_.done();
        });
      }
    } catch (const std::exception& ex) {
      logs::errorf("run admission wait threw: {}", ex.what());
    }
    if (!handed_over) self->tasks_.done();
  };
  io_.spawn(body(this, record_id, std::move(key), std::move(task)), "run dispatch");
}

// The submission is marked done only after the key is erased, so when drain returns true the keys
// of finished dispatches are already gone.
void Handler::end_dispatch(const std::string& key, bool release_token) {
  if (release_token) sem_->release();
  {
    std::lock_guard lk(state_mu_);
    inflight_.erase(key);
  }
  submissions_.done();
}

// Runs on a pool thread and stays there until the coordinator returns the run's outcome, which
// then decides the record's final state.
void Handler::run_admitted(std::uint64_t record_id, const std::string& key, const RunTask& task) {
  (void)key;
  const Context log_ctx = with_run_log_fields(exec_ctx_, task);
  // A failed update is only logged and the run goes on; the final mark below still records the
  // outcome.
  if (auto st = inbox_->mark_processing(exec_ctx_, record_id); !st) {
    logs::warnf("mark inbox processing record_id={}: {}", record_id, st.error().message());
  }
  auto sub = build_submission(task, request_from_worker_task(task), false);
  logs::info_contextf(log_ctx, "dispatching run: run_id={} session_id={} worker_id={} org_id={}",
                      sub.event_context.run_id, sub.event_context.session_id, sub.event_context.worker_id,
                      sub.event_context.org_id);
  auto ret = coordinator_->submit(log_ctx, std::move(sub));
  mark_terminal(record_id, ret.err, false);
  if (ret.err) {
    logs::warn_contextf(log_ctx, "Run command execution error: msg_id={} task_id={} run_id={} session_id={}: {}",
                        task.id, task.trace.task_id, task.trace.run_id, task.route.session_id, ret.err->message());
  }
}

worker::run::RunSubmission Handler::build_submission(const RunTask& task, domain::RunRequest request,
                                                     bool recovered) const {
  worker::run::RunSubmission sub;
  auto& ec = sub.event_context;
  ec.org_id = task.route.org_id;
  ec.worker_id = task.route.worker_id;
  ec.worker_public_id = task.route.worker_public_id;
  ec.session_id = task.route.session_id;
  // The request is read here and for the reply ids before it is moved into the shared pointer
  // below; reading it after the move would yield emptied fields.
  ec.assistant_id = request.assistant.id;
  ec.assistant_public_id = request.assistant.public_id;
  ec.trace_id = task.trace.trace_id;
  ec.request_id = task.trace.request_id;
  ec.task_id = task.trace.task_id;
  ec.run_id = task.trace.run_id;
  ec.parent_id = task.trace.parent_id;
  ec.reply_to_message_ids = reply_to_message_ids(request.input.messages);
  ec.member_command_ids = {task.id};
  ec.client_ip = task.client_ip;
  sub.request = std::make_shared<const domain::RunRequest>(std::move(request));
  sub.delivery_seqs = task.delivery_seqs;
  sub.not_after = task.not_after;
  sub.recovered = recovered;
  return sub;
}

// Uses a fresh context instead of exec_ctx_, so that a run ended by cancellation can still have
// its result written. A failed write is logged and not retried.
void Handler::mark_terminal(std::uint64_t record_id, const std::optional<Error>& err, bool recovered) {
  const char* source = recovered ? "recovery" : "live";
  auto [ctx, cancel] = platform::with_timeout(Context::background(), clock_, kMarkTimeout);
  if (err) {
    if (auto st = inbox_->mark_failed(ctx, record_id, err->message()); !st) {
      logs::errorf("Failed to mark inbox failed: source={} record_id={}: {}", source, record_id, st.error().message());
    } else {
      logs::infof("Marked inbox failed: source={} record_id={}", source, record_id);
    }
  } else if (auto st = inbox_->mark_completed(ctx, record_id); !st) {
    logs::errorf("Failed to mark inbox completed: source={} record_id={}: {}", source, record_id,
                 st.error().message());
  } else {
    logs::infof("Marked inbox completed: source={} record_id={}", source, record_id);
  }
  cancel();
}

// The coordinator calls this for a submission it has chosen to start. The returned result or error
// travels back through submit to the thread that marks the record.
agentrun::RunReturn Handler::execute(const Context& ctx, const worker::run::RunSubmission& sub) {
  auto publisher = eventpub::new_nats_event_publisher(publisher_);
  if (!sub.request) return {std::nullopt, Error::make("submission request is nil")};
  const domain::RunRequest& req = *sub.request;
  logs::info_contextf(ctx, "Starting worker task run: task_id={} run_id={} runtime={} assistant_id={}", req.task_id,
                      req.run_id, req.runtime.kind, req.assistant.public_id);
  agentrun::EventContext ec = sub.event_context;
  // Taken from the request being run, so the event context and the request name the same
  // assistant.
  ec.assistant_id = req.assistant.id;
  ec.assistant_public_id = req.assistant.public_id;
  return service_->run(ctx, &req, std::move(publisher), ec);
}

// ---- the control lane -----------------------------------------------------------------------

Status Handler::handle_control_command(const Context& ctx, messaging::WorkerCommandEnvelope env) {
  // The outcome of the cancel call is dropped, so success means only that the command was decoded
  // and passed on.
  if (env.body.command_type == messaging::kCommandRunCancel) {
    auto payload = messaging::decode_command_payload<messaging::CancelRunCommandPayload>(&env.body);
    if (!payload) {
      logs::warnf("Failed to decode cancel payload: {}", payload.error().message());
      return fail(payload.error());
    }
    (void)coordinator_->cancel(ctx, env.route.org_id, env.route.worker_id, env.route.session_id, payload->run_id);
    return {};
  }
  // Unknown types are logged and reported as success, unlike an undecodable cancel payload, which
  // returns an error.
  logs::warnf("unknown control command type: {}", env.body.command_type);
  return {};
}

// ---- recovery -------------------------------------------------------------------------------

Status Handler::recover_non_terminal(const Context& ctx) {
  // Housekeeping only, so a failure here does not stop recovery.
  if (auto n = inbox_->delete_terminal_before(ctx, run_subject_, clock_.now() - kRetention); !n) {
    logs::warnf("Failed to clean old inbox records: {}", n.error().message());
  }
  // Records left in processing belong to runs that were cut off. Call this before live commands
  // are accepted: the reset and the query below work on the whole topic and would also catch
  // records that are running.
  if (auto st = inbox_->reset_processing(ctx, run_subject_); !st) {
    return fail(platform::wrap(st.error(), "reset interrupted inbox records"));
  }
  auto records = inbox_->get_non_terminal(ctx, run_subject_);
  if (!records) return fail(platform::wrap(records.error(), "get non-terminal inbox records"));
  if (records->empty()) return {};
  logs::infof("Recovering {} non-terminal inbox records for topic {}", records->size(), run_subject_);
  {
    std::lock_guard lk(state_mu_);
    // The keys are claimed for the whole batch before the feeder starts, so a redelivery of a
    // record still waiting its turn is acknowledged as a duplicate instead of starting a second
    // run.
    for (const auto& r : *records) inflight_.insert(inflight_key(r.id));
  }
  recovery_wg_.add();
  auto feeder = [](Handler* self, std::vector<inbox::Record> records) -> platform::Awaitable<void> {
    try {
      for (auto& rec : records) {
        // A token is taken before each record is handed on, so recovery shares the capacity limit
        // with live commands. Unlike a live command, this wait has no deadline.
        if (!self->sem_->try_acquire()) {
          platform::detail::AcquireCase acquire(*self->sem_, 1);
          platform::detail::SignalCase stopped(*self->admission_stopped_);
          auto fired = co_await platform::async_select(self->exec_ctx_, acquire, stopped);
          // Records not yet handed on keep their non-terminal state and are left for the next
          // recovery.
          if (!fired || *fired != 0) break;
        }
        {
          // Admission may have closed between winning the token and reaching this point, so the
          // flag is checked again under the lock, and the unused token must be given back before
          // leaving.
          std::lock_guard lk(self->state_mu_);
          if (!self->admission_open_) {
            self->sem_->release();
            break;
          }
          self->submissions_.add();
        }
        self->tasks_.add();
        self->submit_pool_->submit([self, rec = std::move(rec)] {
          const std::string key = inflight_key(rec.id);
          try {
            self->recover_record(key, rec);
          } catch (const std::exception& ex) {
            logs::errorf("run recovery threw: {}", ex.what());
          }
          {
            std::lock_guard lk(self->state_mu_);
            self->inflight_.erase(key);
          }
          self->sem_->release();
          self->submissions_.done();
          self->tasks_.done();
        });
      }
    } catch (const std::exception& ex) {
      logs::errorf("run recovery feeder threw: {}", ex.what());
    }
    // Signalled only when no more records will be handed on, which is why drain waits for this
    // before it waits for submissions.
    self->recovery_wg_.done();
  };
  io_.spawn(feeder(this, std::move(*records)), "run recovery feeder");
  return {};
}

// Repeats the decoding and route check of the live path, but there is no delivery to settle: a
// record that cannot run is marked failed so that it does not come back at the next recovery.
void Handler::recover_record(const std::string& key, const inbox::Record& rec) {
  (void)key;
  auto fail_record = [&](const std::string& text) { (void)inbox_->mark_failed(exec_ctx_, rec.id, text); };
  auto env = platform::json::decode<messaging::WorkerCommandEnvelope>(rec.command);
  if (!env) return fail_record(fmt::format("recovery unmarshal: {}", env.error().message()));
  auto payload = messaging::decode_command_payload<messaging::RunCommandPayload>(&env->body);
  if (!payload) return fail_record(fmt::format("recovery payload decode: {}", payload.error().message()));
  RunTask task = task_from_command(*env, *payload);
  task.not_after = parse_run_not_after(payload->not_after);
  task.delivery_seqs = {rec.stream_seq};
  if (auto err = normalize_and_check_route(task)) {
    log_route_reject(task, *err);
    return fail_record(fmt::format("recovery route invalid: {}", err->message()));
  }
  // Only a deadline sent with the command applies. Dispatch is not involved, so the default
  // counted from created_at is not added to recovered commands.
  if (task.not_after != platform::kZeroTime && clock_.now() > task.not_after) {
    logs::warnf("Recovered run command expired, marking failed: id={} not_after={}", task.id,
                platform::format_rfc3339(task.not_after));
    return fail_record("run command expired (not_after)");
  }
  const Context log_ctx = with_run_log_fields(exec_ctx_, task);
  if (auto st = inbox_->mark_processing(exec_ctx_, rec.id); !st) {
    logs::errorf("Failed to mark recovered inbox processing: record_id={}: {}", rec.id, st.error().message());
  }
  logs::info_contextf(log_ctx, "Recovering run command: msg_id={} task_id={} run_id={} session_id={} seq={}", task.id,
                      task.trace.task_id, task.trace.run_id, task.route.session_id, rec.stream_seq);
  auto ret = coordinator_->submit(log_ctx, build_submission(task, request_from_worker_task(task), true));
  mark_terminal(rec.id, ret.err, true);
}

// ---- shutdown -------------------------------------------------------------------------------

void Handler::stop_admission() {
  std::call_once(stop_once_, [this] {
    // The flag changes under the lock that admit and the recovery feeder check it under, and the
    // signal then wakes coroutines still waiting for a token.
    std::lock_guard lk(state_mu_);
    admission_open_ = false;
    admission_stopped_->fire();
  });
}

// Call stop_admission first, or new submissions can keep arriving. Both waits share one deadline:
// with a 30 second timeout, 10 seconds spent on recovery leave 20 for submissions. False means
// work was still outstanding.
bool Handler::drain(platform::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!recovery_wg_.wait_until(until)) return false;
  return submissions_.wait_until(until);
}

// Only the first call does the work; later ones, including the destructor's, return the stored
// status. Cancelling comes first so that waits and runs are told to end before the coordinator and
// the inbox are closed.
Status Handler::close() {
  std::call_once(close_once_, [this] {
    exec_cancel_();
    if (coordinator_) (void)coordinator_->close();
    close_status_ = inbox_->close();
  });
  return close_status_;
}

}  // namespace malvoss::worker::command::run
