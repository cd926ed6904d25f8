// Each reading below mirrors the chat adapter's decoder (a member of another kind counts as
// absent, the last of a repeated key wins) and each write its encoder and the sorted-key,
// HTML-escaping marshal, so the bytes are the same without the tree, the neutral records or
// the second tree.
#include "modelrouter/chat_body.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <cstdint>

#include "llmprotocol/utils.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::modelrouter {
namespace {

namespace json = platform::json;
namespace lp = llmprotocol;
using json::Kind;

// The literal of an empty text, quotes included, so it can stand wherever a text member's raw
// literal is expected.
constexpr std::string_view kEmptyText = "\"\"";

// The kind of a value's exact text; "" (an absent member) reads as null.
Kind kind_of(std::string_view raw) {
  // Looks at the first character alone, so the text must start at the value itself, without
  // leading space. The empty case is replaced first because front() on an empty view is undefined.
  // Whatever no case names, a digit or a minus sign in valid JSON, is a number.
  switch (raw.empty() ? 'n' : raw.front()) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      return Kind::number;
  }
}

// Unlike kind_of, an absent member is no kind here, not even null: is("", Kind::null) is false
// while is("null", Kind::null) is true.
bool is(std::string_view raw, Kind k) { return !raw.empty() && kind_of(raw) == k; }

// A text member's literal, else "" as the decoder reads another kind.
std::string_view text_literal(std::string_view raw) { return is(raw, Kind::string) ? raw : kEmptyText; }

// Decoding never empties a text and always keeps an escape's character: the literal is longer
// than its quotes exactly when the text is not empty.
bool non_empty_text(std::string_view raw) { return is(raw, Kind::string) && raw.size() > 2; }

// The decoded text, escapes resolved, as a copy that does not depend on the local reader. Another
// kind or an absent member gives "", so callers can compare the result without checking the kind
// first.
std::string text_of(std::string_view raw) {
  if (!is(raw, Kind::string)) return {};
  json::Reader r(raw);
  return std::string(r.string());
}

// The members `keys` of an object, each the last of its name; "" where absent or when `obj` is
// not an object.
// The reader is past the object after it, whatever its kind.
template <std::size_t N>
std::array<std::string_view, N> pick(json::Reader& r, const std::array<std::string_view, N>& keys) {
  std::array<std::string_view, N> out{};
  if (r.peek() != Kind::object) {
    // The value still has to be consumed, or a caller looping over an array would meet the same
    // element again.
    r.skip();
    return out;
  }
  r.begin_object();
  std::string_view k;
  while (r.next_key(k)) {
    std::size_t i = 0;
    while (i < N && keys[i] != k) ++i;
    if (i < N) {
      // A repeated key overwrites the earlier value, which makes the last one win: {"id":1,"id":2}
      // gives "2" for id.
      out[i] = r.raw();
    } else {
      r.skip();
    }
  }
  return out;
}

// The same for an object held as raw text. The views returned outlive the local reader and point
// into that text, so it has to stay alive as long as they are used.
template <std::size_t N>
std::array<std::string_view, N> pick(std::string_view obj, const std::array<std::string_view, N>& keys) {
  if (!is(obj, Kind::object)) return {};
  json::Reader r(obj);
  return pick(r, keys);
}

// A number as a tree parse holds it (int64, uint64, else double).
boost::json::value number_value(std::string_view raw) {
  boost::json::value v;
  json::Reader r(raw);
  r.read(v);
  return v;
}

