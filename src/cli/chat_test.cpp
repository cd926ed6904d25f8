// The chat's event-stream reader over fixed bodies, and its turn loop against a FakeHttpServer
// that serves the message post and the event stream.
#include "cli/chat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/http_client.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::cli {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::RecordedRequest;
using platform::Context;

// Hands out `text` a few bytes at a time (so lines span reads), then `error` or the end.
platform::ReadFn reader(std::string text, std::optional<std::string> error = std::nullopt) {
  // Held through a shared pointer so that copies of the returned function continue from one common
  // position instead of each starting over.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return [state, error](std::span<char> buf) -> platform::Result<std::size_t> {
    auto& [s, pos] = *state;
    // The end is sticky: further calls repeat the same error or the same zero.
    if (pos == s.size()) {
      if (error) return platform::fail(*error);
      return std::size_t{0};
    }
    // Seven bytes a read cuts through field names and values: `event: message.delta` with its
    // newline is 21 bytes and takes three reads.
    const std::size_t n = std::min({buf.size(), s.size() - pos, std::size_t{7}});
    std::memcpy(buf.data(), s.data() + pos, n);
    pos += n;
    return n;
  };
}

// Closes a turn. Its data is not printed, so in the expected outputs it shows up at most as the
// newline that ends an open line.
constexpr const char* kDone = "event: run.completed\ndata: {}\n\n";

