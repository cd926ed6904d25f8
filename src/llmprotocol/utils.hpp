// Lenient readers of wire JSON and the shared helpers of every adapter.
//
// A member of the wrong JSON kind counts as absent. Integer readers take any number kind: a
// fraction is truncated toward zero and values outside int64 saturate.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llmprotocol/ir.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llmprotocol {

// The object behind `v`, or an empty one.
const boost::json::object& as_object(const boost::json::value* v);
const boost::json::object& as_object(const boost::json::value& v);
// The member `key`, or nullptr.
const boost::json::value* member(const boost::json::object& o, std::string_view key);
// The member when it is an object / list, or nullptr.
const boost::json::object* get_object(const boost::json::object& o, std::string_view key);

std::string get_string(const boost::json::object& o, std::string_view key);
bool get_bool(const boost::json::object& o, std::string_view key);
std::optional<bool> get_opt_bool(const boost::json::object& o, std::string_view key);
std::optional<double> get_float(const boost::json::object& o, std::string_view key);
std::optional<std::int64_t> get_int(const boost::json::object& o, std::string_view key);
std::int64_t get_int_default(const boost::json::object& o, std::string_view key);
// Token counts come from upstream answers: sums and differences saturate instead of overflowing.
std::int64_t add_tokens(std::int64_t a, std::int64_t b);
std::int64_t sub_tokens(std::int64_t a, std::int64_t b);
// An empty list when missing or not a list.
const boost::json::array& get_list(const boost::json::object& o, std::string_view key);
// The text elements of a list, in order; nullopt when the member is not a list.
std::optional<std::vector<std::string>> get_string_list(const boost::json::object& o, std::string_view key);
// Follows `keys` through nested objects to a text; "" when a step is missing or of another kind.
std::string get_string_from_map(const boost::json::object& o, std::initializer_list<std::string_view> keys);

// A number as int64 (truncated toward zero, saturating); nullopt for other kinds.
std::optional<std::int64_t> number_to_int(const boost::json::value& v);

// Past the reader's next value, failing the reader where a tree parse would fail on it (a
// number out of float64's range): for pull reads that must accept exactly what a parse does.
void skip_checked(platform::json::Reader& r);
// The reader's next value into `out` when it is a text; else "" and the value skipped as
// skip_checked does (a tree read's "member of another kind counts as absent").
void read_text_checked(platform::json::Reader& r, std::string& out);
// Hands each member key of the object at hand to `member`, which reads the value or returns
// false to have it skipped. False, the value skipped, when it is not an object.
template <class F>
bool read_object_checked(platform::json::Reader& r, F&& member) {
  if (r.peek() != platform::json::Kind::object) {
    skip_checked(r);
    return false;
  }
  r.begin_object();
  std::string_view key;
  while (r.next_key(key))
    if (!member(key)) skip_checked(r);
  return true;
}

// Compact JSON, keys sorted, <>& escaped: the one form this package writes.
Result<std::string> marshal_json(const boost::json::value& v);
// Exactly one JSON text, surrounding white space allowed.
bool valid_json(std::string_view text);

// A list gives the concatenated "text" of its {"type":"text"} elements; a text itself; any other
// value its JSON text ("" if that fails).
std::string content_to_string(const boost::json::value& v);

// The argument text of a tool call: a valid raw text unchanged, else the parsed object's JSON,
// else the raw text anyway, else "{}".
std::string canonical_tool_arguments(std::string_view raw, const JsonPtr& parsed);

// Parses an arguments text into an object; an empty text or one that is not an object gives {}.
JsonPtr parse_arguments_object(std::string_view text);

// A part of type "text".
IRContentPart text_part(std::string text);

// Current time in Unix seconds, from the clock given to init().
std::int64_t now();

// Process-wide id counters: each call gives the next value, the first being 1.
std::int64_t next_part_id();
std::int64_t next_msg_id();

// One server-sent-event frame of `payload` for a client of `protocol`: a data line alone for
// openai_chat and gemini (the Gemini SDK skips events that do not begin with "data:"), an event
// line naming `event_name` and a data line otherwise.
std::string sse_frame(std::string_view protocol, std::string_view event_name, std::string_view payload);
// The event name of a converted payload: its "type" member when that is a text, else "".
std::string sse_event_name(const boost::json::value& payload);
// The frame of one converted payload of an IR event of type `event_type`: sse_frame with the
// payload's event name, except a Gemini client's error, which goes out as the bare JSON object
// its SDK raises on (an SSE data line would reach the caller as an empty chunk).
std::string entry_frame(std::string_view protocol, std::string_view event_type, const boost::json::value& payload,
                        std::string_view data);

// An image given inline as a "data:<mime>;base64,<data>" URL, split; nullopt for any other URL.
struct DataUrl {
  std::string mime_type;
  std::string data;
};
std::optional<DataUrl> parse_data_url(std::string_view url);
// An image part's address for a wire that takes URLs: its "url", else a data URL of its inline
// data; "" when it has neither.
std::string image_url_of(const IRContentPart& p);
// An image part's inline data and media type: its own, else those of a data URL; nullopt when
// it is given only by an address.
std::optional<DataUrl> image_data_of(const IRContentPart& p);
// A media part's metadata value, "" when absent.
std::string metadata_of(const IRContentPart& p, const std::string& key);

}  // namespace malvoss::llmprotocol
