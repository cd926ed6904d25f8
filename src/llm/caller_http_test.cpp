/*
 * Runs CallerHTTP against a scripted local HTTP server and compares three views of a call: the
 * request the server received, the chunks the sink was given and the CallRecord left in an
 * in-memory recorder. A route given a list of replies hands them out one per request in list
 * order, so the order of calls inside a test is part of its setup. The fixture builds a new
 * server, recorder and caller for each test, while loops inside a test reset what they count
 * themselves. Endpoint building, usage reading, stream body editing and output accumulation are
 * also tested directly, without a server.
 */
#include "llm/caller_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include "testing/fake_http.hpp"

namespace malvoss::llm {
namespace {

using platform::Context;
using testing::Fault;
using testing::FakeHttpServer;
using testing::FakeReply;

// Keeps a copy of each record in the order the calls finished. Code that touches `records`
// directly bypasses the mutex, so it belongs between calls, when none is in progress.
class MemRecorder final : public Recorder {
 public:
  Result<CallPage> list_calls(const Context&, std::uint64_t, std::int64_t, std::int64_t,
                              const ListCallsFilter&) override {
    return CallPage{};
  }
  Status record_call(const Context&, const CallRecord& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
    return {};
  }
  Status shutdown(const Context&) override { return {}; }
  // Returns a copy, so a test can go on reading it while later calls append or the list is
  // cleared.
  std::vector<CallRecord> all() {
    std::lock_guard lk(mu);
    return records;
  }
  std::mutex mu;
  std::vector<CallRecord> records;
};

// A sink that does not announce that it reads payloads, so the relay gives it event text through
// emit_raw_chunk. It can fail in two separate places: on a chosen chunk, or when written chunks
// are flushed.
class Collect final : public RawChunkSink {
 public:
  Status emit_raw_chunk(const Context&, std::string_view chunk) override {
    // Stored before the failure check below, so the refused chunk is counted too: with fail_at = 3
    // the sink ends up holding three chunks.
    chunks.emplace_back(chunk);
    if (fail_at != 0 && chunks.size() == fail_at) return platform::fail("client gone");
    return {};
  }
  Status flush(const Context&) override {
    if (fail_flush) return platform::fail("client gone");
    return {};
  }
  std::vector<std::string> chunks;
  // Counted from 1; 0 means no chunk is refused.
  std::size_t fail_at = 0;
  bool fail_flush = false;
};

struct CallerFixture : ::testing::Test {
  FakeHttpServer up;
  // Must stay above `caller`: members are initialized in declaration order, and the caller's
  // initializer copies this pointer. The test and the caller then share one recorder.
  std::shared_ptr<MemRecorder> rec = std::make_shared<MemRecorder>();
  // Bodies, and so stream lines, up to 2 MiB here.
  CallerHTTP caller{platform::http::Client{}, rec, CallerHTTPOptions{.max_body = 2 * 1024 * 1024}};

