/*
 * Checks the bit layout of ids, the sequence rules, the Base58 text and uniqueness under threads.
 * The layout and burst tests drive a Generator with a clock that replays scripted times, then
 * split each id back into its fields. This works because next() reads the clock once per call,
 * except when the sequence overflows, so a read index can be matched to a call. The remaining
 * generator tests use the real clock.
 */
#include "core/snowflake/snowflake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

namespace malvoss::core::snowflake {
namespace {

using namespace std::chrono_literals;
using platform::TimePoint;

// Reads the time from a script indexed by the number of earlier reads.
class ScriptedClock final : public platform::Clock {
 public:
  explicit ScriptedClock(std::function<TimePoint(int)> script) : script_(std::move(script)) {}
  // The counter has no lock, so a scripted clock belongs in single-threaded tests.
  TimePoint now() const override { return script_(reads_++); }
  std::shared_ptr<platform::Timer> after(platform::Duration, std::function<void()>) override {
    throw std::logic_error("not used");
  }
  int reads() const { return reads_; }

 private:
  std::function<TimePoint(int)> script_;
  mutable int reads_ = 0;
};

struct Decoded {
  std::int64_t millis;  // Unix milliseconds
  std::int64_t node;
  std::int64_t seq;
};

// Undoes the packing in next(): 12 sequence bits lie lowest, 10 node bits above them, and the rest
// is time relative to kEpochMillis.
Decoded decode(std::uint64_t id) {
  return {static_cast<std::int64_t>(id >> 22) + kEpochMillis, static_cast<std::int64_t>((id >> 12) & 0x3ff),
          static_cast<std::int64_t>(id & 0xfff)};
}

const TimePoint kT = TimePoint{} + std::chrono::milliseconds(kEpochMillis) + 1234567ms;
constexpr std::int64_t kTMillis = kEpochMillis + 1234567;

TEST(Snowflake, LayoutSequenceAndClockSteps) {
  // Reads: T, T (+0.4 ms, same millisecond), T+1ms, T-5ms (clock stepped back).
  ScriptedClock clock([](int read) {
    static const TimePoint script[] = {kT, kT + 400us, kT + 1ms, kT - 5ms};
    // The script has four entries for the four calls below; a fifth read would index past its end.
    return script[read];
  });
  Generator gen(1023, clock);
  struct Row {
    const char* name;
    Decoded want;
  } rows[] = {
      {"first of a millisecond", {kTMillis, 1023, 0}},
      {"same millisecond", {kTMillis, 1023, 1}},
      {"next millisecond restarts the sequence", {kTMillis + 1, 1023, 0}},
      {"earlier millisecond used unchanged", {kTMillis - 5, 1023, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Decoded got = decode(gen.next());
    EXPECT_EQ(got.millis, r.want.millis);
    EXPECT_EQ(got.node, r.want.node);
    EXPECT_EQ(got.seq, r.want.seq);
  }
}

TEST(Snowflake, BurstBeyondSequenceSpinsToNextMillisecond) {
  // The clock stays on T for 4097 reads, then shows T+1ms.
  ScriptedClock clock([](int read) { return read < 4097 ? kT : kT + 1ms; });
  Generator gen(7, clock);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4097; ++i) ids.push_back(gen.next());
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(decode(ids[i]).millis, kTMillis) << i;
    ASSERT_EQ(decode(ids[i]).seq, i) << i;
  }
  EXPECT_EQ(decode(ids[4096]).millis, kTMillis + 1);
  EXPECT_EQ(decode(ids[4096]).seq, 0);
  EXPECT_GT(clock.reads(), 4097);  // the clock was read again for the overflowing call
  EXPECT_LT(ids[4095], ids[4096]);
}

TEST(Snowflake, Base58) {
  struct Row {
    std::uint64_t id;
    const char* text;
  } rows[] = {
      {0, "11111111"},
      {1, "11111112"},
      {57, "1111111z"},
      {58, "111111121"},
      {0x00ffffffffffffff, "1Ahg1opVcGW"},
      {0x0100000000000000, "Ahg1opVcGX"},
      {0x0123456789abcdef, "C3CPq7c8PY"},
      {0xffffffffffffffff, "jpXCZedGfVQ"},
  };
  // The rows around 0x0100000000000000 show the leading '1' vanish once the top byte is no longer
  // zero.
  for (const auto& r : rows) EXPECT_EQ(to_base58(r.id), r.text) << r.id;
}

TEST(Snowflake, UniqueAcrossThreads) {
  Generator gen(3);
  constexpr int kThreads = 8, kPerThread = 20000;
  // Each thread appends to its own vector, so only the generator is shared.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(gen.next());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::uint64_t> seen;
  for (const auto& ids : got) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(seen.insert(ids[i]).second) << "duplicate id " << ids[i];
      if (i > 0) {
        // Time fills the high bits and the sequence the low ones, so later ids compare greater
        // while the clock does not step back.
        ASSERT_LT(ids[i - 1], ids[i]);  // increasing within one thread
      }
    }
  }
}

TEST(Snowflake, ProcessGeneratorAndNodeRange) {
  EXPECT_LE(process_generator().node_id(), kMaxNode);
  EXPECT_NE(generate_id(), generate_id());
  EXPECT_EQ(generate_id_base58().find_first_not_of(
                "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"),
            std::string::npos);
  // 1024 and -1 are the nearest values outside the accepted range.
  EXPECT_THROW(Generator(1024), std::invalid_argument);
  EXPECT_THROW(Generator(-1), std::invalid_argument);
}

}  // namespace
}  // namespace malvoss::core::snowflake
