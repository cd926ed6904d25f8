/*
 * Serves the official plugin marketplace over HTTP: the item list, the latest-version lookup, one
 * item and its installation. Three of the four routes take the organisation from the identity in
 * the router store and stop when there is none. A route then checks its query or path value and
 * hands a closure over the service to `call_service`, along with the blocking pool and the error
 * table. The helpers that refuse a request write the answer themselves, so a route has nothing
 * left to do but return.
 */
#include "api/handler/marketplace.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/auth/identity.hpp"
#include "api/handler/call.hpp"
#include "api/response/query.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace plugin = service::plugin;
using C = const platform::Context&;
using platform::trim_space;

namespace {

// An `org_id` of 0 counts as no organisation and gets the same 401 as a missing caller. The caller
// is returned as a copy, independent of the request store.
std::optional<types::Caller> marketplace_caller(httpd::Request& req, httpd::Response& res) {
  auto id = auth::from_router_context(req.store());
  if (!id.caller || id.caller->org_id == 0) {
    response::abort_error(res, 401, response::kCodeUnauthorized, "organization identity is required");
    return std::nullopt;
  }
  return *id.caller;
}

// A null result means the 400 is already answered. The string is shared so that the service
// closure can own it.
std::shared_ptr<const std::string> item_id(httpd::Request& req, httpd::Response& res) {
  auto id = std::make_shared<const std::string>(trim_space(req.path_value("item_id")));
  if (id->empty()) {
    response::abort_error(res, 400, response::kCodeBadRequest, "item_id is required");
    return nullptr;
  }
  return id;
}

}  // namespace

const response::ErrorMap& marketplace_service_errors() {
  // Function-local static: the routes capture this map by reference, so it has to outlive them.
  static const response::ErrorMap map{{
      {response::ErrorMatch::same(plugin::ErrPluginNotFound), 404, response::kCodeNotFound, {}},
  }};
  return map;
}

MarketplaceHandler::MarketplaceHandler(std::shared_ptr<const plugin::OfficialPluginMarketplaceService> svc,
                                       platform::BlockingPool& pool)
    : svc_(std::move(svc)), pool_(&pool) {}

void MarketplaceHandler::register_routes(httpd::Group& g) const {
  // The lambdas copy these two and never capture `this`, so the handler itself may go once the
  // routes are registered; the pool may not.
  auto svc = svc_;
  auto* pool = pool_;
  const auto& errs = marketplace_service_errors();

  g.get("/plugin-marketplace/items", [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto caller = marketplace_caller(req, res);
    if (!caller) co_return;
    auto in = std::make_shared<plugin::ListOfficialPluginMarketplaceItemsRequest>();
    if (!response::bind_query(req, res, *in)) co_return;
    const auto org = caller->org_id;
    // The closure owns `in` and copies `org`, so it reads nothing from the coroutine frame when it
    // runs on the pool.
    auto call = [svc, in, org](C ctx) { return svc->list_official_plugin_marketplace_items(ctx, org, in.get()); };
    co_await call_service(req, res, *pool, errs, std::move(call));
  });

  // The group alone guards this one.
  g.get("/plugin-marketplace/items/latest-version",
        [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          auto in = std::make_shared<plugin::GetOfficialPluginLatestVersionRequest>();
          if (!response::bind_query(req, res, *in)) co_return;
          // Trimming serves the test alone: a blank `kind` or `code` is refused, while the service
          // receives both as they were bound.
          if (trim_space(in->kind).empty() || trim_space(in->code).empty()) {
            response::abort_error(res, 400, response::kCodeBadRequest, "kind and code are required");
            co_return;
          }
          auto call = [svc, in](C ctx) { return svc->get_official_plugin_latest_version(ctx, in.get()); };
          co_await call_service(req, res, *pool, errs, std::move(call));
        });

  g.get("/plugin-marketplace/items/:item_id",
        [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          auto caller = marketplace_caller(req, res);
          if (!caller) co_return;
          auto id = item_id(req, res);
          if (!id) co_return;
          const auto org = caller->org_id;
          auto call = [svc, id, org](C ctx) { return svc->get_official_plugin_marketplace_item(ctx, org, *id); };
          co_await call_service(req, res, *pool, errs, std::move(call));
        });

  g.post("/plugin-marketplace/items/:item_id/install",
         [svc, pool, &errs](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
           auto caller = marketplace_caller(req, res);
           if (!caller) co_return;
           auto id = item_id(req, res);
           if (!id) co_return;
           // The installation also passes `uin`, which the two read routes above that need a
           // caller leave out.
           const auto org = caller->org_id, uin = caller->uin;
           auto call = [svc, id, org, uin](C ctx) { return svc->install_official_plugin(ctx, org, uin, *id); };
           co_await call_service(req, res, *pool, errs, std::move(call));
         });
}

}  // namespace malvoss::api::handler
