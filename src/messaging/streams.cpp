/*
 * Builds a table of six JetStream stream settings, keyed by the same name each entry carries, from
 * rows of name, subject pattern, age limit and per-subject message limit.
 */
#include "messaging/streams.hpp"

#include <chrono>

namespace malvoss::messaging {

std::map<std::string, StreamConfig, std::less<>> stream_configs() {
  using std::chrono::hours;
  // Retention, storage and discard are not set here, so each entry keeps the defaults of
  // StreamConfig.
  const auto make = [](std::string_view name, std::string_view subject, hours max_age, std::int64_t per_subject) {
    StreamConfig c;
    c.name = std::string(name);
    c.subject = std::string(subject);
    c.max_age = max_age;
    c.max_msgs_per_subject = per_subject;
    return std::pair{std::string(name), std::move(c)};
  };
  return {
      make(kWorkerCmdStream, "org.*.worker.*.cmd.>", hours(72), 10000),
      make(kSessionRunStream, "org.*.session.*.run.>", hours(24), 10000),
      make(kGlobalNotifyStream, "org.*.project.*.notify", hours(24), 1000),
      make(kLLMUsageStream, "org.*.usage.llm", hours(72), 100000),
      make(kSkillPackageStream, "org.*.skill.package.uploaded", hours(72), 10000),
      make(kControlPlaneEventStream, "cp.events.node.>", hours(24), 10000),
  };
}

}  // namespace malvoss::messaging
