// Decoding YAML into configuration records the way our configuration files have always been
// read: keys the record does not name are ignored; a null value leaves the zero value; an
// absent key leaves what the record held; a value of the wrong type is an error that names its
// line, while every other value still decodes. Plain scalars are typed by the YAML core rules
// (quoted ones are always text), and a text field takes any scalar as written.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/server.hpp"
#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::config {

class Decoder {
 public:
  // Decodes the value under `key` of the mapping `map` into `out`, when the key is present.
  template <class T>
  void field(const YAML::Node& map, std::string_view key, T& out);

  // Records "line N: cannot unmarshal !!tag `value` into <into>".
  void type_error(const YAML::Node& node, std::string_view into);
  // True when `node` is a mapping; records a type error otherwise (null is no mapping either,
  // but is not an error: callers skip it).
  bool expect_map(const YAML::Node& node, std::string_view into);

  // "yaml: unmarshal errors:\n  line N: …" with one line per error, or nullopt.
  std::optional<platform::Error> error() const;

 private:
  std::vector<std::string> errors_;
};

// Parses `text` as one YAML document ("yaml: line N: …" on a syntax error).
platform::Result<YAML::Node> parse_yaml(std::string_view text);

// The YAML tag a scalar resolves to ("!!null", "!!bool", "!!int", "!!float", "!!str"), or
// "!!map"/"!!seq".
std::string resolved_tag(const YAML::Node& node);

void decode(const YAML::Node& n, std::string& out, Decoder& d);
void decode(const YAML::Node& n, bool& out, Decoder& d);
void decode(const YAML::Node& n, std::int64_t& out, Decoder& d);
void decode(const YAML::Node& n, std::uint64_t& out, Decoder& d);
void decode(const YAML::Node& n, double& out, Decoder& d);
// Duration texts such as "30s" or "2m"; a bare number is an error.
void decode(const YAML::Node& n, platform::Duration& out, Decoder& d);

// A null value gives an absent record; otherwise the present (or new) record is decoded into.
template <class T>
void decode(const YAML::Node& n, std::optional<T>& out, Decoder& d) {
  if (n.IsNull()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  decode(n, *out, d);
}

template <class T>
void decode(const YAML::Node& n, std::vector<T>& out, Decoder& d) {
  if (n.IsNull()) {
    out.clear();
    return;
  }
  if (!n.IsSequence()) {
    d.type_error(n, "a list");
    return;
  }
  out.clear();
  for (const auto& item : n) {
    T v{};
    decode(item, v, d);
    out.push_back(std::move(v));
  }
}

template <class T>
void decode(const YAML::Node& n, std::map<std::string, T>& out, Decoder& d) {
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    d.type_error(n, "a map");
    return;
  }
  for (const auto& kv : n) {
    std::string key;
    decode(kv.first, key, d);
    decode(kv.second, out[key], d);
  }
}

void decode(const YAML::Node& n, LogConfig& out, Decoder& d);
void decode(const YAML::Node& n, TencentCLSConfig& out, Decoder& d);
void decode(const YAML::Node& n, LogWriterConfig& out, Decoder& d);
void decode(const YAML::Node& n, NATSConfig& out, Decoder& d);
void decode(const YAML::Node& n, DatabaseConfig& out, Decoder& d);
void decode(const YAML::Node& n, GiteaConfig& out, Decoder& d);
void decode(const YAML::Node& n, MCPConfig& out, Decoder& d);
void decode(const YAML::Node& n, CLIEnginesConfig& out, Decoder& d);
void decode(const YAML::Node& n, RunConfig& out, Decoder& d);
void decode(const YAML::Node& n, WorkerConfig& out, Decoder& d);
void decode(const YAML::Node& n, JWTConfig& out, Decoder& d);
void decode(const YAML::Node& n, ServerConfig& out, Decoder& d);
void decode(const YAML::Node& n, LLMTranslationConfig& out, Decoder& d);
void decode(const YAML::Node& n, LLMLimitConfig& out, Decoder& d);
void decode(const YAML::Node& n, LLMConfig& out, Decoder& d);
void decode(const YAML::Node& n, WorkerResourcesConfig& out, Decoder& d);
void decode(const YAML::Node& n, SchedulerConfig& out, Decoder& d);
void decode(const YAML::Node& n, StorageConfig& out, Decoder& d);
void decode(const YAML::Node& n, BootstrapTokenConfig& out, Decoder& d);
void decode(const YAML::Node& n, WorkerAuthConfig& out, Decoder& d);
void decode(const YAML::Node& n, AliyunConfig& out, Decoder& d);
void decode(const YAML::Node& n, ClientUpdatePolicy& out, Decoder& d);
void decode(const YAML::Node& n, ClientUpdateConfig& out, Decoder& d);
void decode(const YAML::Node& n, FeishuConfig& out, Decoder& d);
void decode(const YAML::Node& n, IAMConfig& out, Decoder& d);
void decode(const YAML::Node& n, AutomationSchedulerConfig& out, Decoder& d);
void decode(const YAML::Node& n, MCPConnectorBindingsConfig& out, Decoder& d);
void decode(const YAML::Node& n, MCPConnectorAuthFieldConfig& out, Decoder& d);
void decode(const YAML::Node& n, MCPConnectorOAuthConfig& out, Decoder& d);
void decode(const YAML::Node& n, MCPConnectorAuthConfig& out, Decoder& d);
void decode(const YAML::Node& n, MCPConnectorConfig& out, Decoder& d);
void decode(const YAML::Node& n, ManagedCredentialProviderConfig& out, Decoder& d);
void decode(const YAML::Node& n, Config& out, Decoder& d);

template <class T>
void Decoder::field(const YAML::Node& map, std::string_view key, T& out) {
  // Searched by iteration: yaml-cpp's operator[] on a const node would allocate for misses.
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) {
      decode(kv.second, out, *this);
      return;
    }
  }
}

}  // namespace malvoss::config
