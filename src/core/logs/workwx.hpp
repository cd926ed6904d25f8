// WeChat Work group-robot sink: each record is posted as a text message from the logging
// thread, so the request is bounded by a time-out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/logs/logger.hpp"
#include "platform/base/clock.hpp"

namespace malvoss::core::logs {

struct WorkwxSettings {
  std::string base_url = "https://qyapi.weixin.qq.com";
  platform::Duration timeout = std::chrono::seconds(5);
};

class WorkwxSink final : public Sink {
 public:
  WorkwxSink(std::string key, WorkwxSettings settings);
  // Sends the record's text; a failure prints "send workwx message failed: <error>" to
  // standard output and is returned. Errors never carry the key.
  platform::Status write(std::string_view record) override;

 private:
  std::string key_;
  WorkwxSettings settings_;
};

}  // namespace malvoss::core::logs
