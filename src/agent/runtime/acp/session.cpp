/*
 * Opens, resumes and closes agent sessions over a shared connection, reads the options the agent
 * reports, and runs prompt turns. The opening calls share one path: check the arguments, encode
 * the params, call the agent, and decode the answer into a Session that holds the connection. A
 * prompt turn is split between a detached worker, which waits for the agent's reply, and the
 * calling thread, which selects over that reply, idle ticks, a drain signal and the caller's
 * context. When a turn is given up, a cancel is sent first, and the kill follows only when the
 * drain passes without an answer.
 */
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/peer.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/async/ticker.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"

namespace malvoss::agent::runtime::acp {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

struct NewSessionParams {
  std::string cwd{};
  std::vector<McpServer> mcp_servers{};  // [] when none, never null

  static constexpr auto json_record() {
    using T = NewSessionParams;
    return json::record("NewSessionRequest", json::field("cwd", &T::cwd), json::field("mcpServers", &T::mcp_servers));
  }
};

struct ResumeSessionParams {
  std::string session_id{};
  std::string cwd{};

  static constexpr auto json_record() {
    using T = ResumeSessionParams;
    return json::record("ResumeSessionRequest", json::field("sessionId", &T::session_id), json::field("cwd", &T::cwd));
  }
};

struct SessionIdParams {
  std::string session_id{};

  static constexpr auto json_record() {
    using T = SessionIdParams;
    return json::record("SessionIdRequest", json::field("sessionId", &T::session_id));
  }
};

// Decoded from both the new and the resume answer; only new_session reads session_id from it.
struct SessionAnswer {
  std::string session_id{};
  std::vector<SessionConfigOption> config_options{};

  static constexpr auto json_record() {
    using T = SessionAnswer;
    return json::record("NewSessionResponse", json::field("sessionId", &T::session_id),
                        json::field("configOptions", &T::config_options));
  }
};

struct PromptParams {
  std::string session_id{};
  std::vector<ContentBlock> prompt{};

  static constexpr auto json_record() {
    using T = PromptParams;
    return json::record("PromptRequest", json::field("sessionId", &T::session_id), json::field("prompt", &T::prompt));
  }
};

// Encodes request params to JSON text; a failure names the method in what, and the callers add
// their own prefix on top.
template <class T>
Result<std::string> params_of(const T& v, std::string_view what) {
  auto text = json::encode(v);
  if (!text) return fail(platform::wrap(text.error(), fmt::format("marshal {}", what)));
  return text;
}

// Returns the first select-type option with this id, or null. An option of another type with the
// same id is passed over. The pointer aims into options, so it is good only while that vector
// stays unchanged.
const SessionConfigOption* select_option(const std::vector<SessionConfigOption>& options, std::string_view id) {
  for (const auto& o : options) {
    if (o.is_select() && o.id == id) return &o;
  }
  return nullptr;
}

// Polls four times per idle limit, within bounds: an idle of 1 s gives 250 ms if the bounds allow
// it. A limit too small to divide by four yields zero and falls back to max_period. The inner min
// keeps the lower bound from exceeding the upper one, which std::clamp requires.
Duration idle_poll_period(Duration idle, Duration max_period) {
  Duration period = idle / 4;
  if (period <= Duration::zero()) return max_period;
  return std::clamp(period, std::min(kMinIdlePoll, max_period), max_period);
}

}  // namespace

// ---- Opening sessions ----

Result<Session> Conn::new_session(const Context& ctx, std::string_view cwd, const std::vector<McpServer>& mcp_servers) {
  // The trim is only for this check; the cwd is sent and stored as given.
  if (trim_space(cwd).empty()) return fail("acp session cwd is required");
  auto params = params_of(NewSessionParams{std::string(cwd), mcp_servers}, "session/new");
  if (!params) return fail(platform::wrap(params.error(), "acp session/new"));
  auto answer = call(ctx, "session/new", *params);
  if (!answer) return fail(platform::wrap(answer.error(), "acp session/new"));
  SessionAnswer got;
  if (auto s = json::decode_into(answer->text, got); !s) return fail(platform::wrap(s.error(), "acp session/new"));
  // Later prompts address the session by this id, so an answer without one counts as a failure
  // even though the call succeeded.
  if (got.session_id.empty()) return fail("acp session/new returned empty sessionId");
  // The Session shares ownership of the connection, so the Conn must itself be held by a
  // shared_ptr.
  return Session{shared_from_this(), std::move(got.session_id), std::string(cwd), std::move(got.config_options)};
}

