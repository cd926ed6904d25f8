#include "agentd/transport/client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/async/conc_test_util.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using platform::Context;
using platform::Result;

const std::filesystem::path kRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The npm "ws" server of the platform's WebSocket tests: /headers reports the request and then
// echoes, /close closes with a code and reason, /reject refuses the handshake.
std::optional<testing::ChildProcess> ws_server(std::uint16_t port, const std::filesystem::path& log,
                                               std::vector<std::string> tls = {}) {
  EXPECT_TRUE(std::filesystem::exists(kRoot / "testing/node_modules/ws"))
      << "npm package ws missing: run scripts/setup.sh (npm ci in testing/)";
  std::vector<std::string> argv = {"node", (kRoot / "src/platform/httpd/websocket_peer.js").string(), "server",
                                   std::to_string(port)};
  argv.insert(argv.end(), tls.begin(), tls.end());
  auto child = testing::ChildProcess::spawn(
      {.argv = argv, .env = {{"NODE_PATH", (kRoot / "testing/node_modules").string()}}, .log = log});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return std::nullopt;
  auto st = testing::wait_for_port(port, 10s, &*child);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return std::nullopt;
  return std::move(*child);
}

struct Env {
  platform::IoRuntime io{2};
  Result<std::unique_ptr<Client>> dial(DialConfig cfg, Context ctx = Context::background()) {
    return platform::testutil::start(io.executor(), transport::dial(ctx, std::move(cfg))).get();
  }
  Result<protocol::Frame> read(Client& c, Context ctx = Context::background()) {
    return platform::testutil::start(io.executor(), c.read(ctx)).get();
  }
  platform::Status write(Client& c, protocol::Frame f, Context ctx = Context::background()) {
    return platform::testutil::start(io.executor(), c.write(ctx, std::move(f))).get();
  }
};

TEST(TransportTest, FingerprintForms) {
  const std::string hex = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  std::string colons;
  for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  std::string upper = colons;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string in;
    std::string want;  // the pin, or the error text
  };
  const std::vector<Row> rows = {
      {hex, hex},
      {"SHA256:" + upper, hex},
      {"  " + colons + "\n", hex},
      {"sha256:" + std::string(hex).insert(2, " ").insert(5, "-"), hex},
      {"sha256:", "tls fingerprint is empty"},
      {"   ", "tls fingerprint is empty"},
      {hex.substr(1), "invalid sha-256 tls fingerprint \"" + hex.substr(1) + "\""},
      {hex.substr(1) + "g", "invalid sha-256 tls fingerprint \"" + hex.substr(1) + "g\""},
      {hex.substr(0, 32) + "\t" + hex.substr(32), "invalid sha-256 tls fingerprint \"" + hex.substr(0, 32) + "\\t" +
                                                      hex.substr(32) + "\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = normalize_fingerprint(r.in);
    EXPECT_EQ(got ? *got : got.error().message(), r.want);
  }
}

TEST(TransportTest, DialRefusesBadUrlsBeforeConnecting) {
  Env env;
  auto bad_scheme = env.dial({.url = "http://user:secret@127.0.0.1:1/api"});
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().message(),
            "unsupported websocket scheme \"http\" in \"http://user:xxxxx@127.0.0.1:1/api\": want ws or wss");
  auto bad_url = env.dial({.url = "ws://a b/"});
  ASSERT_FALSE(bad_url);
  EXPECT_THAT(bad_url.error().message(), ::testing::StartsWith("parse websocket url \"ws://a b/\": "));
  auto empty_pin = env.dial({.url = "WSS://127.0.0.1:1/", .tls_fingerprint = "sha256:"});
  ASSERT_FALSE(empty_pin);
  EXPECT_EQ(empty_pin.error().message(), "tls fingerprint is empty");
}

// On /echo the server writes nothing unasked: a read blocks.
TEST(TransportNodeIntegration, CancellingABlockedReadReturnsPromptly) {
  Env env;
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  auto dir = testing::TempDir::create("transport");
  ASSERT_TRUE(dir);
  auto server = ws_server(*port, *dir / "server.log");
  ASSERT_TRUE(server);
  auto c = env.dial({.url = fmt::format("ws://127.0.0.1:{}/echo", *port), .tls_fingerprint = "not checked for ws"});
  ASSERT_TRUE(c) << c.error().message();
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto pending = platform::testutil::start(env.io.executor(), (*c)->read(ctx));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::is(r.error(), platform::ErrCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "read frame: context canceled");
  // A write with a context that has ended sends nothing.
  auto w = env.write(**c, protocol::Frame{.type = "heartbeat"}, ctx);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write frame: context canceled");
  EXPECT_TRUE((*c)->close());
  EXPECT_TRUE((*c)->close());
}

