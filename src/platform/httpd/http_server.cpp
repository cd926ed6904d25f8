#include "platform/httpd/http_server_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <stdexcept>
#include <tuple>

#include "platform/httpd/http_upgrade.hpp"

namespace malvoss::platform::httpd {

namespace {

// A body left unread by the handler is drained up to this much so that the connection can be
// reused; a longer one closes the connection.
constexpr std::uint64_t kMaxDrain = 256 << 10;

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string out;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      out = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    } else {
      out = "[" + v6.to_string() + "]";
    }
  } else {
    out = addr.to_string();
  }
  out += ':';
  append_uint(out, ep.port());
  return out;
}



Awaitable<Status> send_continue(const std::shared_ptr<Conn>& c) {
  auto& ex = c->ex;
  ex.continue_sent = true;
  static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
  IoGuard guard(c);
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(k100.data(), k100.size()), kTuple);
  if (ec) {
    ex.close = true;
    if (auto e = c->context().err()) co_return fail(*e);
    ex.write_error = c->io_error("write", ec);
    co_return fail(*ex.write_error);
  }
  co_return Status{};
}

// One step of the parser over the connection's buffer. Beast throws std::length_error for a field
// of 64 KiB or more; that is a head over the limit, never an exception out of the server.
std::size_t put_safe(Parser& p, beast::flat_buffer& buffer, error_code& ec) {
  std::size_t used = 0;
  try {
    used = p.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return 0;
  }
  buffer.consume(used);
  return used;
}

std::uint64_t field_bytes(const Parser& p) {
  std::uint64_t n = 0;
  for (const auto& f : p.get()) n += f.name_string().size() + f.value().size();
  return n;
}

// Trailers land among the head's fields.
std::uint64_t trailer_bytes(const detail::Exchange& ex) {
  const auto all = field_bytes(*ex.parser);
  return all > ex.head_field_bytes ? all - ex.head_field_bytes : 0;
}

// One read that does not wait: the bytes, eof, an error, or would_block. An edge-triggered poll
// reports bytes and the peer's end (FIN or RST) that arrive together once; after a short read of
// those bytes the reactor waits for readiness that never comes. Mid-message, where more must come
// anyway, this finds such an end at once instead of at the next time limit.
std::pair<error_code, std::size_t> read_now(Conn& c, std::size_t want) {
  auto room = c.buffer.prepare(want);
  for (;;) {
    const ssize_t r = ::recv(c.socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (r > 0) return {error_code{}, static_cast<std::size_t>(r)};
    if (r == 0) return {asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {error_code(errno, asio::error::get_system_category()), 0};
  }
}

// Feeds the parser, reading from the socket whenever it asks for more, until it makes progress
// (`head`: until the head is complete). Beast's own read operations run the parser inside their
// completion handler, where an exception escapes into the I/O loop and the awaiting coroutine is
// never resumed; here the parser runs in the coroutine. A time armed on the connection ends the
// loop even when it passes between two reads; `per_read` arms one for every read, and a
// `deadline` (when set) bounds them all. Past the head, what the parser holds back (a chunk
// extension, trailers) counts against the header limit.
// How much one socket read asks for: a body bound for a large caller buffer is read in larger
// steps, everything else in the usual chunk.
std::size_t read_want(const Parser& p, bool head) {
  if (head || !p.is_header_done()) return kReadChunk;
  const auto& body = p.get().body();
  if (body.data == nullptr) return kReadChunk;
  return std::clamp(body.size, kReadChunk, kBodyReadChunk);
}

Awaitable<error_code> parse_some(Conn& c, bool head, Duration per_read, std::optional<TimePoint> deadline = {}) {
  auto& p = *c.ex.parser;
  for (;;) {
    if (c.buffer.size() > 0) {
      error_code ec;
      const std::size_t used = put_safe(p, c.buffer, ec);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && p.is_done() && p.chunked() && trailer_bytes(c.ex) + c.ex.framing_bytes > c.ex.framing_limit) {
        co_return bhttp::error::header_limit;
      }
      if (!ec && (!head || p.is_header_done())) co_return ec;
      if (!ec && used > 0) continue;
      if (p.is_header_done() && c.ex.framing_bytes + c.buffer.size() > c.ex.framing_limit) {
        co_return bhttp::error::header_limit;
      }
    }
    if (c.expired) co_return asio::error::timed_out;
    error_code ec;
    std::size_t n = 0;
    bool wait = true;
    const std::size_t want = read_want(p, head);
    if (c.read_short) {
      std::tie(ec, n) = read_now(c, want);
      wait = ec == asio::error::would_block;
      if (wait) ec = {};
    }
    if (wait) {
      Duration limit = per_read;
      if (deadline) {
        const Duration left = *deadline - c.srv->clock->now();
        if (left <= Duration::zero()) co_return asio::error::timed_out;
        if (limit <= Duration::zero() || left < limit) limit = left;
      }
      if (limit > Duration::zero()) c.arm(limit);
      std::tie(ec, n) = co_await c.socket.async_read_some(DrainingBuffer{c.buffer.prepare(want)}, kTuple);
      if (limit > Duration::zero()) c.disarm();
    }
    c.buffer.commit(n);
    c.read_short = !ec && n < want;
    if (c.expired) co_return asio::error::timed_out;
    if (ec == asio::error::eof) {
      if (!p.got_some()) co_return bhttp::error::end_of_stream;
      error_code eof_ec;
      p.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec) co_return ec;
  }
}

Awaitable<Result<std::size_t>> read_some_impl(std::shared_ptr<Conn> c, char* data, std::size_t size,
                                              bool guarded = true) {
  auto& ex = c->ex;
  if (ex.hijacked) co_return fail(ErrHijacked);
  if (ex.early_pos < ex.early_body.size() && size > 0) {
    const std::size_t n = std::min(size, ex.early_body.size() - ex.early_pos);
    std::memcpy(data, ex.early_body.data() + ex.early_pos, n);
    ex.early_pos += n;
    co_return n;
  }
  if (ex.body_done() || size == 0) co_return std::size_t{0};
  auto& p = *ex.parser;
  if (ex.expect_continue && !ex.continue_sent) {
    auto st = co_await send_continue(c);
    if (!st) co_return fail(st.error());
  }
  const auto& opt = c->srv->opt;
  if (!ex.body_timed) {
    ex.body_timed = true;
    ex.body_since = c->srv->clock->now();
  }
  for (;;) {
    auto& body = p.get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    error_code ec;
    const Duration per_read = opt.read_body_timeout;
    std::optional<TimePoint> deadline;
    if (opt.read_body_deadline > Duration::zero()) {
      Duration allowed = opt.read_body_deadline;
      if (ex.body_read > opt.body_deadline_bytes && opt.min_body_rate > 0) {
        allowed += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
            static_cast<double>(ex.body_read - opt.body_deadline_bytes) / static_cast<double>(opt.min_body_rate)));
      }
      deadline = ex.body_since + allowed;
    }
    if (guarded) {
      IoGuard guard(c);
      ec = co_await parse_some(*c, false, per_read, deadline);
    } else {
      ec = co_await parse_some(*c, false, per_read, deadline);
    }
    std::size_t got = size - p.get().body().size;
    ex.body_read += got;
    p.get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      ex.close = true;
      ex.unread_body = false;
      if (ec == bhttp::error::body_limit) {
        ex.unread_body = true;
        co_return fail(ErrBodyTooLarge);
      }
      if (guarded) {
        if (auto e = c->context().err()) co_return fail(*e);
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message) {
        co_return fail("unexpected EOF");
      }
      if (ec == asio::error::timed_out) co_return fail(c->io_error("read", "i/o timeout"));
      if (ec.category() == bhttp::make_error_code(bhttp::error::need_more).category()) {
        // Broken framing rather than a broken peer.
        ex.bad_framing = true;
        ex.unread_body = true;
        co_return fail("http: malformed request body: " + ec.message());
      }
      co_return fail(c->io_error("read", ec));
    }
    if (p.is_done() && c->ex.has_context()) c->start_watch();
    if (got > 0 || p.is_done()) co_return got;
  }
}

