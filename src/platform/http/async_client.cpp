#include "platform/http/async_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/async/park.hpp"
#include "platform/http/http_client_internal.hpp"
#include "platform/http/netaddr.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"

namespace malvoss::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxTargets = 256;             // URLs kept parsed per client and io_context
constexpr std::uint32_t kHeaderLimit = 1 << 20;      // a response head beyond this is refused
constexpr std::size_t kUploadPiece = 64 * 1024;      // a streamed request body is read this much at a time
constexpr std::size_t kRedirectDrain = 1 << 20;      // a redirect's body read to keep its connection
constexpr std::size_t kTlsJoin = 16 * 1024;          // a body this small shares the head's TLS record
constexpr std::size_t kReadRoom = 16 * 1024;         // a connection's read buffer
constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

std::atomic<std::uint64_t> next_client_id{1};

// The reason of an I/O error the way Go's net package words it: lower case, no errno number.
std::string reason_text(const ErrorCode& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// Where one URL goes, worked out once and kept for the URL's next requests.
struct Target {
  std::shared_ptr<const url::Url> url;  // shown (masked) in errors
  bool tls = false;
  std::string host;         // without brackets: dialled, sent as SNI, checked in the certificate
  std::string port;         // digits
  std::string host_header;  // the default port left out
  std::string path;         // the request-target in origin form, as the URL wrote it
  std::string effective;    // what Response::url reads
  std::string origin;       // the pool's key
  std::string auth;         // "Basic ..." from the URL's user info
  // Through a proxy: an http:// target is asked of the proxy in absolute form, an https:// one
  // through a CONNECT tunnel.
  bool proxied = false;
  bool tunnel = false;
  std::string proxy_host, proxy_port, proxy_display, proxy_auth;
};

Error url_error(std::string_view method, const url::Url& u, const Error& reason) {
  return Error::with_causes(detail::op_name(method) + " " + go_quote(display_url(u)) + ": " + reason.message(),
                            {reason});
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

Result<std::shared_ptr<const Target>> make_target(const ClientOptions& o, std::string_view raw, std::string_view method) {
  auto parsed = url::parse_url(raw);
  if (!parsed) return fail(detail::parse_error(raw, parsed.error()));
  auto u = std::make_shared<const url::Url>(std::move(*parsed));
  if (u->scheme != "http" && u->scheme != "https") {
    return fail(url_error(method, *u, Error::make("unsupported protocol scheme " + go_quote(u->scheme))));
  }
  if (u->host.empty()) return fail(url_error(method, *u, Error::make("http: no Host in request URL")));
  auto proxy = o.proxy.proxy_for(*u);
  if (!proxy) return fail(url_error(method, *u, proxy.error()));

  auto t = std::make_shared<Target>();
  t->url = u;
  t->tls = u->scheme == "https";
  const std::string default_port = t->tls ? "443" : "80";
  t->host = u->hostname();
  t->port = u->port().empty() ? default_port : u->port();
  t->host_header = u->host;
  if (t->host_header.ends_with(':')) {
    t->host_header.pop_back();
  } else if (u->port() == default_port) {
    t->host_header.resize(t->host_header.size() - default_port.size() - 1);
  }

  // The path goes out as the URL wrote it (no dot segments resolved), unless it holds bytes a
  // request line cannot carry.
  std::string_view s = raw.substr(0, raw.find('#'));
  const auto after_scheme = s.find("://") + 3;
  const auto path_at = s.find_first_of("/?", after_scheme);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : s.substr(path_at);
  if (!plain_ascii(path)) {
    t->path = u->escaped_path();
    if (t->path.empty()) t->path = "/";
    if (!u->raw_query.empty() || u->force_query) t->path += "?" + u->raw_query;
  } else if (path.empty() || path.front() == '?') {
    t->path = "/" + std::string(path);
  } else {
    t->path = std::string(path);
  }
  t->effective = u->scheme + std::string(s.substr(u->scheme.size(), (path_at == std::string_view::npos ? s.size() : path_at) -
                                                                        u->scheme.size()));
  t->effective += t->path;
  if (u->user) {
    t->auth = "Basic " + base64::Std.encode(u->user->username + ":" + u->user->password);
  }

  t->origin = u->scheme + "://" + net::join_host_port(t->host, t->port);
  if (*proxy) {
    auto p = url::parse_url(**proxy);
    if (!p) return fail(url_error(method, *u, p.error()));
    if (p->scheme != "http") {
      return fail(url_error(method, *u, Error::make("proxyconnect: unsupported proxy scheme " + go_quote(p->scheme))));
    }
    t->proxy_host = p->hostname();
    t->proxy_port = p->port().empty() ? "80" : p->port();
    t->proxy_display = p->redacted();
    if (p->user) t->proxy_auth = "Basic " + base64::Std.encode(p->user->username + ":" + p->user->password);
    t->tunnel = t->tls;
    t->proxied = !t->tls;
    if (t->proxied) t->path = t->effective;  // absolute form
    t->origin += " via " + **proxy;
  }
  return std::shared_ptr<const Target>(std::move(t));
}

// A redirect's Location against the URL it answered (RFC 3986 reference resolution).
std::string resolve_location(const std::string& base, std::string_view loc) {
  const auto colon = loc.find(':');
  if (colon != std::string_view::npos && colon > 0 && loc.find_first_of("/?#") > colon) {
    bool scheme = true;
    for (char c : loc.substr(0, colon)) {
      scheme = scheme && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '-' || c == '.');
    }
    if (scheme) return std::string(loc);
  }
  const auto scheme_end = base.find("://");
  if (loc.starts_with("//")) return base.substr(0, scheme_end + 1) + std::string(loc);
  const auto auth_end = base.find('/', scheme_end + 3);
  const std::string root = base.substr(0, auth_end);
  std::string base_path = auth_end == std::string::npos ? "/" : base.substr(auth_end);
  base_path = base_path.substr(0, base_path.find('?'));
  if (loc.starts_with('?')) return root + base_path + std::string(loc);
  std::string path = loc.starts_with('/') ? std::string(loc) : base_path.substr(0, base_path.rfind('/') + 1) + std::string(loc);
  // Dot segments of the path part.
  const auto q = path.find_first_of("?#");
  std::string tail = q == std::string::npos ? "" : path.substr(q);
  path.resize(q == std::string::npos ? path.size() : q);
  std::vector<std::string_view> segs;
  std::string_view rest = path;
  rest.remove_prefix(1);
  bool dir = false;
  while (true) {
    const auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    dir = seg == "." || seg == "..";
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != ".") {
      segs.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto seg : segs) out.append("/").append(seg);
  if (dir || out.empty()) out += "/";
  return root + out + tail;
}

// A gzip body undone as it arrives.
class Gunzip {
 public:
  Gunzip() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ok_) inflateEnd(&zs_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  Status put(std::string_view in, std::string& out) {
    if (!ok_) return fail("gzip: cannot start inflating");
    if (ended_) return in.empty() ? Status{} : fail("gzip: data after the end of the stream");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      constexpr std::size_t kRoom = 16 * 1024;
      const std::size_t at = out.size();
      out.resize(at + kRoom);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs_.avail_out = static_cast<uInt>(kRoom);
      const int rc = ::inflate(&zs_, Z_NO_FLUSH);
      out.resize(at + kRoom - zs_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        if (zs_.avail_in != 0) return fail("gzip: data after the end of the stream");
        return {};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
      if (zs_.avail_out != 0) return {};  // all input taken
    }
  }
  bool ended() const { return ended_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
};

Error too_large(std::uint64_t cap) {
  return Error::with_causes(fmt::format("{} (limit {} bytes)", ErrBodyTooLarge.message(), cap), {ErrBodyTooLarge});
}

// Beast's HTTP/1 parser with the head written straight into a Response and the body into the
// string the reader gives, undone on the way when it is gzip we asked for.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  ResponseParser(Response& head, bool head_request, bool decode_gzip, std::unique_ptr<Gunzip>& gz)
      : head_(head), decode_gzip_(decode_gzip), gz_(gz) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
    if (head_request) skip(true);
  }

  std::string* out = nullptr;  // where body bytes go
  std::uint64_t cap = kNoCap;  // of `out`'s size
  std::optional<Error> error;  // what a callback refused

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, ErrorCode& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view, int, ErrorCode&) override {
    head_.status = code;
    head_.headers = Headers();
    head_.headers.reserve(8);  // room for a usual answer's head in one allocation
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, ErrorCode&) override {
    head_.headers.add(std::string(name), std::string(value));
  }
  void on_header_impl(ErrorCode&) override {
    if (decode_gzip_ && detail::iequal(head_.headers.get("Content-Encoding"), "gzip")) {
      // The body is handed over decoded, so its encoding and length no longer apply.
      head_.headers.del("Content-Encoding");
      head_.headers.del("Content-Length");
      gz_ = std::make_unique<Gunzip>();
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) override {
    if (length && !gz_ && *length > cap) refuse(too_large(cap), ec);
  }
  std::size_t on_body_impl(beast::string_view body, ErrorCode& ec) override {
    put(body, ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    put(body, ec);
    return body.size();
  }
  void on_finish_impl(ErrorCode& ec) override {
    if (gz_ && !gz_->ended()) refuse(Error::make("unexpected EOF"), ec);
  }

  void put(beast::string_view body, ErrorCode& ec) {
    if (gz_) {
      if (auto st = gz_->put(std::string_view(body.data(), body.size()), *out); !st) return refuse(st.error(), ec);
    } else {
      out->append(body.data(), body.size());
    }
    if (out->size() > cap) refuse(too_large(cap), ec);
  }
  void refuse(Error e, ErrorCode& ec) {
    error = std::move(e);
    ec = bhttp::error::body_limit;
  }

  Response& head_;
  bool decode_gzip_;
  std::unique_ptr<Gunzip>& gz_;
};

// One connection: TCP, with TLS over it for https.
struct Conn {
  // Room for a whole burst of a stream: each read takes what the buffer can hold.
  explicit Conn(asio::io_context& io) : sock(io) { buf.reserve(kReadRoom); }
  tcp::socket sock;
  std::unique_ptr<bssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  TimePoint idle_since{};
  bool reused = false;  // served an exchange before this one

  // An idle connection may serve again: the peer has not closed it nor sent anything unasked.
  bool still_open() {
    char b;
    const ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

template <class F>
auto on_stream(Conn& c, F&& f) {
  if (c.tls) return f(*c.tls);
  return f(c.sock);
}

// Why an exchange was stopped from outside.
enum class Stop : int { none = 0, canceled, timeout, idle, connect };

// What the Context hook and the time limits share with an exchange. They stop it by shutting
// its socket down (a pending read or write then ends at once) or by ending its name lookup,
// from whichever thread they run on; after detach() they reach nothing.
struct Watch : std::enable_shared_from_this<Watch> {
  std::mutex mu;
  bool live = true;
  int fd = -1;
  std::move_only_function<void()> abort;  // ends a name lookup under way
  std::atomic<int> why{0};
  // The idle limit: no byte moved while the exchange waits on the network.
  Clock* clock = nullptr;
  Duration idle{};
  std::atomic<std::int64_t> last{0};
  std::atomic<bool> waiting{false};
  std::shared_ptr<Timer> idle_timer;

  Stop stopped() const { return static_cast<Stop>(why.load(std::memory_order_acquire)); }

  void interrupt(Stop s) {
    int none = 0;
    why.compare_exchange_strong(none, static_cast<int>(s), std::memory_order_acq_rel);
    std::move_only_function<void()> a;
    {
      std::lock_guard lk(mu);
      if (!live) return;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      a = std::move(abort);
      abort = nullptr;
    }
    if (a) a();
  }

  // The socket an interrupt shuts down from now on; -1 for none.
  void attach(int f) {
    std::lock_guard lk(mu);
    fd = f;
    if (f >= 0 && stopped() != Stop::none) ::shutdown(f, SHUT_RDWR);
  }

  void set_abort(std::move_only_function<void()> a) {
    {
      std::lock_guard lk(mu);
      if (live && stopped() == Stop::none) {
        abort = std::move(a);
        return;
      }
    }
    a();
  }
  void clear_abort() {
    std::lock_guard lk(mu);
    abort = nullptr;
  }

  void detach() {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      live = false;
      fd = -1;
      abort = nullptr;
      t = std::move(idle_timer);
    }
    if (t) t->stop();
  }

  // Around each wait on the network.
  void begin_wait() {
    if (idle.count() == 0) return;
    touch();
    waiting.store(true, std::memory_order_release);
  }
  void end_wait() {
    if (idle.count() == 0) return;
    waiting.store(false, std::memory_order_release);
    touch();
  }
  void touch() { last.store(clock->now().time_since_epoch().count(), std::memory_order_release); }

  void arm_idle(Duration d) {
    auto t = clock->after(d, [self = shared_from_this()] { self->check_idle(); });
    std::lock_guard lk(mu);
    if (live) idle_timer = std::move(t);
    else t->stop();
  }
  void check_idle() {
    const auto quiet = Duration(clock->now().time_since_epoch().count() - last.load(std::memory_order_acquire));
    const bool on_network = waiting.load(std::memory_order_acquire);
    if (on_network && quiet >= idle) return interrupt(Stop::idle);
    arm_idle(on_network ? idle - quiet : idle);
  }
};

// A name lookup that an interrupt can end before the resolver's thread is done with it.
struct Lookup {
  explicit Lookup(asio::io_context& io) : resolver(io) {}
  tcp::resolver resolver;
  std::mutex mu;
  bool done = false;
  std::move_only_function<void()> resume;
  ErrorCode ec;
  tcp::resolver::results_type results;

  void finish(const ErrorCode& e, tcp::resolver::results_type r) {
    std::move_only_function<void()> go;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      ec = e;
      results = std::move(r);
      go = std::move(resume);
    }
    if (go) go();
  }
};

}  // namespace

