/*
 * Builds the router of the server API: a fixed middleware chain, three route groups under "/v1",
 * and a Swagger document derived from the route table. The constructor lays down the chain, then
 * the groups; callers add routes through a group and call registered(), which tags the patterns
 * that appeared since its last call. register_swagger() renders the tagged patterns to JSON once
 * and serves that text beside the embedded UI files, so it has to follow the other routes. The tag
 * bookkeeping in Impl has no lock, so registration belongs to one thread.
 */
#include "api/router/engine.hpp"

#include <map>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/handler/handler.hpp"
#include "core/apis/apis.hpp"
#include "core/logs/logs.hpp"
#include "platform/httpd/static_files.hpp"

MALVOSS_EMBEDDED_ASSETS(api_swagger_ui);

namespace malvoss::api::router {

namespace logs = core::logs;
namespace bj = boost::json;

namespace {

constexpr std::string_view kSwaggerIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tovrin API</title>
<link rel="stylesheet" href="swagger-ui.css">
</head>
<body>
<div id="swagger-ui"></div>
<script src="swagger-ui-bundle.js"></script>
<script src="swagger-ui-standalone-preset.js"></script>
<script src="swagger-initializer.js"></script>
</body>
</html>
)";

// The url is relative to the page, so it resolves to "/v1/swagger/doc.json", which
// register_swagger() answers.
constexpr std::string_view kSwaggerInit = R"(window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    layout: "StandaloneLayout"
  });
};
)";

// "/v1/items/{id}" → "/items/{id}"; "{rest...}" → "{rest}".
std::string doc_path(std::string_view path, std::vector<std::string>& params) {
  // Drops "/v1", which the document carries as its basePath; the caller has already checked for
  // "/v1/", so the three characters are there.
  std::string out(path.substr(3));
  std::size_t i = 0;
  while ((i = out.find('{', i)) != std::string::npos) {
    auto end = out.find('}', i);
    if (end == std::string::npos) break;
    std::string name = out.substr(i + 1, end - i - 1);
    if (name.ends_with("...")) {
      name.resize(name.size() - 3);
      out.replace(i + 1, end - i - 1, name);
      // The closing brace moved with the shorter name: "/files/{path...}" has its braces at 7 and
      // 15, and after the cut the second is at 12, so the scan resumes at 13.
      end = i + 1 + name.size();
    }
    if (name != "$") params.push_back(name);
    i = end + 1;
  }
  return out;
}

}  // namespace

struct Engine::Impl {
  explicit Impl(EngineOptions o) : opts(std::move(o)), router(httpd::RouterOptions{.method_not_allowed = false, .clean_path = false}) {}

  EngineOptions opts;
  httpd::Router router;
  std::optional<httpd::Group> v1, org, stat;
  // Patterns already filed under a tag, and the tag of each.
  std::size_t filed = 0;
  std::map<std::string, std::string> tag_of;
  std::vector<std::string> tags;
};

Engine::Engine(EngineOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  auto& o = impl_->opts;
  // The pool is dereferenced while the chain is built below, so a null one has to stop here.
  if (!o.token_parser || !o.pool) throw std::invalid_argument("api engine: token parser and blocking pool are required");
  auto& r = impl_->router;
  r.handle("GET /healthz", handler::health());
  r.use(middleware::cors(o.cors_origins, o.env));
  r.use(middleware::caller_middleware(o.token_parser, *o.pool, o.caller));
  r.use(middleware::response_request_id());
  r.use(middleware::client_update_middleware(o.client_update));
  r.use(middleware::logger(kAccessLogSkip, o.logger));
  // Innermost, so an exception is already a 500 reply when the logger sees it. The client-update
  // gate stands outside the logger, so a client it refuses leaves no access line.
  r.use(core::apis::recovery());
  impl_->v1.emplace(r.group("/v1"));
  impl_->org.emplace(r.group("/v1", {middleware::require_caller_org()}));
  impl_->stat.emplace(r.group("/v1/static"));
  // Starts the count past "/healthz", so the first registered() call does not claim it.
  impl_->filed = r.patterns().size();
}

Engine::~Engine() = default;

