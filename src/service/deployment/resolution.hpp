// Worker resolution: which (teammate, worker) a bus command goes to, refused when the teammate or
// its worker is not usable. Plain reads through the handle given (which may be a transaction);
// no state. A teammate is usable when "active", its worker when its deployment is "ready".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::service::deployment {

inline const platform::Error ErrNoDefaultAssistant = platform::Error::make("no default assistant in project");
inline const platform::Error ErrNoDefaultAssistantInOrg = platform::Error::make("no default assistant in organization");
// Wrapped by a missing deployment and one that is not "ready": the caller may try again later.
inline const platform::Error ErrAssistantWorkerNotReady = platform::Error::make("assistant worker not ready");

// Picks the teammate of a session when nothing else names one.
class AssistantInferrer {
 public:
  virtual ~AssistantInferrer() = default;
  virtual std::uint64_t infer_assigned_assistant_id(const platform::Context& ctx, std::uint64_t org_id,
                                                    std::string_view session_type) const = 0;
};

// Answers its default id, or 1 when that is 0.
class DefaultAssistantInferrer final : public AssistantInferrer {
 public:
  explicit DefaultAssistantInferrer(std::uint64_t default_assistant_id = 0) : default_id_(default_assistant_id) {}
  std::uint64_t infer_assigned_assistant_id(const platform::Context& ctx, std::uint64_t org_id,
                                            std::string_view session_type) const override;

 private:
  std::uint64_t default_id_;
};

struct WorkerTarget {
  std::uint64_t assistant_id = 0;
  std::uint64_t worker_id = 0;
  friend bool operator==(const WorkerTarget&, const WorkerTarget&) = default;
};

// A task's assignee: `found` tells the caller not to fall back to another choice, even when
// `error` is set.
struct TaskAssigneeWorker {
  WorkerTarget target;
  bool found = false;
  std::optional<platform::Error> error;
};

// Without an open handle the teammate id is both answers, unchecked. Teammate 0: the
// organisation's default worker.
platform::Result<WorkerTarget> resolve_runtime_worker(const platform::Context& ctx, const platform::sql::Db& db,
                                                      std::uint64_t org_id, std::uint64_t assistant_id,
                                                      const AssistantInferrer* inferrer);
// Worker 1 of the organisation as it stands (not checked), else the inferrer's teammate in full.
platform::Result<WorkerTarget> resolve_default_runtime_worker(const platform::Context& ctx,
                                                              const platform::sql::Db& db, std::uint64_t org_id,
                                                              const AssistantInferrer* inferrer);
// The worker holding the project's workspace: its bound teammate's, else the default worker.
platform::Result<std::uint64_t> resolve_project_worker_id(const platform::Context& ctx, const platform::sql::Db& db,
                                                          std::uint64_t org_id, std::uint64_t project_id,
                                                          const AssistantInferrer* inferrer);
// The first non-zero teammate of the list, which must be bound to the project; none: the
// project's bound teammate (never the organisation default).
platform::Result<WorkerTarget> resolve_project_assistant_worker(const platform::Context& ctx,
                                                                const platform::sql::Db& db, std::uint64_t org_id,
                                                                std::uint64_t project_id,
                                                                std::span<const std::uint64_t> assistant_ids,
                                                                const AssistantInferrer* inferrer);
// The project's first teammate binding (lowest binding id).
platform::Result<WorkerTarget> resolve_default_binding_worker(const platform::Context& ctx,
                                                              const platform::sql::Db& db, std::uint64_t org_id,
                                                              std::uint64_t project_id,
                                                              const AssistantInferrer* inferrer);
TaskAssigneeWorker resolve_task_assignee_worker(const platform::Context& ctx, const platform::sql::Db& db,
                                                std::uint64_t org_id, std::uint64_t task_id,
                                                const AssistantInferrer* inferrer);
// Empty ids and "0" are skipped, unknown ones contribute nothing, duplicates are kept.
platform::Result<std::vector<std::uint64_t>> resolve_assistant_ids_by_public_id(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
    std::span<const std::string> public_ids);
// 0 for an empty id, "0" or an unknown one; a teammate of another organisation fails.
platform::Result<std::uint64_t> resolve_assistant_by_public_id(const platform::Context& ctx,
                                                               const platform::sql::Db& db, std::uint64_t org_id,
                                                               std::string_view public_id);

}  // namespace malvoss::service::deployment