namespace detail {

// What the copies of one AsyncClient share.
struct AsyncShared {
  ClientOptions options;
  std::uint64_t id = next_client_id.fetch_add(1);
  std::once_flag tls_once;
  std::unique_ptr<bssl::context> tls;
  std::optional<Error> tls_error;

  Result<bssl::context*> tls_context() {
    std::call_once(tls_once, [this] {
      auto c = std::make_unique<bssl::context>(bssl::context::tls_client);
      SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
      static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_CTX_set_alpn_protos(c->native_handle(), kAlpn, sizeof kAlpn);
      c->set_verify_mode(bssl::verify_peer);
      ErrorCode ec;
      if (!options.ca_file.empty()) {
        c->load_verify_file(options.ca_file, ec);
        if (ec) tls_error = Error::make(fmt::format("tls: load trusted roots from {}: {}", options.ca_file, ec.message()));
      } else {
        c->set_default_verify_paths(ec);
        if (ec) tls_error = Error::make("tls: load system trusted roots: " + ec.message());
      }
      if (!tls_error) tls = std::move(c);
    });
    if (tls_error) return fail(*tls_error);
    return tls.get();
  }
};

}  // namespace detail

namespace {

using detail::AsyncShared;

// One client's kept connections and parsed URLs on one io_context.
struct ClientPool {
  std::uint64_t id = 0;
  std::weak_ptr<AsyncShared> owner;
  std::unordered_map<std::string, std::shared_ptr<const Target>> targets;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle;  // by origin, oldest first
};

// Every client's pools on one io_context; they end with it. Registered after the io_context's
// reactor, so the kept sockets are closed while it is still there.
class Pools final : public asio::execution_context::service {
 public:
  using key_type = Pools;
  static inline asio::execution_context::id id;

