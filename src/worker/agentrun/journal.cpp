/*
 * Numbers a run's events, folds them into an archive and hands them to the publisher one at a
 * time. Under mu_, record takes a number and archives the event; under publish_mu_ it then waits
 * until that number is next. Archive and publication thus share one order, while a slow publisher
 * does not hold up snapshot. A number once taken must be passed on even after an error, or later
 * events would wait forever. Deltas are merged as plain text and turned into JSON only when a
 * snapshot is taken.
 */
#include "worker/agentrun/journal.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "messaging/subjects.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace json = platform::json;
namespace msg = messaging;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::TimePoint;

// The archived payload of message and reasoning events.
struct CompactMessage {
  std::string message_id;
  std::string role;
  std::string content;
  std::optional<msg::UsagePayload> usage;

  static constexpr auto json_record() {
    using T = CompactMessage;
    // Applies to all four fields, so empty ones are left out of the archived JSON.
    constexpr unsigned o = json::omitempty;
    return json::record("compactMessage", json::field("message_id", &T::message_id, o),
                        json::field("role", &T::role, o), json::field("content", &T::content, o),
                        json::field("usage", &T::usage, o));
  }
};

// Terminal events are numbered and published like others, but record keeps them out of the
// archive.
bool is_terminal(std::string_view type) {
  return type == msg::kRunCompleted || type == msg::kRunFailed || type == msg::kRunCancelled;
}

bool is_delta(std::string_view type) { return type == msg::kMessageDelta || type == msg::kReasoningDelta; }

// Passes an encoding error on unchanged; the caller adds the event type to it.
template <class T>
Result<json::RawJson> encode_raw(const T& v) {
  auto text = json::encode(v);
  if (!text) return platform::fail(text.error());
  return json::RawJson{std::move(*text)};
}

// The JSON of an optional part: null when absent.
template <class T>
Result<json::RawJson> encode_part(const std::optional<T>& part) {
  if (!part) return json::RawJson{"null"};
  return encode_raw(*part);
}

// The part of the payload that belongs to the event type; none for "run.started". Deltas are
// kept in their message form (Archived).
Result<json::RawJson> archive_payload(const msg::RunEventBody& body) {
  const std::string_view type = body.event;
  const msg::RunEventPayload& p = body.payload;
  // An empty payload, not the JSON null that an absent part gives.
  if (type == msg::kRunStarted) return json::RawJson{};
  if (type == msg::kMessageCompleted) return encode_raw(CompactMessage{p.message_id, p.role, p.content, p.usage});
  if (type == msg::kTodoUpdated || type == msg::kTodoSnapshot) {
    // An empty list did not survive the copy through JSON.
    if (p.todos.empty()) return json::RawJson{"null"};
    return encode_raw(p.todos);
  }
  if (type == msg::kToolCallStarted) return encode_part(p.tool_call);
  if (type == msg::kToolCallFinished) return encode_part(p.tool_result);
  if (type == msg::kApprovalRequested) return encode_part(p.approval_request);
  if (type == msg::kApprovalResolved) return encode_part(p.approval_decision);
  if (type == msg::kQuestionAsked) return encode_part(p.question_request);
  if (type == msg::kQuestionAnswered) return encode_part(p.question_answer);
  if (type == msg::kPlanPublished) return encode_part(p.plan_published);
  if (type == msg::kArtifactDeclared) return encode_part(p.artifact);
  if (type == msg::kWorkTitleUpdated) return encode_part(p.work_title);
  // Types without a case above are archived with their whole payload, so a new event type loses
  // nothing.
  return encode_raw(p);
}

// The total is worked out from input and output alone: 30 in and 20 out give 50, whatever the
// cache counts say.
domain::Usage usage_of(const msg::UsagePayload& u) {
  return domain::Usage{.total_tokens = u.input_tokens + u.output_tokens,
                       .input_tokens = u.input_tokens,
                       .output_tokens = u.output_tokens,
                       .cache_input_tokens = u.cache_input_tokens,
                       .cache_output_tokens = u.cache_output_tokens};
}

// One record of the archive. A delta with a message id is the record of its whole message: the
// first delta of that type and id keeps its place and seq, later ones add their content and
// become its last_seq. Deltas keep their message form and get their payload JSON when a
// snapshot is taken; the bytes are what encoding the merged form gives at any time.
struct Archived {
  msg::RunEventRecord rec;
  // Set for delta events only. While it is set, the payload in rec stays empty and snapshot fills
  // it in its copy.
  std::optional<CompactMessage> delta;
};

