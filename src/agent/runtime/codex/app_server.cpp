#include "agent/runtime/codex/app_server.hpp"

#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/json/json_record.hpp"
#include "platform/process/process.hpp"
#include "platform/text/line_scanner.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::codex {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

constexpr platform::LineLimits kLineLimits{kLineBufferInitial, kMaxLine};
// How long a call reads the output itself for its response before it sleeps.
constexpr auto kLead = std::chrono::microseconds(50);
// How long the reader thread stays off the output at a time while calls are in flight and none
// sleeps. A call answered in time tells no one, so this is also how late the reader thread may
// find a line that came after the last call was answered.
constexpr auto kPark = std::chrono::microseconds(200);

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Tovrin","version":"dev"},"capabilities":null}})";
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"initialized"})";

struct IdField {
  std::string id{};
  static constexpr auto json_record() {
    using T = IdField;
    return json::record("IdField", json::field("id", &T::id));
  }
};
struct ThreadField {
  IdField thread{};
  static constexpr auto json_record() {
    using T = ThreadField;
    return json::record("ThreadField", json::field("thread", &T::thread));
  }
};
struct TurnField {
  IdField turn{};
  static constexpr auto json_record() {
    using T = TurnField;
    return json::record("TurnField", json::field("turn", &T::turn));
  }
};

// Decodes a call's result into `out`; an empty result leaves it as it is.
template <class T>
Status decode_result(std::string_view method, const json::RawJson& result, T& out) {
  if (result.empty()) return {};
  if (auto s = json::decode_into(result.text, out); !s) {
    return fail(platform::wrap(s.error(), fmt::format("unmarshal {} result", method)));
  }
  return {};
}

// Members of thread/start and thread/resume shared by both: the model when set, the system
// prompt when it is not blank (sent as it is).
void model_and_instructions(json::Writer& w, const ModelConfig& model, std::string_view system_prompt) {
  if (!model.model.empty()) {
    w.key("model");
    w.string(model.model);
  }
  if (!trim_space(system_prompt).empty()) {
    w.key("developerInstructions");
    w.string(system_prompt);
  }
}

// Logs the app-server's error output, line by line, until it ends. A line past the limit ends
// the logging but not the reading: a program blocked on a full stderr pipe would hang the run.
void log_stderr(platform::PipeReader pipe, pid_t pid) {
  try {
    auto read = pipe.reader(Context::background());
    platform::LineScanner scanner(read, kLineLimits);
    while (scanner.scan()) {
      const auto line = trim_space(scanner.line());
      if (!line.empty()) logs::warnf("Codex app-server stderr: pid={} {}", pid, log_body(line));
    }
    if (scanner.err() && scanner.err()->is(platform::ErrTooLong)) process::discard_rest(read);
  } catch (const std::exception& e) {
    logs::warnf("Codex app-server stderr reader: {}", e.what());
  }
}

}  // namespace

// The app-server's output as the leader reads it.
struct AppServer::LineSource {
  platform::LineSplitter splitter{kLineLimits};
  std::vector<char> buf = std::vector<char>(kLineBufferInitial);
  bool ended = false;
  std::optional<Error> err{};  // a failed read, a line too long, or life_'s end
};

struct AppServer::Hooks {
  NotificationHook on_notification;
  ServerRequestHook on_request;
  ExitHook on_exit;
  AgentMessageDeltaHook on_delta;
};

AppServer::AppServer()
    : source_(std::make_unique<LineSource>()),
      delta_line_(std::make_unique<jsonrpc::TypedMessage<AgentMessageDelta>>()) {}
AppServer::~AppServer() = default;

std::string AppServer::thread_id() const {
  std::lock_guard lk(mu_);
  return thread_id_;
}
std::string AppServer::turn_id() const {
  std::lock_guard lk(mu_);
  return turn_id_;
}
void AppServer::set_thread_id(std::string id) {
  std::lock_guard lk(mu_);
  thread_id_ = std::move(id);
}
void AppServer::set_turn_id(std::string id) {
  std::lock_guard lk(mu_);
  turn_id_ = std::move(id);
}

