// One invocation: `opencode acp` started with the run's configuration, a session opened or
// resumed, one prompt turn (and at most one retry of a missing plan confirmation) on the
// prompt runner's thread, the agent's updates translated on the translator's thread.
//
// The connection's dispatcher hands every update to the sink, which never blocks: a full update
// queue drops the update (counted, warned once). The translator waits while the event stream
// is full and gives up when the context ends. Callbacks after the end find the closed flags
// (taken under the turn's lock) and are dropped.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/bridges.hpp"
#include "agent/runtime/acp/translator.hpp"
#include "agent/runtime/opencode/config.hpp"
#include "agent/runtime/opencode/opencode.hpp"
#include "agent/runtime/opencode/plan.hpp"
#include "agent/runtime/opencode/update_path.hpp"
#include "agent/runtime/process/env.hpp"
#include "core/logs/logs.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::opencode {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

// A final text that begins with this marker does not count as an answer; invocation_error turns it
// into the "no valid reply" error.
constexpr std::string_view kUserQuestionPrefix = "【用户问题】";

// Adds counter by counter, the total included. A first turn with 3 in and 2 out (total 5) and a
// retry with 5 in and 1 out (total 6) give 8, 3 and 11.
void add_usage(Usage& into, const Usage& more) {
  into.input_tokens += more.input_tokens;
  into.output_tokens += more.output_tokens;
  into.total_tokens += more.total_tokens;
  into.cache_input_tokens += more.cache_input_tokens;
  into.cache_output_tokens += more.cache_output_tokens;
}

// The state of one turn, shared by the prompt runner and the connection's callbacks (which
// hold it weakly).
class Turn {
 public:
  // Buffer sizes of zero or less fall back to the defaults. path_ is built from ctx_, conn_ and
  // work_dir_, so it must stay declared after them; members are initialised in the order of
  // declaration, not in the order of this list.
  Turn(Context ctx, cli::InvocationRequest req, std::string work_dir, std::shared_ptr<acp::Conn> conn,
       acp::Session session, Duration idle, const InvokerSettings& settings)
      : ctx_(std::move(ctx)),
        req_(std::move(req)),
        work_dir_(std::move(work_dir)),
        conn_(std::move(conn)),
        session_(std::move(session)),
        idle_(idle),
        path_(ctx_, conn_->stats(), work_dir_, settings.event_buffer > 0 ? settings.event_buffer : kEventBuffer,
              settings.update_buffer > 0 ? settings.update_buffer : kUpdateBuffer, [this] {
                logs::warn_contextf(ctx_, "opencode acp update queue full; dropping session updates (execution_id={})",
                                    req_.execution_id);
              }) {}

  const platform::Chan<NodeEvent>& events() const { return path_.events(); }
  const platform::Chan<cli::InvocationResult>& result() const { return result_; }
  void start_translator() { path_.start(); }
  void sink(const acp::SessionNotification& n) { path_.sink(n); }
  Status emit(NodeEvent ev) { return path_.emit(std::move(ev)); }

  // The form bridge's emit: a plan confirmation becomes "plan.ready" and the marked question.
  Status emit_question(NodeEvent ev) {
    // Questions are only inspected in plan mode. In other modes they go straight to the plain emit
    // at the end.
    if (req_.execution_mode == kExecutionModePlan) {
      if (const auto* q = payload_as<QuestionAskedPayload>(ev)) {
        path_.flush();  // the plan file shows in updates queued before the question
        auto plan = path_.translator().plan_artifact();
        const std::string path = plan ? plan->path : std::string();
        auto bundle = plan_confirmation_bundle(work_dir_, path, session_.id, req_.execution_mode, *q);
        if (bundle.recognised) {
          for (auto& e : bundle.events) {
            // A failed emit stops here, so the question is not asked when the plan's announcement
            // could not be delivered.
            if (auto s = emit(std::move(e)); !s) return s;
          }
          ev.payload = std::move(bundle.payload);
          // Set before the question goes out. Its answer may end the turn, and the prompt thread
          // reads the flag right after that to decide about a retry.
          plan_confirmed_.store(true);
          return emit(std::move(ev));
        }
        // Not recognised as a confirmation: the question still reaches the user, unmarked, and
        // plan_confirmed_ stays false, so a retry remains possible.
        logs::warn_contextf(ctx_, "plan_contract_miss: execution session={} questions={} has_plan={}", session_.id,
                            q->questions.size(), plan.has_value());
      }
    }
    return emit(std::move(ev));
  }