class RunJournal final : public Journal {
 public:
  RunJournal(const domain::RunRequest* request, std::shared_ptr<RunEventPublisher> publisher, EventContext ec,
             platform::Clock& clock)
      : ec_(std::move(ec)), publisher_(std::move(publisher)), clock_(clock) {
    // The request may be null; both ids then come from the event context.
    if (request != nullptr) {
      run_id_ = request->run_id;
      trace_id_ = request->trace_id;
    }
    // Reads the member ec_, because the parameter ec has been moved from by now.
    if (run_id_.empty()) run_id_ = ec_.run_id;
    if (trace_id_.empty()) trace_id_ = ec_.trace_id;
  }

  Status record(const Context& ctx, const RunEventDraft& draft) override {
    msg::RunEventEnvelope env;
    // Through the JSON form, so what is kept and published is exactly what the wire carries:
    // members the JSON leaves out when empty are absent here too.
    auto encoded = json::encode(draft.body);
    // This failure and the next return before a number is taken, so they leave no gap in the
    // sequence.
    if (!encoded) return platform::fail(platform::wrap(encoded.error(), "clone run event body"));
    if (auto st = json::decode_into(*encoded, env.body); !st) {
      return platform::fail(platform::wrap(st.error(), "clone run event body"));
    }
    // Read before the lock, so with several threads the times need not rise along with the
    // numbers.
    const TimePoint at = platform::is_zero(draft.occurred_at) ? clock_.now() : draft.occurred_at;

    std::optional<Error> archive_err;
    std::int64_t seq = 0;
    {
      // Numbering and archiving share one lock, which is what keeps events_ in seq order.
      std::lock_guard lk(mu_);
      seq = ++max_seq_;
      env.body.seq = seq;
      // Reply ids already on the event win over those of the context.
      if (env.body.reply_to_message_ids.empty()) env.body.reply_to_message_ids = ec_.reply_to_message_ids;
      observe_locked(env.body);
      if (!is_terminal(env.body.event)) {
        // Kept for later and not returned here: the number is taken, so its publishing turn still
        // has to be used.
        if (auto st = archive_locked(env.body, at); !st) archive_err = st.error();
      }
    }
    // Needs no lock, since it reads only members that don't change after construction.
    fill_envelope(env, seq, at);

    Status published;
    {
      std::unique_lock lk(publish_mu_);
      // Number 3 waits here until 1 and 2 have had their turns, even if its thread arrives first.
      publish_cond_.wait(lk, [&] { return next_publish_seq_ == seq; });
      // The turn passes on whatever the publisher does, or every later event would wait forever.
      struct PassTurn {
        RunJournal& j;
        // Runs on an exception too, and before lk is released, as pass is declared after it. The
        // counter therefore changes under its mutex.
        ~PassTurn() {
          ++j.next_publish_seq_;
          // Each waiter waits for a different number, so waking just one could wake the wrong one
          // and leave the next in line asleep.
          j.publish_cond_.notify_all();
        }
      } pass{*this};
      // Called with publish_mu_ held, so calls never overlap. A publisher must not call record on
      // this journal, as that would wait for a turn that can't come.
      if (publisher_) published = publisher_->publish_run_event(ctx, env);
    }
    // Takes precedence over a publisher error, which is then not reported.
    if (archive_err) return platform::fail(platform::wrap(*archive_err, "archive run event"));
    return published;
  }

  JournalSnapshot snapshot() const override {
    JournalSnapshot snap;
    // Held for the whole copy, so tool calls, usage and events belong to the same moment; record
    // waits meanwhile.
    std::lock_guard lk(mu_);
    snap.tool_calls = tool_records_;
    snap.usage = usage_;
    snap.events.reserve(events_.size());
    for (const auto& a : events_) {
      snap.events.push_back(a.rec);
      if (!a.delta) continue;
      // Sized once: a message's joined content is most of its record.
      std::string& text = snap.events.back().payload.text;
      text.reserve(a.delta->content.size() + a.delta->message_id.size() + 128);
      // A delta that can't be encoded becomes null instead of costing the caller the whole
      // snapshot.
      if (!json::encode_to(text, *a.delta)) text = "null";
    }
    return snap;
  }

 private:
  // The caller holds mu_, as for archive_locked.
  void observe_locked(const msg::RunEventBody& body) {
    if (body.event == msg::kMessageCompleted) {
      // Replaces the earlier usage and does not add to it. A completed message without usage
      // leaves the last known one in place.
      if (body.payload.usage) usage_ = usage_of(*body.payload.usage);
    } else if (body.event == msg::kToolCallFinished) {
      if (const auto& r = body.payload.tool_result) {
        tool_records_.push_back(domain::ToolCallRecord{r->tool_call_id, r->name, r->result, r->error});
      }
    }
  }

