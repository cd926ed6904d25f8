#include "platform/http/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/async_client.hpp"
#include "platform/http/outbound_guard.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/time/duration.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform::http {

namespace {

// Each idle session keeps its kept-alive connection; fewer than the calls a busy proxy has in
// flight makes every burst close and reopen upstream connections.
constexpr std::size_t kMaxIdleSessions = 256;
constexpr int kPollMs = 1000;  // curl wakes earlier for its own timers; we wake it on cancel

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

bool valid_field_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// ---- addresses ----

// 16 bytes; IPv4 as ::ffff:a.b.c.d.
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> parse_ip(std::string_view s) {
  std::string z(s);
  Ip ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool is_v4(const Ip& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool is_loopback(const Ip& ip) {
  if (is_v4(ip)) return ip[12] == 127;
  static constexpr Ip kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoop6;
}

struct Cidr {
  Ip base;
  int bits;  // over the 16-byte form
  bool contains(const Ip& ip) const {
    for (int i = 0; i < bits; ++i) {
      const int byte = i / 8, mask = 0x80 >> (i % 8);
      if ((ip[byte] & mask) != (base[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parse_cidr(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(s.substr(0, slash));
  auto len = s.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? n + 96 : n};
}

// Go's net.SplitHostPort, enough for NO_PROXY entries.
bool split_host_port(std::string_view s, std::string_view& host, std::string_view& port) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// One NO_PROXY entry (lower case, trimmed) against the target.
bool no_proxy_matches(std::string_view entry, const std::string& host, const std::optional<Ip>& ip,
                      std::string_view port) {
  if (entry == "*") return true;
  if (auto cidr = parse_cidr(entry)) return ip && cidr->contains(*ip);
  std::string_view phost, pport;
  if (split_host_port(entry, phost, pport)) {
    if (phost.empty()) return false;  // no host part: malformed
  } else {
    phost = entry;
    pport = {};
  }
  const bool port_ok = pport.empty() || pport == port;
  if (auto pip = parse_ip(phost)) return ip && *ip == *pip && port_ok;
  if (phost.empty()) return false;
  // "foo.com" matches foo.com and its subdomains; ".foo.com" and "*.foo.com" only subdomains.
  std::string suffix(phost);
  if (suffix.starts_with("*.")) suffix.erase(0, 1);
  const bool match_host = suffix.front() != '.';
  if (match_host) suffix.insert(0, ".");
  const bool hit = host.ends_with(suffix) || (match_host && host == std::string_view(suffix).substr(1));
  return hit && port_ok;
}

bool use_proxy(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  const std::string host = lower(host_in);
  if (host == "localhost") return false;
  const auto ip = parse_ip(host);
  if (ip && is_loopback(*ip)) return false;
  std::string_view list = no_proxy;
  while (true) {
    auto comma = list.find(',');
    const std::string entry = lower(trim_space(list.substr(0, comma)));
    if (!entry.empty() && no_proxy_matches(entry, host, ip, port)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// A raw URL with its password masked and query cut, for errors about URLs that did not parse.
std::string mask_raw_url(std::string_view raw) {
  std::string s(raw.substr(0, raw.find_first_of("?#")));
  auto scheme_end = s.find("://");
  if (scheme_end != std::string::npos) {
    auto auth_start = scheme_end + 3;
    auto auth_end = s.find('/', auth_start);
    auto at = s.rfind('@', auth_end == std::string::npos ? std::string::npos : auth_end);
    if (at != std::string::npos && at >= auth_start) {
      auto colon = s.find(':', auth_start);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  return s;
}

Error parse_error(std::string_view raw, const Error& err) {
  const std::string prefix = "parse " + go_quote(raw) + ": ";
  std::string_view reason = err.message();
  if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
  return Error::make("parse " + go_quote(mask_raw_url(raw)) + ": " + std::string(reason));
}

std::string op_name(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += lower(method.substr(1));
  return op;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An easy handle as the pools keep it, with what it was last set up for: the next exchange of
// the same shape (same client options, method, headers, body kind) sets only its own options,
// and one to the same URL skips parsing it and choosing its proxy again.
struct Easy {
  CURL* handle = nullptr;
  std::shared_ptr<const ClientOptions> pin;  // the async client's options, alive while cached
  const ClientOptions* options = nullptr;     // what `url`, `proxy` and `shape` were settled under
  std::string url;                            // the request URL as given
  std::shared_ptr<const url::Url> parsed;     // its parse
  std::optional<std::string> proxy;           // and its proxy
  // curl's own parse of `url`, handed to each exchange so curl does not parse it again, and
  // its normalized form (what curl reports as the effective URL). Null: curl parses the string.
  CURLU* curlu = nullptr;
  std::string normalized;
  std::string shape;                          // what the fixed options were set from
  curl_slist* list = nullptr;                 // the header list those options point at
  bool configured = false;  // the handle's options are those of `shape`; false: reset first
  bool used = false;        // options were set since curl_easy_init

  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
    curl_slist_free_all(list);
    curl_url_cleanup(curlu);  // after the handle, which points at it
  }

  // Parses `url` as curl would for a transfer, keeping the parse; on any failure curl is left
  // to parse the string itself, reporting what it finds.
  void set_curl_url() {
    curl_url_cleanup(std::exchange(curlu, nullptr));
    normalized.clear();
    CURLU* u = curl_url();
    if (u == nullptr) return;
    char* norm = nullptr;
    // The flags curl itself parses a transfer's URL with, given CURLOPT_PATH_AS_IS.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
            CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &norm, 0) == CURLUE_OK) {
      curlu = u;
      normalized = norm;
    } else {
      curl_url_cleanup(u);
    }
    curl_free(norm);
  }
};

struct Session {
  CURLM* multi = nullptr;
  Easy easy;
  ~Session() {
    if (easy.handle) curl_easy_cleanup(std::exchange(easy.handle, nullptr));
    if (multi) curl_multi_cleanup(multi);
  }
};

// What hooks and timers share with the transfer loop; they outlive it when they fire late.
struct Signals : std::enable_shared_from_this<Signals> {
  std::mutex mu;
  bool live = true;        // false once the transfer is over
  CURLM* multi = nullptr;  // the blocking loop's multi handle, woken on a signal
  std::function<void()> waker;  // the async driver's instead
  std::shared_ptr<Timer> idle_timer;
  std::atomic<bool> canceled{false};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> idle_out{false};
  std::atomic<std::int64_t> last_activity{0};
  Clock* clock = nullptr;
  Duration idle{};

  bool any() const { return canceled || timed_out || idle_out; }

  void wake() {
    std::lock_guard lk(mu);
    if (!live) return;
    if (multi) curl_multi_wakeup(multi);
    else if (waker) waker();
  }

  void touch() {
    if (idle.count() > 0) last_activity = clock->now().time_since_epoch().count();
  }

  void arm_idle(Duration d) {
    auto self = shared_from_this();
    auto t = clock->after(d, [self] { self->check_idle(); });
    std::lock_guard lk(mu);
    if (live) idle_timer = std::move(t);
    else t->stop();
  }

  void check_idle() {
    const auto quiet = Duration(clock->now().time_since_epoch().count() - last_activity.load());
    if (quiet >= idle) {
      idle_out = true;
      wake();
      return;
    }
    arm_idle(idle - quiet);
  }

  void detach() {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      live = false;
      multi = nullptr;
      waker = nullptr;
      t = std::move(idle_timer);
    }
    if (t) t->stop();
  }
};

enum class Mode { Buffered, Streaming };

struct Transfer {
  const Request* req = nullptr;
  const StreamHandlers* handlers = nullptr;
  Mode mode = Mode::Buffered;
  std::size_t max_body = 0;
  bool follow = false;
  bool decoding_gzip = false;
  std::shared_ptr<Signals> sig;
  // Async streaming: true while the reader has not taken what arrived; curl then keeps the
  // chunk and hands it over again after curl_easy_pause(CONT).
  std::function<bool()> want_pause{};

  Response resp;
  bool in_headers = false;
  bool response_started = false;
  bool stopped = false;                // a handler asked to stop
  std::optional<Error> abort_error;    // set by a callback that refused to go on
  std::uint64_t body_offset = 0;       // into req->body
  char errbuf[CURL_ERROR_SIZE] = {};

  void finish_head() {
    if (response_started) return;
    response_started = true;
    if (decoding_gzip && iequal(resp.headers.get("Content-Encoding"), "gzip")) {
      // The body is handed over decoded, so its encoding and length no longer apply.
      resp.headers.del("Content-Encoding");
      resp.headers.del("Content-Length");
    }
    if (mode == Mode::Streaming) {
      guarded([&] {
        if (handlers->on_response && !handlers->on_response(resp)) stopped = true;
      });
      return;
    }
    // A declared length over the cap fails at once (a HEAD answer only describes a body).
    auto cl = resp.headers.get("Content-Length");
    if (req->method != "HEAD" && !cl.empty() && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        cl.size() <= 19 && std::stoull(std::string(cl)) > max_body) {
      abort_error = too_large();
    }
  }

  // Caller code runs inside curl's callbacks, where an exception must not pass.
  template <class F>
  void guarded(F&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      abort_error = Error::make(std::string("http: handler failed: ") + e.what());
    } catch (...) {
      abort_error = Error::make("http: handler failed");
    }
  }

  Error too_large() const {
    return Error::with_causes(fmt::format("{} (limit {} bytes)", ErrBodyTooLarge.message(), max_body),
                              {ErrBodyTooLarge});
  }

  bool is_redirect_hop() const {
    if (!follow) return false;
    const int s = resp.status;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && resp.headers.has("Location");
  }

  static size_t on_header(char* ptr, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(ptr, len);
    t->sig->touch();
    if (t->response_started) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      t->resp.headers = Headers();
      t->resp.status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        auto digits = line.substr(sp + 1, 3);
        for (char c : digits) code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
        t->resp.status = std::max(code, 0);
      }
      t->in_headers = true;
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      t->in_headers = false;
      const bool interim = t->resp.status >= 100 && t->resp.status < 200;
      if (!interim && !t->is_redirect_hop()) {
        t->finish_head();
        if (t->stopped || t->abort_error) return 0;
      }
      return len;
    }
    // Outside a header block, and obsolete folded lines, carry nothing we use.
    if (!t->in_headers || line.front() == ' ' || line.front() == '\t') return len;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->resp.headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return len;
  }

  static size_t on_write(char* ptr, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    t->sig->touch();
    t->finish_head();
    if (t->stopped || t->abort_error || t->sig->any()) return 0;
    if (t->want_pause && t->want_pause()) return CURL_WRITEFUNC_PAUSE;
    if (t->mode == Mode::Streaming) {
      t->guarded([&] {
        if (t->handlers->on_data && !t->handlers->on_data(std::string_view(ptr, len))) t->stopped = true;
      });
      return (t->stopped || t->abort_error) ? 0 : len;
    }
    if (t->resp.body.size() + len > t->max_body) {
      t->abort_error = t->too_large();
      return 0;
    }
    t->resp.body.append(ptr, len);
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->sig->touch();
    std::size_t got = 0;
    t->guarded([&] {
      auto r = t->req->body_reader(std::span<char>(buf, size * n));
      if (r) got = *r;
      else t->abort_error = r.error();
    });
    return t->abort_error ? CURL_READFUNC_ABORT : got;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->sig->any() ? 1 : 0;
  }
};

}  // namespace

// ---- Headers ----

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  for (const auto& [n, v] : fields) add(n, v);
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return iequal(f.name, name); });
  if (it == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  const std::string_view n = it->name;
  const auto keep = it - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + keep + 1, fields_.end(),
                               [&](const Field& f) { return iequal(f.name, n); }),
                fields_.end());
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequal(f.name, name); });
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequal(f.name, name); });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequal(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequal(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// ---- proxies ----

ProxyConfig ProxyConfig::from_environment() {
  auto get = [](const char* upper, const char* lower_name) -> std::string {
    for (const char* n : {upper, lower_name}) {
      const char* v = std::getenv(n);
      if (v && *v) return v;
    }
    return {};
  };
  ProxyConfig cfg;
  cfg.http_proxy = get("HTTP_PROXY", "http_proxy");
  cfg.https_proxy = get("HTTPS_PROXY", "https_proxy");
  cfg.no_proxy = get("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  cfg.cgi = cgi && *cgi;
  return cfg;
}

Result<std::optional<std::string>> ProxyConfig::proxy_for(const url::Url& target) const {
  std::string_view raw;
  if (target.scheme == "https") {
    raw = https_proxy;
  } else if (target.scheme == "http") {
    raw = http_proxy;
    if (!raw.empty() && cgi) {
      return fail("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (raw.empty()) return std::optional<std::string>();
  std::string port = target.port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (!use_proxy(no_proxy, target.hostname(), port)) return std::optional<std::string>();

  auto parsed = url::parse_url(raw);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    parsed = url::parse_url("http://" + std::string(raw));
    if (!parsed) {
      return fail("invalid proxy address " + go_quote(mask_raw_url(raw)));
    }
  }
  return std::optional<std::string>(parsed->string());
}

std::string display_url(const url::Url& u) {
  url::Url shown = u;
  shown.raw_query.clear();
  shown.force_query = false;
  shown.fragment.clear();
  shown.raw_fragment.clear();
  return shown.redacted();
}

// ---- client ----

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Session>> idle;

  std::unique_ptr<Session> acquire() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Session>();
    s->multi = curl_multi_init();
    s->easy.handle = curl_easy_init();
    if (!s->multi || !s->easy.handle) return nullptr;
    return s;
  }

  void release(std::unique_ptr<Session> s) {
    std::lock_guard lk(mu);
    if (idle.size() < kMaxIdleSessions) idle.push_back(std::move(s));
  }

  Result<Response> run(const Context& ctx, const Request& req, Mode mode,
                       const StreamHandlers* handlers);
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  curl_init_once();
  if (!options.clock) options.clock = &system_clock();
  if (options.outbound_guard) options.proxy = ProxyConfig{};  // connect only where the guard looks
  impl_->options = std::move(options);
}

const ClientOptions& Client::options() const noexcept { return impl_->options; }

Result<Response> Client::send(const Context& ctx, const Request& req) const {
  return impl_->run(ctx, req, Mode::Buffered, nullptr);
}

Result<Response> Client::stream(const Context& ctx, const Request& req,
                                const StreamHandlers& handlers) const {
  return impl_->run(ctx, req, Mode::Streaming, &handlers);
}

namespace {

// What prepare() settled for one exchange, kept until conclude().
struct Prepared {
  std::shared_ptr<const url::Url> url;  // shown in errors, masked only when one is made
  std::string_view method;
  Duration timeout{};
  Duration idle_timeout{};
  int max_redirects = 0;

  Error url_error(const Error& reason) const {
    return Error::with_causes(op_name(method) + " " + go_quote(display_url(*url)) + ": " + reason.message(),
                              {reason});
  }
};

// Appends one header line of curl's list, NUL-terminated, to `lines`.
void add_line(std::string& lines, std::string_view name, std::string_view value, bool removal) {
  lines.append(name);
  if (removal) {
    lines += ':';
  } else if (value.empty()) {
    lines += ';';  // curl's spelling of a header with an empty value
  } else {
    lines.append(": ").append(value);
  }
  lines += '\0';
}

// Checks the request and sets every option of the exchange on `easy`. The error is final.
Status prepare(const ClientOptions& options, const Context& ctx, const Request& req, Easy& easy, Transfer& t,
               Prepared& p) {
  if (!valid_token(req.method)) return fail("net/http: invalid method " + go_quote(req.method));
  p.method = req.method;
  if (easy.options != &options) {
    easy.options = &options;
    easy.configured = false;
    easy.parsed.reset();
  }
  // A URL this handle was last set up for has been checked and given its proxy already.
  const bool same_url = easy.parsed && easy.url == req.url;
  if (same_url) {
    p.url = easy.parsed;
  } else {
    auto parsed = url::parse_url(req.url);
    if (!parsed) return fail(parse_error(req.url, parsed.error()));
    p.url = std::make_shared<const url::Url>(std::move(*parsed));
    if (p.url->scheme != "http" && p.url->scheme != "https") {
      return fail(p.url_error(Error::make("unsupported protocol scheme " + go_quote(p.url->scheme))));
    }
    if (p.url->host.empty()) return fail(p.url_error(Error::make("http: no Host in request URL")));
  }
  for (const auto& f : req.headers.fields()) {
    if (!valid_token(f.name)) {
      return fail(p.url_error(Error::make("net/http: invalid header field name " + go_quote(f.name))));
    }
    if (!valid_field_value(f.value)) {
      return fail(p.url_error(Error::make("net/http: invalid header field value for " + go_quote(f.name))));
    }
  }
  if (ctx.done()) return fail(p.url_error(*ctx.err()));

  if (!same_url) {
    auto proxy = options.proxy.proxy_for(*p.url);
    if (!proxy) return fail(p.url_error(proxy.error()));
    easy.url = req.url;
    easy.parsed = p.url;
    easy.proxy = std::move(*proxy);
    easy.set_curl_url();
  }

  p.timeout = req.timeout.value_or(options.timeout);
  p.idle_timeout = req.idle_timeout.value_or(options.idle_timeout);
  p.max_redirects = req.max_redirects.value_or(options.max_redirects);

  t.req = &req;
  t.max_body = req.max_body.value_or(options.max_body);
  t.follow = p.max_redirects > 0;
  t.sig = std::make_shared<Signals>();
  t.sig->clock = options.clock;
  t.sig->idle = p.idle_timeout;

  // The shape: what the fixed options below are set from. The header lines come first, each
  // NUL-terminated, in the order curl's list takes them: the caller's fields, then removals of
  // curl's own defaults.
  std::string shape;
  shape.reserve(easy.shape.size());
  bool has_accept_encoding = false;
  bool removal_needed[3] = {true, true, true};
  static constexpr std::string_view kRemoved[3] = {"Accept", "Expect", "Content-Type"};
  auto note = [&](std::string_view name) {
    for (int i = 0; i < 3; ++i)
      if (removal_needed[i] && iequal(name, kRemoved[i])) removal_needed[i] = false;
    if (!has_accept_encoding && iequal(name, "Accept-Encoding")) has_accept_encoding = true;
  };
  std::string basic;
  if (req.basic_auth) {
    basic = "Basic " + base64::Std.encode(req.basic_auth->username + ":" + req.basic_auth->password);
  }
  bool auth_placed = false;
  for (const auto& f : req.headers.fields()) {
    if (req.basic_auth && iequal(f.name, "Authorization")) {
      // Replaces every Authorization field, at the place of the first.
      if (!auth_placed) add_line(shape, "Authorization", basic, false);
      auth_placed = true;
      note(f.name);
      continue;
    }
    add_line(shape, f.name, f.value, false);
    note(f.name);
  }
  if (req.basic_auth && !auth_placed) {
    add_line(shape, "Authorization", basic, false);
    note("Authorization");
  }
  for (int i = 0; i < 3; ++i)
    if (removal_needed[i]) add_line(shape, kRemoved[i], {}, true);
  const std::size_t lines_end = shape.size();

  const bool has_body = !req.body.empty() || static_cast<bool>(req.body_reader) ||
                        req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  t.decoding_gzip = req.method != "HEAD" && !has_accept_encoding;
  shape += '\n';
  shape += req.method;
  shape += has_body ? (req.body_reader ? 'r' : 'f') : '-';
  shape += t.decoding_gzip ? 'z' : '-';
  shape += std::to_string(t.follow ? p.max_redirects : 0);
  shape += easy.proxy ? 'p' : '-';
  if (easy.proxy) shape += *easy.proxy;

  CURL* e = easy.handle;
  if (!easy.configured || shape != easy.shape) {
    if (easy.used) curl_easy_reset(e);
    easy.used = true;
    easy.configured = false;
    curl_slist_free_all(std::exchange(easy.list, nullptr));
    for (std::size_t at = 0; at < lines_end;) {
      const char* line = shape.c_str() + at;
      easy.list = curl_slist_append(easy.list, line);
      at += std::strlen(line) + 1;
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, easy.list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, easy.proxy.value_or("").c_str());
    const auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout).count();
    if (connect_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    if (t.follow) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(p.max_redirects));
    }
    if (t.decoding_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (req.body_reader) curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    easy.shape = std::move(shape);
    easy.configured = true;
  }

  // Each exchange's own: where it goes, its callbacks' state and its body.
  // The URL string as curl would have normalized it, so the effective URL reads the same.
  curl_easy_setopt(e, CURLOPT_URL, easy.curlu ? easy.normalized.c_str() : req.url.c_str());
  curl_easy_setopt(e, CURLOPT_CURLU, easy.curlu);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.method != "HEAD" && has_body) {
    if (req.body_reader) {
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       req.content_length ? static_cast<curl_off_t>(*req.content_length) : curl_off_t{-1});
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  return {};
}

// The timers of the whole exchange and of idleness; both stop at disarm().
struct Limits {
  std::shared_ptr<Timer> whole;
  AfterCancel hook;

  void arm(const ClientOptions& options, const Context& ctx, const Prepared& p, const std::shared_ptr<Signals>& sig) {
    hook = ctx.on_cancel([sig] {
      sig->canceled = true;
      sig->wake();
    });
    if (p.timeout.count() > 0) {
      whole = options.clock->after(p.timeout, [sig] {
        sig->timed_out = true;
        sig->wake();
      });
    }
    if (p.idle_timeout.count() > 0) {
      sig->last_activity = options.clock->now().time_since_epoch().count();
      sig->arm_idle(p.idle_timeout);
    }
  }

  void disarm(Signals& sig) {
    hook.stop();
    if (whole) whole->stop();
    sig.detach();
  }
};

// How a transfer ended, read from curl once it is out of the multi handle.
struct Ending {
  bool completed = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> loop_error;

  // Ran to its end with nothing cut short: the handle holds no state of it worth a reset.
  bool clean(const Transfer& t) const {
    return completed && result == CURLE_OK && !t.abort_error && !t.stopped && !loop_error;
  }
};

// The final response or error of an exchange that ran; `e` still holds its details.
Result<Response> conclude(const ClientOptions& options, const Context& ctx, Transfer& t, const Prepared& p,
                          const Ending& end, CURL* e) {
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.resp.url = effective;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  const auto& sig = *t.sig;

  // Why the exchange ended, most specific first. A stop asked by the caller is not an error.
  std::optional<Error> reason;
  if (end.clean(t)) {
    // Finished before a cancellation or time limit could cut it short.
  } else if (ctx.done()) {
    reason = *ctx.err();
  } else if (sig.timed_out) {
    reason = Error::with_causes("request timed out after " + format_duration(p.timeout),
                                {ErrTimeout, ErrDeadlineExceeded});
  } else if (sig.idle_out) {
    reason = Error::with_causes("connection idle for " + format_duration(p.idle_timeout), {ErrTimeout});
  } else if (t.abort_error) {
    reason = t.abort_error;
  } else if (t.stopped) {
    return std::move(t.resp);
  } else if (end.loop_error) {
    reason = end.loop_error;
  } else if (!end.completed) {
    reason = Error::make("curl: transfer ended without a result");
  } else if (end.result == CURLE_OPERATION_TIMEDOUT) {
    reason = Error::with_causes("connect timed out after " + format_duration(options.connect_timeout),
                                {ErrTimeout});
  } else if (end.result == CURLE_TOO_MANY_REDIRECTS) {
    reason = Error::make(fmt::format("stopped after {} redirects", p.max_redirects));
  } else if (end.result != CURLE_OK) {
    reason = Error::with_payload(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(end.result)),
                                 CurlCode{static_cast<int>(end.result)});
  }

  if (reason) {
    if (t.response_started) return fail(*reason);
    return fail(p.url_error(*reason));
  }
  if (!t.response_started) t.finish_head();
  if (t.abort_error) return fail(*t.abort_error);
  if (code > 0) t.resp.status = static_cast<int>(code);
  return std::move(t.resp);
}

}  // namespace

Result<Response> Client::Impl::run(const Context& ctx, const Request& req, Mode mode,
                                   const StreamHandlers* handlers) {
  auto session = acquire();
  if (!session) return fail(Error::make("curl: cannot create a handle"));
  CURL* e = session->easy.handle;

  Transfer t;
  t.handlers = handlers;
  t.mode = mode;
  Prepared p;
  if (auto st = prepare(options, ctx, req, session->easy, t, p); !st) {
    release(std::move(session));
    return fail(st.error());
  }
  auto sig = t.sig;
  sig->multi = session->multi;
  detail::GuardedExchange guarded{options.outbound_guard.get()};
  if (guarded.guard) detail::install_guard(e, guarded);

  CURLM* m = session->multi;
  curl_multi_add_handle(m, e);
  Limits limits;
  limits.arm(options, ctx, p, sig);

  Ending end;
  int running = 1;
  while (true) {
    const CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      end.loop_error = Error::make(std::string("curl: ") + curl_multi_strerror(mc));
      break;
    }
    if (t.stopped || t.abort_error || sig->any() || ctx.done() || running == 0) break;
    curl_multi_poll(m, nullptr, 0, kPollMs, nullptr);
  }

  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      end.result = msg->data.result;
      end.completed = true;
    }
  }
  curl_multi_remove_handle(m, e);
  limits.disarm(*sig);
  auto out = conclude(options, ctx, t, p, end, e);
  if (!out && guarded.guard) {
    if (auto why = detail::guard_refusal(guarded, out.error())) out = fail(p.url_error(*why));
  }
  if (!end.clean(t)) session->easy.configured = false;
  release(std::move(session));
  return out;
}


