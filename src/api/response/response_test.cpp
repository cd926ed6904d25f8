/*
 * Checks the bytes the API layer answers with and the rules by which it decodes queries and
 * bodies. The plain tests call the query decoder, the encoders, the id splicer, the error table
 * and the schedule conversion directly. The tests on the Answers fixture register their routes,
 * call start(), and compare what a wire client reads from a real local server. Most checks are
 * tables of input and exact expected output, so a change of key order, escaping or error wording
 * shows up as a failed row. The two tests that lower the shared JSON body cap put the default back
 * at their end.
 */
#include "api/response/response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "api/response/bind.hpp"
#include "api/response/error_map.hpp"
#include "api/response/query.hpp"
#include "api/response/schedule.hpp"
#include "platform/httpd/router.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::api::response {
namespace {

using ::testing::HasSubstr;

// One field for each conversion the query decoder has to make: text, signed, unsigned, boolean and
// optional. The names in json_record are the query keys, and they match by exact case.
struct QueryRecord {
  std::string kind;
  std::int64_t offset = 0;
  std::uint64_t id = 0;
  bool flag = false;
  // Unset is distinct from 0: `limit=` must leave it without a value, while `offset=` gives a
  // plain 0.
  std::optional<int> limit;
  static constexpr auto json_record() {
    using T = QueryRecord;
    return json::record("QueryRecord", json::field("kind", &T::kind), json::field("offset", &T::offset),
                        json::field("id", &T::id), json::field("flag", &T::flag), json::field("limit", &T::limit));
  }
};

TEST(BindQuery, FormValuesIntoTheRecordTable) {
  struct Case {
    std::string query;
    std::string error;  // empty: decoded
    std::string kind;
    std::int64_t offset;
    bool flag;
    std::optional<int> limit;
  };
  // In the first row the repeated `kind` keeps its first value, "skill", and the unknown key
  // `other` is ignored. In the second, `Kind` does not match `kind`, so that field stays empty.
  // 99999999999 would fit 64 bits but not the 32-bit int behind `limit`, so the range check
  // follows the width of the field.
  const Case cases[] = {
      {"kind=skill&kind=mcp&offset=-3&flag=true&limit=7&other=x", "", "skill", -3, true, 7},
      {"Kind=skill&offset=&limit=", "", "", 0, false, std::nullopt},
      {"limit=ten", "strconv.ParseInt: parsing \"ten\": invalid syntax", "", 0, false, std::nullopt},
      {"id=-1", "strconv.ParseUint: parsing \"-1\": invalid syntax", "", 0, false, std::nullopt},
      {"flag=yes", "strconv.ParseBool: parsing \"yes\": invalid syntax", "", 0, false, std::nullopt},
      {"limit=99999999999", "strconv.ParseInt: parsing \"99999999999\": value out of range", "", 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A fresh record for each row, so a field the query does not set shows its default and not the
    // value of the row before.
    QueryRecord r;
    auto st = decode_query_into(platform::url::parse_query(c.query), r);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // After a failure only the message is compared; what a partly decoded record holds is left
      // open.
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(r.limit, c.limit);
  }
}

struct Item {
  std::string name;
  static constexpr auto json_record() { return json::record("Item", json::field("name", &Item::name)); }
};

TEST(Envelope, KeysOrderAndDataForms) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Each envelope here has an empty req_id, which omitempty drops, so `code` comes first. The same
  // holds for the empty `details` of the error forms. `data` in the success envelope has no
  // omitempty: an empty vector gives [] and a null pointer gives null. BaseResponse has no such
  // field, which is how the key goes missing altogether.
  const std::vector<Case> cases = {
      {"list", json::encode(make_success(std::vector<Item>{{"a"}})).value(),
       R"({"code":0,"message":"success","data":[{"name":"a"}]})"},
      {"empty list", json::encode(make_success(std::vector<Item>{})).value(), R"({"code":0,"message":"success","data":[]})"},
      {"null", json::encode(make_success(std::shared_ptr<Item>())).value(), R"({"code":0,"message":"success","data":null})"},
      {"absent", json::encode(BaseResponse{0, {}, "success"}).value(), R"({"code":0,"message":"success"})"},
      {"error", json::encode(make_error(40401, "project not found")).value(), R"({"code":40401,"message":"project not found"})"},
      {"error with data", json::encode(make_error_with_data(42601, "m", Item{"x"})).value(),
       R"({"code":42601,"message":"m","data":{"name":"x"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body, c.want) << c.name;
}

TEST(InjectRequestId, SplicesOnlyWholeObjectsWithoutTheirOwnId) {
  struct Case {
    std::string body;
    std::optional<std::string> want;  // nullopt: unchanged
  };
  const std::vector<Case> cases = {
      {R"({"code":0,"message":"success","data":{"a":[1, 2]}})",
       R"({"req_id":"r1","code":0,"message":"success","data":{"a":[1, 2]}})"},
      {"{}", R"({"req_id":"r1"})"},
      {" \n{ }\t", R"({"req_id":"r1"})"},
      {R"({"req_id":"mine","code":0})", std::nullopt},
      {R"({"data":{"req_id":"nested"}})", R"({"req_id":"r1","data":{"req_id":"nested"}})"},
      {R"({"req\u005fid":"escaped"})", std::nullopt},
      {R"({"a":"x\\\",\"req_id\":{[","b":[{"req_id":2}],"c\\":1,"req_id":3})", std::nullopt},
      {R"({"a":"x\\\",\"req_id\":{[","b":[{"req_id":2}]})",
       R"({"req_id":"r1","a":"x\\\",\"req_id\":{[","b":[{"req_id":2}]})"},
      {R"([{"a":1}])", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {R"({"a":1}{"b":2})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool changed = inject_request_id(c.body, "r1", out);
    if (c.want) {
      EXPECT_TRUE(changed) << c.body;
      EXPECT_EQ(out, *c.want) << c.body;
    } else {
      EXPECT_FALSE(changed) << c.body;
      EXPECT_EQ(out, "") << c.body;
    }
  }
  std::string out;
  // An empty id is refused even for a valid object, and `out` stays empty for the next call.
  EXPECT_FALSE(inject_request_id("{}", "", out));
  ASSERT_TRUE(inject_request_id("{}", "a\"<b", out));
  EXPECT_EQ(out, R"({"req_id":"a\"\u003cb"})");
}

