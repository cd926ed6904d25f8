/*
 * Chooses between a sender that only logs and one that signs and sends a request to the Alibaba
 * Cloud SMS service. new_sender decides once from the configuration section, so callers work with
 * a plain SmsSender. A real send gathers its parameters in a sorted map, has sign compute a
 * signature over them, and only then moves them into the query. The answer is judged in a fixed
 * order: transport error, HTTP status, JSON shape, then the provider's own code. Neither sender
 * changes its fields after construction.
 */
#include "infra/sms/sms.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/logs/logs.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::infra::sms {

namespace {

namespace logs = core::logs;
namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Status;

constexpr auto kRequestTimeout = std::chrono::seconds(10);
// 1 MiB. A longer answer comes back from the client as ErrBodyTooLarge, which gets its own error
// prefix below.
constexpr std::size_t kMaxAnswer = 1 << 20;

bool blank(std::string_view s) { return platform::trim_space(s).empty(); }

// The template's variables travel as JSON text inside one parameter: code 246810 becomes
// {"code":"246810"}, which is then percent-encoded like any other value.
struct TemplateParam {
  std::string code;
  static constexpr auto json_record() { return json::record("TemplateParam", json::field("code", &TemplateParam::code)); }
};

struct Answer {
  std::string code;
  std::string message;
  static constexpr auto json_record() {
    return json::record("Answer", json::field("Code", &Answer::code), json::field("Message", &Answer::message));
  }
};

class NoopSender final : public SmsSender {
 public:
  bool enabled() const override { return false; }
  // Reports success although nothing was sent, so a caller that needs to know must ask enabled().
  Status send_verification_code(const Context&, std::string_view phone, std::string_view) const override {
    logs::infof("SMS sending is off, test mode: no code sent to phone={}", mask_phone(phone));
    return {};
  }
};

class AliyunSender final : public SmsSender {
 public:
  AliyunSender(config::AliyunConfig cfg, const platform::Clock& clock)
      : cfg_(std::move(cfg)), http_(platform::http::ClientOptions{.timeout = kRequestTimeout}), clock_(clock) {}

  bool enabled() const override { return true; }

  Status send_verification_code(const Context& ctx, std::string_view phone, std::string_view code) const override {
    const std::string masked = mask_phone(phone);
    logs::infof("Aliyun SMS SendSms request: phone={} sign_name={} template_code={} region_id={}", masked,
                cfg_.sign_name, cfg_.template_code, cfg_.region_id);
    auto param = json::encode(TemplateParam{std::string(code)});
    if (!param) return fail(platform::wrap(param.error(), "marshal sms template param"));

    // sign walks this map in its key order, so the container must stay sorted. The nonce and the
    // time are made afresh for each call; the time is cut to whole seconds before formatting.
    std::map<std::string, std::string, std::less<>> params = {
        {"Action", "SendSms"},
        {"Version", "2017-05-25"},
        {"RegionId", cfg_.region_id},
        {"PhoneNumbers", std::string(phone)},
        {"SignName", cfg_.sign_name},
        {"TemplateCode", cfg_.template_code},
        {"TemplateParam", std::move(*param)},
        {"Format", "JSON"},
        {"AccessKeyId", cfg_.access_key_id},
        {"SignatureMethod", "HMAC-SHA1"},
        {"SignatureNonce", platform::crypto::uuid_v4()},
        {"SignatureVersion", "1.0"},
        {"Timestamp", platform::format_rfc3339(std::chrono::floor<std::chrono::seconds>(clock_.now()))},
    };
    // Must run before the loop below, which moves the values out of the map. sign takes the raw
    // values and does its own encoding.
    params["Signature"] = sign(params, cfg_.access_key_secret);
    platform::url::Values query;
    for (auto& [k, v] : params) query[k].push_back(std::move(v));

    platform::http::Request req;
    req.method = "GET";
    req.url = cfg_.endpoint + "?" + platform::url::encode_values(query);
    req.max_body = kMaxAnswer;
    auto resp = http_.send(ctx, req);
    if (!resp) {
      if (resp.error().is(platform::http::ErrBodyTooLarge)) {
        return fail(platform::wrap(resp.error(), "read aliyun sms response"));
      }
      return fail(platform::wrap(resp.error(), "send aliyun sms request"));
    }
    // The body is quoted as received and its code is not examined, so ErrRateLimited can only come
    // from a 2xx answer.
    if (resp->status < 200 || resp->status > 299) {
      return fail(fmt::format("aliyun sms status {}: {}", resp->status, resp->body));
    }
    auto answer = json::decode<Answer>(resp->body);
    if (!answer) return fail(platform::wrap(answer.error(), "parse aliyun sms response"));
    // A 2xx status may still carry a refusal; only the exact code "OK" counts as sent.
    if (answer->code == "OK") {
      logs::infof("Aliyun SMS SendSms completed: phone={} code={} message={}", masked, answer->code, answer->message);
      return {};
    }
    logs::warnf("Aliyun SMS SendSms rejected: phone={} code={} message={}", masked, answer->code, answer->message);
    if (is_rate_limited(answer->code, answer->message)) {
      // The text shows the provider's message, while the attached cause lets callers test with
      // is(ErrRateLimited).
      return fail(platform::Error::with_causes(fmt::format("{}: {}", ErrRateLimited.message(), answer->message),
                                               {ErrRateLimited}));
    }
    return fail(fmt::format("aliyun sms failed: {}", answer->message));
  }

