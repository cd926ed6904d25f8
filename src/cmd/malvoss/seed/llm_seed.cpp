// The LLM seeds: the default chat model and the system translation model of organisation 1.
#include <fmt/format.h>

#include <future>
#include <memory>

#include "chatflow/model.hpp"
#include "cmd/malvoss/seed/steps.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "llm/manager_db.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd::seed {

// The 8-byte floor keeps part of the key hidden: the 3 leading and 4 trailing bytes take 7, so
// "sk-12345" becomes "sk-***2345" and hides its "1". It also keeps `key.size() - 4` from wrapping
// below zero. The three stars are fixed, so the result does not tell how long the key was.
std::string mask_seed_api_key(std::string_view key) {
  if (key.size() < 8) return "***";
  return fmt::format("{}***{}", key.substr(0, 3), key.substr(key.size() - 4));
}

namespace detail {

namespace sql = platform::sql;
namespace db = infra::db;
using platform::Context;
using platform::fail;
using platform::Status;

namespace {

constexpr std::string_view kDefaultModelCode = "llm_default";
constexpr std::string_view kTranslationModelCode = "llm_translation";

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Goes through the JSON library's float writer, so a setting of 0.9 is stored as the text 0.9 and
// can be placed in the config as raw JSON.
std::string json_number(double v) {
  std::string out;
  platform::json::append_float(out, v);
  return out;
}

// A base URL for a log line: passwords of a userinfo part masked.
std::string loggable_url(std::string_view url) { return platform::go_quote(platform::url::redact_url_passwords(url)); }

std::optional<llm::ProbeResult> probe(const Context& ctx, const Options& options, std::string_view provider,
                                      std::string_view model, std::string_view key, std::string_view base_url,
                                      bool prefer_v1) {
  // One deadline covers the injected probe and the built-in one. `cancel()` ends the context once
  // the answer is in, so the timeout does not linger after an early reply.
  auto [pctx, cancel] = platform::with_timeout(ctx, options.probe_timeout);
  std::optional<llm::ProbeResult> got;
  if (options.probe) {
    got = options.probe(pctx, provider, model, key, base_url, prefer_v1);
  } else {
    // Built at the first real probe and shared by the later ones. Initialisation of a
    // function-local static is thread-safe, which matters here because seed_llm can have two
    // probes running at once.
    static const auto client = std::make_shared<platform::http::Client>(chatflow::new_chat_http_client());
    got = llm::probe_connectivity(pctx, *client, provider, model, key, base_url, prefer_v1);
  }
  cancel();
  return got;
}

// Whether the endpoint is used with "/v1": what answered, else the configured URL's own form.
bool resolve_llm_has_v1(const Context& ctx, const Options& options, std::string_view provider, std::string_view model,
                        std::string_view key, std::string_view configured_url, std::string_view normalized_url) {
  const bool preferred = llm::detect_url_has_v1(trimmed(configured_url));
  const auto result = probe(ctx, options, provider, model, key, normalized_url, preferred);
  // No report and a report in which neither form answered are logged differently, but both end in
  // the configured form. An unreachable provider therefore never stops the seed.
  if (!result) {
    core::logs::warn_contextf(ctx,
                              "seed: llm connectivity probe returned no result (provider={} model={} base_url={}), "
                              "fallback base_url_has_v1={}; llm features may fail at runtime until upstream is "
                              "reachable",
                              provider, model, loggable_url(normalized_url), preferred);
    return preferred;
  }
  // "/v1" wins when both forms answered, whatever the configured URL preferred.
  if (result->v1_success) return true;
  if (result->no_v1_success) return false;
  core::logs::warn_contextf(ctx,
                            "seed: llm connectivity probe failed (provider={} model={} base_url={}), model is "
                            "unavailable now but server startup continues; fallback base_url_has_v1={}; fix llm "
                            "config or rerun the connectivity test after upstream recovers, otherwise llm-dependent "
                            "features fail at runtime",
                            provider, model, loggable_url(normalized_url), preferred);
  return preferred;
}

// The chat model's free settings; `max_tokens` takes a positive output limit.
types::LLMModelConfig chat_model_options(const config::LLMConfig& c, std::int64_t& max_tokens) {
  types::LLMModelConfig out;
  // Keys are written only when set, so an absent key means "not configured". The numeric options
  // are tested for presence, not for value: an explicit 0 is still stored.
  if (c.vision) out["vision"] = platform::json::RawJson{"true"};
  if (c.top_p) out["top_p"] = platform::json::RawJson{json_number(*c.top_p)};
  if (c.frequency_penalty) out["frequency_penalty"] = platform::json::RawJson{json_number(*c.frequency_penalty)};
  if (c.presence_penalty) out["presence_penalty"] = platform::json::RawJson{json_number(*c.presence_penalty)};
  // Without a positive member there is no "limit" key at all, rather than an empty object. A
  // context of 0 with an output of 8192 gives {"output":8192}.
  if (c.limit && (c.limit->context > 0 || c.limit->output > 0)) {
    std::string limit;
    platform::json::Writer w(limit);
    w.begin_object();
    if (c.limit->context > 0) {
      w.key("context");
      w.integer(c.limit->context);
    }
    if (c.limit->output > 0) {
      w.key("output");
      w.integer(c.limit->output);
    }
    w.end_object();
    (void)w.finish();
    out["limit"] = platform::json::RawJson{std::move(limit)};
  }
  // The output limit is used twice, inside "limit" and as the model's own token maximum. Without a
  // positive one the caller's value stays untouched.
  if (c.limit && c.limit->output > 0) max_tokens = c.limit->output;
  return out;
}

Status seed_default_chat_model(const Context& ctx, const sql::Db& h, const Options& options) {
  // Dereferenced unchecked: the caller must have made sure that `llm_config` is set, as seed_llm
  // does.
  const config::LLMConfig& c = *options.llm_config;
  types::LLMModel m;
  m.org_id = db::kSystemOrgID;
  m.code = std::string(kDefaultModelCode);
  m.name = "内置对话模型";
  m.description = "Default LLM model from config";
  m.provider = c.provider;
  m.model_name = c.model.empty() ? std::string("default") : c.model;
  m.base_url = llm::normalize_llm_base_url(trimmed(c.base_url));
  // Needs the provider, model name and normalized base URL assigned above. The raw URL goes along
  // as well, for the fallback form.
  m.base_url_has_v1 = resolve_llm_has_v1(ctx, options, m.provider, m.model_name, c.api_key, c.base_url, m.base_url);
  m.api_key_encrypted = c.api_key;
  m.api_key_masked = mask_seed_api_key(c.api_key);
  // Must be set before chat_model_options runs, which overwrites it only for a positive output
  // limit; the other way round the configured limit would be lost.
  m.max_tokens = 4096;
  m.config = chat_model_options(c, m.max_tokens);
  m.temperature = 0.7;
  m.timeout_sec = 120;
  m.status = "active";
  m.purpose = std::string(db::kLLMPurposeConversation);
  m.is_default = true;
  m.is_system = true;
  if (auto st = db::create_llm_model(ctx, h, m); !st) return fail(st.error());
  core::logs::info_contextf(ctx, "seed: default LLM model created (provider={}, model={})", m.provider, m.model_name);
  return {};
}

Status seed_system_translation_llm_model(const Context& ctx, const sql::Db& h,
                                         const std::optional<types::LLMModel>& spec) {
  // A missing spec is not an error: a server without an LLM key must still start, so the step only
  // warns.
  if (!spec) {
    core::logs::warn_contextf(ctx, "seed: system translation LLM model skipped: no api_key configured");
    return {};
  }
  auto existing = db::get_llm_model_by_code(ctx, h, db::kSystemOrgID, kTranslationModelCode);
  // Two layers: the outer result carries a failed query, the inner optional says whether the code
  // is taken.
  if (!existing) return fail(existing.error());
  if (!*existing) {
    types::LLMModel m = *spec;
    if (auto st = db::create_llm_model(ctx, h, m); !st) return fail(st.error());
    core::logs::info_contextf(ctx, "seed: system translation LLM model created (provider={}, model={})", m.provider,
                              m.model_name);
    return {};
  }
  // An existing system row is left as it is, so a later change of the `llm` section does not reach
  // a translation model that was already seeded.
  if ((*existing)->is_system) {
    core::logs::info_contextf(ctx, "seed: system translation LLM model already exists, skip (provider={}, model={})",
                              (*existing)->provider, (*existing)->model_name);
    return {};
  }
  core::logs::warn_contextf(ctx, "seed: system translation LLM model skipped: code {} occupied by non-system model",
                            platform::go_quote(kTranslationModelCode));
  return {};
}

}  // namespace

// Takes no database handle, which is what lets seed_llm run it on a second thread. It probes the
// endpoint before anyone has looked whether the code is already taken.
std::optional<types::LLMModel> build_system_translation_llm_model_spec(const Context& ctx, const Options& options) {
  if (!options.llm_config) return std::nullopt;
  const config::LLMConfig& c = *options.llm_config;
  // Provider and model have defaults of their own and do not follow the main section; only the
  // base URL and the key are inherited from it.
  std::string provider = "deepseek";
  std::string model = "deepseek-v4-flash";
  std::string base_url = trimmed(c.base_url);
  std::string api_key = trimmed(c.api_key);
  bool is_default = true;
  if (c.translation) {
    const auto& t = *c.translation;
    // Each override counts only if something is left after trimming: " qwen " replaces the
    // provider with "qwen", while " " keeps "deepseek". The fields are independent, so a section
    // may change just the model.
    if (auto v = trimmed(t.provider); !v.empty()) provider = v;
    if (auto v = trimmed(t.model); !v.empty()) model = v;
    if (auto v = trimmed(t.base_url); !v.empty()) base_url = v;
    if (auto v = trimmed(t.api_key); !v.empty()) api_key = v;
    if (t.is_default) is_default = *t.is_default;
  }
  // Checked after the overrides, so a key given only in the translation section is enough.
  if (api_key.empty()) return std::nullopt;

  types::LLMModel m;
  m.org_id = db::kSystemOrgID;
  m.code = std::string(kTranslationModelCode);
  m.name = "内置翻译模型";
  m.description = "用于 Skill 描述和文档翻译的快速系统模型";
  m.provider = provider;
  m.model_name = model;
  m.base_url = llm::normalize_llm_base_url(base_url);
  m.base_url_has_v1 = resolve_llm_has_v1(ctx, options, provider, model, api_key, base_url, m.base_url);
  m.api_key_encrypted = api_key;
  m.api_key_masked = mask_seed_api_key(api_key);
  m.max_tokens = 4096;
  m.temperature = 0.1;
  m.timeout_sec = 60;
  m.status = "active";
  m.purpose = std::string(db::kLLMPurposeTranslation);
  m.is_default = is_default;
  m.is_system = true;
  // The value is raw JSON text, so the inner quotes are part of it.
  m.config["purpose"] = platform::json::RawJson{"\"translation\""};
  return m;
}

Status seed_llm(const Context& ctx, const sql::Db& h, const Options& options) {
  auto n = sql::count<types::LLMModel>(ctx, h);
  if (!n) return fail(n.error());
  // A single model row of whatever code is enough to suppress the default chat model, so one that
  // an operator removed does not return while other models remain.
  if (*n == 0 && options.llm_config && !options.llm_config->api_key.empty()) {
    // The translation model's probe runs beside the chat model's: an unreachable provider costs
    // one probe limit at start, not two.
    auto translation =
        std::async(std::launch::async, [&] { return build_system_translation_llm_model_spec(ctx, options); });
    // Runs on the calling thread, so only this thread uses the database handle while the other one
    // probes.
    Status chat = seed_default_chat_model(ctx, h, options);
    // Collected before the chat status is looked at, so the second thread is done with `ctx` and
    // `options` on both return paths. If the chat model failed, the spec is dropped and no
    // translation row is written.
    auto spec = translation.get();
    if (!chat) return chat;
    return seed_system_translation_llm_model(ctx, h, spec);
  }
  // Reached with models present or without a main key. The translation model is still tried, since
  // its own section may hold a key.
  return seed_system_translation_llm_model(ctx, h, build_system_translation_llm_model_spec(ctx, options));
}

}  // namespace detail
}  // namespace malvoss::cmd::seed
