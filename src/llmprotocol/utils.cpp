/*
 * Reads loosely shaped wire JSON into plain C++ values and holds the helpers for tool arguments,
 * ids, time, event frames and inline images. The lookups report a problem as an empty value and
 * not as an error, so callers can chain them without checking kinds. Integer reads go through
 * number_to_int, and JSON text is written by marshal_json. The skip and read functions for the
 * pull reader report trouble through that reader's own status. The shared state is two id counters
 * and the clock that now() fetches.
 */
#include "llmprotocol/utils.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "llmprotocol/registry_state.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llmprotocol {

namespace {
// as_object and get_list return references, so their fallbacks must outlive the call. A local
// empty value would leave the caller with a dangling reference.
const boost::json::object kEmptyObject;
const boost::json::array kEmptyArray;

std::atomic<std::int64_t> g_part_ids{0};
std::atomic<std::int64_t> g_msg_ids{0};
}  // namespace

// The result refers either into the caller's document or to the shared empty object, so it must
// not be kept longer than the document lives. A null `v` is accepted.
const boost::json::object& as_object(const boost::json::value* v) {
  if (v) {
    if (const auto* o = v->if_object()) return *o;
  }
  return kEmptyObject;
}

const boost::json::object& as_object(const boost::json::value& v) { return as_object(&v); }

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

