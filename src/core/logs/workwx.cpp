/*
 * Posts each record as a text message to a webhook and turns the reply into a status. The request
 * runs on the caller's thread, so a write lasts as long as the exchange, with the configured
 * timeout passed to the HTTP call. There is no queue and no retry: a failure is printed to
 * standard output and returned.
 */
#include "core/logs/workwx.hpp"

#include <unistd.h>

#include "core/logs/http_post.hpp"
#include "platform/json/json.hpp"
#include "platform/http/url.hpp"

namespace malvoss::core::logs {

namespace {

void print_stdout(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

platform::Status send(const std::string& base_url, const std::string& key, platform::Duration timeout,
                      std::string_view text) {
  std::string body = R"({"msgtype":"text","text":{"content":)";
  platform::json::append_quoted(body, text, true);
  body += R"(,"mentioned_list":[],"mentioned_mobile_list":[]}})";
  std::string base = base_url;
  while (base.ends_with('/')) base.pop_back();
  std::string url = base + "/cgi-bin/webhook/send?key=" + platform::url::query_escape(key);
  auto answer = detail::http_post(platform::Context::background(), url, {{"Content-Type", "application/json"}},
                                  std::move(body), timeout);
  if (!answer) return platform::fail(answer.error());
  if (answer->status != 200) return platform::fail(fmt::format("workwx: status {}", answer->status));
  // {"errcode":0,"errmsg":"ok"}
  std::int64_t errcode = 0;
  std::string errmsg;
  // Success is the default: a 200 reply that is not valid JSON, not an object or lacks errcode
  // leaves errcode at 0 and counts as sent.
  if (platform::json::valid(answer->body)) {
    platform::json::Reader r(answer->body);
    if (r.peek() == platform::json::Kind::object) {
      r.begin_object();
      std::string_view k;
      while (r.next_key(k)) {
        if (k == "errcode") r.read_signed(errcode, INT64_MIN, INT64_MAX, [] { return std::string("int64"); });
        else if (k == "errmsg") r.read(errmsg);
        else r.skip();
      }
    }
  }
  // Checked after the whole object is read, so errmsg is available whichever member comes first.
  if (errcode != 0) return platform::fail(fmt::format("workwx: errcode {}: {}", errcode, errmsg));
  return {};
}

}  // namespace

WorkwxSink::WorkwxSink(std::string key, WorkwxSettings settings) : key_(std::move(key)), settings_(std::move(settings)) {}

platform::Status WorkwxSink::write(std::string_view record) {
  auto st = send(settings_.base_url, key_, settings_.timeout, record);
  if (!st) {
    print_stdout("send workwx message failed: " + st.error().message());
    return st;
  }
  return {};
}

}  // namespace malvoss::core::logs
