// Real SDKs read the entry-side goldens, served as an upstream would serve them.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <filesystem>

#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_http.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing::llmconv {
namespace {

namespace fs = std::filesystem;

// The scripts folder and the testdata root are macros fixed when the test is built, so the test
// does not depend on the folder it is started from.
const fs::path kScripts = LLMCONV_SCRIPTS;
const fs::path kGoldens = fs::path(LLMCONV_TESTDATA) / "golden";

// A file that can't be read is recorded as a failure and gives "", so the caller runs on with an
// empty body or log, and the failure message names the path.
std::string read(const fs::path& p) {
  auto s = platform::read_file(p.string(), 64u << 20);
  EXPECT_TRUE(s) << p;
  return s ? *s : "";
}

// The frames of an SSE golden, each sent on its own.
std::vector<std::string> frames(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\n\n", pos);
    // The blank line stays with its frame, so the pieces joined together give back the text
    // exactly. For "data: a\n\ndata: b\n\n" the separators are at 7 and 16, which gives the pieces
    // 0 to 9 and 9 to 18. A tail without a blank line becomes the last piece.
    end = end == std::string::npos ? text.size() : end + 2;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Runs a check script against `fake` and gives the JSON line it printed after "RESULT ".
std::string run_script(const std::string& script, const std::string& mode, const FakeHttpServer& fake) {
  // The folder serves this one run: it is the script's HOME and holds its log. With a HOME of its
  // own, the script does not pick up settings from the home folder of whoever runs the tests.
  auto dir = TempDir::create("llmsdk");
  EXPECT_TRUE(dir);
  if (!dir) return "";
  // Node looks for packages in the script's folder and then in the folders above it, so they have
  // to be installed beside the scripts folder. The openai package is checked for all four scripts,
  // as a sign that the install was done. The check is not fatal; it puts the hint ahead of the
  // script's own failure.
  EXPECT_TRUE(fs::exists(kScripts.parent_path() / "node_modules/openai")) << "run scripts/setup.sh (npm ci in testing/)";
  // The script gets two arguments: the mode, "stream" or "create", and the base URL of the fake
  // server. Its output goes to node.log, where the result is looked for afterwards.
  auto child = ChildProcess::spawn({.argv = {"node", (kScripts / script).string(), mode, fake.url()},
                                    .env = {{"HOME", dir->path().string()}},
                                    .log = *dir / "node.log"});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return "";
  // The log is read only after the script has ended, so that its result line is complete.
  const int status = child->wait();
  const std::string log = read(*dir / "node.log");
  // A nonzero exit is recorded with the whole log, but the result is still looked for, so a script
  // that printed its result before failing is compared as well.
  EXPECT_EQ(status, 0) << log;
  const auto at = log.find("RESULT ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no result in: " << log;
    return "";
  }
  // Skips the 7 characters of "RESULT " and takes the rest of the line. In "x\nRESULT {}\n" the
  // marker is at 2 and the next newline at 11, so the length is 11 - 2 - 7 = 2, which gives "{}".
  // If no newline follows, npos makes the length huge and substr stops at the end of the log. Only
  // the first marker counts.
  return log.substr(at + 7, log.find('\n', at) - at - 7);
}

std::string canonical(std::string_view json_text) {
  auto v = platform::json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  platform::json::EncodeOptions o;
  o.sort_keys = true;
  return v ? *platform::json::encode(*v, o) : "";
}

// A want of this: the SDK raises, whatever its words. A Gemini client's error mid-stream is a bare
// JSON object, which its SDK reads with its own message only when it arrives in a read of its own.
constexpr const char* kRaises = "raises";

// One golden and the result its script should print. The want is either JSON text, compared
// through canonical(), or kRaises, which is not JSON and is handled on its own.
struct SdkCase {
  const char* golden;  // under golden/, "<upstream>_to_<entry>/<file>"
  const char* want;    // what the SDK reads: the source's text, tool names, arguments, stop reason
};

// Runs the cases one after another, each with its own server and its own node process. The golden
// is the body of the server's reply, so what is tested is whether the real SDK can read it, and no
// conversion runs here. The route has to be the one the script's SDK calls.
void check_all(const char* script, const std::string& route, const std::vector<SdkCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string body = read(kGoldens / c.golden);
    // The file extension decides two things that must agree: how the server replies, and which
    // mode the script runs in. A ".sse" golden is sent as a stream of frames; any other is sent as
    // one JSON body with status 200.
    const bool stream = std::string_view(c.golden).ends_with(".sse");
    FakeHttpServer fake;
    // Set before the script starts, because the SDK sends its request as soon as the script calls
    // it.
    fake.on(route, stream ? FakeReply::sse(frames(body)) : FakeReply::json(200, body));
    auto got = run_script(script, stream ? "stream" : "create", fake);
    // Compares the characters, not the pointers. It has to come before canonical(), which would
    // record a failure for the word "raises" as text that isn't JSON.
    if (std::string_view(c.want) == kRaises) {
      // Searches the raw result, so the script has to print its JSON without a space between the
      // key and the colon. Only the presence of an error is checked, not its message.
      EXPECT_NE(got.find(R"("error":)"), std::string::npos) << got;
    } else {
      EXPECT_EQ(canonical(got), canonical(c.want));
    }
    // Exactly one request: a retry by the SDK would make it 2, and a script that never reached the
    // server leaves it at 0. Being fatal, it ends the list at that case, so a missing node is
    // reported once and not again for each golden.
    ASSERT_EQ(fake.request_count(), 1u);
  }
}

// Every want has the same four fields, whatever the upstream, except for errors, which have only
// "error". Stop reasons appear in the chat form: a reply cut off at the token limit reads "length"
// from all three upstreams, and one with calls reads "tool_calls". An error keeps the upstream's
// words, so the Anthropic one comes with its type in front, "overloaded_error: Overloaded". The
// list is written by hand; a new golden is read by the SDK only once it has a line here.
TEST(ChatSdkIntegration, ReadsEveryChatGolden) {
  // Reasoning reaches a chat client in reasoning_content, never in the content; an upstream's
  // error event, as an error the SDK raises.
  check_all("chat_sdk_check.mjs", "POST /v1/chat/completions",
            {
                {"openai_chat_to_openai_chat/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"stop","reasoning":"","tools":[]})"},
                {"openai_chat_to_openai_chat/stream_text_then_tool.sse", R"({"content":"Reading the file.","finish_reason":"tool_calls","reasoning":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"openai_chat_to_openai_chat/stream_reasoning_two_tools.sse", R"({"content":"Reading both files.","finish_reason":"tool_calls","reasoning":"Two files to read. Start with both.","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"openai_chat_to_openai_chat/stream_usage_last.sse", R"({"content":"Done.","finish_reason":"length","reasoning":"","tools":[]})"},
                {"openai_chat_to_openai_chat/stream_error.sse", R"({"error":"upstream overloaded"})"},
                {"openai_chat_to_openai_chat/response_tool_call.json", R"({"content":"Let me read \u003cmain.go\u003e.","finish_reason":"tool_calls","reasoning":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"anthropic_messages_to_openai_chat/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"stop","reasoning":"","tools":[]})"},
                {"anthropic_messages_to_openai_chat/stream_reasoning_text_tool.sse", R"({"content":"Checking the weather.","finish_reason":"tool_calls","reasoning":"The user wants the weather. Call the tool.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"anthropic_messages_to_openai_chat/stream_two_tools.sse", R"({"content":"","finish_reason":"tool_calls","reasoning":"","tools":[{"arguments":{"file_path":"a.go"},"name":"Read"},{"arguments":{"file_path":"b.go"},"name":"Read"}]})"},
                {"anthropic_messages_to_openai_chat/stream_usage.sse", R"({"content":"Done.","finish_reason":"length","reasoning":"","tools":[]})"},
                {"anthropic_messages_to_openai_chat/stream_error.sse", R"({"error":"overloaded_error: Overloaded"})"},
                {"gemini_to_openai_chat/stream_reasoning_text_tool.sse", R"({"content":"Checking the weather.","finish_reason":"tool_calls","reasoning":"Planning the call.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"gemini_to_openai_chat/stream_two_tools.sse", R"({"content":"","finish_reason":"tool_calls","reasoning":"","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"gemini_to_openai_chat/stream_usage.sse", R"({"content":"Done.","finish_reason":"length","reasoning":"","tools":[]})"},
                {"anthropic_messages_to_openai_chat/response_tool_use.json", R"({"content":"The Makefile has no \u003call\u003e target; I will add one.","finish_reason":"tool_calls","reasoning":"The target is missing.","tools":[{"arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"},"name":"Edit"}]})"},
            });
}

// Besides the text, "blocks" pins the types of the content blocks in order, so thinking has to
// come before text and text before the calls; two calls give two tool_use blocks. Stop reasons are
// in the Anthropic form: stream_usage_last.sse, which reads "length" in the chat test, reads
// "max_tokens" here. The two error cases use the raw string delimiter x because their text
// contains a parenthesis followed by a quote, which would end a plain raw string early.
TEST(AnthropicSdkIntegration, ReadsEveryAnthropicGolden) {
  // Reasoning of every upstream arrives as thinking blocks.
  check_all("anthropic_sdk_check.mjs", "POST /v1/messages",
            {
                {"anthropic_messages_to_anthropic_messages/stream_text_only.sse", R"({"blocks":["text"],"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"end_turn","thinking":"","tools":[]})"},
                {"anthropic_messages_to_anthropic_messages/stream_reasoning_text_tool.sse", R"({"blocks":["thinking","text","tool_use"],"content":"Checking the weather.","finish_reason":"tool_use","thinking":"The user wants the weather. Call the tool.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"anthropic_messages_to_anthropic_messages/stream_two_tools.sse", R"({"blocks":["tool_use","tool_use"],"content":"","finish_reason":"tool_use","thinking":"","tools":[{"arguments":{"file_path":"a.go"},"name":"Read"},{"arguments":{"file_path":"b.go"},"name":"Read"}]})"},
                {"anthropic_messages_to_anthropic_messages/stream_usage.sse", R"({"blocks":["text"],"content":"Done.","finish_reason":"max_tokens","thinking":"","tools":[]})"},
                {"anthropic_messages_to_anthropic_messages/stream_error.sse", R"x({"error":"overloaded_error: Overloaded (path: /v1/messages, type: overloaded_error)"})x"},
                {"anthropic_messages_to_anthropic_messages/response_tool_use.json", R"({"blocks":["thinking","text","tool_use"],"content":"The Makefile has no \u003call\u003e target; I will add one.","finish_reason":"tool_use","thinking":"The target is missing.","tools":[{"arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"},"name":"Edit"}]})"},
                {"openai_chat_to_anthropic_messages/stream_text_only.sse", R"({"blocks":["text"],"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"end_turn","thinking":"","tools":[]})"},
                {"openai_chat_to_anthropic_messages/stream_text_then_tool.sse", R"({"blocks":["text","tool_use"],"content":"Reading the file.","finish_reason":"tool_use","thinking":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"openai_chat_to_anthropic_messages/stream_reasoning_two_tools.sse", R"({"blocks":["thinking","text","tool_use","tool_use"],"content":"Reading both files.","finish_reason":"tool_use","thinking":"Two files to read. Start with both.","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"openai_chat_to_anthropic_messages/stream_usage_last.sse", R"({"blocks":["text"],"content":"Done.","finish_reason":"max_tokens","thinking":"","tools":[]})"},
                {"openai_chat_to_anthropic_messages/stream_error.sse", R"x({"error":"upstream overloaded (path: /v1/messages, type: server_error)"})x"},
                {"gemini_to_anthropic_messages/stream_reasoning_text_tool.sse", R"({"blocks":["thinking","text","tool_use"],"content":"Checking the weather.","finish_reason":"tool_use","thinking":"Planning the call.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"gemini_to_anthropic_messages/stream_two_tools.sse", R"({"blocks":["tool_use","tool_use"],"content":"","finish_reason":"tool_use","thinking":"","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"gemini_to_anthropic_messages/response_tool_call.json", R"({"blocks":["text","tool_use"],"content":"Let me read \u003cmain.go\u003e.","finish_reason":"tool_use","thinking":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"openai_chat_to_anthropic_messages/response_tool_call.json", R"({"blocks":["text","tool_use"],"content":"Let me read \u003cmain.go\u003e.","finish_reason":"tool_use","thinking":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
            });
}

// The finish reason is "STOP" for replies with tool calls too, so calls show only in "tools"; a
// reply cut off at the token limit reads "MAX_TOKENS". The route ends in a wildcard because Gemini
// puts the model and the method into the path, and both modes have to match it. The error goldens
// differ by upstream: Gemini's own reads as a finished reply with the text "Partial", while the
// Anthropic and chat ones must make the SDK raise.
TEST(GeminiSdkIntegration, ReadsEveryGeminiGolden) {
  // Reasoning arrives as thought parts.
  check_all("gemini_sdk_check.mjs", "POST /v1beta/models/{rest...}",
            {
                {"gemini_to_gemini/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"STOP","thought":"","tools":[]})"},
                {"gemini_to_gemini/stream_reasoning_text_tool.sse", R"({"content":"Checking the weather.","finish_reason":"STOP","thought":"Planning the call.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"gemini_to_gemini/stream_two_tools.sse", R"({"content":"","finish_reason":"STOP","thought":"","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"gemini_to_gemini/stream_usage.sse", R"({"content":"Done.","finish_reason":"MAX_TOKENS","thought":"","tools":[]})"},
                {"gemini_to_gemini/stream_error.sse", R"({"content":"Partial","finish_reason":"STOP","thought":"","tools":[]})"},
                {"gemini_to_gemini/response_tool_call.json", R"({"content":"Let me read \u003cmain.go\u003e.","finish_reason":"STOP","thought":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"anthropic_messages_to_gemini/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"STOP","thought":"","tools":[]})"},
                {"anthropic_messages_to_gemini/stream_reasoning_text_tool.sse", R"({"content":"Checking the weather.","finish_reason":"STOP","thought":"The user wants the weather. Call the tool.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"anthropic_messages_to_gemini/stream_two_tools.sse", R"({"content":"","finish_reason":"STOP","thought":"","tools":[{"arguments":{"file_path":"a.go"},"name":"Read"},{"arguments":{"file_path":"b.go"},"name":"Read"}]})"},
                {"anthropic_messages_to_gemini/stream_usage.sse", R"({"content":"Done.","finish_reason":"MAX_TOKENS","thought":"","tools":[]})"},
                {"anthropic_messages_to_gemini/stream_error.sse", kRaises},
                {"anthropic_messages_to_gemini/response_tool_use.json", R"({"content":"The Makefile has no \u003call\u003e target; I will add one.","finish_reason":"STOP","thought":"The target is missing.","tools":[{"arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"},"name":"Edit"}]})"},
                {"openai_chat_to_gemini/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"STOP","thought":"","tools":[]})"},
                {"openai_chat_to_gemini/stream_text_then_tool.sse", R"({"content":"Reading the file.","finish_reason":"STOP","thought":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"openai_chat_to_gemini/stream_reasoning_two_tools.sse", R"({"content":"Reading both files.","finish_reason":"STOP","thought":"Two files to read. Start with both.","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"openai_chat_to_gemini/stream_usage_last.sse", R"({"content":"Done.","finish_reason":"MAX_TOKENS","thought":"","tools":[]})"},
                {"openai_chat_to_gemini/stream_error.sse", kRaises},
                {"openai_chat_to_gemini/response_tool_call.json", R"({"content":"Let me read \u003cmain.go\u003e.","finish_reason":"STOP","thought":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
            });
}

// Here "finish_reason" has the values of a response status: "completed" with or without tool
// calls, and "incomplete" for a reply cut off at the token limit. So stream_usage_last.sse, which
// is "length" for chat and "max_tokens" for Anthropic, is "incomplete" here. This is the one list
// with openai_responses as an upstream, and there it is paired only with itself. Errors keep the
// upstream's words: the Responses and Anthropic ones come with a type in front, the chat one as
// the bare message.
TEST(ResponsesSdkIntegration, ReadsEveryResponsesGolden) {
  // Reasoning arrives as reasoning items.
  check_all("responses_sdk_check.mjs", "POST /v1/responses",
            {
                {"openai_responses_to_openai_responses/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"completed","reasoning":"","tools":[]})"},
                {"openai_responses_to_openai_responses/stream_reasoning_text_tool.sse", R"({"content":"Checking the weather.","finish_reason":"completed","reasoning":"Need the weather.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"openai_responses_to_openai_responses/stream_two_tools.sse", R"({"content":"","finish_reason":"completed","reasoning":"","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"openai_responses_to_openai_responses/stream_usage.sse", R"({"content":"Done.","finish_reason":"incomplete","reasoning":"","tools":[]})"},
                {"openai_responses_to_openai_responses/stream_error.sse", R"({"error":"server_error: The server had an error"})"},
                {"openai_responses_to_openai_responses/response_tool_call.json", R"({"content":"Let me read \u003cmain.go\u003e.","finish_reason":"completed","reasoning":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"openai_chat_to_openai_responses/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"completed","reasoning":"","tools":[]})"},
                {"openai_chat_to_openai_responses/stream_text_then_tool.sse", R"({"content":"Reading the file.","finish_reason":"completed","reasoning":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"openai_chat_to_openai_responses/stream_reasoning_two_tools.sse", R"({"content":"Reading both files.","finish_reason":"completed","reasoning":"Two files to read. Start with both.","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"openai_chat_to_openai_responses/stream_usage_last.sse", R"({"content":"Done.","finish_reason":"incomplete","reasoning":"","tools":[]})"},
                {"openai_chat_to_openai_responses/stream_error.sse", R"({"error":"upstream overloaded"})"},
                {"openai_chat_to_openai_responses/response_tool_call.json", R"({"content":"Let me read \u003cmain.go\u003e.","finish_reason":"completed","reasoning":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
                {"anthropic_messages_to_openai_responses/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"completed","reasoning":"","tools":[]})"},
                {"anthropic_messages_to_openai_responses/stream_reasoning_text_tool.sse", R"({"content":"Checking the weather.","finish_reason":"completed","reasoning":"The user wants the weather. Call the tool.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"anthropic_messages_to_openai_responses/stream_two_tools.sse", R"({"content":"","finish_reason":"completed","reasoning":"","tools":[{"arguments":{"file_path":"a.go"},"name":"Read"},{"arguments":{"file_path":"b.go"},"name":"Read"}]})"},
                {"anthropic_messages_to_openai_responses/stream_usage.sse", R"({"content":"Done.","finish_reason":"incomplete","reasoning":"","tools":[]})"},
                {"anthropic_messages_to_openai_responses/stream_error.sse", R"({"error":"overloaded_error: Overloaded"})"},
                {"anthropic_messages_to_openai_responses/response_tool_use.json", R"({"content":"The Makefile has no \u003call\u003e target; I will add one.","finish_reason":"completed","reasoning":"The target is missing.","tools":[{"arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"},"name":"Edit"}]})"},
                {"gemini_to_openai_responses/stream_text_only.sse", R"({"content":"Hello, world \u0026 \u003cfriends\u003e!","finish_reason":"completed","reasoning":"","tools":[]})"},
                {"gemini_to_openai_responses/stream_reasoning_text_tool.sse", R"({"content":"Checking the weather.","finish_reason":"completed","reasoning":"Planning the call.","tools":[{"arguments":{"city":"Paris"},"name":"get_weather"}]})"},
                {"gemini_to_openai_responses/stream_two_tools.sse", R"({"content":"","finish_reason":"completed","reasoning":"","tools":[{"arguments":{"path":"a.go"},"name":"read_file"},{"arguments":{"path":"b.go"},"name":"read_file"}]})"},
                {"gemini_to_openai_responses/stream_usage.sse", R"({"content":"Done.","finish_reason":"incomplete","reasoning":"","tools":[]})"},
                {"gemini_to_openai_responses/response_tool_call.json", R"({"content":"Let me read \u003cmain.go\u003e.","finish_reason":"completed","reasoning":"","tools":[{"arguments":{"path":"main.go"},"name":"read_file"}]})"},
            });
}

}  // namespace
}  // namespace malvoss::testing::llmconv
