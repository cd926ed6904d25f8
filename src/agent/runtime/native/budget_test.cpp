/*
 * Checks the helpers that shape a request before it reaches the model and the text form of its
 * answer. They are called directly, with no model or runtime behind them, so every expected value
 * can be worked out by hand from two rules: the budget is 70% of the context limit rounded down,
 * and a text costs its code points ÷ 4 + 1. Two-byte characters are used in the inputs so that
 * counting bytes instead of code points would show up as a wrong number.
 */
#include <gtest/gtest.h>

#include "agent/runtime/native/internal.hpp"
#include "platform/text/text.hpp"
#include "prompts/prompts.hpp"

namespace malvoss::agent::runtime::native {
namespace {

// Appends whole strings, so `n` counts code points even when `c` is a multi-byte character.
std::string chars(std::size_t n, const char* c = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += c;
  return out;
}

// A text whose estimate is `cost`: 4 × (cost − 1) code points.
std::string costing(std::int64_t cost) { return chars(static_cast<std::size_t>(4 * (cost - 1)), "\u00e9"); }

TEST(NativeBudget, Estimates) {
  EXPECT_EQ(estimate_token_count(""), 0);
  EXPECT_EQ(estimate_token_count("abc"), 1);
  EXPECT_EQ(estimate_token_count("abcd"), 2);
  EXPECT_EQ(estimate_token_count("abcdefgh"), 3);
  EXPECT_EQ(estimate_token_count("\xff\xfe\xfd\xfc"), 2);  // an invalid byte counts one
  // 376 code points in 752 bytes: 376 ÷ 4 + 1 = 95, where counting bytes would give 189.
  EXPECT_EQ(estimate_token_count(costing(95)), 95);
  EXPECT_EQ(truncate_by_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(truncate_by_chars("h\u00e9llo", 9), "h\u00e9llo");
  // The literal is split because a hex escape takes in every hex digit after it, and "ab" are hex
  // digits too.
  EXPECT_EQ(truncate_by_chars("\xff" "ab", 2), "\xff" "a");
}

TEST(NativeBudget, Table) {
  struct Row {
    const char* name;
    std::int64_t context_limit;
    std::string prompt;
    std::vector<std::string> history;  // oldest first
    std::string want_prompt;
    std::vector<std::string> want_history;
  };
  const std::string p40 = chars(40);
  const std::string long_newest = costing(95);
  // A limit of 143 gives a budget of 100; the prompt costs 10, so 90 remain. A newest message
  // costing 95 is cut to 4 × 90 = 360 code points, 720 bytes here. With 50, 30 and 20 the first
  // two make 80 and the third would make 100, so it is dropped.
  const Row rows[] = {
      {"no limit", 0, "hi", {"a", "b"}, "hi", {"a", "b"}},
      {"a limit of 1 gives no budget", 1, p40, {"a"}, p40, {"a"}},
      {"limit 10: budget 7, prompt cut to 28", 10, p40, {"a"}, chars(28), {}},
      {"a prompt of exactly 4 x budget stays whole", 10, chars(28), {"a"}, chars(28), {}},
      {"prompt equal to the budget empties the history", 10, chars(24), {"a"}, chars(24), {}},
      {"the newest message cut to 4 x remaining", 143, costing(10), {"older", long_newest},
       costing(10), {long_newest.substr(0, 360 * 2)}},
      {"50/30/20 from newest back", 143, costing(10), {costing(20), costing(30), costing(50)}, costing(10),
       {costing(30), costing(50)}},
      {"an empty newest message does not stop the cut", 143, costing(10), {"older", long_newest, ""}, costing(10),
       {long_newest.substr(0, 360 * 2), ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutionRequest r;
    r.model.context_limit = row.context_limit;
    r.prompt = row.prompt;
    for (const auto& h : row.history) r.messages.push_back({"assistant", h});
    apply_input_budget(r);
    EXPECT_EQ(r.prompt, row.want_prompt);
    std::vector<std::string> got;
    for (const auto& m : r.messages) {
      EXPECT_EQ(m.role, "assistant");
      got.push_back(m.content);
    }
    EXPECT_EQ(got, row.want_history);
  }
}

// The 31 non-blank messages lose their oldest 11, so the window opens at m11. The blank one must
// go before counting, or it would take a slot. Roles other than "assistant", here "", and
// "critic", come out as "user".
TEST(NativeBudget, HistoryWindow) {
  std::vector<Message> msgs;
  for (int i = 0; i < 30; ++i) msgs.push_back({i % 2 ? "assistant" : "", "m" + std::to_string(i) + " "});
  msgs.insert(msgs.begin() + 25, Message{"user", "   "});
  msgs.push_back({"critic", "last"});
  auto got = build_history_messages(msgs, kHistoryWindow);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().content, "m11 ");  // untrimmed
  EXPECT_EQ(got.front().role, "assistant");
  EXPECT_EQ(got[1].role, "user");
  EXPECT_EQ(got.back().content, "last");
  EXPECT_EQ(got.back().role, "user");
}

TEST(NativeBudget, SystemPromptAndResultForm) {
  const std::string hint = std::string(platform::trim_space(prompts::get(prompts::kAgentNativeSkillUsageHint)));
  ASSERT_TRUE(hint.starts_with("## Skill"));
  ExecutionRequest r;
  r.system_prompt = "Word";
  EXPECT_EQ(build_system_prompt(r), "Word\n\n" + hint);
  r.system_prompt = "";
  // The separator stays even when there is no system prompt before it.
  EXPECT_EQ(build_system_prompt(r), "\n\n" + hint);

  EXPECT_EQ(format_llm_result_for_log(nullptr), "<nil>");
  chatflow::Message empty;
  EXPECT_EQ(format_llm_result_for_log(&empty), "<empty>");
  chatflow::Message calls;
  calls.role = "assistant";
  calls.tool_calls.push_back({.id = "call_1", .type = "function", .function = {"read", R"({"path":"a"})"}});
  EXPECT_EQ(format_llm_result_for_log(&calls), "assistant: \ntool_call: call_1 read {\"path\":\"a\"}");
  chatflow::Message big;
  big.role = "assistant";
  big.content = std::string(3000, 'x');
  const std::string text = format_llm_result_for_log(&big);
  // "assistant: " takes 11 of the 2000 bytes, which leaves 1989 for the content; the marker comes
  // on top.
  EXPECT_EQ(text, "assistant: " + std::string(2000 - 11, 'x') + "...(truncated)");
}

TEST(NativeBudget, ModelSettings) {
  ModelConfig m{.provider = "anthropic", .model = "m", .api_key = "k", .base_url = "u", .max_tokens = 77,
                .temperature = 0, .top_p = std::nullopt, .frequency_penalty = 0.25};
  auto cfg = chat_model_config(m);
  EXPECT_EQ(cfg.provider, "anthropic");
  EXPECT_EQ(cfg.max_tokens, 77);
  // A temperature of 0 means unset, while top_p is optional and so can carry a real 0.
  EXPECT_FALSE(cfg.temperature);
  EXPECT_FALSE(cfg.top_p);
  EXPECT_EQ(cfg.frequency_penalty, 0.25f);
  EXPECT_FALSE(cfg.presence_penalty);
  m.temperature = 0.5;
  m.top_p = 0;
  cfg = chat_model_config(m);
  EXPECT_EQ(cfg.temperature, 0.5f);
  EXPECT_EQ(cfg.top_p, 0.0f);  // present, even at 0
}

}  // namespace
}  // namespace malvoss::agent::runtime::native