// Before the head goes out, a body the handler left unread is drained if it is short, else the
// connection is marked to close (Go's rule, so that clients that send the whole request before
// reading the answer do not deadlock).
}  // namespace

Awaitable<void> settle_unread_body(const std::shared_ptr<Conn>& c, bool guarded) {
  auto& ex = c->ex;
  if (ex.body_done() || ex.close) {
    if (!ex.body_done()) ex.unread_body = true;
    co_return;
  }
  auto& p = *ex.parser;
  if (ex.expect_continue && !ex.continue_sent) {
    ex.close = true;
    co_return;
  }
  auto remaining = p.content_length_remaining();
  if (remaining && *remaining >= kMaxDrain) {
    ex.close = true;
    ex.unread_body = true;
    co_return;
  }
  std::array<char, 8192> scratch;
  std::uint64_t drained = 0;
  while (!p.is_done() && drained <= kMaxDrain) {
    auto n = co_await read_some_impl(c, scratch.data(), scratch.size(), guarded);
    if (!n) {
      ex.close = true;
      co_return;
    }
    drained += *n;
  }
  if (!p.is_done()) {
    ex.close = true;
    ex.unread_body = true;
  }
}

// Fills c.head with the status line and headers. `streaming`: the handler flushed, so the body

namespace {

// is not a path, "*" or an absolute URL, or whose path does not decode.
bool parse_target(detail::Exchange& ex) {
  auto t = ex.target;
  if (t.empty()) return false;
  if (t.front() == '/') {
    auto q = t.find('?');
    ex.escaped_path = t.substr(0, q);
    ex.raw_query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
    if (ex.escaped_path.find('%') == std::string_view::npos) {
      ex.path.assign(ex.escaped_path);
      return true;
    }
    auto p = url::path_unescape(ex.escaped_path);
    if (!p) return false;
    ex.path = std::move(*p);
    return true;
  }
  if (t == "*") {
    ex.escaped_path = t;
    ex.path = "*";
    return true;
  }
  auto u = url::parse_url(t);
  if (!u || u->scheme.empty()) return false;
  ex.owned_host = u->host;
  ex.host = ex.owned_host;
  ex.path = u->path.empty() ? "/" : u->path;
  ex.owned_escaped_path = u->path.empty() ? "/" : u->escaped_path();
  ex.escaped_path = ex.owned_escaped_path;
  auto q = t.find('?');
  ex.raw_query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  return true;
}

// Go's httpguts.ValidHostHeader: the bytes a host, an IPv6 literal, a zone and a port may hold.
// A table: every request's Host is checked byte by byte.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[c] = true;
  return t;
}();

