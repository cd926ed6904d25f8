/*
 * Feeds JSON updates through the notification decoder into a Translator and compares the events,
 * rendered as text, with exact strings. Most expectations build on earlier calls to the same
 * translator, so the order of statements within a test matters: ids, stored text and counters
 * carry over. Where durations matter a manual clock supplies the time, which makes them exact. The
 * small helper functions and limits are checked directly, beside the behaviour that depends on
 * them.
 */
#include "agent/runtime/acp/translator.hpp"

#include <gtest/gtest.h>

#include "agent/runtime/acp/acp.hpp"

namespace malvoss::agent::runtime::acp {
namespace {

using namespace std::chrono_literals;

// Takes the update as JSON object text and places meta beside it at the top level, where
// is_child_session looks, not inside the update. The doubled braces are fmt's escape for literal
// ones.
SessionNotification note(std::string_view update, std::string_view meta = "") {
  std::string text = fmt::format(R"({{"sessionId":"s","update":{}{}}})", update,
                                 meta.empty() ? std::string() : fmt::format(R"(,"_meta":{})", meta));
  auto n = json::decode<SessionNotification>(text);
  // Throwing makes a mistyped fixture fail its test with the decoder's message instead of passing
  // as an update without events.
  if (!n) throw std::runtime_error(n.error().message());
  return *n;
}

// The text and id go into the JSON unescaped, so they must not contain quotes or backslashes. An
// empty id leaves messageId out altogether, which exercises the fallback to the current message.
SessionNotification chunk(std::string_view kind, std::string_view text, std::string_view id = "") {
  return note(fmt::format(R"({{"sessionUpdate":"{}","content":{{"type":"text","text":"{}"}}{}}})", kind, text,
                          id.empty() ? std::string() : fmt::format(R"(,"messageId":"{}")", id)));
}

// "type payload-json" per event.
std::vector<std::string> show(const std::vector<NodeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type + " " + *json::encode(e.payload));
  return out;
}

TEST(AcpTranslator, MessagesAndReasoning) {
  auto stats = std::make_shared<Stats>();
  Translator t(stats);
  // No id anywhere yet: dropped.
  EXPECT_TRUE(t.handle(chunk("agent_message_chunk", "lost")).empty());
  // The counters are cumulative over the whole test: this first chunk makes 1, the repeated
  // reasoning text 2, and the child-session and image chunks 4.
  EXPECT_EQ(stats->snapshot().dropped_events, 1);

  EXPECT_EQ(show(t.handle(chunk("agent_message_chunk", "one", "m1"))),
            std::vector<std::string>{R"(message.update {"message_id":"m1","role":"assistant","content":"one"})"});
  // These two calls make m2 the current message; the second has no id and is appended to m2.
  t.handle(chunk("agent_message_chunk", "two", "m2"));
  t.handle(chunk("agent_message_chunk", " more"));
  // A reasoning chunk without id belongs to the current message; resent text becomes deltas.
  struct Row {
    const char* text;
    const char* id;
    std::vector<std::string> events;
  } rows[] = {
      {"ab", "", {R"(reasoning.update {"message_id":"m2","content":"ab"})"}},
      {"abcd", "", {R"(reasoning.update {"message_id":"m2","content":"cd"})"}},
      {"abcd", "", {}},
      {"xy", "", {R"(reasoning.update {"message_id":"m2","content":"xy"})"}},
      {"p2", "m2:reasoning:2", {R"(reasoning.update {"message_id":"m2","content":"p2"})"}},
  };
  // The rows run in order against one translator, and each of the first four is compared with the
  // text before it: "abcd" after "ab" leaves "cd", the repeat leaves nothing, and "xy" is no
  // extension and goes out whole. "p2" starts a part of its own.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(show(t.handle(chunk("agent_thought_chunk", row.text, row.id))), row.events);
  }
  EXPECT_EQ(stats->snapshot().dropped_events, 2);
  EXPECT_EQ(t.final_text(), "two more");