// ---- async client ----

namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxIdleHandles = 256;
// Idle handles looked at for one last set up for the request's URL.
constexpr std::ptrdiff_t kHandleLookups = 8;
// Body bytes a streamed response holds for its reader before curl is paused.
constexpr std::size_t kMaxBuffered = 1 << 20;
// How often sockets are polled while exchanges run, behind the reactor's own wake-ups.
constexpr std::chrono::milliseconds kSweepInterval{100};

class CurlDriver;

}  // namespace

namespace detail {

// One exchange of the async client: owned by its awaiting coroutine (or stream) and, while it
// is in the multi handle, by the driver. Fields under `mu` are shared between the driver's
// strand and the reader; the rest belongs to whoever holds the exchange at the time.
struct AsyncTransfer {
  std::shared_ptr<CurlDriver> driver;
  std::shared_ptr<const ClientOptions> options;
  Context ctx = Context::background();
  Request req;
  StreamHandlers handlers;
  Transfer t;
  Prepared p;
  Limits limits;
  std::unique_ptr<Easy> pooled;
  CURL* easy = nullptr;  // pooled's

  std::mutex mu;
  Response head;         // streaming: the head as on_response saw it
  bool head_in = false;
  std::string buf;       // streaming: body bytes the reader has not taken
  bool paused = false;   // curl holds a chunk until the reader takes buf
  bool finished = false; // out of the multi handle; `end` says how
  Ending end;
  std::optional<Result<Response>> outcome;  // conclude()'s, once
  std::move_only_function<void()> waiter;