  // Body of the runner's thread. Whatever run_turns does, the event stream is closed, one result
  // is offered and the connection is closed, so a reader waiting for the end of the events is
  // released. Exceptions become the result's error, because one that left a detached thread would
  // end the process.
  void run() {
    cli::InvocationResult result;
    try {
      result = run_turns();
    } catch (const std::exception& e) {
      // The exception may have left run_turns before it closed the updates itself.
      path_.close_updates();
      result.provider_session_id = session_.id;
      result.err = Error::make(fmt::format("opencode acp prompt runner: {}", e.what()));
    }
    // Events end before the result is offered. A reader can therefore take events until the stream
    // closes and then wait for the result.
    path_.close_events();
    (void)result_.try_send(std::move(result));
    (void)conn_->close();
    result_.close();
  }

 private:
  // A retry needs plan mode, a first turn without error, a live context, no confirmation so far
  // and a plan file. Without a plan file there is nothing to confirm.
  bool should_retry_plan_confirmation(const acp::PromptResult& first) {
    if (req_.execution_mode != kExecutionModePlan || plan_confirmed_.load() || first.err || ctx_.done()) return false;
    // The plan file shows in updates the translator may not have reached yet.
    path_.flush();
    // The flag is read a second time because the form callback may have set it while the flush was
    // waiting.
    return !plan_confirmed_.load() && path_.translator().plan_artifact().has_value();
  }

  // Runs the first turn and perhaps the retry, then builds one result. Error and stop reason come
  // from the first turn alone; usage is the sum of both, and the final text comes from the one
  // translator that saw the updates of both.
  cli::InvocationResult run_turns() {
    const acp::PromptOptions opts{.idle_timeout = idle_};
    auto first = session_.prompt_blocks(ctx_, prompt_blocks(req_), opts);
    std::optional<acp::PromptResult> retry;
    if (should_retry_plan_confirmation(first)) {
      logs::warn_contextf(ctx_, "plan_contract_miss: retrying confirmation question: execution_id={} session_id={}",
                          req_.execution_id, session_.id);
      std::vector<acp::ContentBlock> blocks{acp::ContentBlock::text_block(kPlanRetryInstruction)};
      auto again = session_.prompt_blocks(ctx_, std::move(blocks), opts);
      // A failed retry is only logged. The first turn succeeded and its result stands, and the
      // usage of the failed retry is not counted.
      if (again.err) {
        logs::warn_contextf(ctx_, "plan confirmation retry failed: execution_id={} err={}", req_.execution_id,
                            again.err->message());
      } else {
        if (!plan_confirmed_.load()) {
          logs::warn_contextf(ctx_,
                              "plan_contract_miss: confirmation still missing after retry: execution_id={} session_id={}",
                              req_.execution_id, session_.id);
        }
        retry = std::move(again);
      }
    }
    // Closed before the final text is read. Read earlier, the text could lack updates that were
    // still queued.
    path_.close_updates();

    const std::string final_text(trim_space(path_.translator().final_text()));
    // A turn without a response gives no usage, which usage_from_acp turns into zeros with a
    // warning.
    Usage usage = usage_from_acp(first.response ? first.response->usage : std::nullopt);
    if (retry) add_usage(usage, usage_from_acp(retry->response ? retry->response->usage : std::nullopt));
    const std::string stop_reason = first.response ? first.response->stop_reason : std::string();

    cli::InvocationResult result;
    result.message = final_text;
    result.usage = usage;
    result.provider_session_id = session_.id;
    result.err = invocation_error(ctx_.err(), first.err, stop_reason, final_text);
    // Only a successful run emits message.end, so an observer can take that event as the sign of a
    // valid final text. A failed run reports through the result's error alone.
    if (!result.err) {
      (void)emit(new_message_end_event("", final_text, ensure_usage(usage)));
      logs::info_contextf(ctx_,
                          "opencode acp invocation completed: execution_id={} session_id={} stop_reason={} output_len={}",
                          req_.execution_id, session_.id, stop_reason, final_text.size());
    } else {
      logs::warn_contextf(ctx_, "opencode acp invocation failed: execution_id={} session_id={} stop_reason={} err={}",
                          req_.execution_id, session_.id, stop_reason, result.err->message());
    }
    return result;
  }

