// The openai_responses adapter: Responses API bodies and stream events.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/utils.hpp"

namespace malvoss::llmprotocol {

namespace {

namespace bj = boost::json;

// Boost.JSON has its own string view type, so text is wrapped before it goes into a value. The
// view borrows the characters, and a value built from it makes its own copy.
bj::string_view sv(std::string_view s) { return bj::string_view(s.data(), s.size()); }

// The test is on the bare prefix and the dash is added only when it is missing: with "resp",
// "resp_1" stays as it is, "a1" becomes "resp-a1" and empty text becomes "resp-". encode_event
// relies on that last form to recognise an absent id.
std::string ensure_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return std::string(text);
  return std::string(prefix) + "-" + std::string(text);
}

// Joins the prefix and a fresh id with an underscore, so if next_msg_id() gave 7, "msg_resp" would
// become "msg_resp_7". Two calls with the same prefix differ only through that id.
std::string ensure_msg_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, next_msg_id()); }

// An incomplete response says why in "incomplete_details": the output limit or the filter.
std::string map_status(std::string_view s, const bj::object& response) {
  // Any status other than "failed" or "incomplete", including an empty one, counts as a normal end
  // of turn. Tool use has no status of its own, so the callers work it out from the output items.
  if (s == "failed") return std::string(kStopError);
  if (s == "incomplete") {
    if (get_string_from_map(response, {"incomplete_details", "reason"}) == "content_filter") {
      return std::string(kStopContentFilter);
    }
    // An incomplete response with another reason, or with none, is taken to have hit the output
    // limit.
    return std::string(kStopMaxTokens);
  }
  return std::string(kStopEndTurn);
}

// Goes the other way from map_status. Tool use and an unset reason both come out as "completed",
// since the call items themselves show that a tool is wanted.
std::string status_of(std::string_view stop) {
  if (stop == kStopError) return "failed";
  if (stop == kStopMaxTokens || stop == kStopContentFilter) return "incomplete";
  return "completed";
}

// The reason an incomplete response gives; null otherwise.
bj::value incomplete_details(std::string_view stop) {
  // These two reasons belong to the same stop values that status_of turns into "incomplete", so
  // the two functions must change together. Callers test for null and then leave the field out.
  if (stop == kStopMaxTokens) return bj::object{{"reason", "max_output_tokens"}};
  if (stop == kStopContentFilter) return bj::object{{"reason", "content_filter"}};
  return nullptr;
}

// ---- Requests ----

