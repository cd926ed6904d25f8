#include "agent/runtime/codex/app_server.hpp"

#include <signal.h>

#include <fmt/format.h>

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

void AppServer::set_hooks(NotificationHook on_notification, ServerRequestHook on_request, ExitHook on_exit) {
  std::lock_guard lk(mu_);
  on_notification_ = std::move(on_notification);
  on_request_ = std::move(on_request);
  on_exit_ = std::move(on_exit);
}

void AppServer::remove_hooks() {
  std::unique_lock lk(mu_);
  on_notification_ = nullptr;
  on_request_ = nullptr;
  on_exit_ = nullptr;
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
  if (auto s = write_line(*line); !s) return fail(platform::wrap(s.error(), fmt::format("write {}", method)));
  auto reply = jsonrpc::await_reply(*slot, ctx);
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

void AppServer::read_loop() {
  // One hook call at a time, outside `mu_`; remove_hooks() waits for the running one.
  auto run_hook = [this](auto select, auto&& call) {
    std::remove_cvref_t<decltype(this->*select)> hook;
    {
      std::lock_guard lk(mu_);
      hook = this->*select;
      if (!hook) return;
      ++running_hooks_;
    }
    try {
      call(hook);
    } catch (const std::exception& e) {
      logs::warnf("Codex app-server hook failed: {}", e.what());
    }
    std::lock_guard lk(mu_);
    if (--running_hooks_ == 0) hooks_idle_.notify_all();
  };

  while (scanner_->scan()) {
    const std::string_view line = scanner_->line();
    if (line.empty()) continue;
    auto msg = jsonrpc::parse_message(line);
    if (!msg) {
      logs::warnf("Codex app-server parse error: {} line={}", msg.error().message(), log_body(line));
      continue;
    }
    switch (msg->kind()) {
      case jsonrpc::Kind::request: {
        ServerRequest req{std::move(msg->id), std::move(msg->method), std::move(msg->params)};
        run_hook(&AppServer::on_request_, [&](const ServerRequestHook& h) { h(req); });
        break;
      }
      case jsonrpc::Kind::response: {
        const auto id = jsonrpc::integer_id(msg->id.text);
        if (!id) break;
        (void)pending_.deliver(*id, jsonrpc::Reply{std::move(msg->result), std::move(msg->error), std::nullopt});
        break;
      }
      case jsonrpc::Kind::notification:
        run_hook(&AppServer::on_notification_, [&](const NotificationHook& h) { h(msg->method, msg->params); });
        break;
      case jsonrpc::Kind::other:
        break;
    }
  }
  // Anything but a clean end of output (a line past the limit, a failed read, the server
  // closed) leaves a program we no longer follow: it goes.
  if (scanner_->err()) {
    if (scanner_->err()->is(platform::ErrTooLong)) {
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
    hook = on_exit_;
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
  srv->scanner_ = std::make_unique<platform::LineScanner>(srv->stdout_->reader(srv->life_), kLineLimits);

  // Until the reader runs, a failed start takes the server down with it.
  auto abort = [&](Error e) -> Result<std::shared_ptr<AppServer>> {
    srv->close();
    (void)srv->cmd_->wait();
    return fail(std::move(e));
  };

  logs::infof("Codex app-server initialize >> {}", kInitialize);
  if (auto s = srv->write_line(kInitialize); !s) return abort(platform::wrap(s.error(), "write initialize"));
  if (!srv->scanner_->scan()) {
    const auto& e = srv->scanner_->err();
    return abort(platform::wrap(e ? *e : Error::make("stdout closed"), "initialize"));
  }
  logs::infof("Codex app-server initialize << {}", log_body(srv->scanner_->line()));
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
