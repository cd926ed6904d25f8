/*
 * Answers status requests for one worker over a core NATS subject. start blocks in the
 * subscription and passes each message to handle, which checks it, takes a query slot and hands
 * the slow part to a pool thread that asks the provider and replies. When the slots are used up,
 * handle sends a short busy snapshot itself. state_mu_ guards a stop flag and a count of queries
 * in progress; both start and the destructor set the flag and then wait for the count to reach
 * zero, so a query that was counted ends before either returns.
 */
#include "worker/status/status.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/logs/logs.hpp"
#include "infra/mq/bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/async.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"

namespace malvoss::worker::status {

namespace logs = core::logs;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Status;

// The checks run in a fixed order, so a config with several faults reports the first one: both ids
// zero gives the org_id message. Zero or negative limits are replaced here, before the constructor
// sizes the semaphore and the pool from them.
platform::Result<std::unique_ptr<Service>> Service::create(Config cfg, infra::mq::CoreSubscriber* conn,
                                                           StatusProvider* provider, platform::Clock& clock) {
  if (cfg.org_id == 0) return fail("worker org_id is required");
  if (cfg.worker_id == 0) return fail("worker worker_id is required");
  if (conn == nullptr) return fail("core nats connection is required");
  if (provider == nullptr) return fail("status provider is required");
  if (cfg.query_timeout <= platform::Duration::zero()) cfg.query_timeout = kDefaultQueryTimeout;
  if (cfg.max_concurrent_queries <= 0) cfg.max_concurrent_queries = kDefaultMaxConcurrentQueries;
  return std::unique_ptr<Service>(new Service(cfg, conn, provider, clock));
}

// Expects the limits already filled in by create: a negative query count cast to std::size_t would
// become a huge thread count.
Service::Service(Config cfg, infra::mq::CoreSubscriber* conn, StatusProvider* provider, platform::Clock& clock)
    : cfg_(cfg),
      conn_(conn),
      provider_(provider),
      clock_(clock),
      query_slots_(std::make_unique<platform::Semaphore>(cfg.max_concurrent_queries)),
      // One thread per query slot: a query that holds a slot never waits for a thread.
      pool_(std::make_unique<platform::BlockingPool>(static_cast<std::size_t>(cfg.max_concurrent_queries))) {}

// Setting the flag and waiting under one lock means that no query can be added once the count is
// seen at zero; pool jobs use this object's members until they call query_done.
Service::~Service() {
  std::unique_lock lk(state_mu_);
  stopped_ = true;
  queries_cv_.wait(lk, [this] { return queries_ == 0; });
}

Status Service::start(const Context& ctx, std::function<void()> ready) {
  auto subject = messaging::worker_ops_status_subject(cfg_.org_id, cfg_.worker_id);
  if (!subject) return fail(platform::wrap(subject.error(), "build status subject"));
  {
    // An earlier run leaves the flag set, and handle would drop every message if it stayed so.
    std::lock_guard lk(state_mu_);
    stopped_ = false;
  }
  const std::string subj = *subject;
  bool subscribed = false;
  // Serves on this thread until ctx ends; the subscription is gone when it returns.
  Status s = conn_->subscribe_core_replies(
      ctx, subj, "",
      [this, subj](const Context& sctx, std::string_view payload, std::unique_ptr<infra::mq::CoreReply> reply) {
        // Messages still arriving after the context ended are dropped unanswered.
        if (sctx.done()) return;
        // An exception ends here as a log line, so one bad request does not unwind into the
        // subscriber's delivery code.
        try {
          handle(subj, payload, std::move(reply));
        } catch (const std::exception& e) {
          logs::errorf("Worker status request failed: subject={} err={}", subj, e.what());
        }
      },
      [&] {
        // Tells a failure to subscribe from one that comes after serving began; the two are
        // handled differently below.
        subscribed = true;
        logs::infof("Worker status subscriber started on {}", subj);
        if (ready) ready();
      });
  {
    // Jobs on the pool may outlast the subscription, so start waits for them before it returns.
    std::unique_lock lk(state_mu_);
    stopped_ = true;
    queries_cv_.wait(lk, [this] { return queries_ == 0; });
  }
  // An error is looked at only if the context is still live. Before the subscription was in place
  // it is returned to the caller; after that it is only logged.
  if (!s && !ctx.done()) {
    if (!subscribed) return fail(platform::wrap(s.error(), fmt::format("subscribe status subject {}", subj)));
    logs::warnf("Failed to unsubscribe status subject {}: {}", subj, s.error().message());
  }
  logs::infof("Worker status subscriber stopped on {}", subj);
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

namespace {

// Returns the reason to reject a request, or nullopt to accept it. Both ids must match: a request
// with org_id 0 sent to a worker of org 7 is refused. The text goes to the log, not to the
// requester.
std::optional<Error> check_request(std::string_view payload, const Config& cfg) {
  auto req = platform::json::decode<messaging::WorkerStatusRequest>(payload);
  if (!req) return platform::wrap(req.error(), "decode status request");
  if (req->org_id != cfg.org_id)
    return Error::make(fmt::format("org_id {} does not match worker org_id {}", req->org_id, cfg.org_id));
  if (req->worker_id != cfg.worker_id)
    return Error::make(
        fmt::format("worker_id {} does not match worker worker_id {}", req->worker_id, cfg.worker_id));
  return std::nullopt;
}

}  // namespace

void Service::handle(const std::string& subject, std::string_view payload,
                     std::unique_ptr<infra::mq::CoreReply> reply) {
  {
    // The flag test and the increment share one lock, so a query is either counted before a stop
    // begins waiting or dropped.
    std::lock_guard lk(state_mu_);
    if (stopped_) return;
    ++queries_;
  }
  // Gives the count back on the early returns below and when something throws; it is disarmed once
  // the pool job takes over that duty.
  struct Done {
    Service* s;
    bool armed = true;
    ~Done() {
      if (armed) s->query_done();
    }
  } done{this};

  if (auto err = check_request(payload, cfg_)) {
    logs::warnf("Worker status request rejected: subject={} err={}", subject, err->message());
    return;
  }
  // Does not wait for a slot, so the delivery thread stays free: with the default of 4, a fifth
  // concurrent query is told at once that the worker is busy.
  if (!query_slots_->try_acquire()) {
    messaging::WorkerStatusSnapshot busy;
    busy.org_id = cfg_.org_id;
    busy.worker_id = cfg_.worker_id;
    busy.snapshot_at = platform::unix_seconds(clock_.now());
    busy.degraded = true;
    busy.errors = {std::string(messaging::kStatusErrQueryBusy)};
    reply_with(*reply, busy);
    return;
  }
  // The snapshot reads SQLite: build it off the delivery thread. The job owns the query count.
  done.armed = false;
  // The reply is held in a shared_ptr because capturing a unique_ptr would make the lambda
  // impossible to copy.
  pool_->submit([this, r = std::shared_ptr<infra::mq::CoreReply>(std::move(reply))]() mutable {
    // Runs on every exit from the job, after the reply attempt. The slot goes back first: once
    // query_done brings the count to zero, the destructor may go on and free the semaphore.
    struct Release {
      Service* s;
      ~Release() {
        s->query_slots_->release();
        s->query_done();
      }
    } release{this};
    try {
      // The time limit starts when the job runs and hangs off the background context, so stopping
      // the service does not cancel a query in progress.
      auto [qctx, qcancel] = platform::with_timeout(Context::background(), clock_, cfg_.query_timeout);
      auto snap = provider_->status(qctx);
      qcancel();
      // The ids are overwritten whatever the provider filled in, while its timestamp is kept
      // unless it is zero.
      snap.org_id = cfg_.org_id;
      snap.worker_id = cfg_.worker_id;
      if (snap.snapshot_at == 0) snap.snapshot_at = platform::unix_seconds(clock_.now());
      reply_with(*r, snap);
    } catch (const std::exception& e) {
      logs::errorf("Worker status snapshot failed: {}", e.what());
    }
  });
}

// Encoding and sending failures are logged and go no further; the requester then simply gets no
// answer.
void Service::reply_with(infra::mq::CoreReply& reply, const messaging::WorkerStatusSnapshot& snap) {
  auto body = platform::json::encode(snap);
  if (!body) {
    logs::errorf("Marshal worker status snapshot: {}", body.error().message());
    return;
  }
  try {
    reply.send(*body);
  } catch (const std::exception& e) {
    logs::warnf("Respond worker status snapshot: {}", e.what());
  }
}

// Notifies while holding the lock, so a waiting destructor cannot wake and destroy the condition
// variable during the call.
void Service::query_done() {
  std::lock_guard lk(state_mu_);
  if (--queries_ == 0) queries_cv_.notify_all();
}

}  // namespace malvoss::worker::status
