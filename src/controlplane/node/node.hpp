// Node links. A node agent keeps one WebSocket with one control-plane instance:
// - Connection turns it into a request/response channel: numbered "request" frames, each caller
//   parked until the matching "response" frame arrives or the link fails;
// - Registry holds the connections of the nodes connected to this instance;
// - Router calls a method on any node: through the local connection when this instance holds
//   it, otherwise as a bus request on "cp.node.<node>.request" answered by the holder's gateway.
//
// No operation here sets a time-out of its own: each call waits as long as its context allows.
// Locks are never held while writing a frame, closing a writer or calling the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/protocol/frame.hpp"
#include "infra/mq/bus.hpp"
#include "platform/async/async.hpp"
#include "platform/async/chan.hpp"
#include "platform/async/sync.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::controlplane::node {

namespace json = platform::json;
using agentd::protocol::Frame;

inline const platform::Error ErrNodeOffline = platform::Error::make("controlplane: node offline");
inline const platform::Error ErrConnectionClosed = platform::Error::make("controlplane: connection closed");

// An error a node agent reported for a request; the payload of the errors made by remote_error.
struct RemoteError {
  std::string code;
  std::string message;
};
// "controlplane: remote error <code>: <message>", or without the code when it is empty.
platform::Error remote_error(std::string code, std::string message);

// The forward format: the body of a bus request on a node's request subject and of its reply.
struct ForwardRequest {
  std::string method;
  json::RawJson params;

  static constexpr auto json_record() {
    using T = ForwardRequest;
    return json::record("ForwardRequest", json::field("method", &T::method),
                        json::field("params", &T::params, json::omitempty));
  }
};

struct ForwardError {
  std::string code;
  std::string message;

  static constexpr auto json_record() {
    using T = ForwardError;
    return json::record("ForwardError", json::field("code", &T::code), json::field("message", &T::message));
  }
};

struct ForwardResponse {
  json::RawJson result;
  std::optional<ForwardError> error;

  static constexpr auto json_record() {
    using T = ForwardResponse;
    return json::record("ForwardResponse", json::field("result", &T::result, json::omitempty),
                        json::field("error", &T::error, json::omitempty));
  }
};

// Forward error codes, written by the answering gateway.
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeNodeOffline = "node_offline";
inline constexpr std::string_view kCodeAgentTimeout = "agent_timeout";
inline constexpr std::string_view kCodeAgentError = "agent_error";

// Where a connection's frames go (the gateway's WebSocket writer, the pairing writer).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::Status close() = 0;
  virtual platform::Status write(const platform::Context& ctx, const Frame& frame) = 0;
  // Writers that can also write from a coroutine without blocking say so and override
  // async_write; the others are only ever called through write().
  virtual bool writes_async() const { return false; }
  virtual platform::Awaitable<platform::Status> async_write(platform::Context ctx, Frame frame);
  // Writers that can queue a frame from any thread and return at once say so and override
  // post_write: frames leave in call order and `done` gets each one's outcome later, on a thread
  // of the writer's. A blocking caller then waits once, for the answer, not also for the write.
  virtual bool posts_writes() const { return false; }
  virtual void post_write(const platform::Context& ctx, const Frame& frame, std::function<void(platform::Status)> done);
};

// The registry's record of a connected node.
struct Info {
  std::string id{};
  std::string name{};
  std::string os{};
  std::string arch{};
  std::string agent_version{};
  std::optional<std::vector<std::string>> capabilities{};
  std::optional<std::vector<std::string>> workspace_roots{};
  bool connected = false;
  platform::TimePoint last_seen = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = Info;
    return json::record("Info", json::field("id", &T::id), json::field("name", &T::name), json::field("os", &T::os),
                        json::field("arch", &T::arch), json::field("agent_version", &T::agent_version),
                        json::field("capabilities", &T::capabilities),
                        json::field("workspace_roots", &T::workspace_roots),
                        json::field("connected", &T::connected), json::field("last_seen", &T::last_seen));
  }
};

