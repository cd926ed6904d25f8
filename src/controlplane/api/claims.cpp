// Node claim endpoints, the browser's side of pairing: an account issues a claim code for a
// machine to pair with, or previews and claims the code a pairing machine shows. Previews and
// claims count against the per-account claim limiter; a success takes its attempt back.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "controlplane/api/api.hpp"
#include "controlplane/api/blocking_call.hpp"
#include "controlplane/authn/token.hpp"
#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {

namespace {

using detail::blocking;
namespace logs = core::logs;

// Issues, previews and claims the short codes that tie a node to an account. Each handler resolves
// the caller first, runs its store calls on the blocking pool through lambdas that hold copies,
// and maps the store's errors to answers. Preview and claim share one path: charge the limiter,
// look the code up, treat a claim reserved for somebody else as not found, and return the attempt
// on success. Claiming then binds by claim id, and only after a successful bind does it wake the
// waiting gateway, publish the membership event and answer with the node.
struct ClaimCreateRequest {
  std::string node_name;
  std::int64_t ttl = 0;

  static constexpr auto json_record() {
    using T = ClaimCreateRequest;
    return json::record("claimCreateRequest", json::field("node_name", &T::node_name), json::field("ttl", &T::ttl));
  }
};

// Filled by position in handle_create_claim, so the order of the members matters. An empty
// node_name is left out of the JSON.
struct ClaimCreateResponse {
  std::string code;
  std::string node_name;
  platform::TimePoint expires_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = ClaimCreateResponse;
    return json::record("claimCreateResponse", json::field("code", &T::code),
                        json::field("node_name", &T::node_name, json::omitempty),
                        json::field("expires_at", &T::expires_at));
  }
};

// Filled by position in handle_preview_claim: swapping two of the strings here, such as os and
// arch, would still compile and send them under the wrong keys. Unlike the create answer,
// node_name is not marked omitempty.
struct ClaimPreviewResponse {
  std::string code;
  std::string node_name;
  std::string os;
  std::string arch;
  std::string agent_version;
  platform::TimePoint expires_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = ClaimPreviewResponse;
    return json::record("claimPreviewResponse", json::field("code", &T::code),
                        json::field("node_name", &T::node_name), json::field("os", &T::os),
                        json::field("arch", &T::arch), json::field("agent_version", &T::agent_version),
                        json::field("expires_at", &T::expires_at));
  }
};

// Applies when the configured lifetime is zero or negative.
constexpr auto kDefaultClaimTTL = std::chrono::seconds(300);
constexpr int kDefaultCodeLength = 5;
// How many codes a single create request tries when the ones drawn are already taken.
constexpr int kCodeDraws = 5;
// Binds that may find a code taken before the claim expires.
constexpr std::int64_t kClaimBindAttemptLimit = 20;
// The notice ignores the request's cancellation, so it needs a limit of its own.
constexpr auto kNoticeTimeout = std::chrono::seconds(5);

void write_internal(Response& res) { API::write_api_error(res, 500, "internal_error", "internal error"); }
void write_claim_not_found(Response& res) { API::write_api_error(res, 404, "claim_not_found", "claim not found"); }
void write_too_many(Response& res) { API::write_api_error(res, 429, "too_many_attempts", "too many attempts"); }

// A claim created here is reserved for its creator; one from a pairing machine for anyone.
bool usable_by(const store::NodeClaim& c, const authn::Principal& p) {
  // A blank claimed_by means the claim is open to anyone. A principal with an empty user_id can
  // use only such open claims, because an owner that is not blank never equals it.
  auto owner = platform::trim_space(c.claimed_by);
  return owner.empty() || owner == p.user_id;
}

// decode_request, except that an empty body reads as an empty request.
template <class T>
Awaitable<Status> decode_claim_request(Request& req, Response& res, T& dst) {
  auto st = co_await API::decode_request(req, res, dst);
  // Only ErrNoValue is forgiven. A body cut off in the middle, such as {"ttl": with nothing after
  // it, stays an error and is answered with 400.
  if (!st && st.error().is(json::ErrNoValue)) co_return Status{};
  co_return st;
}

