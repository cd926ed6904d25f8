// What the request handler needs from the OpenCode service, its supervisor and an attached
// terminal. The OpenCode client and the supervisor serve them through the adapters below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentd/opencode/types.hpp"
#include "agentd/supervisor/supervisor.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::agentd::opencode {
class Client;
}

namespace malvoss::agentd::handler {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
namespace oc = opencode;

// An open terminal stream.
class TerminalConnection {
 public:
  struct Message {
    int type = 2;
    std::string data;
  };
  virtual ~TerminalConnection() = default;
  virtual Status close() = 0;
  // Reads without holding a thread: `sink` gets each message in turn and returns false to stop;
  // then `done` runs once, with the error that ended reading, or none when the sink stopped it.
  // Both may run on an I/O thread, so neither blocks. Returns at once; one reader at a time.
  virtual void read_each(Context ctx, std::function<bool(Message&&)> sink,
                         std::function<void(std::optional<Error>)> done) = 0;
  virtual Status resize(const Context& ctx, oc::TerminalSize size) = 0;
  virtual Status write_input(const Context& ctx, const std::string& data) = 0;
};

class OpenCodeAPI {
 public:
  virtual ~OpenCodeAPI() = default;
  virtual Result<oc::Capabilities> capabilities(const Context& ctx, const std::string& directory) = 0;
  virtual Status close_persistent_terminal(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::unique_ptr<TerminalConnection>> connect_persistent_terminal(const Context& ctx,
                                                                                  const std::string& id) = 0;
  virtual Result<oc::PersistentTerminal> create_persistent_terminal(const Context& ctx, const std::string& session_id,
                                                                    const oc::CreateTerminalRequest& req) = 0;
  virtual Result<oc::Session> create_session(const Context& ctx, const std::string& directory) = 0;
  virtual Status delete_session(const Context& ctx, const std::string& session_id) = 0;
  virtual Result<oc::InterruptResult> interrupt(const Context& ctx, const std::string& session_id, bool resume) = 0;
  virtual Result<std::vector<oc::Session>> list_child_sessions(const Context& ctx, const std::string& session_id,
                                                               const std::string& directory) = 0;
  virtual Result<std::vector<oc::FileInfo>> list_files(const Context& ctx, const std::string& directory,
                                                       const std::string& path) = 0;
  // One session's pending requests, or every session's for an empty id.
  virtual Result<std::vector<oc::PermissionRequest>> list_permissions(const Context& ctx,
                                                                      const std::string& session_id) = 0;
  virtual Result<std::vector<oc::Project>> list_projects(const Context& ctx) = 0;
  virtual Result<std::vector<oc::Session>> list_sessions(const Context& ctx, const std::string& directory) = 0;
  virtual Result<oc::MessagePage> messages(const Context& ctx, const std::string& session_id, int limit,
                                           const std::string& cursor) = 0;
  virtual Result<std::string> prompt(const Context& ctx, const std::string& session_id, const std::string& text) = 0;
  virtual Result<oc::FileContent> read_file(const Context& ctx, const std::string& directory, const std::string& path,
                                            std::int64_t max_bytes) = 0;
  virtual Status rename_session(const Context& ctx, const std::string& session_id, const std::string& title) = 0;
  virtual Status reply_permission(const Context& ctx, const std::string& session_id, const std::string& permission_id,
                                  const std::string& decision, const std::string& message) = 0;
  virtual Status resize_persistent_terminal(const Context& ctx, const std::string& id, oc::TerminalSize size) = 0;
  virtual Result<std::vector<oc::FileDiff>> session_diff(const Context& ctx, const std::string& session_id,
                                                         const std::string& from, const std::string& to,
                                                         int context_lines) = 0;
};

class SupervisorAPI {
 public:
  virtual ~SupervisorAPI() = default;
  virtual Result<supervisor::ServiceStatus> ensure(const Context& ctx) = 0;
  virtual Status restart(const Context& ctx) = 0;
  virtual supervisor::ServiceStatus status() = 0;
  virtual Status stop(const Context& ctx) = 0;
};

// The OpenCode client behind OpenCodeAPI; the client must outlive the adapter.
std::shared_ptr<OpenCodeAPI> opencode_api(const oc::Client& client);
// The supervisor behind SupervisorAPI; the supervisor must outlive the adapter.
std::shared_ptr<SupervisorAPI> supervisor_api(supervisor::Supervisor& sup);

}  // namespace malvoss::agentd::handler
