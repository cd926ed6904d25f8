// The interaction lane's handler: "approval.resolve" and "question.answer" commands go to the
// resolver (the interaction router) under the envelope's trace request_id. Neither the action
// nor the number of answers is checked here.
#pragma once

#include <memory>

#include "worker/command/handlers.hpp"

namespace malvoss::worker::command::interaction {

using Resolver = command::Resolver;

class Handler final : public command::InteractionHandler {
 public:
  explicit Handler(std::shared_ptr<Resolver> resolver) : resolver_(std::move(resolver)) {}

  // Errors: "unknown interaction command type: %s", the payload decoder's ("command payload is
  // empty", "decode command payload: …"), or the resolver's; each is also logged.
  platform::Status handle_interaction_command(const platform::Context& ctx,
                                              messaging::WorkerCommandEnvelope env) override;

 private:
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace malvoss::worker::command::interaction