Result<Session> Conn::resume_session(const Context& ctx, std::string_view session_id, std::string_view cwd) {
  // The id is tested untrimmed here; resume_or_new_session trims before it calls.
  if (session_id.empty()) return fail("acp session/resume: sessionId is required");
  if (trim_space(cwd).empty()) return fail("acp session/resume: cwd is required");
  auto params = params_of(ResumeSessionParams{std::string(session_id), std::string(cwd)}, "session/resume");
  if (!params) return fail(platform::wrap(params.error(), "acp session/resume"));
  auto answer = call(ctx, "session/resume", *params);
  if (!answer) return fail(platform::wrap(answer.error(), "acp session/resume"));
  SessionAnswer got;
  if (auto s = json::decode_into(answer->text, got); !s) return fail(platform::wrap(s.error(), "acp session/resume"));
  // The Session keeps the id that was asked for, whatever sessionId the answer carries.
  return Session{shared_from_this(), std::string(session_id), std::string(cwd), std::move(got.config_options)};
}

Result<std::pair<Session, bool>> Conn::resume_or_new_session(const Context& ctx, std::string_view session_id,
                                                             std::string_view cwd,
                                                             const std::vector<McpServer>& mcp_servers) {
  // A blank id means there is nothing to resume: no resume request is sent and no fallback is
  // counted.
  const std::string_view id = trim_space(session_id);
  if (!id.empty()) {
    auto resumed = resume_session(ctx, id, cwd);
    if (resumed) return std::pair{std::move(*resumed), true};
    // Whatever made the resume fail leads here. A blank cwd, for example, counts as a fallback
    // too, and new_session then reports the error the caller sees. The resume error itself
    // survives only in the debug log.
    stats_->resume_fallbacks.fetch_add(1);
    logs::debugf("acp resume of {} failed, opening a new session: {}", id, resumed.error().message());
  }
  // mcp_servers takes effect only on this path, since the resume request does not carry it.
  auto fresh = new_session(ctx, cwd, mcp_servers);
  if (!fresh) return fail(fresh.error());
  return std::pair{std::move(*fresh), false};
}

Status Conn::close_session(const Context& ctx, std::string_view session_id) {
  // Closing without an id succeeds and sends nothing, so callers need not check whether a session
  // was opened.
  if (session_id.empty()) return {};
  auto params = params_of(SessionIdParams{std::string(session_id)}, "session/close");
  if (!params) return fail(platform::wrap(params.error(), "acp session/close"));
  if (auto answer = call(ctx, "session/close", *params); !answer) {
    return fail(platform::wrap(answer.error(), "acp session/close"));
  }
  return {};
}

// ---- Options ----

std::optional<std::string> Session::config_option_value(std::string_view id) const {
  // An option that is absent or not a select gives nullopt.
  const auto* o = select_option(options, id);
  if (o == nullptr) return std::nullopt;
  return o->current();
}

std::vector<std::string> Session::config_option_values(std::string_view id) const {
  std::vector<std::string> out;
  const auto* o = select_option(options, id);
  if (o == nullptr) return out;
  // Two passes put ungrouped values ahead of grouped ones, whatever order the agent mixed them in:
  // group [a, b] followed by a loose c comes out as c, a, b. Duplicates are kept.
  for (const auto& e : o->options) {
    if (!e.is_group()) out.push_back(e.value);
  }
  for (const auto& g : o->options) {
    if (!g.is_group()) continue;
    for (const auto& e : g.options) out.push_back(e.value);
  }
  return out;
}

