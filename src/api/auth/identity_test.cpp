#include "api/auth/identity.hpp"

#include <gtest/gtest.h>

namespace malvoss::api::auth {
namespace {

using platform::Context;

CallerRef user_caller() {
  return std::make_shared<const types::Caller>(
      types::Caller{41, 3, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc});
}

TEST(Identity, ContextStore) {
  const Context bg = Context::background();
  Identity none = from_context(bg);
  EXPECT_FALSE(none.caller);
  EXPECT_FALSE(none.trace);

  CallerRef caller = user_caller();
  auto trace = std::make_shared<const types::Trace>(types::Trace{"r1", "r1", {}});

  // A caller without a trace.
  Identity only = from_context(with_context(bg, caller, nullptr));
  EXPECT_EQ(only.caller, caller);
  EXPECT_FALSE(only.trace);

  // Derived contexts still see both; the token rides separately.
  Context ctx = with_bearer_token(with_context(bg, caller, trace), "tok");
  auto [child, cancel] = platform::with_cancel(ctx);
  Identity got = from_context(child);
  EXPECT_EQ(got.caller, caller);
  EXPECT_EQ(got.trace, trace);
  ASSERT_NE(child.value(kTokenKey), nullptr);
  EXPECT_EQ(*child.value(kTokenKey), "tok");
  cancel();

  // An absent caller stored later hides the outer one.
  EXPECT_FALSE(from_context(with_context(ctx, nullptr, trace)).caller);
}

TEST(Identity, RequestStoreIsIndependentAndTypeExact) {
  CallerRef caller = user_caller();
  auto trace = std::make_shared<const types::Trace>(types::Trace{"r1", "t1", {"s1"}});

  platform::RequestStore store;
  with_router_context(store, {caller, trace}, "tok");
  Identity got = from_router_context(store);
  EXPECT_EQ(got.caller, caller);
  EXPECT_EQ(got.trace, trace);
  EXPECT_EQ(std::any_cast<std::string>(store.get("token")), "tok");

  // Independent stores: the context knows nothing of the request store and the other way round.
  auto shared = std::make_shared<platform::RequestStore>();
  with_router_context(*shared, {caller, trace}, "");
  EXPECT_FALSE(from_context(platform::with_request_store(Context::background(), shared)).caller);

  // Only a reference to the record reads back.
  struct Case {
    const char* name;
    std::any caller;
  } cases[] = {
      {"text", std::string("caller")},
      {"caller by value", types::Caller{1, 1, 0, "user", 1}},
      {"mutable reference", std::make_shared<types::Caller>()},
      {"raw pointer", caller.get()},
      {"identity record", std::make_shared<const RequestIdentity>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RequestStore s;
    s.set("caller", c.caller);
    s.set("trace", types::Trace{});
    Identity id = from_router_context(s);
    EXPECT_FALSE(id.caller);
    EXPECT_FALSE(id.trace);
  }
}

// The middleware's one record: both references point into it, keep it alive after the record's
// own handle is gone, and read back alike from the context and the store.
TEST(Identity, OneRecordBehindBothReferences) {
  EXPECT_FALSE(refs(nullptr).caller);
  EXPECT_FALSE(refs(nullptr).trace);

  auto rec = std::make_shared<RequestIdentity>();
  rec->caller = types::Caller{41, 3, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc};
  rec->trace = types::Trace{"r1", "t1", {}};
  rec->token = "tok";
  std::weak_ptr<RequestIdentity> watch = rec;

  Identity id = refs(rec);
  const Context ctx = platform::with_value(Context::background(), kIdentityKey, id);
  platform::RequestStore store;
  with_router_context(store, id, "");
  rec.reset();
  id = {};

  Identity from_ctx = from_context(ctx);
  Identity from_store = from_router_context(store);
  ASSERT_FALSE(watch.expired());
  ASSERT_TRUE(from_ctx.caller && from_ctx.trace);
  EXPECT_EQ(from_ctx.caller->uin, 41u);
  EXPECT_EQ(from_ctx.trace->trace_id, "t1");
  EXPECT_EQ(from_ctx.caller, from_store.caller);
  EXPECT_EQ(from_ctx.trace, from_store.trace);
  EXPECT_EQ(from_ctx.caller.get(), &watch.lock()->caller);
  EXPECT_EQ(from_ctx.trace.get(), &watch.lock()->trace);
}

TEST(Identity, CallerAndTraceJson) {
  EXPECT_EQ(platform::json::encode(types::Caller{}).value(), R"({"uin":0,"org_id":0,"state":0})");
  EXPECT_EQ(platform::json::encode(types::Caller{0, 3, 9, "worker", types::kAuthStateSucc}).value(),
            R"({"uin":0,"org_id":3,"worker_id":9,"kind":"worker","state":1})");
  EXPECT_EQ(platform::json::encode(types::Trace{"r", "r", {}}).value(), R"({"request_id":"r","trace_id":"r","span_id":[]})");
}

}  // namespace
}  // namespace malvoss::api::auth
