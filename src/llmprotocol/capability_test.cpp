/*
 * Checks how a request is fitted to a target protocol: a capability table is looked up by protocol
 * name, and the request is then refused, stripped or repaired against it. Small builders make the
 * parts and messages, and the tests compare warnings, JSON dumps and record addresses. A stripped
 * request comes back as a separate copy, while the repair of tool messages also shows in the
 * caller's own list. Tests that look up a protocol's table call test::init_for_test() first.
 */
#include "llmprotocol/capability.hpp"

#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

IRContentPart part(std::string type, std::string text = "") {
  IRContentPart p{.type = std::move(type), .text = std::move(text)};
  // Gives images an address so that they pass the check for data or a url; the test of that check
  // builds its image part directly.
  if (p.type == "image") p.metadata["url"] = "https://example.test/cat.png";
  return p;
}
// Copies of the returned part share one result record, so a test can watch that record change
// through an older handle.
IRContentPart result(std::string id, std::string text) {
  IRContentPart p{.type = "tool_result", .tool_result = std::make_shared<IRToolResultPart>()};
  p.tool_result->tool_call_id = std::move(id);
  if (!text.empty()) p.tool_result->content.push_back(part("text", std::move(text)));
  return p;
}
IRMessage msg(std::string role, std::vector<IRContentPart> parts) { return IRMessage{.role = std::move(role), .parts = std::move(parts)}; }

// The comma after each piece shows both order and boundaries: "a", "b" and "c" give "a,b,c,", not
// "abc".
std::string texts_of(const IRToolResultPart& r) {
  std::string out;
  for (const auto& p : r.content) out += p.text + ",";
  return out;
}

TEST(Capabilities, Tables) {
  test::init_for_test();
  EXPECT_TRUE(capabilities_for_protocol("gemini").has("audio"));
  EXPECT_TRUE(capabilities_for_protocol("anthropic_messages").has("file"));
  EXPECT_FALSE(capabilities_for_protocol("anthropic_messages").has("audio"));
  EXPECT_FALSE(capabilities_for_protocol("openai_responses").has("file"));
  // Names match exactly: wrong case, an empty name and a trailing space all get the very table of
  // openai_chat, compared by address.
  for (const char* p : {"OPENAI_CHAT", "", "gemini ", "openai_chat"}) {
    EXPECT_EQ(&capabilities_for_protocol(p), &capabilities_for_protocol("openai_chat")) << p;
    EXPECT_FALSE(capabilities_for_protocol(p).has("file")) << p;
  }
  EXPECT_FALSE(CapabilitySet{}.has("text"));
}

TEST(Normalize, RefusesToolsWithoutToolCalls) {
  IRRequest r;
  r.tools.resize(2);
  CapabilitySet none;
  auto n = normalize_request(r, none);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "target protocol does not support tool calls (2 tools defined)");
}

TEST(Normalize, RemovesWhatTheTargetCannotTake) {
  test::init_for_test();
  IRRequest r;
  r.messages = {msg("user", {part("text", "a")}), msg("user", {part("image")}), msg("user", {}),
                msg("user", {part("audio"), part("text", "b"), part("audio")})};
  auto n = normalize_request(r, capabilities_for_protocol("anthropic_messages"));
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->request);
  // One warning per removed part, named by its type and not its position, so two audio parts give
  // two equal entries.
  EXPECT_EQ(n->warnings, (std::vector<Warning>{
                             {"messages[3].parts[audio]", "audio content removed: target protocol does not support audio inputs"},
                             {"messages[3].parts[audio]", "audio content removed: target protocol does not support audio inputs"}}));
  EXPECT_EQ(test::dump_ir(n->request->messages[3]), R"({"role":"user","parts":[{"type":"text","text":"b"}]})");
  EXPECT_EQ(n->request->messages[1].parts.size(), 1u) << "the image stays";
  EXPECT_EQ(r.messages[3].parts.size(), 3u) << "the caller's request is not changed";

  // The only part removed: the message keeps its place, empty.
  CapabilitySet text_only{{{"text", true}}};
  IRRequest img;
  img.messages = {msg("user", {part("image")})};
  auto m = normalize_request(img, text_only);
  ASSERT_TRUE(m && m->request);
  EXPECT_TRUE(m->request->messages[0].parts.empty());
  EXPECT_EQ(m->warnings.size(), 1u);

  // Nothing to change: the caller's request is the answer.
  auto same = normalize_request(r, capabilities_for_protocol("gemini"));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->request);
  EXPECT_TRUE(same->warnings.empty());

  // An image with neither data nor an address is refused, not sent on empty.
  IRRequest empty;
  empty.messages = {msg("user", {part("text", "a")}), msg("user", {IRContentPart{.type = "image"}})};
  // This target takes images, as the first case shows, so the refusal comes from the part being
  // empty.
  auto e = normalize_request(empty, capabilities_for_protocol("anthropic_messages"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "messages[1]: image has neither data nor a url");
}

TEST(Normalize, RepairsToolMessages) {
  test::init_for_test();
  const auto& chat = capabilities_for_protocol("openai_chat");
  IRRequest r;
  auto first = result("c1", "a");
  auto second = result("c2", "z");
  // Message 1 has loose text around two results, 2 has text but no result, 3 has results but no
  // loose text, 4 has a single part and draws no warning, and 5 has a result part without a
  // record.
  r.messages = {msg("user", {part("text", "q")}),
                msg("tool", {first, part("text", "b"), part("image"), second, part("text", "c")}),
                msg("tool", {part("text", "b"), part("text", "c")}),
                msg("tool", {result("x", "1"), result("y", "2")}),
                msg("tool", {part("text", "alone")}),
                msg("tool", {IRContentPart{.type = "tool_result"}, part("text", "b")})};
  // Keeps the record itself, so that both its new text and its identity can be checked after the
  // call.
  const auto old_first_record = first.tool_result;
  auto n = normalize_request(r, chat);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->warnings, (std::vector<Warning>{
                             {"messages[1]", "merged 2 orphan text parts into ToolResult.Content"},
                             {"messages[2]", "tool message has 2 parts but no ToolResult — cannot normalize"},
                             {"messages[3]", "tool message has 2 parts but no ToolResult — cannot normalize"},
                             {"messages[5]", "merged 1 orphan text parts into ToolResult.Content"}}));
  // The caller's request holds the repaired list; the old record was extended where it lies.
  EXPECT_EQ(texts_of(*old_first_record), "a,b,c,");
  ASSERT_EQ(r.messages[1].parts.size(), 3u);
  EXPECT_EQ(r.messages[1].parts[0].tool_result, old_first_record);
  EXPECT_EQ(r.messages[1].parts[1].type, "image") << "other parts stay after the merged result";
  EXPECT_EQ(r.messages[1].parts[2].tool_result, second.tool_result);
  EXPECT_EQ(r.messages[2].parts.size(), 2u);
  EXPECT_EQ(r.messages[3].parts.size(), 2u);
  const auto& fresh = r.messages[5].parts[0].tool_result;
  ASSERT_NE(fresh, nullptr);
  // The record made for message 5 has no call id to take over, so the id stays empty.
  EXPECT_EQ(test::dump_ir(*fresh), R"({"tool_call_id":"","content":[{"type":"text","text":"b"}],"status":"completed"})");
  ASSERT_TRUE(n->request);
  EXPECT_EQ(test::dump_ir(n->request->messages), test::dump_ir(r.messages));
}

}  // namespace
}  // namespace malvoss::llmprotocol
