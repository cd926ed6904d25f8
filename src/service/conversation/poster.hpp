// The message poster: the one path by which a message addressed to an AI teammate is stored with
// its run command. This header holds its structure, the records a caller hands to a post, the
// room's sentinels and the run command builder (`build_worker_task`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messaging/commands.hpp"
#include "messaging/run_command.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/time/zoned_time.hpp"
#include "service/conversation/messages.hpp"
#include "types/caller.hpp"
#include "types/work.hpp"

namespace malvoss::config {
struct GiteaConfig;
}
namespace malvoss::adapter::permission {
class PermissionService;
}
namespace malvoss::adapter::account {
class UserRepository;
class OrgRepository;
}  // namespace malvoss::adapter::account
namespace malvoss::infra::mq {
class EventBus;
}
namespace malvoss::service::deployment {
class AssistantInferrer;
}
namespace malvoss::service::project {
class ProjectRepositoryClient;
}
namespace malvoss::service::plugin {
class ConnectorTokenRefresher;
}

namespace malvoss::service::conversation {

using platform::Context;
using platform::Result;
using platform::Status;

// Every post is refused while dispatch is off; the HTTP API answers it with 503.
inline const platform::Error ErrRunDispatchUnavailable = platform::Error::make("run dispatch unavailable");

// The AI teammate that answers and the worker process that runs it (from worker resolution).
struct MessageRoutingOverride {
  std::uint64_t assistant_id = 0;
  std::uint64_t worker_id = 0;
};

// What a caller may add to a post; only the first one given is read.
struct MessageExecutionOptions {
  // The latest moment the run may still start; replaces the default deadline.
  std::optional<platform::ZonedTime> queue_deadline;
  messaging::TaskPolicy policy;  // copied unchanged into the run command
};

// The subject of the worker's run lane and the command to publish there.
struct WorkerTask {
  std::string subject;
  messaging::WorkerCommandEnvelope envelope;
};

// Makes the message to post from the session's next sequence; called once per post.
using MessageBuilder = std::function<types::SessionMessage(std::int64_t sequence)>;

// The largest run command a post queues: the bus's largest message (1 MiB by default).
inline constexpr std::size_t kDefaultMaxRunCommandBytes = 1 << 20;

// Holds only its dependencies and keeps no state between calls. Inside a post a copy carries the
// open transaction in `db` (`with_db`), so everything it reads sees the message being posted.
// Its calls block (database, the token refresh's provider call): run them on the blocking pool.
struct MessagePoster {
  platform::sql::Db db;
  std::shared_ptr<const adapter::permission::PermissionService> perm;
  std::shared_ptr<infra::mq::EventBus> eventbus;  // "message.created" goes out here
  std::shared_ptr<const deployment::AssistantInferrer> inferrer;
  std::shared_ptr<const project::ProjectRepositoryClient> gitea_client;  // null: no repositories
  std::shared_ptr<const config::GiteaConfig> gitea_cfg;
  std::string env;  // first part of new repository names
  std::shared_ptr<const adapter::account::UserRepository> user_repo;  // null: names from membership rows
  std::shared_ptr<const adapter::account::OrgRepository> org_repo;    // null: no member-name override
  bool dispatch_enabled = false;
  // Refreshes OAuth connector tokens before a snapshot; null: each connector is kept or dropped
  // by its stored status alone.
  std::shared_ptr<const plugin::ConnectorTokenRefresher> token_refresher;
  const platform::Clock* clock = nullptr;  // null: the system clock
  // A larger encoded run command fails the post ("run command too large"); 0: no limit.
  std::size_t max_run_command_bytes = kDefaultMaxRunCommandBytes;
  // Called after each committed post (the dispatcher's wake-up); null: the dispatcher's own scan.
  std::function<void()> on_queued;

  // Inside a post: the organisation member names read so far, by uin (nullopt: the lookup
  // failed), so that the sender's name and the project's member list read a member once.
  std::shared_ptr<std::map<std::uint64_t, std::optional<std::string>>> member_names;
  // `org_repo`'s member name of `uin`, once per post where `member_names` is set; nullopt
  // when the lookup fails.
  std::optional<std::string> org_member_name(const Context& ctx, std::uint64_t uin) const;

  // A copy whose statements run on `handle` (the posting transaction).
  MessagePoster with_db(const platform::sql::Db& handle) const {
    MessagePoster p = *this;
    p.db = handle;
    return p;
  }
  const platform::Clock& now_clock() const { return clock ? *clock : platform::system_clock(); }

  // Stores the message that `build` makes, the session's counters and the message's run command
  // (an outbox row the dispatcher publishes) in one transaction; then records the skills the
  // message invokes and announces "message.created", which only warn. Any error rolls all of it
  // back. ErrRunDispatchUnavailable while dispatch is off, before anything is read.
  Result<types::SessionMessage> post_message(const Context& ctx, const types::Session& session,
                                             std::string_view execution_mode, const MessageBuilder& build,
                                             const MessageRoutingOverride* routing,
                                             std::span<const MessageExecutionOptions> options = {}) const;

  // The run command of one posted message: the run lane subject of the routed worker and the
  // "worker.command" envelope whose payload is everything the worker needs. Reads through `db`
  // (the caller's open transaction), writes only the prompt trace and refreshed connector
  // tokens there. On error nothing is returned and the post must roll back.
  // The first message of a piece of work: the project (created with its repository, owner,
  // teammates and activity when none is named), its project session, the task, the task
  // session routed to the answering teammate's worker, the attachments as project files, then
  // the post. No transaction spans the steps; what a failed step leaves stays.
  Result<NewMessageResponse> run_new_message(const Context& ctx, const NewMessageRequest& req,
                                             const types::Caller& caller) const;

  Result<WorkerTask> build_worker_task(const Context& ctx, const types::Session& session,
                                       const types::SessionMessage& message, std::string_view execution_mode,
                                       const MessageRoutingOverride* routing,
                                       std::span<const MessageExecutionOptions> options) const;
};

// The fields in table order, the dispatch flag last.
MessagePoster new_message_poster(platform::sql::Db db,
                                 std::shared_ptr<const adapter::permission::PermissionService> perm,
                                 std::shared_ptr<infra::mq::EventBus> eventbus,
                                 std::shared_ptr<const deployment::AssistantInferrer> inferrer,
                                 std::shared_ptr<const project::ProjectRepositoryClient> gitea_client,
                                 std::shared_ptr<const config::GiteaConfig> gitea_cfg, std::string env,
                                 std::shared_ptr<const adapter::account::UserRepository> user_repo,
                                 std::shared_ptr<const adapter::account::OrgRepository> org_repo,
                                 bool dispatch_enabled);

// The first option's queue deadline in UTC as RFC 3339 ("…Z"); "" without options or deadline.
std::string run_not_after(std::span<const MessageExecutionOptions> options);

// "plan" for exactly "plan", else "default".
std::string normalize_execution_mode(std::string_view mode);

// "msg_<session id>_<sequence>": the envelope id and outbox task id of a queued run.
std::string run_command_id(std::uint64_t session_id, std::int64_t sequence);

}  // namespace malvoss::service::conversation
