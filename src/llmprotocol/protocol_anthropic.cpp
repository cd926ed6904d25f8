// The anthropic_messages adapter: Messages API bodies and stream events.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/protocol_anthropic.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llmprotocol {

namespace {

namespace bj = boost::json;

// Copies nothing, so the source must live until a JSON value has been built from the view;
// building the value copies the characters.
bj::string_view sv(std::string_view s) { return bj::string_view(s.data(), s.size()); }

// A cache marker is carried only when it is an object with members.
JsonPtr cache_control_of(const bj::object& o, const JsonPtr& owner) {
  const auto* cc = member(o, "cache_control");
  if (!cc || !cc->is_object() || cc->get_object().empty()) return nullptr;
  // Shares ownership with the body while pointing at the marker inside it, so cc must lie in
  // owner's tree.
  return JsonPtr(owner, cc);
}

// Accepts a null handle, so optional values can be tested without a check beforehand.
bool has_members(const JsonPtr& p) { return p && p->is_object() && !p->get_object().empty(); }

// Copies the marker into the block and adds no key when there is nothing to send, so callers need
// no test of their own.
void put_cache_control(bj::object& block, const JsonPtr& cc) {
  if (has_members(cc)) block["cache_control"] = *cc;
}

// ---- Requests ----

std::vector<IRContentPart> decode_tool_result_content(const bj::value* v) {
  // A string becomes one text part, and a list keeps its text blocks, possibly none. Any other
  // value, or no content, becomes a single text part made by content_to_string().
  std::vector<IRContentPart> out;
  if (v && v->is_string()) {
    out.push_back(text_part(std::string(v->get_string())));
  } else if (v && v->is_array()) {
    for (const auto& el : v->get_array()) {
      const auto* o = el.if_object();
      if (!o || get_string(*o, "type") != "text") continue;
      out.push_back(text_part(get_string(*o, "text")));
    }
  } else {
    out.push_back(text_part(content_to_string(v ? *v : bj::value(nullptr))));
  }
  return out;
}

// Serves request messages as well as response bodies. A plain string is short for one text block;
// in a list, elements that are not objects and blocks of unknown type are skipped. The JSON kept
// in parts points into owner, so v must be part of that tree.
std::vector<IRContentPart> decode_content(const bj::value& v, const JsonPtr& owner) {
  std::vector<IRContentPart> out;
  if (const auto* s = v.if_string()) {
    out.push_back(text_part(std::string(*s)));
    return out;
  }
  const auto* list = v.if_array();
  if (!list) return out;
  for (const auto& el : *list) {
    const auto* b = el.if_object();
    if (!b) continue;
    const std::string type = get_string(*b, "type");
    IRContentPart p;
    if (type == "text") {
      p.type = kPartText;
      p.text = get_string(*b, "text");
    } else if (type == "thinking" || type == "redacted_thinking") {
      p.type = kPartReasoning;
      p.reasoning = std::make_shared<IRReasoningPart>();
      p.reasoning->signature = get_string(*b, "signature");
      // Remembers the wire type, from which encode_parts() rebuilds the same kind of block.
      p.reasoning->subtype = type;
      if (type == "thinking") {
        p.reasoning->content = get_string(*b, "thinking");
      } else {
        p.reasoning->encrypted_content = get_string(*b, "data");
      }
    } else if (type == "tool_use") {
      p.type = kPartToolCall;
      p.id = get_string(*b, "id");
      p.tool_call = std::make_shared<IRToolCallPart>();
      p.tool_call->id = p.id;
      p.tool_call->name = get_string(*b, "name");
      // Input that is not an object leaves arguments_json null; the next line then derives the
      // text form from that null handle.
      if (const auto* in = member(*b, "input"); in && in->is_object()) p.tool_call->arguments_json = JsonPtr(owner, in);
      // The text form is made from the parsed value so that the two agree; tool_input() reads the
      // text first.
      p.tool_call->arguments_raw = canonical_tool_arguments("", p.tool_call->arguments_json);
      p.tool_call->status = "completed";
    } else if (type == "image") {
      const auto& src = as_object(member(*b, "source"));
      const std::string kind = get_string(src, "type");
      p.type = kPartImage;
      // The metadata key tells the two kinds apart later: "data" for an embedded image, "url" for
      // a linked one.
      if (kind == "base64") {
        p.metadata["mime_type"] = get_string(src, "media_type");
        p.metadata["data"] = get_string(src, "data");
      } else if (kind == "url") {
        p.metadata["url"] = get_string(src, "url");
      } else {
        continue;  // an uploaded file's id means nothing to another provider
      }
    } else if (type == "tool_result") {
      p.type = kPartToolResult;
      p.tool_result = std::make_shared<IRToolResultPart>();
      p.tool_result->tool_call_id = get_string(*b, "tool_use_id");
      p.tool_result->content = decode_tool_result_content(member(*b, "content"));
      // A failed tool run keeps its flag: the text also travels as the error, so an Anthropic
      // encoder writes "is_error" back and the others still send the text.
      if (get_bool(*b, "is_error")) {
        p.tool_result->status = "error";
        for (const auto& c : p.tool_result->content) p.tool_result->error += c.text;
      } else {
        p.tool_result->status = "success";
      }
    } else {
      continue;
    }
    // Reached by each block that is kept, whatever its type, so a cache marker survives on tool
    // calls and results as well as on text.
    p.cache_control = cache_control_of(*b, owner);
    out.push_back(std::move(p));
  }
  return out;
}

// Translates the wire words: "any" becomes "required", and "tool" becomes "specific" with the
// tool's name. Other words, such as "none", pass as received, and a value that is not an object
// counts as no choice.
std::shared_ptr<IRToolChoice> decode_tool_choice(const bj::value& v) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  auto c = std::make_shared<IRToolChoice>();
  const std::string t = get_string(*o, "type");
  if (t == "any") {
    c->type = "required";
  } else if (t == "auto") {
    c->type = "auto";
  } else if (t == "tool") {
    c->type = "specific";
    c->name = get_string(*o, "name");
  } else {
    c->type = t;
  }
  return c;
}

