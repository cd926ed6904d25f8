// Worker deployments: one row per AI teammate (tovrin_worker_deployment), created and marked as
// the teammate changes, and each organisation's default teammate, which holds worker 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/account/org.hpp"
#include "config/server.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::deployment {

inline constexpr std::string_view kDeploymentPending = "pending";
inline constexpr std::string_view kDeploymentProvisioning = "provisioning";
inline constexpr std::string_view kDeploymentReady = "ready";
inline constexpr std::string_view kDeploymentFailed = "failed";
inline constexpr std::string_view kDeploymentStopped = "stopped";

inline constexpr std::string_view kAssistantActive = "active";

// The default teammate of every organisation.
inline constexpr std::string_view kDefaultAssistantName = "tovrin";
inline constexpr std::string_view kDefaultAssistantDescription = "你工作和生活中的 AI 队友";
inline constexpr std::string_view kDefaultAssistantSystemPrompt =
    "你的名称是 tovrin。你是用户工作和生活中的 AI 队友，让工作，乐起来。用户询问你是谁、你能做什么时，请按 tovrin "
    "的身份回答，不要称自己为默认数字员工。";

// "assistant_default_o<org>".
std::string default_assistant_public_id(std::uint64_t org_id);
// "tovrin-worker-o<org>-w<worker>": also the instance key handed to the launcher.
std::string deployment_name(std::uint64_t org_id, std::uint64_t worker_id);
// The scheduler section's namespace and workspace root, trimmed, with their defaults
// ("default", "/data/workspace").
std::string deployment_namespace(const std::optional<config::SchedulerConfig>& scheduler);
std::string deployment_workspace_path(const std::optional<config::SchedulerConfig>& scheduler);

// Stateless apart from its handle and settings; safe to share between request threads. Every
// write is a single-row insert or whole-row save; nothing is locked.
class WorkerProvisioningService final : public adapter::account::WorkerProvisioner {
 public:
  WorkerProvisioningService(platform::sql::Db db, std::optional<config::SchedulerConfig> scheduler);

  // The default teammate (created or made active when needed) and its worker-1 deployment,
  // written through `db` (a transaction of the caller's, or the service's own handle).
  platform::Result<types::WorkerDeployment> ensure_default_worker_for_org(const platform::Context& ctx,
                                                                          const platform::sql::Db& db,
                                                                          std::uint64_t org_id,
                                                                          std::uint64_t owner_uin) const override;
  platform::Result<types::WorkerDeployment> ensure_default_worker_for_org(const platform::Context& ctx,
                                                                          std::uint64_t org_id,
                                                                          std::uint64_t owner_uin) const;
  // The teammate's deployment, created when missing: the next worker id of the organisation,
  // "pending" for an active teammate, else "stopped".
  platform::Result<types::WorkerDeployment> ensure_for_assistant(const platform::Context& ctx,
                                                                 const types::DigitalAssistant* assistant) const;
  platform::Status mark_assistant_active(const platform::Context& ctx, const types::DigitalAssistant* assistant) const;
  platform::Status mark_assistant_ready(const platform::Context& ctx, const types::DigitalAssistant* assistant) const;
  // A teammate without a deployment is left without one.
  platform::Status mark_assistant_stopped(const platform::Context& ctx, const types::DigitalAssistant* assistant) const;

 private:
  platform::Result<types::WorkerDeployment> ensure_for(const platform::Context& ctx, const platform::sql::Db& db,
                                                       const types::DigitalAssistant* assistant) const;
  platform::Status mark(const platform::Context& ctx, const types::DigitalAssistant* assistant,
                        std::string_view status) const;

  platform::sql::Db db_;
  std::optional<config::SchedulerConfig> scheduler_;
};

}  // namespace malvoss::service::deployment