bool valid_host_header(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char ch) { return kHostChars[static_cast<unsigned char>(ch)]; });
}

Awaitable<void> linger_close(const std::shared_ptr<Conn>& c);

// The rest of a refused request may still be on its way: linger so that it does not turn the
// close into a reset that destroys the answer.
Awaitable<void> write_raw_and_close(const std::shared_ptr<Conn>& c, std::string_view status) {
  std::string msg = "HTTP/1.1 ";
  msg.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n").append(status);
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(msg), kTuple);
  if (!ec) co_await linger_close(c);
}

// Stops writing and reads what the client still sends for a little while, so that it sees the
// answer rather than a reset caused by unread bytes.
Awaitable<void> linger_close(const std::shared_ptr<Conn>& c) {
  error_code ig;
  c->socket.shutdown(tcp::socket::shutdown_send, ig);
  if (c->srv->opt.linger > Duration::zero()) {
    c->arm(c->srv->opt.linger);
    std::array<char, 8192> scratch;
    while (!c->expired) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
    }
    c->disarm();
  }
}

}  // namespace

// ---- Request ----------------------------------------------------------------------------------

std::string_view Request::method() const noexcept { return ex_->method; }
std::string_view Request::target() const noexcept { return ex_->target; }
const std::string& Request::path() const noexcept { return ex_->path; }
std::string_view Request::escaped_path() const noexcept { return ex_->escaped_path; }
std::string_view Request::raw_query() const noexcept { return ex_->raw_query; }
url::Values Request::query() const { return url::parse_query(ex_->raw_query); }

std::string Request::query_value(std::string_view key) const {
  auto v = query();
  auto it = v.find(key);
  if (it == v.end() || it->second.empty()) return {};
  return it->second.front();
}

int Request::version() const noexcept { return ex_->version; }
std::string_view Request::host() const noexcept { return ex_->host; }

std::string_view Request::header(std::string_view name) const noexcept {
  if (!ex_->parser) {
    for (const auto& [k, v] : ex_->simple.fields) {
      if (iequals(k, name)) return v;
    }
    return {};
  }
  const auto& msg = ex_->parser->get();
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return it->value();
}

bool Request::has_header(std::string_view name) const noexcept {
  if (!ex_->parser) {
    for (const auto& [k, v] : ex_->simple.fields) {
      if (iequals(k, name)) return true;
    }
    return false;
  }
  const auto& msg = ex_->parser->get();
  return msg.find(name) != msg.end();
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  if (!ex_->parser) {
    for (const auto& [k, v] : ex_->simple.fields) {
      if (iequals(k, name)) out.push_back(v);
    }
    return out;
  }
  auto range = ex_->parser->get().equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> Request::headers() const {
  if (!ex_->parser) return ex_->simple.fields;
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& f : ex_->parser->get()) out.emplace_back(f.name_string(), f.value());
  return out;
}

std::optional<std::uint64_t> Request::content_length() const noexcept {
  if (!ex_->parser) return ex_->simple.content_length;
  auto cl = ex_->parser->content_length();
  if (!cl) return std::nullopt;
  return *cl;
}

std::string_view Request::remote_address() const noexcept { return ex_->conn->remote; }
const Context& Request::context() { return ex_->conn->context(); }
void Request::set_context(Context ctx) {
  if (!ex_->has_context()) ex_->conn->make_context();
  std::lock_guard lk(ex_->ctx_mu);
  ex_->ctx = std::move(ctx);
}
RequestStore& Request::store() {
  if (!ex_->has_context()) ex_->conn->make_context();
  return *ex_->store;
}

std::string_view Request::path_value(std::string_view name) const noexcept {
  for (const auto& [k, v] : ex_->params) {
    if (k == name) return v;
  }
  return {};
}

void Request::set_path_value(std::string_view name, std::string value) {
  for (auto& [k, v] : ex_->params) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  ex_->params.emplace_back(std::string(name), std::move(value));
}

std::string_view Request::pattern() const noexcept { return ex_->pattern; }
// Assigned into the exchange's string, whose room is kept from one request to the next.
void Request::set_pattern(std::string_view pattern) { ex_->pattern.assign(pattern); }

void Request::set_path(std::string path) {
  ex_->owned_escaped_path = url::Url{.path = path}.escaped_path();
  ex_->escaped_path = ex_->owned_escaped_path;
  ex_->path = std::move(path);
}

