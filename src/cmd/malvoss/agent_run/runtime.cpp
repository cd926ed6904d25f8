/*
 * Wires the agent together and runs it: build creates the pool, OpenCode client, supervisor and
 * request handler, run drives them until the agent ends, and close stops the service and withdraws
 * its endpoint. The Impl struct owns the parts, which point at each other by raw pointer or
 * reference. During run, the calling thread blocks on the reconnect coroutine, which is spawned on
 * the I/O runtime, while a second thread watches the OpenCode service. Control plane requests
 * reach the handler through HandlerAdapter, and OpenCode events flow back through EventAdapter.
 * Connect options have to be set before run, which copies them into the coroutine.
 */
#include "cmd/malvoss/agent_run/runtime.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "agentd/handler/api.hpp"
#include "agentd/handler/handler.hpp"
#include "agentd/opencode/client.hpp"
#include "agentd/servicefile/servicefile.hpp"
#include "agentd/supervisor/supervisor.hpp"
#include "cmd/malvoss/agent_run/launch.hpp"
#include "platform/async/async.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd::agent_run {

namespace {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
namespace oc = agentd::opencode;
namespace runner = agentd::runner;

// The node's request handler as the session runner sees it.
class HandlerAdapter final : public runner::RequestHandler {
 public:
  explicit HandlerAdapter(agentd::handler::Handler& h) : h_(h) {}
  void close_ptys() override { h_.close_ptys(); }
  Result<platform::json::RawJson> handle(const Context& ctx, const std::string& method,
                                         const std::string& params) override {
    // Other errors and results pass through unchanged; only the unknown-method error is rebuilt,
    // with the handler's original kept as a second cause.
    auto r = h_.handle(ctx, method, params);
    if (!r && platform::is(r.error(), agentd::handler::ErrUnknownMethod)) {
      // The runner answers its own sentinel with "method_not_found".
      return fail(platform::Error::with_causes(r.error().message(), {runner::ErrUnknownMethod, r.error()}));
    }
    return r;
  }
  platform::Chan<agentd::protocol::Event> pty_events() override { return h_.pty_events(); }

 private:
  agentd::handler::Handler& h_;
};

// The OpenCode client's event stream as the session runner sees it.
class EventAdapter final : public runner::EventSource {
 public:
  EventAdapter(const oc::Client& c, platform::BlockingPool& pool) : c_(c), pool_(pool) {}
  // Converts the client's events on a pool task and hands them out through a channel of its own.
  // The task occupies a pool worker for as long as the subscription lasts.
  Result<platform::Chan<runner::OpenCodeEvent>> subscribe_events(const Context& ctx) override {
    auto src = c_.subscribe_events(ctx);
    if (!src) return fail(src.error());
    platform::Chan<runner::OpenCodeEvent> out(64);
    // The channels and the context are captured by value, because this task goes on after
    // subscribe_events has returned.
    pool_.submit([in = *src, out, ctx] {
      for (;;) {
        auto ev = in.recv(ctx);
        if (!ev) break;
        runner::OpenCodeEvent e{ev->id, ev->type, ev->session_id, ev->data};
        // A failed send means nobody can take further events, so the pump stops instead of
        // draining the source.
        if (!out.send(ctx, std::move(e))) break;
      }
      // Reached from both exits of the loop, so the receiver learns that the stream is over.
      out.close();
    });
    return out;
  }

 private:
  const oc::Client& c_;
  platform::BlockingPool& pool_;
};

}  // namespace

// Members are destroyed in reverse order, so the adapters go before the handler, the handler
// before the service, and the service before the health check and client they refer to. The pool
// is declared before the client and would outlive it, which is why the destructor resets it by
// hand.
struct AgentRuntime::Impl {
  config::Config cfg;
  std::string password;
  std::vector<std::string> env_list;
  ConnectOptions opts;
  Deps deps;
  std::unique_ptr<platform::BlockingPool> pool;
  std::unique_ptr<platform::IoRuntime> io;
  std::unique_ptr<oc::Client> client;
  std::unique_ptr<agentd::supervisor::ClientHealth<oc::Client>> health;
  std::unique_ptr<agentd::supervisor::Supervisor> service;
  std::unique_ptr<agentd::handler::Handler> handler;
  std::unique_ptr<HandlerAdapter> handler_adapter;
  std::unique_ptr<EventAdapter> events;

  std::string redacted(const std::optional<platform::Error>& e) const { return redact(e, {cfg.enrollment_token}); }

