// The client of the Agent Client Protocol: JSON-RPC 2.0, one message per line, over the
// standard input and output of an agent program (OpenCode in its `acp` mode) started for one
// invocation.
//
// `start` spawns the program and completes the initialize handshake (two attempts when the
// first failure may pass). A `Conn` owns the child, its standard error and its life; its
// `Client` answers the agent's calls (session updates, permission and form requests; the file
// and terminal methods are not offered). Sessions and prompt turns run on a `Session`.
//
// Threads of one connection: the reader of the agent's output, one dispatcher that hands
// notifications to the client one at a time in arrival order (behind a bounded queue whose
// overflow ends the connection), one thread per agent-to-client request (its Context ends with
// the connection or the agent's "$/cancel_request"), the stderr capture and the process waiter.
// A response completes its call only after every notification read before it was handled.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime/acp/protocol.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {
class Process;
class PipeWriter;
}  // namespace malvoss::platform

namespace malvoss::agent::runtime::acp {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Status;

inline const Error ErrSpawnFailed = Error::make("acp spawn failed");
inline const Error ErrInitializeFailed = Error::make("acp initialize failed");
inline const Error ErrInitializeTimeout = Error::make("acp initialize timeout");
inline const Error ErrUnknownRequestID = Error::make("unknown approval request id");
inline const Error ErrIdleTimeout = Error::make("长时间未操作，任务已暂停，如需继续请输入\"继续\"。");
// Calls on a connection whose output ended or that was closed fail with it (wrapped with why).
inline const Error ErrConnClosed = Error::make("acp connection closed");

inline constexpr std::string_view kDefaultBinary = "opencode";
inline constexpr Duration kDefaultStartupTimeout = std::chrono::seconds(15);
inline constexpr Duration kDefaultShutdownGrace = std::chrono::seconds(5);
inline constexpr Duration kDefaultKillWait = std::chrono::seconds(1);
inline constexpr Duration kDefaultPromptTimeout = std::chrono::seconds(180);
inline constexpr Duration kDefaultCancelDrain = std::chrono::seconds(5);
inline constexpr Duration kIdlePollInterval = std::chrono::milliseconds(100);
inline constexpr Duration kMinIdlePoll = std::chrono::milliseconds(10);
inline constexpr int kStartMaxAttempts = 2;
inline constexpr std::size_t kStderrLines = 40;
inline constexpr std::size_t kStderrSuffixLines = 3;
inline constexpr std::size_t kMaxStderrLine = 1024 * 1024;
// Longest message line read from the agent; a longer one ends the connection.
inline constexpr std::size_t kMaxMessageLine = 32 * 1024 * 1024;
inline constexpr std::size_t kNotificationQueue = 1024;

// A JSON-RPC error object. Errors of calls the agent answered with one carry it as payload
// (`err.as<RpcError>()`); a request handler that fails with one answers with it.
struct RpcError {
  std::int64_t code = 0;
  std::string message{};
  json::RawJson data{};
};
// "<message> (code <code>)", the object as payload.
Error rpc_error(RpcError e);

// Receives one record per protocol line in both directions: {"dir":"c2a"|"a2c","line":...}
// and a line feed, as one call. What it does with it is its own; it must not block for long.
using FrameSink = std::function<void(std::string_view record)>;

struct Config {
  std::string binary{};             // blank: "opencode"
  std::vector<std::string> args{};  // empty: {"acp"}
  std::string dir{};
  std::vector<std::string> env{};  // appended to this process's environment less MALVOSS_*
  Duration startup_timeout{0};     // <= 0: 15 s
  FrameSink frame_sink{};
  std::string permission_policy{};  // "reject" rejects unbridged permission requests

  // Settings: the clock every interval below is measured on (nullptr: the system clock), and
  // the intervals (<= 0: the defaults above).
  platform::Clock* clock = nullptr;
  Duration shutdown_grace{0};      // Close: from SIGTERM to SIGKILL
  Duration kill_wait{0};           // Kill: how long it waits for the exit
  Duration prompt_timeout{0};      // Session::prompt's wall-clock limit
  Duration idle_poll_interval{0};  // the idle watchdog's longest period
  std::size_t notification_queue = 0;
};

// Five counters shared by the connection, the translator, the bridges, the sessions and the
// invoker.
struct StatsSnapshot {
  std::int64_t resume_fallbacks = 0;
  std::int64_t unknown_updates = 0;
  std::int64_t dropped_events = 0;
  std::int64_t protocol_errors = 0;
  std::int64_t form_declines = 0;
  friend bool operator==(const StatsSnapshot&, const StatsSnapshot&) = default;
};

struct Stats {
  std::atomic<std::int64_t> resume_fallbacks{0};
  std::atomic<std::int64_t> unknown_updates{0};
  std::atomic<std::int64_t> dropped_events{0};
  std::atomic<std::int64_t> protocol_errors{0};
  std::atomic<std::int64_t> form_declines{0};

