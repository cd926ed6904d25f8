// The worker status query: one core request on the worker's status subject, answered by the
// worker's status responder with a live snapshot of its load. Nothing is stored.
#pragma once

#include <chrono>
#include <cstdint>

#include "messaging/worker_status.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::infra::mq {
class CoreRequester;
}

namespace malvoss::service::deployment {

inline const platform::Error ErrWorkerTimeout = platform::Error::make("worker status query timed out");
inline const platform::Error ErrWorkerUnavailable = platform::Error::make("worker status query unavailable");
inline const platform::Error ErrWorkerBadResponse = platform::Error::make("worker status query bad response");

class WorkerOpsService {
 public:
  // The requester (may be null: every query is unavailable) must outlive the service.
  explicit WorkerOpsService(infra::mq::CoreRequester* requester,
                            platform::Duration timeout = std::chrono::seconds(3));

  // The worker's snapshot, checked to be of the asked worker and to carry its time. Errors
  // match one of the three sentinels above.
  platform::Result<messaging::WorkerStatusSnapshot> query_worker_status(const platform::Context& ctx,
                                                                        std::uint64_t org_id,
                                                                        std::uint64_t worker_id) const;

 private:
  infra::mq::CoreRequester* requester_;
  platform::Duration timeout_;
};

}  // namespace malvoss::service::deployment
