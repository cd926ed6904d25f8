// The worker skill package consumer: after a run a worker uploads each changed Skill as a
// standard zip and announces it on "org.<org>.skill.package.uploaded". Each event is checked,
// its package read and verified, recorded as a file upload, published as the next revision of
// the organisation's Skill and bound to the event's project; then acknowledged, terminated as
// permanently bad, or handed back for a retry after a delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "infra/mq/bus.hpp"
#include "messaging/skill_package.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::service::plugin {

inline constexpr std::string_view kSkillPackageConsumerName = "server-skill-package-uploaded-consumer";
inline constexpr std::int64_t kMaxWorkerSkillPackageBytes = 64ll << 20;

struct SkillPackageConsumerOptions {
  platform::Duration retry_delay = std::chrono::seconds(5);  // before a transient failure is retried
  platform::Clock* clock = nullptr;  // publication times; null: the system clock
};

// Marks an error the event can never get past (read as its cause).
struct PermanentSkillPackageError {};
bool is_permanent_skill_package_error(const platform::Error& err);

// Holds the durable manual-acknowledgement subscription until `ctx` ends. A subscription
// failure other than the context's end is logged; the consumer then stays stopped.
void start_skill_package_uploaded_consumer(const platform::Context& ctx, const platform::sql::Db& db,
                                           infra::mq::Subscriber& bus, SkillPackageConsumerOptions options = {});

enum class SkillPackageOutcome { Acked, Terminated, Retried };

// One message: settles it and says how.
SkillPackageOutcome handle_skill_package_uploaded_message(const platform::Context& ctx, const platform::sql::Db& db,
                                                          const infra::mq::BusMessage& msg,
                                                          const SkillPackageConsumerOptions& options);

// The work of one event of organisation `org`: nothing, a permanent error or a transient one.
platform::Status process_skill_package_uploaded(const platform::Context& ctx, const platform::sql::Db& db,
                                                std::uint64_t org, const messaging::SkillPackageUploadedEvent& event,
                                                platform::Clock& clock);

// The event's own fields, in the order the messages list them.
platform::Status validate_skill_package_event(const messaging::SkillPackageUploadedEvent& event);

// Not empty, ".", "..", "runs", nor with a slash, a backslash or a leading dot.
bool valid_published_skill_code(std::string_view code);

}  // namespace malvoss::service::plugin
