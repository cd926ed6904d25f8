/*
 * Checks the identity derived from the stored profile, the base URL rule and the two storage
 * calls. The profile tests work on process-wide state, which the fixture resets. The storage tests
 * run the real HTTP client against a fake server on the loopback address, then compare the value
 * or the exact error text and look at the recorded request for its target and its Authorization
 * header.
 */
#include "worker/identity/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "worker/identity/static_routes.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::worker::identity {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

const platform::Context bg = platform::Context::background();

class Identity : public ::testing::Test {
 protected:
  // Puts the empty profile back even when an ASSERT ends the test early.
  void TearDown() override { set(Profile{}); }
};

TEST_F(Identity, GitIdentityOfTheStoredProfile) {
  struct Case {
    Profile profile;
    std::string name, email;
  } cases[] = {
      {{}, "tovrin-worker-o0-w0", "worker-w0@org0.malvoss.invalid"},
      {{.org_id = 12, .worker_id = 7}, "tovrin-worker-o12-w7", "worker-w7@org12.malvoss.invalid"},
      {{.org_id = 12, .worker_id = 7, .git_email_domain = " corp.example "}, "tovrin-worker-o12-w7",
       "worker-w7@org12.corp.example"},
  };
  for (const auto& c : cases) {
    set(c.profile);
    EXPECT_EQ(git_identity().name, c.name);
    EXPECT_EQ(git_identity().email, c.email);
  }

  ::setenv("GIT_AUTHOR_NAME", "someone else", 1);
  ::setenv("MALVOSS_AUTH_TOKEN", "worker-secret", 1);
  set({.org_id = 12, .worker_id = 7, .server_addr = "h:1", .worker_addr = ":8081"});
  // The list is built while both variables are set. They are unset before the first assertion, so
  // a failing ASSERT cannot leave them behind for other tests.
  const std::vector<std::string> env = git_author_env();
  ::unsetenv("GIT_AUTHOR_NAME");
  ::unsetenv("MALVOSS_AUTH_TOKEN");
  // Must stop the test here, since end() - 4 on a shorter list would point before its beginning.
  ASSERT_GE(env.size(), 4u);
  const std::vector<std::string> tail(env.end() - 4, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GIT_AUTHOR_NAME=tovrin-worker-o12-w7",
                                            "GIT_AUTHOR_EMAIL=worker-w7@org12.malvoss.invalid",
                                            "GIT_COMMITTER_NAME=tovrin-worker-o12-w7",
                                            "GIT_COMMITTER_EMAIL=worker-w7@org12.malvoss.invalid"}));
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_AUTHOR_NAME=someone else"), 1) << "kept, then overridden";
  // rfind with position 0 can match only at the start of the entry, so a result of 0 means that
  // the name begins with the prefix.
  for (const auto& e : env) EXPECT_NE(e.rfind("MALVOSS_", 0), 0u) << e;
  EXPECT_EQ(org_id(), 12u);
  EXPECT_EQ(worker_id(), 7u);
  EXPECT_EQ(server_addr(), "h:1");
  EXPECT_EQ(worker_addr(), ":8081");
}

TEST(ServerBaseUrl, SchemeOnlyWhenNoneIsNamed) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"h:1", "http://h:1"},
      {"http://h/", "http://h"},
      {"https://h", "https://h"},
      {"  10.0.0.1:8080/ ", "http://10.0.0.1:8080"},
      {"", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_base_url(c.addr), c.want) << c.addr;
}

std::string addr_of(const FakeHttpServer& fake) { return "127.0.0.1:" + std::to_string(fake.port()); }

