/*
 * Checks the SMS senders against a local fake provider and the signing helpers against fixed
 * values. The fixture's route hands each raw query to a node script, and only a request that
 * passes gets the reply the test has scripted; a failed check gives a 400, which the sender
 * reports as an error. The clock is fixed, so the time stamp can be compared exactly. Log capture
 * is used to show that phone numbers and codes stay out of the logs.
 */
#include "infra/sms/sms.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/logs/logs.hpp"
#include "platform/http/url.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "testing/fake_http.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"

namespace malvoss::infra::sms {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::RecordedRequest;

// Four steps up from src/infra/sms/sms_test.cpp: sms, infra, src, then the root that holds
// testing/. Moving this file to another depth changes the count.
const std::filesystem::path kRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
constexpr std::string_view kKeyId = "LTAI-test-key";
constexpr std::string_view kSecret = "test-secret";

using malvoss::testing::CapturedLogs;

// The provider's checks of the request, done by an independent implementation (node:crypto):
// "OK" or the code and message of the first fault.
std::string provider_check(const RecordedRequest& r) {
  // The query is passed undecoded, so the script judges the encoding exactly as it was sent.
  auto out = malvoss::testing::node_output(kRoot / "testing/fake_aliyun_sms.mjs",
                                           {std::string(kKeyId), std::string(kSecret), r.raw_query});
  // A script that cannot run yields a verdict other than "OK", so the test fails instead of
  // skipping the check.
  if (!out) return "node: " + out.error().message();
  return std::string(platform::trim_space(*out));
}

// The space and Chinese text in the sign name and the "*" in the template code make each request
// built from this section exercise the special cases of percent_encode.
config::AliyunConfig section(std::string endpoint, std::string region = "cn-shanghai") {
  config::AliyunConfig c;
  c.access_key_id = kKeyId;
  c.access_key_secret = kSecret;
  c.sign_name = "Malvoss 登录";
  c.template_code = "SMS_123*456";
  c.region_id = std::move(region);
  c.endpoint = std::move(endpoint);
  return c;
}

class SmsSenderIntegration : public ::testing::Test {
 protected:
  // The provider: answers `reply` to requests that pass its checks, and its own refusal otherwise.
  void provider_answers(FakeReply reply) {
    {
      // The handler reads the reply under the same mutex, so a test may change it between
      // requests.
      std::lock_guard lk(reply_->mu);
      reply_->reply = std::move(reply);
    }
    // The route is registered once per fixture; later calls, such as one per case in
    // ProviderAnswers, only replace the stored reply.
    if (routed_) return;
    routed_ = true;
    // Captures the shared state rather than the fixture, so the handler itself keeps the reply and
    // its mutex alive.
    fake_.on("GET /", [state = reply_](const RecordedRequest& r) {
      const std::string verdict = provider_check(r);
      if (verdict != "OK") {
        // The verdict's first word becomes the code; without a space, find gives npos and the
        // whole verdict is used.
        const auto sp = verdict.find(' ');
        return FakeReply::json(400, R"({"Code":")" + verdict.substr(0, sp) + R"(","Message":"check failed"})");
      }
      // Locked only after the check, so the mutex is not held while node runs.
      std::lock_guard lk(state->mu);
      return state->reply;
    });
  }
  platform::Status send(const config::AliyunConfig& cfg, std::string_view code = "246810") {
    auto s = new_sender(cfg, clock_);
    // Guards against a false pass: the no-op sender would also return success, without any
    // request.
    EXPECT_TRUE(s->enabled());
    return s->send_verification_code(platform::Context::background(), "13812345678", code);
  }

