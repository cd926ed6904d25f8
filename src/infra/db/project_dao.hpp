// Projects (tovrin_project) and the membership questions answered through their permission
// resources and role bindings.
//
// Functions that reach a project by its own id take `Unscoped`: they add no organisation
// condition, so the caller must have tied the id to its own organisation. update_project writes
// the record by its id alone (the record carries its org_id).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "infra/db/page.hpp"
#include "infra/db/scope.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

platform::Status create_project(const platform::Context& ctx, const platform::sql::Db& db, types::Project& project);
platform::Result<std::optional<types::Project>> get_project_by_public_id(const platform::Context& ctx,
                                                                         const platform::sql::Db& db,
                                                                         std::uint64_t org_id,
                                                                         std::string_view public_id);
platform::Result<std::optional<types::Project>> get_project_by_id(const platform::Context& ctx,
                                                                  const platform::sql::Db& db, Unscoped,
                                                                  std::uint64_t id);
// Whole-record save: every column of the live row with the record's id; id 0 inserts; a project
// deleted meanwhile fails with ErrRecordDeleted rather than coming back.
platform::Status update_project(const platform::Context& ctx, const platform::sql::Db& db, types::Project& project);
// Sets updated_at to exactly `at` on the live row; no live row is not an error.
platform::Status touch_project_updated_at(const platform::Context& ctx, const platform::sql::Db& db, Unscoped,
                                          std::uint64_t id, platform::TimePoint at);
// Soft delete; no live row is not an error.
platform::Status delete_project(const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t id);
// No ids reads nothing. No order.
platform::Result<std::vector<types::Project>> get_projects_by_ids(const platform::Context& ctx,
                                                                  const platform::sql::Db& db, Unscoped,
                                                                  std::span<const std::uint64_t> ids);

// Live projects of the organisation, within the query's project ids when it has any, by its
// filters: "name" (IN all values with exact match, else LIKE the first), "status", "public_id"
// (IN all values); other fields are logged as warnings and ignored. Default order
// "updated_at DESC, created_at DESC"; at most the limit, or 150.
platform::Result<Page<types::Project>> list_projects(const platform::Context& ctx, const platform::sql::Db& db,
                                                     std::uint64_t org_id, const types::PageQuery& q);

// Whether the member holds any live binding on the project's live resource.
platform::Result<bool> is_project_user_member(const platform::Context& ctx, const platform::sql::Db& db,
                                              std::uint64_t org_id, std::uint64_t uin, std::uint64_t project_id);
// The ids of the projects on whose live resources the member holds live bindings, in no order;
// whether each project row is still live is not examined.
platform::Result<std::vector<std::uint64_t>> list_project_ids_by_user(const platform::Context& ctx,
                                                                      const platform::sql::Db& db,
                                                                      std::uint64_t org_id, std::uint64_t uin);
platform::Result<bool> is_project_assistant_bound(const platform::Context& ctx, const platform::sql::Db& db,
                                                  std::uint64_t org_id, std::uint64_t project_id,
                                                  std::uint64_t assistant_id);
// The AI teammate working for the project: the organisation's default assistant when it is bound
// to the project, else the most recently bound assistant; 0 when none (or no project resource).
platform::Result<std::uint64_t> resolve_bound_project_assistant_id(const platform::Context& ctx,
                                                                   const platform::sql::Db& db, std::uint64_t org_id,
                                                                   std::uint64_t project_id);
// The project's live session of type "project", lowest id first.
platform::Result<std::optional<types::Session>> get_project_session(const platform::Context& ctx,
                                                                    const platform::sql::Db& db, Unscoped,
                                                                    std::uint64_t project_id);

}  // namespace malvoss::infra::db
