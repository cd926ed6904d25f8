/*
 * Checks the direct chat body writer against the full conversion, which serves as the reference.
 * Request texts go through expect_same(), which reads each with read_chat_body(), writes it with
 * chat_upstream_body() and compares the result with what converted() gives for the same text.
 * Since the expected bytes are computed on each run rather than stored here, a change in the
 * conversion has to be matched by the direct writer. Further tests cover bodies the writer must
 * decline and the model and stream values the reader reports. The members read from a body are
 * views, so the body text has to outlive them.
 */
#include "modelrouter/chat_body.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/capability.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/json/json.hpp"

namespace malvoss::modelrouter {
namespace {

namespace lp = llmprotocol;

// The upstream body of the conversion through the neutral form: decode, normalise for a chat
// upstream, set the model, encode, marshal. Nullopt where it refuses the request.
std::optional<std::string> converted(std::string_view body, std::string_view model) {
  // A failed parse and a refused request both end as nullopt. expect_same() can still tell them
  // apart from success: a body the direct writer accepts but this parse rejects shows up as a
  // has_value() mismatch.
  auto v = platform::json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto chat = *lp::get_adapter(lp::kOpenAIChat);
  // The parsed value is moved into shared ownership here, so v must not be read after this line.
  auto ir = chat->decode_request(std::make_shared<const boost::json::value>(std::move(*v)));
  if (!ir) return std::nullopt;
  auto norm = lp::normalize_request(*ir, lp::capabilities_for_protocol(lp::kOpenAIChat));
  if (!norm) return std::nullopt;
  // Normalising gives a request of its own only in some cases; when norm->request is empty, the
  // decoded one is used as it stands. Either way the source is moved from, so only req is valid
  // from here on.
  lp::IRRequest req = norm->request ? std::move(*norm->request) : std::move(*ir);
  // The upstream's model goes in after normalising and before encoding, so the name in the request
  // body never reaches the output. The direct writer gets the same name as its second argument.
  req.model = std::string(model);
  auto enc = chat->encode_request(req);
  if (!enc) return std::nullopt;
  auto bytes = lp::marshal_json(*enc);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Runs one body down both paths and asks for the same outcome: either both give a body with equal
// bytes, or both give none. The body must be one the reader accepts, otherwise the first assertion
// fails. A failed ASSERT leaves only this helper, so a caller looping over rows goes on to the
// next one.
void expect_same(std::string_view name, std::string_view body) {
  // The bodies are long and much alike, so the trace puts the row or file name into each failure
  // message from this call.
  SCOPED_TRACE(std::string(name));
  auto read = read_chat_body(body);
  ASSERT_TRUE(read) << body;
  auto direct = chat_upstream_body(*read, "up-model");
  auto conv = converted(body, "up-model");
  // Compared before the bytes, because reading *conv below is valid only once both sides are known
  // to agree on having a value. On a mismatch the message prints whichever body exists, with an
  // empty line for the other.
  ASSERT_EQ(direct.has_value(), conv.has_value()) << (direct ? *direct : "") << "\n" << (conv ? *conv : "");
  if (direct) {
    EXPECT_EQ(*direct, *conv) << body;
  }
}

// Runs lp::init() before each test, ahead of the adapter lookup in converted(), which dereferences
// its result without a check.
struct ChatBodyTest : ::testing::Test {
  void SetUp() override { lp::init(platform::system_clock()); }
};

// Each row is a request shape the conversion rewrites in its own way; the direct writer must
// give its bytes exactly.
TEST_F(ChatBodyTest, SameBytesAsTheConversion) {
  // Each pair is a name for the failure trace and a request body. Raw literals keep the JSON
  // escapes as the reader sees them; the row with bad UTF-8 is an ordinary literal because it
  // needs real bytes such as 0xff, so its JSON backslashes are doubled. In "repeated keys" the
  // last value counts: the message saying "lost" goes with the first messages array, and
  // temperature ends as the text "no" rather than 1. A new request shape needs only a new row,
  // with no expected output.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"plain", R"({"model":"bench:r1","messages":[{"role":"user","content":"Say something."}]})"},
      {"spaced and unsorted", R"( { "stream" : true , "model" : "m:r" , "messages" : [ { "content" : "hi" , "role" : "user" } ] } )"},
      {"systems hoisted and joined",
       R"({"model":"m:r","messages":[{"role":"user","content":"a"},{"role":"system","content":"S1 "},{"role":"developer","content":[{"type":"text","text":"S2"},{"type":"image_url","image_url":{"url":"http://x/i.png"}}]},{"role":"system","content":""}]})"},
      {"only empty system", R"({"model":"m:r","messages":[{"role":"system","content":""},{"role":"user","content":"q"}]})"},
      {"content forms",
       R"({"model":"m:r","messages":[{"role":"user"},{"role":"user","content":null},{"role":"user","content":""},{"role":"user","content":7},{"role":"user","content":{"a":1}},{"role":"user","content":[]},{"role":"user","content":[{"type":"text","text":""}]},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text"},{"type":"text","text":"b"},{"type":"audio"},3,{"text":"x"}]},{"role":"bogus","content":"r"},{"content":"no role"},"not a message",{"role":"function","content":"f"}]})"},
      {"refusals",
       R"({"model":"m:r","messages":[{"role":"user","content":[{"type":"refusal","refusal":"no"}]},{"role":"assistant","content":[{"type":"refusal","refusal":"no"},{"type":"text","text":"t"}]},{"role":"assistant","content":[{"type":"refusal"}],"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}]})"},
      {"images",
       R"({"model":"m:r","messages":[{"role":"user","content":[{"type":"text","text":"look "},{"type":"text","text":"here"},{"type":"image_url","image_url":{"url":"data:image/png;charset=x;base64,iVBO","detail":"low"}},{"type":"text","text":"and"},{"type":"image_url","image_url":{"url":"https://e/x.png"}},{"type":"text","text":""}]},{"role":"user","content":[{"type":"text","text":""},{"type":"image_url","image_url":{"url":"http://a"}}]},{"role":"assistant","content":[{"type":"image_url","image_url":{"url":"http://b"}}],"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}]})"},
      {"tool calls merged and not",
       R"({"model":"m:r","messages":[{"role":"user","content":"go"},{"role":"assistant","content":null,"reasoning_content":"think","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\": \"a\", \"all\": true, \"n\": 1.50}"}}]},{"role":"assistant","reasoning_content":"more","tool_calls":[{"id":"c2","function":{"name":"ls","arguments":"[1]"}},{"function":{"arguments":""}},5,{"id":7,"function":{"name":"x","arguments":"{\"z\":{\"b\":1,\"a\":[{\"d\":1,\"c\":2}]}} "}}]},{"role":"assistant","tool_calls":[{"id":"c3","function":{"name":"g","arguments":"not json"}}]},{"role":"system","content":"mid"},{"role":"assistant","tool_calls":[{"id":"c4","function":{"name":"h","arguments":"{\"a\":1e999}"}}]},{"role":"assistant","content":"text","tool_calls":[{"id":"c5","function":{"name":"i","arguments":"{}"}}]},{"role":"assistant","tool_calls":[{"id":"c6","function":{"name":"j","arguments":"{}"}}]},{"role":"assistant","content":"","tool_calls":[]},{"role":"assistant","reasoning_content":"r only"},{"role":"assistant","reasoning_content":"","content":""}]})"},
      {"tool results",
       R"({"model":"m:r","messages":[{"role":"tool","tool_call_id":"c1","content":"out"},{"role":"tool","tool_call_id":"c2","content":""},{"role":"tool","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"role":"tool","tool_call_id":"c3","content":[{"type":"image_url","image_url":{"url":""}}]},{"role":"tool","tool_call_id":"c4","content":[{"type":"refusal","refusal":"x"},{"type":"text","text":"t"}]},{"role":"tool","tool_call_id":5,"content":null},{"role":"tool","tool_call_id":"c6","content":{"x":1}},{"role":"tool","tool_call_id":"c7","content":[{"type":"text","text":""}]}]})"},
      {"every mapped field",
       R"({"user":"u-42","top_p":1,"top_k":40.9,"temperature":0.70,"frequency_penalty":-0,"presence_penalty":1e2,"seed":-3,"max_tokens":100,"max_completion_tokens":50,"stop":"END","parallel_tool_calls":true,"stream_options":{"include_usage":true},"metadata":{"b":"2","a":"1"},"store":true,"reasoning_effort":"high","stream":true,"model":"m:r","messages":[],"tool_choice":"required","response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{"type":"object","properties":{}}}}})"},
      {"mapped fields of other kinds or empty",
       R"({"model":"m:r","messages":{},"stream":"true","temperature":"0.5","top_p":null,"top_k":"4","seed":null,"max_tokens":"9","max_completion_tokens":12345678901234567890123,"stop":"","parallel_tool_calls":false,"stream_options":{},"metadata":[],"user":"","reasoning_effort":5,"tools":[],"tool_choice":null,"response_format":"json"})"},
      {"stop lists", R"({"model":"m:r","messages":[],"stop":["a","",3,"b"]})"},
      {"stop list without texts", R"({"model":"m:r","messages":[],"stop":[1,null]})"},
      {"numbers", R"({"model":"m:r","messages":[],"temperature":1e-7,"top_p":12345678901234567890,"seed":1.5e3,"top_k":-9.99,"max_tokens":2.9,"x":[1.0,-0,1E40,0.1,100000000000000000000000,9007199254740993,-9223372036854775809]})"},
      {"tools",
       R"({"model":"m:r","messages":[],"tools":[{"type":"function","function":{"name":"read_file","description":"Read <a> & b","parameters":{"type":"object","properties":{"path":{"type":"string","description":"x"}},"required":["path"],"additionalProperties":false},"strict":true}},{"type":"function","function":{"name":"nodesc"}},{"type":"function","function":{"parameters":[1]}},{"type":"web_search"},{"type":"function"},{"type":"function","function":"f"},7]})"},
      {"tool choices object", R"({"model":"m:r","messages":[],"tool_choice":{"type":"function","function":{"name":"read"}}})"},
      {"tool choice object without function", R"({"model":"m:r","messages":[],"tool_choice":{"type":"function"}})"},
      {"tool choice none", R"({"model":"m:r","messages":[],"tool_choice":{"type":"none"}})"},
      {"tool choice specific text", R"({"model":"m:r","messages":[],"tool_choice":"specific"})"},
      {"tool choice other text", R"({"model":"m:r","messages":[],"tool_choice":"whatever"})"},
      {"response format plain", R"({"model":"m:r","messages":[],"response_format":{"type":"json_object","json_schema":{"a":1}}})"},
      {"response format without type", R"({"model":"m:r","messages":[],"response_format":{"json_schema":{"a":1}}})"},
      {"extensions",
       R"({"model":"m:r","n":1,"logprobs":false,"zeta":{"y":[{"b":1,"a":null}],"x":"<&>"},"aaa":"\u00e9\u2028\ud800x","messages":[],"extra_body":{"k":{"k2":{"k3":[[],{}]}}}})"},
      {"escapes and bad UTF-8",
       "{\"model\":\"m:r\",\"messages\":[{\"role\":\"user\",\"content\":\"a\\u003cb\\/c\\td\\u0001 <x> \xff\xfe \\ud83d\\ude00 \xe2\x80\xa8\"},{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\\u0041\"},{\"type\":\"text\",\"text\":\"\xc3\"}]},{\"role\":\"assistant\",\"reasoning_content\":\"\\n\",\"content\":\"&\"}]}"},
      {"repeated keys",
       R"({"model":"x","messages":[{"role":"user","content":"lost"}],"model":"m:r","messages":[{"role":"assistant","role":"user","content":"first","content":"kept"}],"metadata":{"a":1,"a":2},"temperature":1,"temperature":"no"})"},
      {"model of another kind in the upstream's name", R"({"model":"m:r","messages":[],"tools":[{"type":"function","function":{"name":"a","name":"b","parameters":{"q":1,"q":{"z":0,"y":0}}}}]})"},
  };
  for (const auto& [name, body] : rows) expect_same(name, body);
}

