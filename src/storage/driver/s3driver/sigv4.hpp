// AWS Signature Version 4 for S3: the Authorization header of a request, and presigned URLs
// signed in the query string. Pure functions of the request, the credentials and the time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"

namespace malvoss::storage::driver::s3driver {

using platform::Duration;
using platform::TimePoint;

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: none
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The SHA-256 of an empty payload and the marker of a payload left out of the signature.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// RFC 3986 percent-encoding: A-Z a-z 0-9 "-" "_" "." "~" stay, every other byte becomes %XX
// (upper-case hex); "/" stays unless `encode_slash`.
std::string uri_encode(std::string_view s, bool encode_slash);

// A request as the signer sees it.
struct SignableRequest {
  std::string method;        // "GET", "PUT", ...
  std::string host;          // the Host header: host, or host:port when not the default
  std::string path;          // as sent, already encoded ("/bucket/a%20b"); "" means "/"
  Fields query;              // unencoded names and values
  Fields headers;            // besides Host; all are signed
  std::string payload_hash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct Signer {
  Credentials credentials;
  std::string region;
  std::string service = "s3";
};

// "20240102T030405Z" and "20240102".
std::string amz_date(TimePoint t);

std::string canonical_request(const SignableRequest& req);
std::string string_to_sign(const Signer& s, TimePoint t, std::string_view canonical);
std::string signature(const Signer& s, TimePoint t, std::string_view string_to_sign);

// The headers to add to `req` so that it is signed: X-Amz-Date, X-Amz-Security-Token when there
// is a session token, and Authorization (the last). `req.headers` should already carry every
// other header that is sent and signed (for S3, x-amz-content-sha256).
Fields sign_headers(const Signer& s, SignableRequest req, TimePoint t);

// The query string of a presigned URL for `req` (its own query first, in the order given, then
// X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders, -Security-Token and
// -Signature), encoded. `req.headers` are the headers the holder must send; the payload is
// unsigned.
std::string presign_query(const Signer& s, SignableRequest req, TimePoint t, Duration expires);

}  // namespace malvoss::storage::driver::s3driver
