// A fake LLM provider speaking OpenAI chat completions, for every subsystem whose code or whose
// agent programs talk to a model. It runs on FakeHttpServer (127.0.0.1, free port):
//
//   FakeLlm llm;
//   llm.script({FakeTurn::tool_call("bash", R"({"command":"ls"})"), FakeTurn::say("done")});
//   ... point the provider's base URL at llm.base_url() ("http://127.0.0.1:PORT/v1") ...
//   auto reqs = llm.chat_requests();          // every POST /v1/chat/completions, in order
//   EXPECT_EQ(FakeLlm::model_of(reqs[0]), "fake-model");
//
// Routes: POST /v1/messages (Anthropic) and POST /v1beta/models/<model>:<action> (Gemini) answer
// the same turns in their own wire forms, streamed when the request asks for it.
// POST /v1/chat/completions answers one scripted turn per request, streamed as
// "chat.completion.chunk" events ending in "data: [DONE]" when the request asks for
// "stream": true, else one "chat.completion" object; GET /v1/models lists `models()`.
// Turns are used in order and the last one repeats; with no script every answer is "ok".
// `on_chat` replaces the script with a function of the request (for requests an agent program
// makes on its own, such as title generation). A turn can fail instead: an error status with a
// body (or the wire's own error body and headers), a stall (held until release() or the client
// leaves), a stream cut after its first part, or a stream that reports an error after it.
// A turn may also think first (reasoning, signed on the Anthropic wire), stop at the output
// limit or a filter, and report its own usage, each in the wire's own form.
//
// Strict (FakeLlmOptions::strict): the fake refuses, with the provider's documented 400 body,
// what the real providers refuse: a tool result naming no call of the turn before (or calls left
// unanswered by the turn after), an Anthropic thinking block without its signature, an image
// without data or an address. calls() tells, per request, what it refused and whether a user
// turn repeats the system prompt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_http.hpp"

namespace malvoss::testing {

struct FakeToolCall {
  std::string id;         // "call_<n>" when empty
  std::string name;
  std::string arguments;  // JSON text
};

// Token counts of a turn, in one meaning: input includes the cached tokens, output the reasoning
// ones. Each wire reports them its own way.
struct FakeUsage {
  int input = 10;
  int output = 5;
  int cached = 0;
  int reasoning = 0;
};

struct FakeTurn {
  enum class Mode { answer, error, stall, cut, hold, fail_mid };
  enum class Stop { natural, length, filter };
  std::string text;
  std::vector<FakeToolCall> tool_calls;
  std::string reasoning;  // thought ahead of the answer
  Stop stop = Stop::natural;
  FakeUsage usage;
  Mode mode = Mode::answer;
  int status = 200;           // for Mode::error
  std::string error_body;     // for Mode::error; "" gives the wire's own body for error_message
  std::string error_message;  // for Mode::error and Mode::fail_mid
  std::vector<std::pair<std::string, std::string>> error_headers;
  std::size_t pieces = 0;  // a streamed text's deltas (chat and Anthropic); 0: two halves

  static FakeTurn say(std::string text);
  // `text` streamed as `pieces` deltas of about equal size, each of whole characters.
  static FakeTurn say_in_pieces(std::string text, std::size_t pieces);
  static FakeTurn think(std::string reasoning, std::string text);
  static FakeTurn tool_call(std::string name, std::string arguments, std::string id = "");
  static FakeTurn error(int status, std::string body);
  // The wire's documented error body carrying `message`, with `headers` (a "retry-after").
  static FakeTurn fail(int status, std::string message, std::vector<std::pair<std::string, std::string>> headers = {});
  // Streams the first part of `text`, then the wire's own error event carrying `message`.
  // Not streamed: a 500 with the wire's error body.
  static FakeTurn fail_mid(std::string text, std::string message);
  static FakeTurn stall();
  // Streams the first part of `text`, then drops the connection.
  static FakeTurn cut(std::string text);
  // Streams the first part of `text`, holds until release(), then sends the rest.
  static FakeTurn hold(std::string text);
};

struct FakeLlmOptions {
  bool strict = false;
  std::string listen = "127.0.0.1:0";  // as FakeHttpServer's
};

class FakeLlm {
 public:
  enum class Wire { chat, anthropic, gemini };

  // One model request as the fake read it.
  struct Call {
    struct Image {
      std::string mime, data, url;
    };
    struct Result {
      std::string id;  // the call it answers: its id, or its function's name on the Gemini wire
      std::string text;
      bool error = false;
    };
    RecordedRequest request;
    Wire wire = Wire::chat;
    std::chrono::steady_clock::time_point at;
    std::string refused;  // strict: the message of the 400 answered; "" when accepted
    std::string system;
    bool system_as_user = false;  // a user turn repeats the system prompt
    std::vector<Image> images;
    std::vector<Result> results;
    int thinking = 0;  // reasoning blocks sent back as history
  };

  explicit FakeLlm(FakeLlmOptions options = {});
  ~FakeLlm();
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  // "http://127.0.0.1:PORT/v1"
  std::string base_url() const;
  // "http://127.0.0.1:PORT": Anthropic clients add "/v1/messages", Gemini ones
  // "/v1beta/models/<model>:generateContent" (":streamGenerateContent?alt=sse" to stream).
  std::string root_url() const;
  FakeHttpServer& http() noexcept { return *http_; }

  void script(std::vector<FakeTurn> turns);
  void on_chat(std::function<FakeTurn(const RecordedRequest&)> fn);
  void set_models(std::vector<std::string> ids);

  // Every chat request received, in order.
  std::vector<RecordedRequest> chat_requests() const;
  // Every model request of any wire (chat, Anthropic messages, Gemini), in order.
  std::vector<RecordedRequest> llm_requests() const;
  // The same, as read: what was refused, flagged and carried.
  std::vector<Call> calls() const;
  // Waits until `n` chat requests arrived; false after `timeout`.
  bool wait_for_chats(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until `n` requests are held by a stall (recorded is not enough: release() only lets go
  // of requests already held); false after `timeout`.
  bool wait_for_stalled(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return http_->wait_for_stalled(n, timeout);
  }
  void release() { http_->release(); }

  // The request's "model", "" when absent or unreadable.
  static std::string model_of(const RecordedRequest& r);
  // The last user message's text content of a request, "" when none.
  static std::string last_user_text(const RecordedRequest& r);
  // True when the request carries a tool result message for `call_id`.
  static bool has_tool_result(const RecordedRequest& r, const std::string& call_id);

  // The wire forms, for tests that build replies themselves.
  static FakeReply completion(const FakeTurn& turn, const std::string& model);
  static FakeReply stream(const FakeTurn& turn, const std::string& model);
  static FakeReply anthropic_message(const FakeTurn& turn, const std::string& model);
  static FakeReply anthropic_stream(const FakeTurn& turn, const std::string& model);
  static FakeReply gemini_content(const FakeTurn& turn, const std::string& model);
  static FakeReply gemini_stream(const FakeTurn& turn, const std::string& model);

 private:
  FakeReply answer(const RecordedRequest& r, Wire wire = Wire::chat);

  FakeLlmOptions options_;
  std::unique_ptr<FakeHttpServer> http_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<FakeTurn> turns_;
  std::size_t next_ = 0;
  std::function<FakeTurn(const RecordedRequest&)> fn_;
  std::vector<std::string> models_{"fake-model"};
  int call_seq_ = 0;
};

}  // namespace malvoss::testing
