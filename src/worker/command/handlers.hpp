// The handler interfaces of the worker's command lanes, served by the run-lane handler (run and
// control lanes), the interaction handler and the project-file restore handler, and the
// resolver the interaction lane hands decisions to (the interaction router).
//
// Handlers are called from the lanes' delivery threads, several lanes at once, and must accept
// that. A returned error is only logged by the dispatcher.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "messaging/commands.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::infra::mq {
class ManualDelivery;
}

namespace malvoss::worker::command {

// "cmd.run": the handler settles the delivery itself (ack, delay, terminate), also after the
// call has returned.
class RunHandler {
 public:
  virtual ~RunHandler() = default;
  virtual platform::Status handle_run_command(const platform::Context& ctx, messaging::WorkerCommandEnvelope env,
                                              std::shared_ptr<infra::mq::ManualDelivery> delivery) = 0;
};

// "cmd.control": acknowledged by the bus once the call returns.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual platform::Status handle_control_command(const platform::Context& ctx,
                                                  messaging::WorkerCommandEnvelope env) = 0;
};

// "cmd.interaction": acknowledged by the bus once the call returns.
class InteractionHandler {
 public:
  virtual ~InteractionHandler() = default;
  virtual platform::Status handle_interaction_command(const platform::Context& ctx,
                                                      messaging::WorkerCommandEnvelope env) = 0;
};

// "cmd.file": acknowledged by the bus once the call returns.
class FileHandler {
 public:
  virtual ~FileHandler() = default;
  virtual platform::Status handle_file_command(const platform::Context& ctx, messaging::WorkerCommandEnvelope env) = 0;
};

// Where the interaction lane delivers a person's decision. Never blocks.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual platform::Status resolve_approval(const std::string& request_id, const std::string& action,
                                            const std::string& reason) = 0;
  virtual platform::Status resolve_question(const std::string& request_id,
                                            const std::vector<std::vector<std::string>>& answers) = 0;
};

}  // namespace malvoss::worker::command
