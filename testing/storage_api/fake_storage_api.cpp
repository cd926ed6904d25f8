/*
 * Answers the storage routes from one handler, answer(), which splits the request path itself and
 * has the S3 driver presign the upload URL. start() makes the driver and the bucket before it
 * registers the route, so a request finds both ready. Tests steer the answers through two
 * overrides kept in Impl under its mutex, and read stored objects back through the same driver
 * that signs.
 */
#include "testing/storage_api/fake_storage_api.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json.hpp"
#include "testing/storage_api/moto_objects.hpp"

namespace malvoss::testing {

namespace {

namespace http = platform::http;
using platform::Context;
using platform::Result;

// Must stay equal to the X-Expires-At value that answer() sends, which is written there as a
// literal 3600 seconds.
constexpr auto kPresignLifetime = std::chrono::hours(1);
constexpr std::string_view kPrefix = "/v1/static/";

std::string quoted(std::string_view s) {
  std::string out;
  platform::json::append_quoted(out, s);
  return out;
}

// `message` is quoted here, but `data` is inserted as it stands, so the caller must pass finished
// JSON such as "null" or an object.
std::string envelope(int code, std::string_view message, std::string_view data) {
  return fmt::format(R"({{"code":{},"req_id":"fake","message":{},"data":{}}})", code, quoted(message), data);
}

}  // namespace

struct FakeStorageApi::Impl {
  FakeStorageApiOptions options;
  storage::StoragePtr driver;
  // The API's router matches keys as they are: an empty segment ("sess//plans") is part of a key.
  FakeHttpServer server{FakeHttpOptions{.clean_path = false}};
  // Guards the two overrides below, which a test may replace while the server is running. The
  // options and the driver are set before the route exists and are read without it.
  std::mutex mu;
  std::optional<FakeReply> config_reply;
  std::function<std::string(std::string_view)> upload_url;

  // An empty configured token turns the check off; otherwise the whole header value must match,
  // "Bearer " included.
  bool authorised(const RecordedRequest& r) const {
    return options.auth_token.empty() || r.header("Authorization") == "Bearer " + options.auth_token;
  }

  FakeReply answer(const RecordedRequest& r) {
    const std::string_view target = r.target;
    // With no '?' in the target, find gives npos and substr keeps the whole string.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/v1/static/storage-config") {
      // The token is checked before the override, so a replaced configuration is still seen only
      // by an authorised request.
      if (!authorised(r)) return FakeReply::json(401, envelope(40101, "unauthorized", "null"));
      std::lock_guard lk(mu);
      if (config_reply) return *config_reply;
      return FakeReply::json(
          200, envelope(0, "success",
                        fmt::format(R"({{"scheme":{},"bucket":{}}})", quoted(options.scheme),
                                    quoted(options.bucket))));
    }
    if (!authorised(r)) return FakeReply::text(401, "unauthorized");
    if (r.query_value("operation") != "upload") return FakeReply::text(400, "unsupported operation");
    // The registered route guarantees the prefix, so substr cannot start past the end. For
    // "/v1/static/b/x/y.txt" the rest is "b/x/y.txt", and the first slash splits it into bucket
    // "b" and key "x/y.txt".
    const std::string_view rest = path.substr(kPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return FakeReply::text(400, "bucket and key are required");
    // Unescaping comes after the split, so an escaped slash in the bucket segment does not move
    // the boundary.
    auto bucket = platform::url::path_unescape(rest.substr(0, slash));
    auto key = platform::url::path_unescape(rest.substr(slash + 1));
    if (!bucket || !key) return FakeReply::text(400, "invalid path");
    if (bucket->empty() || key->empty()) return FakeReply::text(400, "bucket and key are required");
    {
      // The callback runs with the mutex held, so it must not call either setter: the mutex is not
      // recursive. The block ends the lock before the driver presigns.
      std::lock_guard lk(mu);
      if (upload_url) return FakeReply::text(200, upload_url(*key));
    }
    auto url = driver->presign_put_object(Context::background(), *bucket, *key, kPresignLifetime);
    if (!url) return FakeReply::text(500, "presign upload: " + url.error().message());
    return std::move(FakeReply::text(200, *url)).with_header("X-Expires-At", "3600");
  }
};

Result<std::unique_ptr<FakeStorageApi>> FakeStorageApi::start(std::string s3_endpoint, FakeStorageApiOptions options) {
  auto driver = new_moto_driver(s3_endpoint);
  if (!driver) return platform::fail(driver.error());
  // Uses options.bucket, so it has to come before the options are moved into Impl.
  if (auto s = create_moto_bucket(s3_endpoint, options.bucket); !s) return platform::fail(s.error());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->driver = std::move(*driver);
  // The handler keeps a plain pointer. It stays valid when the unique_ptr moves into the
  // FakeStorageApi, because the Impl itself does not move.
  Impl* raw = impl.get();
  impl->server.on("GET /v1/static/{rest...}", [raw](const RecordedRequest& r) { return raw->answer(r); });
  return std::unique_ptr<FakeStorageApi>(new FakeStorageApi(std::move(impl)));
}

FakeStorageApi::FakeStorageApi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeStorageApi::~FakeStorageApi() = default;

std::string FakeStorageApi::addr() const { return "127.0.0.1:" + std::to_string(impl_->server.port()); }
const std::string& FakeStorageApi::bucket() const noexcept { return impl_->options.bucket; }
FakeHttpServer& FakeStorageApi::http() noexcept { return impl_->server; }
storage::Storage& FakeStorageApi::storage() noexcept { return *impl_->driver; }

void FakeStorageApi::set_storage_config_reply(std::optional<FakeReply> reply) {
  std::lock_guard lk(impl_->mu);
  impl_->config_reply = std::move(reply);
}

void FakeStorageApi::set_upload_url(std::function<std::string(std::string_view)> url_of) {
  std::lock_guard lk(impl_->mu);
  impl_->upload_url = std::move(url_of);
}

Result<std::string> FakeStorageApi::object(std::string_view key) {
  auto got = impl_->driver->get_object(Context::background(), impl_->options.bucket, key);
  if (!got) return platform::fail(got.error());
  // The second argument is the read limit, 1 GiB. The body is closed whether or not the read
  // succeeded, and the read's result is what the caller gets.
  auto bytes = storage::read_all(*got->body, std::size_t{1} << 30);
  (void)got->body->close();
  return bytes;
}

Result<std::vector<std::string>> FakeStorageApi::keys(std::string_view prefix) {
  auto listed = impl_->driver->list_objects(Context::background(), impl_->options.bucket, prefix);
  if (!listed) return platform::fail(listed.error());
  std::vector<std::string> out;
  for (const auto& o : listed->contents) out.push_back(o.path->key());
  return out;
}

}  // namespace malvoss::testing
