// Tasks (tovrin_task): the units of work inside a project.
//
// Every function takes the request Context and a handle (the database or a transaction on it),
// begins no transaction of its own and returns the database's errors unchanged. Reads, counts
// and updates see live rows only; deletes are soft. A lookup that finds nothing returns nullopt.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "infra/db/page.hpp"
#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

platform::Status create_task(const platform::Context& ctx, const platform::sql::Db& db, types::Task& task);
platform::Result<std::optional<types::Task>> get_task_by_public_id(const platform::Context& ctx,
                                                                   const platform::sql::Db& db, std::uint64_t org_id,
                                                                   std::string_view public_id);
platform::Result<std::optional<types::Task>> get_task_by_id(const platform::Context& ctx, const platform::sql::Db& db,
                                                            std::uint64_t org_id, std::uint64_t id);
// Whole-record save of the live row (ErrRecordDeleted when the task was deleted); id 0 inserts.
platform::Status update_task(const platform::Context& ctx, const platform::sql::Db& db, types::Task& task);
// By id alone: the caller has tied the id to its organisation.
platform::Status delete_task(const platform::Context& ctx, const platform::sql::Db& db, Unscoped, std::uint64_t id);
// Every live task of the project, in one statement; deleted tasks keep their deletion time.
platform::Status delete_tasks_by_project_id(const platform::Context& ctx, const platform::sql::Db& db,
                                            std::uint64_t org_id, std::uint64_t project_id);
// Tasks of live projects of organisation `org_id`, within query.project_ids when given.
// Filters: "title" (exact: any of the values; else contains the first), "status", "task_type",
// "project_id", "assignee_id" (any of the values; none matches nothing), "keyword" (title or
// description contains the first value); others are warned about and skipped. A "title" or
// "keyword" filter without values adds nothing. Order: the query's entries (declared columns
// only), else "created_at DESC"; at most the limit, or 150 with list_all or no limit.
platform::Result<Page<types::Task>> list_tasks(const platform::Context& ctx, const platform::sql::Db& db,
                                               std::uint64_t org_id, const types::PageQuery& query);
// Live tasks per project; projects without one are absent. No statement for no ids.
platform::Result<std::map<std::uint64_t, std::int64_t>> count_tasks_by_project_ids(
    const platform::Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
    std::span<const std::uint64_t> project_ids);
// Newest first, no limit.
platform::Result<std::vector<types::Task>> list_tasks_by_project_id(const platform::Context& ctx,
                                                                    const platform::sql::Db& db, std::uint64_t org_id,
                                                                    std::uint64_t project_id);

}  // namespace malvoss::infra::db
