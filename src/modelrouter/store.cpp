/*
 * Keeps model configurations by name, each paired with a freshly drawn credential, and normalises
 * the URLs used around them. put() stores a pair, check_credential() tests a presented key against
 * it, and resolve() hands out a copy of the configuration. The map, the caller and the org id
 * share one reader/writer lock; the business-key cache is reached without it.
 */
#include "modelrouter/store.hpp"

#include "llm/caller_http.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::modelrouter {

llm::ModelConfig UpstreamConfig::to_model_config() const {
  llm::ModelConfig m;
  m.id = model_id;
  m.model_name = model_name;
  m.provider = provider;
  m.base_url = base_url;
  m.base_url_has_v1 = base_url_has_v1;
  m.api_key = api_key;
  m.max_tokens = max_tokens;
  m.temperature = temperature;
  m.timeout_sec = timeout_sec;
  m.status = "active";
  return m;
}

ModelStore::ModelStore(platform::Duration biz_ttl, const platform::Clock& clock) {
  // With a zero or negative ttl biz_ stays null, which put_biz, get_biz and remove_biz each test
  // for. It is not reassigned later, so they read the pointer without mu_.
  if (biz_ttl.count() > 0) biz_ = std::make_unique<cache::Cache<BusinessKeys>>(biz_ttl, clock);
}

void ModelStore::set_caller(std::shared_ptr<llm::Caller> caller) {
  std::unique_lock lk(mu_);
  caller_ = std::move(caller);
}

void ModelStore::set_org_id(std::uint64_t org_id) {
  std::unique_lock lk(mu_);
  org_id_ = org_id;
}

Result<std::string> ModelStore::put(UpstreamConfig cfg) {
  if (cfg.protocol.empty() && !cfg.provider.empty()) cfg.protocol = llm::protocol_from_provider(cfg.provider);
  // Drawn before the lock is taken, so a failure returns with the store unchanged.
  auto raw = platform::crypto::random_bytes(32);
  if (!raw) return std::unexpected(raw.error());
  auto credential = platform::base64::RawUrl.encode(*raw);
  std::unique_lock lk(mu_);
  // Copied out first because cfg is moved into the entry below.
  auto name = cfg.model_name;
  // A second put under the same name replaces the credential too, so the earlier one stops
  // matching.
  configs_.insert_or_assign(std::move(name), Entry{std::move(cfg), credential});
  return credential;
}

Result<UpstreamConfig> ModelStore::resolve(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = configs_.find(name);
  if (it == configs_.end())
    return platform::fail("modelrouter: no upstream config for model " + platform::go_quote(name));
  return it->second.cfg;
}

bool ModelStore::check_credential(std::string_view name, std::string_view presented) const {
  std::shared_lock lk(mu_);
  auto it = configs_.find(name);
  if (it == configs_.end() || presented.empty()) return false;
  return platform::crypto::constant_time_equal(it->second.credential, presented);
}

void ModelStore::remove(std::string_view name) {
  {
    std::unique_lock lk(mu_);
    if (auto it = configs_.find(name); it != configs_.end()) configs_.erase(it);
  }
  // Runs after mu_ is released, and even when no configuration was found.
  remove_biz(name);
}

void ModelStore::put_biz(std::string_view name, BusinessKeys keys) {
  if (biz_) biz_->put(std::string(name), keys);
}

std::optional<BusinessKeys> ModelStore::get_biz(std::string_view name) {
  if (!biz_) return std::nullopt;
  return biz_->get(name);
}

void ModelStore::remove_biz(std::string_view name) {
  if (biz_) biz_->remove(name);
}

std::shared_ptr<llm::Caller> ModelStore::caller() const {
  std::shared_lock lk(mu_);
  // The copied pointer keeps the caller alive for its user if set_caller swaps it meanwhile.
  return caller_;
}

std::uint64_t ModelStore::org_id() const {
  std::shared_lock lk(mu_);
  return org_id_;
}

std::pair<std::string, std::string> split_proxy_model(std::string_view name) {
  // Searching from the end keeps colons inside the model name: "a:7b:r42" gives {"a:7b", "r42"}.
  // Without a colon the second part is empty.
  auto pos = name.rfind(':');
  if (pos == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, pos)), std::string(name.substr(pos + 1))};
}

namespace {
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string ensure_v1_suffix(std::string_view url) {
  auto s = std::string(trim_slashes(platform::trim_space(url)));
  if (!s.empty() && !s.ends_with("/v1")) s += "/v1";
  return s;
}

std::string proxy_base_url(std::string_view addr) {
  auto s = std::string(trim_slashes(platform::trim_space(addr)));
  if (s.empty()) return "";
  if (!s.starts_with("http://") && !s.starts_with("https://")) {
    s = s.starts_with(':') ? "http://127.0.0.1" + s : "http://" + s;
  }
  return ensure_v1_suffix(s);
}

}  // namespace malvoss::modelrouter
