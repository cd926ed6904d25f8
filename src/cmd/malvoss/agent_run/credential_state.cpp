/*
 * Decides which credential or pairing route an agent run takes, and handles the credential file,
 * the claim file and the texts shown while pairing. The result of find_credential feeds
 * plan_pairing, which picks one route or refuses. The claim file's path is derived from the
 * credential path, so a reset clears both and run_agent_claim can find a pending code again from
 * the credential path alone. No state is kept between calls: files and environment are read
 * afresh, so an answer can change once a file is removed.
 */
#include <qrencode.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agentd/credential/credential.hpp"
#include "cmd/malvoss/agent_run/agent_run.hpp"
#include "core/logs/logs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::cmd::agent_run {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::wrap;

namespace {

// An unset variable and one holding only whitespace both come back as an empty string, so callers
// need a single emptiness test.
std::string env_credential() {
  const char* v = std::getenv(std::string(kCredentialEnv).c_str());
  return std::string(platform::trim_space(v ? v : ""));
}

// Removes `path`; a missing file is fine.
Status remove_file(std::string_view path) {
  if (std::remove(std::string(path).c_str()) != 0 && errno != ENOENT) {
    return fail(platform::path_error("remove", path, errno));
  }
  return {};
}

// Best effort: a failed removal is logged as a warning and the caller carries on.
void remove_logged(std::string_view path, const LogFn& log) {
  if (auto st = remove_file(path); !st) {
    log(LogLevel::Warn, fmt::format("malvoss-agent: 删除配对信息 {} 失败：{}", path, redact(st.error(), {})));
  }
}

// The layout spells the RFC 3339 fields as a sample date in Go's notation, so its digits are
// placeholders and must stay exactly as they are.
std::string local_rfc3339(platform::TimePoint t) {
  return platform::format_time(t, "2006-01-02T15:04:05Z07:00", platform::local_location());
}

}  // namespace

// The file wins over the environment. A load error ends the search at once instead of falling
// through to the variable; only a load that succeeds without a credential lets the environment be
// tried. Finding neither is a success with a default FoundCredential.
Result<FoundCredential> find_credential(std::string_view credential_path) {
  auto cred = agentd::credential::load(credential_path);
  if (!cred) return fail(cred.error());
  if (*cred) return FoundCredential{**cred, CredentialSource::File, true};
  if (auto v = env_credential(); !v.empty()) return FoundCredential{v, CredentialSource::Env, true};
  return FoundCredential{};
}

Error conflict_error(CredentialSource source, std::string_view credential_path) {
  switch (source) {
    case CredentialSource::Env:
      return Error::make(fmt::format("--code given but {0} is set; unset {0} and retry", kCredentialEnv));
    case CredentialSource::File:
      // Both places are named because find_credential stops at the file: once it is deleted, a
      // credential in the variable would cause the next conflict.
      return Error::make(fmt::format("--code given but a node credential already exists at {0}; delete {0} or unset {1} and retry",
                                     credential_path, kCredentialEnv));
    default:
      return Error::make(
          fmt::format("--code given but a node credential already exists; delete it or unset {} and retry", kCredentialEnv));
  }
}

// An existing credential is settled first: without a code it is used, with one the call fails, so
// a code never replaces a credential silently. With none found, a code beats the enrollment token,
// and `reset` skips the token in favour of interactive pairing. Blank codes and tokens count as
// absent.
Result<Plan> plan_pairing(bool found, CredentialSource source, std::string_view credential_path, std::string_view code,
                          std::string_view enrollment_token, bool reset) {
  const bool has_code = !platform::trim_space(code).empty();
  if (found && !has_code) return Plan::UseCredential;
  if (found) return fail(wrap(conflict_error(source, credential_path), "malvoss-agent"));
  if (has_code) return Plan::PairWithCode;
  if (reset || platform::trim_space(enrollment_token).empty()) return Plan::Interactive;
  return Plan::EnrollmentToken;
}

Status reset_credential_state(std::string_view credential_path) {
  // Checked before anything is deleted, so a refused reset leaves both files in place.
  if (!env_credential().empty()) {
    return fail(fmt::format("--reset cannot remove the credential from {}; unset it and retry", kCredentialEnv));
  }
  if (platform::trim_space(credential_path).empty()) return {};
  if (auto st = remove_file(credential_path); !st) {
    return fail(wrap(st.error(), fmt::format("remove node credential {}", credential_path)));
  }
  // The credential is already gone if this second removal fails. Running the reset again still
  // works, because remove_file accepts a missing file.
  const std::string claim = agentd::pair::claim_path(credential_path);
  if (auto st = remove_file(claim); !st) return fail(wrap(st.error(), fmt::format("remove pairing claim {}", claim)));
  return {};
}