httpd::Router& Engine::router() noexcept { return impl_->router; }
httpd::Group& Engine::v1() noexcept { return *impl_->v1; }
httpd::Group& Engine::org() noexcept { return *impl_->org; }
httpd::Group& Engine::static_group() noexcept { return *impl_->stat; }

void Engine::registered(std::string_view tag, std::string_view message) {
  auto patterns = impl_->router.patterns();
  // Relies on patterns() listing routes in registration order. With filed at 1 and four patterns
  // now, indexes 1 to 3 get this tag; a pattern that already has a tag keeps it.
  for (std::size_t i = impl_->filed; i < patterns.size(); ++i) impl_->tag_of.emplace(patterns[i], tag);
  if (patterns.size() > impl_->filed &&
      std::find(impl_->tags.begin(), impl_->tags.end(), tag) == impl_->tags.end()) {
    impl_->tags.emplace_back(tag);
  }
  impl_->filed = patterns.size();
  logs::infof("{}", message);
}

std::string Engine::swagger_document() const {
  const auto& o = impl_->opts;
  bj::object doc;
  doc["swagger"] = "2.0";
  bj::object info;
  info["title"] = "Tovrin API";
  info["description"] = "Tovrin 数字助手平台 API，提供数字助手管理、技能调用、事件处理等功能";
  info["version"] = "1.0";
  doc["info"] = std::move(info);
  doc["host"] = o.swagger_host;
  doc["basePath"] = "/v1";
  doc["schemes"] = bj::array{"http", "https"};
  bj::object paths;
  for (const auto& p : impl_->router.patterns()) {
    const auto space = p.find(' ');
    if (space == std::string::npos) continue;
    const std::string method = p.substr(0, space);
    const std::string_view path = std::string_view(p).substr(space + 1);
    if (!path.starts_with("/v1/") || path.starts_with("/v1/swagger/")) continue;
    if (method == "HEAD" || method == "OPTIONS" || method == "CONNECT" || method == "TRACE") continue;
    std::vector<std::string> params;
    const std::string key = doc_path(path, params);
    bj::object op;
    // A route whose family has not called registered() yet is listed under "Other".
    auto tag = impl_->tag_of.find(p);
    op["tags"] = bj::array{bj::string(tag == impl_->tag_of.end() ? "Other" : tag->second)};
    if (method != "GET") op["consumes"] = bj::array{"application/json"};
    op["produces"] = bj::array{"application/json"};
    bj::array parameters;
    for (const auto& name : params) {
      parameters.push_back(bj::object{{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}});
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    op["responses"] = bj::object{{"200", bj::object{{"description", "OK"}}}};
    std::string lower = method;
    // The cast matters because std::tolower is undefined for a negative char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[key].emplace_object()[lower] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  bj::array tags;
  for (const auto& t : impl_->tags) tags.push_back(bj::object{{"name", t}});
  doc["tags"] = std::move(tags);
  return bj::serialize(doc);
}

void Engine::register_swagger() {
  // A snapshot: routes added after this call are served but not listed. The handler's copies of
  // both pointers keep the text and the files alive.
  auto doc = std::make_shared<const std::string>(swagger_document());
  auto ui = std::make_shared<const platform::EmbeddedFs>(
      malvoss::embedded::api_swagger_ui().sub("dist").value_or(platform::EmbeddedFs()));
  v1().get("/swagger/*any", [doc, ui](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    const std::string_view name = req.path_value("any");
    if (name == "/doc.json") {
      res.set_header("Content-Type", "application/json; charset=utf-8");
      res.write(*doc);
    } else if (name == "/index.html") {
      res.set_header("Content-Type", "text/html; charset=utf-8");
      res.write(kSwaggerIndex);
    } else if (name == "/swagger-initializer.js") {
      res.set_header("Content-Type", "text/javascript; charset=utf-8");
      res.write(kSwaggerInit);
    } else if (name.size() > 1 && ui->file(name.substr(1))) {
      // The path value keeps its leading slash, which file() is asked without. The generated pages
      // are matched earlier, so files of those names in "dist" are not reached.
      httpd::serve_files(*ui, name, req, res);
    } else {
      httpd::not_found(res);
    }
    co_return;
  });
}

httpd::Handler Engine::handler() const { return impl_->router.handler(); }

}  // namespace malvoss::api::router
