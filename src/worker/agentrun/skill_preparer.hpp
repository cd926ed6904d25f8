// Each run's skill view: a directory of symbolic links, one per skill code, into the worker
// skill repository (".tovrin/skills" under the workspace root). Missing or outdated skills of
// the run's plugin snapshots and the skills invoked in its messages are resolved by the API
// server, downloaded, checked, unpacked, swapped into place, recorded in the install manifest
// and committed as the repository's baseline. Only a missing request fails a preparation;
// every other problem is a warning and the run goes on without that skill.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/prepared_run.hpp"

namespace malvoss::worker::agentrun {

// Commits installed skills as the repository's baseline and resets one skill to it. The worker
// skill repository also offers the optional interfaces below; they are looked for at each call.
class SkillBaselineCommitter {
 public:
  virtual ~SkillBaselineCommitter() = default;
  virtual platform::Status commit_installed(const platform::Context& ctx, const std::vector<std::string>& codes) = 0;
  virtual platform::Status restore(const platform::Context& ctx, std::string_view code) = 0;
};

// The same, for a caller that holds the root's repository lock (which is not re-entrant).
class LockedSkillBaselineCommitter {
 public:
  virtual ~LockedSkillBaselineCommitter() = default;
  virtual platform::Status commit_installed_locked(const platform::Context& ctx,
                                                   const std::vector<std::string>& codes) = 0;
  virtual platform::Status restore_locked(const platform::Context& ctx, std::string_view code) = 0;
};

// Moves the real skill directories of a view into the repository (takes the lock itself).
class TaskSkillDirectoryImporter {
 public:
  virtual ~TaskSkillDirectoryImporter() = default;
  virtual void import_task_skill_dirs(const platform::Context& ctx, std::string_view view) = 0;
};

// Resets the whole repository, except ".system", to its last commit (takes the lock itself).
class TaskSkillRepositoryResetter {
 public:
  virtual ~TaskSkillRepositoryResetter() = default;
  virtual platform::Status restore_all(const platform::Context& ctx) = 0;
};

struct SkillPreparation {
  std::string view_dir;             // empty: the run has no skill view
  std::function<void()> cleanup;    // never empty; call once when the run is released
};

class SkillPreparer {
 public:
  virtual ~SkillPreparer() = default;
  // Fails only without a request ("run request is required"). Applies the request's
  // disabled-plugin policy in place.
  virtual platform::Result<SkillPreparation> prepare_skills(const platform::Context& ctx, domain::RunRequest* req,
                                                            const WorkspacePreparation& ws) = 0;
};

// Where the skills root lies: ".tovrin/skills" under the workspace root.
using SkillsRootResolver = std::function<platform::Result<std::string>()>;

struct PluginSkillPreparerOptions {
  std::string server_addr;  // with or without scheme; trimmed
  std::string auth_token;   // trimmed; empty: no Authorization header
  std::shared_ptr<SkillBaselineCommitter> baseline_committer;  // may be null
  SkillsRootResolver skills_root;  // null: the workspace root's
};

std::shared_ptr<SkillPreparer> new_plugin_skill_preparer(PluginSkillPreparerOptions options);

// The sorted, distinct organisation skill names carried by connectors (sync policy
// "local_only"); failing snapshots and names are skipped.
std::vector<std::string> connector_skill_codes(const std::vector<domain::PluginSnapshot>& snapshots);

// Links the view entry `entry` to `skill_dir`, replacing a link there but never a real file or
// folder. Best effort: problems are warnings.
void replace_run_skill_link(const platform::Context& ctx, const std::string& skill_dir, const std::string& entry);

// Trimmed; not empty, ".", "..", absolute, nor holding "/" or "\": "invalid path identifier %q".
platform::Result<std::string> safe_path_id(std::string_view value);
// A path identifier that is not "runs", ".system" nor begins with ".": "reserved skill name %q".
platform::Result<std::string> organization_skill_name(std::string_view value);

}  // namespace malvoss::worker::agentrun