TEST(ErrorMap, RulesAsDataAndNoDetailIn500) {
  const platform::Error sentinel = platform::Error::make("organization not found");
  // An empty message in a rule stands for the error's own text as long as the status is a client
  // error. For the 504 rule it gives kInternalMessage instead, so the cause does not reach the
  // client. A message written in the rule, as for "quota", is sent as it is.
  const ErrorMap map{{
      {ErrorMatch::is(sentinel), 404, kCodeNotFound, "组织不存在"},
      {ErrorMatch::exact("无权操作"), 403, kCodeForbidden, ""},
      {ErrorMatch::prefix("invalid "), 400, kCodeBadRequest, ""},
      {ErrorMatch::suffix("already exists"), 409, kCodeConflict, ""},
      {ErrorMatch::contains("timeout"), 504, kCodeInternal, ""},
      {ErrorMatch::contains("quota"), 500, kCodeInternal, "quota check failed"},
  }};
  struct Case {
    platform::Error err;
    int status;
    std::int64_t code;
    std::string message;
    bool logged;
  };
  // The wrapped sentinel must still match the `is` rule despite the added context. The timeout row
  // keeps its rule's 504 but hides the address in its text behind the general message. The last
  // row matches no rule and falls back to 500 / 50001. log_cause is true in just those two rows,
  // where the general message replaces the text; the quota row has its own wording and is not
  // logged.
  const std::vector<Case> cases = {
      {platform::wrap(sentinel, "get org"), 404, kCodeNotFound, "组织不存在", false},
      {platform::Error::make("无权操作"), 403, kCodeForbidden, "无权操作", false},
      {platform::Error::make("invalid name"), 400, kCodeBadRequest, "invalid name", false},
      {platform::Error::make("project demo already exists"), 409, kCodeConflict, "project demo already exists", false},
      {platform::Error::make("dial tcp 10.0.0.5:5432: i/o timeout"), 504, kCodeInternal, std::string(kInternalMessage), true},
      {platform::Error::make("quota row missing"), 500, kCodeInternal, "quota check failed", false},
      {platform::Error::make("pq: relation \"tovrin_user\" does not exist"), 500, kCodeInternal,
       std::string(kInternalMessage), true},
  };
  for (const auto& c : cases) {
    auto a = map.answer(c.err);
    EXPECT_EQ(a.status, c.status) << c.err.message();
    EXPECT_EQ(a.code, c.code) << c.err.message();
    EXPECT_EQ(a.message, c.message) << c.err.message();
    EXPECT_EQ(a.log_cause, c.logged) << c.err.message();
  }
}

