// The worker configuration, which is also the command-line configuration of the client
// commands ("config.yaml" in ".malvoss" under the home directory), with its run limits and the
// logging sections that the server configuration shares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace malvoss::config {

inline constexpr const char* kDefaultNATSURL = "nats://nats:4222";

// `log`: the global level text; used only when `logger` is empty or invalid.
struct LogConfig {
  std::string level;

  bool operator==(const LogConfig&) const = default;
};

// Tencent Cloud Log Service settings of one log output.
struct TencentCLSConfig {
  std::string topic_id;
  std::string secret_id;
  std::string secret_key;
  std::string region;
  std::string endpoint;

  bool operator==(const TencentCLSConfig&) const = default;
};

// One output of a named logger.
struct LogWriterConfig {
  std::string writer;   // "stdout", "console", "file", "cls", "tencent", "tencentcls", "workwx" or empty
  std::string encoder;  // passed on unchanged
  std::string level;    // lowest level written; empty means info
  std::string key;      // WeChat Work webhook key
  std::string filename;
  std::int64_t maxsize = 0;
  std::int64_t maxage = 0;
  std::int64_t maxbackups = 0;
  bool localtime = false;
  bool compress = false;
  std::optional<TencentCLSConfig> tencent_cls;

  bool operator==(const LogWriterConfig&) const = default;
};

// `logger`: logger name to its outputs, in order.
using LogsConfig = std::map<std::string, std::vector<LogWriterConfig>>;

struct NATSConfig {
  std::string url;

  bool operator==(const NATSConfig&) const = default;
};

struct DatabaseConfig {
  std::string url;
  bool debug = false;

  bool operator==(const DatabaseConfig&) const = default;
};

// Repository hosting; also the server's `gitea` section.
struct GiteaConfig {
  bool enabled = false;
  std::string endpoint{};
  std::string access_token{};
  std::string owner{};

  bool operator==(const GiteaConfig&) const = default;
};

struct MCPConfig {
  std::string url;
  std::string bearer_token;

  bool operator==(const MCPConfig&) const = default;
};

// `cli`: coding-CLI settings of the worker.
struct CLIEnginesConfig {
  std::string default_runtime{};  // key `default`: "tovrin", "claude", "codex", "opencode" or empty
  std::optional<MCPConfig> mcp{};

  bool operator==(const CLIEnginesConfig&) const = default;
};

// `run`: run limits of the worker. Values below 1 mean "the default"; see `effective`.
struct RunConfig {
  std::int64_t max_concurrency = 0;
  std::int64_t max_inflight = 0;
  std::int64_t max_interaction_waits = 0;
  std::int64_t debounce_ms = 0;
  std::int64_t interaction_timeout_seconds = 0;
  std::int64_t max_queued_commands = 0;
  std::int64_t queue_retry_seconds = 0;
  std::int64_t queue_start_timeout_seconds = 0;
  std::int64_t max_run_duration_seconds = 0;
  std::int64_t progress_idle_timeout_seconds = 0;

  bool operator==(const RunConfig&) const = default;
};

// The run limits in force: each field below 1 takes its default (10, 20, 10, 1500, 600, 1000,
// 15, 1800, 14400, 600), then `max_inflight` is raised to `max_concurrency` when below it.
RunConfig effective(const std::optional<RunConfig>& run);

struct WorkerConfig {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string server_addr;
  std::string auth_token;
  std::string bootstrap_token;
  std::string workspace_root;
  std::string env;
  LogConfig log;
  LogsConfig logger;
  std::optional<NATSConfig> nats;
  std::optional<CLIEnginesConfig> cli;
  std::optional<GiteaConfig> gitea;
  std::optional<RunConfig> run;

  bool operator==(const WorkerConfig&) const = default;
};

// The configuration as a YAML document that reads back to the same record. Keys other than
// `org_id` and `worker_id` are left out when empty.
std::string to_yaml(const WorkerConfig& config);

}  // namespace malvoss::config
