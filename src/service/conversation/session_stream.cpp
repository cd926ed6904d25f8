// The two event streams of the session service: a session's run events as public session events,
// and the organisation's project notifications for one member.
#include "service/conversation/session_stream.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/logs/logs.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "infra/mq/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/time/duration.hpp"
#include "service/conversation/session_service.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
using platform::fail;

namespace {

// Replay looks back this far from the caller's clock; a message still processing but older than
// this adds neither an id nor a start position.
constexpr auto kReplayWindow = std::chrono::minutes(30);
// Bus positions are passed as signed 64-bit numbers, so a larger unsigned value would turn
// negative when cast.
constexpr std::uint64_t kMaxPosition = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool terminal_run_event(std::string_view type) {
  return type == messaging::kRunCompleted || type == messaging::kRunFailed || type == messaging::kRunCancelled;
}

// The ids are compared as decimal text, the form get_session_replay_state stores them in. An empty
// set matches no event.
bool replies_to(const messaging::RunEventBody& body, const std::set<std::string, std::less<>>& ids) {
  for (const auto& id : body.reply_to_message_ids) {
    if (ids.contains(id)) return true;
  }
  return false;
}

// What one stream's bus handler needs; shared with the handler so that it outlives the call
// whatever the bus does with the handler's copies.
struct SessionStream {
  const SessionServiceImpl* service = nullptr;
  Context ctx = Context::background();  // the request's
  // Cancels the context stream_session_events waits on, which is how a terminal event makes that
  // call return.
  platform::CancelFunc end;
  std::uint64_t org_id = 0;
  std::string session_id;
  // Unset lets the events of every worker through; set, it drops those routed from any other
  // worker.
  std::optional<std::uint64_t> worker_filter;
  std::optional<SessionReplayState> replay;
  SessionEventSink* sink = nullptr;
  RunEventDedup dedup;
  std::atomic<bool> ended{false};

  // Filters run before the dedup mark, so an event that is filtered out leaves no trace in the
  // set. The mark comes before projection and emission, so an event that fails in either is not
  // tried again when the bus redelivers it.
  void handle(std::string_view data) {
    // Whatever the bus still delivers after the run ended is not this stream's any more.
    if (ended.load(std::memory_order_acquire)) return;
    auto event = platform::json::decode<messaging::RunEventEnvelope>(data);
    if (!event) {
      core::logs::warn_contextf(ctx, "failed to unmarshal to RunEvent: {}", event.error().message());
      return;
    }
    const auto& body = event->body;
    if (body.seq == 0) return;
    if (worker_filter && event->route.worker_id != *worker_filter) return;
    if (replay && !replies_to(body, replay->message_ids)) return;
    if (!dedup.mark(event->trace.run_id, body.seq)) return;
    // Both values are taken now because body refers into event, which is moved into the projection
    // two lines down.
    const bool terminal = terminal_run_event(body.event);
    const std::string type = body.event;
    auto pub = service->project_session_run_event(ctx, org_id, std::move(*event));
    if (!pub) {
      core::logs::warn_contextf(ctx, "unknown run event type: {}", type);
      return;
    }
    // A failed emit is only logged, so a terminal event still ends the stream even if the client
    // did not get it.
    if (auto st = sink->emit_session_event(ctx, *pub); !st) {
      core::logs::warn_contextf(ctx, "failed to emit session event for session {}: {}", session_id,
                                st.error().message());
    }
    if (terminal) {
      // The flag is set before the cancel, so a delivery that arrives while the waiting call is
      // still winding down is already turned away at the top of handle.
      ended.store(true, std::memory_order_release);
      end();
    }
  }
};

}  // namespace

// True only the first time a pair is seen: run "a" with seq 3 gives true, then false, while run
// "b" with seq 3 gives true again. The mutex makes check and insert one step.
bool RunEventDedup::mark(std::string_view run_id, std::int64_t seq) {
  std::lock_guard lk(mu_);
  return seen_.emplace(std::string(run_id), seq).second;
}

// The state position wins whenever it is usable, even if the stream position is smaller: state 120
// and stream 95 give 120, state 0 and stream 95 give 95. With neither in range the result is 0,
// the value the hub's live subscription also passes.
std::int64_t SessionReplayState::start_position() const {
  if (state_start_seq >= 1 && state_start_seq <= kMaxPosition) return static_cast<std::int64_t>(state_start_seq);
  if (stream_start_seq >= 1 && stream_start_seq <= kMaxPosition) return static_cast<std::int64_t>(stream_start_seq);
  return 0;
}