// Integers count too: 1 gives 1.0, and one beyond 2^53 is rounded to the nearest double. Absent
// members and other kinds give nullopt.
std::optional<double> float_of(std::string_view raw) {
  if (!is(raw, Kind::number)) return std::nullopt;
  auto v = number_value(raw);
  if (const auto* d = v.if_double()) return *d;
  if (const auto* i = v.if_int64()) return static_cast<double>(*i);
  if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<std::int64_t> int_of(std::string_view raw) {
  if (!is(raw, Kind::number)) return std::nullopt;
  return lp::number_to_int(number_value(raw));
}

// The key is a copy, taken before the reader moves on, while the value stays a view into the
// object's text.
struct Entry {
  std::string key;
  std::string_view raw;
};

// An object's members sorted by key, one per key, the last kept.
void sorted_members(std::string_view obj, std::vector<Entry>& out) {
  // Appends to `out` and then sorts and thins the whole vector, so the caller passes an empty one.
  // `obj` must be an object.
  json::Reader r(obj);
  r.begin_object();
  std::string_view k;
  while (r.next_key(k)) out.push_back({std::string(k), r.raw()});
  // Has to be stable: equal keys then keep the order of the text, and the last of a run is the one
  // written last. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3, and the loop below keeps a:2 and
  // b:3.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].key == out[i].key) continue;
    // The check avoids moving an entry onto itself, which could leave its key empty.
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
}

// Deeper values take the conversion, whose writer has a depth limit of its own.
constexpr int kDeepest = 200;

// A value as its tree, written with sorted keys, would be. Too deep fails the writer.
void write_sorted(std::string_view raw, json::Writer& w, int depth = 0) {
  // The outermost value has depth 0, so depth 200 is still written and 201 fails. The recursion
  // returns nothing: the failure stays in the writer, and whoever owns it learns of it from
  // finish().
  if (depth > kDeepest) return w.fail(platform::Error::make("nested too deep"));
  switch (kind_of(raw)) {
    case Kind::object: {
      std::vector<Entry> members;
      sorted_members(raw, members);
      w.begin_object();
      for (const auto& m : members) {
        w.key(m.key);
        write_sorted(m.raw, w, depth + 1);
      }
      w.end_object();
      return;
    }
    case Kind::array: {
      json::Reader r(raw);
      r.begin_array();
      w.begin_array();
      while (r.next_element()) write_sorted(r.raw(), w, depth + 1);
      w.end_array();
      return;
    }
    case Kind::string:
      return w.string_literal(raw);
    case Kind::number:
      // Parsed and written again instead of copied, so the number comes out in the writer's
      // spelling, not the client's.
      return w.value(number_value(raw));
    case Kind::boolean:
      return w.boolean(raw.front() == 't');
    case Kind::null:
      return w.null();
  }
}

json::EncodeOptions sorted_options() {
  json::EncodeOptions o;
  o.sort_keys = true;
  return o;
}

// A tool call's arguments: its text parsed as an object and written again, else "{}"; nullopt
// when nested too deep.
std::optional<std::string> canonical_arguments(std::string_view raw) {
  // Arguments are JSON inside a JSON string, so the literal is decoded first and its text parsed
  // as a document of its own: the text {"b":1,"a":2} becomes {"a":2,"b":1}. Arguments sent as a
  // bare object are no string, read as "" and give "{}". `text` must outlive `value`, which is a
  // view into it.
  const std::string text = text_of(raw);
  if (text.empty() || !json::valid(text)) return "{}";
  json::Reader r(text);
  const auto value = r.raw();
  if (!is(value, Kind::object)) return "{}";
  // Arguments that parse but fail the checked skip, as with a number beyond a float64, become
  // "{}". The same failure in a top-level member of the body makes read_chat_body refuse the body.
  json::Reader check(value);
  lp::skip_checked(check);
  if (!check.status()) return "{}";
  std::string out;
  {
    json::Writer w(out, sorted_options());
    write_sorted(value, w);
    if (!w.finish()) return std::nullopt;
  }
  return out;
}

// Texts given as literals, written as their concatenation.
void write_joined(json::Writer& w, const std::vector<std::string_view>& lits) {
  // One literal goes out without being decoded. Several cannot simply be put side by side, as each
  // has its own quotes, so they are decoded, joined without a separator and escaped again: "a" and
  // "b" give "ab".
  if (lits.size() == 1) return w.string_literal(lits.front());
  std::string joined;
  for (auto lit : lits) {
    json::Reader r(lit);
    joined += r.string();
  }
  w.string(joined);
}

// A literal of two characters is just its quotes, so a list of empty texts counts as no text.
bool any_text(const std::vector<std::string_view>& lits) {
  return std::any_of(lits.begin(), lits.end(), [](std::string_view l) { return l.size() > 2; });
}

// A content part as the decoder makes it.
struct Item {
  enum Type { kText, kImage, kRefusal } type;
  std::string_view text;  // literal
  std::string url;        // an image's address as the encoder writes it; "" when it has none
};

// A data URL is put together again from its parsed parts, and one without data becomes "", which
// counts as an image without an address. Any other address passes unchanged.
std::string image_address(std::string url) {
  if (auto d = lp::parse_data_url(url)) return d->data.empty() ? "" : "data:" + d->mime_type + ";base64," + d->data;
  return url;
}

void content_items(std::string_view raw, std::vector<Item>& out) {
  // An empty string makes no item, but a text part in an array makes one even when its text is
  // empty. The difference shows later, since write_turn and mergeable() ask whether there are
  // items at all.
  if (is(raw, Kind::string)) {
    if (raw.size() > 2) out.push_back({Item::kText, raw, {}});
    return;
  }
  if (!is(raw, Kind::array)) return;
  json::Reader r(raw);
  r.begin_array();
  while (r.next_element()) {
    // pick consumes the element whatever its kind. One that is not an object has an empty type,
    // matches no branch and is dropped, as are parts of unknown type.
    const auto [type, text, image_url] = pick<3>(r, {"type", "text", "image_url"});
    const auto t = text_of(type);
    if (t == "text") {
      out.push_back({Item::kText, text_literal(text), {}});
    } else if (t == "refusal") {
      // Keeps no text and is never written, yet it makes the item list non-empty: the message can
      // no longer merge into an earlier turn, and does not count as an empty one.
      out.push_back({Item::kRefusal, {}, {}});
    } else if (t == "image_url") {
      out.push_back({Item::kImage, {}, image_address(text_of(pick<1>(image_url, {"url"})[0]))});
    }
  }
}

enum class Role { system, user, assistant, tool };

// The id and name point into the request body. The arguments are owned because canonical_arguments
// builds a new text.
struct Call {
  std::string_view id, name;  // literals
  std::string arguments;
};

// One decoded message. Its literals are views into the request body, which must outlive it; the
// role stays user unless read_message recognises another one.
struct Msg {
  Role role = Role::user;
  std::vector<Item> items;
  std::vector<Call> calls;
  std::string_view reasoning;     // a non-empty literal, or ""
  std::string_view tool_call_id;  // literal
  bool too_deep = false;          // arguments nested too deep
  // A tool message is one result part whatever it holds.
  bool parts_empty() const { return role != Role::tool && items.empty() && calls.empty() && reasoning.empty(); }
  // Only calls and reasoning, with a call: joins an assistant turn that made calls.
  bool mergeable() const { return role == Role::assistant && items.empty() && !calls.empty(); }
};

// The message object at the reader.
Msg read_message(json::Reader& el) {
  const auto [role, content, tool_calls, reasoning, tool_call_id] =
      pick<5>(el, {"role", "content", "tool_calls", "reasoning_content", "tool_call_id"});
  Msg m;
  // A missing or unknown role leaves the message a user one.
  const auto wire = text_of(role);
  if (wire == "system" || wire == "developer") {
    m.role = Role::system;
  } else if (wire == "assistant") {
    m.role = Role::assistant;
  } else if (wire == "tool") {
    m.role = Role::tool;
  }
  // Calls and reasoning are read for assistants alone, so the same members on another role are
  // ignored.
  if (m.role == Role::assistant) {
    if (is(tool_calls, Kind::array)) {
      json::Reader r(tool_calls);
      r.begin_array();
      while (r.next_element()) {
        // Each element makes a call, even one that is not an object: it gets an empty id, an empty
        // name and "{}" as arguments. The call's own type is not looked at.
        const auto [id, fn] = pick<2>(r, {"id", "function"});
        const auto [name, args] = pick<2>(fn, {"name", "arguments"});
        auto arguments = canonical_arguments(args);
        // Just a mark here; write_messages sees it before it writes anything and refuses the whole
        // list.
        if (!arguments) m.too_deep = true;
        m.calls.push_back({text_literal(id), text_literal(name), arguments.value_or("")});
      }
    }
    if (non_empty_text(reasoning)) m.reasoning = reasoning;
  }
  if (m.role == Role::tool) m.tool_call_id = text_literal(tool_call_id);
  if (!content.empty() && kind_of(content) != Kind::null) content_items(content, m.items);
  return m;
}

// Keys are written in alphabetical order by hand, arguments before name and function before id
// before type. A key added here or in the other writers belongs in its sorted place.
void write_call(json::Writer& w, const Call& c) {
  w.begin_object();
  w.key("function");
  w.begin_object();
  w.key("arguments");
  w.string(c.arguments);
  w.key("name");
  w.string_literal(c.name);
  w.end_object();
  w.key("id");
  w.string_literal(c.id);
  w.key("type");
  w.string("function");
  w.end_object();
}

// One element of a content list: an image with its address, or texts to be joined. The address is
// a view into the Item, so the message must stay alive until the turn is written.
struct ListElement {
  bool image = false;
  std::vector<std::string_view> text;
  std::string_view url;
};

// One outgoing turn: its leader and the call-only assistant messages merged into it.
void write_turn(json::Writer& w, const Msg& lead, const std::vector<const Msg*>& merged) {
  // A tool message becomes the joined text of its items, without images and refusals. With no
  // items, as for content "" or null, the content key is left out; with items but no text among
  // them it is "".
  if (lead.role == Role::tool) {
    w.begin_object();
    std::vector<std::string_view> text;
    for (const auto& it : lead.items)
      if (it.type == Item::kText) text.push_back(it.text);
    if (!lead.items.empty()) {
      w.key("content");
      if (text.empty()) {
        w.string("");
      } else {
        write_joined(w, text);
      }
    }
    w.key("role");
    w.string("tool");
    w.key("tool_call_id");
    w.string_literal(lead.tool_call_id);
    w.end_object();
    return;
  }
  // Texts before the first image gather in `text`. That image moves them into one list element,
  // and each later text gets its own: "a", "b", image, "c" becomes "ab", image, "c". Without an
  // image the list stays empty and the content is a plain string.
  std::vector<std::string_view> text;
  std::vector<ListElement> list;
  bool image = false, has_content = false;
  for (const auto& it : lead.items) {
    if (it.type == Item::kText) {
      if (image) {
        list.push_back({false, std::vector<std::string_view>{it.text}, {}});
      } else {
        text.push_back(it.text);
      }
      has_content = true;
    } else if (it.type == Item::kImage) {
      // Leading texts that are all empty make no element. The clear() afterwards drops them, and
      // also gives the moved-from vector a known state.
      if (!image && any_text(text)) list.push_back({false, std::move(text), {}});
      text.clear();
      list.push_back({true, {}, it.url});
      image = true;
      has_content = true;
    }
  }
  std::vector<const Call*> calls;
  std::vector<std::string_view> reasoning;
  // Collects pointers and views, the leader first and then the merged messages, so calls and
  // reasoning keep the order of the conversation.
  auto take = [&](const Msg& m) {
    for (const auto& c : m.calls) calls.push_back(&c);
    if (!m.reasoning.empty()) reasoning.push_back(m.reasoning);
  };
  take(lead);
  for (const auto* m : merged) take(*m);
  // Drops a turn that had parts but nothing to show, such as one holding just a refusal. A message
  // that was empty from the start is still written: a user message with content "" goes out with
  // "content":"".
  if (!has_content && calls.empty() && reasoning.empty() && !(lead.parts_empty() && merged.empty())) return;

  w.begin_object();
  // Content is a list with an image, a string with some text, "" with neither text nor calls, and
  // has no key when calls stand alone.
  if (image) {
    w.key("content");
    w.begin_array();
    for (const auto& el : list) {
      w.begin_object();
      if (el.image) {
        w.key("image_url");
        w.begin_object();
        w.key("url");
        w.string(el.url);
        w.end_object();
        w.key("type");
        w.string("image_url");
      } else {
        w.key("text");
        write_joined(w, el.text);
        w.key("type");
        w.string("text");
      }
      w.end_object();
    }
    w.end_array();
  } else if (any_text(text)) {
    w.key("content");
    write_joined(w, text);
  } else if (calls.empty()) {
    w.key("content");
    w.string("");
  }
  if (!reasoning.empty()) {
    w.key("reasoning_content");
    write_joined(w, reasoning);
  }
  w.key("role");
  // System and tool leaders never get this far, so whatever is not an assistant is a user.
  w.string(lead.role == Role::assistant ? "assistant" : "user");
  if (!calls.empty()) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto* c : calls) write_call(w, *c);
    w.end_array();
  }
  w.end_object();
}

