// The authentication middleware on the real server: open and protected paths, the first-run
// rule, the local administrator's limits, and the session cookie's refresh.
#include "controlplane/middleware.hpp"

#include <gtest/gtest.h>

#include <string>

#include "controlplane/api/api_test_support.hpp"

namespace malvoss::controlplane {
namespace {

using api::testing::ApiTestServer;
using api::testing::ApiTestServerOptions;
using api::testing::TestClient;
using platform::Context;

// A path that no route serves: past the middleware it gets the console's JSON 404.
constexpr std::string_view kProbe = "/api/probe";

bool passed(const api::testing::HttpReply& r) { return r.status == 404 && r.code() == "not_found"; }

TEST(MiddlewareIntegration, LocalAdministratorNeedsALocalNonCrossSiteRequest) {
  ApiTestServer srv(ApiTestServerOptions{.local_admin = true});
  auto user = srv.create_account("user@example.com");
  const std::string origin = srv.base_url();
  struct Row {
    std::string name;
    std::string method;
    std::string content_type;
    platform::http::Headers headers;
    TestClient client;
    bool pass;
  };
  auto anyone = srv.client();
  Row rows[] = {
      {"local GET", "GET", "", {}, anyone, true},
      {"same-origin GET", "GET", "", {{"Origin", origin}}, anyone, true},
      {"rebinding host", "GET", "", {{"Host", "rebind.test"}}, anyone, false},
      {"foreign origin", "GET", "", {{"Origin", "http://evil.test"}}, anyone, false},
      {"forwarded", "GET", "", {{"X-Forwarded-For", "203.0.113.9"}}, anyone, false},
      {"text/plain POST", "POST", "text/plain", {}, anyone, false},
      {"form POST", "POST", "application/x-www-form-urlencoded", {}, anyone, false},
      {"body-less POST", "POST", "", {}, anyone, false},
      {"body-less DELETE", "DELETE", "", {}, anyone, false},
      {"JSON POST", "POST", "application/json", {}, anyone, true},
      {"JSON PUT with charset", "PUT", "Application/JSON; charset=utf-8", {}, anyone, true},
      {"text/plain POST with X-Requested-With", "POST", "text/plain", {{"X-Requested-With", "XMLHttpRequest"}},
       anyone, true},
      {"body-less PATCH with X-Requested-With", "PATCH", "", {{"X-Requested-With", "fetch"}}, anyone, true},
      {"text/plain POST as Bearer user", "POST", "text/plain", {}, srv.bearer(user), true},
      {"text/plain POST with session cookie", "POST", "text/plain", {}, srv.sign_in(user), true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string body = r.content_type.empty() ? "" : "{}";
    auto res = r.client.request(r.method, kProbe, body, r.content_type, r.headers);
    if (r.pass) {
      EXPECT_TRUE(passed(res)) << res.status << " " << res.body;
    } else {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, "{\"code\":\"unauthorized\",\"message\":\"unauthorized\"}\n");
    }
  }
}

TEST(MiddlewareIntegration, OpenPathsAndFirstRunRule) {
  ApiTestServer srv;  // local administrator off
  auto anyone = srv.client();
  struct Row {
    std::string path;
    bool open;
  };
  const Row paths[] = {
      {"/healthz", true},          {"/", true},           {"/malvoss/", true},
      {"/api", true},              {"/api/auth/methods", true}, {"/api/auth/login/", false},
      {"/api/AUTH/LOGIN", false},  {"/api/me", false},    {"/api/probe", false},
  };
  srv.create_account("first@example.com");
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    auto res = anyone.get(p.path);
    EXPECT_EQ(res.status == 401, !p.open) << res.status;
  }

  ApiTestServer empty;  // no account yet: local requests act as the administrator
  struct FirstRun {
    std::string name;
    platform::http::Headers headers;
    bool pass;
  };
  const FirstRun rows[] = {
      {"local", {}, true},
      {"forwarded", {{"X-Real-IP", "203.0.113.9"}}, false},
      {"rebinding host", {{"Host", "rebind.test"}}, false},
  };
  auto c = empty.client();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = c.request("GET", kProbe, {}, "", r.headers);
    EXPECT_EQ(passed(res), r.pass) << res.status;
  }
  EXPECT_EQ(c.request("POST", kProbe, "x", "text/plain").status, 401) << "cross-site form on first run";
  empty.create_account("now@example.com");
  EXPECT_EQ(c.get(kProbe).status, 401);
}

TEST(MiddlewareIntegration, RefreshesTheSessionCookieOfCookieUsers) {
  ApiTestServer srv;
  auto u = srv.create_account("u@example.com");
  const std::string want = "tovrin_session=" + u.session_token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict";
  struct Row {
    std::string name;
    TestClient client;
    platform::http::Headers headers;
    std::string set_cookie;
  };
  auto both = srv.sign_in(u);
  both.set_bearer(std::string(api::testing::kTestEnrollmentToken));
  Row rows[] = {
      {"cookie", srv.sign_in(u), {}, want},
      {"cookie behind TLS proxy", srv.sign_in(u), {{"X-Forwarded-Proto", "HTTPS, http"}},
       "tovrin_session=" + u.session_token + "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict"},
      {"cookie and enrollment token resolve as the cookie's user", both, {}, want},
      {"Bearer session", srv.bearer(u), {}, ""},
      {"enrollment token", srv.admin_token(), {}, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client.request("GET", kProbe, {}, "", r.headers);
    EXPECT_TRUE(passed(res)) << res.status;
    EXPECT_EQ(res.header("Set-Cookie"), r.set_cookie);
  }
  ASSERT_TRUE(srv.store().delete_user_sessions(Context::background(), u.id));
  EXPECT_EQ(srv.sign_in(u).get(kProbe).status, 401) << "a session that ended";
}

}  // namespace
}  // namespace malvoss::controlplane
