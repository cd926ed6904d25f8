// The session service: the contract the HTTP API's session routes hold (`SessionService`, with
// its request and answer records), its implementation over the server database, the access rule
// every operation applies to its caller whatever a route guard did, the reply-id helpers shared
// by the run bookkeeping, and a stored message's public view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "service/conversation/messages.hpp"
#include "service/conversation/poster.hpp"
#include "service/conversation/posting.hpp"
#include "service/conversation/session_events.hpp"
#include "service/conversation/session_stream.hpp"
#include "service/project/project.hpp"
#include "types/caller.hpp"
#include "types/work.hpp"

namespace malvoss::modelrouter {
class Invoker;
}
namespace malvoss::service::task {
class TaskMessenger;
}
namespace malvoss::infra::mq {
class Publisher;
}

namespace malvoss::service::conversation {

using platform::TimePoint;

inline const platform::Error ErrSessionIDRequired = platform::Error::make("session_id is required");
inline const platform::Error ErrSessionTypeRequired = platform::Error::make("type is required");
inline const platform::Error ErrSessionPublicIDExists =
    platform::Error::make("session with this public_id already exists");

inline constexpr std::string_view kSessionTypeTask = "task";
inline constexpr std::string_view kSessionTypeProject = "project";
inline constexpr std::string_view kSessionStatusActive = "active";
inline constexpr std::string_view kRuntimeStatusResponding = "responding";
inline constexpr std::string_view kRuntimeStatusIdle = "idle";

// ---- Contract records ----

// The session view; the same record the project views show.
using Session = project::Session;

struct CreateSessionRequest {
  std::string session_id;  // optional public id
  std::string type;
  std::string assistant_id;  // optional public id of an AI teammate
  std::string title;
  std::optional<types::ObjectMetadata> metadata;
  std::optional<TimePoint> expired_at;
  static constexpr auto json_record() {
    using T = CreateSessionRequest;
    return json::record("CreateSessionRequest", json::field("session_id", &T::session_id, json::omitempty),
                        json::field("type", &T::type), json::field("assistant_id", &T::assistant_id, json::omitempty),
                        json::field("title", &T::title, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("expired_at", &T::expired_at, json::omitempty));
  }
};

struct UpdateSessionRequest {
  std::optional<std::string> title;
  std::optional<types::ObjectMetadata> metadata;
  std::optional<TimePoint> expired_at;
  static constexpr auto json_record() {
    using T = UpdateSessionRequest;
    return json::record("UpdateSessionRequest", json::field("title", &T::title, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("expired_at", &T::expired_at, json::omitempty));
  }
};

struct ListSessionsRequest {
  std::string type;
  std::string status;
  std::string assistant_id;
  std::string keyword;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  bool list_all = false;
  static constexpr auto json_record() {
    using T = ListSessionsRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("ListSessionsRequest", json::field("type", &T::type, o), json::field("status", &T::status, o),
                        json::field("assistant_id", &T::assistant_id, o), json::field("keyword", &T::keyword, o),
                        json::field("offset", &T::offset, o), json::field("limit", &T::limit, o),
                        json::field("list_all", &T::list_all, o));
  }
};

struct SessionList {
  std::int64_t total = 0;
  std::int64_t offset = 0;  // the request's own
  std::int64_t limit = 0;   // the request's own (0 when it gave none)
  std::vector<Session> items;
  static constexpr auto json_record() {
    using T = SessionList;
    return json::record("SessionList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

// A stored message as the API returns it.
struct SessionMessage {
  std::string id;  // the row id in decimal
  std::string session_id;
  std::string role;
  std::string content;
  std::string error_msg;
  std::vector<SessionEvent> chunks;
  std::vector<types::MessageArtifact> artifacts;
  std::vector<types::MessageAttachment> attachments;
  std::int64_t timestamp = 0;
  std::string message_type;
  std::optional<types::ObjectMetadata> metadata;  // only when the stored one has an extra map
  types::MessageUsage usage;
  std::int64_t sequence = 0;
  TimePoint created_at = platform::kZeroTime;
  std::optional<std::uint64_t> sender_uin;
  std::string sender_name;
  std::string run_id;
  std::string assistant_id;
  std::string dispatch_state;  // the newest outbox row's status
  std::optional<TimePoint> queue_deadline_at;
  std::string last_dispatch_error;
  static constexpr auto json_record() {
    using T = SessionMessage;
    constexpr unsigned o = json::omitempty;
    return json::record(
        "SessionMessage", json::field("id", &T::id), json::field("session_id", &T::session_id),
        json::field("role", &T::role), json::field("content", &T::content), json::field("error_msg", &T::error_msg, o),
        json::field("chunks", &T::chunks, o), json::field("artifacts", &T::artifacts, o),
        json::field("attachments", &T::attachments, o), json::field("timestamp", &T::timestamp),
        json::field("message_type", &T::message_type, o), json::field("metadata", &T::metadata, o),
        json::field("usage", &T::usage), json::field("sequence", &T::sequence),
        json::field("created_at", &T::created_at), json::field("sender_uin", &T::sender_uin, o),
        json::field("sender_name", &T::sender_name, o), json::field("run_id", &T::run_id, o),
        json::field("assistant_id", &T::assistant_id, o), json::field("dispatch_state", &T::dispatch_state, o),
        json::field("queue_deadline_at", &T::queue_deadline_at, o),
        json::field("last_dispatch_error", &T::last_dispatch_error, o));
  }
};

struct MessageList {
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::vector<SessionMessage> items;  // ascending sequence
  static constexpr auto json_record() {
    using T = MessageList;
    return json::record("MessageList", json::field("total", &T::total), json::field("page", &T::page),
                        json::field("items", &T::items));
  }
};

// ---- Interaction, run-start and cancel records ----

inline const platform::Error ErrNoReplyMessageIDs = platform::Error::make("no reply message ids in stream event");

inline constexpr std::string_view kCancelStatusCancelled = "cancelled";
inline constexpr std::string_view kCancelStatusNoActiveRun = "no_active_run";

// The user's decision on a run's approval request.
struct SubmitApprovalRequest {
  std::string session_id;
  std::string request_id;  // the run's approval request
  std::string action;
  std::string reason;
  std::string assistant_id;  // public id of the teammate whose run asked
  std::uint64_t org_id = 0;  // set to the caller's
  static constexpr auto json_record() {
    using T = SubmitApprovalRequest;
    return json::record("SubmitApprovalRequest", json::field("session_id", &T::session_id),
                        json::field("request_id", &T::request_id), json::field("action", &T::action),
                        json::field("reason", &T::reason, json::omitempty),
                        json::field("assistant_id", &T::assistant_id));
  }
};

// The user's answers to a run's question, one list per question.
struct SubmitQuestionAnswerRequest {
  std::string session_id;
  std::string request_id;  // the run's question
  std::vector<std::vector<std::string>> answers;
  std::string assistant_id;
  std::uint64_t org_id = 0;  // set to the caller's
  static constexpr auto json_record() {
    using T = SubmitQuestionAnswerRequest;
    return json::record("SubmitQuestionAnswerRequest", json::field("session_id", &T::session_id),
                        json::field("request_id", &T::request_id), json::field("answers", &T::answers),
                        json::field("assistant_id", &T::assistant_id));
  }
};

// A worker started a run answering user messages.
struct SessionRunStartedRequest {
  std::string session_id;
  std::vector<std::string> reply_to_message_ids;  // decimal
  std::string request_id;                         // "req_<message id>": the fallback reply id
  std::uint64_t stream_start_seq = 0;             // the run's first run.stream event, 0 unknown
  std::uint64_t state_start_seq = 0;              // the run.started event; required
  std::string run_id;
  std::string assistant_id;  // public id
  static constexpr auto json_record() {
    using T = SessionRunStartedRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("SessionRunStartedRequest", json::field("session_id", &T::session_id),
                        json::field("reply_to_message_ids", &T::reply_to_message_ids, o),
                        json::field("request_id", &T::request_id, o),
                        json::field("stream_start_seq", &T::stream_start_seq),
                        json::field("state_start_seq", &T::state_start_seq, o), json::field("run_id", &T::run_id, o),
                        json::field("assistant_id", &T::assistant_id, o));
  }
};

// The reply of a completed run (the run projectors).
struct CompleteSessionMessageRequest {
  std::string session_id;  // public id; required
  std::string content;
  std::vector<std::string> reply_to_message_ids;
  std::vector<types::MessageChunk> chunks;
  std::vector<types::MessageArtifact> artifacts;
  std::optional<types::ObjectMetadata> metadata;
  std::optional<types::MessageUsage> usage;
  std::int64_t seq = 0;  // of the final event; carried, not stored
  TimePoint created_at = platform::kZeroTime;
  std::string run_id;
  std::string assistant_id;  // public id
  static constexpr auto json_record() {
    using T = CompleteSessionMessageRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("CompleteSessionMessageRequest", json::field("session_id", &T::session_id),
                        json::field("content", &T::content),
                        json::field("reply_to_message_ids", &T::reply_to_message_ids, o),
                        json::field("chunks", &T::chunks, o), json::field("artifacts", &T::artifacts, o),
                        json::field("metadata", &T::metadata, o), json::field("usage", &T::usage, o),
                        json::field("seq", &T::seq), json::field("created_at", &T::created_at),
                        json::field("run_id", &T::run_id, o), json::field("assistant_id", &T::assistant_id, o));
  }
};

// The reply of a failed or cancelled run.
struct FailedSessionMessageRequest {
  std::string session_id;
  std::string content;  // empty: the error text
  std::vector<std::string> reply_to_message_ids;
  std::vector<types::MessageChunk> chunks;
  std::vector<types::MessageArtifact> artifacts;
  std::string error_msg;
  std::string error_code;
  std::string status;  // empty: "failed"
  std::optional<types::ObjectMetadata> metadata;
  std::optional<types::MessageUsage> usage;
  std::int64_t seq = 0;
  TimePoint created_at = platform::kZeroTime;
  std::string run_id;
  std::string assistant_id;
  static constexpr auto json_record() {
    using T = FailedSessionMessageRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("FailedSessionMessageRequest", json::field("session_id", &T::session_id),
                        json::field("content", &T::content, o),
                        json::field("reply_to_message_ids", &T::reply_to_message_ids, o),
                        json::field("chunks", &T::chunks, o), json::field("artifacts", &T::artifacts, o),
                        json::field("error_msg", &T::error_msg), json::field("error_code", &T::error_code, o),
                        json::field("status", &T::status, o), json::field("metadata", &T::metadata, o),
                        json::field("usage", &T::usage, o), json::field("seq", &T::seq),
                        json::field("created_at", &T::created_at), json::field("run_id", &T::run_id, o),
                        json::field("assistant_id", &T::assistant_id, o));
  }
};

// What a run operation leaves for after its transaction committed (activity fields, events, the
// title job); never fails.
using AfterCommit = std::function<void(const Context& ctx)>;

struct CancelSessionRunRequest {
  std::string session_id;
  std::string run_id;
  std::string assistant_id;  // the teammate whose run stops; empty: every bound teammate's worker
  std::string reason;
  static constexpr auto json_record() {
    using T = CancelSessionRunRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("CancelSessionRunRequest", json::field("session_id", &T::session_id),
                        json::field("run_id", &T::run_id, o), json::field("assistant_id", &T::assistant_id, o),
                        json::field("reason", &T::reason, o));
  }
};

struct CancelSessionRunResponse {
  std::string session_id;
  std::string status;  // "cancelled" (commands published) or "no_active_run"
  static constexpr auto json_record() {
    using T = CancelSessionRunResponse;
    return json::record("CancelSessionRunResponse", json::field("session_id", &T::session_id),
                        json::field("status", &T::status));
  }
};

// ---- Event streams ----

// Where a session event stream hands its events; called from bus threads, possibly at once.
class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  virtual Status emit_session_event(const Context& ctx, const SessionEvent& event) = 0;
};

// The organisation stream's output: the endpoint owns it (1024 entries) and closes it once
// stream_global_events has returned.
using GlobalEventQueue = platform::Chan<std::shared_ptr<const GlobalEventPayload>>;

// The session operations the HTTP API calls. The caller is the request Context's; every
// operation checks its access itself.
class SessionService {
 public:
  virtual ~SessionService() = default;
  virtual Result<Session> create_session(const Context& ctx, const CreateSessionRequest& req) const = 0;
  // With its runtime status.
  virtual Result<Session> get_session(const Context& ctx, std::string_view session_id) const = 0;
  virtual Result<Session> update_session(const Context& ctx, std::string_view session_id,
                                         const UpdateSessionRequest& req) const = 0;
  virtual Status delete_session(const Context& ctx, std::string_view session_id) const = 0;
  virtual Result<SessionList> list_sessions(const Context& ctx, const ListSessionsRequest& req) const = 0;
  // The stored message's view; the request is checked and normalised first.
  virtual Result<SessionMessage> add_message(const Context& ctx, std::string_view session_id,
                                             AddMessageRequest req) const = 0;
  virtual Result<NewMessageResponse> create_initial_message(const Context& ctx, NewMessageRequest req) const = 0;
  // Page `page` (from 1) of `page_size` messages by sequence.
  virtual Result<MessageList> get_session_messages(const Context& ctx, std::string_view session_id, std::int64_t page,
                                                   std::int64_t page_size) const = 0;
  // The session keeps its message count.
  virtual Status delete_message(const Context& ctx, std::uint64_t message_id) const = 0;
  virtual Status clear_session_messages(const Context& ctx, std::string_view session_id) const = 0;
  // Straight to the teammate's worker on its interaction lane; nothing is stored.
  virtual Status submit_approval(const Context& ctx, SubmitApprovalRequest req) const = 0;
  virtual Status submit_question_answer(const Context& ctx, SubmitQuestionAnswerRequest req) const = 0;
  // "run.cancel" to the named teammate's worker, else to every bound teammate's.
  virtual Result<CancelSessionRunResponse> cancel_session_run(const Context& ctx, std::string_view session_id,
                                                              const CancelSessionRunRequest& req) const = 0;
  // Run-start bookkeeping (the run projectors); null `req` fails "request is required".
  virtual Status handle_session_run_started(const Context& ctx, const SessionRunStartedRequest* req) const = 0;
  virtual Status set_session_stream_start_seq(const Context& ctx, std::string_view session_id,
                                              std::uint64_t stream_seq) const = 0;
  // The run's reply: stored with its chunks, the answered user messages given their final
  // status, then the activity fields and the title job.
  virtual Status complete_session_message(const Context& ctx, const CompleteSessionMessageRequest& req) const = 0;
  virtual Status failed_session_message(const Context& ctx, const FailedSessionMessageRequest& req) const = 0;
  // The same three on the caller's transaction `tx` (a projector's, which also holds its
  // receipt): the changes go in a savepoint, and the caller runs the returned steps once its
  // transaction committed. A database failure leaves nothing of the operation in `tx`.
  virtual Result<AfterCommit> handle_session_run_started_on(const Context& ctx, const platform::sql::Db& tx,
                                                            const SessionRunStartedRequest* req) const = 0;
  virtual Result<AfterCommit> complete_session_message_on(const Context& ctx, const platform::sql::Db& tx,
                                                          const CompleteSessionMessageRequest& req) const = 0;
  virtual Result<AfterCommit> failed_session_message_on(const Context& ctx, const platform::sql::Db& tx,
                                                        const FailedSessionMessageRequest& req) const = 0;
  // The session's run events as public events, live or (`replay`) from the start of the runs
  // still answering its messages; only `assistant_id`'s worker's when given. Blocks until a
  // relayed run ends or ctx ends; set-up errors are returned before anything is subscribed.
  virtual Status stream_session_events(const Context& ctx, std::string_view session_id, bool replay,
                                       std::string_view assistant_id, SessionEventSink& sink) const = 0;
  // The organisation's project notifications of the member's projects, from bus position
  // `replay_since_seq` (0: new ones only), into `queue`. Blocks until ctx ends; with no
  // organisation or uin it streams nothing and returns ctx's error.
  virtual Status stream_global_events(const Context& ctx, std::uint64_t org_id, std::uint64_t uin,
                                      std::uint64_t replay_since_seq, GlobalEventQueue queue) const = 0;
};

// ---- The implementation ----

struct SessionAccess {
  types::Session session;
  types::Caller caller;
};

// Holds only its dependencies. Blocking (database): the API runs it on the blocking pool.
class SessionServiceImpl final : public SessionService {
 public:
  platform::sql::Db db;
  std::shared_ptr<const adapter::permission::PermissionService> perm;
  std::shared_ptr<infra::mq::EventBus> eventbus;
  std::shared_ptr<const deployment::AssistantInferrer> inferrer;
  std::shared_ptr<const project::ProjectRepositoryClient> gitea_client;
  std::shared_ptr<const config::GiteaConfig> gitea_cfg;
  std::string env;
  std::shared_ptr<modelrouter::Invoker> model_invoker;  // work titles
  std::shared_ptr<const adapter::account::UserRepository> user_repo;
  std::shared_ptr<const adapter::account::OrgRepository> org_repo;
  bool dispatch_enabled = false;
  platform::Clock* clock = nullptr;  // null: the system clock; runtime status and look-up waits
  // Handed to the poster of every added and first message (see MessagePoster).
  std::shared_ptr<const plugin::ConnectorTokenRefresher> token_refresher;
  std::size_t max_run_command_bytes = kDefaultMaxRunCommandBytes;
  std::function<void()> on_queued;
  // Starts the first-turn work-title job once an assistant reply is stored (completed:
  // `include_assistant`) or failed; the request does not wait for it. Empty: no job.
  using FirstTurnTitleHook = std::function<void(const Context& ctx, const types::Session& session,
                                                const types::SessionMessage& message, bool include_assistant)>;
  FirstTurnTitleHook first_turn_title;
  // Live session streams share one bus subscription per organisation through it.
  std::shared_ptr<SessionStreamHub> stream_hub = std::make_shared<SessionStreamHub>();
  // A notification that finds the global stream's queue full this long is dropped (on `clock`).
  platform::Duration global_event_enqueue_wait = std::chrono::seconds(1);

  Result<Session> create_session(const Context& ctx, const CreateSessionRequest& req) const override;
  Result<Session> get_session(const Context& ctx, std::string_view session_id) const override;
  Result<Session> update_session(const Context& ctx, std::string_view session_id,
                                 const UpdateSessionRequest& req) const override;
  Status delete_session(const Context& ctx, std::string_view session_id) const override;
  Result<SessionList> list_sessions(const Context& ctx, const ListSessionsRequest& req) const override;
  Result<SessionMessage> add_message(const Context& ctx, std::string_view session_id,
                                     AddMessageRequest req) const override;
  Result<NewMessageResponse> create_initial_message(const Context& ctx, NewMessageRequest req) const override;
  Result<MessageList> get_session_messages(const Context& ctx, std::string_view session_id, std::int64_t page,
                                           std::int64_t page_size) const override;
  Status delete_message(const Context& ctx, std::uint64_t message_id) const override;
  Status clear_session_messages(const Context& ctx, std::string_view session_id) const override;

  // Who answers an added message: the task's assignee, else the first named teammate (checked
  // for the caller outside projects), else the project's first bound teammate or the
  // organisation's default. None when the named teammates are unknown: the post then fails.
  Result<std::optional<MessageRoutingOverride>> resolve_add_message_routing(
      const Context& ctx, const types::Session& session, const types::Caller& caller,
      std::span<const std::string> assistant_public_ids) const;
  // A poster over the service's dependencies (not the model invoker).
  MessagePoster poster() const;
  Status submit_approval(const Context& ctx, SubmitApprovalRequest req) const override;
  Status submit_question_answer(const Context& ctx, SubmitQuestionAnswerRequest req) const override;
  Result<CancelSessionRunResponse> cancel_session_run(const Context& ctx, std::string_view session_id,
                                                      const CancelSessionRunRequest& req) const override;
  Status handle_session_run_started(const Context& ctx, const SessionRunStartedRequest* req) const override;
  Status set_session_stream_start_seq(const Context& ctx, std::string_view session_id,
                                      std::uint64_t stream_seq) const override;
  Status complete_session_message(const Context& ctx, const CompleteSessionMessageRequest& req) const override;
  Status failed_session_message(const Context& ctx, const FailedSessionMessageRequest& req) const override;
  Result<AfterCommit> handle_session_run_started_on(const Context& ctx, const platform::sql::Db& tx,
                                                    const SessionRunStartedRequest* req) const override;
  Result<AfterCommit> complete_session_message_on(const Context& ctx, const platform::sql::Db& tx,
                                                  const CompleteSessionMessageRequest& req) const override;
  Result<AfterCommit> failed_session_message_on(const Context& ctx, const platform::sql::Db& tx,
                                                const FailedSessionMessageRequest& req) const override;
  Status stream_session_events(const Context& ctx, std::string_view session_id, bool replay,
                               std::string_view assistant_id, SessionEventSink& sink) const override;
  Status stream_global_events(const Context& ctx, std::uint64_t org_id, std::uint64_t uin,
                              std::uint64_t replay_since_seq, GlobalEventQueue queue) const override;

  // Task and project sessions with a project are open to the whole organisation, any other
  // session to its owner only; another organisation's session is "permission denied".
  Result<SessionAccess> get_session_for_caller(const Context& ctx, std::string_view public_id) const;
  // As get_session_for_caller, but a worker reads a project session's messages only when its
  // deployment's AI teammate is bound to the project.
  Result<types::Session> get_session_messages_for_caller(const Context& ctx, std::string_view public_id) const;

  // The complete public message: the teammate's public id, the outbox row's dispatch state,
  // chunks projected with current artifact versions, and each artifact's version.
  SessionMessage convert_to_contract_session_message(const Context& ctx, std::uint64_t org_id,
                                                     const types::SessionMessage& message,
                                                     std::string_view session_public_id) const;
  // An artifact chunk gets the current version of its project file; then project_run_event.
  std::optional<SessionEvent> project_session_run_event(const Context& ctx, std::uint64_t org_id,
                                                        messaging::RunEventEnvelope event) const;
  // The version of the project file the artifact id names, retried up to 8 times 50 ms apart
  // on the clock (a file stored just after the event); 0 when unknown.
  std::int64_t lookup_artifact_version(const Context& ctx, std::uint64_t org_id, std::string_view artifact_id) const;

  platform::Clock& now_clock() const { return clock ? *clock : platform::system_clock(); }
};

// The service as the composition root builds it (the clock is the system's).
std::shared_ptr<SessionServiceImpl> new_session_service(
    platform::sql::Db db, std::shared_ptr<const adapter::permission::PermissionService> perm,
    std::shared_ptr<infra::mq::EventBus> eventbus, std::shared_ptr<const deployment::AssistantInferrer> inferrer,
    std::shared_ptr<const project::ProjectRepositoryClient> gitea_client,
    std::shared_ptr<const config::GiteaConfig> gitea_cfg, std::string env,
    std::shared_ptr<modelrouter::Invoker> model_invoker,
    std::shared_ptr<const adapter::account::UserRepository> user_repo,
    std::shared_ptr<const adapter::account::OrgRepository> org_repo, bool dispatch_enabled);

// The task service's rework messages, added through the session service.
std::shared_ptr<const task::TaskMessenger> new_session_task_messenger(std::shared_ptr<const SessionService> sessions);

// The public message from the row alone: chunks projected as stored (failures skipped and
// logged), metadata only with an extra map, total tokens = input + output.
SessionMessage convert_to_contract_session_message(const types::SessionMessage& message,
                                                   std::string_view session_public_id,
                                                   std::string_view assistant_public_id);

// ---- Reply ids and public-id look-ups ----

// The distinct non-zero decimal ids in first-seen order (blanks trimmed); none: the message id
// of `fallback_request_id` when it has one.
std::vector<std::uint64_t> reply_message_ids(std::span<const std::string> raw, std::string_view fallback_request_id);
std::vector<std::string> normalized_reply_id_strings(std::span<const std::string> raw);
// Records the normalised ids under extra "reply_to_message_ids"; none leaves the metadata alone.
void attach_reply_to_message_ids(types::ObjectMetadata& metadata, std::span<const std::string> raw);
// "req_<message id>" → the id; anything else nullopt.
std::optional<std::uint64_t> message_id_from_request_id(std::string_view request_id);
// "" for id 0, no row or a failed look-up.
std::string assistant_id_to_public_id(const Context& ctx, const platform::sql::Db* db, std::uint64_t assistant_id);
std::string worker_id_to_public_id(const Context& ctx, const platform::sql::Db* db, std::uint64_t org_id,
                                   std::uint64_t worker_id);
// 0 for "", "0" or an unknown id; another organisation's teammate fails
// ("digital assistant organization mismatch").
Result<std::uint64_t> resolve_assistant_by_public_id(const Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t org_id, std::string_view public_id);


// ---- Run bookkeeping ----

inline constexpr std::string_view kStateStartSeqKey = "state_start_seq";
inline constexpr std::string_view kResponseStreamStartSeqKey = "response_stream_start_seq";

// The recorded response-stream start: a positive number under "response_stream_start_seq".
std::optional<std::uint64_t> response_stream_start_seq(const types::ObjectMetadata& metadata);
// The recorded run start: a positive number under "state_start_seq".
std::optional<std::uint64_t> state_start_seq(const types::ObjectMetadata& metadata);
// Gives the user messages among the reply ids (no request-id fallback) `status`, whatever they
// held; no id does nothing. Runs on the caller's transaction.
Status update_reply_message_status(const Context& ctx, const platform::sql::Db& tx, std::uint64_t session_id,
                                   std::span<const std::string> raw_reply_ids, std::string_view status);
// "message.created" for the assistant's reply on the project's notify subject; only logs.
void publish_assistant_reply_started_event(const Context& ctx, const platform::sql::Db* db,
                                           infra::mq::Publisher* bus, const types::Session* session,
                                           std::string_view run_id, std::uint64_t assistant_id,
                                           const platform::Clock& clock);

}  // namespace malvoss::service::conversation
