/*
 * Hands the storage registry two factories, one making whole drivers and one making only
 * public-URL builders, both of which turn an empty region into the same default.
 */
#include "storage/driver/minio/minio.hpp"

#include <mutex>

#include "storage/driver/s3driver/s3driver.hpp"

namespace malvoss::storage::driver::minio {

PathBuilderPtr new_path_builder(const Config& cfg) {
  auto pb = std::make_shared<S3PathBuilder>();
  pb->base_url = cfg.base_url;
  pb->endpoint = cfg.endpoint;
  pb->region = cfg.region.empty() ? std::string(kDefaultRegion) : cfg.region;
  pb->url_style = std::string(kURLStylePath);
  return pb;
}

Result<StoragePtr> new_driver(const Config& cfg) {
  Config c = cfg;
  // s3driver::new_driver() refuses an empty region, so the default is filled in before the call.
  if (c.region.empty()) c.region = kDefaultRegion;
  return s3driver::new_driver(c, new_path_builder(c));
}

void register_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_storage(kDriverName, new_driver);
    register_path_builder(kDriverName, new_path_builder);
  });
}

}  // namespace malvoss::storage::driver::minio
