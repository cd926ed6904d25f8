// The HTTP API's service of an organisation's LLM models (LLMModelService) with its request and
// answer records, and ContractAdapter, which serves it over the registry (Manager): the
// organisation comes from the request's caller, only the organisation's creator is admitted,
// and every key it answers with is masked.
//
// Errors reach the HTTP layer unchanged; their texts are part of this interface (the layer maps
// them to statuses by wording): "user not authenticated or org not set", "permission denied",
// and the registry's refusals (manager_db.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/manager.hpp"
#include "platform/json/json_record.hpp"
#include "types/automation.hpp"

namespace malvoss::llm {

namespace json = platform::json;

inline constexpr std::string_view kNotAuthenticated = "user not authenticated or org not set";

// The plain members cannot tell an absent value from an empty one: a request without a description
// and one with "" both leave description empty. Only max_tokens and temperature, being optional,
// keep that difference.
struct CreateLLMModelRequest {
  std::string name{};
  std::string description{};
  std::string provider{};
  std::string model{};
  std::string base_url{};
  std::string api_key{};
  std::string status{};
  std::string purpose{};
  // A plain bool, so a request that does not mention it reads the same as one that sends false.
  // The update request needs the third state and uses an optional instead.
  bool is_default = false;
  ModelSettings config{};
  // Optional so that a given 0 stays distinct from no value. The same holds for temperature, where
  // 0 is an ordinary setting and cannot double as "not given".
  std::optional<std::int64_t> max_tokens{};
  std::optional<double> temperature{};

  // Pairs each JSON key with a pointer to its member, in a table that generic code can walk.
  // copy_without_texts in recorder.cpp walks CallRecord's table this way, so a member that is
  // missing from such a table is missed by everything built on it.
  static constexpr auto json_record() {
    using T = CreateLLMModelRequest;
    return json::record("CreateLLMModelRequest", json::field("name", &T::name),
                        json::field("description", &T::description), json::field("provider", &T::provider),
                        json::field("model", &T::model), json::field("base_url", &T::base_url),
                        json::field("api_key", &T::api_key), json::field("status", &T::status),
                        json::field("purpose", &T::purpose), json::field("is_default", &T::is_default),
                        json::field("config", &T::config), json::field("max_tokens", &T::max_tokens),
                        json::field("temperature", &T::temperature));
  }
};

// Absent and empty differ where the member is optional.
struct UpdateLLMModelRequest {
  // Unlike most members here, name, provider and model are plain strings. An update that leaves
  // one of them out looks the same as one that sends "", so emptiness cannot serve as a request to
  // clear them.
  std::string name{};
  // No value means the request did not mention the description; a value of "" means it asked for
  // an empty one. Code that reads it must test for presence first, not for emptiness.
  std::optional<std::string> description{};
  std::string provider{};
  std::string model{};
  std::optional<std::string> base_url{};
  std::optional<std::string> api_key{};
  std::optional<std::string> purpose{};
  // Three states: no value, false and true. Reading it with value_or(false) would merge "not
  // mentioned" with an explicit false.
  std::optional<bool> is_default{};
  std::optional<ModelSettings> config{};
  std::optional<std::int64_t> max_tokens{};
  std::optional<double> temperature{};

  static constexpr auto json_record() {
    using T = UpdateLLMModelRequest;
    // The optional members carry omitempty, while name, provider and model do not, because they
    // have no unset state to leave out.
    return json::record("UpdateLLMModelRequest", json::field("name", &T::name),
                        json::field("description", &T::description, json::omitempty),
                        json::field("provider", &T::provider), json::field("model", &T::model),
                        json::field("base_url", &T::base_url, json::omitempty),
                        json::field("api_key", &T::api_key, json::omitempty),
                        json::field("purpose", &T::purpose, json::omitempty),
                        json::field("is_default", &T::is_default, json::omitempty),
                        json::field("config", &T::config, json::omitempty),
                        json::field("max_tokens", &T::max_tokens, json::omitempty),
                        json::field("temperature", &T::temperature, json::omitempty));
  }
};

// The pagination keys sit at the top level; the handler fills them (types::Pagination::fill)
// before the call.
struct ListLLMModelsRequest : types::Pagination {
  // A filter with no value differs from one that holds "", so the type can express "do not filter"
  // apart from "match the empty string". The same goes for the three filters below.
  std::optional<std::string> provider{};
  std::optional<std::string> status{};
  std::optional<std::string> purpose{};
  std::optional<std::string> keyword{};