Awaitable<Result<std::string_view>> Request::read_body(std::size_t limit) {
  auto c = conn_of(ex_);
  auto& ex = *ex_;
  const std::uint64_t cap = std::min<std::uint64_t>(limit, c->srv->opt.max_body_bytes);
  if (ex.early_pos < ex.early_body.size()) {
    // A simple head's body, all here: what read_some has not taken yet.
    const std::string_view rest = std::string_view(ex.early_body).substr(ex.early_pos);
    if (ex.body.size() + rest.size() > cap) {
      ex.body.append(rest.substr(0, static_cast<std::size_t>(cap - std::min<std::uint64_t>(cap, ex.body.size()))));
      ex.early_pos = ex.early_body.size();
      ex.close = true;
      co_return fail(ErrBodyTooLarge);
    }
    ex.body.append(rest);
    ex.early_pos = ex.early_body.size();
  }
  if (ex.body_done()) {
    if (ex.body.size() > cap) co_return fail(ErrBodyTooLarge);
    co_return std::string_view(ex.body);
  }
  if (auto cl = ex.parser->content_length_remaining()) {
    ex.body.reserve(ex.body.size() + static_cast<std::size_t>(std::min<std::uint64_t>(*cl, cap + 1)));
  }
  for (;;) {
    if (ex.body.size() > cap) {
      ex.body.resize(static_cast<std::size_t>(cap));
      ex.close = true;
      ex.unread_body = !ex.parser->is_done();
      co_return fail(ErrBodyTooLarge);
    }
    std::uint64_t room = std::min<std::uint64_t>(kReadChunk, cap + 1 - ex.body.size());
    // A known length needs no more room than it has left (over the cap still shows as too large).
    if (auto cl = ex.parser->content_length_remaining(); cl && *cl > 0) room = std::min(room, *cl);
    const std::size_t want = static_cast<std::size_t>(room);
    const std::size_t old = ex.body.size();
    ex.body.resize(old + want);
    auto n = co_await read_some_impl(c, ex.body.data() + old, want);
    if (!n) {
      ex.body.resize(old);
      co_return fail(n.error());
    }
    ex.body.resize(old + *n);
    if (*n == 0 || ex.parser->is_done()) break;
  }
  if (ex.body.size() > cap) {
    ex.body.resize(static_cast<std::size_t>(cap));
    ex.close = true;
    co_return fail(ErrBodyTooLarge);
  }
  co_return std::string_view(ex.body);
}

std::string_view Request::body() const noexcept { return ex_->body; }

Awaitable<Result<std::size_t>> Request::read_some(char* data, std::size_t size) {
  co_return co_await read_some_impl(conn_of(ex_), data, size);
}

namespace {

// Reads body bytes into `data` until `size` are held or the body ends: each call from a pool
// thread is a hand-off to the connection's thread and back, and a socket read alone brings a few
// KiB, so one hand-off gathers a whole buffer (fewer bytes only at the end of the body).
Awaitable<Result<std::size_t>> gather_body(std::shared_ptr<Conn> c, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = co_await read_some_impl(c, data + got, size - got);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

std::future<Result<std::size_t>> start_gather(const std::shared_ptr<Conn>& c, char* data, std::size_t size) {
  if (c->srv->on_io_thread()) {
    throw std::logic_error("http: blocking body read on an I/O thread; co_await read_some() instead");
  }
  return asio::co_spawn(c->socket.get_executor(), gather_body(c, data, size), asio::use_future);
}

}  // namespace

Result<std::size_t> Request::read_some_sync(char* data, std::size_t size) {
  return start_gather(conn_of(ex_), data, size).get();
}

struct BodyReadAhead::State {
  std::shared_ptr<Conn> conn;
  std::size_t chunk;
  std::unique_ptr<char[]> ready;  // handed out from ready[pos, len)
  std::unique_ptr<char[]> spare;  // being filled while `pending` runs
  std::size_t pos = 0;
  std::size_t len = 0;
  bool done = false;  // the body's end was reached, or a read failed
  std::future<Result<std::size_t>> pending;
};

BodyReadAhead::BodyReadAhead(Request& req, std::size_t chunk) : s_(std::make_unique<State>()) {
  s_->conn = conn_of(req.exchange());
  s_->chunk = std::max<std::size_t>(chunk, 1);
  s_->ready = std::make_unique_for_overwrite<char[]>(s_->chunk);
  s_->spare = std::make_unique_for_overwrite<char[]>(s_->chunk);
}

BodyReadAhead::~BodyReadAhead() {
  // The read still running writes into spare and touches the exchange: it must end first.
  if (s_->pending.valid()) s_->pending.wait();
}

Result<std::size_t> BodyReadAhead::read(char* data, std::size_t size) {
  auto& s = *s_;
  if (size == 0) return std::size_t{0};
  if (s.pos == s.len) {
    if (s.done) return std::size_t{0};
    if (!s.pending.valid()) s.pending = start_gather(s.conn, s.spare.get(), s.chunk);
    auto n = s.pending.get();
    if (!n || *n == 0) {
      s.done = true;
      if (!n) return fail(n.error());
      return std::size_t{0};
    }
    std::swap(s.ready, s.spare);
    s.pos = 0;
    s.len = *n;
    // A short gather means the body ended; otherwise fill the spare while the caller works.
    if (*n < s.chunk) {
      s.done = true;
    } else {
      s.pending = start_gather(s.conn, s.spare.get(), s.chunk);
    }
  }
  const std::size_t n = std::min(size, s.len - s.pos);
  std::memcpy(data, s.ready.get() + s.pos, n);
  s.pos += n;
  return n;
}

Handler blocking(BlockingPool& pool, std::function<void(Request&, Response&)> fn, std::size_t max_body) {
  auto shared = std::make_shared<std::function<void(Request&, Response&)>>(std::move(fn));
  return [&pool, shared, max_body](Request& req, Response& res) -> Awaitable<void> {
    auto body = co_await req.read_body(max_body);
    if (!body) {
      if (is(body.error(), ErrBodyTooLarge)) {
        error(res, "http: request body too large", 413);
      } else {
        error(res, "400 Bad Request", 400);
      }
      co_return;
    }
    req.context();  // made here, on the connection's strand
    Request* rq = &req;
    Response* rs = &res;
    // The pool call is not tied to the request's context: the handler waits for fn, which owns
    // nothing but borrows the request and the response until it returns. (Named, not temporary:
    // g++ 12 destroys temporaries of a co_await expression twice.)
    Context bg = Context::background();
    auto call = [shared, rq, rs] { (*shared)(*rq, *rs); };
    auto st = co_await pool.run(bg, std::move(call));
    (void)st;
  };
}

// ---- Server -----------------------------------------------------------------------------------

Server::Server(IoRuntime& runtime, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::vector<IoRuntime*>{&runtime}, std::move(handler), std::move(options))) {}

