/*
 * Runs the entry routes over loopback HTTP. A request goes from `client` to a real
 * `httpd::Server`, through the routes set up by `register_routes`, on to `llm::CallerHTTP` and
 * into a fake upstream that plays scripted replies. Checks look at both ends: the client's answer
 * on one side, and on the other what the upstream received and what `MemRecorder` kept. The tests
 * share `RouterFixture`, whose store holds the models, credentials and business keys, so a reply
 * has to be scripted on `up` before the request that needs it. The plain `TEST` cases call the
 * error, URL and store functions directly, with no server.
 */
#include "modelrouter/router.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "llm/caller_http.hpp"
#include "llmprotocol/adapter.hpp"
#include "platform/http/http_client.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::modelrouter {
namespace {

namespace http = platform::http;
namespace httpd = platform::httpd;
using platform::Context;
using testing::FakeHttpServer;
using testing::FakeReply;

// Keeps call records in memory for the tests to inspect. Records can arrive on a server or pool
// thread while the test reads on its own, so both sides take `mu`.
class MemRecorder final : public llm::Recorder {
 public:
  // Answers with an empty page; the tests read the records through `all()` instead.
  Result<llm::CallPage> list_calls(const Context&, std::uint64_t, std::int64_t, std::int64_t,
                                   const llm::ListCallsFilter&) override {
    return llm::CallPage{};
  }
  platform::Status record_call(const Context&, const llm::CallRecord& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
    return {};
  }
  platform::Status shutdown(const Context&) override { return {}; }
  // Returns a copy made under the lock, so a record arriving later cannot move the elements a test
  // is looking at.
  std::vector<llm::CallRecord> all() {
    std::lock_guard lk(mu);
    return records;
  }
  std::mutex mu;
  std::vector<llm::CallRecord> records;
};

// A whole chat answer. Its text "hi there" is what the conversion tests look for in another
// protocol's answer.
const std::string kChatAnswer =
    R"({"id":"c1","object":"chat.completion","model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"hi there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// Builds one SSE frame of a chat stream. `delta` is pasted in as raw JSON and must already be
// valid, while `finish` is a bare word that gets its quotes here: "stop" becomes "\"stop\"" and an
// empty one becomes null. The closing blank line is what ends the frame, so frames can be joined
// as they are.
std::string chat_chunk(std::string_view delta, std::string_view finish = "") {
  std::string fin = finish.empty() ? "null" : "\"" + std::string(finish) + "\"";
  return R"(data: {"id":"c1","object":"chat.completion.chunk","model":"up","choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":)" + fin + "}]}\n\n";
}

// Members are destroyed in reverse order, so `server` goes before the router, pool, runtime, store
// and fake upstream that its requests use. `clock` and `rec` come early because later members or
// `SetUp` hand them on. Keep that order when adding members.
struct RouterFixture : ::testing::Test {
  platform::ManualClock clock;
  FakeHttpServer up;
  std::shared_ptr<MemRecorder> rec = std::make_shared<MemRecorder>();
  // Business keys live for one hour on the manual clock, so a test can expire them by advancing it
  // instead of waiting.
  std::shared_ptr<ModelStore> store = std::make_shared<ModelStore>(std::chrono::hours(1), clock);
  platform::IoRuntime rt{2};
  platform::BlockingPool pool{8};
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
  http::Client client;
  testing::TempDir tmp = *testing::TempDir::create("router");
  // Only names a path inside the temporary folder and does not create it, so a test can tell
  // whether a capture made the folder.
  std::string capture_dir() const { return (tmp / "capture").string(); }
  // Read through the `debug_enabled` callback, so a test can flip it between requests without
  // registering the routes again.
  bool debug = false;
  std::string key;

  // The order matters: the store gets its caller and the routes are registered before the server
  // takes the router's handler, and the server must be listening before `post` can ask for its
  // address.
  void SetUp() override {
    llmprotocol::init(platform::system_clock());
    // The organisation that call records are expected to carry.
    store->set_org_id(3);
    store->set_caller(std::make_shared<llm::CallerHTTP>(http::Client{}, rec));
    RouterOptions opts;
    // Small enough for a 5000-character field to go over the limit, yet roomy for the ordinary
    // bodies here.
    opts.max_body = 4096;
    opts.debug_dir = capture_dir();
    opts.debug_enabled = [this] { return debug; };
    auto g = router.group("/v1");
    register_routes(g, store, pool, opts);
    server = std::make_unique<httpd::Server>(rt, router.handler());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // `server->address()` then tells which one.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
    key = put("up:r42", "openai");
  }