  ~AsyncTransfer();

  void notify_locked() {
    if (!waiter) return;
    auto w = std::move(waiter);
    waiter = nullptr;
    w();
  }

  // conclude() once, after the transfer finished.
  Result<Response>& result() {
    if (!outcome) outcome = conclude(*options, ctx, t, p, end, easy);
    return *outcome;
  }
};

}  // namespace detail

namespace {

using detail::AsyncTransfer;

// The curl multi handle of one io_context: its sockets watched by the io_context's reactor,
// curl's timer on an asio timer, every curl call on one strand.
class CurlDriver : public std::enable_shared_from_this<CurlDriver> {
 public:
  explicit CurlDriver(asio::io_context& io)
      : strand_(asio::make_strand(io)),
        timer_(*strand_),
        sweep_(*strand_),
        inline_resume_(platform::single_threaded(io)) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleSessions));
  }

  bool ok() const { return multi_ != nullptr; }

  // A handle for a new exchange, or null once the io_context is gone. One last set up for the
  // same URL is preferred: it needs the fewest options set again.
  std::unique_ptr<Easy> take_handle(std::string_view url) {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    if (!idle_.empty()) {
      auto pick = idle_.end() - 1;
      for (auto it = idle_.end(); it != idle_.begin() && idle_.end() - it < kHandleLookups;) {
        --it;
        if ((*it)->url == url) {
          pick = it;
          break;
        }
      }
      auto easy = std::move(*pick);
      idle_.erase(pick);
      return easy;
    }
    auto easy = std::make_unique<Easy>();
    easy->handle = curl_easy_init();
    if (!easy->handle) return nullptr;
    return easy;
  }

  // Back from an exchange that is out of the multi handle.
  void give_back(std::unique_ptr<Easy> easy) {
    std::lock_guard lk(mu_);
    if (closed_ || idle_.size() >= kMaxIdleHandles) return;
    idle_.push_back(std::move(easy));
  }

  // Runs `fn` on the strand unless the io_context is shutting down.
  // Inline when the strand is free and this is its io_context's thread.
  template <class F>
  void run(F fn) {
    if (closing()) return;
    asio::dispatch(*strand_, std::move(fn));
  }

  // Always queued: for wake-ups that may come from inside a call holding the exchange's locks.
  template <class F>
  void later(F fn) {
    if (closing()) return;
    asio::post(*strand_, std::move(fn));
  }

  // A reader woken inside a call into the driver (by curl's callbacks, or an exchange's end)
  // resumes once the outermost call is over: inside curl it would call into curl again. On an
  // io_context of one thread it resumes right there, before the reactor is polled again, rather
  // than through the scheduler's queue (a reactor poll first); with more threads it is posted, so
  // that no reader's work holds the driver's strand while other threads wait for it.
  template <class Handler>
  void wake(Handler h) {
    if (!inline_resume_ || depth_ == 0) {
      asio::post(std::move(h));
      return;
    }
    ready_.emplace_back([h = std::move(h)]() mutable { asio::dispatch(std::move(h)); });
  }

  void start(const std::shared_ptr<AsyncTransfer>& tr) {
    entered([&] { start_now(tr); });
  }

  // Takes an exchange out before its end (cancelled, timed out, abandoned by its reader).
  void stop(const std::shared_ptr<AsyncTransfer>& tr) {
    entered([&] {
      if (running_.erase(tr->easy) == 0) return;
      finish(tr, Ending{}, true);
    });
  }

  void unpause(const std::shared_ptr<AsyncTransfer>& tr) {
    entered([&] { unpause_now(tr); });
  }

 private:
  void start_now(const std::shared_ptr<AsyncTransfer>& tr) {
    CURL* e = tr->easy;
    if (tr->t.sig->any() || tr->ctx.done()) {
      finish(tr, Ending{}, false);  // ended before it began
      return;
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, tr.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlDriver::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    running_.emplace(e, tr);
    turn_follows_ = true;  // the turn below serves the timer that adding sets
    const CURLMcode mc = curl_multi_add_handle(multi_, e);
    turn_follows_ = false;
    if (mc != CURLM_OK) {
      if (due_now_) queue_due();
      Ending end;
      end.loop_error = Error::make(std::string("curl: ") + curl_multi_strerror(mc));
      running_.erase(e);
      finish(tr, std::move(end), false);
      return;
    }
    start_sweep();
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  void unpause_now(const std::shared_ptr<AsyncTransfer>& tr) {
    if (!running_.contains(tr->easy)) return;
    touched_.clear();
    ++turn_;
    curl_easy_pause(tr->easy, CURLPAUSE_CONT);
    after_turn();
    // Bytes curl read before the pause may be all there is: no socket event will come for
    // them, so the exchange is run now rather than on curl's timer alone.
    if (running_.contains(tr->easy)) action(CURL_SOCKET_TIMEOUT, 0);
  }

  // Runs a call into the driver; readers it woke resume when the outermost one returns.
  template <class F>
  void entered(F&& f) {
    {
      ++depth_;
      struct Leave {
        int& depth;
        ~Leave() { --depth; }
      } leave{depth_};
      f();
    }
    if (depth_ != 0) return;
    while (!ready_.empty() && multi_) {
      auto ready = std::move(ready_);
      ready_.clear();
      for (auto& resume : ready) resume();
    }
  }

 public:
  // The io_context is going away: every exchange ends, curl's handles go, and nothing of asio
  // is touched afterwards.
  void shutdown() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    std::vector<std::move_only_function<void()>> dropped;
    auto running = std::move(running_);
    running_.clear();
    for (auto& [e, tr] : running) {
      curl_multi_remove_handle(multi_, e);
      tr->limits.disarm(*tr->t.sig);
      std::lock_guard lk(tr->mu);
      tr->finished = true;
      tr->end.loop_error = Error::make("http: io context shut down");
      if (tr->waiter) dropped.push_back(std::move(tr->waiter));
      tr->waiter = nullptr;
    }
    for (auto& [fd, w] : watches_) forget(*w);
    watches_.clear();
    timer_.reset();
    sweep_.reset();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    running.clear();
    dropped.clear();  // the parked coroutines go the way asio's own pending work goes
    ready_.clear();
    strand_.reset();
  }

 private:
  struct Watch {
    explicit Watch(asio::strand<asio::io_context::executor_type>& s, curl_socket_t f) : sd(s), fd(f) {}
    void note_identity() {
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        dev = st.st_dev;
        ino = st.st_ino;
      }
    }
    // Whether `fd` still names the socket this watch registered: a number closed behind our
    // back (the resolver's) can come back as a new socket the reactor has never seen.
    bool same_socket() const {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    dev_t dev = 0;
    ino_t ino = 0;
    int want = 0;  // CURL_POLL_IN / OUT bits
    bool own_copy = false;  // `sd` holds our dup of `fd`, closed by us
    bool alive = true;
    bool reading = false;
    bool writing = false;
    bool out_registered = false;  // a write wait was queued on `sd`
    std::uint64_t read_armed_turn = 0;   // the driver's turn that last queued each wait
    std::uint64_t write_armed_turn = 0;
  };

  void forget(Watch& w) {
    w.alive = false;
    boost::system::error_code ec;
    if (!w.sd.is_open()) return;
    if (w.own_copy) {
      w.sd.close(ec);
    } else {
      (void)w.sd.release();  // curl owns and closes the socket
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* d = static_cast<CurlDriver*>(user);
    if (what == CURL_POLL_REMOVE) {
      // A connection socket (opened and closed through our callbacks) stays registered with
      // the reactor until curl closes it, so a kept-alive connection's next exchange costs no
      // epoll_ctl; a wait still queued at most wakes curl once for a socket it no longer
      // watches. Other sockets (the resolver's) may be closed behind our back: dropped now.
      if (d->conn_fds_.contains(fd)) {
        if (auto it = d->watches_.find(fd); it != d->watches_.end()) it->second->want = 0;
      } else {
        d->drop_watch(fd);
      }
      return 0;
    }
    auto it = d->watches_.find(fd);
    // Connection sockets open and close through our callbacks; only the others can change
    // under the same number.
    if (it != d->watches_.end() && it->second->own_copy && !it->second->same_socket()) {
      d->drop_watch(fd);
      it = d->watches_.end();
    }
    // The reactor keeps watching for send room once a write wait was queued (the connect's),
    // and every later read wait would then wake the loop for it: a socket that no longer
    // wants to send is registered afresh.
    if (it != d->watches_.end() && !(what & CURL_POLL_OUT) && it->second->out_registered && !it->second->writing &&
        d->conn_fds_.contains(fd)) {
      d->drop_watch(fd);
      it = d->watches_.end();
    }
    if (it == d->watches_.end()) {
      auto w = std::make_shared<Watch>(*d->strand_, fd);
      boost::system::error_code ec;
      if (d->conn_fds_.contains(fd)) {
        w->sd.assign(fd, ec);
      } else {
        // Curl may close this socket (the resolver's) before it says so; the reactor watches
        // our own copy, so neither a late removal nor a reused number ever reaches another
        // socket's registration.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return -1;
        w->own_copy = true;
        w->note_identity();
        w->sd.assign(copy, ec);
        if (ec) ::close(copy);
      }
      if (ec) return -1;
      it = d->watches_.emplace(fd, std::move(w)).first;
    }
    it->second->want = what;
    d->arm(it->second);
    d->touched_.push_back(fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* d = static_cast<CurlDriver*>(user);
    if (!d->timer_) return 0;
    d->due_now_ = false;
    if (timeout_ms < 0) {
      d->timer_->cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      // Due at once (a handle just added, mostly): a turn that follows anyway, or a queued
      // one, rather than the reactor's timer, which would cost a timerfd update and a wake-up.
      d->timer_->cancel();
      d->due_now_ = true;
      if (!d->turn_follows_) d->queue_due();
      return 0;
    }
    d->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    d->timer_->async_wait([self = d->weak_from_this()](const boost::system::error_code& ec) {
      auto d = self.lock();
      if (ec || !d || !d->multi_) return;
      d->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto* d = static_cast<CurlDriver*>(user);
    // A watch under this number belongs to a socket closed without our knowing (the
    // resolver's): it is not this one, which the reactor must register afresh.
    d->drop_watch(fd);
    d->conn_fds_.insert(fd);
    return fd;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* d = static_cast<CurlDriver*>(user);
    d->drop_watch(fd);
    d->conn_fds_.erase(fd);
    return ::close(fd);
  }

  void drop_watch(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    forget(*it->second);
    watches_.erase(it);
  }

  // Level-triggered readiness over asio's edge-triggered reactor: a wait is queued for each
  // direction curl wants, and after each of curl's turns a direction whose wait was queued
  // earlier is polled once, since curl may leave bytes (or send room) that no new edge will
  // announce. (Queuing a wait re-arms the socket, which reports readiness already there.)
  void arm(const std::shared_ptr<Watch>& w) {
    // Called for every watch after each turn: the common case, nothing to queue, stays cheap.
    const bool read = (w->want & CURL_POLL_IN) && !w->reading;
    const bool write = (w->want & CURL_POLL_OUT) && !w->writing;
    if (!read && !write) return;
    auto self = weak_from_this();
    if (read) {
      w->reading = true;
      w->read_armed_turn = turn_;
      w->sd.async_wait(asio::posix::descriptor_base::wait_read,
                       [self, w](const boost::system::error_code& ec) {
                         w->reading = false;
                         auto d = self.lock();
                         if (!d || !w->alive || ec == asio::error::operation_aborted || !d->multi_) return;
                         d->action(w->fd, CURL_CSELECT_IN);
                       });
    }
    if (write) {
      w->writing = true;
      w->write_armed_turn = turn_;
      w->out_registered = true;
      w->sd.async_wait(asio::posix::descriptor_base::wait_write,
                       [self, w](const boost::system::error_code& ec) {
                         w->writing = false;
                         auto d = self.lock();
                         if (!d || !w->alive || ec == asio::error::operation_aborted || !d->multi_) return;
                         d->action(w->fd, CURL_CSELECT_OUT);
                       });
    }
  }

  void action(curl_socket_t fd, int select) {
    entered([&] { turns(fd, select); });
  }

  void turns(curl_socket_t fd, int select) {
    // A turn that leaves curl due again at once is followed by one more here; past that the
    // queue takes it, so that other work gets its turn.
    for (int extra = 0;; ++extra) {
      if (fd == CURL_SOCKET_TIMEOUT) due_now_ = false;  // this turn runs what was due
      touched_.clear();
      ++turn_;
      if (fd != CURL_SOCKET_TIMEOUT) touched_.push_back(fd);
      int running = 0;
      turn_follows_ = extra == 0;
      curl_multi_socket_action(multi_, fd, select, &running);
      turn_follows_ = false;
      after_turn();
      if (!due_now_ || !multi_) return;
      if (extra == 1) return queue_due();
      fd = CURL_SOCKET_TIMEOUT;
      select = 0;
    }
  }

  // A turn on curl's timer, queued on the strand.
  void queue_due() {
    if (due_queued_) return;
    due_queued_ = true;
    asio::post(*strand_, [self = weak_from_this()] {
      auto d = self.lock();
      if (!d) return;
      d->due_queued_ = false;
      if (d->due_now_ && d->multi_) d->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // After any call into curl: finished exchanges go to their readers, and each socket curl
  // touched is rechecked (see arm). (Level-triggered readiness over asio's edge-triggered
  // reactor: curl may leave bytes, or send room, that no new edge will announce, and an edge
  // may have come before curl asked for it.)
  void after_turn() {
    collect();
    if (!multi_) return;
    // Every direction curl wants has its wait queued, whichever callback set the want.
    for (auto& [fd, w] : watches_) arm(w);
    std::vector<curl_socket_t> touched;
    touched.swap(touched_);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (curl_socket_t fd : touched) recheck(fd);
    touched.clear();
    if (touched_.empty()) touched_.swap(touched);  // its room serves the next turn
  }

  // While exchanges run, every socket curl watches is polled on a short interval and curl's
  // timers are run, so an edge lost between the reactor and curl costs a delay, not the
  // exchange. The tick is not taken back when the last exchange ends: a tick that finds none
  // running ends the sweep, so an idle io_context is held for one interval at most, and
  // exchanges that follow each other closely share one armed tick instead of setting the
  // reactor's timer afresh each.
  void start_sweep() {
    if (sweeping_ || !sweep_) return;
    sweeping_ = true;
    sweep_->expires_after(kSweepInterval);
    sweep_->async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      auto d = self.lock();
      if (!d) return;
      d->sweeping_ = false;
      if (ec || !d->multi_) return;
      d->sweep();
    });
  }

  void sweep() {
    if (running_.empty()) return;
    std::vector<pollfd> fds;
    for (const auto& [fd, w] : watches_) {
      short ev = static_cast<short>(((w->want & CURL_POLL_IN) ? POLLIN : 0) | ((w->want & CURL_POLL_OUT) ? POLLOUT : 0));
      if (ev != 0) fds.push_back(pollfd{fd, ev, 0});
    }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
      for (const auto& p : fds) {
        int bits = 0;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
        if (bits != 0 && multi_) action(p.fd, bits);
      }
    }
    if (multi_) action(CURL_SOCKET_TIMEOUT, 0);
    if (!running_.empty()) start_sweep();
  }

  void recheck(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    auto w = it->second;
    // curl calls on_socket only when what it wants changes: the wait that just fired is queued
    // again here.
    arm(w);
    // A wait queued during this turn needs no poll: the reactor re-arms the socket for it
    // (EPOLL_CTL_MOD), which reports readiness already there.
    const bool in = (w->want & CURL_POLL_IN) && w->read_armed_turn != turn_;
    const bool out = (w->want & CURL_POLL_OUT) && w->write_armed_turn != turn_;
    pollfd pfd{fd, static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0};
    if (pfd.events == 0 || ::poll(&pfd, 1, 0) <= 0) return;
    int again = 0;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) again |= CURL_CSELECT_IN;
    if (pfd.revents & POLLOUT) again |= CURL_CSELECT_OUT;
    if (again == 0) return;
    asio::post(*strand_, [self = weak_from_this(), w, again] {
      auto d = self.lock();
      if (d && w->alive && d->multi_) d->action(w->fd, again);
    });
  }

  // Hands finished exchanges to their readers.
  void collect() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running_.find(msg->easy_handle);
      if (it == running_.end()) continue;
      auto tr = std::move(it->second);
      running_.erase(it);
      Ending end;
      end.completed = true;
      end.result = msg->data.result;
      finish(tr, std::move(end), true);
    }
  }

  void finish(const std::shared_ptr<AsyncTransfer>& tr, Ending end, bool in_multi) {
    if (in_multi) curl_multi_remove_handle(multi_, tr->easy);
    tr->limits.disarm(*tr->t.sig);
    std::lock_guard lk(tr->mu);
    tr->finished = true;
    tr->end = std::move(end);
    tr->notify_locked();
  }

  bool closing() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::mutex mu_;  // closed_, idle_
  bool closed_ = false;
  std::vector<std::unique_ptr<Easy>> idle_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::steady_timer> sweep_;
  bool sweeping_ = false;
  bool due_now_ = false;     // curl asked for a turn at once and none has run since
  bool due_queued_ = false;  // that turn is queued
  bool turn_follows_ = false;  // inside a call into curl that a turn follows
  std::uint64_t turn_ = 1;      // counts calls into curl that after_turn follows
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<curl_socket_t> touched_;  // sockets curl (re)armed during the current turn
  std::set<curl_socket_t> conn_fds_;     // connection sockets, opened and closed through us
  std::map<CURL*, std::shared_ptr<AsyncTransfer>> running_;
  const bool inline_resume_;  // the io_context runs on one thread
  int depth_ = 0;             // calls into the driver under way on its strand
  std::vector<std::move_only_function<void()>> ready_;  // readers to resume when they are over
};

// Holds each io_context's driver and ends it when the io_context shuts down.
class CurlService : public asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline asio::execution_context::id id;

  explicit CurlService(asio::io_context& io) : service(io), driver_(std::make_shared<CurlDriver>(io)) {}

  std::shared_ptr<CurlDriver> driver() const { return driver_; }

 private:
  void shutdown() override { driver_->shutdown(); }
  std::shared_ptr<CurlDriver> driver_;
};

