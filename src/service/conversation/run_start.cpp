// Run bookkeeping on the stored messages: a run start moves the user messages it answers to
// "processing" and records where its events begin on the bus (so a client can replay them), the
// first stream event records the stream start, and the run's end gives the final status. The
// run projectors call these one event at a time, each in its own transaction.
#include <chrono>
#include <cmath>

#include "core/logs/logs.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/mq/bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "service/conversation/posting.hpp"
#include "service/conversation/session_service.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
using platform::fail;

namespace {

// Subtracted from the service clock's current time to give the lower bound of the stream start's
// message lookup. A processing message stored 31 minutes earlier is left without a position.
constexpr auto kStreamStartWindow = std::chrono::minutes(30);
constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kStatusPending = "pending";
constexpr std::string_view kStatusProcessing = "processing";

// Stores the number as bare JSON digits, so 120 is kept as 120 and not as a quoted string, and
// replaces an earlier value under the same key. It changes only the message in memory; the caller
// has to save the row.
void set_seq(types::ObjectMetadata& metadata, std::string_view key, std::uint64_t seq) {
  metadata.extra[std::string(key)] = json::RawJson{std::to_string(seq)};
}

// Turns both ways of having no session into an error, so callers can use the result without a
// further check. The lookup is unscoped: no org is passed with the public id.
Result<types::Session> load_session(const Context& ctx, const platform::sql::Db& handle, std::string_view public_id) {
  auto s = db::get_session_by_public_id(ctx, handle, db::unscoped, public_id);
  // The outer result tells whether the query worked, the inner one whether a row was found. Only
  // the query error is wrapped; a missing row gets its own "not found" text.
  if (!s) return fail(platform::wrap(s.error(), "find session " + std::string(public_id)));
  if (!*s) return fail("session " + std::string(public_id) + " not found");
  return std::move(**s);
}

// Log format only: ids 4 and 9 give "[4 9]", and an empty list gives "[]".
std::string ids_text(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

namespace {
// A positive integer, or a positive float (JSON columns give numbers so) cut to an integer.
std::optional<std::uint64_t> recorded_seq(const types::ObjectMetadata& metadata, std::string_view key) {
  auto it = metadata.extra.find(std::string(key));
  if (it == metadata.extra.end()) return std::nullopt;
  const std::string_view text = platform::trim_space(it->second.text);
  // Integers are tried first because a double can't hold every value above 2^53 exactly. A stored
  // 0 parses but fails the > 0 test, then fails the float test too, and so counts as not recorded.
  if (auto n = platform::parse_uint(text, 10); n && *n > 0) return *n;
  // Reached by texts such as 1.2e3, which gives 1200, or 77.0, which gives 77. Negative numbers
  // and text that isn't a number end as nullopt.
  auto f = json::decode<double>(text);
  if (!f || !std::isfinite(*f) || *f <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*f);
}
}  // namespace

// nullopt stands for a missing key as well as a stored 0. The stream start relies on this: a
// message holding 0 still gets its position filled in, while one holding 5 keeps it.
std::optional<std::uint64_t> response_stream_start_seq(const types::ObjectMetadata& metadata) {
  return recorded_seq(metadata, kResponseStreamStartSeqKey);
}

std::optional<std::uint64_t> state_start_seq(const types::ObjectMetadata& metadata) {
  return recorded_seq(metadata, kStateStartSeqKey);
}

// For callers without a transaction of their own. It opens one around the bookkeeping and runs the
// returned callback only after that transaction has succeeded, so a rolled back run start is never
// announced. The callback returns nothing, so trouble while announcing can't turn the saved run
// start into an error.
Status SessionServiceImpl::handle_session_run_started(const Context& ctx, const SessionRunStartedRequest* req) const {
  AfterCommit after;
  auto st = db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto r = handle_session_run_started_on(ctx, tx, req);
    if (!r) return fail(r.error());
    after = std::move(*r);
    return {};
  });
  if (!st) return st;
  if (after) after(ctx);
  return {};
}

