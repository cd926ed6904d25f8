// The connectivity probe and the user-facing model test: real chat calls, one per attempt,
// through a chat model and a tool-less flow over it.
#include <chrono>

#include "chatflow/flow.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "llm/manager_db.hpp"
#include "platform/text/text.hpp"

namespace malvoss::llm {

namespace db = infra::db;
namespace cf = chatflow;
using platform::fail;

namespace {

// The probe looks only at whether a reply comes back and ignores its text, so these two wordings
// do not affect its result. The reply to the test's prompts below is shown to the user.
constexpr std::string_view kProbeInstruction = "connectivity test";
constexpr std::string_view kProbeInput = "ok";
constexpr std::string_view kTestInstruction = "You are testing Tovrin LLM connectivity. Reply with only: ok";
constexpr std::string_view kTestInput = "Reply with only: ok";
constexpr std::string_view kBlankReply = "model call succeeded";

// One chat call at `endpoint`: the reply's message, or why there is none.
Result<cf::Message> chat_once(const Context& ctx, const platform::http::Client& client, platform::Clock* clock,
                              std::string_view provider, std::string_view api_key, std::string_view model_name,
                              std::string endpoint, std::string_view instruction, std::string_view input) {
  // Model and flow are built anew for each attempt, so a second attempt differs from the first
  // only in its endpoint.
  cf::ChatModelConfig mc;
  mc.provider = std::string(provider);
  mc.api_key = std::string(api_key);
  mc.model = std::string(model_name);
  mc.base_url = std::move(endpoint);
  auto model = cf::new_chat_model(ctx, &mc, client);
  if (!model) return fail(model.error());
  cf::FlowConfig fc;
  fc.model = *model;
  fc.system_prompt = std::string(instruction);
  fc.clock = clock;
  auto flow = cf::Flow::create(ctx, &fc);
  if (!flow) return fail(flow.error());
  auto out = flow->generate_with_usage(ctx, input);
  if (!out) return fail(out.error());
  // The second half of the pair, the usage, is dropped.
  return std::move(out->first);
}

}  // namespace

// Tries the preferred form first and the other one only if that fails, so at most one flag is set,
// and both stay false when neither form answers. Any failure leads to the second attempt, a
// rejected key included, and the errors themselves are not reported.
ProbeResult probe_connectivity(const Context& ctx, const platform::http::Client& client, std::string_view provider,
                               std::string_view model_name, std::string_view api_key, std::string_view base_url,
                               bool prefer_v1, platform::Clock* clock) {
  ProbeResult out;
  const std::string b = normalize_llm_base_url(base_url);
  const bool order[2] = {prefer_v1, !prefer_v1};
  for (bool with_v1 : order) {
    auto reply = chat_once(ctx, client, clock, provider, api_key, model_name, build_llm_endpoint_url(b, with_v1),
                           kProbeInstruction, kProbeInput);
    if (!reply) continue;
    (with_v1 ? out.v1_success : out.no_v1_success) = true;
    break;
  }
  return out;
}

// Compares whole names after trimming and lowering case, so " Qwen " matches. An empty name does
// not, which is why test_connectivity fills in its default before asking.
bool supports_v1_prefix_switch(std::string_view provider) {
  const std::string p = platform::to_lower(platform::trim_space(provider));
  for (std::string_view s : {"ark", "qwen", "custom", "gemini", "openai", "deepseek", "openrouter"})
    if (p == s) return true;
  return false;
}

bool is_endpoint_path_error(const Error& err) {
  if (cf::is_upstream_not_json(err)) return true;
  // These are matched by wording, so rewording them in the chat client would silently end the
  // second attempt. "status 404: not found" matches, "status 401: bad key" does not.
  const auto& text = err.message();
  return text.find("invalid character '<'") != std::string::npos || text.find("404") != std::string::npos;
}

std::string connectivity_error_message(const Error& err) {
  // Finds the page error beneath any wrapping, so the user reads it without prefixes such as "run
  // flow".
  if (const auto* page = err.as<cf::UpstreamNotJSONError>()) return page->message();
  return err.message();
}

Result<TestResult> ManagerDb::test_connectivity(const Context& ctx, std::uint64_t org_id, const TestRequest& req) {
  const std::string req_base(platform::trim_space(req.base_url));
  const std::string req_key(platform::trim_space(req.api_key));
  const std::string req_provider(platform::trim_space(req.provider));
  const std::string req_model(platform::trim_space(req.model));

  std::string base, key, provider, model_name;
  bool has_v1 = false;
  std::optional<types::LLMModel> stored;
  // Presence decides, not value, and an id wins over a code.
  if (req.id) {
    // This lookup spans organisations, so the owner is compared before the row is used. Another
    // organisation's id gives "permission denied", whereas its code, looked up within org_id,
    // gives "llm model not found".
    auto row = db::get_llm_model_by_id(ctx, db_, db::unscoped, *req.id);
    if (!row) return fail(row.error());
    if (*row && (*row)->org_id != org_id) return fail("permission denied");
    stored = std::move(*row);
    if (!stored) return fail("llm model not found");
  } else if (!req.code.empty()) {
    auto row = db::get_llm_model_by_code(ctx, db_, org_id, req.code);
    if (!row) return fail(row.error());
    stored = std::move(*row);
    if (!stored) return fail("llm model not found");
  }
  if (stored) {
    provider = req_provider.empty() ? stored->provider : req_provider;
    model_name = req_model.empty() ? stored->model_name : req_model;
    // A saved model's key goes only to its saved base URL: the request may replace provider and
    // model, but its base_url and api_key are ignored here.
    base = stored->base_url;
    has_v1 = stored->base_url_has_v1;
    key = stored->api_key_encrypted;
  } else {
    base = req_base;
    key = req_key;
    provider = req_provider;
    model_name = req_model;
  }

  const std::string b = normalize_llm_base_url(base);
  // Checked after normalizing, because a base of "/" is not blank but normalizes to nothing.
  if (platform::trim_space(b).empty()) return fail("base_url is required");
  if (platform::trim_space(key).empty()) return fail("api_key is required");
  if (platform::trim_space(model_name).empty()) return fail("model is required");

  std::string endpoint = build_llm_endpoint_url(b, has_v1);
  const auto started = clock_->now();
  if (provider.empty()) provider = "openai";
  auto reply = chat_once(ctx, client_, clock_, provider, key, model_name, endpoint, kTestInstruction, kTestInput);
  // Only an error that hints at a wrong path is worth another call; a bad key would fail in either
  // form.
  if (!reply && supports_v1_prefix_switch(provider) && is_endpoint_path_error(reply.error())) {
    std::string other = build_llm_endpoint_url(b, !has_v1);
    auto second = chat_once(ctx, client_, clock_, provider, key, model_name, other, kTestInstruction, kTestInput);
    // If the second attempt fails too, its error is dropped, and reply, endpoint and has_v1 still
    // describe the first.
    if (second) {
      reply = std::move(second);
      endpoint = std::move(other);
      has_v1 = !has_v1;
    }
  }
  TestResult out;
  out.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count();
  out.endpoint = std::move(endpoint);
  out.base_url_has_v1 = has_v1;
  if (!reply) {
    out.message = connectivity_error_message(reply.error());
    return out;
  }
  out.success = true;
  out.message = std::string(platform::trim_space(reply->content));
  if (out.message.empty()) out.message = kBlankReply;
  return out;
}

}  // namespace malvoss::llm
