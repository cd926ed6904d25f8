// The openai_chat adapter: chat-completions bodies and stream chunks.
#include <boost/json.hpp>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llmprotocol {

namespace {

namespace bj = boost::json;

// Points at a value inside the owner's tree while sharing ownership of the whole tree. Nothing is
// copied, and the body stays alive as long as one such pointer does. The value must belong to that
// owner, or the pointer can dangle.
JsonPtr alias(const JsonPtr& owner, const bj::value& v) { return JsonPtr(owner, &v); }

// The view owns nothing, so the text must outlive it. Putting it into a bj::value copies the
// characters, which is why the encoders can use it on fields of a request they do not keep.
bj::string_view sv(std::string_view s) { return bj::string_view(s.data(), s.size()); }

// ---- Requests ----

constexpr std::string_view kMappedKeys[] = {
    "model",          "stream",          "messages",          "temperature",  "top_p",
    "top_k",          "frequency_penalty", "presence_penalty", "max_tokens",   "max_completion_tokens",
    "stop",           "seed",            "parallel_tool_calls", "stream_options", "metadata",
    "store",          "user",            "reasoning_effort",  "tools",        "tool_choice",
    "response_format"};

// A key that decode_request_body reads must be in the list, or it is also copied into the
// extensions. With "max_tokens" missing from it, for example, the encoder would send that member
// next to the max_completion_tokens it writes itself.
bool mapped_key(std::string_view k) {
  for (auto m : kMappedKeys)
    if (m == k) return true;
  return false;
}

// "developer" is folded into the system role. An unknown or empty role becomes user, so a message
// is not lost for its role.
std::string map_role(std::string_view role) {
  if (role == "system" || role == "developer") return std::string(kRoleSystem);
  if (role == "assistant") return std::string(kRoleAssistant);
  if (role == "tool") return std::string(kRoleTool);
  return std::string(kRoleUser);
}

IRContentPart decode_tool_call(const bj::value& el) {
  const auto& o = as_object(el);
  auto call = std::make_shared<IRToolCallPart>();
  call->id = get_string(o, "id");
  const auto& fn = as_object(member(o, "function"));
  call->name = get_string(fn, "name");
  // On the wire the arguments are JSON inside a string. Just the parsed tree is kept;
  // arguments_raw stays empty, and later encoding works from arguments_json.
  call->arguments_json = parse_arguments_object(get_string(fn, "arguments"));
  call->status = "completed";
  IRContentPart p;
  p.type = kPartToolCall;
  p.tool_call = std::move(call);
  return p;
}

IRContentPart reasoning_part(std::string text) {
  IRContentPart p;
  p.type = kPartReasoning;
  p.reasoning = std::make_shared<IRReasoningPart>();
  p.reasoning->content = std::move(text);
  return p;
}

// Accepts both forms of chat content, a plain string or a list of typed items. An empty string
// gives no part, but an empty text item in a list still gives one. Items that are not objects or
// have another type are skipped, and the rest keep their order.
std::vector<IRContentPart> decode_content(const bj::value& v) {
  std::vector<IRContentPart> out;
  if (const auto* s = v.if_string()) {
    if (!s->empty()) out.push_back(text_part(std::string(s->data(), s->size())));
    return out;
  }
  const auto* list = v.if_array();
  if (!list) return out;
  for (const auto& el : *list) {
    const auto* o = el.if_object();
    if (!o) continue;
    const std::string type = get_string(*o, "type");
    if (type == "text") {
      out.push_back(text_part(get_string(*o, "text")));
    } else if (type == "refusal") {
      IRContentPart p;
      p.type = kPartRefusal;
      p.refusal = std::make_shared<IRRefusalPart>();
      p.refusal->text = get_string(*o, "refusal");
      out.push_back(std::move(p));
    } else if (type == "image_url") {
      IRContentPart p;
      p.type = kPartImage;
      std::string url = get_string_from_map(*o, {"image_url", "url"});
      // An inline image travels as its data, so wires that take base64 get it as such.
      if (auto d = parse_data_url(url)) {
        p.metadata["mime_type"] = std::move(d->mime_type);
        p.metadata["data"] = std::move(d->data);
      } else {
        // Text that does not parse as a data URL is kept whole as the address, so a part has
        // either "url" or the "mime_type" and "data" pair.
        p.metadata["url"] = std::move(url);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Each object in the list becomes one message, even one left without parts; other entries are
// skipped. System messages stay in the result as well: decode_request_body gathers their text from
// here, and encode_messages leaves them out later.
std::vector<IRMessage> decode_messages(const bj::array& list) {
  std::vector<IRMessage> out;
  out.reserve(list.size());
  for (const auto& el : list) {
    const auto* m = el.if_object();
    if (!m) continue;
    IRMessage msg;
    const std::string wire_role = get_string(*m, "role");
    msg.role = map_role(wire_role);
    // Tests the wire role, not the mapped one, so tool_calls and reasoning_content are read from
    // assistant messages alone.
    if (wire_role == "assistant") {
      // The parts of an assistant message are built in the order calls, reasoning, content,
      // whatever order the members have on the wire.
      if (const auto* calls = member(*m, "tool_calls"); calls && calls->is_array()) {
        for (const auto& c : calls->get_array()) msg.parts.push_back(decode_tool_call(c));
      }
      if (auto r = get_string(*m, "reasoning_content"); !r.empty()) msg.parts.push_back(reasoning_part(std::move(r)));
    }
    const bj::value* content = member(*m, "content");
    // A tool message becomes a single result part, and its content goes inside that part rather
    // than beside it. The tool_call_id is what ties the result to its call.
    if (wire_role == "tool") {
      IRContentPart p;
      p.type = kPartToolResult;
      p.tool_result = std::make_shared<IRToolResultPart>();
      p.tool_result->tool_call_id = get_string(*m, "tool_call_id");
      p.tool_result->status = "completed";
      if (content && content->is_string()) {
        if (!content->get_string().empty()) p.tool_result->content.push_back(text_part(std::string(content->get_string())));
      } else if (content && !content->is_null()) {
        // A content list is kept with its images; encode_part uses just the text parts when the
        // result goes back out as chat.
        p.tool_result->content = decode_content(*content);
      }
      msg.parts.push_back(std::move(p));
    } else if (content && !content->is_null()) {
      for (auto& p : decode_content(*content)) msg.parts.push_back(std::move(p));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Keeps function tools and skips other types. Parameters are not copied but point into the body
// through alias; anything but an object leaves the pointer null, which the encoder writes as null.
std::vector<IRToolDecl> decode_tools(const bj::array& list, const JsonPtr& owner) {
  std::vector<IRToolDecl> out;
  for (const auto& el : list) {
    const auto* o = el.if_object();
    if (!o || get_string(*o, "type") != "function") continue;
    const auto* fn = get_object(*o, "function");
    if (!fn) continue;
    IRToolDecl d;
    d.type = "function";
    d.name = get_string(*fn, "name");
    d.description = get_string(*fn, "description");
    if (const auto* params = member(*fn, "parameters"); params && params->is_object()) d.parameters = alias(owner, *params);
    out.push_back(std::move(d));
  }
  return out;
}

// A string is taken as the type unchanged. The object {"type":"function","function":{"name":"f"}}
// becomes type "specific" with name "f", while another object keeps its own type and gets no name.
// A value that is neither gives null, the same as no choice at all.
std::shared_ptr<IRToolChoice> decode_tool_choice(const bj::value& v) {
  if (const auto* s = v.if_string()) {
    auto c = std::make_shared<IRToolChoice>();
    c->type = std::string(s->data(), s->size());
    return c;
  }
  const auto* o = v.if_object();
  if (!o) return nullptr;
  auto c = std::make_shared<IRToolChoice>();
  const std::string type = get_string(*o, "type");
  const auto* fn = get_object(*o, "function");
  if (type == "function" && fn) {
    c->type = "specific";
    c->name = get_string(*fn, "name");
  } else {
    c->type = type;
  }
  return c;
}

// Scalars and messages are copied out of the body, while stream options, metadata, schemas and
// tool parameters are aliases that keep it alive. The messages must be decoded first, since the
// system prompt is collected from them.
IRRequest decode_request_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRRequest r;
  r.model = get_string(o, "model");
  r.stream = get_bool(o, "stream");
  if (const auto* msgs = member(o, "messages"); msgs && msgs->is_array()) r.messages = decode_messages(msgs->get_array());
  for (const auto& m : r.messages) {
    // Texts of several system messages are joined in order without a separator: "A" and "B" give
    // "AB".
    if (m.role == kRoleSystem) r.system += get_text_content(m);
  }
  r.temperature = get_float(o, "temperature");
  r.top_p = get_float(o, "top_p");
  r.top_k = get_int(o, "top_k");
  r.frequency_penalty = get_float(o, "frequency_penalty");
  r.presence_penalty = get_float(o, "presence_penalty");
  r.max_tokens = get_int_default(o, "max_tokens");
  // When both limits are present the larger one wins: 100 and 500 give 500, while 100 and 50 leave
  // 100. The encoder sends the result as max_completion_tokens.
  if (auto mct = get_int(o, "max_completion_tokens"); mct && *mct > r.max_tokens) r.max_tokens = *mct;
  if (const auto* stop = member(o, "stop")) {
    // A single stop string becomes a list of one, and an empty string is treated as no stop at
    // all.
    if (const auto* s = stop->if_string(); s && !s->empty()) {
      r.stop.emplace_back(s->data(), s->size());
    } else if (stop->is_array()) {
      // The array check above has to come first, because the list is dereferenced here without a
      // test.
      r.stop = *get_string_list(o, "stop");
    }
  }
  r.seed = get_int(o, "seed");
  r.parallel_tool_calls = get_opt_bool(o, "parallel_tool_calls");
  if (const auto* so = member(o, "stream_options"); so && so->is_object()) r.stream_options = alias(body, *so);
  if (const auto* md = member(o, "metadata"); md && md->is_object()) r.metadata = alias(body, *md);
  r.store = get_opt_bool(o, "store");
  r.user = get_string(o, "user");
  r.reasoning_effort = get_string(o, "reasoning_effort");
  if (const auto* tools = member(o, "tools"); tools && tools->is_array()) r.tools = decode_tools(tools->get_array(), body);
  if (const auto* tc = member(o, "tool_choice")) r.tool_choice = decode_tool_choice(*tc);
  if (const auto* rf = get_object(o, "response_format")) {
    r.response_format = std::make_shared<IRResponseFormat>();
    r.response_format->type = get_string(*rf, "type");
    // The schema is read for this type alone; for other types a json_schema member is not kept.
    if (r.response_format->type == "json_schema") {
      if (const auto* js = member(*rf, "json_schema"); js && js->is_object()) r.response_format->json_schema = alias(body, *js);
    }
  }
  // Members this adapter does not know are copied and filed under its own protocol name, so a
  // request that goes back out as chat still carries them. Mapped keys stay out, since they travel
  // in fields of their own.
  bj::object ext;
  for (const auto& kv : o) {
    if (!mapped_key(std::string_view(kv.key().data(), kv.key().size()))) ext.emplace(kv.key(), kv.value());
  }
  // No entry is made when nothing is left over, so a request without unknown members has no chat
  // extension to look up.
  if (!ext.empty()) r.extensions.emplace(std::string(kOpenAIChat), std::make_shared<const bj::value>(std::move(ext)));
  return r;
}

// True when the call carries argument content of its own (an empty object does not count: its
// fragments follow as deltas).
bool has_arguments(const IRToolCallPart& call) {
  if (!call.arguments_raw.empty()) return true;
  if (!call.arguments_json || call.arguments_json->is_null()) return false;
  if (const auto* o = call.arguments_json->if_object()) return !o->empty();
  // Arrays and scalars count as content too; in the tree, just null and an empty object mean that
  // nothing was given yet.
  return true;
}

std::string serialize_call_args(const IRToolCallPart* call) {
  if (!call) return "{}";
  return canonical_tool_arguments(call->arguments_raw, call->arguments_json);
}

// The arguments go out as JSON text inside a string, the reverse of decode_tool_call. Requests and
// full responses both use this form.
bj::object encode_tool_call(const IRToolCallPart& call) {
  return bj::object{{"id", sv(call.id)},
                    {"type", "function"},
                    {"function", bj::object{{"name", sv(call.name)}, {"arguments", serialize_call_args(&call)}}}};
}

// A part can have the tool-call type and still hold a null record. Callers that dereference
// tool_call test here first.
bool is_tool_call_with_record(const IRContentPart& p) { return p.type == kPartToolCall && p.tool_call; }

bool has_tool_call_part(const IRMessage& m) {
  for (const auto& p : m.parts)
    if (is_tool_call_with_record(p)) return true;
  return false;
}

// Reasoning and calls are the only parts allowed, with at least one real call among them. A text
// part, even an empty one, keeps the message separate.
bool can_merge_tool_call_message(const IRMessage& m) {
  if (m.role != kRoleAssistant || m.parts.empty()) return false;
  for (const auto& p : m.parts)
    if (p.type != kPartReasoning && p.type != kPartToolCall) return false;
  return has_tool_call_part(m);
}

// One outgoing message: the IR message and those merged into it (their parts follow its own).
struct Turn {
  // These pointers refer to the request's own message vector, so a Turn is valid only while that
  // vector exists unchanged.
  const IRMessage* msg;
  std::vector<const IRMessage*> merged;
};

// Joins a run of assistant messages that each carry calls, so parallel calls split over several
// messages go out as one message with all of them. For example, assistant(call a), assistant(call
// b), tool becomes two turns, a with b merged in, then the tool message. Without this, call a
// would be followed by another assistant message instead of its result.
std::vector<Turn> normalize_message_sequence(const std::vector<IRMessage>& msgs) {
  std::vector<Turn> out;
  out.reserve(msgs.size());
  // Describes the message that opened the last turn. A merged message does not touch it: the turn
  // already has a call, so a third message can still join.
  bool last_has_call = false;
  for (const auto& m : msgs) {
    if (can_merge_tool_call_message(m) && !out.empty() && out.back().msg->role == kRoleAssistant && last_has_call) {
      out.back().merged.push_back(&m);
      continue;
    }
    out.push_back({&m, {}});
    last_has_call = has_tool_call_part(m);
  }
  return out;
}

// The chat message being built while encode_part walks the parts of a turn. Text collects in
// "text" until the first image; from then on "list" holds the content in order and "text" stays
// empty.
struct Pending {
  std::string role;
  std::string text;
  bj::array list;
  bool image = false;
  bj::array calls;
  std::string reasoning;
  // Set by a text part even when its text is empty, so a message made of one empty text is still
  // written, with content "". Reasoning and calls do not set it.
  bool has_content = false;

  // Appends the message to out and starts an empty one with the same role, so parts after a tool
  // result can go on in a new message. Calls and reasoning are attached whichever form the content
  // takes.
  void write(bj::array& out) {
    bj::object o{{"role", sv(role)}};
    if (image) {
      o["content"] = std::move(list);
    } else if (!text.empty()) {
      // A message with calls, or one with the tool role, simply omits empty content; other
      // messages get an explicit "", such as an assistant message that holds reasoning alone.
      o["content"] = sv(text);
    } else if (calls.empty() && role != "tool") {
      o["content"] = "";
    }
    if (!calls.empty()) o["tool_calls"] = std::move(calls);
    if (!reasoning.empty()) o["reasoning_content"] = sv(reasoning);
    out.push_back(std::move(o));
    // Saved before the reset, which would wipe it. The object above already has its own copy of
    // the text, so moving the string is harmless.
    std::string keep = std::move(role);
    *this = Pending();
    role = std::move(keep);
  }
};

void encode_part(const IRContentPart& p, Pending& pend, bj::array& out) {
  if (p.type == kPartText) {
    if (pend.image) {
      pend.list.push_back(bj::object{{"type", "text"}, {"text", sv(p.text)}});
    } else {
      // Neighbouring text parts run together without a separator.
      pend.text += p.text;
    }
    pend.has_content = true;
  } else if (p.type == kPartImage) {
    // The content has to change from a string to a list at the first image, and the text so far
    // goes in ahead of it. The parts "a", image, "b" give the list text a, image, text b; without
    // this step "a" would be lost, as write ignores the string once image is set.
    if (!pend.image && !pend.text.empty()) {
      pend.list.push_back(bj::object{{"type", "text"}, {"text", sv(pend.text)}});
      pend.text.clear();
    }
    pend.list.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", image_url_of(p)}}}});
    pend.image = true;
    pend.has_content = true;
  } else if (p.type == kPartReasoning && p.reasoning) {
    pend.reasoning += p.reasoning->content;
  } else if (is_tool_call_with_record(p)) {
    pend.calls.push_back(encode_tool_call(*p.tool_call));
  } else if (p.type == kPartToolResult && p.tool_result) {
    // A tool result is a message of its own, so content and calls that came before it are written
    // first to keep the order. Reasoning alone does not trigger this and waits for the next
    // message written.
    if (pend.has_content || !pend.calls.empty()) pend.write(out);
    const auto& res = *p.tool_result;
    bj::object tm{{"role", "tool"}, {"tool_call_id", sv(res.tool_call_id)}};
    if (!res.content.empty()) {
      std::string joined;
      // The tool message takes one string: text parts are joined and other kinds are left out.
      for (const auto& c : res.content)
        if (c.type == kPartText) joined += c.text;
      tm["content"] = sv(joined);
    } else if (!res.error.empty()) {
      // The error text is used just when the result has no content parts; otherwise the content
      // already speaks for the result.
      tm["content"] = sv(res.error);
    }
    // Goes straight to out, past the pending message. A turn made up of results therefore leaves
    // nothing pending for encode_messages to write.
    out.push_back(std::move(tm));
  }
}

// Produces the final message list: the system prompt first, then one or more messages for each
// turn. One turn can give several, because every tool result in it becomes a separate message.
bj::array encode_messages(const IRRequest& req) {
  bj::array out;
  if (!req.system.empty()) out.push_back(bj::object{{"role", "system"}, {"content", sv(req.system)}});
  for (const Turn& t : normalize_message_sequence(req.messages)) {
    const IRMessage& m = *t.msg;
    // The text of these messages is already in req.system when the request came from
    // decode_request_body, so writing them as well would send the prompt twice.
    if (m.role == kRoleSystem) continue;
    Pending pend;
    pend.role = m.role == kRoleTool ? "tool" : m.role == kRoleAssistant ? "assistant" : "user";
    for (const auto& p : m.parts) encode_part(p, pend, out);
    // Parts of merged messages go into the same pending message as the turn's own, which puts all
    // their calls in one tool_calls array.
    for (const IRMessage* extra : t.merged)
      for (const auto& p : extra->parts) encode_part(p, pend, out);
    // Writes what is still pending. A message that had no parts to begin with is still sent with
    // empty content, unless it has the tool role. One that held just results has parts but nothing
    // pending, so no empty message trails its results.
    if (pend.has_content || !pend.calls.empty() || !pend.reasoning.empty() ||
        (m.parts.empty() && t.merged.empty() && pend.role != "tool")) {
      pend.write(out);
    }
  }
  return out;
}

bj::value encode_tool_choice(const IRToolChoice& c) {
  if (c.type == "none") return "none";
  if (c.type == "required") return "required";
  // Rebuilds the object that decode_tool_choice reduced to a type and a name.
  if (c.type == "specific") return bj::object{{"type", "function"}, {"function", bj::object{{"name", sv(c.name)}}}};
  return "auto";
}

// A null pointer, a value that is no object and an empty object all count as absent.
bool non_empty_object(const JsonPtr& p) { return p && p->is_object() && !p->get_object().empty(); }

// Writes members in the chat wire's own names and leaves out what is not set. The extensions come
// last because they may just fill gaps, which cannot be known until everything else is in place.
bj::value encode_request_body(const IRRequest& r) {
  bj::object b;
  b["model"] = sv(r.model);
  b["messages"] = encode_messages(r);
  if (r.stream) b["stream"] = true;
  // The test is for presence, not for value, so a temperature of 0 is sent.
  if (r.temperature) b["temperature"] = *r.temperature;
  if (r.top_p) b["top_p"] = *r.top_p;
  if (r.frequency_penalty) b["frequency_penalty"] = *r.frequency_penalty;
  if (r.presence_penalty) b["presence_penalty"] = *r.presence_penalty;
  if (r.top_k) b["top_k"] = *r.top_k;
  if (r.seed) b["seed"] = *r.seed;
  // Here 0 means no limit was given. The newer member name is used whichever of the two the
  // request came with.
  if (r.max_tokens > 0) b["max_completion_tokens"] = r.max_tokens;
  if (!r.stop.empty()) {
    bj::array stop;
    for (const auto& s : r.stop) stop.push_back(sv(s));
    b["stop"] = std::move(stop);
  }
  if (r.parallel_tool_calls && *r.parallel_tool_calls) b["parallel_tool_calls"] = true;
  if (non_empty_object(r.stream_options)) b["stream_options"] = *r.stream_options;
  if (non_empty_object(r.metadata)) b["metadata"] = *r.metadata;
  if (!r.user.empty()) b["user"] = sv(r.user);
  if (!r.reasoning_effort.empty()) b["reasoning_effort"] = sv(r.reasoning_effort);
  if (!r.tools.empty()) {
    bj::array tools;
    for (const auto& t : r.tools) {
      bj::object fn{{"name", sv(t.name)}, {"description", sv(t.description)}};
      // Copies the schema out of the aliased body, so the encoded request does not depend on the
      // original.
      fn["parameters"] = t.parameters ? *t.parameters : bj::value(nullptr);
      tools.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
    }
    b["tools"] = std::move(tools);
  }
  if (r.tool_choice) b["tool_choice"] = encode_tool_choice(*r.tool_choice);
  if (r.response_format) {
    bj::object rf{{"type", sv(r.response_format->type)}};
    if (r.response_format->type == "json_schema" && r.response_format->json_schema) {
      rf["json_schema"] = *r.response_format->json_schema;
    }
    b["response_format"] = std::move(rf);
  }
  if (auto it = r.extensions.find(kOpenAIChat); it != r.extensions.end() && it->second && it->second->is_object()) {
    for (const auto& kv : it->second->get_object()) {
      // A member built from the neutral request wins over an extension of the same name.
      if (!b.contains(kv.key())) b.emplace(kv.key(), kv.value());
    }
  }
  return b;
}

// ---- Responses ----

std::string map_finish_reason(std::string_view r) {
  // An unlisted or empty reason counts as a normal end, so a provider's own wording does not stop
  // decoding.
  if (r == "stop") return std::string(kStopEndTurn);
  if (r == "length") return std::string(kStopMaxTokens);
  if (r == "tool_calls") return std::string(kStopToolUse);
  if (r == "error") return std::string(kStopError);
  if (r == "content_filter") return std::string(kStopContentFilter);
  return std::string(kStopEndTurn);
}

std::string map_stop_to_finish(std::string_view r) {
  if (r == kStopEndTurn) return "stop";
  if (r == kStopToolUse) return "tool_calls";
  // Accepts the neutral name as well as the wire's "length", so a reason that was passed through
  // unmapped still comes out right.
  if (r == kStopMaxTokens || r == "length") return "length";
  if (r == kStopError) return "error";
  if (r == kStopContentFilter) return "content_filter";
  // The empty reason of a response without choices ends up here and is written as "stop".
  return "stop";
}

std::shared_ptr<IRUsage> decode_usage(const bj::object& u) {
  auto out = std::make_shared<IRUsage>();
  out->input_tokens = get_int_default(u, "prompt_tokens");
  out->output_tokens = get_int_default(u, "completion_tokens");
  out->total_tokens = get_int_default(u, "total_tokens");
  // Cached and reasoning tokens sit in nested detail objects on the wire; the neutral form holds
  // them flat.
  out->cache_read_input_tokens = get_int_default(as_object(member(u, "prompt_tokens_details")), "cached_tokens");
  out->reasoning_tokens = get_int_default(as_object(member(u, "completion_tokens_details")), "reasoning_tokens");
  return out;
}

// The total is worked out again from input and output instead of being copied: 100 and 30 give
// 130, whatever total was reported. Detail objects appear just for counts above zero.
bj::object encode_usage(const IRUsage& u) {
  bj::object o{{"prompt_tokens", u.input_tokens},
               {"completion_tokens", u.output_tokens},
               {"total_tokens", add_tokens(u.input_tokens, u.output_tokens)}};
  if (u.cache_read_input_tokens > 0) o["prompt_tokens_details"] = bj::object{{"cached_tokens", u.cache_read_input_tokens}};
  if (u.reasoning_tokens > 0) o["completion_tokens_details"] = bj::object{{"reasoning_tokens", u.reasoning_tokens}};
  return o;
}

// "abc" becomes "chatcmpl-abc", "chatcmpl-1" stays as it is, and an empty id becomes "chatcmpl-".
// The test leaves the hyphen out, so an id like "chatcmpl_1" is not prefixed again.
std::string ensure_chat_prefix(std::string_view id) {
  if (id.starts_with("chatcmpl")) return std::string(id);
  return "chatcmpl-" + std::string(id);
}

// Reads the first choice alone and puts its parts in the order text, calls, reasoning.
// decode_chat_answer builds the same shape from a ChatAnswer, so a change in one has to be made in
// the other.
IRResponse decode_response_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRResponse r;
  r.id = get_string(o, "id");
  r.model = get_string(o, "model");
  r.created = get_int_default(o, "created");
  const auto& choices = get_list(o, "choices");
  if (!choices.empty()) {
    const auto& choice = as_object(choices[0]);
    const auto& msg = as_object(member(choice, "message"));
    if (auto text = get_string(msg, "content"); !text.empty()) r.content.push_back(text_part(std::move(text)));
    for (const auto& c : get_list(msg, "tool_calls")) r.content.push_back(decode_tool_call(c));
    if (auto rc = get_string(msg, "reasoning_content"); !rc.empty()) r.content.push_back(reasoning_part(std::move(rc)));
    const auto* fr = member(choice, "finish_reason");
    // A choice without a textual finish_reason counts as a normal end. With no choices at all,
    // stop_reason stays empty.
    r.stop_reason = fr && fr->is_string() ? map_finish_reason(std::string_view(fr->get_string())) : std::string(kStopEndTurn);
  }
  if (const auto* u = get_object(o, "usage")) r.usage = decode_usage(*u);
  return r;
}

// Folds the parts back into one assistant message by kind, losing the order between kinds. A
// refusal is added to the answer's text. write_chat_response writes the same body directly as
// text, so both must change together.
bj::value encode_response_body(const IRResponse& r) {
  std::string text, reasoning;
  bj::array calls;
  for (const auto& p : r.content) {
    if (p.type == kPartText) {
      text += p.text;
    } else if (p.type == kPartRefusal) {
      if (p.refusal) text += p.refusal->text;
    } else if (p.type == kPartReasoning) {
      if (p.reasoning) reasoning += p.reasoning->content;
    } else if (is_tool_call_with_record(p)) {
      calls.push_back(encode_tool_call(*p.tool_call));
    }
  }
  bj::object msg{{"role", "assistant"}};
  // An answer without text, such as one that just calls tools, gets a null content rather than an
  // empty string.
  msg["content"] = text.empty() ? bj::value(nullptr) : bj::value(sv(text));
  // Reasoning has its own member, never the answer's text.
  if (!reasoning.empty()) msg["reasoning_content"] = sv(reasoning);
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);
  bj::object b;
  b["id"] = ensure_chat_prefix(r.id);
  b["object"] = "chat.completion";
  // A missing creation time is 0, and the current time takes its place.
  b["created"] = r.created > 0 ? r.created : now();
  b["model"] = sv(r.model);
  b["choices"] = bj::array{bj::object{{"index", 0}, {"message", std::move(msg)}, {"finish_reason", map_stop_to_finish(r.stop_reason)}}};
  if (r.usage) b["usage"] = encode_usage(*r.usage);
  return b;
}

// decode_response_body then encode_response_body and marshal_json, without the neutral form
// or a tree in between: members written in sorted order, each read as those two read it.
// get_string without the copy.
std::string_view text_at(const bj::object& o, std::string_view key) {
  // The view points into the tree and is good only while the tree stands. A missing member or one
  // that is not a string gives an empty view.
  const auto* v = o.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

// What write_chat_response takes from an answer, seen in a tree or in a ChatAnswer.
struct AnswerView {
  struct Call {
    // All views in an AnswerView borrow from the tree, the ChatAnswer or the caller's stop string,
    // and each of these must outlive it.
    std::string_view id, name, arguments;
  };
  std::string_view text;  // choices[0].message.content
  std::string_view reasoning;  // choices[0].message.reasoning_content
  std::vector<Call> calls;
  // The neutral stop reason, already mapped; write_chat_response turns it back into the wire's
  // word.
  std::string_view stop_reason;
  std::int64_t created = 0;
  std::string_view id, model;
  // Null when the answer has no usage object, in which case the member is not written.
  const bj::object* usage = nullptr;
};

// `stop` holds the stop reason the view points at.
AnswerView answer_view(const bj::value& body, std::string& stop) {
  const bj::object& o = as_object(body);
  AnswerView a;
  const auto& choices = get_list(o, "choices");
  if (!choices.empty()) {
    const auto& choice = as_object(choices[0]);
    const auto& msg = as_object(member(choice, "message"));
    a.text = text_at(msg, "content");
    a.reasoning = text_at(msg, "reasoning_content");
    for (const auto& c : get_list(msg, "tool_calls")) {
      const auto& co = as_object(c);
      const auto& fn = as_object(member(co, "function"));
      // The arguments stay as raw text here; write_chat_response parses and rewrites them.
      a.calls.push_back({text_at(co, "id"), text_at(fn, "name"), text_at(fn, "arguments")});
    }
    const auto* fr = member(choice, "finish_reason");
    stop = fr && fr->is_string() ? map_finish_reason(std::string_view(fr->get_string())) : std::string(kStopEndTurn);
  }
  // Assigned after the branch, as filling the string earlier could move the characters a view
  // points at. Without choices it shows the string as the caller passed it in.
  a.stop_reason = stop;
  a.created = get_int_default(o, "created");
  a.id = text_at(o, "id");
  a.model = text_at(o, "model");
  a.usage = get_object(o, "usage");
  return a;
}

// Borrows from the answer without copying its texts, so the ChatAnswer must not be a temporary
// that ends before the view is used.
AnswerView answer_view(const ChatAnswer& c) {
  AnswerView a;
  a.text = c.text;
  a.reasoning = c.reasoning;
  for (const auto& call : c.calls) a.calls.push_back({call.id, call.name, call.arguments});
  a.stop_reason = c.stop_reason;
  a.created = c.created;
  a.id = c.id;
  a.model = c.model;
  a.usage = c.usage.if_object();
  return a;
}

// The answer's text read as answer_view reads its tree, without building one.
class ChatAnswerReader {
 public:
  explicit ChatAnswerReader(std::string_view text) : r_(text) {}

  // Walks the members once, in whatever order they come, and gives nothing when the text is not an
  // object or a read failed. Each value must be read or skipped before the next key is asked for.
  // When a key is repeated the last one wins, as in a parsed tree, so each branch replaces what an
  // earlier one stored.
  std::optional<ChatAnswer> read() {
    if (r_.peek() != json::Kind::object) return std::nullopt;
    ChatAnswer a;
    r_.begin_object();
    std::string_view key;
    while (r_.next_key(key)) {
      if (key == "choices") {
        read_choices(a);
      } else if (key == "created") {
        // Reset first, so that a repeated "created" that is not a number does not leave the
        // earlier value behind.
        a.created = 0;
        if (r_.peek() == json::Kind::number) {
          bj::value v;  // a scalar: no allocation, and the tree's number rules
          r_.read(v);
          a.created = number_to_int(v).value_or(0);
        } else {
          skip_checked(r_);
        }
      } else if (key == "id") {
        read_text_checked(r_, a.id);
      } else if (key == "model") {
        read_text_checked(r_, a.model);
      } else if (key == "usage") {
        a.usage = nullptr;
        if (r_.peek() == json::Kind::object) {
          r_.read(a.usage);  // small: its numbers keep the tree's rules
        } else {
          skip_checked(r_);
        }
      } else {
        skip_checked(r_);
      }
    }
    // Failures in the nested reads show in the reader's status. It is tested once, here, and a
    // partly filled answer is thrown away.
    if (!r_.status()) return std::nullopt;
    return a;
  }

 private:
  void read_choices(ChatAnswer& a) {
    // Clears everything a previous "choices" member may have set. If this one is no array or is
    // empty, the stop reason stays empty, as it does in decode_response_body.
    a.text.clear();
    a.reasoning.clear();
    a.calls.clear();
    a.stop_reason.clear();
    if (r_.peek() != json::Kind::array) return skip_checked(r_);
    r_.begin_array();
    for (bool first = true; r_.next_element(); first = false) {
      // Just the first choice counts, but the others still have to be consumed for the reader to
      // reach the end of the array.
      if (!first) {
        skip_checked(r_);
        continue;
      }
      bool finish = false;  // finish_reason is a text
      std::string reason;
      read_object_checked(r_, [&](std::string_view key) {
        if (key == "message") {
          // A repeated "message" replaces the earlier one as a whole, so its text, reasoning and
          // calls must not survive.
          a.text.clear();
          a.reasoning.clear();
          a.calls.clear();
          read_object_checked(r_, [&](std::string_view k) {
            if (k == "content") {
              read_text_checked(r_, a.text);
            } else if (k == "reasoning_content") {
              read_text_checked(r_, a.reasoning);
            } else if (k == "tool_calls") {
              read_calls(a);
            } else {
              // False tells the helper that this key's value was not read here; the branches that
              // did read it return true.
              return false;
            }
            return true;
          });
        } else if (key == "finish_reason") {
          finish = r_.peek() == json::Kind::string;
          read_text_checked(r_, reason);
        } else {
          return false;
        }
        return true;
      });
      // Set once the whole choice has been read, since finish_reason may come before or after the
      // message.
      a.stop_reason = finish ? map_finish_reason(reason) : std::string(kStopEndTurn);
    }
  }

  void read_calls(ChatAnswer& a) {
    a.calls.clear();
    if (r_.peek() != json::Kind::array) return skip_checked(r_);
    r_.begin_array();
    while (r_.next_element()) {
      // An entry is added for each element, whatever its kind, because answer_view does the same
      // for a tree. The reference stays valid while the element is read, as the vector does not
      // grow until the next one.
      auto& c = a.calls.emplace_back();
      read_object_checked(r_, [&](std::string_view key) {
        if (key == "id") {
          read_text_checked(r_, c.id);
        } else if (key == "function") {
          // A repeated "function" replaces both fields, even if the later one lacks a member.
          c.name.clear();
          c.arguments.clear();
          read_object_checked(r_, [&](std::string_view k) {
            if (k == "name") {
              read_text_checked(r_, c.name);
            } else if (k == "arguments") {
              read_text_checked(r_, c.arguments);
            } else {
              return false;
            }
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    }
  }

  // Its position in the text is the state shared by all the methods above, so an object of this
  // class is good for one read().
  json::Reader r_;
};

void put_int(std::string& out, std::int64_t v) {
  // The longest 64-bit value, -9223372036854775808, has 20 characters, so the conversion cannot
  // run out of room and its error code needs no test.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The writer's compact form of the one shape written, its fixed parts as literals: the members in
// sorted order, every text through the writer's own quoting.
Result<std::string> write_chat_response(const AnswerView& a) {
  std::string out;
  // An estimate to save reallocations, not a limit; calls, reasoning and escaped characters can
  // make the text longer.
  out.reserve(a.text.size() + a.id.size() + a.model.size() + 256);
  // Each literal carries the punctuation between members, so moving or dropping one breaks the
  // JSON. The sorted order holds at every level: finish_reason, index, message within the choice,
  // for instance.
  out += R"({"choices":[{"finish_reason":)";
  json::append_quoted(out, map_stop_to_finish(a.stop_reason));
  out += R"(,"index":0,"message":{"content":)";
  if (a.text.empty()) {
    out += "null";
  } else {
    json::append_quoted(out, a.text);
  }
  if (!a.reasoning.empty()) {
    out += R"(,"reasoning_content":)";
    json::append_quoted(out, a.reasoning);
  }
  out += R"(,"role":"assistant")";
  if (!a.calls.empty()) {
    out += R"(,"tool_calls":[)";
    bool first = true;
    for (const auto& c : a.calls) {
      if (!first) out += ',';
      first = false;
      out += R"({"function":{"arguments":)";
      // Parsing and writing the arguments again gives the same canonical text as going through
      // decode_tool_call and encode_tool_call. The raw argument is empty because decode_tool_call
      // leaves arguments_raw empty too.
      json::append_quoted(out, canonical_tool_arguments("", parse_arguments_object(c.arguments)));
      out += R"(,"name":)";
      json::append_quoted(out, c.name);
      out += R"(},"id":)";
      json::append_quoted(out, c.id);
      out += R"(,"type":"function"})";
    }
    out += ']';
  }
  out += R"(}}],"created":)";
  put_int(out, a.created > 0 ? a.created : now());
  out += R"(,"id":)";
  json::append_quoted(out, ensure_chat_prefix(a.id));
  out += R"(,"model":)";
  json::append_quoted(out, a.model);
  out += R"(,"object":"chat.completion")";
  if (const auto* u = a.usage) {
    // decode_usage's reads, then encode_usage's members.
    const std::int64_t in = get_int_default(*u, "prompt_tokens");
    const std::int64_t out_tokens = get_int_default(*u, "completion_tokens");
    const std::int64_t cached = get_int_default(as_object(member(*u, "prompt_tokens_details")), "cached_tokens");
    const std::int64_t reasoning =
        get_int_default(as_object(member(*u, "completion_tokens_details")), "reasoning_tokens");
    out += R"(,"usage":{"completion_tokens":)";
    put_int(out, out_tokens);
    // Optional details are written between the fixed members, where their names sort:
    // completion_tokens_details after completion_tokens, and prompt_tokens_details after
    // prompt_tokens.
    if (reasoning > 0) {
      out += R"(,"completion_tokens_details":{"reasoning_tokens":)";
      put_int(out, reasoning);
      out += '}';
    }
    out += R"(,"prompt_tokens":)";
    put_int(out, in);
    if (cached > 0) {
      out += R"(,"prompt_tokens_details":{"cached_tokens":)";
      put_int(out, cached);
      out += '}';
    }
    out += R"(,"total_tokens":)";
    // Computed from the two counts as in encode_usage; the upstream's own total is not read.
    put_int(out, add_tokens(in, out_tokens));
    out += '}';
  }
  out += '}';
  return out;
}

// ---- Streams ----

class ChatStreamState final : public StreamState {
 public:
  // The Gemini adapter's error for a wrong state quotes this name, and its test compares the full
  // message.
  std::string_view type_name() const override { return "*llmprotocol.chatStreamState"; }

  // Decoding.
  std::map<std::int64_t, bool> tool_start_emitted;
  // Chat numbers tool calls from 0 apart from the text, while the neutral form numbers all parts
  // together. This maps the first to the second, so later fragments find their part.
  std::map<std::int64_t, std::int64_t> tool_index_to_global;
  // One counter for text runs, reasoning runs and calls, so no two parts of a stream share an
  // index.
  std::int64_t next_global_index = 0;
  std::string response_id;
  std::string model;  // decoding: first chunk model; encoding: first event model
  // The text or reasoning run still open, with its IR index.
  enum class Run { none, text, reasoning } run = Run::none;
  // Has a meaning only while run is not none.
  std::int64_t run_index = 0;

  // Encoding: IR index of a tool-call part -> the call's position in the chat message, and the
  // indices that started as reasoning.
  std::map<std::int64_t, std::int64_t> call_numbers;
  std::set<std::int64_t> reasoning_parts;
  std::int64_t next_call_number = 0;

  // Gives a part its position among the calls the first time it is seen and the same number
  // afterwards. With text at 0 and calls at 1 and 3, the calls get 0 and 1, since chat clients
  // expect call positions without gaps for other parts.
  std::int64_t call_number(std::int64_t ir_index) {
    auto [it, inserted] = call_numbers.try_emplace(ir_index, next_call_number);
    if (inserted) ++next_call_number;
    return it->second;
  }
};

IRStreamEvent stop_event(std::int64_t index) {
  IRStreamEvent ev;
  ev.type = kEventPartStop;
  ev.index = index;
  return ev;
}

// Ends the open text or reasoning run: the next text, reasoning or tool-call part must not
// share its index.
void close_run(ChatStreamState& st, std::vector<IRStreamEvent>& out) {
  if (st.run == ChatStreamState::Run::none) return;
  out.push_back(stop_event(st.run_index));
  st.run = ChatStreamState::Run::none;
}

// Returns the index for a fragment of this kind. The same kind goes on with the open run; another
// kind ends it and takes a new index. Two text fragments and then reasoning give 0, 0, a stop for
// 0, then 1. No start event is made for a run, so its first delta is what opens it.
std::int64_t open_run(ChatStreamState& st, ChatStreamState::Run kind, std::vector<IRStreamEvent>& out) {
  if (st.run == kind) return st.run_index;
  close_run(st, out);
  st.run = kind;
  st.run_index = st.next_global_index++;
  return st.run_index;
}

// A provider that fails mid-stream says so in an "error" member, in its own words.
IRStreamEvent error_event(const bj::object& err) {
  IRStreamEvent ev;
  ev.type = kEventError;
  ev.error_type = get_string(err, "type");
  ev.error_message = get_string(err, "message");
  // Without a message the whole error object is passed on as JSON text, so the provider's details
  // are not lost; the fixed text is for when even that cannot be written.
  if (ev.error_message.empty()) ev.error_message = marshal_json(bj::value(err)).value_or("upstream error");
  return ev;
}

// One chunk can give several events, and their order is fixed: message start, text, reasoning,
// tool calls, then the finish or the error. The state carries the open run and the index maps from
// chunk to chunk, so the chunks of a stream must be decoded in order with the same state.
std::vector<IRStreamEvent> decode_chunk(const bj::object& o, ChatStreamState& st) {
  std::vector<IRStreamEvent> out;
  const auto& choices = get_list(o, "choices");
  const auto* err = get_object(o, "error");
  // A chunk without choices is either a failure or the closing usage report; the error is looked
  // at first.
  if (choices.empty()) {
    if (err) {
      out.push_back(error_event(*err));
    } else if (const auto* u = get_object(o, "usage")) {
      IRStreamEvent ev;
      ev.type = kEventMessageDelta;
      ev.usage = decode_usage(*u);
      out.push_back(std::move(ev));
    }
    return out;
  }
  const auto& choice = as_object(choices[0]);
  const auto& delta = as_object(member(choice, "delta"));
  const std::string finish = get_string(choice, "finish_reason");
  // The first non-empty id and model are kept for the whole stream; later chunks do not change
  // them.
  if (st.response_id.empty()) st.response_id = get_string(o, "id");
  if (st.model.empty()) st.model = get_string(o, "model");

  if (get_string(delta, "role") == "assistant") {
    IRStreamEvent ev;
    ev.type = kEventMessageStart;
    ev.response_id = st.response_id;
    ev.response_model = st.model;
    out.push_back(std::move(ev));
  }
  // An opening chunk often has an empty content beside the role; skipping it avoids an empty delta
  // and does not open a run.
  if (auto text = get_string(delta, "content"); !text.empty()) {
    IRStreamEvent ev;
    ev.type = kEventPartDelta;
    ev.index = open_run(st, ChatStreamState::Run::text, out);
    ev.delta_text = std::move(text);
    out.push_back(std::move(ev));
  }
  if (auto text = get_string(delta, "reasoning_content"); !text.empty()) {
    IRStreamEvent ev;
    ev.type = kEventPartDelta;
    ev.index = open_run(st, ChatStreamState::Run::reasoning, out);
    ev.delta_text = std::move(text);
    ev.delta_type = kDeltaReasoning;
    out.push_back(std::move(ev));
  }
  if (const auto* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
    for (const auto& el : calls->get_array()) {
      const auto& c = as_object(el);
      const std::int64_t u = get_int_default(c, "index");
      const std::string id = get_string(c, "id");
      const auto& fn = as_object(member(c, "function"));
      std::string args = get_string(fn, "arguments");
      // The first fragment with an id starts the call. Some providers repeat the id on each
      // fragment, so the flag for this index prevents a second start.
      if (!id.empty() && !st.tool_start_emitted.contains(u)) {
        // Must come before the call takes its index: text after the call then opens a new run
        // instead of continuing the old one.
        close_run(st, out);
        st.tool_start_emitted[u] = true;
        const std::int64_t g = st.next_global_index++;
        st.tool_index_to_global[u] = g;
        IRStreamEvent ev;
        ev.type = kEventPartStart;
        ev.index = g;
        ev.part = std::make_shared<IRContentPart>();
        ev.part->type = kPartToolCall;
        ev.part->tool_call = std::make_shared<IRToolCallPart>();
        ev.part->tool_call->id = id;
        ev.part->tool_call->name = get_string(fn, "name");
        out.push_back(std::move(ev));
      }
      // A repeated id still carries its fragment.
      if (!args.empty()) {
        // A fragment whose index never had a start has no part to belong to and is dropped.
        if (auto it = st.tool_index_to_global.find(u); it != st.tool_index_to_global.end()) {
          // Text may have come in between two fragments of the call, so a run can be open again at
          // this point.
          close_run(st, out);
          IRStreamEvent ev;
          ev.type = kEventPartDelta;
          ev.index = it->second;
          ev.delta_json = std::move(args);
          out.push_back(std::move(ev));
        }
      }
    }
  }
  // An error takes the place of the finish, so a failed stream is not also reported as ended
  // normally.
  if (err) {
    out.push_back(error_event(*err));
  } else if (!finish.empty()) {
    IRStreamEvent ev;
    ev.type = kEventMessageDelta;
    ev.stop_reason = map_finish_reason(finish);
    out.push_back(std::move(ev));
  }
  if (!out.empty()) {
    // Some providers put the usage in the finishing chunk. It rides on the last event made from
    // the chunk, so a finish of "stop" with usage gives one message_delta holding both.
    if (const auto* u = get_object(o, "usage")) out.back().usage = decode_usage(*u);
  }
  return out;
}

// All chunks share a fixed id, and the model is whatever the state has learned so far.
bj::object chunk_base(const ChatStreamState& st) {
  return bj::object{{"id", "chatcmpl-stream"}, {"object", "chat.completion.chunk"}, {"created", now()}, {"model", sv(st.model)}};
}

// The finish value is null while the stream runs and a text in the chunk that ends it.
bj::array one_choice(bj::object delta, bj::value finish) {
  return bj::array{bj::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}};
}

// Turns one event into zero, one or two chunks. The state remembers the model, which parts are
// reasoning and how the calls are numbered, so the events of a stream must pass through the same
// state in order.
std::vector<bj::value> encode_event(const IRStreamEvent& ev, ChatStreamState& st) {
  // Kept from the first event that names it, because later events may not, yet each chunk has to
  // show the model.
  if (!ev.response_model.empty() && st.model.empty()) st.model = ev.response_model;
  std::vector<bj::value> out;
  auto add = [&](bj::array choices) {
    bj::object c = chunk_base(st);
    c["choices"] = std::move(choices);
    out.push_back(std::move(c));
  };
  if (ev.type == kEventMessageStart) {
    add(one_choice(bj::object{{"role", "assistant"}, {"content", ""}}, nullptr));
  } else if (ev.type == kEventPartStart) {
    // A start of this kind sends nothing itself; the index is noted because its deltas may come
    // without the reasoning type. A text start sends nothing either.
    if (ev.part && ev.part->type == kPartReasoning) st.reasoning_parts.insert(ev.index);
    if (ev.part && ev.part->type == kPartToolCall && ev.part->tool_call) {
      const auto& call = *ev.part->tool_call;
      // Fragments follow as deltas; a "{}" here would prefix them.
      std::string args = has_arguments(call) ? serialize_call_args(&call) : std::string();
      // The number is assigned here and found again by index in the deltas, which then need no id
      // or name.
      bj::object tc{{"index", st.call_number(ev.index)},
                    {"id", sv(call.id)},
                    {"type", "function"},
                    {"function", bj::object{{"name", sv(call.name)}, {"arguments", std::move(args)}}}};
      add(one_choice(bj::object{{"tool_calls", bj::array{std::move(tc)}}}, nullptr));
    }
  } else if (ev.type == kEventPartDelta) {
    if (!ev.delta_text.empty()) {
      const bool reasoning = ev.delta_type == kDeltaReasoning || st.reasoning_parts.contains(ev.index);
      add(one_choice(bj::object{{reasoning ? "reasoning_content" : "content", sv(ev.delta_text)}}, nullptr));
    } else if (!ev.delta_json.empty()) {
      bj::object tc{{"index", st.call_number(ev.index)}, {"function", bj::object{{"arguments", sv(ev.delta_json)}}}};
      add(one_choice(bj::object{{"tool_calls", bj::array{std::move(tc)}}}, nullptr));
    }
  } else if (ev.type == kEventMessageDelta) {
    // An event with usage and no stop reason is a pure usage report and must not end the answer.
    // One with neither still sends a finish, written as "stop".
    if (!ev.stop_reason.empty() || !ev.usage) add(one_choice(bj::object{}, bj::value(map_stop_to_finish(ev.stop_reason))));
    if (ev.usage) {
      bj::object c = chunk_base(st);
      // Usage goes in a separate chunk with an empty choices array, after the finish; decode_chunk
      // reads that same form in its branch without choices.
      c["choices"] = bj::array{};
      c["usage"] = encode_usage(*ev.usage);
      out.push_back(std::move(c));
    }
  } else if (ev.type == kEventError) {
    bj::object c = chunk_base(st);
    // The finish_reason "error" is sent in any case, so a client that ignores the "error" member
    // still sees the stream end.
    c["choices"] = one_choice(bj::object{}, "error");
    if (!ev.error_message.empty()) c["error"] = bj::object{{"message", sv(ev.error_message)}, {"type", sv(ev.error_type)}};
    out.push_back(std::move(c));
  }
  // Part stops and the done event reach this point with nothing added, as the chat wire has no
  // chunk for them.
  return out;
}

class OpenAIChatAdapter final : public ProtocolAdapter {
 public:
  Result<IRRequest> decode_request(const JsonPtr& body) const override { return decode_request_body(body); }
  Result<IRResponse> decode_response(const JsonPtr& body) const override { return decode_response_body(body); }
  Result<std::vector<IRStreamEvent>> decode_stream_event(const JsonPtr& chunk, StreamState* state) const override {
    // Used when the state is null or belongs to another adapter: the chunk is decoded on its own,
    // and indices and open runs are not carried to the next call.
    ChatStreamState scratch;
    auto* st = dynamic_cast<ChatStreamState*>(state);
    return decode_chunk(as_object(chunk.get()), st ? *st : scratch);
  }
  Result<bj::value> encode_request(const IRRequest& req) const override { return encode_request_body(req); }
  Result<bj::value> encode_response(const IRResponse& resp) const override { return encode_response_body(resp); }
  Result<std::vector<bj::value>> encode_stream_event(const IRStreamEvent& ev, StreamState* state) const override {
    ChatStreamState scratch;
    auto* st = dynamic_cast<ChatStreamState*>(state);
    return encode_event(ev, st ? *st : scratch);
  }
  // One state serves one stream. Decoding and encoding use separate fields of it except for the
  // model, which both write.
  std::unique_ptr<StreamState> new_stream_state() const override { return std::make_unique<ChatStreamState>(); }
  std::string protocol() const override { return std::string(kOpenAIChat); }
};

}  // namespace

Result<std::string> chat_response_to_chat(const boost::json::value& body) {
  // Lives here because the view points at it until the text is written.
  std::string stop;
  return write_chat_response(answer_view(body, stop));
}

std::optional<ChatAnswer> read_chat_answer(std::string_view text) {
  // Text the scan refuses gives no answer, and the reader sees just the part up to the end the
  // scan reports.
  auto end = json::scan(text);
  if (!end) return std::nullopt;
  return ChatAnswerReader(text.substr(0, *end)).read();
}

Result<std::string> write_chat_answer(const ChatAnswer& answer) { return write_chat_response(answer_view(answer)); }

// decode_response_body's reads, taken from the answer's members.
IRResponse decode_chat_answer(const ChatAnswer& a) {
  IRResponse r;
  r.id = a.id;
  r.model = a.model;
  r.created = a.created;
  // Text, calls, then reasoning, the same order as decode_response_body.
  if (!a.text.empty()) r.content.push_back(text_part(a.text));
  for (const auto& c : a.calls) {
    auto call = std::make_shared<IRToolCallPart>();
    call->id = c.id;
    call->name = c.name;
    call->arguments_json = parse_arguments_object(c.arguments);
    call->status = "completed";
    IRContentPart p;
    p.type = kPartToolCall;
    p.tool_call = std::move(call);
    r.content.push_back(std::move(p));
  }
  if (!a.reasoning.empty()) r.content.push_back(reasoning_part(a.reasoning));
  // Already the neutral reason, since ChatAnswerReader maps it while reading; mapping it again
  // would turn tool_use into end_turn.
  r.stop_reason = a.stop_reason;
  if (const auto* u = a.usage.if_object()) r.usage = decode_usage(*u);
  return r;
}

AdapterPtr openai_chat_adapter() {
  // Built once on first use, which C++ makes thread-safe, and shared by all callers. That works
  // because the adapter has no fields of its own; what changes during a stream is in
  // ChatStreamState.
  static const AdapterPtr adapter = std::make_shared<const OpenAIChatAdapter>();
  return adapter;
}

}  // namespace malvoss::llmprotocol
