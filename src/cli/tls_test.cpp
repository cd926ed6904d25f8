// A server address that names "https://" is used as the base: the bearer token then travels
// over TLS. nginx on loopback with a certificate from a CA of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "platform/process/process.hpp"
#include "testing/nginx_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cli {
namespace {

using platform::Context;

struct Certs {
  malvoss::testing::TempDir dir;
  std::string ca, cert, key;
};

Certs make_certs() {
  auto dir = malvoss::testing::TempDir::create("cli_tls");
  EXPECT_TRUE(dir) << dir.error().message();
  ::chmod(dir->path().c_str(), 0755);
  const std::string d = dir->path().string();
  auto run = [](std::vector<std::string> args) {
    auto p = platform::Process::start(Context::background(), {.program = "openssl", .args = std::move(args)});
    ASSERT_TRUE(p) << "openssl is needed for this test: " << p.error().message();
    ASSERT_TRUE(p->wait());
  };
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key",
       "-out", d + "/ca.pem", "-days", "1", "-subj", "/CN=malvoss cli test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/leaf.key", "-out",
       d + "/leaf.csr", "-subj", "/CN=127.0.0.1"});
  std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  run({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-set_serial", "2",
       "-days", "1", "-extfile", d + "/ext.cnf", "-out", d + "/leaf.pem"});
  for (const char* f : {"/leaf.key", "/leaf.pem"}) ::chmod((d + f).c_str(), 0644);
  return Certs{std::move(*dir), d + "/ca.pem", d + "/leaf.pem", d + "/leaf.key"};
}

TEST(ClientTlsIntegration, HttpsAddressIsUsedAsTheBase) {
  auto certs = make_certs();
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
