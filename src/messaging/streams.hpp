// The JetStream streams the bus creates at start. Each keeps one subject pattern under the
// limits policy on file storage, dropping the oldest messages; every setting not named here is
// left to the server (no total message, byte, message-size or consumer limit; default replicas
// and duplicate window).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"

namespace malvoss::messaging {

inline constexpr std::string_view kWorkerCmdStream = "WORKER_CMD_STREAM";
inline constexpr std::string_view kSessionRunStream = "SESSION_RUN_STREAM";
inline constexpr std::string_view kGlobalNotifyStream = "GLOBAL_NOTIFY_STREAM";
inline constexpr std::string_view kLLMUsageStream = "LLM_USAGE_STREAM";
inline constexpr std::string_view kSkillPackageStream = "SKILL_PACKAGE_STREAM";
inline constexpr std::string_view kControlPlaneEventStream = "CONTROLPLANE_EVENT_STREAM";

enum class RetentionPolicy : std::uint8_t { limits, interest, work_queue };
enum class StorageType : std::uint8_t { file, memory };
enum class DiscardPolicy : std::uint8_t { old_messages, new_messages };

struct StreamConfig {
  std::string name;
  std::string subject;  // the one subject pattern
  RetentionPolicy retention = RetentionPolicy::limits;
  StorageType storage = StorageType::file;
  DiscardPolicy discard = DiscardPolicy::old_messages;
  platform::Duration max_age{0};
  std::int64_t max_msgs_per_subject = 0;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Stream name → configuration, built anew on each call.
std::map<std::string, StreamConfig, std::less<>> stream_configs();

}  // namespace malvoss::messaging