  explicit Pools(asio::io_context& io) : service(io) { tcp::socket reactor_first(io); }

  // This client's pool, its parse of `url` when known, and an idle connection for that URL's
  // origin when there is one. Null pool: the io_context is shutting down.
  struct Found {
    ClientPool* pool = nullptr;
    std::shared_ptr<const Target> target;
    std::unique_ptr<Conn> conn;
  };
  Found find(const std::shared_ptr<AsyncShared>& client, const std::string& url, TimePoint now) {
    std::lock_guard lk(mu_);
    Found f;
    if (closed_) return f;
    f.pool = pool_of(client);
    if (auto it = f.pool->targets.find(url); it != f.pool->targets.end()) {
      f.target = it->second;
      f.conn = take_locked(*f.pool, *f.target, client->options, now);
    }
    return f;
  }

  // Keeps `target` for `url` and takes an idle connection to it, if any.
  std::unique_ptr<Conn> remember(ClientPool& pool, const std::string& url, std::shared_ptr<const Target> target,
                                 const ClientOptions& o, TimePoint now) {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    if (pool.targets.size() >= kMaxTargets) pool.targets.clear();
    pool.targets.emplace(url, target);
    return take_locked(pool, *target, o, now);
  }

  std::unique_ptr<Conn> take(ClientPool& pool, const Target& target, const ClientOptions& o, TimePoint now) {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    return take_locked(pool, target, o, now);
  }

