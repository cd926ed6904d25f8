/*
 * Sets up buckets and objects on a moto server for tests. Creating a bucket is a PUT signed by
 * hand with the SigV4 helpers, while everything on objects goes through the minio driver.
 * MotoObjects::start joins the two, so an instance has both a driver and an existing bucket.
 */
#include "testing/storage_api/moto_objects.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "storage/driver/minio/minio.hpp"
#include "storage/driver/s3driver/sigv4.hpp"

namespace malvoss::testing {

namespace {
namespace http = platform::http;
namespace s3 = storage::driver::s3driver;
using platform::Context;

// The hand-signed request and the driver share these credentials and the region, so both act as
// the same account.
constexpr std::string_view kAccessKey = "testing";
constexpr std::string_view kSecretKey = "testing";
constexpr std::string_view kRegion = "us-east-1";
constexpr auto kPresignLifetime = std::chrono::hours(1);
}  // namespace

platform::Status create_moto_bucket(const std::string& s3_endpoint, const std::string& bucket) {
  auto u = platform::url::parse_url(s3_endpoint);
  if (!u) return platform::fail(u.error());
  // Describes the request for signing: an empty body, with its hash given both as a header and as
  // the payload hash. The path is "/" plus the bucket unescaped, so the name must need no
  // escaping.
  s3::SignableRequest req{"PUT",
                          u->host,
                          "/" + bucket,
                          {},
                          {{"x-amz-content-sha256", std::string(s3::kEmptyPayloadHash)}},
                          std::string(s3::kEmptyPayloadHash)};
  const s3::Signer signer{{std::string(kAccessKey), std::string(kSecretKey), {}}, std::string(kRegion)};
  http::Request put;
  put.method = "PUT";
  // Must lead to the same host and path as were signed. An endpoint ending in "/" would give
  // "//bucket" here against a signed "/bucket".
  put.url = s3_endpoint + "/" + bucket;
  // The signature covers these headers, so they are sent along with the ones that sign_headers
  // produces.
  for (const auto& [k, v] : req.headers) put.headers.add(k, v);
  for (auto& [k, v] : s3::sign_headers(signer, req, std::chrono::system_clock::now())) put.headers.add(k, v);
  auto r = http::Client().send(Context::background(), put);
  if (!r) return platform::fail(r.error());
  // Any status but 200 is a failure, and the server's reply body goes into the error to show the
  // reason.
  if (r->status != 200)
    return platform::fail(fmt::format("create bucket {}: status {}: {}", bucket, r->status, r->body));
  return {};
}

platform::Result<storage::StoragePtr> new_moto_driver(const std::string& s3_endpoint) {
  storage::Config cfg;
  cfg.endpoint = s3_endpoint;
  cfg.region = std::string(kRegion);
  cfg.access_key = std::string(kAccessKey);
  cfg.secret_key = std::string(kSecretKey);
  return storage::driver::minio::new_driver(cfg);
}

platform::Result<std::unique_ptr<MotoObjects>> MotoObjects::start(const std::string& s3_endpoint, std::string bucket) {
  auto driver = new_moto_driver(s3_endpoint);
  if (!driver) return platform::fail(driver.error());
  // The bucket name is still needed here, so it is moved into the object only on the last line.
  if (auto s = create_moto_bucket(s3_endpoint, bucket); !s) return platform::fail(s.error());
  return std::unique_ptr<MotoObjects>(new MotoObjects(std::move(bucket), std::move(*driver)));
}

platform::Status MotoObjects::put(std::string_view key, std::string_view bytes) {
  storage::BytesReader body(bytes);
  auto r = driver_->put_object(Context::background(), bucket_, key, body);
  if (!r) return platform::fail(platform::wrap(r.error(), fmt::format("put {}", key)));
  return {};
}

platform::Result<std::string> MotoObjects::presigned_get(std::string_view key) {
  return driver_->presign_get_object(Context::background(), bucket_, key, kPresignLifetime);
}

// A failed put returns its error at once, so a URL is handed out only for bytes that were stored.
platform::Result<std::string> MotoObjects::publish(std::string_view key, std::string_view bytes) {
  if (auto s = put(key, bytes); !s) return platform::fail(s.error());
  return presigned_get(key);
}

}  // namespace malvoss::testing
