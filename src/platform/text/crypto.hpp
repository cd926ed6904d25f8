// Digests, HMAC, constant-time comparison and the cryptographic random source (OpenSSL 3).
// Digests are returned as raw bytes in a std::string; the *_hex forms are lower-case hex.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::platform::crypto {

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string md5(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// The SHA-256 of the parts one after another, lower-case hex, without joining them first: for
// short keys hashed in bulk.
std::string sha256_hex_parts(std::initializer_list<std::string_view> parts);

std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha384(std::string_view key, std::string_view data);
std::string hmac_sha512(std::string_view key, std::string_view data);

// A digest fed piece by piece, for content streamed through a copy.
class Digest {
 public:
  enum class Algorithm { Sha1, Sha256, Md5 };

  explicit Digest(Algorithm algorithm);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::string_view data);
  // The raw digest; the object is spent afterwards.
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Equal length and equal bytes, in time that depends only on the length.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// n bytes from the operating system's cryptographic source (through OpenSSL's DRBG).
Result<std::string> random_bytes(std::size_t n);
// Uniform in [0, n), without modulo bias. n must be positive (std::invalid_argument).
Result<std::uint64_t> random_int(std::uint64_t n);
// A random version-4 UUID, lower-case canonical form. A failing random source aborts the
// process: nothing sensible can continue without one.
std::string uuid_v4();
// The same without hyphens: 32 lower-case hex digits (request ids).
std::string uuid_v4_hex();

}  // namespace malvoss::platform::crypto
