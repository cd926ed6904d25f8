// What the two chat-model clients share: posting a JSON body through the guard, whole or as
// server-sent events, and the error for an upstream status of 400 or above.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "chatflow/guard.hpp"
#include "platform/http/sse_reader.hpp"

namespace malvoss::chatflow::detail {

// Bodies of failed replies and log lines keep their first 500 bytes.
std::string cut_for_log(std::string_view s, std::size_t n = 500);

// "<who>: status <code>: <body, cut>".
Error status_error(std::string_view who, int status, std::string_view body);

// POST `body` as JSON; the reply body when the status is below 400.
Result<std::string> post_json(const Context& ctx, const platform::http::Client& client, std::string url,
                              platform::http::Headers headers, std::string body, std::string_view who);

// POST `body` and hand each server-sent event to `on_event` (false stops reading).
Status post_sse(const Context& ctx, const platform::http::Client& client, std::string url,
                platform::http::Headers headers, std::string body, std::string_view who,
                const std::function<bool(const platform::SseEvent&)>& on_event);

// A 32-bit setting as the JSON number it reads as ("0.1", not 0.10000000149011612).
double float_value(float f);

// A JSON object read leniently: nullptr when the text is not an object.
const boost::json::object* as_object(const boost::json::value& v);
std::string str_at(const boost::json::object& o, std::string_view key);
std::int64_t int_at(const boost::json::object* o, std::string_view key);
const boost::json::object* obj_at(const boost::json::object* o, std::string_view key);

}  // namespace malvoss::chatflow::detail
