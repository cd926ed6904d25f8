// Starts the real OpenCode (npm @opencode/cli, pinned in testing/package.json) as
// `opencode serve` on 127.0.0.1 and a free port, with HOME in a temp dir and one model provider:
// the fake LLM provider. Nothing it would fetch from outside is left on.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {

class OpenCodeServer {
 public:
  struct Options {
    std::string password = "pw";
    std::string llm_base_url;                  // the fake provider's ".../v1"; empty: no provider
    std::string provider_id = "fake";
    std::vector<std::string> models = {"fake-model", "fake-reasoner"};
    std::string default_model = "fake-model";  // "" leaves "model" out of opencode.json
  };

  // Fails with the program's log tail when it does not answer within 60 s.
  static platform::Result<OpenCodeServer> start(Options opts);

  // The pinned program; fails with a clear message when the npm peers are not installed.
  static platform::Result<std::filesystem::path> binary();
  // HOME and XDG folders under `home`, the off switches, and the password: the environment that
  // any OpenCode child of a test gets (the supervisor's tests pass it as the child's Env).
  static std::vector<std::pair<std::string, std::string>> environment(const std::filesystem::path& home,
                                                                      const std::string& password);
  // Writes $HOME/.config/opencode/opencode.json with one provider entry.
  static platform::Status write_config(const std::filesystem::path& home, const Options& opts);

  OpenCodeServer(OpenCodeServer&&) noexcept = default;
  OpenCodeServer& operator=(OpenCodeServer&&) noexcept = default;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const noexcept { return port_; }
  const std::filesystem::path& home() const noexcept { return dir_.path(); }
  // A directory under the temp dir for sessions and files.
  std::filesystem::path workspace() const { return dir_.path() / "work"; }
  std::string log_tail() const { return proc_.log_tail(); }
  pid_t pid() const noexcept { return proc_.pid(); }

 private:
  OpenCodeServer(TempDir dir, ChildProcess proc, int port)
      : dir_(std::move(dir)), proc_(std::move(proc)), port_(port) {}

  TempDir dir_;
  ChildProcess proc_;
  int port_ = 0;
};

}  // namespace malvoss::testing
