/*
 * Builds the control plane from its parts and runs it. create() checks the configuration and wires
 * the components, which refer to one another by plain pointers to objects the Server owns. run()
 * then starts the background loops and the HTTP server and blocks until the context ends or
 * serving stops. Events reach the index through the hub, and the index in turn feeds the periodic
 * snapshots. State shared between run(), close() and wait_listening() is guarded by mu_, while
 * listening_ tells waiters that the attempt to listen is over, with or without success.
 */
#include "controlplane/server.hpp"

#include <algorithm>
#include <utility>

#include "controlplane/automation/router_requester.hpp"
#include "controlplane/authn/password.hpp"
#include "controlplane/authn/principal.hpp"
#include "controlplane/middleware.hpp"
#include "controlplane/reconciler.hpp"
#include "controlplane/webui/webui.hpp"
#include "controlplane/workbench/workbench.hpp"
#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/chan.hpp"
#include "platform/async/select.hpp"
#include "platform/async/ticker.hpp"
#include "platform/http/http_client.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane {

namespace logs = core::logs;
using platform::Context;
using platform::Status;

namespace {

struct HealthResponse {
  std::string status;
  static constexpr auto json_record() {
    return platform::json::record("healthResponse", platform::json::field("status", &HealthResponse::status));
  }
};

// Answers without asking the store or the bus, so it tells only that HTTP requests are being
// served.
platform::Awaitable<void> handle_healthz(platform::httpd::Request&, platform::httpd::Response& res) {
  platform::httpd::write_json(res, 200, HealthResponse{"ok"});
  co_return;
}

}  // namespace