// The rows follow the order of the checks in get_storage_config. The HTTP status comes before the
// envelope, so the 500 answer is reported with its raw body although that is valid JSON with a
// code of its own. An absent `data` leaves no text to decode and fails, while null decodes to two
// empty strings, shown as "/".
TEST(StorageConfigCall, AnswersAndFailures) {
  struct Case {
    FakeReply reply;
    std::string want;  // "scheme/bucket", or the error
  } cases[] = {
      {FakeReply::json(200, R"({"code":0,"req_id":"r","message":"success","data":{"scheme":"s3","bucket":"b1"}})"),
       "s3/b1"},
      {FakeReply::json(200, R"({"code":0,"message":"success","data":null})"), "/"},
      {FakeReply::json(500, R"({"code":50001,"message":"boom"})"),
       R"(unexpected status 500: {"code":50001,"message":"boom"})"},
      {FakeReply::json(200, R"({"code":40101,"message":"unauthorized"})"), "api error [40101]: unauthorized"},
      {FakeReply::json(200, R"({"code":0,"message":"success"})"), "decode data: unexpected end of JSON input"},
      {FakeReply::json(200, R"({"code":0,"message":"success","data":{"scheme":1}})"),
       "decode data: json: cannot unmarshal number into Go struct field StorageConfig.scheme of type string"},
      {FakeReply::text(200, "<html>"), "decode response: invalid character '<' looking for beginning of value"},
  };
  for (auto& c : cases) {
    // A new server for each row, so that the request count and requests()[0] belong to this row's
    // call alone.
    FakeHttpServer fake;
    fake.on("GET /v1/static/storage-config", c.reply);
    auto got = get_storage_config(bg, addr_of(fake), "tok");
    const std::string text = got ? got->scheme + "/" + got->bucket : got.error().message();
    EXPECT_EQ(text, c.want);
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer tok");
  }

  FakeHttpServer fake;
  fake.on("GET /v1/static/storage-config", FakeReply::json(200, R"({"code":0,"data":{}})"));
  // This address already has a scheme and ends in "/", which must go for the request to match the
  // registered route.
  ASSERT_TRUE(get_storage_config(bg, fake.url() + "/", ""));
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "") << "no token, no header";

  auto refused = get_storage_config(bg, "127.0.0.1:1", "");
  ASSERT_FALSE(refused);
  // Only the prefix is compared, because the rest of the message is the connection error itself.
  EXPECT_EQ(refused.error().message().rfind("send request: Get \"http://127.0.0.1:1/v1/static/storage-config\": ", 0),
            0u)
      << refused.error().message();
}

TEST(PresignCall, BucketIsOneSegmentAndTheBodyIsKept) {
  FakeHttpServer fake;
  // The path selects the answer. The body "no" of the 404 must not show up in the error, as
  // do_get_raw reads none of it and returns a fixed text.
  fake.on("GET /v1/static/{rest...}", [](const malvoss::testing::RecordedRequest& r) {
    if (r.path == "/v1/static/gone/k") return FakeReply::text(404, "no");
    if (r.path == "/v1/static/bad/k") return FakeReply::text(500, "presign failed\n");
    return FakeReply::text(200, "http://store/x/y?sig=1\n");
  });
  auto url = get_presign_upload_url(bg, addr_of(fake), "tok", "a b/c", "x/y");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "http://store/x/y?sig=1\n");
  // The slash in the bucket is escaped to %2F so it stays one segment, while the slash in the key
  // "x/y" remains a separator.
  EXPECT_EQ(fake.requests()[0].target, "/v1/static/a%20b%2Fc/x/y?operation=upload");
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer tok");

  EXPECT_EQ(get_presign_upload_url(bg, addr_of(fake), "", "gone", "k").error().message(), "not found (404)");
  EXPECT_EQ(get_presign_upload_url(bg, addr_of(fake), "", "bad", "k").error().message(),
            "unexpected status 500: presign failed\n");
}

// The body of 10000 bytes is cut at the 4096 that do_get_raw allows for a failure. It looks at the
// status before any read error, so stopping early still gives the status message.
TEST(PresignCall, FailureBodiesAreCut) {
  FakeHttpServer fake;
  fake.on("GET /v1/static/{rest...}", FakeReply::text(503, std::string(10000, 'x')));
  auto r = get_presign_upload_url(bg, addr_of(fake), "", "b", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected status 503: " + std::string(4096, 'x'));
}

}  // namespace
}  // namespace malvoss::worker::identity
