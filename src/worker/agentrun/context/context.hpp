// The run's context from outside the request (the session messages and the long-term memory)
// and the system prompt of a run: fifteen named sections in a fixed order, each a registry
// prompt or built from the request, the empty ones left out, joined by blank lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"

namespace date {
class time_zone;
}

namespace malvoss::memory::local {
class Store;
}

namespace malvoss::worker::agentrun::context {

// A "message" run that has no input messages.
inline const platform::Error ErrNoPendingSessionMessages = platform::Error::make("no pending session messages");

// Checks or fills a run's messages before it starts.
class SessionMessageProvider {
 public:
  virtual ~SessionMessageProvider() = default;
  virtual platform::Status complete_claimed(const platform::Context& ctx, domain::RunRequest* request) = 0;
  virtual platform::Status prepare(const platform::Context& ctx, domain::RunRequest* request) = 0;
};

// Fills nothing: refuses a "message" run without input messages (ErrNoPendingSessionMessages).
class PassthroughSessionMessageProvider final : public SessionMessageProvider {
 public:
  platform::Status complete_claimed(const platform::Context& ctx, domain::RunRequest* request) override;
  platform::Status prepare(const platform::Context& ctx, domain::RunRequest* request) override;
};

// The long-term memory block of the system prompt.
class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  virtual platform::Result<std::string> build_prompt_block(const platform::Context& ctx) const = 0;
};

// The memory store as the prompt's memory reader; null for null.
std::shared_ptr<MemoryReader> memory_reader(std::shared_ptr<const memory::local::Store> store);

struct ContextBuilder {
  std::shared_ptr<SessionMessageProvider> session_messages;  // optional
  std::shared_ptr<const MemoryReader> memory;                // optional
  // Today's date in the "run_meta" section is read from `clock` in `zone`; nullptr: the system
  // clock and the local zone.
  platform::Clock* clock = nullptr;
  const date::time_zone* zone = nullptr;

  // Never fails: a section that cannot be built is left out. Logs the kept sections.
  std::string build_system_prompt(const platform::Context& ctx, const domain::RunRequest* request) const;

  // On a copy of `request`: session messages, invoked skills, then the system prompt (which is
  // not kept). Errors: "request context is required", the steps' own.
  platform::Result<std::shared_ptr<domain::RunRequest>> prepare(const platform::Context& ctx,
                                                                const domain::RunRequest* request) const;
};

// The section builders; each gives "" when it has nothing to say.
std::string build_assistant_persona_context(const domain::RunRequest* request);
std::string build_project_context_section(const domain::RunRequest* request);
std::string build_scene_context_section(const domain::RunRequest* request);
std::string build_workspace_context(const domain::RunRequest* request);
// "YYYY-MM-DD (Weekday)" of `now` in `zone` (nullptr: the local zone).
std::string run_date(platform::TimePoint now, const date::time_zone* zone);

// The agent's host operating system as the prompt names it.
inline constexpr std::string_view kHostOS = "linux";

}  // namespace malvoss::worker::agentrun::context
