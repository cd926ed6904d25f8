/*
 * Keeps the node connected to the control plane: it finds a credential or pairs for one, dials,
 * runs a session, and starts over with a growing pause when the connection is lost. The credential
 * file carries the state between rounds, since each round reads it again and so picks up what
 * pairing or the last session saved. Lost connections and failed dials are retried, while failed
 * pairing, a credential that could not be persisted and a local OpenCode authorization error end
 * the loop with an error. The coroutine holds cfg and deps by reference, so both must outlive it.
 */
#include <fmt/format.h>

#include "agentd/credential/credential.hpp"
#include "agentd/opencode/errors.hpp"
#include "agentd/runner/runner.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "platform/httpd/websocket.hpp"

namespace malvoss::cmd::agent_run {

using platform::Awaitable;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::wrap;

// Wraps the transport's dial so that its concrete connection is handed out as the Transport
// interface Deps expects.
Dialer default_dialer() {
  return [](Context ctx, agentd::transport::DialConfig cfg) -> Awaitable<Result<std::unique_ptr<agentd::runner::Transport>>> {
    auto c = co_await agentd::transport::dial(std::move(ctx), std::move(cfg));
    if (!c) co_return fail(c.error());
    co_return std::unique_ptr<agentd::runner::Transport>(std::move(*c));
  };
}

Awaitable<Status> reconnect(Context ctx, const config::Config& cfg, agentd::runner::EventSource* events,
                            agentd::runner::RequestHandler* handler, ConnectOptions opts, const Deps& deps) {
  platform::Clock& clock = *deps.clock;
  const std::string& path = cfg.credential_file;
  const std::string& token = cfg.enrollment_token;
  // A read error here, before the first round, is returned at once. The same error inside the loop
  // is logged and retried, so a running agent survives a passing file problem.
  auto first = find_credential(path);
  if (!first) {
    co_return fail(Error::with_causes(fmt::format("malvoss-agent: 读取节点凭证 {} 失败：{}", path, first.error().message()),
                                      {first.error()}));
  }
  auto plan = plan_pairing(first->found, first->source, path, opts.code, token, opts.reset);
  if (!plan) co_return fail(plan.error());

  platform::Duration backoff = std::chrono::seconds(1);
  // A cut-short wait ends the loop; the caller's context has ended then.
  auto wait = [&](platform::Duration d) -> Awaitable<bool> {
    auto st = co_await wait_backoff(ctx, clock, d);
    co_return static_cast<bool>(st);
  };
  while (!ctx.done()) {
    auto found = find_credential(path);
    if (!found) {
      deps.log(LogLevel::Error,
               fmt::format("malvoss-agent: 读取节点凭证 {} 失败：{}（不会回落到 enrollment token；修复文件路径/权限后重启 agent）", path,
                           redact(found.error(), {token})));
      if (!co_await wait(backoff)) break;
      backoff = next_backoff(backoff);
      continue;
    }
    // A stored credential overrides the plan, so the pairing branch below is entered only when
    // none was found.
    if (found->found) *plan = Plan::UseCredential;
    const std::string cred = found->found ? found->credential : std::string();

    if (*plan == Plan::PairWithCode || *plan == Plan::Interactive) {
      // g++ 12 mishandles co_await inside a conditional expression; keep them apart.
      Result<std::string> paired = fail("not paired");
      if (*plan == Plan::PairWithCode) {
        paired = co_await pair_with_code(ctx, cfg, opts, deps);
      } else {
        paired = co_await pair_interactive(ctx, cfg, opts, deps);
      }
      if (!paired) {
        // Pairing interrupted by the context's end is a normal stop and falls through to the
        // successful return.
        if (ctx.done()) break;
        co_return fail(paired.error());
      }
      *plan = Plan::UseCredential;
      // Goes back to the top so that the credential is read from the file that pairing has just
      // written, instead of being passed along separately.
      continue;
    }

    agentd::transport::DialConfig dc{cfg.control_plane_url, cfg.tls_fingerprint, control_plane_header(cred, token)};
    auto conn = co_await deps.dial(ctx, std::move(dc));
    if (!conn) {
      if (ctx.done()) break;
      const auto* hs = conn.error().as<agentd::transport::HandshakeError>();
      // Only the message and its level differ for a refused stored credential: the loop still
      // waits and dials again. Without a stored credential a 401 is logged like other dial errors.
      if (found->found && hs && hs->status_code == 401) {
        deps.log(LogLevel::Error, fmt::format("malvoss-agent: 节点凭证被拒绝，请重新配对（删除控制面里的该节点后重新加入）：{}",
                                              redact(conn.error(), {token, cred})));
      } else {
        deps.log(LogLevel::Warn, fmt::format("malvoss-agent: connect control plane: {}", redact(conn.error(), {token, cred})));
      }
      if (!co_await wait(backoff)) break;
      backoff = next_backoff(backoff);
      continue;
    }

    deps.log(LogLevel::Info, "malvoss-agent: connected to control plane");
    const auto started = clock.now();
    agentd::runner::RunnerConfig rc{.node_id = cfg.node_name,
                                    .node_name = cfg.node_name,
                                    .agent_version = deps.version,
                                    .heartbeat = deps.session_heartbeat,
                                    .workspace_roots = cfg.workspace_roots};
    // A credential issued during the session is as secret as the one presented.
    auto issued_cred = std::make_shared<std::string>();
    if (!path.empty()) {
      // Called when the control plane issues a credential during the session. The value is
      // recorded before the save, so it is redacted from later messages even if the save fails.
      rc.credential_sink = [&deps, path, issued_cred](const std::string& issued) -> Status {
        *issued_cred = issued;
        if (auto st = agentd::credential::save(path, issued); !st) return st;
        deps.log(LogLevel::Info, fmt::format("malvoss-agent: 已保存节点凭证到 {}", path));
        return {};
      };
    }
    agentd::runner::Runner session(**conn, handler, events, std::move(rc), *deps.pool, clock);
    auto ended = co_await session.run(ctx);
    const auto lasted = clock.now() - started;
    if (auto st = (*conn)->close(); !st) {
      deps.log(LogLevel::Warn,
               fmt::format("malvoss-agent: close connection: {}", redact(st.error(), {token, cred, *issued_cred})));
    }
    // A session that ends without an error ends the loop too; only a session error leads to
    // another connection.
    if (ctx.done() || ended) break;
    const Error& e = ended.error();
    if (platform::is(e, agentd::runner::ErrCredentialPersist)) {
      deps.log(LogLevel::Error,
               fmt::format("malvoss-agent: 控制面已为该节点登记凭证，但本地写入 {} 失败：{}；修复路径/权限后删除控制面里的该节点并重新配对",
                           path, redact(e, {token, cred, *issued_cred})));
      co_return fail(wrap(e, "malvoss-agent: node credential is not persisted"));
    }
    if (platform::is(e, agentd::opencode::ErrUnauthorized)) {
      co_return fail(Error::with_causes("malvoss-agent: 本地 OpenCode 凭据不匹配，停止重连：" + e.message(), {e}));
    }
    deps.log(LogLevel::Warn, fmt::format("malvoss-agent: connection ended: {}", redact(e, {token, cred, *issued_cred})));
    // A session of 10 seconds or more starts the backoff afresh. With backoff at 8 seconds, a
    // session of 12 seconds is followed by a pause of 1 second, and one of 3 seconds by a pause of
    // 8. The next backoff grows from the pause actually used, so quick drops keep slowing down.
    const platform::Duration pause = lasted >= std::chrono::seconds(10) ? platform::Duration(std::chrono::seconds(1)) : backoff;
    if (!co_await wait(pause)) break;
    backoff = next_backoff(pause);
  }
  // Cancellation and a clean end of session both count as success.
  co_return Status{};
}

}  // namespace malvoss::cmd::agent_run
