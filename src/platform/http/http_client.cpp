#include "platform/http/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include "platform/http/outbound_guard.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/time/duration.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"
#include "platform/http/http_client_internal.hpp"

namespace malvoss::platform::http {

namespace {

// Each idle session keeps its kept-alive connection; fewer than the calls a busy proxy has in
// flight makes every burst close and reopen upstream connections.
constexpr std::size_t kMaxIdleSessions = 256;
constexpr int kPollMs = 1000;  // curl wakes earlier for its own timers; we wake it on cancel

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

namespace detail {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace detail

namespace {

using detail::iequal;
using detail::valid_field_value;
using detail::valid_token;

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

using detail::op_name;
using detail::parse_error;

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An easy handle as the pools keep it, with what it was last set up for: the next exchange of
// the same shape (same client options, method, headers, body kind) sets only its own options,
// and one to the same URL skips parsing it and choosing its proxy again.
struct Easy {
  CURL* handle = nullptr;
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


}  // namespace malvoss::platform::http