// The conversion's own request sources and goldens of other protocols' tests, read as chat bodies.
TEST_F(ChatBodyTest, SameBytesForTheRequestSources) {
  const auto testdata = std::filesystem::path(__FILE__).parent_path().parent_path() / "llmprotocol" / "testdata";
  // Asks for one known file first, so that moved or renamed test data fails here instead of
  // leaving the loop with nothing to compare.
  ASSERT_TRUE(std::filesystem::exists(testdata / "openai_chat" / "request_multiturn.json")) << testdata;
  for (const auto& dir : std::filesystem::recursive_directory_iterator(testdata)) {
    const auto name = dir.path().filename().string();
    // Takes regular files in any subfolder whose name starts with "request" and ends in ".json":
    // request_multiturn.json is taken, a file starting with "response" is not.
    if (!dir.is_regular_file() || !name.starts_with("request") || dir.path().extension() != ".json") continue;
    std::ifstream in(dir.path());
    std::stringstream ss;
    ss << in.rdbuf();
    // Texts the reader does not accept are passed over, since expect_same() treats a failed
    // reading as an error. Only the presence of a result is used, as its views die with the
    // temporary string.
    if (!read_chat_body(ss.str())) continue;
    // This second ss.str() makes a fresh string that lives until the call returns, which keeps the
    // member views inside expect_same() valid.
    expect_same(dir.path().string(), ss.str());
  }
}

