#include "api/auth/identity.hpp"

#include <utility>

namespace malvoss::api::auth {

platform::Context with_context(const platform::Context& ctx, CallerRef caller, TraceRef trace) {
  return platform::with_value(ctx, kIdentityKey, Identity{std::move(caller), std::move(trace)});
}

void with_router_context(platform::RequestStore& store, Identity id, const std::string& token) {
  store.set(kCallerStoreKey, std::move(id.caller));
  store.set(kTraceStoreKey, std::move(id.trace));
  // Copied into the room the entry's last string left: no allocation for a token that fits.
  store.set(kTokenKey.name, token);
}

Identity from_context(const platform::Context& ctx) {
  if (const Identity* id = ctx.value(kIdentityKey)) return *id;
  return {};
}

Identity from_router_context(const platform::RequestStore& store) {
  Identity id;
  store.get_as(kCallerStoreKey, id.caller);
  store.get_as(kTraceStoreKey, id.trace);
  return id;
}

}  // namespace malvoss::api::auth
