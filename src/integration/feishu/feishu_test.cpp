/*
 * Runs the Feishu client against a fake HTTP server and checks both what it sends and how it reads
 * the answers. The fixture installs one handler per route, and each handler looks up its reply
 * when a request comes in, so a test can change an answer between two calls of the same client.
 * Until a test sets an answer, the routes reply HTTP 500. Token expiry is reached by advancing a
 * manual clock, not by waiting. The tests then inspect the recorded requests, which they clear
 * first wherever a count or position matters.
 */
#include "integration/feishu/feishu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/httpd/multipart_reader.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::integration::feishu {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;

// These strings are both the fake's route patterns and the keys of replies_, so answer() has to be
// given one of them unchanged.
constexpr std::string_view kTokenRoute = "POST /open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view kUploadRoute = "POST /open-apis/drive/v1/medias/upload_all";
constexpr std::string_view kRecordRoute = "POST /open-apis/bitable/v1/apps/{app}/tables/{table}/records";

struct Part {
  std::string name;
  std::string filename;
  std::string body;
};

// Reads a multipart/form-data body with the platform's streaming reader, as the upload route does.
std::vector<Part> parse_multipart(const RecordedRequest& req) {
  // EXPECT with an explicit return, because gtest's ASSERT macros work only in functions returning
  // void.
  auto boundary = platform::httpd::multipart_boundary(req.header("Content-Type"));
  EXPECT_TRUE(boundary) << req.header("Content-Type");
  if (!boundary) return {};
  std::size_t at = 0;
  platform::httpd::MultipartReader mr(
      [&](char* p, std::size_t n) -> platform::Result<std::size_t> {
        // Hands out the unread rest of the body, at most n bytes. A 5000-byte body read 4096 at a
        // time gives 4096, 904 and then 0, the end of input.
        const std::size_t k = std::min(n, req.body.size() - at);
        std::copy_n(req.body.data() + at, k, p);
        at += k;
        return k;
      },
      *boundary);
  std::vector<Part> parts;
  for (;;) {
    auto part = mr.next_part();
    EXPECT_TRUE(part) << part.error().message();
    // Stops on an error, already reported above, or on the empty result after the last part. The
    // parts read so far are returned, so the caller has to check their number.
    if (!part || !*part) return parts;
    Part p{(*part)->form_name(), (*part)->file_name(), {}};
    char buf[4096];
    for (;;) {
      // Reads until a count of 0, so a part larger than the buffer is still collected whole.
      auto n = mr.read(buf, sizeof buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      p.body.append(buf, *n);
    }
    parts.push_back(std::move(p));
  }
}

// The token is pasted in without JSON escaping, so it must not hold quotes or backslashes.
std::string token_reply(std::string token, int expire) {
  return R"({"code":0,"msg":"ok","tenant_access_token":")" + token + R"(","expire":)" + std::to_string(expire) + "}";
}

class FeishuClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto route : {kTokenRoute, kUploadRoute, kRecordRoute}) {
      // `route` is captured by value because the loop variable is gone by the time a request
      // arrives.
      fake_.on(std::string(route), std::function<FakeReply(const RecordedRequest&)>(
                                       [this, route](const RecordedRequest&) {
                                         std::lock_guard lk(mu_);
                                         // The reply is copied while the lock is held. at() finds
                                         // its key because replies_ starts with all three routes.
                                         return replies_.at(std::string(route));
                                       }));
    }
  }
  // The reply a route gives from now on.
  void answer(std::string_view route, FakeReply reply) {
    std::lock_guard lk(mu_);
    replies_.insert_or_assign(std::string(route), std::move(reply));
  }
  // The blanks around the ids and the extra "/" after the URL are deliberate: later checks expect
  // "cli_a", "bas_app" and clean paths. Client can be neither copied nor moved, so it has to be
  // built in the return statement itself.
  Client make(std::string_view table = "tbl1", std::string_view secret = "secret-s3") {
    return Client(" cli_a ", secret, " bas_app ", table, ClientOptions{.base_url = fake_.url() + "/", .clock = &clock_});
  }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests())
      if (r.path == "/open-apis/auth/v3/tenant_access_token/internal") ++n;
    return n;
  }

  platform::Context ctx_ = platform::Context::background();
  platform::ManualClock clock_;
  // Declared, like replies_, before fake_: members are destroyed in reverse order, so the server
  // goes while the lock and map its handlers use still exist.
  std::mutex mu_;
  std::map<std::string, FakeReply> replies_{{std::string(kTokenRoute), FakeReply::json(500, "{}")},
                                            {std::string(kUploadRoute), FakeReply::json(500, "{}")},
                                            {std::string(kRecordRoute), FakeReply::json(500, "{}")}};
  FakeHttpServer fake_;
};