// For callers that already hold a transaction: the message changes go through tx, and the
// announcement is handed back as a function to be run once tx has committed. The request is
// checked before any query. A state start of 0 is refused, while a stream start of 0 is accepted
// and means the position isn't known yet.
Result<AfterCommit> SessionServiceImpl::handle_session_run_started_on(const Context& ctx, const platform::sql::Db& tx,
                                                                      const SessionRunStartedRequest* req) const {
  if (req == nullptr) return fail("request is required");
  if (req->session_id.empty()) return fail(ErrSessionIDRequired);
  if (req->state_start_seq == 0) return fail("state_start_seq is required");
  auto session = load_session(ctx, tx, req->session_id);
  if (!session) return fail(session.error());

  // The request id is a fallback for when the reply list is empty. With reply ids "12", " 12 ",
  // "x" and "0" the result is message 12 alone and the request id is not used; with no reply ids,
  // "req_13" leads to message 13.
  auto ids = reply_message_ids(req->reply_to_message_ids, req->request_id);
  if (ids.empty()) {
    core::logs::warn_contextf(ctx, "run started without reply message ids: session_id={} request_id={}",
                              req->session_id, req->request_id);
    return fail(ErrNoReplyMessageIDs);
  }

  // Reading the rows and saving them share one nested transaction. The first failed save ends the
  // loop, and its error is returned to the caller, whose own transaction then sees the failure
  // too.
  auto st = tx.transaction(ctx, [&](const platform::sql::Db& sp) -> Status {
    auto messages = db::get_session_messages_by_ids(ctx, sp, session->id, ids);
    if (!messages) return fail(messages.error());
    for (auto& m : *messages) {
      // Anything already past pending keeps its recorded positions.
      if (m.role != kRoleUser || m.status != kStatusPending) continue;
      m.status = std::string(kStatusProcessing);
      // An unknown position leaves the key out, which lets set_session_stream_start_seq fill it in
      // when the first stream event arrives.
      if (req->stream_start_seq != 0) set_seq(m.metadata, kResponseStreamStartSeqKey, req->stream_start_seq);
      set_seq(m.metadata, kStateStartSeqKey, req->state_start_seq);
      if (auto saved = platform::sql::save(ctx, sp, m); !saved) return saved;
    }
    return {};
  });
  if (!st) return fail(st.error());

  // The callback runs after this method has returned, so it can't hold the caller's request
  // pointer or these locals. The request is copied, while the session and ids are moved out and
  // must not be read below. The service itself is captured as a plain pointer and has to outlive
  // the callback.
  auto done = std::make_shared<const SessionRunStartedRequest>(*req);
  auto s = std::make_shared<const types::Session>(std::move(*session));
  auto reply_ids = std::make_shared<const std::vector<std::uint64_t>>(std::move(ids));
  return AfterCommit([this, done, s, reply_ids](const Context& c) {
    // Stays 0 when the request names no assistant or the name can't be resolved. The event is
    // still published then, just without assistant id and names.
    std::uint64_t assistant_id = 0;
    if (!done->assistant_id.empty()) {
      auto resolved = resolve_assistant_by_public_id(c, db, s->org_id, done->assistant_id);
      if (resolved) {
        assistant_id = *resolved;
      } else {
        core::logs::warn_contextf(c, "resolve assistant public id {}: {}", done->assistant_id,
                                  resolved.error().message());
      }
    }
    // Uses the service's own database handle instead of tx, whose transaction is over by the time
    // this runs.
    publish_assistant_reply_started_event(c, &db, eventbus.get(), s.get(), done->run_id, assistant_id, now_clock());
    core::logs::info_contextf(c, "handled session run started: session_id={} run_id={} state_start_seq={} reply_ids={}",
                              done->session_id, done->run_id, done->state_start_seq, ids_text(*reply_ids));
  });
}

