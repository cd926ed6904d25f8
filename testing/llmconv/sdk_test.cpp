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

const fs::path kScripts = LLMCONV_SCRIPTS;
const fs::path kGoldens = fs::path(LLMCONV_TESTDATA) / "golden";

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
    end = end == std::string::npos ? text.size() : end + 2;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Runs a check script against `fake` and gives the JSON line it printed after "RESULT ".
std::string run_script(const std::string& script, const std::string& mode, const FakeHttpServer& fake) {
  auto dir = TempDir::create("llmsdk");
  EXPECT_TRUE(dir);
  if (!dir) return "";
  EXPECT_TRUE(fs::exists(kScripts.parent_path() / "node_modules/openai")) << "run scripts/setup.sh (npm ci in testing/)";
  auto child = ChildProcess::spawn({.argv = {"node", (kScripts / script).string(), mode, fake.url()},
                                    .env = {{"HOME", dir->path().string()}},
                                    .log = *dir / "node.log"});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return "";
  const int status = child->wait();
  const std::string log = read(*dir / "node.log");
  EXPECT_EQ(status, 0) << log;
  const auto at = log.find("RESULT ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no result in: " << log;
    return "";
  }
  return log.substr(at + 7, log.find('\n', at) - at - 7);
}

std::string canonical(std::string_view json_text) {
  auto v = platform::json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  platform::json::EncodeOptions o;
  o.sort_keys = true;
  return v ? *platform::json::encode(*v, o) : "";
}

struct SdkCase {
  const char* golden;  // under golden/, "<upstream>_to_<entry>/<file>"
  const char* want;    // what the SDK reads: the source's text, tool names, arguments, stop reason
};

void check_all(const char* script, const std::string& route, const std::vector<SdkCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string body = read(kGoldens / c.golden);
    const bool stream = std::string_view(c.golden).ends_with(".sse");
    FakeHttpServer fake;
    fake.on(route, stream ? FakeReply::sse(frames(body)) : FakeReply::json(200, body));
    EXPECT_EQ(canonical(run_script(script, stream ? "stream" : "create", fake)), canonical(c.want));
    ASSERT_EQ(fake.request_count(), 1u);
  }
}

