/*
 * Converts the `logger` section of a configuration file into the logging layer's own settings,
 * stopping at the first output that cannot be used. For each output the writer name is normalised
 * and checked, then the remote sink's settings, then, if asked, what the logging layer would
 * refuse to build. After that the result is filled in, starting with the level, which can still
 * fail. Error texts name the logger and the output's position, and quote a bad value as it was
 * written.
 */
#include "config/logs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/logs/logs.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"

namespace malvoss::config {

namespace {

bool blank(const std::string& s) { return platform::trim_space(s).empty(); }

// Values beyond int are held at its limits instead of wrapping: 3,000,000,000 becomes
// 2,147,483,647 with a 32-bit int.
int to_int(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// What the logging layer would refuse to build (and end the process over): an encoder it does not
// know, a Tencent CLS endpoint that is no http(s) URL with a host. The same rules as its own.
platform::Status check_buildable(const std::string& at, const std::string& writer, const LogWriterConfig& w) {
  if (w.encoder != "" && w.encoder != "std" && w.encoder != "default" && w.encoder != "access")
    return platform::fail(fmt::format("{} has unsupported encoder {}", at, platform::go_quote(w.encoder)));
  if (writer == "cls" || writer == "tencent" || writer == "tencentcls") {
    std::string endpoint(platform::trim_space(w.tencent_cls->endpoint));
    if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
    auto url = platform::url::parse_url(endpoint);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
      return platform::fail(fmt::format("{} has invalid tencent_cls endpoint {}", at,
                                        platform::go_quote(w.tencent_cls->endpoint)));
  }
  return {};
}

platform::Result<core::logs::LogConfig> convert(const std::string& name, std::size_t index, const LogWriterConfig& w,
                                                const ConvertOptions& options) {
  const std::string at = fmt::format("logger {} output {}", platform::go_quote(name), index);
  const std::string writer = platform::to_lower(platform::trim_space(w.writer));
  if (writer != "" && writer != "stdout" && writer != "console" && writer != "file" && writer != "cls" &&
      writer != "tencent" && writer != "tencentcls" && writer != "workwx")
    return platform::fail(fmt::format("{} has unsupported writer {}", at, platform::go_quote(w.writer)));
  if (writer == "cls" || writer == "tencent" || writer == "tencentcls") {
    if (!w.tencent_cls) return platform::fail(at + " requires tencent_cls configuration");
    const TencentCLSConfig& c = *w.tencent_cls;
    // Required only for the CLS writers; another writer may carry incomplete settings, which are
    // copied below as they are. The region may stay empty.
    if (blank(c.topic_id) || blank(c.secret_id) || blank(c.secret_key) || blank(c.endpoint))
      return platform::fail(at + " has incomplete tencent_cls configuration");
  }
  // Has to follow the CLS checks above, since check_buildable dereferences `tencent_cls`.
  if (options.refuse_unbuildable) {
    if (auto st = check_buildable(at, writer, w); !st) return platform::fail(st.error());
  }

  core::logs::LogConfig out;
  // An empty or blank level leaves LogConfig's own default in place.
  if (const auto level = platform::trim_space(w.level); !level.empty()) {
    auto parsed = core::logs::parse_level(level);
    if (!parsed)
      return platform::fail(
          platform::wrap(parsed.error(), fmt::format("{} has invalid level {}", at, platform::go_quote(w.level))));
    out.level = *parsed;
  }
  out.writer = writer;
  out.encoder = w.encoder;
  out.key = w.key;
  if (writer == "file") {
    const core::logs::Environment env = core::logs::environment();
    out.logger = std::make_shared<core::logs::RotatingFile>(
        core::logs::RotatingFileSettings{w.filename, to_int(w.maxsize), to_int(w.maxage), to_int(w.maxbackups),
                                         w.localtime, w.compress},
        *env.clock, env.zone);
  }
  if (w.tencent_cls) {
    const TencentCLSConfig& c = *w.tencent_cls;
    core::logs::TencentCLSConfig cls;
    cls.secret_id = c.secret_id;
    cls.secret_key = c.secret_key;
    cls.region = c.region;
    cls.endpoint = c.endpoint;
    cls.topic_id = c.topic_id;
    out.tencent_cls = std::move(cls);
  }
  return out;
}

}  // namespace

platform::Result<core::logs::LogsConfig> to_vx_config(const LogsConfig& loggers, const ConvertOptions& options) {
  core::logs::LogsConfig result;
  for (const auto& [name, outputs] : loggers) {
    // Creates the entry before looking at the outputs, so a logger with an empty list still
    // appears in the result.
    std::vector<core::logs::LogConfig>& list = result.loggers[name];
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      auto c = convert(name, i, outputs[i], options);
      if (!c) return platform::fail(c.error());
      list.push_back(std::move(*c));
    }
  }
  return result;
}

}  // namespace malvoss::config
