// The gemini adapter: generateContent bodies and streamGenerateContent chunks.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <deque>
#include <map>
#include <set>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/json/json.hpp"

namespace malvoss::llmprotocol {

namespace {

namespace bj = boost::json;

// Views the same bytes and copies nothing, so the source has to outlive the view. Putting it into
// a Boost.JSON object or array copies the characters, which is why the encoders may pass fields of
// a request they don't own.
bj::string_view sv(std::string_view s) { return bj::string_view(s.data(), s.size()); }

// Any role other than exactly "model" counts as the user's, the empty string included.
std::string gemini_role_to_ir(std::string_view role) {
  return role == "model" ? std::string(kRoleAssistant) : std::string(kRoleUser);
}

std::string generate_part_id() { return fmt::format("gemini_call_{}", next_part_id()); }

// A case-sensitive prefix match: "image/png" gives an image, while "application/pdf" and an empty
// type both end up as a plain file.
std::string mime_type_to_part_type(std::string_view mime) {
  if (mime.starts_with("image/")) return std::string(kPartImage);
  if (mime.starts_with("audio/")) return std::string(kPartAudio);
  return std::string(kPartFile);
}

// A reason not listed here reads as a normal end of turn. Both callers then turn that into tool
// use if the model called a function, so this mapping needs no knowledge of the parts.
std::string finish_reason_to_ir(std::string_view r) {
  if (r == "MAX_TOKENS") return std::string(kStopMaxTokens);
  // Every reason Google gives for withholding output.
  for (std::string_view f : {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY",
                             "IMAGE_PROHIBITED_CONTENT", "IMAGE_RECITATION"}) {
    if (r == f) return std::string(kStopContentFilter);
  }
  return std::string(kStopEndTurn);
}

// Narrower than the way in: "RECITATION" is decoded to the content filter reason and would go out
// again as "SAFETY". Tool use falls through to "STOP", since the functionCall parts themselves
// tell the client about it.
std::string stop_reason_to_gemini(std::string_view r) {
  if (r == kStopMaxTokens || r == "length") return "MAX_TOKENS";
  if (r == kStopContentFilter) return "SAFETY";
  return "STOP";
}

// A call keeps the id the wire gave it; one without gets a new one.
IRContentPart tool_call_part(const bj::object& call, const JsonPtr& owner) {
  IRContentPart p;
  p.type = kPartToolCall;
  p.id = get_string(call, "id");
  if (p.id.empty()) p.id = generate_part_id();
  p.tool_call = std::make_shared<IRToolCallPart>();
  p.tool_call->id = p.id;
  p.tool_call->name = get_string(call, "name");
  if (const auto* args = member(call, "args"); args && args->is_object()) {
    // With an owner this is an aliasing pointer: it points at the args inside the body and keeps
    // the whole body alive, with no copy. Without an owner nothing guarantees that lifetime, so
    // the value is copied.
    p.tool_call->arguments_json = owner ? JsonPtr(owner, args) : std::make_shared<const bj::value>(*args);
    // The text is kept beside the tree because decode_chunk sends arguments as a text delta.
    if (auto text = marshal_json(*args)) p.tool_call->arguments_raw = std::move(*text);
  }
  return p;
}

// The calls of a conversation still waiting for their responses, by function name in call
// order: a response names its call by the id the client kept, else by the function's name (the
// earliest open call of it), so that the id it gets is the one its call got.
struct OpenCalls {
  std::map<std::string, std::deque<std::string>, std::less<>> by_name;
};

IRContentPart reasoning_part(std::string text, std::string signature) {
  IRContentPart p;
  p.type = kPartReasoning;
  p.reasoning = std::make_shared<IRReasoningPart>();
  p.reasoning->content = std::move(text);
  p.reasoning->signature = std::move(signature);
  return p;
}

// The keys are tried in a fixed order and the first match decides, so a part with both "text" and
// "functionCall" is read as text. A part with none of the known keys gives nullopt, and
// decode_parts leaves it out. `calls` is null when a response is decoded, and no ids are paired
// then.
std::optional<IRContentPart> decode_part(const bj::object& o, const JsonPtr& owner, OpenCalls* calls) {
  if (const auto* t = member(o, "text")) {
    // A "text" that isn't a string still makes a part, with empty text.
    std::string text = t->is_string() ? std::string(t->get_string()) : std::string();
    if (get_bool(o, "thought")) return reasoning_part(std::move(text), get_string(o, "thoughtSignature"));
    return text_part(std::move(text));
  }
  if (const auto* fc = get_object(o, "functionCall")) {
    auto p = tool_call_part(*fc, owner);
    if (calls) calls->by_name[p.tool_call->name].push_back(p.tool_call->id);
    return p;
  }
  if (const auto* fr = get_object(o, "functionResponse")) {
    IRContentPart p;
    p.type = kPartToolResult;
    p.tool_result = std::make_shared<IRToolResultPart>();
    const std::string name = get_string(*fr, "name");
    std::string id = get_string(*fr, "id");
    if (calls) {
      // For a name with no earlier call this creates an empty queue, so both branches below can
      // work on it and simply find nothing.
      auto& open = calls->by_name[name];
      // Say two calls of f have ids a and b. A response without an id takes a, and the next takes
      // b. If a response naming b comes first, the other branch removes b, so a later one without
      // an id still gets a.
      if (id.empty() && !open.empty()) {
        id = open.front();
        open.pop_front();
      } else if (auto it = std::find(open.begin(), open.end(), id); it != open.end()) {
        open.erase(it);
      }
    }
    // With neither an id nor an open call, the function's name stands in for the id. encode_parts
    // relies on this: an id it can't look up is sent as the name.
    p.tool_result->tool_call_id = id.empty() ? name : id;
    if (const auto* resp = member(*fr, "response")) {
      p.tool_result->content.push_back(text_part(content_to_string(*resp)));
      // {"error": ...} is how a client reports a failed call.
      if (const auto* ro = resp->if_object(); ro && !ro->contains("output")) {
        if (const auto* e = member(*ro, "error")) {
          p.tool_result->error = content_to_string(*e);
          // A non-empty error is what marks the result as failed (result_response tests for it),
          // so an empty message needs a placeholder to keep the failure visible.
          if (p.tool_result->error.empty()) p.tool_result->error = "error";
        }
      }
    }
    return p;
  }
  if (const auto* in = get_object(o, "inlineData")) {
    IRContentPart p;
    const std::string mime = get_string(*in, "mimeType");
    p.type = mime_type_to_part_type(mime);
    // encode_parts reads these same metadata keys, so they have to be changed in both places
    // together.
    p.metadata["mime_type"] = mime;
    p.metadata["data"] = get_string(*in, "data");
    return p;
  }
  if (const auto* fd = get_object(o, "fileData")) {
    IRContentPart p;
    const std::string mime = get_string(*fd, "mimeType");
    // An image by address is an image, whichever wire it goes on to.
    if (mime.starts_with("image/")) {
      p.type = kPartImage;
      p.metadata["mime_type"] = mime;
      p.metadata["url"] = get_string(*fd, "fileUri");
      return p;
    }
    // The address is stored under "file_uri", not "url" as for an image. encode_parts uses the
    // presence of that key to tell a file by address from one with inline data.
    p.type = kPartFile;
    p.metadata["mime_type"] = mime;
    p.metadata["file_uri"] = get_string(*fd, "fileUri");
    return p;
  }
  return std::nullopt;
}

// Elements that aren't objects are skipped, as are unknown parts, so the result can be shorter
// than the list and its positions need not match.
std::vector<IRContentPart> decode_parts(const bj::array& list, const JsonPtr& owner, OpenCalls* calls = nullptr) {
  std::vector<IRContentPart> out;
  for (const auto& el : list) {
    const auto* o = el.if_object();
    if (!o) continue;
    if (auto p = decode_part(*o, owner, calls)) out.push_back(std::move(*p));
  }
  return out;
}

// Function names by call id: a response names its function, never the call's id.
using CallNames = std::map<std::string, std::string, std::less<>>;

// A result's "response" object: a client's own object as it was (not wrapped again), else the
// text under "error" for a failed call or under "text".
bj::value result_response(const IRToolResultPart& res) {
  std::string text;
  for (const auto& c : res.content)
    if (c.type == kPartText) text += c.text;
  // With no text to show, the error message is the payload: no content and the error "timeout"
  // give {"error": "timeout"}.
  if (text.empty()) text = res.error;
  // The text {"temp": 21} goes out as that object. The texts sunny and [1] are not objects, so
  // they are wrapped: {"text": "sunny"} and {"text": "[1]"}. An object is passed on as it is even
  // for a failed call, so a decoded {"error": ...} doesn't end up nested in a second one.
  if (auto v = json::parse(text); v && v->is_object()) return std::move(*v);
  return bj::object{{res.error.empty() ? "text" : "error", text}};
}

// `client`: the parts go to a Gemini client, which sees call ids and thoughts; upstream they
// would be refused or re-read as the model's own.
bj::array encode_parts(const std::vector<IRContentPart>& parts, const CallNames* names, bool client) {
  bj::array out;
  for (const auto& p : parts) {
    if (p.type == kPartText) {
      out.push_back(bj::object{{"text", sv(p.text)}});
    } else if (p.type == kPartReasoning && p.reasoning && client) {
      out.push_back(bj::object{{"text", sv(p.reasoning->content)}, {"thought", true}});
    } else if (p.type == kPartImage) {
      if (auto d = image_data_of(p)) {
        out.push_back(bj::object{{"inlineData", bj::object{{"mimeType", d->mime_type}, {"data", d->data}}}});
      } else {
        bj::object fd{{"fileUri", image_url_of(p)}};
        // An image known only by its address may have no type; the key is then left out instead of
        // being sent empty.
        if (auto mime = metadata_of(p, "mime_type"); !mime.empty()) fd["mimeType"] = mime;
        out.push_back(bj::object{{"fileData", std::move(fd)}});
      }
    } else if (p.type == kPartFile && !metadata_of(p, "file_uri").empty()) {
      // This branch has to come before the next one, which takes every remaining file and would
      // send this one as inlineData, losing its address.
      out.push_back(bj::object{{"fileData", bj::object{{"mimeType", metadata_of(p, "mime_type")}, {"fileUri", metadata_of(p, "file_uri")}}}});
    } else if (p.type == kPartAudio || p.type == kPartFile) {
      out.push_back(bj::object{{"inlineData", bj::object{{"mimeType", metadata_of(p, "mime_type")}, {"data", metadata_of(p, "data")}}}});
    } else if (p.type == kPartToolCall && p.tool_call) {
      bj::object fc{{"name", sv(p.tool_call->name)}};
      if (p.tool_call->arguments_json) {
        fc["args"] = *p.tool_call->arguments_json;
      } else if (!p.tool_call->arguments_raw.empty()) {
        fc["args"] = sv(p.tool_call->arguments_raw);
      }
      if (client && !p.tool_call->id.empty()) fc["id"] = sv(p.tool_call->id);
      out.push_back(bj::object{{"functionCall", std::move(fc)}});
    } else if (p.type == kPartToolResult && p.tool_result) {
      const auto& res = *p.tool_result;
      // The call id is the starting value and is replaced when the call is known: "call_1"
      // becomes, say, "get_weather". If the lookup fails it stays, which is right for a result
      // whose id was already the function's name.
      std::string_view name = res.tool_call_id;
      if (names) {
        if (auto it = names->find(res.tool_call_id); it != names->end()) name = it->second;
      }
      out.push_back(bj::object{{"functionResponse", bj::object{{"name", sv(name)}, {"response", result_response(res)}}}});
    }
  }
  return out;
}

IRRequest decode_request_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRRequest r;
  if (const auto* si = get_object(o, "systemInstruction")) {
    // The parts are joined with no separator: "Be " and "brief" give "Be brief".
    for (const auto& p : get_list(*si, "parts")) r.system += get_string(as_object(p), "text");
  }
  // Shared by all contents, because a call sits in a model turn and its response in a later user
  // turn. The contents must be decoded in order for the pairing to work.
  OpenCalls calls;
  for (const auto& el : get_list(o, "contents")) {
    const auto* c = el.if_object();
    if (!c) continue;
    IRMessage m;
    m.role = gemini_role_to_ir(get_string(*c, "role"));
    if (const auto* parts = member(*c, "parts"); parts && parts->is_array()) {
      m.parts = decode_parts(parts->get_array(), body, &calls);
    }
    // A content whose "parts" is missing or not an array still becomes a message, with no parts.
    r.messages.push_back(std::move(m));
  }
  // The declarations of all tools go into one flat list; encode_request_body puts them back under
  // a single tool.
  for (const auto& t : get_list(o, "tools")) {
    for (const auto& f : get_list(as_object(t), "functionDeclarations")) {
      const auto* fo = f.if_object();
      if (!fo) continue;
      IRToolDecl d;
      d.type = "function";
      d.name = get_string(*fo, "name");
      d.description = get_string(*fo, "description");
      // Points into the body and shares its ownership, so the schema stays valid for as long as
      // the request holds it.
      if (const auto* params = member(*fo, "parameters"); params && !params->is_null()) d.parameters = JsonPtr(body, params);
      r.tools.push_back(std::move(d));
    }
  }
  if (const auto* tc = get_object(o, "toolConfig")) {
    if (const auto* fcc = get_object(*tc, "functionCallingConfig")) {
      r.tool_choice = std::make_shared<IRToolChoice>();
      const std::string mode = get_string(*fcc, "mode");
      r.tool_choice->type = mode == "AUTO" ? "auto" : mode == "NONE" ? "none" : "any";
      const auto& names = get_list(*fcc, "allowedFunctionNames");
      if (!names.empty() && names[0].is_string()) r.tool_choice->name = std::string(names[0].get_string());
    }
  }
  if (const auto* gc = get_object(o, "generationConfig")) {
    r.temperature = get_float(*gc, "temperature");
    r.top_p = get_float(*gc, "topP");
    if (auto mt = get_int(*gc, "maxOutputTokens")) r.max_tokens = *mt;
    if (auto stop = get_string_list(*gc, "stopSequences")) r.stop = std::move(*stop);
  }
  return r;
}

// Makes two passes over the messages: the first collects the name of each call, the second builds
// the contents and merges neighbouring turns of the same role.
bj::value encode_request_body(const IRRequest& r) {
  bj::object b;
  if (!r.system.empty()) b["systemInstruction"] = bj::object{{"parts", bj::array{bj::object{{"text", sv(r.system)}}}}};
  if (r.messages.empty()) {
    b["contents"] = nullptr;
  } else {
    // Filled before anything is encoded, so a result finds its function's name wherever its call
    // stands. If an id occurs twice, emplace keeps the first name.
    CallNames names;
    for (const auto& m : r.messages)
      for (const auto& p : m.parts)
        if (p.type == kPartToolCall && p.tool_call) names.emplace(p.tool_call->id, p.tool_call->name);
    bj::array contents;
    // Starts empty and so equals neither role. The first message therefore never takes the merge
    // path, where contents.back() needs an element to exist.
    std::string_view last_role;
    for (const auto& m : r.messages) {
      // The system prompt travels once, as "systemInstruction".
      if (m.role == kRoleSystem && !r.system.empty()) continue;
      // A system message that gets this far, because r.system is empty, is sent as a user turn.
      const std::string_view role = m.role == kRoleAssistant ? "model" : "user";
      auto parts = encode_parts(m.parts, &names, false);
      // One content per turn: calls made together are answered together, as Google requires.
      if (role == last_role) {
        // Nothing to add, so the previous content of this role stays as it is.
        if (parts.empty()) continue;
        // Two user messages with one tool result each, after a model turn with two calls, become a
        // single user content with two functionResponse parts.
        auto& prev = contents.back().get_object()["parts"];
        if (prev.is_array()) {
          for (auto& p : parts) prev.get_array().push_back(std::move(p));
        } else {
          // "parts" is null here when the earlier turn had nothing that could be sent; this turn's
          // parts then take its place.
          prev = std::move(parts);
        }
        continue;
      }
      bj::object c{{"role", role}};
      // A turn with no parts to send keeps its place with a null, which the merge above has to
      // allow for.
      c["parts"] = parts.empty() ? bj::value(nullptr) : bj::value(std::move(parts));
      contents.push_back(std::move(c));
      last_role = role;
    }
    b["contents"] = std::move(contents);
  }
  if (!r.tools.empty()) {
    bj::array decls;
    for (const auto& t : r.tools) {
      bj::object d{{"name", sv(t.name)}, {"description", sv(t.description)}};
      if (t.parameters) d["parameters"] = *t.parameters;
      decls.push_back(std::move(d));
    }
    b["tools"] = bj::array{bj::object{{"functionDeclarations", std::move(decls)}}};
  }
  if (r.tool_choice) {
    bj::object fcc;
    const auto& t = r.tool_choice->type;
    if (t == "auto") fcc["mode"] = "AUTO";
    if (t == "none") fcc["mode"] = "NONE";
    // The neutral form has two words for a forced call, and both map to the same mode.
    if (t == "required" || t == "any") fcc["mode"] = "ANY";
    if (!r.tool_choice->name.empty()) fcc["allowedFunctionNames"] = bj::array{sv(r.tool_choice->name)};
    b["toolConfig"] = bj::object{{"functionCallingConfig", std::move(fcc)}};
  }
  bj::object gc;
  // The test is for presence, not value, so an explicit temperature of 0 is still sent. For
  // max_tokens, by contrast, 0 means not set.
  if (r.temperature) gc["temperature"] = *r.temperature;
  if (r.top_p) gc["topP"] = *r.top_p;
  if (r.max_tokens > 0) gc["maxOutputTokens"] = r.max_tokens;
  if (!r.stop.empty()) {
    bj::array stop;
    for (const auto& s : r.stop) stop.push_back(sv(s));
    gc["stopSequences"] = std::move(stop);
  }
  // With no setting given, the whole key is left out.
  if (!gc.empty()) b["generationConfig"] = std::move(gc);
  return b;
}

// The wire's candidate count leaves the thoughts out; the neutral output holds them. The prompt
// count includes the cached part on both sides.
std::shared_ptr<IRUsage> decode_usage(const bj::object& u) {
  auto out = std::make_shared<IRUsage>();
  out->input_tokens = get_int_default(u, "promptTokenCount");
  out->reasoning_tokens = get_int_default(u, "thoughtsTokenCount");
  out->output_tokens = add_tokens(get_int_default(u, "candidatesTokenCount"), out->reasoning_tokens);
  out->cache_read_input_tokens = get_int_default(u, "cachedContentTokenCount");
  out->total_tokens = add_tokens(out->input_tokens, out->output_tokens);
  return out;
}

// The reverse of decode_usage: output 50 with reasoning 30 gives 20 candidate tokens and, for a
// prompt of 100, a total of 150. The candidate count is held at 0 if the reasoning count is larger
// than the output. Cached and thought counts are sent only when above zero.
bj::object encode_usage(const IRUsage& u) {
  bj::object o{{"promptTokenCount", u.input_tokens},
               {"candidatesTokenCount", std::max<std::int64_t>(0, sub_tokens(u.output_tokens, u.reasoning_tokens))},
               {"totalTokenCount", add_tokens(u.input_tokens, u.output_tokens)}};
  if (u.cache_read_input_tokens > 0) o["cachedContentTokenCount"] = u.cache_read_input_tokens;
  if (u.reasoning_tokens > 0) o["thoughtsTokenCount"] = u.reasoning_tokens;
  return o;
}

IRResponse decode_response_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRResponse r;
  r.id = get_string(o, "id");
  r.model = get_string(o, "model");
  // The time of decoding; it is not taken from the body.
  r.created = now();
  // Only the first candidate is used, here as in decode_chunk, because the neutral response holds
  // a single answer.
  const auto& cands = get_list(o, "candidates");
  if (!cands.empty() && cands[0].is_object()) {
    const auto& c = cands[0].get_object();
    r.content = decode_parts(get_list(as_object(member(c, "content")), "parts"), body);
    if (auto fr = get_string(c, "finishReason"); !fr.empty()) {
      r.stop_reason = finish_reason_to_ir(fr);
      // Google has no reason of its own for stopping to have tools called.
      const bool calls = std::any_of(r.content.begin(), r.content.end(),
                                     [](const IRContentPart& p) { return p.type == kPartToolCall; });
      // Only a normal end is changed. A response cut off by MAX_TOKENS keeps that reason even if
      // it contains calls.
      if (calls && r.stop_reason == kStopEndTurn) r.stop_reason = kStopToolUse;
    }
  }
  if (const auto* u = get_object(o, "usageMetadata")) r.usage = decode_usage(*u);
  return r;
}