  void put(ClientPool& pool, const Target& target, std::unique_ptr<Conn> conn, const ClientOptions& o, TimePoint now) {
    std::unique_ptr<Conn> dropped;  // closed outside the lock
    std::vector<std::unique_ptr<Conn>> expired;
    std::lock_guard lk(mu_);
    if (closed_) {
      dropped = std::move(conn);
      return;
    }
    auto& list = pool.idle[target.origin];
    expire_locked(list, o, now, expired);
    if (list.size() >= o.max_idle_per_origin) {
      dropped = std::move(conn);
      return;
    }
    conn->idle_since = now;
    conn->reused = true;
    list.push_back(std::move(conn));
  }

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<ClientPool>> gone;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      gone.swap(clients_);
    }
  }

  ClientPool* pool_of(const std::shared_ptr<AsyncShared>& client) {
    for (auto& p : clients_) {
      if (p->id == client->id) return p.get();
    }
    // A client seen for the first time: pools of clients that are gone go now.
    std::erase_if(clients_, [](const std::unique_ptr<ClientPool>& p) { return p->owner.expired(); });
    auto p = std::make_unique<ClientPool>();
    p->id = client->id;
    p->owner = client;
    clients_.push_back(std::move(p));
    return clients_.back().get();
  }

  static void expire_locked(std::vector<std::unique_ptr<Conn>>& list, const ClientOptions& o, TimePoint now,
                            std::vector<std::unique_ptr<Conn>>& out) {
    std::size_t n = 0;
    while (n < list.size() && now - list[n]->idle_since >= o.idle_conn_timeout) ++n;
    if (n == 0) return;
    std::move(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(out));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The most recently used idle connection; the expired ones are let go.
  std::unique_ptr<Conn> take_locked(ClientPool& pool, const Target& target, const ClientOptions& o, TimePoint now) {
    auto it = pool.idle.find(target.origin);
    if (it == pool.idle.end() || it->second.empty()) return nullptr;
    auto& list = it->second;
    if (now - list.front()->idle_since >= o.idle_conn_timeout) {
      std::vector<std::unique_ptr<Conn>> expired;
      expire_locked(list, o, now, expired);
      if (list.empty()) return nullptr;
    }
    auto c = std::move(list.back());
    list.pop_back();
    return c;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<ClientPool>> clients_;
};

asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

}  // namespace

namespace detail {

// One exchange: its request, where it stands, and the connection while it has one. Owned by
// the awaiting coroutine, then by the stream; used by one coroutine at a time.
struct AsyncTransfer {
  std::shared_ptr<AsyncShared> client;
  Pools* pools = nullptr;
  ClientPool* pool = nullptr;
  asio::io_context* io = nullptr;
  Context ctx = Context::background();
  Request req;
  std::string method;                     // this hop's (a redirect may turn a POST into a GET)
  std::shared_ptr<const Target> first;    // the request's own URL, named in errors
  std::shared_ptr<const Target> target;   // this hop's
  Duration timeout{};
  Duration idle_timeout{};
  int max_redirects = 0;
  std::size_t max_body = 0;
  bool decode_gzip = false;
  bool keep = true;  // the request does not ask to close its connection
  bool answered = false;  // the peer answered while the request was still being sent
  bool one_read = false;  // the head and the body are read in one go (a whole answer, no redirects)

  std::unique_ptr<Conn> conn;
  std::unique_ptr<Gunzip> gz;
  std::optional<ResponseParser> parser;
  Response resp;
  bool head_in = false;            // the final response's head was read
  bool done = false;               // over: the body was read to its end, or the exchange failed
  std::optional<Error> failure;    // a stream's error, reported again to later reads

  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  AfterCancel hook;
  std::shared_ptr<Timer> whole;

  ~AsyncTransfer() { end(false); }

  const ClientOptions& options() const { return client->options; }
  TimePoint now() const { return options().clock->now(); }

  // The reason an exchange stopped from outside, if it was.
  std::optional<Error> stop_error() const {
    if (ctx.done()) return *ctx.err();
    switch (watch->stopped()) {
      case Stop::none:
        return std::nullopt;
      case Stop::canceled:
        return ErrCanceled;
      case Stop::timeout:
        return Error::with_causes("request timed out after " + format_duration(timeout), {ErrTimeout, ErrDeadlineExceeded});
      case Stop::idle:
        return Error::with_causes("connection idle for " + format_duration(idle_timeout), {ErrTimeout});
      case Stop::connect:
        return Error::with_causes("connect timed out after " + format_duration(options().connect_timeout), {ErrTimeout});
    }
    return std::nullopt;
  }

  // An error before the final head names the request; one while its body is read is bare.
  Error named(const Error& reason) const { return head_in ? reason : url_error(req.method, *first->url, reason); }

  Error io_error(const ErrorCode& ec, std::string_view op) const {
    if (auto e = stop_error()) return *e;
    if (parser && parser->error) return *parser->error;
    if (ec == bhttp::error::end_of_stream) return Error::make("EOF");
    if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bssl::error::stream_truncated) {
      return Error::make("unexpected EOF");
    }
    if (ec.category() == ErrorCode(bhttp::error::bad_method).category()) {
      return Error::make("malformed HTTP response: " + reason_text(ec));
    }
    return Error::make(std::string(op) + ": " + reason_text(ec));
  }

  // Stops the limits; nothing reaches the connection from outside after this.
  void disarm() {
    hook.stop();
    if (whole) whole->stop();
    watch->detach();
  }

  // The exchange is over. A connection that finished cleanly goes back to the pool, any other
  // is closed.
  void end(bool clean) {
    if (done && !conn) return;
    done = true;
    disarm();
    if (!conn) return;
    const bool reusable = clean && keep && watch->stopped() == Stop::none && parser && parser->is_done() &&
                          parser->keep_alive() && conn->buf.size() == 0;
    if (reusable && pools != nullptr) {
      pools->put(*pool, *target, std::move(conn), options(), now());
    }
    conn.reset();
  }
};

}  // namespace detail