  // Adds a model to the store and returns the credential issued for it, which clients must
  // present. `api_key` is the other secret, the one the upstream should see in its place. The name
  // includes the run part, as in "up:r42".
  std::string put(std::string name, std::string provider) {
    UpstreamConfig c;
    c.model_id = 11;
    c.model_name = std::move(name);
    c.provider = std::move(provider);
    c.base_url = up.url();
    c.base_url_has_v1 = true;
    c.api_key = "upstream-secret";
    return *store->put(c);
  }

  // Sends a JSON POST through the real server. An empty `credential` stands for the fixture's own
  // `key`, not for a request without one. Extra headers are applied after the defaults. If the
  // transport fails, the test is marked as failed and a default response comes back, so the caller
  // can go on without a check.
  http::Response post(std::string path, std::string body, std::string credential = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = "POST";
    r.url = "http://" + server->address() + path;
    r.body = std::move(body);
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Authorization", "Bearer " + (credential.empty() ? key : credential));
    for (auto& [k, v] : headers) r.headers.set(k, v);
    auto resp = client.send(Context::background(), r);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    return resp ? *resp : http::Response{};
  }

  static std::string upstream_model(const testing::RecordedRequest& r) {
    auto v = platform::json::parse(r.body);
    if (!v || !v->is_object() || !v->as_object().contains("model")) return "<none>";
    return std::string(v->as_object().at("model").as_string());
  }
};

// First the requests that get through, with the model name and credential rewritten for the
// upstream, then a table of refusals that must stop before the upstream call.
TEST_F(RouterFixture, PipelineRows) {
  up.on("POST /v1/chat/completions", FakeReply::json(200, kChatAnswer));
  up.on("POST /v1/v1beta/models/{rest}",
        FakeReply::json(200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"g"}]},"finishReason":"STOP"}]})"));
  // Each model has its own credential, which lets a row below present a valid credential for the
  // wrong model.
  auto k2 = put("a:b:r42", "openai");
  auto k3 = put(":r42", "openai");
  auto kg = put("gm:r42", "gemini");
  const std::string msg = R"(,"messages":[{"role":"user","content":"hi"}]})";

  // The name is trimmed and split at its last colon: " a:b:r42 " is looked up as "a:b:r42" and
  // goes upstream as "a:b".
  auto r1 = post("/v1/chat/completions", R"({"model":" a:b:r42 ")" + msg, k2);
  EXPECT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(upstream_model(up.requests().back()), "a:b");
  EXPECT_EQ(up.requests().back().header("Authorization"), "Bearer upstream-secret");
  // With nothing before the last colon there is no name to cut out, so ":r42" goes upstream whole.
  auto r2 = post("/v1/chat/completions", R"({"model":":r42")" + msg, k3);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(upstream_model(up.requests().back()), ":r42");

  // Gemini: model from the path; the streaming action is honoured through a header-less key.
  http::Request g;
  // Built by hand because `post` always sets an Authorization header; here the credential travels
  // only in the `key` query parameter.
  g.method = "POST";
  g.url = "http://" + server->address() + "/v1/models/gm:r42:generateContent?key=" + kg;
  g.body = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  auto gr = client.send(Context::background(), g);
  ASSERT_TRUE(gr);
  EXPECT_EQ(gr->status, 200) << gr->body;
  // Only the run part is dropped from the path: "gm:r42:generateContent" becomes
  // "gm:generateContent", with the action kept.
  EXPECT_EQ(up.requests().back().path, "/v1/v1beta/models/gm:generateContent");
  EXPECT_EQ(up.requests().back().header("x-goog-api-key"), "upstream-secret");
  EXPECT_NE(gr->body.find("\"g\""), std::string::npos) << gr->body;

  struct Row {
    std::string path, body, cred;
    int status;
    std::string message;
  };
  // An empty `cred` means the key of "up:r42". The same bad body gives two messages: a chat
  // request needs the body to find its model, so "not json" reads as a missing model, while a
  // Gemini path has already named it and the JSON itself is blamed. "UP:r42" fails with a key that
  // is valid for "up:r42", so names are case-sensitive. Unknown model, wrong key and another
  // model's key must all read alike.
  std::vector<Row> rows = {
      {"/v1/chat/completions", "not json", "", 400, "model field is required"},
      {"/v1/models/gm:r42:generateContent", "not json", kg, 400, "invalid JSON request body"},
      {"/v1/models/gm", "{}", kg, 400, "model field is required"},
      // Whether a model exists is no answer for a caller without its credential.
      {"/v1/chat/completions", R"({"model":"UP:r42"})", "", 401, "invalid or missing api key for this model"},
      {"/v1/chat/completions", R"({"model":"nosuch:r1"})", k2, 401, "invalid or missing api key for this model"},
      {"/v1/chat/completions", R"({"model":"up:r42"})" , "wrong", 401, "invalid or missing api key for this model"},
      {"/v1/chat/completions", R"({"model":"up:r42"})" , k2, 401, "invalid or missing api key for this model"},
      {"/v1/chat/completions", R"({"model":"up:r42","x":")" + std::string(5000, 'x') + "\"}", "", 413,
       "request body too large"},
      // An image with nothing in it would be lost or refused upstream: a clear 400 here.
      {"/v1/chat/completions",
       R"({"model":"up:r42","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":""}}]}]})", "", 400,
       "request incompatible with target protocol: messages[0]: image has neither data nor a url"},
  };
  // Compared again after the loop: not one of the refused requests may have reached the upstream.
  auto before = up.request_count();
  for (const auto& r : rows) {
    auto resp = post(r.path, r.body, r.cred);
    EXPECT_EQ(resp.status, r.status) << r.path << " " << r.body.substr(0, 40);
    // A Gemini client gets Google's shape, which its SDK raises on.
    if (r.path.starts_with("/v1/models")) {
      // The code and status word can be fixed text because both Gemini rows expect 400.
      EXPECT_EQ(resp.body, R"({"error":{"code":400,"message":")" + r.message + R"(","status":"INVALID_ARGUMENT"}})");
    } else {
      EXPECT_EQ(resp.body, R"({"error":{"message":")" + r.message + R"(","type":"invalid_request_error"}})");
    }
    EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(up.request_count(), before);
  // The Messages entry wraps the same error in an object with an outer "type" of "error".
  auto anth = post("/v1/messages", "{}", "");
  EXPECT_EQ(anth.body, R"({"error":{"message":"model field is required","type":"invalid_request_error"},"type":"error"})");
}