// Always writes exactly one candidate, which may be an empty object when there is neither content
// nor a stop reason.
bj::value encode_response_body(const IRResponse& r) {
  bj::object cand;
  if (!r.content.empty()) cand["content"] = bj::object{{"role", "model"}, {"parts", encode_parts(r.content, nullptr, true)}};
  if (!r.stop_reason.empty()) cand["finishReason"] = stop_reason_to_gemini(r.stop_reason);
  bj::object b{{"id", sv(r.id)}};
  if (r.created > 0) b["created"] = r.created;
  b["candidates"] = bj::array{std::move(cand)};
  if (r.usage) b["usageMetadata"] = encode_usage(*r.usage);
  return b;
}

// ---- Streams ----

class GeminiStreamState final : public StreamState {
 public:
  std::string_view type_name() const override { return "*llmprotocol.geminiStreamState"; }

  // Decoding: text positions (thought or not) -> IR index, in order of first appearance; calls
  // take the next free index of their own.
  std::map<std::pair<std::int64_t, bool>, std::int64_t> text_index;
  // Each index the decoder has opened. The finish goes through it to close them, in ascending
  // order because the set is sorted.
  std::set<std::int64_t> parts_started;
  // One counter for text, thoughts and calls, so an index is never given out twice within a
  // stream.
  std::int64_t next_index = 0;
  // Kept across chunks, since the finish reason may arrive in a later chunk than the call.
  bool saw_call = false;
  std::string response_id;
  std::string model;
  // Set once the finish has been decoded; any later chunk then gives no events, so the closing
  // events can't be sent twice.
  bool done = false;

