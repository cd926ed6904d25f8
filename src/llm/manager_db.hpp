// ManagerDb: the model registry over the server database (tovrin_llm_model through
// infra/db/llm_model_dao), the connectivity probe and test, and the base-URL and key helpers.
//
// Rules kept:
// - within an organisation and purpose at most one model is default; the first model of a
//   purpose becomes default whatever its status; disabling or deleting the default hands the
//   role to the most recently updated other active model of its purpose, or is refused;
// - an active model is not edited or deleted, an inactive one is not made default, a system
//   model is not deleted;
// - "openai" and "custom" endpoints (exact words) are probed on create and on a change of a
//   connection field, and the form that answered is stored as base_url_has_v1;
// - the API key is stored as received (api_key_encrypted) with its mask beside it, and leaves
//   through ModelConfig only; no log line carries it.
//
// Every mutation runs its reads and writes in one transaction that carries the request's
// Context. Probes run before it opens: an upstream that takes its time holds no database lock.
//
// Refusals (exact texts, the HTTP API maps them by wording): "model is required",
// "base_url is required", "api_key is required", "name is required", "purpose is required",
// kConnectivityFailed, kConnectivityFailedAfterUpdate, "id or code is required",
// "llm model not found", "permission denied", "invalid status", "启用中的模型不可编辑，请先禁用",
// "只能将启用中的模型设为默认", "系统内置模型不可删除", "启用中的模型不可删除，请先禁用",
// "该用途下没有其他启用中的模型可设为默认，无法禁用当前默认模型".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/manager.hpp"
#include "platform/http/http_client.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"

namespace malvoss::llm {

inline constexpr std::string_view kConnectivityFailed =
    "connectivity test failed: could not connect with or without /v1 prefix, check base_url, api_key and network";
inline constexpr std::string_view kConnectivityFailedAfterUpdate =
    "connectivity test failed after update: could not connect with or without /v1 prefix, check the updated fields";

// (ctx, provider, model name, api key, base URL, prefer the "/v1" form first).
using ProbeFn = std::function<ProbeResult(const Context& ctx, std::string_view provider, std::string_view model_name,
                                          std::string_view api_key, std::string_view base_url, bool prefer_v1)>;

class ManagerDb final : public Manager {
 public:
  // `client` sends the test's chat calls: the guarded client of addresses a tenant chose.
  // `probe` null: probe_connectivity through `client`. `clock` (null: the system clock) times the
  // test's latency and the chat calls' rate-limit retries.
  ManagerDb(platform::sql::Db db, platform::http::Client client, ProbeFn probe = nullptr,
            platform::Clock* clock = nullptr);

  Result<ModelConfig> create(const Context& ctx, std::uint64_t org_id, const CreateRequest& req) override;
  Status delete_model(const Context& ctx, std::uint64_t org_id, std::uint64_t id) override;
  Result<ModelConfig> get(const Context& ctx, std::uint64_t org_id, std::uint64_t model_id,
                          std::string_view code) override;
  Result<ModelConfig> get_by_model_code(const Context& ctx, std::uint64_t org_id, std::string_view code) override;
  Result<ModelConfig> get_by_model_id(const Context& ctx, std::uint64_t org_id, std::uint64_t model_id) override;
  Result<ModelConfig> get_by_model_name(const Context& ctx, std::uint64_t org_id, std::string_view model_name) override;
  Result<ModelConfig> get_default(const Context& ctx, std::uint64_t org_id) override;
  Result<ListModelResult> list(const Context& ctx, std::uint64_t org_id, const ListRequest& req) override;
  Result<ModelConfig> set_default(const Context& ctx, std::uint64_t org_id, std::uint64_t id) override;
  Result<ModelConfig> set_status(const Context& ctx, std::uint64_t org_id, std::uint64_t id,
                                 std::string_view status) override;
  Result<TestResult> test_connectivity(const Context& ctx, std::uint64_t org_id, const TestRequest& req) override;
  Result<ModelConfig> update(const Context& ctx, std::uint64_t org_id, std::uint64_t id,
                             const UpdateRequest& req) override;

 private:
  platform::sql::Db db_;
  platform::http::Client client_;
  ProbeFn probe_;
  platform::Clock* clock_;
};

// A ManagerDb probing with probe_connectivity; `client` as above.
std::shared_ptr<ManagerDb> new_manager(platform::sql::Db db, platform::http::Client client);

// ---- Base URLs and keys ----

// A typed base URL as stored: blanks and trailing "/" removed, then the first endpoint suffix it
// ends with ("/v1", "/chat/completions", "/api/generate", "/completions", "/responses",
// "/messages", "/generate", "/api/chat", ":generateContent", ":streamGenerateContent") and one
// "/v1" in front of that suffix.
std::string normalize_llm_base_url(std::string_view base_url);
// Whether the typed URL carries "/v1" in front of its endpoint suffix (or at its end).
bool detect_url_has_v1(std::string_view raw_url);
// "" for a blank key, "***" below 9 characters, else the first 3, "***" and the last 4
// (characters are code points; blanks around the key dropped first).
std::string mask_api_key(std::string_view key);

// The stored row as a call configuration (the masked key is not carried).
ModelConfig model_config_of(const types::LLMModel& row);

// ---- Resolving an organisation's model for server features ----

// The default conversation model; an organisation without one first gets organisation 1's
// system models (a failed copy is logged and reads as none).
Result<std::optional<types::LLMModel>> resolve_default_llm_model(const Context& ctx, const platform::sql::Db& db,
                                                                 std::uint64_t org_id);
// The active system translation model (defaults first, then the most recently updated); other
// organisations than 1 first get organisation 1's. "organization is required" for 0.
Result<std::optional<types::LLMModel>> resolve_system_translation_llm_model(const Context& ctx,
                                                                            const platform::sql::Db& db,
                                                                            std::uint64_t org_id);

// ---- The probe and the test ----

// Which form of the endpoint answers a chat call: with prefer_v1 the "/v1" form first, else the
// plain one; stops at the first answer. Never fails and logs nothing.
ProbeResult probe_connectivity(const Context& ctx, const platform::http::Client& client, std::string_view provider,
                               std::string_view model_name, std::string_view api_key, std::string_view base_url,
                               bool prefer_v1, platform::Clock* clock = nullptr);

// Providers whose test tries the other "/v1" form after an endpoint-path error: "ark", "qwen",
// "custom", "gemini", "openai", "deepseek", "openrouter" (trimmed, any case).
bool supports_v1_prefix_switch(std::string_view provider);
// A markup page instead of JSON, or a text holding "invalid character '<'" or "404".
bool is_endpoint_path_error(const Error& err);
// An UpstreamNotJSONError's own text when the chain holds one, else the error's text.
std::string connectivity_error_message(const Error& err);

}  // namespace malvoss::llm
