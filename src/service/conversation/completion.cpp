// The run's reply becomes one stored assistant message: its chunks as the worker kept them, its
// artifacts, usage and metadata, and the final status of the user messages it answers. The
// sequence is taken inside the transaction, under the session row lock its look-up takes, so a
// reply and a concurrent post never share one. Every statement is a round trip that a loaded
// database makes slow, so the reply takes as few as the rows allow.
#include <chrono>

#include "core/logs/logs.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "platform/time/time.hpp"
#include "service/conversation/session_service.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
using platform::fail;

namespace {

constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusFailed = "failed";

// The parts both operations share.
struct Reply {
  bool failed = false;
  // The views and spans borrow from the request, so a Reply must not outlive it. What is needed
  // after the commit is first copied into owned objects.
  std::string_view session_id;
  std::string_view content;
  std::span<const std::string> reply_ids;
  std::span<const types::MessageChunk> chunks;
  std::span<const types::MessageArtifact> artifacts;
  // These two are read without a null check, so whoever builds a Reply has to set both. The
  // optional behind the pointer may still be empty.
  const std::optional<types::ObjectMetadata>* metadata = nullptr;
  const std::optional<types::MessageUsage>* usage = nullptr;
  TimePoint created_at = platform::kZeroTime;
  std::string_view run_id;
  std::string_view assistant_id;
  std::string_view error_msg;
  std::string_view error_code;
  // Used for failed replies only, where an empty value falls back to "failed".
  std::string_view status;
};

// `nested`: `tx` holds the caller's work too (a projector's receipt), so the reply's writes go
// in a savepoint that a failure rolls back alone. Otherwise the caller's transaction holds
// nothing else and rolls back whole on a failure.
Result<AfterCommit> store_reply(const SessionServiceImpl& svc, const Context& ctx, const platform::sql::Db& tx,
                                const Reply& r, bool nested) {
  const std::string_view op = r.failed ? "failed session message" : "complete session message";
  if (r.session_id.empty()) return fail(ErrSessionIDRequired);
  const std::string sid(r.session_id);
  // The query can fail or find nothing, and the two are reported apart. The row lock lasts until
  // the surrounding transaction ends, so work in that transaction should stay short.
  auto found = db::lock_session_by_public_id(ctx, tx, db::unscoped, sid);
  if (!found) return fail(platform::wrap(found.error(), "find session " + sid));
  if (!*found) return fail("session " + sid + " not found");
  // Shared because the closure returned at the end still needs the session after this call has
  // finished.
  auto session = std::make_shared<types::Session>(std::move(**found));

  // Naming the assistant is best effort: a failed look-up is logged and does not end the
  // operation. If only the second look-up fails, the message keeps the assistant's id and has an
  // empty sender name.
  std::uint64_t assistant_id = 0;
  std::string assistant_name;
  if (!r.assistant_id.empty()) {
    auto resolved = resolve_assistant_by_public_id(ctx, tx, session->org_id, r.assistant_id);
    if (!resolved) {
      core::logs::warn_contextf(ctx, "{}: resolve assistant {}: {}", op, r.assistant_id, resolved.error().message());
    } else if (*resolved != 0) {
      assistant_id = *resolved;
      auto a = db::get_digital_assistant_by_id(ctx, tx, db::unscoped, assistant_id);
      if (!a) {
        core::logs::warn_contextf(ctx, "{}: get assistant {}: {}", op, assistant_id, a.error().message());
      } else if (*a) {
        assistant_name = (*a)->name;
      }
    }
  }

  auto m = std::make_shared<types::SessionMessage>();
  m->session_id = session->id;
  m->role = std::string(kRoleAssistant);
  m->content = std::string(r.content);
  if (r.failed) {
    // A failed run may have produced no text, so the error stands in for it: empty content with
    // the error "timeout" gives a message whose content and error are both "timeout". Partial
    // content is kept as it is.
    if (m->content.empty()) m->content = std::string(r.error_msg);
    m->error_msg = std::string(r.error_msg);
    m->status = r.status.empty() ? std::string(kStatusFailed) : std::string(r.status);
  } else {
    m->status = std::string(kStatusCompleted);
  }
  m->message_type = "text";
  m->chunks.assign(r.chunks.begin(), r.chunks.end());
  m->artifacts.assign(r.artifacts.begin(), r.artifacts.end());
  if (*r.metadata) m->metadata = **r.metadata;
  // This must come after the metadata is copied, or the copy would overwrite the ids attached
  // here.
  attach_reply_to_message_ids(m->metadata, r.reply_ids);
  if (r.failed && !r.error_code.empty()) {
    // `extra` holds raw JSON, so the code has to be encoded first: timeout becomes "timeout" with
    // its quotes. If encoding fails, the key is left out and the reply is still stored.
    auto code = json::encode(std::string(r.error_code));
    if (code) m->metadata.extra["error_code"] = json::RawJson{std::move(*code)};
  }
  if (*r.usage) m->usage = **r.usage;
  // The total is always worked out from the parts, whatever the request said: 120 input and 30
  // output tokens give 150.
  m->usage.total_tokens = m->usage.input_tokens + m->usage.output_tokens;
  // An unset creation time is stored as 0 and not as the zero time converted to milliseconds.
  m->timestamp = platform::is_zero(r.created_at) ? 0 : platform::unix_millis(r.created_at);
  m->sender_name = std::move(assistant_name);
  m->run_id = std::string(r.run_id);
  m->assistant_id = assistant_id;

  // The answered user messages end with the same status as the reply, including a custom one given
  // for a failure.
  const std::string final_status = r.failed ? m->status : std::string(kStatusCompleted);
  // The steps run in this order because the message must carry its sequence when it is inserted.
  // The first error stops the rest and is returned, which makes the enclosing transaction or
  // savepoint roll back.
  auto write = [&](const platform::sql::Db& sp) -> Status {
    auto seq = db::get_next_sequence_locked(ctx, sp, session->id);
    if (!seq) return fail(platform::wrap(seq.error(), "get sequence for " + sid));
    m->sequence = *seq;
    if (auto c = db::create_message(ctx, sp, *m); !c) return fail(platform::wrap(c.error(), "create message for " + sid));
    return update_reply_message_status(ctx, sp, session->id, r.reply_ids, final_status);
  };
  auto st = nested ? tx.transaction(ctx, write) : write(tx);
  if (!st) return fail(st.error());

  const bool completed = !r.failed;
  // The service is captured by reference and must outlive the closure, while the session and
  // message are kept alive by their shared pointers. Nothing here can undo the stored reply, so
  // failures are only logged.
  return AfterCommit([&svc, session, m, completed](const Context& c) {
    if (completed) {
      // A completed reply updates the message count as well as the time, whereas the failed branch
      // below updates the time only. Both write through the service's own database handle, because
      // the transaction is over by the time this runs.
      if (auto u = db::count_message_at(c, svc.db, db::unscoped, session->id, svc.now_clock().now()); !u) {
        core::logs::warn_contextf(c, "update last_message_at and message count for {}: {}", session->public_id,
                                  u.error().message());
      }
      core::logs::debug_contextf(c, "persisted completed session message: session_id={} seq={}", session->public_id,
                                 m->sequence);
    } else {
      if (auto u = db::update_last_message_at(c, svc.db, db::unscoped, session->id, svc.now_clock().now()); !u) {
        core::logs::warn_contextf(c, "update last_message_at for {}: {}", session->public_id, u.error().message());
      }
      core::logs::debug_contextf(c, "persisted failed session message: session_id={} seq={}", session->public_id,
                                 m->sequence);
    }
    // The title hook is optional. Its exceptions are caught so that a failed title can't make an
    // already committed reply look like a failure.
    if (svc.first_turn_title) {
      try {
        svc.first_turn_title(c, *session, *m, completed);
      } catch (const std::exception& e) {
        core::logs::warn_contextf(c, "first-turn title for {}: {}", session->public_id, e.what());
      }
    }
  });
}

// The result only points into `req`, metadata and usage included, so it may be used only while the
// request is alive.
Reply complete_reply(const CompleteSessionMessageRequest& req) {
  return Reply{.failed = false, .session_id = req.session_id, .content = req.content,
               .reply_ids = req.reply_to_message_ids, .chunks = req.chunks, .artifacts = req.artifacts,
               .metadata = &req.metadata, .usage = &req.usage, .created_at = req.created_at, .run_id = req.run_id,
               .assistant_id = req.assistant_id, .error_msg = {}, .error_code = {}, .status = {}};
}

Reply failed_reply(const FailedSessionMessageRequest& req) {
  return Reply{.failed = true, .session_id = req.session_id, .content = req.content,
               .reply_ids = req.reply_to_message_ids, .chunks = req.chunks, .artifacts = req.artifacts,
               .metadata = &req.metadata, .usage = &req.usage, .created_at = req.created_at, .run_id = req.run_id,
               .assistant_id = req.assistant_id, .error_msg = req.error_msg, .error_code = req.error_code,
               .status = req.status};
}

// Runs `fn` in a transaction of its own and calls the closure it returned only once the commit has
// succeeded. After a rollback the closure is dropped, so no count, time or title is written for a
// message that doesn't exist.
template <class Fn>
Status in_transaction(const SessionServiceImpl& svc, const Context& ctx, Fn&& fn) {
  AfterCommit after;
  auto st = svc.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto r = fn(tx);
    if (!r) return fail(r.error());
    after = std::move(*r);
    return {};
  });
  if (!st) return st;
  if (after) after(ctx);
  return {};
}

}  // namespace

