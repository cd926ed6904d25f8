// Delivery of login verification codes by SMS: the Alibaba Cloud sender (SendSms, signature
// version 1.0) and the no-op sender of servers without a provider.
//
//   auto sender = infra::sms::new_sender(cfg.aliyun);
//   if (auto st = sender->send_verification_code(ctx, phone, code); !st) ...  // is(ErrRateLimited)?
//
// Log lines carry the masked phone only; the code never reaches a log line or an error text
// (the request URL holds it, and the platform client names URLs without their query).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/server.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::infra::sms {

inline const platform::Error ErrRateLimited = platform::Error::make("aliyun sms rate limited");

inline constexpr std::string_view kDefaultEndpoint = "https://dysmsapi.aliyuncs.com/";
inline constexpr std::string_view kDefaultRegion = "cn-hangzhou";

class SmsSender {
 public:
  virtual ~SmsSender() = default;
  // True when codes really reach the phone.
  virtual bool enabled() const = 0;
  virtual platform::Status send_verification_code(const platform::Context& ctx, std::string_view phone,
                                                  std::string_view code) const = 0;
};

// The no-op sender without the section or when a key id, secret, sign name or template code is
// blank; otherwise the Alibaba Cloud sender (a blank region is "cn-hangzhou", a blank endpoint
// kDefaultEndpoint, 10 s per request). `clock` stamps requests and must outlive the sender.
std::shared_ptr<const SmsSender> new_sender(const std::optional<config::AliyunConfig>& section,
                                            const platform::Clock& clock = platform::system_clock());

// "138****5678" for numbers longer than 6 characters; shorter ones as they are.
std::string mask_phone(std::string_view phone);

// The provider's percent-encoding: query escaping with "%20" for space, "%2A" for "*", "~" kept.
std::string percent_encode(std::string_view s);
// The "Signature" of a request's parameters (every one but "Signature"), keyed by the access key
// secret: HMAC-SHA1 over "GET&%2F&" plus the encoded sorted pairs, standard base64.
std::string sign(const std::map<std::string, std::string, std::less<>>& params, std::string_view access_key_secret);

// A refusal that counts as rate limited: by the provider's code or the words of its message.
bool is_rate_limited(std::string_view code, std::string_view message);

}  // namespace malvoss::infra::sms
