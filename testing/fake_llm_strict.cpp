/*
 * Turns the JSON body of a model request into one common conversation and works out whether the
 * provider would answer it with a 400. Control enters at inspect(), which picks a reader for the
 * wire, copies what was read into the caller's Call, then runs that wire's checker over the same
 * Conversation. The readers are lenient, so a missing or mistyped field becomes an empty string or
 * container, and the checkers then judge that emptiness. A Refusal carries both the plain message
 * and the JSON body to send. Nothing is kept between requests; error_body() can also be used by
 * itself to build a wire's error JSON.
 */
#include "testing/fake_llm_strict.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/json/json.hpp"

namespace malvoss::testing::fakellm {

namespace {

namespace bj = boost::json;
using Wire = FakeLlm::Wire;

// A conversation as every wire carries it: turns of parts, each part knowing where it stood.
struct Part {
  enum class Kind { text, image, call, result, thinking };
  Kind kind = Kind::text;
  // The readers build parts with designated initializers, which C++ requires in declaration order,
  // so moving a field here breaks those push_back calls.
  std::string text{}, id{}, name{}, mime{}, data{}, url{};
  bool error = false;
  // Stays true unless a reader clears it; only read_anthropic does, so thoughts from the Gemini
  // wire count as signed.
  bool signed_ = true;    // thinking: carries its signature
  // Decides which fields a checker demands: an address when true, inline data and a mime type when
  // false.
  bool url_form = false;  // image: given by address
  // Left empty where no refusal quotes it, for example on plain text content.
  std::string where{};    // the part's path in the body, as the provider names it
};

// Roles are normalised by the readers so the checkers can compare them directly. "tool" comes only
// from read_chat; on the other two wires results sit as parts inside a turn, normally a user one.
struct Turn {
  std::string role;  // "user", "assistant", "tool"
  std::vector<Part> parts;
  std::string where;
};

// Owns all the parts. The checkers hold pointers into it, so it must stay unmodified while they
// run.
struct Conversation {
  std::string system;
  std::vector<Turn> turns;
};

// An absent key, a null and a value of another type all read as "", so callers can't tell them
// apart.
std::string str(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Falls back to a static empty object rather than a temporary, so the returned reference stays
// valid and lookups can be nested, as in str(obj(p, "image_url"), "url").
const bj::object& obj(const bj::object& o, std::string_view key) {
  static const bj::object empty;
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : empty;
}

// Same fallback as obj(): a missing or mistyped array gives zero loop iterations instead of an
// error.
const bj::array& arr(const bj::object& o, std::string_view key) {
  static const bj::array empty;
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? v->as_array() : empty;
}

// Accepts both content shapes, a bare string or an array of typed parts. Text parts are joined
// with no separator, so "ab" and "c" give "abc"; other part types are skipped, and any other JSON
// value gives "".
std::string texts_of(const bj::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  std::string out;
  if (content.is_array()) {
    for (const auto& el : content.as_array()) {
      if (el.is_object() && str(el.as_object(), "type") == "text") out += str(el.as_object(), "text");
    }
  }
  return out;
}

// A failed encoding becomes an empty string rather than an error.
std::string json_text(const bj::value& v) {
  auto s = platform::json::encode(v);
  return s ? *s : std::string();
}

// Reads the chat completions form, where a tool result is a message of its own and calls sit
// beside the content in "tool_calls".
Conversation read_chat(const bj::object& body) {
  Conversation c;
  const auto& msgs = arr(body, "messages");
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (!msgs[i].is_object()) continue;
    const auto& m = msgs[i].as_object();
    const std::string role = str(m, "role");
    const bj::value* content = m.if_contains("content");
    // System text is gathered from wherever it stands and makes no turn, so such a message between
    // a call and its result doesn't separate them for check_chat.
    if (role == "system" || role == "developer") {
      if (content) c.system += texts_of(*content);
      continue;
    }
    Turn t;
    // Uses the index in the request's array, not in c.turns; with a system message first, the
    // first turn is named "messages.[1]".
    t.where = "messages.[" + std::to_string(i) + "]";
    // A role other than "assistant" or "tool" is taken as a user turn.
    t.role = role == "assistant" ? "assistant" : role == "tool" ? "tool" : "user";
    if (t.role == "tool") {
      // The result is pushed first, and exactly one per tool message even when content is missing.
      // check_chat depends on this when it reads parts.at(0).
      t.parts.push_back({.kind = Part::Kind::result, .text = content ? texts_of(*content) : "", .id = str(m, "tool_call_id")});
    } else if (content && content->is_string()) {
      t.parts.push_back({.kind = Part::Kind::text, .text = std::string(content->as_string())});
    } else if (content && content->is_array()) {
      const auto& list = content->as_array();
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (!list[j].is_object()) continue;
        const auto& p = list[j].as_object();
        const std::string type = str(p, "type");
        if (type == "text") t.parts.push_back({.kind = Part::Kind::text, .text = str(p, "text")});
        if (type == "image_url") {
          // A missing "image_url" object leaves the url empty, which check_chat refuses in the
          // same way as an empty address.
          t.parts.push_back({.kind = Part::Kind::image, .url = str(obj(p, "image_url"), "url"), .url_form = true,
                             .where = "messages[" + std::to_string(i) + "].content[" + std::to_string(j) + "].image_url.url"});
        }
      }
    }
    // Read separately from the content, since an assistant message may carry calls with null
    // content or alongside text.
    for (const auto& tc : arr(m, "tool_calls")) {
      if (!tc.is_object()) continue;
      t.parts.push_back({.kind = Part::Kind::call, .id = str(tc.as_object(), "id"), .name = str(obj(tc.as_object(), "function"), "name")});
    }
    c.turns.push_back(std::move(t));
  }
  return c;
}

// Reads the Anthropic form, where content blocks of one message may mix text, images, calls,
// results and thinking. Block order and indexes are kept so a refusal can name the exact block.
Conversation read_anthropic(const bj::object& body) {
  Conversation c;
  if (const auto* sys = body.if_contains("system")) c.system = texts_of(*sys);
  const auto& msgs = arr(body, "messages");
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (!msgs[i].is_object()) continue;
    const auto& m = msgs[i].as_object();
    Turn t;
    t.where = "messages." + std::to_string(i);
    t.role = str(m, "role") == "assistant" ? "assistant" : "user";
    const bj::value* content = m.if_contains("content");
    if (content && content->is_string()) t.parts.push_back({.kind = Part::Kind::text, .text = std::string(content->as_string())});
    if (content && content->is_array()) {
      const auto& list = content->as_array();
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (!list[j].is_object()) continue;
        const auto& b = list[j].as_object();
        const std::string type = str(b, "type");
        const std::string where = t.where + ".content." + std::to_string(j);
        if (type == "text") {
          t.parts.push_back({.kind = Part::Kind::text, .text = str(b, "text"), .where = where});
        } else if (type == "image") {
          const auto& src = obj(b, "source");
          // A source of any type but "url" is held to the inline rules, so it needs data and a
          // media type.
          const bool url = str(src, "type") == "url";
          t.parts.push_back({.kind = Part::Kind::image, .mime = str(src, "media_type"), .data = str(src, "data"),
                             .url = str(src, "url"), .url_form = url, .where = where});
        } else if (type == "tool_use") {
          t.parts.push_back({.kind = Part::Kind::call, .id = str(b, "id"), .name = str(b, "name"), .where = where});
        } else if (type == "tool_result") {
          const auto* rc = b.if_contains("content");
          const auto* err = b.if_contains("is_error");
          // The error flag is set only by a literal true; an absent or non-boolean "is_error"
          // counts as success.
          t.parts.push_back({.kind = Part::Kind::result, .text = rc ? texts_of(*rc) : "", .id = str(b, "tool_use_id"),
                             .error = err && err->is_bool() && err->as_bool(), .where = where});
        } else if (type == "thinking") {
          t.parts.push_back({.kind = Part::Kind::thinking, .signed_ = !str(b, "signature").empty(), .where = where});
        } else if (type == "redacted_thinking") {
          // A redacted block has no signature; its opaque "data" takes that role, so an empty one
          // marks the part unsigned.
          t.parts.push_back({.kind = Part::Kind::thinking, .signed_ = !str(b, "data").empty(), .where = where});
        }
      }
    }
    c.turns.push_back(std::move(t));
  }
  return c;
}