// Where the conversion refuses the request (an image with nothing to show), the router needs
// the conversion's own answer: the direct writer gives none.
TEST_F(ChatBodyTest, NoBodyWhereTheConversionRefuses) {
  // Three ways for an image to have nothing to show: an empty address, an image_url object with no
  // url at all (here in a system message), and a data URL with nothing after the comma.
  const std::string_view rows[] = {
      R"({"model":"m:r","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":""}}]}]})",
      R"({"model":"m:r","messages":[{"role":"system","content":[{"type":"image_url","image_url":{}}]}]})",
      R"({"model":"m:r","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,"}}]}]})",
  };
  for (auto body : rows) {
    auto read = read_chat_body(body);
    // Reading has to succeed, because these bodies are well-formed JSON objects; the refusal
    // belongs to the writing step.
    ASSERT_TRUE(read);
    EXPECT_FALSE(chat_upstream_body(*read, "m"));
    // Checks the reference too, so the row stays a true case of refusal on both sides if the
    // conversion's rules change.
    EXPECT_FALSE(converted(body, "m"));
  }
}

// Values nested past the direct writer's depth go the conversion's way, which has a depth limit
// of its own (the answer is then its own); just inside it, both give the same bytes.
TEST_F(ChatBodyTest, DeepValuesGoTheConversionsWay) {
  // Builds empty arrays inside one another: nested(3) is "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Puts the nesting inside the arguments text of a tool call, where the outer JSON sees only a
  // string. Unescaped, that text is {"a":[[...]]}, so this covers the depth of JSON carried within
  // a string, while the other body covers the depth of a plain member.
  auto escaped_args = [](int depth) {
    return std::string(R"({"model":"m:r","messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":)") +
           std::string(depth, '[') + std::string(depth, ']') + R"(}"}}]}]})";
  };
  // Both depths are past the writer's 200 levels, yet the reader must still accept the bodies.
  // Only the direct writer is asked here, as the conversion applies limits of its own.
  for (int depth : {300, 990}) {
    for (const auto& body : {R"({"model":"m:r","messages":[],"x":)" + nested(depth) + "}", escaped_args(depth)}) {
      auto read = read_chat_body(body);
      // The message is cut to 120 characters, enough to tell the two body shapes apart without
      // printing hundreds of brackets.
      ASSERT_TRUE(read) << body.substr(0, 120);
      EXPECT_FALSE(chat_upstream_body(*read, "m")) << depth;
    }
  }
  // 150 array levels plus the objects around them stay below 200, so both paths must give a body,
  // and the same one.
  expect_same("just inside", R"({"model":"m:r","messages":[],"x":)" + nested(150) + "}");
  expect_same("arguments just inside", escaped_args(150));
}

// The model and stream flag as a tree parse reads them; no reading of what a parse refuses.
TEST_F(ChatBodyTest, HeadAsATreeReadsIt) {
  struct Row {
    std::string_view body;
    bool read;
    std::string_view model;
    bool stream;
  } rows[] = {
      {R"({"model":"  m:r \t","stream":true})", true, "m:r", true},
      {R"({"model":"a","stream":true,"model":"b","stream":1})", true, "b", false},
      {R"({"model":5,"stream":"true"})", true, "", false},
      {R"({"m\u006fdel":"esc"})", true, "esc", false},
      {R"({"model":"m","x":[1e999]})", false, "", false},
      {R"({"model":"m"} x)", false, "", false},
      {R"(["model"])", false, "", false},
      {"", false, "", false},
  };
  for (const auto& r : rows) {
    auto got = read_chat_body(r.body);
    ASSERT_EQ(got.has_value(), r.read) << r.body;
    // A refused body has no model or stream to compare, and got must not be dereferenced then.
    if (!got) continue;
    EXPECT_EQ(got->model, r.model) << r.body;
    EXPECT_EQ(got->stream, r.stream) << r.body;
  }
}

}  // namespace
}  // namespace malvoss::modelrouter
