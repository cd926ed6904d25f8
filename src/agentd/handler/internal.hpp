// Shared between the handler's translation units.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentd/handler/handler.hpp"
#include "agentd/protocol/methods.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agentd::handler {

template <class T>
Result<json::RawJson> to_json(const T& v) {
  auto enc = json::encode(v);
  if (!enc) return platform::fail(enc.error());
  return json::RawJson{std::move(*enc)};
}

// Decodes `params` leniently into T; empty params leave T zero.
template <class T>
Result<T> decode_params(std::string_view method, std::string_view params) {
  T out{};
  if (params.empty()) return out;
  if (auto s = json::decode_into(params, out); !s) {
    return platform::fail(Error::with_causes(fmt::format("decode {} params: {}", method, s.error().message()), {s.error()}));
  }
  return out;
}

// The params record of `method`, decoded as above.
template <class P, class R>
Result<P> decode_params(const protocol::Method<P, R>& method, std::string_view params) {
  return decode_params<P>(method.name, params);
}

// "session.prompt" receipts: one OpenCode call per key, stored for a while after success.
class IdempotencyStore {
 public:
  IdempotencyStore(platform::Clock& clock, Duration ttl) : clock_(clock), ttl_(ttl) {}

  Result<std::string> run(const Context& ctx, const std::string& key,
                          const std::function<Result<std::string>()>& call);

 private:
  struct Entry {
    std::string receipt;
    platform::TimePoint expires_at;
  };
  struct Call {
    platform::Signal done;
    std::string receipt;
    std::optional<Error> err;
  };

  platform::Clock& clock_;
  Duration ttl_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Call>> inflight_;
};

// The terminal manager: known terminals, one reader per attached terminal (on the connection's
// I/O runtime, no thread of its own), the event queue.
struct PtyManager : std::enable_shared_from_this<PtyManager> {
  struct Session {
    std::string id;
    std::string session_id;
    int cols = 0;
    int rows = 0;
    std::shared_ptr<TerminalConnection> conn;
    platform::CancelFunc cancel;
    bool has_cancel = false;
    bool attached = false;
    std::once_flag close_once;
  };

  PtyManager(std::shared_ptr<OpenCodeAPI> oc, platform::Clock& clock, std::size_t queue, Duration attach_timeout,
             Duration close_timeout, std::size_t close_parallel, Duration close_all_timeout)
      : opencode(std::move(oc)), clock(clock), events(queue), attach_timeout(attach_timeout),
        close_timeout(close_timeout), close_parallel(close_parallel == 0 ? 1 : close_parallel),
        close_all_timeout(close_all_timeout) {}

  void add(std::shared_ptr<Session> s);
  Status attach(const std::string& id);
  Status write(const Context& ctx, const std::string& id, const std::string& data);
  Status resize(const Context& ctx, const std::string& id, int cols, int rows);
  void close(const std::string& id);
  void close_all();

  // The terminal's reader: output to the event queue; false (stop) once the queue is full.
  bool forward(const Session& s, std::string_view data);
  // Its stream ended (OpenCode ended it, or the queue was full): closes it unless that is done.
  void reader_ended(const std::shared_ptr<Session>& s);
  bool emit_output(const Session& s, std::string_view piece);
  void emit_exit(const Session& s);
  // Drops the terminal's connection (its pump ends) and asks OpenCode to close it within
  // close_timeout and `parent`; once `parent` is done OpenCode is not asked. One exit either way.
  void close_session(const std::shared_ptr<Session>& s, const Context& parent = Context::background());
  void drop_connection(Session& s);

  std::shared_ptr<OpenCodeAPI> opencode;
  platform::Clock& clock;
  platform::Chan<protocol::Event> events;
  Duration attach_timeout;
  Duration close_timeout;
  std::size_t close_parallel;
  Duration close_all_timeout;
  platform::BlockingPool* pool = nullptr;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> terminals;
};

Status validate_pty_size(int cols, int rows);

// File methods.
Result<json::RawJson> list_files(const Handler& h, OpenCodeAPI& oc, const Context& ctx, std::string_view params);
Result<json::RawJson> read_file(const Handler& h, OpenCodeAPI& oc, const std::vector<std::string>& roots,
                                const Context& ctx, std::string_view params);
Result<json::RawJson> write_file(const Handler& h, std::string_view params);
Result<json::RawJson> recent_files(const Handler& h, std::string_view params);

}  // namespace malvoss::agentd::handler
