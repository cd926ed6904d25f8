// Shared by the native runtime's tests: a scripted agent tool and an observer that keeps events.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"

namespace malvoss::agent::runtime::native::test {

// An agent tool whose answer is a function of the call; records every input it got.
class FakeTool final : public Tool {
 public:
  using Fn = std::function<Result<ToolResult>(const Context&, const std::string& input)>;
  FakeTool(std::string name, std::string parameters = "", Fn fn = nullptr, std::string description = "a tool")
      : def_{std::move(name), std::move(description), json::RawJson{std::move(parameters)}}, fn_(std::move(fn)) {}

  ToolDefinition definition() const override { return def_; }
  Result<ToolResult> execute(const Context& ctx, const json::RawJson& input) override {
    {
      std::lock_guard lk(mu_);
      inputs_.push_back(input.text);
    }
    if (fn_) return fn_(ctx, input.text);
    return ToolResult{.content = def_.name + " ran"};
  }
  std::vector<std::string> inputs() const {
    std::lock_guard lk(mu_);
    return inputs_;
  }

 private:
  ToolDefinition def_;
  Fn fn_;
  mutable std::mutex mu_;
  std::vector<std::string> inputs_;
};

// Keeps every event; fails events of one type when told.
class Recorder final : public NodeObserver {
 public:
  Status observe(const Context&, const NodeEvent& ev) override {
    std::lock_guard lk(mu_);
    if (ev.type == fail_type) return platform::fail("observer refused " + ev.type);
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
  std::string fail_type;

 private:
  mutable std::mutex mu_;
  std::vector<NodeEvent> events_;
};

}  // namespace malvoss::agent::runtime::native::test