  // A config aimed at the fake server. The id 9 is what the records must show as model_id.
  ModelConfig model(std::string provider, std::string name = "m1") {
    ModelConfig c;
    c.id = 9;
    c.provider = std::move(provider);
    c.model_name = std::move(name);
    // The two extra slashes make each call through this config depend on trailing slashes being
    // removed; with "/v1" then added, requests arrive under "/v1/..." and the routes below are
    // written that way.
    c.base_url = up.url() + "//";
    c.base_url_has_v1 = true;
    c.api_key = "sk-1";
    return c;
  }
};

// Builds one chat stream payload with a single choice. `delta` is pasted in as raw JSON and must
// itself be valid, while `finish` is quoted: ("{}", "stop") gives "delta":{} and
// "finish_reason":"stop". An empty `finish` becomes null, which is no end signal.
std::string chat_chunk(std::string_view delta, std::string_view finish = "") {
  std::string fin = finish.empty() ? "null" : "\"" + std::string(finish) + "\"";
  return R"({"choices":[{"index":0,"delta":)" + std::string(delta) + R"(,"finish_reason":)" + fin + "}]}";
}

TEST(EndpointURL, TrailingSlashesGoBeforeV1) {
  EXPECT_EQ(build_llm_endpoint_url("http://h//", true), "http://h/v1");
  EXPECT_EQ(build_llm_endpoint_url("http://h", false), "http://h");
}

TEST_F(CallerFixture, ProviderChoosesPathAndCredentialHeaders) {
  // The route takes whatever path is posted, so a wrong path shows up in the comparison below and
  // not as an unmatched request.
  up.on("POST /{p...}", FakeReply::json(200, R"({"ok":true})"));
  struct Row {
    std::string provider, path, header, value;
  };
  // A row checks one header, hence two rows for Anthropic. The leading space in " anthropic" is
  // not trimmed, and "claude" is not a provider name, so both fall back to the chat path with a
  // bearer token. Gemini's path keeps the base's "/v1" in front of its own "/v1beta".
  std::vector<Row> rows = {
      {"ANTHROPIC", "/v1/messages", "x-api-key", "sk-1"},
      {"Anthropic", "/v1/messages", "anthropic-version", "2023-06-01"},
      {" anthropic", "/v1/chat/completions", "Authorization", "Bearer sk-1"},
      {"claude", "/v1/chat/completions", "Authorization", "Bearer sk-1"},
      {"gemini", "/v1/v1beta/models/m1:generateContent", "x-goog-api-key", "sk-1"},
  };
  for (const auto& r : rows) {
    // Without this the size check below would also count the requests of earlier rows.
    up.clear_requests();
    auto out = caller.call_raw(Context::background(), 1, model(r.provider), R"({"model":"m1"})");
    ASSERT_TRUE(out.ok()) << r.provider;
    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, r.path) << r.provider;
    EXPECT_EQ(reqs[0].header(r.header), r.value) << r.provider;
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
}

TEST_F(CallerFixture, StatusBoundaryAndUsageInRecord) {
  // 399 is the last status taken as success and 400 the first taken as failure. Four calls follow
  // but only three replies are listed: the streamed call expects the last one, 429 with its
  // retry-after, a second time.
  up.on("POST /v1/chat/completions",
        {FakeReply::json(399, R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,)"
                              R"("prompt_tokens_details":{"cached_tokens":2}}})"),
         FakeReply::json(400, "bad thing"),
         FakeReply::json(429, "slow down").with_header("retry-after", "7")});
  // Each setter returns a new context, so the second must build on the first or the project id
  // would be lost before it reaches the record.
  auto ctx = with_ctx_uint(Context::background(), kCtxProjectID, 17);
  ctx = with_ctx_string(ctx, kCtxClientIP, "10.1.1.1");
  auto ok = caller.call_raw(ctx, 5, model("openai"), "{}");
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok.result->usage);
  // Input 3, output 4 and total 7 as reported. The 2 cached tokens, in fifth place, are already
  // part of the 3 and are not added again.
  EXPECT_EQ(*ok.result->usage, (Usage{3, 4, 7, 3, 2, 0}));

  auto bad = caller.call_raw(ctx, 5, model("openai"), "{}");
  ASSERT_FALSE(bad.ok());
  // A refused call sets both members: the error carries the status and message, the result keeps
  // the upstream's body unchanged.
  ASSERT_TRUE(bad.result);
  EXPECT_EQ(bad.result->raw_response_body, "bad thing");
  ASSERT_NE(bad.error->as<UpstreamError>(), nullptr);
  EXPECT_EQ(bad.error->as<UpstreamError>()->status_code, 400);
  EXPECT_EQ(bad.error->message(), "upstream returned status 400: bad thing");
  // The wait the upstream asks for goes to the caller's own client, whole or streamed.
  auto slow = caller.call_raw(ctx, 5, model("openai"), "{}");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error->as<UpstreamError>()->retry_after, "7");
  Collect sink;
  auto slow_stream = caller.stream_raw(ctx, 5, model("openai"), "{}", &sink);
  ASSERT_FALSE(slow_stream.ok());
  EXPECT_EQ(slow_stream.error->as<UpstreamError>()->retry_after, "7");
  // An error status is reported through the outcome alone; its body is not relayed as stream
  // chunks.
  EXPECT_TRUE(sink.chunks.empty());
  // Drops the records of the two 429 calls, leaving those of the 399 and 400 calls for the checks
  // below.
  rec->records.resize(2);

  auto recs = rec->all();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].success);
  EXPECT_EQ(recs[0].status_code, 399);
  EXPECT_EQ(recs[0].org_id, 5u);
  EXPECT_EQ(recs[0].model_id, 9u);
  EXPECT_EQ(recs[0].entry_protocol, "openai_chat");
  EXPECT_EQ(recs[0].caller_type, "http_proxy");
  EXPECT_EQ(recs[0].project_id, 17u);
  EXPECT_EQ(recs[0].client_ip, "10.1.1.1");
  EXPECT_EQ(recs[0].total_tokens, 7);
  EXPECT_FALSE(recs[1].success);
  EXPECT_EQ(recs[1].status_code, 400);
  // The record keeps the bare upstream body as output and the composed text, with the status, as
  // message.
  EXPECT_EQ(recs[1].output, "bad thing");
  EXPECT_EQ(recs[1].message, "upstream returned status 400: bad thing");
}

