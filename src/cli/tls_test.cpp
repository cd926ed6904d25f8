// A server address that names "https://" is used as the base: the bearer token then travels
// over TLS. nginx on loopback with a certificate from a CA of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/client.hpp"
#include "testing/nginx_server.hpp"
#include "testing/test_certs.hpp"

namespace malvoss::cli {
namespace {

using platform::Context;

TEST(ClientTlsIntegration, HttpsAddressIsUsedAsTheBase) {
  auto made = malvoss::testing::make_test_certs();
  ASSERT_TRUE(made) << made.error().message();
  const auto& certs = *made;
  malvoss::testing::NginxOptions o;
  // Answers only a request that carries the token.
  o.server = R"(
    location = /v1/ListProjects {
      default_type application/json;
      if ($http_authorization != "Bearer secret") { return 401 '{"code":40101}'; }
      return 200 '{"code":0,"data":{"total":3,"items":[]}}';
    })";
  o.tls_cert = certs.cert;
  o.tls_key = certs.key;
  auto nginx = malvoss::testing::NginxServer::start(o);
  ASSERT_TRUE(nginx) << nginx.error().message();
  const std::string tls = "127.0.0.1:" + std::to_string(nginx->tls_port());

  auto over_tls =
      list_projects(Context::background(), Endpoint{.server_addr = "https://" + tls, .auth_token = "secret", .ca_file = certs.ca}, {});
  ASSERT_TRUE(over_tls) << over_tls.error().message();
  EXPECT_EQ(over_tls->value.total, 3);
  auto plain = list_projects(Context::background(),
                             Endpoint{.server_addr = "http://127.0.0.1:" + std::to_string(nginx->port()), .auth_token = "secret"}, {});
  ASSERT_TRUE(plain) << plain.error().message();
  // A bare host and port still means plain HTTP, which the TLS port refuses.
  auto bare = list_projects(Context::background(), Endpoint{.server_addr = tls, .auth_token = "secret"}, {});
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().message().starts_with("unexpected status 400: ")) << bare.error().message();
}

}  // namespace
}  // namespace malvoss::cli