Result<SessionReplayState> get_session_replay_state(const Context& ctx, const platform::sql::Db& handle,
                                                    std::uint64_t session_id, platform::TimePoint now) {
  auto messages = db::get_recent_processing_user_messages(ctx, handle, session_id, now - kReplayWindow);
  if (!messages) return fail(messages.error());
  SessionReplayState out;
  // Zero means "not set yet" in the target and is ignored as an input. Feeding 0, 50, 40, 60 in
  // turn leaves 0, 50, 40, 40, so the replay starts early enough for the oldest message.
  auto keep_smallest = [](std::uint64_t& at, std::optional<std::uint64_t> v) {
    if (v && *v != 0 && (at == 0 || *v < at)) at = *v;
  };
  for (const auto& m : *messages) {
    out.message_ids.insert(std::to_string(m.id));
    keep_smallest(out.stream_start_seq, response_stream_start_seq(m.metadata));
    keep_smallest(out.state_start_seq, state_start_seq(m.metadata));
  }
  return out;
}

// ---- The hub of live streams ----

// Wakes the sleeping streams handed to it, so that the delivery thread never makes those calls.
class SessionStreamHub::Waker {
 public:
  Waker() : thread_([this] { run(); }) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // The thread leaves its loop only when nothing is due, so queues handed over before the stop are
  // still notified before the join returns.
  ~Waker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void wake(std::shared_ptr<LiveEventQueue> q) {
    bool idle = false;
    {
      std::lock_guard lk(mu_);
      due_.push_back(std::move(q));
      // Read under the same lock as the push. If the thread is busy, it must take this lock again
      // and test due_ before it can sleep, so skipping the notify loses no wake-up.
      idle = idle_;
    }
    // While it works off a batch it takes the next without being woken.
    if (idle) cv_.notify_one();
  }

