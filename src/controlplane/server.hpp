// The control plane's composition root: `create` wires the registry, hub, overview index,
// event publisher and bridges, agent gateway, push notifier, node router, automation runner,
// browser API, authentication middleware and the two web applications into one HTTP handler;
// `run` starts the background loops and the HTTP server and returns when its context ends;
// `close` releases connections, the HTTP server and the store.
//
// The same server runs single-machine (SQLite, the in-process bus) and clustered (PostgreSQL,
// NATS); it does not branch on the mode.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/agentgw/gateway.hpp"
#include "controlplane/api/api.hpp"
#include "controlplane/automation/runner.hpp"
#include "controlplane/config/config.hpp"
#include "controlplane/event/event.hpp"
#include "controlplane/node/node.hpp"
#include "controlplane/overview/overview.hpp"
#include "controlplane/push/push.hpp"
#include "controlplane/store/store.hpp"
#include "infra/mq/bus.hpp"
#include "platform/async/async.hpp"
#include "platform/async/sync.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::controlplane {

using namespace std::chrono_literals;

// The bus dependencies; every one is required. `bus` and `bus_bytes` together are the stream
// side (durable events and the cluster bridge).
struct Deps {
  infra::mq::EventBus* bus = nullptr;
  infra::mq::BytesSubscriber* bus_bytes = nullptr;
  infra::mq::CorePublisher* core = nullptr;
  infra::mq::CoreSubscriber* core_sub = nullptr;
  infra::mq::CoreRequesterBytes* request = nullptr;
  infra::mq::PullSubscriber* pull = nullptr;

  // All five from one bus that offers every interface (the in-process bus, the NATS bus).
  template <class B>
  static Deps of(B& b) {
    return Deps{&b, &b, &b, &b, &b, &b};
  }
};

// The fixed times and the runtime shape, settings so tests never wait for them.
struct ServerOptions {
  platform::Clock* clock = nullptr;  // null: the system clock
  std::size_t shards = 0;            // accepting runtimes; 0: one per core
  std::size_t pool_threads = 32;     // store calls, hashing
  std::size_t agent_pool_threads = 64;  // node calls waiting for their answers
  // Password hashing and checks run on a pool of their own, as many threads as the hashing
  // memory budget lets run at once; beyond `hash_queue` waiting or running, sign-ins get 429.
  int hash_queue = 32;
  platform::Duration read_header_timeout = 5s;
  platform::Duration shutdown_grace = 5s;
  platform::Duration retry_delay = 1s;  // bridge, live subscriber, node-close subscriber, push
  platform::Duration reconcile_interval = 10s;
  platform::Duration snapshot_interval = 10s;
  platform::Duration events_ping = 15s;
  platform::Duration events_refresh = 30s;
  // Automation runner.
  platform::Duration automation_sweep = 15s;
  platform::Duration automation_lease = 180s;
  platform::Duration automation_run_timeout = 120s;
  // Push: Expo's send endpoint and the client's time-out.
  std::string expo_url = std::string(push::kDefaultExpoEndpoint);
  platform::Duration push_timeout = 10s;
  // The agent gateway's own times; its token and heartbeat come from the settings.
  agentgw::Config gateway{};
  // Verified against for logins of unknown accounts; empty: made by create().
  std::string dummy_hash;
};

class Server {
 public:
  static platform::Result<std::unique_ptr<Server>> create(config::Config cfg, std::shared_ptr<store::Store> store,
                                                          Deps deps, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until ctx ends (nil after an orderly stop) or serving fails. Once per Server.
  platform::Status run(const platform::Context& ctx);
  // Safe to repeat and without run(); later calls return nil.
  platform::Status close();

  // The bound address once run() listens ("127.0.0.1:41234"); fails when ctx ends first or
  // run() could not listen.
  platform::Result<std::string> wait_listening(const platform::Context& ctx) const;

  platform::httpd::Handler handler() const { return handler_; }
  api::API& api() { return *api_; }
  node::Registry& registry() { return *registry_; }
  event::Hub& hub() { return *hub_; }
  overview::Index& index() { return *index_; }
  event::Publisher& publisher() { return *publisher_; }

 private:
  Server() = default;
  // Feeds the overview index from the hub; returns what stops it.
  std::function<void()> start_monitor();
  void run_snapshots(const platform::Context& ctx);
  void publish_snapshot_once(const platform::Context& ctx);
  void run_node_close_subscriber(const platform::Context& ctx);
  void handle_node_close(std::string_view payload);
  void set_monitor_cancel(std::function<void()> cancel);

  config::Config cfg_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<node::Registry> registry_;
  std::unique_ptr<event::Hub> hub_;
  std::unique_ptr<overview::Index> index_;
  std::shared_ptr<push::Notifier> notifier_;
  std::unique_ptr<event::Publisher> publisher_;
  std::unique_ptr<event::Bridge> bridge_;
  std::unique_ptr<event::LiveSubscriber> live_;
  std::shared_ptr<automation::Runner> automation_;
  Deps deps_;
  platform::httpd::Handler handler_;

  ServerOptions opt_;
  platform::Clock* clock_ = nullptr;
  std::unique_ptr<platform::BlockingPool> pool_;
  std::unique_ptr<platform::BlockingPool> agent_pool_;
  std::unique_ptr<platform::BlockingPool> hash_pool_;
  std::unique_ptr<node::Router> router_;
  std::unique_ptr<agentgw::Gateway> gateway_;
  std::unique_ptr<api::API> api_;
  std::unique_ptr<platform::httpd::Router> mux_;
  std::unique_ptr<class AuthMiddleware> auth_;
  std::unique_ptr<platform::IoShards> shards_;

  mutable std::mutex mu_;
  std::function<void()> monitor_cancel_;
  std::shared_ptr<platform::httpd::Server> http_;
  bool closed_ = false;
  std::string address_;
  std::optional<platform::Error> listen_err_;
  platform::Signal listening_;
};

}  // namespace malvoss::controlplane
