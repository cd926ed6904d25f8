// A message line read with its params decoded as a record in the same pass: for a client's
// hottest notification, whose params would otherwise be copied out as raw text and read again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/runtime/jsonrpc/jsonrpc.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agent::runtime::jsonrpc {

// The error member as the wire has it.
struct WireError {
  std::int64_t code = 0;
  std::string message{};
  json::RawJson data{};

  static constexpr auto json_record() {
    using T = WireError;
    return json::record("rpcError", json::field("code", &T::code), json::field("message", &T::message),
                        json::field("data", &T::data, json::omitempty));
  }
};

// Every member parse_message reads, params as P.
template <class P>
struct TypedMessage {
  std::string jsonrpc{};
  json::RawJson id{};
  std::string method{};
  P params{};
  json::RawJson result{};
  std::optional<WireError> error{};

  static constexpr auto json_record() {
    using T = TypedMessage;
    return json::record("rpcMessage", json::field("jsonrpc", &T::jsonrpc), json::field("id", &T::id),
                        json::field("method", &T::method), json::field("params", &T::params),
                        json::field("result", &T::result), json::field("error", &T::error));
  }

  // A notification (no id, a null one counting as none) of `name`.
  bool is_notification(std::string_view name) const {
    return (id.empty() || id.text == "null") && method == name;
  }
};

// Reads `line` into `out`, reset first (its strings keep their room for the next line). Where
// it succeeds, parse_message would have read the same line without error and with the same
// members, params aside; where params are not of P's shape it fails, and parse_message is the
// way to read the line.
template <class P>
Status parse_typed(std::string_view line, TypedMessage<P>& out) {
  out.jsonrpc.clear();
  out.id.text.clear();
  out.method.clear();
  out.params = P{};
  out.result.text.clear();
  out.error.reset();
  return json::decode_into(line, out);
}

}  // namespace malvoss::agent::runtime::jsonrpc
