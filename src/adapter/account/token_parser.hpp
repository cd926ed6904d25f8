// The door from a bearer token to the request's caller, and the exchange of a worker's
// bootstrap token for a worker token. The server's authentication step and its worker-token
// endpoint reach it through the account edition.
//
// A request is authenticated only when a parse gives a caller in state kAuthStateSucc and no
// error; every error, and a caller in any other state, means "not authenticated".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "types/caller.hpp"

namespace malvoss::adapter::account {

struct IssuedWorkerToken {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds
};

class TokenParser {
 public:
  virtual ~TokenParser() = default;
  virtual platform::Result<IssuedWorkerToken> issue_worker(const platform::Context& ctx, std::uint64_t org_id,
                                                           std::uint64_t worker_id,
                                                           std::string_view bootstrap_token) const = 0;
  virtual platform::Result<types::Caller> parse_user(const platform::Context& ctx, std::string_view token) const = 0;
  virtual platform::Result<types::Caller> parse_worker(const platform::Context& ctx,
                                                       std::string_view token) const = 0;
  // True when parse_worker (worker) or parse_user (!worker) waits on nothing: no database or
  // network read, only arithmetic on the token. A caller may then run it on its own thread
  // instead of handing it to a blocking pool.
  virtual bool parse_never_waits(bool worker) const {
    (void)worker;
    return false;
  }
};

}  // namespace malvoss::adapter::account
