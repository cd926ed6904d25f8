// The worker's two calls to the API server's storage routes: the object-storage configuration
// (scheme and bucket) and a presigned upload URL for one object key. Addresses go through
// server_base_url; a non-empty token is sent as "Authorization: Bearer <token>". Each call is
// bounded by 30 s and has no retries of its own.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::worker::identity {

struct StorageConfig {
  std::string scheme;  // "s3" or "file"
  std::string bucket;  // the server's default bucket

  static constexpr auto json_record() {
    using T = StorageConfig;
    return platform::json::record("StorageConfig", platform::json::field("scheme", &T::scheme),
                                  platform::json::field("bucket", &T::bucket));
  }
};

// GET <base>/v1/static/storage-config. Failures: "create request: …", "send request: …",
// "read response: …", "unexpected status %d: <body>", "decode response: …", "api error [%d]:
// <message>", "decode data: …" (also for an answer without `data`); `data` null gives an empty
// configuration.
platform::Result<StorageConfig> get_storage_config(const platform::Context& ctx, std::string_view server_addr,
                                                   std::string_view auth_token);

// GET <base>/v1/static/<bucket as one path segment>/<key>?operation=upload: the presigned URL
// for one PUT of the object, exactly as the server wrote it. do_get_raw's failures.
platform::Result<std::string> get_presign_upload_url(const platform::Context& ctx, std::string_view server_addr,
                                                     std::string_view auth_token, std::string_view bucket,
                                                     std::string_view key);

// The body of a 200 answer to GET `url`, cut at 100,000,000 bytes. Failures: "create request:
// …", "send request: …", "not found (404)", "unexpected status %d: <first 4096 bytes>".
platform::Result<std::string> do_get_raw(const platform::Context& ctx, std::string_view auth_token,
                                         std::string_view url);

}  // namespace malvoss::worker::identity