// Runs each body through `parse_sse` and compares the printed text and the resulting status, which
// covers line splitting, event assembly and printing together.
TEST(ChatSse, EventsAsPrinted) {
  struct Case {
    const char* name;
    std::string body;
    std::string out;
    // The failure the reader reports after the whole body has been handed out; unset means a
    // normal end.
    std::optional<std::string> read_error{};
    std::string error{};  // prefix; "" for none
  };
  // Starts with a brace, not a quote, so the reader skips JSON decoding and prints it verbatim.
  const std::string tool = R"({"tool_call_id":"c1","name":"bash"})";
  // The two long-line cases sit on either side of the limit. `data:` is 5 bytes, so 65,530 letters
  // plus the newline make exactly 65,536 and fit; one more letter makes 65,537 and fails. In the
  // failing cases the expected output is a bare `a`, because text already streamed stays printed
  // and gets no closing newline.
  const std::vector<Case> cases = {
      {"deltas on one line, then the run's end closes it and nothing after is read",
       std::string("event: message.delta\ndata: Hello\n\nevent: message.delta\ndata: \" world\"\n\n") + kDone +
           "event: message.delta\ndata: late\n\n",
       "Hello world\n"},
      {"two data lines keep the second", "event: message.delta\ndata: first\ndata: second\n\n" + std::string(kDone),
       "second\n"},
      {"a JSON string literal is decoded, an object printed as it came",
       "event: message.completed\ndata: \"a\\tb \\\"q\\\" \\u4e2d\"\n\nevent: todo.snapshot\ndata:  " + tool + " \n\n",
       "a\tb \"q\" 中\n[todo] " + tool + "\n"},
      {"a tool call starts a fresh line; results, failures and todo updates too",
       "event: message.delta\ndata: Let me look\n\nevent: tool_call.started\ndata: " + tool +
           "\n\nevent: tool_call.result\ndata: ok\n\nevent: tool_call.failed\ndata: no\n\n"
           "event: todo.updated\ndata: t\n\nevent: message.delta\ndata: x\n\nevent: tool_call.completed\ndata: y\n\n" +
           kDone,
       "Let me look\n[tool_call] " + tool + "\n[tool_call/ok] ok\n[tool_call/err] no\n[todo/updated] t\nx\n"
                                              "[tool_call/ok] y\n"},
      {"cancelled after a delta starts on a fresh line",
       "event: message.delta\ndata: par\n\nevent: run.cancelled\ndata: {}\n\nevent: message.delta\ndata: z\n\n",
       "par\n[run/cancelled]\n"},
      {"failed", "event: run.failed\ndata: {\"error\":\"boom\"}\n\n", "[run/failed] {\"error\":\"boom\"}\n"},
      {"reasoning in the dim escapes keeps the line open",
       "event: reasoning.delta\ndata: think\n\nevent: message.delta\ndata: said\n\n" + std::string(kDone),
       "\33[2mthink\33[0msaid\n"},
      {"CRLF lines, comments, ids, run.started, errors and unknown types print nothing",
       ": keep-alive\r\nid: 4\r\nretry: 10\r\n\r\nevent: run.started\r\ndata: {}\r\n\r\nevent: error\r\ndata: bad\r\n\r\n"
       "event: other\r\ndata: x\r\n\r\ndata: no type\r\n\r\nevent: message.delta\r\ndata: hi\r\n\r\n",
       "hi\n"},
      {"an event left unclosed at the end is dropped",
       "event: message.delta\ndata: a\n\nevent: message.delta\ndata: b\n", "a\n"},
      {"the end of the stream without a run event ends the turn", "", ""},
      {"a line of 64 KiB with its line end fits",
       "event: message.delta\ndata:" + std::string(kChatMaxLine - 6, 'x') + "\n\n",
       std::string(kChatMaxLine - 6, 'x') + "\n"},
      {"a longer line ends the turn with a scan error",
       "event: message.delta\ndata: a\n\nevent: message.delta\ndata:" + std::string(kChatMaxLine - 5, 'x') + "\n\n",
       "a", std::nullopt, "SSE scan error: bufio.Scanner: token too long"},
      {"a read failure is a scan error", "event: message.delta\ndata: a\n\n", "a",
       "context deadline exceeded", "SSE scan error: context deadline exceeded"},
      {"a closed connection ends the turn", "event: message.delta\ndata: a\n\n", "a",
       "read tcp 127.0.0.1:1: use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto st = parse_sse(reader(c.body, c.read_error), out);
    // Compared before the status, as a failing case also has output that must match.
    EXPECT_EQ(out.str(), c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // A fatal check, because reading the error below needs a failed status. It leaves the whole
      // test, so the cases after it don't run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// A server for the chat: the post answers the same project, task and session every time,
// each stream sends `frames`.
struct ChatServer {
  // Declared before `ep`, whose address is built from this server's port in the constructor.
  FakeHttpServer fake;
  Endpoint ep;

  explicit ChatServer(std::vector<std::string> frames, std::string token = "tok") {
    fake.on("POST /v1/CreateInitialMessage",
            FakeReply::json(200, R"({"code":0,"data":{"project_id":"prj_1","task_id":"tsk_1","session_id":"ses_1",)"
                                 R"("message_id":"m","assistant_id":"da_1"}})"));
    // The frames are served again for every stream request, so a chat of several turns gets the
    // same answer each time.
    fake.on("POST /v1/SessionEvents", FakeReply::sse(std::move(frames)));
    ep = Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port()), .auth_token = std::move(token)};
  }
  // Bodies of the message posts in the order they were recorded; the stream requests in between
  // are left out.
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (r.path == "/v1/CreateInitialMessage") out.push_back(r.body);
    return out;
  }
};

// The second delta is a quoted literal so that its leading space survives trimming; together they
// print `Hi there`.
const std::vector<std::string> kAnswer = {"event: message.delta\ndata: Hi\n\n", "event: message.delta\ndata: \" there\"\n\n",
                                          "event: run.completed\ndata: {}\n\n"};

TEST(ChatLoop, TurnsKeepTheFirstReplysProjectAndTask) {
  ChatServer s(kAnswer);
  std::ostringstream out;
  // Walks through the input rules in one run. The blank line just prompts again, `second` is
  // trimmed and posted, `/EXIT` is posted because commands are case-sensitive, and ` /exit ` is
  // trimmed and leaves the chat, so `never` is not posted. The first message is passed without
  // trimming.
  auto st = chat(Context::background(), s.ep, " hi ", ChatIO{reader("   \n second \n/EXIT\n /exit \nnever\n"), out});
  ASSERT_TRUE(st) << st.error().message();
  // The first message before any prompt; typed lines trimmed; spaces only prompt again.
  EXPECT_EQ(out.str(), "\nHi there\n\n> \n> \nHi there\n\n> \nHi there\n\n> ");
  // The first post carries no ids, since none are known yet. The later ones repeat those taken
  // from the first reply.
  EXPECT_EQ(s.posts(), (std::vector<std::string>{
                           R"({"content":" hi "})",
                           R"({"content":"second","project_id":"prj_1","task_id":"tsk_1"})",
                           R"({"content":"/EXIT","project_id":"prj_1","task_id":"tsk_1"})",
                       }));
  const auto reqs = s.fake.requests();
  // Three turns, each a post followed by its stream request, so index 1 is the first turn's
  // stream.
  ASSERT_EQ(reqs.size(), 6u);
  const auto& ev = reqs[1];
  EXPECT_EQ(ev.path, "/v1/SessionEvents");
  EXPECT_EQ(ev.body, R"({"session_id":"ses_1"})");
  EXPECT_EQ(ev.header("Content-Type"), "application/json");
  EXPECT_EQ(ev.header("Accept"), "text/event-stream");
  EXPECT_EQ(ev.header("Cache-Control"), "no-cache");
  EXPECT_EQ(ev.header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
}

TEST(ChatLoop, EndOfInputAndNoToken) {
  ChatServer s(kAnswer, "");
  std::ostringstream out;
  // With an empty first message the chat goes straight to the prompt. `one` has no line end but
  // still counts as a typed line.
  ASSERT_TRUE(chat(Context::background(), s.ep, "", ChatIO{reader("one"), out}));
  // The last newline is the one written at end of input, after the second prompt.
  EXPECT_EQ(out.str(), "\n> \nHi there\n\n> \n");
  // An empty token must leave the header out entirely, on the post and on the stream request
  // alike.
  for (const auto& r : s.fake.requests())
    for (const auto& [k, v] : r.headers) EXPECT_NE(k, "Authorization");
}

// Each block starts its own server or none, so request counts and outputs don't mix between the
// failures.
TEST(ChatLoop, Failures) {
  // A failed first message ends the chat before any input is read.
  {
    FakeHttpServer fake;
    fake.on("POST /v1/CreateInitialMessage", FakeReply::json(503, R"({"code":50001,"message":"run dispatch unavailable"})"));
    std::ostringstream out;
    auto st = chat(Context::background(), Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())}, "hi",
                   ChatIO{reader("more\n"), out});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              R"(initial message failed: unexpected status 503: {"code":50001,"message":"run dispatch unavailable"})");
    // Not even the blank line before an answer appears, because it is written after a successful
    // post.
    EXPECT_EQ(out.str(), "");
    // One request shows that no stream was opened and that the waiting input `more` was not sent.
    EXPECT_EQ(fake.request_count(), 1u);
  }
  // A reply without data fails like a list call; a failed later turn returns to the prompt.
  {
    FakeHttpServer fake;
    fake.on("POST /v1/CreateInitialMessage", FakeReply::json(200, R"({"code":0})"));
    std::ostringstream out;
    auto ep = Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())};
    // Status 200 with code 0 but no data: the post goes through, and it is decoding the reply that
    // fails.
    auto st = chat(Context::background(), ep, "hi", ChatIO{reader(""), out});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("initial message failed: decode data: ")) << st.error().message();
    // The same failure on typed lines is logged instead of returned, so the chat reads on to the
    // end of input and succeeds.
    ASSERT_TRUE(chat(Context::background(), ep, "", ChatIO{reader("a\nb\n"), out}));
    // One post from the first chat and two from the second. None of them led to a stream request,
    // as no session was obtained.
    EXPECT_EQ(fake.request_count(), 3u);
  }
  // The stream's own failures.
  {
    FakeHttpServer fake;
    fake.on("POST /v1/CreateInitialMessage",
            FakeReply::json(200, R"({"code":0,"data":{"project_id":"p","task_id":"t","session_id":"s"}})"));
    // The post succeeds and the stream is refused, so the error must carry the stream's status and
    // body, wrapped as a first-message failure.
    fake.on("POST /v1/SessionEvents", FakeReply::json(403, R"({"code":40301,"message":"forbidden"})"));
    auto ep = Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())};
    std::ostringstream out;
    auto st = chat(Context::background(), ep, "hi", ChatIO{reader(""), out});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              R"(initial message failed: SSE unexpected status 403: {"code":40301,"message":"forbidden"})");

  }
  // A stream that outlives the turn's limit.
  {
    FakeHttpServer fake;
    fake.on("POST /v1/CreateInitialMessage",
            FakeReply::json(200, R"({"code":0,"data":{"project_id":"p","task_id":"t","session_id":"s"}})"));
    // One delta is delivered, then the stream stalls, so the 300 ms limit below is what ends the
    // turn.
    fake.on("POST /v1/SessionEvents",
            FakeReply::sse({"event: message.delta\ndata: slow\n\n"}).with_fault(malvoss::testing::Fault::stall_stream));
    std::ostringstream slow;
    auto st = chat(Context::background(), Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port())}, "hi",
                   ChatIO{reader(""), slow}, ChatOptions{.stream_timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("initial message failed: SSE scan error: ")) << st.error().message();
    // Either kind of timeout is accepted. The check also shows that the error's kind survives both
    // wrappings, the scan error and the failed first message.
    EXPECT_TRUE(st.error().is(platform::http::ErrTimeout) || st.error().is(platform::ErrDeadlineExceeded))
        << st.error().message();
    // The blank line and the delta were printed before the limit struck; the error path adds no
    // newline after `slow`.
    EXPECT_EQ(slow.str(), "\nslow");
  }
  // Nothing listens.
  {
    std::ostringstream out;
    // Called directly, without `chat`, so the error has no first-message prefix. No response head
    // arrives, so the status stays 0 and the failure reads as a connect error, not a scan error.
    auto st = stream_session_events(Context::background(), Endpoint{.server_addr = "127.0.0.1:1"}, "s", out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("connect SSE: Post \"http://127.0.0.1:1/v1/SessionEvents\": "))
        << st.error().message();
  }
}

}  // namespace
}  // namespace malvoss::cli