// The messages; false where the conversion refuses them (an image with nothing to show).
bool write_messages(json::Writer& w, std::string_view raw) {
  // Filled completely before a pointer into it is taken: turns and calls refer to its elements, so
  // it must not grow after the loop. Elements that are not objects are skipped, and a missing or
  // mistyped list gives an empty array.
  std::vector<Msg> msgs;
  if (is(raw, Kind::array)) {
    json::Reader r(raw);
    r.begin_array();
    while (r.next_element()) {
      if (r.peek() == Kind::object) {
        msgs.push_back(read_message(r));
      } else {
        r.skip();
      }
    }
  }
  // Refusals are decided in this pass, before any output. It also gathers the system texts from
  // the whole conversation, which go out joined as one leading message wherever they stood.
  std::vector<std::string_view> system;
  for (const auto& m : msgs) {
    if (m.too_deep) return false;
    for (const auto& it : m.items) {
      // A tool result's own images are not looked at.
      if (it.type == Item::kImage && it.url.empty() && m.role != Role::tool) return false;
      if (m.role == Role::system && it.type == Item::kText) system.push_back(it.text);
    }
  }
  struct Turn {
    const Msg* lead;
    std::vector<const Msg*> merged;
  };
  std::vector<Turn> turns;
  turns.reserve(msgs.size());
  bool last_has_call = false;
  for (const auto& m : msgs) {
    // An assistant message with text and call A, followed by one with just call B, becomes one
    // turn with both calls. A tool message in between starts a turn of its own and so keeps them
    // apart.
    if (m.mergeable() && !turns.empty() && turns.back().lead->role == Role::assistant && last_has_call) {
      turns.back().merged.push_back(&m);
      continue;
    }
    // System messages take a turn too, although the writing loop passes over them, so one between
    // two assistant messages also prevents a merge.
    turns.push_back({&m, {}});
    last_has_call = !m.calls.empty();
  }
  w.begin_array();
  if (any_text(system)) {
    w.begin_object();
    w.key("content");
    write_joined(w, system);
    w.key("role");
    w.string("system");
    w.end_object();
  }
  for (const auto& t : turns) {
    if (t.lead->role != Role::system) write_turn(w, *t.lead, t.merged);
  }
  w.end_array();
  return true;
}

