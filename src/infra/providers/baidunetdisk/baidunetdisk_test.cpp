/*
 * Checks the OAuth client from the outside: the exact URLs it builds, the settings it refuses and
 * how it reads token answers. Tests that need an answer script a fake HTTP server and use its URL
 * as the OAuth host, so the real request path runs and the requests can be inspected afterwards.
 * Two tables cover the settings checks and the range of answers. The last test puts nginx in front
 * for TLS and also needs the openssl command on the machine.
 */
#include "infra/providers/baidunetdisk/baidunetdisk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdlib>

#include "testing/fake_http.hpp"
#include "testing/nginx_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::infra::providers::baidunetdisk {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;

// Valid settings, built anew on each call, so a test can spoil one field without touching another
// test. The order is key, secret, redirect URI, scopes.
AppConfig app() { return {"key-1", "secret-1", "https://app.example.com/cb", {"basic", "netdisk"}}; }

TEST(BaiduOAuthClientTest, AuthorizationUrlOrdersParametersAndJoinsScopes) {
  Client client(ClientOptions{.oauth_host = "https://oauth.example.com"});
  AppConfig cfg = app();
  cfg.scopes = {"a", "b"};
  auto u = client.authorization_url("p1.st ate", cfg);
  ASSERT_TRUE(u) << u.error().message();
  // Parameters are sorted by key, not in the order the client sets them. The comma between scopes
  // becomes %2C and the space in the state becomes a plus, while its dot stays.
  EXPECT_EQ(*u,
            "https://oauth.example.com/oauth/2.0/authorize?client_id=key-1&display=popup&"
            "redirect_uri=https%3A%2F%2Fapp.example.com%2Fcb&response_type=code&scope=a%2Cb&state=p1.st+ate");
}

TEST(BaiduOAuthClientTest, SettingsChecks) {
  struct Case {
    const char* name;
    void (*edit)(AppConfig&);
    const char* want;  // "" accepted
  };
  // Each row changes one field of otherwise valid settings, so the message can come from that
  // field alone. The "empty query" row is the one that needs the force_query test.
  const Case cases[] = {
      {"blank key", [](AppConfig& c) { c.app_key = "  "; }, "baidu oauth application credentials are incomplete"},
      {"no secret", [](AppConfig& c) { c.secret_key = ""; }, "baidu oauth application credentials are incomplete"},
      {"query", [](AppConfig& c) { c.redirect_uri = "https://a.example/cb?x=1"; }, "baidu oauth redirect uri is invalid"},
      {"empty query", [](AppConfig& c) { c.redirect_uri = "https://a.example/cb?"; }, "baidu oauth redirect uri is invalid"},
      {"fragment", [](AppConfig& c) { c.redirect_uri = "https://a.example/cb#f"; }, "baidu oauth redirect uri is invalid"},
      {"user info", [](AppConfig& c) { c.redirect_uri = "https://u@a.example/cb"; }, "baidu oauth redirect uri is invalid"},
      {"ftp", [](AppConfig& c) { c.redirect_uri = "ftp://a.example/cb"; }, "baidu oauth redirect uri is invalid"},
      {"no host", [](AppConfig& c) { c.redirect_uri = "/cb"; }, "baidu oauth redirect uri is invalid"},
      {"upper-case scheme", [](AppConfig& c) { c.redirect_uri = " HTTPS://a.example/cb "; }, ""},
      {"plain http", [](AppConfig& c) { c.redirect_uri = "http://127.0.0.1:8080/cb"; }, ""},
      {"no scopes", [](AppConfig& c) { c.scopes.clear(); }, "baidu oauth scopes are required"},
  };
  // The default host will do here, as building an authorize URL sends nothing.
  Client client;
  for (const auto& c : cases) {
    AppConfig cfg = app();
    c.edit(cfg);
    auto u = client.authorization_url("s", cfg);
    // Wrapped in std::string to compare the text; comparing two const char* would compare
    // addresses.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(u) << c.name << ": " << u.error().message();
    } else {
      ASSERT_FALSE(u) << c.name;
      EXPECT_EQ(u.error().message(), c.want) << c.name;
      auto v = validate_config(cfg);
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.want) << c.name;
    }
  }
}

