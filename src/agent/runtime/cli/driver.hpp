// The engine shared by the runtimes that run an outside agent program (Claude Code, Codex,
// OpenCode). A runtime's Invoker starts the program for one request and translates its output
// into node events; the Driver turns the ExecutionRequest into an InvocationRequest, consumes
// the invocation's events on the caller's thread (stable message ids, the run's todo list,
// approvals and questions carried to a person and back), and assembles the ExecutionResult.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/process/process.hpp"
#include "platform/async/chan.hpp"

namespace malvoss::agent::runtime::cli {

struct InvocationRequest {
  std::string execution_id{};
  ExecutionMode execution_mode{};
  std::string session_id{};  // the program's conversation to continue
  bool resume = false;
  std::string work_dir{};  // trimmed
  std::string task_dir{};
  std::string skill_dir{};
  std::string upload_rel_dir{};
  std::string system_prompt{};  // trimmed
  std::string prompt{};
  std::vector<Message> messages{};
  std::vector<Attachment> attachments{};
  std::vector<std::shared_ptr<Tool>> tools{};
  std::vector<std::string> allowed_tools{};
  std::string trace_id{};
  std::string session_key{};
  ModelConfig model{};
  std::vector<std::string> extra_env{};
  std::string permission_mode{};
  std::shared_ptr<InteractionHandler> approval_handler{};
  std::vector<MCPServerConfig> mcp_servers{};  // the runtime's, then the request's (merged)
};

struct InvocationResult {
  std::string message{};  // final assistant text
  std::optional<Usage> usage{};
  std::string provider_session_id{};
  std::optional<Error> err{};  // the program failed
};

// What an invoker hands the driver. The invoker closes `events` once the program's output has
// ended and then sends exactly one value on `result` (capacity one, so it never blocks on it);
// its tasks end when the context given to invoke ends, since the driver may stop reading early
// and never stops the process itself.
struct Invocation {
  std::shared_ptr<process::Process> process{};  // may be null
  std::optional<platform::Chan<NodeEvent>> events{};
  std::optional<platform::Chan<InvocationResult>> result{};
  std::shared_ptr<ApprovalResponder> responder{};  // may be null
  std::shared_ptr<QuestionResponder> questions{};  // may be null
};

class Invoker {
 public:
  virtual ~Invoker() = default;
  // Starts the program and returns at once.
  virtual Result<Invocation> invoke(const Context& ctx, InvocationRequest request) = 0;
  // Set-up the program needs in the work directory; called before every invocation.
  virtual Status prepare(const Context& ctx, const std::string& work_dir) = 0;
};

// Gives a program's message ids random UUIDs, stable per program id.
class MessageIDMapper {
 public:
  // A blank id gives current_or_new(); otherwise the id's UUID (new the first time), which
  // becomes current.
  std::string for_provider(std::string_view provider_id);
  // The current UUID, or a new one that becomes current.
  std::string current_or_new();
  // Always a new UUID, which becomes current.
  std::string start_new();

 private:
  std::unordered_map<std::string, std::string> ids_{};
  std::string current_{};
};

class Driver {
 public:
  Driver() = default;  // not set up: run_invocation fails

  const std::string& name() const noexcept { return name_; }

  // One execution: prepare, invoke, consume the events, assemble the result. The invocation
  // gets a child of `ctx` that is cancelled when this returns, so an invocation the driver
  // stopped reading (an observer or handler error) ends its tasks at once.
  Result<ExecutionResult> run_invocation(const Context& ctx, const ExecutionRequest& request,
                                         NodeObserver* observer) const;

 private:
  friend Result<Driver> new_driver(std::string_view name, std::shared_ptr<Invoker> invoker,
                                   const RuntimeAdapterOptions& options);
  std::string name_{};
  std::shared_ptr<Invoker> invoker_{};
  std::shared_ptr<InteractionHandler> handler_{};
  std::vector<MCPServerConfig> mcp_servers_{};
};

// Fails with "runtime name is required" or "runtime %q invoker is nil". The options give the
// interaction handler and the servers every run gets.
Result<Driver> new_driver(std::string_view name, std::shared_ptr<Invoker> invoker,
                          const RuntimeAdapterOptions& options = {});

// Reads the invocation's events until they end, then its result. Observer errors come back as
// "emit <type>: <cause>"; handler errors, the program's error and the context's pass unchanged.
Result<InvocationResult> consume_events(const Context& ctx, NodeObserver* observer, const Invocation& invocation,
                                        const std::string& execution_id, const std::string& trace_id,
                                        InteractionHandler* approval_handler, InteractionHandler* question_handler);

// The first server of each trimmed, lower-cased name wins (the runtime's come first); blank
// names are dropped; names come out trimmed.
std::vector<MCPServerConfig> merge_mcp_servers(const std::vector<MCPServerConfig>& runtime_servers,
                                               const std::vector<MCPServerConfig>& request_servers);

// Where a runtime keeps its per-task state: the trimmed task directory, else the trimmed work
// directory.
std::string task_runtime_root(std::string_view task_dir, std::string_view work_dir);

}  // namespace malvoss::agent::runtime::cli
