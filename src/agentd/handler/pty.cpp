// Persistent terminals: registration, attach with one output pump each, input, resize, close.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>
#include <utility>

#include "agentd/handler/internal.hpp"
#include "agentd/protocol/payloads.hpp"
#include "platform/async/async.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::handler {

using platform::fail;

namespace {

// Raw bytes per pty.output event, counted before base64. A 70000-byte message goes out as pieces
// of 32768, 32768 and 4464.
constexpr std::size_t kOutputPiece = 32768;

}  // namespace

// A null session or an empty id is ignored; an id already known gets its entry replaced.
void PtyManager::add(std::shared_ptr<Session> s) {
  if (!s || s->id.empty()) return;
  std::lock_guard lk(mu);
  terminals[s->id] = std::move(s);
}

// The attached flag is set under the lock before connecting, so a second call returns success at
// once, even while the first is still connecting and write would still fail.
Status PtyManager::attach(const std::string& id) {
  std::shared_ptr<Session> s;
  Context stream = Context::background();
  {
    std::lock_guard lk(mu);
    auto it = terminals.find(id);
    if (it == terminals.end()) return fail(fmt::format("pty.attach: unknown pty {}", platform::go_quote(id)));
    s = it->second;
    if (s->attached) return {};
    s->attached = true;
    // The stream context lives until drop_connection cancels it. The connect timeout derives from
    // it, so closing the terminal also cancels a connect in progress.
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    stream = ctx;
    s->cancel = cancel;
    s->has_cancel = true;
  }
  auto [connect_ctx, connect_cancel] = platform::with_timeout(stream, attach_timeout);
  auto conn = opencode->connect_persistent_terminal(connect_ctx, id);
  connect_cancel();
  if (!conn) {
    // A failed connect ends the terminal: close drops its entry and sends the exit event, so a
    // later attach finds an unknown pty.
    close(id);
    return fail(Error::with_causes("pty.attach: " + conn.error().message(), {conn.error()}));
  }
  std::shared_ptr<TerminalConnection> c(std::move(*conn));
  {
    std::lock_guard lk(mu);
    auto it = terminals.find(id);
    if (it == terminals.end() || it->second != s) {
      // Closed while connecting: the late connection must not stay open.
      (void)c->close();
      return {};
    }
    s->conn = c;
  }
  // The callbacks own the manager and the session, keeping both alive while the reader can still
  // call them.
  auto self = shared_from_this();
  c->read_each(
      stream, [self, s](TerminalConnection::Message&& m) { return self->forward(*s, m.data); },
      [self, s](std::optional<Error>) { self->reader_ended(s); });
  return {};
}

// Empty data sends nothing and returns true.
bool PtyManager::forward(const Session& s, std::string_view data) {
  for (std::size_t off = 0; off < data.size(); off += kOutputPiece) {
    if (!emit_output(s, data.substr(off, kOutputPiece))) return false;
  }
  return true;
}

// Erasing the entry under the lock decides who closes: whichever of this, close and close_all
// takes it out goes on to close the session.
void PtyManager::reader_ended(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(mu);
    auto it = terminals.find(s->id);
    if (it == terminals.end() || it->second != s) return;  // closed here, which ended the read
    terminals.erase(it);
  }
  // Asking OpenCode to close it blocks, and this runs on the I/O thread that read it.
  auto self = shared_from_this();
  auto task = [self, s] { self->close_session(s); };
  try {
    if (pool) {
      pool->submit(std::move(task));
    } else {
      std::thread(std::move(task)).detach();
    }
  } catch (const std::system_error&) {
    // No thread to ask OpenCode with: the terminal still ends here, and with OpenCode later.
    auto [done, cancel] = platform::with_cancel(Context::background());
    // With the parent already cancelled, close_session skips the blocking request and just drops
    // the connection and sends the exit event.
    cancel();
    close_session(s, done);
  }
}

// Base64 carries output that need not be valid UTF-8. try_send does not wait for room; its false
// travels through forward and stops the reader.
bool PtyManager::emit_output(const Session& s, std::string_view piece) {
  auto data = json::encode(protocol::PtyOutputData{s.id, platform::base64::Std.encode(piece)});
  protocol::Event ev;
  ev.session_id = s.session_id;
  ev.type = "pty.output";
  ev.data = json::RawJson{data ? *data : std::string()};
  ev.time.at = clock.now();
  return events.try_send(std::move(ev));
}