// Shows where a record's business fields come from: keys cached in the store win over request
// headers unless the cached value is 0, and headers are all that is left once the cached keys
// expire.
TEST_F(RouterFixture, BusinessKeysHeadersExpiryAndRemove) {
  up.on("POST /v1/chat/completions", FakeReply::json(200, kChatAnswer));
  const std::string body = R"({"model":"up:r42","messages":[{"role":"user","content":"hi"}]})";
  store->put_biz("up:r42", BusinessKeys{0, 5, 6, 7, 8});
  // The header name matches in any case and " 17 " is trimmed to 17. The session header's -1 does
  // not matter, because the cached 5 takes its place.
  post("/v1/chat/completions", body, "", {{"x-tovrin-project-id", " 17 "}, {"X-Tovrin-Session-Id", "-1"}});
  // One second past the store's lifetime. The business keys are gone, but the model and its
  // credential still work, or the second request would leave no record.
  clock.advance(std::chrono::hours(1) + std::chrono::seconds(1));
  post("/v1/chat/completions", body, "", {{"X-Tovrin-Session-Id", "abc"}});
  auto recs = rec->all();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].project_id, 17u);  // a cached 0 leaves the header's value
  EXPECT_EQ(recs[0].session_id, 5u);
  EXPECT_EQ(recs[0].uin, 8u);
  EXPECT_EQ(recs[0].caller_type, "worker");
  EXPECT_EQ(recs[0].client_ip, "127.0.0.1");
  EXPECT_EQ(recs[0].org_id, 3u);
  // "abc" is not a number and no cached value covers it, so the session stays 0.
  EXPECT_EQ(recs[1].session_id, 0u);
  EXPECT_EQ(recs[1].caller_type, "http_proxy");

  // Cached again because the first keys have expired; otherwise the missing entry after `remove`
  // would prove nothing.
  store->put_biz("up:r42", BusinessKeys{1, 1, 1, 1, 1});
  store->remove("up:r42");
  EXPECT_FALSE(store->get_biz("up:r42"));
  auto gone = post("/v1/chat/completions", body);
  EXPECT_EQ(gone.status, 401) << "the run's credential went with it";
}

