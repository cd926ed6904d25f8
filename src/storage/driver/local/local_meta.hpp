// The sidecar record of an object: what was true of its data file when it was written.
#pragma once

#include "platform/json/json_record.hpp"
#include "storage/driver/local/local.hpp"

namespace malvoss::storage::driver::local {

struct Driver::Meta {
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::string content_type;
  TimePoint last_modified{};
  Metadata metadata;
  TimePoint data_mtime{};
  std::int64_t data_size = 0;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = Meta;
    return json::record("metaFile", json::field("key", &T::key), json::field("size", &T::size),
                        json::field("etag", &T::etag),
                        json::field("content_type", &T::content_type),
                        json::field("last_modified", &T::last_modified),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("data_mtime", &T::data_mtime),
                        json::field("data_size", &T::data_size, json::omitempty));
  }
};

}  // namespace malvoss::storage::driver::local
