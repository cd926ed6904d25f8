// The control-plane server's browser event stream for bench/events_bench, run pinned as a
// separate process: the real server (SQLite store, in-process bus) with one account that owns
// one node.
//
//   events_server_main <http port> <control port> <threads>
//
// GET /api/events with the cookie of the control line "cookie" subscribes. Every other control
// line "<text>" is published as a state event of the node ("session.updated", data the JSON
// string "<text>") through the server's event publisher, so it reaches the streams the way an
// agent's events do: bus, bridge, hub. A control line "stats" is answered with "<open event
// streams> <open descriptors> <resident KiB>". Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "controlplane/authn/token.hpp"
#include "controlplane/config/config.hpp"
#include "controlplane/event/event.hpp"
#include "controlplane/server.hpp"
#include "controlplane/store/store.hpp"
#include "infra/mq/local/bus.hpp"
#include "platform/base/context.hpp"
#include "platform/json/json.hpp"

#include "floors/control.hpp"

namespace {

using namespace malvoss;
using platform::Context;
namespace store = controlplane::store;
namespace cpconfig = controlplane::config;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Setup {
  std::string cookie;
  std::string node_id;
};

// One active account with a login session, owning one stored node.
Setup seed(store::Store& st, const cpconfig::Config& cfg) {
  auto ctx = Context::background();
  store::User u;
  u.email = "bench@example.com";
  u.role = "user";
  u.status = "active";
  u.password_hash = "unusable";
  auto user = st.create_user(ctx, u);
  if (!user) die("create user: " + user.error().message());
  auto tok = controlplane::authn::new_token();
  if (!tok) die("token: " + tok.error().message());
  auto sess = st.create_session(ctx, user->id, tok->hash, "bench", cfg.session_ttl);
  if (!sess) die("create session: " + sess.error().message());
  store::Node n;
  n.name = "bench";
  n.os = "linux";
  auto node = st.upsert_legacy_node(ctx, n);
  if (!node) die("add node: " + node.error().message());
  if (auto ok = st.claim_node_to_user(ctx, node->id, user->id); !ok) die("claim: " + ok.error().message());
  return {std::string(controlplane::authn::kSessionCookieName) + "=" + tok->raw, node->id};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <http port> <control port> <threads>\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto st = store::Store::open(":memory:", {});
  if (!st) die("open store: " + st.error().message());
  cpconfig::Config cfg;
  cfg.listen_addr = std::string("127.0.0.1:") + argv[1];
  cfg.db_path = ":memory:";
  cfg.enrollment_token = "bench-enrollment-token-0123456789";
  cfg.local_admin = false;
  const Setup setup = seed(**st, cfg);

  infra::mq::local::Bus bus;
  controlplane::ServerOptions opt;
  opt.shards = static_cast<std::size_t>(std::atoi(argv[3]));
  auto srv = controlplane::Server::create(cfg, *st, controlplane::Deps::of(bus), opt);
  if (!srv) die(srv.error().message());
  auto& server = **srv;
  auto [run_ctx, cancel] = platform::with_cancel(Context::background());
  std::thread runner([&server, ctx = run_ctx] {
    if (auto ok = server.run(ctx); !ok) std::fprintf(stderr, "run: %s\n", ok.error().message().c_str());
  });
  if (auto addr = server.wait_listening(platform::with_timeout(Context::background(), std::chrono::seconds(20)).first);
      !addr) {
    die("listen: " + addr.error().message());
  }

  // Subscribers of the hub that are no event streams (the overview index).
  static std::size_t base_subs = server.hub().subscriber_count();
  static controlplane::event::Hub* hub = &server.hub();
  int lfd = bench::listen_on(std::atoi(argv[2]));
  std::thread([&] {
    bench::control_loop(
        lfd,
        [&](std::string_view line) -> std::string {
          if (line == "cookie") return setup.cookie;
          controlplane::event::Event ev;
          ev.node_id = setup.node_id;
          ev.session_id = "bench-session";
          ev.type = "session.updated";
          std::string data;
          (void)platform::json::encode_to(data, std::string(line));
          ev.data = platform::json::RawJson{std::move(data)};
          ev.time = platform::system_clock().now();
          auto ctx = Context::background();
          if (auto ok = server.publisher().publish_event(ctx, std::move(ev)); !ok) {
            std::fprintf(stderr, "publish: %s\n", ok.error().message().c_str());
          }
          return {};
        },
        [](void*) {
          auto n = hub->subscriber_count();
          return n > base_subs ? n - base_subs : 0;
        },
        nullptr, true);
  }).detach();

  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  runner.join();
  (void)server.close();
  std::_Exit(0);
}