// Resumes the awaiting coroutine once `ready` holds; `ready` is read under the transfer's lock.
template <class Ready>
asio::awaitable<void> wait_for(AsyncTransfer& tr, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&tr, ready](auto handler) {
        std::unique_lock lk(tr.mu);
        if (ready()) {
          lk.unlock();
          asio::post(std::move(handler));
          return;
        }
        tr.waiter = [h = std::move(handler), d = tr.driver.get()]() mutable { d->wake(std::move(h)); };
      },
      asio::use_awaitable);
}

Result<std::shared_ptr<CurlDriver>> driver_of(const asio::any_io_executor& ex) {
  asio::io_context* io = nullptr;
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) {
    io = &plain->context();
  } else if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    io = &strand->get_inner_executor().context();
  }
  if (io == nullptr) return fail("http: the async client runs on an io_context or a strand of one");
  auto d = asio::use_service<CurlService>(*io).driver();
  if (!d->ok()) return fail("curl: cannot create a multi handle");
  return d;
}

// Sets up and starts an exchange; the error is final.
asio::awaitable<Result<std::shared_ptr<AsyncTransfer>>> begin(std::shared_ptr<const ClientOptions> options,
                                                               Context ctx, Request req, Mode mode) {
  auto ex = co_await asio::this_coro::executor;
  auto driver = driver_of(ex);
  if (!driver) co_return fail(driver.error());
  auto tr = std::make_shared<AsyncTransfer>();
  tr->driver = *driver;
  tr->options = std::move(options);
  tr->ctx = std::move(ctx);
  tr->req = std::move(req);
  tr->pooled = tr->driver->take_handle(tr->req.url);
  if (!tr->pooled) co_return fail("curl: cannot create a handle");
  tr->easy = tr->pooled->handle;
  tr->t.mode = mode;
  if (mode == Mode::Streaming) {
    AsyncTransfer* raw = tr.get();
    tr->handlers.on_response = [raw](const Response& head) {
      std::lock_guard lk(raw->mu);
      raw->head = head;
      raw->head_in = true;
      raw->notify_locked();
      return true;
    };
    tr->handlers.on_data = [raw](std::string_view chunk) {
      std::lock_guard lk(raw->mu);
      raw->buf.append(chunk);
      raw->notify_locked();
      return true;
    };
    tr->t.handlers = &tr->handlers;
    tr->t.want_pause = [raw] {
      std::lock_guard lk(raw->mu);
      if (raw->buf.size() < kMaxBuffered) return false;
      raw->paused = true;
      return true;
    };
  }
  if (tr->pooled->options != tr->options.get()) tr->pooled->pin = tr->options;  // prepare() takes them on
  if (auto st = prepare(*tr->options, tr->ctx, tr->req, *tr->pooled, tr->t, tr->p); !st) co_return fail(st.error());
  std::weak_ptr<AsyncTransfer> weak = tr;
  tr->t.sig->waker = [weak] {
    auto tr = weak.lock();
    if (!tr) return;
    auto d = tr->driver;
    d->later([d, tr] { d->stop(tr); });
  };
  tr->limits.arm(*tr->options, tr->ctx, tr->p, tr->t.sig);
  auto d = tr->driver;
  d->run([d, tr] { d->start(tr); });
  co_return tr;
}

}  // namespace