void PtyManager::emit_exit(const Session& s) {
  auto data = json::encode(protocol::PtyExitData{s.id});
  protocol::Event ev;
  ev.session_id = s.session_id;
  ev.type = "pty.exit";
  ev.data = json::RawJson{data ? *data : std::string()};
  ev.time.at = clock.now();
  (void)events.try_send(std::move(ev));
}

// The lock covers just the lookup. The shared pointer keeps the connection alive while the send
// runs unlocked, so one slow terminal does not hold up the others.
Status PtyManager::write(const Context& ctx, const std::string& id, const std::string& data) {
  std::shared_ptr<TerminalConnection> conn;
  {
    std::lock_guard lk(mu);
    auto it = terminals.find(id);
    if (it == terminals.end()) return fail(fmt::format("pty.write: unknown pty {}", platform::go_quote(id)));
    conn = it->second->conn;
  }
  if (!conn) return fail("pty.write: terminal is not attached");
  return conn->write_input(ctx, data);
}

Status PtyManager::resize(const Context& ctx, const std::string& id, int cols, int rows) {
  std::shared_ptr<TerminalConnection> conn;
  {
    std::lock_guard lk(mu);
    auto it = terminals.find(id);
    if (it == terminals.end()) return fail(fmt::format("pty.resize: unknown pty {}", platform::go_quote(id)));
    if (!it->second->conn) return fail("pty.resize: terminal is not attached");
    it->second->cols = cols;
    it->second->rows = rows;
    conn = it->second->conn;
  }
  return conn->resize(ctx, oc::TerminalSize{cols, rows});
}

void PtyManager::close(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    auto it = terminals.find(id);
    if (it == terminals.end()) return;
    s = std::move(it->second);
    terminals.erase(it);
  }
  close_session(s);
}

// The connection is null while attach is still connecting; the cancel then does the work.
// close_all runs this a second time through close_session, so it must bear repeating.
void PtyManager::drop_connection(Session& s) {
  std::shared_ptr<TerminalConnection> conn;
  {
    std::lock_guard lk(mu);
    if (s.has_cancel) s.cancel();
    conn = s.conn;
  }
  if (conn) (void)conn->close();
}

// A concurrent second caller waits in call_once until the first has finished, then does nothing.
// The exit event goes out last, whether or not OpenCode could be asked.
void PtyManager::close_session(const std::shared_ptr<Session>& s, const Context& parent) {
  std::call_once(s->close_once, [&] {
    drop_connection(*s);
    if (!parent.done()) {
      auto [ctx, cancel] = platform::with_timeout(parent, close_timeout);
      try {
        (void)opencode->close_persistent_terminal(ctx, s->id);
      } catch (...) {
        // The terminal is gone from here either way; OpenCode ends it with itself.
      }
      cancel();
    }
    emit_exit(*s);
  });
}

void PtyManager::close_all() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu);
    for (auto& [_, s] : terminals) all.push_back(std::move(s));
    terminals.clear();
  }
  if (all.empty()) return;
  // Every pump stops first; the round trips to OpenCode then run a few at a time, since one by
  // one they would hold shutdown for minutes with many terminals open.
  for (auto& s : all) drop_connection(*s);
  auto [budget, cancel] = platform::with_timeout(Context::background(), close_all_timeout);
  std::atomic<std::size_t> next{0};
  // The shared counter hands each index to one worker. With 10 terminals and close_parallel 4,
  // three threads and the calling thread share the ten closes.
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < all.size();) close_session(all[i], budget);
  };
  const std::size_t n = std::min(close_parallel, all.size());
  std::vector<std::thread> workers;
  // Neither close_parallel nor the list can be zero here, so n is at least 1 and the subtraction
  // does not wrap.
  workers.reserve(n - 1);
  for (std::size_t k = 1; k < n; ++k) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer at once
    }
  }
  // The calling thread works too, so the list is finished even when no worker could be started.
  work();
  for (auto& t : workers) t.join();
  cancel();
}

}  // namespace malvoss::agentd::handler
