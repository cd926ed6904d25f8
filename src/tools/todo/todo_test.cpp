#include "tools/todo/todo.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "agent/agent.hpp"
#include "agent/runtime/todo/todo.hpp"

namespace malvoss::tools::todo {
namespace {

using platform::Context;

// Only the event types are kept, as the table compares which events were sent and not what they
// carried.
class Recorder final : public agent::NodeObserver {
 public:
  platform::Status observe(const Context&, const agent::NodeEvent& ev) override {
    std::lock_guard lk(mu);
    types.push_back(ev.type);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> types;
};

// The member order matters: the tracker is built with the address of rec and ctx is built from the
// tracker. Destruction runs the other way round, so rec outlives the ctx and the tracker reference
// held here.
struct TodoRun {
  Recorder rec;
  std::shared_ptr<agent::runtime::todo::Tracker> tracker = std::make_shared<agent::runtime::todo::Tracker>("run-1", &rec);
  Context ctx = agent::context_with_todo_reporter(Context::background(), tracker);
};

// "done" is a loose status that the tracker stores as completed, and the second item has none and
// becomes pending. This gives the counts in seeded_answer.
const std::string kSeed = R"({"todos":[{"id":"a","content":"first","status":"done"},{"id":"b","content":"second"}]})";

TEST(TodoTool, Table) {
  struct Row {
    const char* name;
    std::string input;
    std::string error;                 // "" for success
    std::vector<std::string> events;   // after the seed's snapshot
    std::string answer;                // compact JSON, keys in byte order
  };
  // The expected reply to each read, which must leave the seed as it is.
  const std::string seeded_answer =
      R"({"summary":{"cancelled":0,"completed":1,"in_progress":0,"pending":1,"total":2},)"
      R"("todos":[{"content":"first","id":"a","status":"completed"},{"content":"second","id":"b","status":"pending"}]})";
  const Row rows[] = {
      {"empty input reads", "", "", {}, seeded_answer},
      {"no todos reads", R"({"merge":true})", "", {}, seeded_answer},
      {"null todos reads", R"({"todos":null})", "", {}, seeded_answer},
      {"replace", R"({"todos":[{"id":"x","content":"one","priority":"high"},{"id":"y","content":"two","status":"running"}]})",
       "", {"todo.snapshot"},
       R"({"summary":{"cancelled":0,"completed":0,"in_progress":1,"pending":1,"total":2},)"
       R"("todos":[{"content":"one","id":"x","priority":"high","status":"pending"},{"content":"two","id":"y","status":"in_progress"}]})"},
      {"merge by id", R"({"merge":true,"todos":[{"id":"a","content":"first again","status":"failed"},{"id":"c","content":"third"}]})",
       "", {"todo.updated"},
       R"({"summary":{"cancelled":1,"completed":0,"in_progress":0,"pending":2,"total":3},)"
       R"("todos":[{"content":"first again","id":"a","status":"cancelled"},{"content":"second","id":"b","status":"pending"},)"
       R"({"content":"third","id":"c","status":"pending"}]})"},
      {"merge as a string replaces", R"({"merge":"true","todos":[{"id":"a","content":"only"}]})", "", {"todo.snapshot"},
       R"({"summary":{"cancelled":0,"completed":0,"in_progress":0,"pending":1,"total":1},)"
       R"("todos":[{"content":"only","id":"a","status":"pending"}]})"},
      {"numeric id", R"({"todos":[{"id":7,"content":"seven"}]})", "", {"todo.snapshot"},
       R"({"summary":{"cancelled":0,"completed":0,"in_progress":0,"pending":1,"total":1},)"
       R"("todos":[{"content":"seven","id":"7","status":"pending"}]})"},
      {"empty list", R"({"todos":[]})", "", {"todo.snapshot"},
       R"({"summary":{"cancelled":0,"completed":0,"in_progress":0,"pending":0,"total":0},"todos":[]})"},
      {"object todos", R"({"todos":{"id":"a","content":"x"}})", "todos must be an array", {}, ""},
      {"second element without content", R"({"todos":[{"id":"z","content":"fine"},{"id":"w","content":"  "}]})",
       "todos[1]: content is required", {}, ""},
      {"element not an object", R"({"todos":["x"]})", "todos[0]: item must be an object", {}, ""},
      {"not an object", "[1]",
       "decode tool input: json: cannot unmarshal array into Go value of type map[string]interface {}", {}, ""},
  };
  TodoTool tool;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TodoRun run;
    ASSERT_TRUE(tool.execute(run.ctx, kSeed));
    run.rec.types.clear();
    auto before = run.tracker->list();

    // validate() has to accept exactly the inputs that execute() accepts here. It is called first
    // and gets no Context, so it cannot alter the list.
    EXPECT_EQ(tool.validate(row.input).has_value(), row.error.empty());
    auto out = tool.execute(run.ctx, row.input);
    if (row.error.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, row.answer);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), row.error);
      EXPECT_EQ(run.tracker->list(), before);  // nothing written
    }
    // Checked for failing rows as well, where the expected list is empty: a rejected input must
    // not send an event.
    EXPECT_EQ(run.rec.types, row.events);
  }
}

TEST(TodoTool, NeedsAReporterAfterTheInputChecks) {
  TodoTool tool;
  auto none = tool.execute(Context::background(), "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "todo reporter is required");
  auto bad = tool.execute(Context::background(), R"({"todos":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "todos must be an array");

  EXPECT_EQ(register_tool(nullptr).error().message(), "tool registry is nil");
  auto reg = new_registry();
  ASSERT_TRUE(register_tool(reg.get()));
  auto got = reg->get("todo");
  ASSERT_TRUE(got);
  // The lookup returns a Result holding a ToolPtr, hence the two dereferences.
  EXPECT_EQ((*got)->type_name(), "*todo.Tool");
  EXPECT_EQ(encode_schema((*got)->input_schema()),
            R"({"type":"object","properties":{"merge":{"type":"boolean","description":"true updates existing items )"
            R"(by id and appends new items. false, the default, replaces the whole list."},"todos":{"type":"array",)"
            R"("description":"Todo items to write. Omit this field to read the current list. Each item supports id, )"
            R"(content, status, and optional priority. Status must be pending, in_progress, completed, or cancelled.",)"
            R"("items":{"type":"object"}}}})");
}

}  // namespace
}  // namespace malvoss::tools::todo