  Status archive_locked(const msg::RunEventBody& body, TimePoint at) {
    const auto& p = body.payload;
    // A delta without a message id can't be matched to others, so it gets a record of its own.
    if (is_delta(body.event) && !p.message_id.empty()) {
      // The zero byte keeps type and id apart, so message and reasoning deltas of one id stay
      // separate records.
      key_.assign(body.event).push_back('\0');
      key_ += p.message_id;
      if (auto it = by_key_.find(key_); it != by_key_.end()) {
        // Found by index, since a pointer would go stale when events_ grows.
        Archived& into = events_[it->second];
        // Only content grows; role and usage stay those of the first delta. Deltas Hel at 4 and lo
        // at 6 become one record with seq 4, last_seq 6 and content Hello.
        into.delta->content += p.content;
        into.rec.last_seq = body.seq;
        return {};
      }
      // The current size is the index the record gets from push_back below. No return lies between
      // the two for a delta, so the index can't point at a missing record.
      by_key_.emplace(key_, events_.size());
    }
    Archived a;
    if (is_delta(body.event)) {
      a.delta = CompactMessage{p.message_id, p.role, p.content, p.usage};
    } else {
      auto payload = archive_payload(body);
      // Returns before anything is stored, so the archive has no record of this event although it
      // is still published.
      if (!payload) {
        return platform::fail(platform::wrap(payload.error(), fmt::format("archive {} payload", body.event)));
      }
      a.rec.payload = std::move(*payload);
    }
    a.rec.seq = body.seq;
    a.rec.last_seq = body.seq;
    a.rec.type = body.event;
    a.rec.timestamp = platform::unix_millis(at);
    a.rec.assistant_id = ec_.assistant_public_id;
    events_.push_back(std::move(a));
    return {};
  }

  void fill_envelope(msg::RunEventEnvelope& env, std::int64_t seq, TimePoint at) const {
    // The number makes the id unique within the run: run-1 and 3 give run-1:3.
    env.id = fmt::format("{}:{}", run_id_, seq);
    env.type = std::string(msg::kMessageTypeRunEvent);
    env.created_at = at;
    env.trace.trace_id = trace_id_;
    env.trace.request_id = ec_.request_id;
    env.trace.task_id = ec_.task_id;
    env.trace.run_id = run_id_;
    env.trace.parent_id = ec_.parent_id;
    env.route.org_id = ec_.org_id;
    env.route.session_id = ec_.session_id;
    env.route.worker_id = ec_.worker_id;
    env.route.worker_public_id = ec_.worker_public_id;
    env.route.assistant_id = ec_.assistant_id;
    env.route.assistant_public_id = ec_.assistant_public_id;
    env.route.client_ip = ec_.client_ip;
    // Replaces whatever the draft had in these fields. Archiving happens earlier, which is why
    // archive_locked takes the assistant id from ec_ itself.
    env.body.assistant_pk_id = ec_.assistant_id;
    env.body.assistant_id = ec_.assistant_public_id;
    env.body.member_command_ids = ec_.member_command_ids;
  }

  // Never held together with publish_mu_.
  mutable std::mutex mu_;
  std::string run_id_;
  std::string trace_id_;
  const EventContext ec_;
  const std::shared_ptr<RunEventPublisher> publisher_;
  // Held by reference, so the clock must outlive the journal.
  platform::Clock& clock_;
  std::int64_t max_seq_ = 0;
  std::vector<Archived> events_;  // in seq order
  std::unordered_map<std::string, std::size_t> by_key_;  // delta type and message id → its record
  // A buffer for building lookup keys, kept between calls to reuse its memory; guarded by mu_.
  std::string key_;
  std::optional<domain::Usage> usage_;
  std::vector<domain::ToolCallRecord> tool_records_;

  // Guards next_publish_seq_ and is held during the publisher's call.
  std::mutex publish_mu_;
  std::condition_variable publish_cond_;
  // Starts at 1 because max_seq_ is raised from 0 before its first use.
  std::int64_t next_publish_seq_ = 1;
};

class RunJournalFactory final : public JournalFactory {
 public:
  // Keeps a reference that it also hands to its journals, so the clock must outlive the factory
  // and all of them.
  explicit RunJournalFactory(platform::Clock& clock) : clock_(clock) {}
  std::shared_ptr<Journal> make(const domain::RunRequest* request, const EventContext& event_context,
                                std::shared_ptr<RunEventPublisher> publisher) override {
    return new_journal(request, std::move(publisher), event_context, clock_);
  }

 private:
  platform::Clock& clock_;
};

}  // namespace

std::shared_ptr<Journal> new_journal(const domain::RunRequest* request, std::shared_ptr<RunEventPublisher> publisher,
                                     const EventContext& event_context, platform::Clock& clock) {
  // The journal gets its own copy of the context, so the caller's may go away.
  return std::make_shared<RunJournal>(request, std::move(publisher), event_context, clock);
}

std::shared_ptr<JournalFactory> new_journal_factory(platform::Clock& clock) {
  return std::make_shared<RunJournalFactory>(clock);
}

}  // namespace malvoss::worker::agentrun
