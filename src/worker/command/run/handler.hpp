// The run lane's handler: checks each run command, stores it in the run inbox before the bus
// message is acknowledged, bounds the stored backlog and the admitted commands, hands admitted
// commands to the run coordinator and records each outcome in the inbox. It also serves the
// control lane ("run.cancel"), re-admits unfinished inbox records at start-up and takes part in
// shutdown (stop admission, drain, close).
//
// Dispatches wait for their admission token as coroutines on the given IoRuntime, so queued
// commands hold no threads; an admitted one runs its blocking submit on a pool of its own sized
// to the admission capacity.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/event_context.hpp"
#include "worker/agentrun/run_event_publisher.hpp"
#include "worker/agentrun/service.hpp"
#include "worker/command/handlers.hpp"
#include "worker/command/run/inbox/inbox.hpp"
#include "worker/command/run/task.hpp"
#include "worker/status/status.hpp"

namespace malvoss::infra::mq {
class Publisher;
}
namespace malvoss::platform {
class IoRuntime;
class BlockingPool;
class Semaphore;
class Signal;
}  // namespace malvoss::platform
namespace malvoss::worker::run {
class Coordinator;
struct RunSubmission;
}  // namespace malvoss::worker::run

namespace malvoss::worker::command::run {

// "admission closed"
extern const platform::Error& ErrAdmissionClosed;

struct Config {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string env;
  int max_concurrency = 0;                                    // 10
  int max_inflight = 0;                                       // 20
  platform::Duration debounce_window{};                       // 1.5 s
  int max_interaction_waits = 0;                              // 10
  platform::Duration interaction_wait_timeout{};              // 600 s
  int max_queued_commands = 0;                                // 1000
  platform::Duration queue_retry{};                           // 15 s
  platform::Duration queue_start_timeout{};                   // 30 min
  platform::Duration max_run_duration{};                      // 4 h
  std::string inbox_db_path;
};

// The run limits of the worker configuration (through config::effective) as a Config; the ids,
// environment and inbox path are the caller's.
Config config_from_run(const std::optional<config::RunConfig>& run);

// The run pipeline as the handler calls it (agentrun::Service in the worker; a stub in tests).
class AgentRunService {
 public:
  virtual ~AgentRunService() = default;
  virtual agentrun::RunReturn run(const platform::Context& ctx, const agentrun::domain::RunRequest* request,
                                  std::shared_ptr<agentrun::RunEventPublisher> publisher,
                                  const agentrun::EventContext& event_context) = 0;
};

// The worker's run service behind the interface.
std::shared_ptr<AgentRunService> agent_run_service(std::shared_ptr<const agentrun::Service> service);

class Handler final : public RunHandler, public ControlHandler, public worker::status::StatusProvider {
 public:
  // Errors, in order: "worker org_id is required", "worker worker_id is required", "publisher is
  // required", "agent run service is required", "inbox DB path is required", "create run inbox:
  // …", then the coordinator's. The publisher, runtime and clock outlive the handler.
  static platform::Result<std::unique_ptr<Handler>> create(infra::mq::Publisher* publisher,
                                                           std::shared_ptr<AgentRunService> service, Config cfg,
                                                           platform::IoRuntime& io,
                                                           platform::Clock& clock = platform::system_clock());
  // Close(), then waits for every dispatch and the recovery feeder to end.
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The run lane's subject, "org.<org>.worker.<worker>.cmd.run".
  const std::string& run_subject() const noexcept { return run_subject_; }

  platform::Status handle_run_command(const platform::Context& ctx, messaging::WorkerCommandEnvelope env,
                                      std::shared_ptr<infra::mq::ManualDelivery> delivery) override;
  platform::Status handle_control_command(const platform::Context& ctx, messaging::WorkerCommandEnvelope env) override;

  // Start-up: trims finished records older than 72 h, resets interrupted ones, and feeds every
  // unfinished record to the coordinator in the background. Returns once the feeder started.
  platform::Status recover_non_terminal(const platform::Context& ctx);