// Builds the neutral request leniently: list elements that are not objects are skipped, not
// reported. Metadata, cache markers and tool schemas point into body and keep it alive.
// output_config is read before thinking because the thinking record takes over its effort.
IRRequest decode_request_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRRequest r;
  r.model = get_string(o, "model");
  r.stream = get_bool(o, "stream");
  r.max_tokens = get_int_default(o, "max_tokens");
  r.cache_control = cache_control_of(o, body);
  if (const auto* md = member(o, "metadata"); md && md->is_object()) r.metadata = JsonPtr(body, md);
  if (const auto* oc = get_object(o, "output_config")) {
    r.reasoning_effort = get_string(*oc, "effort");
    if (!oc->empty()) {
      // The whole object is copied, so members besides effort are kept. It gets a wrapper that
      // does not exist in the body, so it cannot be a pointer into it.
      bj::object ext{{"output_config", *oc}};
      r.extensions["anthropic"] = std::make_shared<const bj::value>(std::move(ext));
    }
  }
  if (const auto* th = get_object(o, "thinking")) {
    r.thinking = std::make_shared<IRThinkingConfig>();
    r.thinking->type = get_string(*th, "type");
    r.thinking->budget_tokens = get_int_default(*th, "budget_tokens");
    if (!r.reasoning_effort.empty()) r.thinking->effort = r.reasoning_effort;
  }
  if (const auto* sys = member(o, "system")) {
    if (const auto* s = sys->if_string()) {
      r.system = strip_leading_anthropic_billing_header(std::string_view(*s));
    } else if (const auto* list = sys->if_array()) {
      for (const auto& el : *list) {
        const auto* b = el.if_object();
        if (!b || get_string(*b, "type") != "text") continue;
        std::string text = strip_leading_anthropic_billing_header(get_string(*b, "text"));
        // Must run before text is moved into the part below. Blocks are joined without a
        // separator, so "A" and "B" give "AB" here, while system_parts keeps their boundaries and
        // markers.
        r.system += text;
        IRSystemPart sp;
        sp.type = "text";
        sp.text = std::move(text);
        sp.cache_control = cache_control_of(*b, body);
        r.system_parts.push_back(std::move(sp));
      }
    }
  }
  for (const auto& el : get_list(o, "messages")) {
    const auto* m = el.if_object();
    if (!m) continue;
    IRMessage msg;
    // Any role but "assistant" counts as the user's; tool results are found by their part type,
    // not by the role.
    msg.role = get_string(*m, "role") == "assistant" ? kRoleAssistant : kRoleUser;
    // A message without content is still added, with no parts, so the turn does not vanish from
    // the history.
    if (const auto* c = member(*m, "content"); c && !c->is_null()) msg.parts = decode_content(*c, body);
    r.messages.push_back(std::move(msg));
  }
  r.temperature = get_float(o, "temperature");
  r.top_p = get_float(o, "top_p");
  r.top_k = get_int(o, "top_k");
  if (auto stop = get_string_list(o, "stop_sequences")) r.stop = std::move(*stop);
  for (const auto& el : get_list(o, "tools")) {
    const auto* t = el.if_object();
    if (!t) continue;
    IRToolDecl d;
    d.type = "function";
    d.name = get_string(*t, "name");
    d.description = get_string(*t, "description");
    if (const auto* s = member(*t, "input_schema"); s && s->is_object()) d.parameters = JsonPtr(body, s);
    d.cache_control = cache_control_of(*t, body);
    r.tools.push_back(std::move(d));
  }
  if (const auto* tc = member(o, "tool_choice")) r.tool_choice = decode_tool_choice(*tc);
  return r;
}

