/*
 * Serves the model registry's operations to an organisation's creator, translating between the
 * API's types and the manager's. Each ContractAdapter operation begins with admit, which turns the
 * context into an organisation id or an error, and passes that id to the manager, so the
 * organisation comes from the caller's identity. Models on their way out go through to_api_model,
 * where the key is masked and the config encoded. Errors from the identity check, the creator
 * check and the manager end the operation and are handed back.
 */
#include "api/auth/identity.hpp"
#include "llm/manager_db.hpp"
#include "llm/model_service.hpp"

namespace malvoss::llm {

using platform::fail;

namespace {

// The request's authenticated caller with an organisation.
Result<types::Caller> caller_of(const Context& ctx) {
  auto id = api::auth::from_context(ctx);
  // The null test comes first because the other two read through the pointer. Organisation 0 means
  // none is set, and a caller whose state is not success is refused even with an organisation and
  // a uin filled in.
  if (!id.caller || id.caller->org_id == 0 || id.caller->state != types::kAuthStateSucc)
    return fail(std::string(kNotAuthenticated));
  return *id.caller;
}

// Runs `convert` on success only, so converters never see a failed result. The list and the
// connectivity test convert by hand, since they do not answer with a single LLMModel.
template <class T, class F>
Result<LLMModel> answer(Result<T> r, F&& convert) {
  if (!r) return fail(r.error());
  return convert(*r);
}

}  // namespace

// Copies field by field: a new ModelConfig member stays out of API answers until it is added here,
// as vision, top_p, the penalties and the two limits are now.
LLMModel to_api_model(const ModelConfig& c) {
  LLMModel m;
  m.id = c.id;
  m.org_id = c.org_id;
  m.code = c.code;
  m.name = c.name;
  m.description = c.description;
  m.provider = c.provider;
  m.model = c.model_name;
  m.base_url = c.base_url;
  m.base_url_has_v1 = c.base_url_has_v1;
  // The stored key must not be copied as it is: "sk-abcdefghijklmnopq" leaves as "sk-***nopq".
  m.api_key = mask_api_key(c.api_key);
  m.max_tokens = c.max_tokens;
  m.temperature = c.temperature;
  m.timeout_sec = c.timeout_sec;
  m.status = c.status;
  m.purpose = c.purpose;
  m.is_default = c.is_default;
  m.is_system = c.is_system;
  // Sorting reaches inside each value: {"y":1,"x":2} is written as {"x":2,"y":1}, whatever order
  // the stored object has.
  platform::json::EncodeOptions sorted;
  sorted.sort_keys = true;
  for (const auto& kv : c.config) {
    auto text = platform::json::encode(kv.value(), sorted);
    // A value that cannot be encoded becomes null, so one bad entry does not cost the caller the
    // whole model.
    m.config.emplace(std::string(kv.key()), platform::json::RawJson{text ? std::move(*text) : std::string("null")});
  }
  m.created_at = c.created_at;
  m.updated_at = c.updated_at;
  return m;
}

// A null checker is accepted and makes admit refuse everyone. The manager is used without a null
// test, so it must be set.
ContractAdapter::ContractAdapter(std::shared_ptr<Manager> manager, std::shared_ptr<OrgCreatorChecker> checker)
    : manager_(std::move(manager)), checker_(std::move(checker)) {}

Result<std::uint64_t> ContractAdapter::admit(const Context& ctx) const {
  auto caller = caller_of(ctx);
  if (!caller) return fail(caller.error());
  // With no checker nobody can be confirmed as creator, so the answer is a refusal.
  if (!checker_) return fail("permission denied");
  auto creator = checker_->is_org_creator(ctx, caller->org_id, caller->uin);
  // A lookup that failed is told apart from one that said no: here the lookup's own error goes
  // back, and below `!*creator` is the plain "no".
  if (!creator) return fail(creator.error());
  if (!*creator) return fail("permission denied");
  return caller->org_id;
}

Result<LLMModel> ContractAdapter::create_llm_model(const Context& ctx, const CreateLLMModelRequest& req) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  // Optional values pass through as received: a max_tokens of 0 arrives as 0, and a missing
  // temperature stays missing.
  CreateRequest r{.name = req.name,
                  .description = req.description,
                  .provider = req.provider,
                  .model = req.model,
                  .base_url = req.base_url,
                  .api_key = req.api_key,
                  .status = req.status,
                  .purpose = req.purpose,
                  .is_default = req.is_default,
                  .config = req.config,
                  .max_tokens = req.max_tokens,
                  .temperature = req.temperature};
  return answer(manager_->create(ctx, *org, r), to_api_model);
}

