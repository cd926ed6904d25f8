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

// The error code is checked along with the status, so a 404 with a different code does not count
// as passing.
bool passed(const api::testing::HttpReply& r) { return r.status == 404 && r.code() == "not_found"; }

// Sends requests without credentials to a server with the local administrator enabled, and checks
// which of them still count as local. The refused rows are all GETs: a POST with a foreign Origin
// would stop at the cross-origin check with 403 and never reach the locality rule.
TEST(MiddlewareIntegration, LocalAdministratorNeedsALocalNonCrossSiteRequest) {
  ApiTestServer srv(ApiTestServerOptions{.local_admin = true});
  // With one account present the first-run rule no longer applies, so the rows that pass do so
  // through the `local_admin` option alone.
  auto user = srv.create_account("user@example.com");
  const std::string origin = srv.base_url();
  struct Row {
    std::string name;
    std::string method;
    std::string content_type;
    platform::http::Headers headers;
    TestClient client;
    int want;  // 0: passed to the router
  };
  auto anyone = srv.client();
  Row rows[] = {
      {"local GET", "GET", "", {}, anyone, 0},
      {"same-origin GET", "GET", "", {{"Origin", origin}}, anyone, 0},
      {"rebinding host", "GET", "", {{"Host", "rebind.test"}}, anyone, 401},
      {"foreign origin", "GET", "", {{"Origin", "http://evil.test"}}, anyone, 401},
      {"forwarded", "GET", "", {{"X-Forwarded-For", "203.0.113.9"}}, anyone, 401},
      {"JSON POST", "POST", "application/json", {}, anyone, 0},
      {"JSON PUT with charset", "PUT", "Application/JSON; charset=utf-8", {}, anyone, 0},
      {"text/plain POST with X-Requested-With", "POST", "text/plain", {{"X-Requested-With", "XMLHttpRequest"}},
       anyone, 0},
      {"body-less PATCH with X-Requested-With", "PATCH", "", {{"X-Requested-With", "fetch"}}, anyone, 0},
      {"JSON POST from the page's own origin", "POST", "application/json", {{"Origin", origin}}, anyone, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A row without a content type is sent without a body, which is what the body-less PATCH row
    // relies on.
    std::string body = r.content_type.empty() ? "" : "{}";
    auto res = r.client.request(r.method, kProbe, body, r.content_type, r.headers);
    if (r.want == 0) {
      EXPECT_TRUE(passed(res)) << res.status << " " << res.body;
    } else {
      EXPECT_EQ(res.status, 401);
      // Compares the whole body, so the field order and the closing newline are part of what is
      // checked.
      EXPECT_EQ(res.body, "{\"code\":\"unauthorized\",\"message\":\"unauthorized\"}\n");
    }
  }
}

// A page cannot change state with whatever credential the browser holds: neither a cookie (a
// page on another port of the same host is same-site, so SameSite=Strict sends it) nor the local
// rule. Bearer clients follow the same rule.
TEST(MiddlewareIntegration, StateChangesNeedJsonOrTheHeaderAndTheirOwnOrigin) {
  // The local administrator is on, so the credential-less rows would be let in if the cross-origin
  // check did not stop them first. That is why they expect 403 and not 401.
  ApiTestServer srv(ApiTestServerOptions{.local_admin = true});
  auto user = srv.create_account("user@example.com");
  const std::string origin = srv.base_url();
  // Same host as a loopback server but a different port, which is enough to make it another
  // origin.
  const std::string other_port = "http://127.0.0.1:1";
  auto anyone = srv.client();
  auto cookie = srv.sign_in(user);
  auto bearer = srv.bearer(user);
  struct Row {
    std::string name;
    std::string method;
    std::string path;
    std::string content_type;
    platform::http::Headers headers;
    // A pointer, so the rows share the three clients above instead of each holding a copy.
    TestClient* client;
    bool pass;
  };
  // The first four rows lack both headers, and the next two show that a cookie or a Bearer token
  // does not make up for that. Rows with a foreign or "null" Origin are refused although they
  // carry JSON or X-Requested-With. The login rows show that an open path is not exempt. Passing
  // rows use the probe path because `passed` expects the router's 404, and the last one passes
  // because a GET is not checked for origin.
  Row rows[] = {
      {"local text/plain POST", "POST", std::string(kProbe), "text/plain", {}, &anyone, false},
      {"local form POST", "POST", std::string(kProbe), "application/x-www-form-urlencoded", {}, &anyone, false},
      {"local body-less POST", "POST", std::string(kProbe), "", {}, &anyone, false},
      {"local body-less DELETE", "DELETE", std::string(kProbe), "", {}, &anyone, false},
      {"text/plain POST with the session cookie", "POST", "/api/devices", "text/plain", {}, &cookie, false},
      {"text/plain POST as a Bearer user", "POST", std::string(kProbe), "text/plain", {}, &bearer, false},
      {"JSON POST with the cookie from another port", "POST", "/api/devices", "application/json",
       {{"Origin", other_port}}, &cookie, false},
      {"X-Requested-With from another site", "DELETE", std::string(kProbe), "",
       {{"X-Requested-With", "x"}, {"Origin", "http://evil.test"}}, &cookie, false},
      {"an opaque origin", "POST", std::string(kProbe), "application/json", {{"Origin", "null"}}, &cookie, false},
      {"a text/plain login", "POST", "/api/auth/login", "text/plain", {}, &anyone, false},
      {"a login from another port", "POST", "/api/auth/login", "application/json", {{"Origin", other_port}},
       &anyone, false},
      {"JSON POST with the cookie from its own origin", "POST", std::string(kProbe), "application/json",
       {{"Origin", origin}}, &cookie, true},
      {"JSON POST as a Bearer user", "POST", std::string(kProbe), "application/json", {}, &bearer, true},
      {"GET from another port", "GET", std::string(kProbe), "", {{"Origin", other_port}}, &cookie, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The marker in this body is searched for after the loop, to see whether a refused POST to
    // "/api/devices" left anything behind.
    std::string body = r.content_type.empty() ? "" : R"({"token":"ExponentPushToken[x]","platform":"ios"})";
    auto res = r.client->request(r.method, r.path, body, r.content_type, r.headers);
    if (r.pass) {
      EXPECT_TRUE(passed(res)) << res.status << " " << res.body;
    } else {
      EXPECT_EQ(res.status, 403) << res.body;
      EXPECT_EQ(res.code(), "forbidden");
    }
  }
  // A 403 alone would not prove that the handler never ran, so the list is read back with the same
  // cookie client the device rows used.
  auto devices = cookie.get("/api/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  EXPECT_EQ(devices.body.find("ExponentPushToken"), std::string::npos) << devices.body;
}

// Uses two servers: one with an account, where protected paths must answer 401 to an anonymous
// client, and one without, where the first-run rule decides.
TEST(MiddlewareIntegration, OpenPathsAndFirstRunRule) {
  ApiTestServer srv;  // local administrator off
  auto anyone = srv.client();
  struct Row {
    std::string path;
    bool open;
  };
  // The near misses matter most: "/api" is open because it lacks the trailing slash of "/api/",
  // while a trailing slash or capitals after "/api/" turn the login path into a protected one.
  const Row paths[] = {
      {"/healthz", true},          {"/", true},           {"/malvoss/", true},
      {"/api", true},              {"/api/auth/methods", true}, {"/api/auth/login/", false},
      {"/api/AUTH/LOGIN", false},  {"/api/me", false},    {"/api/probe", false},
  };
  // Without this account the anonymous client would count as the first-run administrator, and the
  // protected paths would not answer 401.
  srv.create_account("first@example.com");
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    auto res = anyone.get(p.path);
    // Open paths may answer with different statuses, so the check is only whether the answer is
    // 401.
    EXPECT_EQ(res.status == 401, !p.open) << res.status;
  }

  ApiTestServer empty;  // no account yet: local requests act as the administrator
  struct FirstRun {
    std::string name;
    platform::http::Headers headers;
    bool pass;
  };
  // A forwarding header or a foreign Host makes the request non-local, so the first-run rule does
  // not apply even though no account exists.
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
  // The refusal comes before any principal is looked up, so being the first-run administrator does
  // not help.
  EXPECT_EQ(c.request("POST", kProbe, "x", "text/plain").status, 403) << "cross-site form on first run";
  empty.create_account("now@example.com");
  // The same client passed a moment ago. Users are counted again for each request that needs the
  // rule, so the first account ends it at once, without a restart.
  EXPECT_EQ(c.get(kProbe).status, 401);
}

// Checks that the cookie is sent back with its token unchanged and a full lifetime, and only to
// callers who presented it.
TEST(MiddlewareIntegration, RefreshesTheSessionCookieOfCookieUsers) {
  ApiTestServer srv;
  auto u = srv.create_account("u@example.com");
  // Max-Age is in seconds: 2592000 is 30 days of 86400.
  const std::string want = "tovrin_session=" + u.session_token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict";
  struct Row {
    std::string name;
    TestClient client;
    platform::http::Headers headers;
    std::string set_cookie;
  };
  // Carries the session cookie and the enrollment token together. The refresh happens only for a
  // principal of kind "user", so the expected cookie shows which of the two won.
  auto both = srv.sign_in(u);
  both.set_bearer(std::string(api::testing::kTestEnrollmentToken));
  // Behind the proxy, the first entry of the list, "HTTPS" in capitals, is enough to add Secure.
  // The Bearer session belongs to the same user but sends no cookie, so no Set-Cookie is expected.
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
  // The client presents the token whose session was just deleted. The 401 also shows that the
  // account still counts, since with no users left this local request would pass as the first-run
  // administrator.
  EXPECT_EQ(srv.sign_in(u).get(kProbe).status, 401) << "a session that ended";
}

}  // namespace
}  // namespace malvoss::controlplane