  // A sub-agent's chunk, an image chunk: nothing.
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"agent_message_chunk","messageId":"m3","content":{"type":"text","text":"child"}})",
                            R"({"opencode/child-session":{"id":"c"}})"))
                  .empty());
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"agent_message_chunk","messageId":"m3","content":{"type":"image","data":"AA==","mimeType":"image/png"}})"))
                  .empty());
  EXPECT_EQ(stats->snapshot().dropped_events, 4);
  // Dropped chunks must not touch the message state: had m3 been recorded, the final text would no
  // longer be that of m2.
  EXPECT_EQ(t.final_text(), "two more");

  // Known variants without events; an unknown one is counted.
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"plan","entries":[]})")).empty());
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"something_new"})")).empty());
  // The count is 1, not 2, because "plan" is a known variant that is merely ignored.
  EXPECT_EQ(stats->snapshot().unknown_updates, 1);

  EXPECT_EQ(split_reasoning_message_id("msg_1:reasoning:2"), (std::pair<std::string, std::string>{"msg_1", "2"}));
  EXPECT_EQ(split_reasoning_message_id("msg_1"), (std::pair<std::string, std::string>{"msg_1", "0"}));
}

TEST(AcpTranslator, ToolCalls) {
  platform::ManualClock clock;
  // Null stats are allowed, so this also runs the translator without counters.
  Translator t(nullptr, &clock);
  // The input puts z before command, so the expected start event shows that arguments are written
  // with sorted keys.
  t.handle(note(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"npm test","kind":"execute","status":"pending","rawInput":{"z":1,"command":"npm test"}})"));
  // This time passes before any start event exists, so it must not count as tool time: the end
  // event below carries no elapsed_ms.
  clock.advance(1500ms);
  // Completed without in_progress: start then end in one list; later ends yield nothing.
  EXPECT_EQ(show(t.handle(note(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[
              {"type":"content","content":{"type":"text","text":"ok "}},{"type":"diff","path":"/a","newText":"x"},
              {"type":"content","content":{"type":"text","text":"{\"a\":1}"}}]})"))),
            (std::vector<std::string>{
                R"(tool_execution.start {"tool_call_id":"t1","name":"bash","arguments":{"command":"npm test","z":1}})",
                R"(tool_execution.end {"tool_call_id":"t1","name":"bash","is_error":false,"result":"ok {\"a\":1}"})"}));
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})")).empty());
  // A failure after completion must not add a second end, as the two outcomes share one ended
  // flag.
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"})")).empty());

  // A call never announced; the name is the text after the last ": "; blank failure output.
  EXPECT_EQ(show(t.handle(note(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","title":"mcp: files_read ","status":"in_progress"})"))),
            std::vector<std::string>{R"(tool_execution.start {"tool_call_id":"t2","name":"files_read"})"});
  // The start event for t2 was produced just before this, so the end reports exactly 250.
  clock.advance(250ms);
  // This update has no title, so the name has to come from the state kept for t2.
  EXPECT_EQ(show(t.handle(note(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed","content":[{"type":"content","content":{"type":"text","text":"  "}}]})"))),
            std::vector<std::string>{
                R"(tool_execution.end {"tool_call_id":"t2","name":"files_read","is_error":true,"error":"tool execution failed","elapsed_ms":250})"});

  // Filtered tools never report; pending does nothing.
  t.handle(note(R"({"sessionUpdate":"tool_call","toolCallId":"q","title":"question","kind":"other"})"));
  // The update names no tool; it is silent because the earlier tool_call marked q as filtered.
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"tool_call_update","toolCallId":"q","status":"completed"})")).empty());
  EXPECT_TRUE(t.handle(note(R"({"sessionUpdate":"tool_call_update","toolCallId":"t3","title":"read","status":"pending"})")).empty());
  EXPECT_EQ(tool_name_from_update("execute", "anything"), "shell");
  EXPECT_EQ(display_tool_name("subagent"), "task");
  EXPECT_EQ(display_tool_name("patch"), "apply_patch");
}

