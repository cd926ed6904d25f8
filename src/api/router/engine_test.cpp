/*
 * Runs the engine behind a real server on a loopback port and checks what a client sees on the
 * wire. SetUp registers small routes that each provoke one behaviour: an empty list, a database
 * error, a body that is not a JSON object, an exception. ChainTable sends one request per row and
 * compares status, body, request id, access line and latency samples, which together pin the order
 * of the middleware. Swagger reads the document and the UI files back through the same server.
 */
#include "api/router/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler/handler.hpp"
#include "api/response/error_map.hpp"
#include "api/response/response.hpp"
#include "core/metrics/easy_metrics.hpp"
#include "core/metrics/registry.hpp"
#include "platform/httpd/http_server.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::api::router {
namespace {

using ::testing::HasSubstr;
using types::Caller;

// Every token is refused except "user-7".
class TestParser final : public adapter::account::TokenParser {
 public:
  platform::Result<adapter::account::IssuedWorkerToken> issue_worker(const platform::Context&, std::uint64_t,
                                                                      std::uint64_t, std::string_view) const override {
    return platform::fail(platform::Error::make("not used"));
  }
  // The one accepted token yields a caller that passes require_caller_org, as the row "org group
  // with token" shows.
  platform::Result<Caller> parse_user(const platform::Context&, std::string_view token) const override {
    if (token == "user-7") return Caller{7, 3, 0, "user", types::kAuthStateSucc};
    return platform::fail(platform::Error::make("token is malformed"));
  }
  // Refuses whatever it gets, so a request is authenticated through parse_user or not at all.
  platform::Result<Caller> parse_worker(const platform::Context&, std::string_view) const override {
    return platform::fail(platform::Error::make("token has invalid audience"));
  }
};

// Gives the project list an element type; the list is sent empty, which shows that an empty vector
// is written as [] and not as null.
struct Item {
  std::string name;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("Item", json::field("name", &Item::name));
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ClientUpdateConfig cu;
    cu.desktop.min_supported_version = "1.4.0";
    cu.desktop.update_url = "https://dl.example/desktop";
    EngineOptions o;
    o.token_parser = std::make_shared<TestParser>();
    o.pool = &pool;
    o.client_update = cu;
    // Replaces the process environment, so the allowed origins do not depend on the machine the
    // test runs on; other keys read as empty.
    o.env = [](std::string_view k) {
      return k == "MALVOSS_CORS_ALLOWED_ORIGINS" ? std::string("https://app.example.com") : std::string();
    };
    // The fixture's own registry receives the latency samples, so samples() counts this server's
    // requests alone.
    o.logger.metrics = &metrics;
    engine = std::make_unique<Engine>(std::move(o));
    handler::register_client_update_routes(engine->v1(), cu);
    engine->registered("ClientUpdate", "Client update routes registered successfully");
    engine->org().post("/ListProjects", [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      response::success(res, std::vector<Item>{});
      co_return;
    });
    engine->v1().post("/GetThing", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
      const response::ErrorMap map;
      map.abort(req, res, platform::Error::make("pq: relation \"tovrin_thing\" does not exist"));
      co_return;
    });
    // The body looks like a JSON object but is sent as text, so it must arrive without a request
    // id added; the event stream below checks the same for its type.
    engine->v1().post("/Text", [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      res.set_header("Content-Type", "text/plain; charset=utf-8");
      res.write("{\"a\":1}");
      co_return;
    });
    engine->v1().post("/Events", [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      res.set_header("Content-Type", "text/event-stream");
      res.write("data: {\"a\":1}\n\n");
      co_return;
    });
    // JSON, but an array has no place for a member, so the body must come back unchanged.
    engine->v1().post("/Array", [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      res.set_header("Content-Type", "application/json");
      res.write("[{\"a\":1}]");
      co_return;
    });
    engine->v1().post("/Panic", [](httpd::Request&, httpd::Response&) -> platform::Awaitable<void> {
      // The co_return below is not reached; it makes the lambda a coroutine, so the throw happens
      // inside the coroutine body and not in a plain call.
      throw std::runtime_error("kaboom: secret detail");
      co_return;
    });
    engine->registered("Project", "Project routes registered successfully");
    engine->register_swagger();
    server = std::make_unique<httpd::Server>(rt, engine->handler());
    // Port 0 lets the system pick a free port, which call() reads back from the server.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  void TearDown() override { server->close(); }