 private:
  void run() {
    std::vector<std::shared_ptr<LiveEventQueue>> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      idle_ = true;
      cv_.wait(lk, [&] { return stop_ || !due_.empty(); });
      idle_ = false;
      if (due_.empty()) return;  // stopping, nothing left to wake
      // Swapping takes the whole backlog at once and leaves the emptied buffer behind for reuse.
      // The notifies then run unlocked, so wake() is not held up by them.
      batch.swap(due_);
      lk.unlock();
      for (const auto& q : batch) q->cv.notify_one();
      // Drops the references while unlocked; one of them may be the last to a queue whose stream
      // has already gone.
      batch.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<LiveEventQueue>> due_;
  bool idle_ = false;
  bool stop_ = false;
  // Must stay the last member: members are initialised in declaration order, and run() uses the
  // mutex, the condition variable and the flags as soon as the thread starts.
  std::thread thread_;
};

namespace {
// Enough to spread a burst's wake-ups; the hub's, shared by every organisation.
constexpr std::size_t kStreamWakers = 4;
}  // namespace

// Defined here rather than in the header because Waker and Org are complete types only in this
// file.
SessionStreamHub::SessionStreamHub() = default;
SessionStreamHub::~SessionStreamHub() = default;

struct SessionStreamHub::Org {
  std::map<std::string, std::vector<std::shared_ptr<LiveEventQueue>>, std::less<>> sessions;
  // Counts streams, not sessions: one is added per watch and taken off per unwatch, and reaching
  // zero ends the organisation's subscription.
  std::size_t watchers = 0;
  platform::CancelFunc stop;
  std::thread reader;
};

namespace {
// "org.<o>.session.<sid>.run.<lane>" → <sid>.
std::string_view session_of(std::string_view subject) {
  constexpr std::string_view kSession = ".session.";
  const auto at = subject.find(kSession);
  if (at == std::string_view::npos) return {};
  subject.remove_prefix(at + kSession.size());
  const auto end = subject.rfind(".run.");
  return end == std::string_view::npos ? std::string_view{} : subject.substr(0, end);
}
}  // namespace

// Registers the queue and returns a guard; dropping the guard's last copy unregisters it. The
// first watcher of an organisation also starts its subscription, which later watchers share. Both
// bus and hub must outlive the guard.
std::shared_ptr<void> SessionStreamHub::watch(infra::mq::Subscriber& bus, std::uint64_t org_id,
                                              const std::string& session_id, std::shared_ptr<LiveEventQueue> queue) {
  // Kept because queue is moved away below; it serves only to recognise the entry in unwatch and
  // is not dereferenced.
  const LiveEventQueue* key = queue.get();
  {
    std::lock_guard lk(mu_);
    auto& org = orgs_[org_id];
    const bool start = !org;
    if (start) org = std::make_shared<Org>();
    // Started with the first live stream, kept for the hub's life.
    while (wakers_.size() < kStreamWakers) wakers_.push_back(std::make_unique<Waker>());
    // Round robin over the wakers: counter 5 picks waker 1. It is set before the queue is
    // published in sessions, where the delivery thread reads it.
    queue->waker = next_waker_++ % kStreamWakers;
    org->sessions[session_id].push_back(std::move(queue));
    ++org->watchers;
    if (start) {
      auto [ctx, cancel] = platform::with_cancel(Context::background());
      org->stop = cancel;
      // A strong pointer would let the handler, held by Org's own reader thread, keep Org alive.
      std::weak_ptr<Org> weak = org;
      // Runs on the subscription's delivery thread, under the hub's lock only to find the
      // session's streams; never waits for one.
      infra::mq::MessageHandler deliver = [this, weak](const infra::mq::BusMessage& msg) {
        auto o = weak.lock();
        if (!o) return;
        const auto sid = session_of(msg.subject);
        // Locks nest as hub, then queue; the queue's is released before the waker's is taken. Code
        // holding a queue's lock must therefore not call into the hub.
        std::lock_guard lk(mu_);
        auto it = o->sessions.find(sid);
        if (it == o->sessions.end()) return;
        for (const auto& q : it->second) {
          bool sleeping = false;
          {
            std::lock_guard qlk(q->mu);
            q->items.push_back(msg.data);
            // Clearing the flag here gives one wake per sleep: of three events reaching a sleeping
            // stream, the first finds true and hands the queue to its waker, and the other two are
            // only appended.
            sleeping = std::exchange(q->waiting, false);
          }
          if (sleeping) wakers_[q->waker]->wake(q);
        }
      };
      // One subscription covers the organisation: "*" stands for any single session id and ">" for
      // whatever follows "run.".
      const std::string subject = fmt::format("org.{}.session.*.run.>", org_id);
      org->reader = std::thread([&bus, ctx = ctx, subject, deliver] {
        auto st = bus.subscribe_from(ctx, subject, 0, deliver);
        if (!st && !ctx.done()) {
          core::logs::warn_contextf(ctx, "subscribe to run events failed: {}", st.error().message());
        }
      });
    }
  }
  auto self = this;
  // A shared_ptr runs its custom deleter even when the pointer it holds is null, so this carries
  // no object, only the unwatch call.
  return std::shared_ptr<void>(nullptr, [self, org_id, session_id, key](void*) { self->unwatch(org_id, session_id, key); });
}

void SessionStreamHub::unwatch(std::uint64_t org_id, const std::string& session_id, const LiveEventQueue* queue) {
  std::shared_ptr<Org> ended;
  {
    std::lock_guard lk(mu_);
    auto it = orgs_.find(org_id);
    if (it == orgs_.end()) return;
    auto& org = it->second;
    if (auto s = org->sessions.find(session_id); s != org->sessions.end()) {
      std::erase_if(s->second, [&](const auto& q) { return q.get() == queue; });
      if (s->second.empty()) org->sessions.erase(s);
    }
    if (--org->watchers == 0) {
      // Moving the entry out keeps Org alive until its reader is joined. A watch that comes in
      // meanwhile finds no entry and starts a fresh subscription of its own.
      ended = std::move(org);
      orgs_.erase(it);
    }
  }
  // The last stream of the organisation ends its subscription, outside the lock: a delivery in
  // progress takes it.
  if (ended) {
    ended->stop();
    if (ended->reader.joinable()) ended->reader.join();
  }
}

std::size_t SessionStreamHub::watching() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [id, org] : orgs_) n += org->watchers;
  return n;
}

