// One running Codex app-server: its start (home directory, config.toml, environment, the
// initialize handshake), the JSON-RPC transport over its pipes, and its shutdown.
//
// Threads around one server: the reader (every stdout line: responses to waiting calls,
// notifications and requests to the hooks), the stderr reader (lines logged at warn level) and
// the invocation's turn waiter. Hooks are read under `mu_` and called after it is released, on
// the reader thread, one message at a time. When the output ends (or a line passes 4 MiB) the
// server is closed: waiting calls fail at once with "app-server closed", the process is reaped
// and the exit hook learns its exit status.
//
// The output is read by one thread at a time, the leader. A call waiting for its response
// leads while it watches for it, unless another thread leads: it reads what the output holds
// and hands responses to their calls itself, so its own comes back without a wake-up of the
// reader thread. From the first notification or request it reads on, it hands every line to
// the reader thread instead, in order (hooks run only there), and wakes it. The reader thread
// only waits for the output while it does not lead, so a leading call never waits behind it,
// and stays off the output while calls are in flight (from before their requests are written)
// and none sleeps, so an answer a call reads itself wakes no other thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/jsonrpc/jsonrpc.hpp"
#include "agent/runtime/jsonrpc/typed.hpp"
#include "agent/runtime/process/env.hpp"
#include "agent/runtime/process/process.hpp"
#include "agent/types.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {
class Process;
class PipeReader;
class PipeWriter;
class LineScanner;
}  // namespace malvoss::platform

namespace malvoss::agent::runtime::codex {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// Every write and new call on a closed server fails with it.
inline const Error ErrAppServerClosed = Error::make("app-server closed");

// Longest line read from the app-server's output and error output, and the buffer it starts at.
inline constexpr std::size_t kLineBufferInitial = 64 * 1024;
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// Message bodies in log lines are cut to this many bytes.
inline constexpr std::size_t kLogBodyLimit = 2048;

// A request from the app-server. `id` is the id's JSON text as received (a number as its
// digits, a string with its quotes).
struct ServerRequest {
  json::RawJson id{};
  std::string method{};
  json::RawJson params{};
};

// Hooks get params as the exact text read out of a line parsed whole: valid JSON, or empty.
using NotificationHook = std::function<void(const std::string& method, const json::RawJson& params)>;
using ServerRequestHook = std::function<void(const ServerRequest& request)>;
// Called once the process has been reaped after its output ended, with its exit status text.
using ExitHook = std::function<void(const std::string& exit_status)>;

// The streamed-text notification, most of what a turn sends.
inline constexpr std::string_view kAgentMessageDelta = "item/agentMessage/delta";

// Its params, read straight out of the line.
struct AgentMessageDelta {
  std::string item_id{};
  std::string delta{};
  static constexpr auto json_record() {
    using T = AgentMessageDelta;
    return json::record("AgentMessageDelta", json::field("itemId", &T::item_id), json::field("delta", &T::delta));
  }
};
// Gets the line and its params (which it may move from).
using AgentMessageDeltaHook = std::function<void(std::string_view line, AgentMessageDelta& params)>;

class AppServer final : public process::Process {
 public:
  ~AppServer() override;
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  std::string thread_id() const;
  std::string turn_id() const;
  void set_thread_id(std::string id);
  void set_turn_id(std::string id);
  const std::string& work_dir() const noexcept { return work_dir_; }

  // The approval requests waiting for a person, by the request id their event carries.
  void set_pending_approval(const std::string& request_id, ServerRequest request);
  std::optional<ServerRequest> pending_approval(const std::string& request_id) const;
  void clear_pending_approval(const std::string& request_id);
  void clear_pending_approvals();

  // Installs the hooks (any may be empty). With `on_delta`, kAgentMessageDelta notifications
  // whose params have their shape go to it instead of `on_notification`, decoded in the
  // line's one pass.
  void set_hooks(NotificationHook on_notification, ServerRequestHook on_request, ExitHook on_exit,
                 AgentMessageDeltaHook on_delta = nullptr);
  // Removes the hooks, then waits until no hook call is running.
  void remove_hooks();