// `request`: the blocks go upstream, where history the provider would refuse is left out.
bj::array encode_parts(const std::vector<IRContentPart>& parts, bool request);

// Picks the arguments in a fixed order: the raw text if it parses, then the parsed value, then
// null. Raw text cut off as {"a": does not parse, so arguments_json is used if present; the parse
// error itself is not reported.
bj::value tool_input(const IRToolCallPart& call) {
  if (!call.arguments_raw.empty()) {
    if (auto v = json::parse(call.arguments_raw)) return std::move(*v);
  }
  if (call.arguments_json) return *call.arguments_json;
  return nullptr;
}

// Turns parts into wire blocks and calls itself for the content of tool results. A part is left
// out when no branch fits its type or when its sub-record is null, so the array can be shorter
// than the list, or empty, and callers must allow for that.
bj::array encode_parts(const std::vector<IRContentPart>& parts, bool request) {
  bj::array out;
  for (const auto& p : parts) {
    bj::object b;
    if (p.type == kPartText) {
      b = {{"type", "text"}, {"text", sv(p.text)}};
    } else if (p.type == kPartImage) {
      // Embedded data wins over an address when a part has both; with neither, the part is
      // skipped.
      if (auto d = image_data_of(p)) {
        b = {{"type", "image"}, {"source", bj::object{{"type", "base64"}, {"media_type", d->mime_type}, {"data", d->data}}}};
      } else if (auto url = metadata_of(p, "url"); !url.empty()) {
        b = {{"type", "image"}, {"source", bj::object{{"type", "url"}, {"url", url}}}};
      } else {
        continue;
      }
    } else if (p.type == kPartReasoning && p.reasoning) {
      const auto& r = *p.reasoning;
      // An unmarked record counts as thinking. The test below judges a redacted block by its
      // encrypted data and a thinking block by its signature; when a response is encoded neither
      // is required, as the block goes to a client.
      const std::string type = r.subtype.empty() ? "thinking" : r.subtype;
      // Thinking goes back only as the provider signed it: reasoning from another model (or
      // whose signature was lost) would be refused.
      if (request && (type == "redacted_thinking" ? r.encrypted_content.empty() : r.signature.empty())) continue;
      b["type"] = type;
      if (type == "redacted_thinking") {
        b["data"] = sv(r.encrypted_content);
      } else {
        b["thinking"] = sv(r.content);
      }
      if (!r.signature.empty()) b["signature"] = sv(r.signature);
    } else if (p.type == kPartToolCall && p.tool_call) {
      b = {{"type", "tool_use"}, {"id", sv(p.tool_call->id)}, {"name", sv(p.tool_call->name)}};
      b["input"] = tool_input(*p.tool_call);
    } else if (p.type == kPartToolResult && p.tool_result) {
      const auto& res = *p.tool_result;
      b = {{"type", "tool_result"}, {"tool_use_id", sv(res.tool_call_id)}};
      if (!res.content.empty()) {
        // Passes the same flag on, so nested blocks follow the same rule for reasoning. If nothing
        // remains, the content key is not written.
        auto nested = encode_parts(res.content, request);
        if (!nested.empty()) b["content"] = std::move(nested);
      }
      // Must follow the content step, because the error text replaces the blocks. A failed result
      // read with the texts "a" and "b" has the error "ab" and goes out as the plain string "ab"
      // with is_error set.
      if (!res.error.empty()) {
        b["is_error"] = true;
        b["content"] = sv(res.error);
      }
    } else {
      continue;
    }
    put_cache_control(b, p.cache_control);
    out.push_back(std::move(b));
  }
  return out;
}

// The type goes out as spelled in t; the lower-case copy serves only the comparison, so "Enabled"
// also gets its budget.
bj::object encode_thinking(const IRThinkingConfig& t, std::int64_t limit) {
  bj::object o;
  if (!t.type.empty()) o["type"] = sv(t.type);
  std::string lower = t.type;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "enabled" && t.budget_tokens > 0) {
    std::int64_t b = t.budget_tokens;
    // The budget has to stay below the output limit: 8000 with a limit of 4096 becomes 4095. The
    // test for a limit above 1 keeps the lowered budget at 1 or more.
    if (limit > 1 && b >= limit) b = limit - 1;
    o["budget_tokens"] = b;
  }
  return o;
}

