/*
 * Asks one worker for its live load over the message bus and sorts failures into the sentinels its
 * header declares. The query builds the subject from the two ids, sends a single request under its
 * own deadline, then decodes the reply and holds it against the ids it asked for. The service
 * changes none of its state, so each query stands alone.
 */
#include "service/deployment/status_query.hpp"

#include <fmt/format.h>

#include <string>

#include "infra/mq/bus.hpp"
#include "messaging/subjects.hpp"

namespace malvoss::service::deployment {

using platform::Error;
using platform::fail;

namespace {

// The sentinel goes in as a cause, so platform::is still matches it although the message now
// carries the detail.
Error wrapping(const Error& sentinel, std::string_view cause) {
  return Error::with_causes(fmt::format("{}: {}", sentinel.message(), cause), {sentinel});
}

// The bus client's own time-out texts, in case a bus reports one without the context ending.
bool reads_as_timeout(const Error& err) {
  const std::string& m = err.message();
  return m.find("timeout") != std::string::npos || m.find("timed out") != std::string::npos;
}

}  // namespace

// A limit of zero or less becomes three seconds.
WorkerOpsService::WorkerOpsService(infra::mq::CoreRequester* requester, platform::Duration timeout)
    : requester_(requester), timeout_(timeout > platform::Duration::zero() ? timeout : std::chrono::seconds(3)) {}

platform::Result<messaging::WorkerStatusSnapshot> WorkerOpsService::query_worker_status(const platform::Context& ctx,
                                                                                        std::uint64_t org_id,
                                                                                        std::uint64_t worker_id) const {
  if (requester_ == nullptr) return fail(ErrWorkerUnavailable);
  auto subject = messaging::worker_ops_status_subject(org_id, worker_id);
  if (!subject) return fail(wrapping(ErrWorkerBadResponse, subject.error().message()));

  auto [qctx, cancel] = platform::with_timeout(ctx, timeout_);
  const messaging::WorkerStatusRequest req{org_id, worker_id};
  auto reply = requester_->request_reply(qctx, *subject, req);
  // Read before cancel(), which ends qctx itself and would make any failed request look like a
  // time-out.
  const bool ended = qctx.err().has_value();
  cancel();
  if (!reply) {
    // Nobody listening on the subject is told apart from a worker that listens but answers too
    // late.
    if (platform::is(reply.error(), infra::mq::ErrNoResponders)) return fail(ErrWorkerUnavailable);
    if (ended || platform::is(reply.error(), platform::ErrDeadlineExceeded) ||
        platform::is(reply.error(), platform::ErrCanceled) || reads_as_timeout(reply.error())) {
      return fail(ErrWorkerTimeout);
    }
    return fail(wrapping(ErrWorkerUnavailable, reply.error().message()));
  }
  if (reply->data.empty()) return fail(wrapping(ErrWorkerBadResponse, "empty NATS reply"));
  auto snap = platform::json::decode<messaging::WorkerStatusSnapshot>(reply->data);
  if (!snap) return fail(wrapping(ErrWorkerBadResponse, snap.error().message()));
  // Decoding alone proves little: a reply signed by worker 4 to a question for worker 3 is refused
  // here.
  if (snap->org_id != org_id || snap->worker_id != worker_id || snap->snapshot_at <= 0) {
    return fail(wrapping(ErrWorkerBadResponse, "response identity or timestamp mismatch"));
  }
  return *snap;
}

}  // namespace malvoss::service::deployment
