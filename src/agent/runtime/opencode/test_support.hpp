// Shared by the OpenCode runtime's tests: captured log records, an observer that records
// events, fake `opencode` executables, and the scripted ACP agent of the ACP client's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/acp/test_support.hpp"
#include "core/logs/logger.hpp"
#include "core/logs/logs.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::agent::runtime::opencode::test {

namespace fs = std::filesystem;
using acp::test::kFakeAgent;
using acp::test::kTestingDir;

// While alive, the default logger writes here at debug level.
class LogCapture : public ::malvoss::testing::CapturedLogs {
 public:
  LogCapture() : CapturedLogs(core::logs::Level::Debug) {}
};

class Recorder final : public NodeObserver {
 public:
  Status observe(const Context&, const NodeEvent& ev) override {
    std::lock_guard lk(mu_);
    events_.push_back(ev);
    return {};
  }
  std::vector<NodeEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.type);
    return out;
  }
  // A copy of the first payload of that type's events.
  template <class P>
  std::optional<P> first(std::string_view type) const {
    for (const auto& e : events()) {
      if (e.type != type) continue;
      if (const auto* p = payload_as<P>(e)) return *p;
    }
    return std::nullopt;
  }
  std::vector<NodeEvent> of_type(std::string_view type) const {
    std::vector<NodeEvent> out;
    for (const auto& e : events())
      if (e.type == type) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<NodeEvent> events_;
};

// An executable shell script at `path`.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A fake `opencode`: "--version" runs `version` (shell), "acp" starts the scripted ACP agent.
inline fs::path fake_opencode(const fs::path& path, const std::string& version) {
  return write_script(path, "if [ \"$1\" = \"--version\" ]; then\n" + version + "\nexit $?\nfi\nexec node '" +
                                kFakeAgent.string() + "' \"$@\"\n");
}

}  // namespace malvoss::agent::runtime::opencode::test