  // Writes the service's URL, password and port where other local processes can look them up. The
  // pid is the agent's own, not the OpenCode process's; unpublish_service compares it to recognise
  // its own entry. A failed write is only logged, and the agent goes on without a published
  // endpoint.
  void publish_service() {
    agentd::servicefile::Info info;
    info.url = fmt::format("http://127.0.0.1:{}", cfg.opencode.port);
    info.password = password;
    info.port = cfg.opencode.port;
    info.pid = static_cast<int>(::getpid());
    if (auto st = agentd::servicefile::write(info, *deps.clock); !st) {
      deps.log(LogLevel::Warn, "malvoss-agent: publish opencode service endpoint: " + redacted(st.error()));
    }
  }

  void unpublish_service() {
    auto info = agentd::servicefile::read();
    if (!info || info->pid != static_cast<int>(::getpid())) return;  // another process's endpoint stays
    if (auto st = agentd::servicefile::remove(); !st) {
      deps.log(LogLevel::Warn, "malvoss-agent: remove opencode service endpoint: " + redacted(st.error()));
    }
  }

  void stop_service() {
    // A limit of its own: the caller's context has usually ended by now.
    auto [ctx, cancel] = platform::with_timeout(Context::background(), std::chrono::seconds(10));
    if (auto st = service->stop(ctx); !st) {
      deps.log(LogLevel::Warn, "malvoss-agent: stop opencode service: " + redacted(st.error()));
    }
    cancel();
  }
};

AgentRuntime::AgentRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentRuntime::~AgentRuntime() {
  if (!impl_) return;
  if (impl_->pool) impl_->pool.reset();  // its tasks hold the client; it goes first
  if (impl_->io) impl_->io->stop();
}

