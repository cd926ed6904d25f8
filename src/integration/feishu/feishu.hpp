// A small client of the Feishu open platform: a cached tenant access token of a self-built app,
// records added to one Bitable table and files uploaded as attachments of that Bitable.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace malvoss::integration::feishu {

using platform::Context;
using platform::Result;

inline constexpr std::string_view kDefaultBaseURL = "https://open.feishu.cn";
// Every answer is read up to this size.
inline constexpr std::size_t kMaxAnswerBytes = 8 << 20;

// A record's columns: name -> the value as JSON text.
using Fields = std::map<std::string, platform::json::RawJson>;

struct ClientOptions {
  std::string base_url{kDefaultBaseURL};  // scheme and host; a trailing "/" is dropped
  platform::Clock* clock = nullptr;       // token expiry and request time limits; null: the system clock
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
};

// Safe for concurrent use; only the token cache is shared, and its lock is never held during a
// request. The app secret goes only into the token request's body.
class Client {
 public:
  // Trims the four values; never fails (missing values are refused by the calls needing them).
  Client(std::string_view app_id, std::string_view app_secret, std::string_view app_token, std::string_view table_id,
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The new record's id.
  Result<std::string> create_feedback_record(const Context& ctx, const Fields& fields);
  // The uploaded file's token; `image` chooses the Bitable's image parent type.
  Result<std::string> upload_attachment(const Context& ctx, std::string_view file_name, std::string_view bytes,
                                        bool image);

 private:
  Result<std::string> tenant_access_token(const Context& ctx);

  struct Http;
  std::string base_url_;
  std::string app_id_;
  std::string app_secret_;
  std::string app_token_;
  std::string table_id_;
  std::unique_ptr<Http> http_;
  platform::Clock* clock_;
  std::mutex mu_;
  std::string access_token_;
  platform::TimePoint token_expiry_{};
};

}  // namespace malvoss::integration::feishu
