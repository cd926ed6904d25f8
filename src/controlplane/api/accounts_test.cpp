// Account endpoints through the real server: registration, login, the session cookie, password
// change, logout and the caller's identity; the login and registration limiters on a manual
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controlplane/api/api.hpp"
#include "controlplane/api/api_test_support.hpp"
#include "controlplane/authn/password.hpp"
#include "controlplane/authn/token.hpp"

namespace malvoss::controlplane::api {
namespace {

using testing::ApiTestServer;
using testing::ApiTestServerOptions;
using testing::HttpReply;
using testing::TestClient;

// A stand-in for Argon2 that costs nothing, so limiter tables can hash freely. It counts its
// calls, which shows that a login for an unknown e-mail still derives a key.
std::atomic<int> g_derives{0};
// Ignores the Argon2 parameters and returns the same key for the same salt and password, which
// lets a stored hash verify again at login.
platform::Result<std::string> cheap_derive(std::string_view password, std::string_view salt, authn::Argon2Params,
                                           std::size_t key_len) {
  // Atomic because keys are derived on the server's hashing threads while the test thread reads
  // the count.
  ++g_derives;
  return authn::hash_token(std::string(salt) + std::string(password)).substr(0, key_len);
}

// Keeps every Set-Cookie header as its own entry, in order, so comparing with a one-element vector
// also fails on an extra cookie.
std::vector<std::string> set_cookies(const HttpReply& r) {
  std::vector<std::string> out;
  for (auto v : r.headers.values("Set-Cookie")) out.emplace_back(v);
  return out;
}

// Nothing is escaped: a quote or backslash in either argument would break the JSON body, so
// callers pass plain text.
std::string creds(std::string_view email, std::string_view password) {
  return R"({"email":")" + std::string(email) + R"(","password":")" + std::string(password) + R"("})";
}

// Each test calls `start` first, because `srv_` is null until then and both `add_account` and the
// clients go through it.
class AccountsIntegration : public ::testing::Test {
 protected:
  // With `cheap`, the hasher and the dummy hash are swapped together before the first request. The
  // ASSERT inside leaves only this function, not the calling test.
  void start(ApiTestServerOptions o = {}, bool cheap = true) {
    // Replaces any clock given in the options, so limiter windows move only when a test advances
    // `clock_`.
    o.clock = &clock_;
    srv_ = std::make_unique<ApiTestServer>(std::move(o));
    if (cheap) {
      srv_->api().hasher = &cheap_;
      // The dummy must come from the same hasher: a login for an unknown e-mail is verified
      // against it and should cost one cheap derivation like any other.
      auto dummy = cheap_.hash(platform::Context::background(), "nobody knows this");
      ASSERT_TRUE(dummy);
      srv_->api().dummy_hash = *dummy;
    }
  }

  // An account with a password, hashed as the running API hashes.
  std::string add_account(std::string email, std::string password, std::string status = "active") {
    // Goes straight to the store, so it spends nothing of the registration budget and can create a
    // disabled account. The e-mail is passed on as given, without trimming or lower-casing here.
    store::User u;
    u.email = std::move(email);
    u.role = "user";
    u.status = std::move(status);
    auto h = srv_->api().hasher->hash(platform::Context::background(), password);
    EXPECT_TRUE(h);
    u.password_hash = *h;
    auto made = srv_->store().create_user(platform::Context::background(), u);
    EXPECT_TRUE(made) << made.error().message();
    return made->id;
  }