platform::Result<std::unique_ptr<Server>> Server::create(config::Config cfg, std::shared_ptr<store::Store> store,
                                                         Deps deps, ServerOptions opt) {
  // All checks come before anything is built. The bus and core pointers are dereferenced further
  // down and the rest are kept as plain pointers, so the caller must keep every dependency alive
  // as long as the Server.
  if (auto st = cfg.validate(); !st) return platform::fail(platform::wrap(st.error(), "controlplane: invalid config"));
  if (!store) return platform::fail("controlplane: store is required");
  if (deps.bus == nullptr || deps.bus_bytes == nullptr) return platform::fail("controlplane: Deps.Bus is required");
  if (deps.core == nullptr) return platform::fail("controlplane: Deps.Core is required");
  if (deps.core_sub == nullptr) return platform::fail("controlplane: Deps.CoreSub is required");
  if (deps.request == nullptr) return platform::fail("controlplane: Deps.Request is required");
  if (deps.pull == nullptr) return platform::fail("controlplane: Deps.Pull is required");

  std::unique_ptr<Server> s(new Server());
  s->opt_ = std::move(opt);
  // From here on clock_ is set, to the system clock if the options gave none, so the loops can use
  // it without a check.
  s->clock_ = s->opt_.clock != nullptr ? s->opt_.clock : &platform::system_clock();
  platform::Clock& clock = *s->clock_;
  s->cfg_ = std::move(cfg);
  s->store_ = std::move(store);
  s->deps_ = deps;
  s->pool_ = std::make_unique<platform::BlockingPool>(s->opt_.pool_threads);
  s->agent_pool_ = std::make_unique<platform::BlockingPool>(s->opt_.agent_pool_threads);
  // One thread per hash that fits the memory budget, so hashes running together stay within it. If
  // a hash took 65536 KiB, a budget of 262144 KiB would give 4 threads. A budget below one hash
  // still gives 1, and a very large one stops at 16.
  const auto hash_threads = std::clamp<std::int64_t>(
      s->cfg_.password_memory_budget_kib / static_cast<std::int64_t>(authn::kHashParams.memory_kib), 1, 16);
  s->hash_pool_ = std::make_unique<platform::BlockingPool>(static_cast<std::size_t>(hash_threads));

  s->registry_ = std::make_unique<node::Registry>(clock);
  s->hub_ = std::make_unique<event::Hub>();
  s->index_ = std::make_unique<overview::Index>(clock);
  s->publisher_ = std::make_unique<event::Publisher>(*deps.bus, *deps.core, clock);
  s->bridge_ = std::make_unique<event::Bridge>(*deps.bus_bytes, *s->hub_, clock, s->opt_.retry_delay);
  s->live_ = std::make_unique<event::LiveSubscriber>(s->hub_.get(), clock, s->opt_.retry_delay);

  authn::Resolver::Options resolver;
  resolver.store = s->store_;
  resolver.enrollment_token = s->cfg_.enrollment_token;
  resolver.local_admin = s->cfg_.local_admin;
  resolver.session_ttl = s->cfg_.session_ttl;
  resolver.listen_addr = s->cfg_.listen_addr;
  resolver.clock = s->opt_.clock;

  // Starts from the gateway options, then lets the configuration override the three settings that
  // both can hold.
  agentgw::Config gw = s->opt_.gateway;
  gw.enrollment_token = s->cfg_.enrollment_token;
  gw.heartbeat_timeout = s->cfg_.heartbeat_timeout;
  gw.claim_code_length = s->cfg_.claim_code_length;
  s->gateway_ = std::make_unique<agentgw::Gateway>(
      gw, agentgw::Deps{.store = s->store_.get(),
                        .registry = s->registry_.get(),
                        .publisher = s->publisher_.get(),
                        .core_sub = deps.core_sub,
                        .pool = s->pool_.get(),
                        .clock = s->opt_.clock});

  platform::http::ClientOptions client;
  client.timeout = s->opt_.push_timeout;
  auto sender = std::make_shared<push::ExpoSender>(s->opt_.expo_url, platform::http::Client(client));
  node::Registry* reg = s->registry_.get();
  overview::Index* idx = s->index_.get();
  // Falls back to the node id when the node is not in the registry or has no name, so a title is
  // not left without a label. The captured registry belongs to the Server and must outlive the
  // notifier's use of it.
  push::LabelFn label = [reg](std::string_view node_id) -> std::string {
    auto info = reg->get(node_id);
    if (info && !info->name.empty()) return info->name;
    return std::string(node_id);
  };
  push::NotifierOptions nopt;
  nopt.clock = s->opt_.clock;
  nopt.retry_delay = s->opt_.retry_delay;
  s->notifier_ = std::make_shared<push::Notifier>(
      push::store_device_source(s->store_), sender, label, nopt,
      std::vector<push::NotifierOption>{push::with_session_title(
          [idx](std::string_view node_id, std::string_view session_id) { return idx->title(node_id, session_id); })});

  s->router_ = std::make_unique<node::Router>(s->registry_.get(), deps.request);

  automation::RunnerOptions ropt;
  ropt.clock = s->opt_.clock;
  // A new random owner for each Server, so two instances on one store do not present themselves
  // under the same name when they take leases.
  ropt.owner = platform::crypto::uuid_v4();
  ropt.sweep_interval = s->opt_.automation_sweep;
  ropt.lease = s->opt_.automation_lease;
  ropt.run_timeout = s->opt_.automation_run_timeout;
  ropt.batch = 10;
  s->automation_ = std::make_shared<automation::Runner>(
      s->store_, std::make_shared<automation::RouterRequester>(*s->router_), ropt);

  std::string dummy = s->opt_.dummy_hash;
  // Without a given hash, one is made from a random UUID that is not kept. This costs a full
  // password hash on the calling thread, and a failure makes create() fail.
  if (dummy.empty()) {
    auto h = authn::password_hasher().hash(Context::background(), platform::crypto::uuid_v4());
    if (!h) return platform::fail(platform::wrap(h.error(), "controlplane: dummy password hash"));
    dummy = *h;
  }

  api::API::Options aopt;
  aopt.store = s->store_;
  aopt.registry = s->registry_.get();
  aopt.hub = s->hub_.get();
  aopt.index = s->index_.get();
  aopt.router = s->router_.get();
  aopt.core_sub = deps.core_sub;
  aopt.core = deps.core;
  aopt.auth_cfg = api::AuthConfig{s->cfg_.session_ttl, s->cfg_.registration_mode};
  aopt.claim_cfg = api::ClaimConfig{s->cfg_.claim_ttl, s->cfg_.claim_code_length};
  aopt.request_timeout = s->cfg_.request_timeout;
  aopt.heartbeat_timeout = s->cfg_.heartbeat_timeout;
  aopt.pool = s->pool_.get();
  aopt.agent_pool = s->agent_pool_.get();
  aopt.hash_pool = s->hash_pool_.get();
  aopt.hash_queue = s->opt_.hash_queue;
  aopt.clock = s->opt_.clock;
  aopt.dummy_hash = std::move(dummy);
  aopt.events_ping = s->opt_.events_ping;
  aopt.events_refresh = s->opt_.events_refresh;
  aopt.io_shards = true;  // the HTTP server runs on IoShards
  s->api_ = api::API::create(std::move(aopt));

  // No 405 anywhere: a method an API route does not serve falls through to the console, whose
  // JSON 404 answers every unknown "/api" request.
  s->mux_ = std::make_unique<platform::httpd::Router>(platform::httpd::RouterOptions{.method_not_allowed = false});
  s->mux_->handle("GET /healthz", handle_healthz);
  s->mux_->handle("/api/agent/connect", s->gateway_->handler());
  s->api_->register_routes(*s->mux_);
  s->mux_->handle("/malvoss/", workbench::handler());
  s->mux_->handle("/", webui::handler());

  // The middleware wraps the whole router, so /healthz and the agent endpoint pass through it as
  // well. run() serves this wrapped handler, not the bare router.
  s->auth_ = std::make_unique<AuthMiddleware>(s->mux_->handler(), resolver, *s->pool_);
  s->handler_ = s->auth_->handler();
  return s;
}

