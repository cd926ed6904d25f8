#include "testing/storage_api/fake_storage_api.hpp"

#include <gtest/gtest.h>

#include "platform/http/http_client.hpp"
#include "testing/moto_server.hpp"
#include "worker/identity/static_routes.hpp"

namespace malvoss::testing {
namespace {

namespace identity = worker::identity;
const platform::Context bg = platform::Context::background();

TEST(FakeStorageApiIntegration, PresignedPutLandsInS3) {
  auto moto = MotoServer::start();
  ASSERT_TRUE(moto) << moto.error().message();
  auto api = FakeStorageApi::start(moto->endpoint(), {.bucket = "uploads-1", .auth_token = "tok"});
  ASSERT_TRUE(api) << api.error().message();

  auto cfg = identity::get_storage_config(bg, (*api)->addr(), "tok");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->scheme, "s3");
  EXPECT_EQ(cfg->bucket, "uploads-1");
  EXPECT_EQ(identity::get_storage_config(bg, (*api)->addr(), "").error().message(),
            R"(unexpected status 401: {"code":40101,"req_id":"fake","message":"unauthorized","data":null})");

  auto url = identity::get_presign_upload_url(bg, (*api)->addr(), "tok", "uploads-1", "a/b c.txt");
  ASSERT_TRUE(url) << url.error().message();
  platform::http::Request put;
  put.method = "PUT";
  put.url = *url;
  put.headers.set("Content-Type", "text/plain");
  put.body = "hello";
  auto sent = platform::http::Client().send(bg, put);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->status, 200) << sent->body;
  // Read back through the S3 driver, not the HTTP routes, which proves the bytes reached the
  // bucket under the unescaped key.
  EXPECT_EQ((*api)->object("a/b c.txt").value(), "hello");
  EXPECT_EQ((*api)->keys("a/").value(), std::vector<std::string>{"a/b c.txt"});

  EXPECT_EQ(identity::get_presign_upload_url(bg, (*api)->addr(), "tok", "", "k").error().message(),
            "unexpected status 400: bucket and key are required");
  EXPECT_EQ(identity::get_presign_upload_url(bg, (*api)->addr(), "tok", "uploads-1", "").error().message(),
            "unexpected status 400: bucket and key are required");
  // The bucket and key are good here, so the missing token alone causes the refusal.
  EXPECT_EQ(identity::get_presign_upload_url(bg, (*api)->addr(), "", "uploads-1", "k").error().message(),
            "unexpected status 401: unauthorized");
}

}  // namespace
}  // namespace malvoss::testing
