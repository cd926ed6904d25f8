// The agent gateway as a node agent meets it: an upgrade under one of its three authorisations
// (a node credential, the enrollment token, "Pair"), then the input's messages as WebSocket text
// frames: the hello first, then whatever frames follow, over a real store and the in-process
// bus. Each input is one connection.
//
// Input: the first byte picks the authorisation; the rest is split at 0xFF bytes (never part of
// UTF-8 text) into messages.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/agentgw/gateway.hpp"
#include "controlplane/authn/token.hpp"
#include "controlplane/event/event.hpp"
#include "controlplane/node/node.hpp"
#include "controlplane/store/store.hpp"
#include "core/logs/logs.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/wire_client.hpp"
#include "infra/mq/local/bus.hpp"
#include "platform/httpd/http_server.hpp"

using namespace malvoss;
using namespace std::chrono_literals;
using platform::Context;

namespace {

constexpr std::string_view kToken = "fuzz-enrollment-token";
constexpr std::string_view kCredential = "fuzz-node-credential";

struct Fixture {
  platform::IoRuntime rt{2};
  platform::BlockingPool pool{4};
  infra::mq::local::Bus bus;
  controlplane::event::Publisher publisher{bus, bus, std::string("fuzz")};
  controlplane::node::Registry registry;
  std::shared_ptr<controlplane::store::Store> store;
  std::unique_ptr<controlplane::agentgw::Gateway> gateway;
  std::unique_ptr<platform::httpd::Server> server;

  Fixture() {
    core::logs::set_level(core::logs::Level::Fatal);
    controlplane::store::StoreOptions so;
    so.log_sink = [](std::string_view) {};
    auto st = controlplane::store::Store::open(":memory:", so);
    if (!st) std::abort();
    store = *st;
    controlplane::store::Node n;
    n.name = "fuzzed";
    auto made = store->upsert_legacy_node(Context::background(), n);
    if (!made || !store->set_node_credential(Context::background(), made->id, controlplane::authn::hash_token(kCredential)))
      std::abort();
    controlplane::agentgw::Config cfg;
    cfg.enrollment_token = std::string(kToken);
    cfg.heartbeat_timeout = 2s;
    cfg.hello_timeout = 2s;
    cfg.write_timeout = 2s;
    cfg.close_frame_timeout = 200ms;
    cfg.pending_idle_timeout = 2s;
    cfg.pending_max_lifetime = 2s;
    // Inputs come one after the other from one address: no limit may shut a path.
    cfg.max_claims_per_ip = 0;
    cfg.claim_attempts_per_ip = 0;
    cfg.claim_attempts_per_key = 0;
    gateway = std::make_unique<controlplane::agentgw::Gateway>(
        cfg, controlplane::agentgw::Deps{store.get(), &registry, &publisher, &bus, &pool, nullptr});
    platform::httpd::ServerOptions opts;
    opts.error_log = [](std::string_view) {};
    server = std::make_unique<platform::httpd::Server>(rt, gateway->handler(), opts);
    if (!server->listen("127.0.0.1:0")) std::abort();
    server->start();
  }
};

// A client's text frame: masked (with a zero key, so the payload reads as it is).
std::string text_frame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fx = new Fixture();  // lives for the process
  if (size == 0) return 0;
  std::string auth;
  switch (data[0] % 3) {
    case 0: auth = "Bearer " + std::string(kCredential); break;
    case 1: auth = "Bearer " + std::string(kToken); break;
    default: auth = "Pair ABCDE"; break;
  }
  const std::string_view rest = malvoss::fuzz::text(data + 1, size - 1);
  std::vector<std::string_view> messages;
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t cut = rest.find('\xff', at);
    const std::size_t end = cut == std::string_view::npos ? rest.size() : cut;
    messages.push_back(rest.substr(at, end - at));
    at = end + 1;
  }

  malvoss::fuzz::Wire wire(fx->server->port());
  wire.send(
      "GET /api/agent/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: " +
      auth + "\r\n\r\n");
  if (!wire.read_until("\r\n\r\n")) std::abort();  // every authorisation here is taken
  std::string out;
  for (auto m : messages) out += text_frame(m);
  wire.send(out);
  wire.shut_write();
  wire.drain();  // the gateway ends the link on the client's end, whatever came before
  return 0;
}