// "none" and "required" stay, every other choice is "auto"; a named function is chosen as one.
void write_tool_choice(json::Writer& w, std::string_view type, std::string_view name) {
  // "specific" is how the caller asks for the function form with `name`; otherwise the name is not
  // used. A choice such as "any" becomes "auto".
  if (type == "none" || type == "required") return w.string(type);
  if (type != "specific") return w.string("auto");
  w.begin_object();
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string_literal(name);
  w.end_object();
  w.key("type");
  w.string("function");
  w.end_object();
}

// The tools the decoder keeps (functions); false when none.
bool has_functions(std::string_view raw) {
  // Applies the same test as write_tools. The two must agree, or the body could carry an empty
  // tools array.
  if (!is(raw, Kind::array)) return false;
  json::Reader r(raw);
  r.begin_array();
  bool any = false;
  while (r.next_element()) {
    const auto [type, fn] = pick<2>(r, {"type", "function"});
    if (text_of(type) == "function" && is(fn, Kind::object)) any = true;
  }
  return any;
}

// Expects an array, which has_functions has checked. Each function gets all three members: a
// missing description or name is written as "", and parameters that are no object as null.
void write_tools(json::Writer& w, std::string_view raw) {
  json::Reader r(raw);
  r.begin_array();
  w.begin_array();
  while (r.next_element()) {
    const auto [type, fn] = pick<2>(r, {"type", "function"});
    if (text_of(type) != "function" || !is(fn, Kind::object)) continue;
    const auto [name, description, parameters] = pick<3>(fn, {"name", "description", "parameters"});
    w.begin_object();
    w.key("function");
    w.begin_object();
    w.key("description");
    w.string_literal(text_literal(description));
    w.key("name");
    w.string_literal(text_literal(name));
    w.key("parameters");
    if (is(parameters, Kind::object)) {
      write_sorted(parameters, w);
    } else {
      w.null();
    }
    w.end_object();
    w.key("type");
    w.string("function");
    w.end_object();
  }
  w.end_array();
}