TEST(ChatSdkIntegration, ReadsEveryChatGolden) {
  check_all("chat_sdk_check.mjs", "POST /v1/chat/completions",
            {
                {"openai_chat_to_openai_chat/stream_text_only.sse",
                 R"({"content":"Hello, world & <friends>!","finish_reason":"stop","tools":[]})"},
                {"openai_chat_to_openai_chat/stream_text_then_tool.sse",
                 R"({"content":"Reading the file.","finish_reason":"tool_calls","tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
                // Reasoning reaches a chat client as content, ahead of the text.
                {"openai_chat_to_openai_chat/stream_reasoning_two_tools.sse",
                 R"({"content":"Two files to read. Start with both.Reading both files.","finish_reason":"tool_calls",)"
                 R"("tools":[{"name":"read_file","arguments":{"path":"a.go"}},{"name":"read_file","arguments":{"path":"b.go"}}]})"},
                {"openai_chat_to_openai_chat/stream_usage_last.sse", R"({"content":"Done.","finish_reason":"length","tools":[]})"},
                {"openai_chat_to_openai_chat/stream_error.sse", R"({"content":"Partial","finish_reason":"error","tools":[]})"},
                {"openai_chat_to_openai_chat/response_tool_call.json",
                 R"({"content":"Let me read <main.go>.","finish_reason":"tool_calls","tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
                {"anthropic_messages_to_openai_chat/stream_text_only.sse",
                 R"({"content":"Hello, world & <friends>!","finish_reason":"stop","tools":[]})"},
                {"anthropic_messages_to_openai_chat/stream_reasoning_text_tool.sse",
                 R"({"content":"The user wants the weather. Call the tool.Checking the weather.","finish_reason":"tool_calls",)"
                 R"("tools":[{"name":"get_weather","arguments":{"city":"Paris"}}]})"},
                {"anthropic_messages_to_openai_chat/stream_two_tools.sse",
                 R"({"content":"","finish_reason":"tool_calls","tools":[{"name":"Read","arguments":{"file_path":"a.go"}},)"
                 R"({"name":"Read","arguments":{"file_path":"b.go"}}]})"},
                {"anthropic_messages_to_openai_chat/stream_usage.sse", R"({"content":"Done.","finish_reason":"length","tools":[]})"},
                // The upstream's error event reaches the client as an error.
                {"anthropic_messages_to_openai_chat/stream_error.sse", R"({"error":"overloaded_error: Overloaded"})"},
                // Streamed Gemini calls reach a chat client as tool calls.
                {"gemini_to_openai_chat/stream_reasoning_text_tool.sse",
                 R"({"content":"Planning the call.Checking the weather.","finish_reason":"tool_calls","tools":[{"name":"get_weather","arguments":{"city":"Paris"}}]})"},
                {"gemini_to_openai_chat/stream_two_tools.sse",
                 R"({"content":"","finish_reason":"tool_calls","tools":[{"name":"read_file","arguments":{"path":"a.go"}},{"name":"read_file","arguments":{"path":"b.go"}}]})"},
                {"gemini_to_openai_chat/stream_usage.sse", R"({"content":"Done.","finish_reason":"length","tools":[]})"},
                {"anthropic_messages_to_openai_chat/response_tool_use.json",
                 R"({"content":"The Makefile has no <all> target; I will add one.","finish_reason":"tool_calls",)"
                 R"("tools":[{"name":"Edit","arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"}}]})"},
            });
}

TEST(AnthropicSdkIntegration, ReadsEveryAnthropicGolden) {
  check_all("anthropic_sdk_check.mjs", "POST /v1/messages",
            {
                {"anthropic_messages_to_anthropic_messages/stream_text_only.sse",
                 R"({"blocks":["text"],"content":"Hello, world & <friends>!","thinking":"","finish_reason":"end_turn","tools":[]})"},
                {"anthropic_messages_to_anthropic_messages/stream_reasoning_text_tool.sse",
                 R"({"blocks":["thinking","text","tool_use"],"content":"Checking the weather.","thinking":"The user wants the weather. Call the tool.",)"
                 R"("finish_reason":"tool_use","tools":[{"name":"get_weather","arguments":{"city":"Paris"}}]})"},
                {"anthropic_messages_to_anthropic_messages/stream_two_tools.sse",
                 R"({"blocks":["tool_use","tool_use"],"content":"","thinking":"","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"Read","arguments":{"file_path":"a.go"}},{"name":"Read","arguments":{"file_path":"b.go"}}]})"},
                {"anthropic_messages_to_anthropic_messages/stream_usage.sse",
                 R"({"blocks":["text"],"content":"Done.","thinking":"","finish_reason":"max_tokens","tools":[]})"},
                {"anthropic_messages_to_anthropic_messages/stream_error.sse",
                 R"x({"error":"overloaded_error: Overloaded (path: /v1/messages, type: overloaded_error)"})x"},
                {"anthropic_messages_to_anthropic_messages/response_tool_use.json",
                 R"({"blocks":["thinking","text","tool_use"],"content":"The Makefile has no <all> target; I will add one.",)"
                 R"("thinking":"The target is missing.","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"Edit","arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"}}]})"},
                {"openai_chat_to_anthropic_messages/stream_text_only.sse",
                 R"({"blocks":["text"],"content":"Hello, world & <friends>!","thinking":"","finish_reason":"end_turn","tools":[]})"},
                {"openai_chat_to_anthropic_messages/stream_text_then_tool.sse",
                 R"({"blocks":["text","tool_use"],"content":"Reading the file.","thinking":"","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
                // Chat reasoning, text and calls arrive as thinking 0, text 1, tool_use 2 and 3.
                {"openai_chat_to_anthropic_messages/stream_reasoning_two_tools.sse",
                 R"({"blocks":["thinking","text","tool_use","tool_use"],"content":"Reading both files.",)"
                 R"("thinking":"Two files to read. Start with both.","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"read_file","arguments":{"path":"a.go"}},{"name":"read_file","arguments":{"path":"b.go"}}]})"},
                {"openai_chat_to_anthropic_messages/stream_usage_last.sse",
                 R"({"blocks":["text"],"content":"Done.","thinking":"","finish_reason":"max_tokens","tools":[]})"},
                {"openai_chat_to_anthropic_messages/stream_error.sse",
                 R"({"blocks":["text"],"content":"Partial","thinking":"","finish_reason":"end_turn","tools":[]})"},
                {"gemini_to_anthropic_messages/stream_reasoning_text_tool.sse",
                 R"({"blocks":["text","tool_use"],"content":"Planning the call.Checking the weather.","thinking":"","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"get_weather","arguments":{"city":"Paris"}}]})"},
                {"gemini_to_anthropic_messages/stream_two_tools.sse",
                 R"({"blocks":["tool_use","tool_use"],"content":"","thinking":"","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"read_file","arguments":{"path":"a.go"}},{"name":"read_file","arguments":{"path":"b.go"}}]})"},
                {"gemini_to_anthropic_messages/response_tool_call.json",
                 R"({"blocks":["text","tool_use"],"content":"Let me read <main.go>.","thinking":"","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
                {"openai_chat_to_anthropic_messages/response_tool_call.json",
                 R"({"blocks":["text","tool_use"],"content":"Let me read <main.go>.","thinking":"","finish_reason":"tool_use",)"
                 R"("tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
            });
}