namespace {

using detail::AsyncTransfer;

// The head of this hop's request, header lines in libcurl's order so that peers see what the
// blocking client sends: Host, credentials, Accept-Encoding, the proxy's and framing lines, the
// caller's fields, Content-Length.
std::string request_head(const AsyncTransfer& x, bool has_body, bool& chunked) {
  const Target& t = *x.target;
  const Request& r = x.req;
  bool has_host = false, has_length = false, has_te = false, has_auth = false;
  std::size_t size = x.method.size() + t.path.size() + t.host_header.size() + 96;
  for (const auto& f : r.headers.fields()) {
    size += f.name.size() + f.value.size() + 4;
    if (detail::iequal(f.name, "Host")) has_host = true;
    else if (detail::iequal(f.name, "Content-Length")) has_length = true;
    else if (detail::iequal(f.name, "Transfer-Encoding")) has_te = true;
    else if (detail::iequal(f.name, "Authorization")) has_auth = true;
  }
  chunked = has_body && r.body_reader && !r.content_length && !has_te;
  std::string basic;
  if (r.basic_auth) basic = "Basic " + base64::Std.encode(r.basic_auth->username + ":" + r.basic_auth->password);

  std::string h;
  h.reserve(size);
  h.append(x.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  if (!has_host) h.append("Host: ").append(t.host_header).append("\r\n");
  if (t.proxied && !t.proxy_auth.empty()) h.append("Proxy-Authorization: ").append(t.proxy_auth).append("\r\n");
  if (!t.auth.empty() && !r.basic_auth && !has_auth) h.append("Authorization: ").append(t.auth).append("\r\n");
  if (x.decode_gzip) h.append("Accept-Encoding: gzip\r\n");
  if (t.proxied) h.append("Proxy-Connection: Keep-Alive\r\n");
  if (chunked) h.append("Transfer-Encoding: chunked\r\n");
  bool auth_placed = false;
  auto line = [&h](std::string_view name, std::string_view value) {
    h.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  };
  for (const auto& f : r.headers.fields()) {
    if (r.basic_auth && detail::iequal(f.name, "Authorization")) {
      // Replaces every Authorization field, at the place of the first.
      if (!auth_placed) line("Authorization", basic);
      auth_placed = true;
      continue;
    }
    line(f.name, f.value);
  }
  if (r.basic_auth && !auth_placed) line("Authorization", basic);
  if (has_body && !chunked && !has_length) {
    const std::uint64_t n = r.body_reader ? r.content_length.value_or(0) : r.body.size();
    h.append("Content-Length: ").append(std::to_string(n)).append("\r\n");
  }
  h.append("\r\n");
  return h;
}

// Reads one piece of a streamed request body; the reader's exceptions become errors.
Result<std::size_t> read_upload(const ReadFn& reader, std::span<char> into) {
  try {
    return reader(into);
  } catch (const std::exception& e) {
    return fail(std::string("http: handler failed: ") + e.what());
  } catch (...) {
    return fail("http: handler failed");
  }
}

// Opens a connection for this hop: name lookup, TCP, the proxy's tunnel, TLS. All within the
// connect limit, and stopped by the exchange's interrupts.
asio::awaitable<Result<std::unique_ptr<Conn>>> dial(AsyncTransfer& x) {
  const Target& t = *x.target;
  const bool via = t.proxied || t.tunnel;
  const std::string& host = via ? t.proxy_host : t.host;
  const std::string& port = via ? t.proxy_port : t.port;
  auto& w = *x.watch;

  std::optional<asio::steady_timer> limit;
  if (x.options().connect_timeout.count() > 0) {
    limit.emplace(*x.io);
    limit->expires_after(x.options().connect_timeout);
    limit->async_wait([w = x.watch](const ErrorCode& ec) {
      if (!ec) w->interrupt(Stop::connect);
    });
  }
  auto stopped = [&](Error e) -> Error {
    if (auto s = x.stop_error()) return *s;
    return e;
  };

  std::vector<tcp::endpoint> endpoints;
  const auto port_num = static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10));
  ErrorCode not_ip;
  const auto literal = asio::ip::make_address(host, not_ip);
  if (!not_ip) {
    endpoints.emplace_back(literal, port_num);
  } else {
    auto lookup = std::make_shared<Lookup>(*x.io);
    w.set_abort([lookup] { lookup->finish(asio::error::operation_aborted, {}); });
    auto park = [&](std::move_only_function<void()> resume) {
      {
        std::lock_guard lk(lookup->mu);
        if (!lookup->done) {
          lookup->resume = std::move(resume);
          resume = nullptr;
        }
      }
      if (resume) return resume();
      lookup->resolver.async_resolve(host, port, [lookup](const ErrorCode& ec, tcp::resolver::results_type r) {
        lookup->finish(ec, std::move(r));
      });
    };
    w.begin_wait();
    co_await async_park(park);
    w.end_wait();
    w.clear_abort();
    if (lookup->ec) {
      const bool unknown = lookup->ec == asio::error::host_not_found || lookup->ec == asio::error::host_not_found_try_again;
      co_return fail(stopped(Error::make(fmt::format("dial tcp: lookup {}: {}", host,
                                                     unknown ? "no such host" : reason_text(lookup->ec)))));
    }
    for (const auto& e : lookup->results) endpoints.push_back(e.endpoint());
  }

  auto conn = std::make_unique<Conn>(*x.io);
  ErrorCode last = asio::error::host_not_found;
  tcp::endpoint tried;
  for (const auto& ep : endpoints) {
    tried = ep;
    ErrorCode ec;
    conn->sock.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    w.attach(conn->sock.native_handle());
    w.begin_wait();
    auto [cec] = co_await conn->sock.async_connect(ep, kTuple);
    w.end_wait();
    last = cec;
    if (!cec) break;
    w.attach(-1);
    conn->sock.close(ec);
    if (w.stopped() != Stop::none) break;
  }
  if (last) {
    const std::string where = net::join_host_port(tried.address().to_string(), std::to_string(tried.port()));
    const std::string what = fmt::format("dial tcp {}: connect: {}", where, reason_text(last));
    co_return fail(stopped(Error::make(via ? "proxyconnect tcp: " + what : what)));
  }
  ErrorCode ignored;
  conn->sock.set_option(tcp::no_delay(true), ignored);
  conn->sock.set_option(asio::socket_base::keep_alive(true), ignored);

