/*
 * Trades a bootstrap token for an auth token over HTTP and stores the result in the worker's
 * configuration. Control runs from the configuration check through the retry loop to a single
 * POST, and the outcome travels back as a result whose error may carry a typed payload. That
 * payload decides whether the loop goes on: an error without it ends the exchange at once. The
 * configuration is written only after a success, so a failed exchange leaves it as it was.
 */
#include "cmd/malvoss/worker/token.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"

namespace malvoss::cmd::worker {

namespace {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

// Filled by position, and both ids have the same type, so swapping the two fields would still
// compile and send them the wrong way round.
struct TokenRequest {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  static constexpr auto json_record() {
    using T = TokenRequest;
    return json::record("issueWorkerTokenRequest", json::field("org_id", &T::org_id),
                        json::field("worker_id", &T::worker_id));
  }
};

// auth_token starts out empty, and an empty or blank value after decoding is reported as a missing
// token.
struct TokenData {
  std::string auth_token;
  std::int64_t expired_at = 0;
  std::string token_type;
  static constexpr auto json_record() {
    using T = TokenData;
    return json::record("issueWorkerTokenData", json::field("auth_token", &T::auth_token),
                        json::field("expired_at", &T::expired_at), json::field("token_type", &T::token_type));
  }
};

struct TokenResponse {
  std::int64_t code = 0;
  std::string message;
  TokenData data;
  static constexpr auto json_record() {
    using T = TokenResponse;
    return json::record("issueWorkerTokenAPIResponse", json::field("code", &T::code),
                        json::field("message", &T::message), json::field("data", &T::data));
  }
};

}  // namespace

// The order matters: a business failure leaves status_code at 0 and would otherwise be worded as a
// failure without an answer. A 503 with an empty body gives "worker token request failed with
// status 503".
std::string WorkerTokenError::text() const {
  if (business) return "worker token request failed: " + message;
  if (status_code != 0 && !message.empty())
    return fmt::format("worker token request failed with status {}: {}", status_code, message);
  if (status_code != 0) return fmt::format("worker token request failed with status {}", status_code);
  return "worker token request failed: " + (cause ? cause->message() : std::string("<nil>"));
}

// 401 and 403 count as passing because the server may not know the token yet. Other statuses below
// 500, such as 404, are final.
bool WorkerTokenError::retryable() const {
  if (business) return false;
  return status_code == 0 || status_code == 401 || status_code == 403 || status_code >= 500;
}

// The struct itself goes along as the payload, which is how the retry loop gets the status back
// without parsing the text.
Error WorkerTokenError::to_error() const {
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  return Error::with_payload(text(), *this, std::move(causes));
}

std::string worker_token_endpoint(std::string_view server_addr) {
  std::string base(platform::trim_right(platform::trim_space(server_addr), "/"));
  if (base.starts_with("http://") || base.starts_with("https://")) return base + "/v1/workers/token";
  return "http://" + base + "/v1/workers/token";
}

std::string truncate_token_response_body(std::string_view body) {
  // strings.Fields joined by one blank: every run of Unicode white space is one separator.
  std::string out;
  std::size_t runes = 0;
  bool pending_blank = false;
  bool cut = false;
  for (std::size_t i = 0; i < body.size();) {
    const auto r = platform::decode_rune(body.substr(i));
    // A width of at least 1 makes the loop advance whatever the decoder reports.
    const std::size_t width = std::max<std::size_t>(r.width, 1);
    if (platform::is_space(r.rune)) {
      // The blank is only remembered here and written when more text follows, so leading and
      // trailing white space vanish: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      i += width;
      continue;
    }
    if (pending_blank) {
      // The joining blank counts towards the 300 as well. Checking the limit only when more text
      // is waiting means that exactly 300 code points followed by white space get no "...".
      if (runes == 300) {
        cut = true;
        break;
      }
      out += ' ';
      ++runes;
      pending_blank = false;
    }
    if (runes == 300) {
      cut = true;
      break;
    }
    // The original bytes are copied, not a re-encoded code point.
    out.append(body.substr(i, width));
    ++runes;
    i += width;
  }
  if (cut) out += "...";
  return out;
}

Result<std::string> request_worker_auth_token(const platform::Context& ctx, std::string_view server_addr,
                                              std::string_view bootstrap_token, std::uint64_t org_id,
                                              std::uint64_t worker_id, const TokenExchangeOptions& opts) {
  auto body = json::encode(TokenRequest{org_id, worker_id});
  if (!body) return platform::fail(platform::wrap(body.error(), "marshal worker token request"));
  platform::http::Request req;
  req.method = "POST";
  req.url = worker_token_endpoint(server_addr);
  req.headers.add("Content-Type", "application/json");
  req.headers.add("X-Worker-Bootstrap-Token", std::string(platform::trim_space(bootstrap_token)));
  req.body = std::move(*body);
  req.timeout = opts.request_timeout;
  req.max_body = opts.max_response_bytes;
  auto res = opts.client.send(ctx, req);
  if (!res) {
    // An answer over max_response_bytes gets its own wording, but its status_code stays 0, so it
    // is retried like a failed connection.
    if (res.error().is(platform::http::ErrBodyTooLarge)) {
      auto read = platform::wrap(res.error(), "read worker token response");
      return platform::fail(WorkerTokenError{.cause = read}.to_error());
    }
    return platform::fail(WorkerTokenError{.cause = res.error()}.to_error());
  }
  if (res->status == 200) {
    auto decoded = json::decode<TokenResponse>(res->body);
    // This error has no WorkerTokenError payload, so an undecodable 200 answer is not retried.
    if (!decoded) return platform::fail(platform::wrap(decoded.error(), "decode worker token response"));
    // A 200 answer can still be a refusal: any code other than 0 is final.
    if (decoded->code != 0) return platform::fail(WorkerTokenError{.message = decoded->message, .business = true}.to_error());
    if (platform::trim_space(decoded->data.auth_token).empty())
      return platform::fail(
          WorkerTokenError{.message = "worker token response missing auth_token", .business = true}.to_error());
    // The token is returned as received; trimming served only the check for blankness.
    return decoded->data.auth_token;
  }
  return platform::fail(
      WorkerTokenError{.status_code = res->status, .message = truncate_token_response_body(res->body)}.to_error());
}

Result<std::string> request_worker_auth_token_with_retry(const platform::Context& ctx, std::string_view server_addr,
                                                         std::string_view bootstrap_token, std::uint64_t org_id,
                                                         std::uint64_t worker_id, const TokenExchangeOptions& opts) {
  platform::Clock& clock = *opts.clock;
  // The deadline is set once, before the first attempt, so time spent in requests uses up the
  // budget too. It does not cut a running request, which is bounded by request_timeout.
  const auto deadline = clock.now() + opts.retry_budget;
  platform::Duration delay = opts.retry_initial;
  for (int attempt = 1;; ++attempt) {
    auto token = request_worker_auth_token(ctx, server_addr, bootstrap_token, org_id, worker_id, opts);
    if (token) return token;
    const Error err = token.error();
    const auto* te = err.own_as<WorkerTokenError>();
    if (te == nullptr || !te->retryable()) return platform::fail(err);
    const auto left = std::chrono::duration_cast<platform::Duration>(deadline - clock.now());
    // Tested after an attempt has failed, so at least one request is made even with a budget of
    // zero.
    if (left <= platform::Duration::zero()) {
      return platform::fail(Error::with_causes(
          fmt::format("worker bootstrap token rejected after {} of retries: {}",
                      platform::format_duration(opts.retry_budget), err.message()),
          {err}));
    }
    // With the defaults and instant failures, the waits 1, 2, 4, 8 and 16 add up to 31 s and
    // eighteen waits of 30 s bring that to 571 s. The last wait is cut to 29 s, and one more
    // attempt follows at 600 s.
    const auto wait = std::min(left, delay);
    core::logs::warnf("worker bootstrap token not accepted (attempt {}): {}; retrying in {}", attempt, err.message(),
                      platform::format_duration(wait));
    // A wait that fails ends the loop with the wait's own error as the cause, not the last
    // refusal.
    if (auto st = platform::sleep_for(ctx, clock, wait); !st) {
      return platform::fail(
          Error::with_causes("worker bootstrap token retry aborted: " + st.error().message(), {st.error()}));
    }
    // Capping at each step turns 32 s into 30 s and keeps the doubling from growing without bound.
    delay = std::min(opts.retry_max, delay * 2);
  }
}

Status ensure_worker_auth_token(const platform::Context& ctx, config::WorkerConfig* cfg,
                                const TokenExchangeOptions& opts) {
  if (cfg == nullptr) return platform::fail("config is required");
  // A configured auth token wins, and no request is made even if a bootstrap token is also set.
  if (!platform::trim_space(cfg->auth_token).empty()) return {};
  const std::string bootstrap(platform::trim_space(cfg->bootstrap_token));
  // Success here does not mean that a token exists: auth_token is still blank, and the caller has
  // to cope with that.
  if (bootstrap.empty()) return {};
  if (platform::trim_space(cfg->server_addr).empty())
    return platform::fail("worker.server_addr is required to request auth token");
  auto token = request_worker_auth_token_with_retry(ctx, cfg->server_addr, bootstrap, cfg->org_id, cfg->worker_id, opts);
  if (!token) return platform::fail(token.error());
  cfg->auth_token = std::move(*token);
  return {};
}

}  // namespace malvoss::cmd::worker
