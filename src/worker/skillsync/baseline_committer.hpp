// The worker skill repository as the run skill preparation's baseline committer, with the
// locked variants (the preparation holds the root's lock), the view import and the reset.
#pragma once

#include <memory>

#include "worker/agentrun/skill_preparer.hpp"
#include "worker/skillsync/repository.hpp"

namespace malvoss::worker::skillsync {

std::shared_ptr<agentrun::SkillBaselineCommitter> new_baseline_committer(Repository repo);

}  // namespace malvoss::worker::skillsync
