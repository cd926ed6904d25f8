/*
 * Works through due automations under leases taken from the store. A sweep lists due ids, claims
 * them one by one and passes each claimed row to run_one, which obtains a session, ties it to the
 * run in the store, sends the prompt and records the result. Failures of the session or the prompt
 * end up in the automation's row, while failures of the store itself go to warn(). The order of
 * claim, tie, prompt and completion matters: it lets another runner take over an abandoned run
 * without creating a second session.
 */
#include "controlplane/automation/runner.hpp"

#include <fmt/format.h>

#include "agentd/protocol/methods.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/async/ticker.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::automation {

namespace json = platform::json;
namespace proto = agentd::protocol;
using platform::fail;
using platform::wrap;

namespace {

constexpr std::size_t kMaxErrorBytes = 500;

}  // namespace

// The same automation, due time and session give the same key on any runner. Fractions of a second
// are dropped: due 1735689600.999 becomes 1735689600.
std::string idempotency_key(std::string_view automation_id, TimePoint due, std::string_view session_id) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(due.time_since_epoch()).count();
  return fmt::format("automation:{}:{}:{}", automation_id, secs, session_id);
}

std::string trim_error(std::string_view text) {
  if (text.size() <= kMaxErrorBytes) return std::string(text);
  // The limit leaves out the ellipsis, so the result can reach 503 bytes. With 499 ASCII bytes
  // followed by a two-byte character, the cut would split that character, so only 499 are kept.
  return std::string(platform::valid_utf8_prefix(text, kMaxErrorBytes)) + "\u2026";
}

Runner::Runner(std::shared_ptr<store::Store> store, std::shared_ptr<Requester> requester, RunnerOptions options)
    : store_(std::move(store)), requester_(std::move(requester)), options_(std::move(options)) {
  // The store tells runners apart by this name, so instances sharing a store need different ones.
  if (options_.owner.empty()) options_.owner = platform::crypto::uuid_v4();
  if (options_.batch <= 0) options_.batch = 10;
}

