/*
 * Reduces a typed phone number to its bare digits, or returns one of the caller's two errors.
 */
#include "adapter/phone.hpp"

#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter {

platform::Result<std::string> normalize_mobile_phone(std::string_view phone, const platform::Error& empty,
                                                     const platform::Error& bad_format) {
  static const platform::Regex kMobile = platform::Regex::must_compile(R"(1[3-9]\d{9})");
  std::string_view p = platform::trim_space(phone);
  if (p.empty()) return platform::fail(empty);
  if (p.starts_with("+86")) p.remove_prefix(3);
  // A bare number starts with "1", so neither strip can take digits from it.
  if (p.starts_with("86")) p.remove_prefix(2);
  if (!kMobile.full_match(p)) return platform::fail(bad_format);
  return std::string(p);
}

}  // namespace malvoss::adapter