Server::~Server() {
  std::shared_ptr<platform::httpd::Server> http;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock but released after it, so the HTTP server's destructor does not run
    // while mu_ is held.
    http = std::move(http_);
  }
  http.reset();
  // The shards exist only once run() has been called.
  if (shards_) shards_->stop();
  // Jobs still on the pools hand their results to coroutines on the shards: let them finish while
  // the shards' io contexts (and their strands) still exist, not after the shards are gone.
  agent_pool_.reset();
  hash_pool_.reset();
  pool_.reset();
}

void Server::set_monitor_cancel(std::function<void()> cancel) {
  std::lock_guard lk(mu_);
  monitor_cancel_ = std::move(cancel);
}

// The cancel function is both returned and stored: run() calls the one and close() the other, so
// it has to bear being called twice. The observer holds a plain pointer to the index and must be
// cancelled before the index is destroyed.
std::function<void()> Server::start_monitor() {
  // On the publishing thread: the index keeps up with every event at no hand-off.
  auto cancel = hub_->observe([idx = index_.get()](const event::Event& ev) { idx->apply(ev); });
  set_monitor_cancel(cancel);
  return cancel;
}

// Publishes one snapshot for each node in this instance's registry. A failure is logged and costs
// only that node its snapshot; the others still go out.
void Server::publish_snapshot_once(const Context& ctx) {
  for (const auto& info : registry_->list()) {
    auto snap = index_->snapshot_node_with_watermark(info.id);
    event::Event ev;
    ev.node_id = info.id;
    ev.type = std::string(event::kTypeNodeSnapshot);
    ev.time = clock_->now();
    // When the index knows who numbered the node's events, the snapshot carries that owner and
    // sequence number together, so it can be placed among them. Otherwise this instance's
    // publisher is named and no sequence number is set.
    if (!snap.owner.empty()) {
      ev.owner = snap.owner;
      ev.cluster_seq = snap.seq;
    } else {
      ev.owner = publisher_->owner();
    }
    std::string data;
    if (auto st = platform::json::encode_to(data, overview::SnapshotPayload{snap.sessions}); !st) {
      logs::warnf("controlplane: marshal snapshot for node {}: {}", info.id, st.error().message());
      continue;
    }
    ev.data = platform::json::RawJson{std::move(data)};
    if (auto st = publisher_->publish_snapshot(ctx, ev); !st) {
      logs::warnf("controlplane: publish snapshot for node {}: {}", info.id, st.error().message());
    }
  }
}

// The first snapshot comes after one full interval, not at the start. The loop ends when the
// receive fails because the context is over.
void Server::run_snapshots(const Context& ctx) {
  platform::Ticker ticker(*clock_, opt_.snapshot_interval);
  while (ticker.chan().recv(ctx)) publish_snapshot_once(ctx);
  ticker.stop();
}

// Takes the node id as the whole payload, with surrounding space removed. An empty id, or one
// without a connection in this registry, is passed over without a log entry.
void Server::handle_node_close(std::string_view payload) {
  std::string id(platform::trim_space(payload));
  if (id.empty()) return;
  auto conn = registry_->connection(id);
  if (!conn) return;
  if (auto st = conn->close(); !st) {
    logs::warnf("controlplane: close node {} connection: {}", platform::go_quote(id), st.error().message());
  }
}

