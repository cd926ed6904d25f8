/*
 * Tests who a request acts for, mostly through real HTTP: the fixture creates accounts and
 * sessions in a store, starts a server on a free loopback port, and its handler answers with the
 * resolved principal as text. Tests swap the resolver with use() and send requests with get() or
 * with curl. Since each connection comes from loopback, a test that wants a remote client adds a
 * forwarding header or turns the local rule off. Renewal and the case without a store call the
 * resolver directly with hand-made RequestFacts. The plain tests at the end need neither server
 * nor store.
 */
#include "controlplane/authn/principal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "controlplane/authn/token.hpp"
#include "controlplane/store/test_support.hpp"
#include "platform/async/async.hpp"
#include "platform/http/http_client.hpp"
#include "platform/process/process.hpp"

namespace malvoss::controlplane::authn {
namespace {

using namespace std::chrono_literals;
using store::test::Flavour;
using store::test::kT0;
namespace httpd = platform::httpd;

const std::string kEnrollment = "enrollment-token-0123456789";

// Flattens a result to "kind|user_id|role|session_id", "none" or "error: ...", so one string
// comparison covers every field. The local administrator reads "user|<id>|admin|", with nothing
// after the last bar because no session is involved.
std::string show(const platform::Result<std::optional<Principal>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  return (*r)->kind + "|" + (*r)->user_id + "|" + (*r)->role + "|" + (*r)->session_id;
}

// Accounts and sessions, then a platform HTTP server whose handler resolves each request with
// the resolver of the moment.
class PrincipalIntegration : public store::test::StoreTest {
 protected:
  // The base class must set up first, as the accounts and sessions below go into its store. The
  // server comes last, once its data exists.
  void SetUp() override {
    StoreTest::SetUp();
    admin_ = make_user("admin@x", "admin", "active");
    clock_.advance(1s);
    user_ = make_user("user@x", "user", "active");
    inactive_ = make_user("gone@x", "user", "disabled");
    auto t = new_token();
    ASSERT_TRUE(t);
    // The client needs the raw token, while the store is given only its hash.
    user_token_ = t->raw;
    user_session_ = store_->create_session(ctx_, user_.id, t->hash, "ua", 720h)->id;
    auto ti = new_token();
    inactive_token_ = ti->raw;
    // The disabled account gets a session like the other one, so its refusal must come from the
    // account's status.
    ASSERT_TRUE(store_->create_session(ctx_, inactive_.id, ti->hash, "ua", 720h));

    // The handler runs on the blocking pool because resolving makes store calls.
    server_ = std::make_unique<httpd::Server>(runtime_, httpd::blocking(pool_, [this](httpd::Request& req,
                                                                                        httpd::Response& res) {
      std::shared_ptr<Resolver> r;
      {
        std::lock_guard lk(mu_);
        // The copy keeps this resolver alive for the whole request even if use() replaces it
        // meanwhile; the lock covers only the pointer.
        r = resolver_;
      }
      // Every call opens a new session for user_ and returns its id, which lets a test compare it
      // with what /whoami reports later.
      if (req.path() == "/login") {
        auto t = new_token();
        auto s = store_->create_session(req.context(), user_.id, t->hash, "curl", 720h);
        set_session_cookie(res, req, t->raw, 720h);
        res.write(s->id);
        return;
      }
      if (req.path() == "/cookie") {
        // The ms parameter is required, since stoll throws on an empty text. With clear=1 the
        // response carries two Set-Cookie lines, the set one first.
        set_session_cookie(res, req, "tok", std::chrono::milliseconds(std::stoll(req.query_value("ms"))));
        if (req.query_value("clear") == "1") clear_session_cookie(res);
        return;
      }
      res.write(show(r->resolve(req)));
    }));
    // Port 0 lets the system choose a free port, so the address is known only after listen.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
    addr_ = server_->address();
    // This has to follow the address, which becomes the resolver's listen address, and precede the
    // first request, since the handler dereferences resolver_.
    use(true);
  }
  void TearDown() override {
    // The server goes first because its handler uses the store that the base class tears down.
    server_.reset();
    StoreTest::TearDown();
  }

