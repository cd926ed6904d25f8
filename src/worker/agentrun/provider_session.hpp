// The runtime's own conversation (provider session) kept per conversation and runtime, so a
// later run can resume it.
#pragma once

#include <optional>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::worker::agentrun {

struct ProviderSessionKey {
  std::string internal_session_id{};  // the system's conversation session id
  std::string provider{};             // the runtime kind
  std::string work_dir{};
  std::string assistant_public_id{};
};

struct ProviderSessionBinding {
  std::string internal_session_id;
  std::string provider;
  std::string provider_session_id;  // the runtime's own session id
  std::string work_dir;
  std::string assistant_public_id;
  std::string status;  // "active" or "failed"
  std::string last_error;
};

inline constexpr const char* kProviderSessionActive = "active";
inline constexpr const char* kProviderSessionFailed = "failed";

class ProviderSessionStore {
 public:
  virtual ~ProviderSessionStore() = default;
  // None when nothing is stored for the key.
  virtual platform::Result<std::optional<ProviderSessionBinding>> get_provider_session(
      const platform::Context& ctx, const ProviderSessionKey& key) = 0;
  virtual platform::Status mark_provider_session_failed(const platform::Context& ctx, const ProviderSessionKey& key,
                                                        const std::string& reason) = 0;
  // An empty status is stored, and set in `binding`, as "active".
  virtual platform::Status upsert_provider_session(const platform::Context& ctx, ProviderSessionBinding& binding) = 0;
};

}  // namespace malvoss::worker::agentrun