  // Declared before `srv_` on purpose: members are destroyed in reverse order, so the server goes
  // first while the clock and hasher it points to still exist.
  platform::ManualClock clock_;
  authn::PasswordHasher cheap_{authn::kDefaultPasswordBudgetKib, cheap_derive};
  std::unique_ptr<ApiTestServer> srv_;
};

// The whole life of an account with real Argon2 hashes: register, a second login, a password
// change that ends the other session, logout.
TEST_F(AccountsIntegration, SessionsLiveFromRegistrationToLogout) {
  start({}, /*cheap=*/false);
  TestClient a = srv_->client();
  auto methods = a.get("/api/auth/methods");
  EXPECT_EQ(methods.status, 200);
  // Compares the exact bytes, so key order and the trailing newline are part of what is checked.
  EXPECT_EQ(methods.body, "{\"initialized\":false,\"registration_mode\":\"open\"}\n");
  EXPECT_EQ(methods.header("Cache-Control"), "no-store");

  // Outer blanks and capitals in the e-mail are there to show that registration stores the
  // normalized form.
  auto reg = a.post("/api/auth/register", creds(" Alice@Example.COM ", "correct horse"));
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto user = reg.json().at("user");
  EXPECT_EQ(user.at("email"), "alice@example.com");
  EXPECT_EQ(user.at("role"), "user");
  EXPECT_EQ(user.at("status"), "active");
  std::string token(reg.json().at("token").as_string());
  ASSERT_EQ(token.size(), 43u);
  // The cookie carries the same token as the JSON body. Max-Age is in seconds: 30 days of 86400
  // make 2592000.
  EXPECT_EQ(set_cookies(reg),
            std::vector<std::string>{"tovrin_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"});
  EXPECT_EQ(a.get("/api/auth/methods").json().at("initialized"), true);

  auto me = a.get("/api/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.json().at("kind"), "user");
  EXPECT_EQ(me.json().at("user").at("id"), user.at("id"));

  // The e-mail in another case with blanks finds the same account.
  TestClient b = srv_->client();
  ASSERT_EQ(b.post("/api/auth/login", creds("ALICE@example.com ", "correct horse")).status, 200);
  EXPECT_EQ(b.get("/api/me").status, 200);

  auto changed = a.post("/api/auth/password", R"({"current_password":"correct horse","new_password":"battery staple"})");
  EXPECT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(a.get("/api/me").status, 200) << "the session that changed the password stays";
  EXPECT_EQ(b.get("/api/me").status, 401) << "every other session ends";

  // A fresh client holds no cookie, so these answers depend on the password alone.
  TestClient c = srv_->client();
  auto old_pw = c.post("/api/auth/login", creds("alice@example.com", "correct horse"));
  EXPECT_EQ(old_pw.status, 401);
  EXPECT_EQ(old_pw.code(), "invalid_credentials");
  EXPECT_EQ(c.post("/api/auth/login", creds("alice@example.com", "battery staple")).status, 200);

  auto out = a.post("/api/auth/logout", "");
  EXPECT_EQ(out.status, 204);
  auto cleared = set_cookies(out);
  ASSERT_FALSE(cleared.empty());
  EXPECT_EQ(cleared.back(), "tovrin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Replays the token from registration in a new client: logout has to end the session on the
  // server, not just clear the browser's cookie.
  TestClient stale = srv_->client();
  stale.set_cookie("tovrin_session", token);
  EXPECT_EQ(stale.get("/api/me").status, 401);
}

// Accounts are created before the table runs. With none in the store, a loopback caller without a
// cookie would count as the first-run operator, and "me without caller" would answer 200.
TEST_F(AccountsIntegration, AnswersEachFailureWithItsCode) {
  start();
  add_account("bob@example.com", "bob-password");
  add_account("off@example.com", "off-password", "disabled");
  TestClient bob = srv_->client();
  ASSERT_EQ(bob.post("/api/auth/login", creds("bob@example.com", "bob-password")).status, 200);

  enum Who { kNobody, kEnrollmentToken, kBob };
  struct Row {
    std::string name;
    Who who;
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  // The clock stands still, so all rows share one limiter window. New rows must keep failed logins
  // for one e-mail within ten and all logins within thirty, or an expected 401 turns into 429.
  const std::vector<Row> rows = {
      {"login broken json", kNobody, "POST", "/api/auth/login", "{", 400, "invalid_request", "invalid request"},
      {"login empty body", kNobody, "POST", "/api/auth/login", "", 400, "invalid_request", "invalid request"},
      {"login blank email", kNobody, "POST", "/api/auth/login", creds("  ", "x"), 400, "invalid_request",
       "invalid request"},
      {"login empty password", kNobody, "POST", "/api/auth/login", creds("bob@example.com", ""), 401,
       "invalid_credentials", "invalid_credentials"},
      {"login unknown email", kNobody, "POST", "/api/auth/login", creds("who@example.com", "whatever1"), 401,
       "invalid_credentials", "invalid_credentials"},
      {"login wrong password", kNobody, "POST", "/api/auth/login", creds("bob@example.com", "wrong-password"), 401,
       "invalid_credentials", "invalid_credentials"},
      {"login inactive account", kNobody, "POST", "/api/auth/login", creds("off@example.com", "off-password"), 401,
       "invalid_credentials", "invalid_credentials"},
      {"register short password", kNobody, "POST", "/api/auth/register", creds("new@example.com", "1234567"), 400,
       "invalid_request", "invalid request"},
      {"register blank email", kNobody, "POST", "/api/auth/register", creds(" ", "12345678"), 400, "invalid_request",
       "invalid request"},
      {"register taken email", kNobody, "POST", "/api/auth/register", creds("BOB@example.com", "12345678"), 409,
       "email_taken", "email already registered"},
      {"password without account", kEnrollmentToken, "POST", "/api/auth/password",
       R"({"current_password":"x","new_password":"12345678"})", 403, "user_required",
       "password change requires an account"},
      {"password short new", kBob, "POST", "/api/auth/password",
       R"({"current_password":"bob-password","new_password":"1234567"})", 400, "invalid_request", "invalid request"},
      {"password wrong current", kBob, "POST", "/api/auth/password",
       R"({"current_password":"nope","new_password":"12345678"})", 401, "invalid_credentials", "invalid_credentials"},
      {"me without caller", kNobody, "GET", "/api/me", "", 401, "unauthorized", "unauthorized"},
  };
  TestClient nobody = srv_->client();
  // This caller is authenticated but has no account, which is what separates 403 user_required
  // from a plain 401.
  TestClient enrollment = srv_->admin_token();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestClient& c = row.who == kBob ? bob : row.who == kEnrollmentToken ? enrollment : nobody;
    auto r = c.request(row.method, row.path, row.body, row.method == "GET" ? "" : "application/json");
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.code(), row.code);
    EXPECT_EQ(r.message(), row.message);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    if (row.path != "/api/me") { EXPECT_EQ(r.header("Cache-Control"), "no-store"); }
  }
  EXPECT_EQ(bob.get("/api/me").status, 200) << "failed changes leave the session alone";

  // A miss derives a key as a hit does.
  int before = g_derives;
  EXPECT_EQ(srv_->client().post("/api/auth/login", creds("ghost@example.com", "whatever1")).status, 401);
  // Measured as a difference because creating the accounts and running the table have already
  // raised the counter.
  EXPECT_EQ(g_derives - before, 1);

  auto token_me = srv_->admin_token().get("/api/me");
  EXPECT_EQ(token_me.status, 200);
  EXPECT_EQ(token_me.body, "{\"kind\":\"admin_token\",\"role\":\"admin\",\"user\":null}\n");
  // A caller without a session can log out too and gets the same 204.
  EXPECT_EQ(srv_->admin_token().post("/api/auth/logout", "").status, 204);
}

TEST_F(AccountsIntegration, LimitsFailedLoginsAndAllRegistrationsPerWindow) {
  start();
  add_account("bob@example.com", "bob-password");
  // Each call uses a new client, so no session carries over. All share one source address, but the
  // fourteen logins of the first window stay below the per-source limit of thirty.
  auto login = [&](std::string_view email, std::string_view pw) {
    return srv_->client().post("/api/auth/login", creds(email, pw));
  };
  // Both spellings of the e-mail share one key; the success in between takes its count back.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("bob@example.com", "wrong-password").status, 401);
  // Takes back only its own count: 5 failures, then 5 more, make 10, so the next login is refused.
  // Were the success counted, the last failure below would already get 429; were it to reset the
  // count, the login after the loop would pass.
  ASSERT_EQ(login(" BOB@example.com", "bob-password").status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("Bob@Example.com ", "wrong-password").status, 401);
  // The password is right, yet the answer is 429: the limiter decides before the password does.
  auto refused = login("bob@example.com", "bob-password");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.code(), "too_many_attempts");
  EXPECT_EQ(refused.message(), "too many attempts, try again later");
  // The clock has not moved since the window opened, so the full 60 seconds remain.
  EXPECT_EQ(refused.header("Retry-After"), "60");
  EXPECT_EQ(login("carol@example.com", "wrong-password").status, 401) << "another e-mail has its own budget";
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(login("bob@example.com", "bob-password").status, 429);
  // Exactly 60 seconds after the first attempt the window is over; the refusals in between did not
  // extend it.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(login("bob@example.com", "bob-password").status, 200) << "a new window begins";

  // Registrations count whether they succeed or not; those refused before the check do not.
  auto reg = [&](int i, std::string_view pw) {
    return srv_->client().post("/api/auth/register", creds("user" + std::to_string(i) + "@example.com", pw));
  };
  for (int i = 0; i < 10; ++i) {
    // A seven-character password fails validation before the limiter. If these counted, the budget
    // of ten would be gone after five rounds.
    ASSERT_EQ(reg(i, "1234567").status, 400);
    ASSERT_EQ(reg(i, "12345678").status, 200);
  }
  auto over = reg(10, "12345678");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.header("Retry-After"), "60");
  // Without the limiter in front, this e-mail would get 409 email_taken.
  EXPECT_EQ(reg(0, "12345678").status, 429) << "a taken e-mail is refused by the limiter first";
  clock_.advance(std::chrono::seconds(60));
  // The refused call created nothing, so user10 is still free and this is a 200, not a 409.
  EXPECT_EQ(reg(10, "12345678").status, 200);
}

// E-mails that name no account are throttled by their source address too.
TEST_F(AccountsIntegration, LimitsLoginsPerSourceWhateverTheirEmail) {
  start();
  auto login = [&](int i) {
    // A new e-mail each time keeps every per-e-mail count at one, so only the per-source limiter
    // can refuse.
    return srv_->client().post("/api/auth/login", creds("nobody" + std::to_string(i) + "@example.com", "guess-guess"));
  };
  for (int i = 0; i < 30; ++i) ASSERT_EQ(login(i).status, 401) << i;
  auto refused = login(30);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.code(), "too_many_attempts");
  EXPECT_EQ(refused.header("Retry-After"), "60");
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(login(31).status, 401);
}