void AppServer::set_pending_approval(const std::string& request_id, ServerRequest request) {
  std::lock_guard lk(mu_);
  pending_approvals_.insert_or_assign(request_id, std::move(request));
}
std::optional<ServerRequest> AppServer::pending_approval(const std::string& request_id) const {
  std::lock_guard lk(mu_);
  auto it = pending_approvals_.find(request_id);
  if (it == pending_approvals_.end()) return std::nullopt;
  return it->second;
}
void AppServer::clear_pending_approval(const std::string& request_id) {
  std::lock_guard lk(mu_);
  pending_approvals_.erase(request_id);
}
void AppServer::clear_pending_approvals() {
  std::lock_guard lk(mu_);
  pending_approvals_.clear();
}

void AppServer::set_hooks(NotificationHook on_notification, ServerRequestHook on_request, ExitHook on_exit,
                          AgentMessageDeltaHook on_delta) {
  const bool delta = static_cast<bool>(on_delta);
  auto hooks = std::make_shared<const Hooks>(
      Hooks{std::move(on_notification), std::move(on_request), std::move(on_exit), std::move(on_delta)});
  std::lock_guard lk(mu_);
  hooks_ = std::move(hooks);
  delta_hooked_.store(delta);
}

void AppServer::remove_hooks() {
  std::shared_ptr<const Hooks> old;  // released after mu_
  std::unique_lock lk(mu_);
  old = std::exchange(hooks_, nullptr);
  delta_hooked_.store(false);
  hooks_idle_.wait(lk, [this] { return running_hooks_ == 0; });
}

pid_t AppServer::pid() const {
  if (!cmd_) return 0;
  const pid_t p = cmd_->pid();
  return p > 0 ? p : 0;
}

Status AppServer::stop() {
  close();
  return {};
}

void AppServer::close() {
  if (!closed_.exchange(true)) pending_.close(ErrAppServerClosed);
  // Also after the output ended: the program may still be running.
  std::call_once(teardown_, [this] {
    end_life_();  // wakes blocked writes, reads and event sends
    {
      std::lock_guard lk(write_mu_);
      if (stdin_) stdin_->close();
    }
    if (cmd_) (void)cmd_->signal(SIGKILL);
  });
  std::lock_guard lk(read_mu_);
  if (reader_parked_) read_cv_.notify_one();
}

void AppServer::mark_closed() {
  if (closed_.exchange(true)) return;
  pending_.close(ErrAppServerClosed);
  end_life_();
}

Status AppServer::write_line(std::string_view line) {
  std::lock_guard lk(write_mu_);
  if (closed_.load() || !stdin_ || !stdin_->is_open()) return fail(ErrAppServerClosed);
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  return stdin_->write(life_, buf);
}

template <class OnLine>
bool AppServer::read_now(OnLine&& on_line) {
  auto& src = *source_;
  const platform::LineSplitter::OnLine each = [&](std::string_view line) {
    on_line(line);
    return true;
  };
  auto n = stdout_->try_read(src.buf);
  if (!n) {
    src.err = n.error();
    src.ended = true;
    return true;
  }
  if (!n->has_value()) return false;
  if (**n == 0) {
    (void)src.splitter.finish(each);
    src.ended = true;
    return true;
  }
  if (!src.splitter.feed(std::string_view(src.buf.data(), **n), each)) {
    if (src.splitter.err()) src.err = *src.splitter.err();
    src.ended = true;
  }
  return true;
}

namespace {

// A line as the reader handles it: a parse failure is logged, and a message that is neither a
// request, a response nor a notification has no effect.
std::optional<jsonrpc::Message> parse_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto msg = jsonrpc::parse_message(line);
  if (!msg) {
    logs::warnf("Codex app-server parse error: {} line={}", msg.error().message(), log_body(line));
    return std::nullopt;
  }
  if (msg->kind() == jsonrpc::Kind::other) return std::nullopt;
  return std::move(*msg);
}

}  // namespace

