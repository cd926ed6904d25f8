// The reconnecting listen loop and notify.
#include "platform/sql/listen.hpp"

#include <exception>

#include "platform/async/select.hpp"
#include "platform/sql/driver.hpp"

namespace malvoss::platform::sql {

namespace {

// Call this only inside a catch block: the bare throw rethrows the exception in flight so that its
// type is sorted in one place, and with none in flight it would terminate the process. A
// std::runtime_error("x") from on_notify becomes "listen: on_notify: exception: x".
Error callback_error(std::string_view where) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error::make(std::string("listen: ") + std::string(where) + ": exception: " + e.what());
  } catch (...) {
    return Error::make(std::string("listen: ") + std::string(where) + ": exception: unknown");
  }
}

}  // namespace

Status listen(const Context& ctx, const Db& db, const std::vector<std::string>& channels,
              const std::function<void(const Notification&)>& on_notify, ListenOptions options) {
  // A closed handle and one of another dialect both end up as an empty string here, so one check
  // refuses both.
  const std::string conninfo = db.is_open() ? detail::postgres_conninfo(db) : std::string();
  if (conninfo.empty()) return fail("sql: LISTEN needs an open PostgreSQL database");
  if (channels.empty()) return fail("sql: LISTEN needs at least one channel");
  Clock& clock = options.clock ? *options.clock : system_clock();
  auto report = [&](const Error& e) {
    if (!options.on_error) return;
    try {
      options.on_error(e);
    } catch (...) {
      // Nowhere left to report it.
    }
  };
  // Callbacks never end the loop: a throwing one is reported and listening goes on.
  auto listening = [&] {
    if (!options.on_listening) return;
    try {
      options.on_listening();
    } catch (...) {
      report(callback_error("on_listening"));
    }
  };
  auto deliver = [&](Notification n) {
    if (!on_notify) return;
    try {
      on_notify(n);
    } catch (...) {
      report(callback_error("on_notify"));
    }
  };
  for (;;) {
    auto st = detail::listen_postgres_once(ctx, conninfo, channels, listening, deliver);
    // Checked before the session's own status, so that cancelling ends the loop without a call to
    // on_error or another pause.
    if (auto e = ctx.err()) return fail(*e);
    if (!st) report(st.error());
    if (auto slept = sleep_for(ctx, clock, options.retry_delay); !slept) return slept;
  }
}

Status notify(const Context& ctx, const Db& db, std::string_view channel, std::string_view payload) {
  if (!db.is_open() || db.dialect() != Dialect::postgres) return fail("sql: NOTIFY needs an open PostgreSQL database");
  // The NOTIFY statement takes no bound values, but the pg_notify function does, so channel and
  // payload need no quoting.
  auto r = db.query(ctx, "SELECT pg_notify(?, ?)", {std::string(channel), std::string(payload)});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace malvoss::platform::sql
