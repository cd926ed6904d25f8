#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "llmprotocol/adapter.hpp"
#include "platform/base/clock.hpp"
#include "platform/fs/files.hpp"
#include "testing/llmconv/convert.hpp"

namespace malvoss::testing::llmconv {
namespace {

namespace fs = std::filesystem;

void init_at_golden_time() {
  static platform::ManualClock clock(platform::TimePoint{} + std::chrono::seconds(1700000000));
  llmprotocol::init(clock);
}

// Every golden is exactly what the conversion gives today; `llmconv --update` rewrites them.
TEST(Goldens, MatchByteForByte) {
  init_at_golden_time();
  const fs::path testdata = LLMCONV_TESTDATA;
  auto all = goldens(testdata);
  ASSERT_FALSE(all.empty());
  std::set<fs::path> expected;
  for (const auto& g : all) {
    expected.insert(g.golden);
    auto in = platform::read_file(g.source.string(), 64u << 20);
    ASSERT_TRUE(in) << in.error().message();
    auto got = convert(g.kind, g.from, g.to, *in);
    ASSERT_TRUE(got) << g.source << ": " << got.error().message();
    auto want = platform::read_file(g.golden.string(), 64u << 20);
    ASSERT_TRUE(want) << g.golden << " is missing: run llmconv --update";
    EXPECT_EQ(*got, *want) << g.source << " to " << g.to << " differs from " << g.golden;
  }
  // No golden is left behind by a removed source.
  for (const auto& e : fs::recursive_directory_iterator(testdata / "golden")) {
    if (e.is_regular_file()) EXPECT_TRUE(expected.contains(e.path())) << "stale golden " << e.path();
  }
}

TEST(Goldens, BadInputIsAClearError) {
  init_at_golden_time();
  auto bad = convert(Kind::request, "openai_chat", "openai_chat", "{oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse input: invalid character 'o' looking for beginning of object key string");
  auto unknown = convert(Kind::request, "openai", "openai_chat", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "llmprotocol: no ProtocolAdapter registered for \"openai\"");
  // A transcript of garbage still closes the stream.
  auto s = convert(Kind::stream, "openai_chat", "openai_chat", "data: {oops\n\nevent: x\n: comment\n\n");
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("data: [DONE]\n\n"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::testing::llmconv
