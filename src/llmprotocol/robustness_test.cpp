// No adapter fails, throws or crashes on a JSON shape it does not expect.
#include <gtest/gtest.h>

#include "llmprotocol/test_support.hpp"

namespace malvoss::llmprotocol {
namespace {

// Each body is read as a request, a response and a stream event by all four adapters, so a shape
// meant for one protocol also reaches the other three.
TEST(AdapterRobustness, AnyShapeDecodesAndEncodes) {
  test::init_for_test();
  // The shapes put wrong types, nulls and extreme numbers where fields are expected. An index of
  // 1e300 does not fit a 64-bit integer, and converting such a double directly is undefined
  // behaviour in C++.
  const char* shapes[] = {
      "null", "7", "\"x\"", "[]", "[1,{}]", "{}",
      R"({"messages":7,"input":{"a":1},"contents":"x","system":3,"tools":{"a":1},"tool_choice":[1],"stop":{},"max_tokens":"9"})",
      R"({"messages":[null,1,{"role":7,"content":{"x":1},"tool_calls":"x"},{"role":"tool","content":[1,null]}],"input":[null,{"type":7}],)"
      R"("contents":[{"parts":[null,{"functionCall":7},{"inlineData":[]},{"text":null}]}],"system":[{"type":"text","text":9}]})",
      R"({"choices":[null],"candidates":[{"content":{"parts":7}}],"output":[{"type":"message","content":7}],"content":[{"type":"tool_use","input":7}]})",
      R"({"type":"content_block_delta","delta":7,"index":"x","output_index":1e300,"item":[],"message":"x","error":7})",
      R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":7},"output_index":-5})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1e300,"id":"a","function":7},{"index":3.7,"id":"b","function":{"arguments":"{"}}]}}]})",
  };
  for (auto proto : {kAnthropicMessages, kGemini, kOpenAIChat, kOpenAIResponses}) {
    auto a = *get_adapter(proto);
    for (const char* shape : shapes) {
      // Adds the protocol and shape to any failure message, which otherwise would not tell the
      // loop passes apart.
      SCOPED_TRACE(std::string(proto) + " " + shape);
      auto body = test::parse(shape);
      auto req = a->decode_request(body);
      // Must be an ASSERT because the next line dereferences the result; a failure ends the whole
      // test, including the remaining shapes.
      ASSERT_TRUE(req);
      EXPECT_TRUE(a->encode_request(*req));
      auto resp = a->decode_response(body);
      ASSERT_TRUE(resp);
      EXPECT_TRUE(a->encode_response(*resp));
      auto st = a->new_stream_state();
      auto evs = a->decode_stream_event(body, st.get());
      ASSERT_TRUE(evs);
      // Encoding gets its own state, so it starts without the decoder's bookkeeping.
      auto enc = a->new_stream_state();
      for (const auto& e : *evs) EXPECT_TRUE(a->encode_stream_event(e, enc.get()));
    }
  }
}

}  // namespace
}  // namespace malvoss::llmprotocol