bj::value encode_request_body(const IRRequest& r) {
  // The Messages API requires max_tokens, so a request without one gets 4096. The same number caps
  // the thinking budget below.
  const std::int64_t limit = r.max_tokens != 0 ? r.max_tokens : 4096;
  bj::object b;
  b["model"] = sv(r.model);
  b["max_tokens"] = limit;
  bj::array msgs;
  const bool has_system = !r.system.empty() || !r.system_parts.empty();
  // Empty at first, so the first message sent opens a turn. It equals a later role only after a
  // turn was added, which is why msgs.back() exists where it is used. Both possible values view
  // string literals and outlive the message.
  std::string_view last_role;
  for (const auto& m : r.messages) {
    // The system prompt travels once, as "system".
    if (m.role == kRoleSystem && has_system) continue;
    // A system message gets here only when the request has no other system prompt, and then
    // travels as user text. Roles not named here count as the assistant's.
    const std::string_view role =
        (m.role == kRoleUser || m.role == kRoleTool || m.role == kRoleSystem) ? "user" : "assistant";
    auto content = encode_parts(m.parts, true);
    // One turn per role: tool results that arrive one message each answer their calls together.
    if (role == last_role) {
      // A message that produced no blocks adds nothing to the open turn; a list that would be left
      // empty is not written either.
      if (content.empty()) continue;
      auto& prev = msgs.back().get_object();
      // Two tool messages with one result each become one user turn with two tool_result blocks.
      // The turn may have been opened by a message without blocks and so lack the key; this
      // content then becomes its first.
      if (auto* list = prev.if_contains("content"); list && list->is_array()) {
        for (auto& c : content) list->get_array().push_back(std::move(c));
      } else {
        prev["content"] = std::move(content);
      }
      continue;
    }
    bj::object o{{"role", role}};
    if (!content.empty()) o["content"] = std::move(content);
    msgs.push_back(std::move(o));
    last_role = role;
  }
  b["messages"] = std::move(msgs);
  // The parts are preferred to the joined string because they carry cache markers. Sending both
  // would repeat the prompt.
  if (!r.system_parts.empty()) {
    bj::array sys;
    for (const auto& p : r.system_parts) {
      // An empty type counts as text; other kinds are skipped.
      if (!p.type.empty() && p.type != "text") continue;
      bj::object blk{{"type", "text"}, {"text", strip_leading_anthropic_billing_header(p.text)}};
      put_cache_control(blk, p.cache_control);
      sys.push_back(std::move(blk));
    }
    b["system"] = std::move(sys);
  } else if (!r.system.empty()) {
    b["system"] = strip_leading_anthropic_billing_header(r.system);
  }
  if (has_members(r.cache_control)) b["cache_control"] = *r.cache_control;
  if (has_members(r.metadata)) b["metadata"] = *r.metadata;
  if (r.thinking) b["thinking"] = encode_thinking(*r.thinking, limit);
  std::string effort = normalize_anthropic_effort(r.reasoning_effort);
  // The request's own effort comes first. The thinking record's is tried when that one is empty or
  // not a known word, and if neither is usable no output_config is sent.
  if (effort.empty() && r.thinking) effort = normalize_anthropic_effort(r.thinking->effort);
  if (!effort.empty()) b["output_config"] = bj::object{{"effort", effort}};
  // Tests whether a value was given, not whether it is nonzero, so a temperature of 0 is sent.
  if (r.temperature) b["temperature"] = *r.temperature;
  if (r.top_p) b["top_p"] = *r.top_p;
  if (r.top_k) b["top_k"] = *r.top_k;
  if (!r.stop.empty()) {
    bj::array stop;
    for (const auto& s : r.stop) stop.push_back(sv(s));
    b["stop_sequences"] = std::move(stop);
  }
  if (r.stream) b["stream"] = true;
  if (!r.tools.empty()) {
    bj::array tools;
    for (const auto& t : r.tools) {
      bj::object o{{"name", sv(t.name)}, {"description", sv(t.description)}};
      o["input_schema"] = t.parameters ? *t.parameters : bj::value(nullptr);
      put_cache_control(o, t.cache_control);
      tools.push_back(std::move(o));
    }
    b["tools"] = std::move(tools);
  }
  if (r.tool_choice) {
    const auto& t = r.tool_choice->type;
    // The wire has one word for both: any tool, but at least one call. Words not listed here fall
    // back to "auto".
    if (t == "any" || t == "required") {
      b["tool_choice"] = bj::object{{"type", "any"}};
    } else if (t == "none") {
      b["tool_choice"] = bj::object{{"type", "none"}};
    } else if (t == "specific") {
      b["tool_choice"] = bj::object{{"type", "tool"}, {"name", sv(r.tool_choice->name)}};
    } else {
      b["tool_choice"] = bj::object{{"type", "auto"}};
    }
  }
  return b;
}

// ---- Responses ----

// Wire stop reason to the neutral one; "refusal" is the provider's filter.
std::string map_stop_reason(std::string_view s) {
  // These three are spelled the same on both sides. "end_turn", an empty string and unknown words
  // all end up as end_turn below.
  if (s == "tool_use" || s == "max_tokens" || s == "stop_sequence") return std::string(s);
  if (s == "refusal") return std::string(kStopContentFilter);
  return std::string(kStopEndTurn);
}