  static constexpr auto json_record() {
    using T = ListLLMModelsRequest;
    // offset, limit and list_all are inherited, so &T::offset has the type of a pointer to a
    // member of Pagination. The casts turn these into pointers to members of T, which gives all
    // the fields of the record the same class type. A further inherited key needs the same cast.
    return json::record("ListLLMModelsRequest", json::field("provider", &T::provider, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("purpose", &T::purpose, json::omitempty),
                        json::field("keyword", &T::keyword, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset)),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit)),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all)));
  }
};

// Holds the members that ManagerDb::test_connectivity reads from its own TestRequest. There a
// given id wins over code, and either of them makes the saved model supply the base URL and key;
// with neither, the request itself has to describe the model.
struct TestLLMModelRequest {
  std::optional<std::uint64_t> id{};
  std::string code{};
  std::string provider{};
  std::string model{};
  std::string base_url{};
  std::string api_key{};

  static constexpr auto json_record() {
    using T = TestLLMModelRequest;
    return json::record("TestLLMModelRequest", json::field("id", &T::id, json::omitempty),
                        json::field("code", &T::code), json::field("provider", &T::provider),
                        json::field("model", &T::model), json::field("base_url", &T::base_url),
                        json::field("api_key", &T::api_key));
  }
};

// A model as the API shows it: the key masked.
struct LLMModel {
  std::uint64_t id = 0;
  std::uint64_t org_id = 0;
  std::string code{};
  std::string name{};
  std::string description{};
  std::string provider{};
  std::string model{};
  std::string base_url{};
  // Kept apart from base_url because the two are joined only when a call is made:
  // build_llm_endpoint_url takes the normalized base and this flag. A client that shows base_url
  // alone does not show the full address in use.
  bool base_url_has_v1 = false;
  std::string api_key{};
  std::int64_t max_tokens = 0;
  double temperature = 0;
  std::int64_t timeout_sec = 0;
  std::string status{};
  std::string purpose{};
  bool is_default = false;
  bool is_system = false;
  ModelSettings config{};
  platform::TimePoint created_at = platform::kZeroTime;
  platform::TimePoint updated_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = LLMModel;
    // Only config may be left out when empty. The other keys carry no omitempty, so false flags
    // and zero numbers are meant to appear in the answer too.
    return json::record(
        "LLMModel", json::field("id", &T::id), json::field("org_id", &T::org_id), json::field("code", &T::code),
        json::field("name", &T::name), json::field("description", &T::description),
        json::field("provider", &T::provider), json::field("model", &T::model), json::field("base_url", &T::base_url),
        json::field("base_url_has_v1", &T::base_url_has_v1), json::field("api_key", &T::api_key),
        json::field("max_tokens", &T::max_tokens), json::field("temperature", &T::temperature),
        json::field("timeout_sec", &T::timeout_sec), json::field("status", &T::status),
        json::field("purpose", &T::purpose), json::field("is_default", &T::is_default),
        json::field("is_system", &T::is_system), json::field("config", &T::config, json::omitempty),
        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
  }
};