// Order matters here: the environment yields the password, the password is needed to judge who
// holds the port, and the final port goes into both the client and the service configuration.
// Nothing is started yet; the service is first brought up in run.
Result<std::unique_ptr<AgentRuntime>> AgentRuntime::build(const Context& ctx, config::Config cfg, BuildOptions opts) {
  auto impl = std::make_unique<Impl>();
  const EnvLookup lookup = opts.lookup ? opts.lookup : process_env();
  impl->deps = std::move(opts.deps);
  auto& deps = impl->deps;
  impl->pool = std::make_unique<platform::BlockingPool>(8);
  impl->io = std::make_unique<platform::IoRuntime>(2);
  // Dependencies the caller left out get defaults. This one points into the pool that impl owns,
  // so it is valid no longer than the runtime.
  if (!deps.pool) deps.pool = impl->pool.get();
  if (!deps.clock) deps.clock = &platform::system_clock();
  if (!deps.dial) deps.dial = default_dialer();
  if (!deps.log) deps.log = default_log();
  // The terminal check belongs to our own stdout only; a stream supplied by the caller keeps the
  // flag that came with it.
  if (!deps.out) {
    deps.out = &std::cout;
    deps.out_is_terminal = is_terminal(STDOUT_FILENO);
  }

  std::optional<EnvMap> configured;
  if (!cfg.opencode.env.empty()) configured = cfg.opencode.env;
  auto oenv = open_code_env(configured, lookup);
  if (!oenv) return fail(oenv.error());
  // The agent speaks the OpenCode line it was built against: the service must not update itself
  // to another one, unless the configured environment says otherwise.
  oenv->env.try_emplace(std::string(kOpenCodeDisableAutoupdate), "1");
  // An earlier run's service keeps its password: reuse the published one unless a server
  // password is configured.
  const bool configured_server_pw = cfg.opencode.env.contains(std::string(kOpenCodeServerPassword));
  // A process password made of blanks counts as unset, so the published one may still be used.
  if (!configured_server_pw && platform::trim_space(lookup(kOpenCodeServerPassword).value_or("")).empty()) {
    if (auto info = agentd::servicefile::read()) {
      oenv->env[std::string(kOpenCodeServerPassword)] = info->password;
      oenv->password = info->password;
      // The port probe never offers a generated password to a listener. Clearing the flag lets it
      // offer the reused one, and so recognise the earlier run's service instead of moving to
      // another port.
      oenv->generated = false;
    }
  }

  auto [port, changed] = resolve_open_code_port(ctx, cfg.opencode.port, oenv->password, oenv->generated, opts.probe);
  if (changed) {
    deps.log(LogLevel::Warn, fmt::format("malvoss-agent: 端口 {} 被其他进程占用，改用 {}", cfg.opencode.port, port));
    cfg.opencode.port = port;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", cfg.opencode.port);

  oc::ClientOptions co;
  co.password = oenv->password;
  co.pool = impl->pool.get();
  co.io = impl->io.get();
  impl->client = std::make_unique<oc::Client>(base, std::nullopt, co);

  // A python_dir that is set replaces the search, even when it is empty; an empty one turns the
  // bundled runtime off.
  const std::string python = opts.python_dir ? *opts.python_dir : bundled_python_dir(executable_dir());
  auto env = with_bundled_python(oenv->env, python, lookup("PATH").value_or(""));
  // The list is built after the password, update switch and PATH are settled; later changes to the
  // map would not reach the service.
  impl->env_list = env_slice(env);

  impl->health = std::make_unique<agentd::supervisor::ClientHealth<oc::Client>>(*impl->client);
  agentd::supervisor::ServiceConfig sc{cfg.opencode.binary, cfg.opencode.port, impl->env_list, ""};
  impl->service = std::make_unique<agentd::supervisor::Supervisor>(impl->health.get(), nullptr, std::move(sc));
  agentd::handler::HandlerOptions ho;
  ho.workspace_roots = cfg.workspace_roots;
  ho.pool = impl->pool.get();
  impl->handler = std::make_unique<agentd::handler::Handler>(agentd::handler::opencode_api(*impl->client),
                                                             agentd::handler::supervisor_api(*impl->service), ho);
  impl->handler_adapter = std::make_unique<HandlerAdapter>(*impl->handler);
  impl->events = std::make_unique<EventAdapter>(*impl->client, *impl->pool);
  impl->password = oenv->password;
  // Moved last, because the steps above still read from cfg, including the port that may have been
  // changed.
  impl->cfg = std::move(cfg);
  return std::unique_ptr<AgentRuntime>(new AgentRuntime(std::move(impl)));
}

void AgentRuntime::set_connect_options(ConnectOptions opts) { impl_->opts = std::move(opts); }
const config::Config& AgentRuntime::config() const { return impl_->cfg; }
const std::string& AgentRuntime::password() const { return impl_->password; }
const std::vector<std::string>& AgentRuntime::service_env() const { return impl_->env_list; }

Status AgentRuntime::run(const Context& ctx) {
  if (!impl_ || !impl_->client || !impl_->service || !impl_->handler) {
    return fail("agent runtime is not initialized");
  }
  auto& d = *impl_;
  // Out before the service answers, so the terminal launcher finds it as soon as it does.
  d.publish_service();
  // Only an authorization failure is final, since this process's password will not fit the running
  // service. For other failures the agent still connects, and the watcher started below keeps
  // trying to bring the service up.
  if (auto st = d.service->ensure(ctx); !st) {
    if (platform::is(st.error(), oc::ErrUnauthorized)) {
      return fail(platform::Error::with_causes(
          fmt::format("malvoss-agent: 本地 OpenCode 服务拒绝了本进程的凭据（端口 {} 上可能有上一次遗留的 opencode 进程）；结束该进程或改 "
                      "opencode.port 后重试：{}",
                      d.cfg.opencode.port, st.error().message()),
          {st.error()}));
    }
    if (!ctx.done()) d.deps.log(LogLevel::Warn, "malvoss-agent: start opencode service: " + d.redacted(st.error()));
  } else {
    d.deps.log(LogLevel::Info, "malvoss-agent: opencode service ready");
  }
  d.deps.log(LogLevel::Info, fmt::format("malvoss-agent: starting node {}", platform::go_quote(d.cfg.node_name)));
  // OpenCode that dies is started again (or attached again) for as long as the agent runs.
  auto [watch_ctx, stop_watch] = platform::with_cancel(ctx);
  // The thread uses the supervisor through a raw pointer, so it has to be joined before run
  // returns.
  std::thread watch([svc = d.service.get(), c = watch_ctx] { svc->watch(c); });
  // The coroutine refers to the configuration and dependencies inside impl_. That holds because
  // this thread waits for its result before leaving run.
  auto loop = reconnect(ctx, d.cfg, d.events.get(), d.handler_adapter.get(), d.opts, d.deps);
  auto done = boost::asio::co_spawn(d.io->executor(), std::move(loop), boost::asio::use_future);
  Status result;
  try {
    // An exception that escapes the coroutine is rethrown here. It is turned into a failed status
    // so that the watcher below is still stopped and joined.
    result = done.get();
  } catch (const std::exception& e) {
    result = fail(std::string("malvoss-agent: ") + e.what());
  }
  // Cancel first, then join: the loop can end while the caller's context is still live, and the
  // watcher would then keep the join waiting.
  stop_watch();
  watch.join();
  return result;
}

// The service is stopped before its endpoint is withdrawn. Problems in either step are only
// logged, so the result is a success in every case.
Status AgentRuntime::close() {
  if (!impl_ || !impl_->service) return {};
  impl_->stop_service();
  impl_->unpublish_service();
  return {};
}

}  // namespace malvoss::cmd::agent_run
