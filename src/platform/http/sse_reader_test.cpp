/*
 * Feeds event-stream texts to SseReader and compares the events that come out. A table covers the
 * field rules, and separate tests cover the retry value, a line beyond the limit and a consumer
 * that stops. Together they pin down the difference between the two early ends: after an overlong
 * line finish() still delivers what was collected, after a consumer's stop it does not.
 */
#include "platform/http/sse_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace malvoss::platform {
namespace {

// Puts type, data and id into one text, so an unexpected value in any of them shows up in the
// comparison.
std::string show(const SseEvent& e) { return "[" + e.type + "|" + e.data + "|" + e.id + "]"; }

TEST(SseReader, ParsesEventStreams) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"single", "data: {\"a\":1}\n\n", {"[|{\"a\":1}|]"}},
      {"multi-line data joined", "data: one\ndata: two\n\n", {"[|one\ntwo|]"}},
      {"one blank dropped, not more", "data:  x\ndata:y\n\n", {"[| x\ny|]"}},
      {"comments ignored", ": ping\ndata: a\n: more\n\n", {"[|a|]"}},
      {"crlf", "event: delta\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {"[delta|a|]", "[|b|]"}},
      {"no trailing blank line", "data: a\n\ndata: last", {"[|a|]", "[|last|]"}},
      {"event type resets after dispatch", "event: x\ndata: 1\n\ndata: 2\n\n", {"[x|1|]", "[|2|]"}},
      {"id carries over", "id: 7\ndata: a\n\ndata: b\n\n", {"[|a|7]", "[|b|7]"}},
      {"no data, no event", "event: ping\n\nid: 3\n\n", {}},
      {"empty data line is data", "data\n\ndata:\ndata:\n\n", {"[||]", "[|\n|]"}},
      {"unknown fields ignored", "foo: bar\nretry: 3000\ndata: a\n\n", {"[|a|]"}},
      {"bom stripped", "\xEF\xBB\xBF" "data: a\n\n", {"[|a|]"}},
  };
  for (const auto& c : cases) {
    // One byte at a time puts a chunk border at every position, including inside "\r\n" and the
    // byte order mark; 1024 delivers each body in one piece. Both must give the same events.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1024}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      std::vector<std::string> got;
      SseReader r([&](const SseEvent& e) {
        got.push_back(show(e));
        return true;
      });
      for (std::size_t pos = 0; pos < c.body.size(); pos += chunk) ASSERT_TRUE(r.feed(c.body.substr(pos, chunk)));
      EXPECT_TRUE(r.finish());
      EXPECT_EQ(got, c.events);
      EXPECT_FALSE(r.err());
    }
  }
}

TEST(SseReader, RetryField) {
  SseReader r([](const SseEvent&) { return true; });
  r.feed("retry: 1500\nretry: soon\n\n");
  // "soon" is not a number and leaves the earlier 1500 in place.
  EXPECT_EQ(r.parser().retry_ms(), 1500u);
}

TEST(SseReader, OverlongLineEndsReadingButPendingEventIsDispatched) {
  std::vector<std::string> got;
  SseReader r(
      [&](const SseEvent& e) {
        got.push_back(e.data);
        return true;
      },
      LineLimits{16, 32});
  EXPECT_TRUE(r.feed("data: kept\n"));
  // The long line has 6 + 40 = 46 bytes, more than either limit, so feed() gives up there and the
  // "never" event behind it is not read.
  EXPECT_FALSE(r.feed("data: " + std::string(40, 'x') + "\n\ndata: never\n\n"));
  ASSERT_TRUE(r.err());
  EXPECT_EQ(r.err()->message(), "bufio.Scanner: token too long");
  // True although reading failed, since the consumer never asked to stop; the "kept" line fed
  // earlier is dispatched by this call.
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(got, (std::vector<std::string>{"kept"}));
}

TEST(SseReader, ConsumerStops) {
  int seen = 0;
  // The first event raises `seen` to 1, and 1 < 1 is false, so the consumer stops at once.
  SseReader r([&](const SseEvent&) { return ++seen < 1; });
  EXPECT_FALSE(r.feed("data: a\n\ndata: b\n\n"));
  // The stop is remembered: finish() reports it again without calling the consumer, and `seen`
  // stays 1.
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(r.err());
}

}  // namespace
}  // namespace malvoss::platform
