/*
 * Checks two contracts: context values ignore zero and empty writes and stay separate by kind, and
 * an upstream error keeps its status and body when wrapped.
 */
#include "llm/llm.hpp"

#include <gtest/gtest.h>

namespace malvoss::llm {
namespace {

using platform::Context;

inline const platform::ContextKey<std::string> kPlainReqID{"llm_req_id"};

TEST(CtxKeys, ZeroAndEmptyNeverClearAndKindsStayApart) {
  auto ctx = Context::background();
  ctx = with_ctx_uint(ctx, kCtxProjectID, 7);
  ctx = with_ctx_uint(ctx, kCtxProjectID, 0);
  ctx = with_ctx_string(ctx, kCtxReqID, "r1");
  ctx = with_ctx_string(ctx, kCtxReqID, "");
  EXPECT_EQ(get_ctx_uint(ctx, kCtxProjectID), 7u);
  EXPECT_EQ(get_ctx_string(ctx, kCtxReqID), "r1");

  // Text stored under a key is not parsed for a numeric read: "17" reads back as 0, and the number
  // 5 reads back as "".
  auto mixed = with_ctx_string(Context::background(), kCtxProjectID, "17");
  mixed = with_ctx_uint(mixed, kCtxReqID, 5);
  EXPECT_EQ(get_ctx_uint(mixed, kCtxProjectID), 0u);
  EXPECT_EQ(get_ctx_string(mixed, kCtxReqID), "");

  auto plain = platform::with_value(Context::background(), kPlainReqID, std::string("x"));
  EXPECT_EQ(get_ctx_string(plain, kCtxReqID), "");
}

TEST(UpstreamErrorValue, TextAndPayloadSurviveWrapping) {
  // wrap puts "call: " in front of the text, while as<UpstreamError>() still reaches the typed
  // payload inside.
  auto err = platform::wrap(upstream_error(429, R"({"error":"slow"})"), "call");
  EXPECT_EQ(err.message(), R"(call: upstream returned status 429: {"error":"slow"})");
  const auto* ue = err.as<UpstreamError>();
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->status_code, 429);
  EXPECT_EQ(ue->body, R"({"error":"slow"})");
}

}  // namespace
}  // namespace malvoss::llm