  const Context ctx_;
  const cli::InvocationRequest req_;
  const std::string work_dir_;
  const std::shared_ptr<acp::Conn> conn_;
  const acp::Session session_;
  const Duration idle_;
  // Room for one result, so the runner can leave it there and finish even when nobody is reading
  // yet.
  platform::Chan<cli::InvocationResult> result_{1};
  // Written by the form bridge's callback and read by the prompt thread, hence atomic.
  std::atomic<bool> plan_confirmed_{false};
  UpdatePath path_;  // last: its translator thread ends before the rest goes
};

}  // namespace

// ---- Pieces ----

pid_t AcpProcess::pid() const { return conn_ ? conn_->pid() : 0; }

// Stopping means closing the connection. The status of the close is dropped, so the caller sees
// success even without a connection.
Status AcpProcess::stop() {
  if (conn_) (void)conn_->close();
  return {};
}

// The prompt comes first, then one block for each attachment in the request's order.
std::vector<acp::ContentBlock> prompt_blocks(const cli::InvocationRequest& request) {
  std::vector<acp::ContentBlock> blocks;
  blocks.push_back(acp::ContentBlock::text_block(request.prompt));
  for (const auto& a : request.attachments) {
    // Content is sent as an image block whatever its type says. A blank type becomes
    // application/octet-stream, so the bytes "abc" without a type go out as "YWJj" under that
    // type.
    if (!a.data.empty()) {
      const auto mime = trim_space(a.mime);
      blocks.push_back(acp::ContentBlock{.type = "image",
                                         .data = platform::base64::Std.encode(a.data),
                                         .mime_type = std::string(mime.empty() ? "application/octet-stream" : mime)});
    } else {
      // An attachment without content is still mentioned by name, so the model knows about it. A
      // blank name is replaced by "attachment".
      const auto name = trim_space(a.name);
      blocks.push_back(acp::ContentBlock::text_block(
          fmt::format("\n[附件 {} 未内联，仅提供文件名]", name.empty() ? std::string_view("attachment") : name)));
    }
  }
  return blocks;
}