TEST(Usage, ReadPerProtocol) {
  struct Row {
    std::string protocol, body;
    std::optional<Usage> want;
  };
  // A null usage counts as none, but a usage object with no known member gives zeros: chat does
  // not read "input_tokens". Anthropic's input is 5 + 1 + 3 = 9, and its total 9 + 2 = 11 is
  // computed because the payload has none. Gemini's output is 6 + 5 = 11 with the thinking tokens,
  // which agrees with its total of 15 = 4 + 11.
  std::vector<Row> rows = {
      {"openai_chat", R"({"usage":null})", std::nullopt},
      {"openai_chat", R"({"usage":{"input_tokens":5}})", Usage{}},
      // One meaning on every wire: input with the cached tokens, output with the reasoning ones.
      {"anthropic_messages", R"({"usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":1,"cache_creation_input_tokens":3}})",
       Usage{9, 2, 11, 9, 1, 0}},
      {"anthropic_messages", R"({"type":"message_start","message":{"usage":{"input_tokens":5}}})",
       Usage{5, 0, 5, 5, 0, 0}},
      {"gemini", R"({"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"totalTokenCount":10}})",
       Usage{4, 6, 10, 4, 0, 0}},
      {"gemini", R"({"usageMetadata":{"promptTokenCount":4,"cachedContentTokenCount":3,"candidatesTokenCount":6,"thoughtsTokenCount":5,"totalTokenCount":15}})",
       Usage{4, 11, 15, 4, 3, 0}},
      {"gemini", "not json", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(extract_usage(r.protocol, r.body), r.want) << r.body;
}

TEST(StreamBodyField, StreamAndIncludeUsage) {
  auto chat = ensure_stream_field("openai_chat", R"({"stream":false,"model":"m"})");
  ASSERT_TRUE(chat);
  // The client's false is overwritten in place and new members go to the end. The comparison is on
  // text, so member order matters here.
  EXPECT_EQ(chat->body, R"({"stream":true,"model":"m","stream_options":{"include_usage":true}})");
  EXPECT_TRUE(chat->added_usage);
  auto kept = ensure_stream_field("openai_chat", R"({"stream_options":{"include_usage":false}})");
  // The client set include_usage itself, even if to false, so its choice stands and nothing counts
  // as added.
  EXPECT_FALSE(kept->added_usage);
  EXPECT_EQ(kept->body, R"({"stream_options":{"include_usage":false},"stream":true})");
  auto gem = ensure_stream_field("gemini", R"({"contents":[]})");
  EXPECT_EQ(gem->body, R"({"contents":[]})");
  // "[1]" is valid JSON but not an object, so there is nowhere to put the field and the body is
  // refused.
  auto arr = ensure_stream_field("anthropic_messages", "[1]");
  ASSERT_FALSE(arr);
  EXPECT_TRUE(arr.error().message().starts_with("parse body: ")) << arr.error().message();
}