Status Session::require_model(std::string_view wanted) const {
  const std::string_view want = trim_space(wanted);
  // A blank wish accepts whatever model is set, even when the agent reports no model option at
  // all.
  if (want.empty()) return {};
  auto mismatch = [](ConfigMismatchError e) {
    // The text is built before e is moved; inside the call below, argument order is unspecified,
    // and e could already be emptied.
    std::string text = e.text();
    return fail(Error::with_payload(std::move(text), std::move(e)));
  };
  const auto* o = select_option(options, "model");
  if (o == nullptr) return mismatch(ConfigMismatchError{.option = "model", .reason = "configOptions has no model option"});
  const std::string got = o->current();
  // The comparison is exact: only the wanted name was trimmed, not the agent's value.
  if (got != want) return mismatch(ConfigMismatchError{.option = "model", .want = std::string(want), .got = got});
  return {};
}

// ---- Prompt turns ----

PromptResult Session::prompt(const Context& ctx, std::string text) const {
  // The wall-clock limit comes from the connection's config; the other entry points take theirs
  // from opts.
  return prompt_with_options(ctx, std::move(text), PromptOptions{.wall_clock_timeout = conn->config().prompt_timeout});
}

PromptResult Session::prompt_with_options(const Context& ctx, std::string text, PromptOptions opts) const {
  std::vector<ContentBlock> blocks;
  blocks.push_back(ContentBlock::text_block(std::move(text)));
  return prompt_blocks(ctx, std::move(blocks), opts);
}

