/*
 * Listens on a worker's command lanes and turns each message into a call of that lane's handler.
 * create checks the parts once, so the later code uses them without checking again. run starts one
 * thread per lane, and each thread reports exactly one outcome through a channel; the first real
 * failure cancels the context the lanes share, which ends the rest. The four handle methods take
 * the same path: parse, add log fields, call the handler, log its error. Only the run lane also
 * deals with settling its message.
 */
#include "worker/command/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/logs.hpp"
#include "infra/mq/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/chan.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::command {

namespace logs = core::logs;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// One row of the table in run. The handler lambdas capture the dispatcher's this, so the
// dispatcher must stay in place until run returns; manual selects which subscribe call is used.
struct LaneCfg {
  messaging::Lane lane;
  std::string consumer;
  std::function<void(const Context&, const infra::mq::BusMessage&)> handler;
  bool manual = false;
};

}  // namespace

Result<messaging::WorkerCommandEnvelope> parse_command(std::string_view data) {
  auto env = platform::json::decode<messaging::WorkerCommandEnvelope>(data);
  if (!env) return platform::fail(platform::wrap(env.error(), "unmarshal worker command"));
  // Valid JSON is not enough: an envelope of type run.event decodes but is refused here, with the
  // type quoted in the error.
  if (env->type != messaging::kMessageTypeWorkerCommand) {
    return platform::fail("unexpected message type: " + platform::go_quote(env->type));
  }
  return env;
}

// An empty string or an id of 0 counts as absent. An envelope with only worker_id 7 set adds that
// single field.
Context with_command_log_fields(const Context& ctx, const messaging::WorkerCommandEnvelope& env) {
  std::vector<logs::Field> fields;
  if (!env.trace.req_id.empty()) fields.push_back(logs::make_field("req_id", env.trace.req_id));
  if (!env.route.session_id.empty()) fields.push_back(logs::make_field("session_id", env.route.session_id));
  if (env.route.assistant_id != 0) fields.push_back(logs::make_field("assistant_id", env.route.assistant_id));
  if (env.route.worker_id != 0) fields.push_back(logs::make_field("worker_id", env.route.worker_id));
  if (fields.empty()) return ctx;
  return logs::with_context_fields_span(ctx, fields);
}

// The checks run in a fixed order and the first one that fails decides the message. The subscriber
// is kept as a plain pointer and not owned.
Result<Dispatcher> Dispatcher::create(std::uint64_t org_id, std::uint64_t worker_id, infra::mq::Subscriber* subscriber,
                                      Handlers handlers) {
  if (org_id == 0) return platform::fail("worker org_id is required");
  if (worker_id == 0) return platform::fail("worker worker_id is required");
  if (subscriber == nullptr) return platform::fail("subscriber is required");
  if (!handlers.run) return platform::fail("run handler is required");
  if (!handlers.control) return platform::fail("control handler is required");
  if (!handlers.interaction) return platform::fail("interaction handler is required");
  if (!handlers.file) return platform::fail("file handler is required");
  return Dispatcher(Config{org_id, worker_id}, subscriber, std::move(handlers));
}

Status Dispatcher::run(const Context& parent) const {
  // A child context lets run end its own lanes without cancelling the caller's context.
  auto [ctx, cancel] = platform::with_cancel(parent);
  const auto o = cfg_.org_id;
  const auto w = cfg_.worker_id;
  // The threads hold references to these rows, so the vector must not change or go away before
  // they are joined.
  const std::vector<LaneCfg> lanes = {
      {messaging::kLaneRun, messaging::worker_lane_consumer(o, w, messaging::kLaneRun),
       [this](const Context& c, const infra::mq::BusMessage& m) { handle_run(c, m); }, true},
      {messaging::kLaneControl, messaging::worker_lane_consumer(o, w, messaging::kLaneControl),
       [this](const Context& c, const infra::mq::BusMessage& m) { handle_control(c, m); }, false},
      {messaging::kLaneInteraction, messaging::worker_lane_consumer(o, w, messaging::kLaneInteraction),
       [this](const Context& c, const infra::mq::BusMessage& m) { handle_interaction(c, m); }, false},
      {messaging::kLaneFile, messaging::worker_lane_consumer(o, w, messaging::kLaneFile),
       [this](const Context& c, const infra::mq::BusMessage& m) { handle_file(c, m); }, false},
  };

  // One slot per lane and one send per thread, so try_send always finds room, even on the early
  // return below where nobody receives.
  platform::Chan<std::optional<Error>> results(lanes.size());
  std::vector<std::thread> threads;
  // Needed on every way out once threads exist: destroying a std::thread that is still joinable
  // terminates the process.
  auto join_all = [&] {
    for (auto& t : threads) t.join();
  };

  for (const auto& lane : lanes) {
    auto subject = messaging::worker_command_subject(o, w, lane.lane);
    if (!subject) {
      // Lanes started in earlier rounds are already running and use the locals of this function,
      // so they are cancelled and joined before returning.
      cancel();
      join_all();
      return platform::fail(platform::wrap(subject.error(), fmt::format("build subject for lane {}", lane.lane)));
    }
    // The lane is captured by reference; the context, subject and channel handle are the thread's
    // own copies.
    threads.emplace_back([this, &lane, ctx = ctx, subject = *subject, results] {
      std::optional<Error> outcome;
      try {
        logs::infof("Command dispatcher starting lane {} on topic {} (manual={})", lane.lane, subject, lane.manual);
        // Capturing by reference works because the subscribe call below keeps this thread, and
        // with it ctx, in place until the lane ends.
        auto callback = [&lane, &ctx](const infra::mq::BusMessage& m) { lane.handler(ctx, m); };
        auto st = lane.manual ? sub_->subscribe_manual_durable(ctx, subject, lane.consumer, callback)
                              : sub_->subscribe(ctx, subject, lane.consumer, callback);
        if (!st) outcome = platform::wrap(st.error(), fmt::format("lane {} (topic {})", lane.lane, subject));
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the process. Turning it into an
        // outcome also keeps the send below from being skipped, which would leave run waiting
        // forever.
        outcome = Error::make(fmt::format("lane {} (topic {}): {}", lane.lane, subject, e.what()));
      } catch (...) {
        outcome = Error::make(fmt::format("lane {} (topic {}): unknown exception", lane.lane, subject));
      }
      results.try_send(std::move(outcome));
    });
  }

  std::optional<Error> first;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // Received with the background context, so that cancelling the parent does not cut the
    // collection short: each lane still gets to report.
    auto got = results.recv(Context::background());
    if (!got || !*got) continue;
    // Cancellation is how lanes end on request, not a failure. If the control lane fails and the
    // others then report ErrCanceled, the control error is returned; later errors are dropped.
    if (!first && !platform::is(**got, platform::ErrCanceled)) {
      first = **got;
      cancel();
    }
  }
  cancel();
  // Each thread has sent its outcome by now, so these joins are short.
  join_all();
  if (first) return platform::fail(*first);
  return {};
}