TEST(AcpTranslator, Todos) {
  Translator t(nullptr);
  const char* update = R"({"sessionUpdate":"tool_call_update","toolCallId":"w","title":"todowrite","status":"in_progress",
    "rawInput":{"todos":[{"status":"done"},{"content":" Write tests ","status":"Running","priority":"high","id":"x"},{"title":"later"}]}})";
  EXPECT_EQ(show(t.handle(note(update))),
            std::vector<std::string>{
                R"(todo.updated {"items":[{"id":"todo_1","title":"Write tests","status":"in_progress","priority":"high"},{"id":"todo_2","title":"later","status":"pending"}]})"});
  EXPECT_TRUE(t.handle(note(update)).empty());  // the same list once per call
  struct Row {
    const char* in;
    const char* out;
  } statuses[] = {{" Complete", "completed"}, {"success", "completed"}, {"in-progress", "in_progress"},
                  {"declined", "cancelled"},  {"canceled", "cancelled"}, {"", "pending"},
                  {"whatever", "pending"}};
  for (const auto& r : statuses) EXPECT_EQ(normalize_todo_status(r.in), r.out) << r.in;
  EXPECT_TRUE(parse_todos(json::RawJson{R"({"todos":{}})"}).empty());
}

TEST(AcpTranslator, OutputLimit) {
  // Exactly at the limit nothing is cut and no marker is added; one byte more is the smallest cut.
  EXPECT_EQ(truncate_tool_output(std::string(32768, 'a')), std::string(32768, 'a'));
  EXPECT_EQ(truncate_tool_output(std::string(32769, 'a')), std::string(32768, 'a') + "\n...[truncated 1 bytes]");
  // A three-byte character across the limit goes whole.
  const std::string crossing = std::string(32767, 'a') + "\xe4\xb8\xad" + "b";
  // The character starts at offset 32767 and would end at 32770, past the limit, so its 3 bytes
  // and the final "b" make the 4.
  EXPECT_EQ(truncate_tool_output(crossing), std::string(32767, 'a') + "\n...[truncated 4 bytes]");
}

TEST(AcpTranslator, PlanFile) {
  struct Row {
    const char* update;
    const char* path;  // "" when no plan
  } rows[] = {
      {R"({"toolCallId":"p1","title":"write","kind":"edit","rawInput":{"filePath":".opencode/plans/plan.md"}})",
       "/w/.opencode/plans/plan.md"},
      {R"({"toolCallId":"p2","title":"write","kind":"other","rawInput":{"path":"/w/.opencode/plans/sub/plan.md"}})", ""},
      {R"({"toolCallId":"p3","title":"edit","rawInput":{"path":"/w/.opencode/plans/PLAN.MD"}})", ""},
      {R"({"toolCallId":"p4","title":"write","rawInput":{"path":"/elsewhere/.opencode/plans/plan.md"}})", ""},
      {R"({"toolCallId":"p5","title":"read","kind":"read","rawInput":{"path":"/w/.opencode/plans/plan.md"}})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.update);
    // A new translator per row keeps a plan found in one row from showing up in the next, where
    // none is expected.
    Translator t(nullptr);
    // This has to precede handle, since without a work directory no plan is recorded.
    t.set_work_dir("/w");
    std::string update(row.update);
    // Position 1 is just after the opening brace; the trailing comma joins the added fields to
    // those of the row.
    update.insert(1, R"("sessionUpdate":"tool_call_update","status":"completed",)");
    t.handle(note(update));
    auto plan = t.plan_artifact();
    if (*row.path == '\0') {
      EXPECT_FALSE(plan);
      continue;
    }
    // ASSERT leaves the test here when there is no plan, before the lines below dereference it.
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->path, row.path);
    EXPECT_EQ(plan->display, ".opencode/plans/plan.md");
  }
}

}  // namespace
}  // namespace malvoss::agent::runtime::acp