detail::AsyncTransfer::~AsyncTransfer() {
  if (!pooled) return;
  // An exchange cut short may leave curl state (a paused read, a half-sent body) on the handle.
  if (!finished || !end.clean(t)) pooled->configured = false;
  driver->give_back(std::move(pooled));
}

AsyncStream::AsyncStream(std::shared_ptr<detail::AsyncTransfer> t) : t_(std::move(t)) {}
AsyncStream::AsyncStream(AsyncStream&&) noexcept = default;
AsyncStream& AsyncStream::operator=(AsyncStream&&) noexcept = default;

AsyncStream::~AsyncStream() {
  if (!t_) return;
  bool finished;
  {
    std::lock_guard lk(t_->mu);
    finished = t_->finished;
  }
  if (finished) return;
  auto d = t_->driver;
  d->run([d, tr = std::move(t_)] { d->stop(tr); });
}

const Response& AsyncStream::head() const { return t_->head; }

asio::awaitable<Result<bool>> AsyncStream::read(std::string& out) {
  auto& tr = *t_;
  for (;;) {
    bool took = false, resume = false, finished = false;
    {
      std::lock_guard lk(tr.mu);
      if (!tr.buf.empty()) {
        if (out.empty()) {
          out.swap(tr.buf);  // handed over without a copy; the reader's room takes the next bytes
        } else {
          out.append(tr.buf);
        }
        tr.buf.clear();
        took = true;
        resume = std::exchange(tr.paused, false);
      } else {
        finished = tr.finished;
      }
    }
    if (finished) {
      // The driver is done with the exchange: what it left is read without the lock.
      auto& r = tr.result();
      if (!r) co_return fail(r.error());
      co_return false;
    }
    if (took) {
      if (resume) {
        auto d = tr.driver;
        d->run([d, t = t_] { d->unpause(t); });
      }
      co_return true;
    }
    auto more = [&tr] { return !tr.buf.empty() || tr.finished; };  // named: g++ 12 and co_await
    co_await wait_for(tr, more);
  }
}

