// The model router's four entry routes (chat completions, messages, responses, Gemini models)
// and what they run: the request pipeline up to the upstream call, and the response stage that
// converts the answer or relays the stream back in the entry protocol.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "modelrouter/debug.hpp"
#include "modelrouter/store.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::modelrouter {

struct RouterOptions {
  // Request bodies beyond this are answered 413.
  std::size_t max_body = 64 * 1024 * 1024;
  // Threads for callers whose upstream calls block (no async_raw); CallerHTTP parks none.
  std::size_t pool_threads = 256;
  std::string debug_dir = std::string(kDefaultDebugDir);
  // Capture switch, asked per request; default: MALVOSS_MODELROUTER_DEBUG is exactly "true".
  std::function<bool()> debug_enabled{};
};

// Registers POST /chat/completions, /messages, /responses and /models/{modelAction...} on `group`
// (mounted at "/v1"). With a caller that has async raw calls the pipeline and the upstream call
// run on the connection's own thread, streams relayed as their bytes arrive; otherwise on
// `pool`. Nothing is registered without a store.
void register_routes(platform::httpd::Group& group, std::shared_ptr<ModelStore> store,
                     platform::BlockingPool& pool, RouterOptions options = {});

// The error object an agent program's client reads as an error, in the entry protocol's shape
// (Google's {code, message, status} for Gemini, with `status` as the code).
std::string entry_error_json(std::string_view entry_protocol, std::string_view message, int status = 400,
                             std::string_view type = "invalid_request_error");
// The error object for an upstream's error body, answered with `status`.
std::string upstream_error_json(std::string_view body, std::string_view entry_protocol, int status = 502);

}  // namespace malvoss::modelrouter
