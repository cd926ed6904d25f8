#include "api/auth/identity.hpp"

#include <any>
#include <utility>

namespace malvoss::api::auth {

platform::Context with_context(const platform::Context& ctx, CallerRef caller, TraceRef trace) {
  platform::Context out = platform::with_value(ctx, kCallerKey, std::move(caller));
  return platform::with_value(out, kTraceKey, std::move(trace));
}

void with_router_context(platform::RequestStore& store, CallerRef caller, TraceRef trace, std::string token) {
  store.set(kCallerKey.name, std::move(caller));
  store.set(kTraceKey.name, std::move(trace));
  store.set(kTokenKey.name, std::move(token));
}

Identity from_context(const platform::Context& ctx) {
  Identity id;
  if (const CallerRef* c = ctx.value(kCallerKey)) id.caller = *c;
  if (const TraceRef* t = ctx.value(kTraceKey)) id.trace = *t;
  return id;
}

Identity from_router_context(const platform::RequestStore& store) {
  Identity id;
  store.get_as(kCallerKey.name, id.caller);
  store.get_as(kTraceKey.name, id.trace);
  return id;
}

platform::Context with_bearer_token(const platform::Context& ctx, std::string token) {
  return platform::with_value(ctx, kTokenKey, std::move(token));
}

}  // namespace malvoss::api::auth
