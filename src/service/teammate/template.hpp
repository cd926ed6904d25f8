// AI teammate templates: the server-wide catalogue of ready-made personas, the seven built-in
// ones written at every start with their avatars, and the template service of the HTTP API.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::teammate {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::TimePoint;
namespace json = platform::json;

inline const platform::Error ErrTemplateDatabaseRequired = platform::Error::make("database is required");
inline const platform::Error ErrTemplateIDOrCodeRequired = platform::Error::make("id or code is required");
inline const platform::Error ErrTemplateNotFound = platform::Error::make("ai teammate template not found");

// Replaces the built-in avatar images with the files of this folder.
inline constexpr std::string_view kTemplateAvatarDirEnv = "MALVOSS_AI_TEAMMATE_TEMPLATE_AVATAR_DIR";
// Where the built-in images live in the program's own file set.
inline constexpr std::string_view kTemplateAvatarAssetDir = "assets/ai-teammate-template-avatar";

// ---- Contract records ----

struct AITeammateTemplate {
  std::uint64_t id = 0;
  std::string code{};
  std::string name{};
  std::string description{};
  std::string avatar{};
  std::string provider{};
  std::string system_prompt{};
  std::vector<std::string> expertise{};
  std::string category{};
  std::vector<std::string> tags{};
  std::int64_t sort_order = 0;
  std::int64_t use_count = 0;
  std::int64_t recommend_count = 0;
  std::string status{};
  bool is_system = false;
  TimePoint created_at{};
  TimePoint updated_at{};

  static constexpr auto json_record() {
    using T = AITeammateTemplate;
    return json::record("AITeammateTemplate", json::field("id", &T::id), json::field("code", &T::code),
                        json::field("name", &T::name), json::field("description", &T::description),
                        json::field("avatar", &T::avatar), json::field("provider", &T::provider),
                        json::field("system_prompt", &T::system_prompt), json::field("expertise", &T::expertise),
                        json::field("category", &T::category), json::field("tags", &T::tags),
                        json::field("sort_order", &T::sort_order), json::field("use_count", &T::use_count),
                        json::field("recommend_count", &T::recommend_count), json::field("status", &T::status),
                        json::field("is_system", &T::is_system), json::field("created_at", &T::created_at),
                        json::field("updated_at", &T::updated_at));
  }
};

struct ListAITeammateTemplateRequest : types::Pagination {
  std::optional<std::string> keyword{};
  std::optional<std::string> category{};
  std::optional<std::string> status{};

  static constexpr auto json_record() {
    using T = ListAITeammateTemplateRequest;
    return json::record("ListAITeammateTemplateRequest", json::field("keyword", &T::keyword, json::omitempty),
                        json::field("category", &T::category, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

struct AITeammateTemplateList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<AITeammateTemplate> items{};

  static constexpr auto json_record() {
    using T = AITeammateTemplateList;
    return json::record("AITeammateTemplateList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

struct GetAITeammateTemplateRequest {
  std::optional<std::uint64_t> id{};
  std::optional<std::string> code{};

  static constexpr auto json_record() {
    using T = GetAITeammateTemplateRequest;
    return json::record("GetAITeammateTemplateRequest", json::field("id", &T::id, json::omitempty),
                        json::field("code", &T::code, json::omitempty));
  }
};

struct IncrementAITeammateTemplateCountRequest {
  std::optional<std::uint64_t> id{};
  std::optional<std::string> code{};

  static constexpr auto json_record() {
    using T = IncrementAITeammateTemplateCountRequest;
    return json::record("IncrementAITeammateTemplateCountRequest", json::field("id", &T::id, json::omitempty),
                        json::field("code", &T::code, json::omitempty));
  }
};

// ---- The service ----

// None of the methods looks at the caller: the HTTP layer's guards decide who reaches them.
class AITeammateTemplateService {
 public:
  virtual ~AITeammateTemplateService() = default;
  virtual Result<AITeammateTemplate> get_ai_teammate_template(const Context& ctx,
                                                              const GetAITeammateTemplateRequest& req) const = 0;
  // The view read before the increase, with the count one higher.
  virtual Result<AITeammateTemplate> increment_ai_teammate_template_recommend_count(
      const Context& ctx, const IncrementAITeammateTemplateCountRequest& req) const = 0;
  virtual Result<AITeammateTemplate> increment_ai_teammate_template_use_count(
      const Context& ctx, const IncrementAITeammateTemplateCountRequest& req) const = 0;
  // Normalises the request's paging in place (see types::Pagination::fill).
  virtual Result<AITeammateTemplateList> list_ai_teammate_templates(const Context& ctx,
                                                                    ListAITeammateTemplateRequest& req) const = 0;
};

std::shared_ptr<const AITeammateTemplateService> new_ai_teammate_template_service(platform::sql::Db db);

AITeammateTemplate template_view(const types::AITeammateTemplate& t);

// ---- Seeding ----

// The seven built-in templates in catalogue order, with zero counts and no avatar.
std::vector<types::AITeammateTemplate> default_ai_teammate_templates();

// Writes the built-in templates (an upsert by code per template, in order) with their avatars
// stored through the file store. `avatar_dir` blank: the environment variable, else the images
// built into the program. Keeps each stored template's id, creation time, counts and a healthy
// avatar; uploads an avatar again when its file record or object is gone; never touches an
// avatar that is not a "file_" reference. A missing image is only logged. The first failure
// ends the run.
Status seed_ai_teammate_templates(const Context& ctx, const platform::sql::Db& db, std::string_view avatar_dir);

}  // namespace malvoss::service::teammate