  // Encoding: calls held until their part stops, then sent whole; indices that started as
  // reasoning.
  struct PendingCall {
    std::string id;
    std::string name;
    std::string args;
  };
  // Keyed by IR index and sorted, so calls still held at the finish go out in index order.
  std::map<std::int64_t, PendingCall> calls;
  std::set<std::int64_t> reasoning_parts;
};

// Turns one chunk into start, delta and stop events. The wire sends bare parts without marking
// where they begin or end, so `st` remembers what is open from one chunk to the next. Chunks of a
// stream must be passed in order, with the same state.
std::vector<IRStreamEvent> decode_chunk(const bj::object& o, const JsonPtr& owner, GeminiStreamState& st) {
  std::vector<IRStreamEvent> out;
  if (st.done) return out;
  // Google reports a failure mid-stream as an error object, in its own words.
  if (const auto* err = get_object(o, "error")) {
    IRStreamEvent ev;
    ev.type = kEventError;
    ev.error_type = get_string(*err, "status");
    ev.error_message = get_string(*err, "message");
    if (ev.error_message.empty()) ev.error_message = marshal_json(bj::value(*err)).value_or("upstream error");
    out.push_back(std::move(ev));
    return out;
  }
  const auto& cands = get_list(o, "candidates");
  if (cands.empty() || !cands[0].is_object()) return out;
  const auto& cand = cands[0].get_object();
  const auto* content = get_object(cand, "content");
  if (!content) return out;
  const auto& parts = get_list(*content, "parts");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto* p = parts[i].if_object();
    if (!p) continue;
    if (const auto* fc = get_object(*p, "functionCall")) {
      // A call is whole in one part: its own start and one argument delta.
      auto part = std::make_shared<IRContentPart>(tool_call_part(*fc, owner));
      const std::int64_t idx = st.next_index++;
      st.parts_started.insert(idx);
      st.saw_call = true;
      // The arguments are moved out of the part, so the start event carries only the id and name.
      // Left in both, they would be counted twice by a consumer that takes them from the start and
      // adds the deltas.
      std::string args = part->tool_call->arguments_raw;
      part->tool_call->arguments_raw.clear();
      part->tool_call->arguments_json = nullptr;
      IRStreamEvent start;
      start.type = kEventPartStart;
      start.index = idx;
      start.response_id = st.response_id;
      start.part = std::move(part);
      out.push_back(std::move(start));
      IRStreamEvent delta;
      delta.type = kEventPartDelta;
      delta.index = idx;
      // A call without arguments still gets a delta, holding an empty object, so the joined deltas
      // always form valid JSON.
      delta.delta_json = args.empty() ? "{}" : std::move(args);
      out.push_back(std::move(delta));
      continue;
    }
    const std::string text = get_string(*p, "text");
    // A thought is the model's reasoning, never its answer.
    const bool thought = get_bool(*p, "thought");
    const auto pos = static_cast<std::int64_t>(i);
    // The position alone isn't enough: a thought at position 0 may be followed, in the next chunk,
    // by answer text at position 0. If the first gets index 0, the second gets index 1, and
    // further text of either kind at that position goes on under its own index.
    auto [it, fresh] = st.text_index.try_emplace({pos, thought}, st.next_index);
    if (fresh) {
      ++st.next_index;
      st.parts_started.insert(it->second);
      IRStreamEvent start;
      start.type = kEventPartStart;
      start.index = it->second;
      start.response_id = st.response_id;
      // Starts empty; the text follows as a delta, so the first chunk is handled like the later
      // ones.
      start.part = std::make_shared<IRContentPart>(thought ? reasoning_part("", "") : text_part(""));
      out.push_back(std::move(start));
    }
    if (!text.empty()) {
      IRStreamEvent delta;
      delta.type = kEventPartDelta;
      delta.index = it->second;
      delta.delta_text = text;
      if (thought) delta.delta_type = kDeltaReasoning;
      out.push_back(std::move(delta));
    }
  }
  const std::string finish = get_string(cand, "finishReason");
  if (!finish.empty()) {
    // The wire never says that a part has ended, so all of them stay open until the finish and are
    // closed here, ahead of the message's own end.
    for (auto idx : st.parts_started) {
      IRStreamEvent stop;
      stop.type = kEventPartStop;
      stop.index = idx;
      out.push_back(std::move(stop));
    }
    std::shared_ptr<IRUsage> usage;
    if (const auto* u = get_object(o, "usageMetadata")) usage = decode_usage(*u);
    IRStreamEvent md;
    md.type = kEventMessageDelta;
    md.stop_reason = finish_reason_to_ir(finish);
    // Same rule as in decode_response_body, but it also covers calls from earlier chunks.
    if (st.saw_call && md.stop_reason == kStopEndTurn) md.stop_reason = kStopToolUse;
    // The message delta and the done event share one usage object, which is null if the chunk
    // carried none.
    md.usage = usage;
    out.push_back(std::move(md));
    IRStreamEvent done;
    done.type = kEventDone;
    done.response_id = st.response_id;
    done.usage = usage;
    out.push_back(std::move(done));
    st.done = true;
  }
  return out;
}

