// Objects in a moto bucket handed out as presigned GET URLs, the way the API server gives a
// worker its files (attachments, skill packages). The URLs are signed by the S3 driver, so a
// fetch is checked by moto as real object storage checks it (signature, expiry, 404).
//
//   auto moto = MotoServer::start();
//   auto files = MotoObjects::start(moto->endpoint());
//   auto url = (*files)->publish("att/a.png", png);   // put, then presign
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "storage/storage.hpp"

namespace malvoss::testing {

// PUT /<bucket> on the S3 server at `s3_endpoint`, signed with the fixtures' key.
platform::Status create_moto_bucket(const std::string& s3_endpoint, const std::string& bucket);
// The S3 driver with the fixtures' key and region, pointed at `s3_endpoint`.
platform::Result<storage::StoragePtr> new_moto_driver(const std::string& s3_endpoint);

class MotoObjects {
 public:
  // Creates `bucket` on the S3 server.
  static platform::Result<std::unique_ptr<MotoObjects>> start(const std::string& s3_endpoint,
                                                              std::string bucket = "malvoss-files");

  const std::string& bucket() const noexcept { return bucket_; }
  storage::Storage& storage() noexcept { return *driver_; }

  platform::Status put(std::string_view key, std::string_view bytes);
  // A GET URL for `key`, valid for an hour; the key need not exist (moto then answers 404).
  platform::Result<std::string> presigned_get(std::string_view key);
  // put, then presigned_get.
  platform::Result<std::string> publish(std::string_view key, std::string_view bytes);

 private:
  MotoObjects(std::string bucket, storage::StoragePtr driver)
      : bucket_(std::move(bucket)), driver_(std::move(driver)) {}
  std::string bucket_;
  storage::StoragePtr driver_;
};

}  // namespace malvoss::testing