// Reads the Gemini form. Parts have no type field, so the first recognised key decides the kind,
// with "text" tested first; a part with none of the keys is dropped.
Conversation read_gemini(const bj::object& body) {
  Conversation c;
  for (const auto& p : arr(obj(body, "systemInstruction"), "parts")) {
    if (p.is_object()) c.system += str(p.as_object(), "text");
  }
  const auto& contents = arr(body, "contents");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (!contents[i].is_object()) continue;
    const auto& m = contents[i].as_object();
    Turn t;
    t.where = "contents[" + std::to_string(i) + "]";
    // "model" is mapped to "assistant" so check_gemini can look for the calling turn by the same
    // role name as the other checkers.
    t.role = str(m, "role") == "model" ? "assistant" : "user";
    const auto& parts = arr(m, "parts");
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (!parts[j].is_object()) continue;
      const auto& p = parts[j].as_object();
      const std::string where = "GenerateContentRequest." + t.where + ".parts[" + std::to_string(j) + "]";
      if (p.contains("text")) {
        const auto* th = p.if_contains("thought");
        // Thoughts arrive as ordinary text parts with "thought": true. Splitting them off here
        // keeps them out of the user-text comparison in inspect() and gets them counted as
        // thinking.
        const bool thought = th && th->is_bool() && th->as_bool();
        t.parts.push_back({.kind = thought ? Part::Kind::thinking : Part::Kind::text, .text = str(p, "text"), .where = where});
      } else if (const auto* in = p.if_contains("inlineData"); in && in->is_object()) {
        t.parts.push_back({.kind = Part::Kind::image, .mime = str(in->as_object(), "mimeType"),
                           .data = str(in->as_object(), "data"), .where = where + ".inline_data"});
      } else if (const auto* fd = p.if_contains("fileData"); fd && fd->is_object()) {
        t.parts.push_back({.kind = Part::Kind::image, .mime = str(fd->as_object(), "mimeType"),
                           .url = str(fd->as_object(), "fileUri"), .url_form = true, .where = where + ".file_data"});
      } else if (const auto* fc = p.if_contains("functionCall"); fc && fc->is_object()) {
        t.parts.push_back({.kind = Part::Kind::call, .id = str(fc->as_object(), "id"), .name = str(fc->as_object(), "name"),
                           .where = where});
      } else if (const auto* fr = p.if_contains("functionResponse"); fr && fr->is_object()) {
        const auto& r = fr->as_object();
        const auto* resp = r.if_contains("response");
        // There is no error flag in this form, so a response object holding an "error" key,
        // whatever its value, counts as a failed result.
        const bool failed = resp && resp->is_object() && resp->as_object().contains("error");
        // Keeps both id and name: the id may be absent, and then the name is what ties the result
        // to its call.
        t.parts.push_back({.kind = Part::Kind::result, .text = resp ? json_text(*resp) : "", .id = str(r, "id"),
                           .name = str(r, "name"), .error = failed, .where = where});
      }
    }
    c.turns.push_back(std::move(t));
  }
  return c;
}

