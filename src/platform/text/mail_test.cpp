/*
 * Checks is_bare_mail_address against a table that pairs each text with the expected verdict; a
 * failing row prints its text.
 */
#include "platform/text/mail.hpp"

#include <gtest/gtest.h>

namespace malvoss::platform {
namespace {

TEST(Mail, BareAddresses) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"new.user@example.com", true},
      {"a+tag@sub.example.cn", true},
      {"\"john doe\"@example.com", true},
      {"\"a\\\"b\"@example.com", true},
      {"用户@例子.中国", true},
      {"John <john@example.com>", false},
      {"<john@example.com>", false},
      {"john@example.com (home)", false},
      {" john@example.com", false},
      {"john", false},
      {"john@", false},
      {"@example.com", false},
      {"jo..hn@example.com", false},
      {".john@example.com", false},
      {"john@example..com", false},
      {"john@exa mple.com", false},
      {"a@b@example.com", false},
      {"\"\"@example.com", false},
      {"\"open@example.com", false},
      {"a,b@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bare_mail_address(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace malvoss::platform
