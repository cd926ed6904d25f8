/*
 * Checks the API middleware in two ways: pure helpers (origins, versions, tokens, latency text)
 * against tables of input and expected result, and whole middleware chains over a real HTTP server
 * on a loopback port. The Chain fixture builds the cors, caller and request id steps with a
 * scripted token parser, and its echo handler returns what those steps stored, so a test reads the
 * server's state from the response body. The update gate and the access logger get small routers
 * of their own, run by Served. State shared between the test thread and server threads sits behind
 * a mutex or in an atomic.
 */
#include "api/middleware/middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/auth/identity.hpp"
#include "api/auth/token.hpp"
#include "api/response/response.hpp"
#include "core/apis/apis.hpp"
#include "core/metrics/easy_metrics.hpp"
#include "core/metrics/registry.hpp"
#include "platform/sql/statement_log.hpp"
#include "platform/text/encoding.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/scoped_env.hpp"

namespace malvoss::api::middleware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::Caller;

// The first and last segments are constants, so two tokens differ only by their payload. Nothing
// here is signed, which suits code that reads the unverified payload and a test parser that
// compares whole tokens.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + platform::base64::RawUrl.encode(payload) + ".sig";
}

// Tokens by name; every call is recorded as "user:<token>" or "worker:<token>".
class TestParser final : public adapter::account::TokenParser {
 public:
  platform::Result<adapter::account::IssuedWorkerToken> issue_worker(const platform::Context&, std::uint64_t,
                                                                      std::uint64_t, std::string_view) const override {
    // The middleware only parses tokens, so issuing one fails if it is ever reached.
    return platform::fail(platform::Error::make("not used"));
  }
  // Where the parse ran is noted before the outcome is chosen, so failed parses leave their
  // thread, deadline and call record too.
  platform::Result<Caller> parse_user(const platform::Context& ctx, std::string_view token) const override {
    note_where(ctx);
    record("user:" + std::string(token));
    if (token == "user-7") return Caller{7, 3, 0, "user", types::kAuthStateSucc};
    // The parse itself succeeds but the state is a failed one. The chain must treat this as nobody
    // and still try the worker parser, which the "membership gone" rows check.
    if (token == "gone") return Caller{9, 3, 0, "user", types::kAuthStateFailed};
    if (token == "expired") return platform::fail(platform::Error::make("token has invalid claims: token is expired"));
    return platform::fail(platform::Error::make("token is malformed"));
  }
  platform::Result<Caller> parse_worker(const platform::Context& ctx, std::string_view token) const override {
    note_where(ctx);
    record("worker:" + std::string(token));
    // Both spellings of the audience are accepted here, although is_worker_token recognises only
    // the plain string. The list form therefore reaches this method only after parse_user has
    // refused it.
    if (token == jwt(R"({"aud":"worker"})") || token == jwt(R"({"aud":["worker"]})"))
      return Caller{0, 3, 5, "worker", types::kAuthStateSucc};
    return platform::fail(platform::Error::make("token has invalid audience"));
  }
  bool parse_never_waits(bool) const override { return never_waits.load(); }
  // Atomic because the test thread switches it while the server's threads may read it.
  std::atomic<bool> never_waits{false};
  // Thread and time left of the last parse.
  std::thread::id last_thread() const {
    std::lock_guard lk(mu_);
    return thread_;
  }
  std::optional<platform::Context::Clock::duration> last_time_left() const {
    std::lock_guard lk(mu_);
    return left_;
  }
  // The request id the last parse's statements would log.
  std::string last_req_id() const {
    std::lock_guard lk(mu_);
    return req_id_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Drops only the list of calls; the thread, time left and request id stay until the next parse
  // overwrites them.
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  // Takes the mutex itself, as record does. A std::mutex cannot be locked twice by one thread, so
  // neither may be called with it held.
  void note_where(const platform::Context& ctx) const {
    std::lock_guard lk(mu_);
    thread_ = std::this_thread::get_id();
    // Cleared first, so a parse without a deadline leaves nullopt and not the time left of an
    // earlier parse.
    left_.reset();
    if (auto d = ctx.deadline()) left_ = *d - platform::Context::Clock::now();
    const std::string* id = ctx.value(platform::sql::kRequestIdKey);
    // The marker tells a context without a request id from one whose id is an empty string.
    req_id_ = id ? *id : "<none>";
  }
  // The parse methods are const, so all they record has to be mutable. These three fields and the
  // call list are read and written under mu_.
  mutable std::thread::id thread_;
  mutable std::string req_id_;
  mutable std::optional<platform::Context::Clock::duration> left_;
  void record(std::string s) const {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

// A default port goes only with its own scheme, so ":80" stays on https. Path, query, fragment and
// user information vanish because only scheme and host are put together again. "Example.com" and
// "null" do not give both parts and are just lower-cased; "///" loses each slash and ends up
// empty.
TEST(NormalizeOrigin, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://App.Example.COM:443/", "https://app.example.com"},
      {" http://localhost:3000 ", "http://localhost:3000"},
      {"http://example.com:80", "http://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"https://tovrin.example.com/app/login?x=1#f", "https://tovrin.example.com"},
      {"https://user:pw@example.com", "https://example.com"},
      {"Example.com", "example.com"},
      {"null", "null"},
      {"///", ""},
      {"  ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_origin(in), want) << in;
}

TEST(BuildAllowedOrigins, EnvironmentSources) {
  // The listed text covers a default port with a slash, a blank after a comma, an empty entry
  // between two commas and a name without a scheme.
  std::map<std::string, std::string> env = {
      {"MALVOSS_CORS_ALLOWED_ORIGINS", "HTTPS://App.Example.com:443/, http://localhost:3000,,bare.example.com"},
      {"MALVOSS_PUBLIC_URL", "https://tovrin.example.com/app"}};
  auto lookup = [&](std::string_view k) { return env.contains(std::string(k)) ? env[std::string(k)] : ""; };
  // ElementsAre also checks the order: the argument first, then the listed entries as written,
  // then the public URL without its path. The empty entry leaves no element.
  EXPECT_THAT(build_allowed_origins({"http://given.example"}, lookup),
              ElementsAre("http://given.example", "https://app.example.com", "http://localhost:3000",
                          "bare.example.com", "https://tovrin.example.com"));
  env.clear();
  EXPECT_TRUE(build_allowed_origins({}, lookup).empty());
}

TEST(Versions, CompareSplitLeadingInt) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The expected value is the sign of left against right. Missing and empty fields count as 0, so
  // "1.2" equals "1.2.0" and "1..2" equals "1.0.2", and fields compare as numbers, which puts
  // "1.10" above "1.9". Text after "-" or "+" has no say. A field too large for 64 bits counts as
  // 0, hence "1.99999999999999999999" equals "1.0". The literal before "5" is split because a hex
  // escape would otherwise swallow that digit.
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", 0},      {"v1.10", "1.9", 1},     {"1.2.3-beta", "1.2.3", 0}, {"1.2a", "1.2", 0},
      {"vV2", "2", 0},          {"V1.3.9", "1.4.0", -1}, {"1.4.0-rc1", "1.4.0", 0},  {"1.4", "1.4.0", 0},
      {" 2.0 ", "10", -1},      {"", "0.0", 0},          {"1.99999999999999999999", "1.0", 0},
      {"1..2", "1.0.2", 0},     {"-+", "0", 0},          {"1.2+build.5", "1.2", 0},
      // Space inside a field, and a non-ASCII space at a field's edge, are trimmed as well.
      {"1 .\t2", "1.2", 0},     {"1.\xC2\xA0" "5", "1.5", 0}, {"1.5\xC2\x85", "1.5", 0},
      {"\xE3\x80\x80" "12", "10", 1},
      // Digits and dots only: multi-digit fields, missing and empty fields, an 18-digit field.
      {"1.10", "1.9", 1},       {"2", "10", -1},         {"1.2.", "1.2", 0},        {".5", "0.5", 0},
      {"1.2", "1.2.1", -1},     {"1.2.0.0", "1.2", 0},   {"999999999999999999", "1.0", 1},
      {"1.0", "0.999999999999999999", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(leading_int(" 42abc"), 42);
  // The largest 64-bit value is still read as it is; one more overflows and gives 0, not a clamped
  // maximum.
  EXPECT_EQ(leading_int("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(leading_int("9223372036854775808"), 0);
  // The suffix has to go before the split: "v1..3-rc.1" gives 1, 0, 3, while splitting at each dot
  // first would leave a fourth field from "rc.1".
  EXPECT_THAT(split_version("v1..3-rc.1"), ElementsAre(1, 0, 3));
}

TEST(ClientUpdate, EvaluateReport) {
  config::ClientUpdateConfig cfg;
  // The values are the minimum, the latest version, the update URL and the message. The message is
  // two blanks on purpose: only an empty one is replaced by the default text, so the blanks must
  // come back unchanged.
  cfg.desktop = {"1.4.0", "1.6.0", "https://dl.example/desktop", "  "};
  struct Case {
    std::optional<config::ClientUpdateConfig> cfg;
    std::string app, version, want;
  };
  // "1.3.9" is below the minimum "1.4.0" and forces the update, "1.4" equals it and does not.
  // "web" has a policy with empty fields, so nothing is forced and only the default message
  // appears. "cli" and missing settings have no policy at all, so even the message is left out.
  const std::vector<Case> cases = {
      {cfg, "desktop", "1.3.9",
       R"({"force_update":true,"app":"desktop","current_version":"1.3.9","min_supported_version":"1.4.0","latest_version":"1.6.0","update_url":"https://dl.example/desktop","message":"  "})"},
      {cfg, "desktop", "1.4",
       R"({"force_update":false,"app":"desktop","current_version":"1.4","min_supported_version":"1.4.0","latest_version":"1.6.0","update_url":"https://dl.example/desktop","message":"  "})"},
      {cfg, "web", "0.1",
       R"({"force_update":false,"app":"web","current_version":"0.1","message":"当前客户端版本过低，请更新后继续使用"})"},
      {cfg, "cli", "0.1", R"({"force_update":false,"app":"cli","current_version":"0.1"})"},
      {std::nullopt, "desktop", "0.1", R"({"force_update":false,"app":"desktop","current_version":"0.1"})"},
  };
  // The answer holds views into the report, which is a temporary here and lives to the end of the
  // full expression. Encoding must stay in that same expression; with the answer kept in a
  // variable the views would dangle.
  for (const auto& c : cases)
    EXPECT_EQ(platform::json::encode(ClientUpdateReport(c.cfg).evaluate(c.app, c.version)).value(), c.want) << c.app;
  // An empty path is checked like an ordinary one. The other lines take one path by its full name,
  // one below "/presigned/" and one API route that is not exempt.
  EXPECT_FALSE(should_skip_client_update_check(""));
  EXPECT_TRUE(should_skip_client_update_check("/workers/token"));
  EXPECT_TRUE(should_skip_client_update_check("/presigned/x"));
  EXPECT_FALSE(should_skip_client_update_check("/v1/GetProject"));
}

TEST(Tokens, ExtractAndAudience) {
  // The scheme must be "Bearer" with its capital and the space. "bearer abc" and a lone "Bearer"
  // therefore come back whole, while "Bearer" followed by blanks only gives an empty token.
  const std::vector<std::pair<std::string, std::string>> extract = {
      {"Bearer abc", "abc"},  {"Bearer   abc  ", "abc"}, {"Bearer    ", ""},
      {"bearer abc", "bearer abc"}, {"  abc ", "abc"},  {"Bearer", "Bearer"},
  };
  for (const auto& [in, want] : extract) EXPECT_EQ(extract_token_from_header(in), want) << in;
  EXPECT_TRUE(is_worker_token(jwt(R"({"aud":"worker","sub":"5"})")));
  EXPECT_FALSE(is_worker_token(jwt(R"({"aud":["worker"]})")));
  EXPECT_FALSE(is_worker_token(jwt(R"({"aud":"user"})")));
  EXPECT_FALSE(is_worker_token(jwt("not json")));
  // Text that is not base64 and a token without a dot have to give false, not an error. The last
  // line shows that two segments are enough, since the signature is not looked at.
  EXPECT_FALSE(is_worker_token("eyJ9.!!!.x"));
  EXPECT_FALSE(is_worker_token("single"));
  EXPECT_TRUE(is_worker_token("h." + platform::base64::RawUrl.encode(R"({"aud":"worker"})")));
}

// The audience is read from the JSON value, whatever spelling the text gives it: escapes, space,
// the word elsewhere or a broken payload must not change the answer.
TEST(Tokens, WorkerAudienceWhateverTheSpelling) {
  const std::string secret = "s3cret";
  // The first two rows use tokens from the real generators, so the reader is also held to the
  // payloads the server issues and not just to handwritten ones.
  auto user = auth::generate_user_token({.uin = 42, .login_way = 1}, std::chrono::hours(1), secret);
  auto worker = auth::generate_worker_token(3, 5, secret, std::chrono::hours(1));
  ASSERT_TRUE(user && worker);
  const std::string raw = platform::base64::RawUrl.encode(R"({"aud":"worker"})");
  const std::vector<std::pair<std::string, bool>> table = {
      {user->token, false},
      {worker->token, true},
      {jwt(" \n{\"aud\":\"worker\"}\t"), true},
      {jwt(R"({"aud":"wor\u006ber"})"), true},
      {jwt(R"({"\u0061ud":"worker"})"), true},
      {jwt(R"({"a":"us\u0065r","c":1})"), false},
      {jwt(R"({"aud":"user","sub":"worker"})"), false},
      {jwt(R"({"aud":"workers"})"), false},
      {jwt(R"({"aud":"Worker"})"), false},
      {jwt(R"({"aud":"worker"})"), true},
      {jwt(R"({"aud":"worker"}x)"), false},
      {jwt(R"({"aud":"worker")"), false},
      {jwt(R"(/*c*/{"aud":"worker"})"), false},
      {jwt(R"("worker")"), false},
      {jwt(R"({"aud":"user","aud":"worker"})"), true},
      {jwt(R"({"aud":"worker","aud":"user"})"), false},
      {"h." + raw + "==.s", false},
      {"h." + raw, true},
      {"h.." + raw, false},
      {"." + raw + ".", true},
  };
  for (const auto& [token, want] : table) EXPECT_EQ(is_worker_token(token), want) << token;
}

// The chain the engine builds, minus the gate and the log, over a real server.
class Chain : public ::testing::Test {
 protected:
  // Runs before each test, so every test has a server, parser and environment of its own. The
  // routes are all registered before the router's handler is handed to the server.
  void SetUp() override {
    CallerOptions opts;
    // Left empty, the lookup falls back to the process environment. The flag is read here once, so
    // a derived fixture has to set it in its constructor.
    if (!env_from_process) {
      opts.env = [this](std::string_view k) {
        // Called on a server thread for each request while the test may be replacing the map,
        // hence the lock.
        std::lock_guard lk(env_mu);
        auto it = env.find(std::string(k));
        return it == env.end() ? std::string() : it->second;
      };
    }
    // cors calls its lookup only while it is being built, so a fixed lambda will do and later
    // changes to env do not reach it. One origin is allowed, and MALVOSS_PUBLIC_URL reads as
    // unset.
    router.use(cors({}, [](std::string_view k) {
      return k == "MALVOSS_CORS_ALLOWED_ORIGINS" ? std::string("https://app.example.com") : std::string();
    }));
    // Behind cors, so a request that cors ends never gets a request id; the request_id column of
    // CorsAnswers depends on this order.
    router.use(caller_middleware(parser, pool, opts));
    router.use(response_request_id());
    // Returns as JSON what the chain left for a handler. Identity, token and request id are read
    // from both the router store and the Context, so a value written to just one of them shows up
    // as a difference.
    auto echo = [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
      auto id = auth::from_router_context(req.store());
      auto cid = auth::from_context(req.context());
      const std::string* ctx_token = req.context().value(auth::kTokenKey);
      const std::string* reqid = req.context().value(platform::sql::kRequestIdKey);
      boost::json::object o;
      o["caller"] = boost::json::parse(platform::json::encode(*id.caller).value());
      o["trace"] = boost::json::parse(platform::json::encode(*id.trace).value());
      // any_cast throws unless a std::string is stored, so the token has to be there, as an empty
      // string, for anonymous requests too.
      o["token"] = std::any_cast<std::string>(req.store().get("token"));
      o["ctx_token"] = ctx_token ? *ctx_token : "<none>";
      // True only if store and Context agree on the caller and the Context's request id equals the
      // trace's.
      o["same"] = cid.caller == id.caller && reqid && *reqid == id.trace->request_id;
      res.set_header("Content-Type", "application/json");
      res.write(boost::json::serialize(o));
      // Nothing is awaited above, so this statement is what makes the lambda a coroutine with an
      // Awaitable result.
      co_return;
    };
    router.handle("GET /v1/who", echo);
    router.handle("GET /v1/where", [this](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      {
        std::lock_guard lk(env_mu);
        // env_mu guards this field as well as the map; the test reads it under the same lock.
        handler_thread = std::this_thread::get_id();
      }
      res.write("ok");
      co_return;
    });
    router.handle("POST /v1/LoginByPassword", echo);
    // Registered apart from the path without the slash, so that both reach the handler and
    // CallerTable can show that the expired-token exception holds for the exact path only.
    router.handle("POST /v1/LoginByPassword/", echo);
    // The organisation guard belongs to this group alone; the other "/v1" routes above also answer
    // callers that are not authenticated.
    auto org = router.group("/v1", {require_caller_org()});
    org.get("/ListProjects", echo);
    server = std::make_unique<httpd::Server>(rt, router.handler());
    // Port 0 lets the system choose a free one, which call reads back from the server. A fatal
    // failure here makes GoogleTest skip the test body but still run TearDown, which is why the
    // server is created first.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  void TearDown() override { server->close(); }

  // Opens a new connection for each request, so no case inherits connection state from the one
  // before. A failed connect comes back as the error result.
  platform::Result<malvoss::testing::WireResponse> call(std::string_view method, std::string_view target,
                                                        std::vector<std::string> headers) {
    auto c = malvoss::testing::WireClient::connect(server->port());
    if (!c) return platform::fail(c.error());
    return c->request(method, target, std::move(headers));
  }

  bool env_from_process = false;  // the middleware's default lookup instead of `env`
  std::thread::id handler_thread;
  // Members are destroyed in reverse order: the server goes first, then router and runtime, and
  // only then env, its mutex, the pool and the parser that requests use. Keep that order when
  // adding members.
  std::shared_ptr<TestParser> parser = std::make_shared<TestParser>();
  platform::BlockingPool pool{2};
  std::mutex env_mu;
  std::map<std::string, std::string> env;
  platform::IoRuntime rt{2};
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
};

// For each Authorization header, checks the stored caller, the token and exactly which parsers ran
// in which order. State 0 means no usable token, 1 an authenticated caller and 2 a token that
// failed. A payload with the plain worker audience goes straight to the worker parser; other
// tokens try the user parser first and the worker parser after a failure. An expired token on the
// login path ends as state 0 without that second try.
TEST_F(Chain, CallerTable) {
  const std::string worker = jwt(R"({"aud":"worker"})");
  const std::string aud_list = jwt(R"({"aud":["worker"]})");
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    std::string caller;  // the stored Caller as JSON
    std::string token;
    std::vector<std::string> calls;
    // Last and with a default, so only the login rows have to name a method.
    std::string method = "GET";
  };
  const std::vector<Case> cases = {
      {"no header", "/v1/who", {}, R"({"uin":0,"org_id":0,"state":0})", "", {}},
      {"user", "/v1/who", {"Authorization: Bearer user-7"}, R"({"uin":7,"org_id":3,"kind":"user","state":1})",
       "user-7", {"user:user-7"}},
      {"worker", "/v1/who", {"Authorization: Bearer " + worker},
       R"({"uin":0,"org_id":3,"worker_id":5,"kind":"worker","state":1})", worker, {"worker:" + worker}},
      {"aud as a list", "/v1/who", {"Authorization: Bearer " + aud_list},
       R"({"uin":0,"org_id":3,"worker_id":5,"kind":"worker","state":1})", aud_list,
       {"user:" + aud_list, "worker:" + aud_list}},
      {"membership gone", "/v1/who", {"Authorization: Bearer gone"}, R"({"uin":0,"org_id":0,"state":2})", "gone",
       {"user:gone", "worker:gone"}},
      // The server drops a header value's trailing blanks, so "Bearer " plus spaces arrives as
      // "Bearer": a token that fails both parsers.
      {"bearer and blanks", "/v1/who", {"Authorization: Bearer    "}, R"({"uin":0,"org_id":0,"state":2})", "Bearer",
       {"user:Bearer", "worker:Bearer"}},
      {"empty header", "/v1/who", {"Authorization:   "}, R"({"uin":0,"org_id":0,"state":0})", "", {}},
      {"lower-case scheme", "/v1/who", {"Authorization: bearer user-7"}, R"({"uin":0,"org_id":0,"state":2})",
       "bearer user-7", {"user:bearer user-7", "worker:bearer user-7"}},
      {"expired on login", "/v1/LoginByPassword", {"Authorization: Bearer expired"},
       R"({"uin":0,"org_id":0,"state":0})", "expired", {"user:expired"}, "POST"},
      {"expired on login with a slash", "/v1/LoginByPassword/", {"Authorization: Bearer expired"},
       R"({"uin":0,"org_id":0,"state":2})", "expired", {"user:expired", "worker:expired"}, "POST"},
  };
  // The same answers whether the parses run on the pool or in place.
  for (bool never_waits : {false, true}) {
    parser->never_waits = never_waits;
    for (const auto& c : cases) {
      const std::string name = c.name + (never_waits ? ", in place" : ", on the pool");
      // The parser lives as long as the fixture, and the calls are compared as a whole list, so
      // those of the previous case must go.
      parser->clear();
      auto r = call(c.method, c.target, c.headers);
      ASSERT_TRUE(r) << name;
      ASSERT_EQ(r->status, 200) << name << r->body;
      // The comparison needs the object parsed: response_request_id has put a fresh req_id into
      // the body, so the raw text differs from run to run.
      auto body = boost::json::parse(r->body).as_object();
      EXPECT_EQ(boost::json::serialize(body.at("caller")), c.caller) << name;
      EXPECT_EQ(body.at("token").as_string(), c.token) << name;
      EXPECT_EQ(body.at("ctx_token").as_string(), c.token.empty() ? "<none>" : c.token) << name;
      EXPECT_TRUE(body.at("same").as_bool()) << name;
      EXPECT_EQ(parser->calls(), c.calls) << name;
    }
  }
}

// What a token that authenticates no one leaves in the log, each line with its fields.
TEST_F(Chain, FailedParsesLog) {
  // The extra "sub" makes this another token than the one TestParser knows. Its audience still
  // sends it to the worker parser, which then refuses it.
  const std::string bad_worker = jwt(R"({"aud":"worker","sub":"5"})");
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    std::vector<std::string> want;  // "LEVEL msg field=value ..."
  };
  // A DEBUG line for the user parser appears only if that parser returned an error. For "gone" it
  // returned a caller with a failed state, so the WARN line carries worker_error alone. Absent
  // credentials and the login path stay silent, while an empty header elsewhere leaves a DEBUG
  // line.
  const std::vector<Case> cases = {
      {"no header", "/v1/who", {}, {}},
      {"empty header", "/v1/who", {"Authorization:   "}, {R"(DEBUG no valid token found in request authHeader="")"}},
      {"neither parser", "/v1/who", {"Authorization: bearer user-7"},
       {R"(DEBUG parse user token failed error="token is malformed")",
        R"(WARN parse auth token failed user_error="token is malformed" worker_error="token has invalid audience")"}},
      {"membership gone", "/v1/who", {"Authorization: Bearer gone"},
       {R"(WARN parse auth token failed worker_error="token has invalid audience")"}},
      {"worker", "/v1/who", {"Authorization: Bearer " + bad_worker},
       {R"(WARN parse worker token failed error="token has invalid audience")"}},
      {"expired on login", "/v1/LoginByPassword", {"Authorization: Bearer expired"}, {}},
      {"empty header on login", "/v1/LoginByPassword", {"Authorization:   "}, {}},
  };
  // Other records captured during the request are skipped, so unrelated logging does not break the
  // comparison.
  const std::set<std::string> messages = {"no valid token found in request", "parse user token failed",
                                          "parse auth token failed", "parse worker token failed"};
  for (bool never_waits : {false, true}) {
    parser->never_waits = never_waits;
    for (const auto& c : cases) {
      const std::string name = c.name + (never_waits ? ", in place" : ", on the pool");
      std::vector<std::string> got;
      {
        // Debug level is needed because two of the expected messages are DEBUG lines. The capture
        // lasts for one request only, so no case sees the lines of another.
        testing::CapturedLogs logs(core::logs::Level::Debug);
        auto r = call(c.target == "/v1/who" ? "GET" : "POST", c.target, c.headers);
        ASSERT_TRUE(r) << name;
        for (const auto& rec : logs.records()) {
          std::string msg(rec.at("msg").as_string());
          if (!messages.contains(msg)) continue;
          std::string line = std::string(rec.at("lvl").as_string()) + " " + msg;
          // The fixed key order makes the built text independent of the order in the record.
          // Serialising the value puts it in quotes, as the expected lines have it.
          for (const char* k : {"authHeader", "error", "user_error", "worker_error"}) {
            if (const auto* v = rec.if_contains(k)) line += std::string(" ") + k + "=" + boost::json::serialize(*v);
          }
          got.push_back(std::move(line));
        }
      }
      EXPECT_EQ(got, c.want) << name;
    }
  }
}

// Compares the thread of the parse with the thread of the handler, for a user token and a worker
// token, and checks that the parse has its time limit in both modes.
TEST_F(Chain, ParseRunsInPlaceOnlyWhenItWaitsOnNothing) {
  using namespace std::chrono_literals;
  for (bool never_waits : {false, true}) {
    parser->never_waits = never_waits;
    for (const std::string& token : std::vector<std::string>{"user-7", jwt(R"({"aud":"worker"})")}) {
      auto r = call("GET", "/v1/where", {"Authorization: Bearer " + token});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      std::thread::id handler;
      {
        std::lock_guard lk(env_mu);
        // The handler wrote the id on a server thread; reading it under the same mutex gives this
        // thread the finished value.
        handler = handler_thread;
      }
      // The request stays on its I/O thread from the parse to the handler only in place.
      EXPECT_EQ(parser->last_thread() == handler, never_waits) << token;
      auto left = parser->last_time_left();
      ASSERT_TRUE(left) << token;
      // The fixture keeps the default parse_timeout of 5000 ms. The time left is taken inside the
      // parse, so it is at most 5 s, and the 4 s bound grants a slow machine one second to get
      // there.
      EXPECT_GT(*left, 4s) << token;
      EXPECT_LE(*left, 5s) << token;
    }
  }
}

// Covers the three sources of the ids: nothing sent gives a fresh id for both, X-Request-ID alone
// sets both, and X-Trace-ID replaces only the trace id.
TEST_F(Chain, RequestIdAndTrace) {
  auto r = call("GET", "/v1/who", {});
  ASSERT_TRUE(r);
  const std::string id = r->header("X-Request-ID");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  auto body = boost::json::parse(r->body).as_object();
  EXPECT_EQ(body.at("req_id").as_string(), id);  // the splice, first key
  // Looking a key up in the parsed object says nothing about its place, so the raw text is checked
  // for req_id coming first.
  EXPECT_TRUE(r->body.starts_with(R"({"req_id":")"));
  EXPECT_EQ(body.at("trace").at("trace_id").as_string(), id);

  r = call("GET", "/v1/who", {"X-Request-ID: abc"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Request-ID"), "abc");
  body = boost::json::parse(r->body).as_object();
  // Compared as a whole, which also fixes the key order and shows span_id as an empty list and not
  // as missing.
  EXPECT_EQ(boost::json::serialize(body.at("trace")), R"({"request_id":"abc","trace_id":"abc","span_id":[]})");

  r = call("GET", "/v1/who", {"X-Request-ID: abc", "X-Trace-ID: t-1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(boost::json::parse(r->body).at("trace").at("trace_id").as_string(), "t-1");

  // The token parse already runs under the request id (its database statements log it), on the
  // pool and in place alike.
  for (bool in_place : {false, true}) {
    parser->never_waits = in_place;
    // A bool prints as "0" or "1", so the two passes send rid-0 and rid-1, and the second cannot
    // pass on the id recorded by the first.
    r = call("GET", "/v1/who", {"X-Request-ID: rid-" + std::to_string(in_place), "Authorization: Bearer user-7"});
    ASSERT_TRUE(r);
    EXPECT_EQ(parser->last_req_id(), "rid-" + std::to_string(in_place));
  }
}

TEST_F(Chain, RequireCallerOrg) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // The guard asks for an authenticated caller with an organisation, not for a user: the worker
  // has uin 0 but org_id 3 and gets through. "expired" is refused because this is not the login
  // path.
  const std::vector<Case> cases = {
      {{}, 401},
      {{"Authorization: Bearer gone"}, 401},
      {{"Authorization: Bearer expired"}, 401},
      {{"Authorization: Bearer user-7"}, 200},
      {{"Authorization: Bearer " + jwt(R"({"aud":"worker"})")}, 200},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/ListProjects", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 401) {
      // The whole body is compared, with the id taken from the response header, so header and
      // spliced req_id must agree. Doubled braces print as single ones.
      EXPECT_EQ(r->body, fmt::format(R"({{"req_id":"{}","code":40101,"message":"not authenticated"}})",
                                     r->header("X-Request-ID")));
    }
  }
}

// Nearly all rows send a valid user token along, so the result tells whether the development
// caller took its place or the token was parsed as usual.
TEST_F(Chain, DevelopmentCaller) {
  const std::string dev = R"({"uin":1,"org_id":1,"kind":"user","state":1})";
  const std::string user7 = R"({"uin":7,"org_id":3,"kind":"user","state":1})";
  const std::string anonymous = R"({"uin":0,"org_id":0,"state":0})";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> headers;
    std::string want;
  };
  const std::vector<std::string> local = {"Host: 127.0.0.1:8080", "Authorization: Bearer user-7"};
  // The server listens on loopback, so the peer condition holds throughout, and the rows vary the
  // switches, the forwarding headers and Host. The switch is trimmed and compared without case, as
  // is "production"; another environment name such as "staging" does not turn the rule off. One
  // forwarding header is enough to turn it off, even with a loopback Host.
  const std::vector<Case> cases = {
      {"unset", {}, local, user7},
      {"allowed, env unset", {{"MALVOSS_DEV_ALLOW_UNAUTH", " TRUE "}}, local, dev},
      {"production in mixed case",
       {{"MALVOSS_DEV_ALLOW_UNAUTH", "TRUE"}, {"MALVOSS_ENV", " Production"}}, local, user7},
      {"staging", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}, {"MALVOSS_ENV", "staging"}}, local, dev},
      {"localhost host", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}}, {"Host: localhost", "Authorization: Bearer user-7"},
       dev},
      {"forwarded for", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}},
       {"Host: 127.0.0.1:8080", "X-Forwarded-For: 203.0.113.9", "Authorization: Bearer user-7"}, user7},
      {"real ip", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}},
       {"Host: 127.0.0.1:8080", "X-Real-Ip: 203.0.113.9", "Authorization: Bearer user-7"}, user7},
      {"forwarded", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}},
       {"Host: [::1]:8080", "Forwarded: for=203.0.113.9", "Authorization: Bearer user-7"}, user7},
      {"public host name", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}},
       {"Host: api.example.com", "Authorization: Bearer user-7"}, user7},
      // No token at all: the rule alone decides between the dev caller and an anonymous one.
      {"allowed, no token", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}}, {"Host: 127.0.0.1:8080"}, dev},
      {"public host name, no token", {{"MALVOSS_DEV_ALLOW_UNAUTH", "true"}}, {"Host: api.example.com"}, anonymous},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(env_mu);
      // Replaced while the server is running; the lookup is called again for the next request, so
      // no restart is needed.
      env = c.env;
    }
    auto r = call("GET", "/v1/who", c.headers);
    ASSERT_TRUE(r) << c.name;
    auto body = boost::json::parse(r->body).as_object();
    EXPECT_EQ(boost::json::serialize(body.at("caller")), c.want) << c.name;
    // The development caller leaves the token empty even though the request carried one; only rows
    // that end as the user keep "user-7".
    EXPECT_EQ(body.at("token").as_string(), c.want == user7 ? "user-7" : "") << c.name;
  }
}