// Returns pointers into t.parts in their original order; they are valid only while that turn lives
// unchanged.
std::vector<const Part*> parts_of(const Turn& t, Part::Kind kind) {
  std::vector<const Part*> out;
  for (const auto& p : t.parts)
    if (p.kind == kind) out.push_back(&p);
  return out;
}

// Lists ids for a message: {"a", "b"} gives "a, b".
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// OpenAI's 400: {"error": {message, type, param, code}}.
Refusal chat_refusal(std::string message, std::string param, std::string code = "") {
  bj::object err{{"message", message}, {"type", "invalid_request_error"}, {"param", param}};
  // Without a code the field is written as JSON null, not left out or set to "".
  err["code"] = code.empty() ? bj::value(nullptr) : bj::value(code);
  return {message, json_text(bj::object{{"error", std::move(err)}})};
}

// Makes two passes: the first looks back from each tool message to its call, the second looks
// forward from each assistant turn to its answers. A stray result anywhere is therefore reported
// before an unanswered call, even one that stands earlier.
std::optional<Refusal> check_chat(const Conversation& c) {
  for (std::size_t i = 0; i < c.turns.size(); ++i) {
    const Turn& t = c.turns[i];
    for (const auto* img : parts_of(t, Part::Kind::image)) {
      if (img->url.empty()) {
        return chat_refusal("Invalid '" + img->where + "': empty string. Expected a string with minimum length 1, but got an empty string instead.",
                            img->where, "empty_string");
      }
    }
    if (t.role == "tool") {
      // Several tool messages may answer one assistant turn, so step back over the whole run to
      // find it. With turns assistant, tool, tool and i = 2, p moves from 2 to 1 and the calls
      // come from turn 0.
      std::size_t p = i;
      while (p > 0 && c.turns[p - 1].role == "tool") --p;
      const auto calls = p > 0 ? parts_of(c.turns[p - 1], Part::Kind::call) : std::vector<const Part*>{};
      // p == 0 must be tested first: p is unsigned, so p - 1 would wrap when the conversation
      // opens with a tool message.
      if (p == 0 || c.turns[p - 1].role != "assistant" || calls.empty()) {
        return chat_refusal("Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.",
                            t.where + ".role");
      }
      const std::string& id = t.parts.at(0).id;
      if (std::none_of(calls.begin(), calls.end(), [&](const Part* c) { return c->id == id; })) {
        return chat_refusal("Invalid parameter: 'tool_call_id' of '" + id + "' not found in 'tool_calls' of previous message.",
                            t.where + ".tool_call_id");
      }
    }
  }
  for (std::size_t i = 0; i < c.turns.size(); ++i) {
    const Turn& t = c.turns[i];
    if (t.role == "assistant") {
      std::set<std::string> answered;
      // Only the unbroken run of tool turns right after the assistant counts. If the assistant
      // turn is last, the run is empty and all its calls are reported missing; check_anthropic
      // lets that case pass.
      for (std::size_t n = i + 1; n < c.turns.size() && c.turns[n].role == "tool"; ++n) answered.insert(c.turns[n].parts.at(0).id);
      std::vector<std::string> missing;
      // Calls "a" and "b" answered only by a result for "a" leave "b" in the list.
      for (const auto* call : parts_of(t, Part::Kind::call))
        if (!answered.contains(call->id)) missing.push_back(call->id);
      if (!missing.empty()) {
        return chat_refusal("An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                            "'tool_call_id'. The following tool_call_ids did not have response messages: " + joined(missing),
                            t.where + ".role");
      }
    }
  }
  return std::nullopt;
}