// The filter word must be handled first, because map_stop_reason() does not know it and would
// return end_turn. The other words go through the same mapping as on the way in.
std::string stop_reason_to_wire(std::string_view s) {
  if (s == kStopContentFilter) return "refusal";
  return map_stop_reason(s);
}

// The wire counts input without the prompt-cache reads and writes; the neutral input holds them.
std::shared_ptr<IRUsage> decode_usage(const bj::object& u) {
  auto out = std::make_shared<IRUsage>();
  out->cache_read_input_tokens = get_int_default(u, "cache_read_input_tokens");
  out->cache_creation_input_tokens = get_int_default(u, "cache_creation_input_tokens");
  // With 10 input tokens on the wire, 100 read from the cache and 20 written to it, the neutral
  // input is 130. The total below adds only the output, as the cache counts are already in.
  out->input_tokens =
      add_tokens(add_tokens(get_int_default(u, "input_tokens"), out->cache_read_input_tokens), out->cache_creation_input_tokens);
  out->output_tokens = get_int_default(u, "output_tokens");
  out->total_tokens = add_tokens(out->input_tokens, out->output_tokens);
  return out;
}

// Undoes the sum in decode_usage(): 130 less 100 and 20 gives 10 again. Usage whose cache counts
// exceed its input would go negative, so it stops at 0. A null record gives zeros, which the
// stream events rely on.
bj::object usage_object(const IRUsage* u) {
  std::int64_t input = 0;
  if (u) input = std::max<std::int64_t>(0, sub_tokens(sub_tokens(u->input_tokens, u->cache_read_input_tokens), u->cache_creation_input_tokens));
  bj::object o{{"input_tokens", input}, {"output_tokens", u ? u->output_tokens : 0}};
  if (u && u->cache_read_input_tokens > 0) o["cache_read_input_tokens"] = u->cache_read_input_tokens;
  if (u && u->cache_creation_input_tokens > 0) o["cache_creation_input_tokens"] = u->cache_creation_input_tokens;
  return o;
}

IRResponse decode_response_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRResponse r;
  r.id = get_string(o, "id");
  r.model = get_string(o, "model");
  if (const auto* c = member(o, "content"); c && c->is_array()) r.content = decode_content(*c, body);
  // The check keeps a null or absent reason empty; map_stop_reason() would turn an empty string
  // into end_turn.
  if (const auto* s = member(o, "stop_reason"); s && s->is_string()) r.stop_reason = map_stop_reason(std::string_view(s->get_string()));
  if (const auto* u = get_object(o, "usage")) r.usage = decode_usage(*u);
  return r;
}

bj::value encode_response_body(const IRResponse& r) {
  bj::array content = encode_parts(r.content, false);
  std::string stop = stop_reason_to_wire(r.stop_reason);
  // Clients run tools on the reason "tool_use", so a plain end of turn is changed when the content
  // holds a call. Other reasons stay: a reply cut off by max_tokens still says so.
  if (stop == kStopEndTurn) {
    for (const auto& b : content) {
      if (get_string(b.get_object(), "type") == "tool_use") stop = kStopToolUse;
    }
  }
  bj::object o{{"id", sv(r.id)}, {"type", "message"}, {"role", "assistant"}, {"model", sv(r.model)}};
  o["content"] = std::move(content);
  o["stop_reason"] = stop;
  o["stop_sequence"] = nullptr;
  if (r.usage) o["usage"] = usage_object(r.usage.get());
  return o;
}

// ---- Streams ----

class AnthropicStreamState final : public StreamState {
 public:
  std::string_view type_name() const override { return "*llmprotocol.anthropicStreamState"; }

  // Decoding keys these sets by wire index, encoding by IR index. While encoding, text_started
  // also holds thinking blocks, as it then means that a block is open for delta text.
  std::set<std::int64_t> text_started, text_stopped, tool_started, tool_stopped;
  std::map<std::int64_t, std::string> tool_block_ids, tool_block_names;
  // Carried from message_start to message_delta, whose usage may leave the input counts out.
  std::int64_t accumulated_input_tokens = 0;  // neutral: cache reads and writes included
  std::int64_t cache_read = 0, cache_creation = 0;

  // Encoding: blocks that started as thinking, and IR index -> block position. Clients append
  // blocks by position, so blocks are numbered 0, 1, 2... in the order they start.
  std::set<std::int64_t> thinking_started;
  std::map<std::int64_t, std::int64_t> block_numbers;
  std::int64_t next_block = 0;

