/*
 * Turns a blocking request for a person's decision into a wait on a one-slot queue that another
 * thread can fill. A request registers its queue in a map under the request id, then
 * await_decision begins the observer's wait, receives, ends the wait and erases the entry. The
 * resolve calls look the queue up by id under the mutex and fill it after releasing it.
 * Registration has to come before the wait begins, so that a decision arriving in between finds
 * its entry.
 */
#include "worker/runtimehost/interaction_router.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/logs/logs.hpp"

namespace malvoss::worker::runtimehost {

namespace {

using platform::Context;
using platform::Result;
using platform::Status;

struct Texts {
  const char* kind;          // the interaction wait kind
  const char* rejected;      // wraps the observer's refusal
  const char* resume_warn;   // logged when the run cannot take its slot back
  const char* resume_error;  // wraps that failure
};

constexpr Texts kApprovalTexts{"approval", "approval wait rejected", "InteractionRouter: resume approval run failed",
                               "resume approval run after wait"};
constexpr Texts kQuestionTexts{"question", "question wait rejected", "InteractionRouter: resume question run failed",
                               "resume question run after wait"};

// Steps 4 to 7 of a request: the entry is registered; begin the wait and take the decision.
template <class T, class Map>
Result<T> await_decision(const Context& ctx, std::mutex& mu, Map& pending, const std::string& request_id,
                         const platform::Chan<T>& queue, const Texts& texts) {
  // Built before the observer is asked, so a refusal, a failed receive and a failed resume erase
  // the entry just as success does. The destructor locks mu itself, so no return below may happen
  // with mu held.
  struct Unregister {
    std::mutex& mu;
    Map& pending;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lk(mu);
      pending.erase(id);
    }
  } unregister{mu, pending, request_id};

  // Stays empty when the context carries no observer, which is why it is tested before each call.
  agent::InteractionWaitObserver::EndWait end_wait;
  if (auto observer = agent::interaction_wait_observer_from_context(ctx)) {
    auto begun = observer->begin_interaction_wait(ctx, request_id, texts.kind);
    // The text goes in front of the cause, as in "approval wait rejected: " followed by the
    // observer's message. Nothing has begun here, so there is no wait to end.
    if (!begun) return platform::fail(platform::wrap(begun.error(), texts.rejected));
    end_wait = std::move(*begun);
  }

  // Returns at once if a decision was queued while the wait was being set up.
  auto decision = queue.recv(ctx);
  if (!decision) {
    // The wait is ended on this path too, but its result is dropped so the caller sees why the
    // receive failed.
    if (end_wait) (void)end_wait();
    // An ended context is reported by its own error in preference to the queue's.
    if (auto err = ctx.err()) return platform::fail(*err);
    return platform::fail(decision.error());
  }
  // The wait must end successfully before the decision is handed over; otherwise the caller gets
  // the error and the decision is lost.
  if (end_wait) {
    if (auto resumed = end_wait(); !resumed) {
      core::logs::warn_contextf(ctx, "{} request_id={}: {}", texts.resume_warn, request_id, resumed.error().message());
      return platform::fail(platform::wrap(resumed.error(), texts.resume_error));
    }
  }
  return std::move(*decision);
}

}  // namespace

Result<agent::ApprovalDecision> InteractionRouter::request_approval(const Context& ctx,
                                                                    const agent::ApprovalRequest& request) {
  // One slot lets a resolver deposit its decision before anyone receives. The map entry and this
  // local are handles to the same queue.
  platform::Chan<agent::ApprovalDecision> queue(1);
  {
    std::lock_guard lk(mu_);
    pending_approval_.insert_or_assign(request.request_id, PendingApproval{request, queue});
  }
  core::logs::infof("InteractionRouter: registered pending approval request_id={} tool={}", request.request_id,
                    request.tool_name);
  return await_decision(ctx, mu_, pending_approval_, request.request_id, queue, kApprovalTexts);
}

Result<agent::QuestionAnswer> InteractionRouter::request_answer(const Context& ctx,
                                                                const agent::QuestionRequest& request) {
  platform::Chan<agent::QuestionAnswer> queue(1);
  {
    std::lock_guard lk(mu_);
    pending_question_.insert_or_assign(request.request_id, PendingQuestion{request, queue});
  }
  core::logs::infof("InteractionRouter: registered pending question request_id={}", request.request_id);
  return await_decision(ctx, mu_, pending_question_, request.request_id, queue, kQuestionTexts);
}

Status InteractionRouter::resolve_approval(const std::string& request_id, const std::string& action,
                                           const std::string& reason) {
  // Declared outside the lock's scope so the handle outlives it and stays usable even if the
  // waiting call erases the entry meanwhile.
  std::optional<platform::Chan<agent::ApprovalDecision>> queue;
  {
    std::lock_guard lk(mu_);
    auto it = pending_approval_.find(request_id);
    if (it == pending_approval_.end()) return platform::fail(fmt::format("approval {} not found", request_id));
    queue = it->second.result;
  }
  // Fails instead of blocking when the slot is taken. Success means the decision was queued, not
  // that the waiting call will return it.
  if (!queue->try_send(agent::ApprovalDecision{request_id, action, reason})) {
    return platform::fail(fmt::format("approval {} already resolved", request_id));
  }
  return {};
}

Status InteractionRouter::resolve_question(const std::string& request_id,
                                           const std::vector<std::vector<std::string>>& answers) {
  std::optional<platform::Chan<agent::QuestionAnswer>> queue;
  {
    std::lock_guard lk(mu_);
    auto it = pending_question_.find(request_id);
    if (it == pending_question_.end()) return platform::fail(fmt::format("question {} not found", request_id));
    queue = it->second.result;
  }
  if (!queue->try_send(agent::QuestionAnswer{request_id, answers})) {
    return platform::fail(fmt::format("question {} already resolved", request_id));
  }
  return {};
}

}  // namespace malvoss::worker::runtimehost
