// bcrypt password hashes through libxcrypt's crypt_r. Hashing costs tens of milliseconds at
// cost 10: callers on an I/O thread run it on the BlockingPool.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::platform::crypto {

inline constexpr int kBcryptDefaultCost = 10;

// A "$2b$" hash with a fresh salt. Fails for a cost outside 4..31, a password holding a NUL
// byte (crypt_r reads a C string) or a failing random source.
Result<std::string> bcrypt_hash(std::string_view password, int cost = kBcryptDefaultCost);

// True when `hash` is a "$2a$" or "$2b$" hash of `password`; any other hash is false.
bool bcrypt_verify(std::string_view hash, std::string_view password);

}  // namespace malvoss::platform::crypto
