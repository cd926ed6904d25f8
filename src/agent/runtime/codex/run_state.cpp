/*
 * Turns the messages of one app-server into node events and a single result for the turn.
 * AppServerInvoker::invoke starts the process, attaches the hooks, opens the thread, starts the
 * turn and leaves a detached thread in wait_turn_done. The hooks gather text, diff and usage under
 * mu_ and send events as they go; the end of the turn or of the process reaches the waiter through
 * turn_done_. The waiter closes the process, then publishes the result and closes the channels.
 * Approval requests stay parked in the AppServer until AppServerResponder answers them.
 */
#include "agent/runtime/codex/run_state.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>
#include <utility>

#include "agent/runtime/codex/codex.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::codex {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

// ---- Shapes of the parameters read ----

struct IdOnly {
  std::string id{};
  static constexpr auto json_record() {
    using T = IdOnly;
    return json::record("IdOnly", json::field("id", &T::id));
  }
};
struct ThreadParams {
  IdOnly thread{};
  static constexpr auto json_record() {
    using T = ThreadParams;
    return json::record("ThreadParams", json::field("thread", &T::thread));
  }
};
struct TurnParams {
  IdOnly turn{};
  static constexpr auto json_record() {
    using T = TurnParams;
    return json::record("TurnParams", json::field("turn", &T::turn));
  }
};
// One shape serves messages, commands and file changes; type decides which of the fields are read.
struct Item {
  std::string id{};
  std::string type{};
  std::string command{};
  std::string cwd{};
  std::string output{};
  std::string aggregated_output{};
  std::string text{};
  // Optional so that an absent code can be told from 0; emit_tool_result takes absent as success.
  std::optional<std::int64_t> exit_code{};
  std::optional<std::int64_t> duration_ms{};
  static constexpr auto json_record() {
    using T = Item;
    return json::record("Item", json::field("id", &T::id), json::field("type", &T::type),
                        json::field("command", &T::command), json::field("cwd", &T::cwd),
                        json::field("output", &T::output), json::field("aggregatedOutput", &T::aggregated_output),
                        json::field("text", &T::text), json::field("exitCode", &T::exit_code),
                        json::field("durationMs", &T::duration_ms));
  }
};
struct ItemParams {
  Item item{};
  static constexpr auto json_record() {
    using T = ItemParams;
    return json::record("ItemParams", json::field("item", &T::item));
  }
};
struct DiffParams {
  std::string diff{};
  static constexpr auto json_record() {
    using T = DiffParams;
    return json::record("DiffParams", json::field("diff", &T::diff));
  }
};
struct HookRun {
  std::string event_name{};
  static constexpr auto json_record() {
    using T = HookRun;
    return json::record("HookRun", json::field("eventName", &T::event_name));
  }
};
struct HookParams {
  HookRun run{};
  static constexpr auto json_record() {
    using T = HookParams;
    return json::record("HookParams", json::field("run", &T::run));
  }
};
struct PlanStep {
  std::string step{};
  std::string status{};
  static constexpr auto json_record() {
    using T = PlanStep;
    return json::record("PlanStep", json::field("step", &T::step), json::field("status", &T::status));
  }
};
struct PlanParams {
  std::vector<PlanStep> plan{};
  static constexpr auto json_record() {
    using T = PlanParams;
    return json::record("PlanParams", json::field("plan", &T::plan));
  }
};
struct TokenCounts {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  static constexpr auto json_record() {
    using T = TokenCounts;
    return json::record("TokenCounts", json::field("inputTokens", &T::input_tokens),
                        json::field("outputTokens", &T::output_tokens));
  }
};
struct TokenUsage {
  TokenCounts total{};
  // The last model call alone. take_usage needs it to work out where the turn began when no report
  // of an earlier turn came first.
  std::optional<TokenCounts> last{};
  static constexpr auto json_record() {
    using T = TokenUsage;
    return json::record("TokenUsage", json::field("total", &T::total), json::field("last", &T::last));
  }
};
struct UsageParams {
  // Tells a report on this turn from one that repeats an earlier turn.
  std::string turn_id{};
  TokenUsage token_usage{};
  static constexpr auto json_record() {
    using T = UsageParams;
    return json::record("UsageParams", json::field("turnId", &T::turn_id), json::field("tokenUsage", &T::token_usage));
  }
};
struct TurnError {
  std::string message{};
  static constexpr auto json_record() {
    using T = TurnError;
    return json::record("TurnError", json::field("message", &T::message));
  }
};
struct CompletedTurn {
  std::optional<TurnError> error{};
  static constexpr auto json_record() {
    using T = CompletedTurn;
    return json::record("CompletedTurn", json::field("error", &T::error));
  }
};
struct CompletedParams {
  CompletedTurn turn{};
  static constexpr auto json_record() {
    using T = CompletedParams;
    return json::record("CompletedParams", json::field("turn", &T::turn));
  }
};
struct CommandApproval {
  std::string item_id{};
  std::string command{};
  std::string reason{};
  static constexpr auto json_record() {
    using T = CommandApproval;
    return json::record("CommandApproval", json::field("itemId", &T::item_id), json::field("command", &T::command),
                        json::field("reason", &T::reason));
  }
};
struct FileChangeApproval {
  std::string item_id{};
  std::string grant_root{};
  std::string reason{};
  static constexpr auto json_record() {
    using T = FileChangeApproval;
    return json::record("FileChangeApproval", json::field("itemId", &T::item_id),
                        json::field("grantRoot", &T::grant_root), json::field("reason", &T::reason));
  }
};
struct PermissionsApproval {
  // Kept as raw text, so that write_decision can hand back exactly what was asked for.
  json::RawJson permissions{};
  static constexpr auto json_record() {
    using T = PermissionsApproval;
    return json::record("PermissionsApproval", json::field("permissions", &T::permissions));
  }
};

