/*
 * Makes one PUT through the client's streaming call and judges the outcome by the response status
 * once one has arrived. Two handlers share `status` and `body` with the code after the call: one
 * notes the status and asks for a body on failure, the other gathers a capped part of it.
 */
#include "worker/agentrun/presigned_put.hpp"

#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace http = platform::http;
constexpr std::size_t kFailureBodyLimit = 4096;

const http::Client& default_client() {
  static const http::Client c{http::ClientOptions{}};  // no time limit: an upload takes what it takes
  return c;
}

PutFailure failure(PutFailure::Stage stage, platform::Error err) {
  PutFailure f;
  f.stage = stage;
  f.err = std::move(err);
  return f;
}

}  // namespace

std::optional<PutFailure> put_presigned(const platform::Context& ctx, const http::Client* client,
                                        std::string_view url, std::string_view content_type, std::string bytes) {
  auto parsed = platform::url::parse_url(url);
  if (!parsed) return failure(PutFailure::Stage::create, parsed.error());
  http::Request put;
  put.method = "PUT";
  put.url = parsed->string();
  put.headers.set("Content-Type", std::string(content_type));
  put.content_length = bytes.size();
  put.body = std::move(bytes);

  int status = 0;
  std::string body;
  http::StreamHandlers h;
  h.on_response = [&](const http::Response& head) {
    status = head.status;
    return status >= 300;  // a success's body is not read
  };
  // With 4000 bytes held, a 200-byte chunk adds 96 and the handler answers false, the cap being
  // reached.
  h.on_data = [&](std::string_view chunk) {
    body.append(chunk.substr(0, kFailureBodyLimit - body.size()));
    return body.size() < kFailureBodyLimit;
  };
  auto sent = (client ? *client : default_client()).stream(ctx, put, h);
  // Zero means no response head came. A status that did arrive outranks `sent`, so a stream error
  // while a 500's body is being read still comes back as stage `status`.
  if (status == 0) return failure(PutFailure::Stage::send, sent ? platform::Error::make("no response") : sent.error());
  if (status < 300) return std::nullopt;
  PutFailure f = failure(PutFailure::Stage::status, platform::Error::make("status"));
  f.status = status;
  f.body = std::string(platform::trim_space(body));
  return f;
}

}  // namespace malvoss::worker::agentrun