// The client gives up a token 300 seconds early: 7200 - 300 = 6900 and 1000 - 300 = 700. An expiry
// of 0 is taken as 7200.
TEST_F(FeishuClientTest, TokenIsCachedUntilExpiryLessFiveMinutes) {
  struct Row {
    const char* name;
    int expire;
    std::chrono::seconds cached_for;
  };
  for (const auto& row : std::vector<Row>{{"expire 7200", 7200, std::chrono::seconds(6900)},
                                          {"expire 0 means 7200", 0, std::chrono::seconds(6900)},
                                          {"expire 1000", 1000, std::chrono::seconds(700)}}) {
    SCOPED_TRACE(row.name);
    fake_.clear_requests();
    answer(kTokenRoute, FakeReply::json(200, token_reply("t-1", row.expire)));
    answer(kUploadRoute, FakeReply::json(200, R"({"code":0,"data":{"file_token":"f"}})"));
    // A new client per row starts with an empty token cache, while the clock simply runs on from
    // the row before.
    auto client = make();
    ASSERT_TRUE(client.upload_attachment(ctx_, "a.txt", "x", false));
    clock_.advance(row.cached_for - std::chrono::seconds(1));
    ASSERT_TRUE(client.upload_attachment(ctx_, "a.txt", "x", false));
    EXPECT_EQ(token_requests(), 1u);
    // Exactly at the limit the token already counts as expired, so the third upload fetches a
    // second one.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(client.upload_attachment(ctx_, "a.txt", "x", false));
    EXPECT_EQ(token_requests(), 2u);
  }
  // The recording now holds the last row only: token, upload, upload, token, upload. Index 0 is
  // therefore a token request and index 1 the first upload.
  const auto token_req = fake_.requests().front();
  EXPECT_EQ(token_req.header("Content-Type"), "application/json");
  EXPECT_EQ(token_req.body, R"({"app_id":"cli_a","app_secret":"secret-s3"})");
  EXPECT_EQ(fake_.requests()[1].header("Authorization"), "Bearer t-1");
}

TEST_F(FeishuClientTest, TokenRefusals) {
  struct Row {
    const char* name;
    FakeReply reply;
    std::string want;
  };
  for (auto& row : std::vector<Row>{
           {"code 0 without a token", FakeReply::json(200, R"({"code":0,"msg":"odd","tenant_access_token":""})"),
            "feishu token failed: code=0 msg=odd"},
           {"refused", FakeReply::json(400, R"({"code":10014,"msg":"app secret invalid"})"),
            "feishu token failed: code=10014 msg=app secret invalid"},
           {"not JSON", FakeReply::text(502, "<html>bad gateway</html>"), "decode token response: "},
       }) {
    SCOPED_TRACE(row.name);
    answer(kTokenRoute, std::move(row.reply));
    // The record route is left at its 500 reply; the expected texts show that the call ends at the
    // token step.
    auto got = make().create_feedback_record(ctx_, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, row.want.size()), row.want);
    // Error texts may end up in logs, so the app secret must not appear in them.
    EXPECT_EQ(got.error().message().find("secret-s3"), std::string::npos);
  }
  fake_.clear_requests();
  // A secret of blanks is trimmed to nothing and refused before a request goes out.
  auto none = make("tbl1", "  ").upload_attachment(ctx_, "a", "b", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "feishu app_id or app_secret is not configured");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(FeishuClientTest, UploadSendsTheFormPartsInOrder) {
  answer(kTokenRoute, FakeReply::json(200, token_reply("t-2", 7200)));
  answer(kUploadRoute, FakeReply::json(200, R"({"code":0,"msg":"success","data":{"file_token":"boxF1"}})"));
  auto client = make("");  // no table id: uploads still work
  // The length 10 is needed because the literal holds NUL bytes, at which a plain string
  // constructor would stop. With 300 more bytes the file has 310, the value expected in the "size"
  // part.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + std::string(300, 'p');
  struct Row {
    bool image;
    std::string parent_type;
  };
  for (const auto& row : std::vector<Row>{{true, "bitable_image"}, {false, "bitable_file"}}) {
    SCOPED_TRACE(row.parent_type);
    fake_.clear_requests();
    auto got = client.upload_attachment(ctx_, "shot.png", png, row.image);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "boxF1");
    auto reqs = fake_.requests();
    ASSERT_FALSE(reqs.empty());
    // The first row also fetches the token, the second uses the cached one; the upload is the last
    // request in both.
    const auto& up = reqs.back();
    EXPECT_EQ(up.header("Authorization"), "Bearer t-2");
    auto parts = parse_multipart(up);
    ASSERT_EQ(parts.size(), 5u);
    std::vector<std::pair<std::string, std::string>> got_parts;
    // Takes the file name for the file part and the body for the others, so one comparison covers
    // names, values and order.
    for (const auto& p : parts) got_parts.emplace_back(p.name, p.name == "file" ? p.filename : p.body);
    EXPECT_EQ(got_parts, (std::vector<std::pair<std::string, std::string>>{{"file_name", "shot.png"},
                                                                          {"parent_type", row.parent_type},
                                                                          {"parent_node", "bas_app"},
                                                                          {"size", "310"},
                                                                          {"file", "shot.png"}}));
    EXPECT_EQ(parts[4].body, png);
  }
  auto rec = client.create_feedback_record(ctx_, {});
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "feishu bitable app_token or table_id is not configured");
}