std::vector<IRContentPart> decode_content(const bj::value* v) {
  // Content may be a plain string or a list of typed parts. A string gives one text part, even
  // when it is empty; a null pointer or any other JSON kind gives no parts. List entries that are
  // not objects, or have an unknown type, are dropped without an error.
  std::vector<IRContentPart> out;
  if (!v) return out;
  if (const auto* s = v->if_string()) {
    out.push_back(text_part(std::string(*s)));
    return out;
  }
  const auto* list = v->if_array();
  if (!list) return out;
  for (const auto& el : *list) {
    const auto* o = el.if_object();
    if (!o) continue;
    const std::string t = get_string(*o, "type");
    // Input and output text share one part type here; encode_input picks the wire name again from
    // the role of the message.
    if (t == "input_text" || t == "output_text" || t == "text") {
      out.push_back(text_part(get_string(*o, "text")));
    } else if (t == "input_image") {
      // By address or inline as a data URL; an uploaded file's id means nothing elsewhere.
      std::string url = get_string(*o, "image_url");
      if (url.empty()) continue;
      IRContentPart p;
      p.type = kPartImage;
      // A data URL is split into MIME type and data, and any other string is kept whole as "url".
      // A part therefore has either the "data" pair or "url", never both.
      if (auto d = parse_data_url(url)) {
        p.metadata["mime_type"] = std::move(d->mime_type);
        p.metadata["data"] = std::move(d->data);
      } else {
        p.metadata["url"] = std::move(url);
      }
      out.push_back(std::move(p));
    } else if (t == "refusal") {
      IRContentPart p;
      p.type = kPartRefusal;
      p.refusal = std::make_shared<IRRefusalPart>();
      p.refusal->text = get_string(*o, "refusal");
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Shared by requests and complete responses. Pieces of a summary list are joined with nothing
// between them, so "a" and "b" become "ab" and the boundaries between parts are not kept.
IRContentPart reasoning_of(const bj::object& item) {
  IRContentPart p;
  p.type = kPartReasoning;
  p.reasoning = std::make_shared<IRReasoningPart>();
  const auto* summary = member(item, "summary");
  if (summary && summary->is_array()) {
    // Summaries are "summary_text" parts.
    for (const auto& el : summary->get_array()) {
      const auto& o = as_object(el);
      const std::string t = get_string(o, "type");
      if (t == "summary_text" || t == "text") p.reasoning->content += get_string(o, "text");
    }
  } else {
    // A summary that is missing or not a list goes through content_to_string, with a JSON null
    // standing for the missing one.
    p.reasoning->content = content_to_string(summary ? *summary : bj::value(nullptr));
  }
  // The encrypted form is opaque and is carried along unread, so that reasoning_item can put it
  // back unchanged.
  p.reasoning->encrypted_content = get_string(item, "encrypted_content");
  return p;
}

// The part takes its id from "call_id", not from the item's own "id", because "call_id" is what a
// later function_call_output refers to. Arguments are kept both as the raw text and parsed, and
// the encoders prefer the raw text.
IRContentPart function_call_of(const bj::object& item) {
  IRContentPart p;
  p.type = kPartToolCall;
  p.id = get_string(item, "call_id");
  p.tool_call = std::make_shared<IRToolCallPart>();
  p.tool_call->id = p.id;
  p.tool_call->name = get_string(item, "name");
  p.tool_call->arguments_raw = get_string(item, "arguments");
  p.tool_call->arguments_json = parse_arguments_object(p.tool_call->arguments_raw);
  p.tool_call->status = get_string(item, "status");
  return p;
}

// Each accepted item becomes one message of its own, in input order: reasoning and calls are not
// merged into the assistant message beside them. A non-empty string stands for a single user
// message, while an empty string, a null pointer or another JSON kind gives no messages.
std::vector<IRMessage> decode_input(const bj::value* input) {
  std::vector<IRMessage> out;
  if (!input) return out;
  if (const auto* s = input->if_string()) {
    if (!s->empty()) {
      IRMessage m;
      m.role = kRoleUser;
      m.parts.push_back(text_part(std::string(*s)));
      out.push_back(std::move(m));
    }
    return out;
  }
  const auto* list = input->if_array();
  if (!list) return out;
  for (const auto& el : *list) {
    const auto* item = el.if_object();
    if (!item) continue;
    std::string type = get_string(*item, "type");
    // An item may leave out its type, as in {"role": "user", "content": "hi"}, and is then read as
    // a message.
    if (type.empty()) type = "message";
    IRMessage m;
    if (type == "message") {
      const std::string role = get_string(*item, "role");
      // "developer" is treated as "system". A missing or unknown role falls back to user.
      m.role = role == "assistant" ? kRoleAssistant : (role == "system" || role == "developer") ? kRoleSystem : kRoleUser;
      // Null or missing content leaves the message without parts, but the message is still added.
      if (const auto* c = member(*item, "content"); c && !c->is_null()) m.parts = decode_content(c);
    } else if (type == "reasoning") {
      m.role = kRoleAssistant;
      m.parts.push_back(reasoning_of(*item));
    } else if (type == "function_call") {
      m.role = kRoleAssistant;
      m.parts.push_back(function_call_of(*item));
    } else if (type == "function_call_output") {
      m.role = kRoleTool;
      IRContentPart p;
      p.type = kPartToolResult;
      p.tool_result = std::make_shared<IRToolResultPart>();
      p.tool_result->tool_call_id = get_string(*item, "call_id");
      p.tool_result->status = get_string(*item, "status");
      p.tool_result->content.push_back(text_part(get_string(*item, "output")));
      m.parts.push_back(std::move(p));
    } else {
      // Skips the push below, so an unknown item type leaves no empty message behind.
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Builds the neutral request in two stages: the input is decoded to messages first, then system
// messages are taken out of the list and folded into r.system. The remaining fields are copied one
// by one, and optional ones stay unset when the body lacks them.
IRRequest decode_request_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRRequest r;
  r.model = get_string(o, "model");
  r.stream = get_bool(o, "stream");
  r.instructions = get_string(o, "instructions");
  // r.system starts from the instructions and grows below, while r.instructions keeps only the
  // field's own text. With instructions "A" and a system message "B", r.system ends as "A\n\nB".
  r.system = r.instructions;
  auto messages = decode_input(member(o, "input"));
  for (auto& m : messages) {
    if (m.role != kRoleSystem) {
      r.messages.push_back(std::move(m));
      continue;
    }
    for (const auto& p : m.parts) {
      // Only text can be merged into the system string, so other parts of a system message are
      // dropped. Skipping empty text also avoids stray blank lines between the pieces.
      if (p.type != kPartText || p.text.empty()) continue;
      if (!r.system.empty()) r.system += "\n\n";
      r.system += p.text;
    }
  }
  r.temperature = get_float(o, "temperature");
  r.top_p = get_float(o, "top_p");
  r.top_k = get_int(o, "top_k");
  r.frequency_penalty = get_float(o, "frequency_penalty");
  r.presence_penalty = get_float(o, "presence_penalty");
  // Without this field max_tokens keeps its default; encode_request_body writes the limit only
  // when it is above zero.
  if (auto m = get_int(o, "max_output_tokens")) r.max_tokens = *m;
  if (auto stop = get_string_list(o, "stop")) r.stop = std::move(*stop);
  r.seed = get_int(o, "seed");
  r.parallel_tool_calls = get_opt_bool(o, "parallel_tool_calls");
  // This shared_ptr points at the inner value but shares ownership of the whole body. Nothing is
  // copied, and the body stays alive for as long as the request holds the pointer. The metadata
  // and the tool parameters use the same technique.
  if (const auto* so = member(o, "stream_options"); so && so->is_object()) r.stream_options = JsonPtr(body, so);
  if (const auto* md = member(o, "metadata"); md && md->is_object()) r.metadata = JsonPtr(body, md);
  r.store = get_opt_bool(o, "store");
  if (auto inc = get_string_list(o, "include")) r.include = std::move(*inc);
  r.user = get_string(o, "user");
  r.reasoning_effort = get_string(o, "reasoning_effort");
  // The flat "reasoning_effort" wins; the nested "reasoning.effort" is read only when the flat one
  // is empty.
  if (r.reasoning_effort.empty()) {
    if (const auto* re = get_object(o, "reasoning")) r.reasoning_effort = get_string(*re, "effort");
  }
  // One JSON null, built on first use and shared by all tools without a parameters object, so that
  // d.parameters is never an empty pointer.
  static const JsonPtr kNull = std::make_shared<const bj::value>(nullptr);
  for (const auto& el : get_list(o, "tools")) {
    const auto* t = el.if_object();
    // Only function tools can be expressed as a declaration here; tools of other types are left
    // out.
    if (!t || get_string(*t, "type") != "function") continue;
    IRToolDecl d;
    d.type = "function";
    d.name = get_string(*t, "name");
    d.description = get_string(*t, "description");
    const auto* params = member(*t, "parameters");
    d.parameters = params && params->is_object() ? JsonPtr(body, params) : kNull;
    r.tools.push_back(std::move(d));
  }
  // A string such as "auto" is kept as the type with an empty name. The object {"type":
  // "function", "name": "f"} becomes type "specific" with name "f", which encode_request_body
  // turns back into the object. Other object types keep their own type name.
  if (const auto* tc = member(o, "tool_choice")) {
    if (const auto* s = tc->if_string()) {
      r.tool_choice = std::make_shared<IRToolChoice>(IRToolChoice{std::string(*s), ""});
    } else if (const auto* to = tc->if_object()) {
      const std::string t = get_string(*to, "type");
      r.tool_choice = std::make_shared<IRToolChoice>(IRToolChoice{t == "function" ? "specific" : t, get_string(*to, "name")});
    }
  }
  return r;
}

// Together with has_image, this decides whether a lone user message can be sent as a plain string,
// which has no room for calls, results or images.
bool has_tool_content(const IRMessage& m) {
  for (const auto& p : m.parts)
    if (p.type == kPartToolCall || p.type == kPartToolResult) return true;
  return false;
}

bool has_image(const IRMessage& m) {
  for (const auto& p : m.parts)
    if (p.type == kPartImage) return true;
  return false;
}

// One message may become several items: a tool message gives one function_call_output for each
// result, and other messages give a message item followed by their calls. With skip_system set,
// system messages are left out because their text travels in "instructions".
bj::value encode_input(const IRRequest& r, bool skip_system) {
  bj::array items;
  for (const auto& m : r.messages) {
    if (m.role == kRoleSystem && skip_system) continue;
    if (m.role == kRoleTool) {
      for (const auto& p : m.parts) {
        if (p.type != kPartToolResult || !p.tool_result) continue;
        std::string out;
        // The output is a single string, so the text parts of a result are joined without a
        // separator and other parts are passed over.
        for (const auto& c : p.tool_result->content)
          if (c.type == kPartText) out += c.text;
        items.push_back(bj::object{{"type", "function_call_output"}, {"call_id", sv(p.tool_result->tool_call_id)}, {"output", out}});
      }
      // A tool message is finished here; it must not also produce a message item below.
      continue;
    }
    if (m.role != kRoleUser && m.role != kRoleAssistant && m.role != kRoleSystem) continue;
    // The API tells text the model wrote from text it was given by the part type, so replayed
    // assistant turns need "output_text".
    const char* text_type = m.role == kRoleAssistant ? "output_text" : "input_text";
    bj::array content;
    // Calls are items of their own, not content parts, so they are gathered apart. A message with
    // text, a call and more text gives one message item with both texts, then the call.
    bj::array calls;
    for (const auto& p : m.parts) {
      if (p.type == kPartText) {
        content.push_back(bj::object{{"type", text_type}, {"text", sv(p.text)}});
      } else if (p.type == kPartImage && m.role != kRoleAssistant) {
        content.push_back(bj::object{{"type", "input_image"}, {"image_url", image_url_of(p)}, {"detail", "auto"}});
      } else if (p.type == kPartToolCall && p.tool_call) {
        const auto& c = *p.tool_call;
        // The one id fills both "call_id" and "id". Empty arguments are sent as "{}" so that the
        // string still parses as JSON.
        calls.push_back(bj::object{{"type", "function_call"}, {"call_id", sv(c.id)}, {"id", sv(c.id)}, {"name", sv(c.name)},
                                   {"arguments", c.arguments_raw.empty() ? "{}" : sv(c.arguments_raw)}, {"status", sv(c.status)}});
      }
    }
    // The message item precedes the calls of the same message.
    if (!content.empty() || calls.empty()) {
      items.push_back(bj::object{{"type", "message"}, {"role", sv(m.role)}, {"content", std::move(content)}});
    }
    for (auto& c : calls) items.push_back(std::move(c));
  }
  // No items gives null rather than an empty list, and the caller stores that null under "input".
  if (items.empty()) return nullptr;
  return items;
}

bj::value encode_request_body(const IRRequest& r) {
  bj::object b;
  b["model"] = sv(r.model);
  // The short form: one user message without tools or images is sent as a bare string. Everything
  // else needs the item list.
  if (r.messages.size() == 1 && r.messages[0].role == kRoleUser && !has_tool_content(r.messages[0]) &&
      !has_image(r.messages[0])) {
    b["input"] = get_text_content(r.messages[0]);
  } else {
    b["input"] = encode_input(r, !r.instructions.empty() || !r.system.empty());
  }
  if (!r.instructions.empty()) {
    b["instructions"] = sv(r.instructions);
  } else if (!r.system.empty()) {
    b["instructions"] = sv(r.system);
  }
  // From here on, fields that are unset, empty or zero are left out, so the service applies its
  // own defaults. An optional that holds a value is written even if the value is 0, such as a
  // temperature of 0.
  if (r.stream) b["stream"] = true;
  if (r.temperature) b["temperature"] = *r.temperature;
  if (r.top_p) b["top_p"] = *r.top_p;
  if (r.max_tokens > 0) b["max_output_tokens"] = r.max_tokens;
  if (!r.stop.empty()) {
    bj::array stop;
    for (const auto& s : r.stop) stop.push_back(sv(s));
    b["stop"] = std::move(stop);
  }
  if (r.seed) b["seed"] = *r.seed;
  if (!r.user.empty()) b["user"] = sv(r.user);
  if (!r.reasoning_effort.empty()) b["reasoning_effort"] = sv(r.reasoning_effort);
  if (!r.tools.empty()) {
    bj::array tools;
    for (const auto& t : r.tools) {
      bj::object o{{"type", "function"}, {"name", sv(t.name)}, {"description", sv(t.description)}};
      if (t.parameters) o["parameters"] = *t.parameters;
      tools.push_back(std::move(o));
    }
    b["tools"] = std::move(tools);
  }
  if (r.tool_choice) {
    const auto& t = r.tool_choice->type;
    // "none" and "required" have the same name on both sides, "specific" becomes an object naming
    // the function, and every other type is sent as "auto".
    if (t == "none" || t == "required") {
      b["tool_choice"] = sv(t);
    } else if (t == "specific") {
      b["tool_choice"] = bj::object{{"type", "function"}, {"name", sv(r.tool_choice->name)}};
    } else {
      b["tool_choice"] = "auto";
    }
  }
  return b;
}

// ---- Responses ----

std::shared_ptr<IRUsage> decode_usage(const bj::object& u) {
  // A total sent by the service is kept as given. Without one it is derived, so 10 input and 5
  // output tokens give 15.
  auto out = std::make_shared<IRUsage>();
  out->input_tokens = get_int_default(u, "input_tokens");
  out->output_tokens = get_int_default(u, "output_tokens");
  if (auto t = get_int(u, "total_tokens")) {
    out->total_tokens = *t;
  } else {
    out->total_tokens = add_tokens(out->input_tokens, out->output_tokens);
  }
  // The Responses names, else the chat ones some services send.
  const auto* in = get_object(u, "input_tokens_details");
  const auto* outd = get_object(u, "output_tokens_details");
  // An empty object to read from when no details were sent, so that both counts take the default
  // of get_int_default without a branch for each.
  static const bj::object kNone;
  if (!in) in = get_object(u, "prompt_tokens_details");
  if (!outd) outd = get_object(u, "completion_tokens_details");
  out->cache_read_input_tokens = get_int_default(in ? *in : kNone, "cached_tokens");
  out->reasoning_tokens = get_int_default(outd ? *outd : kNone, "reasoning_tokens");
  return out;
}

// The usage object: input includes the cached tokens and output the reasoning ones, each told
// apart in its details (which the SDK's types always carry); the total adds up.
bj::object usage_object(const IRUsage* u) {
  // A null usage gives all zeros. The total is computed again and u->total_tokens is not used:
  // input 10 with 4 of them cached and output 5 give 15, not 19, because the cached tokens are
  // already inside the input.
  const std::int64_t in = u ? u->input_tokens : 0, out = u ? u->output_tokens : 0;
  return bj::object{{"input_tokens", in},
                    {"input_tokens_details", bj::object{{"cached_tokens", u ? u->cache_read_input_tokens : 0}}},
                    {"output_tokens", out},
                    {"output_tokens_details", bj::object{{"reasoning_tokens", u ? u->reasoning_tokens : 0}}},
                    {"total_tokens", add_tokens(in, out)}};
}

// Flattens the output items into one content list in their original order: a message adds each of
// its parts, reasoning and calls add one part each. Items of other types are skipped.
IRResponse decode_response_body(const JsonPtr& body) {
  const bj::object& o = as_object(body.get());
  IRResponse r;
  r.id = get_string(o, "id");
  r.model = get_string(o, "model");
  r.created = get_int_default(o, "created_at");
  r.stop_reason = map_status(get_string(o, "status"), o);
  bool calls = false;
  for (const auto& el : get_list(o, "output")) {
    const auto* item = el.if_object();
    if (!item) continue;
    const std::string t = get_string(*item, "type");
    if (t == "message") {
      for (auto& p : decode_content(member(*item, "content"))) r.content.push_back(std::move(p));
    } else if (t == "reasoning") {
      r.content.push_back(reasoning_of(*item));
    } else if (t == "function_call") {
      r.content.push_back(function_call_of(*item));
      calls = true;
    }
  }
  // The status of a response that asks for a tool does not say so; the presence of a function_call
  // item does, and it replaces the reason taken from the status.
  if (calls) r.stop_reason = kStopToolUse;
  if (const auto* u = get_object(o, "usage")) r.usage = decode_usage(*u);
  return r;
}

bj::object function_call_item(const IRToolCallPart* c) {
  std::string args;
  // The raw text goes first, which keeps the model's exact spelling, spacing and key order. The
  // parsed form is serialised only when there is no raw text.
  if (c && !c->arguments_raw.empty()) {
    args = c->arguments_raw;
  } else {
    auto text = marshal_json(c && c->arguments_json ? *c->arguments_json : bj::value(nullptr));
    args = text && text->size() > 2 ? *text : "{}";
  }
  const std::string id = c ? c->id : "";
  return bj::object{{"type", "function_call"}, {"id", id}, {"call_id", id}, {"name", c ? sv(c->name) : ""},
                    {"arguments", args}, {"status", c && !c->status.empty() ? sv(c->status) : "completed"}};
}

// A reasoning output item: the reasoning as its summary, and the opaque form when there is one.
bj::object reasoning_item(std::string id, std::string_view text, std::string_view encrypted) {
  bj::array summary;
  // With no readable text the summary is an empty list, not a list with one empty part. The item
  // is still worth sending then, as it may carry only the encrypted form.
  if (!text.empty()) summary.push_back(bj::object{{"type", "summary_text"}, {"text", sv(text)}});
  bj::object item{{"id", std::move(id)}, {"type", "reasoning"}, {"summary", std::move(summary)}};
  if (!encrypted.empty()) item["encrypted_content"] = sv(encrypted);
  return item;
}

// Neighbouring text parts are collected in "pending" and share one message item, and any reasoning
// or call closes that item first so that order is kept. Text, text, call, text becomes a message
// with two parts, a function_call and a second message.
bj::value encode_response_body(const IRResponse& r) {
  bj::array output;
  bj::array pending;
  auto flush = [&] {
    // Without this check, two calls in a row would get an empty message between them.
    if (pending.empty()) return;
    output.push_back(bj::object{{"id", ensure_msg_id("msg_resp")}, {"type", "message"}, {"role", "assistant"}, {"content", std::move(pending)}});
    // The list was moved from, so it is replaced with a fresh one before the next run of text.
    pending = bj::array();
  };
  for (const auto& p : r.content) {
    if (p.type == kPartText) {
      pending.push_back(bj::object{{"type", "output_text"}, {"text", sv(p.text)}});
    } else if (p.type == kPartReasoning && p.reasoning) {
      flush();
      output.push_back(reasoning_item(ensure_msg_id("rs_resp"), p.reasoning->content, p.reasoning->encrypted_content));
    } else if (p.type == kPartToolCall) {
      flush();
      output.push_back(function_call_item(p.tool_call.get()));
    }
  }
  // Text after the last reasoning or call is still pending here and would be lost without this.
  flush();
  // A creation time below 1 counts as unknown and is replaced with the current time.
  bj::object b{{"id", ensure_prefix(r.id, "resp")}, {"object", "response"}, {"created_at", r.created >= 1 ? r.created : now()},
               {"model", sv(r.model)}};
  // An empty answer is an empty list: the SDK walks it.
  b["output"] = std::move(output);
  b["status"] = status_of(r.stop_reason);
  if (auto details = incomplete_details(r.stop_reason); !details.is_null()) b["incomplete_details"] = std::move(details);
  if (r.usage) b["usage"] = usage_object(r.usage.get());
  return b;
}

// ---- Streams ----

class ResponsesStreamState final : public StreamState {
 public:
  std::string_view type_name() const override { return "*llmprotocol.responsesStreamState"; }

  std::string response_id, model;
  // Keyed by the wire's output_index when decoding and by the IR part index when encoding. Both
  // directions append to text_by_index and tool_call_args, so one state object should serve one
  // direction of one stream; sharing it could record the same text twice.
  std::map<std::int64_t, std::string> tool_call_ids, tool_call_names, tool_call_args, text_by_index, item_ids, item_types;
  std::string stop_reason;
  std::shared_ptr<IRUsage> usage;
  bool saw_call = false;  // decoding

  // Encoding: IR index -> output index in start order (clients place items by position), and the
  // finished items by output index for the completed response.
  std::map<std::int64_t, std::int64_t> output_index;
  // An ordered map, so items are listed by output position even if they finish in another order.
  std::map<std::int64_t, bj::value> done_items;

  // The first sight of an IR index gives it the next free position, and later calls return the
  // same one. The size is read before the insertion, so IR indexes 3 and then 1 get positions 0
  // and 1.
  std::int64_t out(std::int64_t ir) {
    auto [it, inserted] = output_index.try_emplace(ir, static_cast<std::int64_t>(output_index.size()));
    return it->second;
  }
  bool is_reasoning(std::int64_t i) const {
    auto it = item_types.find(i);
    return it != item_types.end() && it->second == kPartReasoning;
  }
  // The id is made on first use and then kept, so all events of an item agree. The prefix depends
  // on the recorded type, and the number is the IR index, not the output position: a reasoning
  // part at index 2 gives "rs_stream_2".
  std::string item_id(std::int64_t i) {
    auto& id = item_ids[i];
    if (id.empty()) id = (is_reasoning(i) ? "rs_stream_" : "msg_stream_") + std::to_string(i);
    return id;
  }
};

// Turns one wire event into zero, one or two neutral events and records in the state what later
// events need. Part events take their index from "output_index"; events about the whole message
// use 0.
std::vector<IRStreamEvent> decode_event(const bj::object& o, ResponsesStreamState& st) {
  std::vector<IRStreamEvent> out;
  const std::string t = get_string(o, "type");
  const std::int64_t i = get_int_default(o, "output_index");
  IRStreamEvent ev;
  ev.index = i;
  if (t == "response.created") {
    const auto& resp = as_object(member(o, "response"));
    ev.type = kEventMessageStart;
    ev.response_id = get_string(resp, "id");
    ev.response_model = get_string(resp, "model");
    st.response_id = ev.response_id;
    st.model = ev.response_model;
    ev.index = 0;
  } else if (t == "response.output_item.added") {
    const auto& item = as_object(member(o, "item"));
    ev.type = kEventPartStart;
    ev.part = std::make_shared<IRContentPart>();
    const std::string item_type = get_string(item, "type");
    if (item_type == "reasoning") {
      ev.part->type = kPartReasoning;
      ev.part->reasoning = std::make_shared<IRReasoningPart>();
      if (auto id = get_string(item, "id"); !id.empty()) st.item_ids[i] = id;
    } else if (item_type == "function_call") {
      // Remembered until the final event, whose status alone would look like a normal end.
      st.saw_call = true;
      ev.part->type = kPartToolCall;
      ev.part->id = get_string(item, "call_id");
      ev.part->tool_call = std::make_shared<IRToolCallPart>();
      ev.part->tool_call->id = ev.part->id;
      ev.part->tool_call->name = get_string(item, "name");
      st.tool_call_ids[i] = ev.part->id;
      st.tool_call_names[i] = ev.part->tool_call->name;
      // Creates the entry, or empties an old one, before the argument pieces are appended.
      st.tool_call_args[i].clear();
    } else {
      ev.part->type = kPartText;
      if (auto id = get_string(item, "id"); !id.empty()) st.item_ids[i] = id;
    }
  } else if (t == "response.output_text.delta" || t == "response.text.delta") {
    ev.type = kEventPartDelta;
    ev.delta_text = get_string(o, "delta");
    st.text_by_index[i] += ev.delta_text;
  } else if (t == "response.reasoning_summary_text.delta" || t == "response.reasoning_text.delta") {
    ev.type = kEventPartDelta;
    ev.delta_text = get_string(o, "delta");
    // Marks the text as reasoning, since otherwise this delta would look the same as one of answer
    // text.
    ev.delta_type = kDeltaReasoning;
  } else if (t == "response.function_call_arguments.delta") {
    ev.type = kEventPartDelta;
    ev.delta_json = get_string(o, "delta");
    st.tool_call_args[i] += ev.delta_json;
  } else if (t == "response.output_item.done") {
    ev.type = kEventPartStop;
  } else if (t == "response.completed" || t == "response.done" || t == "response.incomplete" ||
             t == "response.failed") {
    const auto& resp = as_object(member(o, "response"));
    st.stop_reason = map_status(get_string(resp, "status"), resp);
    // Only a normal end turns into tool use. A stream that was cut off or failed keeps that reason
    // even if a call had begun.
    if (st.saw_call && st.stop_reason == kStopEndTurn) st.stop_reason = kStopToolUse;
    if (const auto* u = get_object(resp, "usage")) st.usage = decode_usage(*u);
    // The ending gives two events in a fixed order: the message delta with stop reason and usage,
    // then the done event. The encoder stores the first and uses it when the second arrives.
    IRStreamEvent md;
    md.type = kEventMessageDelta;
    md.stop_reason = st.stop_reason;
    md.usage = st.usage;
    out.push_back(std::move(md));
    ev.type = kEventDone;
    ev.index = 0;
    ev.usage = st.usage;
  } else if (t == "error") {
    const auto& e = as_object(member(o, "error"));
    ev.type = kEventError;
    ev.index = 0;
    ev.error_type = get_string(e, "type");
    // The message repeats the type in front, so type "server_error" with message "busy" reads
    // "server_error: busy".
    ev.error_message = get_string(e, "type") + ": " + get_string(e, "message");
  } else {
    // Other events are ignored. Among them are ones like "response.output_text.done", which repeat
    // text the deltas have already delivered.
    return out;
  }
  out.push_back(std::move(ev));
  return out;
}

bj::object text_part_object(std::string_view text) {
  return bj::object{{"type", "output_text"}, {"text", sv(text)}, {"annotations", bj::array{}}};
}

bj::object summary_part(std::string_view text) { return bj::object{{"type", "summary_text"}, {"text", sv(text)}}; }

// The event that ends a stream names how the response ended, as the service's own do.
std::string_view final_event(std::string_view status) {
  if (status == "incomplete") return "response.incomplete";
  if (status == "failed") return "response.failed";
  return "response.completed";
}

// Expects message start, then for each part a start, its deltas and a stop, then the message delta
// and done. Part starts record the type and id, deltas add to the stored text, and stops build the
// finished items that the done event sends again as a whole.
std::vector<bj::value> encode_event(const IRStreamEvent& ev, ResponsesStreamState& st) {
  std::vector<bj::value> out;
  const std::int64_t k = ev.index;
  if (ev.type == kEventMessageStart) {
    if (!ev.response_id.empty()) st.response_id = ensure_prefix(ev.response_id, "resp");
    if (!ev.response_model.empty()) st.model = ev.response_model;
    std::string id = ensure_prefix(ev.response_id, "resp");
    // "resp-" is what ensure_prefix makes of an empty id, so a fixed name takes its place. It is
    // stored so that the done event can repeat the same id.
    if (id == "resp-") id = "resp_stream";
    st.response_id = id;
    out.push_back(bj::object{{"type", "response.created"},
                             {"response", bj::object{{"id", id}, {"object", "response"}, {"created_at", now()},
                                                     {"model", sv(ev.response_model)}, {"status", "in_progress"}, {"output", bj::array{}}}}});
  } else if (ev.type == kEventMessageDelta) {
    // Nothing is sent for this event, as the protocol reports both values only in the final
    // response. Empty values do not erase ones that arrived earlier.
    if (!ev.stop_reason.empty()) st.stop_reason = ev.stop_reason;
    if (ev.usage) st.usage = ev.usage;
  } else if (ev.type == kEventPartStart) {
    // The position is claimed at the start of the part, so output positions follow the order in
    // which parts begin.
    const std::int64_t oi = st.out(k);
    if (ev.part && ev.part->type == kPartToolCall) {
      std::string id = ev.part->tool_call ? ev.part->tool_call->id : "";
      const std::string name = ev.part->tool_call ? ev.part->tool_call->name : "";
      // A call without an id is named after its IR index, such as "call_2". The name is stored, so
      // the finished item carries the same id as this one.
      if (id.empty()) id = fmt::format("call_{}", k);
      st.tool_call_ids[k] = id;
      st.tool_call_names[k] = name;
      st.tool_call_args[k].clear();
      st.item_types[k] = kPartToolCall;
      out.push_back(bj::object{{"type", "response.output_item.added"},
                               {"output_index", oi},
                               {"item", bj::object{{"type", "function_call"}, {"id", id}, {"call_id", id}, {"name", name},
                                                   {"arguments", ""}, {"status", "in_progress"}}}});
    } else if (ev.part && ev.part->type == kPartReasoning) {
      // The type must be recorded before item_id runs, because the id gets its "rs_stream_" prefix
      // from it.
      st.item_types[k] = kPartReasoning;
      const std::string id = st.item_id(k);
      out.push_back(bj::object{{"type", "response.output_item.added"},
                               {"output_index", oi},
                               {"item", bj::object{{"id", id}, {"type", "reasoning"}, {"summary", bj::array{}}}}});
      // Each reasoning item has a single summary part, opened here at summary_index 0; the deltas
      // and the done events below refer to that index.
      out.push_back(bj::object{{"type", "response.reasoning_summary_part.added"}, {"item_id", id}, {"output_index", oi},
                               {"summary_index", 0}, {"part", summary_part("")}});
    } else {
      const std::string id = st.item_id(k);
      if (ev.part) st.item_types[k] = ev.part->type;
      out.push_back(bj::object{{"type", "response.output_item.added"},
                               {"output_index", oi},
                               {"item", bj::object{{"id", id}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
                                                   {"content", bj::array{}}}}});
      out.push_back(bj::object{{"type", "response.content_part.added"}, {"item_id", id}, {"output_index", oi}, {"content_index", 0},
                               {"part", text_part_object("")}});
    }
  } else if (ev.type == kEventPartDelta) {
    const std::int64_t oi = st.out(k);
    // The choice rests on the type recorded at the part's start, not on the delta's own type, so a
    // delta whose start was never seen is sent as answer text.
    if (!ev.delta_text.empty() && st.is_reasoning(k)) {
      // Reasoning has its own events; a client never reads it as answer text.
      st.text_by_index[k] += ev.delta_text;
      out.push_back(bj::object{{"type", "response.reasoning_summary_text.delta"}, {"item_id", st.item_id(k)},
                               {"output_index", oi}, {"summary_index", 0}, {"delta", sv(ev.delta_text)}});
    } else if (!ev.delta_text.empty()) {
      st.text_by_index[k] += ev.delta_text;
      out.push_back(bj::object{{"type", "response.output_text.delta"}, {"item_id", st.item_id(k)}, {"output_index", oi},
                               {"content_index", 0}, {"delta", sv(ev.delta_text)}});
    } else if (!ev.delta_json.empty()) {
      // Collected because the finished item repeats the arguments in full.
      st.tool_call_args[k] += ev.delta_json;
      out.push_back(bj::object{{"type", "response.function_call_arguments.delta"}, {"output_index", oi}, {"delta", sv(ev.delta_json)}});
    }
  } else if (ev.type == kEventPartStop) {
    auto type = st.item_types.find(k);
    // A stop for a part with no recorded type has nothing to close and sends no events.
    if (type == st.item_types.end()) return out;
    const std::int64_t oi = st.out(k);
    if (type->second == kPartReasoning) {
      const std::string id = st.item_id(k);
      const std::string& text = st.text_by_index[k];
      out.push_back(bj::object{{"type", "response.reasoning_summary_text.done"}, {"item_id", id}, {"output_index", oi},
                               {"summary_index", 0}, {"text", text}});
      out.push_back(bj::object{{"type", "response.reasoning_summary_part.done"}, {"item_id", id}, {"output_index", oi},
                               {"summary_index", 0}, {"part", summary_part(text)}});
      bj::object item = reasoning_item(id, text, "");
      // The item is copied into the state first and moved into the event afterwards. In the other
      // order the stored copy would be taken from a moved-from object.
      st.done_items[oi] = item;
      out.push_back(bj::object{{"type", "response.output_item.done"}, {"output_index", oi}, {"item", std::move(item)}});
    } else if (type->second == kPartText) {
      const std::string id = st.item_id(k);
      const std::string& text = st.text_by_index[k];
      // Closing runs from the inside out: the text, then the content part, then the item. Each
      // step carries the full text, so a client can use any of them without adding up deltas.
      out.push_back(bj::object{{"type", "response.output_text.done"}, {"item_id", id}, {"output_index", oi}, {"content_index", 0}, {"text", text}});
      out.push_back(bj::object{{"type", "response.content_part.done"}, {"item_id", id}, {"output_index", oi}, {"content_index", 0},
                               {"part", text_part_object(text)}});
      bj::object item{{"id", id}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
                      {"content", bj::array{text_part_object(text)}}};
      st.done_items[oi] = item;
      out.push_back(bj::object{{"type", "response.output_item.done"}, {"output_index", oi}, {"item", std::move(item)}});
    } else {
      std::string id = st.tool_call_ids[k];
      if (id.empty()) id = fmt::format("call_{}", k);
      out.push_back(bj::object{{"type", "response.function_call_arguments.done"}, {"output_index", oi}});
      bj::object item{{"type", "function_call"}, {"id", id}, {"call_id", id}, {"name", st.tool_call_names[k]},
                      {"arguments", st.tool_call_args[k]}, {"status", "completed"}};
      st.done_items[oi] = item;
      out.push_back(bj::object{{"type", "response.output_item.done"}, {"output_index", oi}, {"item", std::move(item)}});
    }
  } else if (ev.type == kEventDone) {
    // Usage on the event itself wins over what a message delta stored earlier. If both are
    // missing, usage_object writes zeros.
    const IRUsage* u = ev.usage ? ev.usage.get() : st.usage.get();
    std::string id = ensure_prefix(ev.response_id, "resp");
    // An event without an id takes the one stored at message start, and the fixed name when there
    // is none, so the stream normally ends under the id it began with.
    if (id == "resp-") id = st.response_id.empty() ? "resp_stream" : st.response_id;
    if (id == "resp-") id = "resp_stream";
    // The SDK takes this response as the final answer: it carries the finished items.
    bj::array output;
    // Only parts that received their stop event are in done_items, so an unfinished part does not
    // appear in the final response.
    for (auto& [idx, item] : st.done_items) output.push_back(item);
    // The status picks both the "status" field and the event name: a stop at the output limit
    // gives "incomplete" and so "response.incomplete". With no stop reason stored it is
    // "completed".
    const std::string status = status_of(st.stop_reason);
    bj::object resp{{"id", id}, {"object", "response"}, {"created_at", now()},
                    {"model", ev.response_model.empty() ? sv(st.model) : sv(ev.response_model)},
                    {"status", status}, {"output", std::move(output)}, {"usage", usage_object(u)}};
    if (auto details = incomplete_details(st.stop_reason); !details.is_null()) resp["incomplete_details"] = std::move(details);
    out.push_back(bj::object{{"type", final_event(status)}, {"response", std::move(resp)}});
  } else if (ev.type == kEventError) {
    out.push_back(bj::object{{"type", "error"},
                             {"error", bj::object{{"type", ev.error_type.empty() ? "error" : sv(ev.error_type)}, {"message", sv(ev.error_message)}}}});
  }
  return out;
}

class ResponsesAdapter final : public ProtocolAdapter {
 public:
  Result<IRRequest> decode_request(const JsonPtr& body) const override { return decode_request_body(body); }
  Result<IRResponse> decode_response(const JsonPtr& body) const override { return decode_response_body(body); }
  Result<std::vector<IRStreamEvent>> decode_stream_event(const JsonPtr& chunk, StreamState* state) const override {
    // A null state, or one made by another adapter, fails the cast and a temporary state is used
    // instead. The single event is still translated, but nothing is remembered for the next call.
    // encode_stream_event does the same.
    ResponsesStreamState scratch;
    auto* st = dynamic_cast<ResponsesStreamState*>(state);
    return decode_event(as_object(chunk.get()), st ? *st : scratch);
  }
  Result<bj::value> encode_request(const IRRequest& req) const override { return encode_request_body(req); }
  Result<bj::value> encode_response(const IRResponse& resp) const override { return encode_response_body(resp); }
  Result<std::vector<bj::value>> encode_stream_event(const IRStreamEvent& ev, StreamState* state) const override {
    ResponsesStreamState scratch;
    auto* st = dynamic_cast<ResponsesStreamState*>(state);
    return encode_event(ev, st ? *st : scratch);
  }
  // Each stream needs its own state, since the ids, texts and output positions in it build up from
  // the first event to the last.
  std::unique_ptr<StreamState> new_stream_state() const override { return std::make_unique<ResponsesStreamState>(); }
  std::string protocol() const override { return std::string(kOpenAIResponses); }
};

}  // namespace

AdapterPtr openai_responses_adapter() {
  // Built once, on the first call, and shared by all callers. The adapter has no fields and its
  // methods are const; whatever changes during a stream lives in the StreamState passed in.
  static const AdapterPtr adapter = std::make_shared<const ResponsesAdapter>();
  return adapter;
}

}  // namespace malvoss::llmprotocol