Server::Server(std::vector<IoRuntime*> runtimes, Handler handler, ServerOptions options) {
  if (runtimes.empty() || std::find(runtimes.begin(), runtimes.end(), nullptr) != runtimes.end()) {
    throw std::invalid_argument("http: server needs at least one runtime");
  }
  impl_ = std::make_shared<Impl>(std::move(runtimes), std::move(handler), std::move(options));
}

Server::Server(IoShards& shards, Handler handler, ServerOptions options)
    : Server(shards.runtimes(), std::move(handler), std::move(options)) {}

Server::~Server() {
  close();
  for (auto* rt : impl_->runtimes) {
    if (rt->context().stopped()) return;
  }
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->conns.empty() && !impl_->loop_running; });
}

Status Server::listen(std::string_view address) {
  auto& im = *impl_;
  auto fail_listen = [&](std::string_view what, const error_code& ec) -> Status {
    return fail("listen tcp " + std::string(address) + ": " + std::string(what) + go_errno_text(ec));
  };
  if (im.listening) return fail("listen tcp " + std::string(address) + ": already listening");
  std::string_view host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("listen tcp " + std::string(address) + ": address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("listen tcp " + std::string(address) + ": address " + std::string(address) + ": missing port in address");
    }
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  if (!port_text.empty()) {
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (r.ec != std::errc{} || r.ptr != port_text.data() + port_text.size() || port > 65535) {
      return fail("listen tcp " + std::string(address) + ": address " + std::string(port_text) + ": invalid port");
    }
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(im.runtime.context());
      auto results = resolver.resolve(std::string(host), std::string(port_text.empty() ? "0" : port_text),
                                      tcp::resolver::passive, ec);
      if (ec) return fail("listen tcp " + std::string(address) + ": lookup " + std::string(host) + ": " + go_errno_text(ec));
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  error_code last;
  const char* stage = "socket: ";
  for (const auto& ep : candidates) {
    error_code ec;
    im.acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      stage = "socket: ";
      continue;
    }
    im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) im.acceptor.set_option(asio::ip::v6_only(false), ec);
    im.acceptor.bind(ep, ec);
    if (ec) {
      last = ec;
      stage = "bind: ";
      error_code ig;
      im.acceptor.close(ig);
      continue;
    }
    im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      stage = "listen: ";
      error_code ig;
      im.acceptor.close(ig);
      continue;
    }
    im.local = im.acceptor.local_endpoint(ec);
    im.listening = true;
    return {};
  }
  return fail_listen(stage, last);
}

std::string Server::address() const { return endpoint_text(impl_->local); }
std::uint16_t Server::port() const { return impl_->local.port(); }

Awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  Duration backoff{};
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> pause(
      accept_strand);
  for (;;) {
    if (stopping.load()) break;
    const std::size_t at = next_runtime++ % runtimes.size();
    IoRuntime& target = *runtimes[at];
    const asio::any_io_executor conn_ex = single_threaded[at] ? asio::any_io_executor(target.context().get_executor())
                                                              : asio::any_io_executor(asio::make_strand(target.context()));
    auto [ec, sock] = co_await acceptor.async_accept(conn_ex, kTuple);
    if (stopping.load()) break;
    if (ec) {
      const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                             ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                             ec.value() == ENFILE || ec == asio::error::interrupted;
      if (!temporary) {
        serve_error = Error::make("accept tcp " + endpoint_text(local) + ": " + go_errno_text(ec));
        break;
      }
      backoff = backoff == Duration::zero() ? std::chrono::milliseconds(5) : std::min<Duration>(backoff * 2, std::chrono::seconds(1));
      opt.error_log("http: Accept error: " + go_errno_text(ec) + "; retrying in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()) + "ms");
      pause.expires_after(backoff);
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff = Duration::zero();
    error_code ig;
    sock.non_blocking(true, ig);  // direct sends (write_out) must never block an I/O thread
    sock.set_option(tcp::no_delay(true), ig);
    sock.set_option(asio::socket_base::keep_alive(true), ig);
    int secs = 15;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    auto peer = sock.remote_endpoint(ig);
    auto c = std::make_shared<Conn>(self, std::move(sock));
    c->remote = endpoint_text(peer);
    {
      std::lock_guard lk(mu);
      if (stopping.load()) break;
      conns.push_front(c);
      c->self = conns.begin();
    }
    accepted.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(c->socket.get_executor(), run_conn(c), asio::detached);
  }
  {
    std::lock_guard lk(mu);
    loop_running = false;
  }
  cv.notify_all();
  loop_done->fire();
}

Status Server::Impl::begin_accepting() {
  std::lock_guard lk(mu);
  if (!listening) return fail("http: serve before listen");
  if (stopping.load()) return fail(ErrServerClosed);
  if (accepting) return fail("http: serve called twice");
  accepting = true;
  loop_running = true;
  asio::co_spawn(accept_strand, accept_loop(), asio::detached);
  return {};
}

Awaitable<Status> Server::serve() {
  auto im = impl_;
  if (auto st = im->begin_accepting(); !st) co_return st;
  co_await async_wait(*im->loop_done, Context::background());
  if (im->serve_error) co_return fail(*im->serve_error);
  co_return fail(ErrServerClosed);
}

void Server::start() {
  if (auto st = impl_->begin_accepting(); !st) throw std::logic_error(st.error().message());
}

Awaitable<void> Server::Impl::run_conn(std::shared_ptr<Conn> c) {
  try {
    co_await serve_conn(c);
  } catch (...) {
    opt.error_log("http: connection " + c->remote + ": " + platform::detail::current_exception_error().message());
  }
  c->ex.end();
  if (!c->ex.hijacked) {
    error_code ig;
    c->socket.close(ig);
  }
  c->stop_timer();
  remove(c.get());
}

void Server::Impl::remove(Conn* c) {
  std::shared_ptr<Signal> fire;
  {
    std::lock_guard lk(mu);
    conns.erase(c->self);
    if (conns.empty() && drained) fire = drained;
  }
  cv.notify_all();
  if (fire) fire->fire();
}

Awaitable<void> Server::Impl::serve_conn(const std::shared_ptr<Conn>& c) {
  auto& ex = c->ex;
  bool first = true;
  for (;;) {
    ex.reset();
    ++c->request_seq;
    // A large body's reads grew the buffer; an idle connection keeps no more than the usual room.
    if (c->buffer.capacity() > 2 * kReadChunk && c->buffer.size() <= kReadChunk) c->buffer.shrink_to_fit();
    // Wait for the next request's first bytes. A new connection's first head must be complete
    // within read_header_timeout of the accept: that deadline stays armed through the head.
    bool head_armed = false;
    if (c->buffer.size() == 0) {
      if (stopping.load() || c->closed) co_return;
      const Duration wait = first ? opt.read_header_timeout : opt.idle_timeout;
      if (wait > Duration::zero()) c->arm(wait);
      c->idle = true;
      auto [ec, n] = co_await c->socket.async_read_some(DrainingBuffer{c->buffer.prepare(kReadChunk)}, kTuple);
      c->idle = false;
      head_armed = first && wait > Duration::zero();
      if (wait > Duration::zero() && (!head_armed || ec)) c->disarm();
      if (ec) co_return;
      c->buffer.commit(n);
      c->read_short = n < kReadChunk;
    }
    first = false;

    // The fields the framing depends on.
    int hosts = 0;
    std::string_view host_header;
    bool transfer_encoding = false;
    std::string_view expect;
    bool expect_seen = false;
    // A whole head of the common form is read in place; anything else goes to Beast's parser.
    const std::string_view pending(static_cast<const char*>(c->buffer.data().data()), c->buffer.size());
    const std::size_t simple_len = detail::simple_head_length(pending, std::min(kReadChunk, opt.max_header_bytes));
    bool simple = false;
    if (simple_len > 0) {
      ex.head_bytes.assign(pending.data(), simple_len);
      simple = detail::parse_simple_head(ex.head_bytes, ex.simple);
      // A body is taken with its head only when it is all here and within the cap: a partial
      // one or one over the cap takes Beast's path (its reads, time limits and 413).
      if (simple && ex.simple.content_length) {
        const std::uint64_t len = *ex.simple.content_length;
        simple = len <= opt.max_body_bytes && len <= pending.size() - simple_len;
        if (simple) ex.early_body.assign(pending.data() + simple_len, static_cast<std::size_t>(len));
      }
    }
    if (simple) {
      c->buffer.consume(simple_len + ex.early_body.size());
      if (head_armed) c->disarm();
      ex.method = ex.simple.method;
      ex.target = ex.simple.target;
      ex.version = ex.simple.version;
      ex.keep_alive = ex.simple.keep_alive;
      for (const auto& [name, value] : ex.simple.fields) {
        if (name.size() == 4 && iequals(name, "Host") && hosts++ == 0) host_header = value;
      }
    } else {
      // The head: straight from the buffer when it is all there, else read under the time limit.
      ex.parser.emplace();
      auto& p = *ex.parser;
      p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes + 4096, UINT32_MAX)));
      p.body_limit(boost::none);
      error_code ec;
      put_safe(p, c->buffer, ec);
      if (ec == bhttp::error::need_more) {
        if (!head_armed && opt.read_header_timeout > Duration::zero()) {
          c->arm(opt.read_header_timeout);
          head_armed = true;
        }
        ec = co_await parse_some(*c, true, Duration::zero());
      }
      if (head_armed) c->disarm();
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await write_raw_and_close(c, "431 Request Header Fields Too Large");
        } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::error::operation_aborted && ec != asio::error::timed_out &&
                   ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
          co_await write_raw_and_close(c, "400 Bad Request");
        }
        co_return;
      }

      const auto& msg = p.get();
      ex.method = msg.method_string();
      ex.target = msg.target();
      ex.version = static_cast<int>(msg.version());
      ex.keep_alive = msg.keep_alive();
      // In one pass: each lookup by name is a tree search.
      for (const auto& f : msg) {
        switch (f.name()) {
          case bhttp::field::host:
            if (hosts++ == 0) host_header = f.value();
            break;
          case bhttp::field::transfer_encoding:
            transfer_encoding = true;
            break;
          case bhttp::field::expect:
            if (!expect_seen) expect = f.value();
            expect_seen = true;
            break;
          default:
            break;
        }
      }
    }
    ex.has_head = true;
    ex.head_method = ex.method == "HEAD";
    ex.host = host_header;
    if (!parse_target(ex)) {
      co_await write_raw_and_close(c, "400 Bad Request");
      co_return;
    }
    if (ex.version >= 11 && hosts == 0) {
      co_await write_raw_and_close(c, "400 Bad Request: missing required Host header");
      co_return;
    }
    if (hosts > 1) {
      co_await write_raw_and_close(c, "400 Bad Request: too many Host headers");
      co_return;
    }
    if (!valid_host_header(host_header)) {
      co_await write_raw_and_close(c, "400 Bad Request: malformed Host header");
      co_return;
    }
    ex.framing_limit = opt.max_header_bytes;
    if (ex.parser) {
      auto& p = *ex.parser;
      // A coding list that does not end in chunked leaves the body's end unknown: reading it by
      // Content-Length or as empty would let a second request hide inside it.
      if (transfer_encoding && !p.chunked()) {
        co_await write_raw_and_close(c, "400 Bad Request: unsupported Transfer-Encoding");
        co_return;
      }
      if (p.chunked()) ex.head_field_bytes = field_bytes(p);
      p.on_chunk_header(ex.chunk_counter);
      // Chunked bodies announce their size as they go: the cap holds for them too.
      p.body_limit(opt.max_body_bytes);
    }
    if (!expect.empty()) {
      if (ex.version >= 11 && iequals(expect, "100-continue")) {
        ex.expect_continue = true;
      } else {
        co_await write_raw_and_close(c, "417 Expectation Failed");
        co_return;
      }
    }

    Request req(&ex);
    Response res(&ex);
    bool failed = false;
    // A simple head's body is within the cap.
    const auto cl = ex.parser ? ex.parser->content_length() : boost::none;
    if (cl && *cl > opt.max_body_bytes) {
      error(res, "http: request body too large", 413);
      ex.close = true;
      ex.unread_body = true;
    } else {
      c->in_handler.store(true, std::memory_order_relaxed);
      try {
        co_await handler(req, res);
      } catch (...) {
        failed = true;
        opt.error_log("http: panic serving " + c->remote + ": " + platform::detail::current_exception_error().message());
      }
      c->in_handler.store(false, std::memory_order_relaxed);
      c->stop_watch();
    }
    ex.end();
    if (ex.hijacked || ex.cut || c->closed) co_return;
    if (failed) {
      if (ex.head_sent) co_return;  // the client sees a cut answer
      ex.status = 0;
      ex.headers.clear();
      ex.out.clear();
      error(res, "Internal Server Error", 500);
    }
    if (ex.write_error) co_return;
    Status st;
    if (!ex.finished && !write_final_now(*c, st)) st = co_await write_out(c, true, false);
    if (!st) co_return;
    if (!ex.close && !ex.body_done()) {
      // Only reached when the head went out early, before the handler stopped reading.
      ex.close = true;
      ex.unread_body = true;
    }
    if (ex.close) {
      if (ex.unread_body) co_await linger_close(c);
      co_return;
    }
  }
}

