// The pieces of the two event streams (session_stream.cpp) that tests reach directly: the
// run-event de-duplicator and the replay state of a session's in-flight messages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::infra::mq {
class Subscriber;
}

namespace malvoss::service::conversation {

// The run events one stream has relayed or dropped as already seen. Keyed by run and sequence:
// every run counts from 1, so two teammates' runs in one session share sequences. An event
// without a run id is keyed by its sequence alone.
class RunEventDedup {
 public:
  // True the first time (run, seq) is seen.
  bool mark(std::string_view run_id, std::int64_t seq);

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, std::int64_t>, std::less<>> seen_;
};

// The runs still answering a session's user messages (pending or processing, updated within the
// last 30 minutes).
struct SessionReplayState {
  std::uint64_t stream_start_seq = 0;  // smallest recorded response-stream start, 0 none
  std::uint64_t state_start_seq = 0;   // smallest recorded run start, 0 none
  std::set<std::string, std::less<>> message_ids;  // their row ids in decimal

  // Where a replaying subscription starts: the run start, else the stream start, else 0.
  std::int64_t start_position() const;
};

// The raw run events of one live stream, handed over by the hub's delivery thread and worked
// off by the stream's own calling thread (which may wait on an artifact's version).
struct LiveEventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
  // Under mu: the calling thread sleeps on cv and nobody has been asked to wake it yet.
  bool waiting = false;
  std::size_t waker = 0;  // which of the hub's wakers; set when watched
};

// Live session streams share one bus subscription per organisation to
// "org.<o>.session.*.run.>" (new events only): its delivery thread reads the session from the
// subject and hands the bytes to every live stream of that session, never blocking on one.
// Waking a sleeping stream is left to the hub's few waker threads, shared by all organisations: a
// burst for a thousand streams is a thousand wake-ups, which on the one delivery thread would
// queue every later event behind them. The wakers start with the first live stream and live as
// long as the hub; an organisation's subscription starts with its first live stream and ends
// with its last. Replaying streams read through their own subscription.
class SessionStreamHub {
 public:
  SessionStreamHub();
  ~SessionStreamHub();
  SessionStreamHub(const SessionStreamHub&) = delete;
  SessionStreamHub& operator=(const SessionStreamHub&) = delete;

  // Registers `queue` for the session's events; the subscription is started when the
  // organisation has none. Keep the returned value for as long as the stream lives.
  std::shared_ptr<void> watch(infra::mq::Subscriber& bus, std::uint64_t org_id, const std::string& session_id,
                              std::shared_ptr<LiveEventQueue> queue);
  // Live streams registered now.
  std::size_t watching() const;

 private:
  struct Org;
  class Waker;
  void unwatch(std::uint64_t org_id, const std::string& session_id, const LiveEventQueue* queue);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Waker>> wakers_;  // under mu_; outlive every organisation's reader
  std::size_t next_waker_ = 0;                   // under mu_
  std::map<std::uint64_t, std::shared_ptr<Org>> orgs_;
};

platform::Result<SessionReplayState> get_session_replay_state(const platform::Context& ctx, const platform::sql::Db& db,
                                                    std::uint64_t session_id, platform::TimePoint now);

}  // namespace malvoss::service::conversation