std::string redact(const std::optional<Error>& err, std::initializer_list<std::string_view> secrets) {
  if (!err) return "";
  std::string text = err->message();
  for (auto secret : secrets) {
    // An empty string matches at every position, and each replacement lengthens the text by ten
    // characters, so the loop below would never end.
    if (secret.empty()) continue;
    // The search resumes 10 characters on, the length of "[redacted]", so a secret such as "red"
    // is not found again inside its own marker. With "key abc!" and secret "abc", the match at 4
    // is replaced and the search goes on from 14.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10)) {
      text.replace(pos, secret.size(), "[redacted]");
    }
  }
  return text;
}

// Starting from zero the waits run 1, 2, 4, 8, 16 and then 30 s for good.
platform::Duration next_backoff(platform::Duration d) {
  constexpr platform::Duration kMax = std::chrono::seconds(30);
  if (d <= platform::Duration::zero()) return std::chrono::seconds(1);
  // Comparing with half the cap avoids doubling a huge value, which could overflow: 16 s is above
  // 15 s, so it gives 30 s directly.
  if (d > kMax / 2) return kMax;
  return std::min(d * 2, kMax);
}

platform::Awaitable<Status> wait_backoff(platform::Context ctx, platform::Clock& clock, platform::Duration d) {
  co_return co_await platform::async_sleep_for(ctx, clock, d);
}

// Tests for a character device, so pipes, regular files and descriptors that fstat rejects all
// give false.
bool is_terminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string render_qr(std::string_view text) {
  std::string data(text);
  // Version 0 lets the library choose the symbol size. On failure the caller gets an empty string
  // and simply prints no picture.
  QRcode* qr = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!qr) return "";
  const int n = qr->width;
  constexpr int kQuiet = 2;
  // Light modules (and the quiet zone) are drawn, so the code reads on a dark terminal.
  auto light = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= n || y >= n) return true;
    return (qr->data[y * n + x] & 1) == 0;
  };
  std::string out;
  // Each text line covers two module rows, using half blocks. A 21-module symbol with its quiet
  // zone is 25 rows high, which makes 13 lines of 25 characters.
  for (int y = -kQuiet; y < n + kQuiet; y += 2) {
    for (int x = -kQuiet; x < n + kQuiet; ++x) {
      const bool top = light(x, y);
      // The row count is odd, so the last line has no lower row; treating it as not light leaves
      // that half undrawn.
      const bool bottom = y + 1 < n + kQuiet ? light(x, y + 1) : false;
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += '\n';
  }
  QRcode_free(qr);
  return out;
}

void print_pending_pair(std::ostream& out, bool terminal, std::string_view code, std::string_view link,
                        std::string_view claim_path, bool no_qr) {
  // Output that is not a terminal gets only the file's path, which keeps the code and link out of
  // redirected logs.
  if (!terminal) {
    out << fmt::format("Pairing information written to {}; run `malvoss agent claim` to reprint it.\n", claim_path);
    out.flush();
    return;
  }
  out << "\nPair this node with your account:\n";
  if (!no_qr) out << render_qr(link);
  out << link << "\n";
  out << fmt::format("Code: {}\n", code);
  out << "Run `malvoss agent claim` to reprint this code if the terminal scrolls away.\n\n";
  out.flush();
}

LogFn default_log() {
  return [](LogLevel level, const std::string& msg) {
    switch (level) {
      case LogLevel::Info:
        // The message goes in as an argument, so braces inside it are not taken as format fields.
        core::logs::infof("{}", msg);
        break;
      case LogLevel::Warn:
        core::logs::warnf("{}", msg);
        break;
      case LogLevel::Error:
        core::logs::errorf("{}", msg);
        break;
    }
  };
}

void remove_claim_file(std::string_view claim_path, std::string_view pair_key, const LogFn& log) {
  if (platform::trim_space(claim_path).empty()) return;
  auto c = agentd::pair::read_claim(claim_path, platform::TimePoint::max());
  // Ownership can be checked only if the claim was read; a file that fails to read is removed.
  if (c && c->claim.pair_key != pair_key) return;  // another attempt's or another agent's
  remove_logged(claim_path, log);
}

