/*
 * Runs probe_provider against local servers and checks the result it builds for answers, for
 * transfers without an answer and for a certificate that is not trusted. The first two groups are
 * tables of rows, where each row names the reply or base address and the expected message. The TLS
 * case needs the openssl program, which makes the certificate and serves it. One case calls
 * summarize_upstream_error directly to check the cut of a long detail.
 */
#include "controlplane/modelconfig/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/files.hpp"
#include "platform/process/process.hpp"
#include "platform/text/line_scanner.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::modelconfig {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::FakeHttpServer;
using testing::FakeReply;

// Built on the first call and shared by the tests. It sets the proxy option explicitly, where
// probe_provider's own client is built without options.
const platform::http::Client& loopback_client() {
  static const platform::http::Client c(platform::http::ClientOptions{.proxy = {}});
  return c;
}

TEST(ProbeProvider, AnswersOfTheProvider) {
  // Longer than the 4096 bytes the probe keeps, so the JSON loses its end and does not parse. The
  // detail is then the raw text: 21 bytes of opening JSON and 279 of the x's make up its 300
  // bytes.
  const std::string long_body(5000, 'x');
  struct Row {
    std::string name;
    FakeReply reply;
    bool ok;
    int status;
    std::string message;
  };
  std::vector<Row> rows = {
      {"200 whatever the body", FakeReply::text(200, "not json"), true, 200, "连接成功，模型可用"},
      {"401 error object", FakeReply::json(401, R"({"error":{"message":"bad key","type":"auth","code":"x"}})"), false,
       401, "HTTP 401：bad key"},
      {"top-level message", FakeReply::json(403, R"({"error":{"message":""},"message":"denied"})"), false, 403,
       "HTTP 403：denied"},
      {"empty 500", FakeReply::text(500, " \n"), false, 500, "HTTP 500：Internal Server Error"},
      {"over 4 KiB: cut, not JSON", FakeReply::json(502, R"({"error":{"message":")" + long_body + R"("}})"), false, 502,
       "HTTP 502：" + (R"({"error":{"message":")" + long_body).substr(0, 300)},
      {"redirect is an answer", FakeReply::text(302, "").with_header("Location", "http://elsewhere.invalid/"), false,
       302, "HTTP 302：Found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row lets the request count below prove that the probe sent exactly one
    // request, with no retry.
    FakeHttpServer fake;
    fake.on("POST /v1/chat/completions", row.reply);
    auto res = probe_provider(Context::background(), fake.url() + "/v1", "sk-secret", "m1",
                              ProbeOptions{.client = &loopback_client()});
    EXPECT_EQ(res.ok, row.ok);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.message, row.message);
    EXPECT_EQ(res.model, "m1");
    ASSERT_EQ(fake.request_count(), 1u);
    auto req = fake.requests()[0];
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // Compared as text, so a change in key order or an added field fails here too.
    EXPECT_EQ(req.body, R"({"model":"m1","messages":[{"role":"user","content":"ping"}],"max_tokens":1})");
  }
}

TEST(ProbeProvider, FailuresWithoutAnAnswer) {
  FakeHttpServer stall;
  stall.on("POST /chat/completions", FakeReply::json(200, "{}").with_fault(testing::Fault::stall));
  // Nothing listens on this port, so connecting to it is refused.
  auto closed_port = testing::free_port();
  ASSERT_TRUE(closed_port);
  struct Row {
    std::string name;
    std::string base;
    std::string message;  // prefix
  };
  std::vector<Row> rows = {
      {"stall past the bound", stall.url(), "请求超时：地址可达但响应太慢，检查 Base URL 是否指向正确的网关"},
      {"unknown host", "http://no-such-host.invalid", "域名解析失败：检查 Base URL 是否写错"},
      {"closed port", "http://127.0.0.1:" + std::to_string(*closed_port), "连接被拒绝：该地址上没有服务在监听"},
      {"bad address", "http://[::1", "地址不合法："},
      {"not http", "ftp://x", "网络请求失败：Post \"ftp://x/chat/completions\": unsupported protocol scheme"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The 300 ms bound is what ends the stalled row; the probe's default would hold the test for
    // 20 seconds.
    auto res = probe_provider(Context::background(), row.base, "sk-secret", "m",
                              ProbeOptions{.timeout = 300ms, .client = &loopback_client()});
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.status, 0);
    // Only the start is compared, because for a bad address the text goes on with the parser's own
    // detail. The expected message is therefore a prefix in each row.
    EXPECT_TRUE(res.message.starts_with(row.message)) << res.message;
    EXPECT_EQ(res.message.find("sk-secret"), std::string::npos);
  }
}

TEST(ProbeProviderTlsIntegration, SelfSignedCertificate) {
  auto dir = testing::TempDir::create("probe-tls");
  ASSERT_TRUE(dir);
  const std::string cert = (*dir / "cert.pem").string(), key = (*dir / "key.pem").string();
  using platform::Process;
  auto gen = Process::start(Context::background(),
                            {.program = "openssl",
                             .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                                      "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}});
  ASSERT_TRUE(gen) << "openssl is needed for this test: " << gen.error().message();
  ASSERT_TRUE(gen->wait());
  // Port 0 lets the system pick a free port, which the server then prints on its standard output.
  auto server = Process::start(Context::background(),
                               {.program = "openssl",
                                .args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"},
                                .in = platform::Redirect::pipe(),
                                .out = platform::Redirect::pipe()});
  ASSERT_TRUE(server);
  // Holding the write end keeps the server's standard input open, so it sees no end of file while
  // the test runs.
  auto stdin_keep = server->take_stdin();
  auto out = server->take_stdout();
  // One bound covers both the wait for the port line and the probe, so a silent server cannot hang
  // the test.
  auto [ctx, cancel] = platform::with_timeout(Context::background(), 30s);
  platform::LineScanner sc(out->reader(ctx));
  std::string port;
  while (port.empty() && sc.scan()) {
    // The prefix is 17 bytes long; what follows it is the port.
    if (sc.line().starts_with("ACCEPT 127.0.0.1:")) port = sc.line().substr(17);
  }
  ASSERT_FALSE(port.empty()) << "s_server did not report its port";
  auto res = probe_provider(ctx, "https://localhost:" + port, "k", "m", ProbeOptions{.client = &loopback_client()});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.message, "TLS 校验失败：网关证书异常，或被中间设备拦截");
  server->stop(1s);
}

TEST(ProbeProvider, DetailCutKeepsWholeCharacters) {
  // 299 + 3 = 302 bytes: the limit of 300 falls inside the last character, which must go as a
  // whole.
  const std::string body = std::string(299, 'a') + "成";
  EXPECT_EQ(summarize_upstream_error(body, 400), "HTTP 400：" + std::string(299, 'a'));
}

}  // namespace
}  // namespace malvoss::controlplane::modelconfig
