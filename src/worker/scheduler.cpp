/*
 * Puts the key into the not-found message and keeps ErrWorkerNotFound as its cause.
 */
#include "worker/scheduler.hpp"

#include <fmt/format.h>

namespace malvoss::worker {

platform::Error worker_not_found(std::string_view key) {
  return platform::Error::with_causes(fmt::format("{}: {}", ErrWorkerNotFound.message(), key), {ErrWorkerNotFound});
}

}  // namespace malvoss::worker
