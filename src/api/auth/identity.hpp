// The caller and trace of a request, kept where every service can read them: in the request's
// Context and in the HTTP layer's per-request store (platform/httpd/request_store.hpp). The two are
// independent: what is set in one is not visible through the other's reader. The caller
// middleware writes both once per request; services never take the caller as an argument.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/httpd/request_store.hpp"
#include "types/caller.hpp"

namespace malvoss::api::auth {

using CallerRef = std::shared_ptr<const types::Caller>;
using TraceRef = std::shared_ptr<const types::Trace>;

// Either may be absent (null).
struct Identity {
  CallerRef caller;
  TraceRef trace;
};

// What the caller middleware fixes for one request, in one allocation: both references of
// `refs()` point into it and keep it alive.
struct RequestIdentity {
  types::Caller caller;
  types::Trace trace;  // its request_id is the request id
  std::string token;   // the raw bearer token, or ""
};
inline Identity refs(const std::shared_ptr<const RequestIdentity>& id) {
  if (!id) return {};
  return Identity{CallerRef(id, &id->caller), TraceRef(id, &id->trace)};
}

// The Context key of the caller and trace, as one value.
inline const platform::ContextKey<Identity> kIdentityKey{"identity"};
inline const platform::ContextKey<std::string> kTokenKey{"token"};  // the raw bearer token
// The request store's keys: "caller" holds a CallerRef, "trace" a TraceRef, "token" the text.
inline constexpr std::string_view kCallerStoreKey = "caller";
inline constexpr std::string_view kTraceStoreKey = "trace";

// A child context holding the caller and the trace; a null one is stored as absent and hides
// any outer value.
platform::Context with_context(const platform::Context& ctx, CallerRef caller, TraceRef trace);
// Sets "caller", "trace" and "token" in the request's store.
void with_router_context(platform::RequestStore& store, Identity id, const std::string& token);
// The caller and trace the context holds.
Identity from_context(const platform::Context& ctx);
// The caller and trace the store holds; a value of any other type (a Caller by value, a text)
// reads as absent.
Identity from_router_context(const platform::RequestStore& store);
// A child context holding the bearer token, for calls that forward the user's token. Inline:
// a request's token node is then the same with_value<std::string> code as its other text nodes.
inline platform::Context with_bearer_token(const platform::Context& ctx, std::string token) {
  return platform::with_value(ctx, kTokenKey, std::move(token));
}

}  // namespace malvoss::api::auth