// "finishReason" is always written: null while the stream runs, a string only in the last chunk.
bj::object content_chunk(bj::array parts, bj::value finish) {
  return bj::object{{"candidates", bj::array{bj::object{{"content", bj::object{{"role", "model"}, {"parts", std::move(parts)}}},
                                                         {"finishReason", std::move(finish)}}}}};
}

// Parsing waits until the call is complete, because a fragment such as {"ci is not JSON by itself.
// Text that is empty, can't be parsed or isn't an object gives empty args.
bj::object call_chunk(const GeminiStreamState::PendingCall& call) {
  bj::value args = bj::object{};
  if (auto parsed = json::parse(call.args); parsed && parsed->is_object()) args = std::move(*parsed);
  bj::object fc{{"name", sv(call.name)}, {"args", std::move(args)}};
  if (!call.id.empty()) fc["id"] = sv(call.id);
  return content_chunk(bj::array{bj::object{{"functionCall", std::move(fc)}}}, nullptr);
}

// One event can give no chunk (a call's start or its argument deltas, which are only stored) or
// several (a finish that first sends the held calls).
std::vector<bj::value> encode_event(const IRStreamEvent& ev, GeminiStreamState& st) {
  std::vector<bj::value> out;
  if (ev.type == kEventMessageStart) {
    st.response_id = ev.response_id;
    st.model = ev.response_model;
  } else if (ev.type == kEventPartStart) {
    if (ev.part && ev.part->type == kPartText) {
      out.push_back(content_chunk(bj::array{bj::object{{"text", ""}}}, nullptr));
    } else if (ev.part && ev.part->type == kPartReasoning) {
      // Nothing is sent yet; the index is noted so that later deltas can be marked as thoughts
      // even if they don't carry the reasoning type themselves.
      st.reasoning_parts.insert(ev.index);
    } else if (ev.part && ev.part->type == kPartToolCall && ev.part->tool_call) {
      auto& call = st.calls[ev.index];
      call.id = ev.part->tool_call->id;
      call.name = ev.part->tool_call->name;
      const auto& tc = *ev.part->tool_call;
      // An empty object counts as no arguments. Stored as {}, it would have the deltas appended to
      // it, and {}{"a":1} doesn't parse, so call_chunk would send the call with empty args.
      const bool has_args = !tc.arguments_raw.empty() ||
                            (tc.arguments_json && !(tc.arguments_json->is_object() && tc.arguments_json->get_object().empty()));
      if (has_args) call.args = canonical_tool_arguments(tc.arguments_raw, tc.arguments_json);
    }
  } else if (ev.type == kEventPartDelta) {
    if (!ev.delta_text.empty()) {
      bj::object part{{"text", sv(ev.delta_text)}};
      if (ev.delta_type == kDeltaReasoning || st.reasoning_parts.contains(ev.index)) part["thought"] = true;
      out.push_back(content_chunk(bj::array{std::move(part)}, nullptr));
    } else if (!ev.delta_json.empty()) {
      // A delta for an index with no held call is dropped.
      if (auto it = st.calls.find(ev.index); it != st.calls.end()) it->second.args += ev.delta_json;
    }
  } else if (ev.type == kEventPartStop) {
    // A Gemini client sees a call only as one whole part.
    if (auto it = st.calls.find(ev.index); it != st.calls.end()) {
      out.push_back(call_chunk(it->second));
      // Once sent, the call must be removed, or the message delta would send it again.
      st.calls.erase(it);
    }
  } else if (ev.type == kEventMessageDelta) {
    // The upstream's finish may come before its calls are stopped: they are complete by now and
    // go out ahead of the finish, which a client takes as the end.
    for (auto& [idx, call] : st.calls) out.push_back(call_chunk(call));
    // A part stop that arrives after this finds no held call and sends nothing, so each call goes
    // out once.
    st.calls.clear();
    bj::object c = content_chunk(bj::array{}, bj::value(stop_reason_to_gemini(ev.stop_reason)));
    if (ev.usage) c["usageMetadata"] = encode_usage(*ev.usage);
    out.push_back(std::move(c));
  } else if (ev.type == kEventError) {
    // Google's error object: the SDK raises on it (framed bare, see entry_frame).
    out.push_back(bj::object{{"error", bj::object{{"code", 500}, {"message", sv(ev.error_message)}, {"status", "INTERNAL"}}}});
  }
  // The done event matches no branch and gives no chunk: the client has already had its finish and
  // usage with the message delta.
  return out;
}

