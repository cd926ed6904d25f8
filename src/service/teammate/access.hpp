// Who may see, use and manage an AI teammate: its owner column, its visibility and the member
// bindings on its permission resource (type "assistant"), checked against the system policy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::teammate {

// One shared value each, so callers may match them by identity. A teammate the caller may not
// see is reported as missing.
inline const platform::Error ErrDigitalAssistantNotFound = platform::Error::make("digital assistant not found");
extern const platform::Error& ErrPermissionDenied;  // adapter::permission's value
inline const platform::Error ErrDigitalAssistantNotActive = platform::Error::make("digital assistant is not active");

inline constexpr std::string_view kActionAssistantView = "assistant:view";
inline constexpr std::string_view kActionAssistantUse = "assistant:use";
inline constexpr std::string_view kActionAssistantUpdate = "assistant:update";
inline constexpr std::string_view kActionAssistantStatusUpdate = "assistant:status.update";
inline constexpr std::string_view kActionAssistantDelete = "assistant:delete";

inline constexpr std::string_view kVisibilityPublic = "public";
inline constexpr std::string_view kVisibilityPrivate = "private";
inline constexpr std::string_view kAssistantStatusActive = "active";

// Made on the spot around whatever handle the caller works with, an open transaction included,
// so its reads see that transaction's rows. Holds nothing else; cheap to make.
class DigitalAssistantAccessManager {
 public:
  explicit DigitalAssistantAccessManager(platform::sql::Db db) : db_(std::move(db)) {}

  // The member's role on the teammate: its live binding's role, else "owner" for the owner
  // column, else "" for a public active teammate; anything else ErrDigitalAssistantNotFound
  // (also for an absent, deleted or other organisation's teammate).
  platform::Result<std::string> resolve_role(const platform::Context& ctx, std::uint64_t org_id, std::uint64_t uin,
                                             const types::DigitalAssistant* assistant) const;
  // The role, when the action passes: "assistant:use" needs an active teammate; a role needs
  // the policy's grant; no role allows only view and use. Else ErrPermissionDenied.
  platform::Result<std::string> require(const platform::Context& ctx, std::uint64_t org_id, std::uint64_t uin,
                                        const types::DigitalAssistant* assistant, std::string_view action) const;
  // The role when it is one of `allowed` (exact); the empty role never passes.
  platform::Result<std::string> require_direct_role(const platform::Context& ctx, std::uint64_t org_id,
                                                    std::uint64_t uin, const types::DigitalAssistant* assistant,
                                                    const std::vector<std::string_view>& allowed) const;
  // Whether both permission tables exist; without them the owner column alone decides.
  platform::Result<bool> resource_tables_available(const platform::Context& ctx) const;

 private:
  platform::sql::Db db_;
};

}  // namespace malvoss::service::teammate