// Params come from a line the transport has parsed whole, so their syntax is known good.
template <class T>
std::optional<T> decode(const json::RawJson& params) {
  T out{};
  // Valid syntax may still not fit the shape. Notification handlers then mostly drop the message,
  // while the command and file approvals answer with an error.
  if (!json::decode_checked_into(params.text, out)) return std::nullopt;
  return out;
}

// {"k1":"v1","k2":"v2"} with the keys in the order given (sorted, as a map encodes).
std::string object_of(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // For example {{"command", "ls"}, {"cwd", "/w"}} gives {"command":"ls","cwd":"/w"}. Nothing is
  // sorted here, so the caller has to list the keys in order.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [k, v] : members) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  (void)w.finish();
  return out;
}

const NodeEventMetadata& approval_metadata(std::string_view action_type) {
  // Built once and returned by reference, so the result outlives the call. Any action type other
  // than the first two gets the permissions entry.
  static const NodeEventMetadata command{{"engine", "codex"}, {"action_type", "command_execution"}};
  static const NodeEventMetadata file{{"engine", "codex"}, {"action_type", "file_change"}};
  static const NodeEventMetadata permissions{{"engine", "codex"}, {"action_type", "permissions"}};
  if (action_type == "command_execution") return command;
  if (action_type == "file_change") return file;
  return permissions;
}

}  // namespace

