// The session run-stream projector: the first stream event this process sees for a session
// records where the run's streamed output begins, so the session's event stream can replay it.
// Later events of that session, also of later runs, are passed over.
#include <memory>
#include <mutex>
#include <set>

#include "infra/mq/nats_bus.hpp"
#include "runnable/internal.hpp"
#include "runnable/projectors.hpp"
#include "service/conversation/session_service.hpp"

namespace malvoss::runnable {

namespace msg = messaging;
namespace logs = core::logs;
using platform::Context;

namespace {

// Sessions this process has recorded a stream start for; never pruned.
struct StreamSeen {
  std::mutex mu;
  std::set<std::string, std::less<>> sessions;

  // True when the session is new (and now seen).
  bool first(const std::string& session) {
    std::lock_guard lk(mu);
    return sessions.insert(session).second;
  }
};

void handle_run_stream_message(const Context& base, const service::conversation::SessionService& service,
                               StreamSeen& seen, const infra::mq::BusMessage& m) {
  msg::RunEventEnvelope env;
  if (!detail::decode_run_event(m.data, env) || env.type != msg::kMessageTypeRunEvent || env.route.session_id.empty()) {
    return;
  }
  const Context ctx = detail::with_event_fields(base, env);
  // Marked before the steps below, so a failure in them is not tried again for this session.
  if (!seen.first(env.route.session_id)) return;
  auto delivery = infra::mq::new_manual_delivery(m);
  auto md = delivery->metadata();
  if (!md) {
    logs::warn_contextf(ctx, "stream event missing nats metadata: session_id={} error={}", env.route.session_id,
                        md.error().message());
    return;
  }
  if (auto st = service.set_session_stream_start_seq(ctx, env.route.session_id, md->stream); !st) {
    logs::warn_contextf(ctx, "set stream start seq failed: session_id={} seq={} error={}", env.route.session_id,
                        md->stream, st.error().message());
  }
  logs::debug_contextf(ctx, "recorded stream start seq: session_id={} seq={}", env.route.session_id, md->stream);
}

}  // namespace

void start_session_run_stream_projector(const Context& ctx,
                                        std::shared_ptr<const service::conversation::SessionService> service,
                                        std::shared_ptr<infra::mq::EventBus> bus, ProjectorOptions options) {
  const Context rctx = logs::with_context_fields(ctx, "runnable", "session_run_stream_projector");
  logs::info_contextf(rctx, "starting session run stream projector: {}", kRunStreamSubject);
  auto seen = std::make_shared<StreamSeen>();
  auto subscribe = [service, bus, seen](const Context& c) {
    auto handler = [c, service, seen](const infra::mq::BusMessage& m) { handle_run_stream_message(c, *service, *seen, m); };
    auto st = bus->subscribe(c, kRunStreamSubject, "", handler);
    if (!st && !c.err()) logs::error_contextf(c, "subscribe to {} failed: {}", kRunStreamSubject, st.error().message());
  };
  run(rctx, "session_run_stream_projector", subscribe, options.run);
}

}  // namespace malvoss::runnable