// Hashing runs on a pool of its own behind a bounded queue: a flood of sign-ins is refused at
// once past it, and the store calls every request makes are not held up.
TEST_F(AccountsIntegration, HashingHasItsOwnBoundedQueue) {
  start();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  authn::PasswordHasher held{authn::kDefaultPasswordBudgetKib,
                             [&](std::string_view pw, std::string_view salt, authn::Argon2Params p, std::size_t n) {
                               std::unique_lock lk(mu);
                               ++entered;
                               cv.notify_all();
                               // Waiting gives up `mu`, so a second derivation can enter while the
                               // first is held. Both must be running at once for `entered` to
                               // reach 2.
                               cv.wait(lk, [&] { return release; });
                               return cheap_derive(pw, salt, p, n);
                             }};
  // Prepared before the held hasher is installed, so nothing in the setup can block on it.
  auto signed_in = srv_->sign_in(srv_->create_account("me@example.com"));
  srv_->api().hasher = &held;
  srv_->api().hash_queue = 2;
  auto login = [&](int i) {
    return srv_->client().post("/api/auth/login", creds("who" + std::to_string(i) + "@example.com", "guess-guess"));
  };
  std::vector<std::thread> waiting;
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates.
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i) waiting.emplace_back([&, i] { statuses[i] = login(i).status; });
  {
    std::unique_lock lk(mu);
    // Both slots must be taken before the third login is sent; otherwise it could take one itself
    // and hang instead of being refused.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered == 2; }));
  }
  auto busy = login(2);
  EXPECT_EQ(busy.status, 429);
  // A different code and a shorter Retry-After than the attempt limiters give, so a full queue can
  // be told from a spent budget.
  EXPECT_EQ(busy.code(), "too_many_requests");
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(signed_in.get("/api/me").status, 200) << "an authenticated call while every hash waits";
  {
    // Set under `mu`, so a waiter that has just seen `release` as false cannot miss the wake-up.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{401, 401}));
  // `release` stays true, so this derivation passes straight through.
  EXPECT_EQ(login(3).status, 401) << "the queue has room again";
  // `held` is a local and dies with this function, while the server lives until the fixture is
  // destroyed, so the pointer has to go back first.
  srv_->api().hasher = &cheap_;
}

TEST_F(AccountsIntegration, ClosedRegistrationAndTheLocalOperator) {
  start({.registration_mode = "closed"});
  TestClient local = srv_->client();
  EXPECT_EQ(local.get("/api/auth/methods").json().at("registration_mode"), "closed");
  auto closed = local.post("/api/auth/register", creds("new@example.com", "12345678"));
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.code(), "registration_closed");
  EXPECT_EQ(closed.message(), "registration is closed");
  // Broken JSON gets 400 even though registration is closed: the body is decoded before the mode
  // is checked.
  EXPECT_EQ(local.post("/api/auth/register", "[").status, 400) << "an unreadable body answers first";

  // No account exists, so this loopback caller is the first-run operator.
  auto me = local.get("/api/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"kind\":\"local\",\"role\":\"admin\",\"user\":null}\n");
  auto out = local.post("/api/auth/logout", "");
  EXPECT_EQ(out.status, 204);
  // The clearing cookie is sent even though this caller never had a session.
  EXPECT_EQ(set_cookies(out), std::vector<std::string>{"tovrin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"});
}

}  // namespace
}  // namespace malvoss::controlplane::api
