// One Codex invocation in flight: what the turn has produced so far, the translation of the
// app-server's notifications and requests into node events, and the turn waiter that turns the
// end of the turn (or of the context, or of the process) into the one result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/runtime/cli/driver.hpp"
#include "agent/runtime/codex/app_server.hpp"
#include "platform/async/chan.hpp"

namespace malvoss::agent::runtime::codex {

// The event queue of one invocation holds this many events.
inline constexpr std::size_t kEventQueueSize = 64;

// The three approval requests of the app-server; every other request is answered with
// "Method not found".
inline constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
inline constexpr std::string_view kFileChangeApproval = "item/fileChange/requestApproval";
inline constexpr std::string_view kPermissionsApproval = "item/permissions/requestApproval";

// How a turn ended, handed from the reader to the turn waiter.
struct TurnEnd {
  enum class Kind { completed, failed, exited };
  Kind kind = Kind::completed;
  std::string error{};    // failed: the turn's error message; exited: the exit status
  std::string message{};  // the assistant text at the end
  std::string diff{};     // completed: the turn's diff
};

class RunState {
 public:
  RunState(std::shared_ptr<AppServer> srv, platform::Chan<NodeEvent> events,
           platform::Chan<cli::InvocationResult> result);

  // Installs the three hooks on the server; they keep the run state alive until removed.
  static void attach(const std::shared_ptr<RunState>& state);

  // Opens the thread: resumes the request's session when asked to, else starts a new one.
  Result<std::string> ensure_thread(const Context& ctx, const cli::InvocationRequest& request);

  void handle_notification(const std::string& method, const json::RawJson& params);
  // A kAgentMessageDelta notification as the transport decoded it from `line`.
  void handle_delta(std::string_view line, AgentMessageDelta& params);
  void handle_server_request(const ServerRequest& request);
  void handle_exit(const std::string& exit_status);

  // Waits for the end of the turn or of `ctx`, then produces the result and closes the server
  // and both queues.
  void wait_turn_done(const Context& ctx);

  std::int64_t dropped() const noexcept { return dropped_.load(); }

 private:
  std::string make_message_id(std::string_view item_id) const;
  // message_id_ becomes the id of `item_id` in the current message count; a delta of the same
  // item as the one before reuses it.
  void set_message_id(std::string_view item_id);
  // Waits for room until the server closes or the context ends.
  void send(NodeEvent event);
  // Streamed text: dropped (and counted) when the queue is full.
  void send_streamed(NodeEvent event);
  // Streamed text of the current message (under mu_); takes the delta's text.
  void add_delta(AgentMessageDelta& params);
  void emit_tool_result(const std::string& call_id, const std::string& text, std::optional<std::int64_t> exit_code,
                        std::int64_t elapsed_ms);
  void take_usage(const json::RawJson& params);

  std::shared_ptr<AppServer> srv_;
  platform::Chan<NodeEvent> events_;
  platform::Chan<cli::InvocationResult> result_;
  platform::Chan<TurnEnd> turn_done_{1};
  std::atomic<std::int64_t> dropped_{0};

  std::mutex mu_;
  std::string turn_id_;
  std::int64_t msg_count_ = 0;
  std::string assistant_text_;
  std::string current_diff_;
  std::string message_id_;
  std::string message_item_;         // the item message_id_ was made from
  std::int64_t message_count_ = -1;  // and the message count it was made at
  std::optional<Usage> token_usage_;
  std::optional<Usage> thread_before_turn_;  // the thread's totals before this turn's first report
  std::string provider_session_id_;
};

// Answers the app-server's approval requests with a person's decision.
class AppServerResponder final : public ApprovalResponder {
 public:
  explicit AppServerResponder(std::shared_ptr<AppServer> srv) : srv_(std::move(srv)) {}
  // "approve" and "always" accept, anything else cancels. Answers the request that
  // `request_id` names; "no pending approval request" when none waits.
  Status write_decision(const std::string& request_id, const std::string& action) override;

 private:
  std::shared_ptr<AppServer> srv_;
};

// The first value that is not blank, trimmed; "" when there is none.
std::string first_non_empty(std::initializer_list<std::string_view> values);
// "completed", "in_progress" (from "inProgress" in any case) or "pending".
std::string plan_status(std::string_view status);

}  // namespace malvoss::agent::runtime::codex