TEST_F(CallerFixture, StreamFramingTable) {
  // The first reply cuts this payload after 10 characters, just behind the key "choices". The
  // expected chunk has the two halves joined directly, with no newline between them.
  auto a = chat_chunk(R"({"content":"He"})");
  auto b = chat_chunk(R"({"content":"llo"})", "stop");
  up.on("POST /v1/chat/completions",
        {
            // Two data lines of one event become one chunk; [DONE] is always 14 bytes + "\n\n".
            FakeReply::sse({"data: " + a.substr(0, 10) + "\ndata: " + a.substr(10) + "\n\n",
                            "data: " + b + "\n\n", "data: [DONE]\n\n"}),
            // The last event has no closing empty line.
            FakeReply::sse({"data: " + a + "\n\n", "data: " + b}),
        });
  Collect sink;
  auto out = caller.stream_raw(Context::background(), 1, model("openai"), R"({"model":"m1"})", &sink);
  ASSERT_TRUE(out.ok()) << (out.error ? out.error->message() : "");
  ASSERT_EQ(sink.chunks.size(), 3u);
  EXPECT_EQ(sink.chunks[0], "data: " + a + "\n\n");
  EXPECT_EQ(sink.chunks[2], "data: [DONE]\n\n");
  // 6 bytes of "data: ", 6 of "[DONE]" and 2 newlines.
  EXPECT_EQ(sink.chunks[2].size(), 14u);
  EXPECT_EQ(out.result->record->output, "Hello");

  Collect sink2;
  auto out2 = caller.stream_raw(Context::background(), 1, model("openai"), "{}", &sink2);
  // This stream has no [DONE]; the "stop" in its last payload is enough to end it properly. The
  // missing empty line is supplied in the relayed chunk.
  ASSERT_TRUE(out2.ok());
  ASSERT_EQ(sink2.chunks.size(), 2u);
  EXPECT_EQ(sink2.chunks[1], "data: " + b + "\n\n");
}

TEST_F(CallerFixture, StreamKeepsEventNamesAndHidesAddedUsageChunk) {
  up.on("POST /v1/messages",
        FakeReply::sse({"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
                        "{\"input_tokens\":5}}}\n\n",
                        "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":3}}\n\n",
                        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  up.on("POST /v1/chat/completions",
        FakeReply::sse({"data: " + chat_chunk(R"({"content":"x"})", "stop") + "\n\n",
                        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1,"
                        "\"total_tokens\":3}}\n\n",
                        "data: [DONE]\n\n"}));
  Collect sink;
  auto out = caller.stream_raw(Context::background(), 1, model("anthropic"), "{}", &sink);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(sink.chunks.size(), 3u);
  EXPECT_TRUE(sink.chunks[0].starts_with("event: message_start\ndata: {")) << sink.chunks[0];
  // Usage is gathered across events: input 5 comes from message_start, output 3 from
  // message_delta, and the total 8 is their sum.
  EXPECT_EQ(*out.result->usage, (Usage{5, 3, 8, 5, 0, 0}));
  // Only "stream" was added; "stream_options" is for chat upstreams.
  EXPECT_EQ(up.requests()[0].body, R"({"stream":true})");

  Collect chat;
  auto c = caller.stream_raw(Context::background(), 1, model("openai"), "{}", &chat);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(chat.chunks.size(), 2u);  // the usage chunk the client never asked for stays here
  // The hidden chunk is still read for accounting, so the record has its total of 3.
  EXPECT_EQ(c.result->record->total_tokens, 3);
}

TEST_F(CallerFixture, GeminiStreamsOnItsOwnAction) {
  // A Gemini event holds a whole call, on one line, whatever its size.
  const std::string args(1536 * 1024, 'a');
  up.on("POST /v1/v1beta/models/{rest}",
        {FakeReply::sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]},"
                         "\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":1,"
                         "\"candidatesTokenCount\":1,\"totalTokenCount\":2}}\n\n"}),
         FakeReply::sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"a\":\"" +
                         args + "\"}}}]},\"finishReason\":\"STOP\"}]}\n\n"})});
  Collect sink;
  auto out = caller.stream_raw(Context::background(), 1, model("gemini"), R"({"contents":[]})", &sink);
  ASSERT_TRUE(out.ok()) << (out.error ? out.error->message() : "");
  auto req = up.requests().at(0);
  // Streaming is asked for by the action and query alone, which is why the body below must arrive
  // unchanged.
  EXPECT_EQ(req.target, "/v1/v1beta/models/m1:streamGenerateContent?alt=sse");
  EXPECT_EQ(req.body, R"({"contents":[]})");
  // The only event is relayed and the stream counts as complete: "finishReason" is the end signal,
  // and no [DONE] is sent.
  EXPECT_EQ(sink.chunks.size(), 1u);
  EXPECT_EQ(out.result->usage->total_tokens, 2);

  // The second reply's line is a little over 1.5 MiB, under the fixture's 2 MiB cap, so it must
  // pass in one piece. Lowering that cap below the line's length would make this call fail.
  Collect big;
  auto whole = caller.stream_raw(Context::background(), 1, model("gemini"), R"({"contents":[]})", &big);
  ASSERT_TRUE(whole.ok()) << (whole.error ? whole.error->message() : "");
  ASSERT_EQ(big.chunks.size(), 1u);
  EXPECT_NE(big.chunks[0].find(args), std::string::npos);
}

