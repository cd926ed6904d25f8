// PostgreSQL LISTEN/NOTIFY: wake-ups between processes that share one database.
//
//   sql::listen(ctx, db, {"jobs"}, [&](const sql::Notification&) { worker.wake(); },
//               {.on_listening = [&] { worker.wake(); }});
//
// `listen` holds a connection of its own (outside the pool) and blocks until ctx ends. When the
// connection breaks it waits `retry_delay` on the clock and connects again. Notifications sent
// while no connection listened are lost, so `on_listening`, called after every successful
// LISTEN (the first and each reconnect), is where a caller catches up (a rescan).
//
// `notify` sends through a handle: on a transaction's handle the server delivers it at commit,
// and not at all on rollback; identical notifications of one transaction arrive once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::platform::sql {

struct Notification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;  // the sending server process
};

struct ListenOptions {
  // Pause between a broken connection and the next attempt.
  Duration retry_delay = std::chrono::seconds(1);
  // The pause's clock; null: the system clock.
  Clock* clock = nullptr;
  // After every successful LISTEN on all channels.
  std::function<void()> on_listening;
  // A failed connect or a broken connection, before the pause; also an exception thrown by a
  // callback (the listener carries on).
  std::function<void(const Error&)> on_error;
};

// Runs until ctx ends and returns its error. Fails at once for a handle that is not an open
// PostgreSQL database, or for an empty channel list. Channel names are quoted identifiers, so
// any text is a channel of its own (case included).
Status listen(const Context& ctx, const Db& db, const std::vector<std::string>& channels,
              const std::function<void(const Notification&)>& on_notify, ListenOptions options = {});

// pg_notify(channel, payload) through the handle. PostgreSQL only.
Status notify(const Context& ctx, const Db& db, std::string_view channel, std::string_view payload = {});

}  // namespace malvoss::platform::sql
