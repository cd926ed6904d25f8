// The connectivity test of a model provider: one chat-completion request asking for a single
// token, at most 4 KiB of the answer read, bounded in time on top of the caller's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::controlplane::modelconfig {

namespace json = platform::json;

struct ProviderTestResult {
  bool ok = false;
  int status = 0;  // the provider's HTTP status; 0 when no answer came
  std::string message;
  std::string model;
  std::int64_t elapsed_ms = 0;

  static constexpr auto json_record() {
    using T = ProviderTestResult;
    return json::record("providerTestResult", json::field("ok", &T::ok), json::field("status", &T::status),
                        json::field("message", &T::message), json::field("model", &T::model),
                        json::field("elapsed_ms", &T::elapsed_ms));
  }
};

struct ProbeOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // nullptr: a client with the platform's defaults.
  const platform::http::Client* client = nullptr;
};

// Never fails: every failure is a result with ok false and the explanation. The key is sent
// only as the Bearer credential and appears in no message.
ProviderTestResult probe_provider(const platform::Context& ctx, std::string_view base_url, std::string_view api_key,
                                  std::string_view model, const ProbeOptions& opts = {});

// The user-facing explanation of a failed request, classified by the transfer's error code.
std::string explain_probe_error(const platform::Error& err);
// "HTTP <status>：<detail>" from a provider's error answer (detail cut to 300 bytes).
std::string summarize_upstream_error(std::string_view body, int status);

}  // namespace malvoss::controlplane::modelconfig
