#include "worker/identity/static_routes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "worker/identity/identity.hpp"

namespace malvoss::worker::identity {

namespace {

namespace http = platform::http;
namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::Result;

constexpr auto kCallTimeout = std::chrono::seconds(30);
constexpr std::size_t kRawBodyLimit = 100'000'000;
constexpr std::size_t kFailureBodyLimit = 4096;
// The configuration answer is small; one byte past this cap is refused.
constexpr std::size_t kConfigBodyLimit = (1 << 20) + 1;

// The API server's answer as far as the worker reads it.
struct Envelope {
  std::int64_t code = 0;
  std::string message;
  json::RawJson data;

  static constexpr auto json_record() {
    using T = Envelope;
    return json::record("Envelope", json::field("code", &T::code), json::field("message", &T::message),
                        json::field("data", &T::data));
  }
};

const http::Client& client() {
  static const http::Client c{http::ClientOptions{}};
  return c;
}

Result<http::Request> new_get(std::string_view url, std::string_view auth_token) {
  auto u = platform::url::parse_url(url);
  if (!u) return platform::fail(wrap(u.error(), "create request"));
  http::Request req;
  req.method = "GET";
  req.url = u->string();  // the path escaped as it goes on the wire (a key may hold spaces)
  req.timeout = kCallTimeout;
  if (!auth_token.empty()) req.headers.set("Authorization", "Bearer " + std::string(auth_token));
  return req;
}

// One exchange with the body kept up to `limit(status)` bytes (the rest is not read).
struct Fetched {
  int status = 0;  // 0: no answer arrived
  std::string body;
  std::optional<Error> err;  // of the exchange; with a status, of reading the body
};

template <class Limit>
Fetched fetch(const Context& ctx, const http::Request& req, Limit limit_of) {
  Fetched f;
  std::size_t limit = 0;
  http::StreamHandlers h;
  h.on_response = [&](const http::Response& head) {
    f.status = head.status;
    limit = limit_of(head.status);
    return limit > 0;
  };
  h.on_data = [&](std::string_view chunk) {
    f.body.append(chunk.substr(0, limit - f.body.size()));
    return f.body.size() < limit;
  };
  if (auto r = client().stream(ctx, req, h); !r) f.err = r.error();
  return f;
}

}  // namespace

Result<StorageConfig> get_storage_config(const Context& ctx, std::string_view server_addr,
                                         std::string_view auth_token) {
  auto req = new_get(server_base_url(server_addr) + "/v1/static/storage-config", auth_token);
  if (!req) return platform::fail(req.error());
  Fetched f = fetch(ctx, *req, [](int) { return kConfigBodyLimit; });
  if (f.status == 0) return platform::fail(wrap(*f.err, "send request"));
  if (f.err) return platform::fail(wrap(*f.err, "read response"));
  if (f.body.size() >= kConfigBodyLimit) {
    return platform::fail(wrap(Error::make(fmt::format("body exceeds {} bytes", kConfigBodyLimit - 1)), "read response"));
  }
  if (f.status != 200) return platform::fail(fmt::format("unexpected status {}: {}", f.status, f.body));
  auto env = json::decode<Envelope>(f.body);
  if (!env) return platform::fail(wrap(env.error(), "decode response"));
  if (env->code != 0) return platform::fail(fmt::format("api error [{}]: {}", env->code, env->message));
  // An absent `data` is no configuration at all; null is an empty one.
  auto cfg = json::decode<StorageConfig>(env->data.text);
  if (!cfg) return platform::fail(wrap(cfg.error(), "decode data"));
  return *cfg;
}

Result<std::string> get_presign_upload_url(const Context& ctx, std::string_view server_addr,
                                           std::string_view auth_token, std::string_view bucket,
                                           std::string_view key) {
  const std::string url = fmt::format("{}/v1/static/{}/{}?operation=upload", server_base_url(server_addr),
                                      platform::url::path_escape(bucket), key);
  return do_get_raw(ctx, auth_token, url);
}

Result<std::string> do_get_raw(const Context& ctx, std::string_view auth_token, std::string_view url) {
  auto req = new_get(url, auth_token);
  if (!req) return platform::fail(req.error());
  Fetched f = fetch(ctx, *req, [](int status) -> std::size_t {
    if (status == 200) return kRawBodyLimit;
    if (status == 404) return 0;
    return kFailureBodyLimit;
  });
  if (f.status == 0) return platform::fail(wrap(*f.err, "send request"));
  if (f.status == 404) return platform::fail("not found (404)");
  // A failure body is shown as far as it could be read.
  if (f.status != 200) return platform::fail(fmt::format("unexpected status {}: {}", f.status, f.body));
  if (f.err) return platform::fail(*f.err);
  return std::move(f.body);
}

}  // namespace malvoss::worker::identity
