// Outbound HTTP on libcurl: blocking calls on the calling thread, each taking a Context whose
// end aborts the exchange at once (ErrCanceled / ErrDeadlineExceeded).
//
// Behaviour follows Go's net/http client where peers notice it: redirects are not followed
// unless asked, proxies come from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either case) but never for
// localhost or loopback addresses, no Accept/Expect/Content-Type header is added on our own,
// "Accept-Encoding: gzip" is sent and undone transparently unless the caller set the header.
//
// The proxy is chosen for the request's URL; followed redirects keep that choice.
//
// Errors before the response arrives read `<Method> "<url>": <reason>` (Go's form, "Get",
// "Post", ...). The URL in them never carries secrets: a password is shown as "xxxxx" and the
// query and fragment are left out (presigned URLs and webhook tokens live there). Errors while
// the body is read are the bare reason ("context canceled", the body cap), as Go reports them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/text/line_scanner.hpp"
#include "platform/http/url.hpp"

namespace malvoss::platform::http {

// The response body passed the cap: "http: response body too large (limit N bytes)".
inline const Error ErrBodyTooLarge = Error::make("http: response body too large");
// One of the client's own time limits ran out (whole exchange, connect, idle). The whole-
// exchange limit also matches ErrDeadlineExceeded.
inline const Error ErrTimeout = Error::make("http: timeout");

// Payload of a transfer error reported by libcurl (`err.as<http::CurlCode>()`): its CURLcode,
// so callers classify failures (name lookup, refused connection, TLS) without reading texts.
struct CurlCode {
  int code = 0;
};

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name{};
    std::string value{};
  };

  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Appends a field, keeping earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of this name with one, at the place of the first.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  bool has(std::string_view name) const;
  // The first value, or "" when absent.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Field>& fields() const noexcept { return fields_; }
  void reserve(std::size_t n) { fields_.reserve(n); }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct BasicAuth {
  std::string username{};
  std::string password{};
};

// Proxy settings as Go's httpproxy reads them from the environment.
struct ProxyConfig {
  std::string http_proxy{};   // for http:// targets
  std::string https_proxy{};  // for https:// targets
  std::string no_proxy{};     // "*", hosts, ".domains", "*.domains", IPs and CIDRs, optional :port
  bool cgi = false;         // REQUEST_METHOD is set: HTTP_PROXY may be attacker-chosen

  // HTTP_PROXY or http_proxy, HTTPS_PROXY or https_proxy, NO_PROXY or no_proxy (upper case
  // first, empty values skipped), and whether REQUEST_METHOD is set.
  static ProxyConfig from_environment();

  // The proxy URL for a request to `target`, or nullopt for a direct connection. Never a proxy
  // for "localhost", 127.0.0.0/8 or ::1. A proxy value without a scheme means http://.
  Result<std::optional<std::string>> proxy_for(const url::Url& target) const;
};

class OutboundGuard;  // outbound_guard.hpp

struct ClientOptions {
  Duration timeout{};  // the whole exchange, body included; zero: none
  Duration connect_timeout = std::chrono::seconds(30);  // name lookup, TCP and TLS
  Duration idle_timeout{};  // no byte sent or received for this long; zero: none
  int max_redirects = 0;    // 0: a redirect is returned as the response
  std::size_t max_body = 64 * 1024 * 1024;  // cap of send()'s buffered body
  ProxyConfig proxy = ProxyConfig::from_environment();
  std::string ca_file{};     // PEM bundle that replaces the system's trusted roots; empty: system
  Clock* clock = nullptr;  // times timeout and idle_timeout; nullptr: the system clock
  // Checks every address the client connects to (outbound_guard.hpp); a guarded client uses no
  // proxy. Null: none. Applied by Client only.
  std::shared_ptr<const OutboundGuard> outbound_guard{};
  // AsyncClient's keep-alive pool: idle connections kept per origin, and how long one may stay
  // idle and still be reused (measured on `clock`).
  std::size_t max_idle_per_origin = 256;
  Duration idle_conn_timeout = std::chrono::seconds(90);
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};  // sent in this order
  std::string body{};
  // Streams the body instead of `body`; sent with content_length when known, else chunked.
  ReadFn body_reader{};
  std::optional<std::uint64_t> content_length{};
  // Sets "Authorization: Basic ..." (replacing one in `headers`).
  std::optional<BasicAuth> basic_auth{};

  // Per-call settings over the client's.
  std::optional<Duration> timeout{};
  std::optional<Duration> idle_timeout{};
  std::optional<int> max_redirects{};
  std::optional<std::size_t> max_body{};
};

struct Response {
  int status = 0;
  Headers headers{};   // of the final response
  std::string body{};  // send() only
  std::string url{};   // where the final response came from (after redirects)
};

struct StreamHandlers {
  // Once the final response's headers are in, before any body byte. False stops the exchange
  // without reading the body.
  std::function<bool(const Response& head)> on_response{};
  // Each body chunk as it arrives, on the calling thread. False stops reading.
  std::function<bool(std::string_view chunk)> on_data{};
};

// A client keeps finished connections for reuse; copies share them. Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const noexcept;

  // The whole response, the body held in memory up to the cap (ErrBodyTooLarge beyond it).
  // Any status is a response, not an error.
  Result<Response> send(const Context& ctx, const Request& req) const;

  // The response's head and body through `handlers`; the returned Response has no body.
  // Stopping through a handler is not an error.
  Result<Response> stream(const Context& ctx, const Request& req,
                          const StreamHandlers& handlers) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// `u` as it may appear in logs and errors: password masked, no query, no fragment.
std::string display_url(const url::Url& u);

}  // namespace malvoss::platform::http
