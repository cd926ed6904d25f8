// Opaque tokens (login sessions, node credentials, pairing keys) and short human-typable codes.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::controlplane::authn {

struct NewTokenResult {
  std::string raw;   // 43 characters of unpadded URL-safe base64; handed out once
  std::string hash;  // hash_token(raw); the only form that is stored
};

// 32 random bytes. Fails only with the random source: "生成会话令牌: <cause>".
platform::Result<NewTokenResult> new_token();
// SHA-256 of the bytes as given (no trimming), 64 lower-case hex digits.
std::string hash_token(std::string_view raw);

inline constexpr std::string_view kShortCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
// `length` (4..12) characters drawn uniformly from kShortCodeAlphabet. Errors:
// "短码长度 <n> 超出 4..12", "生成短码: <cause>".
platform::Result<std::string> new_short_code(int length);

}  // namespace malvoss::controlplane::authn
