/*
 * Checks the moto fixture end to end: starts a server, creates a bucket, stores an object under a
 * nested key, reads it back and asks for a key that was not written. The requests go through
 * request(), which folds the outcome into a Response for the test to assert on. Later steps need
 * the earlier ones, so both PUTs are checked with ASSERT, which ends the test at once.
 */
#include "testing/moto_server.hpp"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace malvoss::testing {
namespace {

// When the transfer itself fails, status stays 0 and body holds curl's error text instead of a
// reply.
struct Response {
  long status = 0;
  std::string body;
};

// curl may call this several times for one reply, so it appends. A return value other than size *
// n would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request signed with curl's own SigV4: moto treats an unsigned GET as anonymous and refuses
// it for a private object.
Response request(const std::string& method, const std::string& url, const std::string& body = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  Response r;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl.get(), CURLOPT_USERPWD, "testing:testing");
  if (method == "PUT") {
    // curl keeps this pointer without copying, so body has to stay alive until the transfer ends.
    // The option alone would select POST; CURLOPT_CUSTOMREQUEST keeps the verb PUT.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl.get());
  // The handle refers to the list rather than copying it, so it is freed after the transfer.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    r.body = curl_easy_strerror(rc);
    return r;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

TEST(MotoServerIntegration, PutThenGetObject) {
  auto moto = MotoServer::start();
  ASSERT_TRUE(moto) << moto.error().message();
  ASSERT_EQ(moto->endpoint(), "http://127.0.0.1:" + std::to_string(moto->port()));

  auto bucket = request("PUT", moto->endpoint() + "/fixture-bucket");
  ASSERT_EQ(bucket.status, 200) << bucket.body;
  auto put = request("PUT", moto->endpoint() + "/fixture-bucket/dir/key.txt", "hello, s3\n");
  ASSERT_EQ(put.status, 200) << put.body;
  auto get = request("GET", moto->endpoint() + "/fixture-bucket/dir/key.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello, s3\n");
  auto missing = request("GET", moto->endpoint() + "/fixture-bucket/absent");
  EXPECT_EQ(missing.status, 404) << missing.body;
}

}  // namespace
}  // namespace malvoss::testing
