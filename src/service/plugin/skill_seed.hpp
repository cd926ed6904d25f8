// The built-in Skills shipped with the server: the "server" tree becomes system Skills of origin
// "builtin" with items of the official marketplace, the "worker" tree system Skills of origin
// "builtin_worker" (archived when their folder goes, restored when it returns). Each folder is
// packed into the standard zip, stored once as a content-addressed system artifact and
// published only when its content changed. One Skill's failure never stops the others.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "service/plugin/skill_package.hpp"
#include "types/work.hpp"

namespace malvoss::service::plugin {

// One file of a Skill folder, and the finished archive, may hold at most this much.
inline constexpr std::uint64_t kMaxBuiltinSkillBytes = 64ull * 1024 * 1024;
inline constexpr std::string_view kArchiveFailureCode = "__archive__";

struct BuiltinSkillSyncFailure {
  std::string code;  // the folder name, or "__archive__"
  platform::Error err;
};

struct BuiltinSkillSyncReport {
  std::int64_t scanned = 0;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t unchanged = 0;
  std::int64_t restored = 0;
  std::vector<BuiltinSkillSyncFailure> failures;

  // Counts one sync's outcome: "created", "updated", "restored", anything else unchanged, or its
  // failure under `code`.
  void count(std::string code, const platform::Result<std::string>& op) {
    if (!op) {
      failures.push_back({std::move(code), op.error()});
    } else if (*op == "created") {
      ++created;
    } else if (*op == "updated") {
      ++updated;
    } else if (*op == "restored") {
      ++restored;
    } else {
      ++unchanged;
    }
  }
};

// Each run holds its tree's process-wide lock. An empty `source` is found under the built-in
// skill search path ("server" or "worker"). The run fails as a whole only without a database or
// when the tree cannot be found or listed. `clock` (null: the system clock) stamps publications.
platform::Result<BuiltinSkillSyncReport> sync_builtin_server_skill_marketplace(const platform::Context& ctx,
                                                                              const platform::sql::Db& db,
                                                                              std::string_view source,
                                                                              platform::Clock* clock = nullptr);
platform::Result<BuiltinSkillSyncReport> sync_builtin_worker_skills(const platform::Context& ctx,
                                                                   const platform::sql::Db& db,
                                                                   std::string_view source,
                                                                   platform::Clock* clock = nullptr);

// The folder packed: no links, only regular files of at most 64 MiB, a root SKILL.md; the
// standard zip (at most 64 MiB) prepared for publishing.
platform::Result<PreparedSkillPackage> package_builtin_skill_directory(std::string_view dir);

// The system artifact of `sha256` ("plugins/system/artifacts/<sha256>.zip"): an identical live
// one is reused, an unusable one refused, else the archive is stored and recorded; when another
// writer recorded it first, its record.
platform::Result<types::FileUpload> store_system_skill_artifact(const platform::Context& ctx,
                                                                const platform::sql::Db& db, std::string_view code,
                                                                std::string_view archive, std::string_view sha256);

}  // namespace malvoss::service::plugin
