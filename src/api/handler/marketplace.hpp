// The official marketplace routes on the organisation-required group.
#pragma once

#include <memory>

#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/plugin/contract.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// Only the very ErrPluginNotFound value is 404 / 40401; anything else, a wrapped not-found too,
// is a logged 500.
const response::ErrorMap& marketplace_service_errors();

class MarketplaceHandler {
 public:
  MarketplaceHandler(std::shared_ptr<const service::plugin::OfficialPluginMarketplaceService> svc,
                     platform::BlockingPool& pool);
  // GET "/plugin-marketplace/items", ".../items/latest-version", ".../items/:item_id", POST
  // ".../items/:item_id/install".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::plugin::OfficialPluginMarketplaceService> svc_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