// For callers that already have a transaction open. They must run the returned closure themselves
// after committing; without that, the session's count and last message time stay behind and the
// title hook is never called.
Result<AfterCommit> SessionServiceImpl::complete_session_message_on(const Context& ctx, const platform::sql::Db& tx,
                                                                    const CompleteSessionMessageRequest& req) const {
  return store_reply(*this, ctx, tx, complete_reply(req), true);
}

// The same contract as for completed replies: the caller commits `tx` first and then runs the
// closure.
Result<AfterCommit> SessionServiceImpl::failed_session_message_on(const Context& ctx, const platform::sql::Db& tx,
                                                                  const FailedSessionMessageRequest& req) const {
  return store_reply(*this, ctx, tx, failed_reply(req), true);
}

// Owns the whole transaction, so no savepoint is needed, and the follow-up work is done before it
// returns. An ok status means that the reply is committed, not that the follow-up updates
// succeeded.
Status SessionServiceImpl::complete_session_message(const Context& ctx, const CompleteSessionMessageRequest& req) const {
  return in_transaction(*this, ctx,
                        [&](const platform::sql::Db& tx) { return store_reply(*this, ctx, tx, complete_reply(req), false); });
}

Status SessionServiceImpl::failed_session_message(const Context& ctx, const FailedSessionMessageRequest& req) const {
  return in_transaction(*this, ctx,
                        [&](const platform::sql::Db& tx) { return store_reply(*this, ctx, tx, failed_reply(req), false); });
}

}  // namespace malvoss::service::conversation