// Reading one key is enough to tell {} from an object with members.
bool has_members(std::string_view raw) {
  if (!is(raw, Kind::object)) return false;
  json::Reader r(raw);
  r.begin_object();
  std::string_view k;
  return r.next_key(k);
}

// The keys the decoder maps to fields of its own; all others travel as they came.
constexpr std::string_view kMapped[] = {"model",
                                        "stream",
                                        "messages",
                                        "temperature",
                                        "top_p",
                                        "top_k",
                                        "frequency_penalty",
                                        "presence_penalty",
                                        "max_tokens",
                                        "max_completion_tokens",
                                        "stop",
                                        "seed",
                                        "parallel_tool_calls",
                                        "stream_options",
                                        "metadata",
                                        "store",
                                        "user",
                                        "reasoning_effort",
                                        "tools",
                                        "tool_choice",
                                        "response_format"};

// A mapped key is never passed on as it came, even when its value is unusable: "temperature":"hot"
// fails the number test in chat_upstream_body and is left out.
bool mapped(std::string_view k) { return std::find(std::begin(kMapped), std::end(kMapped), k) != std::end(kMapped); }

}  // namespace

// Splits the body into its top-level members without building a tree. The values are views into
// `body`, which must outlive the result. nullopt means the text is not valid JSON, not an object,
// or fails the checked skip.
std::optional<ChatBody> read_chat_body(std::string_view body) {
  if (!json::valid(body)) return std::nullopt;
  json::Reader r(body);
  if (r.peek() != Kind::object) return std::nullopt;
  ChatBody out;
  r.begin_object();
  std::string_view k;
  while (r.next_key(k)) {
    std::string key(k);
    const auto raw = r.raw();
    // A tree parse refuses the whole body for one number beyond a float64.
    json::Reader check(raw);
    lp::skip_checked(check);
    if (!check.status()) return std::nullopt;
    out.members.push_back({std::move(key), raw});
  }
  auto& ms = out.members;
  // Same sorting and thinning as sorted_members. The binary search in chat_upstream_body depends
  // on this order and on the keys being unique.
  std::stable_sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i + 1 < ms.size() && ms[i + 1].key == ms[i].key) continue;
    if (kept != i) ms[kept] = std::move(ms[i]);
    ++kept;
  }
  ms.resize(kept);
  for (const auto& m : ms) {
    if (m.key == "model") out.model = platform::trim_space(text_of(m.raw));
    // Compares raw text, so just the boolean matches; the string "true" still has its quotes and
    // reads as false.
    if (m.key == "stream") out.stream = m.raw == "true";
  }
  return out;
}