 private:
  const config::AliyunConfig cfg_;
  const platform::http::Client http_;
  const platform::Clock& clock_;
};

}  // namespace

std::shared_ptr<const SmsSender> new_sender(const std::optional<config::AliyunConfig>& section,
                                            const platform::Clock& clock) {
  if (!section || blank(section->access_key_id) || blank(section->access_key_secret) || blank(section->sign_name) ||
      blank(section->template_code)) {
    return std::make_shared<NoopSender>();
  }
  // A copy, because the defaults are filled in here and the sender then owns the result.
  config::AliyunConfig cfg = *section;
  if (blank(cfg.region_id)) cfg.region_id = kDefaultRegion;
  if (blank(cfg.endpoint)) cfg.endpoint = kDefaultEndpoint;
  return std::make_shared<AliyunSender>(std::move(cfg), clock);
}

std::string mask_phone(std::string_view phone) {
  // Three leading and four trailing characters need at least 7; in a shorter number the two parts
  // would overlap.
  if (phone.size() <= 6) return std::string(phone);
  return fmt::format("{}****{}", phone.substr(0, 3), phone.substr(phone.size() - 4));
}

std::string percent_encode(std::string_view s) {
  const std::string q = platform::url::query_escape(s);
  std::string out;
  out.reserve(q.size() + 8);
  for (std::size_t i = 0; i < q.size(); ++i) {
    // A literal plus is already "%2B" after query escaping, so a '+' here can only stand for a
    // space.
    if (q[i] == '+') {
      out += "%20";
    } else if (q[i] == '*') {
      out += "%2A";
    } else if (q.compare(i, 3, "%7E") == 0) {
      out += '~';
      // Together with the loop's own step this passes all three characters of "%7E".
      i += 2;
    } else {
      out += q[i];
    }
  }
  return out;
}

std::string sign(const std::map<std::string, std::string, std::less<>>& params, std::string_view access_key_secret) {
  std::string joined;
  for (const auto& [k, v] : params) {
    if (k == "Signature") continue;
    if (!joined.empty()) joined += '&';
    joined += percent_encode(k);
    joined += '=';
    joined += percent_encode(v);
  }
  // The pairs are encoded a second time as a whole: the value "x y" is "x%20y" in joined and
  // "x%2520y" here. The leading "GET" must match the request method used by the sender.
  const std::string text = "GET&%2F&" + percent_encode(joined);
  return platform::base64::Std.encode(platform::crypto::hmac_sha1(std::string(access_key_secret) + "&", text));
}

bool is_rate_limited(std::string_view code, std::string_view message) {
  // The code must match in full after trimming, whereas the words below may stand anywhere in the
  // message.
  code = platform::trim_space(code);
  if (code == "isv.DAY_LIMIT_CONTROL" || code == "isv.MONTH_LIMIT_CONTROL" || code == "isv.BUSINESS_LIMIT_CONTROL") {
    return true;
  }
  message = platform::trim_space(message);
  if (message.empty()) return false;
  for (std::string_view w : {"流控", "Permits", "频率", "过于频繁"}) {
    if (message.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace malvoss::infra::sms