  // Gives an IR index its block position, handing out the next free one on first use. IR indexes
  // 0, 2 and 5 get 0, 1 and 2, and asking for 2 again returns 1.
  std::int64_t block(std::int64_t ir_index) {
    auto [it, inserted] = block_numbers.try_emplace(ir_index, next_block);
    if (inserted) ++next_block;
    return it->second;
  }
};

// Turns one wire event into at most one neutral event and records in st what later events need.
// Event types without a branch, such as "ping", give an empty list and not an error.
std::vector<IRStreamEvent> decode_event(const bj::object& o, AnthropicStreamState& st) {
  std::vector<IRStreamEvent> out;
  const std::string t = get_string(o, "type");
  const std::int64_t i = get_int_default(o, "index");
  IRStreamEvent ev;
  if (t == "message_start") {
    const auto& m = as_object(member(o, "message"));
    ev.type = kEventMessageStart;
    ev.response_id = get_string(m, "id");
    ev.response_model = get_string(m, "model");
    if (const auto* u = get_object(m, "usage")) {
      ev.usage = decode_usage(*u);
      // Remembered because the closing message_delta reports usage again, perhaps without these
      // counts.
      st.accumulated_input_tokens = ev.usage->input_tokens;
      st.cache_read = ev.usage->cache_read_input_tokens;
      st.cache_creation = ev.usage->cache_creation_input_tokens;
    }
  } else if (t == "content_block_start") {
    const auto& b = as_object(member(o, "content_block"));
    const std::string bt = get_string(b, "type");
    ev.type = kEventPartStart;
    ev.index = i;
    ev.part = std::make_shared<IRContentPart>();
    if (bt == "thinking" || bt == "redacted_thinking") {
      ev.part->type = kPartReasoning;
      ev.part->reasoning = std::make_shared<IRReasoningPart>();
      ev.part->reasoning->signature = get_string(b, "signature");
      ev.part->reasoning->subtype = bt;
      if (bt == "thinking") {
        ev.part->reasoning->content = get_string(b, "thinking");
      } else {
        ev.part->reasoning->encrypted_content = get_string(b, "data");
      }
    } else if (bt == "tool_use") {
      st.tool_started.insert(i);
      st.tool_block_ids[i] = get_string(b, "id");
      st.tool_block_names[i] = get_string(b, "name");
      ev.part->type = kPartToolCall;
      ev.part->tool_call = std::make_shared<IRToolCallPart>();
      ev.part->tool_call->id = get_string(b, "id");
      ev.part->tool_call->name = get_string(b, "name");
    } else {
      // A block kind without a branch of its own opens as a text part.
      st.text_started.insert(i);
      ev.part->type = kPartText;
    }
  } else if (t == "content_block_delta") {
    const auto& d = as_object(member(o, "delta"));
    const std::string dt = get_string(d, "type");
    ev.type = kEventPartDelta;
    ev.index = i;
    if (dt == "text_delta") {
      // Text that arrives after its block was closed is dropped, so no delta follows the part's
      // stop event.
      if (st.text_stopped.contains(i)) return out;
      ev.delta_text = get_string(d, "text");
    } else if (dt == "thinking_delta") {
      ev.delta_text = get_string(d, "thinking");
      ev.delta_type = kDeltaReasoning;
    } else if (dt == "input_json_delta") {
      if (st.tool_stopped.contains(i)) return out;
      ev.delta_json = get_string(d, "partial_json");
    } else {
      return out;
    }
  } else if (t == "content_block_stop") {
    // An index is marked stopped only in the set it was started in; the delta branches above check
    // these marks.
    if (st.text_started.contains(i)) st.text_stopped.insert(i);
    if (st.tool_started.contains(i)) st.tool_stopped.insert(i);
    ev.type = kEventPartStop;
    ev.index = i;
  } else if (t == "message_delta") {
    ev.type = kEventMessageDelta;
    ev.stop_reason = map_stop_reason(get_string(as_object(member(o, "delta")), "stop_reason"));
    if (const auto* u = get_object(o, "usage")) {
      // The closing counts are whole-message totals; those it leaves out keep the start's.
      if (auto n = get_int(*u, "cache_read_input_tokens")) st.cache_read = *n;
      if (auto n = get_int(*u, "cache_creation_input_tokens")) st.cache_creation = *n;
      // Runs after the cache counts are updated, as the sum needs the new ones: an input of 15
      // with 100 read and 20 written gives 135. A zero or absent input keeps the total from
      // message_start and does not wipe it out.
      if (auto in = get_int(*u, "input_tokens"); in && *in > 0) st.accumulated_input_tokens = *in + st.cache_read + st.cache_creation;
      ev.usage = std::make_shared<IRUsage>();
      ev.usage->input_tokens = st.accumulated_input_tokens;
      ev.usage->cache_read_input_tokens = st.cache_read;
      ev.usage->cache_creation_input_tokens = st.cache_creation;
      ev.usage->output_tokens = get_int_default(*u, "output_tokens");
      ev.usage->total_tokens = add_tokens(ev.usage->input_tokens, ev.usage->output_tokens);
    }
  } else if (t == "message_stop") {
    ev.type = kEventDone;
  } else if (t == "error") {
    const auto& e = as_object(member(o, "error"));
    ev.type = kEventError;
    ev.error_type = get_string(e, "type");
    // The type is put in front of the message as well as kept on its own, so the text alone still
    // tells the kind of error.
    ev.error_message = get_string(e, "type") + ": " + get_string(e, "message");
  } else {
    return out;
  }
  out.push_back(std::move(ev));
  return out;
}