// Replies are handed out one per request, so they and `rows` must stay in the same order. 429 and
// 400 keep their status, while 503 becomes 502, as does a 200 whose body is not JSON. A body that
// is plain text is quoted behind a prefix with its angle brackets escaped, and an empty one gets a
// fixed message.
TEST_F(RouterFixture, UpstreamErrorsNonStream) {
  up.on("POST /v1/chat/completions",
        {FakeReply::json(429, R"({"error":{"message":"slow down","type":"rate_limit","code":429}})"),
         FakeReply::json(503, R"({"message":"busy"})"), FakeReply::text(400, "plain <b>"),
         FakeReply::text(400, ""), FakeReply::text(200, "not json")});
  const std::string body = R"({"model":"up:r42","messages":[{"role":"user","content":"hi"}]})";
  struct Row {
    int status;
    std::string body;
  };
  std::vector<Row> rows = {
      {429, R"({"error":{"message":"slow down","type":"rate_limit"}})"},
      {502, R"({"error":{"message":"busy","type":"upstream_error"}})"},
      {400, R"({"error":{"message":"upstream error: plain \u003cb\u003e","type":"invalid_request_error"}})"},
      {400, R"({"error":{"message":"upstream returned an error","type":"invalid_request_error"}})"},
      {502, R"({"error":{"message":"invalid upstream response","type":"invalid_request_error"}})"},
  };
  for (const auto& r : rows) {
    auto resp = post("/v1/chat/completions", body);
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.body, r.body);
  }
}

TEST(UpstreamErrorBody, ShapesTable) {
  // With "type":"error" but no error object, the whole body becomes the message, unlike the plain
  // {"message":"busy"} above, whose message is lifted out.
  EXPECT_EQ(upstream_error_json(R"({"type":"error","message":"m"})", "openai_chat"),
            R"({"error":{"message":"{\"type\":\"error\",\"message\":\"m\"}","type":"upstream_error"}})");
  // JSON that is not an object is treated like plain text and quoted behind the prefix.
  EXPECT_EQ(upstream_error_json("[1]", "anthropic_messages"),
            R"({"error":{"message":"upstream error: [1]","type":"invalid_request_error"},"type":"error"})");
  // Numbers are turned into strings, so the client finds text in both fields: 1.5 becomes "1.5"
  // and 429 becomes "429".
  EXPECT_EQ(upstream_error_json(R"({"error":{"message":1.5,"type":429}})", "openai_chat"),
            R"({"error":{"message":"1.5","type":"429"}})");
  // The status word follows from the `status` argument, so 429 gives RESOURCE_EXHAUSTED and the
  // upstream's own type is not passed on.
  EXPECT_EQ(upstream_error_json(R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})", "gemini", 429),
            R"({"error":{"code":429,"message":"slow","status":"RESOURCE_EXHAUSTED"}})");
  // An upstream that already speaks Google's shape keeps its status word, but the code is the one
  // being answered: 502, not the body's 503.
  EXPECT_EQ(upstream_error_json(R"({"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}})", "gemini", 502),
            R"({"error":{"code":502,"message":"busy","status":"UNAVAILABLE"}})");
}

TEST_F(RouterFixture, NonStreamConversionAnthropicEntryChatUpstream) {
  up.on("POST /v1/chat/completions", FakeReply::json(200, kChatAnswer));
  auto resp = post("/v1/messages",
                   R"({"model":"up:r42","max_tokens":50,"messages":[{"role":"user","content":"hi"}]})", "",
                   {{"x-api-key", key}});
  EXPECT_EQ(resp.status, 200) << resp.body;
  // A converted answer has no charset here, whereas the router's own errors do.
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/json");
  auto v = platform::json::parse(resp.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("type").as_string(), "message");
  EXPECT_NE(resp.body.find("hi there"), std::string::npos);
}