// total is carried beside items because the list is paged: items holds one page, so its size is no
// measure of how many models there are.
struct LLMModelList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<LLMModel> items{};

  static constexpr auto json_record() {
    using T = LLMModelList;
    return json::record("LLMModelList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

// In the registry's test, a provider call that fails is still an answer: success is false and
// message says why. An error Result is kept for tests that could not be started, such as one
// without a key, so callers have to look at both.
struct TestLLMModelResponse {
  bool success = false;
  int status_code = 0;  // always 0
  std::string message{};
  // The registry reports the address that answered. When both forms of the address fail, it
  // reports the first one tried, which is also the one that message speaks of.
  std::string endpoint{};
  // In the registry's test this spans both attempts when a second one is made, so it can exceed
  // the time of the call that succeeded.
  std::int64_t latency_ms = 0;
  bool base_url_has_v1 = false;

  static constexpr auto json_record() {
    using T = TestLLMModelResponse;
    return json::record("TestLLMModelResponse", json::field("success", &T::success),
                        json::field("status_code", &T::status_code), json::field("message", &T::message),
                        json::field("endpoint", &T::endpoint), json::field("latency_ms", &T::latency_ms),
                        json::field("base_url_has_v1", &T::base_url_has_v1));
  }
};

// No method takes an organisation or a user. An implementation has to derive both from ctx, so a
// handler must pass the request's own context and not a fresh one.
class LLMModelService {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~LLMModelService() = default;
  virtual Result<LLMModel> create_llm_model(const Context& ctx, const CreateLLMModelRequest& req) = 0;
  virtual Status delete_llm_model(const Context& ctx, std::uint64_t id) = 0;
  virtual Result<LLMModel> get_default_llm_model(const Context& ctx) = 0;
  virtual Result<LLMModel> get_llm_model(const Context& ctx, std::uint64_t id, std::string_view code) = 0;
  virtual Result<LLMModelList> list_llm_models(const Context& ctx, const ListLLMModelsRequest& req) = 0;
  virtual Result<LLMModel> set_default_llm_model(const Context& ctx, std::uint64_t id) = 0;
  virtual Result<LLMModel> set_llm_model_status(const Context& ctx, std::uint64_t id, std::string_view status) = 0;
  virtual Result<TestLLMModelResponse> test_llm_model(const Context& ctx, const TestLLMModelRequest& req) = 0;
  virtual Result<LLMModel> update_llm_model(const Context& ctx, std::uint64_t id, const UpdateLLMModelRequest& req) = 0;
};

// Whether user `uin` created organisation `org_id` (false for 0 or a missing organisation). The
// account directory implements it; the server wires it in.
class OrgCreatorChecker {
 public:
  virtual ~OrgCreatorChecker() = default;
  // There are three outcomes: true, false, and an error when the question could not be answered.
  // Testing the Result itself only tells whether there is an answer, so the bool inside must be
  // read as well before anyone is admitted.
  virtual Result<bool> is_org_creator(const Context& ctx, std::uint64_t org_id, std::uint64_t uin) = 0;
};

// Has no data of its own beyond the two shared pointers, so nothing about a caller is kept from
// one call to the next; admit takes the context anew and yields the organisation to work on.
class ContractAdapter final : public LLMModelService {
 public:
  // `checker` null: every operation is refused with "permission denied".
  ContractAdapter(std::shared_ptr<Manager> manager, std::shared_ptr<OrgCreatorChecker> checker);

  Result<LLMModel> create_llm_model(const Context& ctx, const CreateLLMModelRequest& req) override;
  Status delete_llm_model(const Context& ctx, std::uint64_t id) override;
  Result<LLMModel> get_default_llm_model(const Context& ctx) override;
  Result<LLMModel> get_llm_model(const Context& ctx, std::uint64_t id, std::string_view code) override;
  Result<LLMModelList> list_llm_models(const Context& ctx, const ListLLMModelsRequest& req) override;
  Result<LLMModel> set_default_llm_model(const Context& ctx, std::uint64_t id) override;
  Result<LLMModel> set_llm_model_status(const Context& ctx, std::uint64_t id, std::string_view status) override;
  Result<TestLLMModelResponse> test_llm_model(const Context& ctx, const TestLLMModelRequest& req) override;
  Result<LLMModel> update_llm_model(const Context& ctx, std::uint64_t id, const UpdateLLMModelRequest& req) override;

 private:
  // The caller's organisation, once the caller is known to have created it.
  Result<std::uint64_t> admit(const Context& ctx) const;

  // Shared ownership keeps the registry alive for as long as the adapter exists, whatever the
  // order in which the server drops its parts.
  std::shared_ptr<Manager> manager_;
  // May be null, so it must be tested before it is called.
  std::shared_ptr<OrgCreatorChecker> checker_;
};

// The API's form of a registry model.
LLMModel to_api_model(const ModelConfig& cfg);

}  // namespace malvoss::llm
