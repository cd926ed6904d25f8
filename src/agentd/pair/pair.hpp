// Pairing: one session over one connection to the gateway that ends with a node credential.
// In "pair" mode the gateway hands out a short code (recorded in the claim file and shown to
// the user) and later the credential; in "claim" mode the agent presents a code the user minted
// in the browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentd/runner/interfaces.hpp"
#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agentd::pair {

// The outcomes the gateway announces as close reasons.
inline const platform::Error ErrPairingExpired = platform::Error::make("pairing expired");
inline const platform::Error ErrCredentialAlreadyIssued = platform::Error::make("credential already issued");
inline const platform::Error ErrClaimCodeUnavailable = platform::Error::make("claim code unavailable");
inline const platform::Error ErrClaimAttemptsExceeded = platform::Error::make("claim code attempts exceeded");
inline const platform::Error ErrPairConnReplaced = platform::Error::make("pair connection replaced");
// The claim file could not be written.
inline const platform::Error ErrClaimWrite = platform::Error::make("write claim file");

// The pairing connection: the transport client's read and write.
using Conn = runner::Transport;

struct Options {
  std::string node_name{};
  std::string agent_version{};
  std::vector<std::string> workspace_roots{};
  std::string pair_key{};  // trimmed; empty: a fresh one
  std::string code{};      // trimmed; non-empty selects "claim" mode
  std::string claim_path{};
  std::string control_plane_url{};
  // Called with the code and the link once a pending claim has been recorded.
  std::function<void(const std::string& code, const std::string& link)> on_pending{};
  // Between heartbeats; zero or less means 15 s. The gateway drops a silent pending
  // connection after 60 s.
  platform::Duration heartbeat = std::chrono::seconds(15);
  platform::Clock* clock = nullptr;  // nullptr: the system clock
};

// "node.claim": a pending pairing, with the key that asked for it.
struct Claim {
  std::string link{};
  std::string pair_key{};
  std::string code{};
  std::string control_plane_url{};
  platform::TimePoint expires_at = platform::kZeroTime;

  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("Claim", json::field("link", &Claim::link), json::field("pair_key", &Claim::pair_key),
                        json::field("code", &Claim::code), json::field("control_plane_url", &Claim::control_plane_url),
                        json::field("expires_at", &Claim::expires_at));
  }
};

struct ClaimRead {
  Claim claim;
  bool found = false;  // false for a missing file, and for an expired claim (whose content stays)
};

// One pairing session; returns the credential. The connection stays open.
platform::Awaitable<platform::Result<std::string>> run(platform::Context ctx, Conn& conn, Options opts);

// 32 random bytes, URL-safe base64 without padding (43 characters).
platform::Result<std::string> new_pair_key();
// "tovrin://node/pair?code=…&url=…" for the control plane's agent endpoint.
platform::Result<std::string> link(std::string_view control_plane_url, std::string_view code);
// "node.claim" beside the credential file (in the working directory without one).
std::string claim_path(std::string_view credential_path);
platform::Result<ClaimRead> read_claim(std::string_view path, platform::TimePoint now);
// Atomic, owner-only (folder 0700, file 0600), flushed to disk with its folder.
platform::Status write_claim(std::string_view path, const Claim& claim);
// The close reason's sentinel in place of the read error, when the reason is a known one.
platform::Error classify(const platform::Error& err);

}  // namespace malvoss::agentd::pair