// Wakes the gateway instance whose pairing agent waits on the claim.
void publish_claim_notification(API& api, const platform::Context& ctx, const std::string& claim_id) {
  // Each failure in here is logged and swallowed: the claim is already bound at this point, and
  // the caller must still get its node.
  auto subject = messaging::control_plane_pair_subject(claim_id);
  if (!subject) {
    logs::warnf("api: claim notification subject for claim {}: {}", platform::go_quote(claim_id),
                subject.error().message());
    return;
  }
  if (api.core == nullptr) {
    logs::warnf("api: claim notification for claim {} skipped: no core publisher", platform::go_quote(claim_id));
    return;
  }
  // Dropping the request's cancellation lets the notice go out even if the browser has left; the
  // timeout then keeps it from holding a pool thread for long.
  auto [pub_ctx, cancel] = platform::with_timeout(platform::without_cancel(ctx), kNoticeTimeout);
  // The payload is empty because the subject already carries the claim id.
  if (auto st = api.core->publish_core(pub_ctx, *subject, ""); !st) {
    logs::warnf("api: publish claim notification for claim {}: {}", platform::go_quote(claim_id),
                st.error().message());
  }
  cancel();
}

// The answer when binding found the claim no longer pending: 429 once its attempts have
// expired it, else 409.
Awaitable<void> write_claim_bind_conflict(API& api, Request& req, Response& res, std::string claim_id) {
  // Counts the lost bind on the claim itself, whichever account made it; the claim limiter counts
  // per account instead.
  auto bump = [st = api.store, ctx = req.context(), claim_id]() {
    return st->bump_claim_attempts(ctx, claim_id, kClaimBindAttemptLimit);
  };
  auto within = co_await blocking(api, req, std::move(bump));
  if (!within) {
    if (within.error().is(store::ErrClaimNotFound)) {
      write_claim_not_found(res);
      co_return;
    }
    logs::warnf("api: bump claim {} attempts: {}", platform::go_quote(claim_id), within.error().message());
    write_internal(res);
    co_return;
  }
  // False alone does not mean 429. The claim is loaded again, and only the status expired gives
  // that answer; another status, or no claim found, falls through to the 409 below.
  if (!*within) {
    auto reload = [st = api.store, ctx = req.context(), claim_id]() { return st->claim_by_id(ctx, claim_id); };
    auto claim = co_await blocking(api, req, std::move(reload));
    if (!claim) {
      logs::warnf("api: reload claim {}: {}", platform::go_quote(claim_id), claim.error().message());
      write_internal(res);
      co_return;
    }
    if (*claim && (*claim)->status == "expired") {
      write_too_many(res);
      co_return;
    }
  }
  API::write_api_error(res, 409, "claim_taken", "claim already claimed");
}

}  // namespace

// Draws a code reserved for the calling account. Unlike preview and claim, it does not touch the
// claim limiter.
Awaitable<void> API::handle_create_claim(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  // Without an account there is no user id to put in claimed_by, and a blank one would make the
  // claim usable by anyone.
  if (!detail::has_account(*p)) {
    write_api_error(res, 403, "user_required", "claim requires an account");
    co_return;
  }
  ClaimCreateRequest body;
  if (auto st = co_await decode_claim_request(req, res, body); !st) {
    write_api_error(res, 400, "invalid_request", "invalid request");
    co_return;
  }
  // The configured lifetime is both the default and the upper bound. With 300 s, a requested ttl
  // of 60 gives 60 s, while 0, -5 and 1000000000 all leave 300 s.
  Duration ttl = claim_cfg.ttl > Duration::zero() ? claim_cfg.ttl : Duration(kDefaultClaimTTL);
  // Compared in whole seconds first, so a huge ttl cannot overflow the conversion.
  if (body.ttl > 0 && body.ttl <= std::chrono::duration_cast<std::chrono::seconds>(ttl).count() &&
      std::chrono::seconds(body.ttl) < ttl) {
    ttl = std::chrono::seconds(body.ttl);
  }
  // A length outside 4 to 8 is replaced, not clamped: 3 and 9 both give 5.
  int length = claim_cfg.code_length >= 4 && claim_cfg.code_length <= 8 ? claim_cfg.code_length : kDefaultCodeLength;

  auto pair_key = authn::new_token();
  if (!pair_key) {
    write_internal(res);
    co_return;
  }
  // Filled once before the draws, so a retry changes only the code; the pair key and the expiry
  // stay the same however many draws it takes.
  store::NodeClaim claim;
  claim.pair_key = pair_key->raw;
  claim.node_name = std::string(platform::trim_space(body.node_name));
  claim.claimed_by = p->user_id;
  claim.status = "pending";
  claim.expires_at = clock->now() + ttl;

  // Draws and stores in one job on the pool. A clash is learned from create_claim's own error
  // rather than from a lookup beforehand, which would leave a gap between the check and the
  // insert.
  auto issue = [st = store, gen = new_claim_code, ctx = req.context(), claim,
                length]() -> platform::Result<store::NodeClaim> {
    platform::Error last = platform::Error::make("no claim code drawn");
    for (int i = 0; i < kCodeDraws; ++i) {
      auto code = gen(length);
      if (!code) return platform::fail(code.error());
      store::NodeClaim c = claim;
      c.code = *code;
      auto stored = st->create_claim(ctx, c);
      if (stored) return stored;
      last = stored.error();
      // Only a taken code is worth another draw; any other error ends the loop and is the one
      // reported.
      if (!last.is(store::ErrClaimCodeTaken)) break;
    }
    return platform::fail(last);
  };
  auto stored = co_await blocking(*this, req, std::move(issue));
  if (!stored) {
    logs::warnf("api: issue claim code: {}", stored.error().message());
    write_internal(res);
    co_return;
  }
  write_json(res, 200, ClaimCreateResponse{stored->code, stored->node_name, stored->expires_at});
}