std::string first_non_empty(std::initializer_list<std::string_view> values) {
  // Values are trimmed before the test and returned trimmed: {"  ", " ls "} gives "ls", and only
  // blank values give an empty string.
  for (auto v : values) {
    auto t = trim_space(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string plan_status(std::string_view status) {
  // Lower-casing first lets "inProgress" match "inprogress" and become "in_progress"; a status not
  // known here counts as pending.
  const std::string s = platform::to_lower(status);
  if (s == "completed") return "completed";
  if (s == "inprogress") return "in_progress";
  return "pending";
}

RunState::RunState(std::shared_ptr<AppServer> srv, platform::Chan<NodeEvent> events,
                   platform::Chan<cli::InvocationResult> result)
    : srv_(std::move(srv)), events_(std::move(events)), result_(std::move(result)) {}

void RunState::attach(const std::shared_ptr<RunState>& state) {
  // Each hook holds the state, and the state holds the server, so the two keep each other alive
  // until the hooks are removed. Both ways out, wait_turn_done and give_up in invoke, have to call
  // remove_hooks.
  state->srv_->set_hooks(
      [state](const std::string& method, const json::RawJson& params) { state->handle_notification(method, params); },
      [state](const ServerRequest& request) { state->handle_server_request(request); },
      [state](const std::string& status) { state->handle_exit(status); },
      [state](std::string_view line, AgentMessageDelta& params) { state->handle_delta(line, params); });
}

std::string RunState::make_message_id(std::string_view item_id) const {
  // With msg_count_ at 2 the item "abc" becomes "2_abc".
  return fmt::format("{}_{}", msg_count_, item_id);
}

void RunState::set_message_id(std::string_view item_id) {
  // Deltas of one message come in long runs, so the id is formatted anew only when the item or the
  // count has changed.
  if (message_count_ == msg_count_ && message_item_ == item_id) return;
  message_id_ = make_message_id(item_id);
  message_item_ = item_id;
  message_count_ = msg_count_;
}

// Waits for room in the queue, for as long as the server lives. The handlers call this with mu_
// held, so whoever wants mu_ at the end of a turn must close the server first, or both could wait
// for good.
void RunState::send(NodeEvent event) { (void)events_.send(srv_->life(), std::move(event)); }

void RunState::send_streamed(NodeEvent event) {
  // Does not wait: a slow consumer costs live updates, not the reader's progress. The text itself
  // is still gathered in the state, and wait_turn_done reports how many updates were dropped.
  if (!events_.try_send(std::move(event))) dropped_.fetch_add(1);
}

Result<std::string> RunState::ensure_thread(const Context& ctx, const cli::InvocationRequest& request) {
  const std::string session(trim_space(request.session_id));
  // A resume without a session id, or with a blank one, falls through to a new thread.
  if (request.resume && !session.empty()) {
    // No request is needed when the server is already on this thread.
    if (session != srv_->thread_id()) {
      if (auto s = srv_->resume_thread(ctx, session, request.model, request.system_prompt); !s) {
        return fail(platform::wrap(s.error(), fmt::format("resume thread {}", session)));
      }
    }
    {
      std::lock_guard lk(mu_);
      provider_session_id_ = session;
    }
    // The resumed path announces the start itself; for a new thread the event comes from the
    // thread/started notification.
    send(new_agent_start_event(session));
    return session;
  }
  // Called without mu_: the handlers of lines that arrive before the answer need the lock, and the
  // answer comes only after they have run.
  auto id = srv_->start_thread(ctx, request.model, request.system_prompt);
  if (!id) return fail(platform::wrap(id.error(), "start thread"));
  std::lock_guard lk(mu_);
  provider_session_id_ = *id;
  return *id;
}

void RunState::emit_tool_result(const std::string& call_id, const std::string& text,
                                std::optional<std::int64_t> exit_code, std::int64_t elapsed_ms) {
  // Only a code that is present and not zero makes an error event; a missing one ends as success.
  if (exit_code && *exit_code != 0) {
    send(new_tool_execution_end_error_event(call_id, "", text, elapsed_ms));
  } else {
    send(new_tool_execution_end_event(call_id, "", text, elapsed_ms));
  }
}

// Codex reports the thread's running totals, and a resumed thread's include its earlier turns
// (a resumed app-server first repeats the last report of the turn before). The turn's own usage
// is the growth of the totals since before its first model call: the last report of another
// turn, else its own first report less that report's last call.
void RunState::take_usage(const json::RawJson& params) {
  auto p = decode<UsageParams>(params);
  if (!p) return;
  const auto& total = p->token_usage.total;
  // Until turn/started has been handled, the id known to the server stands in for the turn's own.
  const std::string current = turn_id_.empty() ? srv_->turn_id() : turn_id_;
  if (!p->turn_id.empty() && p->turn_id != current) {
    // Another turn's report gives no usage, but its totals are where this turn starts counting.
    thread_before_turn_ = Usage{.input_tokens = total.input_tokens, .output_tokens = total.output_tokens};
    return;
  }
  if (!thread_before_turn_) {
    // Without a last call to subtract, the start stays at zero and the whole total counts as this
    // turn's.
    Usage before{};
    if (const auto& last = p->token_usage.last) {
      // A first report with total 130 and last 30 puts the start at 100, so the turn has used 30;
      // a next report with total 170 makes it 70.
      before.input_tokens = total.input_tokens - last->input_tokens;
      before.output_tokens = total.output_tokens - last->output_tokens;
    }
    thread_before_turn_ = before;
  }
  Usage u{};
  // Worked out from the totals each time instead of added up, so a repeated report does not count
  // twice.
  u.input_tokens = total.input_tokens - thread_before_turn_->input_tokens;
  u.output_tokens = total.output_tokens - thread_before_turn_->output_tokens;
  token_usage_ = ensure_usage(u);
}

void RunState::add_delta(AgentMessageDelta& p) {
  if (p.delta.empty()) return;
  // A delta without an item id goes on under the message id in use.
  if (!p.item_id.empty()) set_message_id(p.item_id);
  // Appended before the next line moves the delta away.
  assistant_text_ += p.delta;
  send_streamed(new_message_update_event(message_id_, std::move(p.delta)));
}

void RunState::handle_delta(std::string_view line, AgentMessageDelta& params) {
  if (logs::enabled(logs::Level::Info)) {
    // The params' text is only needed for the record: read out of the line again for it.
    auto msg = jsonrpc::parse_message(line);
    logs::infof("Codex notification: method={} params={}", kAgentMessageDelta, log_body(msg ? msg->params.text : ""));
  }
  // Taken after the logging, so that the second parse does not hold up others waiting for the
  // state.
  std::lock_guard lk(mu_);
  add_delta(params);
}

void RunState::handle_notification(const std::string& method, const json::RawJson& params) {
  logs::infof("Codex notification: method={} params={}", method, log_body(params.text));
  // Held for the whole handler, sends included, so events leave in the order in which the state
  // changed.
  std::lock_guard lk(mu_);
  if (method == kAgentMessageDelta) {
    if (auto p = decode<AgentMessageDelta>(params)) add_delta(*p);
  } else if (method == "item/started") {
    auto p = decode<ItemParams>(params);
    if (!p) return;
    const auto& item = p->item;
    if (item.type == "agentMessage" && !item.id.empty()) {
      // Raised before the id is made, so each message started gets a new id even if an item id
      // comes back.
      ++msg_count_;
      set_message_id(item.id);
    } else if (item.type == "commandExecution" || item.type == "fileChange") {
      send(new_tool_execution_start_event(make_message_id(item.id), "Command",
                                          object_of({{"command", item.command}, {"cwd", item.cwd}})));
    }
  } else if (method == "item/completed") {
    auto p = decode<ItemParams>(params);
    if (!p) return;
    const auto& item = p->item;
    if (item.type == "agentMessage" && !item.text.empty()) {
      // The completed text replaces what the deltas built up, which keeps it from appearing twice
      // and fills in for deltas that never came.
      assistant_text_ = item.text;
    } else if (item.type == "commandExecution" || item.type == "fileChange") {
      // The aggregated output is preferred and the plain one is the fallback; a missing duration
      // is sent as 0.
      emit_tool_result(make_message_id(item.id), first_non_empty({item.aggregated_output, item.output}),
                       item.exit_code, item.duration_ms.value_or(0));
    }
  } else if (method == "turn/diff") {
    auto p = decode<DiffParams>(params);
    if (!p || p->diff.empty()) return;
    // Here the diff is an addition, so it is appended and sent as it is.
    current_diff_ += p->diff;
    send_streamed(new_message_update_event(message_id_, p->diff));
  } else if (method == "turn/diff/updated") {
    // This name carries the turn's whole diff so far, not an addition to it.
    auto p = decode<DiffParams>(params);
    if (!p || p->diff.empty()) return;
    // If "ab" was known and "abc" arrives, only "c" is sent; if the new diff does not begin with
    // the old one, all of it is sent.
    std::string added = p->diff.starts_with(current_diff_) ? p->diff.substr(current_diff_.size()) : p->diff;
    current_diff_ = std::move(p->diff);
    if (!added.empty()) send_streamed(new_message_update_event(message_id_, std::move(added)));
  } else if (method == "hook/started" || method == "hook/completed") {
    auto p = decode<HookParams>(params);
    if (!p || p->run.event_name.empty()) return;
    send_streamed(new_message_update_event(message_id_, fmt::format("[hook] {}: {}", method, p->run.event_name)));
  } else if (method == "turn/plan/updated") {
    auto p = decode<PlanParams>(params);
    if (!p || p->plan.empty()) return;
    std::vector<RuntimeTodoItem> items;
    items.reserve(p->plan.size());
    // Ids follow the position, plan_1 for the first step, so the same step keeps its id only while
    // the order of the plan holds.
    for (std::size_t i = 0; i < p->plan.size(); ++i) {
      items.push_back({fmt::format("plan_{}", i + 1), p->plan[i].step, plan_status(p->plan[i].status), ""});
    }
    send(new_todo_snapshot_event(std::move(items)));
  } else if (method == "thread/tokenUsage/updated") {
    take_usage(params);
  } else if (method == "thread/started") {
    auto p = decode<ThreadParams>(params);
    if (!p || p->thread.id.empty()) return;
    // The server keeps the id too, which is what ensure_thread compares a session with.
    srv_->set_thread_id(p->thread.id);
    provider_session_id_ = p->thread.id;
    send(new_agent_start_event(p->thread.id));
  } else if (method == "turn/started") {
    auto p = decode<TurnParams>(params);
    if (!p) return;
    turn_id_ = p->turn.id;
    // Set in both places, as take_usage falls back on the server's copy while turn_id_ is empty.
    srv_->set_turn_id(p->turn.id);
  } else if (method == "thread/status/changed") {
    logs::debugf("Thread status changed: {}", log_body(params.text));
  } else if (method == "turn/completed") {
    TurnEnd end{};
    end.message = assistant_text_;
    auto p = decode<CompletedParams>(params);
    // Only an error with a message makes the turn a failure; params that cannot be decoded count
    // as a completed turn.
    if (p && p->turn.error && !p->turn.error->message.empty()) {
      end.kind = TurnEnd::Kind::failed;
      end.error = p->turn.error->message;
    } else {
      // Passed on for turns that changed files without saying anything: wait_turn_done uses it
      // when the message is blank.
      end.diff = current_diff_;
    }
    (void)turn_done_.try_send(std::move(end));  // the first end of a turn counts
  }
}

void RunState::handle_server_request(const ServerRequest& request) {
  logs::infof("Codex server request: method={} id={} params={}", request.method, request.id.text,
              log_body(request.params.text));
  const std::string& method = request.method;
  if (method != kCommandApproval && method != kFileChangeApproval && method != kPermissionsApproval) {
    logs::debugf("Unhandled server request: method={} id={}", method, request.id.text);
    // Unanswered, the app-server would wait for it until the run's deadline.
    if (auto s = srv_->respond_error(request.id, jsonrpc::kMethodNotFound, "Method not found"); !s) {
      logs::warnf("Codex answer to {}: {}", method, s.error().message());
    }
    return;
  }
  std::lock_guard lk(mu_);
  std::string request_id, tool_name, call_id, description;
  json::RawJson arguments;
  std::string_view action_type;
  if (method == kCommandApproval) {
    auto p = decode<CommandApproval>(request.params);
    if (!p) {
      (void)srv_->respond_error(request.id, jsonrpc::kInvalidParams, "Invalid params");
      return;
    }
    // The approval goes by the item's id, or by the text of the JSON-RPC id when there is none.
    // The same key must come back in write_decision.
    request_id = p->item_id.empty() ? request.id.text : p->item_id;
    tool_name = "Command";
    call_id = p->item_id;
    // The stated reason describes the request best; without one the command itself is shown.
    description = first_non_empty({p->reason, p->command});
    arguments.text = object_of({{"command", p->command}});
    action_type = "command_execution";
  } else if (method == kFileChangeApproval) {
    auto p = decode<FileChangeApproval>(request.params);
    if (!p) {
      (void)srv_->respond_error(request.id, jsonrpc::kInvalidParams, "Invalid params");
      return;
    }
    request_id = p->item_id.empty() ? request.id.text : p->item_id;
    tool_name = "Write";
    call_id = p->item_id;
    description = first_non_empty({p->reason, p->grant_root});
    arguments.text = object_of({{"path", p->grant_root}});
    action_type = "file_change";
  } else {
    // This kind is known by its JSON-RPC id alone, so call_id and the arguments stay empty.
    request_id = request.id.text;
    tool_name = "Permissions";
    description = "Permission approval request";
    action_type = "permissions";
  }
  // Stored before the event goes out, because a consumer may decide at once and write_decision
  // must then find the request.
  srv_->set_pending_approval(request_id, request);
  send(new_approval_requested_event(request_id, tool_name, call_id, description, std::move(arguments),
                                    approval_metadata(action_type)));
}

// Reports the end of the process to the waiter without blocking. The waiter receives one end only,
// so an exit after a completed turn does not change its result.
void RunState::handle_exit(const std::string& exit_status) {
  (void)turn_done_.try_send(TurnEnd{TurnEnd::Kind::exited, exit_status, {}, {}});
}

void RunState::wait_turn_done(const Context& ctx) {
  // Comes back with an end of the turn, or with an error once the context is over.
  auto end = turn_done_.recv(ctx);
  // The process goes first: a reader waiting for room in the queue is released, and no event
  // of the app-server can follow the turn's last.
  srv_->close();
  srv_->remove_hooks();
  // A decision that comes after this finds no pending request and fails.
  srv_->clear_pending_approvals();

  cli::InvocationResult res;
  // Built under the lock but sent after it, since that send may have to wait for room.
  std::optional<NodeEvent> final_event;
  {
    std::lock_guard lk(mu_);
    res.usage = token_usage_;
    res.provider_session_id = provider_session_id_;
    // When the process exits and the context is over as well, the context's error is reported, not
    // the exit, so a cancelled run reads as cancelled.
    if (!end || (end->kind == TurnEnd::Kind::exited && ctx.done())) {
      const Error err = end ? *ctx.err() : end.error();
      logs::warn_contextf(ctx, "Turn context done: {}", err.message());
      // The text gathered so far is kept beside the error.
      res.message = assistant_text_;
      res.err = err;
    } else if (end->kind == TurnEnd::Kind::exited) {
      res.message = assistant_text_;
      res.err = Error::make("codex app-server exited before the turn completed: " + end->error);
    } else if (end->kind == TurnEnd::Kind::failed) {
      res.message = end->message;
      res.err = Error::make(end->error);
    } else {
      // A turn with neither text nor diff still succeeds, with an empty message and no message end
      // event.
      res.message = first_non_empty({end->message, end->diff});
      if (!res.message.empty()) final_event = new_message_end_event("", res.message, ensure_usage(token_usage_));
    }
  }
  if (const auto n = dropped_.load(); n > 0) {
    logs::warnf("Codex event queue full: {} streamed updates dropped", n);
  }
  // Waits on the caller's context, not through send: the server is closed by now, and its life
  // with it.
  if (final_event) (void)events_.send(ctx, std::move(*final_event));
  (void)result_.try_send(std::move(res));
  // The result is in place before the events end, so a consumer that reads the events to their
  // close finds it waiting.
  result_.close();
  events_.close();
}

Status AppServerResponder::write_decision(const std::string& request_id, const std::string& action) {
  // "always" is answered just like "approve"; any other action is a refusal.
  const bool accept = action == "approve" || action == "always";
  auto pending = srv_->pending_approval(request_id);
  if (!pending) return fail("no pending approval request");
  std::string result;
  if (pending->method == kPermissionsApproval) {
    // This request is answered with the permissions granted: what it asked for, or none.
    std::string granted = "{}";
    if (accept) {
      auto p = decode<PermissionsApproval>(pending->params);
      // Missing or null permissions grant nothing, even when the request is accepted.
      if (p && !p->permissions.empty() && p->permissions.text != "null") granted = p->permissions.text;
    }
    result = R"({"permissions":)" + granted + "}";
  } else {
    result = accept ? R"({"decision":"accept"})" : R"({"decision":"cancel"})";
  }
  if (auto s = srv_->respond(pending->id, result); !s) return fail(platform::wrap(s.error(), "respond approval"));
  // Forgotten only after the answer was written; if respond fails, the request stays pending and
  // can be decided again.
  srv_->clear_pending_approval(request_id);
  return {};
}

// ---- The invocation ----

AppServerInvoker::AppServerInvoker(std::string binary, const std::map<std::string, std::string>& extra_env)
    : binary_(binary.empty() ? "codex" : std::move(binary)), base_env_(process::build_base_env(extra_env)) {}

Result<cli::Invocation> AppServerInvoker::invoke(const Context& ctx, const cli::InvocationRequest& request) const {
  const std::string work_dir(trim_space(request.work_dir));
  // The base environment was built once by the constructor; each run puts its own extra variables
  // with it.
  const auto env = process::build_run_env(base_env_, request.extra_env);
  auto srv = start_app_server(ctx, binary_, work_dir, env, request.model, request.mcp_servers, request.task_dir);
  if (!srv) return fail(platform::wrap(srv.error(), fmt::format("start app-server for {}", work_dir)));

  platform::Chan<NodeEvent> events(kEventQueueSize);
  // Room for one result lets the waiter leave it and finish without anyone reading yet.
  platform::Chan<cli::InvocationResult> result(1);
  auto state = std::make_shared<RunState>(*srv, events, result);
  // Attached before the thread is opened, as notifications can arrive while that request is still
  // waiting.
  RunState::attach(state);
  // Cleans up after failures before the waiter thread exists; from then on wait_turn_done does the
  // closing.
  auto give_up = [&](Error err) -> Result<cli::Invocation> {
    (*srv)->close();
    (*srv)->remove_hooks();
    events.close();
    return fail(std::move(err));
  };

  auto thread_id = state->ensure_thread(ctx, request);
  if (!thread_id) return give_up(thread_id.error());
  if (auto turn = (*srv)->start_turn(ctx, *thread_id, request.prompt); !turn) {
    return give_up(platform::wrap(turn.error(), "start turn"));
  }
  // The thread owns copies of the state and the context, so both outlast this call.
  std::thread([state, ctx] {
    // An exception that left the thread's function would end the whole program.
    try {
      state->wait_turn_done(ctx);
    } catch (const std::exception& e) {
      logs::warnf("Codex turn waiter: {}", e.what());
    }
  }).detach();

  cli::Invocation inv;
  inv.process = *srv;
  // The caller reads from the same channels that the state writes to.
  inv.events = events;
  inv.result = result;
  inv.responder = std::make_shared<AppServerResponder>(*srv);
  return inv;
}

}  // namespace malvoss::agent::runtime::codex
