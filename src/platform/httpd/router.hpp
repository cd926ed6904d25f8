// Request routing with the rules of Go 1.22's ServeMux, plus middleware chains and route groups
// for the API engines.
//
// Patterns: "[METHOD ]/path". A segment is a literal, "{name}" (one segment, unescaped),
// "{name...}" (the rest of the path, last segment only) or "{$}" (the path ends with this
// slash). A pattern ending in "/" matches every path below it. Literal segments compare with the
// request's segments after unescaping, so "%2F" inside a segment never splits it. Without a
// method a pattern serves every method; "GET" also serves "HEAD".
//
// The most specific pattern wins whatever the order of registration; two patterns that match
// some request alike and neither is more specific are refused when registered
// (std::invalid_argument), as is a malformed pattern. A request whose path is not clean ("//",
// "/./", "/../") is redirected with 301 to the cleaned path; "/tree" is redirected to "/tree/"
// when only "/tree/" is registered; no match answers 404 "404 page not found", or 405 with
// "Allow" when the path is served under other methods. RouterOptions turns these off for the
// engines that do not have them.
//
// Groups register under a prefix with their own middleware, in the other common notation too:
// ":name" for one segment and "*name" for the rest, whose value then keeps its leading "/"
// ("/mcp/*path" on "/mcp/a/b" gives "/a/b"). Method "" or "ANY" registers the route for each
// of GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
//
// Middleware run in this order: the router's (use()), the groups' from outer to inner, then the
// handler. A middleware runs the rest of the chain with `co_await next()`; not calling it, or
// res.abort(), ends the chain there. Router middleware added with use() applies to routes
// registered after it and to every request that matches no route (404, 405 and redirects pass
// it too); add it first to wrap everything.
//
// Register everything before serving: the table is read without locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpd/http_server.hpp"

namespace malvoss::platform::httpd {

class Next;
using Middleware = std::function<Awaitable<void>(Request&, Response&, Next&)>;

// The rest of a request's chain.
class Next {
 public:
  Next(const std::vector<Middleware>* chain, const Handler* handler, Request& req, Response& res) noexcept
      : chain_(chain), handler_(handler), req_(&req), res_(&res) {}
  // Runs the next middleware (which may run the ones after it), or the handler; nothing once
  // the response was aborted.
  Awaitable<void> operator()();

 private:
  const std::vector<Middleware>* chain_;
  std::size_t pos_ = 0;
  const Handler* handler_;
  Request* req_;
  Response* res_;
};

struct RouterOptions {
  // 405 with "Allow" when the path is served under other methods; false: 404.
  bool method_not_allowed = true;
  // 301 to the cleaned path for "//", "." and ".." segments; false: matched as they are.
  bool clean_path = true;
  // "GET" routes answer "HEAD" too.
  bool head_from_get = true;
};

class Router;

class Group {
 public:
  // `path` is relative to the group's prefix, in either notation. Throws like Router::handle.
  void handle(std::string_view method, std::string_view path, Handler h);
  void get(std::string_view path, Handler h) { handle("GET", path, std::move(h)); }
  void post(std::string_view path, Handler h) { handle("POST", path, std::move(h)); }
  void put(std::string_view path, Handler h) { handle("PUT", path, std::move(h)); }
  void patch(std::string_view path, Handler h) { handle("PATCH", path, std::move(h)); }
  void del(std::string_view path, Handler h) { handle("DELETE", path, std::move(h)); }
  void any(std::string_view path, Handler h) { handle("ANY", path, std::move(h)); }
  // Middleware for the routes registered on this group after the call.
  void use(Middleware mw);
  Group group(std::string_view prefix, std::vector<Middleware> middleware = {});
  const std::string& prefix() const noexcept { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, std::vector<Middleware> chain)
      : router_(router), prefix_(std::move(prefix)), chain_(std::move(chain)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> chain_;
};

class Router {
 public:
  explicit Router(RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void handle(std::string_view pattern, Handler h);
  void use(Middleware mw);
  Group group(std::string_view prefix, std::vector<Middleware> middleware = {});

  // Routes one request through the chain.
  Awaitable<void> serve(Request& req, Response& res) const;
  // A handler that serves through this router; the router must outlive it.
  Handler handler() const;
  // The patterns registered so far ("POST /v1/items/{id}"), in the order of registration; a
  // group route of method "ANY" appears once per method.
  std::vector<std::string> patterns() const;

 private:
  friend class Group;
  struct Impl;
  void add(std::string_view pattern, Handler h, const std::vector<Middleware>& group_chain);
  std::unique_ptr<Impl> impl_;
};

// `mw` around `h`, for a single route.
Handler with(std::vector<Middleware> middleware, Handler h);

}  // namespace malvoss::platform::httpd