  if (t.tunnel) {
    const std::string authority = net::join_host_port(t.host, t.port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!t.proxy_auth.empty()) head += "Proxy-Authorization: " + t.proxy_auth + "\r\n";
    head += "Proxy-Connection: Keep-Alive\r\n\r\n";
    w.begin_wait();
    auto [wec, wn] = co_await asio::async_write(conn->sock, asio::buffer(head), kTuple);
    w.end_wait();
    if (wec) co_return fail(stopped(Error::make("proxy connect " + t.proxy_display + ": write: " + reason_text(wec))));
    Response answer;
    std::unique_ptr<Gunzip> none;
    ResponseParser p(answer, true, false, none);  // a CONNECT answer has no body
    w.begin_wait();
    auto [rec, rn] = co_await bhttp::async_read_header(conn->sock, conn->buf, p, kTuple);
    w.end_wait();
    if (rec) co_return fail(stopped(Error::make("proxy connect " + t.proxy_display + ": read: " + reason_text(rec))));
    if (answer.status != 200) {
      co_return fail(Error::make(fmt::format("proxy connect {}: {} {}", t.proxy_display, answer.status,
                                             std::string(bhttp::obsolete_reason(bhttp::int_to_status(answer.status))))));
    }
    if (conn->buf.size() != 0) co_return fail(Error::make("proxy connect " + t.proxy_display + ": data after its answer"));
  }

  if (t.tls) {
    auto tls = x.client->tls_context();
    if (!tls) co_return fail(tls.error());
    conn->tls = std::make_unique<bssl::stream<tcp::socket&>>(conn->sock, **tls);
    SSL* ssl = conn->tls->native_handle();
    ErrorCode name;
    asio::ip::make_address(t.host, name);
    if (name) {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set1_host(ssl, t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    }
    w.begin_wait();
    auto [hec] = co_await conn->tls->async_handshake(bssl::stream_base::client, kTuple);
    w.end_wait();
    if (hec) {
      if (auto s = x.stop_error()) co_return fail(*s);
      const long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) {
        co_return fail(Error::make(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v)));
      }
      co_return fail(Error::make("tls handshake: " + reason_text(hec)));
    }
  }
  co_return conn;
}

asio::awaitable<Status> read_head(AsyncTransfer& x);

// Sending failed: a peer that refuses a request (a body too large, say) may have answered
// before it closed; that answer stands. Otherwise the write's error is the exchange's.
asio::awaitable<Status> early_answer(AsyncTransfer& x, const ErrorCode& write_ec) {
  Error e = x.named(x.io_error(write_ec, "write"));
  if (x.stop_error()) co_return fail(e);
  x.keep = false;
  if (auto h = co_await read_head(x); !h) co_return fail(e);
  x.answered = true;
  co_return Status{};
}

// Sends this hop's request: on a kept connection when there is one, on a new one otherwise,
// and on a new one again, once, when a kept one refused the request before any byte left.
asio::awaitable<Status> send_request(AsyncTransfer& x) {
  const Request& r = x.req;
  const bool head_only = x.method == "HEAD";
  const bool has_body = !head_only && (!r.body.empty() || static_cast<bool>(r.body_reader) || x.method == "POST" ||
                                       x.method == "PUT" || x.method == "PATCH");
  bool chunked = false;
  const std::string head = request_head(x, has_body, chunked);
  const bool streamed = has_body && r.body_reader;
  std::string piece;  // a streamed body's first piece, kept until it went out
  std::uint64_t uploaded = 0;
  bool body_ended = false;
  auto next_piece = [&](std::string& into) -> Status {
    into.clear();
    std::string room(kUploadPiece, '\0');
    auto n = read_upload(r.body_reader, room);
    if (!n) return fail(n.error());
    room.resize(*n);
    if (*n == 0) body_ended = true;
    uploaded += *n;
    if (r.content_length && uploaded > *r.content_length) {
      return fail(fmt::format("http: ContentLength={} with Body length {}", *r.content_length, uploaded));
    }
    if (body_ended && r.content_length && uploaded != *r.content_length) {
      return fail(fmt::format("http: ContentLength={} with Body length {}", *r.content_length, uploaded));
    }
    if (chunked) {
      into = body_ended ? std::string("0\r\n\r\n") : fmt::format("{:x}\r\n", room.size()) + room + "\r\n";
    } else {
      into = std::move(room);
    }
    return {};
  };
  if (streamed) {
    if (auto st = next_piece(piece); !st) co_return fail(x.named(st.error()));
  }

  auto& w = *x.watch;
  for (int attempt = 0;; ++attempt) {
    if (!x.conn) {
      auto c = co_await dial(x);
      if (!c) co_return fail(x.named(c.error()));
      x.conn = std::move(*c);
    }
    w.attach(x.conn->sock.native_handle());
    if (auto e = x.stop_error()) co_return fail(x.named(*e));

    ErrorCode ec;
    std::size_t n = 0;
    const std::string_view body = streamed ? std::string_view(piece) : has_body ? std::string_view(r.body) : std::string_view();
    w.begin_wait();
    if (x.conn->tls) {
      if (body.size() <= kTlsJoin) {
        std::string joined;
        joined.reserve(head.size() + body.size());
        joined.append(head).append(body);
        std::tie(ec, n) = co_await asio::async_write(*x.conn->tls, asio::buffer(joined), kTuple);
      } else {
        std::tie(ec, n) = co_await asio::async_write(*x.conn->tls, asio::buffer(head), kTuple);
        if (!ec) {
          auto [bec, bn] = co_await asio::async_write(*x.conn->tls, asio::buffer(body), kTuple);
          ec = bec;
          n += bn;
        }
      }
    } else {
      const std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
      std::tie(ec, n) = co_await asio::async_write(x.conn->sock, bufs, kTuple);
    }
    w.end_wait();
    if (ec && n == 0 && attempt == 0 && x.conn->reused && x.stop_error() == std::nullopt) {
      // The peer had closed this kept connection: nothing of the request went out.
      w.attach(-1);
      x.conn.reset();
      continue;
    }
    if (ec) co_return co_await early_answer(x, ec);
    break;
  }

  while (streamed && !body_ended) {
    if (auto st = next_piece(piece); !st) co_return fail(x.named(st.error()));
    if (piece.empty()) continue;
    w.begin_wait();
    auto [ec, n] = co_await on_stream(*x.conn, [&](auto& s) { return asio::async_write(s, asio::buffer(piece), kTuple); });
    w.end_wait();
    if (ec) co_return co_await early_answer(x, ec);
  }
  co_return Status{};
}