class ProcessEnvChain : public Chain {
 protected:
  // GoogleTest calls SetUp after the constructor, so the flag is set in time for the fixture to
  // leave the lookup empty.
  ProcessEnvChain() { env_from_process = true; }
};

// The default lookup reads the process environment on every request.
TEST_F(ProcessEnvChain, DevelopmentCaller) {
  const std::string dev = R"({"uin":1,"org_id":1,"kind":"user","state":1})";
  const std::string user7 = R"({"uin":7,"org_id":3,"kind":"user","state":1})";
  struct Case {
    std::string name;
    const char* allow;  // MALVOSS_DEV_ALLOW_UNAUTH, nullptr: unset
    const char* env;    // MALVOSS_ENV
    // The rows share one server. "unset again" therefore also shows that an earlier "true" is not
    // remembered, and "yes" that only the word true counts.
    std::string want;
  } cases[] = {
      {"unset", nullptr, nullptr, user7},
      {"allowed", " TRUE ", nullptr, dev},
      {"production", "true", " Production", user7},
      {"staging", "true", "staging", dev},
      {"not true", "yes", nullptr, user7},
      {"unset again", nullptr, "staging", user7},
  };
  // Both variables start out unset, so values from the shell that runs the tests cannot decide a
  // row.
  malvoss::testing::ScopedEnv allow("MALVOSS_DEV_ALLOW_UNAUTH", std::nullopt);
  malvoss::testing::ScopedEnv env_name("MALVOSS_ENV", std::nullopt);
  // A std::string must not be built from a null pointer, so nullptr becomes nullopt, which stands
  // for an unset variable.
  auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (const auto& c : cases) {
    allow.set(value(c.allow));
    env_name.set(value(c.env));
    auto r = call("GET", "/v1/who", {"Host: 127.0.0.1:8080", "Authorization: Bearer user-7"});
    ASSERT_TRUE(r) << c.name;
    auto body = boost::json::parse(r->body).as_object();
    EXPECT_EQ(boost::json::serialize(body.at("caller")), c.want) << c.name;
  }
}

