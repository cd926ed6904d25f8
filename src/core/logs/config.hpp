// Logger configuration: named loggers, each a list of outputs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/level.hpp"
#include "core/logs/rotating_file.hpp"
#include "platform/base/error.hpp"

namespace malvoss::core::logs {

// Tencent Cloud credentials and service address. `endpoint` is a host ("ap-guangzhou.cls.
// tencentcs.com", reached over HTTPS) or a base URL with its scheme.
struct TencentConfig {
  std::string secret_id;
  std::string secret_key;
  std::string region;  // kept with the sink, not used to send
  std::string endpoint;
};

// A Tencent Cloud Log Service output.
struct TencentCLSConfig : TencentConfig {
  std::string topic_id;
};

// One output of a logger.
//
// writer:  "stdout", "console", "" (standard output); "file" (`logger`); "cls", "tencent",
//          "tencentcls" (`tencent_cls`); "workwx" (the group robot `key`). Matched exactly.
// encoder: "std", "default", "" or "access".
struct LogConfig {
  std::string writer;
  std::string encoder;
  Level level = Level::Info;
  std::string key;
  std::optional<TencentCLSConfig> tencent_cls;
  // The rotating file of a "file" output: its settings and the writer itself, shared by every
  // logger built from this output.
  std::shared_ptr<RotatingFile> logger;

  // Forwarded to `logger`; an output without one fails with "log output has no file".
  platform::Status write(std::string_view record);
  platform::Status rotate();
  platform::Status close();
};

// Logger name → outputs, in order.
struct LogsConfig {
  std::map<std::string, std::vector<LogConfig>> loggers;

  // The outputs stored under `name`, else one standard-output output in the standard layout
  // at info.
  std::vector<LogConfig> get(std::string_view name) const;
  // get("main").
  std::vector<LogConfig> default_() const { return get("main"); }
};

}  // namespace malvoss::core::logs