// An absent schedule gives an absent form, and of interval and calendar only the part present in
// the input may be set in the result.
TEST(FormConfig, CarriesScheduleOver) {
  EXPECT_FALSE(form_config(std::nullopt));
  AutomationScheduleInput in;
  in.mode = "interval";
  in.timezone = "Asia/Shanghai";
  // The 30 with unit "minute" has to come out as interval_minutes 30, with the unit kept beside
  // it.
  in.interval = AutomationIntervalInput{0, 30, "minute"};
  auto form = form_config(in);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->mode, "interval");
  EXPECT_EQ(form->timezone, "Asia/Shanghai");
  EXPECT_FALSE(form->calendar);
  ASSERT_TRUE(form->interval);
  EXPECT_EQ(json::encode(*form->interval).value(), R"({"interval_minutes":30,"interval_unit":"minute"})");

  AutomationScheduleInput cal;
  cal.mode = "calendar";
  cal.calendar = types::AutomationCalendarConfig{"weekly", 9, 30, {1, 3}, {}};
  form = form_config(cal);
  ASSERT_TRUE(form && form->calendar);
  // Both sides are compared as encoded JSON, so what counts is the form a client would see.
  EXPECT_EQ(json::encode(*form->calendar).value(), json::encode(*cal.calendar).value());
  EXPECT_FALSE(form->interval);
}