TEST_F(Chain, CorsAnswers) {
  // The expected text is the recased form: "X-Request-ID" is sent as "X-Request-Id", in the order
  // of the table in cors.cpp.
  const std::string allow_headers =
      "Accept,Origin,Accept-Encoding,Accept-Language,Access-Control-Request-Headers,Access-Control-Request-Method,"
      "Host,Proxy-Connection,Referer,Sec-Fetch-Mode,User-Agent,Content-Type,Env,Authorization,Upgrade,Connection,"
      "Cache-Control,X-Request-Id,X-Trace-Id,X-Requested-With,X-Tovrin-Client-App,X-Tovrin-Client-Version,"
      "X-Tovrin-Client-Platform,X-Tovrin-Client-Arch";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Keeps only the CORS headers and Vary, in the order they arrived and with repeats. Comparing
  // the result as a vector therefore checks order and the three separate Vary lines too.
  auto cors_headers = [](const malvoss::testing::WireResponse& r) {
    Headers out;
    for (const auto& [k, v] : r.headers)
      if (k.starts_with("Access-Control-") || k == "Vary") out.emplace_back(k, v);
    return out;
  };
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    Headers want;
    bool request_id;
  };
  // The same-origin row uses a host that is not on the list, so it passes by the comparison with
  // Host alone. The allowed origin is echoed in the spelling it was sent in, and the preflight
  // gets 204 even where no route exists. Answers given by cors itself carry no request id, since
  // the chain ends before one is made.
  const std::vector<Case> cases = {
      {"no origin", "GET", "/v1/who", {}, 200, {}, true},
      {"same origin", "GET", "/v1/who", {"Host: api.example.com", "Origin: https://api.example.com"}, 200, {}, true},
      {"allowed", "GET", "/v1/who", {"Origin: HTTPS://APP.example.com"}, 200,
       {{"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "Content-Length"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "HTTPS://APP.example.com"}},
       true},
      {"preflight on an unknown path", "OPTIONS", "/v1/nothing-here",
       {"Origin: https://app.example.com", "Access-Control-Request-Method: POST"}, 204,
       {{"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,PATCH"},
        {"Access-Control-Allow-Headers", allow_headers},
        {"Access-Control-Max-Age", "43200"},
        {"Vary", "Origin"},
        {"Vary", "Access-Control-Request-Method"},
        {"Vary", "Access-Control-Request-Headers"},
        {"Access-Control-Allow-Origin", "https://app.example.com"}},
       false},
      {"refused", "GET", "/v1/who", {"Origin: https://evil.example"}, 403, {}, false},
      {"refused preflight", "OPTIONS", "/v1/who", {"Origin: https://evil.example"}, 403, {}, false},
      {"null origin", "GET", "/v1/who", {"Origin: null"}, 403, {}, false},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(cors_headers(*r), c.want) << c.name;
    EXPECT_EQ(r->has_header("X-Request-ID"), c.request_id) << c.name;
    // Only answers that cors ends are bare; a 200 carries the echo handler's JSON.
    if (c.status != 200) {
      EXPECT_EQ(r->body, "") << c.name;
    }
  }
}

// A router served on loopback, on a thread of its own, until the end of the scope.
struct Served {
  // A fatal assertion cannot be used in a constructor, so a failed listen is kept in a flag that
  // the tests assert before they connect.
  explicit Served(const httpd::Router& router) : server(rt, router.handler()) {
    listening = static_cast<bool>(server.listen("127.0.0.1:0"));
    if (listening) server.start();
  }
  ~Served() { server.close(); }
  platform::Result<malvoss::testing::WireClient> connect() { return malvoss::testing::WireClient::connect(server.port()); }

  // Declared before the server, whose constructor takes it, and so destroyed after it. The single
  // thread matters to the logger tests, where two loggers have to meet on one server thread.
  platform::IoRuntime rt{1};
  httpd::Server server;
  bool listening = false;
};

// The gate over a router: a 426 ends the chain there (the middleware after it and the handler
// never run), every other request goes on to both.
TEST(ClientUpdate, GateAnswersOrPasses) {
  config::ClientUpdateConfig cfg;
  // The empty latest version is left out of the answer, and the empty message is replaced by the
  // default text, in the data and as the outer message alike.
  cfg.desktop = {"1.4.0", "", "https://dl.example/desktop", ""};
  cfg.web = {" ", "2.0.0", "", ""};  // no minimum: never gated
  const std::string gated =
      R"({"code":42601,"message":"当前客户端版本过低，请更新后继续使用","data":{"force_update":true,"app":"desktop","current_version":"v1.3.9","min_supported_version":"1.4.0","update_url":"https://dl.example/desktop","message":"当前客户端版本过低，请更新后继续使用"}})";
  struct Case {
    std::string name;
    bool configured;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;  // "ok": the later middleware and the handler ran
  };
  // "  Desktop " is trimmed and lower-cased, and the version loses its blank but keeps its "v".
  // "1.4" equals the minimum "1.4.0" and passes. A missing version passes too, and the skipped
  // path lets even "1.0" through.
  const std::vector<Case> cases = {
      {"old desktop", true, "/v1/ListProjects", {"X-Tovrin-Client-App:  Desktop ", "X-Tovrin-Client-Version: v1.3.9 "},
       426, gated},
      {"current desktop", true, "/v1/ListProjects", {"X-Tovrin-Client-App: desktop", "X-Tovrin-Client-Version: 1.4"},
       200, "ok"},
      {"skipped path", true, "/v1/ClientVersionReport", {"X-Tovrin-Client-App: desktop", "X-Tovrin-Client-Version: 1.0"},
       200, "ok"},
      {"no version", true, "/v1/ListProjects", {"X-Tovrin-Client-App: desktop"}, 200, "ok"},
      {"web without a minimum", true, "/v1/ListProjects", {"X-Tovrin-Client-App: web", "X-Tovrin-Client-Version: 0.1"},
       200, "ok"},
      {"unknown app", true, "/v1/ListProjects", {"X-Tovrin-Client-App: cli", "X-Tovrin-Client-Version: 0.1"}, 200, "ok"},
      {"no settings", false, "/v1/ListProjects", {"X-Tovrin-Client-App: desktop", "X-Tovrin-Client-Version: 0.1"},
       200, "ok"},
  };
  for (const auto& c : cases) {
    // Each case gets a new router, because the settings are handed over when the middleware is
    // made.
    httpd::Router router(httpd::RouterOptions{.method_not_allowed = false, .clean_path = false});
    router.use(client_update_middleware(c.configured ? std::optional(cfg) : std::nullopt));
    // Written on the server thread and read here. It is declared before Served, so it is still
    // there while the server shuts down.
    std::atomic<bool> later_ran = false;
    router.use([&later_ran](httpd::Request&, httpd::Response&, httpd::Next& next) -> platform::Awaitable<void> {
      later_ran = true;
      co_await next();
    });
    // The target is always registered, so a request that passes the gate gives 200 and not a 404
    // that could hide a wrong decision.
    router.handle("GET " + c.target, [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      res.write("ok");
      co_return;
    });
    Served served(router);
    ASSERT_TRUE(served.listening) << c.name;
    auto conn = served.connect();
    ASSERT_TRUE(conn) << c.name;
    auto r = conn->request("GET", c.target, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(later_ran.load(), c.body == "ok") << c.name;
  }
}

TEST(Logger, LatencyTextIsToCharsFixedThree) {
  // Whole nanoseconds are rounded to milliseconds as to_chars rounds the double, including the
  // exact halves, where the double may lie on either side (1.0005 s is stored below it).
  std::vector<std::int64_t> ns = {0,           1,          499'999,          500'000,       500'001,
                                  999'999,     1'000'000,  1'500'000,        2'500'000,     1'000'500'000,
                                  999'999'999, 59'999'500'000, 123'456'789'012, (std::int64_t{1} << 50) + 500'000,
                                  -1'500'000};
  // Scattered values: k is below 1,000,000, so each one is k * 1,000,004 ns; for k = 998 that is
  // 998,003,992 ns, or "0.998".
  for (std::int64_t k = 1; k < 200'000; k += 997) ns.push_back(k * 1'000'003 + k % 1'000'000);
  // The exact halves from 0.5 ms to 4999.5 ms, where rounding the integer and rounding the double
  // may disagree.
  for (std::int64_t k = 0; k < 5'000; ++k) ns.push_back(k * 1'000'000 + 500'000);
  for (std::int64_t v : ns) {
    const double seconds = std::chrono::duration<double>(std::chrono::nanoseconds(v)).count();
    char want[32];
    // to_chars writes no closing zero, so the text's length comes from the returned end pointer.
    // Even the largest value, about 1,125,900 seconds, fits into 32 characters.
    const char* end = std::to_chars(want, want + sizeof want, seconds, std::chars_format::fixed, 3).ptr;
    char buf[32];
    ASSERT_EQ(detail::latency_text(buf, v, seconds), std::string_view(want, end - want)) << v;
  }
}

TEST(Logger, EachInstanceCountsIntoItsOwnMetrics) {
  // Two access loggers on one server thread, each with its own metrics, both counting every
  // path under "other": a thread's kept series belong to the instance that made them.
  core::metrics::Registry reg_a, reg_b;
  // Each metrics object is built on its own registry, declared before it and so destroyed after
  // it. Names and labels are the same in both, so only the registry shows which logger counted.
  core::metrics::EasyMetrics metrics_a(reg_a, "vexlo", "core"), metrics_b(reg_b, "vexlo", "core");
  httpd::Router router(httpd::RouterOptions{.method_not_allowed = false, .clean_path = false});
  auto ok = [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
    res.write("ok");
    co_return;
  };
  // With room for 0 label values each path falls under "other", which gives both loggers the same
  // labels and makes a mix-up between them visible.
  auto a = router.group("/a", {logger({}, {.metrics = &metrics_a, .max_uri_values = 0})});
  a.get("/x", ok);
  auto b = router.group("/b", {logger({}, {.metrics = &metrics_b, .max_uri_values = 0})});
  b.get("/x", ok);
  Served served(router);
  ASSERT_TRUE(served.listening);
  testing::CapturedLogs logs;
  auto c = served.connect();
  ASSERT_TRUE(c);
  // The targets alternate, so a series kept per thread without regard to its logger would be used
  // by the wrong one. "/a/x" comes three times and "/b/x" twice, the counts expected below.
  for (const char* target : {"/a/x", "/b/x", "/a/x", "/b/x", "/a/x"}) ASSERT_TRUE(c->request("GET", target));
  EXPECT_THAT(reg_a.render(), HasSubstr(R"(vexlo_core_request_latency_seconds_count{code="200",uri="other"} 3)"));
  EXPECT_THAT(reg_b.render(), HasSubstr(R"(vexlo_core_request_latency_seconds_count{code="200",uri="other"} 2)"));
}

TEST(Logger, ThreadKeptLabelsBelongToTheirInstance) {
  // One path through two access loggers on one server thread: the outer one labels it by the
  // path, the inner one (no room for labels) under "other", also once the outer one has kept it.
  core::metrics::Registry reg_outer, reg_inner;
  core::metrics::EasyMetrics outer(reg_outer, "vexlo", "core"), inner(reg_inner, "vexlo", "core");
  httpd::Router router(httpd::RouterOptions{.method_not_allowed = false, .clean_path = false});
  // Runs around the group's logger, so one request passes through both and is counted once in each
  // registry.
  router.use(logger({}, {.metrics = &outer}));
  auto g = router.group("/g", {logger({}, {.metrics = &inner, .max_uri_values = 0})});
  g.get("/x", [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
    res.write("ok");
    co_return;
  });
  Served served(router);
  ASSERT_TRUE(served.listening);
  testing::CapturedLogs logs;
  auto c = served.connect();
  ASSERT_TRUE(c);
  // The repeats matter: by the second request the thread has already kept a label for this path,
  // and the inner logger must still not pick it up.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->request("GET", "/g/x")->status, 200);
  EXPECT_THAT(reg_outer.render(), HasSubstr(R"(vexlo_core_request_latency_seconds_count{code="200",uri="/g/x"} 3)"));
  EXPECT_THAT(reg_inner.render(), HasSubstr(R"(vexlo_core_request_latency_seconds_count{code="200",uri="other"} 3)"));
  EXPECT_THAT(reg_inner.render(), ::testing::Not(HasSubstr("/g/x")));
}

TEST(Logger, CapsUriSeriesAndSkipsByPattern) {
  core::metrics::Registry registry;
  core::metrics::EasyMetrics metrics(registry, "vexlo", "core");
  httpd::Router router(httpd::RouterOptions{.method_not_allowed = false, .clean_path = false});
  // Given in the ":name" notation. Skipping goes by the route's pattern, so the request below is
  // left out whatever value stands in the parameter's place.
  router.use(logger({"/plugins/mcp/oauth/:platform_code/callback"}, {.metrics = &metrics}));
  // Installed inside the logger, so the exception from "/boom" has become a 500 answer by the time
  // the logger takes its status.
  router.use(core::apis::recovery());
  auto v1 = router.group("/v1");
  auto ok = [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
    res.write("ok");
    co_return;
  };
  v1.get("/plugins/mcp/oauth/:platform_code/callback", ok);
  // Ends with "/callback" as well but not with the whole suffix, so it must still be logged.
  v1.get("/plugins/callback", ok);
  v1.get("/boom", [](httpd::Request&, httpd::Response&) -> platform::Awaitable<void> {
    throw std::runtime_error("kaboom");
    // Not reached, but without it the lambda would not be a coroutine and would have no result to
    // return.
    co_return;
  });
  Served served(router);
  ASSERT_TRUE(served.listening);
  testing::CapturedLogs logs;
  auto c = served.connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->request("GET", "/v1/plugins/mcp/oauth/feishu/callback?code=x")->status, 200);
  ASSERT_EQ(c->request("GET", "/v1/plugins/callback", {"Referer: https://r.example"})->status, 200);
  ASSERT_EQ(c->request("GET", "/v1/boom")->status, 500);
  auto records = logs.records();
  std::vector<boost::json::object> access;
  for (auto& r : records)
    if (r.contains("method")) access.push_back(r);
  // Three requests were made but only two lines are expected: the skipped route leaves none.
  // Records with a "method" field are taken as access lines.
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access[0].at("lvl").as_string(), "INFO");
  EXPECT_EQ(access[0].at("msg").as_string(), "0");
  EXPECT_EQ(access[0].at("uri").as_string(), "/v1/plugins/callback");
  EXPECT_EQ(access[0].at("referer").as_string(), "https://r.example");
  // The response size is the 2 bytes of "ok"; the request size is -1 for this GET, which sends no
  // body. The uin is 0 because no caller middleware runs in this chain.
  EXPECT_EQ(access[0].at("respsize").as_int64(), 2);
  EXPECT_EQ(access[0].at("reqsize").as_int64(), -1);
  EXPECT_EQ(access[0].at("uin").as_int64(), 0);
  EXPECT_THAT(std::string(access[0].at("latency").as_string()), ::testing::MatchesRegex("[0-9]+\\.[0-9]{3}"));
  EXPECT_EQ(access[1].at("lvl").as_string(), "ERROR");
  EXPECT_EQ(access[1].at("msg").as_string(), "500");

  // More distinct paths than the default limit of 1024, none of them with a route, as a scan of
  // random addresses would produce.
  for (int i = 0; i < 2000; ++i) {
    auto r = c->request("GET", "/v1/probe-" + std::to_string(i));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 404);
  }
  const std::string text = registry.render();
  std::size_t series = 0;
  // Each series renders one "_count{" line, so counting these counts the series; ++p steps past
  // the match just found.
  for (std::size_t p = 0; (p = text.find("vexlo_core_request_latency_seconds_count{", p)) != std::string::npos; ++p)
    ++series;
  // 1024 kept paths plus "other". The two routes above already hold two places, which leaves 1022
  // for the probes and sends the other 978 to the shared label.
  EXPECT_LE(series, 1025u);
  EXPECT_THAT(text, HasSubstr(R"(vexlo_core_request_latency_seconds_count{code="404",uri="other"})"));
  EXPECT_THAT(text, HasSubstr(R"(uri="/v1/plugins/callback")"));
  // The skipped route must be missing from the metrics too, not only from the log.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("oauth")));
}

