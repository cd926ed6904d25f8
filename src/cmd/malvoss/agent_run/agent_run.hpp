// The `agent` process mode's way to a session: where the node credential comes from, pairing
// when there is none (by code or interactively, with retries), the reconnect loop around the
// session runner, and the `agent claim` reprint of a pending pairing code.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentd/config/config.hpp"
#include "agentd/pair/pair.hpp"
#include "agentd/runner/interfaces.hpp"
#include "agentd/transport/client.hpp"
#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd::agent_run {

namespace config = agentd::config;

inline constexpr std::string_view kCredentialEnv = "MALVOSS_NODE_CREDENTIAL";

// A credential from interactive pairing could not be saved.
inline const platform::Error ErrPairCredentialSave = platform::Error::make("persist paired node credential");

struct ConnectOptions {
  std::string credential_path{};
  std::string code{};
  bool no_qr = false;
  bool reset = false;
};

enum class CredentialSource { None, File, Env };

struct FoundCredential {
  std::string credential{};
  CredentialSource source = CredentialSource::None;
  bool found = false;
};

enum class Plan { UseCredential, PairWithCode, EnrollmentToken, Interactive };

// The credential file's trimmed content, else $MALVOSS_NODE_CREDENTIAL trimmed.
platform::Result<FoundCredential> find_credential(std::string_view credential_path);
platform::Result<Plan> plan_pairing(bool found, CredentialSource source, std::string_view credential_path,
                                    std::string_view code, std::string_view enrollment_token, bool reset);
platform::Error conflict_error(CredentialSource source, std::string_view credential_path);
// Removes the credential file and the claim file beside it (`--reset`).
platform::Status reset_credential_state(std::string_view credential_path);

// The error's text with every non-empty secret replaced by "[redacted]"; "" for no error.
std::string redact(const std::optional<platform::Error>& err, std::initializer_list<std::string_view> secrets);
// 1 s from zero; doubling up to 30 s.
platform::Duration next_backoff(platform::Duration d);
// Waits `d` on `clock`; the context's error when it ends first.
platform::Awaitable<platform::Status> wait_backoff(platform::Context ctx, platform::Clock& clock, platform::Duration d);

// True when `fd` is a character device (a console).
bool is_terminal(int fd);
// The text as a QR code (error correction L) in half-block characters, one line per two rows.
std::string render_qr(std::string_view text);
void print_pending_pair(std::ostream& out, bool terminal, std::string_view code, std::string_view link,
                        std::string_view claim_path, bool no_qr);

enum class LogLevel { Info, Warn, Error };
using LogFn = std::function<void(LogLevel, const std::string&)>;
// The process logger.
LogFn default_log();

// Leaves a claim written for another key alone.
void remove_claim_file(std::string_view claim_path, std::string_view pair_key, const LogFn& log);
// Removes a missing, expired or unreadable claim; keeps a pending one.
void remove_dead_claim_file(std::string_view claim_path, platform::TimePoint now, const LogFn& log);
bool fatal_pair_error(const platform::Error& err);
std::string pair_failure_guidance(const platform::Error& err);

using Dialer = std::function<platform::Awaitable<platform::Result<std::unique_ptr<agentd::runner::Transport>>>(
    platform::Context, agentd::transport::DialConfig)>;
// The WebSocket transport's dial.
Dialer default_dialer();

// What the loop runs on; every interval waits on `clock`.
struct Deps {
  platform::BlockingPool* pool = nullptr;
  platform::Clock* clock = nullptr;
  Dialer dial{};
  LogFn log{};
  std::ostream* out = nullptr;  // pending pairing notices
  bool out_is_terminal = false;
  std::string version = "dev";
  platform::Duration session_heartbeat = std::chrono::seconds(10);
  platform::Duration pair_heartbeat = std::chrono::seconds(15);
};

platform::Awaitable<platform::Result<std::unique_ptr<agentd::runner::Transport>>> dial_pair_connection(
    platform::Context ctx, const config::Config& cfg, std::string pair_key, const Deps& deps);
platform::Awaitable<platform::Result<std::string>> pair_with_code(platform::Context ctx, const config::Config& cfg,
                                                                  const ConnectOptions& opts, const Deps& deps);
// Repeats `attempt` with a backoff until it succeeds, the context ends or a fatal error.
platform::Awaitable<platform::Result<std::string>> pair_retry(
    platform::Context ctx, std::function<platform::Result<std::string>(const std::string& last_key)> make_key,
    std::function<platform::Awaitable<platform::Result<std::string>>(platform::Context, std::string key)> attempt,
    std::function<platform::Awaitable<platform::Status>(platform::Context, platform::Duration)> wait,
    std::function<void(const std::string& old_key)> drop_old_claim, const LogFn& log);
platform::Awaitable<platform::Result<std::string>> pair_interactive(platform::Context ctx, const config::Config& cfg,
                                                                    const ConnectOptions& opts, const Deps& deps);

// "Authorization: Bearer <credential or token>", or nothing.
std::vector<std::pair<std::string, std::string>> control_plane_header(std::string_view credential,
                                                                      std::string_view enrollment_token);

// Keeps one session with the control plane for as long as `ctx` lives, pairing first when the
// node has no credential. No error when the context ended or a session ended cleanly.
platform::Awaitable<platform::Status> reconnect(platform::Context ctx, const config::Config& cfg,
                                                agentd::runner::EventSource* events,
                                                agentd::runner::RequestHandler* handler, ConnectOptions opts,
                                                const Deps& deps);

// The agent section of the unified file decoded with the node agent's defaults.
platform::Result<config::Config> decode_agent_config(std::string_view yaml);
// The flag, made absolute; else the configured file; else beside the configuration file.
std::string resolve_credential_path(std::string_view flag_path, std::string_view config_path,
                                    std::string_view configured);
// `agent claim`.
platform::Status run_agent_claim(std::ostream& out, bool terminal, std::string_view credential_path, bool no_qr,
                                 platform::TimePoint now);

}  // namespace malvoss::cmd::agent_run