TEST_F(CallerFixture, StreamThatStopsEarlyIsAFailure) {
  auto part = "data: " + chat_chunk(R"({"content":"par"})") + "\n\n";
  // The x's alone are one byte over the fixture's max_body, so the line is too long whatever its
  // prefix adds.
  std::string long_line = "data: " + std::string(2 * 1024 * 1024 + 1, 'x') + "\n\n";
  // `want_err` is compared as a prefix, since what follows it can depend on the transport.
  // `fail_flush` comes last with a default so that most rows can omit it.
  struct Row {
    std::string name;
    FakeReply reply;
    std::size_t fail_at;
    std::string want_err;
    bool fail_flush = false;
  };
  std::vector<Row> rows;
  // The connection closes normally, but neither a finish reason nor [DONE] was seen, so the
  // partial answer must not pass as a whole one.
  rows.push_back({"plain end", FakeReply::sse({part}), 0, "upstream stream ended before its end signal"});
  rows.push_back({"cut", FakeReply::sse({part}).with_fault(Fault::cut), 0, "read upstream stream: "});
  rows.push_back({"long line", FakeReply::sse({part, long_line}), 0, "read upstream stream: bufio.Scanner"});
  rows.push_back({"sink fails on 3rd", FakeReply::sse({part, part, part, part, "data: [DONE]\n\n"}), 3,
                  "relay to client failed: client gone"});
  // Sending what the events wrote fails, even when the upstream's end came in the same read.
  rows.push_back({"send fails", FakeReply::sse({part + part + "data: [DONE]\n\n"}), 0,
                  "relay to client failed: client gone", true});
  // One reply per row, in row order; the loop below must make its calls in the same order to meet
  // the right reply.
  std::vector<FakeReply> replies;
  for (auto& r : rows) replies.push_back(r.reply);
  up.on("POST /v1/chat/completions", std::move(replies));
  for (auto& r : rows) {
    // The recorder is shared by all rows, and each row must leave exactly one record.
    rec->records.clear();
    Collect sink;
    sink.fail_at = r.fail_at;
    sink.fail_flush = r.fail_flush;
    auto out = caller.stream_raw(Context::background(), 1, model("openai"), "{}", &sink);
    ASSERT_FALSE(out.ok()) << r.name;
    EXPECT_TRUE(out.error->message().starts_with(r.want_err)) << r.name << ": " << out.error->message();
    auto recs = rec->all();
    ASSERT_EQ(recs.size(), 1u) << r.name;
    EXPECT_FALSE(recs[0].success);
    // Once a stream has begun, these failures are recorded as 502, including those where the
    // client's side broke.
    EXPECT_EQ(recs[0].status_code, 502);
    // Text received before the failure is kept. It is compared as a prefix because some rows
    // deliver "par" more than once.
    EXPECT_TRUE(recs[0].output.starts_with("par")) << r.name;
    if (r.fail_at != 0) {
      // The refused third chunk is the last one offered: the fourth event and [DONE] are not
      // relayed.
      EXPECT_EQ(sink.chunks.size(), 3u);
    }
  }
}

TEST_F(CallerFixture, StalledThenClientGoneIsAFailure) {
  up.on("POST /v1/chat/completions",
        FakeReply::sse({"data: " + chat_chunk(R"({"content":"a"})") + "\n\n"}).with_fault(Fault::stall_stream));
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  // The client leaves once the first event reached it, while the upstream holds the stream.
  struct CancelOnFirst final : RawChunkSink {
    // A local class cannot use the function's local variables, so the cancel function is reached
    // through a pointer. It has no initial value and must be set before the stream starts.
    platform::CancelFunc* cancel;
    Status emit_raw_chunk(const Context&, std::string_view) override {
      (*cancel)();
      // Success is returned so that the failure checked below comes from the canceled context and
      // not from the sink.
      return {};
    }
  } sink;
  sink.cancel = &cancel;
  auto out = caller.stream_raw(ctx, 1, model("openai"), "{}", &sink);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error->message().find("context canceled"), std::string::npos) << out.error->message();
  // The call is still recorded after its context was canceled, with the text that had arrived.
  EXPECT_EQ(rec->all().at(0).output, "a");
}