// The same upstream frames are read by two kinds of client: a chat client must get them byte for
// byte, a Messages client must get them rebuilt as its own events.
TEST_F(RouterFixture, StreamRelayPassThroughAndConversion) {
  up.on("POST /v1/chat/completions",
        FakeReply::sse({chat_chunk(R"({"role":"assistant","content":"He"})"), chat_chunk(R"({"content":"llo"})", "stop"),
                        "data: [DONE]\n\n"}));
  const std::string chat = R"({"model":"up:r42","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto pass = post("/v1/chat/completions", chat);
  EXPECT_EQ(pass.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(pass.body, chat_chunk(R"({"role":"assistant","content":"He"})") +
                           chat_chunk(R"({"content":"llo"})", "stop") + "data: [DONE]\n\n");
  // The client did not ask for usage; the router added the option on the way up.
  EXPECT_NE(up.requests().back().body.find(R"("include_usage":true)"), std::string::npos);

  auto conv = post("/v1/messages",
                   R"({"model":"up:r42","stream":true,"max_tokens":9,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(conv.body.find("event: message_start\ndata: "), std::string::npos) << conv.body;
  EXPECT_NE(conv.body.find("\"text\":\"llo\""), std::string::npos);
  EXPECT_TRUE(conv.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << conv.body;
  // The [DONE] marker belongs to the chat protocol, so a converted stream ends with message_stop
  // instead.
  EXPECT_EQ(conv.body.find("[DONE]"), std::string::npos);
}

// A chat upstream reports stream usage only when asked: the router asks for every stream,
// records it, and passes the usage chunk on only to a chat client that asked itself.
TEST_F(RouterFixture, StreamUsageRecordedForEveryEntry) {
  // The usage chunk has an empty `choices` list and comes after the chunk with the finish reason,
  // so a relay that stopped at "stop" would miss it.
  const std::string usage_chunk =
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"up","choices":[],)"
      R"("usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})"
      "\n\n";
  up.on("POST /v1/chat/completions", FakeReply::sse({chat_chunk(R"({"role":"assistant","content":"ok"})", "stop"),
                                                     usage_chunk, "data: [DONE]\n\n"}));
  const std::string msgs = R"(,"messages":[{"role":"user","content":"hi"}]})";
  struct Row {
    std::string path, body;
    // Whether the client itself sees the usage chunk, checked only for the chat entry; of these
    // rows, just the one that sends `include_usage` expects it.
    bool relayed;
    std::string closing;  // converted entries: the frame that reports usage to the client
  } rows[] = {
      {"/v1/messages", R"({"model":"up:r42","stream":true,"max_tokens":9)" + msgs, false, "event: message_delta"},
      {"/v1/responses", R"({"model":"up:r42","stream":true,"input":"hi"})", false, "event: response.completed"},
      {"/v1/chat/completions", R"({"model":"up:r42","stream":true)" + msgs, false, ""},
      {"/v1/chat/completions", R"({"model":"up:r42","stream":true,"stream_options":{"include_usage":true})" + msgs,
       true, ""},
  };
  for (const auto& row : rows) {
    auto resp = post(row.path, row.body);
    EXPECT_EQ(resp.status, 200) << row.body;
    EXPECT_NE(up.requests().back().body.find(R"("include_usage":true)"), std::string::npos) << row.body;
    if (row.path == "/v1/chat/completions") {
      EXPECT_EQ(resp.body.find(R"("total_tokens":6)") != std::string::npos, row.relayed) << row.body << resp.body;
    }
    if (!row.closing.empty()) {
      // A converting relay reads the usage chunk too: the client's closing frame carries it.
      auto at = resp.body.rfind(row.closing);
      ASSERT_NE(at, std::string::npos) << resp.body;
      // Cuts out the closing frame alone, from its event line to the next blank line, so a token
      // count in an earlier frame cannot satisfy the check.
      auto frame = resp.body.substr(at, resp.body.find("\n\n", at) - at);
      EXPECT_NE(frame.find(R"("output_tokens":2)"), std::string::npos) << frame;
    }
    // Requests run one after another, so the newest record is this row's.
    auto recs = rec->all();
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(recs.back().success) << row.body;
    EXPECT_EQ(recs.back().input_tokens, 4) << row.body;
    EXPECT_EQ(recs.back().output_tokens, 2) << row.body;
    EXPECT_EQ(recs.back().total_tokens, 6) << row.body;
  }
}