TEST(GeminiSdkIntegration, ReadsEveryGeminiGolden) {
  const char* paris = R"("tools":[{"name":"get_weather","arguments":{"city":"Paris"}}]})";
  const char* two = R"("tools":[{"name":"read_file","arguments":{"path":"a.go"}},{"name":"read_file","arguments":{"path":"b.go"}}]})";
  const std::string weather = std::string(R"({"content":"The user wants the weather. Call the tool.Checking the weather.","finish_reason":"STOP",)") + paris;
  check_all("gemini_sdk_check.mjs", "POST /v1beta/models/{rest...}",
            {
                {"gemini_to_gemini/stream_text_only.sse", R"({"content":"Hello, world & <friends>!","finish_reason":"STOP","tools":[]})"},
                {"gemini_to_gemini/stream_reasoning_text_tool.sse",
                 (std::string(R"({"content":"Planning the call.Checking the weather.","finish_reason":"STOP",)") + paris).c_str()},
                {"gemini_to_gemini/stream_two_tools.sse", (std::string(R"({"content":"","finish_reason":"STOP",)") + two).c_str()},
                {"gemini_to_gemini/stream_usage.sse", R"({"content":"Done.","finish_reason":"MAX_TOKENS","tools":[]})"},
                // A finish without content is dropped; the close still ends the answer.
                {"gemini_to_gemini/stream_error.sse", R"({"content":"Partial","finish_reason":"STOP","tools":[]})"},
                {"gemini_to_gemini/response_tool_call.json",
                 R"({"content":"Let me read <main.go>.","finish_reason":"STOP","tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
                {"anthropic_messages_to_gemini/stream_text_only.sse", R"({"content":"Hello, world & <friends>!","finish_reason":"STOP","tools":[]})"},
                {"anthropic_messages_to_gemini/stream_reasoning_text_tool.sse", weather.c_str()},
                {"anthropic_messages_to_gemini/stream_two_tools.sse",
                 R"({"content":"","finish_reason":"STOP","tools":[{"name":"Read","arguments":{"file_path":"a.go"}},{"name":"Read","arguments":{"file_path":"b.go"}}]})"},
                {"anthropic_messages_to_gemini/stream_usage.sse", R"({"content":"Done.","finish_reason":"MAX_TOKENS","tools":[]})"},
                {"anthropic_messages_to_gemini/stream_error.sse", R"({"content":"Partial","finish_reason":"STOP","tools":[]})"},
                {"anthropic_messages_to_gemini/response_tool_use.json",
                 R"({"content":"The Makefile has no <all> target; I will add one.","finish_reason":"STOP",)"
                 R"("tools":[{"name":"Edit","arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"}}]})"},
                {"openai_chat_to_gemini/stream_text_only.sse", R"({"content":"Hello, world & <friends>!","finish_reason":"STOP","tools":[]})"},
                {"openai_chat_to_gemini/stream_text_then_tool.sse",
                 R"({"content":"Reading the file.","finish_reason":"STOP","tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
                {"openai_chat_to_gemini/stream_reasoning_two_tools.sse",
                 (std::string(R"({"content":"Two files to read. Start with both.Reading both files.","finish_reason":"STOP",)") + two).c_str()},
                {"openai_chat_to_gemini/stream_usage_last.sse", R"({"content":"Done.","finish_reason":"MAX_TOKENS","tools":[]})"},
                {"openai_chat_to_gemini/stream_error.sse", R"({"content":"Partial","finish_reason":"STOP","tools":[]})"},
                {"openai_chat_to_gemini/response_tool_call.json",
                 R"({"content":"Let me read <main.go>.","finish_reason":"STOP","tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
            });
}

TEST(ResponsesSdkIntegration, ReadsEveryResponsesGolden) {
  const std::string two = R"("tools":[{"name":"read_file","arguments":{"path":"a.go"}},{"name":"read_file","arguments":{"path":"b.go"}}]})";
  const std::string paris = R"("tools":[{"name":"get_weather","arguments":{"city":"Paris"}}]})";
  const std::string main_go = R"("tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})";
  const std::string hello = R"({"content":"Hello, world & <friends>!","finish_reason":"completed","tools":[]})";
  const std::string done = R"({"content":"Done.","finish_reason":"incomplete","tools":[]})";
  const std::string read_main = R"({"content":"Let me read <main.go>.","finish_reason":"completed",)" + main_go;
  const std::string no_text_two = R"({"content":"","finish_reason":"completed",)" + two;
  const std::string r_weather = R"({"content":"Checking the weather.","finish_reason":"completed",)" + paris;
  const std::string a_weather = R"({"content":"The user wants the weather. Call the tool.Checking the weather.","finish_reason":"completed",)" + paris;
  const std::string g_weather = R"({"content":"Planning the call.Checking the weather.","finish_reason":"completed",)" + paris;
  const std::string c_two = R"({"content":"Two files to read. Start with both.Reading both files.","finish_reason":"completed",)" + two;
  const std::string c_tool = R"({"content":"Reading the file.","finish_reason":"completed",)" + main_go;
  const std::string makefile = R"({"content":"The Makefile has no <all> target; I will add one.","finish_reason":"completed",)"
                               R"("tools":[{"name":"Edit","arguments":{"file_path":"Makefile","new":"all: build\n\nbuild:","old":"build:"}}]})";
  const std::string a_two = R"({"content":"","finish_reason":"completed","tools":[{"name":"Read","arguments":{"file_path":"a.go"}},)"
                            R"({"name":"Read","arguments":{"file_path":"b.go"}}]})";
  check_all("responses_sdk_check.mjs", "POST /v1/responses",
            {
                {"openai_responses_to_openai_responses/stream_text_only.sse", hello.c_str()},
                {"openai_responses_to_openai_responses/stream_reasoning_text_tool.sse", r_weather.c_str()},
                {"openai_responses_to_openai_responses/stream_two_tools.sse", no_text_two.c_str()},
                {"openai_responses_to_openai_responses/stream_usage.sse", done.c_str()},
                {"openai_responses_to_openai_responses/stream_error.sse", R"({"error":"server_error: The server had an error"})"},
                {"openai_responses_to_openai_responses/response_tool_call.json", read_main.c_str()},
                {"openai_chat_to_openai_responses/stream_text_only.sse", hello.c_str()},
                {"openai_chat_to_openai_responses/stream_text_then_tool.sse", c_tool.c_str()},
                {"openai_chat_to_openai_responses/stream_reasoning_two_tools.sse", c_two.c_str()},
                {"openai_chat_to_openai_responses/stream_usage_last.sse", done.c_str()},
                {"openai_chat_to_openai_responses/stream_error.sse", R"({"content":"Partial","finish_reason":"failed","tools":[]})"},
                {"openai_chat_to_openai_responses/response_tool_call.json", read_main.c_str()},
                {"anthropic_messages_to_openai_responses/stream_text_only.sse", hello.c_str()},
                {"anthropic_messages_to_openai_responses/stream_reasoning_text_tool.sse", a_weather.c_str()},
                {"anthropic_messages_to_openai_responses/stream_two_tools.sse", a_two.c_str()},
                {"anthropic_messages_to_openai_responses/stream_usage.sse", done.c_str()},
                {"anthropic_messages_to_openai_responses/stream_error.sse", R"({"error":"overloaded_error: Overloaded"})"},
                {"anthropic_messages_to_openai_responses/response_tool_use.json", makefile.c_str()},
                {"gemini_to_openai_responses/stream_text_only.sse", hello.c_str()},
                {"gemini_to_openai_responses/stream_reasoning_text_tool.sse", g_weather.c_str()},
                {"gemini_to_openai_responses/stream_two_tools.sse", no_text_two.c_str()},
                {"gemini_to_openai_responses/stream_usage.sse", done.c_str()},
                {"gemini_to_openai_responses/response_tool_call.json", read_main.c_str()},
            });
}

}  // namespace
}  // namespace malvoss::testing::llmconv