  // Sends one request and waits for its response or the end of `ctx`. Returns the response's
  // raw result (empty when it had none). Errors: "app-server closed", "write <method>: <cause>",
  // the context's error unchanged, "<method>: <message> (code=<code>)" for an error response.
  Result<json::RawJson> call(const Context& ctx, std::string_view method, std::string_view params);
  // Answers a request of the app-server with `result` (raw JSON).
  Status respond(const json::RawJson& id, std::string_view result);
  // Answers a request of the app-server with a JSON-RPC error.
  Status respond_error(const json::RawJson& id, std::int64_t code, std::string_view message);
  // Writes one message line; "app-server closed" once closed.
  Status write_line(std::string_view line);

  // thread/start; returns the trimmed thread id, which becomes the server's.
  Result<std::string> start_thread(const Context& ctx, const ModelConfig& model, std::string_view system_prompt);
  // thread/resume of `thread_id`, which becomes the server's.
  Status resume_thread(const Context& ctx, std::string_view thread_id, const ModelConfig& model,
                       std::string_view system_prompt);
  // turn/start; returns the trimmed turn id (possibly empty), which becomes the server's.
  Result<std::string> start_turn(const Context& ctx, std::string_view thread_id, std::string_view prompt);

  pid_t pid() const override;
  // Same as close().
  Status stop() override;
  // Marks the server closed, fails waiting calls, closes its input and kills its process group.
  // Once only; later calls do nothing.
  void close();
  bool closed() const noexcept { return closed_.load(); }

  // Ends while the server is open: a context that ends when the server closes or the
  // invocation's context ends. Sends that must not be lost wait on it.
  const Context& life() const noexcept { return life_; }

 private:
  friend Result<std::shared_ptr<AppServer>> start_app_server(const Context&, const std::string&, const std::string&,
                                                             const std::vector<std::string>&, const ModelConfig&,
                                                             const std::vector<MCPServerConfig>&, const std::string&);
  struct LineSource;
  struct Hooks;
  class Watch;

  AppServer();
  void read_loop();
  void mark_closed();
  // The reader thread's handling of one message: a response to its call, the rest to the hooks.
  void dispatch(jsonrpc::Message msg);
  // Calls the hook `select` picks, if installed, with `call`; false when there is none.
  template <class Select, class Call>
  bool run_hook(Select select, Call&& call);
  // A kAgentMessageDelta notification handed to the delta hook; false for any other line, a
  // delta of another shape, or no delta hook (then the line is read as any other).
  bool take_delta(std::string_view line);
  // Reads what the output holds now (the leader only), each complete line to `on_line`. False
  // when nothing was there; the end of the output or a read error is kept in the source.
  template <class OnLine>
  bool read_now(OnLine&& on_line);
  // The initialize answer: the first line read. Lines after it wait in the backlog.
  Result<std::string> read_first_line();
  // A waiting call's response: read by the call itself while it leads (for a short while), then
  // slept for while the reader thread reads. `watch` counted the call as watching since before
  // its request was written; it ends when the call stops watching.
  Result<jsonrpc::Reply> await_reply(const platform::Chan<jsonrpc::Reply>& slot, const Context& ctx, Watch& watch);
  bool try_lead();
  // One read as the leader for a waiting call; then the leadership is given up.
  void lead_once();

  std::string binary_;
  std::string work_dir_;
  std::shared_ptr<platform::Process> cmd_;
  std::unique_ptr<platform::PipeReader> stdout_;
  std::unique_ptr<LineSource> source_;  // touched only by the leader
  std::unique_ptr<platform::PipeWriter> stdin_;
  std::mutex write_mu_;
  std::atomic<std::int64_t> next_rpc_id_{1};  // the handshake used 1
  std::atomic<bool> closed_{false};
  Context life_ = Context::background();
  platform::CancelFunc end_life_;
  std::once_flag teardown_;
  jsonrpc::PendingCalls pending_;

