// A stand-in of the API server's two storage routes the worker calls, on 127.0.0.1 and a free
// port, in front of a real S3 server (moto):
//
//   GET /v1/static/storage-config            the envelope with data {scheme, bucket}
//   GET /v1/static/<bucket>/<key>?operation=upload
//                                            a PUT URL presigned by the S3 driver (text/plain)
//
// The bucket is one escaped path segment, the key the rest of the path, taken as it is ("//"
// included). A missing bucket or key is 400, another operation 400, a presign failure 500,
// each with a plain-text reason. With an
// auth token set, a request without "Bearer <token>" gets 401 (the envelope's 40101 for the
// configuration). Answers can be replaced to make the server misbehave.
//
//   auto moto = MotoServer::start();
//   auto api = FakeStorageApi::start(moto->endpoint());
//   ... configure the worker with (*api)->addr() ...
//   (*api)->object("projects/1/p/artifacts/x.txt")
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "storage/storage.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::testing {

struct FakeStorageApiOptions {
  std::string bucket = "malvoss-artifacts";  // created in the S3 server at start
  std::string scheme = "s3";                 // what the configuration names
  std::string auth_token{};                  // required when not empty
};

class FakeStorageApi {
 public:
  static platform::Result<std::unique_ptr<FakeStorageApi>> start(std::string s3_endpoint,
                                                                 FakeStorageApiOptions options = {});
  ~FakeStorageApi();
  FakeStorageApi(const FakeStorageApi&) = delete;
  FakeStorageApi& operator=(const FakeStorageApi&) = delete;

  // "127.0.0.1:PORT": the server address a worker is configured with.
  std::string addr() const;
  const std::string& bucket() const noexcept;
  // The recorded requests, and more routes if a test needs them.
  FakeHttpServer& http() noexcept;
  // The S3 driver the stand-in signs with, for reading back what was stored.
  storage::Storage& storage() noexcept;

  // The configuration's answer in place of the real one; nullopt: the real one again.
  void set_storage_config_reply(std::optional<FakeReply> reply);
  // The URL handed out for a key in place of a presigned one (a fake upload target);
  // nullptr: presigned URLs again.
  void set_upload_url(std::function<std::string(std::string_view key)> url_of);

  // The object's bytes, or the driver's error.
  platform::Result<std::string> object(std::string_view key);
  // Keys under `prefix`, in the server's order.
  platform::Result<std::vector<std::string>> keys(std::string_view prefix);

 private:
  struct Impl;
  explicit FakeStorageApi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace malvoss::testing
