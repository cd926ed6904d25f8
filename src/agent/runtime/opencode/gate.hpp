// The version gate: the installed OpenCode must be a 2.1.x release, whose ACP mode this
// runtime speaks. The executable's "--version" is probed when the runtime is made (briefly; a
// slow program is probed again in the background), the answer is cached in
// "version-probe.json" of the data directory, and executions are refused once the version is
// known to be wrong, unless MALVOSS_CLI_VERSION_GATE downgrades that to a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::agent::runtime::opencode {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Status;

inline constexpr std::int64_t kRequiredMajor = 2;
inline constexpr std::int64_t kRequiredMinor = 1;
// npm takes the newest 2.1.x for "@2.1".
inline constexpr std::string_view kUpgradeCommand = "npm install -g @opencode/cli@2.1";
inline constexpr std::string_view kProbeCacheFile = "version-probe.json";
inline constexpr std::string_view kVersionGateEnv = "MALVOSS_CLI_VERSION_GATE";
inline constexpr Duration kDefaultProbeTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kVersionDetailMax = 300;  // code points

struct Version {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  friend bool operator==(const Version&, const Version&) = default;
  // "%d.%d.%d"
  std::string string() const;
  // Major 2 and minor 1; the patch level does not matter.
  bool acp_compatible() const noexcept;
  // "opencode v2.1.x required, found <version>; run: npm install -g @opencode/cli@2.1"
  Status require_acp_compatible() const;
};

// The first "(\d+)\.(\d+)\.(\d+)" in the text, when all three numbers convert.
std::optional<Version> parse_version(std::string_view text);

// White-space runs as one blank, the ends trimmed, cut to 300 code points plus "...".
std::string version_error_detail(std::string_view output);

// The intervals of the gate, each measured on `clock` (nullptr: the system clock).
struct GateSettings {
  platform::Clock* clock = nullptr;
  Duration quick_probe_timeout = std::chrono::seconds(3);   // while the runtime is made
  Duration lazy_probe_timeout = std::chrono::seconds(30);   // the background probe
  Duration execute_probe_wait = std::chrono::seconds(2);    // an execution's longest wait
  Duration probe_wait_delay = std::chrono::seconds(2);      // the pipes after the program ended
  Duration probe_cache_ttl = std::chrono::hours(24 * 7);    // age after which the cache is stale
};

// Runs `<executable> --version` (blank: "opencode"), output and errors combined, killed when
// `timeout` (<= 0: 5 s) passes. Errors: "probe <exe> --version: <ctx error>" once the limit
// passed (so a deadline can be recognised), "probe <exe> --version: <cause>[: <detail>]",
// "probe <exe> --version: unrecognized output <quoted>".
Result<Version> probe_version(const Context& ctx, std::string_view executable, Duration timeout,
                              const GateSettings& settings = {});

// MALVOSS_CLI_VERSION_GATE, trimmed and lower-cased, is "warn" or "off".
bool version_gate_warn();

// One per runtime. Resolution happens at most once and is final.
class VersionGate : public std::enable_shared_from_this<VersionGate> {
 public:
  // Resolved at once from a valid cache entry.
  static std::shared_ptr<VersionGate> create(std::string binary, std::string data_dir, GateSettings settings = {});

  // The start-up check: the cached version enforced, else a quick probe (a version enforced,
  // resolved and cached; a time-out leaves the gate unresolved with a background probe
  // running). An error means no runtime.
  Status start_up();

  struct Waited {
    Version version{};
    std::optional<Error> err{};
    bool resolved = false;
  };
  // Until the gate resolves or `d` (negative: zero) passes on the gate's clock.
  Waited wait(Duration d) const;
  // The first call stores the outcome; later calls change nothing.
  void resolve(Version version, std::optional<Error> err);
  std::optional<Version> cached_version() const;
  // require_acp_compatible, logged and forgiven when version_gate_warn() holds.
  Status enforce(const Version& version) const;
  void start_background_probe();
  // Until a started background probe has ended (false when none was started or `ctx` ended).
  bool wait_background(const Context& ctx) const;

  // "version-probe.json" in the trimmed data directory; "" when it is blank.
  std::string cache_path() const;
  std::optional<Version> load_cache() const;
  Status save_cache(const Version& version) const;

  const std::string& binary() const noexcept { return binary_; }
  const GateSettings& settings() const noexcept { return settings_; }

 private:
  VersionGate(std::string binary, std::string data_dir, GateSettings settings);
  platform::Clock& clock() const;
  void background_probe();

  const std::string binary_;
  const std::string data_dir_;
  const GateSettings settings_;
  mutable std::mutex mu_;
  bool resolved_ = false;
  Version version_{};
  std::optional<Error> err_{};
  platform::Chan<bool> done_{0};  // closed on resolution
  std::optional<platform::Chan<bool>> background_done_{};
};

}  // namespace malvoss::agent::runtime::opencode
