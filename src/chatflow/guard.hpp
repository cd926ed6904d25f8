// The guard every reply of our chat-model clients passes: an HTML or XML page where JSON was
// expected (a base URL pointing at a web site, a proxy's error page, a missing "/v1") becomes
// an UpstreamNotJSONError naming the status, content type and the head of the page, instead of
// a JSON parse error deep inside a client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::chatflow {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

inline const Error ErrUpstreamNotJSON = Error::make("upstream returned non-JSON content");

// The payload of the error; its chain holds ErrUpstreamNotJSON.
struct UpstreamNotJSONError {
  std::string url{};  // scheme://host/path: no user information, query or fragment
  std::int64_t status_code = 0;
  std::string content_type{};  // as sent
  std::string snippet{};       // the first bytes of the body as read, at most 256
  std::string message() const;
};

Error upstream_not_json(UpstreamNotJSONError details);
bool is_upstream_not_json(const Error& err);

// The head, blanks removed at both ends, is not empty and starts with "<".
bool looks_like_markup(std::string_view head);
// scheme://host/path of a URL; "" when there is none or it does not parse.
std::string safe_url(std::string_view raw_url);
// White-space runs collapsed to one blank, ends trimmed, cut at 120 code points plus "...".
std::string truncate_snippet(std::string_view s);

// How many body bytes the guard looks at, at most.
inline constexpr std::size_t kGuardHeadBytes = 256;

// Client::stream with the guard in front of the handlers: body bytes are held only until the
// first non-blank byte shows what the reply is (a page is read on up to 256 bytes for the
// error), then the head and every later chunk go to the handlers unchanged.
Result<platform::http::Response> guarded_stream(const Context& ctx, const platform::http::Client& client,
                                                const platform::http::Request& req,
                                                const platform::http::StreamHandlers& handlers);

// The whole reply through the guard, its body capped at `max_body` bytes.
Result<platform::http::Response> guarded_send(const Context& ctx, const platform::http::Client& client,
                                              const platform::http::Request& req,
                                              std::size_t max_body = 64 * 1024 * 1024);

}  // namespace malvoss::chatflow