  // Opens a new connection per call. A failed request is recorded by EXPECT and gives a default
  // response, since ASSERT cannot be used in a function that returns a value.
  malvoss::testing::WireResponse call(std::string_view method, std::string_view target,
                                      std::vector<std::string> headers = {}, std::string_view body = {}) {
    auto c = malvoss::testing::WireClient::connect(server->port());
    EXPECT_TRUE(c);
    auto r = c->request(method, target, std::move(headers), body);
    EXPECT_TRUE(r);
    return r ? *r : malvoss::testing::WireResponse{};
  }
  // Observations across every series of the latency histogram.
  std::uint64_t samples() const {
    const std::string text = registry.render();
    std::uint64_t n = 0;
    // Takes the number after the last space of each matching line, so spaces inside label values
    // do no harm. Two series ending in " 3" and " 2" add up to 5; with no series yet the sum is 0.
    for (std::size_t p = 0; (p = text.find("request_latency_seconds_count{", p)) != std::string::npos;) {
      const auto end = text.find('\n', p);
      const auto space = text.rfind(' ', end);
      n += std::stoull(text.substr(space + 1, end - space - 1));
      p = end;
    }
    return n;
  }

  // Declaration order matters: members go in reverse, so the server and its runtime end before the
  // engine, and the engine before the metrics, the registry and the pool it points to.
  platform::BlockingPool pool{2};
  core::metrics::Registry registry;
  core::metrics::EasyMetrics metrics{registry, "vexlo", "core"};
  std::unique_ptr<Engine> engine;
  platform::IoRuntime rt{2};
  std::unique_ptr<httpd::Server> server;
};

TEST_F(EngineTest, ChainTable) {
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string want;  // "{id}" stands for the request id
    // Expected for the access line and for a latency sample alike; the two must agree in every
    // row.
    bool logged;
    bool request_id = true;
  };
  // Several rows fix the order of the chain. "old desktop" carries no token yet gets 426 and not
  // 401, so the gate runs before the organisation check; "refused origin" has no request id, so
  // CORS ends the request before that step. "report, old desktop" sends an old version in its
  // headers and still gets 200, so the gate lets the report route through.
  const std::vector<Case> cases = {
      {"health with a foreign origin", "GET", "/healthz", {"Origin: https://evil.example"}, "", 200,
       R"({"status":"ok"})", false, false},
      {"health by POST", "POST", "/healthz", {}, "", 404, "404 page not found\n", true},
      {"org group without token", "POST", "/v1/ListProjects", {}, "", 401,
       R"({"req_id":"{id}","code":40101,"message":"not authenticated"})", true},
      {"org group with token", "POST", "/v1/ListProjects", {"Authorization: Bearer user-7"}, "", 200,
       R"({"req_id":"{id}","code":0,"message":"success","data":[]})", true},
      {"unknown path", "GET", "/v1/NoSuchThing", {}, "", 404, "404 page not found\n", true},
      {"old desktop", "POST", "/v1/ListProjects", {"X-Tovrin-Client-App: Desktop", "X-Tovrin-Client-Version: v1.3.9"},
       "", 426,
       R"({"req_id":"{id}","code":42601,"message":"当前客户端版本过低，请更新后继续使用","data":{"force_update":true,"app":"desktop","current_version":"v1.3.9","min_supported_version":"1.4.0","update_url":"https://dl.example/desktop","message":"当前客户端版本过低，请更新后继续使用"}})",
       false},
      {"refused origin", "POST", "/v1/ListProjects", {"Origin: https://evil.example"}, "", 403, "", false, false},
      {"report, old desktop", "POST", "/v1/ClientVersionReport",
       {"X-Tovrin-Client-App: desktop", "X-Tovrin-Client-Version: 1.0"}, R"({"app":" Desktop ","version":"1.3.9"})",
       200,
       R"({"req_id":"{id}","code":0,"message":"success","data":{"force_update":true,"app":"desktop","current_version":"1.3.9","min_supported_version":"1.4.0","update_url":"https://dl.example/desktop","message":"当前客户端版本过低，请更新后继续使用"}})",
       true},
      // Plain members are read in place by field, whatever their order and case; any escape
      // takes the general decoder.
      {"report, members out of order", "POST", "/v1/ClientVersionReport", {},
       R"({"Version":"1.3.9","channel":"beta","APP":"desktop"})", 200,
       R"({"req_id":"{id}","code":0,"message":"success","data":{"force_update":true,"app":"desktop","current_version":"1.3.9","min_supported_version":"1.4.0","update_url":"https://dl.example/desktop","message":"当前客户端版本过低，请更新后继续使用"}})",
       true},
      {"report, escaped members", "POST", "/v1/ClientVersionReport", {}, R"({"app":"desk\u0074op","version":"1.3.9"})",
       200,
       R"({"req_id":"{id}","code":0,"message":"success","data":{"force_update":true,"app":"desktop","current_version":"1.3.9","min_supported_version":"1.4.0","update_url":"https://dl.example/desktop","message":"当前客户端版本过低，请更新后继续使用"}})",
       true},
      {"report without version", "POST", "/v1/ClientVersionReport", {}, R"({"app":"web"})", 400,
       R"({"req_id":"{id}","code":40001,"message":"app and version are required"})", true},
      {"report, bad body", "POST", "/v1/ClientVersionReport", {}, R"({"app":1})", 400,
       R"({"req_id":"{id}","code":40001,"message":"json: cannot unmarshal number into Go struct field ClientVersionReportRequest.app of type string"})",
       true},
      {"database error", "POST", "/v1/GetThing", {}, "", 500,
       R"({"req_id":"{id}","code":50001,"message":"网络错误，请稍后重试"})", true},
      {"text", "POST", "/v1/Text", {}, "", 200, R"({"a":1})", true},
      {"event stream", "POST", "/v1/Events", {}, "", 200, "data: {\"a\":1}\n\n", true},
      {"array", "POST", "/v1/Array", {}, "", 200, R"([{"a":1}])", true},
      {"recovery", "POST", "/v1/Panic", {}, "", 500, R"({"code":500,"message":"网络错误，请稍后重试"})", true},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the records read below belong to this request alone.
    testing::CapturedLogs logs;
    // The histogram keeps growing from row to row, so only the difference tells whether this
    // request was measured.
    const std::uint64_t before = samples();
    auto r = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    const std::string id = r.header("X-Request-ID");
    EXPECT_EQ(!id.empty(), c.request_id) << c.name;
    std::string want = c.want;
    // The id differs per request, so the one the server sent is put into the expected body; a row
    // without the marker is compared as it stands.
    if (auto p = want.find("{id}"); p != std::string::npos) want.replace(p, 4, id);
    EXPECT_EQ(r.body, want) << c.name;
    bool access_line = false;
    // An access line is recognised by its "method" field; other records may be present.
    for (const auto& rec : logs.records()) access_line = access_line || rec.contains("method");
    EXPECT_EQ(access_line, c.logged) << c.name;
    EXPECT_EQ(samples() > before, c.logged) << c.name;
    if (c.name == "database error") {
      // The cause must reach the log once, while the client gets the general message without the
      // table name.
      EXPECT_EQ(logs.count("ERROR", "pq: relation \"tovrin_thing\" does not exist"), 1) << c.name;
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("tovrin_thing")));
    }
    if (c.name == "recovery") {
      // One access line, whose message is the status.
      const auto errors = logs.messages("ERROR");
      EXPECT_EQ(std::count(errors.begin(), errors.end(), "500"), 1) << ::testing::PrintToString(errors);
    }
    if (c.name == "health with a foreign origin") {
      // The health route sits outside the chain, so even a foreign origin gets the plain answer
      // and no CORS header.
      EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
    }
  }
}