// Answers written through a real server, as a client reads them.
class Answers : public ::testing::Test {
 protected:
  // Also runs after a fatal assertion in the test body, and then the server may not have been
  // created yet, hence the null check.
  void TearDown() override {
    if (server) server->close();
  }
  // Called once the routes and middleware of a test are registered.
  void start() {
    server = std::make_unique<httpd::Server>(rt, router.handler());
    // Port 0 lets the system pick a free port, so test runs do not collide; clients ask
    // server->port() for the one chosen.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  // Members are destroyed in reverse order, so the server goes before the router and the runtime
  // it was built on. Keep this order of declaration.
  platform::IoRuntime rt{1};
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
};

TEST_F(Answers, AbortPermissionDenied) {
  testing::CapturedLogs logs;
  // Atomic because the handler runs on the server's runtime while the test thread reads the count.
  std::atomic<int> after{0};
  // The request body becomes the text of the error, so each row of the table picks its own branch
  // of abort_permission_denied through one route.
  router.handle("POST /guard", [&](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto body = co_await req.read_body();
    auto err = platform::Error::make(std::string(*body));
    abort_permission_denied(req, res, &err);
    // Counts answers that left the chain open. It must stay 0, since each of the three branches
    // has to end the chain.
    if (!res.aborted()) ++after;
  });
  start();
  struct Case {
    std::string error;
    int status;
    std::string body;
  };
  // The third text contains "permission denied" but ends with "not found". The suffix is tested
  // first, so it gives 404 with the full text and not 403. The second row shows the opposite: the
  // 403 answer drops the detail about the org.
  const std::vector<Case> cases = {
      {"project not found", 404, R"({"code":40401,"message":"project not found"})"},
      {"permission denied: not a member of org 7", 403, R"({"code":40301,"message":"permission denied"})"},
      {"permission denied: task not found", 404, R"({"code":40401,"message":"permission denied: task not found"})"},
      {"pq: connection refused", 500, R"({"code":50001,"message":"permission check unavailable"})"},
  };
  auto c = malvoss::testing::WireClient::connect(server->port());
  ASSERT_TRUE(c);
  for (const auto& k : cases) {
    auto r = c->request("POST", "/guard", {}, k.error);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.error;
    EXPECT_EQ(r->body, k.body) << k.error;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(after, 0);
  // The list is compared whole: only the infrastructure failure is logged as an error, and its
  // cause appears here but not in the body sent to the client.
  EXPECT_EQ(logs.messages("ERROR"),
            std::vector<std::string>{"permission guard infrastructure error: pq: connection refused"});
}

// Under the request-id writer the envelope helpers write the id themselves; every other write,
// the one right after theirs included, is still judged and spliced by the writer.
TEST_F(Answers, RequestIdWriterAndTheEnvelopeHelpers) {
  // The writer lives in this coroutine's frame, which stays alive across next(). The response is
  // given only its address, so the filter has to be taken off again before the frame ends.
  router.use([](httpd::Request&, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    // The quote and the < in the id force escaping in both places that write it: the envelope
    // helpers and the splicing writer.
    RequestIdWriter writer(R"(r"1<)");
    res.set_write_filter(&writer);
    co_await next();
    res.set_write_filter(nullptr);
  });
  // Wraps a plain function as a coroutine handler. The inner lambda holds `fn` by value because it
  // runs long after this call has returned.
  auto route = [this](std::string path, std::function<void(httpd::Response&)> fn) {
    router.handle("GET " + path, [fn](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      fn(res);
      co_return;
    });
  };
  route("/data", [](httpd::Response& res) { success(res, Item{"a"}); });
  route("/lvalue", [](httpd::Response& res) {
    const std::vector<Item> items{{"b"}};
    success(res, items);
  });
  route("/plain", [](httpd::Response& res) { success(res); });
  // A payload that cannot be encoded writes nothing, not the envelope's opening members.
  route("/unencodable", [](httpd::Response& res) { success(res, std::vector<double>{1, NAN}); });
  route("/error", [](httpd::Response& res) { error(res, 404, kCodeNotFound, "project not found"); });
  route("/error-data", [](httpd::Response& res) { abort_error_with_data(res, 426, kCodeUpgradeRequired, "m", Item{"x"}); });
  // The helper marks only its own bytes as already carrying the id and clears the mark after
  // writing. The raw object that follows is therefore judged afresh, and with the JSON content
  // type still set it gets an id of its own.
  route("/twice", [](httpd::Response& res) {
    success(res);
    res.write(R"({"a":1})");
  });
  // Differs from /text only in the content type: the writer splices into a body declared as JSON
  // and leaves the same bytes alone when no type was set.
  route("/own", [](httpd::Response& res) {
    res.set_header("Content-Type", "application/json");
    res.write(R"({"a":1})");
  });
  route("/text", [](httpd::Response& res) { res.write(R"({"a":1})"); });
  start();
  const std::string id = R"("req_id":"r\"1\u003c")";
  // /unencodable expects an empty body because success() encodes into a buffer and writes it only
  // once the encoding has succeeded; NAN has no JSON form, so nothing is sent. /twice expects two
  // complete objects back to back, each starting with the id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data", "{" + id + R"(,"code":0,"message":"success","data":{"name":"a"}})"},
      {"/lvalue", "{" + id + R"(,"code":0,"message":"success","data":[{"name":"b"}]})"},
      {"/plain", "{" + id + R"(,"code":0,"message":"success"})"},
      {"/unencodable", ""},
      {"/error", "{" + id + R"(,"code":40401,"message":"project not found"})"},
      {"/error-data", "{" + id + R"(,"code":42601,"message":"m","data":{"name":"x"}})"},
      {"/twice", "{" + id + R"(,"code":0,"message":"success"})" + "{" + id + R"(,"a":1})"},
      {"/own", "{" + id + R"(,"a":1})"},
      {"/text", R"({"a":1})"},
  };
  for (const auto& [path, want] : cases) {
    auto c = malvoss::testing::WireClient::connect(server->port());
    ASSERT_TRUE(c);
    auto r = c->request("GET", path, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want) << path;
  }
}

