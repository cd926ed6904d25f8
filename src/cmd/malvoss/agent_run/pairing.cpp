/*
 * Obtains a node credential from the control plane and saves it to the configured credential file.
 * There are two ways in: pair_with_code makes a single attempt with a code given up front, while
 * pair_interactive shows a pending pairing to the user and repeats pair_once through pair_retry.
 * Both dial with the pair key in the Authorization header, run the pairing session over that
 * connection, close it, and save the credential before returning it. The interactive way also
 * keeps a claim file, which ties a pair key to a control plane URL so that a later attempt can go
 * on with the same key.
 */
#include <fmt/format.h>

#include "agentd/credential/credential.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd::agent_run {

using platform::Awaitable;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::wrap;
namespace pair = agentd::pair;

namespace {

Error formatted(std::string text, std::vector<Error> causes) { return Error::with_causes(std::move(text), std::move(causes)); }

// Puts the guidance for this failure in front of the error's own message and keeps the error as a
// cause, so callers can still match on it.
Error code_pair_failure(const Error& e) {
  return formatted(fmt::format("malvoss-agent: 使用 --code 配对失败：{}：{}", pair_failure_guidance(e), e.message()), {e});
}

// Fills in what both ways of pairing share. The caller still has to set pair_key, and then either
// code or claim_path with on_pending.
pair::Options session_options(const config::Config& cfg, const Deps& deps) {
  pair::Options o;
  o.node_name = cfg.node_name;
  o.agent_version = deps.version;
  o.workspace_roots = cfg.workspace_roots;
  o.control_plane_url = cfg.control_plane_url;
  o.heartbeat = deps.pair_heartbeat;
  o.clock = deps.clock;
  return o;
}

// One interactive attempt: dial, run the session, close, save. It does not retry; pair_retry
// decides from the returned error whether another attempt follows.
Awaitable<Result<std::string>> pair_once(Context ctx, const config::Config& cfg, const ConnectOptions& opts,
                                         const Deps& deps, std::string key, std::string claim_file) {
  auto conn = co_await dial_pair_connection(ctx, cfg, key, deps);
  if (!conn) co_return fail(formatted("malvoss-agent: 连接配对端点失败：" + conn.error().message(), {conn.error()}));
  auto o = session_options(cfg, deps);
  o.pair_key = key;
  o.claim_path = claim_file;
  // The callback holds deps by reference, which is sound because the session is awaited inside
  // this coroutine. The claim path and the QR choice are copied.
  o.on_pending = [&deps, claim_file, no_qr = opts.no_qr](const std::string& code, const std::string& link) {
    if (deps.out) print_pending_pair(*deps.out, deps.out_is_terminal, code, link, claim_file, no_qr);
  };
  auto cred = co_await pair::run(ctx, **conn, std::move(o));
  (void)(*conn)->close();
  // The connection is closed before the result is looked at, so success and failure both release
  // it.
  if (!cred) co_return fail(cred.error());
  // A credential that cannot be saved fails the whole attempt, even though the control plane has
  // issued it. ErrPairCredentialSave goes in as a cause beside the file error, so this case can be
  // told from a failed session.
  if (auto st = agentd::credential::save(cfg.credential_file, *cred); !st) {
    co_return fail(formatted(fmt::format("malvoss-agent: 保存节点凭证到 {} 失败：{}: {}", cfg.credential_file,
                                         ErrPairCredentialSave.message(), st.error().message()),
                             {ErrPairCredentialSave, st.error()}));
  }
  deps.log(LogLevel::Info, fmt::format("malvoss-agent: 配对成功，已保存节点凭证到 {}", cfg.credential_file));
  co_return std::move(*cred);
}

}  // namespace

Awaitable<Result<std::unique_ptr<agentd::runner::Transport>>> dial_pair_connection(Context ctx, const config::Config& cfg,
                                                                                   std::string pair_key, const Deps& deps) {
  agentd::transport::DialConfig dc{cfg.control_plane_url, cfg.tls_fingerprint, {{"Authorization", "Pair " + pair_key}}};
  co_return co_await deps.dial(ctx, std::move(dc));
}

// Makes one attempt without a retry loop: any failure goes straight back to the caller. No claim
// path is set, so the session gets just the key and the trimmed code.
Awaitable<Result<std::string>> pair_with_code(Context ctx, const config::Config& cfg, const ConnectOptions& opts,
                                              const Deps& deps) {
  auto key = pair::new_pair_key();
  if (!key) co_return fail(wrap(key.error(), "malvoss-agent"));
  auto conn = co_await dial_pair_connection(ctx, cfg, *key, deps);
  if (!conn) co_return fail(code_pair_failure(conn.error()));
  auto o = session_options(cfg, deps);
  o.pair_key = *key;
  o.code = std::string(platform::trim_space(opts.code));
  auto cred = co_await pair::run(ctx, **conn, std::move(o));
  (void)(*conn)->close();
  if (!cred) {
    // A cancelled context is reported as itself; otherwise a shutdown would read as a rejected
    // code, with pairing guidance attached.
    if (auto e = ctx.err()) co_return fail(*e);
    co_return fail(code_pair_failure(cred.error()));
  }
  if (auto st = agentd::credential::save(cfg.credential_file, *cred); !st) {
    co_return fail(formatted(fmt::format("malvoss-agent: 保存节点凭证到 {} 失败：{}", cfg.credential_file, st.error().message()),
                             {st.error()}));
  }
  // Done after the save has succeeded, so a failed save leaves the claim file as it was.
  remove_dead_claim_file(pair::claim_path(cfg.credential_file), deps.clock->now(), deps.log);
  deps.log(LogLevel::Info, fmt::format("malvoss-agent: 使用 --code 配对成功，已保存节点凭证到 {}", cfg.credential_file));
  co_return std::move(*cred);
}

