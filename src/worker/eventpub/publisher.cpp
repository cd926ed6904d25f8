/*
 * Sends one run event envelope to the subject made from its organisation, session and lane. The
 * event type decides both the lane and the effort: a terminal type gets a context free of the
 * caller's cancellation, a message id and several attempts, while any other type gets one plain
 * publish. The last attempt's error goes back wrapped with the subject.
 */
#include "worker/eventpub/publisher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/logs/logs.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/select.hpp"

namespace malvoss::worker::eventpub {

namespace {

namespace logs = core::logs;
namespace msg = messaging;
using platform::Context;
using platform::Status;

// The match is exact, including case; a type that is not recognised here gets a single attempt on
// the caller's own context.
bool is_terminal(std::string_view type) {
  return type == msg::kRunCompleted || type == msg::kRunFailed || type == msg::kRunCancelled;
}

}  // namespace

NATSEventPublisher::NATSEventPublisher(infra::mq::Publisher* bus, PublisherOptions opts)
    : bus_(bus), opts_(opts) {
  if (opts_.clock == nullptr) opts_.clock = &platform::system_clock();
  // Zero or a negative number becomes 1, so a terminal event is tried at least once.
  opts_.terminal_attempts = std::max(opts_.terminal_attempts, 1);
}

Status NATSEventPublisher::publish_run_event(const Context& ctx, const msg::RunEventEnvelope& envelope) {
  // Comes before the checks on the envelope, so without a bus even an empty type is accepted.
  if (bus_ == nullptr) return {};
  const std::string& type = envelope.body.event;
  if (type.empty()) return platform::fail("run event type is required");
  const msg::RunEventLane lane = msg::classify_run_event(type);
  auto subject = msg::run_event_subject(envelope.route.org_id, envelope.route.session_id, lane);
  if (!subject) return platform::fail(platform::wrap(subject.error(), "build run event subject"));

  const bool terminal = is_terminal(type);
  // A terminal event goes out even when the run's context was cancelled.
  const Context base = terminal ? platform::without_cancel(ctx) : ctx;
  const int attempts = terminal ? opts_.terminal_attempts : 1;
  Status st;
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets a fresh timeout, so one that runs out of time does not shorten the next.
    auto [pctx, cancel] = platform::with_timeout(base, opts_.publish_timeout);
    // Under the envelope id, so that a repeat after a lost acknowledgement is stored once.
    st = terminal ? bus_->publish_with_id(pctx, *subject, envelope, envelope.id)
                  : bus_->publish(pctx, *subject, envelope);
    cancel();
    if (st) {
      if (lane == msg::kRunEventLaneState) {
        logs::info_contextf(pctx, "published run event (state): type={} topic={} session_id={} run_id={}", type,
                            *subject, envelope.route.session_id, envelope.trace.run_id);
      } else {
        logs::debug_contextf(pctx, "published run event (stream): type={} topic={} session_id={} run_id={}", type,
                             *subject, envelope.route.session_id, envelope.trace.run_id);
      }
      return {};
    }
    // Leaves before the pause, so nothing waits after the last attempt: three attempts have two
    // pauses between them. Other events have attempts at 1 and leave after their first failure.
    if (attempt >= attempts || platform::is(st.error(), infra::mq::ErrBusClosed)) break;
    logs::warn_contextf(base, "publish terminal run event failed, retrying: type={} topic={} run_id={} attempt={}/{} err={}",
                        type, *subject, envelope.trace.run_id, attempt, attempts, st.error().message());
    (void)platform::sleep_for(base, *opts_.clock, opts_.terminal_retry_pause);
  }
  return platform::fail(platform::wrap(st.error(), fmt::format("publish run event to {}", *subject)));
}

std::shared_ptr<NATSEventPublisher> new_nats_event_publisher(infra::mq::Publisher* bus, PublisherOptions opts) {
  return std::make_shared<NATSEventPublisher>(bus, opts);
}

}  // namespace malvoss::worker::eventpub