const boost::json::object* get_object(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

std::string get_string(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return {};
  if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  return {};
}

bool get_bool(const boost::json::object& o, std::string_view key) { return get_opt_bool(o, key).value_or(false); }

std::optional<bool> get_opt_bool(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (const auto* b = v->if_bool()) return *b;
  return std::nullopt;
}

// The three number kinds are tried in turn, because a JSON 7 is stored as an integer and if_double
// alone would miss it. Integers beyond 2^53 may lose their low digits.
std::optional<double> get_float(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (const auto* d = v->if_double()) return *d;
  if (const auto* i = v->if_int64()) return static_cast<double>(*i);
  if (const auto* u = v->if_uint64()) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<std::int64_t> number_to_int(const boost::json::value& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (const auto* i = v.if_int64()) return *i;
  // 18446744073709551615 does not fit and becomes 9223372036854775807. A plain cast would give -1.
  if (const auto* u = v.if_uint64()) return *u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*u);
  if (const auto* d = v.if_double()) {
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(*d)) return 0;
    const double t = std::trunc(*d);
    // As a double this constant is 2^63, one more than kMax. Comparing with >= therefore catches
    // the first value the cast cannot hold.
    if (t >= 9223372036854775807.0) return kMax;
    if (t <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

// Walks nested arrays and objects itself, because the numbers inside them have to be checked too.
// Each call consumes exactly one value.
void skip_checked(platform::json::Reader& r) {
  using platform::json::Kind;
  switch (r.peek()) {
    case Kind::number: {
      // Short integers always read back; the rest go through the float reader, which refuses
      // what a tree parse refuses.
      const auto lit = r.number();
      // At most 18 characters without a fraction or exponent is below 10^18 in size, well inside
      // int64. A literal such as 1e999 is short too, but its "e" sends it on to the float reader.
      if (lit.size() <= 18 && lit.find_first_of(".eE") == std::string_view::npos) return;
      // `r` has already moved past the literal, so a second reader parses it alone, and its error
      // is then copied into `r` for the caller to see.
      platform::json::Reader one(lit);
      double d = 0;
      one.read(d);
      if (auto st = one.status(); !st) r.fail(st.error());
      return;
    }
    case Kind::array:
      r.begin_array();
      while (r.next_element()) skip_checked(r);
      return;
    case Kind::object: {
      r.begin_object();
      std::string_view key;
      while (r.next_key(key)) skip_checked(r);
      return;
    }
    default:
      r.skip();
  }
}

void read_text_checked(platform::json::Reader& r, std::string& out) {
  // Clearing first means a caller that reuses `out` does not see the previous text when the value
  // is of another kind.
  out.clear();
  if (r.peek() != platform::json::Kind::string) return skip_checked(r);
  out.assign(r.string());
}

std::optional<std::int64_t> get_int(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  return number_to_int(*v);
}

std::int64_t get_int_default(const boost::json::object& o, std::string_view key) {
  return get_int(o, key).value_or(0);
}

std::int64_t add_tokens(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // An addition overflows only when both operands have the same sign, so the sign of `a` tells
  // which limit was crossed.
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

std::int64_t sub_tokens(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // A subtraction overflows only when the signs differ, so `a` again decides. With a = 0 and b the
  // int64 minimum, the true result is 2^63 and the maximum is returned.
  if (__builtin_sub_overflow(a, b, &r)) return a < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

const boost::json::array& get_list(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v) {
    if (const auto* a = v->if_array()) return *a;
  }
  return kEmptyArray;
}

std::optional<std::vector<std::string>> get_string_list(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    // Elements of other kinds are dropped without failing the list: ["a",1,"b",null] gives "a" and
    // "b".
    if (const auto* s = e.if_string()) out.emplace_back(s->data(), s->size());
  }
  return out;
}

std::string get_string_from_map(const boost::json::object& o, std::initializer_list<std::string_view> keys) {
  if (keys.size() == 0) return {};
  const boost::json::object* cur = &o;
  std::size_t i = 0;
  for (auto k : keys) {
    const auto* v = cur->if_contains(k);
    if (!v) return {};
    // Only the last key is read as a text; each earlier one has to lead to an object. With the
    // keys "o", "image_url", "url", the first two descend and the third is returned.
    if (++i == keys.size()) {
      const auto* s = v->if_string();
      return s ? std::string(s->data(), s->size()) : std::string();
    }
    cur = v->if_object();
    if (!cur) return {};
  }
  return {};
}

Result<std::string> marshal_json(const boost::json::value& v) {
  json::EncodeOptions o;
  // Sorting makes equal objects give the same text, whatever order their members arrived in.
  o.sort_keys = true;
  return json::encode(v, o);
}

bool valid_json(std::string_view text) { return json::valid(text); }

// List elements are joined with no separator, and a bare string inside a list is skipped, though a
// string on its own is returned without quotes.
std::string content_to_string(const boost::json::value& v) {
  if (const auto* a = v.if_array()) {
    std::string out;
    for (const auto& e : *a) {
      const auto* o = e.if_object();
      if (!o || get_string(*o, "type") != "text") continue;
      out += get_string(*o, "text");
    }
    return out;
  }
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  auto text = marshal_json(v);
  return text ? std::move(*text) : std::string();
}

std::string canonical_tool_arguments(std::string_view raw, const JsonPtr& parsed) {
  // A valid text goes out byte for byte, with its spacing and key order, even when `parsed` is
  // present. Any valid JSON passes here, not just an object.
  if (!raw.empty() && valid_json(raw)) return std::string(raw);
  if (parsed && !parsed->is_null()) {
    if (auto text = marshal_json(*parsed)) return std::move(*text);
  }
  if (!raw.empty()) return std::string(raw);
  return "{}";
}

// The result is not null on any path, so callers can dereference it.
JsonPtr parse_arguments_object(std::string_view text) {
  if (!text.empty()) {
    if (auto v = json::parse(text); v && v->is_object()) {
      return std::make_shared<const boost::json::value>(std::move(*v));
    }
  }
  return std::make_shared<const boost::json::value>(boost::json::object());
}

IRContentPart text_part(std::string text) {
  IRContentPart p;
  p.type = kPartText;
  p.text = std::move(text);
  return p;
}

std::int64_t now() {
  const platform::Clock& c = detail::clock();
  return std::chrono::duration_cast<std::chrono::seconds>(c.now().time_since_epoch()).count();
}

// fetch_add returns the old value, hence the + 1 that makes the first id 1. Relaxed order is
// enough, because the counter only has to give distinct numbers and guards no other data.
std::int64_t next_part_id() { return g_part_ids.fetch_add(1, std::memory_order_relaxed) + 1; }
std::int64_t next_msg_id() { return g_msg_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

// The payload is written as one data line, so it must contain no raw line break.
std::string sse_frame(std::string_view protocol, std::string_view event_name, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + event_name.size() + 16);
  if (protocol != kOpenAIChat && protocol != kGemini) {
    out.append("event: ").append(event_name).append("\n");
  }
  out.append("data: ").append(payload).append("\n\n");
  return out;
}

std::string sse_event_name(const boost::json::value& payload) {
  return get_string(as_object(payload), "type");
}

// `data` is what gets sent, while `payload` is consulted only for the event name, so both must
// describe the same message.
std::string entry_frame(std::string_view protocol, std::string_view event_type, const boost::json::value& payload,
                        std::string_view data) {
  if (protocol == kGemini && event_type == kEventError) return std::string(data);
  return sse_frame(protocol, sse_event_name(payload), data);
}

std::optional<DataUrl> parse_data_url(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The 5 skips "data:", and the 7 removed below is the length of ";base64". From
  // "data:image/png;charset=x;base64,AAAA" the head is first "image/png;charset=x;base64" and ends
  // as "image/png". The data part is not decoded or checked.
  std::string_view head = url.substr(5, comma - 5);
  if (!head.ends_with(";base64")) return std::nullopt;
  head.remove_suffix(7);
  // Parameters before ";base64" (a charset) are not part of the media type.
  if (auto semi = head.find(';'); semi != std::string_view::npos) head = head.substr(0, semi);
  return DataUrl{std::string(head), std::string(url.substr(comma + 1))};
}

std::string metadata_of(const IRContentPart& p, const std::string& key) {
  auto it = p.metadata.find(key);
  return it == p.metadata.end() ? std::string() : it->second;
}

// An address is preferred to inline data: "url" first, then "file_uri". An empty value counts as
// absent in each step.
std::string image_url_of(const IRContentPart& p) {
  if (auto url = metadata_of(p, "url"); !url.empty()) return url;
  if (auto uri = metadata_of(p, "file_uri"); !uri.empty()) return uri;
  auto data = metadata_of(p, "data");
  if (data.empty()) return {};
  return "data:" + metadata_of(p, "mime_type") + ";base64," + data;
}

std::optional<DataUrl> image_data_of(const IRContentPart& p) {
  // Inline data comes first here, the reverse of image_url_of. "file_uri" is not consulted, so a
  // part that has only that gives nullopt.
  if (auto data = metadata_of(p, "data"); !data.empty()) return DataUrl{metadata_of(p, "mime_type"), std::move(data)};
  return parse_data_url(metadata_of(p, "url"));
}

}  // namespace malvoss::llmprotocol
