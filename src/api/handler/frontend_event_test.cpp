// "/CollectFrontendEvent" through the API test assembly: each event one log record with its
// fields in order, the %v forms of `extra`, the refusals and the two bounds of the anonymous
// route.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/frontend_event.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::api::handler {
namespace {

using apitest::Answer;
using apitest::answers;
using apitest::Assembly;

// "key=value" for each frontend field of each "frontend_event" record, in the record's order.
std::vector<std::string> frontend_records(const malvoss::testing::CapturedLogs& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    // Other records captured while the request ran are passed over.
    if (r.at("msg").as_string() != "frontend_event") continue;
    std::string line;
    for (const auto& kv : r) {
      if (!kv.key().starts_with("frontend_event_")) continue;
      if (!line.empty()) line += ' ';
      // The prefix "frontend_event_" is 15 characters, so "frontend_event_event_name" becomes
      // "event_name".
      line += std::string(kv.key().substr(15)) + "=";
      // Strings go in without quotes, other values as JSON text, so a timestamp reads 17.
      line += kv.value().is_string() ? std::string(kv.value().as_string()) : boost::json::serialize(kv.value());
    }
    out.push_back(line);
  }
  return out;
}

// One running assembly is shared by all tests of the suite, so its start-up cost is paid once. The
// tests only post to it and keep no state in it themselves.
class FrontendEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = Assembly::start({.name = "frontend_events"});
    // A failed assertion returns from this function with a_ still null.
    ASSERT_TRUE(a) << a.error().message();
    // The suite owns the assembly through a raw pointer from here on, and TearDownTestSuite
    // deletes it.
    a_ = (*a).release();
    // The route is added before serve(), so it is in place when the first request arrives.
    register_frontend_event_routes(a_->engine().v1());
    ASSERT_TRUE(a_->serve());
  }
  static void TearDownTestSuite() {
    delete a_;
    a_ = nullptr;
  }
  static inline Assembly* a_ = nullptr;
};

// Each row posts one body and compares both the answer and the records. In the second row five
// entries give three records, as the untyped one and the null are dropped. The `extra` forms show
// sorted map keys and 1000000 turning into 1e+06 while 100000 stays as it is.
TEST_F(FrontendEvents, Batches) {
  const struct {
    const char* name;
    std::string body;
    Answer want;
    std::vector<std::string> records;
  } rows[] = {
      {"fields in order, optional ones only when set",
       R"({"fingerprint":"fp","events":[{"event_type":"page_view","timestamp":17,"page_url":"/a","page_title":"A",)"
       R"("event_name":"open","duration_ms":250,"extra":{"z":1000000,"b":[1,"x",null],"a":12.5},)"
       R"("error_message":"boom","error_stack":"at x","component":"Editor"}]})",
       {},
       {"type=page_view timestamp=17 fingerprint=fp page_url=/a page_title=A event_name=open duration_ms=250 "
        "extra=map[a:12.5 b:[1 x <nil>] z:1e+06] error_message=boom error_stack=at x component=Editor"}},
      {"untyped and null entries skipped, empty url and title kept, no duration at 0 or below, null extra absent",
       R"({"events":[{"timestamp":1},null,{"event_type":"t","duration_ms":0,"extra":null},)"
       R"({"event_type":"u","duration_ms":-4,"extra":[true,"s"]},{"event_type":"v","extra":100000}]})",
       {},
       {"type=t timestamp=0 fingerprint= page_url= page_title=", "type=u timestamp=0 fingerprint= page_url= page_title= extra=[true s]",
        "type=v timestamp=0 fingerprint= page_url= page_title= extra=100000"}},
      {"empty list", R"({"events":[]})", {400, 40001, "events is required"}, {}},
      {"no list", R"({"fingerprint":"x"})", {400, 40001, "events is required"}, {}},
      {"not JSON", "events", {400, 40001, ""}, {}},
      {"wrong type", R"({"events":{}})", {400, 40001, ""}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture per row, opened before the post, keeps records of earlier rows out of the
    // comparison.
    malvoss::testing::CapturedLogs logs;
    auto r = a_->post("/v1/CollectFrontendEvent", row.body);
    EXPECT_TRUE(answers(r, row.want));
    EXPECT_EQ(frontend_records(logs), row.records);
    if (row.want.status == 200) EXPECT_FALSE(apitest::parse_answer(r).contains("data")) << r.body;
  }
}

// Tests the event count at its limit and one above it, then the body size.
TEST_F(FrontendEvents, Bounds) {
  // For n = 2 this gives {"events":[{"event_type":"e"},{"event_type":"e"}]}, with a comma before
  // each entry but the first.
  auto batch = [](std::size_t n) {
    std::string body = R"({"events":[)";
    for (std::size_t i = 0; i < n; ++i) body += std::string(i ? "," : "") + R"({"event_type":"e"})";
    return body + "]}";
  };
  {
    malvoss::testing::CapturedLogs logs;
    EXPECT_TRUE(answers(a_->post("/v1/CollectFrontendEvent", batch(kMaxFrontendEvents)), {}));
    EXPECT_EQ(frontend_records(logs).size(), kMaxFrontendEvents);
  }
  {
    malvoss::testing::CapturedLogs logs;
    EXPECT_TRUE(answers(a_->post("/v1/CollectFrontendEvent", batch(kMaxFrontendEvents + 1)),
                        {400, 40001, "too many events"}));
    // The count is checked before the logging loop, so not even the first 500 events are logged.
    EXPECT_TRUE(frontend_records(logs).empty());
  }
  // The url alone is as long as the whole allowed body, so the JSON around it goes over the limit.
  // With one event the count limit plays no part.
  const std::string big = R"({"events":[{"event_type":"e","page_url":")" + std::string(kMaxFrontendEventBody, 'u') + R"("}]})";
  EXPECT_TRUE(answers(a_->post("/v1/CollectFrontendEvent", big), {413, 40001, "request body too large"}));
}

}  // namespace
}  // namespace malvoss::api::handler
