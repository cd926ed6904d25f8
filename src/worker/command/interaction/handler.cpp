/*
 * Picks the payload type from the command type, decodes the payload and hands the decision to the
 * resolver on the calling thread. The request id comes from the envelope's trace, not from the
 * payload, and is passed on unchecked, even when empty. The returned status is the decoder's, the
 * resolver's or the unknown-type error, so a caller can't tell from success alone which of the two
 * kinds was handled.
 */
#include "worker/command/interaction/handler.hpp"

#include <fmt/format.h>

#include "core/logs/logs.hpp"

namespace malvoss::worker::command::interaction {

namespace logs = core::logs;

platform::Status Handler::handle_interaction_command(const platform::Context& ctx,
                                                     messaging::WorkerCommandEnvelope env) {
  // Both references point into env, which this call holds by value, so they stay valid until it
  // returns.
  const auto& type = env.body.command_type;
  const auto& request_id = env.trace.request_id;
  if (type == messaging::kCommandApprovalResolve) {
    auto payload = messaging::decode_command_payload<messaging::ApprovalResolveCommandPayload>(&env.body);
    if (!payload) {
      logs::warn_contextf(ctx, "Failed to decode approval payload: {}", payload.error().message());
      return platform::fail(payload.error());
    }
    // Logged before the resolver is asked, so a refused decision leaves this line too. The reason
    // is not part of it.
    logs::info_contextf(ctx, "Worker received approval: session={} request_id={} action={}", env.route.session_id,
                        request_id, payload->action);
    if (auto st = resolver_->resolve_approval(request_id, payload->action, payload->reason); !st) {
      logs::warn_contextf(ctx, "Failed to resolve approval: {}", st.error().message());
      return st;
    }
    return {};
  }
  if (type == messaging::kCommandQuestionAnswer) {
    auto payload = messaging::decode_command_payload<messaging::QuestionAnswerCommandPayload>(&env.body);
    if (!payload) {
      logs::warn_contextf(ctx, "Failed to decode question payload: {}", payload.error().message());
      return platform::fail(payload.error());
    }
    logs::info_contextf(ctx, "Worker received question answer: session={} request_id={}", env.route.session_id,
                        request_id);
    if (auto st = resolver_->resolve_question(request_id, payload->answers); !st) {
      logs::warn_contextf(ctx, "Failed to resolve question: {}", st.error().message());
      return st;
    }
    return {};
  }
  // Types are compared exactly, so one that differs only in case or spacing ends here as well.
  logs::warn_contextf(ctx, "unknown interaction command type: {}", type);
  return platform::fail(fmt::format("unknown interaction command type: {}", type));
}

}  // namespace malvoss::worker::command::interaction