// Keeps one subscription alive until the context ends. A subscription that stops, with or without
// an error, is logged and made again after the retry delay; the context is checked first so that a
// shutdown causes neither.
void Server::run_node_close_subscriber(const Context& ctx) {
  if (deps_.core_sub == nullptr) return;
  while (!ctx.err()) {
    auto st = deps_.core_sub->subscribe_core(
        ctx, messaging::kAllControlPlaneNodeCloseSubjects, "",
        [this](const Context&, std::string_view payload) -> std::optional<std::string> {
          handle_node_close(payload);
          return std::nullopt;
        });
    if (ctx.err()) return;
    if (!st) {
      logs::warnf("controlplane: node close subscriber stopped: {}; retrying", st.error().message());
    } else {
      logs::warnf("controlplane: node close subscriber returned without error; retrying");
    }
    (void)platform::sleep_for(ctx, *clock_, opt_.retry_delay);
  }
}

// Runs the server until the context ends or serving stops by itself. Once the loops are started,
// each way out goes through join_loops(), because destroying a thread that was not joined
// terminates the process.
Status Server::run(const Context& ctx) {
  // A context of its own lets run() end the loops even when the caller's is still live, as after a
  // failed listen.
  auto [run_ctx, cancel_run] = platform::with_cancel(ctx);

  shards_ = std::make_unique<platform::IoShards>(opt_.shards);
  platform::httpd::ServerOptions hopt;
  hopt.read_header_timeout = opt_.read_header_timeout;
  hopt.read_body_deadline = cfg_.read_body_deadline;
  hopt.base_context = run_ctx;
  hopt.clock = opt_.clock;
  auto http = std::make_shared<platform::httpd::Server>(*shards_, handler_, hopt);
  {
    // Published under the lock so that close(), called from another thread, can reach the server
    // while run() blocks.
    std::lock_guard lk(mu_);
    http_ = http;
  }

  // The index has to be watching before the bridge and live loops start to feed the hub, or it
  // would miss their first events.
  auto stop_monitor = start_monitor();
  std::vector<std::thread> loops;
  loops.emplace_back([this, c = run_ctx] {
    auto st = notifier_->run(c, deps_.pull);
    // A notifier that fails is logged, and the rest of the server goes on without it; an error
    // that comes with the shutdown is not worth a line.
    if (!st && !c.err()) logs::errorf("controlplane: push notifier stopped: {}", st.error().message());
  });
  loops.emplace_back([this, c = run_ctx] {
    // The reconciler lives on this thread alone, so its sweeps cannot overlap. The lambdas hold
    // the store by shared pointer.
    Reconciler r([st = store_](const Context& cx) { return st->list_nodes(cx); }, publisher_.get(),
                 cfg_.heartbeat_timeout, *clock_, opt_.reconcile_interval);
    r.set_claim_pruner(
        [st = store_](const Context& cx, platform::TimePoint now) { return st->delete_lapsed_claims(cx, now); });
    r.run(c);
  });
  loops.emplace_back([this, c = run_ctx] { bridge_->run(c); });
  loops.emplace_back([this, c = run_ctx] {
    auto st = live_->run(c, deps_.core_sub);
    if (!st && !c.err()) logs::errorf("controlplane: live event subscriber stopped: {}", st.error().message());
  });
  loops.emplace_back([this, c = run_ctx] { run_snapshots(c); });
  loops.emplace_back([this, c = run_ctx] { run_node_close_subscriber(c); });
  loops.emplace_back([this, c = run_ctx] { automation_->run(c); });

  // The cancel must come first, since the loops end only with their context and the joins would
  // otherwise block. Both references to the HTTP server are then let go while the shards still
  // run, and the shards stop last.
  auto join_loops = [&] {
    cancel_run();
    stop_monitor();
    for (auto& t : loops) t.join();
    {
      std::lock_guard lk(mu_);
      http_.reset();
    }
    http.reset();
    shards_->stop();
  };

  logs::infof("control plane listening on {}", cfg_.listen_addr);
  if (!config::is_loopback_addr(cfg_.listen_addr)) {
    logs::warnf(
        "control plane is listening on non-loopback address {}; browser API requires an account login (or an "
        "admin Bearer token)",
        cfg_.listen_addr);
  }

  if (auto st = http->listen(cfg_.listen_addr); !st) {
    auto err = platform::wrap(st.error(), "controlplane: serve " + cfg_.listen_addr);
    {
      std::lock_guard lk(mu_);
      // Stored before listening_ fires, so that a waiter woken by it finds the error and not an
      // empty address.
      listen_err_ = err;
    }
    listening_.fire();
    join_loops();
    return platform::fail(err);
  }
  {
    std::lock_guard lk(mu_);
    // Asks the server for the address instead of repeating the configured one, as the two can
    // differ, for instance when port 0 lets the system choose.
    address_ = http->address();
  }
  listening_.fire();

  // Room for one status, and only one is ever sent, so the serving coroutine can leave its result
  // and finish even if nobody is receiving yet.
  platform::Chan<Status> result(1);
  // The server and channel are parameters, not captures: a coroutine keeps its parameters in its
  // own frame, while captures stay in the lambda object, which may be gone when it resumes.
  auto serve_task = [](std::shared_ptr<platform::httpd::Server> srv, platform::Chan<Status> out) -> platform::Awaitable<void> {
    auto st = co_await srv->serve();
    out.try_send(std::move(st));
  };
  shards_->at(0).spawn(serve_task(http, result), "controlplane-serve");

  auto serve_result = [&](const Status& st) -> Status {
    // Being closed on request is the normal end of serving and counts as success; any other error
    // is returned with the address.
    if (!st && !platform::is(st.error(), platform::httpd::ErrServerClosed)) {
      return platform::fail(platform::wrap(st.error(), "controlplane: serve " + cfg_.listen_addr));
    }
    return {};
  };

  platform::RecvCase<Status> got(result);
  // Waits for whichever comes first, the end of the caller's context or the end of serving. Only
  // the second delivers a value, and then no shutdown is needed.
  auto fired = platform::select(ctx, got);
  if (fired && got.value) {
    // The server ended first.
    join_loops();
    return serve_result(*got.value);
  }

  cancel_run();
  // Built on a fresh background context: the caller's has already ended, and a time-out derived
  // from it would expire at once.
  auto [grace, cancel_grace] = platform::with_timeout(Context::background(), opt_.shutdown_grace);
  auto sst = http->shutdown(grace);
  cancel_grace();
  std::optional<platform::Error> shutdown_err;
  if (!sst) {
    // Running out of the grace period is not an error for the caller: the remaining connections
    // are closed and run() can still succeed. Other errors are kept until the cleanup is done.
    // Both branches close the server, so that serving ends and the wait below can finish.
    if (platform::is(sst.error(), platform::ErrDeadlineExceeded) || platform::is(sst.error(), platform::ErrCanceled)) {
      logs::warnf("control plane shutdown timed out, closing remaining connections");
      http->close();
    } else {
      http->close();
      shutdown_err = platform::wrap(sst.error(), "controlplane: shutdown");
    }
  }
  // Serving must be over before join_loops() drops the server and stops the shards its coroutine
  // runs on. The background context is needed here too, as the caller's would end the wait early.
  auto final_st = result.recv(Context::background());
  join_loops();
  // A shutdown error takes precedence over whatever serving returned.
  if (shutdown_err) return platform::fail(*shutdown_err);
  if (final_st) return serve_result(*final_st);
  return {};
}