Refusal anthropic_refusal(std::string message) {
  return {message, json_text(bj::object{{"type", "error"},
                                        {"error", bj::object{{"type", "invalid_request_error"}, {"message", message}}},
                                        {"request_id", "req_fake"}})};
}

// Makes a single pass, so the earliest offending turn is reported. Within a turn, block fields
// come first, then results without a call, then calls without a result.
std::optional<Refusal> check_anthropic(const Conversation& c) {
  for (std::size_t i = 0; i < c.turns.size(); ++i) {
    const Turn& t = c.turns[i];
    for (const auto& p : t.parts) {
      if (p.kind == Part::Kind::thinking && !p.signed_) return anthropic_refusal(p.where + ".thinking.signature: Field required");
      if (p.kind == Part::Kind::image) {
        if (p.url_form && p.url.empty()) return anthropic_refusal(p.where + ".image.source.url.url: Field required");
        if (!p.url_form && p.data.empty()) return anthropic_refusal(p.where + ".image.source.base64.data: Field required");
        if (!p.url_form && p.mime.empty()) return anthropic_refusal(p.where + ".image.source.base64.media_type: Field required");
      }
    }
    const auto results = parts_of(t, Part::Kind::result);
    if (!results.empty()) {
      // With no assistant turn directly before, the call list is empty, and any result in this
      // turn is then refused.
      const auto calls = i > 0 && c.turns[i - 1].role == "assistant" ? parts_of(c.turns[i - 1], Part::Kind::call)
                                                                     : std::vector<const Part*>{};
      for (const auto* r : results) {
        if (std::none_of(calls.begin(), calls.end(), [&](const Part* call) { return call->id == r->id; })) {
          return anthropic_refusal(r->where + ": unexpected `tool_use_id` found in `tool_result` blocks: " + r->id +
                                   ". Each `tool_result` block must have a corresponding `tool_use` block in the previous message.");
        }
      }
    }
    // Calls in the last turn aren't checked, since no later turn exists that could have answered
    // them.
    if (t.role == "assistant" && i + 1 < c.turns.size()) {
      // Only the very next turn is searched, so results spread over two following turns leave some
      // calls missing.
      const auto answers = parts_of(c.turns[i + 1], Part::Kind::result);
      std::vector<std::string> missing;
      for (const auto* call : parts_of(t, Part::Kind::call)) {
        if (std::none_of(answers.begin(), answers.end(), [&](const Part* r) { return r->id == call->id; })) missing.push_back(call->id);
      }
      if (!missing.empty()) {
        return anthropic_refusal(t.where + ": `tool_use` ids were found without `tool_result` blocks immediately after: " +
                                 joined(missing) + ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.");
      }
    }
  }
  return std::nullopt;
}

Refusal gemini_refusal(std::string message) {
  return {message, error_body(Wire::gemini, 400, message)};
}

// Works from the results' side: a turn without results is skipped once its images pass, and one
// with results is compared with the turn just before it.
std::optional<Refusal> check_gemini(const Conversation& c) {
  constexpr std::string_view kTurns =
      "Please ensure that function response turn comes immediately after a function call turn. And the number of "
      "function response parts should be equal to number of function call parts of the function call turn.";
  for (std::size_t i = 0; i < c.turns.size(); ++i) {
    const Turn& t = c.turns[i];
    for (const auto* img : parts_of(t, Part::Kind::image)) {
      if (img->url_form && img->url.empty()) return gemini_refusal("* " + img->where + ".file_uri: a file URI is required");
      if (!img->url_form && img->data.empty()) {
        return gemini_refusal("* " + img->where + ".data: required oneof field 'data' must have one initialized field");
      }
      if (!img->url_form && img->mime.empty()) {
        return gemini_refusal("Unable to submit request because it has an empty mimeType parameter. Add a value to the parameter and try again.");
      }
    }
    const auto results = parts_of(t, Part::Kind::result);
    if (results.empty()) continue;
    const auto calls = i > 0 && c.turns[i - 1].role == "assistant" ? parts_of(c.turns[i - 1], Part::Kind::call)
                                                                   : std::vector<const Part*>{};
    // Parallel calls must be answered together: two calls followed by a turn with one response are
    // refused here, before any names are compared.
    if (calls.size() != results.size()) return gemini_refusal(std::string(kTurns));
    // Each response names a function called in that turn (and its call, when both carry ids).
    for (const auto* r : results) {
      const bool named = std::any_of(calls.begin(), calls.end(), [&](const Part* call) {
        // The name must match in any case; ids decide only when both sides have one. A call "ls"
        // without an id accepts a response "ls" with id "x", but ids "x" and "y" don't match.
        return call->name == r->name && (r->id.empty() || call->id.empty() || call->id == r->id);
      });
      if (!named) return gemini_refusal(std::string(kTurns));
    }
  }
  return std::nullopt;
}

}  // namespace