// Turns the configured servers into the protocol's form. The order of the tests matters: the SSE
// bridge comes first because such a server has a URL too, then a plain URL, then a command. A
// server without a name, or with neither URL nor command, is left out.
std::vector<acp::McpServer> acp_mcp_servers(const std::vector<MCPServerConfig>& servers) {
  std::vector<acp::McpServer> out;
  for (const auto& s : servers) {
    const std::string name(trim_space(s.name));
    if (name.empty()) continue;
    acp::McpServer m;
    m.name = name;
    // An SSE server is reached through a local mcp-remote process started by npx. Header values
    // travel in that process's environment, and its arguments refer to them by variable name,
    // which keeps tokens off the command line.
    if (process::needs_sse_bridge(s)) {
      auto header = process::build_mcp_remote_header_args(s);
      m.command = "npx";
      m.args = {"-y", "mcp-remote", s.url, "--transport", "sse-only"};
      m.args.insert(m.args.end(), header.args.begin(), header.args.end());
      for (auto& [k, v] : header.env) m.env.push_back(acp::EnvVariable{k, v});
    } else if (!trim_space(s.url).empty()) {
      m.type = "http";
      m.url = s.url;
      for (const auto& [k, v] : s.headers) m.headers.push_back(acp::EnvVariable{k, v});
      const auto token = trim_space(s.bearer_token);
      // An explicit Authorization header wins over the bearer token, in whatever case it is
      // written. With "AUTHORIZATION" present no second header is added.
      if (!token.empty() && !has_header(s.headers, "authorization")) {
        m.headers.push_back(acp::EnvVariable{"Authorization", fmt::format("Bearer {}", token)});
      }
    } else if (!trim_space(s.command).empty()) {
      m.command = s.command;
      m.args = s.args;
      for (const auto& [k, v] : s.env) m.env.push_back(acp::EnvVariable{k, v});
    } else {
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Decides whether a finished turn counts as a failure; nothing returned means success. The order
// sets the priority: prompt error, ended context, refusal, blank cancellation, then the text
// itself.
std::optional<Error> invocation_error(const std::optional<Error>& ctx_err, const std::optional<Error>& prompt_err,
                                      std::string_view stop_reason, std::string_view final_text) {
  static const std::string kNoValidReply = "抱歉，本次未生成有效回复，请稍后重试或换个提问方式。";
  // The prompt's own error goes ahead of the context's, as it tells more about what went wrong.
  if (prompt_err) return prompt_err;
  if (ctx_err) return ctx_err;
  if (stop_reason == "refusal") return Error::make("模型拒绝回答本次请求，请调整提问后重试。");
  const bool blank = trim_space(final_text).empty();
  // A cancelled turn that still produced text passes this line and counts as a success.
  if (stop_reason == "cancelled" && blank) return Error::make("已拒绝本次工具调用，本轮已停止，未执行后续修改。");
  // The marker is looked for at the very start of the text as passed, so leading blanks would hide
  // it. run_turns passes the text trimmed.
  if (!blank && final_text.starts_with(kUserQuestionPrefix)) return Error::make(kNoValidReply);
  if (!blank) return std::nullopt;
  return Error::make(kNoValidReply);
}

// The total is worked out here from input and output and not taken from the agent. Cache counters
// stay outside it: 3 in, 2 out and 1 read from cache give a total of 5. Missing cache counters
// become zero.
Usage usage_from_acp(const std::optional<acp::Usage>& usage) {
  if (!usage) {
    logs::warnf("opencode acp returned nil usage; falling back to zero usage");
    return Usage{};
  }
  Usage u;
  u.input_tokens = usage->input_tokens;
  u.output_tokens = usage->output_tokens;
  u.total_tokens = u.input_tokens + u.output_tokens;
  u.cache_input_tokens = usage->cached_read_tokens.value_or(0);
  u.cache_output_tokens = usage->cached_write_tokens.value_or(0);
  return u;
}

// ---- The invoker ----

// The runners still going; their threads are detached, so the invoker's end waits on this.
struct LiveTurns {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  // Called before the runner's thread is created, so that wait_idle cannot see zero while a turn
  // is about to start.
  void enter() {
    std::lock_guard lk(mu);
    ++running;
  }
  void leave() {
    std::lock_guard lk(mu);
    // Only the last runner wakes the waiters, since they wait for zero and nothing in between.
    if (--running == 0) cv.notify_all();
  }
  void wait_idle() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }
};

// The base environment is taken once, here, so later changes to this process's environment do not
// reach the agents. A blank binary and an idle timeout of zero or less fall back to their
// defaults. The turn counter is shared, because a runner may still be inside leave() when the
// destructor's wait returns.
ACPInvoker::ACPInvoker(std::string binary, const std::map<std::string, std::string>& extra_env, std::string data_dir,
                       Duration idle_timeout, InvokerSettings settings)
    : binary_(binary.empty() ? std::string(acp::kDefaultBinary) : std::move(binary)),
      base_env_(process::build_base_env(extra_env)),
      data_dir_(std::move(data_dir)),
      idle_timeout_(idle_timeout > Duration::zero() ? idle_timeout : kDefaultIdleTimeout),
      settings_(settings),
      live_(std::make_shared<LiveTurns>()) {}

// Blocks until every runner has left. A turn whose events nobody reads can hold this up, so
// callers should read or cancel their invocations first.
ACPInvoker::~ACPInvoker() { live_->wait_idle(); }

Status ACPInvoker::prepare(const Context&, const std::string&) { return {}; }

// Builds the configuration, starts the agent, opens the session and returns while the turn runs on
// its own thread. Blank input is refused before any file or process is touched. Each failure after
// the start closes the connection before returning.
Result<cli::Invocation> ACPInvoker::invoke(const Context& ctx, cli::InvocationRequest request) {
  std::string work_dir(trim_space(request.work_dir));
  if (work_dir.empty()) return fail("opencode acp invocation requires a work dir");
  if (trim_space(request.prompt).empty()) return fail("opencode acp invocation requires a prompt");

  std::vector<ConfigOption> options;
  if (request.execution_mode == kExecutionModePlan) options.push_back(with_plan_mode());
  auto content = build_config_content(request.mcp_servers, request.skill_dir, options, request.model);
  if (!content) return fail(content.error());
  // The document can hold the provider's API key, so only a sanitized copy is logged, and that
  // copy is made only when debug logging is on.
  if (logs::enabled(logs::Level::Debug)) {
    logs::debug_contextf(ctx, "opencode acp config: {}", sanitize_config_content(*content));
  }
  auto db_path = ensure_opencode_db_path(data_dir_);
  if (!db_path) return fail(db_path.error());

  acp::Config cfg;
  cfg.binary = binary_;
  cfg.dir = work_dir;
  // The order decides conflicts, as the later entry wins: base environment, then the request's
  // entries, then the OPENCODE ones. A request that sets OPENCODE_PURE=0 still gets the value from
  // opencode_env.
  cfg.env = base_env_;
  cfg.env.insert(cfg.env.end(), request.extra_env.begin(), request.extra_env.end());
  for (auto& e : opencode_env(*content, *db_path, data_dir_)) cfg.env.push_back(std::move(e));
  auto started = acp::start(ctx, std::move(cfg));
  if (!started) return fail(started.error());
  std::shared_ptr<acp::Conn> conn = std::move(*started);

  // A session id without the resume flag is ignored, and a new session is opened.
  const std::string resume_id = request.resume ? std::string(trim_space(request.session_id)) : std::string();
  auto opened = conn->resume_or_new_session(ctx, resume_id, work_dir, acp_mcp_servers(request.mcp_servers));
  if (!opened) {
    (void)conn->close();
    return fail(opened.error());
  }
  acp::Session session = std::move(opened->first);
  // The second value tells whether the requested session was resumed. If not, the run goes on in a
  // new session, and only this warning and the new id show it.
  if (!resume_id.empty() && !opened->second) {
    logs::warn_contextf(ctx, "opencode acp resume_fallback: execution_id={} requested_session={} new_session={}",
                        request.execution_id, resume_id, session.id);
  }
  const auto model = trim_space(request.model.model);
  // The agent knows models as provider and name joined by a slash. A blank model leaves the text
  // empty, and the session keeps the model it has.
  const std::string wanted = model.empty() ? std::string() : fmt::format("{}/{}", kProviderID, model);
  if (auto s = session.require_model(wanted); !s) {
    (void)conn->close();
    return fail(s.error());
  }
  // Logged before the request is moved into the turn, after which its fields may no longer be
  // read.
  logs::info_contextf(ctx, "opencode acp invocation starting: execution_id={} session_id={} mode={} model={} resume={}",
                      request.execution_id, session.id, request.execution_mode, wanted, request.resume);

  auto turn = std::make_shared<Turn>(ctx, std::move(request), std::move(work_dir), conn, session, idle_timeout_,
                                     settings_);
  // The turn owns the connection, and the connection's client keeps these callbacks. Strong
  // pointers in them would close a cycle, and neither side would ever be released.
  std::weak_ptr<Turn> weak = turn;
  // The translator runs before the sink is installed, so the first update already finds someone to
  // take it off the queue.
  turn->start_translator();
  conn->client().set_update_sink([weak](const acp::SessionNotification& n) {
    if (auto t = weak.lock()) t->sink(n);
  });
  // A callback that arrives after the turn is gone reports success, and its event is dropped.
  auto emit = [weak](NodeEvent ev) -> Status {
    if (auto t = weak.lock()) return t->emit(std::move(ev));
    return {};
  };
  auto permissions = std::make_shared<acp::PermissionBridge>(session.id, emit);
  // Questions take the path through emit_question, which can recognise a plan confirmation.
  // Permission requests use the plain emit above.
  auto forms = std::make_shared<acp::FormBridge>(session.id, conn->stats(), [weak](NodeEvent ev) -> Status {
    if (auto t = weak.lock()) return t->emit_question(std::move(ev));
    return {};
  });
  conn->client().set_permission_bridge(permissions);
  conn->client().set_form_bridge(forms);

  (void)turn->events().send(ctx, new_agent_start_event(session.id));
  cli::Invocation inv;
  inv.process = std::make_shared<AcpProcess>(conn);
  inv.events = turn->events();
  inv.result = turn->result();
  inv.responder = permissions;
  inv.questions = forms;
  // Counted before the thread exists, so a destructor that runs right after this call already
  // waits for it.
  live_->enter();
  // Started last: sink, bridges and the agent.start event are in place before the prompt can cause
  // an update or a question. The lambda holds its own reference to the counter, so leave() does
  // not depend on the invoker.
  std::thread([turn = std::move(turn), live = live_]() mutable {
    turn->run();
    turn.reset();  // the last owner: the connection is released here, not after the invoker is gone
    live->leave();
  }).detach();
  return inv;
}

// ---- Adapter and runtime ----

Result<cli::Invocation> Adapter::invoke(const Context& ctx, cli::InvocationRequest request) {
  if (!invoker_) return fail("opencode invoker is not initialized");
  return invoker_->invoke(ctx, std::move(request));
}

Status Adapter::prepare(const Context&, const std::string&) { return {}; }

// Lets the gate have its say, then hands the request to the driver. A runtime without a gate goes
// straight to the driver.
Result<ExecutionResult> Runtime::execute(const Context& ctx, ExecutionRequest request, NodeObserver* observer) {
  if (!ready_) return fail("opencode runtime is not initialized");
  if (gate_) {
    auto waited = gate_->wait(gate_->settings().execute_probe_wait);
    // Only a gate that has resolved with an error refuses. If the probe is still unanswered after
    // the wait, the execution runs without a known version, so a slow probe delays work but does
    // not block it.
    if (waited.resolved && waited.err) return fail(platform::wrap(*waited.err, "opencode runtime unavailable"));
  }
  return driver_.run_invocation(ctx, request, observer);
}

std::shared_ptr<Adapter> new_adapter(std::string binary, const std::map<std::string, std::string>& extra_env,
                                     std::string data_dir, Duration idle_timeout, InvokerSettings settings) {
  return std::make_shared<Adapter>(
      std::make_shared<ACPInvoker>(std::move(binary), extra_env, std::move(data_dir), idle_timeout, settings));
}

// Makes a runtime with a null gate, so no version is probed, cached or enforced.
Result<std::shared_ptr<Runtime>> new_with_invoker(std::shared_ptr<cli::Invoker> invoker,
                                                  const RuntimeAdapterOptions& options) {
  auto driver = cli::new_driver("opencode", std::move(invoker), options);
  if (!driver) return fail(driver.error());
  return std::make_shared<Runtime>(std::move(*driver), nullptr);
}

// Fails when the executable is missing, gives no usable version or has a refused one. A probe that
// merely takes too long still yields a runtime, and the gate goes on probing in the background.
Result<std::shared_ptr<Runtime>> new_runtime(std::string binary, const RuntimeAdapterOptions& options,
                                             const std::string& data_dir, Settings settings) {
  // The name is trimmed and defaulted once, so that the gate probes the same executable the
  // invoker will start.
  std::string exe(trim_space(binary));
  if (exe.empty()) exe = std::string(acp::kDefaultBinary);
  auto gate = VersionGate::create(exe, data_dir, settings.gate);
  if (auto s = gate->start_up(); !s) return fail(s.error());
  // A zero idle timeout from the options is replaced by the default in the invoker's constructor.
  auto adapter = new_adapter(exe, {}, data_dir, options.progress_idle_timeout, settings.invoker);
  auto driver = cli::new_driver("opencode", std::move(adapter), options);
  if (!driver) return fail(driver.error());
  return std::make_shared<Runtime>(std::move(*driver), std::move(gate));
}

}  // namespace malvoss::agent::runtime::opencode