Awaitable<void> API::handle_preview_claim(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  // Only accounts are limited; local and enrollment-token callers have no key.
  const std::string key = p->kind == "user" ? p->user_id : std::string();
  // The attempt is charged before the lookup, and each early return below leaves it spent. A
  // caller at the limit is refused before the store is asked, even with a good code.
  if (!claim_attempts.allow(key, clock->now())) {
    write_too_many(res);
    co_return;
  }
  // The code is passed on as it came in the path; upper and lower case or surrounding blanks are
  // not dealt with here.
  auto lookup = [st = store, ctx = req.context(), code = std::string(req.path_value("code")), now = clock->now()]() {
    return st->claim_by_code(ctx, code, now);
  };
  auto claim = co_await blocking(*this, req, std::move(lookup));
  if (!claim) {
    write_internal(res);
    co_return;
  }
  // A claim reserved for another account gets the same 404 as an unknown code, so the answer does
  // not reveal that it exists.
  if (!*claim || !usable_by(**claim, *p)) {
    write_claim_not_found(res);
    co_return;
  }
  claim_attempts.succeed(key);
  const auto& c = **claim;
  write_json(res, 200, ClaimPreviewResponse{c.code, c.node_name, c.os, c.arch, c.agent_version, c.expires_at});
}

// Makes the caller the owner of the node behind a code. Lookup and bind are separate store calls,
// so the claim can change between them; the bind has the last word and its error picks the answer.
Awaitable<void> API::handle_claim_code(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  if (!detail::has_account(*p)) {
    write_api_error(res, 403, "user_required", "claim requires an account");
    co_return;
  }
  // Not empty after the check above, so claiming is always limited, whereas a preview may run with
  // an empty key.
  const std::string key = p->user_id;
  if (!claim_attempts.allow(key, clock->now())) {
    write_too_many(res);
    co_return;
  }
  auto lookup = [st = store, ctx = req.context(), code = std::string(req.path_value("code")), now = clock->now()]() {
    return st->claim_by_code(ctx, code, now);
  };
  auto claim = co_await blocking(*this, req, std::move(lookup));
  if (!claim) {
    write_internal(res);
    co_return;
  }
  if (!*claim || !usable_by(**claim, *p)) {
    write_claim_not_found(res);
    co_return;
  }
  // Later steps go by the id, because a code stops finding its claim once that claim is bound.
  const std::string claim_id = (*claim)->id;
  auto bind = [st = store, ctx = req.context(), claim_id, user_id = p->user_id, name = (*claim)->node_name]() {
    return st->bind_claim_to_user(ctx, claim_id, user_id, name);
  };
  auto node = co_await blocking(*this, req, std::move(bind));
  if (!node) {
    if (node.error().is(store::ErrClaimNotFound)) {
      write_claim_not_found(res);
    } else if (node.error().is(store::ErrClaimTaken)) {
      co_await write_claim_bind_conflict(*this, req, res, claim_id);
    } else {
      logs::warnf("api: bind claim {}: {}", platform::go_quote(claim_id), node.error().message());
      write_internal(res);
    }
    co_return;
  }
  // Returned only after the bind, so losing a race for the claim still costs an attempt.
  claim_attempts.succeed(key);
  // Publishing can block, so it runs on the pool. The job and the context inside it are both
  // detached from the request: once the bind has succeeded, a browser that disconnects must not
  // leave the pairing agent waiting.
  auto notify = [this, ctx = platform::without_cancel(req.context()), claim_id]() {
    publish_claim_notification(*this, ctx, claim_id);
  };
  platform::Context notify_ctx = platform::without_cancel(req.context());
  (void)co_await pool->run(notify_ctx, std::move(notify));
  // Sent after the bind, so the node in the event already exists. The server may run without a
  // hub, and then the event is skipped.
  if (hub != nullptr) {
    event::Event ev;
    ev.node_id = node->id;
    ev.type = "node.member.granted";
    ev.time = clock->now();
    hub->publish(ev);
  }
  write_json(res, 200, node_view_from_record(*node));
}

}  // namespace malvoss::controlplane::api