// First lists the members to send, then sorts them by key, then writes them in that order. nullopt
// means this path cannot produce the body, because the messages were refused or the writer failed.
std::optional<std::string> chat_upstream_body(const ChatBody& body, std::string_view model) {
  auto member = [&](std::string_view key) -> std::string_view {
    auto it = std::lower_bound(body.members.begin(), body.members.end(), key,
                               [](const ChatBody::Member& m, std::string_view k) { return m.key < k; });
    return it != body.members.end() && it->key == key ? it->raw : std::string_view();
  };

  // What each mapped member becomes, under the key it is written with.
  enum class Out {
    floating,
    integer,
    max_tokens,
    messages,
    object,
    model,
    flag,
    text,
    stop,
    stream,
    tool_choice,
    tools,
    response_format,
    extension
  };
  // `raw` stays empty where the value comes from elsewhere: the model argument, the computed token
  // limit, or a flag that is written as true.
  struct Field {
    std::string_view key;
    Out what;
    std::string_view raw;
  };
  std::vector<Field> fields;
  fields.reserve(body.members.size() + 4);
  for (std::string_view k : {"temperature", "top_p", "frequency_penalty", "presence_penalty"})
    if (auto raw = member(k); is(raw, Kind::number)) fields.push_back({k, Out::floating, raw});
  for (std::string_view k : {"top_k", "seed"})
    if (auto raw = member(k); is(raw, Kind::number)) fields.push_back({k, Out::integer, raw});
  // The larger of the two limits wins and goes out as max_completion_tokens: 100 and 400 give 400.
  // When neither is above zero the key is left out.
  std::int64_t max_tokens = int_of(member("max_tokens")).value_or(0);
  if (auto mct = int_of(member("max_completion_tokens")); mct && *mct > max_tokens) max_tokens = *mct;
  if (max_tokens > 0) fields.push_back({"max_completion_tokens", Out::max_tokens, {}});
  fields.push_back({"messages", Out::messages, member("messages")});
  fields.push_back({"model", Out::model, {}});
  for (std::string_view k : {"stream_options", "metadata"}) {
    auto raw = member(k);
    if (has_members(raw)) fields.push_back({k, Out::object, raw});
  }
  // False is treated like an absent member, so the key is sent only when true.
  if (member("parallel_tool_calls") == "true") fields.push_back({"parallel_tool_calls", Out::flag, {}});
  if (body.stream) fields.push_back({"stream", Out::stream, {}});
  for (std::string_view k : {"user", "reasoning_effort"})
    if (auto raw = member(k); non_empty_text(raw)) fields.push_back({k, Out::text, raw});
  if (auto raw = member("stop"); non_empty_text(raw)) {
    fields.push_back({"stop", Out::stop, raw});
  } else if (is(raw, Kind::array)) {
    json::Reader r(raw);
    r.begin_array();
    // The element is read on the left of the ||, so it is consumed even once `any` is true. With
    // the operands swapped, the short circuit would leave it unread. An array without a string is
    // not sent.
    bool any = false;
    while (r.next_element()) any = kind_of(r.raw()) == Kind::string || any;
    if (any) fields.push_back({"stop", Out::stop, raw});
  }
  if (auto raw = member("tools"); has_functions(raw)) fields.push_back({"tools", Out::tools, raw});
  if (auto raw = member("tool_choice"); is(raw, Kind::string) || is(raw, Kind::object))
    fields.push_back({"tool_choice", Out::tool_choice, raw});
  if (auto raw = member("response_format"); is(raw, Kind::object))
    fields.push_back({"response_format", Out::response_format, raw});
  // Members this code does not know go along whatever their kind, null included, with the keys of
  // nested objects sorted.
  for (const auto& m : body.members)
    if (!mapped(m.key)) fields.push_back({m.key, Out::extension, m.raw});
  // A plain sort will do, as no two fields share a key: members are unique, and mapped keys are
  // kept out of the extensions.
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });

  std::string out;
  out.reserve(256 + [&] {
    std::size_t n = 0;
    for (const auto& m : body.members) n += m.raw.size();
    return n;
  }());
  {
    json::Writer w(out, sorted_options());
    w.begin_object();
    for (const auto& f : fields) {
      w.key(f.key);
      switch (f.what) {
        case Out::floating:
          // Safe to dereference: the field was listed only after its raw text proved to be a
          // number.
          w.number(*float_of(f.raw));
          break;
        case Out::integer:
          w.integer(*int_of(f.raw));
          break;
        case Out::max_tokens:
          w.integer(max_tokens);
          break;
        case Out::messages:
          // Leaves in the middle of the object; the half-written text is dropped with `out`.
          if (!write_messages(w, f.raw)) return std::nullopt;
          break;
        case Out::object:
        case Out::extension:
          write_sorted(f.raw, w);
          break;
        case Out::model:
          w.string(model);
          break;
        case Out::flag:
        case Out::stream:
          w.boolean(true);
          break;
        case Out::text:
          w.string_literal(f.raw);
          break;
        case Out::stop:
          // A single string becomes an array of one. In an array the elements that are not strings
          // are left out.
          w.begin_array();
          if (is(f.raw, Kind::string)) {
            w.string_literal(f.raw);
          } else {
            json::Reader r(f.raw);
            r.begin_array();
            while (r.next_element()) {
              const auto el = r.raw();
              if (is(el, Kind::string)) w.string_literal(el);
            }
          }
          w.end_array();
          break;
        case Out::tool_choice:
          if (is(f.raw, Kind::string)) {
            write_tool_choice(w, text_of(f.raw), kEmptyText);
          } else {
            const auto [type, fn] = pick<2>(f.raw, {"type", "function"});
            const auto t = text_of(type);
            // Only an object of type "function" that carries a function object names one. Any
            // other object is judged by its type alone, so {"type":"required"} is written as
            // "required".
            if (t == "function" && is(fn, Kind::object)) {
              write_tool_choice(w, "specific", text_literal(pick<1>(fn, {"name"})[0]));
            } else {
              write_tool_choice(w, t, kEmptyText);
            }
          }
          break;
        case Out::tools:
          write_tools(w, f.raw);
          break;
        case Out::response_format: {
          // Just the type and, for "json_schema", the schema object are carried over; other
          // members are dropped. A missing type is written as "".
          const auto [type, schema] = pick<2>(f.raw, {"type", "json_schema"});
          w.begin_object();
          if (text_of(type) == "json_schema" && is(schema, Kind::object)) {
            w.key("json_schema");
            write_sorted(schema, w);
          }
          w.key("type");
          w.string_literal(text_literal(type));
          w.end_object();
          break;
        }
      }
    }
    w.end_object();
    // Reports failures kept by the writer on the way, such as nesting beyond kDeepest in a schema
    // or an extension.
    if (!w.finish()) return std::nullopt;
  }
  return out;
}

}  // namespace malvoss::modelrouter