Status ContractAdapter::delete_llm_model(const Context& ctx, std::uint64_t id) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  return manager_->delete_model(ctx, *org, id);
}

Result<LLMModel> ContractAdapter::get_default_llm_model(const Context& ctx) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  return answer(manager_->get_default(ctx, *org), to_api_model);
}

// Both selectors go to the manager unchecked; this layer does not choose between `id` and `code`.
Result<LLMModel> ContractAdapter::get_llm_model(const Context& ctx, std::uint64_t id, std::string_view code) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  return answer(manager_->get(ctx, *org, id, code), to_api_model);
}

Result<LLMModelList> ContractAdapter::list_llm_models(const Context& ctx, const ListLLMModelsRequest& req) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  ListRequest r{.provider = req.provider,
                .status = req.status,
                .purpose = req.purpose,
                .keyword = req.keyword,
                .offset = req.offset,
                .limit = req.limit};
  auto page = manager_->list(ctx, *org, r);
  if (!page) return fail(page.error());
  // The total is the manager's count, not the number of items here: 2 items may come with a total
  // of 9. Offset and limit are read from the page too, so they show what the manager reports.
  LLMModelList out{.total = page->total, .offset = page->offset, .limit = page->limit};
  out.items.reserve(page->items.size());
  for (const auto& c : page->items) out.items.push_back(to_api_model(c));
  return out;
}

Result<LLMModel> ContractAdapter::set_default_llm_model(const Context& ctx, std::uint64_t id) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  return answer(manager_->set_default(ctx, *org, id), to_api_model);
}

Result<LLMModel> ContractAdapter::set_llm_model_status(const Context& ctx, std::uint64_t id, std::string_view status) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  return answer(manager_->set_status(ctx, *org, id, status), to_api_model);
}

Result<TestLLMModelResponse> ContractAdapter::test_llm_model(const Context& ctx, const TestLLMModelRequest& req) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  TestRequest r{.id = req.id,
                .code = req.code,
                .provider = req.provider,
                .model = req.model,
                .base_url = req.base_url,
                .api_key = req.api_key};
  auto res = manager_->test_connectivity(ctx, *org, r);
  if (!res) return fail(res.error());
  // An upstream that does not answer well can still be a successful call with `success` false; an
  // error from the manager is what fails it. status_code is a fixed 0, so read `success` and
  // `message` for the outcome.
  return TestLLMModelResponse{.success = res->success,
                              .status_code = 0,
                              .message = res->message,
                              .endpoint = res->endpoint,
                              .latency_ms = res->latency_ms,
                              .base_url_has_v1 = res->base_url_has_v1};
}

Result<LLMModel> ContractAdapter::update_llm_model(const Context& ctx, std::uint64_t id,
                                                   const UpdateLLMModelRequest& req) {
  auto org = admit(ctx);
  if (!org) return fail(org.error());
  // Absent and empty must stay distinct here: a description of "" is passed as "", while a missing
  // base_url stays unset. Status is not among these fields; it goes through set_llm_model_status.
  UpdateRequest r{.name = req.name,
                  .description = req.description,
                  .provider = req.provider,
                  .model = req.model,
                  .base_url = req.base_url,
                  .api_key = req.api_key,
                  .purpose = req.purpose,
                  .is_default = req.is_default,
                  .config = req.config,
                  .max_tokens = req.max_tokens,
                  .temperature = req.temperature};
  return answer(manager_->update(ctx, *org, id, r), to_api_model);
}

}  // namespace malvoss::llm