TEST(TransportNodeIntegration, FramesHandshakeRefusalAndCloseReasons) {
  Env env;
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  auto dir = testing::TempDir::create("transport");
  ASSERT_TRUE(dir);
  auto server = ws_server(*port, *dir / "server.log");
  ASSERT_TRUE(server);
  auto url = [&](std::string_view path) { return fmt::format("ws://127.0.0.1:{}{}", *port, path); };

  auto c = env.dial({.url = url("/headers"), .header = {{"Authorization", "Bearer node-cred"}}});
  ASSERT_TRUE(c) << c.error().message();
  // The server's first message is its JSON report, which reads as a frame without a type.
  auto report = env.read(**c);
  ASSERT_TRUE(report) << report.error().message();
  protocol::Frame hb{.type = "event", .event = protocol::Event{.node_id = "n", .type = "<x>"}};
  ASSERT_TRUE(env.write(**c, hb));
  auto echo = env.read(**c);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->event->type, "<x>");
  EXPECT_THAT(read_file(*dir / "server.log"), ::testing::Not(HasSubstr("closed")));

  auto refused = env.dial({.url = url("/reject?status=401")});
  ASSERT_FALSE(refused);
  const auto* hs = refused.error().as<HandshakeError>();
  ASSERT_TRUE(hs) << refused.error().message();
  EXPECT_EQ(hs->status_code, 401);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith(fmt::format("dial {}: websocket handshake rejected: 401 Unauthorized: ",
                                                url("/reject?status=401"))));
  EXPECT_TRUE(platform::is(refused.error(), platform::ErrWebSocketBadHandshake));

  auto closing = env.dial({.url = url("/close?code=1008&reason=pairing%20expired")});
  ASSERT_TRUE(closing) << closing.error().message();
  auto r = env.read(**closing);
  ASSERT_FALSE(r);
  const auto* ce = r.error().as<platform::WebSocketCloseError>();
  ASSERT_TRUE(ce) << r.error().message();
  EXPECT_EQ(ce->reason, "pairing expired");
}

TEST(TransportNodeIntegration, WssWithAPinnedSelfSignedCertificate) {
  Env env;
  auto dir = testing::TempDir::create("transport-tls");
  ASSERT_TRUE(dir);
  auto cert = (*dir / "cert.pem").string();
  auto key = (*dir / "key.pem").string();
  auto openssl = testing::ChildProcess::spawn(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"},
       .log = *dir / "openssl.log"});
  ASSERT_TRUE(openssl) << openssl.error().message();
  ASSERT_EQ(openssl->wait(), 0) << openssl->log_tail();
  auto fp = testing::ChildProcess::spawn(
      {.argv = {"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}, .log = *dir / "fp.log"});
  ASSERT_TRUE(fp);
  ASSERT_EQ(fp->wait(), 0);
  auto out = read_file(*dir / "fp.log");
  std::string pin = out.substr(out.find('=') + 1);
  pin = pin.substr(0, pin.find('\n'));  // "AB:CD:…", as openssl prints it
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  auto server = ws_server(*port, *dir / "server.log", {cert, key});
  ASSERT_TRUE(server);
  const auto url = fmt::format("wss://localhost:{}/echo", *port);
  auto lower = *normalize_fingerprint(pin);

  auto ok = env.dial({.url = url, .tls_fingerprint = "SHA256:" + pin});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(env.write(**ok, protocol::Frame{.type = "heartbeat"}));
  auto echo = env.read(**ok);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->type, "heartbeat");

  auto wrong = env.dial({.url = url, .tls_fingerprint = std::string(64, 'a')});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("tls: certificate fingerprint mismatch: got sha256:" + lower));
  auto unpinned = env.dial({.url = url});
  ASSERT_FALSE(unpinned);
  EXPECT_THAT(unpinned.error().message(), HasSubstr("self-signed certificate"));
}

// A tiny CONNECT proxy that sends every tunnel to 127.0.0.1 and records the targets asked for.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket client(io_);
    acceptor_.accept(client, ec);
    if (ec) return;
    asio::streambuf buf;
    asio::read_until(client, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lk(mu_);
      targets_.push_back(target);
    }
    tcp::socket upstream(io_);
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)))),
                     ec);
    if (ec) return;
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    std::thread up([&] {
      char b[16384];
      boost::system::error_code e;
      for (;;) {
        auto n = client.read_some(asio::buffer(b), e);
        if (e || !asio::write(upstream, asio::buffer(b, n), e) || e) break;
      }
      upstream.shutdown(tcp::socket::shutdown_both, e);
    });
    char b[16384];
    for (;;) {
      auto n = upstream.read_some(asio::buffer(b), ec);
      if (ec) break;
      asio::write(client, asio::buffer(b, n), ec);
      if (ec) break;
    }
    client.shutdown(tcp::socket::shutdown_both, ec);
    up.join();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST(TransportNodeIntegration, EnvironmentProxyForRemoteNamesNeverForLoopback) {
  Env env;
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  auto dir = testing::TempDir::create("transport-proxy");
  ASSERT_TRUE(dir);
  auto server = ws_server(*port, *dir / "server.log");
  ASSERT_TRUE(server);
  ConnectProxy proxy;
  ::setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  auto direct = env.dial({.url = fmt::format("ws://127.0.0.1:{}/echo", *port)});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_TRUE(proxy.targets().empty());

  auto tunnelled = env.dial({.url = fmt::format("ws://gateway.example:{}/echo", *port)});
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(tunnelled) << tunnelled.error().message();
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{fmt::format("gateway.example:{}", *port)});
  ASSERT_TRUE(env.write(**tunnelled, protocol::Frame{.type = "heartbeat"}));
  auto echo = env.read(**tunnelled);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->type, "heartbeat");
}

}  // namespace
}  // namespace malvoss::agentd::transport