AsyncClient::AsyncClient(ClientOptions options) {
  curl_init_once();
  if (!options.clock) options.clock = &system_clock();
  options_ = std::make_shared<const ClientOptions>(std::move(options));
}

const ClientOptions& AsyncClient::options() const noexcept { return *options_; }

asio::awaitable<Result<Response>> AsyncClient::send(Context ctx, Request req) const {
  co_return co_await send(std::move(ctx), std::move(req), nullptr);
}

// begin() runs curl's first turn, which sends the request on a kept-alive connection: `sent`
// runs while the peer works on it.
asio::awaitable<Result<Response>> AsyncClient::send(Context ctx, Request req, Sent sent) const {
  auto tr = co_await begin(options_, std::move(ctx), std::move(req), Mode::Buffered);
  if (sent) co_await sent();
  if (!tr) co_return fail(tr.error());
  auto& t = **tr;
  auto done = [&t] { return t.finished; };  // named: g++ 12 and co_await
  co_await wait_for(t, done);
  co_return std::move(t.result());
}

asio::awaitable<Result<AsyncStream>> AsyncClient::stream(Context ctx, Request req) const {
  co_return co_await stream(std::move(ctx), std::move(req), nullptr);
}

asio::awaitable<Result<AsyncStream>> AsyncClient::stream(Context ctx, Request req, Sent sent) const {
  auto tr = co_await begin(options_, std::move(ctx), std::move(req), Mode::Streaming);
  if (sent) co_await sent();
  if (!tr) co_return fail(tr.error());
  auto& t = **tr;
  AsyncStream s(*tr);
  auto head = [&t] { return t.head_in || t.finished; };  // named: g++ 12 and co_await
  co_await wait_for(t, head);
  bool head_in;
  {
    std::lock_guard lk(t.mu);
    head_in = t.head_in;
  }
  if (!head_in) {
    // Over before a head: conclude() has the reason (or, for a clean end, makes the head).
    auto& r = t.result();
    if (!r) co_return fail(r.error());
  }
  co_return std::move(s);
}

}  // namespace malvoss::platform::http
