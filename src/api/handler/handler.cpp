/*
 * Answers the health probe and the client version report. The report route reads the body under
 * the JSON cap, views its fields in place where it can, normalises app and version, and hands them
 * to one ClientUpdateReport shared by all requests. The views point into storage held by the
 * coroutine frame, so that storage has to stay put until the report is evaluated.
 */
#include "api/handler/handler.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "api/middleware/middleware.hpp"
#include "api/response/bind.hpp"
#include "api/response/response.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace {

struct Health {
  std::string status;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("Health", json::field("status", &Health::status));
  }
};

// Field order matters: it matches the indices of `fields` in the route, with app at 0 and version
// at 1.
struct ClientVersionReportRequest {
  std::string app;
  std::string version;
  std::string platform;
  std::string arch;
  std::string channel;
  static constexpr auto json_record() {
    using T = ClientVersionReportRequest;
    namespace json = platform::json;
    return json::record("ClientVersionReportRequest", json::field("app", &T::app),
                        json::field("version", &T::version), json::field("platform", &T::platform),
                        json::field("arch", &T::arch), json::field("channel", &T::channel));
  }
};

// ASCII without upper-case letters: what to_lower gives back unchanged.
bool lower_ascii_already(std::string_view s) {
  for (const char c : s) {
    // The cast is needed where char is signed, as bytes from 0x80 up would be negative there.
    // "Desktop" stops at 'D'; an empty name gives true.
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

httpd::Handler health() {
  return [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
    httpd::render_json(res, 200, Health{"ok"});
    co_return;
  };
}

void register_client_update_routes(httpd::Group& group, std::optional<config::ClientUpdateConfig> cfg) {
  // Built once at registration and kept alive by the handler's captured pointer.
  auto report = std::make_shared<const middleware::ClientUpdateReport>(cfg);
  group.post("/ClientVersionReport", [report](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    // Read in this frame, without one of the binder's; a plain body is viewed, not copied.
    const auto read = co_await req.read_body(response::max_json_body());
    std::array<std::string_view, 5> fields;  // app, version, platform, arch, channel
    std::optional<ClientVersionReportRequest> spare;
    // On false the refusal is already written to `res`.
    if (!response::bind_body_views(res, read, fields, spare)) co_return;
    std::string_view app = platform::trim_space(fields[0]);
    // Declared outside the branch because `app` may view it until evaluate() returns.
    std::string lowered;  // only when lower-casing changes the name
    if (!lower_ascii_already(app)) {
      lowered = platform::to_lower(app);
      app = lowered;
    }
    const std::string_view version = platform::trim_space(fields[1]);
    // Tested after trimming, so a version of blanks is refused like an empty one.
    if (app.empty() || version.empty()) {
      response::error(res, 400, response::kCodeBadRequest, "app and version are required");
      co_return;
    }
    response::success(res, report->evaluate(app, version));
  });
}

}  // namespace malvoss::api::handler