// A caller with only the blocking forms, run on the router's pool.
class BlockingOnly final : public llm::Caller {
 public:
  // Forwards the blocking forms to `inner` and leaves the async one as the base class has it, so
  // the wrapped caller's async support stays hidden from the router.
  explicit BlockingOnly(std::shared_ptr<llm::Caller> inner) : inner_(std::move(inner)) {}
  Result<llm::CallResult> call(const Context& ctx, std::uint64_t org, const llm::CallRequest& req) override {
    return inner_->call(ctx, org, req);
  }
  llm::RawOutcome call_raw(const Context& ctx, std::uint64_t org, const llm::ModelConfig& cfg,
                           std::string_view body) override {
    return inner_->call_raw(ctx, org, cfg, body);
  }
  Result<llm::CallResult> stream(const Context& ctx, std::uint64_t org, const llm::CallRequest& req,
                                 llm::StreamSink& sink) override {
    return inner_->stream(ctx, org, req, sink);
  }
  llm::RawOutcome stream_raw(const Context& ctx, std::uint64_t org, const llm::ModelConfig& cfg,
                             std::string_view body, llm::RawChunkSink* sink) override {
    return inner_->stream_raw(ctx, org, cfg, body, sink);
  }

 private:
  std::shared_ptr<llm::Caller> inner_;
};

