// The run-event journal: numbers a run's events from 1, stamps them with the run's trace and
// route, publishes them strictly in sequence order, and keeps the compact archive, finished
// tool calls and latest usage that the run's completion record is made from.
//
// Record may be called from several threads at once (the runtime's, through the serial
// observer, and the run's own). Snapshot may be called at any time; it returns a copy.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "messaging/run_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/time/time.hpp"
#include "worker/agentrun/domain/request.hpp"
#include "worker/agentrun/event_context.hpp"
#include "worker/agentrun/run_event_publisher.hpp"

namespace malvoss::worker::agentrun {

struct RunEventDraft {
  platform::TimePoint occurred_at = platform::kZeroTime;  // unset: the time of recording
  messaging::RunEventBody body;  // seq, reply, member and assistant ids are the journal's
};

struct JournalSnapshot {
  std::vector<domain::ToolCallRecord> tool_calls;  // finished, in order
  std::optional<domain::Usage> usage;              // of the last completed message that had one
  std::vector<messaging::RunEventRecord> events;   // the archive, deltas merged, by seq
};

class Journal {
 public:
  virtual ~Journal() = default;
  // Numbers, archives and publishes one event. Errors: "clone run event body: …" (nothing
  // recorded), "archive run event: …" (published anyway), or the publisher's own (later events
  // still publish).
  virtual platform::Status record(const platform::Context& ctx, const RunEventDraft& draft) = 0;
  virtual JournalSnapshot snapshot() const = 0;
};

class JournalFactory {
 public:
  virtual ~JournalFactory() = default;
  virtual std::shared_ptr<Journal> make(const domain::RunRequest* request, const EventContext& event_context,
                                        std::shared_ptr<RunEventPublisher> publisher) = 0;
};

// The run id and trace id come from `request`, else from the event context. A null publisher
// publishes nothing. "Now" is `clock`'s.
std::shared_ptr<Journal> new_journal(const domain::RunRequest* request, std::shared_ptr<RunEventPublisher> publisher,
                                     const EventContext& event_context,
                                     platform::Clock& clock = platform::system_clock());

// Makes journals with new_journal on `clock`.
std::shared_ptr<JournalFactory> new_journal_factory(platform::Clock& clock = platform::system_clock());

}  // namespace malvoss::worker::agentrun
