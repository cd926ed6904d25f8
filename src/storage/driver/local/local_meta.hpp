// The sidecar record of an object: what was true of its data file when it was written.
#pragma once

#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"
#include "storage/driver/local/local.hpp"

namespace malvoss::storage::driver::local {

// A filesystem time with the zone it was read in: written with that zone's offset, as the
// filesystem reported it; read back as the instant (the offset is not kept).
struct ZonedTime {
  TimePoint at{};
  const date::time_zone* zone = nullptr;  // nullptr: UTC
};

}  // namespace malvoss::storage::driver::local

namespace malvoss::platform::json {
template <>
struct Codec<storage::driver::local::ZonedTime> {
  static bool empty(const storage::driver::local::ZonedTime&) { return false; }
  static void write(Writer& w, const storage::driver::local::ZonedTime& v, unsigned) {
    w.string(format_time(v.at, kRFC3339Nano, v.zone));
  }
  static void read(Reader& r, storage::driver::local::ZonedTime& v) { r.read(v.at); }
  static std::string type_name() { return "time.Time"; }
};
}  // namespace malvoss::platform::json

namespace malvoss::storage::driver::local {

struct Driver::Meta {
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::string content_type;
  TimePoint last_modified{};
  Metadata metadata;
  ZonedTime data_mtime;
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
