#include "core/logs/http_post.hpp"

#include "platform/http/http_client.hpp"

namespace malvoss::core::logs::detail {

platform::Result<PostAnswer> http_post(const platform::Context& ctx, const std::string& url, const Headers& headers,
                                       std::string body, platform::Duration timeout) {
  // One client for every sink: finished connections are kept for reuse.
  static const platform::http::Client client([] {
    platform::http::ClientOptions o;
    o.max_body = 1 << 20;  // answers are small
    return o;
  }());
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  req.timeout = timeout;
  // The client's errors name the URL without its query, where the webhook key travels.
  auto resp = client.send(ctx, req);
  if (!resp) return platform::fail(resp.error());
  return PostAnswer{resp->status, std::move(resp->body)};
}

}  // namespace malvoss::core::logs::detail