TEST_F(FeishuClientTest, AnswersAreJudgedByTheirCode) {
  answer(kTokenRoute, FakeReply::json(200, token_reply("t-3", 7200)));
  auto client = make();
  // Values are JSON text, so a string brings its own quotes. The map sorts names by bytes, 问 (E9
  // 97 AE) before 附 (E9 99 84), which is the order in the body expected below.
  Fields fields{{"问题名称", {R"("标题")"}}, {"附件", {R"([{"file_token":"f1"}])"}}};
  struct Row {
    const char* name;
    FakeReply reply;
    std::string want;  // the record id, or the error's beginning
    bool ok;
  };
  // The body's code decides, not the HTTP status: 500 with code 0 succeeds, 200 with code 91403
  // fails. Code 0 still needs a record id.
  for (auto& row : std::vector<Row>{
           {"HTTP 500 with code 0 is a success", FakeReply::json(500, R"({"code":0,"data":{"record":{"record_id":"rec9"}}})"),
            "rec9", true},
           {"refused with HTTP 200", FakeReply::json(200, R"({"code":91403,"msg":"Forbidden"})"),
            "feishu create record failed: code=91403 msg=Forbidden", false},
           {"no record id", FakeReply::json(200, R"({"code":0,"data":{"record":{}}})"),
            "feishu create record returned empty record_id", false},
           {"not JSON", FakeReply::text(200, "ok"), "decode create record response: ", false},
           {"data of the wrong shape", FakeReply::json(200, R"({"code":0,"data":{"record":"x"}})"),
            "decode create record data: ", false},
       }) {
    SCOPED_TRACE(row.name);
    answer(kRecordRoute, std::move(row.reply));
    fake_.clear_requests();
    auto got = client.create_feedback_record(ctx_, fields);
    ASSERT_EQ(got.has_value(), row.ok) << (got ? *got : got.error().message());
    if (row.ok) EXPECT_EQ(*got, row.want);
    else EXPECT_EQ(got.error().message().substr(0, row.want.size()), row.want);
  }
  const auto req = fake_.requests().back();
  EXPECT_EQ(req.path, "/open-apis/bitable/v1/apps/bas_app/tables/tbl1/records");
  EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(req.header("Authorization"), "Bearer t-3");
  EXPECT_EQ(req.body, R"({"fields":{"问题名称":"标题","附件":[{"file_token":"f1"}]}})");

  answer(kUploadRoute, FakeReply::json(200, R"({"code":1061004,"msg":"forbidden"})"));
  auto up = client.upload_attachment(ctx_, "a.txt", "x", false);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "feishu upload attachment failed: code=1061004 msg=forbidden");
  answer(kUploadRoute, FakeReply::json(200, R"({"code":0,"data":{}})"));
  up = client.upload_attachment(ctx_, "a.txt", "x", false);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "feishu upload attachment returned empty file_token");
}

TEST_F(FeishuClientTest, AnOversizedAnswerFailsAndACancelledCallerAborts) {
  answer(kTokenRoute, FakeReply::json(200, token_reply("t-4", 7200)));
  // The message alone fills the 8388608 bytes allowed, and the JSON around it adds 19 more.
  answer(kRecordRoute, FakeReply::json(200, R"({"code":0,"msg":")" + std::string(kMaxAnswerBytes, 'a') + R"("})"));
  auto client = make();
  auto big = client.create_feedback_record(ctx_, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().rfind("create record request failed: ", 0), 0u) << big.error().message();

  answer(kRecordRoute, FakeReply::json(200, "{}").with_fault(testing::Fault::stall));
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  // Waits until the request hangs in the server, so the cancellation hits a call in flight. clock_
  // stands still meanwhile, so the request's time limit does not end it first.
  std::thread canceller([&, cancel = cancel] {
    fake_.wait_for_stalled(1);
    cancel();
  });
  auto got = client.create_feedback_record(ctx, {});
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread terminates the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(platform::ErrCanceled)) << got.error().message();
}

}  // namespace
}  // namespace malvoss::integration::feishu
