// The file lane's handler: a "project.file.restore" command puts an earlier version of a
// project file back into the project's repository on this worker, commits it with the
// requesting user's identity (or the restore identity), pushes it where the repository has an
// origin, and answers on the command's reply subject with the outcome and the new HEAD.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/commands.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/command/handlers.hpp"

namespace malvoss::infra::mq {
class CorePublisher;
}

namespace malvoss::worker::command::projectfile {

// The commit identity where the command names none.
inline constexpr std::string_view kRestoreAuthorName = "tovrin-project-file-restore";
inline constexpr std::string_view kRestoreEmailLocalPart = "project-file-restore";

// Where replies go: a plain (not stored) publish.
class ReplyPublisher {
 public:
  virtual ~ReplyPublisher() = default;
  virtual platform::Status publish(const platform::Context& ctx, std::string_view subject, std::string_view data) = 0;
};

// The core bus connection as the reply publisher; the bus must outlive it.
class CoreReplyPublisher final : public ReplyPublisher {
 public:
  explicit CoreReplyPublisher(infra::mq::CorePublisher& bus) : bus_(bus) {}
  platform::Status publish(const platform::Context& ctx, std::string_view subject, std::string_view data) override;

 private:
  infra::mq::CorePublisher& bus_;
};

struct HandlerOptions {
  // The whole download of one file version.
  platform::Duration download_timeout = std::chrono::seconds(300);
  // A larger download fails before it replaces anything.
  std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
  // Compared with a command's not_after; nullptr: the system clock.
  const platform::Clock* clock = nullptr;
};

class Handler final : public FileHandler {
 public:
  // Handles one command. Every outcome of the restore, good or bad, is replied on the
  // command's reply_to; the result is only the reply's own failure ("reply_to is required",
  // "marshal project file command result: %w", "publish project file command result: %w").
  platform::Status handle_file_command(const platform::Context& ctx, messaging::WorkerCommandEnvelope cmd) override;

  struct Impl;
  explicit Handler(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// `remote_env` ("K=V" entries) is added to the environment of the push, so it reaches the
// origin with the worker's git credentials. Fails with "reply publisher is required".
platform::Result<std::unique_ptr<Handler>> new_handler(std::shared_ptr<ReplyPublisher> publisher,
                                                       std::vector<std::string> remote_env,
                                                       HandlerOptions options = {});

}  // namespace malvoss::worker::command::projectfile