TEST_F(RouterFixture, BlockingCallerRunsOnThePool) {
  // Wraps the caller that `SetUp` installed. The routes are already registered by now, so the swap
  // takes effect only if the router asks the store for its caller after registration.
  store->set_caller(std::make_shared<BlockingOnly>(store->caller()));
  // Used in order by the four requests below: a whole answer, a full stream, a stream without an
  // end, and a refusal.
  up.on("POST /v1/chat/completions",
        {FakeReply::json(200, kChatAnswer),
         FakeReply::sse({chat_chunk(R"({"role":"assistant","content":"He"})"), chat_chunk(R"({"content":"llo"})", "stop"),
                         "data: [DONE]\n\n"}),
         FakeReply::sse({chat_chunk(R"({"content":"cut"})")}),
         FakeReply::json(429, R"({"error":{"message":"slow down","type":"rate_limit"}})").with_header("retry-after", "3")});
  auto whole = post("/v1/messages", R"({"model":"up:r42","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.body.find("hi there"), std::string::npos) << whole.body;
  const std::string streamed = R"({"model":"up:r42","stream":true,"max_tokens":9,"messages":[{"role":"user","content":"hi"}]})";
  auto conv = post("/v1/messages", streamed);
  EXPECT_NE(conv.body.find("\"text\":\"llo\""), std::string::npos) << conv.body;
  EXPECT_TRUE(conv.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << conv.body;
  // The stream had already begun, so the failure can only be told in an error frame, and
  // message_stop must not follow as if the answer were complete.
  auto cut = post("/v1/messages", streamed);
  EXPECT_NE(cut.body.find("event: error\n"), std::string::npos) << cut.body;
  EXPECT_EQ(cut.body.find("message_stop"), std::string::npos) << cut.body;
  // The upstream refused before any stream began, so the client still gets a real 429 and the wait
  // that goes with it.
  auto slow = post("/v1/messages", streamed);
  EXPECT_EQ(slow.status, 429);
  EXPECT_EQ(slow.headers.get("Retry-After"), "3");
}

// Until the upstream answers, a failure keeps its own status (and the wait a 429 asks for), as a
// whole answer's does; once the stream is on, an error frame ends it.
TEST_F(RouterFixture, StreamErrorsBeforeAndAfterTheHead) {
  up.on("POST /v1/chat/completions",
        {FakeReply::json(500, "boom"),
         FakeReply::json(429, R"({"error":{"message":"slow down","type":"rate_limit"}})").with_header("retry-after", "3"),
         FakeReply::sse({chat_chunk(R"({"content":"cut"})")})});
  // `extra` goes in just before the closing brace, so text passed here has to start with a comma
  // to keep the JSON valid.
  auto body = [](std::string_view extra) {
    return R"({"model":"up:r42","stream":true,"max_tokens":9,"messages":[{"role":"user","content":"hi"}])" +
           std::string(extra) + "}";
  };
  // A 500 is answered as 502, in a JSON error body rather than an event stream, although the
  // client asked for one.
  auto err = post("/v1/chat/completions", body(""));
  EXPECT_EQ(err.status, 502);
  EXPECT_EQ(err.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(err.body, R"({"error":{"message":"upstream error: boom","type":"invalid_request_error"}})");
  auto slow = post("/v1/messages", body(""));
  EXPECT_EQ(slow.status, 429);
  EXPECT_EQ(slow.headers.get("Retry-After"), "3");
  EXPECT_EQ(slow.body, R"({"error":{"message":"slow down","type":"rate_limit"},"type":"error"})");
  // Cut before the upstream's end: an error frame, and no closing events.
  auto cut = post("/v1/messages", body(""));
  EXPECT_TRUE(cut.body.ends_with("event: error\ndata: {\"error\":{\"message\":\"upstream stream ended before its "
                                 "end signal\",\"type\":\"invalid_request_error\"},\"type\":\"error\"}\n\n"))
      << cut.body;
  EXPECT_EQ(cut.body.find("message_stop"), std::string::npos);
  auto recs = rec->all();
  ASSERT_FALSE(recs.empty());
  // The call counts as failed, yet the text received before the cut is kept in the record.
  EXPECT_FALSE(recs.back().success);
  EXPECT_EQ(recs.back().output, "cut");
}

// Proves that the relay does not buffer. The upstream sends one frame and then holds the stream,
// and the hold is released only from inside `on_data` once that frame has arrived. A router that
// waited for the end would never get the text out to trigger the release.
TEST_F(RouterFixture, FramesReachTheClientBeforeTheStreamEnds) {
  up.on("POST /v1/chat/completions",
        FakeReply::sse({chat_chunk(R"({"content":"early"})")}).with_fault(testing::Fault::stall_stream));
  http::Request r;
  r.method = "POST";
  r.url = "http://" + server->address() + "/v1/messages";
  // The credential is sent only as `x-api-key` here, with no Authorization header.
  r.headers.set("x-api-key", key);
  r.body = R"({"model":"up:r42","stream":true,"max_tokens":9,"messages":[{"role":"user","content":"hi"}]})";
  std::string seen;
  bool early_while_held = false;
  http::StreamHandlers h;
  h.on_data = [&](std::string_view chunk) {
    // Chunks need not line up with frames, so the search runs over all the bytes so far.
    seen += chunk;
    if (!early_while_held && seen.find("early") != std::string::npos) {
      // The frame can arrive before the upstream starts holding, and a release that comes
      // before the hold is no release: wait for the hold, which ends only when released.
      early_while_held = up.wait_for_stalled(1);
      up.release();
    }
    return true;
  };
  auto resp = client.stream(Context::background(), r, h);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(early_while_held) << seen;
}

// A chat body reaches a chat upstream written straight from its text unless a capture is on,
// which takes the way through the neutral records: the upstream gets the same bytes either way.
TEST_F(RouterFixture, ChatUpstreamGetsTheSameBytesWithAndWithoutCapture) {
  // Both rows use the same path, so the reply is chosen by the body the upstream receives: a
  // stream if it asks for one, a whole answer if not.
  up.on("POST /v1/chat/completions", [](const testing::RecordedRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos)
      return FakeReply::sse({chat_chunk(R"({"content":"hi"})", "stop"), "data: [DONE]\n\n"});
    return FakeReply::json(200, kChatAnswer);
  });
  // Chosen to expose differences in how JSON is rewritten: unusual key order, angle brackets, JSON
  // held inside a string, a number written 0.70, escaped characters beyond ASCII, a padded model
  // name, and tool calls spread over two messages.
  const std::string rows[] = {
      R"({"messages":[{"content":"be <brief>","role":"system"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]},{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\",\"all\":true}"}}]},{"role":"assistant","tool_calls":[{"id":"c2","type":"function","function":{"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":"x"},{"role":"tool","tool_call_id":"c2","content":""}],"model":" up:r42 ","max_tokens":64,"tools":[{"type":"function","function":{"name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],"n":1})",
      R"({"model":"up:r42","stream":true,"stream_options":{"include_usage":true},"temperature":0.70,"messages":[{"role":"user","content":"\u00e9 & \ud83d\ude00"}]})",
  };
  for (const auto& body : rows) {
    std::vector<std::string> seen;
    for (bool capture : {false, true}) {
      debug = capture;
      auto before = up.request_count();
      auto resp = post("/v1/chat/completions", body);
      EXPECT_EQ(resp.status, 200) << resp.body;
      // Exactly one upstream request per pass, so the last recorded body is the one this pass
      // produced.
      ASSERT_EQ(up.request_count(), before + 1);
      seen.push_back(up.requests().back().body);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(upstream_model(up.requests().back()), "up");
  }
}

TEST_F(RouterFixture, CaptureOnAndOff) {
  up.on("POST /v1/chat/completions", FakeReply::json(200, kChatAnswer));
  const std::string body = R"({"model":"up:r42","messages":[{"role":"user","content":"<hi>"}]})";
  post("/v1/chat/completions", body);
  // With capture off, not even the folder may appear.
  EXPECT_FALSE(std::filesystem::exists(capture_dir()));

  debug = true;
  post("/v1/chat/completions", body);
  auto dir = capture_dir();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Captures hold whole request bodies, so the folder and the file below are open to their owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(files[0]);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // An event takes two lines, a heading that ends in a space and then one line of JSON, so the
  // total must be even and the loop steps by two.
  ASSERT_EQ(lines.size() % 2, 0u);
  std::vector<std::string> events;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_TRUE(lines[i].ends_with(" ")) << lines[i];
    auto rec = platform::json::parse(lines[i + 1]);
    ASSERT_TRUE(rec) << lines[i + 1];
    events.emplace_back(rec->as_object().at("event").as_string());
  }
  // Both the events and their order are fixed for a whole answer, from the request as received to
  // the closing "done".
  EXPECT_EQ(events, (std::vector<std::string>{"request_original", "meta", "ir_decoded", "ir_normalized",
                                              "request_upstream", "response_upstream", "response_entry", "done"}));
  EXPECT_NE(lines[1].find("<hi>"), std::string::npos);  // no HTML escaping in captures

  // A file where the folder should be: capture is off, the request is served.
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "x";
  EXPECT_EQ(post("/v1/chat/completions", body).status, 200);
}

// Blank input stays empty, a bare port gets the loopback host, and a missing scheme becomes http.
// Trailing slashes are dropped and an existing "/v1" is not doubled. The model is split at its
// last colon, so "a:b:r42" gives "a:b" and "r42".
TEST(ProxyBase, Table) {
  EXPECT_EQ(proxy_base_url("  "), "");
  EXPECT_EQ(proxy_base_url(":8080"), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(proxy_base_url("10.0.0.5:9000/"), "http://10.0.0.5:9000/v1");
  EXPECT_EQ(proxy_base_url("http://10.0.0.5:9000/v1//"), "http://10.0.0.5:9000/v1");
  EXPECT_EQ(split_proxy_model("a:b:r42"), (std::pair<std::string, std::string>{"a:b", "r42"}));
}

TEST(Store, ProtocolFromProviderAndCredentials) {
  ModelStore s;
  UpstreamConfig a;
  a.model_name = "x:1";
  a.provider = "Anthropic";
  auto k = s.put(a);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 43u);
  // No protocol was set, so it comes from the provider, whose capital letter makes no difference.
  EXPECT_EQ(s.resolve("x:1")->protocol, "anthropic_messages");
  EXPECT_TRUE(s.check_credential("x:1", *k));
  // An empty credential must not match, even for a model that exists.
  EXPECT_FALSE(s.check_credential("x:1", ""));
  UpstreamConfig g;
  g.model_name = "y:1";
  g.provider = "gemini";
  // A protocol set explicitly wins over the one the provider would imply.
  g.protocol = "openai_chat";
  s.put(g);
  EXPECT_EQ(s.resolve("y:1")->protocol, "openai_chat");
  // A credential is issued anew on each `put`, even for an unchanged configuration, so callers
  // have to use the one returned last.
  EXPECT_NE(*s.put(g), *s.put(g));
}

}  // namespace
}  // namespace malvoss::modelrouter
