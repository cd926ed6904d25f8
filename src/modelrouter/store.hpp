// The router's registry of upstream models, keyed by proxy model name ("<upstream model>:<run
// id>"), with the run's business ids and the run's credential. Shared by every request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cache/cache.hpp"
#include "llm/llm.hpp"

namespace malvoss::modelrouter {

using platform::Error;
using platform::Result;

struct UpstreamConfig {
  std::uint64_t model_id = 0;
  // In the store: the proxy model name (the key). In a request's copy: the upstream's name.
  std::string model_name{};
  std::string provider{};
  std::string base_url{};
  bool base_url_has_v1 = false;
  std::string api_key{};  // memory only
  std::string protocol{};  // filled from the provider when empty
  std::int64_t max_tokens = 0;
  double temperature = 0;
  std::int64_t timeout_sec = 0;

  llm::ModelConfig to_model_config() const;
};

struct BusinessKeys {
  std::uint64_t project_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::uint64_t assistant_id = 0;
  std::uint64_t uin = 0;
};

class ModelStore {
 public:
  // `biz_ttl` zero: no business-key cache.
  explicit ModelStore(platform::Duration biz_ttl = std::chrono::hours(1),
                      const platform::Clock& clock = platform::system_clock());

  void set_caller(std::shared_ptr<llm::Caller> caller);
  void set_org_id(std::uint64_t org_id);

  // Registers `cfg` under its model name and returns the run's credential (32 random bytes,
  // base64url), the only key the agent program may call this entry with.
  Result<std::string> put(UpstreamConfig cfg);
  // A copy of the entry; "modelrouter: no upstream config for model %q" when absent.
  Result<UpstreamConfig> resolve(std::string_view name) const;
  // True when `presented` is the entry's credential (constant time).
  bool check_credential(std::string_view name, std::string_view presented) const;
  // Run clean-up: entry, credential and business keys go.
  void remove(std::string_view name);

  void put_biz(std::string_view name, BusinessKeys keys);
  std::optional<BusinessKeys> get_biz(std::string_view name);
  void remove_biz(std::string_view name);

  std::shared_ptr<llm::Caller> caller() const;
  std::uint64_t org_id() const;

 private:
  struct Entry {
    UpstreamConfig cfg;
    std::string credential;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> configs_;
  std::unique_ptr<cache::Cache<BusinessKeys>> biz_;
  std::shared_ptr<llm::Caller> caller_;
  std::uint64_t org_id_ = 0;
};

// "qwen-plus:r42" → {"qwen-plus", "r42"}; split at the last colon.
std::pair<std::string, std::string> split_proxy_model(std::string_view name);
// The base URL agent programs are given: ":8080" → "http://127.0.0.1:8080/v1".
std::string proxy_base_url(std::string_view addr);
std::string ensure_v1_suffix(std::string_view url);

}  // namespace malvoss::modelrouter
