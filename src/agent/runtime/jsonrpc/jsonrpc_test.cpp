/*
 * Tests the line codec and the table of waiting calls without a peer process or a second thread.
 * Lines are parsed and classified, encoded messages are compared as exact text, and replies are
 * put into a call's slot before they are read, so no recv has to wait.
 */
#include "agent/runtime/jsonrpc/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace malvoss::agent::runtime::jsonrpc {
namespace {

TEST(JsonRpc, ParseAndClassify) {
  // `id` is the expected raw text, so a string id keeps its quotes. The second case carries both a
  // method and a result and is still a request, because only id and method decide; the fourth
  // shows that ID and Error match in any case.
  struct Case {
    const char* line;
    Kind kind;
    const char* id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"item/x","params":{"a":1}})", Kind::request, "7"},
      {R"({"id":"s-1","method":"item/x","result":{}})", Kind::request, R"("s-1")"},
      {R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})", Kind::response, "3"},
      {R"({"ID":4,"Error":{"code":-1,"message":"no"}})", Kind::response, "4"},
      {R"({"jsonrpc":"2.0","method":"turn/started","params":{}})", Kind::notification, ""},
      {R"({"id":null,"method":"n"})", Kind::notification, ""},
      {R"({"jsonrpc":"2.0"})", Kind::other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parse_message(c.line);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->kind(), c.kind);
    EXPECT_EQ(m->id.text, c.id);
  }
  auto e = parse_message(R"({"id":4,"error":{"code":-32000,"message":"boom","data":[1]}})");
  ASSERT_TRUE(e && e->error);
  EXPECT_EQ(e->error->code, -32000);
  EXPECT_EQ(e->error->message, "boom");
  EXPECT_EQ(e->error->data.text, "[1]");
  // The reader takes the leading n as the start of null, so the o after it is the first wrong
  // character.
  EXPECT_EQ(parse_message("not json").error().message(), "invalid character 'o' in literal null (expecting 'u')");

  EXPECT_EQ(integer_id("12"), 12);
  EXPECT_EQ(integer_id("-3"), -3);
  // A quoted number is not converted, so a response with the id "12" cannot be taken for the
  // answer to call 12.
  EXPECT_EQ(integer_id(R"("12")"), std::nullopt);
  EXPECT_EQ(integer_id("1.5"), std::nullopt);
  EXPECT_EQ(integer_id(""), std::nullopt);
}

TEST(JsonRpc, Encode) {
  // The spaces inside the raw params are gone in the result: raw JSON is compacted, not pasted in
  // as it stands.
  EXPECT_EQ(*encode_request(2, "thread/start", R"({ "cwd": "/w" })"),
            R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"cwd":"/w"}})");
  EXPECT_EQ(*encode_notification("initialized", ""), R"({"jsonrpc":"2.0","method":"initialized"})");
  EXPECT_EQ(*encode_result(R"("p-1")", R"({"decision":"accept"})"),
            R"({"jsonrpc":"2.0","id":"p-1","result":{"decision":"accept"}})");
  EXPECT_EQ(*encode_error("7", kMethodNotFound, "Method not found"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(*encode_error("8", kMethodNotFound, "Method not found", R"({"method": "terminal/create"})"),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found","data":{"method":"terminal/create"}}})");
  // Broken params fail the whole encode, so no half-written line comes back.
  EXPECT_FALSE(encode_request(1, "m", "{oops"));
}

TEST(JsonRpc, PendingCallsFailAtOnceWhenClosed) {
  PendingCalls calls;
  auto a = calls.add(1);
  ASSERT_TRUE(a);
  EXPECT_TRUE(calls.deliver(1, Reply{.result = {"{}"}}));
  EXPECT_EQ(a->recv(platform::Context::background())->result.text, "{}");
  // Id 2 has not been added yet, so the reply is refused and not kept for the call added next.
  EXPECT_FALSE(calls.deliver(2, Reply{}));
  auto b = calls.add(2);
  const Error closed = Error::make("gone");
  calls.close(closed);
  auto got = b->recv(platform::Context::background());
  // The recv itself succeeds: the closing error travels inside the Reply as `failure`, not as the
  // error of the Result.
  ASSERT_TRUE(got && got->failure);
  EXPECT_TRUE(got->failure->is(closed));
  // An add after close fails with the same error the waiting call received.
  EXPECT_TRUE(calls.add(3).error().is(closed));
}

}  // namespace
}  // namespace malvoss::agent::runtime::jsonrpc