// Blocks the calling thread until the request ends or a terminal event is handled, and then
// returns success. Errors come back only from the checks before subscribing; later failures are
// logged.
Status SessionServiceImpl::stream_session_events(const Context& ctx, std::string_view session_id, bool replay,
                                                 std::string_view assistant_id, SessionEventSink& sink) const {
  auto access = get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  const std::uint64_t org = access->caller.org_id;

  auto stream = std::make_shared<SessionStream>();
  if (!assistant_id.empty()) {
    auto id = resolve_assistant_by_public_id(ctx, db, org, assistant_id);
    if (!id) return fail(id.error());
    if (*id == 0) return fail(fmt::format("digital assistant not found: {}", *id));
    auto dep = db::get_worker_deployment_by_assistant_id(ctx, db, db::unscoped, *id);
    if (!dep) return fail(platform::wrap(dep.error(), "resolve assistant worker deployment"));
    if (!*dep) return fail(fmt::format("worker deployment not found for assistant {}", *id));
    // The deployment is looked up without an organisation scope, so ownership is compared here,
    // before anything is subscribed.
    if ((*dep)->org_id != org) return fail("permission denied: assistant belongs to different org");
    stream->worker_filter = (*dep)->worker_id;
  }

  std::int64_t start = 0;
  if (replay) {
    auto state = get_session_replay_state(ctx, db, access->session.id, now_clock().now());
    if (!state) return fail(state.error());
    start = state->start_position();
    stream->replay = std::move(*state);
  }

  // Both lanes are checked as subjects, then read through one subscription: they are one bus
  // stream with one sequence, so a terminal event arrives after every delta sent before it.
  if (auto s = messaging::run_event_subject(org, session_id, messaging::kRunEventLaneStream); !s) {
    return fail(platform::wrap(s.error(), "failed to construct run stream topic"));
  }
  if (auto s = messaging::run_event_subject(org, session_id, messaging::kRunEventLaneState); !s) {
    return fail(platform::wrap(s.error(), "failed to construct run state topic"));
  }
  auto lanes = messaging::run_event_subject(org, session_id, "run.>");
  if (!lanes) return fail(platform::wrap(lanes.error(), "failed to construct run stream topic"));

  // A child of the request's context: it ends when the client leaves or when handle() calls end.
  // The stream keeps the request's own context for its work, so ending the stream does not cancel
  // that one.
  auto [inner, cancel] = platform::with_cancel(ctx);
  stream->service = this;
  stream->ctx = ctx;
  stream->end = cancel;
  stream->org_id = org;
  stream->session_id = std::string(session_id);
  stream->sink = &sink;

  if (!eventbus) {
    core::logs::warn_contextf(ctx, "subscribe to run events failed: no event bus");
  } else if (replay) {
    // From a position: a subscription of its own.
    infra::mq::MessageHandler on_message = [stream](const infra::mq::BusMessage& msg) { stream->handle(msg.data); };
    if (auto st = eventbus->subscribe_from(inner, *lanes, start, on_message); !st && !inner.done()) {
      core::logs::warn_contextf(ctx, "subscribe to run events failed: {}", st.error().message());
    }
  } else if (stream_hub) {
    // Live: through the organisation's shared subscription; this thread works off the events.
    auto queue = std::make_shared<LiveEventQueue>();
    auto wake = inner.on_cancel([queue] {
      { std::lock_guard lk(queue->mu); }
      queue->cv.notify_all();
    });
    auto watching = stream_hub->watch(*eventbus, org, std::string(session_id), queue);
    std::deque<std::string> batch;
    while (!inner.done()) {
      {
        std::unique_lock lk(queue->mu);
        while (queue->items.empty() && !inner.done()) {
          // Set again on each pass, under the queue's lock, because the delivery side clears it
          // when it asks for a wake and a wake-up may find nothing to do.
          queue->waiting = true;
          queue->cv.wait(lk);
        }
        queue->waiting = false;
        // Takes everything queued in one step so that events are handled unlocked; otherwise a
        // slow sink would block the delivery thread, which holds the hub's lock while it appends.
        batch.swap(queue->items);
      }
      for (const auto& data : batch) {
        // A terminal event in the middle of a batch cancels inner, and the rest of the batch is
        // then dropped.
        if (inner.done()) break;
        stream->handle(data);
      }
      batch.clear();
    }
    watching.reset();
    wake.stop();
  }
  // A failed subscription leaves the stream open and silent until the client leaves.
  inner.wait();
  cancel();
  return {};
}

