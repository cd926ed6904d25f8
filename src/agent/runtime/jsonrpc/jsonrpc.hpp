// JSON-RPC 2.0 as spoken with agent programs over their standard input and output: one compact
// JSON message per line. This room holds the line codec and the table of calls waiting for
// their responses; the connection around them (pipes, reader thread, hooks) belongs to each
// client.
//
// An incoming line is read leniently (unknown members ignored, member names matched without
// regard to case) into a Message and classified by what it carries: an id and a method make a
// request from the peer, an id alone a response, a method alone a notification. Ids stay as the
// exact JSON text received, so an answer echoes a number as a number and a string as a string.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/async/chan.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace malvoss::agent::runtime::jsonrpc {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

// The error member of a response.
struct ErrorObject {
  std::int64_t code = 0;
  std::string message{};
  json::RawJson data{};  // absent when empty
};

// Standard error codes of answers to the peer's requests.
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

enum class Kind { request, response, notification, other };

struct Message {
  json::RawJson id{};  // exact text; empty when missing
  std::string method{};
  json::RawJson params{};
  json::RawJson result{};
  std::optional<ErrorObject> error{};

  Kind kind() const noexcept {
    if (!id.empty()) return method.empty() ? Kind::response : Kind::request;
    return method.empty() ? Kind::other : Kind::notification;
  }
};

// Reads one line. Fails with the JSON reader's error ("invalid character 'x' looking for
// beginning of value", "json: cannot unmarshal ...").
Result<Message> parse_message(std::string_view line);

// A response id as an integer; nullopt for a string, a fraction or anything else.
std::optional<std::int64_t> integer_id(std::string_view raw_id);

// The encoders return one compact line without its line feed. Members that are empty (params,
// an id of 0, a method) are left out, as the request form wants. A raw text that is not valid
// JSON fails the encode.
Result<std::string> encode_request(std::int64_t id, std::string_view method, std::string_view params);
Result<std::string> encode_notification(std::string_view method, std::string_view params);
// Answers a peer's request; `raw_id` is the id as received.
Result<std::string> encode_result(std::string_view raw_id, std::string_view result);
// `data`, raw JSON, is left out when empty.
Result<std::string> encode_error(std::string_view raw_id, std::int64_t code, std::string_view message,
                                 std::string_view data = {});

// What a waiting call gets: the response's result or error, or the reason no response will come.
struct Reply {
  json::RawJson result{};
  std::optional<ErrorObject> error{};
  std::optional<Error> failure{};  // the connection ended first
};

// Calls waiting for their responses, by request id. Each waiter has a one-slot channel, so
// delivering never blocks the reader. Once closed, every waiter gets the closing error at once
// and no call can be added.
// A waiting call's reply: its slot watched for a short while first, then slept on. A peer answers
// most requests within a few microseconds of reading them; a caller that watches that long saves
// the reader a wake-up of another thread, which costs about as much as the round trip itself.
Result<Reply> await_reply(const platform::Chan<Reply>& slot, const platform::Context& ctx);

class PendingCalls {
 public:
  // The waiter's channel, or the closing error once the table is closed.
  Result<platform::Chan<Reply>> add(std::int64_t id);
  void remove(std::int64_t id);
  // False when no call waits for `id`.
  bool deliver(std::int64_t id, Reply reply);
  // Fails every waiting call with `why`; later adds fail with it too. The first close counts.
  void close(const Error& why);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, platform::Chan<Reply>> calls_;
  std::optional<Error> closed_;
};

}  // namespace malvoss::agent::runtime::jsonrpc