// Repeats attempt until it succeeds, fails fatally or the context ends. Key choice, waiting and
// claim clean-up are passed in, so the loop itself touches neither files nor the clock. make_key
// gets the previous key, empty in the first round, and may return it again.
Awaitable<Result<std::string>> pair_retry(
    Context ctx, std::function<Result<std::string>(const std::string& last_key)> make_key,
    std::function<Awaitable<Result<std::string>>(Context, std::string key)> attempt,
    std::function<Awaitable<Status>(Context, platform::Duration)> wait,
    std::function<void(const std::string& old_key)> drop_old_claim, const LogFn& log) {
  platform::Duration backoff = std::chrono::seconds(1);
  std::string last;
  for (;;) {
    if (auto e = ctx.err()) co_return fail(*e);
    auto key = make_key(last);
    if (!key) co_return fail(wrap(key.error(), "malvoss-agent"));
    // The old claim is dropped only when the key really changes. With keys A, A, B nothing is
    // dropped in the first two rounds, and A is dropped before B is tried.
    if (!last.empty() && last != *key) drop_old_claim(last);
    last = *key;
    auto cred = co_await attempt(ctx, *key);
    if (cred) co_return cred;
    // Checked before the fatal test, because an attempt cut short by cancellation also comes back
    // as an error.
    if (auto e = ctx.err()) co_return fail(*e);
    if (fatal_pair_error(cred.error())) co_return cred;
    log(LogLevel::Warn, fmt::format("malvoss-agent: 配对未完成：{}", redact(cred.error(), {})));
    // A failed wait ends the loop; the context's own error is preferred over the one the wait
    // returned.
    if (auto st = co_await wait(ctx, backoff); !st) co_return fail(ctx.err().value_or(st.error()));
    backoff = next_backoff(backoff);
  }
}

Awaitable<Result<std::string>> pair_interactive(Context ctx, const config::Config& cfg, const ConnectOptions& opts,
                                                const Deps& deps) {
  const std::string claim_file = pair::claim_path(cfg.credential_file);
  const std::string url(platform::trim_space(cfg.control_plane_url));
  // Shared between the attempt callback, which records each key, and the clean-up after the loop,
  // which needs the last one used.
  auto last_key = std::make_shared<std::string>();
  // While our claim is still pending its key is reused, so that the control plane can hand out
  // again a credential whose result was lost; a new key only once the claim has expired.
  std::function<Result<std::string>(const std::string&)> make_key = [&deps, claim_file,
                                                                     url](const std::string& last) -> Result<std::string> {
    auto c = pair::read_claim(claim_file, deps.clock->now());
    // The stored key is reused only for the same control plane, and only if this is the first
    // round or it is the key just tried. In the first round that lets a claim from an earlier
    // process be taken up again.
    if (c && c->found && !c->claim.pair_key.empty() && c->claim.control_plane_url == url &&
        (last.empty() || last == c->claim.pair_key)) {
      return c->claim.pair_key;
    }
    // Also reached when the claim file cannot be read: a read error leads to a new key, not to a
    // failure.
    return pair::new_pair_key();
  };
  std::function<Awaitable<Result<std::string>>(Context, std::string)> attempt =
      [&, claim_file, last_key](Context actx, std::string key) -> Awaitable<Result<std::string>> {
    *last_key = key;
    return pair_once(std::move(actx), cfg, opts, deps, std::move(key), claim_file);
  };
  std::function<Awaitable<Status>(Context, platform::Duration)> wait = [&deps](Context wctx, platform::Duration d) {
    return wait_backoff(std::move(wctx), *deps.clock, d);
  };
  std::function<void(const std::string&)> drop = [&deps, claim_file](const std::string& old) {
    remove_claim_file(claim_file, old, deps.log);
  };
  auto cred = co_await pair_retry(ctx, make_key, attempt, wait, drop, deps.log);
  // Runs for success and failure alike, before the error is sorted below, so no return path skips
  // it.
  remove_claim_file(claim_file, *last_key, deps.log);
  if (cred) co_return cred;
  const Error& e = cred.error();
  if (platform::is(e, pair::ErrClaimWrite)) {
    deps.log(LogLevel::Error,
             fmt::format("malvoss-agent: 无法写入配对信息 {}：{}；修复目录权限后重试", claim_file, redact(e, {})));
    co_return fail(formatted(fmt::format("malvoss-agent: 无法写入配对信息 {}，修复目录权限后重试：{}", claim_file, e.message()), {e}));
  }
  if (platform::is(e, pair::ErrCredentialAlreadyIssued)) {
    co_return fail(formatted(fmt::format("malvoss-agent: 该节点已有凭证，请删除控制面里的该节点后重新配对：{}", e.message()), {e}));
  }
  co_return cred;
}

}  // namespace malvoss::cmd::agent_run