Result<std::string> AppServer::read_first_line() {
  std::optional<std::string> first;
  std::vector<jsonrpc::Message> rest;
  auto on_line = [&](std::string_view line) {
    if (!first) {
      first.emplace(line);
    } else if (auto msg = parse_line(line)) {
      rest.push_back(std::move(*msg));
    }
  };
  while (!first && !source_->ended) {
    if (read_now(on_line)) continue;
    if (auto s = stdout_->wait_readable(life_); !s) {
      source_->err = s.error();
      source_->ended = true;
    }
  }
  backlog_ = std::move(rest);
  if (!first) return fail(source_->err ? *source_->err : Error::make("stdout closed"));
  return std::move(*first);
}

bool AppServer::try_lead() {
  std::unique_lock lk(read_mu_, std::try_to_lock);
  if (!lk.owns_lock() || leading_ || source_done_ || !backlog_.empty()) return false;
  leading_ = true;
  return true;
}

void AppServer::lead_once() {
  // Responses go straight to their calls until a line needs the reader thread; from then on
  // every line goes there, so none overtakes another.
  std::vector<jsonrpc::Message> deferred;
  try {
    read_now([&](std::string_view line) {
    auto msg = parse_line(line);
    if (!msg) return;
    if (deferred.empty() && msg->kind() == jsonrpc::Kind::response) {
      if (const auto id = jsonrpc::integer_id(msg->id.text)) {
        (void)pending_.deliver(*id, jsonrpc::Reply{std::move(msg->result), std::move(msg->error), std::nullopt});
      }
      return;
    }
    deferred.push_back(std::move(*msg));
    });
  } catch (const std::exception& e) {
    // Lines may be lost in the middle of a read: the output is no longer followed.
    source_->err = Error::make(e.what());
    source_->ended = true;
  }
  const bool ended = source_->ended;
  std::lock_guard lk(read_mu_);
  leading_ = false;
  if (ended) source_done_ = true;
  if (!deferred.empty()) {
    if (backlog_.empty()) {
      backlog_ = std::move(deferred);
    } else {
      for (auto& m : deferred) backlog_.push_back(std::move(m));
    }
  }
  const bool for_reader = !backlog_.empty() || ended;
  if (for_reader && !reader_woken_) {
    reader_woken_ = true;
    wake_reader_();
  }
  if (for_reader && reader_parked_) read_cv_.notify_one();  // only the reader thread waits there
}