void remove_dead_claim_file(std::string_view claim_path, platform::TimePoint now, const LogFn& log) {
  if (platform::trim_space(claim_path).empty()) return;
  auto c = agentd::pair::read_claim(claim_path, now);
  // Only a claim still pending at `now` survives. Expired and unreadable ones are removed, and a
  // missing file is harmless.
  if (c && c->found) return;
  remove_logged(claim_path, log);
}

bool fatal_pair_error(const Error& err) {
  return platform::is(err, agentd::pair::ErrClaimWrite) || platform::is(err, agentd::pair::ErrCredentialAlreadyIssued) ||
         platform::is(err, ErrPairCredentialSave);
}

// Gives fixed advice without the error's own text; anything unmatched falls to the general hint
// about address and network.
std::string pair_failure_guidance(const Error& err) {
  namespace p = agentd::pair;
  if (platform::is(err, p::ErrPairingExpired)) return "配对码已过期，请在网页重新生成一张码后再执行 malvoss agent --code";
  if (platform::is(err, p::ErrCredentialAlreadyIssued)) return "该节点已有凭证，请先在控制面删除该节点，再重新配对";
  if (platform::is(err, p::ErrClaimCodeUnavailable)) return "配对码无效、已过期或已被使用，请在网页重新生成一张码";
  if (platform::is(err, p::ErrClaimAttemptsExceeded)) return "配对码尝试次数过多，请稍等一分钟后再试，并使用最新的一张码";
  if (platform::is(err, p::ErrPairConnReplaced)) return "本次配对连接已被另一个连接接管，请重新执行 malvoss agent --code";
  return "配对失败，请检查控制面地址与网络后重试";
}

std::vector<std::pair<std::string, std::string>> control_plane_header(std::string_view credential,
                                                                      std::string_view enrollment_token) {
  // The node credential takes precedence, so a configured enrollment token stops being sent once a
  // credential is held. With neither, no header is produced.
  std::string_view bearer = credential.empty() ? enrollment_token : credential;
  if (bearer.empty()) return {};
  return {{"Authorization", "Bearer " + std::string(bearer)}};
}

Result<config::Config> decode_agent_config(std::string_view yaml) {
  auto c = config::decode(yaml);
  if (!c) return fail(wrap(c.error(), "decode agent config"));
  return c;
}

std::string resolve_credential_path(std::string_view flag_path, std::string_view config_path,
                                    std::string_view configured) {
  if (auto f = platform::trim_space(flag_path); !f.empty()) {
    // A flag path is made absolute, or kept as typed if that fails. The configured path below is
    // used as written, apart from trimming.
    auto abs = platform::filepath::abs(f);
    return abs ? *abs : std::string(f);
  }
  if (auto c = platform::trim_space(configured); !c.empty()) return std::string(c);
  return agentd::credential::default_path(config_path);
}

Status run_agent_claim(std::ostream& out, bool terminal, std::string_view credential_path, bool no_qr,
                       platform::TimePoint now) {
  const std::string path = agentd::pair::claim_path(credential_path);
  auto c = agentd::pair::read_claim(path, now);
  if (!c) return fail(c.error());
  const auto& claim = c->claim;
  if (c->found) {
    out << "Pair this node with your account:\n";
    if (!claim.link.empty() && !no_qr && terminal) out << render_qr(claim.link);
    if (!claim.link.empty()) out << fmt::format("Link: {}\n", claim.link);
    out << fmt::format("Code: {}\n", claim.code);
    if (!platform::is_zero(claim.expires_at)) out << fmt::format("Expires at: {}\n", local_rfc3339(claim.expires_at));
    return {};
  }
  // A claim that is not pending but still carries a code or an expiry has run out; one with
  // neither means there was nothing to reprint.
  if (!claim.code.empty() || !platform::is_zero(claim.expires_at)) {
    return fail(fmt::format("pairing code at {} expired at {}; run malvoss agent again to start a new one", path,
                            local_rfc3339(claim.expires_at)));
  }
  return fail(fmt::format("no pending pairing found at {}; run malvoss agent to start one", path));
}

}  // namespace malvoss::cmd::agent_run
