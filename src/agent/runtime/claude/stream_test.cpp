// The CLI's stream-JSON lines as node events: lines recorded from the pinned CLI (testdata) and
// made-up lines for what it will not print on demand.
#include "agent/runtime/claude/stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/json/json_record.hpp"

namespace malvoss::agent::runtime::claude {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Summary = std::vector<std::string>;

// Sits beside this source file, whose path the compiler fills in; the recordings are read from the
// source tree when the tests run.
const fs::path kTestdata = fs::path(__FILE__).parent_path() / "testdata";

// One string per line, line ends removed. A missing file gives no lines, which the check below
// reports under the file's name.
Lines recorded(const std::string& name) {
  Lines out;
  std::ifstream in(kTestdata / name);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// Writes items as id:title:status, with :priority when there is one. Empty parts keep their
// colons, so an item with id 3, no title and status completed reads "3::completed".
std::string items_text(const std::vector<RuntimeTodoItem>& items) {
  std::string out = "[";
  for (const auto& i : items) {
    if (out.size() > 1) out += " ";
    out += i.id + ":" + i.title + ":" + i.status + (i.priority.empty() ? "" : ":" + i.priority);
  }
  return out + "]";
}

// One line per event; the parser's UUIDs become #1, #2, ... in order of appearance.
struct Summarizer {
  // Raw id to label. It lasts as long as the Summarizer, so the same id gets the same label across
  // all lines of one parse_all call.
  std::map<std::string, std::string> labels;

  std::string id(const std::string& raw) {
    // 36 is the length of a UUID in text form. Other ids, such as msg_9 or the empty id of plain
    // text, are shown as they are.
    if (raw.size() != 36) return raw;
    // emplace keeps an existing entry, so a known id returns its old label. The new label is
    // worked out before the insertion, so the first id finds an empty map and becomes #1.
    auto [it, fresh] = labels.emplace(raw, "#" + std::to_string(labels.size() + 1));
    return it->second;
  }

  // Tries the payload types in turn and prints the fields of the one that matches in a fixed
  // order. An empty id leaves two spaces in a row, as in "update  assistant", which the expected
  // texts below rely on.
  std::string operator()(const NodeEvent& ev) {
    if (const auto* p = payload_as<MessageUpdatePayload>(ev)) {
      return "update " + id(p->message_id) + " " + p->role + " " + p->content;
    }
    if (const auto* p = payload_as<ReasoningUpdatePayload>(ev)) return "reasoning " + id(p->message_id) + " " + p->content;
    if (const auto* p = payload_as<MessageEndPayload>(ev)) {
      std::string usage = "none";
      if (p->usage) {
        usage = std::to_string(p->usage->input_tokens) + "/" + std::to_string(p->usage->output_tokens) + "/" +
                std::to_string(p->usage->cache_input_tokens) + "/" + std::to_string(p->usage->cache_output_tokens) +
                " total " + std::to_string(p->usage->total_tokens);
      }
      return "end " + id(p->message_id) + " " + p->content + " usage " + usage;
    }
    if (const auto* p = payload_as<AgentStartedPayload>(ev)) return "start " + p->provider_session_id;
    if (const auto* p = payload_as<ToolExecutionStartPayload>(ev)) {
      return "tool.start " + p->tool_call_id + " " + p->name + " " + p->arguments.text;
    }
    if (const auto* p = payload_as<ToolExecutionEndPayload>(ev)) {
      // Shows one side only: the error text when the flag is set, the raw result JSON otherwise,
      // so the string result "found" keeps its quotes.
      return "tool.end " + p->tool_call_id + " " + p->name +
             (p->is_error ? " error " + p->error : " result " + p->result.text);
    }
    if (const auto* p = payload_as<TodoSnapshotPayload>(ev)) return "todo.snapshot " + items_text(p->items);
    if (const auto* p = payload_as<TodoUpdatedPayload>(ev)) return "todo.updated " + items_text(p->items);
    if (const auto* p = payload_as<ApprovalRequestedPayload>(ev)) {
      std::string meta;
      for (const auto& [k, v] : p->metadata) meta += " " + k + "=" + v;
      return "approval " + p->request_id + " " + p->tool_name + " " + p->tool_call_id + " [" + p->description + "] " +
             p->arguments.text + meta;
    }
    // A payload not listed above shows up by its event type, so an unexpected event fails the
    // comparison and is not passed over.
    return "other " + ev.type;
  }
};

Summary parse_all(const Lines& lines, ClaudeStreamState& state) {
  Summarizer sum;
  Summary out;
  for (const auto& line : lines) {
    for (const auto& ev : parse_claude_line_events(line, state)) {
      EXPECT_FALSE(ev.type.empty());
      EXPECT_TRUE(ev.execution_id.empty() && ev.trace_id.empty() && ev.id.empty()) << "the driver fills the ids";
      out.push_back(sum(ev));
    }
  }
  return out;
}

Summary parse_all(const Lines& lines) {
  ClaudeStreamState state;
  return parse_all(lines, state);
}

// Its value does not decide the test, since RecordedTurns overwrites the first summary line before
// comparing the lists.
constexpr const char* kSession = "3488f8a4-8948-4dde-9160-f8dfb56b981f";

// Runs whole recorded sessions and checks both the events and the state left behind. The answer
// appears in deltas and again in an assistant line, but the expected lists hold it once, which
// shows that the repeat is held back.
TEST(ClaudeStream, RecordedTurns) {
  const std::string start_bash = R"(tool.start toolu_01 Bash {"command":"echo agent-marker-$((6*7)) | tee marker.txt",)"
                                 R"("description":"Print the marker"})";
  const std::string answer_updates[] = {"update #1 assistant The marker is a", "update #1 assistant gent-marker-42."};
  // The end bears the same label as the updates and the whole text. The total is input plus
  // output, 20 + 10 = 30.
  const std::string answer_end = "end #1 The marker is agent-marker-42. usage 20/10/0/0 total 30";
  struct Case {
    const char* file;
    Summary want;
  };
  // The first entry of each list is the start line, which the loop below treats apart. In
  // deny.jsonl the refusal arrives as a tool end with an error; in think.jsonl the reasoning bears
  // the id of the line's message, because no text is open yet.
  const std::vector<Case> cases{
      {"bash.jsonl",
       {"start 7d6f0e43-ef4f-4a45-9f10-3df9bb5cf1d0", start_bash, R"(tool.end toolu_01 Bash result "agent-marker-42")",
        answer_updates[0], answer_updates[1], answer_end}},
      {"approve.jsonl",
       {std::string("start ") + kSession, start_bash,
        "approval 5efc3d21-d445-479e-8e33-8f64b8175022 Bash toolu_01 [Bash: echo agent-marker-$((6*7)) | tee "
        R"(marker.txt] {"command":"echo agent-marker-$((6*7)) | tee marker.txt","description":"Print the marker"})"
        " engine=claude",
        R"(tool.end toolu_01 Bash result "agent-marker-42")", answer_updates[0], answer_updates[1], answer_end}},
      {"deny.jsonl",
       {"start 761c9a5d-0d4c-4c82-8598-c89f3a4eb636", start_bash,
        "approval 08ea6072-10b6-42d7-b625-6d6c81343bb3 Bash toolu_01 [Bash: echo agent-marker-$((6*7)) | tee "
        R"(marker.txt] {"command":"echo agent-marker-$((6*7)) | tee marker.txt","description":"Print the marker"})"
        " engine=claude",
        "tool.end toolu_01 Bash error Permission denied by user", answer_updates[0], answer_updates[1], answer_end}},
      {"think.jsonl",
       {"start 5b6f5c0f-3f8a-44b6-8d66-1f58a8c3c0b1", "reasoning msg_01abc Let me think about it.",
        "update #1 assistant Thought i", "update #1 assistant t through.",
        "end #1 Thought it through. usage 10/5/0/0 total 15"}},
      // TodoWrite becomes the list, never a tool; its (failed) result yields nothing.
      {"todo.jsonl",
       {"start 2b3f7bd5-30a8-4ad9-a0ad-1d8e7c3b0f3c", "todo.snapshot [todo_1:first:pending todo_2:second:in_progress]",
        "update #1 assistant o", "update #1 assistant k", "end #1 ok usage 20/10/0/0 total 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ClaudeStreamState state;
    auto got = parse_all(recorded(c.file), state);
    // The session id is whatever the recording's init line carried.
    ASSERT_FALSE(got.empty());
    // rfind from position 0 tests a prefix. The two fatal checks guard the index and substr(6),
    // which skips "start " with its six characters.
    ASSERT_EQ(got[0].rfind("start ", 0), 0u);
    EXPECT_EQ(got[0].substr(6), state.session_id);
    // Makes the first entry equal by hand, its id having been checked against the state above; the
    // comparison then covers the rest.
    got[0] = c.want[0];
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(state.is_error);
    EXPECT_EQ(state.result, state.last_assistant_text);
    EXPECT_TRUE(state.current_text_message_id.empty()) << "the result line ends the message";
  }
}

// Covers how deltas, whole blocks and other lines share message ids. #1 followed by #2 in an
// expected list means that something between the two closed the first message; #1 twice means that
// it stayed open or was found again.
TEST(ClaudeStream, TextMessages) {
  auto delta = [](const std::string& text) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
           text + R"("}}})";
  };
  // Takes ready block objects, joined by commas when there are several. The id msg_9 shows up
  // where thinking finds no open text.
  auto assistant = [](const std::string& blocks) {
    return R"({"type":"assistant","message":{"id":"msg_9","role":"assistant","content":[)" + blocks + "]}}";
  };
  auto text = [](const std::string& t) { return R"({"type":"text","text":")" + t + R"("})"; };
  // Closes the open message but leaves its sent text known, which is what lets the grown block
  // still join it.
  const std::string stop = R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})";
  struct Case {
    const char* name;
    Lines lines;
    Summary want;
  };
  // With "Hel" sent and "Hello there" whole, the second update is "lo there". In the wrong-type
  // cases the line comes back as plain text with an empty id and without its outer spaces; in the
  // last case both lines decode but have nothing to report.
  const std::vector<Case> cases{
      {"streamed, then whole", {delta("Hel"), delta("lo"), assistant(text("Hello"))},
       {"update #1 assistant Hel", "update #1 assistant lo"}},
      {"whole only", {assistant(text("Hello"))}, {"update #1 assistant Hello"}},
      {"whole extends the deltas", {delta("Hel"), assistant(text("Hello there"))},
       {"update #1 assistant Hel", "update #1 assistant lo there"}},
      {"a stop after the deltas, then the grown block", {delta("Hel"), stop, assistant(text("Hello"))},
       {"update #1 assistant Hel", "update #1 assistant lo"}},
      {"a block stop between two blocks", {delta("One."), stop, delta("Two.")},
       {"update #1 assistant One.", "update #2 assistant Two."}},
      {"empty deltas and blocks leave the message open", {delta("A"), delta(""), assistant(text("")), delta("B")},
       {"update #1 assistant A", "update #1 assistant B"}},
      {"thinking while a text is open takes its id",
       {delta("A"), assistant(R"({"type":"thinking","thinking":"hmm"})"), delta("B")},
       {"update #1 assistant A", "reasoning #1 hmm", "update #2 assistant B"}},
      {"thinking after a finished text takes the line's id",
       {delta("A"), stop, assistant(R"({"type":"thinking","thinking":"hmm"},{"type":"thinking","thinking":""})")},
       {"update #1 assistant A", "reasoning msg_9 hmm"}},
      {"a line of another type ends the message",
       {delta("A"), R"({"type":"system","subtype":"status"})", delta("B")},
       {"update #1 assistant A", "update #2 assistant B"}},
      {"plain text leaves it open", {delta("A"), "not json at all", delta("B")},
       {"update #1 assistant A", "update  assistant not json at all", "update #1 assistant B"}},
      {"blank lines yield nothing", {"", "  \t"}, {}},
      // A listed member of the wrong JSON type makes the whole line text.
      {"content that is not a list", {R"({"type":"assistant","message":{"content":"hello"}})"},
       {R"(update  assistant {"type":"assistant","message":{"content":"hello"}})"}},
      {"a string for a boolean", {R"( {"type":"result","is_error":"yes","result":"x"} )"},
       {R"(update  assistant {"type":"result","is_error":"yes","result":"x"})"}},
      {"a fraction for an integer", {R"({"type":"stream_event","event":{"type":"message_start","index":1.5}})"},
       {R"(update  assistant {"type":"stream_event","event":{"type":"message_start","index":1.5}})"}},
      {"an input that is not an object", {R"({"type":"control_request","input":[1]})"},
       {R"(update  assistant {"type":"control_request","input":[1]})"}},
      {"no message or inner event", {R"({"type":"assistant"})", R"({"type":"stream_event"})"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all(c.lines), c.want);
  }
}

