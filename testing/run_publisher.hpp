// Scripted agent runs on real JetStream, as a worker publishes them: each event an envelope
// numbered from 1 ("<run_id>:<seq>"), stamped with the run's trace and route, on the run-event
// lane of its type, the terminal one under its id as "Nats-Msg-Id". A terminal event without
// records gets the run's archive (deltas of one message merged into one record), as the worker's
// completion carries it. For the server's run projectors and everything that reads runs back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/run_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/time/time.hpp"

namespace malvoss::testing {

// The facts of the run command that every envelope of the run carries.
struct RunRoute {
  std::uint64_t org_id = 0;
  std::string session_id;  // public id
  std::uint64_t worker_id = 0;
  std::string worker_public_id;
  std::uint64_t assistant_id = 0;
  std::string assistant_public_id;
  std::string run_id = "run-1";
  std::string trace_id;
  std::string request_id;
  std::string task_id;  // public id of the run's task, when it has one
  std::string client_ip;
  std::vector<std::string> reply_to_message_ids;
};

struct ScriptedRun {
  RunRoute route;
  std::vector<messaging::RunEventBody> events;  // in publishing order; seq and ids are filled in
  platform::TimePoint started_at = platform::from_unix_millis(1767312000000);  // later events 1 ms apart
};

// The four fixtures. Completed: started, two deltas of one message, a "use_skill" tool call
// (skill "pdf"), the completed message, then "run.completed" with result "done", usage
// total 999 / input 10 / output 5 and metadata (runtime "opencode", phase "final").
ScriptedRun completed_run(RunRoute route);
// Started, one delta, then "run.failed": payload content "boom", error {"E_RUNTIME", "runtime crashed"}.
ScriptedRun failed_run(RunRoute route);
// Started, one delta, then "run.cancelled" with error message "stopped by user" and no result.
ScriptedRun cancelled_run(RunRoute route);
// Started, "artifact.declared" of `artifact`, then "run.completed" listing it.
ScriptedRun artifact_run(RunRoute route, messaging::ArtifactPayload artifact);

// The envelopes the run publishes, in order.
std::vector<messaging::RunEventEnvelope> run_envelopes(const ScriptedRun& run);

struct PublishedEvent {
  std::string subject;
  std::string id;    // envelope id
  std::string type;  // body.event
  std::uint64_t stream_seq = 0;  // in SESSION_RUN_STREAM
};

class RunPublisher {
 public:
  // Connects to `url` and creates the session run stream when it is missing (the bus's
  // configuration), so a publisher may go first.
  static platform::Result<RunPublisher> connect(const std::string& url);
  RunPublisher(RunPublisher&&) noexcept;
  RunPublisher& operator=(RunPublisher&&) noexcept;
  ~RunPublisher();

  // Every event of the run, each acknowledged by the stream before the next goes.
  platform::Result<std::vector<PublishedEvent>> publish(const ScriptedRun& run);
  platform::Result<PublishedEvent> publish_envelope(const messaging::RunEventEnvelope& envelope);
  // Any bytes on any subject (malformed events); the stream sequence.
  platform::Result<std::uint64_t> publish_raw(const std::string& subject, std::string_view data);

 private:
  struct Conn;
  explicit RunPublisher(std::unique_ptr<Conn> conn);
  std::unique_ptr<Conn> conn_;
};

}  // namespace malvoss::testing
