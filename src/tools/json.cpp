/*
 * Turns the text of a tool call into a Boost.JSON tree, and trees back into JSON or plain text.
 * Decoding settles missing input first, then the top-level type, and only then unifies the
 * numbers, so tools that read the tree meet a single number kind. Error wording and text forms
 * imitate Go's, and changing them changes what callers see.
 */
#include "tools/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::tools {
namespace {

namespace json = platform::json;

// Meant for decode_input's error, where null and objects are already ruled out; the default
// therefore stands for the three number kinds.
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
  // Works in place through all nesting levels. Integers beyond 2^53 can lose their last digits:
  // 9007199254740993 becomes 9007199254740992.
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
    // The doubled braces are fmt's escape and print as a single pair.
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

std::string value_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::double_:
      // Numbers from decode_input arrive here; the two integer cases below serve trees built in
      // other ways.
      return platform::go_v(v.get_double());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.get_array()) {
        if (out.size() > 1) out += ' ';
        out += value_text(e);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      // Sorts pointers to the members instead of copying values; they stay valid because v is not
      // changed meanwhile.
      std::vector<std::pair<std::string_view, const boost::json::value*>> members;
      for (const auto& m : v.get_object()) members.emplace_back(m.key(), &m.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (const auto& [k, val] : members) {
        // "map[" is 4 characters long, so a longer text means a member is already there. Even an
        // empty key adds its colon. {"b":1,"a":true} gives map[a:true b:1].
        if (out.size() > 4) out += ' ';
        out.append(k);
        out += ':';
        out += value_text(*val);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace malvoss::tools