TEST_F(Answers, BindJsonCapsAndReportsDecodeErrors) {
  // A small cap, so that the row of 65 spaces is one byte too long and gets 413 while the other
  // bodies fit.
  set_max_json_body(64);
  struct Req {
    std::string app;
    std::int64_t n = 0;
    static constexpr auto json_record() {
      return json::record("Req", json::field("app", &Req::app), json::field("n", &Req::n));
    }
  };
  router.handle("POST /bind", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    Req r;
    // On failure bind_json has already written the error answer, so the handler just returns.
    if (!co_await bind_json(req, res, r)) co_return;
    success(res, r);
  });
  // A handler that reads the body itself and binds it with bind_body answers the same.
  router.handle("POST /bind-body", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    Req r;
    // The result of the read is handed to bind_body unchecked on purpose of the contract: a read
    // refused for size is answered there with the same 413 as in bind_json.
    const auto body = co_await req.read_body(max_json_body());
    if (!bind_body(res, body, r)) co_return;
    success(res, r);
  });
  start();
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // Body keys match without regard to case ("APP" fills `app`), unlike query keys. What follows
  // the first complete value is ignored, be it a word or a stray brace. An empty body is "EOF",
  // whereas one cut off inside the object is "unexpected EOF". The literal with the x delimiter
  // needs it because its text contains a parenthesis followed by a quote, which would end a plain
  // raw string.
  const std::vector<Case> cases = {
      {R"({"APP":"web","n":2} trailing)", 200, R"({"code":0,"message":"success","data":{"app":"web","n":2}})"},
      {"", 400, R"({"code":40001,"message":"EOF"})"},
      {R"({"n":1.5})", 400,
       R"({"code":40001,"message":"json: cannot unmarshal number 1.5 into Go struct field Req.n of type int64"})"},
      {std::string(65, ' '), 413, R"({"code":40001,"message":"request body too large"})"},
      // Syntax is checked before any value is read: a fault after the fields, or after a type
      // error, is what the answer names; a repeated key keeps its last value.
      {R"({"app":"web","n":2}})", 200, R"({"code":0,"message":"success","data":{"app":"web","n":2}})"},
      {R"({"app":"a","n":1,"app":"b"})", 200, R"({"code":0,"message":"success","data":{"app":"b","n":1}})"},
      {R"({"app":"web","n":2,"x":tru})", 400,
       R"x({"code":40001,"message":"invalid character '}' in literal true (expecting 'e')"})x"},
      {R"({"n":"x","app":})", 400,
       R"({"code":40001,"message":"invalid character '}' looking for beginning of value"})"},
      {R"({"app":"web")", 400, R"({"code":40001,"message":"unexpected EOF"})"},
  };
  for (const auto& k : cases) {
    // Each body goes through both routes against one expected answer, so the two ways of binding
    // cannot drift apart.
    for (const char* path : {"/bind", "/bind-body"}) {
      auto c = malvoss::testing::WireClient::connect(server->port());
      ASSERT_TRUE(c);
      auto r = c->request("POST", path, {"Content-Type: application/json"}, k.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status) << path << " " << k.body;
      EXPECT_EQ(r->body, k.want) << path << " " << k.body;
    }
  }
  // The cap is not part of the fixture and would otherwise stay at 64 for the tests that follow.
  set_max_json_body(kDefaultMaxJsonBody);
}

// bind_body_views gives the values bind_body would bind, and its answers: viewed in a plain
// body, taken from the general decoder's record for any other.
TEST_F(Answers, BindBodyViewsAnswerAsBindBody) {
  set_max_json_body(64);
  struct Pair {
    std::string app;
    std::string version;
    static constexpr auto json_record() {
      return json::record("Pair", json::field("app", &Pair::app), json::field("version", &Pair::version));
    }
  };
  router.handle("POST /body", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    Pair p;
    const auto body = co_await req.read_body(max_json_body());
    if (!bind_body(res, body, p)) co_return;
    success(res, p);
  });
  router.handle("POST /views", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    const auto body = co_await req.read_body(max_json_body());
    // The views follow the record's field order, `app` then `version`, whatever the order in the
    // body. They start as "stale" to show that a key missing from the body is reset to empty and
    // not left as it was.
    std::array<std::string_view, 2> v{"stale", "stale"};
    // Holds the decoded record when the body cannot be viewed directly. The views may then point
    // into it, so it has to live as long as they are used, just like `body`.
    std::optional<Pair> spare;
    if (!bind_body_views(res, body, v, spare)) co_return;
    // Copies the text out while `body` and `spare` are still alive.
    success(res, Pair{std::string(v[0]), std::string(v[1])});
  });
  start();
  // The first row has its keys in reverse order and one in another case. A repeated key keeps its
  // last value, an unknown one is skipped, and null leaves the field empty just as absence does.
  // Only bodies are compared here; the `code` inside tells success from failure.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Version":"1.2","app":"web"} trailing)", R"({"code":0,"message":"success","data":{"app":"web","version":"1.2"}})"},
      {R"({"version":"1.2"})", R"({"code":0,"message":"success","data":{"app":"","version":"1.2"}})"},
      {R"({"app":"a","app":"b","x":"y"})", R"({"code":0,"message":"success","data":{"app":"b","version":""}})"},
      {R"({"app":"w","version":"1"})", R"({"code":0,"message":"success","data":{"app":"w","version":"1"}})"},
      {R"({"app":"w","version":null})", R"({"code":0,"message":"success","data":{"app":"w","version":""}})"},
      {R"({"app":"w",})", R"({"code":40001,"message":"invalid character '}' looking for beginning of object key string"})"},
      {R"({"app":1})",
       R"({"code":40001,"message":"json: cannot unmarshal number into Go struct field Pair.app of type string"})"},
      {"", R"({"code":40001,"message":"EOF"})"},
      {std::string(65, ' '), R"({"code":40001,"message":"request body too large"})"},
  };
  for (const auto& [body, want] : cases) {
    for (const char* path : {"/body", "/views"}) {
      auto c = malvoss::testing::WireClient::connect(server->port());
      ASSERT_TRUE(c);
      auto r = c->request("POST", path, {"Content-Type: application/json"}, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want) << path << " " << body;
    }
  }
  set_max_json_body(kDefaultMaxJsonBody);
}