TimePoint Runner::now() const {
  platform::Clock& clock = options_.clock ? *options_.clock : store_->clock();
  // PostgreSQL timestamps hold whole microseconds, so a time cut to that precision compares equal
  // after a round trip through the store.
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

void Runner::warn(const std::string& message) const {
  if (options_.warn) {
    options_.warn(message);
  } else {
    core::logs::warnf("{}", message);
  }
}

void Runner::run(const Context& ctx) {
  if (!store_ || !requester_) return;
  sweep(ctx);
  platform::Clock& clock = options_.clock ? *options_.clock : store_->clock();
  // Created after the first sweep, so the first tick is due one interval after that sweep has
  // ended.
  platform::Ticker ticker(clock, options_.sweep_interval);
  for (;;) {
    platform::RecvCase<TimePoint> tick(ticker.chan());
    // Comes back empty once the context has ended, which is the only way out of the loop.
    auto fired = platform::select(ctx, tick);
    if (!fired) {
      ticker.stop();
      return;
    }
    sweep(ctx);
  }
}

void Runner::sweep(const Context& ctx) {
  const TimePoint started = now();
  auto ids = store_->due_automation_ids(ctx, started, options_.batch);
  // Gives up this sweep only; run() tries again at the next tick.
  if (!ids) {
    warn(fmt::format("automation: list due schedules: {}", ids.error().message()));
    return;
  }
  for (const auto& id : *ids) {
    // Cancelling takes effect between automations. One already claimed still goes through run_one
    // to its completion call.
    if (ctx.done()) return;
    // The due check uses the sweep's instant; the lease counts from the claim itself, so an
    // automation claimed late in a long sweep still holds its full lease.
    const TimePoint claimed_at = now();
    auto claimed = store_->claim_automation(ctx, id, options_.owner, started,
                                            claimed_at + std::chrono::duration_cast<platform::Duration>(options_.lease));
    if (!claimed) {
      warn(fmt::format("automation: claim {}: {}", id, claimed.error().message()));
      continue;
    }
    // An empty claim is no error: another runner may have taken the automation since it was
    // listed.
    if (!*claimed) continue;
    run_one(ctx, **claimed);
  }
}

void Runner::run_one(const Context& parent, const store::Automation& automation) {
  store::AutomationResult result;
  {
    auto [ctx, cancel] = platform::with_timeout(parent, options_.run_timeout);
    const TimePoint due = automation.next_run_at;
    // A run whose runner died after making its session (the lease lapsed, the due time is still
    // the same) is retried with that session, so the prompt's key is the same and the node,
    // which keeps the receipt, sends it to the model once.
    Result<std::string> session = fail("no session");
    // The due time must match as well: a session left from an earlier due time belongs to a
    // different run and must not be reused.
    if (!automation.run_session_id.empty() && automation.run_due_at == due) {
      session = automation.run_session_id;
    } else {
      session = create_session(ctx, automation);
      if (session) {
        // The session is stored before the prompt goes out. If this runner stops afterwards, the
        // next one to claim the run finds the session and repeats the same key. When the lease is
        // already lost, no prompt is sent.
        auto tied = store_->record_automation_session(ctx, automation.id, options_.owner, due, *session);
        if (!tied) {
          session = fail(wrap(tied.error(), "automation: record session"));
        } else if (!*tied) {
          session = fail("automation: lease lost before the prompt");
        }
      }
    }
    if (!session) {
      result.status = "error";
      result.error = trim_error(session.error().message());
    } else {
      // Set before the prompt, so a failed prompt still records which session it was meant for.
      result.session_id = *session;
      if (auto st = prompt(ctx, *session, due, automation); !st) {
        result.status = "error";
        result.error = trim_error(st.error().message());
      } else {
        result.status = "ok";
      }
    }
    cancel();
  }
  result.ran_at = now();
  // Counts from the end of the run, not from the due time, so intervals missed during downtime are
  // not made up. With a 3600 s interval, a run due at 11:59:00 that ends at 12:00:04 is next due
  // at 13:00:04.
  result.next_run_at = result.ran_at + std::chrono::seconds(automation.interval_seconds);
  // Detached from the parent's cancellation, so a cancelled run is still recorded; the separate
  // timeout keeps shutdown from hanging on the store.
  auto [done_ctx, cancel_done] = platform::with_timeout(platform::without_cancel(parent), options_.complete_timeout);
  auto recorded = store_->complete_automation(done_ctx, automation.id, options_.owner, result);
  cancel_done();
  if (!recorded) warn(fmt::format("automation: record run for {}: {}", automation.id, recorded.error().message()));
}

Result<std::string> Runner::create_session(const Context& ctx, const store::Automation& automation) {
  auto params = json::encode(proto::SessionCreateParams{automation.directory});
  if (!params) return fail(wrap(params.error(), "encode session.create params"));
  auto raw = requester_->request(ctx, automation.node_id, proto::kSessionCreate.name, *params);
  if (!raw) return fail(raw.error());
  auto decoded = json::decode<proto::Session>(*raw);
  if (!decoded) return fail(wrap(decoded.error(), "decode session.create result"));
  // run_one reads an empty stored session id as "no session yet", so an empty id cannot count as
  // success.
  if (decoded->id.empty()) return fail("session.create returned an empty id");
  return decoded->id;
}

platform::Status Runner::prompt(const Context& ctx, std::string_view session_id, TimePoint due,
                                const store::Automation& automation) {
  proto::SessionPromptParams p{std::string(session_id), automation.prompt,
                               idempotency_key(automation.id, due, session_id), {}};
  auto params = json::encode(p);
  if (!params) return fail(wrap(params.error(), "encode session.prompt params"));
  auto raw = requester_->request(ctx, automation.node_id, proto::kSessionPrompt.name, *params);
  // Only an error counts as failure; the content of the reply is not looked at.
  if (!raw) return fail(raw.error());
  return {};
}

}  // namespace malvoss::controlplane::automation
