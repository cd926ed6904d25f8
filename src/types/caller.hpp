// Who is calling and which request this is: resolved once per request by the HTTP layer and
// read by every service from the request context (api/auth/identity.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_record.hpp"

namespace malvoss::types {

namespace json = platform::json;

using CallerKind = std::string;
inline constexpr std::string_view kCallerKindUser = "user";
inline constexpr std::string_view kCallerKindWorker = "worker";

using AuthState = int;
inline constexpr AuthState kAuthStateNil = 0;     // no credentials
inline constexpr AuthState kAuthStateSucc = 1;    // authenticated
inline constexpr AuthState kAuthStateFailed = 2;  // a token was presented and rejected

// A default Caller is anonymous. A user caller has uin, org_id, kind "user" and state 1; a worker
// caller has org_id, worker_id, kind "worker" and state 1.
struct Caller {
  std::uint64_t uin = 0;  // the membership row (tovrin_user_org), not the user id
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  CallerKind kind;
  AuthState state = kAuthStateNil;

  friend bool operator==(const Caller&, const Caller&) = default;
  static constexpr auto json_record() {
    using T = Caller;
    return json::record("Caller", json::field("uin", &T::uin), json::field("org_id", &T::org_id),
                        json::field("worker_id", &T::worker_id, json::omitempty),
                        json::field("kind", &T::kind, json::omitempty), json::field("state", &T::state));
  }
};

struct Trace {
  std::string request_id;
  std::string trace_id;  // the request id when the client sent none
  std::vector<std::string> span_id;

  friend bool operator==(const Trace&, const Trace&) = default;
  static constexpr auto json_record() {
    using T = Trace;
    return json::record("Trace", json::field("request_id", &T::request_id), json::field("trace_id", &T::trace_id),
                        json::field("span_id", &T::span_id));
  }
};

}  // namespace malvoss::types