TEST(BaiduOAuthClientTest, TokenRequestsAreSortedGetsWithTheSecret) {
  FakeHttpServer fake;
  fake.on("GET /oauth/2.0/token",
          FakeReply::json(200, R"({"access_token":" at ","refresh_token":" rt ","expires_in":3600,"scope":"basic netdisk"})"));
  Client client(ClientOptions{.oauth_host = fake.url()});
  auto got = client.exchange_code(platform::Context::background(), "the code", app());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->access_token, "at");
  EXPECT_EQ(got->refresh_token, "rt");
  EXPECT_EQ(got->expires_in, std::chrono::seconds(3600));
  EXPECT_EQ(got->scopes, (std::vector<std::string>{"basic", "netdisk"}));

  auto refreshed = client.refresh(platform::Context::background(), "old-rt", app());
  ASSERT_TRUE(refreshed) << refreshed.error().message();

  auto reqs = fake.requests();
  // One exchange and one refresh, in that order, make two requests; the indexing below depends on
  // it.
  ASSERT_EQ(reqs.size(), 2u);
  // Everything, the secret included, goes in the query of the GET, which is why the body is empty.
  // The space in "the code" travels as a plus.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].raw_query,
            "client_id=key-1&client_secret=secret-1&code=the+code&grant_type=authorization_code&"
            "redirect_uri=https%3A%2F%2Fapp.example.com%2Fcb");
  // This grant sends no redirect_uri, although the settings must still hold a valid one.
  EXPECT_EQ(reqs[1].raw_query, "client_id=key-1&client_secret=secret-1&grant_type=refresh_token&refresh_token=old-rt");
}

TEST(BaiduOAuthClientTest, BlankCodeOrTokenMakesNoRequest) {
  // No route is set, because no call below may reach the server.
  FakeHttpServer fake;
  Client client(ClientOptions{.oauth_host = fake.url()});
  auto a = client.exchange_code(platform::Context::background(), " ", app());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "authorization code is required");
  auto b = client.refresh(platform::Context::background(), "", app());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "refresh token is required");
  AppConfig bad = app();
  bad.scopes.clear();
  // The token is not blank, so this call gets past the argument check and fails on the settings.
  auto c = client.refresh(platform::Context::background(), "rt", bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "baidu oauth scopes are required");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(BaiduOAuthClientTest, Answers) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* want_error;     // "" success
    // A null pointer here means the error must carry no ProviderError.
    const char* provider_code;  // set when a ProviderError is expected
    std::vector<std::string> scopes{};
    const char* refresh = "";
  };
  // The scope alone is 1,048,576 characters, so the cap cuts the body before its closing quote and
  // brace. Uncut it would be a valid answer, so the decode error proves the limit.
  const std::string big = R"({"access_token":"at","expires_in":60,"scope":")" + std::string(1 << 20, 'a') + R"("})";
  // The HTML page with status 500 fails to decode first and so yields no http_500. A scope of ","
  // splits into nothing and falls back to the configured list.
  const Case cases[] = {
      {"400 invalid_grant", FakeReply::json(400, R"({"error":"invalid_grant","error_description":"x"})"),
       "baidu oauth request failed: invalid_grant", "invalid_grant"},
      {"500 without error", FakeReply::json(500, R"({"error_description":"boom"})"), "baidu oauth request failed: http_500",
       "http_500"},
      {"500 html", FakeReply::text(500, "<html>down</html>"), "decode baidu oauth response", nullptr},
      {"200 with error", FakeReply::json(200, R"({"access_token":"at","expires_in":60,"error":" expired_token "})"),
       "baidu oauth request failed: expired_token", "expired_token"},
      {"expires 0", FakeReply::json(200, R"({"access_token":"at","expires_in":0})"), "baidu oauth response is incomplete",
       nullptr},
      {"expires negative", FakeReply::json(200, R"({"access_token":"at","expires_in":-5})"),
       "baidu oauth response is incomplete", nullptr},
      {"expires fractional", FakeReply::json(200, R"({"access_token":"at","expires_in":1.5})"),
       "baidu oauth response is incomplete", nullptr},
      {"expires as a string", FakeReply::json(200, R"({"access_token":"at","expires_in":"60"})"),
       "baidu oauth response is incomplete", nullptr},
      {"expires absent", FakeReply::json(200, R"({"access_token":"at"})"), "baidu oauth response is incomplete", nullptr},
      {"blank access token", FakeReply::json(200, R"({"access_token":"  ","expires_in":60})"),
       "baidu oauth response is incomplete", nullptr},
      {"no scope keeps configured", FakeReply::json(200, R"({"access_token":"at","expires_in":60})"), "", nullptr,
       {"basic", "netdisk"}},
      {"comma", FakeReply::json(200, R"({"access_token":"at","expires_in":60,"scope":"x,y"})"), "", nullptr, {"x", "y"}},
      {"blank", FakeReply::json(200, R"({"access_token":"at","expires_in":60,"scope":"x y"})"), "", nullptr, {"x", "y"}},
      {"comma and blank", FakeReply::json(200, R"({"access_token":"at","expires_in":60,"scope":" x, y ,"})"), "", nullptr,
       {"x", "y"}},
      {"no refresh token", FakeReply::json(200, R"({"access_token":"at","expires_in":60,"scope":","})"), "", nullptr,
       {"basic", "netdisk"}, ""},
      {"body over 1 MiB", FakeReply::json(200, big), "decode baidu oauth response", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh server for each row, as all rows answer on the same path.
    FakeHttpServer fake;
    fake.on("GET /oauth/2.0/token", c.reply);
    Client client(ClientOptions{.oauth_host = fake.url()});
    // Refreshing is enough to cover both calls, since the answer is handled by code that
    // exchange_code shares.
    auto got = client.refresh(platform::Context::background(), "rt", app());
    if (std::string(c.want_error).empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->scopes, c.scopes) << c.name;
      EXPECT_EQ(got->refresh_token, c.refresh) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    // The lookup gives null when no provider code is involved, so decoding failures and incomplete
    // answers can be told from the provider's own refusals.
    const auto* pe = got.error().as<ProviderError>();
    if (c.provider_code) {
      ASSERT_NE(pe, nullptr) << c.name;
      EXPECT_EQ(pe->code, c.provider_code) << c.name;
    } else {
      EXPECT_EQ(pe, nullptr) << c.name;
    }
  }
}

TEST(BaiduOAuthClientTest, TransportFailureCarriesNoUrlOrSecret) {
  FakeHttpServer fake;
  // The connection breaks before a response head arrives, which selects the execute text instead
  // of the read one.
  fake.on("GET /oauth/2.0/token", FakeReply::json(200, "{}").with_fault(testing::Fault::reset));
  Client client(ClientOptions{.oauth_host = fake.url()});
  auto got = client.refresh(platform::Context::background(), "rt", app());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "execute baidu oauth request");
  EXPECT_EQ(got.error().as<ProviderError>(), nullptr);

  // No usable host comes out of this text, so the call fails before sending anything.
  Client bad(ClientOptions{.oauth_host = "::not a host"});
  auto b = bad.exchange_code(platform::Context::background(), "code", app());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "create baidu oauth request");
}

