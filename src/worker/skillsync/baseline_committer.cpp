/*
 * Adapts a Repository to the four interfaces through which the run skill preparation uses it, with
 * each method forwarding its arguments unchanged. The factory returns only the plain committer
 * interface, so a caller needs a runtime cast on the same object to reach the other three.
 */
#include "worker/skillsync/baseline_committer.hpp"

namespace malvoss::worker::skillsync {

namespace {

class Committer final : public agentrun::SkillBaselineCommitter,
                        public agentrun::LockedSkillBaselineCommitter,
                        public agentrun::TaskSkillDirectoryImporter,
                        public agentrun::TaskSkillRepositoryResetter {
 public:
  explicit Committer(Repository repo) : repo_(std::move(repo)) {}

  platform::Status commit_installed(const platform::Context& ctx, const std::vector<std::string>& codes) override {
    return repo_.commit_installed(ctx, codes);
  }
  platform::Status restore(const platform::Context& ctx, std::string_view code) override {
    return repo_.restore(ctx, code);
  }
  // The locked methods are for a caller that already holds the root's lock, which is not
  // re-entrant.
  platform::Status commit_installed_locked(const platform::Context& ctx,
                                           const std::vector<std::string>& codes) override {
    return repo_.commit_installed_locked(ctx, codes);
  }
  platform::Status restore_locked(const platform::Context& ctx, std::string_view code) override {
    return repo_.restore_locked(ctx, code);
  }
  void import_task_skill_dirs(const platform::Context& ctx, std::string_view view) override {
    repo_.import_task_skill_dirs(ctx, view);
  }
  platform::Status restore_all(const platform::Context& ctx) override { return repo_.restore_all(ctx); }

 private:
  // Held by value, so the adapter does not depend on the lifetime of the caller's Repository
  // object.
  Repository repo_;
};

}  // namespace

std::shared_ptr<agentrun::SkillBaselineCommitter> new_baseline_committer(Repository repo) {
  return std::make_shared<Committer>(std::move(repo));
}

}  // namespace malvoss::worker::skillsync