  store::User make_user(std::string email, std::string role, std::string status) {
    store::User u;
    u.email = std::move(email);
    u.role = std::move(role);
    u.status = std::move(status);
    auto r = store_->create_user(ctx_, u);
    EXPECT_TRUE(r);
    // On failure the test goes on with a blank user, as a function with a return value cannot use
    // ASSERT.
    return r ? *r : store::User{};
  }

  // Installs a new resolver for the requests that follow. Only the pointer swap is under the lock,
  // and requests already running finish with the old one.
  void use(bool local_admin, std::string token = kEnrollment) {
    Resolver::Options o;
    o.store = store_;
    o.enrollment_token = std::move(token);
    o.local_admin = local_admin;
    o.session_ttl = 720h;
    o.listen_addr = addr_;
    std::lock_guard lk(mu_);
    resolver_ = std::make_shared<Resolver>(std::move(o));
  }

  // Sends a real request to the server. The cases below rely on a Host given here being the one
  // that the server sees.
  platform::http::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    platform::http::Request req;
    req.url = "http://" + addr_ + path;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    auto res = client_.send(ctx_, req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : platform::http::Response{};
  }

  // Members are destroyed in reverse order, so the server would go before the runtime and pool it
  // runs on.
  platform::IoRuntime runtime_{2};
  platform::BlockingPool pool_{2};
  platform::http::Client client_;
  std::unique_ptr<httpd::Server> server_;
  std::string addr_;
  std::mutex mu_;
  std::shared_ptr<Resolver> resolver_;
  store::User admin_, user_, inactive_;
  std::string user_token_, user_session_, inactive_token_;
};

TEST_P(PrincipalIntegration, RequestsServedByThePlatformServer) {
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  // The expected texts follow show(): an account found by the local rule ends with an empty
  // session id, one found by its token with the id of that session.
  const std::string as_admin = "user|" + admin_.id + "|admin|";
  const std::string as_user = "user|" + user_.id + "|user|" + user_session_;
  const std::string cookie = "tovrin_session=" + user_token_;
  // This header makes a loopback connection count as remote. Without it the local rule would
  // answer first and the cookie and Bearer cases would all see the administrator.
  const std::vector<std::pair<std::string, std::string>> away = {{"X-Forwarded-For", "203.0.113.9"}};
  auto plus = [&](std::vector<std::pair<std::string, std::string>> h) {
    h.insert(h.begin(), away.begin(), away.end());
    return h;
  };
  // The first cases carry no credentials, so losing local status shows as "none". The later ones
  // are remote and test the order: a valid cookie beats the enrollment token, while a stale cookie
  // lets the Bearer token decide. "Origin over https" fails on the scheme alone, as the server
  // speaks plain HTTP and no X-Forwarded-Proto is sent.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"loopback, own Host", {}, as_admin},
      {"Host localhost, another port", {{"Host", "LocalHost:1234"}}, as_admin},
      {"Host [::1]", {{"Host", "[::1]"}}, as_admin},
      {"Host 127.9.0.1", {{"Host", "127.9.0.1:8787"}}, as_admin},
      {"same origin", {{"Origin", "http://" + addr_}}, as_admin},
      {"same origin by name", {{"Host", "localhost:" + port}, {"Origin", "http://LOCALHOST:" + port}}, as_admin},
      {"foreign Host", {{"Host", "evil.example:8787"}}, "none"},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, "none"},
      {"Origin of another port", {{"Origin", "http://127.0.0.1:1"}}, "none"},
      {"Origin over https", {{"Origin", "https://" + addr_}}, "none"},
      {"Origin null", {{"Origin", "null"}}, "none"},
      {"X-Forwarded-For", away, "none"},
      {"X-Real-IP", {{"X-Real-IP", "10.0.0.1"}}, "none"},
      {"Forwarded", {{"Forwarded", "for=10.0.0.1"}}, "none"},
      {"cookie", plus({{"Cookie", cookie}}), as_user},
      {"cookie among others", plus({{"Cookie", "a=b; " + cookie + "; c=d"}}), as_user},
      {"stale cookie, Bearer session", plus({{"Cookie", "tovrin_session=stale"}, {"Authorization", "Bearer " + user_token_}}),
       as_user},
      {"cookie wins over Bearer", plus({{"Cookie", cookie}, {"Authorization", "Bearer " + kEnrollment}}), as_user},
      {"Bearer enrollment token", plus({{"Authorization", "Bearer " + kEnrollment}}), "admin_token|||"},
      {"lower-case scheme", plus({{"Authorization", "bearer  " + kEnrollment + " "}}), "admin_token|||"},
      {"Basic", plus({{"Authorization", "Basic " + kEnrollment}}), "none"},
      {"Bearer and spaces", plus({{"Authorization", "Bearer    "}}), "none"},
      {"wrong Bearer", plus({{"Authorization", "Bearer " + kEnrollment + "x"}}), "none"},
      {"inactive account", plus({{"Cookie", "tovrin_session=" + inactive_token_}}), "none"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(get("/whoami", tc.headers).body, tc.want);
  }