  void stop_admission();
  // True when the recovery feeder and every accepted dispatch ended within `timeout`.
  bool drain(platform::Duration timeout);
  // Ends the execution context, closes the coordinator and then the inbox (its error).
  platform::Status close();

  inbox::RunInbox& run_inbox() noexcept { return *inbox_; }
  worker::run::Coordinator& coordinator() noexcept { return *coordinator_; }
  const Config& config() const noexcept { return cfg_; }
  // What the status snapshot reads.
  std::int64_t admission_waiters() const noexcept { return admission_waiters_.load(std::memory_order_relaxed); }
  std::size_t inflight_count() const;
  bool admission_open() const;
  // The worker status snapshot: coordinator view, admission state and run inbox. Reads SQLite.
  messaging::WorkerStatusSnapshot status(const platform::Context& ctx) override;

 private:
  struct WaitGroup {
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t n = 0;
    void add() {
      std::lock_guard lk(mu);
      ++n;
    }
    void done() {
      std::lock_guard lk(mu);
      if (--n == 0) cv.notify_all();
    }
    // False when `until` passed first.
    template <class TP>
    bool wait_until(TP until) {
      std::unique_lock lk(mu);
      return cv.wait_until(lk, until, [this] { return n == 0; });
    }
  };

  Handler(infra::mq::Publisher* publisher, std::shared_ptr<AgentRunService> service, Config cfg,
          platform::IoRuntime& io, platform::Clock& clock, std::unique_ptr<inbox::RunInbox> inbox);

  platform::Status admit(const platform::Context& ctx, RunTask task, std::uint64_t seq,
                         const messaging::WorkerCommandEnvelope& env, infra::mq::ManualDelivery& delivery);
  void dispatch(std::uint64_t record_id, std::string key, RunTask task, std::uint64_t seq,
                infra::mq::ManualDelivery& delivery);
  void start_dispatch(std::uint64_t record_id, std::string key, RunTask task);
  void run_admitted(std::uint64_t record_id, const std::string& key, const RunTask& task);
  void end_dispatch(const std::string& key, bool release_token);
  void recover_record(const std::string& key, const inbox::Record& rec);
  void mark_terminal(std::uint64_t record_id, const std::optional<platform::Error>& err, bool recovered);
  std::optional<platform::Error> normalize_and_check_route(RunTask& task) const;
  worker::run::RunSubmission build_submission(const RunTask& task, agentrun::domain::RunRequest request,
                                              bool recovered) const;
  agentrun::RunReturn execute(const platform::Context& ctx, const worker::run::RunSubmission& sub);

  Config cfg_;
  std::string run_subject_;
  infra::mq::Publisher* publisher_;
  std::shared_ptr<AgentRunService> service_;
  platform::IoRuntime& io_;
  platform::Clock& clock_;
  std::unique_ptr<inbox::RunInbox> inbox_;
  std::unique_ptr<worker::run::Coordinator> coordinator_;
  int capacity_ = 0;
  std::unique_ptr<platform::Semaphore> sem_;
  std::unique_ptr<platform::Signal> admission_stopped_;
  std::unique_ptr<platform::BlockingPool> submit_pool_;

  mutable std::mutex state_mu_;
  std::unordered_set<std::string> inflight_;
  bool admission_open_ = true;

  platform::Context exec_ctx_ = platform::Context::background();
  platform::CancelFunc exec_cancel_;
  WaitGroup submissions_;
  WaitGroup recovery_wg_;
  WaitGroup tasks_;  // every coroutine and pool job that refers to the handler
  std::atomic<std::int64_t> admission_waiters_{0};
  std::once_flag stop_once_;
  std::once_flag close_once_;
  platform::Status close_status_;
};

// "not_after" of a run command: an RFC 3339 time, zone Z or a numeric offset; blank or
// unreadable gives zero (no deadline).
platform::TimePoint parse_run_not_after(std::string_view text);

// Each input message's id, trimmed, without blanks and repeats, first occurrences in order.
std::vector<std::string> reply_to_message_ids(const std::vector<agentrun::domain::InputMessage>& messages);

}  // namespace malvoss::worker::command::run
