/*
 * Feeds the same request heads to the simple reader and to Beast's parser and holds the two to one
 * reading. A table pairs each head with whether the simple reader should take it; for the taken
 * ones, length, framing, request line, keep-alive and fields are compared with what Beast reports.
 * Declined heads are checked only for being declined. A second test pins where a head ends when
 * another request follows it, and how the limit counts.
 */
#include "platform/httpd/http_server_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>
#include <utility>
#include <vector>

namespace malvoss::platform::httpd::detail {
namespace {

namespace bhttp = boost::beast::http;

// What the simple reader takes it must read exactly as Beast does; what it declines goes to
// Beast, so only a wrong acceptance could change what a handler sees.
TEST(SimpleHead, TakesTheCommonFormAsBeastReadsItAndDeclinesTheRest) {
  // One head and the verdict expected of simple_head_length and parse_simple_head together; `name`
  // only labels failures.
  struct Case {
    const char* name;
    std::string head;
    bool taken;
  };
  // Refusals sit close to an accepted form, often one detail away: length 0 is taken, 012 is not.
  // The huge length, 99999999999999999999, is above the largest 64-bit value,
  // 18446744073709551615, so it could not be held in content_length.
  const std::vector<Case> cases = {
      {"load tester", "GET /json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", true},
      {"browser",
       "GET /api/nodes?limit=10&x=%20 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Mozilla/5.0 (X11; Linux)\r\n"
       "Accept: text/html,application/json;q=0.9,*/*;q=0.8\r\nAccept-Language: en-US,en\r\n"
       "Cookie: a=1; b=2\r\nConnection: keep-alive\r\nX-Empty:\r\n\r\n",
       true},
      {"white space around values, repeated names", "HEAD / HTTP/1.1\r\nHost:x\r\nX-A: \t one \t\r\nx-a: two\r\n\r\n",
       true},
      {"repeated names apart", "GET / HTTP/1.1\r\nX-A: 1\r\nHost: x\r\nx-a: 2\r\nAccept: */*\r\nX-a: 3\r\n\r\n", true},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", true},
      {"HTTP/1.1 asked to close", "DELETE /a HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n", true},
      {"absolute target, odd method", "PURGE http://h/a?b HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"no fields", "GET * HTTP/1.1\r\n\r\n", true},

      {"empty body by length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", true},
      {"body by length, any case", "POST /v1/a HTTP/1.1\r\nHost: x\r\ncontent-length: 35\r\n\r\n", true},
      {"body by length, padded", "PUT / HTTP/1.1\r\nContent-Length:  1024 \r\nHost: x\r\n\r\n", true},

      {"length with a leading zero", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 012\r\n\r\n", false},
      {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +12\r\n\r\n", false},
      {"length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\n", false},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nHost: x\r\nContent-Length: 5\r\n\r\n", false},
      {"empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", false},
      {"huge length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"upgrade", "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"connection list", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"two connection fields", "GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false},
      {"proxy connection", "GET / HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n", false},
      {"expect", "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", false},
      {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", false},
      {"obs-text value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: caf\xc3\xa9\r\n\r\n", false},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01" "b\r\n\r\n", false},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", false},
      {"bare line feed", "GET / HTTP/1.1\nHost: x\n\n", false},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", false},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", false},
      {"empty method", " / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"double space", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"leading blank line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"obs-text target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"head not whole", "GET / HTTP/1.1\r\nHost: x\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // 65536 is far above every head in the table, so a 0 here comes from the head's form and not
    // from its size.
    const std::size_t len = simple_head_length(tc.head, 1 << 16);
    SimpleHead h;
    // Either step may decline: a length of 0 skips the parse. The views in `h` point into tc.head,
    // which the table keeps alive through the comparisons.
    const bool taken = len > 0 && parse_simple_head(std::string_view(tc.head).substr(0, len), h);
    EXPECT_EQ(taken, tc.taken);
    if (!taken) continue;
    // Taken cases hold a head and no body bytes, so its length must be the whole string.
    EXPECT_EQ(len, tc.head.size());

    bhttp::request_parser<bhttp::string_body> beast;
    boost::system::error_code ec;
    beast.put(boost::asio::buffer(tc.head), ec);
    if (ec == bhttp::error::need_more) ec = {};  // the body is still to come
    ASSERT_FALSE(ec) << ec.message();
    // An unfinished head also yields need_more, which was cleared above; this check keeps such a
    // head from passing as parsed.
    ASSERT_TRUE(beast.is_header_done());
    // No length and a length of 0 are different answers: a GET without the field leaves both
    // empty, while "Content-Length: 0" must set both to 0.
    EXPECT_EQ(h.content_length.has_value(), beast.content_length().has_value());
    if (h.content_length) {
      EXPECT_EQ(*h.content_length, *beast.content_length());
    }
    // SimpleHead has no member for chunking or an upgrade, so taking such a request would lose
    // that fact.
    EXPECT_FALSE(beast.chunked());
    EXPECT_FALSE(beast.upgrade());
    const auto& msg = beast.get();
    EXPECT_EQ(h.method, msg.method_string());
    EXPECT_EQ(h.target, msg.target());
    EXPECT_EQ(h.version, static_cast<int>(msg.version()));
    // Depends on version and Connection together: HTTP/1.0 without the field gives false, as does
    // HTTP/1.1 with "CLOSE" in any case.
    EXPECT_EQ(h.keep_alive, msg.keep_alive());
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    for (const auto& f : msg) fields.emplace_back(f.name_string(), f.value());
    // Compares order, name spelling and trimmed values at once. For "repeated names apart" both
    // lists must read X-A 1, x-a 2, X-a 3, Host, Accept, although Host arrived second.
    EXPECT_EQ(h.fields, fields);
  }
}

TEST(SimpleHead, LengthStopsAtTheFirstBlankLineWithinTheLimit) {
  // Two pipelined requests of 28 bytes each (17 for the request line, 9 for Host, 2 for the blank
  // line), so "GET /b" starts at offset 28.
  const std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(simple_head_length(two, 1 << 16), two.find("GET /b"));
  // A head longer than the limit is left to Beast, which answers it by its own limits.
  EXPECT_EQ(simple_head_length(two, two.find("GET /b") - 1), 0u);
  // The limit is inclusive: 27 gives 0 above, while 28 admits the 28-byte head.
  EXPECT_EQ(simple_head_length(two, two.find("GET /b")), two.find("GET /b"));
}

}  // namespace
}  // namespace malvoss::platform::httpd::detail
