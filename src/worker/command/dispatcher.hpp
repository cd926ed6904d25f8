// The worker's command dispatcher: subscribes the four command lanes of one worker, turns each
// delivered message into a worker-command envelope, puts its routing facts into the context's
// log fields and hands it to the lane's handler.
//
// Lanes, started in this order, each on a thread of its own, with the subject and durable
// consumer of messaging::worker_command_subject / worker_lane_consumer:
//   "cmd.run"          manual: the run handler settles the delivery (an unparsable message is
//                      terminated here)
//   "cmd.control"      acknowledged by the bus after the callback, whatever happened
//   "cmd.interaction"  likewise
//   "cmd.file"         likewise
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "messaging/commands.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/command/handlers.hpp"

namespace malvoss::infra::mq {
class Subscriber;
struct BusMessage;
}  // namespace malvoss::infra::mq

namespace malvoss::worker::command {

struct Config {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
};

struct Handlers {
  std::shared_ptr<RunHandler> run;
  std::shared_ptr<ControlHandler> control;
  std::shared_ptr<InteractionHandler> interaction;
  std::shared_ptr<FileHandler> file;
};

// Decodes a bus message into a worker-command envelope: "unmarshal worker command: …" for bad
// JSON, "unexpected message type: %q" for any type but "worker.command".
platform::Result<messaging::WorkerCommandEnvelope> parse_command(std::string_view data);

// The context with the envelope's `req_id`, `session_id`, `assistant_id` and `worker_id` as log
// fields, each only when present; unchanged when none is.
platform::Context with_command_log_fields(const platform::Context& ctx, const messaging::WorkerCommandEnvelope& env);

class Dispatcher {
 public:
  // Fails with the first of "worker org_id is required", "worker worker_id is required",
  // "subscriber is required", "run handler is required", "control handler is required",
  // "interaction handler is required", "file handler is required". The subscriber (the NATS
  // bus) must outlive the dispatcher.
  static platform::Result<Dispatcher> create(std::uint64_t org_id, std::uint64_t worker_id,
                                             infra::mq::Subscriber* subscriber, Handlers handlers);

  // Blocks until all four lanes have ended: on the end of ctx (then it returns nothing), or
  // once one lane fails, which ends the others and is returned.
  platform::Status run(const platform::Context& ctx) const;

 private:
  Dispatcher(Config cfg, infra::mq::Subscriber* sub, Handlers handlers)
      : cfg_(cfg), sub_(sub), handlers_(std::move(handlers)) {}

  void handle_run(const platform::Context& ctx, const infra::mq::BusMessage& msg) const;
  void handle_control(const platform::Context& ctx, const infra::mq::BusMessage& msg) const;
  void handle_interaction(const platform::Context& ctx, const infra::mq::BusMessage& msg) const;
  void handle_file(const platform::Context& ctx, const infra::mq::BusMessage& msg) const;

  Config cfg_;
  infra::mq::Subscriber* sub_;
  Handlers handlers_;
};

}  // namespace malvoss::worker::command