// Also covers a null state: the dynamic_cast of a null pointer gives null, so the callers end up
// here and the message shows <nil>.
Error wrong_state(const StreamState* state) {
  return Error::make(fmt::format("gemini: invalid stream state type {}", state ? state->type_name() : "<nil>"));
}

class GeminiAdapter final : public ProtocolAdapter {
 public:
  Result<IRRequest> decode_request(const JsonPtr& body) const override { return decode_request_body(body); }
  Result<IRResponse> decode_response(const JsonPtr& body) const override { return decode_response_body(body); }
  Result<std::vector<IRStreamEvent>> decode_stream_event(const JsonPtr& chunk, StreamState* state) const override {
    auto* st = dynamic_cast<GeminiStreamState*>(state);
    if (!st) return platform::fail(wrong_state(state));
    return decode_chunk(as_object(chunk.get()), chunk, *st);
  }
  Result<bj::value> encode_request(const IRRequest& req) const override { return encode_request_body(req); }
  Result<bj::value> encode_response(const IRResponse& resp) const override { return encode_response_body(resp); }
  Result<std::vector<bj::value>> encode_stream_event(const IRStreamEvent& ev, StreamState* state) const override {
    auto* st = dynamic_cast<GeminiStreamState*>(state);
    if (!st) return platform::fail(wrong_state(state));
    return encode_event(ev, *st);
  }
  // Each stream needs a state of its own, since indices, held calls and the done flag belong to
  // one response.
  std::unique_ptr<StreamState> new_stream_state() const override { return std::make_unique<GeminiStreamState>(); }
  std::string protocol() const override { return std::string(kGemini); }
};

}  // namespace

// Created on the first call and shared from then on; C++ makes the initialisation of a local
// static thread-safe. One instance is enough because the adapter has no fields, and whatever
// changes during a stream lives in its GeminiStreamState.
AdapterPtr gemini_adapter() {
  static const AdapterPtr adapter = std::make_shared<const GeminiAdapter>();
  return adapter;
}

}  // namespace malvoss::llmprotocol
