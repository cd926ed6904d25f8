// Shared by the ACP client's tests: the scripted agent (testing/fake_acp_agent.mjs), a frame
// recorder, and driving a manual clock while a call waits on it.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/acp/acp.hpp"
#include "platform/json/json.hpp"

namespace malvoss::agent::runtime::acp::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kRoomDir = fs::path(__FILE__).parent_path();
inline const fs::path kTestingDir = kRoomDir.parent_path().parent_path().parent_path().parent_path() / "testing";
inline const fs::path kFakeAgent = kTestingDir / "fake_acp_agent.mjs";

// Every frame record, parsed back into (dir, line).
class Frames {
 public:
  FrameSink sink() {
    return [this](std::string_view record) {
      std::lock_guard lk(mu_);
      records_.emplace_back(record);
    };
  }
  std::vector<std::string> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  // The lines sent in direction `dir` that contain `needle`.
  std::vector<std::string> lines(std::string_view dir, std::string_view needle = {}) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      auto rec = json::parse(r);
      if (!rec || !rec->is_object()) continue;
      const auto& o = rec->as_object();
      if (o.at("dir").as_string() != dir) continue;
      std::string line(o.at("line").as_string());
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// The scripted agent in `mode`, its starts counted in `log` when given.
inline Config fake_agent(std::string mode = "ok", const fs::path& log = {}) {
  Config cfg;
  cfg.binary = "node";
  cfg.args = {kFakeAgent.string(), std::move(mode)};
  if (!log.empty()) cfg.env.push_back("FAKE_ACP_LOG=" + log.string());
  return cfg;
}

inline int count_lines(const fs::path& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// As pump below, moving the clock only while `ready()` holds.
template <class F, class R>
auto pump_when(platform::ManualClock& clock, Duration step, F&& fn, R&& ready, Duration* advanced = nullptr) {
  auto fut = std::async(std::launch::async, std::forward<F>(fn));
  Duration total{0};
  while (fut.wait_for(1ms) != std::future_status::ready) {
    if (!ready()) continue;
    clock.advance(step);
    total += step;
  }
  if (advanced) *advanced = total;
  return fut.get();
}

// Runs `fn` on a thread and moves `clock` on by `step` every millisecond until it returns: for
// calls that wait on the clock (time-outs, grace periods, the idle watchdog). Gives the total
// advanced through `advanced`.
template <class F>
auto pump(platform::ManualClock& clock, Duration step, F&& fn, Duration* advanced = nullptr) {
  return pump_when(clock, step, std::forward<F>(fn), [] { return true; }, advanced);
}

// Polls `cond` (for state another thread sets) for at most 20 s.
template <class F>
bool eventually(F&& cond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

}  // namespace malvoss::agent::runtime::acp::test
