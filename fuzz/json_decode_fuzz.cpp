// JSON into trees and into records of every member kind, and the tree written back.
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

using namespace malvoss::platform;

namespace {

// Puts the input through the JSON code three times: as a free-form tree, as one record mixing many
// member types, and as an array of small records. Whatever the first two accept is encoded again,
// but the output is not compared with the input. The record types describe themselves through
// json_record(), which pairs each JSON key with a member pointer.
struct Inner {
  std::string s;
  std::int64_t i = 0;
  static constexpr auto json_record() {
    return json::record("Inner", json::field("s", &Inner::s), json::field("i", &Inner::i, json::omitempty));
  }
};

// Inner is nested here both in a vector and in an optional, so records inside records are covered
// as well as scalars, containers, raw JSON, bytes and times.
struct Everything {
  std::string s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  int small = 0;
  double f = 0;
  bool b = false;
  std::optional<std::string> opt;
  std::vector<std::string> list;
  std::vector<Inner> records;
  std::map<std::string, std::int64_t> counts;
  json::RawJson raw;
  json::Bytes bytes;
  TimePoint at = kZeroTime;
  boost::json::value any;
  std::optional<Inner> inner;
  static constexpr auto json_record() {
    using T = Everything;
    // Only members listed here are tied to a key; a new member needs its own field() entry to be
    // exercised.
    return json::record("Everything", json::field("s", &T::s), json::field("i", &T::i), json::field("u", &T::u),
                        json::field("small", &T::small), json::field("f", &T::f), json::field("b", &T::b),
                        json::field("opt", &T::opt), json::field("list", &T::list),
                        json::field("records", &T::records), json::field("counts", &T::counts),
                        json::field("raw", &T::raw), json::field("bytes", &T::bytes), json::field("at", &T::at),
                        json::field("any", &T::any), json::field("inner", &T::inner, json::omitempty));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = malvoss::fuzz::text(data, size);
  if (auto tree = json::parse(in)) (void)json::encode(*tree);
  if (auto rec = json::decode<Everything>(in)) (void)json::encode(*rec);
  (void)json::decode<std::vector<Inner>>(in);
  return 0;
}
