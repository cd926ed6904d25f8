/*
 * Checks the evolution context at two levels: the exact text rendered from hand-built rows, and
 * the path from stored rows to the final system prompt and its trace. The table test calls the
 * renderer directly and needs no database. The database test seeds teammates, blocks, memories and
 * a message, builds the context once on its own, and then compares the execution target and the
 * trace row with it. Building the execution target is what writes the trace, so it has to come
 * before the trace query.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/conversation/run_command_parts.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using test::ProjectRows;

// Spells out the instruction text instead of reading it from the prompts, so an edit to that
// prompt must be repeated here. It ends with the line break after the instruction; the expected
// texts add another one for the blank line before a heading.
const std::string kOpen =
    "<teammate_evolution_context>\n"
    "以下内容来自该 AI 队友的分层提示词和长期记忆，用于增强当前回答；若与当前用户明确要求冲突，以用户要求和核心身份边界为准。\n";
const std::string kClose = "</teammate_evolution_context>";

// Sets just the fields the renderer reads; the rest keep their defaults. Id 0 stands for a row
// that must not show up in the id lists.
types::DigitalAssistantPromptBlock block(std::uint64_t id, std::string type, std::string title, std::string content) {
  types::DigitalAssistantPromptBlock b;
  b.id = id;
  b.block_type = std::move(type);
  b.title = std::move(title);
  b.content = std::move(content);
  return b;
}
types::DigitalAssistantMemory memory(std::uint64_t id, std::string type, std::string source, std::string content) {
  types::DigitalAssistantMemory m;
  m.id = id;
  m.memory_type = std::move(type);
  m.source_type = std::move(source);
  m.content = std::move(content);
  return m;
}

// The rendered text byte for byte: untrimmed titles kept, blank titles dropped, contents trimmed
// and cut on a character boundary, the source type after a slash only when set.
TEST(EvolutionRender, Texts) {
  // The loop stops at 434 characters, 1,302 bytes. Cut at 1,000 bytes, 333 whole characters or 999
  // bytes remain, which is the substr(0, 999) expected below.
  std::string chinese;
  while (chinese.size() < 1300) chinese += "中";  // 3 bytes each: 1,200 is a boundary, 1,000 is not
  const std::string ascii(1300, 'a');
  struct Row {
    const char* name;
    std::vector<types::DigitalAssistantPromptBlock> blocks;
    std::vector<types::DigitalAssistantMemory> memories;
    std::string want;  // "" for an empty context
    // Kept apart from the text because the two can differ: in the second row the block with id 0
    // is rendered, yet "3" is the sole block id expected.
    std::vector<std::string> block_ids, memory_ids;
  } rows[] = {
      {"nothing", {}, {}, "", {}, {}},
      {"blocks and memories",
       {block(3, "identity", " Core ", "  be kind \n"), block(0, "style", "  ", "short")},
       {memory(7, "fact", "manual", " likes tea "), memory(8, "fact", "", "no source")},
       kOpen + "\n## 动态能力片段\n- [identity]  Core : be kind\n- [style] short\n" +
           "\n## 长期记忆\n- [fact/manual] likes tea\n- [fact] no source\n" + kClose,
       {"3"}, {"7", "8"}},
      {"1,300 ASCII bytes cut to 1,200", {block(1, "skill", "", ascii)}, {},
       kOpen + "\n## 动态能力片段\n- [skill] " + std::string(1200, 'a') + "...(truncated)\n" + kClose, {"1"}, {}},
      {"1,300 bytes of Chinese: a memory keeps whole characters within 1,000 bytes", {},
       {memory(2, "fact", "", chinese)},
       kOpen + "\n## 长期记忆\n- [fact] " + chinese.substr(0, 999) + "...(truncated)\n" + kClose, {}, {"2"}},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, as the EXPECT checks carry on to the following rows.
    SCOPED_TRACE(r.name);
    auto got = render_evolution_context(r.blocks, r.memories);
    EXPECT_EQ(got.prompt_extension, r.want);
    EXPECT_TRUE(platform::valid_utf8(got.prompt_extension));
    EXPECT_EQ(got.prompt_block_ids, r.block_ids);
    EXPECT_EQ(got.memory_ids, r.memory_ids);
  }
}

// A suite of its own, so that the instantiation at the end can run it for each dialect on top of
// the shared fixture.
class Evolution : public test::ConversationDbTest {};

// Selection through the database: the identity block whatever the message says, the memory
// fallback when nothing matches, the final prompt and its trace; a teammate without context keeps
// its plain prompt and gets no trace.
TEST_P(Evolution, SelectionPromptAndTrace) {
  // The empty prompt lets the test compare the final prompt with the extension directly. The
  // second teammate gets a prompt but no blocks or memories, which is the case without a trace.
  auto nova = add_assistant(1, "nova", "");
  auto plain = add_assistant(1, "plain", "Plain prompt.");
  auto identity = add_block(nova.id, "identity", "Who", "Nova.", 1);
  // Has nothing in common with the weather message, so it must stay out of the selected ids.
  add_block(nova.id, "skill", "Sql", "Writes SQL.", 9);
  std::vector<types::DigitalAssistantMemory> mems;
  // The last argument rises from 0.1 to 0.6 in insertion order, so the expected order is the
  // reverse of the order of insertion and can't come about by simply reading the rows back.
  for (int i = 0; i < 6; ++i) mems.push_back(add_memory(nova.id, "fact", "memory " + std::to_string(i), 0.1 * (i + 1)));
  auto s = add_session(1, 5, "chat");
  auto m = add_message(s, "user", "weather in Paris?");

  auto evo = build_assistant_evolution_context(poster_, ctx_, nova.id, "weather in Paris?");
  // The checks below dereference the result, so a failure has to stop the test here.
  ASSERT_TRUE(evo) << evo.error().message();
  EXPECT_EQ(evo->prompt_block_ids, std::vector<std::string>{std::to_string(identity.id)});
  // No memory mentions the weather: the five most confident come instead.
  std::vector<std::string> want_mems;
  // Runs from index 5 (0.6) down to index 1 (0.2); index 0 (0.1) falls outside the five.
  for (int i = 5; i >= 1; --i) want_mems.push_back(std::to_string(mems[i].id));
  EXPECT_EQ(evo->memory_ids, want_mems);

  // An empty teammate prompt: the final prompt is exactly the extension.
  auto target = build_execution_target(poster_, ctx_, &s, nova.id, &m);
  ASSERT_TRUE(target.found);
  EXPECT_EQ(target.target.system_prompt, evo->prompt_extension);
  // The direct build above writes no trace, so the single row expected here comes from
  // build_execution_target.
  auto traces = sql::find<types::AssistantPromptTrace>(ctx_, db_, sql::where("assistant_id = ?", {nova.id}));
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 1u);
  const auto& t = (*traces)[0];
  EXPECT_EQ(t.session_id, s.id);
  EXPECT_EQ(t.message_id, m.id);
  EXPECT_EQ(t.core_prompt_version, 1);
  EXPECT_EQ(std::vector<std::string>(t.injected_block_ids.begin(), t.injected_block_ids.end()), evo->prompt_block_ids);
  EXPECT_EQ(std::vector<std::string>(t.injected_memory_ids.begin(), t.injected_memory_ids.end()), want_mems);
  // Hashes the prompt the target really carries, which ties the trace to what is sent and not to a
  // text built separately.
  EXPECT_EQ(t.prompt_hash, platform::crypto::sha256_hex(target.target.system_prompt));
  EXPECT_EQ(t.prompt_hash.size(), 64u);

  // Same session and message as before, so the missing context is the difference that matters.
  auto plain_target = build_execution_target(poster_, ctx_, &s, plain.id, &m);
  EXPECT_EQ(plain_target.target.system_prompt, "Plain prompt.");
  traces = sql::find<types::AssistantPromptTrace>(ctx_, db_, sql::where("assistant_id = ?", {plain.id}));
  ASSERT_TRUE(traces);
  EXPECT_TRUE(traces->empty());
}

// Runs the same selection and trace checks on both databases, whose queries may differ by dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, Evolution, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
