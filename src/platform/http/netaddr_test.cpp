/*
 * Table-driven tests of the host and port functions and the IP literal parser. The first test
 * splits good and malformed texts, compares the exact error wording, and then joins hosts with and
 * without colons. The second parses literals and asks for the loopback verdict only where parsing
 * succeeded.
 */
#include "platform/http/netaddr.hpp"

#include <gtest/gtest.h>

namespace malvoss::platform::net {
namespace {

TEST(NetAddr, SplitHostPort) {
  const struct {
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:8787", "127.0.0.1", "8787", ""},
      {":8787", "", "8787", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[::]:", "::", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = split_host_port(tc.in);
    // A non-empty `err` marks a case that must fail; `host` and `port` are then not compared,
    // because the result holds no pair to read.
    if (!tc.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, tc.host);
    EXPECT_EQ(r->second, tc.port);
  }
  // Joining takes the bare host and adds the brackets itself, so "::1" and "80" give back a text
  // that split_host_port accepts.
  EXPECT_EQ(join_host_port("::1", "80"), "[::1]:80");
  EXPECT_EQ(join_host_port("127.0.0.1", "80"), "127.0.0.1:80");
}

TEST(NetAddr, ParseIpAndLoopback) {
  const struct {
    std::string in;
    bool ok, loopback;
  } cases[] = {
      {"127.0.0.1", true, true},     {"127.255.1.2", true, true}, {"::1", true, true},
      {"::ffff:127.0.0.9", true, true}, {"128.0.0.1", true, false}, {"::", true, false},
      {"0.0.0.0", true, false},      {"localhost", false, false}, {"[::1]", false, false},
      {"127.000.0.1", false, false}, {"", false, false},          {"::1%lo", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto ip = parse_ip(tc.in);
    ASSERT_EQ(ip.has_value(), tc.ok);
    // Rows with `ok` false have no address to judge, so their `loopback` value is never read.
    if (ip) {
      EXPECT_EQ(ip->is_loopback(), tc.loopback);
    }
  }
}

}  // namespace
}  // namespace malvoss::platform::net