  StatsSnapshot snapshot() const noexcept;
};
// Zeros for an absent Stats.
StatsSnapshot snapshot(const Stats* stats) noexcept;

// The last known state of one tool call.
struct ToolCallState {
  std::string id{};
  std::string title{};
  std::string kind{};
  std::string status{};
  json::RawJson raw_input{};
  json::RawJson raw_output{};
};

// A form answered without a form bridge.
struct ElicitationRecord {
  std::string message{};
  std::map<std::string, json::RawJson> properties{};
  std::map<std::string, json::RawJson> answered{};
};

struct ClientSnapshot {
  std::vector<SessionNotification> updates{};
  std::size_t update_count = 0;
  std::string text{};
  std::vector<ToolCallState> tool_calls{};
  std::map<std::string, std::int64_t> kinds{};
  std::vector<ElicitationRecord> elicitations{};
  std::vector<RequestPermissionRequest> permissions{};
};

class PermissionBridge;
class FormBridge;

using UpdateSink = std::function<void(const SessionNotification&)>;

// Answers the agent's calls to the client. Every field is guarded by one mutex; the sink and
// the bridges are called outside it.
class Client {
 public:
  Client(std::shared_ptr<Stats> stats, platform::Clock& clock);

  void set_permission_bridge(std::shared_ptr<PermissionBridge> bridge);
  void set_form_bridge(std::shared_ptr<FormBridge> bridge);
  // Called with every session notification, on the dispatcher thread: it must return quickly
  // (later notifications wait for it, and a full queue ends the connection).
  void set_update_sink(UpdateSink sink);
  // Stored trimmed and lower-cased.
  void set_permission_policy(std::string_view policy);

  void touch();
  platform::TimePoint last_activity() const;
  ClientSnapshot snapshot() const;

  // ---- Called by the agent through the connection ----
  void session_update(const SessionNotification& n);
  Result<RequestPermissionResponse> request_permission(const Context& ctx, const RequestPermissionRequest& req);
  Result<CreateElicitationResponse> create_elicitation(const Context& ctx, const CreateElicitationRequest& req);
  // fs/* and terminal/*: error -32601 "Method not found" with data {"method": <method>}.
  static Error method_not_found(std::string_view method);

 private:
  void observe(const SessionNotification& n);

  mutable std::mutex mu_;
  std::shared_ptr<Stats> stats_;
  platform::Clock& clock_;
  std::deque<SessionNotification> updates_;  // grows without moving what it holds
  std::map<std::string, std::int64_t> kinds_;
  std::map<std::string, ToolCallState> tool_calls_;
  std::string text_;
  std::vector<ElicitationRecord> elicitations_;
  std::vector<RequestPermissionRequest> permissions_;
  platform::TimePoint last_activity_{};
  std::shared_ptr<PermissionBridge> permission_bridge_;
  std::shared_ptr<FormBridge> form_bridge_;
  UpdateSink update_sink_;
  std::string permission_policy_;
};

// The first schema value of a form property: the first "const" of its "oneOf", then its
// "anyOf" list; else the first "enum" element; else "yes". Raw JSON.
json::RawJson first_schema_value(const json::RawJson& property);

class Peer;
class Conn;
class TaskCount;
struct StderrLines;

// `(text, Option, Want, Got, Reason)` of a session option that is not what the caller wants;
// the payload of the error RequireModel returns.
struct ConfigMismatchError {
  std::string option{};
  std::string want{};
  std::string got{};
  std::string reason{};
  std::string text() const;
};

struct PromptOptions {
  Duration idle_timeout{0};          // <= 0: no watchdog
  Duration cancel_drain_timeout{0};  // <= 0: 5 s
  Duration wall_clock_timeout{0};    // <= 0: no limit
};

// What a turn gives back: the agent's answer and an error, either or both (the caller's
// context ended after the answer arrived within the drain).
struct PromptResult {
  std::optional<PromptResponse> response{};
  std::optional<Error> err{};
};

// An opened or resumed agent session; a plain value, usable for one turn at a time.
struct Session {
  std::shared_ptr<Conn> conn{};
  std::string id{};
  std::string cwd{};
  std::vector<SessionConfigOption> options{};

