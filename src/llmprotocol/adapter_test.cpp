/*
 * Tests the adapter registry, the id counters and the clock behind now(). The registry, counters
 * and clock are process-wide, so the tests share them: each one that needs adapters calls
 * init_for_test() first, the latched error is provoked in a child process, and the clock test puts
 * the usual clock back at the end.
 */
#include "llmprotocol/adapter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "llmprotocol/test_support.hpp"
#include "llmprotocol/utils.hpp"

namespace malvoss::llmprotocol {
namespace {

using test::init_for_test;

// An adapter with a name of the test's choosing. The registry looks only at the pointer and
// protocol(), so the other operations return empty values.
class FakeAdapter final : public ProtocolAdapter {
 public:
  explicit FakeAdapter(std::string proto) : proto_(std::move(proto)) {}
  Result<IRRequest> decode_request(const JsonPtr&) const override { return IRRequest{}; }
  Result<IRResponse> decode_response(const JsonPtr&) const override { return IRResponse{}; }
  Result<std::vector<IRStreamEvent>> decode_stream_event(const JsonPtr&, StreamState*) const override {
    return std::vector<IRStreamEvent>{};
  }
  Result<boost::json::value> encode_request(const IRRequest&) const override { return boost::json::value(); }
  Result<boost::json::value> encode_response(const IRResponse&) const override { return boost::json::value(); }
  Result<std::vector<boost::json::value>> encode_stream_event(const IRStreamEvent&, StreamState*) const override {
    return std::vector<boost::json::value>{};
  }
  std::unique_ptr<StreamState> new_stream_state() const override { return nullptr; }
  std::string protocol() const override { return proto_; }

 private:
  std::string proto_;
};

TEST(Registry, RegisterAndLookUp) {
  init_for_test();
  auto chat = get_adapter("openai_chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)->protocol(), "openai_chat");

  // The very same adapter again is fine; another one for the same protocol is not.
  EXPECT_TRUE(register_adapter(*chat));
  // Same name but a different object, which is what separates this refusal from the success just
  // above.
  auto other = register_adapter(std::make_shared<FakeAdapter>("openai_chat"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "llmprotocol: ProtocolAdapter already registered for \"openai_chat\"");

  // Lookup needs the whole name: "openai" does not match "openai_chat".
  auto missing = get_adapter("openai");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "llmprotocol: no ProtocolAdapter registered for \"openai\"");

  auto none = register_adapter(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "llmprotocol: ProtocolAdapter is required");
  auto unnamed = register_adapter(std::make_shared<FakeAdapter>(""));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "llmprotocol: ProtocolAdapter protocol is required");

  EXPECT_TRUE(register_adapter(std::make_shared<FakeAdapter>("x")));
  EXPECT_TRUE(get_adapter("x"));
}

// The latch lives for the process: checked in a child so that the rest of this binary keeps a
// working registry when it runs as one process.
TEST(Registry, FailedStartRegistrationsLatchOneError) {
  // Two of the three registrations fail, so the latched text has two lines in the order of the
  // calls. Each lookup must return it, whether the protocol is registered or not.
  const auto check = [] {
    init_for_test();
    register_adapter_on_init(nullptr);
    register_adapter_on_init(openai_chat_adapter());  // the same adapter: no error
    register_adapter_on_init(std::make_shared<FakeAdapter>(""));
    int bad = 0;
    for (const char* proto : {"openai_chat", "anthropic_messages", "nothing"}) {
      auto a = get_adapter(proto);
      const std::string want =
          "llmprotocol: ProtocolAdapter is required\nllmprotocol: ProtocolAdapter protocol is required";
      if (a || a.error().message() != want) {
        std::fprintf(stderr, "%s: %s\n", proto, a ? "found" : a.error().message().c_str());
        ++bad;
      }
    }
    // The exit code is the number of wrong lookups, so 0 means that all three matched.
    std::exit(bad);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Part and message ids come from separate counters: two part ids are drawn before the first
// message id, which is still 1. The exact values hold only if nothing drew an id earlier in this
// process.
TEST(Registry, IdCountersStartAtOneAndNeverRepeat) {
  EXPECT_EQ(next_part_id(), 1);
  EXPECT_EQ(next_part_id(), 2);
  EXPECT_EQ(next_msg_id(), 1);

  std::vector<std::vector<std::int64_t>> got(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, so the counter is the only thing they contend for.
  for (auto& ids : got) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(next_msg_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // A set drops duplicates, so 4000 entries mean that no id was given twice. With 1 already drawn,
  // 4 × 1000 ids must run from 2 to 4001 without a gap.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2);
  EXPECT_EQ(*all.rbegin(), 4001);
}

TEST(Registry, NowReadsTheGivenClock) {
  // Static because init() keeps the clock's address rather than a copy.
  static platform::ManualClock clock(platform::TimePoint{} + std::chrono::seconds(100));
  init(clock);
  EXPECT_EQ(now(), 100);
  clock.advance(std::chrono::milliseconds(5500));
  // 100 s plus 5.5 s is 105.5 s; now() counts whole seconds and drops the fraction.
  EXPECT_EQ(now(), 105);
  init_for_test();
  EXPECT_EQ(now(), test::kNow);
}

}  // namespace
}  // namespace malvoss::llmprotocol