// A call counted among those watching the output, from before its request is written until it
// has its answer or goes to sleep. Counted only while it reads, a call writing its request
// would send the reader thread back to waiting for the output, and the answer the call then
// reads itself would wake that thread too: one more wake-up per call.
class AppServer::Watch {
 public:
  explicit Watch(std::atomic<int>& n) : n_(&n) { n.fetch_add(1); }
  ~Watch() { end(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void end() {
    if (n_ != nullptr) std::exchange(n_, nullptr)->fetch_sub(1);
  }

 private:
  std::atomic<int>* n_;
};

Result<jsonrpc::Reply> AppServer::await_reply(const platform::Chan<jsonrpc::Reply>& slot, const Context& ctx,
                                              Watch& watch) {
  // A peer answers most requests within microseconds; a call that reads the answer itself
  // spares the reader thread's wake-up, which costs about as much as the round trip.
  const auto until = std::chrono::steady_clock::now() + kLead;
  while (true) {
    if (auto r = slot.try_recv()) return std::move(*r);
    if (try_lead()) lead_once();
    if (auto r = slot.try_recv()) return std::move(*r);
    if (ctx.done() || std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // No answer within kLead: the reader thread reads for this call from now on, at once, and
  // waits for the output rather than parking while this call sleeps.
  watch.end();
  {
    std::lock_guard lk(read_mu_);
    ++sleeping_;
    if (reader_parked_) read_cv_.notify_one();
  }
  auto r = slot.recv(ctx);
  sleeping_.fetch_sub(1);
  return r;
}

Result<json::RawJson> AppServer::call(const Context& ctx, std::string_view method, std::string_view params) {
  const std::int64_t id = next_rpc_id_.fetch_add(1) + 1;
  auto line = jsonrpc::encode_request(id, method, params);
  if (!line) return fail(platform::wrap(line.error(), fmt::format("marshal {}", method)));
  auto slot = pending_.add(id);
  if (!slot) return fail(slot.error());
  struct Remove {
    jsonrpc::PendingCalls& calls;
    std::int64_t id;
    ~Remove() { calls.remove(id); }
  } remove{pending_, id};

  logs::infof("Codex app-server call >> method={} id={} params={}", method, id, log_body(params));
  Watch watch(watching_);
  if (auto s = write_line(*line); !s) return fail(platform::wrap(s.error(), fmt::format("write {}", method)));
  auto reply = await_reply(*slot, ctx, watch);
  if (!reply) return fail(reply.error());
  if (reply->failure) return fail(*reply->failure);
  if (reply->error) {
    return fail(fmt::format("{}: {} (code={})", method, reply->error->message, reply->error->code));
  }
  return std::move(reply->result);
}

Status AppServer::respond(const json::RawJson& id, std::string_view result) {
  auto line = jsonrpc::encode_result(id.text, result);
  if (!line) return {};
  return write_line(*line);
}

Status AppServer::respond_error(const json::RawJson& id, std::int64_t code, std::string_view message) {
  auto line = jsonrpc::encode_error(id.text, code, message);
  if (!line) return {};
  return write_line(*line);
}

Result<std::string> AppServer::start_thread(const Context& ctx, const ModelConfig& model,
                                            std::string_view system_prompt) {
  std::string params;
  {
    json::Writer w(params);
    w.begin_object();
    w.key("cwd");
    w.string(work_dir_);
    w.key("serviceName");
    w.string("Tovrin");
    w.key("approvalPolicy");
    w.string("on-request");
    w.key("approvalsReviewer");
    w.string("user");
    w.key("sandbox");
    w.string("danger-full-access");
    w.key("experimentalRawEvents");
    w.boolean(false);
    model_and_instructions(w, model, system_prompt);
    w.end_object();
    if (auto s = w.finish(); !s) return fail(platform::wrap(s.error(), "marshal thread/start params"));
  }
  auto result = call(ctx, "thread/start", params);
  if (!result) return fail(platform::wrap(result.error(), "thread/start"));
  ThreadField got;
  if (auto s = decode_result("thread/start", *result, got); !s) return fail(platform::wrap(s.error(), "thread/start"));
  std::string id(trim_space(got.thread.id));
  if (id.empty()) return fail("thread/start returned empty thread id");
  set_thread_id(id);
  return id;
}

Status AppServer::resume_thread(const Context& ctx, std::string_view thread_id, const ModelConfig& model,
                                std::string_view system_prompt) {
  std::string params;
  {
    json::Writer w(params);
    w.begin_object();
    w.key("threadId");
    w.string(thread_id);
    w.key("cwd");
    w.string(work_dir_);
    model_and_instructions(w, model, system_prompt);
    w.end_object();
    if (auto s = w.finish(); !s) return fail(platform::wrap(s.error(), "marshal thread/resume params"));
  }
  auto result = call(ctx, "thread/resume", params);
  if (!result) return fail(platform::wrap(result.error(), "thread/resume"));
  ThreadField got;
  if (auto s = decode_result("thread/resume", *result, got); !s) {
    return fail(platform::wrap(s.error(), "thread/resume"));
  }
  set_thread_id(std::string(thread_id));
  return {};
}

Result<std::string> AppServer::start_turn(const Context& ctx, std::string_view thread_id, std::string_view prompt) {
  std::string params;
  {
    json::Writer w(params);
    w.begin_object();
    w.key("threadId");
    w.string(thread_id);
    w.key("input");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string("text");
    w.key("text");
    w.string(prompt);
    w.end_object();
    w.end_array();
    w.end_object();
    if (auto s = w.finish(); !s) return fail(platform::wrap(s.error(), "marshal turn/start params"));
  }
  auto result = call(ctx, "turn/start", params);
  if (!result) return fail(platform::wrap(result.error(), "turn/start"));
  TurnField got;
  if (auto s = decode_result("turn/start", *result, got); !s) return fail(platform::wrap(s.error(), "turn/start"));
  std::string id(trim_space(got.turn.id));
  set_turn_id(id);
  return id;
}

// One hook call at a time, outside `mu_`; remove_hooks() waits for the running one.
template <class Select, class Call>
bool AppServer::run_hook(Select select, Call&& call) {
  std::shared_ptr<const Hooks> hooks;
  {
    std::lock_guard lk(mu_);
    if (!hooks_ || !((*hooks_).*select)) return false;
    hooks = hooks_;
    ++running_hooks_;
  }
  try {
    call((*hooks).*select);
  } catch (const std::exception& e) {
    logs::warnf("Codex app-server hook failed: {}", e.what());
  }
  hooks.reset();  // before remove_hooks() may return
  std::lock_guard lk(mu_);
  if (--running_hooks_ == 0) hooks_idle_.notify_all();
  return true;
}

bool AppServer::take_delta(std::string_view line) {
  // The method's text in the line first: reading a line as a delta that is none costs a pass.
  static constexpr std::string_view kQuoted = "\"item/agentMessage/delta\"";
  if (!delta_hooked_.load(std::memory_order_relaxed) ||
      ::memmem(line.data(), line.size(), kQuoted.data(), kQuoted.size()) == nullptr) {
    return false;
  }
  auto& msg = *delta_line_;
  if (!jsonrpc::parse_typed(line, msg) || !msg.is_notification(kAgentMessageDelta)) return false;
  return run_hook(&Hooks::on_delta, [&](const AgentMessageDeltaHook& h) { h(line, msg.params); });
}

void AppServer::dispatch(jsonrpc::Message msg) {
  switch (msg.kind()) {
    case jsonrpc::Kind::request: {
      ServerRequest req{std::move(msg.id), std::move(msg.method), std::move(msg.params)};
      run_hook(&Hooks::on_request, [&](const ServerRequestHook& h) { h(req); });
      break;
    }
    case jsonrpc::Kind::response: {
      const auto id = jsonrpc::integer_id(msg.id.text);
      if (!id) break;
      (void)pending_.deliver(*id, jsonrpc::Reply{std::move(msg.result), std::move(msg.error), std::nullopt});
      break;
    }
    case jsonrpc::Kind::notification:
      run_hook(&Hooks::on_notification, [&](const NotificationHook& h) { h(msg.method, msg.params); });
      break;
    case jsonrpc::Kind::other:
      break;
  }
}

void AppServer::read_loop() {
  auto on_line = [this](std::string_view line) {
    if (take_delta(line)) return;
    if (auto msg = parse_line(line)) dispatch(std::move(*msg));
  };
  std::optional<Error> wait_failed;
  while (true) {
    std::vector<jsonrpc::Message> backlog;
    {
      std::unique_lock lk(read_mu_);
      // Only a call watching for its answer leads, and gives the leadership up without a word
      // (a wake-up would cost it about a round trip): this thread looks again after kLead.
      reader_parked_ = true;
      while (leading_) read_cv_.wait_for(lk, kLead);
      reader_parked_ = false;
      leading_ = true;
      backlog.swap(backlog_);
    }
    for (auto& msg : backlog) dispatch(std::move(msg));
    if (wait_failed && !source_->ended) {
      source_->err = std::move(wait_failed);
      source_->ended = true;
    }
    // The end is handled here, still leading: no call reads after it.
    if (source_->ended) break;
    if (life_.done()) {  // closed: nothing more is read
      source_->err = *life_.err();
      break;
    }
    const bool got = read_now(on_line);
    if (source_->ended) break;
    Context wait_ctx = Context::background();
    {
      std::unique_lock lk(read_mu_);
      leading_ = false;
      if (got || !backlog_.empty()) continue;
      // While calls watch for their responses they read the output; this thread stays off it
      // (each wake-up here costs a core the calls need) until none watches: a call answered
      // in time tells no one (this thread looks again after kPark), one that goes to sleep
      // wakes it, and so does a close.
      if (watching_.load() > 0 && sleeping_.load() == 0) {
        reader_parked_ = true;
        read_cv_.wait_for(lk, kPark, [this] {
          return !backlog_.empty() || source_done_ || closed_.load() || watching_.load() == 0 ||
                 sleeping_.load() > 0;
        });
        reader_parked_ = false;
        continue;
      }
      if (reader_woken_) {
        std::tie(wait_ctx_, wake_reader_) = platform::with_cancel(life_);
        reader_woken_ = false;
      }
      wait_ctx = wait_ctx_;
    }
    // A call may read what wakes this wait; the next read then finds nothing and waits again.
    if (auto s = stdout_->wait_readable(wait_ctx); !s && life_.done()) wait_failed = s.error();
  }
  {
    std::lock_guard lk(read_mu_);
    source_done_ = true;
  }
  // Anything but a clean end of output (a line past the limit, a failed read, the server
  // closed) leaves a program we no longer follow: it goes.
  if (source_->err) {
    if (source_->err->is(platform::ErrTooLong)) {
      logs::warnf("Codex app-server output line longer than {} bytes; stopping the app-server", kMaxLine);
    }
    if (cmd_) (void)cmd_->signal(SIGKILL);
  }
  mark_closed();
  std::string status;
  if (cmd_) {
    (void)cmd_->wait();
    const auto st = cmd_->exit_status();
    status = st ? st->string() : "unknown exit status";
  }
  ExitHook hook;
  {
    std::lock_guard lk(mu_);
    if (hooks_) hook = hooks_->on_exit;
  }
  if (hook) {
    try {
      hook(status);
    } catch (const std::exception& e) {
      logs::warnf("Codex app-server exit hook failed: {}", e.what());
    }
  }
}

Result<std::shared_ptr<AppServer>> start_app_server(const Context& ctx, const std::string& binary,
                                                    const std::string& work_dir,
                                                    const std::vector<std::string>& base_env,
                                                    const ModelConfig& model,
                                                    const std::vector<MCPServerConfig>& mcp_servers,
                                                    const std::string& task_dir) {
  const std::string home = codex_home_dir(task_dir, work_dir);
  if (auto s = platform::mkdir_all(home, 0755); !s) return fail(platform::wrap(s.error(), "create codex-home dir"));
  if (auto s = write_codex_config_toml(ctx, home, model, mcp_servers); !s) return fail(s.error());

  platform::ProcessOptions opts;
  opts.program = binary;
  opts.args = {"app-server", "--listen", "stdio://"};
  opts.env = build_app_server_env(ctx, base_env, model, mcp_servers, home);
  opts.dir = work_dir;
  opts.in = platform::Redirect::pipe();
  opts.out = platform::Redirect::pipe();
  opts.err = platform::Redirect::pipe();
  opts.wait_delay = std::nullopt;
  auto proc = platform::Process::start(ctx, std::move(opts));
  if (!proc) return fail(platform::wrap(proc.error(), "start codex app-server"));

  std::shared_ptr<AppServer> srv(new AppServer());
  srv->binary_ = binary;
  srv->work_dir_ = work_dir;
  std::tie(srv->life_, srv->end_life_) = platform::with_cancel(ctx);
  auto in = proc->take_stdin();
  auto out = proc->take_stdout();
  auto err = proc->take_stderr();
  srv->cmd_ = std::make_shared<platform::Process>(std::move(*proc));
  srv->stdin_ = std::make_unique<platform::PipeWriter>(std::move(*in));
  srv->stdout_ = std::make_unique<platform::PipeReader>(std::move(*out));
  const pid_t pid = srv->pid();
  logs::infof("Codex app-server started: pid={} workDir={} codexHome={}", pid, work_dir, home);

  std::thread(log_stderr, std::move(*err), pid).detach();

  // Until the reader runs, a failed start takes the server down with it.
  auto abort = [&](Error e) -> Result<std::shared_ptr<AppServer>> {
    srv->close();
    (void)srv->cmd_->wait();
    return fail(std::move(e));
  };

  logs::infof("Codex app-server initialize >> {}", kInitialize);
  if (auto s = srv->write_line(kInitialize); !s) return abort(platform::wrap(s.error(), "write initialize"));
  auto answer = srv->read_first_line();
  if (!answer) return abort(platform::wrap(answer.error(), "initialize"));
  logs::infof("Codex app-server initialize << {}", log_body(*answer));
  if (auto s = srv->write_line(kInitialized); !s) return abort(platform::wrap(s.error(), "write initialized"));

  std::thread([srv] {
    try {
      srv->read_loop();
    } catch (const std::exception& e) {
      logs::warnf("Codex app-server reader: {}", e.what());
      srv->close();
    }
  }).detach();
  return srv;
}

}  // namespace malvoss::agent::runtime::codex
