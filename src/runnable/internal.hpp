// What the three projectors share: the envelope decoding, the log context of an event and the
// failures that bring a delivery back.
#pragma once

#include <string>
#include <string_view>

#include "core/logs/logs.hpp"
#include "infra/mq/bus.hpp"
#include "messaging/run_event.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/errors.hpp"

namespace malvoss::runnable::detail {

// The JSON envelope of a run event; the decoding error, if any.
inline platform::Status decode_run_event(std::string_view data, messaging::RunEventEnvelope& env) {
  return platform::json::decode_into(data, env);
}

// A Go-style "%v" of a status: "<nil>" when there is no error.
inline std::string error_text(const platform::Status& st) { return st ? "<nil>" : st.error().message(); }

// req_id, session_id, assistant_id and worker_id, each when present.
inline platform::Context with_event_fields(const platform::Context& ctx, const messaging::RunEventEnvelope& env) {
  platform::Context c = ctx;
  if (!env.trace.req_id.empty()) c = core::logs::with_context_fields(c, "req_id", env.trace.req_id);
  if (!env.route.session_id.empty()) c = core::logs::with_context_fields(c, "session_id", env.route.session_id);
  if (env.route.assistant_id != 0) c = core::logs::with_context_fields(c, "assistant_id", env.route.assistant_id);
  if (env.route.worker_id != 0) c = core::logs::with_context_fields(c, "worker_id", env.route.worker_id);
  return c;
}

// A failure the database reported, or a timeout: the transaction is rolled back and the event
// tried again, since another attempt may well succeed.
inline bool retryable(const platform::Error& err) {
  return err.as<platform::sql::DbError>() != nullptr || err.is(platform::ErrDeadlineExceeded);
}

// Go's "%v" of a string slice.
inline std::string ids_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += ids[i];
  }
  return out + "]";
}

}  // namespace malvoss::runnable::detail