// Runs one turn and blocks until it has an answer, a failure or a forced end. A result may hold
// both a response and an error: the agent answered, but only after the turn was given up.
PromptResult Session::prompt_blocks(const Context& ctx, std::vector<ContentBlock> blocks, PromptOptions opts) const {
  if (blocks.empty()) return {std::nullopt, Error::make("acp prompt content is required")};
  auto params = params_of(PromptParams{id, std::move(blocks)}, "session/prompt");
  if (!params) return {std::nullopt, platform::wrap(params.error(), "acp session/prompt")};
  // A zero or negative drain means the default one.
  const Duration drain = opts.cancel_drain_timeout > Duration::zero() ? opts.cancel_drain_timeout : kDefaultCancelDrain;
  platform::Clock& clock = conn->clock();

  // The wall-clock limit is put on a separate context that only the worker's call uses. The loop
  // below watches the caller's ctx, so an expired limit arrives there as an ordinary worker
  // result, not as an ended ctx.
  Context request_ctx = ctx;
  platform::CancelFunc end_request;
  if (opts.wall_clock_timeout > Duration::zero()) {
    std::tie(request_ctx, end_request) = platform::with_timeout(ctx, clock, opts.wall_clock_timeout);
  }
  // Starts the idle measure at this turn; otherwise a long quiet spell before it could trip the
  // watchdog on its first tick.
  conn->client().touch();

  // The prompt task: the one-slot channel lets it finish on its own once nobody listens.
  platform::Chan<PromptResult> result(1);
  // Counted before the thread starts, so the count covers the worker even while it is not yet
  // running.
  conn->prompts_->add();
  // The thread is detached and can outlive both this call and the Session, so it owns copies of
  // the connection, id and context.
  std::thread([conn = conn, session_id = id, request_ctx, params = std::move(*params), result, drain]() mutable {
    PromptResult out;
    try {
      // A prompt given up (its context ended) is cancelled on the agent's side; its answer,
      // when it comes within the drain, is passed on with the context's error.
      Peer::Abandon abandon{[&] {
                              // The prompt's context has already ended at this point, so the
                              // cancel must go out on a background one.
                              if (auto s = conn->cancel(Context::background(), session_id); !s) {
                                logs::debugf("acp session/cancel after an abandoned prompt: {}", s.error().message());
                              }
                            },
                            &conn->clock(), drain};
      auto outcome = conn->peer_->call(request_ctx, "session/prompt", params, abandon);
      if (outcome.reply) {
        PromptResponse resp;
        if (auto s = json::decode_into(outcome.reply->text, resp); s) {
          out.response = std::move(resp);
        } else {
          out.err = platform::wrap(s.error(), "acp session/prompt");
        }
      } else {
        out.err = outcome.reply.error();
      }
      // Set last so that the context's error replaces a decoding or call error, while a response
      // already decoded stays in out.
      if (outcome.abandoned) out.err = outcome.abandoned;
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would terminate the program; this turns it into
      // the turn's error.
      out.err = Error::make(fmt::format("acp session/prompt: {}", e.what()));
    }
    (void)result.try_send(std::move(out));
    // Holds the counter on its own, because done() must come after the connection is released and
    // conn can no longer be used by then.
    auto tasks = conn->prompts_;
    conn.reset();  // may be the last reference
    tasks->done();
  }).detach();
  struct EndRequest {
    platform::CancelFunc& f;
    ~EndRequest() { f(); }
  } end_req{end_request};

  std::optional<platform::Ticker> ticker;
  const bool watchdog = opts.idle_timeout > Duration::zero();
  if (watchdog) ticker.emplace(clock, idle_poll_period(opts.idle_timeout, conn->config().idle_poll_interval));
  // Nothing sends on this channel, so the tick case stays silent when the watchdog is off.
  platform::Chan<platform::TimePoint> no_ticks(0);
  // One slot lets the timer's callback leave its signal without a receiver waiting.
  platform::Chan<bool> drain_fired(1);
  std::shared_ptr<platform::Timer> drain_timer;
  // Refers to the pointer rather than copying it, because the timer is created only later, in the
  // loop, if at all.
  struct StopTimer {
    std::shared_ptr<platform::Timer>& t;
    ~StopTimer() {
      if (t) t->stop();
    }
  } stop_timer{drain_timer};
  bool idle_cancelled = false;

  for (;;) {
    platform::RecvCase<PromptResult> got(result);
    platform::RecvCase<platform::TimePoint> tick(ticker ? ticker->chan() : no_ticks);
    platform::RecvCase<bool> drained(drain_fired);
    // The order of the cases fixes the indices in the switch: 0 is the answer, 1 a tick, 2 the end
    // of the drain.
    auto fired = platform::select(ctx, got, tick, drained);
    if (!fired) {
      // The caller's context ended: the answer may still come within the drain.
      const Error why = fired.error();
      platform::RecvCase<PromptResult> late(result);
      platform::TimerCase limit(clock, drain);
      // Waits on a background context, since ctx is over and would end this select at once.
      auto which = platform::select(Context::background(), late, limit);
      if (which && *which == 0 && late.value) {
        // An idle cancel sent earlier decides the outcome, so the late response is dropped.
        if (idle_cancelled) return {std::nullopt, ErrIdleTimeout};
        return {std::move(late.value->response), why};
      }
      conn->kill();
      return {std::nullopt, why};
    }
    switch (*fired) {
      case 0: {
        // After an idle cancel the turn reports idleness even if the agent's answer looks normal.
        if (idle_cancelled) return {std::nullopt, ErrIdleTimeout};
        if (!got.value) return {std::nullopt, Error::make("acp session/prompt: no answer")};
        return std::move(*got.value);
      }
      case 1: {
        // Ticks go on during the drain; this keeps the cancel from being sent twice and the drain
        // from restarting.
        if (idle_cancelled) break;
        // Idleness is noticed only on a tick, so up to one period late. With a 1 s limit, 250 ms
        // ticks and the last activity at 0.1 s, the tick at 1.0 s sees 0.9 s and goes on; the one
        // at 1.25 s sees 1.15 s and cancels.
        if (clock.now() - conn->client().last_activity() < opts.idle_timeout) break;
        if (auto s = conn->cancel(Context::background(), id); !s) {
          return {std::nullopt,
                  Error::with_causes(fmt::format("{}: cancel: {}", ErrIdleTimeout, s.error()), {ErrIdleTimeout})};
        }
        idle_cancelled = true;
        logs::debugf("acp prompt idle for {}; cancel sent for session {}", platform::format_duration(opts.idle_timeout),
                     id);
        // The callback holds its own copy of the channel, so it does not depend on this frame.
        drain_timer = clock.after(drain, [drain_fired] { (void)drain_fired.try_send(true); });
        break;
      }
      default:
        // The drain ran out with no answer. The error is a new one with ErrIdleTimeout as its
        // cause, and its text says that the process was ended.
        conn->kill();
        return {std::nullopt, Error::with_causes(fmt::format("{}（取消未在 {} 内收敛，已终止进程）", ErrIdleTimeout,
                                                             platform::format_duration(drain)),
                                                 {ErrIdleTimeout})};
    }
  }
}

}  // namespace malvoss::agent::runtime::acp
