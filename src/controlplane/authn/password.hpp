// Account passwords as Argon2id texts: "argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>", salt and
// key in unpadded standard base64.
//
// Every Argon2 call holds its memory parameter in KiB (64 MiB for our own hashes), so all calls
// of a process share one weighted semaphore counting KiB: parallel logins wait rather than
// allocate without bound. The calls block for the hash's duration; run them on the blocking
// pool. Passwords, salts and keys never reach an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/async/sync.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::controlplane::authn {

struct Argon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t time = 0;
  std::uint8_t threads = 0;
};

// Our own hashes: 64 MiB, 3 passes, 2 lanes, 16-byte salt, 32-byte key.
inline constexpr Argon2Params kHashParams{65536, 3, 2};
inline constexpr std::int64_t kDefaultPasswordBudgetKib = 256 * 1024;

// Derives `key_len` bytes with Argon2id version 0x13.
using DeriveFn = std::function<platform::Result<std::string>(std::string_view password, std::string_view salt,
                                                             Argon2Params params, std::size_t key_len)>;
platform::Result<std::string> argon2id_derive(std::string_view password, std::string_view salt, Argon2Params params,
                                              std::size_t key_len);

// The parts of a hash text that verification accepts: exactly five "$" fields, the word
// argon2id, "v=19", "m=..,t=..,p=.." in that order (m 8..1048576, t 1..16, p 1..16), a salt of
// 8..64 bytes and a key of 16..64 bytes.
struct ParsedHash {
  Argon2Params params;
  std::string salt;
  std::string key;
};
std::optional<ParsedHash> parse_phc(std::string_view encoded);

class PasswordHasher {
 public:
  // `budget_kib`: memory that calls may hold at once; a call asking for more takes all of it.
  explicit PasswordHasher(std::int64_t budget_kib = kDefaultPasswordBudgetKib, DeriveFn derive = argon2id_derive);

  // A fresh salt each time. Fails only when the random source or `ctx` (while waiting for the
  // budget) fails.
  platform::Result<std::string> hash(const platform::Context& ctx, std::string_view password);
  // Any well-formed text within the bounds verifies with its own parameters; the keys are
  // compared in constant time. A malformed text, or `ctx` ending while waiting, gives false.
  bool verify(const platform::Context& ctx, std::string_view encoded, std::string_view password);

 private:
  platform::Result<std::string> derive(const platform::Context& ctx, std::string_view password, std::string_view salt,
                                       Argon2Params params, std::size_t key_len);

  std::int64_t budget_kib_;
  DeriveFn derive_;
  platform::Semaphore budget_;
};

// The process's hasher. `configure_password_hasher` sets its budget when called before first
// use (at start-up, from the settings); later calls change nothing and return false.
bool configure_password_hasher(std::int64_t budget_kib);
PasswordHasher& password_hasher();

// The process hasher, without a Context to wait on.
platform::Result<std::string> hash_password(std::string_view password);
bool verify_password(std::string_view encoded, std::string_view password);

}  // namespace malvoss::controlplane::authn