TEST(ClaudeStream, ResultAndInitLines) {
  struct Case {
    const char* name;
    Lines lines;
    Summary want;
    bool is_error;
    Usage usage;
  };
  const std::string text = R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done."}]}})";
  // The first case has distinct counts, so that a swap of cache reads (3) and cache creation (2)
  // would show. The total 11 is 7 + 4, without the cache counts. With no text before it, a result
  // ends a message with an empty id.
  const std::vector<Case> cases{
      {"success with usage",
       {text, R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","usage":)"
              R"({"input_tokens":7,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4}})"},
       {"update #1 assistant Done.", "end #1 Done. usage 7/4/3/2 total 11"},
       false,
       {.total_tokens = 11, .input_tokens = 7, .output_tokens = 4, .cache_input_tokens = 3, .cache_output_tokens = 2}},
      {"no usage", {R"({"type":"result","result":"Done."})"}, {"end  Done. usage 0/0/0/0 total 0"}, false, {}},
      {"empty result", {R"({"type":"result","is_error":false,"result":""})"}, {}, false, {}},
      {"error result", {R"({"type":"result","is_error":true,"result":"boom","usage":{"input_tokens":1}})"}, {}, true,
       {.total_tokens = 1, .input_tokens = 1}},
      {"init", {R"({"type":"system","subtype":"init","session_id":"  s-1 "})"}, {"start s-1"}, false, {}},
      {"init without id, other system lines",
       {R"({"type":"system","subtype":"init","session_id":" "})",
        R"({"type":"system","subtype":"status","session_id":"s-2"})"},
       {},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeStreamState state;
    int closed = 0;
    // Counts the calls, so a second close would show as well as a missing one.
    state.close_stdin = [&] { ++closed; };
    EXPECT_EQ(parse_all(c.lines, state), c.want);
    EXPECT_EQ(state.is_error, c.is_error);
    // Looks at the last line of the case alone, so a result line has to come last in its list.
    const bool result_line = c.lines.back().find(R"("type":"result")") != std::string::npos;
    EXPECT_EQ(closed, result_line ? 1 : 0) << "the result line closes standard input";
    // Usage is set by a result line even if that line has none, hence the default Usage in those
    // cases.
    EXPECT_EQ(state.usage.has_value(), result_line);
    if (result_line) { EXPECT_EQ(*state.usage, c.usage); }
  }
}

TEST(ClaudeStream, PermissionRequests) {
  // Ten bytes over the limit of 120 for a description, so the summary is cut while the arguments
  // keep all 130.
  const std::string long_command(130, 'x');
  struct Case {
    const char* name;
    std::string line;
    Summary want;
  };
  // In the first case the description shows file_path, which is looked for before content, while
  // the arguments list content first because their keys are sorted. In the fourth, the number 7 is
  // printed as text in the description.
  const std::vector<Case> cases{
      {"own members", R"({"type":"control_request","request_id":"r1","tool_use_id":"t1","name":"Write",)"
                      R"("input":{"file_path":"/w/a.txt","content":"x"}})",
       {R"(approval r1 Write t1 [Write: /w/a.txt] {"content":"x","file_path":"/w/a.txt"} engine=claude)"}},
      {"tool name only in the request", R"({"type":"control_request","request_id":"r2","request":)"
                                        R"({"subtype":"can_use_tool","tool_name":" Bash ","input":{"command":"ls"},)"
                                        R"("tool_use_id":"t2"}})",
       {R"(approval r2 Bash t2 [Bash: ls] {"command":"ls"} engine=claude)"}},
      {"request name, no request id, no input",
       R"({"type":"control_request","request":{"name":"WebFetch","tool_use_id":"t3"}})",
       {"approval t3 WebFetch t3 [WebFetch: ] null engine=claude"}},
      {"an empty input is taken from the request",
       R"({"type":"control_request","tool_use_id":"t4","name":"Read","input":{},"request":{"input":{"path":7}}})",
       {R"(approval t4 Read t4 [Read: 7] {"path":7} engine=claude)"}},
      {"neither tool name nor tool use id",
       R"({"type":"control_request","request_id":"r5","request":{"subtype":"can_use_tool","input":{}}})", {}},
      {"a long command", R"({"type":"control_request","request_id":"r6","tool_use_id":"t6","name":"Bash",)"
                         R"("input":{"command":")" + long_command + R"("}})",
       {"approval r6 Bash t6 [Bash: " + std::string(120, 'x') + R"(...] {"command":")" + long_command +
        R"("} engine=claude)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all({c.line}), c.want);
  }
}

