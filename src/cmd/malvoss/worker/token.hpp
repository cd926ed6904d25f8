// The bootstrap-token exchange: a worker started with a one-time bootstrap token trades it for
// an auth token at the server's worker-token endpoint, retrying while the server is away, not
// ready or does not know the token yet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::cmd::worker {

// A failed token request, carried as the payload of its error.
struct WorkerTokenError {
  int status_code = 0;   // HTTP status of a non-200 answer; 0 when no answer was read
  std::string message{};  // the business message, or the cut body of a status failure
  std::optional<platform::Error> cause{};  // why no answer was read
  bool business = false;  // 200, but refused or without a token

  std::string text() const;
  // Not a business failure, and no answer, 401, 403 or 500 and above.
  bool retryable() const;
  platform::Error to_error() const;
};

// How the exchange talks and waits; the defaults are the production values.
struct TokenExchangeOptions {
  platform::http::Client client{};
  platform::Clock* clock = &platform::system_clock();
  platform::Duration retry_initial = std::chrono::seconds(1);
  platform::Duration retry_max = std::chrono::seconds(30);
  platform::Duration retry_budget = std::chrono::minutes(10);
  platform::Duration request_timeout = std::chrono::seconds(10);
  std::size_t max_response_bytes = 1 << 20;
};

// "http://<addr>/v1/workers/token", or the address's own scheme; trailing "/" dropped.
std::string worker_token_endpoint(std::string_view server_addr);

// White-space runs as one blank, trimmed, cut to 300 code points plus "...".
std::string truncate_token_response_body(std::string_view body);

// One POST of {"org_id":…,"worker_id":…} with the trimmed token in X-Worker-Bootstrap-Token.
platform::Result<std::string> request_worker_auth_token(const platform::Context& ctx, std::string_view server_addr,
                                                        std::string_view bootstrap_token, std::uint64_t org_id,
                                                        std::uint64_t worker_id,
                                                        const TokenExchangeOptions& opts = {});

// Retries retryable failures with waits of 1, 2, 4 … 30 s on the options' clock until the budget
// is spent (the last wait cut to the deadline).
platform::Result<std::string> request_worker_auth_token_with_retry(const platform::Context& ctx,
                                                                   std::string_view server_addr,
                                                                   std::string_view bootstrap_token,
                                                                   std::uint64_t org_id, std::uint64_t worker_id,
                                                                   const TokenExchangeOptions& opts = {});

// Fills `auth_token` from the bootstrap token when none is configured; nothing to do without a
// bootstrap token.
platform::Status ensure_worker_auth_token(const platform::Context& ctx, config::WorkerConfig* cfg,
                                          const TokenExchangeOptions& opts = {});

}  // namespace malvoss::cmd::worker