void Dispatcher::handle_run(const Context& ctx, const infra::mq::BusMessage& msg) const {
  std::shared_ptr<infra::mq::ManualDelivery> delivery = infra::mq::new_manual_delivery(msg);
  std::uint64_t stream_seq = 0;
  // The sequence number is only for the log line and stays 0 when the metadata cannot be read.
  if (auto meta = delivery->metadata()) stream_seq = meta->stream;
  logs::infof("worker received run cmd delivery: subject={} stream_seq={}", msg.subject, stream_seq);
  auto env = parse_command(msg.data);
  if (!env) {
    logs::warn_contextf(ctx, "Failed to parse run command: {}", env.error().message());
    // The same bytes would fail to parse on each delivery, so the message is terminated to stop
    // the bus from sending it again.
    if (auto st = delivery->term(); !st) {
      logs::warn_contextf(ctx, "Failed to terminate run command: {}", st.error().message());
    }
    return;
  }
  auto cctx = with_command_log_fields(ctx, *env);
  // From here settling is up to the handler; an error it returns is logged, with no ack or term
  // added. The log fields were taken from the envelope before it is moved away.
  if (auto st = handlers_.run->handle_run_command(cctx, std::move(*env), delivery); !st) {
    logs::warn_contextf(cctx, "Run command handler error: {}", st.error().message());
  }
}

// No delivery object is made here: the bus acknowledges this lane after the callback, so a plain
// return drops an unparsable command.
void Dispatcher::handle_control(const Context& ctx, const infra::mq::BusMessage& msg) const {
  auto env = parse_command(msg.data);
  if (!env) {
    logs::warn_contextf(ctx, "Failed to parse control command: {}", env.error().message());
    return;
  }
  auto cctx = with_command_log_fields(ctx, *env);
  if (auto st = handlers_.control->handle_control_command(cctx, std::move(*env)); !st) {
    logs::warn_contextf(cctx, "Control command handler error: {}", st.error().message());
  }
}

// Settled by the bus as on the control lane; neither a parse error nor a handler error leads to
// another delivery.
void Dispatcher::handle_interaction(const Context& ctx, const infra::mq::BusMessage& msg) const {
  auto env = parse_command(msg.data);
  if (!env) {
    logs::warn_contextf(ctx, "Failed to parse interaction command: {}", env.error().message());
    return;
  }
  auto cctx = with_command_log_fields(ctx, *env);
  if (auto st = handlers_.interaction->handle_interaction_command(cctx, std::move(*env)); !st) {
    logs::warn_contextf(cctx, "Interaction command handler error: {}", st.error().message());
  }
}

// Same path and same settling as the control and interaction lanes.
void Dispatcher::handle_file(const Context& ctx, const infra::mq::BusMessage& msg) const {
  auto env = parse_command(msg.data);
  if (!env) {
    logs::warn_contextf(ctx, "Failed to parse file command: {}", env.error().message());
    return;
  }
  auto cctx = with_command_log_fields(ctx, *env);
  if (auto st = handlers_.file->handle_file_command(cctx, std::move(*env)); !st) {
    logs::warn_contextf(cctx, "File command handler error: {}", st.error().message());
  }
}

}  // namespace malvoss::worker::command
