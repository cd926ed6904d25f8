// The end of a run whose runtime finished: the workspace's changes reconciled into the turn's
// artifact manifest, the final artifacts uploaded through the API server's presigned URLs, the
// repository committed with the worker's git identity and pushed to origin's main, and the
// completed result with one "artifact.declared" event per artifact. Every finished run, however
// it ended, is then handed to the post-run processor.
//
// What it does not do: runs of one worker that execute at once share one project checkout, so
// a finalisation's `git add --all` also takes another run's unfinished edits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "messaging/run_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/journal.hpp"
#include "worker/agentrun/prepared_run.hpp"

namespace malvoss::platform::http {
class Client;
}

namespace malvoss::worker::agentrun {

struct Finalization {
  std::optional<domain::RunResult> result{};  // status "completed"; none is an incomplete answer
  std::vector<messaging::RunEventBody> events;  // one "artifact.declared" per artifact, seq 0
};

// Work after every finished run (the skill sync); its failure never changes the run's status.
class PostRunProcessor {
 public:
  virtual ~PostRunProcessor() = default;
  virtual platform::Status process(const platform::Context& ctx, const PreparedRun* prepared,
                                   const domain::RunResult& result) = 0;
};

class Finalizer {
 public:
  virtual ~Finalizer() = default;
  // Any error means the run cannot complete (the run service fails it in "finalize").
  virtual platform::Result<Finalization> finalize_required(const platform::Context& ctx, const PreparedRun* prepared,
                                                           const agent::ExecutionResult* result,
                                                           const JournalSnapshot& snapshot) = 0;
  // Nothing unless the result's status is "completed", "cancelled" or "failed".
  virtual void post_run_best_effort(const platform::Context& ctx, const PreparedRun* prepared,
                                    const domain::RunResult* result, const JournalSnapshot& snapshot) = 0;
};

struct FinalizerOptions {
  std::shared_ptr<PostRunProcessor> post_run_processor{};  // optional
  // The worker's bearer token for the API server (what the worker exports as
  // MALVOSS_AUTH_TOKEN), given by the composition.
  std::string auth_token{};
  // Sends the artifact PUTs; null: one process-wide client without a time limit.
  std::shared_ptr<const platform::http::Client> upload_client{};
  platform::Clock* clock = nullptr;  // the result's completion time; nullptr: the system clock
};

// Reads the worker identity profile (organisation, server address) at each call.
std::shared_ptr<Finalizer> new_finalizer(FinalizerOptions options = {});

// The extension of an original name: from its last "." on, looking back only as far as the
// last "/" or "\"; "" without one.
std::string artifact_extension(std::string_view original_name);

}  // namespace malvoss::worker::agentrun
