/*
 * Hashes and checks passwords with bcrypt. Both public functions refuse unsuitable input first and
 * then go through run_crypt, which reports failure as an empty string; hashing passes it a new
 * salt setting, verifying passes the stored hash itself.
 */
#include "platform/text/bcrypt.hpp"

#include <crypt.h>

#include <memory>

#include "platform/text/crypto.hpp"

namespace malvoss::platform::crypto {

namespace {

constexpr std::size_t kHashLength = 60;  // "$2b$10$" + 22 salt + 31 digest characters

// crypt_data is 32 KiB: never on a (coroutine) stack.
std::string run_crypt(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  // Failure is NULL or a string starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

Result<std::string> bcrypt_hash(std::string_view password, int cost) {
  if (cost < 4 || cost > 31) return fail("bcrypt: cost out of range");
  if (password.find('\0') != std::string_view::npos) return fail("bcrypt: password holds a NUL byte");
  // 16 bytes are 128 bits, which bcrypt writes as 22 characters of 6 bits each.
  auto salt_bytes = random_bytes(16);
  if (!salt_bytes) return fail(salt_bytes.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt_bytes->data(),
                       static_cast<int>(salt_bytes->size()), setting, sizeof setting) == nullptr) {
    return fail("bcrypt: cannot make a salt");
  }
  std::string hash = run_crypt(std::string(password), setting);
  if (hash.size() != kHashLength) return fail("bcrypt: hashing failed");
  return hash;
}

bool bcrypt_verify(std::string_view hash, std::string_view password) {
  if (hash.size() != kHashLength) return false;
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$")) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string setting(hash);
  // crypt_r reads the prefix, cost and salt from the front of the stored hash, so the right
  // password reproduces the full 60 characters. The empty-result test keeps a failed run from
  // counting as a match.
  const std::string out = run_crypt(std::string(password), setting.c_str());
  return !out.empty() && constant_time_equal(out, hash);
}

}  // namespace malvoss::platform::crypto
