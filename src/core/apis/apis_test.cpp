#include "core/apis/apis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <system_error>

#include <boost/json.hpp>

#include "core/logs/logs.hpp"
#include "platform/httpd/http_server.hpp"
#include "testing/fake_http_client.hpp"

namespace malvoss::core::apis {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace httpd = platform::httpd;

TEST(FormatMessage, FollowsGoFmt) {
  struct Case {
    std::vector<Value> values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{7}, "7"},
      {{"%d"}, "%d"},
      {{"%d", 7}, "7"},
      {{7, 8}, "7 8"},
      {{7, "x", 8}, "7x8"},
      {{true, 1.5}, "true 1.5"},
      {{"a%sb", "X"}, "aXb"},
      {{"%d %q", 1, "x\n"}, "1 \"x\\n\""},
      {{"%d %d", 1}, "1 %!d(MISSING)"},
      {{"%d", 1, 2u}, "1%!(EXTRA uint=2)"},
      {{"%s", 5}, "%!s(int=5)"},
      {{"%05.1f|%-4d|%x|%v", 3.14159, 7, 255, 1e21}, "003.1|7   |ff|1e+21"},
      {{"failed: %v", platform::Error::make("boom")}, "failed: boom"},
      {{"100%%"}, "100%%"},
      {{"100%% %s", "done"}, "100% done"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message(c.values), c.want);
  }
}

std::uintptr_t return_address() __attribute__((noinline));
std::uintptr_t return_address() { return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)); }

struct StackProbe {
  __attribute__((noinline)) std::string trace() {
    return stack(0);
  }
  __attribute__((noinline)) std::uintptr_t where() { return return_address(); }
};

TEST(Stack, NamesFramesAndQuotesTheirSource) {
  StackProbe probe;
  EXPECT_EQ(function(probe.where()), "StackProbe::where");
  EXPECT_EQ(function(0), "???");
  const std::string trace = probe.trace();
  EXPECT_THAT(trace, StartsWith(std::string(__FILE__) + ":"));
  EXPECT_THAT(trace, HasSubstr(" (0x"));
  EXPECT_THAT(trace, HasSubstr("\tStackProbe::trace: return stack(0);\n"));
}

class MemorySink final : public logs::Sink {
 public:
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(record);
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Record {
  std::string level;
  std::string message;
};

class ApisServer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logs::environment();
    logs::Environment env = logs::default_environment();
    env.stdout_sink = [this] { return sink_; };
    logs::set_environment(env);
    logs::set_level(logs::Level::Info);  // the default logger now writes to sink_
  }
  void TearDown() override {
    server->close();
    server.reset();
    logs::set_environment(saved_);
    logs::set_level(logs::Level::Info);
  }
  void start() {
    server = std::make_unique<httpd::Server>(rt, router.handler());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  std::vector<Record> logged() const {
    std::vector<Record> out;
    for (const auto& line : sink_->lines()) {
      auto v = boost::json::parse(line).as_object();
      out.push_back({std::string(v.at("lvl").as_string()), std::string(v.at("msg").as_string())});
    }
    return out;
  }

  platform::IoRuntime rt{2};
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  logs::Environment saved_;
};

TEST_F(ApisServer, RecoveryAnswersAndLogs) {
  std::atomic<std::size_t> recorded_errors{0};
  router.use([&](httpd::Request&, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    co_await next();
    recorded_errors = res.errors().size();
  });
  router.use(recovery());
  router.handle("GET /panic", [](httpd::Request&, httpd::Response&) -> platform::Awaitable<void> {
    throw std::runtime_error("kaboom");
    co_return;
  });
  router.handle("GET /broken", [](httpd::Request&, httpd::Response&) -> platform::Awaitable<void> {
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp 127.0.0.1:1->127.0.0.1:2");
    co_return;
  });
  start();
  auto c = malvoss::testing::WireClient::connect(server->port());
  ASSERT_TRUE(c);

  auto r = c->request("GET", "/panic");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"code":500,"message":"网络错误，请稍后重试"})");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  auto records = logged();
  ASSERT_EQ(records.size(), 2u);  // the recovery's record, then response_message's
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_THAT(records[0].message, StartsWith("panic recovered: kaboom\n"));
  EXPECT_THAT(records[0].message, HasSubstr(".cpp:"));
  EXPECT_EQ(records[1].message, "badrequest code 500, message: 网络错误，请稍后重试");

  r = c->request("GET", "/broken");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(recorded_errors, 1u);
  records = logged();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].level, "WARN");
  EXPECT_THAT(records[2].message, StartsWith("write tcp 127.0.0.1:1->127.0.0.1:2: Broken pipe\n"));
}

TEST_F(ApisServer, ResponseMessageEndsTheChain) {
  std::atomic<bool> handler_ran{false};
  auto guarded = router.group("", {[](httpd::Request& req, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
                               if (req.query_value("deny") == "1") response_message(req, res, 40001, "bad input");
                               co_await next();
                             }});
  guarded.get("/thing", [&](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
    handler_ran = true;
    res.write("thing");
    co_return;
  });
  router.handle("GET /internal", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    internal_error(req, res, {"item %d missing", 7});
    co_return;
  });
  router.handle("GET /quiet", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    response_message(req, res, 7, "");
    co_return;
  });
  router.handle("GET /ip", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    res.write(get_real_ip(req));
    co_return;
  });
  start();
  auto c = malvoss::testing::WireClient::connect(server->port());
  ASSERT_TRUE(c);

  auto r = c->request("GET", "/thing?deny=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"code":40001,"message":"bad input"})");
  EXPECT_FALSE(handler_ran);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].message, "badrequest code 40001, message: bad input");
  r = c->request("GET", "/thing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "thing");

  r = c->request("GET", "/internal");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"code":500,"message":"item 7 missing"})");
  r = c->request("GET", "/quiet");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"code":7})");

  struct IpCase {
    std::vector<std::string> headers;
    std::string want;
  };
  const std::vector<IpCase> ips = {
      {{"X-Real-Ip: 1.1.1.1", "X-Forwarded-For: 2.2.2.2"}, "1.1.1.1"},
      {{"X-Forwarded-For: 2.2.2.2, 3.3.3.3"}, "2.2.2.2, 3.3.3.3"},
      {{"X-Real-Ip: "}, "127.0.0.1:"},
  };
  for (const auto& ip : ips) {
    r = c->request("GET", "/ip", ip.headers);
    ASSERT_TRUE(r);
    if (ip.want.ends_with(":")) {
      EXPECT_THAT(r->body, StartsWith(ip.want));
      EXPECT_GT(r->body.size(), ip.want.size()) << "the port is kept";
    } else {
      EXPECT_EQ(r->body, ip.want);
    }
  }
}

}  // namespace
}  // namespace malvoss::core::apis