// Runs the coroutine relay to its end on the calling thread, so tests can use it like the blocking
// call. The sink is used only until this returns.
RawOutcome async_stream(CallerHTTP& caller, const ModelConfig& cfg, RawChunkSink* sink) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, caller.async_stream_raw(Context::background(), 1, cfg, "{}", sink),
                                 boost::asio::use_future);
  // Must come before get(): nothing else drives the io_context, so waiting on the future first
  // would block forever.
  io.run();
  return f.get();
}

// A sink that reads payloads gets trees; one that does not has the relay read each event's
// text directly, and the coroutine relay reads the events it may after sending them (also a
// whole stream that comes in one read). All must account for every chat stream alike.
TEST_F(CallerFixture, ChatStreamAccountingAlikeWithAndWithoutTrees) {
  // Both emit methods append to the same list, so chunks stay in arrival order whether or not they
  // came with a parsed tree.
  struct Trees final : RawChunkSink {
    Status emit_raw_chunk(const Context&, std::string_view chunk) override {
      chunks.emplace_back(chunk);
      return {};
    }
    Status emit_raw_event(const Context&, std::string_view chunk, boost::json::object&) override {
      chunks.emplace_back(chunk);
      return {};
    }
    // This answer is what makes the relay parse payloads into trees for this sink.
    bool reads_payload() const override { return true; }
    std::vector<std::string> chunks;
  };
  auto ev = [](std::string_view data) { return "data: " + std::string(data) + "\n\n"; };
  const std::string stop = ev(chat_chunk("{}", "stop"));
  // A fraction, 2^64 - 1 (too large for a signed 64-bit integer), a negative total and more cached
  // tokens than input. No particular figures are expected from them, only that the four readings
  // agree.
  const std::string usage = ev(R"({"choices":[],"usage":{"prompt_tokens":2.9,"completion_tokens":18446744073709551615,)"
                               R"("total_tokens":-1,"prompt_tokens_details":{"cached_tokens":4}}})");
  // An outer entry is one stream, and its strings are the pieces the server sends.
  const std::vector<std::vector<std::string>> streams = {
      // escapes, a tool call in fragments, reasoning, the added usage chunk
      {ev(chat_chunk(R"({"role":"assistant","content":"a\n\u00e9\ud800 <"})")),
       ev(chat_chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"x"}},{"id":"c2"}]})")),
       ev(chat_chunk(R"({"tool_calls":[{"function":{"arguments":"\":1}"}}],"reasoning_content":"hm"})")), stop, usage,
       "data: [DONE]\n\n"},
      // duplicate keys: the last wins, whatever its kind
      {ev(R"({"choices":[{"delta":{"content":"x"}}],"choices":[{"delta":{"content":"y","content":3}}]})"),
       ev(R"({"choices":[{"delta":{"content":"z"},"delta":{"content":"w"},"finish_reason":"stop","finish_reason":null}]})"),
       ev(R"({"usage":{"prompt_tokens":1},"choices":[],"usage":"gone"})"), stop},
      // members of other kinds, extra choices, non-object first choice and tool call
      {ev(R"({"choices":[{"delta":"x","finish_reason":""},{"delta":{"content":"no"}}]})"),
       ev(R"({"choices":[5,{"delta":{"content":"no"},"finish_reason":"stop"}]})"),
       ev(R"({"choices":[{"delta":{"tool_calls":[7,{"id":"n"}],"content":["l"]}}]})"),
       ev(R"({"choices":[{"delta":{"tool_calls":[{"id":"t","function":"f"}]}}],"usage":{"total_tokens":1}})"),
       ev(R"({"choices":{},"usage":{"prompt_tokens":3}})"), stop},
      // not JSON, not an object, a number out of range anywhere: nothing read from them
      {ev("not json"), ev("[1]"), ev(R"({"created":1e999,"choices":[{"delta":{"content":"lost"},"finish_reason":"stop"}]})"),
       ev(R"({"created":123456789012345678901234,"index":-0,"choices":[{"delta":{"content":"big"}}]})"),
       ev(chat_chunk(R"({"content":"kept"})")), usage},
      // the last event with no closing empty line, the end signal in it
      {ev(chat_chunk(R"({"content":"tail"})")), "data: " + chat_chunk("{}", "length")},
  };
  std::vector<FakeReply> replies;
  // Four replies per stream, matching the four calls made below: three sent piece by piece, then
  // one with all events joined. Changing the number or order of calls would pair them with the
  // wrong replies.
  for (const auto& s : streams) {
    replies.push_back(FakeReply::sse(s));
    replies.push_back(FakeReply::sse(s));
    replies.push_back(FakeReply::sse(s));
    std::string joined;
    for (const auto& e : s) joined += e;
    replies.push_back(FakeReply::sse({joined}));
  }
  up.on("POST /v1/chat/completions", std::move(replies));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    rec->records.clear();
    Trees trees;
    auto a = caller.stream_raw(Context::background(), 1, model("openai"), "{}", &trees);
    Collect text, pieces, whole;
    auto b = caller.stream_raw(Context::background(), 1, model("openai"), "{}", &text);
    auto c = async_stream(caller, model("openai"), &pieces);
    auto d = async_stream(caller, model("openai"), &whole);
    // Outcomes are compared, not required to be successes: the fourth stream has no [DONE], and
    // its only "stop" sits in a payload that 1e999 makes unreadable.
    EXPECT_EQ(a.ok(), b.ok()) << i;
    EXPECT_EQ(a.ok(), c.ok()) << i;
    EXPECT_EQ(a.ok(), d.ok()) << i;
    EXPECT_EQ(trees.chunks, text.chunks) << i;
    EXPECT_EQ(trees.chunks, pieces.chunks) << i;
    EXPECT_EQ(trees.chunks, whole.chunks) << i;
    auto recs = rec->all();
    ASSERT_EQ(recs.size(), 4u);
    // Record 0 comes from the tree reading and is the reference; 1 is the blocking text reading, 2
    // and 3 the coroutine ones, piecewise and joined.
    for (std::size_t k = 1; k < recs.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(recs[0].success, recs[k].success) << i;
      EXPECT_EQ(recs[0].output, recs[k].output) << i;
      EXPECT_EQ(recs[0].input_tokens, recs[k].input_tokens) << i;
      EXPECT_EQ(recs[0].output_tokens, recs[k].output_tokens) << i;
      EXPECT_EQ(recs[0].total_tokens, recs[k].total_tokens) << i;
      EXPECT_EQ(recs[0].cache_hit_tokens, recs[k].cache_hit_tokens) << i;
    }
  }
}