class Connection {
 public:
  // `writer` may be null: every request then fails.
  Connection(std::string node_id, std::shared_ptr<Writer> writer);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& node_id() const { return node_id_; }
  // Sends a "request" frame with the next id ("req-1", "req-2", …) and waits for its response,
  // the connection's failure or the end of ctx. Blocks: from a coroutine, run it on the
  // blocking pool.
  platform::Result<json::RawJson> request(const platform::Context& ctx, std::string_view method,
                                          json::RawJson params = {});
  // The same from a coroutine, without blocking a thread; only when the writer writes_async().
  platform::Awaitable<platform::Result<json::RawJson>> async_request(platform::Context ctx, std::string method,
                                                                     json::RawJson params = {});
  bool requests_async() const { return writer_ && writer_->writes_async(); }
  // The executor (strand) that runs the link, once the gateway has said: a caller there writes
  // in place, a caller elsewhere queues its frame without waiting for the write, and a socket
  // that talks mostly to this node can be run there, so its keystrokes cross no thread.
  void set_home(boost::asio::any_io_executor ex) { home_ = std::move(ex); }
  const std::optional<boost::asio::any_io_executor>& home() const { return home_; }
  // Hands a response frame to the request waiting under its id; false when none took it.
  bool deliver(const Frame& frame);
  // Fails every waiting and later request with ErrConnectionClosed (once).
  void fail(const platform::Error& cause);
  // fail(), then closes the writer once; every call returns that close's error.
  platform::Status close();
  bool closed() const { return done_.fired(); }

 private:
  struct Reply {
    json::RawJson result;
    std::optional<platform::Error> err;
  };

  std::string node_id_;
  std::shared_ptr<Writer> writer_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::map<std::string, platform::Chan<Reply>, std::less<>> pending_;
  std::atomic<std::uint64_t> seq_{0};
  platform::Signal done_;
  std::once_flag close_once_;
  std::optional<platform::Error> close_err_;
  std::optional<boost::asio::any_io_executor> home_;
};

class Registry {
 public:
  explicit Registry(platform::Clock& clock = platform::system_clock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Enters the connection under its node (the info's id, else the connection's node id); an
  // earlier connection of the node is closed after the lock is released.
  void register_connection(std::shared_ptr<Connection> conn, Info info);
  // Removes the node's entries only while they hold this very connection; true when it did.
  bool unregister(std::string_view node_id, const Connection* conn);
  std::optional<Info> get(std::string_view node_id) const;
  std::shared_ptr<Connection> connection(std::string_view node_id) const;
  // Every record, by id.
  std::vector<Info> list() const;
  // Local connections only: a node not held here is the bare ErrNodeOffline.
  platform::Result<json::RawJson> request(const platform::Context& ctx, std::string_view node_id,
                                          std::string_view method, json::RawJson params = {});
  void close_all();

 private:
  platform::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Info, std::less<>> infos_;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> conns_;
};

class Router {
 public:
  // A call started by send(). wait() blocks for its answer with request()'s errors; once.
  class Call {
   public:
    platform::Result<json::RawJson> wait(const platform::Context& ctx);

   private:
    friend class Router;
    std::string node_id_;
    std::string method_;
    std::shared_ptr<Connection> conn_;  // a node held here: sent by wait()
    json::RawJson params_;
    std::unique_ptr<infra::mq::PendingBytes> pending_;  // forwarded: already sent
  };

  // Either may be null: no registry means every call is forwarded; no forwarder means a node
  // not held here is offline.
  Router(Registry* registry, infra::mq::CoreRequesterBytes* forward);

  // request() in two halves: a forwarded request is on the bus when send() returns, so that
  // the thread that waits for its answer can wake while it travels. Its failures, and a node
  // offline here without a forwarder, come from wait().
  platform::Result<Call> send(const platform::Context& ctx, std::string_view node_id, std::string_view method,
                              json::RawJson params = {});

  // Errors: ErrNodeOffline (wrapped, also for "node_offline" answers and nobody listening),
  // platform::ErrDeadlineExceeded (the caller's context, or an "agent_timeout" answer),
  // RemoteError payloads for what the agent or the answering side reported.
  platform::Result<json::RawJson> request(const platform::Context& ctx, std::string_view node_id,
                                          std::string_view method, json::RawJson params = {});
  // True when a call to this node goes over the bus and the bus hands its answer to a callback:
  // then async_forward() serves it and no thread waits for the answer.
  bool forwards_without_waiting(std::string_view node_id) const;
  // request() over the bus from a coroutine, resumed by the answer; request()'s errors. Only
  // when forwards_without_waiting() said so.
  platform::Awaitable<platform::Result<json::RawJson>> async_forward(platform::Context ctx, std::string node_id,
                                                                     std::string method, json::RawJson params = {});
  // The node's connection on this instance when it takes requests without blocking
  // (Connection::async_request); null otherwise, and then request() is the way.
  std::shared_ptr<Connection> async_connection(std::string_view node_id) const;

 private:
  Registry* reg_;
  infra::mq::CoreRequesterBytes* forward_;
};

}  // namespace malvoss::controlplane::node