// Maps an HTTP status to the wire's own error vocabulary. 429 is tested ahead of the ranges, 500
// and above is a server fault, and the rest, such as 404, falls to the invalid-request name. On
// the Anthropic wire 429, 503 and 400 give "rate_limit_error", "api_error" and
// "invalid_request_error".
std::string error_body(FakeLlm::Wire wire, int status, std::string_view message) {
  switch (wire) {
    case Wire::anthropic: {
      const char* type = status == 429 ? "rate_limit_error" : status >= 500 ? "api_error" : "invalid_request_error";
      return json_text(bj::object{{"type", "error"}, {"error", bj::object{{"type", type}, {"message", message}}},
                                  {"request_id", "req_fake"}});
    }
    case Wire::gemini: {
      const char* name = status == 429 ? "RESOURCE_EXHAUSTED" : status >= 500 ? "INTERNAL" : "INVALID_ARGUMENT";
      return json_text(bj::object{{"error", bj::object{{"code", status}, {"message", message}, {"status", name}}}});
    }
    // Leaves the switch for the chat form below, so the function still returns a body after the
    // last case.
    case Wire::chat:
      break;
  }
  const char* type = status == 429 ? "rate_limit_exceeded" : status >= 500 ? "server_error" : "invalid_request_error";
  return json_text(bj::object{{"error", bj::object{{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}});
}

// Fills `call` from the body and returns the refusal, if any. The fields are filled before the
// check runs, so they are there for refused requests too. It never looks at the strict option;
// acting on the result is up to the caller.
std::optional<Refusal> inspect(FakeLlm::Wire wire, std::string_view body, FakeLlm::Call& call) {
  auto v = platform::json::parse(body);
  // A body that isn't a JSON object is not refused, and `call` is left as it came.
  if (!v || !v->is_object()) return std::nullopt;
  const Conversation c = wire == Wire::anthropic ? read_anthropic(v->as_object())
                         : wire == Wire::gemini  ? read_gemini(v->as_object())
                                                 : read_chat(v->as_object());
  call.system = c.system;
  for (const auto& t : c.turns) {
    std::string text;
    for (const auto& p : t.parts) {
      if (p.kind == Part::Kind::text) text += p.text;
      if (p.kind == Part::Kind::image) call.images.push_back({p.mime, p.data, p.url});
      // Falls back to the function's name when the result has no id, as can happen on the Gemini
      // wire.
      if (p.kind == Part::Kind::result) call.results.push_back({p.id.empty() ? p.name : p.id, p.text, p.error});
      if (p.kind == Part::Kind::thinking) ++call.thinking;
    }
    // The turn's text parts are joined and must equal the system prompt exactly; a prompt with
    // extra words around it isn't flagged. The empty check matters because a user turn holding
    // only images or results has text "", which would match an absent prompt.
    if (t.role == "user" && !c.system.empty() && text == c.system) call.system_as_user = true;
  }
  return wire == Wire::anthropic ? check_anthropic(c) : wire == Wire::gemini ? check_gemini(c) : check_chat(c);
}

}  // namespace malvoss::testing::fakellm
