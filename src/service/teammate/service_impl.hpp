// The teammate service's implementation, shared by its two sources (the teammate operations and
// the member settings). Internal to this room.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/teammate/assistant.hpp"
#include "types/caller.hpp"

namespace malvoss::service::teammate {

// "assistant_" + a Base58 Snowflake id.
std::string generate_assistant_public_id();

// Serves all callers from one object: the operations are const, and what a call needs to know
// about its caller comes from the context. The members are a database handle and three shared
// collaborators, set at construction.
class AssistantServiceImpl final : public DigitalAssistantService {
 public:
  // The three pointers may be null. The member-settings operations then refuse to run without a
  // user repository, while creating a teammate also works without the scheduler and the
  // provisioning service.
  AssistantServiceImpl(platform::sql::Db db, std::shared_ptr<worker::WorkerScheduler> scheduler,
                       std::shared_ptr<const deployment::WorkerProvisioningService> provisioning,
                       std::shared_ptr<const adapter::account::UserRepository> users);

  Result<CheckDigitalAssistantNameResponse> check_digital_assistant_name(
      const Context& ctx, const CheckDigitalAssistantNameRequest& req) const override;
  Result<DigitalAssistant> create_digital_assistant(const Context& ctx,
                                                    const CreateDigitalAssistantRequest& req) const override;
  Result<DigitalAssistantDetail> create_digital_assistant_from_template(
      const Context& ctx, const CreateDigitalAssistantFromTemplateRequest& req) const override;
  Status delete_digital_assistant(const Context& ctx, std::uint64_t id) const override;
  Result<DigitalAssistantDetail> get_digital_assistant_by_id(const Context& ctx, std::uint64_t id) const override;
  Result<DigitalAssistantDetail> get_digital_assistant_by_public_id(const Context& ctx,
                                                                    std::string_view public_id) const override;
  // Requires the caller to be owner or admin of the teammate. Members come back strongest role
  // first, then by age of their binding.
  Result<DigitalAssistantPermissionSettingsView> get_digital_assistant_permissions(
      const Context& ctx, std::string_view public_id) const override;
  Result<DigitalAssistantList> list_digital_assistant(const Context& ctx,
                                                      const ListDigitalAssistantRequest& req) const override;
  Result<DigitalAssistant> update_digital_assistant(const Context& ctx, std::uint64_t id,
                                                    const UpdateDigitalAssistantRequest& req) const override;
  // Takes a pointer, and null is answered with the error for a missing public id. The member list
  // replaces the current one as a whole and must name the current owner; the changes and the
  // returned view share one transaction.
  Result<DigitalAssistantPermissionSettingsView> update_digital_assistant_permissions(
      const Context& ctx, const UpdateDigitalAssistantPermissionsRequest* req) const override;
  Status update_digital_assistant_status(const Context& ctx, std::uint64_t id,
                                         const UpdateDigitalAssistantStatusRequest& req) const override;

 private:
  Status ensure_name_available(const Context& ctx, std::uint64_t org_id, std::string_view name,
                               std::uint64_t exclude_id) const;
  std::string resolve_role_name(const Context& ctx, const types::DigitalAssistant& a) const;
  DigitalAssistant view(const Context& ctx, const types::Caller& caller, const types::DigitalAssistant& a) const;
  Result<types::DigitalAssistant> load_by_id(const Context& ctx, std::uint64_t id) const;
  // Takes the result of a lookup as it is, so a failed query and a row that was not found both
  // arrive here along with the caller.
  Result<DigitalAssistantDetail> detail(const Context& ctx, const types::Caller& caller,
                                        Result<std::optional<types::DigitalAssistant>> found) const;
  // Stores the status (whole-row save), then marks the worker and stops its process as the
  // status asks.
  Status set_status(const Context& ctx, types::DigitalAssistant& a, std::string_view status) const;
  // The handle is a parameter because an update has to read through its own transaction to see
  // what it has just written. It does not check the caller's role; both callers do so first.
  Result<DigitalAssistantPermissionSettingsView> load_permission_settings(const Context& ctx,
                                                                          const platform::sql::Db& handle,
                                                                          const types::DigitalAssistant& a) const;

  platform::sql::Db db_;
  std::shared_ptr<worker::WorkerScheduler> scheduler_;
  std::shared_ptr<const deployment::WorkerProvisioningService> provisioning_;
  // Null is possible and is checked at the start of both member-settings operations, before they
  // touch the database.
  std::shared_ptr<const adapter::account::UserRepository> users_;
};

}  // namespace malvoss::service::teammate