  // LocalAdmin off: loopback alone is nobody.
  use(false);
  EXPECT_EQ(get("/whoami", {}).body, "none");
  // No forwarding header is needed here: with the local rule off, the cookie is read even from
  // loopback.
  EXPECT_EQ(get("/whoami", {{"Cookie", cookie}}).body, as_user);
  // No enrollment token: no Bearer matches it.
  use(false, "");
  // The value "x" then goes to the session lookup, finds nothing and gives "none", not an error.
  EXPECT_EQ(get("/whoami", {{"Authorization", "Bearer x"}}).body, "none");
}

TEST_P(PrincipalIntegration, LocalWithoutAnAdministratorAccount) {
  // Disabling the account directly in the table leaves no active administrator, so the local rule
  // falls back to the "local" principal.
  ASSERT_TRUE(store_->db().exec(ctx_, "UPDATE users SET status = ? WHERE role = ?", {"disabled", "admin"}));
  EXPECT_EQ(get("/whoami", {}).body, "local|||");
  // With no store at all the local rule still answers, as it needs none.
  Resolver no_store(Resolver::Options{.local_admin = true, .listen_addr = addr_});
  RequestFacts f{"127.0.0.1:5000", addr_, {}, false};
  EXPECT_EQ(show(no_store.resolve(ctx_, f)), "local|||");
  // The empty X-Forwarded-For still ends local status by being present. The cookie then needs a
  // session lookup, which without a store is an error and not "none".
  f.headers = {{"Cookie", "tovrin_session=x"}, {"X-Forwarded-For", ""}};
  EXPECT_EQ(show(no_store.resolve(ctx_, f)), "error: 校验会话: 未配置存储");
}

// Calls the resolver directly on the test clock, so the times can be compared exactly. The
// lifetime of 720 hours makes the renewal interval one hour, the smaller of that and half the
// lifetime.
TEST_P(PrincipalIntegration, RenewalAtAnHour) {
  Resolver r(Resolver::Options{.store = store_, .local_admin = false, .session_ttl = 720h, .clock = &clock_});
  // The peer and Host are not loopback and the local rule is off, so only the Bearer session token
  // can identify this request.
  RequestFacts f{"203.0.113.9:5000", "cp.example", {{"Authorization", "Bearer " + user_token_}}, false};
  const auto created = *store_->session_by_token_hash(ctx_, hash_token(user_token_));
  // At 59 minutes the interval has not passed, so the request succeeds but neither time in the
  // store may move.
  clock_.set(created->last_seen_at + 59min);
  // rfind with position 0 looks only at the start of the text, so this is a prefix check.
  ASSERT_EQ(show(r.resolve(ctx_, f)).rfind("user|", 0), 0u);
  auto after59 = *store_->session_by_token_hash(ctx_, hash_token(user_token_));
  EXPECT_EQ(after59->last_seen_at, created->last_seen_at);
  EXPECT_EQ(after59->expires_at, created->expires_at);
  // The step is counted from the recorded last use, which the request at 59 minutes left alone. At
  // 61 minutes the session is written.
  clock_.set(created->last_seen_at + 61min);
  ASSERT_EQ(show(r.resolve(ctx_, f)).rfind("user|", 0), 0u);
  auto after61 = *store_->session_by_token_hash(ctx_, hash_token(user_token_));
  EXPECT_EQ(after61->last_seen_at, clock_.now());
  // The new expiry counts from now, not from the old expiry, so an active session keeps moving
  // ahead by the full lifetime.
  EXPECT_EQ(after61->expires_at, clock_.now() + 720h);
}

TEST_P(PrincipalIntegration, SessionCookieBytes) {
  // Pins the exact header text. 1900 ms is cut to Max-Age=1, while 0 and 500 ms leave Max-Age out.
  // 2592000000 ms is 30 days, or 2592000 seconds. Only the first X-Forwarded-Proto value decides
  // Secure, so "HTTPS, http" sets it and "http, https" does not.
  const struct {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> want;
  } cases[] = {
      {"ms=1900", {}, {"tovrin_session=tok; Path=/; Max-Age=1; HttpOnly; SameSite=Strict"}},
      {"ms=0", {}, {"tovrin_session=tok; Path=/; HttpOnly; SameSite=Strict"}},
      {"ms=500", {}, {"tovrin_session=tok; Path=/; HttpOnly; SameSite=Strict"}},
      {"ms=2592000000",
       {{"X-Forwarded-Proto", "HTTPS, http"}},
       {"tovrin_session=tok; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict"}},
      {"ms=1000", {{"X-Forwarded-Proto", "http, https"}}, {"tovrin_session=tok; Path=/; Max-Age=1; HttpOnly; SameSite=Strict"}},
      {"ms=0&clear=1",
       {},
       {"tovrin_session=tok; Path=/; HttpOnly; SameSite=Strict", "tovrin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = get("/cookie?" + tc.query, tc.headers);
    std::vector<std::string> got;
    for (auto v : res.headers.values("Set-Cookie")) got.emplace_back(v);
    // The vectors are compared in order, so in the clear case the expiring cookie must come after
    // the one just set.
    EXPECT_EQ(got, tc.want);
  }
}

TEST_P(PrincipalIntegration, CurlWithACookieJar) {
  // curl connects from loopback, so with the local rule on it would be the administrator before
  // any login.
  use(false);
  auto dir = testing::TempDir::create("curljar");
  ASSERT_TRUE(dir);
  const std::string jar = (dir->path() / "jar.txt").string();
  auto curl = [&](std::vector<std::string> args) {
    std::string out;
    platform::ProcessOptions o;
    o.program = "curl";
    // The noproxy setting keeps a proxy from the environment out of the way. The quiet flags drop
    // the progress meter but still print errors, which go to the test's own stderr.
    o.args = {"-sS", "--noproxy", "*"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // The callback writes to a local variable by reference, so the process has to be waited for
    // before the lambda returns.
    o.out = platform::Redirect::capture([&out](std::string_view c) { out += c; });
    o.err = platform::Redirect::inherit();
    auto p = platform::Process::start(ctx_, std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    if (p) {
      EXPECT_TRUE(p->wait());
    }
    return out;
  };
  EXPECT_EQ(curl({"http://" + addr_ + "/whoami"}), "none");
  const std::string session = curl({"-c", jar, "-X", "POST", "http://" + addr_ + "/login"});
  // The body should be just the session id; the length check stops the test early if an error text
  // came back instead.
  ASSERT_EQ(session.size(), 36u) << session;
  // curl has parsed and stored the cookie on its own, so this shows that the Set-Cookie line works
  // for a real client and leads back to the same session.
  EXPECT_EQ(curl({"-b", jar, "http://" + addr_ + "/whoami"}), "user|" + user_.id + "|user|" + session);
}

// The TEST_P cases run only through this line, here with the file flavour of the store alone.
INSTANTIATE_TEST_SUITE_P(Flavours, PrincipalIntegration, ::testing::Values(Flavour::file), store::test::flavour_name);

// Checks the rule as a pure function, which allows peers that a test connection cannot have, such
// as a LAN address or an unreadable one. The listen address is deliberately not loopback, so a
// Host equal to it passes only through the exact comparison.
TEST(Principal, LocalRuleOnRequestFacts) {
  const std::string listen = "192.168.1.5:8787";
  // The mapped IPv6 peer counts as loopback, and a peer that does not split into host and port is
  // refused. In "default port" the Host has no port and the Origin names 80, which are equal over
  // plain HTTP.
  const struct {
    const char* name;
    RequestFacts f;
    bool local;
  } cases[] = {
      {"loopback", {"127.0.0.1:5000", "127.0.0.1:8787", {}, false}, true},
      {"ipv6 loopback", {"[::1]:5000", "[::1]:8787", {}, false}, true},
      {"mapped loopback peer", {"[::ffff:127.0.0.1]:5000", "localhost", {}, false}, true},
      {"LAN peer", {"192.168.1.9:5000", "127.0.0.1:8787", {}, false}, false},
      {"bad peer", {"nonsense", "127.0.0.1:8787", {}, false}, false},
      {"listen address as Host", {"127.0.0.1:5000", "192.168.1.5:8787", {}, false}, true},
      {"other LAN Host", {"127.0.0.1:5000", "192.168.1.6:8787", {}, false}, false},
      {"no Host", {"127.0.0.1:5000", "", {}, false}, false},
      {"empty X-Forwarded-For", {"127.0.0.1:5000", "localhost", {{"x-forwarded-for", ""}}, false}, false},
      {"rebinding name", {"127.0.0.1:5000", "attacker.example", {}, false}, false},
      {"same origin", {"127.0.0.1:5000", "localhost:8787", {{"Origin", "http://localhost:8787"}}, false}, true},
      {"default port", {"127.0.0.1:5000", "localhost", {{"Origin", "http://localhost:80"}}, false}, true},
      {"origin with path", {"127.0.0.1:5000", "localhost", {{"Origin", "http://localhost/x"}}, false}, false},
      {"cross-site", {"127.0.0.1:5000", "localhost:8787", {{"Origin", "http://evil.example:8787"}}, false}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(is_local_request(tc.f, listen), tc.local);
  }
  // The value is cut at the comma, then trimmed and compared without regard to case, so " HTTPS "
  // passes.
  EXPECT_TRUE(secure_request(RequestFacts{"", "", {{"X-Forwarded-Proto", " HTTPS , http"}}, false}));
  EXPECT_FALSE(secure_request(RequestFacts{"", "", {{"X-Forwarded-Proto", "http"}}, false}));
  // TLS alone is enough, with no header present.
  EXPECT_TRUE(secure_request(RequestFacts{"", "", {}, true}));
}

TEST(Principal, AdminAndContext) {
  EXPECT_TRUE((Principal{"local", "", "", ""}).is_admin());
  EXPECT_TRUE((Principal{"admin_token", "", "", ""}).is_admin());
  // For an account the role decides: the same kind is an administrator with role "admin" and not
  // with "user".
  EXPECT_TRUE((Principal{"user", "u", "admin", ""}).is_admin());
  EXPECT_FALSE((Principal{"user", "u", "user", ""}).is_admin());
  EXPECT_FALSE(principal_from(platform::Context::background()));
  auto ctx = with_principal(platform::Context::background(), Principal{"user", "u", "user", "s"});
  // The principal must come back with all four fields equal, as the comparison covers each of
  // them.
  EXPECT_EQ(principal_from(ctx), (Principal{"user", "u", "user", "s"}));
  // A name made only of spaces counts as blank and gives the default.
  EXPECT_EQ(Resolver(Resolver::Options{.cookie_name = "  "}).session_cookie_name(), "tovrin_session");
}

}  // namespace
}  // namespace malvoss::controlplane::authn