bj::object block_start(std::int64_t n, bj::object block) {
  return bj::object{{"type", "content_block_start"}, {"index", n}, {"content_block", std::move(block)}};
}

// Gives the wire events for one neutral event: two when a delta has to open its block first, none
// for an empty delta or an unknown type. st may be null; IR indexes then go out unmapped and no
// block start is added.
std::vector<bj::value> encode_event(const IRStreamEvent& ev, AnthropicStreamState* st) {
  std::vector<bj::value> out;
  const std::int64_t k = ev.index;
  auto number = [&](std::int64_t ir) { return st ? st->block(ir) : ir; };
  if (ev.type == kEventMessageStart) {
    bj::object msg{{"id", sv(ev.response_id)}, {"type", "message"}, {"role", "assistant"}, {"model", sv(ev.response_model)}};
    msg["content"] = bj::array{};
    // The SDK reads usage on every message event: zeros rather than nothing.
    msg["usage"] = usage_object(ev.usage.get());
    out.push_back(bj::object{{"type", "message_start"}, {"message", std::move(msg)}});
  } else if (ev.type == kEventPartStart) {
    bj::object block;
    if (ev.part && ev.part->type == kPartReasoning) {
      // Thinking enters both sets: text_started stops the first delta from opening the block
      // again, and thinking_started makes later deltas count as thinking.
      if (st) st->text_started.insert(k), st->thinking_started.insert(k);
      block = {{"type", "thinking"}, {"thinking", ev.part->reasoning ? sv(ev.part->reasoning->content) : ""}};
      if (ev.part->reasoning && !ev.part->reasoning->signature.empty()) block["signature"] = sv(ev.part->reasoning->signature);
    } else if (ev.part && ev.part->type == kPartToolCall) {
      std::string id, name;
      if (ev.part->tool_call) id = ev.part->tool_call->id, name = ev.part->tool_call->name;
      if (st) {
        st->tool_started.insert(k);
        st->tool_block_ids[k] = id;
        st->tool_block_names[k] = name;
      }
      // The input starts as an empty object; the arguments follow as input_json_delta pieces.
      block = {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", bj::object{}}};
    } else {
      if (st) st->text_started.insert(k);
      block = {{"type", "text"}, {"text", ""}};
    }
    out.push_back(block_start(number(k), std::move(block)));
  } else if (ev.type == kEventPartDelta) {
    if (!ev.delta_text.empty()) {
      // Three signs mark a delta as thinking: the part on the event, its delta_type, or the way
      // the block was opened. The last covers sources that mark only the start.
      const bool reasoning = (ev.part && ev.part->type == kPartReasoning) || ev.delta_type == kDeltaReasoning ||
                             (st && st->thinking_started.contains(k));
      // A delta can come without a part start, but clients need an open block to append to. The
      // first text at IR index 3 of a new stream gives a block start and then the delta, both at
      // position 0; later deltas give only themselves.
      if (st && !st->text_started.contains(k)) {
        st->text_started.insert(k);
        if (reasoning) st->thinking_started.insert(k);
        out.push_back(block_start(number(k), reasoning ? bj::object{{"type", "thinking"}, {"thinking", ""}}
                                                       : bj::object{{"type", "text"}, {"text", ""}}));
      }
      bj::object d = reasoning ? bj::object{{"type", "thinking_delta"}, {"thinking", sv(ev.delta_text)}}
                               : bj::object{{"type", "text_delta"}, {"text", sv(ev.delta_text)}};
      out.push_back(bj::object{{"type", "content_block_delta"}, {"index", number(k)}, {"delta", std::move(d)}});
    } else if (!ev.delta_json.empty()) {
      if (st && !st->tool_started.contains(k)) {
        st->tool_started.insert(k);
        std::string id = st->tool_block_ids[k];
        // A tool_use block needs an id for its result to refer to. With none known, IR index 3
        // gives "toolu_stream_3"; the number is the IR index, not the block position.
        if (id.empty()) id = fmt::format("toolu_stream_{}", k);
        out.push_back(block_start(number(k), bj::object{{"type", "tool_use"}, {"id", id}, {"name", sv(st->tool_block_names[k])},
                                                        {"input", bj::object{}}}));
      }
      out.push_back(bj::object{{"type", "content_block_delta"},
                               {"index", number(k)},
                               {"delta", bj::object{{"type", "input_json_delta"}, {"partial_json", sv(ev.delta_json)}}}});
    }
  } else if (ev.type == kEventPartStop) {
    // Only marks blocks that were opened; the stop event is sent either way.
    if (st) {
      if (st->text_started.contains(k)) st->text_stopped.insert(k);
      if (st->tool_started.contains(k)) st->tool_stopped.insert(k);
    }
    out.push_back(bj::object{{"type", "content_block_stop"}, {"index", number(k)}});
  } else if (ev.type == kEventMessageDelta) {
    bj::object o{{"type", "message_delta"},
                 {"delta", bj::object{{"stop_reason", stop_reason_to_wire(ev.stop_reason)}, {"stop_sequence", nullptr}}}};
    o["usage"] = usage_object(ev.usage.get());
    out.push_back(std::move(o));
  } else if (ev.type == kEventDone) {
    out.push_back(bj::object{{"type", "message_stop"}});
  } else if (ev.type == kEventError) {
    // An error without a type gets the plain word "error", so the field is never empty.
    out.push_back(bj::object{{"type", "error"},
                             {"error", bj::object{{"type", ev.error_type.empty() ? "error" : sv(ev.error_type)},
                                                  {"message", sv(ev.error_message)}}}});
  }
  return out;
}

// Holds no data of its own, so one instance can serve many streams. What a stream must remember
// lives in the object from new_stream_state(), which the caller passes back with each event.
class AnthropicAdapter final : public ProtocolAdapter {
 public:
  Result<IRRequest> decode_request(const JsonPtr& body) const override { return decode_request_body(body); }
  Result<IRResponse> decode_response(const JsonPtr& body) const override { return decode_response_body(body); }
  Result<std::vector<IRStreamEvent>> decode_stream_event(const JsonPtr& chunk, StreamState* state) const override {
    // The cast gives null for a null state or one of another adapter. Decoding needs the carried
    // counts and marks, so it fails here, while encoding goes on without a state.
    auto* st = dynamic_cast<AnthropicStreamState*>(state);
    if (!st) return platform::fail("anthropic: invalid stream state type");
    return decode_event(as_object(chunk.get()), *st);
  }
  Result<bj::value> encode_request(const IRRequest& req) const override { return encode_request_body(req); }
  Result<bj::value> encode_response(const IRResponse& resp) const override { return encode_response_body(resp); }
  Result<std::vector<bj::value>> encode_stream_event(const IRStreamEvent& ev, StreamState* state) const override {
    return encode_event(ev, dynamic_cast<AnthropicStreamState*>(state));
  }
  std::unique_ptr<StreamState> new_stream_state() const override { return std::make_unique<AnthropicStreamState>(); }
  std::string protocol() const override { return std::string(kAnthropicMessages); }
};

}  // namespace