  // The leadership over the output and what a leading call left for the reader thread.
  std::mutex read_mu_;
  std::condition_variable read_cv_;       // the reader thread waits here for the leadership
  bool leading_ = false;
  bool source_done_ = false;              // the output ended or failed: only the reader goes on
  std::vector<jsonrpc::Message> backlog_;  // read by a call, for the reader thread, in order
  Context wait_ctx_ = Context::background();  // the reader thread's wait for output; ends to wake it
  platform::CancelFunc wake_reader_;
  bool reader_woken_ = true;
  bool reader_parked_ = false;     // off the output while calls watch for their responses
  std::atomic<int> watching_{0};  // calls in flight that read the output for their responses
  std::atomic<int> sleeping_{0};  // calls that stopped watching and wait for the reader thread

  mutable std::mutex mu_;
  std::condition_variable hooks_idle_;
  int running_hooks_ = 0;
  std::string thread_id_;
  std::string turn_id_;
  std::map<std::string, ServerRequest> pending_approvals_;
  // Replaced whole: a hook call holds the set it was taken from, so that the set outlives the
  // call, and no hook is copied per message.
  std::shared_ptr<const Hooks> hooks_;
  std::atomic<bool> delta_hooked_{false};  // hooks_ has on_delta; read without mu_ as a hint
  std::unique_ptr<jsonrpc::TypedMessage<AgentMessageDelta>> delta_line_;  // the reader thread's
};

// Starts `binary app-server --listen stdio://` in `work_dir` (its process group killed when
// `ctx` ends), after writing its home directory and config.toml, and completes the handshake.
Result<std::shared_ptr<AppServer>> start_app_server(const Context& ctx, const std::string& binary,
                                                    const std::string& work_dir,
                                                    const std::vector<std::string>& base_env,
                                                    const ModelConfig& model,
                                                    const std::vector<MCPServerConfig>& mcp_servers,
                                                    const std::string& task_dir);

// ---- Inputs of one start ----

// The invocation's Codex home: the trimmed task directory, else the trimmed work directory.
std::string codex_home_dir(std::string_view task_dir, std::string_view work_dir);
// Trimmed, trailing "/" removed, "/v1" appended unless it ends so; empty stays empty.
std::string model_base_url(std::string_view base_url);
// The text of config.toml (written whole at every start).
std::string codex_config_toml(const ModelConfig& model, const std::vector<MCPServerConfig>& mcp_servers);
// Writes config.toml into `codex_home` (mode 0600) and logs it. Fails with "write config.toml: ...".
Status write_codex_config_toml(const Context& ctx, const std::string& codex_home, const ModelConfig& model,
                               const std::vector<MCPServerConfig>& mcp_servers);
// OPENAI_API_KEY, OPENAI_API_BASE and OPENAI_BASE_URL.
process::EnvMap app_server_model_env(const ModelConfig& model);
// The app-server's environment: the base normalised, then the Codex, model, MCP token and MCP
// header entries (later entries of a name win).
std::vector<std::string> build_app_server_env(const Context& ctx, const std::vector<std::string>& base_env,
                                              const ModelConfig& model,
                                              const std::vector<MCPServerConfig>& mcp_servers,
                                              const std::string& codex_home);
// A key as log lines show it: longer than 8 characters, its first 4, "***" and its last 4;
// otherwise "***".
std::string mask_key(std::string_view key);
// A message body as log lines show it: cut to kLogBodyLimit bytes at a character boundary.
std::string_view log_body(std::string_view body);
// A TOML basic string: quotes, backslashes and control characters escaped, invalid UTF-8 as
// U+FFFD.
std::string toml_string(std::string_view s);

}  // namespace malvoss::agent::runtime::codex
