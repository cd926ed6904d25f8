// Discovery of the coding CLIs the worker can drive: which of them are on the search path, where,
// and in which version. Each call probes afresh, one thread per CLI, and never fails: a CLI that
// is not found is not installed, a version probe that fails gives "unknown".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::worker::builtin {

namespace json = platform::json;

struct CLIToolSpec {
  std::string name;
  std::string display_name;
  std::string binary;         // looked up on the search path
  std::string install_cmd;    // shown to the operator
  std::string detect_cmd;     // the version command line
  std::string version_regex;  // RE2; its first group is the version
  bool is_default = false;    // the preferred CLI
};

// claude (the default), codex, opencode, in that order.
const std::vector<CLIToolSpec>& builtin_cli_tools();

struct CLIToolStatus {
  std::string name{};
  std::string display_name{};
  std::string binary{};
  bool installed = false;
  std::string version{};
  std::string path{};  // the resolved executable
  std::string install_cmd{};
  bool is_default = false;

  friend bool operator==(const CLIToolStatus&, const CLIToolStatus&) = default;
  static constexpr auto json_record() {
    using T = CLIToolStatus;
    return json::record("CLIToolStatus", json::field("name", &T::name), json::field("display_name", &T::display_name),
                        json::field("binary", &T::binary), json::field("installed", &T::installed),
                        json::field("version", &T::version, json::omitempty),
                        json::field("path", &T::path, json::omitempty), json::field("install_cmd", &T::install_cmd),
                        json::field("is_default", &T::is_default));
  }
};

struct DiscoveryOptions {
  std::vector<CLIToolSpec> tools = builtin_cli_tools();
  // Bound of one version probe; at its end the probe's process group is killed.
  platform::Duration probe_timeout = std::chrono::seconds(2);
};

class CLIDiscoveryService {
 public:
  explicit CLIDiscoveryService(DiscoveryOptions opts = {}) : opts_(std::move(opts)) {}

  // One status per tool, the flagged default first; the others in the order their probes
  // finished.
  std::vector<CLIToolStatus> discover_available_cli() const;

 private:
  CLIToolStatus detect_single_cli(const CLIToolSpec& spec) const;

  DiscoveryOptions opts_;
};

// Words of a command line: blanks (the space character only) separate words outside quotes; a
// single or double quote opens a stretch that the same quote closes, the quotes dropped and
// everything inside kept. No empty words.
std::vector<std::string> split_command(std::string_view line);

}  // namespace malvoss::worker::builtin