Awaitable<Status> Server::async_shutdown(Context ctx) {
  auto im = impl_;
  std::shared_ptr<Signal> drained;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(im->mu);
    im->stopping.store(true);
    if (!im->drained) im->drained = std::make_shared<Signal>();
    drained = im->drained;
    if (im->conns.empty()) drained->fire();
    conns.assign(im->conns.begin(), im->conns.end());
  }
  asio::post(im->accept_strand, [im] {
    error_code ig;
    im->acceptor.close(ig);
  });
  for (auto& c : conns) {
    asio::post(c->socket.get_executor(), [c] {
      if (!c->idle) return;
      error_code ig;
      c->socket.cancel(ig);
    });
  }
  auto st = co_await async_wait(*drained, ctx);
  if (!st) {
    close();
    co_return st;
  }
  co_return Status{};
}

Status Server::shutdown(const Context& ctx) {
  if (impl_->on_io_thread()) {
    throw std::logic_error("http: Server::shutdown on an I/O thread; co_await async_shutdown() instead");
  }
  return asio::co_spawn(impl_->runtime.executor(), async_shutdown(ctx), asio::use_future).get();
}

void Server::close() {
  auto im = impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(im->mu);
    im->stopping.store(true);
    conns.assign(im->conns.begin(), im->conns.end());
  }
  asio::post(im->accept_strand, [im] {
    error_code ig;
    im->acceptor.close(ig);
  });
  for (auto& c : conns) {
    asio::post(c->socket.get_executor(), [c] {
      c->closed = true;
      if (!c->ex.hijacked) {
        error_code ig;
        c->socket.close(ig);
      }
      c->ex.end();
    });
    c->ex.end();
  }
}