// Reads the head of this hop's answer, past interim (1xx) ones; the body too when it is wanted
// whole.
asio::awaitable<Status> read_head(AsyncTransfer& x) {
  if (std::exchange(x.answered, false)) co_return Status{};
  auto& w = *x.watch;
  for (;;) {
    x.gz.reset();
    x.parser.emplace(x.resp, x.method == "HEAD", x.decode_gzip, x.gz);
    x.parser->cap = x.max_body;
    x.parser->out = &x.resp.body;
    ErrorCode ec;
    w.begin_wait();
    if (x.one_read) {
      std::tie(ec, std::ignore) = co_await on_stream(
          *x.conn, [&](auto& s) { return bhttp::async_read(s, x.conn->buf, *x.parser, kTuple); });
      if (ec == bssl::error::stream_truncated && x.parser->need_eof() && !x.parser->error) {
        // A body that runs to the connection's end, without TLS's closing alert.
        x.parser->put_eof(ec);
      }
    } else {
      std::tie(ec, std::ignore) = co_await on_stream(
          *x.conn, [&](auto& s) { return bhttp::async_read_header(s, x.conn->buf, *x.parser, kTuple); });
    }
    w.end_wait();
    const bool interim = x.resp.status >= 100 && x.resp.status < 200 && x.resp.status != 101;
    if (ec) {
      const Error e = x.io_error(ec, "read");
      // Past the final head an error is the body's, and bare.
      co_return fail(x.parser->is_header_done() && !interim ? e : x.named(e));
    }
    if (interim) continue;
    co_return Status{};
  }
}

// Reads the rest of the body into `out` (bounded by the parser's cap).
asio::awaitable<Status> read_rest(AsyncTransfer& x, std::string& out) {
  x.parser->out = &out;
  if (x.parser->is_done()) co_return Status{};
  auto& w = *x.watch;
  w.begin_wait();
  auto [ec, n] = co_await on_stream(*x.conn, [&](auto& s) { return bhttp::async_read(s, x.conn->buf, *x.parser, kTuple); });
  w.end_wait();
  if (ec == bssl::error::stream_truncated && x.parser->need_eof() && !x.parser->error) {
    // A body that runs to the connection's end, without TLS's closing alert.
    ErrorCode eof;
    x.parser->put_eof(eof);
    if (!eof) co_return Status{};
  }
  if (ec) co_return fail(x.io_error(ec, "read"));
  co_return Status{};
}

bool is_redirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// A kept connection the peer has closed since (or that holds bytes nobody asked for) is let go
// for the next one kept.
void keep_open_only(AsyncTransfer& x) {
  while (x.conn && !x.conn->still_open()) x.conn = x.pools->take(*x.pool, *x.target, x.options(), x.now());
}

// Everything about an exchange that needs no waiting: the request's checks, where it goes, a
// kept connection, the limits armed. The error is final.
Result<std::shared_ptr<AsyncTransfer>> prepare(const std::shared_ptr<AsyncShared>& client, asio::io_context* io,
                                                Context ctx, Request req) {
  if (io == nullptr) return fail("http: the async client runs on an io_context or a strand of one");
  if (!detail::valid_token(req.method)) return fail("net/http: invalid method " + go_quote(req.method));

  auto x = std::make_shared<AsyncTransfer>();
  x->client = client;
  x->io = io;
  x->pools = &asio::use_service<Pools>(*io);
  x->ctx = std::move(ctx);
  x->req = std::move(req);
  x->method = x->req.method;
  const ClientOptions& o = client->options;
  auto found = x->pools->find(client, x->req.url, o.clock->now());
  if (found.pool == nullptr) return fail("http: io context shut down");
  x->pool = found.pool;
  if (found.target) {
    x->target = std::move(found.target);
    x->conn = std::move(found.conn);
  } else {
    auto t = make_target(o, x->req.url, x->req.method);
    if (!t) return fail(t.error());
    x->target = *t;
    x->conn = x->pools->remember(*x->pool, x->req.url, *t, o, o.clock->now());
  }
  keep_open_only(*x);
  x->first = x->target;
  for (const auto& f : x->req.headers.fields()) {
    if (!detail::valid_token(f.name)) {
      return fail(x->named(Error::make("net/http: invalid header field name " + go_quote(f.name))));
    }
    if (!detail::valid_field_value(f.value)) {
      return fail(x->named(Error::make("net/http: invalid header field value for " + go_quote(f.name))));
    }
    if (detail::iequal(f.name, "Connection") && detail::iequal(trim_space(f.value), "close")) x->keep = false;
  }
  x->decode_gzip = x->method != "HEAD" && !x->req.headers.has("Accept-Encoding");
  if (x->ctx.done()) return fail(x->named(*x->ctx.err()));

  x->timeout = x->req.timeout.value_or(o.timeout);
  x->idle_timeout = x->req.idle_timeout.value_or(o.idle_timeout);
  x->max_redirects = x->req.max_redirects.value_or(o.max_redirects);
  x->max_body = x->req.max_body.value_or(o.max_body);

  // The limits: the Context, the whole exchange, idleness.
  auto& w = x->watch;
  w->clock = o.clock;
  w->idle = x->idle_timeout;
  x->hook = x->ctx.on_cancel([w] { w->interrupt(Stop::canceled); });
  if (x->timeout.count() > 0) x->whole = o.clock->after(x->timeout, [w] { w->interrupt(Stop::timeout); });
  if (x->idle_timeout.count() > 0) {
    w->touch();
    w->arm_idle(x->idle_timeout);
  }
  return x;
}

