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
  auto child = ChildProcess::spawn({.argv = {"node", (kScripts / script).string(), mode, fake.url() + "/v1"},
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

struct ChatCase {
  const char* golden;
  const char* want;  // what the SDK reads: the source's text, tool names, arguments, finish reason
};

TEST(ChatSdkIntegration, ReadsEveryChatGolden) {
  const ChatCase cases[] = {
      {"stream_text_only.sse", R"({"content":"Hello, world & <friends>!","finish_reason":"stop","tools":[]})"},
      {"stream_text_then_tool.sse",
       R"({"content":"Reading the file.","finish_reason":"tool_calls","tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
      // Reasoning reaches a chat client as content, ahead of the text.
      {"stream_reasoning_two_tools.sse",
       R"({"content":"Two files to read. Start with both.Reading both files.","finish_reason":"tool_calls",)"
       R"("tools":[{"name":"read_file","arguments":{"path":"a.go"}},{"name":"read_file","arguments":{"path":"b.go"}}]})"},
      {"stream_usage_last.sse", R"({"content":"Done.","finish_reason":"length","tools":[]})"},
      {"stream_error.sse", R"({"content":"Partial","finish_reason":"error","tools":[]})"},
      {"response_tool_call.json",
       R"({"content":"Let me read <main.go>.","finish_reason":"tool_calls","tools":[{"name":"read_file","arguments":{"path":"main.go"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string body = read(kGoldens / "openai_chat_to_openai_chat" / c.golden);
    const bool stream = std::string_view(c.golden).ends_with(".sse");
    FakeHttpServer fake;
    fake.on("POST /v1/chat/completions",
            stream ? FakeReply::sse(frames(body)).with_header("Content-Type", "text/event-stream")
                   : FakeReply::json(200, body));
    EXPECT_EQ(canonical(run_script("chat_sdk_check.mjs", stream ? "stream" : "create", fake)), canonical(c.want));
    ASSERT_EQ(fake.request_count(), 1u);
  }
}

}  // namespace
}  // namespace malvoss::testing::llmconv