// Stands in for the CLI's standard input and keeps every write as one entry, so a line sent in two
// writes would show.
class Recording final : public StdinWriter {
 public:
  Status write(std::string_view data) override {
    lines.emplace_back(data);
    if (fail_with) return platform::fail(*fail_with);
    return {};
  }
  std::vector<std::string> lines;
  std::optional<std::string> fail_with;
};

TEST(ClaudeStream, WrittenLines) {
  EXPECT_EQ(build_stream_user_message("Fix <b> & \"go\"\n"),
            R"({"type":"user","message":{"role":"user","content":"Fix \u003cb\u003e \u0026 \"go\"\n"}})");

  auto w = std::make_shared<Recording>();
  ClaudeApprovalResponder responder(w);
  const std::string deny =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":)"
      R"({"behavior":"deny","message":"Permission denied by user"}}})"
      "\n";
  const std::string allow =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":)"
      R"({"behavior":"allow","updatedInput":{}}}})"
      "\n";
  // Pairs of action and expected line; "Deny" with a capital and the empty action check that the
  // match is exact.
  for (const auto& [action, want] : std::vector<std::pair<std::string, std::string>>{
           {"deny", deny}, {"Deny", allow}, {"", allow}, {"approve", allow}, {"always", allow}}) {
    w->lines.clear();
    ASSERT_TRUE(responder.write_decision("r1", action));
    EXPECT_EQ(w->lines, std::vector<std::string>{want}) << action;
  }
  w->fail_with = "write |1: broken pipe";
  EXPECT_EQ(responder.write_decision("r1", "approve").error().message(), "write |1: broken pipe");
  EXPECT_EQ(ClaudeApprovalResponder(nullptr).write_decision("r1", "deny").error().message(),
            "claude stdin writer is nil");
}