Status SessionServiceImpl::stream_global_events(const Context& ctx, std::uint64_t org_id, std::uint64_t uin,
                                                std::uint64_t replay_since_seq, GlobalEventQueue queue) const {
  // Without an organisation or user there is nothing to subscribe to; the call stays open until
  // the request ends and returns that context's error.
  if (org_id == 0 || uin == 0) {
    ctx.wait();
    return fail(*ctx.err());
  }
  const std::string subject = fmt::format("org.{}.project.*.notify", org_id);
  // Clamped rather than rejected, so an oversized position becomes the largest signed one instead
  // of a negative number.
  const auto start = static_cast<std::int64_t>(std::min(replay_since_seq, kMaxPosition));

  struct GlobalStream {
    const SessionServiceImpl* service;
    Context ctx = Context::background();
    std::uint64_t org_id;
    std::uint64_t uin;
    GlobalEventQueue queue;
  };
  auto g = std::make_shared<GlobalStream>(GlobalStream{this, ctx, org_id, uin, std::move(queue)});
  infra::mq::MessageHandler on_message = [g](const infra::mq::BusMessage& msg) {
    const Context& ctx = g->ctx;
    auto ev = std::make_shared<GlobalEventPayload>();
    if (auto st = platform::json::decode_into(msg.data, *ev); !st) {
      core::logs::warn_contextf(ctx, "global events: unmarshal payload: {}", st.error().message());
      return;
    }
    if (!msg.reply.empty()) {
      // When the message has a reply subject and readable metadata, the bus stream's sequence
      // replaces whatever seq the payload carried; otherwise the decoded value stays.
      if (auto md = infra::mq::new_manual_delivery(msg)->metadata()) ev->seq = static_cast<std::int64_t>(md->stream);
    }
    // Asked for each event rather than once at subscription. If the check itself fails, the event
    // is withheld, not delivered.
    auto member = db::is_project_user_member(ctx, g->service->db, g->org_id, g->uin, ev->project_id);
    if (!member) {
      core::logs::warn_contextf(ctx, "global events: member check error, skip type={} project_id={} user_id={} err={}",
                                ev->type, ev->project_id, g->uin, member.error().message());
      return;
    }
    if (!*member) {
      core::logs::debug_contextf(ctx, "global events: skip non-member event type={} session_id={} project_id={} user_id={}",
                                 ev->type, ev->session_id, ev->project_id, g->uin);
      return;
    }
    // The fast path passes a copy of the pointer, so ev is still there for the timed send when the
    // queue is full.
    if (g->queue.try_send(std::shared_ptr<const GlobalEventPayload>(ev))) return;
    // Full: bounded by its own timer, not by the request; a slow client loses events instead.
    const auto wait = g->service->global_event_enqueue_wait;
    auto [wctx, stop] = platform::with_timeout(Context::background(), g->service->now_clock(), wait);
    // Copied for the log line, since ev is moved into send.
    const std::string type = ev->type;
    const std::string session_id = ev->session_id;
    const std::int64_t seq = ev->seq;
    auto st = g->queue.send(wctx, std::move(ev));
    stop();
    // A closed queue means the receiver has gone, so it is not reported as a full one.
    if (!st && !platform::is(st.error(), platform::ErrChanClosed)) {
      core::logs::warn_contextf(ctx, "global events: channel full, dropping event type={} session_id={} seq={} after {}",
                                type, session_id, seq, platform::format_duration(wait));
    }
  };
  auto [sub, cancel] = platform::with_cancel(ctx);
  if (!eventbus) {
    core::logs::warn_contextf(ctx, "global events: subscribe {} failed: no event bus", subject);
  } else if (auto st = eventbus->subscribe_from(sub, subject, start, on_message); !st && !ctx.done()) {
    core::logs::warn_contextf(ctx, "global events: subscribe {} failed: {}", subject, st.error().message());
  }
  // Holds the call open until the request ends, even if subscribing failed, and then returns
  // success.
  ctx.wait();
  cancel();
  return {};
}

}  // namespace malvoss::service::conversation