  std::optional<std::string> model_current_value() const { return config_option_value("model"); }
  std::optional<std::string> mode_current_value() const { return config_option_value("mode"); }
  // The currentValue of the first select option with `id`.
  std::optional<std::string> config_option_value(std::string_view id) const;
  // Every choice's value of that option: ungrouped first, then group by group.
  std::vector<std::string> config_option_values(std::string_view id) const;
  // Fails with a ConfigMismatchError when the session's model is not `wanted` (trimmed; blank
  // checks nothing).
  Status require_model(std::string_view wanted) const;

  // One text block with the connection's prompt limit (180 s).
  PromptResult prompt(const Context& ctx, std::string text) const;
  PromptResult prompt_with_options(const Context& ctx, std::string text, PromptOptions opts) const;
  PromptResult prompt_blocks(const Context& ctx, std::vector<ContentBlock> blocks, PromptOptions opts) const;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Client& client() noexcept { return *client_; }
  const std::shared_ptr<Stats>& stats() const noexcept { return stats_; }
  InitializeResponse initialize_response() const;
  platform::Clock& clock() const noexcept { return *clock_; }
  const Config& config() const noexcept { return cfg_; }

  pid_t pid() const;
  // The last `n` stderr lines, oldest first; n <= 0 or beyond the count gives all.
  std::vector<std::string> stderr_tail(int n) const;
  // Closed once the agent process has exited.
  platform::Chan<bool> done() const { return done_; }

  // Notification "session/cancel". Errors: "acp cancel: sessionId is required",
  // "acp session/cancel: <cause>".
  Status cancel(const Context& ctx, std::string_view session_id);
  // Kills the process group and waits for the exit (at most the kill wait).
  void kill();
  // Closes the agent's input, SIGTERM to its group, waits the shutdown grace, then SIGKILL and
  // waits for the exit; then for the connection's threads. Once; never fails.
  Status close();

  // ---- Sessions ----
  Result<Session> new_session(const Context& ctx, std::string_view cwd, const std::vector<McpServer>& mcp_servers);
  Result<Session> resume_session(const Context& ctx, std::string_view session_id, std::string_view cwd);
  // Resumes the trimmed id when not blank; on failure opens a new session (counted in
  // resume_fallbacks). The flag tells whether it resumed.
  Result<std::pair<Session, bool>> resume_or_new_session(const Context& ctx, std::string_view session_id,
                                                         std::string_view cwd,
                                                         const std::vector<McpServer>& mcp_servers);
  Status close_session(const Context& ctx, std::string_view session_id);

  // A request to the agent; the result's raw JSON, an error with the RpcError payload, or the
  // context's error.
  Result<json::RawJson> call(const Context& ctx, std::string_view method, std::string_view params);

 private:
  friend Result<std::shared_ptr<Conn>> start_once(const Context& ctx, const Config& cfg);
  friend struct Session;
  Conn() = default;
  // Reads a notification (on the reader); the returned task hands it to the client.
  std::function<void()> on_notification(std::string_view method, const json::RawJson& params);
  Result<std::string> on_request(const Context& ctx, const std::string& method, const json::RawJson& params);
  std::string stderr_suffix() const;
  void wait_stderr() const;

  Config cfg_;
  platform::Clock* clock_ = nullptr;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<platform::Process> cmd_;
  std::shared_ptr<platform::PipeWriter> stdin_;
  std::shared_ptr<std::mutex> stdin_mu_;
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<TaskCount> prompts_;  // prompt tasks still running
  platform::CancelFunc end_writes_;
  std::shared_ptr<StderrLines> stderr_;
  platform::Chan<bool> done_{0};
  mutable std::mutex init_mu_;
  InitializeResponse init_;
  std::once_flag close_once_;
};

// Spawns the agent and completes the handshake; see the header comment. Errors: "acp spawn
// failed: <binary> <args>: <cause>" (not retried), "acp initialize timeout: <ctx error><stderr
// suffix>", "acp initialize failed: <cause><stderr suffix>", "acp initialize failed: protocol
// version N is not supported (want 1)".
Result<std::shared_ptr<Conn>> start(const Context& ctx, Config cfg);
// The defaults filled in.
Config normalized(Config cfg);
// One attempt, with `cfg` already normalised.
Result<std::shared_ptr<Conn>> start_once(const Context& ctx, const Config& cfg);
// Whether a failed first attempt is tried again.
bool retryable_start_error(const Error& err);

// The frame records of one direction: bytes are split into lines, each complete line trimmed
// and recorded (blank ones skipped); a tail without its line feed waits for it.
class FrameTap {
 public:
  FrameTap(FrameSink sink, std::shared_ptr<std::mutex> sink_mu, std::string dir);
  void observe(std::string_view bytes);

 private:
  FrameSink sink_;
  std::shared_ptr<std::mutex> sink_mu_;
  std::string dir_;
  std::mutex mu_;
  std::string buf_;
};

}  // namespace malvoss::agent::runtime::acp
