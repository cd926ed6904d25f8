// Every Skill package that enters the catalogue (except marketplace copies) becomes a numbered
// revision of a Skill plugin through `publish_skill_revision_with_scope`, in one transaction.
// Also the revision content snapshot "skill-content/v1" and the SHA-256 text rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::plugin {

inline constexpr std::string_view kSkillContentSchema = "skill-content/v1";
inline constexpr std::string_view kSkillEntrypoint = "SKILL.md";

// The content snapshot of one package.
struct SkillRevisionContentDraft {
  std::string artifact_sha256;  // 64 lower-case hex characters
  std::string entrypoint_content;
  types::PluginRevisionFileList file_index;
};

struct SkillPublishRequest {
  std::string owner_scope;  // "organization" (empty) or "system"
  std::uint64_t org_id = 0;
  std::uint64_t actor_id = 0;
  std::string origin;      // empty: "builtin" for the system scope, "org" otherwise
  std::string actor_type;  // empty: "system" for the system scope, "user" otherwise
  std::string code;
  std::string name;
  std::string description;
  std::string definition;  // skill/v1 JSON
  const SkillRevisionContentDraft* content = nullptr;  // required
};

struct SkillPublishResult {
  types::Plugin plugin;
  types::PluginRevision revision;
  std::string operation;  // "created", "updated", "unchanged"
};

// Publishes in one transaction on `db` (a savepoint when `db` is a transaction). Checks come
// first and write nothing; a member who is neither owner nor admin of an existing organisation
// Skill is refused with ErrPluginForbidden. A package equal to the current revision's is
// "unchanged" (the refreshed row still commits) unless the row was restored.
platform::Result<SkillPublishResult> publish_skill_revision_with_scope(const platform::Context& ctx,
                                                                      const platform::sql::Db& db,
                                                                      const SkillPublishRequest& req,
                                                                      platform::Clock& clock);

// Both definitions name a skill artifact and their SHA-256 values normalise to the same text.
bool same_skill_artifact(const types::PluginRevision* revision, std::string_view definition);

// The snapshot of a package: validated, every file listed by cleaned path (sorted by bytes), the
// root SKILL.md as the entrypoint.
platform::Result<SkillRevisionContentDraft> build_skill_revision_content(std::string_view archive,
                                                                         std::string_view sha256);

// Trimmed and lower-cased; exactly 64 characters of 0-9a-f.
platform::Result<std::string> normalized_plugin_sha256(std::string_view value);

}  // namespace malvoss::service::plugin
