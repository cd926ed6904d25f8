// The project activity feed (tovrin_project_activity): appended rows, never changed or deleted.
//
// Activities name their project by its public id and belong to no organisation column, so the
// feed read takes `Unscoped`: the caller must have tied the project ids to its organisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/db/scope.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "platform/time/time.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

struct ProjectActivityListOptions {
  std::string project_id{};  // one project; when set, project_ids is not read
  // Absent: no project condition; present and empty: an empty result.
  std::optional<std::vector<std::string>> project_ids{};
  std::vector<std::string> operator_ids{};  // empty: every operator
  // Keyset position: rows strictly before (before_time, before_id); used only with both set.
  std::optional<platform::TimePoint> before_time{};
  std::uint64_t before_id = 0;
  std::int64_t limit = 0;  // 0 or less: 20; at most 100
};

// created_at is now when unset; a repeated request id fails with the unique violation.
platform::Status create_project_activity(const platform::Context& ctx, const platform::sql::Db& db,
                                         types::ProjectActivity& activity);

// One page of the feed, newest first (created_at, then id, descending).
platform::Result<std::vector<types::ProjectActivity>> list_project_activities(const platform::Context& ctx,
                                                                              const platform::sql::Db& db, Unscoped,
                                                                              const ProjectActivityListOptions& opts);

}  // namespace malvoss::infra::db
