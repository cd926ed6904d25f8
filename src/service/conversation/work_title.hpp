// First-turn work titles: after an AI teammate's first reply in a task conversation, one model
// call proposes short titles for the project, the task and the session; each replaces only a
// provisional title, and each object is attempted once (a marker in its metadata).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "types/work.hpp"

namespace malvoss::modelrouter {
class Invoker;
}
namespace malvoss::infra::mq {
class Publisher;
}
namespace malvoss::platform {
class BlockingPool;
}

namespace malvoss::service::conversation {

class SessionServiceImpl;

inline constexpr std::string_view kAutoTitleMarkerKey = "auto_title_generated_at";
inline constexpr std::string_view kWorkTitleCallerType = "work_title_updater";

struct WorkTitleGenerationInput {
  std::uint64_t org_id = 0;
  std::string user_message;       // skill chips as their plain codes
  std::string assistant_message;  // empty for a failed reply
  std::string req_id;
  std::uint64_t project_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;  // the first user message
  std::uint64_t uin = 0;         // the session owner
};

struct GeneratedWorkTitles {
  std::string project_title;
  std::string task_title;
  std::string session_title;
  static constexpr auto json_record() {
    using T = GeneratedWorkTitles;
    namespace json = platform::json;
    return json::record("generatedWorkTitles", json::field("project_title", &T::project_title),
                        json::field("task_title", &T::task_title), json::field("session_title", &T::session_title));
  }
};

using WorkTitleGenerator = std::function<platform::Result<GeneratedWorkTitles>(
    const platform::Context& ctx, const platform::sql::Db& db, modelrouter::Invoker* invoker,
    const WorkTitleGenerationInput& input)>;

// The organisation's default model, asked once with the "work.short_title.generate" prompt.
platform::Result<GeneratedWorkTitles> generate_short_work_titles_with_llm(const platform::Context& ctx,
                                                                          const platform::sql::Db& db,
                                                                          modelrouter::Invoker* invoker,
                                                                          const WorkTitleGenerationInput& input);

class WorkTitleUpdater {
 public:
  platform::sql::Db db;
  std::shared_ptr<infra::mq::Publisher> eventbus;  // may be null: nothing announced
  std::shared_ptr<modelrouter::Invoker> model_invoker;
  WorkTitleGenerator generate = generate_short_work_titles_with_llm;
  platform::Clock* clock = nullptr;  // null: the system clock; the decision time

  // Retitles the session's work after its first assistant reply; a no-op when it is not the
  // first reply, not a task session, or every object was attempted before.
  platform::Status update_after_first_turn(const platform::Context& ctx, std::string_view session_public_id,
                                           std::string_view assistant_message) const;

 private:
  platform::Clock& now_clock() const { return clock ? *clock : platform::system_clock(); }
};

WorkTitleUpdater new_work_title_updater(platform::sql::Db db, std::shared_ptr<infra::mq::Publisher> eventbus,
                                        std::shared_ptr<modelrouter::Invoker> model_invoker);

// Starts the job for a stored assistant reply (completed: `include_assistant`) on `pool`, away
// from the request: its own 60 s limit (`timeout`), the request's caller (else the session
// owner), trace and client IP. Only task sessions with a project and a task qualify.
struct WorkTitleJobOptions {
  platform::Duration timeout = std::chrono::seconds(60);
  WorkTitleGenerator generate = generate_short_work_titles_with_llm;
};
void schedule_first_turn_work_title_update(const platform::Context& ctx, const SessionServiceImpl* service,
                                           platform::BlockingPool& pool, const types::Session& session,
                                           const types::SessionMessage* message, bool include_assistant,
                                           const WorkTitleJobOptions& options = {});

// The service's first-turn hook (SessionServiceImpl::first_turn_title) running the job on
// `pool`; the service and the pool must outlive every job started.
std::function<void(const platform::Context&, const types::Session&, const types::SessionMessage&, bool)>
first_turn_work_title_hook(std::shared_ptr<const SessionServiceImpl> service, platform::BlockingPool& pool,
                           WorkTitleJobOptions options = {});

// ---- Steps ----

std::string render_work_short_title_prompt(std::string_view tmpl, std::string_view user_message,
                                           std::string_view assistant_message);
platform::Result<GeneratedWorkTitles> parse_generated_work_titles(std::string_view reply);
std::string sanitize_short_work_title(std::string_view title);
bool is_auto_work_title_fallback(std::string_view current, std::string_view first_message_fallback);
bool metadata_has_attempt(const types::ObjectMetadata& metadata);
void mark_auto_title_attempt(types::ObjectMetadata& metadata, platform::TimePoint at);

}  // namespace malvoss::service::conversation
