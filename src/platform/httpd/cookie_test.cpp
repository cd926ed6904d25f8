/*
 * Checks how one cookie is picked out of the Cookie header lines and how a Set-Cookie value is
 * spelled, attribute order included. Both tests compare whole results.
 */
#include "platform/httpd/cookie.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace malvoss::platform::httpd {
namespace {

TEST(Cookie, ReadFirstOfName) {
  const struct {
    std::vector<std::string_view> lines;
    std::optional<std::string> want;
  } cases[] = {
      {{"a=1; sid=abc; sid=def"}, "abc"},
      {{"a=1", "sid=second-line"}, "second-line"},
      {{"  sid=\"quoted\" ; x=y"}, "quoted"},
      {{"sid=bad\\value; sid=good"}, "good"},  // an invalid value is skipped
      {{"sid=with space"}, "with space"},
      {{"SID=upper"}, std::nullopt},            // names are case-sensitive
      {{"sid"}, ""},                            // no "=": empty value
      {{"s id=x; ;;"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& tc : cases) {
    // The last case has no lines, so lines[0] must not be touched there.
    SCOPED_TRACE(tc.lines.empty() ? "" : tc.lines[0]);
    EXPECT_EQ(read_cookie(tc.lines, "sid"), tc.want);
  }
}

TEST(Cookie, SetCookieAttributeOrder) {
  Cookie c;
  c.name = "tovrin_session";
  c.value = "tok-1_2";
  c.path = "/";
  c.max_age = 1;
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::strict;
  EXPECT_EQ(set_cookie_header(c), "tovrin_session=tok-1_2; Path=/; Max-Age=1; HttpOnly; Secure; SameSite=Strict");
  // A negative max_age is written as Max-Age=0, and an empty value still leaves "name=".
  c.max_age = -1;
  c.secure = false;
  c.value = "";
  EXPECT_EQ(set_cookie_header(c), "tovrin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  Cookie d;
  d.name = "n";
  // The semicolon and the quote are dropped, and the space makes the result quoted. The domain
  // loses its leading dot.
  d.value = "a b;\"c";
  d.domain = ".example.com";
  d.same_site = SameSite::lax;
  EXPECT_EQ(set_cookie_header(d), "n=\"a bc\"; Domain=example.com; SameSite=Lax");
  // A name with a space yields no header at all.
  d.name = "bad name";
  EXPECT_EQ(set_cookie_header(d), "");
}

}  // namespace
}  // namespace malvoss::platform::httpd
