// One lock per git repository in this process. Git's index.lock makes the second of two
// concurrent writers in one repository fail outright, so every git sequence of the worker that
// writes a repository (a project-file restore, the finaliser's commit and push) holds it.
#pragma once

#include <string_view>

#include "platform/async/sync.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::worker::identity {

// Waits for the lock of the repository at `path` (keyed by its absolute, cleaned form) or the
// end of `ctx`. Not re-entrant: a holder that asks again waits for itself.
platform::Result<platform::KeyedMutex::Guard> repo_lock(const platform::Context& ctx, std::string_view path);

}  // namespace malvoss::worker::identity
