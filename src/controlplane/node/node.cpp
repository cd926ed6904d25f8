/*
 * Carries requests to nodes and brings back their answers. A Connection gives each request an id,
 * stores a one-place reply channel under it, writes the frame and waits until deliver() fills the
 * channel, the connection closes or the context ends. The Registry holds the current Connection
 * and Info of each node, and replaces or removes both together under one lock. The Router uses a
 * connection from the registry when there is one and otherwise forwards the call over the message
 * bus, translating the answer into the same kinds of errors.
 */
#include "controlplane/node/node.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <string>

#include "messaging/subjects.hpp"
#include "platform/async/select.hpp"

namespace malvoss::controlplane::node {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

// The text is formatted before code and message are moved into the payload. The payload lets
// callers read the code without parsing the text: code "x" with message "y" reads "controlplane:
// remote error x: y".
Error remote_error(std::string code, std::string message) {
  std::string text = code.empty() ? fmt::format("controlplane: remote error: {}", message)
                                  : fmt::format("controlplane: remote error {}: {}", code, message);
  return Error::with_payload(std::move(text), RemoteError{std::move(code), std::move(message)});
}

// ---- Connection -----------------------------------------------------------------------------

namespace {
// "req-<n>", without a trip through the formatter on every request.
std::string request_id(std::uint64_t n) { return "req-" + std::to_string(n); }
}  // namespace

Connection::Connection(std::string node_id, std::shared_ptr<Writer> writer)
    : node_id_(std::move(node_id)), writer_(std::move(writer)) {}

// Blocks the calling thread until the answer, the close or the end of ctx. The reply slot is
// registered before the frame is written, since an answer may arrive before the write call even
// returns.
Result<json::RawJson> Connection::request(const Context& ctx, std::string_view method, json::RawJson params) {
  if (method.empty()) return platform::fail("controlplane: request method is required");
  if (auto e = ctx.err()) return platform::fail(platform::wrap(*e, fmt::format("controlplane: request {}", method)));
  if (!writer_) return platform::fail("controlplane: connection has no writer");

  // fetch_add returns the old value: if seq_ holds 5, this request is "req-6". Ids are unique
  // within one connection, not across connections.
  const std::string id = request_id(seq_.fetch_add(1) + 1);
  // One place is enough: the first outcome is stored even if nobody waits yet, and a second is
  // refused by try_send. Copies of the channel share that place.
  platform::Chan<Reply> slot(1);
  {
    // The closed check and the insert share the lock that fail() takes. Either this request sees
    // done_ fired, or its entry is there before fail() clears the map and done_ wakes it.
    std::lock_guard lk(mu_);
    if (done_.fired()) return platform::fail(ErrConnectionClosed);
    pending_.emplace(id, slot);
  }
  // Takes the entry out on every way out, such as a failed write or a timeout, so abandoned
  // requests do not pile up. After a delivered answer the entry is already gone and the erase does
  // nothing.
  struct Remove {
    Connection* c;
    const std::string& id;
    ~Remove() {
      std::lock_guard lk(c->mu_);
      c->pending_.erase(id);
    }
  } remove{this, id};

  Frame frame;
  frame.type = agentd::protocol::kFrameRequest;
  frame.id = id;
  frame.method = std::string(method);
  frame.params = std::move(params);
  if (writer_->posts_writes()) {
    // A failed write answers the request itself; a written one costs this thread no wake-up.
    auto failed = [slot, method = std::string(method)](Status s) {
      // The callback may run after request() has returned, so it owns copies of the slot and the
      // method name. If an answer already fills the slot, the write error is dropped.
      if (!s) slot.try_send(Reply{{}, platform::wrap(s.error(), fmt::format("controlplane: write request {}", method))});
    };
    std::lock_guard wl(write_mu_);
    writer_->post_write(ctx, frame, std::move(failed));
  } else {
    // Several threads may send on one connection; the lock lets one frame at a time into the
    // writer. It is released before the wait for the answer.
    std::lock_guard wl(write_mu_);
    if (auto s = writer_->write(ctx, frame); !s)
      return platform::fail(platform::wrap(s.error(), fmt::format("controlplane: write request {}", method)));
  }

  platform::RecvCase<Reply> got(slot);
  platform::detail::SignalCase closed(done_);
  // The result is the index of the case that fired: 0 for the reply, 1 for the closed connection.
  // An error means that ctx ended first.
  auto fired = platform::select(ctx, got, closed);
  if (!fired) return platform::fail(platform::wrap(fired.error(), fmt::format("controlplane: request {}", method)));
  if (*fired == 1 || !got.value) return platform::fail(ErrConnectionClosed);
  if (got.value->err) return platform::fail(*got.value->err);
  return std::move(got.value->result);
}

// The default for writers that do not post. It reports through done, because a request waiting on
// its slot would otherwise learn of the failure only when its context ends.
void Writer::post_write(const Context&, const Frame&, std::function<void(Status)> done) {
  if (done) done(platform::fail("controlplane: this writer cannot post writes"));
}

platform::Awaitable<Status> Writer::async_write(Context, Frame) {
  co_return platform::fail("controlplane: this writer cannot write asynchronously");
}

// The coroutine form of request(), with the same steps and errors. ctx and method are taken by
// value, because the coroutine may outlive the caller's own copies while it is suspended.
platform::Awaitable<Result<json::RawJson>> Connection::async_request(Context ctx, std::string method,
                                                                     json::RawJson params) {
  if (method.empty()) co_return platform::fail("controlplane: request method is required");
  if (auto e = ctx.err()) co_return platform::fail(platform::wrap(*e, fmt::format("controlplane: request {}", method)));
  if (!requests_async()) co_return platform::fail("controlplane: connection has no asynchronous writer");

  const std::string id = request_id(seq_.fetch_add(1) + 1);
  platform::Chan<Reply> slot(1);
  {
    // The guard lives only in this block, so the mutex is released before the first co_await; a
    // coroutine may resume on another thread, which must not unlock it.
    std::lock_guard lk(mu_);
    if (done_.fired()) co_return platform::fail(ErrConnectionClosed);
    pending_.emplace(id, slot);
  }
  // As a local of the coroutine it also runs when the coroutine is destroyed while suspended, and
  // the entry goes then too.
  struct Remove {
    Connection* c;
    const std::string& id;
    ~Remove() {
      std::lock_guard lk(c->mu_);
      c->pending_.erase(id);
    }
  } remove{this, id};

  Frame frame;
  frame.type = agentd::protocol::kFrameRequest;
  frame.id = id;
  // Copied, not moved: the error texts below still need the name.
  frame.method = method;
  frame.params = std::move(params);
  // The writer queues frames in call order itself; no lock is held across the wait. On the
  // link's own strand the frame goes out in place; from elsewhere it is queued there and only
  // a failed write answers, so this caller is woken once, by the answer.
  auto caller = co_await boost::asio::this_coro::executor;
  // Posting is chosen only when the home executor is known and differs from the caller's; in the
  // other cases the write is awaited, and its failure returns at once.
  if (writer_->posts_writes() && home_ && caller != *home_) {
    writer_->post_write(ctx, frame, [slot, method](Status s) {
      if (!s) slot.try_send(Reply{{}, platform::wrap(s.error(), fmt::format("controlplane: write request {}", method))});
    });
  } else if (auto s = co_await writer_->async_write(ctx, std::move(frame)); !s) {
    co_return platform::fail(platform::wrap(s.error(), fmt::format("controlplane: write request {}", method)));
  }

  platform::RecvCase<Reply> got(slot);
  platform::detail::SignalCase closed(done_);
  auto fired = co_await platform::async_select(ctx, got, closed);
  if (!fired) co_return platform::fail(platform::wrap(fired.error(), fmt::format("controlplane: request {}", method)));
  if (*fired == 1 || !got.value) co_return platform::fail(ErrConnectionClosed);
  if (got.value->err) co_return platform::fail(*got.value->err);
  co_return std::move(got.value->result);
}

// Hands an answer to the request waiting under its id. False means nobody took it: the id is empty
// or unknown, as for an answer that comes after its request timed out, or the slot is already
// filled.
bool Connection::deliver(const Frame& frame) {
  if (frame.id.empty()) return false;
  Reply reply;
  if (frame.error)
    reply.err = remote_error(frame.error->code, frame.error->message);
  else
    reply.result = frame.result;
  std::lock_guard lk(mu_);
  auto it = pending_.find(frame.id);
  if (it == pending_.end()) return false;
  // The slot is full when a failed write has already answered the request. The entry stays and is
  // erased by the request itself.
  if (!it->second.try_send(std::move(reply))) return false;
  pending_.erase(it);
  return true;
}

// Waiting requests end with ErrConnectionClosed whatever error is passed in. Only the first call
// has an effect. Clearing the map drops its copies of the slots; the waiters keep their own and
// are woken by done_.
void Connection::fail(const Error&) {
  std::lock_guard lk(mu_);
  if (!done_.fire()) return;
  pending_.clear();
}

Status Connection::close() {
  // Comes first, so waiting requests are released before the writer is closed, however long that
  // takes.
  fail(ErrConnectionClosed);
  std::call_once(close_once_, [this] {
    if (!writer_) return;
    if (auto s = writer_->close(); !s)
      close_err_ = platform::wrap(s.error(), fmt::format("controlplane: close connection \"{}\"", node_id_));
  });
  // call_once lets concurrent callers go on only after the first has finished, so close_err_ is
  // settled here, and a repeated close returns the same error.
  if (close_err_) return platform::fail(*close_err_);
  return {};
}

// ---- Registry -------------------------------------------------------------------------------

namespace {
Info copy_info(const Info& in) { return in; }  // optional<vector> copies keep absent vs empty
}  // namespace

Registry::Registry(platform::Clock& clock) : clock_(clock) {}

// Makes conn the node's current connection. A null conn is ignored, an empty id is taken from the
// connection, and an unset last_seen becomes the clock's time now.
void Registry::register_connection(std::shared_ptr<Connection> conn, Info info) {
  if (!conn) return;
  if (info.id.empty()) info.id = conn->node_id();
  info.connected = true;
  if (platform::is_zero(info.last_seen) || info.last_seen == platform::TimePoint{}) info.last_seen = clock_.now();
  std::shared_ptr<Connection> previous;
  {
    std::unique_lock lk(mu_);
    if (auto it = conns_.find(info.id); it != conns_.end()) previous = it->second;
    conns_[info.id] = conn;
    infos_[info.id] = std::move(info);
  }
  // Closed after the lock is released, so a slow writer does not hold up the registry. Registering
  // the same connection again only refreshes its info and must not close it.
  if (previous && previous != conn) (void)previous->close();
}

// The connection is compared as well as the id. If a node reconnects and B replaces A, the late
// cleanup of A finds B here, returns false and leaves B registered.
bool Registry::unregister(std::string_view node_id, const Connection* conn) {
  std::unique_lock lk(mu_);
  auto it = conns_.find(node_id);
  if (it == conns_.end() || it->second.get() != conn) return false;
  conns_.erase(it);
  if (auto in = infos_.find(node_id); in != infos_.end()) infos_.erase(in);
  return true;
}

std::optional<Info> Registry::get(std::string_view node_id) const {
  std::shared_lock lk(mu_);
  auto it = infos_.find(node_id);
  if (it == infos_.end()) return std::nullopt;
  return copy_info(it->second);
}

// The shared pointer keeps the connection alive for the caller even if it is replaced or removed
// meanwhile; requests on it then fail as closed.
std::shared_ptr<Connection> Registry::connection(std::string_view node_id) const {
  std::shared_lock lk(mu_);
  auto it = conns_.find(node_id);
  return it == conns_.end() ? nullptr : it->second;
}

std::vector<Info> Registry::list() const {
  std::shared_lock lk(mu_);
  std::vector<Info> out;
  out.reserve(infos_.size());
  for (const auto& [_, info] : infos_) out.push_back(copy_info(info));  // map order: by id
  return out;
}

Result<json::RawJson> Registry::request(const Context& ctx, std::string_view node_id, std::string_view method,
                                        json::RawJson params) {
  // The registry lock is held only for this lookup, not while the node answers.
  auto conn = connection(node_id);
  if (!conn) return platform::fail(ErrNodeOffline);
  return conn->request(ctx, method, std::move(params));
}

void Registry::close_all() {
  // The map is emptied under the lock and the connections are closed outside it. One registered
  // after the swap is not touched by this call.
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> conns;
  {
    std::unique_lock lk(mu_);
    conns.swap(conns_);
    infos_.clear();
  }
  for (auto& [_, c] : conns) (void)c->close();
}

// ---- Router ---------------------------------------------------------------------------------

Router::Router(Registry* registry, infra::mq::CoreRequesterBytes* forward) : reg_(registry), forward_(forward) {}

// Null covers three cases: no registry, no connection for the node, and a connection that cannot
// send asynchronously. The caller has to take another route for each of them.
std::shared_ptr<Connection> Router::async_connection(std::string_view node_id) const {
  if (reg_ == nullptr) return nullptr;
  auto conn = reg_->connection(node_id);
  if (conn && conn->requests_async()) return conn;
  return nullptr;
}

namespace {

Result<json::RawJson> offline_error(std::string_view node_id) {
  return platform::fail(platform::wrap(ErrNodeOffline, fmt::format("controlplane: node {}", node_id)));
}

// The result of a forwarded call from the bus's answer.
Result<json::RawJson> forward_outcome(Result<std::string> reply, std::string_view node_id, std::string_view method) {
  if (!reply) {
    // No responder on the node's subject means that nobody on the bus serves this node, which
    // callers see as the node being offline.
    if (platform::is(reply.error(), infra::mq::ErrNoResponders)) return offline_error(node_id);
    return platform::fail(
        platform::wrap(reply.error(), fmt::format("controlplane: forward {} to node {}", method, node_id)));
  }
  auto resp = json::decode<ForwardResponse>(*reply);
  if (!resp)
    return platform::fail(
        platform::wrap(resp.error(), fmt::format("controlplane: decode forward response for {}", method)));
  if (!resp->error) return std::move(resp->result);
  const auto& e = *resp->error;
  // Codes for an offline node and a timeout become the matching local errors, so callers can test
  // for them as they would without the bus. Other codes stay remote errors with their payload.
  if (e.code == kCodeNodeOffline) return offline_error(node_id);
  if (e.code == kCodeAgentTimeout)
    return platform::fail(platform::wrap(platform::ErrDeadlineExceeded,
                                         fmt::format("controlplane: forward {} to node {}", method, node_id)));
  return platform::fail(remote_error(e.code, e.message));
}

}  // namespace

// Starts a call whose result is fetched by wait(). A forwarded call goes out here, so several can
// be under way before the first wait; a call on a direct connection is only prepared and is sent
// by wait().
Result<Router::Call> Router::send(const Context& ctx, std::string_view node_id, std::string_view method,
                                  json::RawJson params) {
  Call call;
  call.node_id_ = std::string(node_id);
  call.method_ = std::string(method);
  if (reg_ != nullptr) call.conn_ = reg_->connection(node_id);
  // Also taken when there is neither a connection nor a bus. The call then holds nothing to wait
  // for, and wait() answers that the node is offline.
  if (call.conn_ || forward_ == nullptr) {
    call.params_ = std::move(params);
    return call;
  }
  auto subject = messaging::control_plane_node_request_subject(node_id);
  if (!subject) return platform::fail(platform::wrap(subject.error(), fmt::format("controlplane: route {}", method)));
  auto body = json::encode(ForwardRequest{std::string(method), std::move(params)});
  if (!body)
    return platform::fail(platform::wrap(body.error(), fmt::format("controlplane: encode forward request {}", method)));
  auto pending = forward_->send_request_bytes(ctx, *subject, *body);
  if (!pending) {
    if (platform::is(pending.error(), infra::mq::ErrNoResponders)) return call;  // wait() answers offline
    return platform::fail(
        platform::wrap(pending.error(), fmt::format("controlplane: forward {} to node {}", method, node_id)));
  }
  call.pending_ = std::move(*pending);
  return call;
}

// Meant for one use per call: it moves the params out or gives up the pending answer.
Result<json::RawJson> Router::Call::wait(const Context& ctx) {
  if (conn_) return conn_->request(ctx, method_, std::move(params_));
  if (!pending_) return offline_error(node_id_);
  auto reply = pending_->wait(ctx);
  pending_.reset();
  return forward_outcome(std::move(reply), node_id_, method_);
}

// True only if the bus can answer by callback and the registry has no connection for the node, so
// a direct connection keeps priority. The answer holds for this moment; the node may connect right
// after.
bool Router::forwards_without_waiting(std::string_view node_id) const {
  if (forward_ == nullptr || !forward_->answers_by_callback()) return false;
  return reg_ == nullptr || !reg_->connection(node_id);
}

// Does not look in the registry, so the caller should ask forwards_without_waiting() first.
platform::Awaitable<Result<json::RawJson>> Router::async_forward(Context ctx, std::string node_id, std::string method,
                                                                 json::RawJson params) {
  if (forward_ == nullptr || !forward_->answers_by_callback())
    co_return platform::fail("controlplane: this router cannot forward without waiting");
  auto subject = messaging::control_plane_node_request_subject(node_id);
  if (!subject) co_return platform::fail(platform::wrap(subject.error(), fmt::format("controlplane: route {}", method)));
  auto body = json::encode(ForwardRequest{method, std::move(params)});
  if (!body)
    co_return platform::fail(
        platform::wrap(body.error(), fmt::format("controlplane: encode forward request {}", method)));
  // The bus's thread that gets the answer resumes this coroutine on its own executor.
  platform::Chan<Result<std::string>> answer(1);
  // The callback owns a copy of the channel, so the answer has a place to go even if this
  // coroutine is already gone.
  auto sent = forward_->send_request_then(ctx, *subject, *body, [answer](Result<std::string> r) mutable {
    (void)answer.try_send(std::move(r));
  });
  if (!sent) {
    if (platform::is(sent.error(), infra::mq::ErrNoResponders)) co_return offline_error(node_id);
    co_return platform::fail(
        platform::wrap(sent.error(), fmt::format("controlplane: forward {} to node {}", method, node_id)));
  }
  // The bus answers exactly once, the end of ctx included, so the wait needs no context of its own.
  auto reply = co_await platform::async_recv(answer, Context::background());
  if (!reply) co_return platform::fail(platform::wrap(reply.error(), fmt::format("controlplane: forward {}", method)));
  co_return forward_outcome(std::move(*reply), node_id, method);
}

Result<json::RawJson> Router::request(const Context& ctx, std::string_view node_id, std::string_view method,
                                      json::RawJson params) {
  // Errors in routing, encoding or sending come back here; an offline node is reported by wait().
  auto call = send(ctx, node_id, method, std::move(params));
  if (!call) return platform::fail(call.error());
  return call->wait(ctx);
}

}  // namespace malvoss::controlplane::node