TEST_F(Answers, BindJsonRefusesUnmetRequiredFields) {
  struct Req {
    std::string app;
    std::uint64_t worker_id = 0;
    std::vector<std::string> items;
    std::string note;
    // The messages are built from the names given here, not from the C++ ones: the record name and
    // the last argument of a field make up 'issueWorkerTokenRequest.WorkerID'. `note` is not
    // required and may be missing.
    static constexpr auto json_record() {
      return json::record("issueWorkerTokenRequest", json::field("app", &Req::app, json::required, "App"),
                          json::field("worker_id", &Req::worker_id, json::required, "WorkerID"),
                          json::field("items", &Req::items, json::required, "Items"), json::field("note", &Req::note));
    }
  };
  bool reached = false;
  router.handle("POST /bind", [&reached](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    Req r;
    if (!co_await bind_json(req, res, r)) co_return;
    reached = true;
    success(res, r);
  });
  start();
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // Required means not the zero value: worker_id 0 fails like a missing one, and so does a null
  // list, but an empty list that is present passes. Unmet fields are reported together in record
  // order, joined by a newline; inside the raw strings \n is the JSON escape, two characters. The
  // last row also lacks `app`, yet names only the -1, because a decode error ends the binding
  // before the required check.
  const std::vector<Case> cases = {
      {R"({"app":"a","worker_id":7,"items":[]})", 200,
       R"({"code":0,"message":"success","data":{"app":"a","worker_id":7,"items":[],"note":""}})"},
      {R"({"app":"a","worker_id":0,"items":["x"]})", 400,
       R"({"code":40001,"message":"Key: 'issueWorkerTokenRequest.WorkerID' Error:Field validation for 'WorkerID' failed on the 'required' tag"})"},
      {R"({"note":"n","items":null})", 400,
       R"({"code":40001,"message":"Key: 'issueWorkerTokenRequest.App' Error:Field validation for 'App' failed on the 'required' tag\n)"
       R"(Key: 'issueWorkerTokenRequest.WorkerID' Error:Field validation for 'WorkerID' failed on the 'required' tag\n)"
       R"(Key: 'issueWorkerTokenRequest.Items' Error:Field validation for 'Items' failed on the 'required' tag"})"},
      {R"({"worker_id":-1})", 400,
       R"({"code":40001,"message":"json: cannot unmarshal number -1 into Go struct field issueWorkerTokenRequest.worker_id of type uint64"})"},
  };
  for (const auto& k : cases) {
    // The handler only ever sets the flag, so it has to be cleared before each request.
    reached = false;
    auto c = malvoss::testing::WireClient::connect(server->port());
    ASSERT_TRUE(c);
    auto r = c->request("POST", "/bind", {"Content-Type: application/json"}, k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.body;
    EXPECT_EQ(r->body, k.want) << k.body;
    // A refused body must stop the handler before its work, not merely change the answer.
    EXPECT_EQ(reached, k.status == 200) << k.body;
  }
}

}  // namespace
}  // namespace malvoss::api::response