  struct Reply {
    std::mutex mu;
    FakeReply reply;
  };
  std::shared_ptr<Reply> reply_ = std::make_shared<Reply>();
  bool routed_ = false;
  FakeHttpServer fake_;
  // 1,750,000,000 seconds after the epoch is 2025-06-15T15:06:40Z, the Timestamp expected below.
  platform::ManualClock clock_{platform::TimePoint{} + std::chrono::seconds(1'750'000'000)};
};

TEST_F(SmsSenderIntegration, SignedRequestAccepted) {
  // RequestId and BizId are not in the sender's Answer record; decoding must accept them.
  provider_answers(FakeReply::json(200, R"({"Message":"OK","RequestId":"r1","BizId":"b1","Code":"OK"})"));
  CapturedLogs logs;
  auto st = send(section(fake_.url() + "/"));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(fake_.request_count(), 1u);
  const auto r = fake_.requests()[0];
  EXPECT_EQ(r.query_value("TemplateParam"), R"({"code":"246810"})");
  EXPECT_EQ(r.query_value("PhoneNumbers"), "13812345678");
  EXPECT_EQ(r.query_value("RegionId"), "cn-shanghai");
  EXPECT_EQ(r.query_value("Timestamp"), "2025-06-15T15:06:40Z");
  // The query is in sorted form encoding.
  EXPECT_EQ(r.raw_query.substr(0, r.raw_query.find('&')), "AccessKeyId=" + std::string(kKeyId));

  const std::string text = logs.text();
  EXPECT_NE(text.find("Aliyun SMS SendSms request: phone=138****5678"), std::string::npos) << text;
  EXPECT_NE(text.find("Aliyun SMS SendSms completed: phone=138****5678 code=OK message=OK"), std::string::npos);
  // The full number, the code and the secret must be missing from the whole captured text, not
  // just from the lines matched above.
  EXPECT_EQ(text.find("13812345678"), std::string::npos);
  EXPECT_EQ(text.find("246810"), std::string::npos);
  EXPECT_EQ(text.find(std::string(kSecret)), std::string::npos);
}

TEST_F(SmsSenderIntegration, ProviderAnswers) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;  // "" success
    bool rate_limited = false;
  };
  // The first four cases have status 200, so the answer's code and message decide. The 400 case
  // must fail before decoding, and its body is quoted unchanged.
  std::vector<Case> cases = {
      {"lower-case names", FakeReply::json(200, R"({"code":"OK","message":"OK"})"), ""},
      {"business limit", FakeReply::json(200, R"({"Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发分钟级流控"})"),
       "aliyun sms rate limited: 触发分钟级流控", true},
      {"message says too often", FakeReply::json(200, R"({"Code":"isv.OTHER","Message":"发送过于频繁"})"),
       "aliyun sms rate limited: 发送过于频繁", true},
      {"other refusal", FakeReply::json(200, R"({"Code":"isv.MOBILE_NUMBER_ILLEGAL","Message":"bad number"})"),
       "aliyun sms failed: bad number"},
      {"status 400", FakeReply::text(400, "not json {"), "aliyun sms status 400: not json {"},
      {"not json", FakeReply::json(200, "<html>"), "parse aliyun sms response: "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    provider_answers(tc.reply);
    auto st = send(section(fake_.url() + "/"));
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    // Compares only the beginning, because after "parse aliyun sms response: " comes the JSON
    // decoder's own wording.
    EXPECT_EQ(st.error().message().substr(0, tc.want.size()), tc.want);
    EXPECT_EQ(st.error().is(ErrRateLimited), tc.rate_limited);
  }
}

TEST_F(SmsSenderIntegration, AwkwardValuesAndDefaults) {
  provider_answers(FakeReply::json(200, R"({"Code":"OK","Message":"OK"})"));
  // Spaces, "*", "~" and non-ASCII text in signed values, a blank region: the provider's own
  // recomputation must agree.
  auto cfg = section(fake_.url() + "/", " ");
  cfg.sign_name = "Mal voss*~ 签名";
  // This code is first wrapped in JSON and then percent-encoded. A mismatch in either signed or
  // sent form would make the fake answer 400 and fail the send.
  auto st = send(cfg, "12 34*");
  ASSERT_TRUE(st) << st.error().message();
  const auto r = fake_.requests().back();
  EXPECT_EQ(r.query_value("RegionId"), "cn-hangzhou");
  EXPECT_EQ(r.query_value("SignName"), "Mal voss*~ 签名");
}

TEST_F(SmsSenderIntegration, RefusedConnectionHidesTheQuery) {
  // Nothing is expected to listen on port 1, so the request fails in transport and the error text
  // comes from the client.
  auto cfg = section("http://127.0.0.1:1/");
  CapturedLogs logs;
  auto st = send(cfg, "975310");
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(msg.rfind("send aliyun sms request: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("975310"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("Signature"), std::string::npos) << msg;
  EXPECT_EQ(logs.text().find("975310"), std::string::npos);
}

TEST(SmsSender, Signing) {
  // Encoding of the signed text: unreserved characters stay, the rest is %XX.
  EXPECT_EQ(percent_encode("a b*c~d+e/f=g-_."), "a%20b%2Ac~d%2Be%2Ff%3Dg-_.");
  EXPECT_EQ(percent_encode("流"), "%E6%B5%81");
  // HMAC-SHA1 under "k&" of "GET&%2F&A%3D1%26B%3Dx%2520y", computed elsewhere; a Signature
  // already present is not signed.
  EXPECT_EQ(sign({{"B", "x y"}, {"A", "1"}, {"Signature", "old"}}, "k"), "2ScQeJTnu9cbBlu6DE8oHFD0/EI=");
  EXPECT_EQ(mask_phone("13812345678"), "138****5678");
  // 6 characters is the longest number left as it is; 7 is the first to be masked.
  EXPECT_EQ(mask_phone("123456"), "123456");
  EXPECT_EQ(mask_phone("1234567"), "123****4567");
}

TEST(SmsSender, RateLimitWords) {
  struct Case {
    std::string code, message;
    bool want;
  };
  // The padded first code shows that trimming happens. "isv.BUSINESS_LIMIT" is only the beginning
  // of a known code and must not match, and its blank message must not either.
  const std::vector<Case> cases = {
      {" isv.DAY_LIMIT_CONTROL ", "", true}, {"isv.MONTH_LIMIT_CONTROL", "x", true},
      {"x", "Permits exhausted", true},      {"x", "频率过高", true},
      {"x", "触发流控", true},               {"isv.BUSINESS_LIMIT", "  ", false},
      {"isv.OTHER", "fine", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(is_rate_limited(tc.code, tc.message), tc.want) << tc.code << tc.message;
}

TEST(SmsSender, NoopWithoutACompleteSection) {
  CapturedLogs logs;
  EXPECT_FALSE(new_sender(std::nullopt)->enabled());
  // Complete except for the template code set blank next, so that one value alone must turn
  // sending off.
  auto cfg = section("http://127.0.0.1:1/");
  cfg.template_code = "  ";
  auto s = new_sender(cfg);
  EXPECT_FALSE(s->enabled());
  // Success is expected here even though no code is sent; the log line with the masked phone is
  // the only trace.
  EXPECT_TRUE(s->send_verification_code(platform::Context::background(), "13812345678", "864209"));
  const std::string text = logs.text();
  EXPECT_NE(text.find("138****5678"), std::string::npos) << text;
  EXPECT_EQ(text.find("864209"), std::string::npos);
  EXPECT_EQ(text.find("13812345678"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::infra::sms