TEST(BaiduOAuthClientTest, FollowsRedirectsToTheTokenAnswer) {
  FakeHttpServer fake;
  // The Location is relative and must be resolved against the fake's own URL. The final answer
  // names no scope or refresh token, which is still a success.
  fake.on("GET /oauth/2.0/token", FakeReply::text(302, "").with_header("Location", "/moved"));
  fake.on("GET /moved", FakeReply::json(200, R"({"access_token":"at","expires_in":60})"));
  Client client(ClientOptions{.oauth_host = fake.url()});
  auto got = client.refresh(platform::Context::background(), "rt", app());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->access_token, "at");
}

// Over TLS (nginx with a self-signed certificate in front of the fake): the token request is
// trusted through the configured CA only.
TEST(BaiduOAuthClientTest, TokenRequestOverHttpsWithPrivateCa) {
  auto dir = testing::TempDir::create("baidu-tls");
  ASSERT_TRUE(dir);
  const std::string cert = (dir->path() / "cert.pem").string(), key = (dir->path() / "key.pem").string();
  const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key +
                          "' -out '" + cert + "' -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "openssl is needed for this test";
  FakeHttpServer fake;
  fake.on("GET /oauth/2.0/token", FakeReply::json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60})"));
  // nginx ends the TLS connection and passes plain HTTP to the fake, which can then record the
  // request.
  auto nginx = testing::NginxServer::start(
      {.server = "location / { proxy_pass " + fake.url() + "; }", .tls_cert = cert, .tls_key = key});
  ASSERT_TRUE(nginx) << nginx.error().message();
  const std::string host = "https://127.0.0.1:" + std::to_string(nginx->tls_port());

  Client trusted(ClientOptions{.oauth_host = host, .ca_file = cert});
  auto got = trusted.exchange_code(platform::Context::background(), "c", app());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->refresh_token, "rt");
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].query_value("client_secret"), "secret-1");

  // Same host without ca_file: the system roots do not know the certificate, so the handshake
  // fails before any head and the fixed execute text comes back.
  Client system_roots(ClientOptions{.oauth_host = host});
  auto refused = system_roots.exchange_code(platform::Context::background(), "c", app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "execute baidu oauth request");
}

}  // namespace
}  // namespace malvoss::infra::providers::baidunetdisk
