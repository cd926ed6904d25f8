// Turning the `logger` section of a configuration file into the logging layer's configuration.
#pragma once

#include "config/worker.hpp"
#include "core/logs/config.hpp"
#include "platform/base/error.hpp"

namespace malvoss::config {

// One entry per logger name, outputs in their order. Writers are trimmed and lower-cased
// ("", "stdout", "console", "file", "cls", "tencent", "tencentcls" or "workwx"); an empty level
// is info; a "file" output gets its rotating file; `tencent_cls` is copied whenever present.
// A single bad output fails the whole conversion, naming the logger and the output's index:
// "logger %q output %d has unsupported writer %q", "... requires tencent_cls configuration",
// "... has incomplete tencent_cls configuration", "... has invalid level %q: <cause>".
struct ConvertOptions {
  // Also fail where the logging layer could not build an output, which would end the process:
  // "... has unsupported encoder %q", "... has invalid tencent_cls endpoint %q". Client
  // commands convert this way, so that a bad section never stops them.
  bool refuse_unbuildable = false;
};
platform::Result<core::logs::LogsConfig> to_vx_config(const LogsConfig& loggers, const ConvertOptions& options = {});

}  // namespace malvoss::config
