/*
 * Runs one table of inputs through both the pulling and the pushing line reader and expects the
 * same lines and the same too-long verdict from each. The helpers pull() and push() reduce a run
 * to an Outcome, so that one pair of checks serves both. Two further tests cover a read that fails
 * midway and a callback that asks to stop.
 */
#include "platform/text/line_scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace malvoss::platform {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool too_long = false;
};

Outcome pull(std::string_view input, LineLimits limits, std::size_t chunk) {
  std::size_t pos = 0;
  LineScanner sc(
      [&](std::span<char> buf) -> Result<std::size_t> {
        // Once the input is used up n is 0, which the scanner takes as end of input; chunk caps
        // the other reads so that lines get cut at different places.
        const std::size_t n = std::min({buf.size(), chunk, input.size() - pos});
        std::memcpy(buf.data(), input.data() + pos, n);
        pos += n;
        return n;
      },
      limits);
  Outcome out;
  while (sc.scan()) out.lines.emplace_back(sc.line());
  out.too_long = sc.err() && sc.err()->is(ErrTooLong);
  // The table holds no read errors, so an error other than ErrTooLong fails the test here.
  EXPECT_TRUE(!sc.err() || out.too_long) << sc.err()->message();
  return out;
}

Outcome push(std::string_view input, LineLimits limits, std::size_t chunk) {
  LineSplitter sp(limits);
  Outcome out;
  auto on_line = [&](std::string_view l) {
    out.lines.emplace_back(l);
    return true;
  };
  bool ok = true;
  for (std::size_t pos = 0; ok && pos < input.size(); pos += chunk) ok = sp.feed(input.substr(pos, chunk), on_line);
  if (ok) sp.finish(on_line);
  out.too_long = sp.err() && sp.err()->is(ErrTooLong);
  return out;
}

TEST(LineScanner, SplitsLikeBufioScanner) {
  const std::string eight(8, 'x');  // max is 9 below: 8 bytes plus "\n" fill it exactly
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    bool too_long;
  };
  const std::vector<Case> cases = {
      {"plain", "a\nbb\n", {"a", "bb"}, false},
      {"crlf dropped", "a\r\nb\r\n", {"a", "b"}, false},
      {"lone cr kept inside", "a\rb\n", {"a\rb"}, false},
      {"last line without newline", "a\nlast", {"a", "last"}, false},
      {"cr at very end dropped", "a\r", {"a"}, false},
      {"empty lines are lines", "\n\nx\n", {"", "", "x"}, false},
      {"empty input", "", {}, false},
      {"line plus newline fills buffer", eight + "\nz\n", {eight, "z"}, false},
      {"last line may fill buffer", "a\n" + eight + "x", {"a", eight + "x"}, false},
      {"one byte longer", "a\n" + eight + "x\nnever\n", {"a"}, true},
      {"unterminated too long", "a\n" + eight + "xy", {"a"}, true},
  };
  // A first buffer of 2 bytes forces the scanner to grow, and a maximum of 9 is within reach of
  // short inputs.
  const LineLimits limits{2, 9};
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      for (const auto& got : {pull(c.input, limits, chunk), push(c.input, limits, chunk)}) {
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.too_long, c.too_long);
      }
    }
  }
}

// The first read delivers "a\nb" and the second fails, so "b" is returned only because the scanner
// hands out its remaining bytes before it gives up.
TEST(LineScanner, ReadErrorEndsScanAfterPendingLine) {
  bool sent = false;
  LineScanner sc([&](std::span<char> buf) -> Result<std::size_t> {
    if (sent) return fail("read |0: broken");
    sent = true;
    std::memcpy(buf.data(), "a\nb", 3);
    return 3;
  });
  std::vector<std::string> lines;
  while (sc.scan()) lines.emplace_back(sc.line());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(sc.err());
  EXPECT_EQ(sc.err()->message(), "read |0: broken");
}

TEST(LineScanner, SplitterStopsWhenAsked) {
  LineSplitter sp;
  int seen = 0;
  // The second call returns false, so "c" in the same chunk is not delivered and seen stays 2
  // through the later feed().
  auto on_line = [&](std::string_view) { return ++seen < 2; };
  EXPECT_FALSE(sp.feed("a\nb\nc\n", on_line));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(sp.feed("d\n", on_line));
  EXPECT_FALSE(sp.err());
}

}  // namespace
}  // namespace malvoss::platform
