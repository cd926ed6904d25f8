/*
 * Tests the guard at three levels. Address tables check the internal ranges and the effect of an
 * allow list, CIDR texts check parsing and its error wording, and a Client talking to a local fake
 * server shows that refusals happen before any request is sent. The last test also covers host
 * names, redirects and a configured proxy, and relies on the fake's request count to prove that
 * nothing got through.
 */
#include "platform/http/outbound_guard.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/http/http_client.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::platform::http {
namespace {

// Falls back to an all-zero address on a bad literal, so a typing mistake in a table is reported
// as a test failure instead of reading an empty optional.
net::Ip ip(std::string_view text) {
  auto p = net::parse_ip(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(net::Ip{});
}

// Without arguments the guard has no exceptions and refuses every internal range.
std::shared_ptr<const OutboundGuard> guard(std::vector<std::string> allowed = {}) {
  auto g = OutboundGuard::create(allowed);
  EXPECT_TRUE(g) << g.error().message();
  return g ? *g : nullptr;
}

TEST(OutboundGuard, RefusesInternalRangesUnlessAllowed) {
  const auto none = guard();
  // The blanks around the first entry and the empty second one must both be tolerated by create().
  const auto local = guard({" 127.0.0.0/8 ", "", "fd00::/8"});
  struct Case {
    std::string_view addr;
    bool internal;
    // The expected verdict of `local`, which is also true for public addresses, since they need no
    // entry in the list.
    bool allowed_by_local;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},        {"127.255.0.9", true, true},
      {"::ffff:127.0.0.1", true, true},  // IPv4-mapped counts as IPv4
      {"::1", true, false},             {"0.0.0.0", true, false},
      {"::", true, false},              {"169.254.169.254", true, false},
      {"fe80::1", true, false},         {"10.0.0.1", true, false},
      {"::ffff:10.0.0.1", true, false}, {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},  {"192.168.1.1", true, false},
      {"fc00::1", true, false},         {"fd12::1", true, true},
      {"172.32.0.1", false, true},      {"11.0.0.1", false, true},
      {"8.8.8.8", false, true},         {"2001:4860::8888", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(is_internal_address(ip(c.addr)), c.internal);
    EXPECT_EQ(none->allows(ip(c.addr)), !c.internal);
    EXPECT_EQ(local->allows(ip(c.addr)), c.allowed_by_local);
  }
}

TEST(OutboundGuard, AllowListTakesOnlyCidrs) {
  // In turn: no slash, a prefix too long for IPv4, one too long for IPv6, an address that is no
  // literal, a sign in the length, an empty length and an empty address.
  for (std::string_view bad : {"10.0.0.1", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/-1", "10.0.0.0/", "/8"}) {
    auto n = parse_cidr(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().message(), fmt::format("invalid CIDR address: {}", bad));
  }
  // One entry that does not parse fails the whole guard, even though the entry before it is good.
  auto g = OutboundGuard::create({"127.0.0.0/8", "192.168.0.1"});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "invalid CIDR address: 192.168.0.1");
  // Host bits beyond the prefix do not matter.
  EXPECT_TRUE(guard({"10.1.2.3/16"})->allows(ip("10.1.200.1")));
  // The /16 keeps only 10.1, so a different second byte falls outside the block.
  EXPECT_FALSE(guard({"10.1.2.3/16"})->allows(ip("10.2.0.1")));
}

TEST(OutboundGuard, GuardedClientRefusesBeforeConnecting) {
  testing::FakeHttpServer fake;
  fake.on("GET /x", testing::FakeReply::text(200, "reached"));
  // A redirect from an allowed address to a refused one.
  fake.on("GET /away", testing::FakeReply::text(302, "").with_header("Location", "http://10.0.0.1/x"));
  const auto ctx = Context::background();

  Client refusing(ClientOptions{.outbound_guard = guard()});
  // The literal tests the plain address; "localhost" must pass name resolution first and is judged
  // by what it resolves to.
  for (const auto& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    const auto url = fmt::format("http://{}:{}/x", host, fake.port());
    auto r = refusing.send(ctx, {.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is(ErrAddressNotAllowed)) << r.error().message();
    ASSERT_NE(r.error().as<CurlCode>(), nullptr);
    EXPECT_EQ(r.error().as<CurlCode>()->code, 7);  // CURLE_COULDNT_CONNECT: a failed connection
  }
  auto direct = refusing.send(ctx, {.url = fake.url() + "/x"});
  ASSERT_FALSE(direct);
  // The "dial tcp" part comes from guard_refusal; the method and URL in front of it are added to
  // the error on its way out of the client.
  EXPECT_EQ(direct.error().message(),
            fmt::format("Get \"{}/x\": dial tcp 127.0.0.1:{}: address not allowed", fake.url(), fake.port()));
  for (const auto* url : {"http://10.0.0.1/x", "http://169.254.169.254/latest/meta-data/"}) {
    auto r = refusing.send(ctx, {.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is(ErrAddressNotAllowed)) << r.error().message();
  }
  // All the sends above were refused, so the fake must not have seen a single request.
  EXPECT_EQ(fake.request_count(), 0u);

  Client allowing(ClientOptions{.outbound_guard = guard({"127.0.0.0/8"})});
  for (const auto& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto r = allowing.send(ctx, {.url = fmt::format("http://{}:{}/x", host, fake.port())});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "reached");
  }
  auto hop = allowing.send(ctx, {.url = fake.url() + "/away", .max_redirects = 3});
  ASSERT_FALSE(hop);
  EXPECT_TRUE(hop.error().is(ErrAddressNotAllowed)) << hop.error().message();

  // The proxy of the options is not used: it would have reached the fake.
  Client proxied(ClientOptions{.proxy = {.http_proxy = fake.url()}, .outbound_guard = guard({"127.0.0.0/8"})});
  // The allowed requests above were counted by the fake; clearing them makes the zero below speak
  // for the proxied client alone.
  fake.clear_requests();
  auto r = proxied.send(ctx, {.url = "http://10.0.0.1/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrAddressNotAllowed)) << r.error().message();
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace malvoss::platform::http