// Works in two steps: a lookup outside the transaction finds candidate ids, then the transaction
// reads those rows again and decides on what it finds there. A run that completes between the two
// steps is therefore seen as completed and left alone.
Status SessionServiceImpl::set_session_stream_start_seq(const Context& ctx, std::string_view session_id,
                                                        std::uint64_t stream_seq) const {
  auto session = load_session(ctx, db, session_id);
  if (!session) return fail(session.error());
  auto recent = db::get_recent_processing_user_messages(ctx, db, session->id, now_clock().now() - kStreamStartWindow);
  if (!recent) {
    return fail(platform::wrap(recent.error(), "get processing messages for session " + std::to_string(session->id)));
  }
  // Having nothing to stamp is a success, for example when the session's messages are all still
  // pending.
  if (recent->empty()) {
    core::logs::debug_contextf(ctx, "SetSessionStreamStartSeq: no processing messages for session {}, skipping",
                               session_id);
    return {};
  }
  // Only the ids are carried over. Saving the rows read here could write an outdated "processing"
  // over a newer status.
  std::vector<std::uint64_t> ids;
  ids.reserve(recent->size());
  for (const auto& m : *recent) ids.push_back(m.id);
  return db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto messages = db::get_session_messages_by_ids(ctx, tx, session->id, ids);
    if (!messages) return fail(messages.error());
    for (auto& m : *messages) {
      // The first recorded start wins; a still-pending message waits for its run start.
      if (m.status != kStatusProcessing || response_stream_start_seq(m.metadata)) continue;
      set_seq(m.metadata, kResponseStreamStartSeqKey, stream_seq);
      if (auto saved = platform::sql::save(ctx, tx, m); !saved) return saved;
    }
    return {};
  });
}

// Passes an empty request id, so the fallback used at run start is off: a list without usable ids
// changes no message.
Status update_reply_message_status(const Context& ctx, const platform::sql::Db& tx, std::uint64_t session_id,
                                   std::span<const std::string> raw_reply_ids, std::string_view status) {
  return db::set_user_messages_status(ctx, tx, session_id, reply_message_ids(raw_reply_ids, ""), status);
}

// Returns nothing, so failures reach the log and not the caller. A missing session, bus or handle,
// or a closed handle, ends it silently.
void publish_assistant_reply_started_event(const Context& ctx, const platform::sql::Db* handle,
                                           infra::mq::Publisher* bus, const types::Session* session,
                                           std::string_view run_id, std::uint64_t assistant_id,
                                           const platform::Clock& clock) {
  if (session == nullptr || bus == nullptr || handle == nullptr || !handle->is_open()) return;
  // Sessions outside a project, such as plain chats, have no project id. The value 0 stands for
  // that and skips the event, since the subject is built from both org and project.
  const std::uint64_t project_id = session->project_id.value_or(0);
  if (project_id == 0 || session->org_id == 0) {
    core::logs::info_contextf(ctx, "skip assistant reply event: session_id={} project_id={} org_id={}",
                              session->public_id, project_id, session->org_id);
    return;
  }
  MessageCreatedData d;
  d.sender_type = "assistant";
  d.run_id = std::string(run_id);
  if (assistant_id != 0) {
    d.assistant_id = assistant_id_to_public_id(ctx, handle, assistant_id);
    auto a = db::get_digital_assistant_by_id(ctx, *handle, db::unscoped, assistant_id);
    // A failed lookup is logged, while a missing row just leaves both names empty. Neither stops
    // the event.
    if (!a) {
      core::logs::warn_contextf(ctx, "publishAssistantReplyStartedEvent: get assistant {}: {}", assistant_id,
                                a.error().message());
    } else if (*a) {
      d.sender_name = (*a)->name;
      d.assistant_name = (*a)->name;
    }
  }
  auto data = json::encode(d);
  if (!data) {
    core::logs::warn_contextf(ctx, "publishAssistantReplyStartedEvent: marshal data: {}", data.error().message());
    return;
  }
  auto subject = messaging::project_notify_subject(session->org_id, project_id);
  if (!subject) {
    core::logs::warn_contextf(ctx, "publishAssistantReplyStartedEvent: build subject: {}", subject.error().message());
    return;
  }
  // Milliseconds since the epoch, taken from the clock passed in, so a test with a fixed clock can
  // compare the exact value.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // The payload is already encoded and goes in as raw JSON, which makes it a nested object and not
  // a quoted string. It is moved here, so data must not be used afterwards.
  GlobalEventPayload event{"message.created", project_id, session->public_id, 0, now_ms,
                           json::RawJson{std::move(*data)}};
  if (auto st = bus->publish(ctx, *subject, event); !st) {
    core::logs::warn_contextf(ctx, "publishAssistantReplyStartedEvent: publish to {}: {}", *subject,
                              st.error().message());
  }
  core::logs::info_contextf(
      ctx, "published message.created (assistant): session_id={} project_id={} run_id={} assistant_id={} subject={}",
      session->public_id, project_id, run_id, assistant_id, *subject);
}

}  // namespace malvoss::service::conversation
