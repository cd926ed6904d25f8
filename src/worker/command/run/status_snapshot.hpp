// The worker status snapshot of the run lane: the coordinator's view, the admission state and
// the run inbox in one WorkerStatusSnapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messaging/worker_status.hpp"
#include "platform/base/context.hpp"
#include "worker/command/run/inbox/inbox.hpp"
#include "worker/run/coordinator.hpp"

namespace malvoss::worker::command::run {

struct SnapshotInputs {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::int64_t now_unix = 0;
  const worker::run::RunStatus* coordinator = nullptr;
  std::int64_t admission_waiters = 0;
  std::size_t accepted = 0;
  inbox::RunInbox* inbox = nullptr;
  std::string topic;  // the run subject
};

// Inbox failures never fail the snapshot: each adds its code once and sets `degraded`. The
// unfinished records are read only when some run is listed.
messaging::WorkerStatusSnapshot build_status_snapshot(const platform::Context& ctx, const SnapshotInputs& in);

}  // namespace malvoss::worker::command::run
