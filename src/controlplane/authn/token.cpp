/*
 * Makes random credentials: long tokens returned as text plus digest, and short codes drawn from a
 * fixed alphabet. The digest covers the encoded text, not the random bytes, so a caller handed the
 * text back can hash it directly and compare.
 */
#include "controlplane/authn/token.hpp"

#include <fmt/format.h>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"

namespace malvoss::controlplane::authn {

using platform::fail;
using platform::Result;

Result<NewTokenResult> new_token() {
  auto raw = platform::crypto::random_bytes(32);
  if (!raw) return fail(platform::wrap(raw.error(), "生成会话令牌"));
  NewTokenResult out;
  out.raw = platform::base64::RawUrl.encode(*raw);
  out.hash = hash_token(out.raw);
  return out;
}

std::string hash_token(std::string_view raw) { return platform::crypto::sha256_hex(raw); }

Result<std::string> new_short_code(int length) {
  // Comes before the cast below, where a negative length would become a huge reserve.
  if (length < 4 || length > 12) return fail(fmt::format("短码长度 {} 超出 {}..{}", length, 4, 12));
  std::string code;
  code.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    auto idx = platform::crypto::random_int(kShortCodeAlphabet.size());
    // A failed draw drops the characters gathered so far.
    if (!idx) return fail(platform::wrap(idx.error(), "生成短码"));
    code += kShortCodeAlphabet[*idx];
  }
  return code;
}

}  // namespace malvoss::controlplane::authn