// Sends the request and reads the final head (with the body, when `whole`), following redirects
// when asked. `sent` runs once the first request is on its way, or has failed to start.
asio::awaitable<Result<std::shared_ptr<AsyncTransfer>>> start(std::shared_ptr<AsyncShared> client, Context ctx,
                                                              Request req, AsyncClient::Sent* sent, bool whole) {
  auto run_sent = [&]() -> asio::awaitable<void> {
    if (*sent) {
      auto s = std::move(*sent);
      *sent = nullptr;
      co_await s();
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto prepared = prepare(client, io_context_of(ex), std::move(ctx), std::move(req));
  if (!prepared) {
    co_await run_sent();
    co_return fail(prepared.error());
  }
  auto x = std::move(*prepared);
  const ClientOptions& o = client->options;
  x->one_read = whole && x->max_redirects <= 0;

  auto st = co_await send_request(*x);
  co_await run_sent();
  if (!st) co_return fail(st.error());

  for (int hops = 0;;) {
    if (auto h = co_await read_head(*x); !h) co_return fail(h.error());
    if (x->max_redirects <= 0 || !is_redirect(x->resp.status) || !x->resp.headers.has("Location")) break;
    const int status = x->resp.status;
    const bool replays_body = status == 307 || status == 308;
    if (replays_body && x->req.body_reader) break;  // a streamed body cannot be sent again
    if (++hops > x->max_redirects) {
      co_return fail(x->named(Error::make(fmt::format("stopped after {} redirects", x->max_redirects))));
    }
    const std::string next = resolve_location(x->target->effective, x->resp.headers.get("Location"));
    // The redirect's own body keeps its connection when it is short.
    {
      std::string drop;
      x->parser->cap = kRedirectDrain;
      auto body = co_await read_rest(*x, drop);
      const bool clean = static_cast<bool>(body);
      x->watch->attach(-1);
      if (clean && x->parser->keep_alive() && x->conn->buf.size() == 0) {
        x->pools->put(*x->pool, *x->target, std::move(x->conn), o, o.clock->now());
      }
      x->conn.reset();
    }
    if ((status == 303 && x->method != "HEAD") || ((status == 301 || status == 302) && x->method == "POST")) {
      x->method = "GET";
      x->req.body.clear();
    }
    auto t = make_target(o, next, x->method);
    if (!t) co_return fail(x->named(t.error()));
    if ((*t)->origin != x->target->origin) {
      // Credentials go only to the host they were given for.
      x->req.basic_auth.reset();
      x->req.headers.del("Authorization");
      x->req.headers.del("Cookie");
    }
    x->target = *t;
    x->conn = x->pools->take(*x->pool, *x->target, o, o.clock->now());
    keep_open_only(*x);
    x->resp = Response();
    if (auto s2 = co_await send_request(*x); !s2) co_return fail(s2.error());
  }
  x->resp.url = x->target->effective;
  x->head_in = true;
  co_return x;
}

}  // namespace

AsyncStream::AsyncStream(std::shared_ptr<detail::AsyncTransfer> t) : t_(std::move(t)) {}
AsyncStream::AsyncStream(AsyncStream&&) noexcept = default;
AsyncStream& AsyncStream::operator=(AsyncStream&&) noexcept = default;

AsyncStream::~AsyncStream() {
  if (t_) t_->end(false);
}

const Response& AsyncStream::head() const { return t_->resp; }

bool AsyncStream::body_ready() const {
  const auto& x = *t_;
  return !x.done && x.conn && x.parser && !x.parser->is_done() && x.conn->buf.size() != 0;
}

asio::awaitable<Result<bool>> AsyncStream::read(std::string& out) {
  auto& x = *t_;
  if (x.failure) co_return fail(*x.failure);
  if (x.done) co_return false;
  auto& w = *x.watch;
  x.parser->out = &out;
  const std::size_t before = out.size();
  for (;;) {
    if (x.parser->is_done()) {
      x.end(true);
      co_return false;
    }
    if (auto e = x.stop_error()) {
      x.failure = *e;
      x.end(false);
      co_return fail(*e);
    }
    w.begin_wait();
    auto [ec, n] = co_await on_stream(
        *x.conn, [&](auto& s) { return bhttp::async_read_some(s, x.conn->buf, *x.parser, kTuple); });
    w.end_wait();
    if (ec == bssl::error::stream_truncated && x.parser->need_eof() && !x.parser->error) {
      ErrorCode eof;
      x.parser->put_eof(eof);
      if (!eof) continue;
    }
    if (ec) {
      x.failure = x.io_error(ec, "read");
      x.end(false);
      co_return fail(*x.failure);
    }
    if (x.parser->is_done()) {
      x.end(true);
      co_return false;
    }
    if (out.size() > before) co_return true;
  }
}

AsyncClient::AsyncClient(ClientOptions options) : state_(std::make_shared<detail::AsyncShared>()) {
  if (!options.clock) options.clock = &system_clock();
  state_->options = std::move(options);
}

const ClientOptions& AsyncClient::options() const noexcept { return state_->options; }

asio::awaitable<Result<Response>> AsyncClient::send(Context ctx, Request req) const {
  Sent none;
  co_return co_await send(std::move(ctx), std::move(req), std::move(none));
}

asio::awaitable<Result<Response>> AsyncClient::send(Context ctx, Request req, Sent sent) const {
  auto x = co_await start(state_, std::move(ctx), std::move(req), &sent, true);
  if (!x) co_return fail(x.error());
  auto& t = **x;
  auto st = co_await read_rest(t, t.resp.body);
  if (!st) {
    t.end(false);
    co_return fail(st.error());
  }
  t.end(true);
  co_return std::move(t.resp);
}

asio::awaitable<Result<AsyncStream>> AsyncClient::stream(Context ctx, Request req) const {
  Sent none;
  co_return co_await stream(std::move(ctx), std::move(req), std::move(none));
}

asio::awaitable<Result<AsyncStream>> AsyncClient::stream(Context ctx, Request req, Sent sent) const {
  auto x = co_await start(state_, std::move(ctx), std::move(req), &sent, false);
  if (!x) co_return fail(x.error());
  co_return AsyncStream(std::move(*x));
}

}  // namespace malvoss::platform::http
