// The worker skill repository: ".tovrin/skills" under the workspace root as a local git
// repository whose HEAD is the baseline (skills as installed from the server, the install
// manifest and the ignore rules). Runs may edit, create or delete skills in the working tree;
// the repository reports those changes, restores one skill or the whole tree, commits installed
// skills as the new baseline and moves a run's own skill directories in through a small
// transaction that survives a crash. It drives the "git" program only and never reads ".git".
//
// Lock order: one mutex per absolute root (skill_repository_lock) serialises every operation on
// that root in this process. It is not re-entrant. Methods take it for their whole duration,
// except root() and the *_locked variants, which a caller already holding it uses. A wait for
// it is not cut by a context.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/skillstate/manifest.hpp"
#include "worker/skillstate/repository_lock.hpp"

namespace malvoss::worker::skillsync {

// The change types of a skill in the working tree.
inline constexpr std::string_view kSkillCreated = "created";  // its SKILL.md is not in HEAD
inline constexpr std::string_view kSkillUpdated = "updated";  // its SKILL.md is in HEAD

struct Change {
  std::string code;
  std::string type;  // kSkillCreated or kSkillUpdated
  bool operator==(const Change&) const = default;
};

using skillstate::skill_repository_lock;

// The 164-byte managed block of ".gitignore".
extern const std::string_view kManagedIgnoreBlock;

class Repository {
 public:
  // A missing repository: every method answers "Skill repository is not initialized".
  Repository() = default;

  // "Skill repository root is required" (blank) or "resolve Skill repository root: …".
  static platform::Result<Repository> open(std::string_view root);

  const std::string& root() const noexcept { return root_; }
  // The mutex this repository's methods take (the fallback one for a missing repository).
  std::mutex& lock() const noexcept;

  // Creates the root, ".git", the ignore block and the first baseline as needed; recovers
  // interrupted import transactions.
  platform::Status ensure(const platform::Context& ctx) const;
  // Moves the real skill directories of `source` (a run's skill view) into the repository,
  // replacing skills of the same code. Problems are warnings. Blank source: nothing.
  void import_task_skill_dirs(const platform::Context& ctx, std::string_view source) const;
  // Commits those skills and ".seed-manifest" as the new baseline (nothing when unchanged).
  platform::Status commit_installed(const platform::Context& ctx, const std::vector<std::string>& codes) const;
  // Changed skills and deleted codes, each in ascending order of code.
  struct Changes {
    std::vector<Change> changed;
    std::vector<std::string> deleted;
  };
  platform::Result<Changes> changes(const platform::Context& ctx) const;
  // One skill back to the baseline; a skill absent from HEAD is removed. No ensure.
  platform::Status restore(const platform::Context& ctx, std::string_view code) const;
  // The whole tree back to HEAD; every untracked or ignored path goes except ".system/". Both
  // steps always run; their errors are joined.
  platform::Status restore_all(const platform::Context& ctx) const;
  // ".seed-manifest" as committed at HEAD (empty when not committed); warnings travel inside.
  platform::Result<skillstate::Manifest> committed_install_manifest(const platform::Context& ctx) const;

  // The same, for a caller that holds lock().
  platform::Status ensure_locked(const platform::Context& ctx) const;
  void import_task_skill_dirs_locked(const platform::Context& ctx, std::string_view source) const;
  platform::Status commit_installed_locked(const platform::Context& ctx, const std::vector<std::string>& codes) const;
  // `ensured`: the caller ran ensure_locked under the same hold of the lock, so it is not run again.
  platform::Result<Changes> changes_locked(const platform::Context& ctx, bool ensured = false) const;
  platform::Status restore_locked(const platform::Context& ctx, std::string_view code) const;
  platform::Status restore_all_locked(const platform::Context& ctx) const;
  platform::Result<skillstate::Manifest> committed_install_manifest_locked(const platform::Context& ctx,
                                                                          bool ensured = false) const;

 private:
  Repository(std::string root, std::mutex* lock) : root_(std::move(root)), lock_(lock) {}

  std::string root_;
  std::mutex* lock_ = nullptr;
};

}  // namespace malvoss::worker::skillsync