// Returns the bound address, the error that kept the server from listening, or the context's error
// if that ends first. Without a call to run() nothing fires listening_, so only the context can
// end the wait.
platform::Result<std::string> Server::wait_listening(const Context& ctx) const {
  if (auto st = listening_.wait(ctx); !st) return platform::fail(st.error());
  std::lock_guard lk(mu_);
  if (listen_err_) return platform::fail(*listen_err_);
  return address_;
}

// Only the first call does the work; later ones return success at once, even if the first reported
// an error. It does not wait for run(): closing the HTTP server ends serving, and run() then joins
// its own loops.
Status Server::close() {
  std::shared_ptr<platform::httpd::Server> http;
  std::function<void()> monitor_cancel;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // Copied under the lock and used after it, so that no foreign code runs while mu_ is held.
    // Both may be empty if run() was never called.
    http = http_;
    monitor_cancel = monitor_cancel_;
  }
  if (monitor_cancel) monitor_cancel();
  registry_->close_all();
  std::vector<platform::Error> errs;
  if (http) http->close();
  // The store is closed last, after the agent connections and the HTTP server that use it.
  if (auto st = store_->close(); !st) errs.push_back(platform::wrap(st.error(), "controlplane: close store"));
  if (errs.empty()) return {};
  return platform::fail(*platform::join(std::move(errs)));
}

}  // namespace malvoss::controlplane
