// The node agent's client of the local OpenCode service: its HTTP API, its event stream and its
// persistent terminals. A Client is immutable after construction and safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/opencode/errors.hpp"
#include "agentd/opencode/status_error.hpp"
#include "agentd/opencode/terminal.hpp"
#include "agentd/opencode/types.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"

namespace malvoss::platform {
class BlockingPool;
class IoRuntime;
}  // namespace malvoss::platform

namespace malvoss::agentd::opencode {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Status;

struct ClientOptions {
  // HTTP Basic password (user "opencode"); empty sends no authentication.
  std::string password{};
  // Runs the event-stream readers; nullptr gives each subscription a thread of its own.
  platform::BlockingPool* pool = nullptr;
  // Carries terminal WebSockets; required by connect_persistent_terminal.
  platform::IoRuntime* io = nullptr;
  // Times the capability retry; nullptr is the system clock.
  platform::Clock* clock = nullptr;
  // Pause before the second capability read when the first found nothing.
  Duration capability_retry = std::chrono::milliseconds(300);
  // Whole-request limit of ordinary requests when the given HTTP client has none.
  Duration request_timeout = std::chrono::seconds(30);
  // Largest answer decoded.
  std::size_t max_answer = 64u << 20;
  // Largest terminal message read.
  std::size_t max_terminal_message = 16u << 20;
  Duration terminal_handshake_timeout = std::chrono::seconds(10);
};

// The prompt's model for calls under the returned context: "provider/model[/variant]", trimmed;
// a blank spec returns `ctx` unchanged.
Context with_model_override(const Context& ctx, std::string_view spec);

class Client {
 public:
  // `base_url` loses its trailing "/"; `http` nullopt means a fresh default client.
  explicit Client(std::string base_url, std::optional<platform::http::Client> http = std::nullopt,
                  ClientOptions options = {});

  const std::string& base_url() const noexcept;

  Status health(const Context& ctx) const;
  Result<std::vector<Session>> list_sessions(const Context& ctx, const std::string& directory) const;
  Result<std::vector<Session>> list_child_sessions(const Context& ctx, std::string_view parent_id,
                                                   const std::string& directory) const;
  Result<std::vector<Project>> list_projects(const Context& ctx) const;
  Result<Session> create_session(const Context& ctx, const std::string& directory) const;
  Status rename_session(const Context& ctx, const std::string& session_id, const std::string& title) const;
  Status delete_session(const Context& ctx, const std::string& session_id) const;
  // The admission id. The model comes from with_model_override, else the configuration of the
  // session's directory; it is set as the session's model before the prompt.
  Result<std::string> prompt(const Context& ctx, const std::string& session_id, const std::string& text) const;
  Result<MessagePage> messages(const Context& ctx, const std::string& session_id, int limit,
                               const std::string& cursor) const;
  Result<std::vector<FileDiff>> session_diff(const Context& ctx, const std::string& session_id,
                                             const std::string& from, const std::string& to,
                                             int context_lines) const;
  Result<InterruptResult> interrupt(const Context& ctx, const std::string& session_id, bool resume) const;
  Result<std::vector<FileInfo>> list_files(const Context& ctx, const std::string& directory,
                                           const std::string& path) const;
  Result<FileContent> read_file(const Context& ctx, const std::string& directory, const std::string& path,
                                std::int64_t max_bytes) const;
  // The pending requests of one session, or of every session (empty id): OpenCode answers them per
  // directory.
  Result<std::vector<PermissionRequest>> list_permissions(const Context& ctx, const std::string& session_id) const;
  Status reply_permission(const Context& ctx, const std::string& session_id, const std::string& permission_id,
                          const std::string& decision, const std::string& message) const;
  Result<Capabilities> capabilities(const Context& ctx, const std::string& directory) const;
  Result<std::vector<Skill>> list_skills(const Context& ctx, const std::string& directory) const;
  Result<std::vector<AgentInfo>> list_agents(const Context& ctx, const std::string& directory) const;
  Result<std::vector<CommandInfo>> list_commands(const Context& ctx, const std::string& directory) const;
  Status wait(const Context& ctx, const std::string& session_id) const;

  // The event stream: a 64-slot queue fed until the stream ends or `ctx` ends, then closed.
  Result<platform::Chan<Event>> subscribe_events(const Context& ctx) const;

  Result<PersistentTerminal> create_persistent_terminal(const Context& ctx, const std::string& session_id,
                                                        CreateTerminalRequest req) const;
  // Dials with the service's password; a ticket is asked for only when the service refuses that.
  // The context bounds the ticket request and the dial, not the connection's life.
  Result<std::unique_ptr<TerminalConn>> connect_persistent_terminal(const Context& ctx,
                                                                    const std::string& terminal_id) const;
  Status resize_persistent_terminal(const Context& ctx, const std::string& terminal_id, TerminalSize size) const;
  Status close_persistent_terminal(const Context& ctx, const std::string& terminal_id) const;

  // The terminal WebSocket URL for a ticket, none when empty (exposed for tests).
  Result<std::string> terminal_websocket_url(const std::string& terminal_id, const std::string& ticket) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Each path piece escaped as one segment, "/" kept.
std::string escape_path_segments(std::string_view path);
// 36 lower-case hex digits in 8-4-4-4-12 groups from 16 random bytes.
std::string random_attachment_id();

}  // namespace malvoss::agentd::opencode
