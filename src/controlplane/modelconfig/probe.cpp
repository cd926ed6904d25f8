/*
 * Sends one small chat request to a model provider and turns whatever happens into a result with a
 * message for the user. An answer with a 2xx status is a success whatever its body says; other
 * statuses go through summarize_upstream_error, and transfers that bring no answer go through
 * explain_probe_error. The body is collected only up to a fixed size, so the summary must cope
 * with JSON that was cut short.
 */
#include "controlplane/modelconfig/probe.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>

#include "platform/httpd/http_server.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::modelconfig {

namespace {

namespace http = platform::http;

constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr std::size_t kMaxDetailBytes = 300;

struct ProbeMessage {
  std::string role;
  std::string content;
  static constexpr auto json_record() {
    using T = ProbeMessage;
    return json::record("probeMessage", json::field("role", &T::role), json::field("content", &T::content));
  }
};

// The order of the fields in json_record is the order of the keys in the body, which the tests
// compare as an exact string.
struct ProbeRequest {
  std::string model;
  std::vector<ProbeMessage> messages;
  int max_tokens = 1;
  static constexpr auto json_record() {
    using T = ProbeRequest;
    return json::record("probeRequest", json::field("model", &T::model), json::field("messages", &T::messages),
                        json::field("max_tokens", &T::max_tokens));
  }
};

bool is_tls_failure(int code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The steady clock keeps the measure right when the wall clock is set during a probe. Fractions
// are dropped: 1.9 ms gives 1.
std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Cuts at `n` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte dropped. While it is a continuation byte the cut would fall inside a
  // character, so it moves back to the lead byte: 299 letters and one 3-byte character, cut at
  // 300, keep 299 bytes.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string explain_probe_error(const platform::Error& err) {
  // The deadline is tested first, since it is told by the error itself and needs no curl code.
  if (err.is(platform::ErrDeadlineExceeded)) return "请求超时：地址可达但响应太慢，检查 Base URL 是否指向正确的网关";
  // An error without a curl code gives 0, which matches none of the cases below and ends in the
  // general message.
  const int code = err.as<http::CurlCode>() ? err.as<http::CurlCode>()->code : 0;
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    return "域名解析失败：检查 Base URL 是否写错";
  }
  if (code == CURLE_COULDNT_CONNECT) return "连接被拒绝：该地址上没有服务在监听";
  if (is_tls_failure(code)) return "TLS 校验失败：网关证书异常，或被中间设备拦截";
  return "网络请求失败：" + err.message();
}

std::string summarize_upstream_error(std::string_view body, int status) {
  // The trimmed raw body is the fallback for answers that are not a JSON object or hold no usable
  // message.
  std::string detail(platform::trim_space(body));
  if (auto tree = platform::json::parse(body); tree && tree->is_object()) {
    const auto& obj = tree->as_object();
    std::string found;
    if (auto* e = obj.if_contains("error"); e && e->is_object()) {
      if (auto* m = e->as_object().if_contains("message"); m && m->is_string()) found = m->as_string();
    }
    // An empty error.message counts as absent: {"error":{"message":""},"message":"denied"} gives
    // "denied".
    if (found.empty()) {
      if (auto* m = obj.if_contains("message"); m && m->is_string()) found = m->as_string();
    }
    if (!found.empty()) detail = std::move(found);
  }
  if (detail.empty()) detail = std::string(platform::httpd::status_text(status));
  return "HTTP " + std::to_string(status) + "：" + std::string(cut_utf8(detail, kMaxDetailBytes));
}

ProviderTestResult probe_provider(const platform::Context& ctx, std::string_view base_url, std::string_view api_key,
                                  std::string_view model, const ProbeOptions& opts) {
  // Taken before the request is built; the early returns below leave elapsed_ms at 0.
  const auto start = std::chrono::steady_clock::now();
  ProviderTestResult res{false, 0, "", std::string(model), 0};

  ProbeRequest body{std::string(model), {ProbeMessage{"user", "ping"}}, 1};
  auto encoded = json::encode(body);
  if (!encoded) {
    res.message = "构造请求失败：" + encoded.error().message();
    return res;
  }
  auto [bounded, cancel] = platform::with_timeout(ctx, opts.timeout);
  const std::string target = std::string(base_url) + "/chat/completions";
  // Checked apart from the transfer so that a malformed address gets its own message. A
  // well-formed address with another scheme, such as ftp, passes here and fails in stream().
  if (auto parsed = platform::url::parse_url(target); !parsed) {
    cancel();
    res.message = "地址不合法：" + parsed.error().message();
    return res;
  }
  http::Request req;
  req.method = "POST";
  req.url = target;
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Authorization", "Bearer " + std::string(api_key));
  req.body = std::move(*encoded);

  static const http::Client default_client;
  const http::Client& client = opts.client ? *opts.client : default_client;
  std::string answer;
  http::StreamHandlers handlers;
  handlers.on_data = [&](std::string_view chunk) {
    // answer never grows past kMaxAnswerBytes, so the subtraction cannot wrap. With two chunks of
    // 3000 bytes the second adds 1096, and the false returned then ends the transfer; the status
    // is still reported.
    answer.append(chunk.substr(0, kMaxAnswerBytes - answer.size()));
    return answer.size() < kMaxAnswerBytes;
  };
  auto resp = client.stream(bounded, req, handlers);
  cancel();
  res.elapsed_ms = ms_since(start);
  if (!resp) {
    res.message = explain_probe_error(resp.error());
    return res;
  }
  res.status = resp->status;
  if (resp->status >= 200 && resp->status <= 299) {
    res.ok = true;
    res.message = "连接成功，模型可用";
  } else {
    res.message = summarize_upstream_error(answer, resp->status);
  }
  return res;
}

}  // namespace malvoss::controlplane::modelconfig
