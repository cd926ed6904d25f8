/*
 * Exercises the path from a list of tools to an executed call: selection by allowed names,
 * decoding of schemas into specs, and invocation with its events. Selection and invocation are
 * table driven, with each row traced by name. Fake tools stand in for real ones, and a recorder
 * takes the observer's place, so a test can compare the text the model would get with the events
 * sent for the same call. The calls in one test share a recorder that keeps growing, so checks on
 * a single call look only at the events added since it began.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent/runtime/native/internal.hpp"
#include "agent/runtime/native/native_test_util.hpp"
#include "agent/runtime/todo/todo.hpp"

namespace malvoss::agent::runtime::native {
namespace {

using test::FakeTool;
using test::Recorder;

// The description is what tells two tools of the same name apart in the selection rows.
std::shared_ptr<Tool> tool(std::string name, std::string description = "a tool", std::string parameters = "") {
  return std::make_shared<FakeTool>(std::move(name), std::move(parameters), nullptr, std::move(description));
}

TEST(NativeTools, Selection) {
  struct Row {
    const char* name;
    ToolList tools;
    std::vector<std::string> allowed;
    std::vector<std::string> want;  // "name/description" of the selected tools, in order
    std::string error;
  };
  // The rows cover both modes of the filter. Duplicates resolve differently in each: without
  // allowed names the first tool is kept, with them the last one is. The null entry shows that
  // missing tools are passed over, and the blank tool in the last row that a blank name is an
  // error only when no names are given.
  const Row rows[] = {
      {"allowed names trimmed, blanks and repeats skipped",
       {tool("read"), tool("write"), tool("terminal")},
       {" read ", "read", "", "write"},
       {"read/a tool", "write/a tool"},
       ""},
      {"an allowed name without a tool", {tool("read")}, {"read", " nope "}, {}, "runtime tool nope not found"},
      {"allowed names match exactly", {tool("Read")}, {"read"}, {}, "runtime tool read not found"},
      {"a blank name without allowed names", {tool("read"), tool("   ")}, {}, {}, "runtime tool name is required"},
      {"duplicates: the first serves", {tool("read", "first"), nullptr, tool(" read", "second")}, {}, {"read/first"}, ""},
      {"duplicates allowed: the last serves", {tool("read", "first"), tool("read ", "second"), tool("  ")}, {"read"},
       {"read /second"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = filter_runtime_tools(row.tools, row.allowed);
    // A row with an error text expects failure, and its empty want list is not looked at.
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    // Uses the name as the tool defines it, so "read /second" shows that matching trims a copy and
    // leaves the tool's own name alone.
    for (const auto& t : *got) names.push_back(t->definition().name + "/" + t->definition().description);
    EXPECT_EQ(names, row.want);
  }
}

TEST(NativeTools, Specs) {
  // The schema mixes the case of its keys (Type, TYPE, ENUM) to show that decoding matches them
  // regardless of case. It also holds additionalProperties, which must not make decoding fail.
  auto spec = tool_spec_for(tool(" shell ", "runs things",
                                 R"({"Type":"object","Required":["cmd"],"additionalProperties":false,)"
                                 R"("Properties":{"cmd":{"TYPE":"string","Description":"what to run","ENUM":["ls","pwd"]},)"
                                 R"("opts":{"type":"array","items":{"type":"object","properties":{"x":{}}}}}})"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->name, " shell ");  // advertised as defined
  EXPECT_EQ(spec->description, "runs things");
  EXPECT_EQ(spec->input_schema.type, "object");
  EXPECT_EQ(spec->input_schema.required, std::vector<std::string>{"cmd"});
  ASSERT_EQ(spec->input_schema.properties.size(), 2u);
  const auto& cmd = spec->input_schema.properties.at("cmd");
  EXPECT_EQ(cmd.type, "string");
  EXPECT_EQ(cmd.description, "what to run");
  EXPECT_EQ(cmd.enum_values, (std::vector<std::string>{"ls", "pwd"}));
  const auto& opts = spec->input_schema.properties.at("opts");
  // The item schema is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(opts.items);
  EXPECT_EQ(opts.items->type, "object");

  // No parameters at all: the type comes from the default that tool_spec_for sets before decoding.
  auto empty = tool_spec_for(tool("plain"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->input_schema.type, "object");
  EXPECT_TRUE(empty->input_schema.properties.empty());

  // Goes through build_runtime_tools to show that a schema error reaches its caller unchanged. The
  // doubled blanks in the message come from the untrimmed name " broken ", and the parser stops at
  // the "o" because "n" can only begin null.
  auto bad = build_runtime_tools({tool(" broken ", "x", "not json")}, {}, nullptr, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode tool  broken  schema: invalid character 'o' in literal null (expecting 'u')");
  EXPECT_EQ(tool_spec_for(nullptr).error().message(), "runtime tool is required");
}

// One invoker over a few tools with a recording observer; each row is one call.
TEST(NativeTools, Calls) {
  // Declared first and so destroyed last: the emitter and the tracker both keep a pointer to it.
  Recorder rec;
  // The blanks around the execution id are deliberate; the loop below expects them back, which
  // proves that the id is stamped without trimming.
  auto emitter = std::make_shared<const NodeEmitter>(NodeEmitter{&rec, " exec-1 ", "trace-1"});
  auto tracker = std::make_shared<todo::Tracker>("exec-1", &rec);
  auto echo = std::make_shared<FakeTool>("echo", "", [](const Context&, const std::string& in) {
    return Result<ToolResult>(ToolResult{.content = in});
  });
  auto broken = std::make_shared<FakeTool>("broken", "", [](const Context&, const std::string&) {
    return Result<ToolResult>(platform::fail("disk <full>"));
  });
  // Sets the error flag but no error text, so the detail has to come from the trimmed content.
  auto refusing = std::make_shared<FakeTool>("refusing", "", [](const Context&, const std::string&) {
    return Result<ToolResult>(ToolResult{.content = "  no way  ", .is_error = true});
  });
  // The reverse case: an error text without the flag, which must count as success.
  auto soft = std::make_shared<FakeTool>("soft", "", [](const Context&, const std::string&) {
    return Result<ToolResult>(ToolResult{.content = "fine", .error = "ignored"});
  });
  std::shared_ptr<TodoReporter> seen_reporter;
  // Takes a snapshot and then fails, so its row can show that the snapshot event arrives while the
  // failure produces no tool event.
  auto todo_tool = std::make_shared<FakeTool>("todo", "", [&](const Context& ctx, const std::string&) {
    seen_reporter = todo_reporter_from(ctx);
    if (seen_reporter) (void)seen_reporter->snapshot(ctx, {{"", "step", "pending", ""}});
    return Result<ToolResult>(platform::fail("todo broke"));
  });
  auto spaced = tool(" spaced ");
  // The empty allowed list keeps all six tools in the order given, which is why the spaced one has
  // index 5.
  auto built = build_runtime_tools({echo, broken, refusing, soft, todo_tool, spaced}, {}, tracker, emitter);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->specs.size(), 6u);
  EXPECT_EQ(built->specs[5].name, " spaced ");
  auto& inv = *built->invoker;
  const Context ctx = Context::background();

  struct Row {
    const char* name;
    std::string tool, args;
    std::string output;
    std::vector<std::string> events;
  };
  // The common start of each expected error; a row appends its detail and tool name, which also
  // pins the order of the fields.
  const std::string err = R"({"error":true,"message":"工作运行异常","detail":)";
  const Row rows[] = {
      {"empty arguments become {}", "echo", "", "{}", {"tool_execution.start", "tool_execution.end"}},
      {"a JSON result", "echo", R"({"a":[1,2]})", R"({"a":[1,2]})", {"tool_execution.start", "tool_execution.end"}},
      {"an unclosed brace", "echo", "{", err + R"("invalid tool arguments JSON","tool_name":"echo"})", {}},
      {"an unknown name", "nope", "{}", err + R"("tool nope not found","tool_name":"nope"})", {}},
      {"the advertised name with blanks", " spaced ", "{}", err + R"("tool  spaced  not found","tool_name":" spaced "})",
       {}},
      {"a tool error", "broken", "{}", err + R"("disk \u003cfull\u003e","tool_name":"broken"})",
       {"tool_execution.start", "tool_execution.end"}},
      {"an error result with only content", "refusing", "{}", err + R"("no way","tool_name":"refusing"})",
       {"tool_execution.start", "tool_execution.end"}},
      {"an error text without the flag", "soft", "{}", "fine", {"tool_execution.start", "tool_execution.end"}},
      {"todo: no tool events, its own", "todo", "{}", err + R"("todo broke","tool_name":"todo"})", {"todo.snapshot"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Marks where this row's events start, since the recorder still holds those of the rows before
    // it.
    const std::size_t before = rec.events().size();
    auto out = inv.invoke_tool(ctx, row.tool, row.args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, row.output);
    auto all = rec.events();
    std::vector<NodeEvent> evs(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::string> types;
    for (const auto& e : evs) types.push_back(e.type);
    EXPECT_EQ(types, row.events);
    for (const auto& e : evs) {
      if (e.type == "todo.snapshot") continue;  // the tracker's own, stamped with its run id
      EXPECT_EQ(e.execution_id, " exec-1 ");
      EXPECT_EQ(e.trace_id, "trace-1");
    }
    if (types.size() != 2) continue;
    const auto* start = payload_as<ToolExecutionStartPayload>(evs[0]);
    const auto* end = payload_as<ToolExecutionEndPayload>(evs[1]);
    ASSERT_TRUE(start && end);
    EXPECT_TRUE(start->tool_call_id.starts_with("tool_"));
    // The shared id is what ties an end event to its start.
    EXPECT_EQ(start->tool_call_id, end->tool_call_id);
    EXPECT_EQ(start->name, row.tool);
    EXPECT_EQ(start->arguments.text, row.args);  // as the flow passed it: none for empty
    if (row.tool == "echo" || row.tool == "soft") {
      EXPECT_FALSE(end->is_error);
      EXPECT_EQ(end->result.text, json::encode(row.output).value());  // one JSON string
    } else {
      EXPECT_TRUE(end->is_error);
      EXPECT_TRUE(end->result.empty());
      // The event carries the plain detail, "disk <full>", while the JSON given to the model has
      // the angle brackets escaped.
      EXPECT_EQ(end->error, row.tool == "broken" ? "disk <full>" : "no way");
    }
  }
  // The first row passed empty arguments, and the tool itself must have received {}.
  EXPECT_EQ(echo->inputs().front(), "{}");
  EXPECT_EQ(seen_reporter, tracker);
  ASSERT_EQ(tracker->list().size(), 1u);

  // An observer that refuses the start event keeps the tool from running.
  rec.fail_type = "tool_execution.start";
  // Counted before the refused call, so an equal count afterwards proves that the tool did not
  // run.
  const std::size_t calls = echo->inputs().size();
  auto refused = inv.invoke_tool(ctx, "echo", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "observer refused tool_execution.start");
  EXPECT_EQ(echo->inputs().size(), calls);
}

// Calls made back to back may read the same clock value, which is when the counter has to step
// past its last id. The set drops repeats, so a size of 1000 means that no id occurred twice.
TEST(NativeTools, CallIdsNeverRepeat) {
  Recorder rec;
  auto built = build_runtime_tools({tool("echo")}, {}, nullptr,
                                   std::make_shared<const NodeEmitter>(NodeEmitter{&rec, "e", ""}));
  ASSERT_TRUE(built);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(built->invoker->invoke_tool(Context::background(), "echo", "{}"));
  std::set<std::string> ids;
  for (const auto& e : rec.events())
    if (const auto* p = payload_as<ToolExecutionStartPayload>(e)) ids.insert(p->tool_call_id);
  EXPECT_EQ(ids.size(), 1000u);
}

// With a null emitter the call must still run the tool and return its output.
TEST(NativeTools, NoEmitterNoEvents) {
  auto echo = std::make_shared<FakeTool>("echo");
  auto built = build_runtime_tools({echo}, {}, nullptr, nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->invoker->invoke_tool(Context::background(), "echo", "{}").value(), "echo ran");
}

}  // namespace
}  // namespace malvoss::agent::runtime::native