// An empty `input` leaves the member out instead of writing an empty value, which is how the cases
// get an absent input; it comes out as null in the arguments.
std::string tool_use(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(")" + (input.empty() ? "" : R"(,"input":)" + input) + "}]}}";
}
// `content` is raw JSON, so a string needs its own quotes; an empty one leaves the member out. The
// text block in front checks that blocks other than tool results are skipped.
std::string tool_result(const std::string& id, const std::string& content, bool is_error = false) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"skipped"},)"
         R"({"type":"tool_result","tool_use_id":")" +
         id + R"(")" + (content.empty() ? "" : R"(,"content":)" + content) + R"(,"is_error":)" +
         (is_error ? "true" : "false") + "}]}}";
}

// Each case runs on one state from use to result, since names and waiting creations are carried
// from one line to the next.
TEST(ClaudeStream, ToolsAndTodos) {
  struct Case {
    const char* name;
    Lines lines;
    Summary want;
  };
  const std::vector<Case> cases{
      {"use and result", {tool_use("t1", "Grep", R"({"pattern":"a<b","path":"."})"), tool_result("t1", R"("found")")},
       {R"(tool.start t1 Grep {"path":".","pattern":"a\u003cb"})", R"(tool.end t1 Grep result "found")"}},
      {"block content and an error result",
       {tool_use("t1", "Read", "{}"), tool_result("t1", R"([{"type":"text","text":"no such file"}])", true),
        tool_result("t1", R"([{"type":"text","text":"a"},{"type":"image","z":1,"b":2}])")},
       {"tool.start t1 Read {}", "tool.end t1 Read error no such file",
        R"(tool.end t1 Read result [{"text":"a","type":"text"},{"b":2,"type":"image","z":1}])"}},
      {"unknown id, no input", {tool_use("t2", "Bash", ""), tool_result("t9", R"("x")")},
       {"tool.start t2 Bash null", R"(tool.end t9  result "x")"}},
      {"TodoWrite positions count skipped elements",
       {tool_use("t1", "TodoWrite",
                 R"({"todos":[{"content":"a","status":"pending","priority":"high"},5,{"title":"c","id":"own"},)"
                 R"({"status":"completed"}]})"),
        tool_result("t1", R"("Todos have been modified")")},
       {"todo.snapshot [todo_1:a:pending:high own:c:]"}},
      {"TodoWrite without items", {tool_use("t1", "TodoWrite", R"({"todos":[]})"), tool_use("t2", " TodoWrite ", "{}")},
       {}},
      {"TaskCreate without a title stores nothing",
       {tool_use("t1", "TaskCreate", R"({"status":"pending"})"), tool_result("t1", R"("not json")")}, {}},
      {"TaskCreate, then a result that is not JSON",
       {tool_use("t1", "TaskCreate", R"({"subject":"Write docs"})"), tool_result("t1", R"("Task created")")},
       {"todo.updated [t1:Write docs:pending]", "todo.updated [t1:Write docs:pending]"}},
      {"TaskCreate, then the task from the result",
       {tool_use("t1", "TaskCreate", R"({"title":"Ship","priority":"high"})"),
        tool_result("t1", R"("{\"task\":{\"id\":7,\"subject\":\"\"}}")"), tool_result("t1", R"("{\"id\":8}")")},
       {"todo.updated [t1:Ship:pending:high]", "todo.updated [7:Ship:pending:high]", "todo.updated [8::]"}},
      {"TaskCreate with a result object of its own",
       {tool_use("t1", "TaskCreate", R"({"description":"Plan","status":"in_progress"})"),
        tool_result("t1", R"({"taskId":"x1","title":"Plan it","status":"pending"})")},
       {"todo.updated [t1:Plan:in_progress]", "todo.updated [x1:Plan it:pending]"}},
      {"TaskUpdate with an id and a status",
       {tool_use("t1", "TaskUpdate", R"({"taskId":"3","status":"completed"})"), tool_result("t1", R"("ok")"),
        tool_use("t2", "TaskUpdate", R"({"owner":"me"})")},
       {"todo.updated [3::completed]"}},
      {"TaskList results",
       {tool_use("t1", "TaskList", "{}"),
        tool_result("t1", R"(" {\"tasks\":[{\"subject\":\"A\",\"status\":\"pending\"},{\"task_id\":9,\"title\":\"B\"}]}")"),
        tool_use("t2", "TaskList", "{}"), tool_result("t2", R"({"tasks":[]})"), tool_use("t3", "TaskList", "{}"),
        tool_result("t3", R"([{"content":"C"}])")},
       {"todo.snapshot [task_1:A:pending 9:B:]", "todo.snapshot [task_1:C:]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all(c.lines), c.want);
  }
}

// The string found is itself trimmed, so "\t b \n" gives "b", and the blank one before it is
// passed over.
TEST(ClaudeStream, FirstNonEmptyString) {
  EXPECT_EQ(first_non_empty_string({" ", "\t b \n", "c"}), "b");
  EXPECT_EQ(first_non_empty_string({"", " "}), "");
}

}  // namespace
}  // namespace malvoss::agent::runtime::claude