ServerStats Server::stats() const {
  ServerStats s;
  {
    std::lock_guard lk(impl_->mu);
    s.open_connections = impl_->conns.size();
    for (const auto& c : impl_->conns) s.active_requests += c->in_handler.load(std::memory_order_relaxed) ? 1 : 0;
  }
  s.accepted = impl_->accepted.load();
  return s;
}

// ---- in-memory exchange ------------------------------------------------------------------------

struct LocalExchange::State {
  std::shared_ptr<Server::Impl> srv;
  std::shared_ptr<Conn> conn;
  std::string answer;
};

LocalExchange::LocalExchange(IoRuntime& runtime, Handler handler, ServerOptions options, std::string remote)
    : st_(std::make_unique<State>()) {
  st_->srv = std::make_shared<Server::Impl>(std::vector<IoRuntime*>{&runtime}, std::move(handler), std::move(options));
  st_->conn = std::make_shared<Conn>(st_->srv, Socket(runtime.context()));
  st_->conn->remote = std::move(remote);
  st_->conn->local = true;
}

LocalExchange::~LocalExchange() = default;

// The connection's steps for a simple head whose body came with it (serve_conn), minus the socket.
Awaitable<Result<std::string_view>> LocalExchange::serve(std::string_view request) {
  auto& c = *st_->conn;
  auto& srv = *st_->srv;
  auto& ex = c.ex;
  ex.reset();
  ++c.request_seq;
  st_->answer.clear();
  const std::size_t head_len = detail::simple_head_length(request, std::min(kReadChunk, srv.opt.max_header_bytes));
  if (head_len == 0) co_return fail("local exchange: not a whole head of the common form");
  ex.head_bytes.assign(request.data(), head_len);
  if (!detail::parse_simple_head(ex.head_bytes, ex.simple)) co_return fail("local exchange: not a head of the common form");
  const std::uint64_t body_len = ex.simple.content_length.value_or(0);
  if (body_len != request.size() - head_len || body_len > srv.opt.max_body_bytes) {
    co_return fail("local exchange: the body must follow the head whole, within max_body_bytes");
  }
  ex.early_body.assign(request.substr(head_len));
  ex.method = ex.simple.method;
  ex.target = ex.simple.target;
  ex.version = ex.simple.version;
  ex.keep_alive = ex.simple.keep_alive;
  int hosts = 0;
  for (const auto& [name, value] : ex.simple.fields) {
    if (name.size() == 4 && iequals(name, "Host") && hosts++ == 0) ex.host = value;
  }
  ex.has_head = true;
  ex.head_method = ex.method == "HEAD";
  if (!parse_target(ex) || (ex.version >= 11 && hosts != 1) || !valid_host_header(ex.host)) {
    co_return fail("local exchange: a request the server answers 400 without its handler");
  }
  ex.framing_limit = srv.opt.max_header_bytes;

  Request req(&ex);
  Response res(&ex);
  bool failed = false;
  c.in_handler.store(true, std::memory_order_relaxed);
  try {
    co_await srv.handler(req, res);
  } catch (...) {
    failed = true;
    srv.opt.error_log("http: panic serving " + c.remote + ": " + platform::detail::current_exception_error().message());
  }
  c.in_handler.store(false, std::memory_order_relaxed);
  ex.end();
  if (ex.hijacked || ex.cut || ex.finished || ex.head_sent) co_return fail("local exchange: the answer left early");
  if (ex.write_error) co_return fail(*ex.write_error);
  if (failed) {
    ex.status = 0;
    ex.headers.clear();
    ex.out.clear();
    error(res, "Internal Server Error", 500);
  }
  write_final_into(c, st_->answer);
  co_return std::string_view(st_->answer);
}

// ---- upgrade hook ------------------------------------------------------------------------------

Result<Hijacked> hijack(Request& req, Response& res) {
  auto* ex = res.exchange();
  if (ex != req.exchange()) throw std::logic_error("http: hijack with a response of another request");
  if (ex->hijacked) return fail(ErrHijacked);
  if (ex->head_sent) return fail("http: hijack after the response head was sent");
  auto* c = ex->conn;
  c->stop_watch();
  c->stop_timer();
  ex->hijacked = true;
  Socket sock = std::move(c->socket);
  Hijacked out{beast::tcp_stream(tcp::socket(std::move(sock))), std::move(c->buffer)};
  return out;
}

const UpgradeRequest& upgrade_request(const Request& req) {
  auto& ex = *req.exchange();
  if (ex.parser) return ex.parser->get();
  if (!ex.upgrade_head) {
    auto& h = ex.upgrade_head.emplace();
    h.method_string(ex.simple.method);
    h.target(ex.simple.target);
    h.version(static_cast<unsigned>(ex.simple.version));
    for (const auto& [name, value] : ex.simple.fields) h.insert(name, value);
  }
  return *ex.upgrade_head;
}

}  // namespace malvoss::platform::httpd

