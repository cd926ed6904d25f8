/*
 * Adapts the concrete OpenCode client, its terminal streams and the supervisor to the interfaces
 * that the request handler calls. Nearly everything is passed straight on, with arguments, results
 * and errors unchanged; terminal connections are the exception, being wrapped when opened and
 * having their messages converted as they arrive. The adapter classes are local to this file, so
 * the two factory functions at its end are the way to get one.
 */
#include "agentd/handler/api.hpp"

#include <utility>

#include "agentd/opencode/client.hpp"

namespace malvoss::agentd::handler {

namespace {

// Owns one open stream, which is destroyed together with this object. The pointer must not be
// null, because the methods use it without a test.
class ClientTerminal final : public TerminalConnection {
 public:
  explicit ClientTerminal(std::unique_ptr<oc::TerminalConn> c) : c_(std::move(c)) {}
  Status close() override { return c_->close(); }
  void read_each(Context ctx, std::function<bool(Message&&)> sink,
                 std::function<void(std::optional<Error>)> done) override {
    // The lambda takes over the caller's sink and rebuilds each oc::TerminalMessage as a Message,
    // moving the data to spare a copy. The sink's answer is returned as it is, so false still ends
    // the reading. Nothing here captures `this`: the callbacks depend on what they own, not on the
    // adapter.
    c_->read_each(
        std::move(ctx), [sink = std::move(sink)](oc::TerminalMessage&& m) { return sink(Message{m.type, std::move(m.data)}); },
        std::move(done));
  }
  Status resize(const Context& ctx, oc::TerminalSize size) override { return c_->resize(ctx, size); }
  Status write_input(const Context& ctx, const std::string& data) override { return c_->write_input(ctx, data); }

 private:
  std::unique_ptr<oc::TerminalConn> c_;
};

// Holds no state besides the reference, and adds no caching, retries or argument checks. The
// reference is const, so a Client method must be const to be called from here.
class ClientAPI final : public OpenCodeAPI {
 public:
  explicit ClientAPI(const oc::Client& c) : c_(c) {}
  Result<oc::Capabilities> capabilities(const Context& ctx, const std::string& d) override { return c_.capabilities(ctx, d); }
  Status close_persistent_terminal(const Context& ctx, const std::string& id) override {
    return c_.close_persistent_terminal(ctx, id);
  }
  Result<std::unique_ptr<TerminalConnection>> connect_persistent_terminal(const Context& ctx,
                                                                          const std::string& id) override {
    auto conn = c_.connect_persistent_terminal(ctx, id);
    // The error moves to a new Result because the client's success type, an oc::TerminalConn
    // pointer, differs from the one returned here.
    if (!conn) return platform::fail(conn.error());
    // The connection is moved out of the Result into the wrapper, and the wrapper is converted to
    // the base pointer that the interface promises. Deleting it through that pointer works because
    // TerminalConnection has a virtual destructor.
    return std::unique_ptr<TerminalConnection>(std::make_unique<ClientTerminal>(std::move(*conn)));
  }
  Result<oc::PersistentTerminal> create_persistent_terminal(const Context& ctx, const std::string& sid,
                                                            const oc::CreateTerminalRequest& req) override {
    return c_.create_persistent_terminal(ctx, sid, req);
  }
  Result<oc::Session> create_session(const Context& ctx, const std::string& d) override { return c_.create_session(ctx, d); }
  Status delete_session(const Context& ctx, const std::string& s) override { return c_.delete_session(ctx, s); }
  Result<oc::InterruptResult> interrupt(const Context& ctx, const std::string& s, bool resume) override {
    return c_.interrupt(ctx, s, resume);
  }
  Result<std::vector<oc::Session>> list_child_sessions(const Context& ctx, const std::string& s,
                                                       const std::string& d) override {
    return c_.list_child_sessions(ctx, s, d);
  }
  Result<std::vector<oc::FileInfo>> list_files(const Context& ctx, const std::string& d, const std::string& p) override {
    return c_.list_files(ctx, d, p);
  }
  Result<std::vector<oc::PermissionRequest>> list_permissions(const Context& ctx, const std::string& s) override {
    return c_.list_permissions(ctx, s);
  }
  Result<std::vector<oc::Project>> list_projects(const Context& ctx) override { return c_.list_projects(ctx); }
  Result<std::vector<oc::Session>> list_sessions(const Context& ctx, const std::string& d) override {
    return c_.list_sessions(ctx, d);
  }
  // The limit and cursor go on unchecked, so the bounds of a page are settled between the caller
  // and the client.
  Result<oc::MessagePage> messages(const Context& ctx, const std::string& s, int limit, const std::string& cursor) override {
    return c_.messages(ctx, s, limit, cursor);
  }
  Result<std::string> prompt(const Context& ctx, const std::string& s, const std::string& text) override {
    return c_.prompt(ctx, s, text);
  }
  Result<oc::FileContent> read_file(const Context& ctx, const std::string& d, const std::string& p,
                                    std::int64_t max) override {
    return c_.read_file(ctx, d, p, max);
  }
  Status rename_session(const Context& ctx, const std::string& s, const std::string& t) override {
    return c_.rename_session(ctx, s, t);
  }
  // Session, permission, decision and message are all strings, so the compiler would not notice
  // two of them swapped; keep the order equal to the interface's. Note that `d` is the decision
  // here but the directory in other methods.
  Status reply_permission(const Context& ctx, const std::string& s, const std::string& p, const std::string& d,
                          const std::string& m) override {
    return c_.reply_permission(ctx, s, p, d, m);
  }
  Status resize_persistent_terminal(const Context& ctx, const std::string& id, oc::TerminalSize size) override {
    return c_.resize_persistent_terminal(ctx, id, size);
  }
  // `from` and `to` share a type as well, and exchanging them would compile without complaint.
  Result<std::vector<oc::FileDiff>> session_diff(const Context& ctx, const std::string& s, const std::string& from,
                                                 const std::string& to, int lines) override {
    return c_.session_diff(ctx, s, from, to, lines);
  }

 private:
  // Sharing the adapter through its shared_ptr does not keep the client alive; only the adapter
  // itself is counted.
  const oc::Client& c_;
};

// Unlike ClientAPI this holds a non-const reference, so its calls may change the supervisor. It
// adds no locking: calls made from several threads meet in the supervisor itself.
class SupervisorAdapter final : public SupervisorAPI {
 public:
  explicit SupervisorAdapter(supervisor::Supervisor& s) : s_(s) {}
  Result<supervisor::ServiceStatus> ensure(const Context& ctx) override { return s_.ensure(ctx); }
  Status restart(const Context& ctx) override { return s_.restart(ctx); }
  supervisor::ServiceStatus status() override { return s_.status(); }
  Status stop(const Context& ctx) override { return s_.stop(ctx); }

 private:
  supervisor::Supervisor& s_;
};

}  // namespace

// Each call makes a new adapter over the same object, so two adapters made for one client or one
// supervisor act on the same underlying state.
std::shared_ptr<OpenCodeAPI> opencode_api(const oc::Client& client) { return std::make_shared<ClientAPI>(client); }
std::shared_ptr<SupervisorAPI> supervisor_api(supervisor::Supervisor& sup) {
  return std::make_shared<SupervisorAdapter>(sup);
}

}  // namespace malvoss::agentd::handler