// Removes a first line that starts with this header, along with a blank line after it; text
// without the header is returned unchanged. "x-anthropic-billing-header: v\r\n\r\nHello" gives
// "Hello", and a header with no line break after it gives an empty string.
std::string strip_leading_anthropic_billing_header(std::string_view text) {
  constexpr std::string_view kHeader = "x-anthropic-billing-header:";
  if (!text.starts_with(kHeader)) return std::string(text);
  const auto end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) return {};
  // Skips the line break that ends the header, counting "\r\n" as one break of two characters.
  std::string_view rest = text.substr(end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1));
  // The checks run in turn and each removes at most one break, so further blank lines belong to
  // the prompt: a rest of "\n\nA" becomes "\nA".
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  if (rest.starts_with("\n")) rest.remove_prefix(1);
  if (rest.starts_with("\r")) rest.remove_prefix(1);
  return std::string(rest);
}

// Trims, lowers and checks the word, so " High " gives "high". "minimal" has no counterpart on
// this wire and becomes "low". An empty result means there is nothing to send, whether the input
// was blank or unknown.
std::string normalize_anthropic_effort(std::string_view effort) {
  std::string e(effort);
  const auto b = e.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  // The length runs from the first to the last character that is not blank: in " High " these are
  // 1 and 4, which gives 4 characters.
  e = e.substr(b, e.find_last_not_of(" \t\r\n\v\f") - b + 1);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == "low" || e == "medium" || e == "high" || e == "xhigh" || e == "max") return e;
  if (e == "minimal") return "low";
  return {};
}

// The static local is built once, on the first call, even when threads race for it; callers share
// that instance, which is const.
AdapterPtr anthropic_messages_adapter() {
  static const AdapterPtr adapter = std::make_shared<const AnthropicAdapter>();
  return adapter;
}

}  // namespace malvoss::llmprotocol
