/*
 * Checks the protocol conversion against golden files on disk, in two ways. One test converts each
 * source again, compares the result byte for byte with its golden, and then looks for golden files
 * that no source accounts for. Another reads the stream goldens, cuts them into frames and passes
 * the frames to the checker of the output protocol, which follows the order and nesting of the
 * events. A last test pins the error texts for bad input and the closing of a garbage stream. The
 * library's clock is set to one fixed time first, so output that depends on the time is the same
 * on every run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <boost/json/value.hpp>
#include <set>

#include "platform/json/json.hpp"

#include "llmprotocol/adapter.hpp"
#include "platform/base/clock.hpp"
#include "platform/fs/files.hpp"
#include "testing/llmconv/convert.hpp"

namespace malvoss::testing::llmconv {
namespace {

namespace fs = std::filesystem;

// The clock is static so that it outlives this call, in case the library holds on to it, and so
// that each test passes the same object. 1700000000 is also the default of --now in main.cpp; the
// two must stay equal, or goldens written by --update could differ from what the tests compute.
void init_at_golden_time() {
  static platform::ManualClock clock(platform::TimePoint{} + std::chrono::seconds(1700000000));
  llmprotocol::init(clock);
}

// Every golden is exactly what the conversion gives today; `llmconv --update` rewrites them.
TEST(Goldens, MatchByteForByte) {
  init_at_golden_time();
  const fs::path testdata = LLMCONV_TESTDATA;
  auto all = goldens(testdata);
  // Without this an empty list would skip the loop, and no conversion would be compared.
  ASSERT_FALSE(all.empty());
  std::set<fs::path> expected;
  for (const auto& g : all) {
    expected.insert(g.golden);
    auto in = platform::read_file(g.source.string(), 64u << 20);
    // Fatal, because the next line dereferences the result. The comparison at the end of the loop
    // is an EXPECT instead, so one run reports all the goldens that differ.
    ASSERT_TRUE(in) << in.error().message();
    auto got = convert(g.kind, g.from, g.to, *in);
    ASSERT_TRUE(got) << g.source << ": " << got.error().message();
    auto want = platform::read_file(g.golden.string(), 64u << 20);
    ASSERT_TRUE(want) << g.golden << " is missing: run llmconv --update";
    EXPECT_EQ(*got, *want) << g.source << " to " << g.to << " differs from " << g.golden;
  }
  // No golden is left behind by a removed source.
  for (const auto& e : fs::recursive_directory_iterator(testdata / "golden")) {
    if (!e.is_regular_file()) continue;
    // Paths compare by their spelling, not by the file they lead to, so goldens() has to build its
    // paths from the same testdata root as this walk.
    EXPECT_TRUE(expected.contains(e.path())) << "stale golden " << e.path();
  }
}

// One SSE frame of a golden: its event name (or "") and parsed data (null for "[DONE]").
struct Frame {
  std::string event;
  // Holds the raw text after "data: ", so "[DONE]" is kept as it stands and parsing is left to the
  // checkers. If a frame has several data lines, the last one wins.
  std::string data;
};

// Splits at blank lines. For "event: x\ndata: {}\n\n" the separator is found at 17, the block is
// the 17 characters before it, and the next search starts at 19, which is the end of the text.
std::vector<Frame> parse_frames(const std::string& text) {
  std::vector<Frame> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\n\n", pos);
    // A last frame without its blank line runs to the end of the text; pos then becomes size + 2,
    // which also ends the loop.
    if (end == std::string::npos) end = text.size();
    Frame f;
    std::string_view block(text.data() + pos, end - pos);
    // A Gemini client's error is a bare JSON object, without a data line.
    if (block.starts_with("{")) f.data = block;
    while (!block.empty()) {
      auto nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("data: ")) f.data = line.substr(6);
      // The last line has no newline after it. An empty view ends the loop there, where npos + 1
      // would wrap to 0 and read the same line forever.
      block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    }
    out.push_back(std::move(f));
    pos = end + 2;
  }
  return out;
}

// Data that is not a JSON object is recorded as a failure but still gives an empty object, so the
// caller goes on. A later as_object() or as_array() on a key that is absent then throws, which
// gtest reports as a failure of the test.
boost::json::object object_of(const std::string& data) {
  auto v = platform::json::parse(data);
  EXPECT_TRUE(v && v->is_object()) << data;
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

// A missing key, a value that is not a string and an empty string all give "", so callers can
// compare the result without checking for the key first.
std::string str(const boost::json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A stream that failed ends with its error: nothing follows it, and what it would have closed
// stays open.
bool ends_in_error(const std::vector<Frame>& frames) {
  // Needs at least one frame; the checkers assert that before they call. "[DONE]" is not valid
  // JSON, so a chat stream that ended normally gives false here.
  auto v = platform::json::parse(frames.back().data);
  if (!v || !v->is_object()) return false;
  const auto& o = v->get_object();
  // Two shapes count as an error: an object whose type is "error", and one with an object under
  // "error". A null "error" does not count.
  return str(o, "type") == "error" || (o.contains("error") && o.at("error").is_object());
}

// Replays the events against two parallel lists, kinds and stopped, indexed by block position. An
// ASSERT in here leaves only this function, so the calling test goes on to the next golden.
void check_anthropic_stream(const std::vector<Frame>& frames) {
  ASSERT_FALSE(frames.empty());
  if (ends_in_error(frames)) return;
  std::vector<std::string> kinds;  // block type by position
  std::vector<bool> stopped;
  bool saw_delta_with_usage = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto o = object_of(frames[i].data);
    const std::string type = str(o, "type");
    EXPECT_EQ(frames[i].event, type) << "frame " << i;
    if (i == 0) {
      EXPECT_EQ(type, "message_start");
      EXPECT_TRUE(o["message"].as_object().contains("usage")) << "message_start carries usage";
    }
    // -1 stands for an event without an index. It can match no block, so the block branches below
    // fail on it.
    const std::int64_t index = o.contains("index") ? o["index"].as_int64() : -1;
    if (type == "content_block_start") {
      EXPECT_EQ(index, static_cast<std::int64_t>(kinds.size())) << "blocks start 0..n in order";
      kinds.push_back(str(o["content_block"].as_object(), "type"));
      stopped.push_back(false);
    } else if (type == "content_block_delta") {
      // The range is asserted before the index is used, since kinds and stopped are read without
      // bounds checks.
      ASSERT_GE(index, 0);
      ASSERT_LT(index, static_cast<std::int64_t>(kinds.size())) << "delta inside a started block";
      EXPECT_FALSE(stopped[index]) << "delta after the block's stop";
      const std::string dt = str(o["delta"].as_object(), "type");
      // A delta type other than the two named, such as input_json_delta, is expected in a tool_use
      // block.
      const std::string want = dt == "text_delta" ? "text" : dt == "thinking_delta" ? "thinking" : "tool_use";
      EXPECT_EQ(kinds[index], want) << dt << " in a " << kinds[index] << " block";
    } else if (type == "content_block_stop") {
      ASSERT_GE(index, 0);
      ASSERT_LT(index, static_cast<std::int64_t>(kinds.size()));
      stopped[index] = true;
    } else if (type == "message_delta") {
      EXPECT_TRUE(o.contains("usage")) << "message_delta carries usage";
      saw_delta_with_usage = true;
    } else if (type != "message_stop" && type != "message_start" && type != "error") {
      // The list of event types is closed: even a "ping" in a golden fails here.
      ADD_FAILURE() << "unexpected event " << type;
    }
  }
  for (std::size_t i = 0; i < stopped.size(); ++i) EXPECT_TRUE(stopped[i]) << "block " << i << " never stopped";
  EXPECT_TRUE(saw_delta_with_usage);
  EXPECT_EQ(str(object_of(frames.back().data), "type"), "message_stop");
}

// The last frame must be "[DONE]", which is not JSON, so the loop stops one frame before it. A
// chunk with an empty choices array passes without further checks.
void check_chat_stream(const std::vector<Frame>& frames) {
  ASSERT_FALSE(frames.empty());
  if (ends_in_error(frames)) return;
  EXPECT_EQ(frames.back().data, "[DONE]");
  std::int64_t next_call = 0;
  bool finish = false;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].event, "") << "chat frames are data lines only";
    auto o = object_of(frames[i].data);
    for (const auto& c : o["choices"].as_array()) {
      const auto& choice = c.as_object();
      EXPECT_EQ(choice.at("index").as_int64(), 0) << "choice 0 only";
      // The key has to be present in each choice, because at() throws without it; null means the
      // choice is not finished yet.
      if (choice.at("finish_reason").is_string()) finish = true;
      const auto* calls = choice.at("delta").as_object().if_contains("tool_calls");
      if (!calls) continue;
      for (const auto& tc : calls->as_array()) {
        const auto idx = tc.as_object().at("index").as_int64();
        // An id marks the first fragment of a call. Index 0 with an id raises next_call to 1, a
        // fragment for 0 without an id then passes as 0 < 1, and the next id must come with index
        // 1.
        if (tc.as_object().contains("id")) {
          EXPECT_EQ(idx, next_call) << "tool calls are numbered 0..n";
          ++next_call;
        } else {
          EXPECT_LT(idx, next_call) << "fragment of a started call";
        }
      }
    }
  }
  EXPECT_TRUE(finish) << "a finish chunk";
}

void check_gemini_stream(const std::vector<Frame>& frames) {
  ASSERT_FALSE(frames.empty());
  bool finished = false;
  const bool failed = ends_in_error(frames);
  // Unlike the other checkers, this one still checks the frames before an error. With three frames
  // it visits 0 and 1 if the stream failed, and 0 to 2 if not.
  for (std::size_t i = 0; i + (failed ? 1 : 0) < frames.size(); ++i) {
    EXPECT_EQ(frames[i].event, "") << "Gemini frames are data lines only";
    auto o = object_of(frames[i].data);
    const auto& cand = o["candidates"].as_array().at(0).as_object();
    // The upstream's finish and the closing one may both come; nothing else follows them.
    const bool finish = cand.at("finishReason").is_string();
    // Two finishing chunks in a row pass; a chunk without a finish after one that had it does not.
    EXPECT_TRUE(finish || !finished) << "content after the finish, frame " << i;
    finished = finished || finish;
    if (i + 1 == frames.size()) {
      EXPECT_TRUE(finish) << "the last chunk carries finishReason";
    }
    if (failed) { EXPECT_FALSE(finish) << "a failed stream never finishes"; }
    for (const auto& part : cand.at("content").as_object().at("parts").as_array()) {
      if (const auto* fc = part.as_object().if_contains("functionCall")) {
        // Arguments must arrive as one complete object here, while chat and Anthropic streams
        // deliver them in fragments.
        EXPECT_TRUE(fc->as_object().at("args").is_object()) << "calls are whole";
        EXPECT_FALSE(str(fc->as_object(), "name").empty());
      }
    }
  }
}

// Each output item goes from added (1) to done (2), and the other item events must fall between
// the two. The finished items are collected to be compared with the final response.
void check_responses_stream(const std::vector<Frame>& frames) {
  ASSERT_FALSE(frames.empty());
  if (ends_in_error(frames)) return;
  std::vector<int> state;  // per output index: 1 added, 2 done
  boost::json::array done_items;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto o = object_of(frames[i].data);
    const std::string type = str(o, "type");
    EXPECT_EQ(frames[i].event, type) << "frame " << i;
    if (i == 0) {
      EXPECT_EQ(type, "response.created");
    }
    const std::int64_t index = o.contains("output_index") ? o["output_index"].as_int64() : -1;
    if (type == "response.output_item.added") {
      EXPECT_EQ(index, static_cast<std::int64_t>(state.size())) << "output indices count from 0 in start order";
      state.push_back(1);
    } else if (type == "response.output_item.done") {
      ASSERT_GE(index, 0);
      ASSERT_LT(index, static_cast<std::int64_t>(state.size()));
      EXPECT_EQ(state[index], 1) << "done once, after added";
      state[index] = 2;
      done_items.push_back(o["item"]);
    } else if (type == "response.completed" || type == "response.incomplete") {
      EXPECT_EQ(i + 1, frames.size()) << "the end last";
      // The items are compared in the order they were done, so they have to finish in the order in
      // which the final output lists them. The order of keys within an object does not matter.
      EXPECT_EQ(o["response"].as_object()["output"], boost::json::value(done_items)) << "completed holds the items";
    } else if (type != "response.created" && type != "error") {
      // Any other event type has to name an open item; one without output_index has index -1 and
      // fails here.
      ASSERT_GE(index, 0) << type;
      ASSERT_LT(index, static_cast<std::int64_t>(state.size())) << type;
      EXPECT_EQ(state[index], 1) << type << " inside an open item";
    }
  }
  for (std::size_t i = 0; i < state.size(); ++i) EXPECT_EQ(state[i], 2) << "item " << i << " never done";
  const std::string last = str(object_of(frames.back().data), "type");
  EXPECT_TRUE(last == "response.completed" || last == "response.incomplete") << last;
}

// Every stream golden is a well-formed stream of its entry protocol.
TEST(Goldens, StreamsAreWellFormed) {
  init_at_golden_time();
  int checked = 0;
  for (const auto& g : goldens(LLMCONV_TESTDATA)) {
    if (g.kind != Kind::stream) continue;
    // The checkers see only frames, so this trace is what puts the golden's path into their
    // failure messages.
    SCOPED_TRACE(g.golden.string());
    auto text = platform::read_file(g.golden.string(), 64u << 20);
    ASSERT_TRUE(text);
    auto frames = parse_frames(*text);
    if (g.to == "anthropic_messages") {
      check_anthropic_stream(frames);
    } else if (g.to == "openai_chat") {
      check_chat_stream(frames);
    } else if (g.to == "gemini") {
      check_gemini_stream(frames);
    } else if (g.to == "openai_responses") {
      check_responses_stream(frames);
    } else {
      ADD_FAILURE() << "no checker for " << g.to;
    }
    ++checked;
  }
  // Fails if no stream golden was found, when the loop would otherwise have checked nothing.
  EXPECT_GT(checked, 0);
}

TEST(Goldens, BadInputIsAClearError) {
  init_at_golden_time();
  auto bad = convert(Kind::request, "openai_chat", "openai_chat", "{oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse input: invalid character 'o' looking for beginning of object key string");
  // The name must match a registered protocol in full; "openai" is not taken as short for
  // "openai_chat".
  auto unknown = convert(Kind::request, "openai", "openai_chat", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "llmprotocol: no ProtocolAdapter registered for \"openai\"");
  // A transcript of garbage still closes the stream.
  auto s = convert(Kind::stream, "openai_chat", "openai_chat", "data: {oops\n\nevent: x\n: comment\n\n");
  // Unlike the malformed request above, a malformed stream is not an error of convert: the bad
  // frame is dealt with inside the stream, which still has to end with "[DONE]".
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("data: [DONE]\n\n"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::testing::llmconv
