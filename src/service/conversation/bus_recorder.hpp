// For this room's tests: a stream bus that keeps each published value's JSON with its subject
// (the NATS bus is tested against a real server in its own room and in interaction_test).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infra/mq/bus.hpp"

namespace malvoss::service::conversation::test {

class BusRecorder final : public infra::mq::EventBus {
 public:
  platform::Status publish(const platform::Context&, std::string_view subject, infra::mq::JsonValue value) override {
    auto text = value.encode();
    if (!text) return platform::fail(text.error());
    std::lock_guard lk(mu_);
    sent.emplace_back(std::string(subject), *text);
    return {};
  }
  platform::Result<infra::mq::BusMessage> request(const platform::Context&, std::string_view,
                                                  infra::mq::JsonValue) override {
    return platform::fail("not used");
  }
  platform::Status subscribe(const platform::Context&, std::string_view, std::string_view,
                             infra::mq::MessageHandler) override {
    return platform::fail("not used");
  }
  platform::Status subscribe_from(const platform::Context&, std::string_view, std::int64_t,
                                  infra::mq::MessageHandler) override {
    return platform::fail("not used");
  }
  platform::Status subscribe_manual_durable(const platform::Context&, std::string_view, std::string_view,
                                            infra::mq::MessageHandler) override {
    return platform::fail("not used");
  }

  std::vector<std::string> subjects() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [s, p] : sent) out.push_back(s);
    return out;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent;  // subject, JSON
};

}  // namespace malvoss::service::conversation::test
