/*
 * Fills in run limits and writes a worker configuration out as YAML text. The two jobs are
 * independent: `to_yaml` writes the limits it was given and does not call `effective`, so it adds
 * no default of its own. The `put` helpers drop empty, zero and false values, which works because
 * those are also the initial values of the members. Key names and nesting have to match the
 * `decode` overloads in yaml_decode.cpp, or a written document no longer reads back.
 */
#include "config/worker.hpp"

#include <yaml-cpp/yaml.h>

namespace malvoss::config {

// An absent section starts from an all-zero record and so ends up with the full set of defaults.
RunConfig effective(const std::optional<RunConfig>& run) {
  RunConfig r = run.value_or(RunConfig{});
  auto or_default = [](std::int64_t& v, std::int64_t def) {
    if (v < 1) v = def;
  };
  or_default(r.max_concurrency, 10);
  or_default(r.max_inflight, 20);
  or_default(r.max_interaction_waits, 10);
  or_default(r.debounce_ms, 1500);
  or_default(r.interaction_timeout_seconds, 600);
  or_default(r.max_queued_commands, 1000);
  or_default(r.queue_retry_seconds, 15);
  or_default(r.queue_start_timeout_seconds, 1800);
  or_default(r.max_run_duration_seconds, 14400);
  or_default(r.progress_idle_timeout_seconds, 600);
  // Runs last so that both sides are final: concurrency 0 and inflight 5 become 10 and 5, then 10
  // and 10. Compared before the defaults, 5 against 0 would pass and leave inflight below
  // concurrency.
  if (r.max_inflight < r.max_concurrency) r.max_inflight = r.max_concurrency;
  return r;
}

namespace {

// The value's type picks the overload. A string literal as the value would convert to bool in
// preference to std::string, so pass a std::string.
void put(YAML::Emitter& e, const char* key, const std::string& v) {
  if (!v.empty()) e << YAML::Key << key << YAML::Value << v;
}
void put(YAML::Emitter& e, const char* key, std::int64_t v) {
  // Negative numbers are written as they are; it is `effective` that treats them as unset.
  if (v != 0) e << YAML::Key << key << YAML::Value << v;
}
void put(YAML::Emitter& e, const char* key, bool v) {
  if (v) e << YAML::Key << key << YAML::Value << v;
}

void put_tencent(YAML::Emitter& e, const TencentCLSConfig& c) {
  // All five keys, even when empty: the sink's settings are read as a whole.
  e << YAML::Key << "tencent_cls" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "topic_id" << YAML::Value << c.topic_id;
  e << YAML::Key << "secret_id" << YAML::Value << c.secret_id;
  e << YAML::Key << "secret_key" << YAML::Value << c.secret_key;
  e << YAML::Key << "region" << YAML::Value << c.region;
  e << YAML::Key << "endpoint" << YAML::Value << c.endpoint;
  e << YAML::EndMap;
}

}  // namespace

std::string to_yaml(const WorkerConfig& c) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  // The ids bypass `put` so that zero is written too; an unsigned 64-bit value would also be
  // ambiguous between the integer and bool overloads.
  e << YAML::Key << "org_id" << YAML::Value << c.org_id;
  e << YAML::Key << "worker_id" << YAML::Value << c.worker_id;
  put(e, "server_addr", c.server_addr);
  put(e, "auth_token", c.auth_token);
  put(e, "bootstrap_token", c.bootstrap_token);
  put(e, "workspace_root", c.workspace_root);
  put(e, "env", c.env);
  // `log` is not optional, so an empty level stands for an absent section.
  if (!c.log.level.empty()) {
    e << YAML::Key << "log" << YAML::Value << YAML::BeginMap;
    put(e, "level", c.log.level);
    e << YAML::EndMap;
  }
  if (!c.logger.empty()) {
    e << YAML::Key << "logger" << YAML::Value << YAML::BeginMap;
    // Loggers come out sorted by name, as the map holds them, while outputs keep their configured
    // order. An output with nothing set still becomes an empty map and holds its place.
    for (const auto& [name, outputs] : c.logger) {
      e << YAML::Key << name << YAML::Value << YAML::BeginSeq;
      for (const auto& o : outputs) {
        e << YAML::BeginMap;
        put(e, "writer", o.writer);
        put(e, "encoder", o.encoder);
        put(e, "level", o.level);
        put(e, "key", o.key);
        put(e, "filename", o.filename);
        put(e, "maxsize", o.maxsize);
        put(e, "maxage", o.maxage);
        put(e, "maxbackups", o.maxbackups);
        put(e, "localtime", o.localtime);
        put(e, "compress", o.compress);
        if (o.tencent_cls) put_tencent(e, *o.tencent_cls);
        e << YAML::EndMap;
      }
      e << YAML::EndSeq;
    }
    e << YAML::EndMap;
  }
  // For the optional sections presence decides, not content: a `nats` with an empty url is written
  // as an empty map instead of being dropped.
  if (c.nats) {
    e << YAML::Key << "nats" << YAML::Value << YAML::BeginMap;
    put(e, "url", c.nats->url);
    e << YAML::EndMap;
  }
  if (c.cli) {
    e << YAML::Key << "cli" << YAML::Value << YAML::BeginMap;
    put(e, "default", c.cli->default_runtime);
    if (c.cli->mcp) {
      e << YAML::Key << "mcp" << YAML::Value << YAML::BeginMap;
      put(e, "url", c.cli->mcp->url);
      put(e, "bearer_token", c.cli->mcp->bearer_token);
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
  }
  if (c.gitea) {
    e << YAML::Key << "gitea" << YAML::Value << YAML::BeginMap;
    put(e, "enabled", c.gitea->enabled);
    put(e, "endpoint", c.gitea->endpoint);
    put(e, "access_token", c.gitea->access_token);
    put(e, "owner", c.gitea->owner);
    e << YAML::EndMap;
  }
  if (c.run) {
    const RunConfig& r = *c.run;
    e << YAML::Key << "run" << YAML::Value << YAML::BeginMap;
    put(e, "max_concurrency", r.max_concurrency);
    put(e, "max_inflight", r.max_inflight);
    put(e, "max_interaction_waits", r.max_interaction_waits);
    put(e, "debounce_ms", r.debounce_ms);
    put(e, "interaction_timeout_seconds", r.interaction_timeout_seconds);
    put(e, "max_queued_commands", r.max_queued_commands);
    put(e, "queue_retry_seconds", r.queue_retry_seconds);
    put(e, "queue_start_timeout_seconds", r.queue_start_timeout_seconds);
    put(e, "max_run_duration_seconds", r.max_run_duration_seconds);
    put(e, "progress_idle_timeout_seconds", r.progress_idle_timeout_seconds);
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

}  // namespace malvoss::config