TEST_F(EngineTest, Swagger) {
  auto doc = call("GET", "/v1/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("Content-Type"), "application/json; charset=utf-8");
  // The document starts with "swagger" when it is built; the request id is put in front as the
  // reply passes through the chain.
  EXPECT_TRUE(doc.body.starts_with(R"({"req_id":")")) << doc.body.substr(0, 60);
  auto v = boost::json::parse(doc.body).as_object();
  EXPECT_EQ(v.at("swagger").as_string(), "2.0");
  EXPECT_EQ(v.at("basePath").as_string(), "/v1");
  EXPECT_EQ(v.at("info").at("title").as_string(), "Tovrin API");
  const auto& paths = v.at("paths").as_object();
  // Stops here if the path is missing, because at() below would throw.
  ASSERT_TRUE(paths.contains("/ClientVersionReport"));
  EXPECT_EQ(paths.at("/ClientVersionReport").at("post").at("tags").as_array()[0].as_string(), "ClientUpdate");
  EXPECT_EQ(paths.at("/ListProjects").at("post").at("tags").as_array()[0].as_string(), "Project");
  EXPECT_FALSE(paths.contains("/swagger/{any}"));
  // Compared as text because order counts: tags stand in the order their families were first
  // registered.
  EXPECT_EQ(boost::json::serialize(v.at("tags")), R"([{"name":"ClientUpdate"},{"name":"Project"}])");

  auto index = call("GET", "/v1/swagger/index.html");
  ASSERT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("swagger-ui-bundle.js"));
  auto bundle = call("GET", "/v1/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200);
  // The size tells the real embedded bundle from an empty or placeholder file.
  EXPECT_GT(bundle.body.size(), 100000u);
  EXPECT_EQ(call("GET", "/v1/swagger/nothing.js").status, 404);
  // The gate skips the UI even for an old client.
  EXPECT_EQ(call("GET", "/v1/swagger/index.html", {"X-Tovrin-Client-App: desktop", "X-Tovrin-Client-Version: 0.1"}).status,
            200);
}

}  // namespace
}  // namespace malvoss::api::router
