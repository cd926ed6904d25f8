// Spawned `malvoss` processes for end-to-end tests and benchmarks: a machine with a home folder
// of its own, and the cluster settings its `serve` and `agent` processes share.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/opencode_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

#ifndef MALVOSS_BINARY
#error "MALVOSS_BINARY must name the built malvoss program"
#endif

namespace malvoss::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kToken = "cluster-enrollment-token-3f9a";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int free_port() { return *testing::free_port(); }

// Polls until `pred` holds; false after `limit` (a failure guard, not a measured wait).
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The environment of a spawned `malvoss worker`: its own HOME and XDG folders, `bin` (the pinned
// coding CLIs) first in PATH, no inherited workspace root or auth token, the CLIs' updaters off.
inline std::vector<std::pair<std::string, std::string>> worker_environment(const fs::path& home, const fs::path& bin) {
  const char* path = std::getenv("PATH");
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_STATE_HOME", (home / ".local" / "state").string()},
          {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"MALVOSS_WORKSPACE_ROOT", ""},
          {"MALVOSS_AUTH_TOKEN", ""},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

// One machine: a home folder and the environment every `malvoss` started on it gets.
class Machine {
 public:
  explicit Machine(const std::string& llm_base_url = "") : dir_(testing::TempDir::create("e2e-cluster").value()) {
    fs::create_directories(home());
    auto bin = testing::OpenCodeServer::binary();
    if (bin) opencode_ = bin->string();
    for (auto& [k, v] : testing::OpenCodeServer::environment(home(), "")) {
      if (k == "OPENCODE_SERVER_PASSWORD" || k == "OPENCODE_PASSWORD") continue;
      env_.emplace_back(k, v);
    }
    env_.emplace_back("XDG_CONFIG_HOME", (home() / ".config").string());
    env_.emplace_back("XDG_STATE_HOME", (home() / ".local" / "state").string());
    env_.emplace_back("XDG_DATA_HOME", (home() / ".local" / "share").string());
    env_.emplace_back("HOME", home().string());
    env_.emplace_back("MALVOSS_OPENCODE_BIN", opencode_);
    env_.emplace_back("OPENCODE_PASSWORD", "");
    env_.emplace_back("OPENCODE_SERVER_PASSWORD", "");
    env_.emplace_back("MALVOSS_ENROLLMENT_TOKEN", "");
    if (!llm_base_url.empty()) (void)testing::OpenCodeServer::write_config(home(), {.llm_base_url = llm_base_url});
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config() const { return home() / ".config" / "Malvoss"; }

  // `wrapper`: words run before the program, which they must exec (a shell setting limits).
  platform::Result<testing::ChildProcess> start(std::vector<std::string> args, const std::string& log_name,
                                                std::vector<std::string> wrapper = {}) {
    args.insert(args.begin(), MALVOSS_BINARY);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    testing::ChildProcess::Options o;
    o.argv = std::move(args);
    o.env = env_;
    o.cwd = dir_.path();
    o.log = dir_.path() / log_name;
    o.grace = 20000ms;
    return testing::ChildProcess::spawn(std::move(o));
  }

  // An agent configuration dialing `listen`; `extra` lines are appended.
  fs::path agent_config(const std::string& listen, const std::string& name, const std::string& extra = "") {
    const fs::path dir = home() / name;
    fs::create_directories(dir / "ws");
    const fs::path p = dir / "agent.yaml";
    std::ofstream(p) << "control_plane_url: ws://" << listen << "/api/agent/connect\n"
                     << "node_name: " << name << "\n"
                     << "workspace_roots: [" << (dir / "ws").string() << "]\n"
                     << "opencode:\n  port: " << free_port() << "\n"
                     << extra;
    return p;
  }

 private:
  testing::TempDir dir_;
  std::string opencode_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace malvoss::e2e