TEST(Accumulator, RendersTextToolCallAndReasoning) {
  StreamOutputAccumulator acc("openai_chat");
  acc.feed(chat_chunk(R"({"content":"Sure. "})"));
  // Neither argument fragment is valid JSON alone: {"ci and ty":1} are joined as plain text into
  // {"city":1}. The second has no id or name, and those from the first must survive it.
  acc.feed(chat_chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"get_weather","arguments":"{\"ci"}}]})"));
  acc.feed(chat_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"ty\":1}"}}]})"));
  acc.feed(chat_chunk(R"({"reasoning_content":"think"})"));
  EXPECT_EQ(acc.str(), "Sure. [tool_call get_weather: {\"city\":1}]\n[reasoning] think");
  // Rendering must leave the accumulated state as it was, so a second call gives the same text.
  EXPECT_EQ(acc.str(), acc.str());

  // Here the name comes from the block's start event and the arguments from later deltas. With no
  // answer text or reasoning, the bracketed call is the whole output.
  StreamOutputAccumulator an("anthropic_messages");
  an.feed(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"ls"}})");
  an.feed(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})");
  EXPECT_EQ(an.str(), "[tool_use ls: {}]");
}

TEST_F(CallerFixture, StructuredOperationsRefuse) {
  CallRequest req;
  auto r = caller.call(Context::background(), 1, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CallerHTTP does not support Call, use CallRaw");
  // The refusal comes before anything is sent upstream, and it leaves no record.
  EXPECT_TRUE(rec->all().empty());
}

}  // namespace
}  // namespace malvoss::llm
