#include "tools/json.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "platform/json/json.hpp"

namespace malvoss::tools {
namespace {

namespace json = platform::json;

const char* kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    default:
      return "number";
  }
}

// Tool inputs see numbers the way the model's JSON has them: as doubles.
void numbers_to_double(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) numbers_to_double(e);
      break;
    case boost::json::kind::object:
      for (auto& m : v.get_object()) numbers_to_double(m.value());
      break;
    default:
      break;
  }
}

}  // namespace

platform::Result<std::optional<boost::json::object>> decode_input(std::string_view raw) {
  if (raw.empty()) return std::optional<boost::json::object>{};
  auto tree = json::parse(raw);
  if (!tree) return platform::fail(platform::wrap(tree.error(), "decode tool input"));
  if (tree->is_null()) return std::optional<boost::json::object>{};
  if (!tree->is_object()) {
    auto cause = platform::Error::make(
        fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                    kind_name(*tree)));
    return platform::fail(platform::wrap(cause, "decode tool input"));
  }
  numbers_to_double(*tree);
  return std::optional<boost::json::object>(std::move(tree->get_object()));
}

platform::Result<std::string> json_string(const boost::json::value& v) {
  json::EncodeOptions opts;
  opts.sort_keys = true;
  auto out = json::encode(v, opts);
  if (!out) return platform::fail(platform::wrap(out.error(), "marshal tool output"));
  return std::move(*out);
}

}  // namespace malvoss::tools
