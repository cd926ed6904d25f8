// The server's run-event projectors. Workers publish every run's events on the session
// subjects; three consumers apply them to the server's records, each under `run`:
//
// - the session run-state projector ("run.state", durable "session-run-state-projector"): run
//   starts, the assistant's reply, skill invocations, plans and artifacts;
// - the session run-stream projector ("run.stream", ordered): where a run's streamed output
//   begins, per session;
// - the task run-state projector ("run.state", durable "task-run-state-projector"): the task's
//   status and result summary.
//
// Each event is applied once per consumer: its receipt and its change commit together, and a
// delivery whose transaction failed on the database comes back after `nak_delay`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "messaging/envelope.hpp"
#include "messaging/run_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "runnable/run.hpp"
#include "types/work.hpp"

namespace malvoss::infra::mq {
class EventBus;
}
namespace malvoss::service::conversation {
class SessionService;
}

namespace malvoss::runnable {

inline constexpr std::string_view kRunStateSubject = "org.*.session.*.run.state";
inline constexpr std::string_view kRunStreamSubject = "org.*.session.*.run.stream";
inline constexpr std::string_view kSessionRunStateConsumer = "session-run-state-projector";
inline constexpr std::string_view kTaskRunStateConsumer = "task-run-state-projector";

struct ProjectorOptions {
  RunOptions run;                                          // the supervisor's pause and clock
  platform::Duration nak_delay = std::chrono::seconds(5);  // a delivery not applied comes back after this
  platform::Clock* clock = nullptr;                        // "now" of the automation projection
};

// Each returns once `ctx` ends (the process context: cancelled at shutdown).
void start_session_run_state_projector(const platform::Context& ctx,
                                       std::shared_ptr<const service::conversation::SessionService> service,
                                       std::shared_ptr<infra::mq::EventBus> bus, platform::sql::Db db,
                                       ProjectorOptions options = {});
void start_session_run_stream_projector(const platform::Context& ctx,
                                        std::shared_ptr<const service::conversation::SessionService> service,
                                        std::shared_ptr<infra::mq::EventBus> bus, ProjectorOptions options = {});
void start_task_run_state_projector(const platform::Context& ctx, std::shared_ptr<infra::mq::EventBus> bus,
                                    platform::sql::Db db, ProjectorOptions options = {});

// ---- Declared artifacts and published plans ----

// Turns an uploaded artifact or plan into an upload record, a versioned project file and a
// permission resource, in one transaction on `db` (a savepoint when `db` is one). Without a
// database it does nothing.
class DeclaredArtifactPersister {
 public:
  explicit DeclaredArtifactPersister(platform::sql::Db db) : db_(std::move(db)) {}
  DeclaredArtifactPersister with_db(platform::sql::Db db) const { return DeclaredArtifactPersister(std::move(db)); }

  // The new or already stored project file; none when skipped.
  platform::Result<std::optional<types::ProjectFile>> persist_declared_artifact(
      const platform::Context& ctx, const messaging::RouteContext& route,
      const messaging::ArtifactPayload& artifact) const;
  platform::Status persist_published_plan(const platform::Context& ctx, const messaging::RouteContext& route,
                                          const messaging::PlanPublishedPayload* plan) const;

 private:
  platform::sql::Db db_;
};

// ---- Pieces, for this room's tests ----

// The run's metadata as the reply's: "runtime", "work_dir", "provider_id", "session_id", "phase"
// when set, "resume" when true, "tokens" (input + output) when above 0. None without metadata.
std::optional<types::ObjectMetadata> completed_metadata_to_object(const messaging::RunCompletedPayload* completion);
// The skill a tool call invokes ("use_skill", "invoke_skill", "run_skill"), or empty.
std::string extract_skill_name(std::string_view tool_name, std::string_view arguments);
// The first `limit` code points.
std::string truncate_runes(std::string_view text, std::size_t limit);
// The task status a run event projects ("completed" for a cron task's completed run), or none.
std::optional<std::string> projected_task_status(const types::Task& task, std::string_view event);
bool task_status_allows_run_projection(std::string_view status);

}  // namespace malvoss::runnable