TEST(Logger, AccessLineMessageIsTheStoredCode) {
  // The handler's business code, stored as an int or an int64; anything else, or none, is 0.
  struct Case {
    std::string target;
    std::function<void(platform::RequestStore&)> store;
    std::string want;
  };
  // The int64 value is too large for 32 bits, so it shows that the code is not narrowed. The
  // string "7" is not parsed as a number and gives 0, just like a missing code.
  const std::vector<Case> cases = {
      {"/int", [](platform::RequestStore& s) { s.set("code", 40401); }, "40401"},
      {"/long", [](platform::RequestStore& s) { s.set("code", std::int64_t{5000000000}); }, "5000000000"},
      {"/text", [](platform::RequestStore& s) { s.set("code", std::string("7")); }, "0"},
      {"/none", [](platform::RequestStore&) {}, "0"},
  };
  core::metrics::Registry registry;
  core::metrics::EasyMetrics metrics(registry, "vexlo", "core");
  httpd::Router router(httpd::RouterOptions{.method_not_allowed = false, .clean_path = false});
  router.use(logger({}, {.metrics = &metrics}));
  auto group = router.group("/c");
  for (const auto& c : cases) {
    // Captures an element of cases by reference. That vector is declared before the server and is
    // not changed, so the reference holds for as long as requests can arrive.
    group.get(c.target, [&c](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
      c.store(req.store());
      res.write("ok");
      co_return;
    });
  }
  Served served(router);
  ASSERT_TRUE(served.listening);
  testing::CapturedLogs logs;
  auto client = served.connect();
  ASSERT_TRUE(client);
  // Sent one after another on one connection, so the access lines come in the order of cases and
  // can be matched by index below.
  for (const auto& c : cases) ASSERT_EQ(client->request("GET", "/c" + c.target)->status, 200);
  std::vector<boost::json::object> access;
  for (auto& r : logs.records())
    if (r.contains("method")) access.push_back(r);
  // Stops the test before the loop would index past the end of a shorter list.
  ASSERT_EQ(access.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(access[i].at("uri").as_string(), "/c" + cases[i].target);
    EXPECT_EQ(access[i].at("msg").as_string(), cases[i].want) << cases[i].target;
  }
}

}  // namespace
}  // namespace malvoss::api::middleware
