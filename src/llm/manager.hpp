// The model registry as the rest of the system sees it: an organisation's LLM models and the
// rules over them (Manager), with the records its operations take and give. ManagerDb
// (manager_db.hpp) implements it over the database; tests use fakes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llm {

// Free settings of a model, stored as given ("vision", "top_p", "limit", ...).
using ModelSettings = std::map<std::string, platform::json::RawJson>;

struct CreateRequest {
  std::string name{};         // required, stored trimmed
  std::string description{};
  std::string provider{};     // "openai" when empty
  std::string model{};        // required (not trimmed)
  std::string base_url{};     // as typed; normalised before it is stored
  std::string api_key{};      // required; stored as received, never logged
  std::string status{};       // stored unchanged; "active" when empty
  std::string purpose{};      // required (not trimmed)
  bool is_default = false;
  ModelSettings config{};
  std::optional<std::int64_t> max_tokens{};  // used when above 0
  std::optional<double> temperature{};
};

// An absent optional or an empty text leaves the stored value as it is.
struct UpdateRequest {
  std::string name{};
  std::optional<std::string> description{};
  std::string provider{};
  std::string model{};
  std::optional<std::string> base_url{};
  std::optional<std::string> api_key{};
  std::optional<std::string> purpose{};
  std::optional<bool> is_default{};
  std::optional<ModelSettings> config{};  // replaces the whole config
  std::optional<std::int64_t> max_tokens{};
  std::optional<double> temperature{};
};

// Absent or empty filters filter nothing.
struct ListRequest {
  std::optional<std::string> provider{};
  std::optional<std::string> status{};
  std::optional<std::string> purpose{};
  std::optional<std::string> keyword{};  // in name, code, model or description
  std::int64_t offset = 0;
  std::int64_t limit = 0;  // 0 or less: 150
};

struct ListModelResult {
  std::int64_t total = 0;  // matching rows before paging
  std::int64_t offset = 0;  // as asked
  std::int64_t limit = 0;   // as asked
  std::vector<ModelConfig> items{};
};

// A stored model (by id, else by code) or, with neither, an unsaved configuration.
struct TestRequest {
  std::optional<std::uint64_t> id{};
  std::string code{};
  std::string provider{};  // over a stored model's when not blank
  std::string model{};     // over a stored model's when not blank
  std::string base_url{};  // unsaved configurations only
  std::string api_key{};   // unsaved configurations only
};

struct TestResult {
  bool success = false;
  std::string message{};   // the reply, "model call succeeded" for a blank one, or the error
  std::string endpoint{};  // of the attempt reported
  std::int64_t latency_ms = 0;  // both attempts
  bool base_url_has_v1 = false;  // whether that endpoint carries "/v1"
};

// Which form of an OpenAI-compatible endpoint answered; at most one is true.
struct ProbeResult {
  bool v1_success = false;
  bool no_v1_success = false;
};

// Every operation works on the rows of organisation `org_id` alone; refusals are errors with
// fixed texts (manager_db.hpp), which the HTTP API classifies by their wording.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<ModelConfig> create(const Context& ctx, std::uint64_t org_id, const CreateRequest& req) = 0;
  virtual Status delete_model(const Context& ctx, std::uint64_t org_id, std::uint64_t id) = 0;
  // By id when it is not 0, else by code.
  virtual Result<ModelConfig> get(const Context& ctx, std::uint64_t org_id, std::uint64_t model_id,
                                  std::string_view code) = 0;
  virtual Result<ModelConfig> get_by_model_code(const Context& ctx, std::uint64_t org_id, std::string_view code) = 0;
  virtual Result<ModelConfig> get_by_model_id(const Context& ctx, std::uint64_t org_id, std::uint64_t model_id) = 0;
  // An active model whose upstream model name is `model_name`.
  virtual Result<ModelConfig> get_by_model_name(const Context& ctx, std::uint64_t org_id,
                                                std::string_view model_name) = 0;
  // The default conversation model.
  virtual Result<ModelConfig> get_default(const Context& ctx, std::uint64_t org_id) = 0;
  virtual Result<ListModelResult> list(const Context& ctx, std::uint64_t org_id, const ListRequest& req) = 0;
  virtual Result<ModelConfig> set_default(const Context& ctx, std::uint64_t org_id, std::uint64_t id) = 0;
  virtual Result<ModelConfig> set_status(const Context& ctx, std::uint64_t org_id, std::uint64_t id,
                                         std::string_view status) = 0;
  // A failed upstream call is a result with success false, never an error.
  virtual Result<TestResult> test_connectivity(const Context& ctx, std::uint64_t org_id, const TestRequest& req) = 0;
  virtual Result<ModelConfig> update(const Context& ctx, std::uint64_t org_id, std::uint64_t id,
                                     const UpdateRequest& req) = 0;
};

}  // namespace malvoss::llm
