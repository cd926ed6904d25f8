/*
 * Talks to an OpenCode server over HTTP, server-sent events and a terminal WebSocket, and turns
 * its JSON into the agent's own records. The usual call builds a path and goes through do_request,
 * or do_data when the answer wraps its payload in "data", and then exchange, which caps the body;
 * bad statuses and transport failures come back as errors that keep their cause. A prompt first
 * sets the session's model, from the context's override or the directory's configuration. Event
 * subscriptions read on a task of their own into a channel, after the subscriber has waited for
 * the answer's head. A terminal connection is handed out once OpenCode has reported it attached.
 */
#include "agentd/opencode/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/async/async.hpp"
#include "platform/async/select.hpp"
#include "platform/http/sse_reader.hpp"
#include "platform/httpd/websocket.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agentd::opencode {

namespace http = platform::http;
namespace url = platform::url;
using platform::fail;

namespace {

// A text message of a terminal socket, by its type ("attached", "replay_complete", ...).
struct TerminalNotice {
  std::string type;
  static constexpr auto json_record() { return json::record("TerminalNotice", json::field("type", &TerminalNotice::type)); }
};

// Bounds the part of a failed answer quoted in an error, and the body kept for calls that want no
// decoded result.
constexpr std::size_t kErrorBodyLimit = 4096;
constexpr int kSessionPageLimit = 50;
// With 50 sessions asked for per page, one listing requests at most 2 x 50 = 100 sessions; a
// cursor left after the second page is not followed.
constexpr int kSessionPages = 2;

// Carries the model override through a call's context: with_model_override stores it and
// model_override reads it back in prompt.
const platform::ContextKey<std::string> kModelOverrideKey{"opencode-model-override"};

// ---- Wire records (decode only) ----

struct SessionLocation {
  std::string directory;
  static constexpr auto json_record() {
    using T = SessionLocation;
    return json::record("sessionLocation", json::field("directory", &T::directory));
  }
};

// Times are doubles, so a fractional number still decodes. The updated time is read as Unix
// milliseconds; busy and idle are just compared with each other.
struct SessionTimeWire {
  double updated = 0;
  double busy = 0;
  double idle = 0;
  static constexpr auto json_record() {
    using T = SessionTimeWire;
    return json::record("sessionTime", json::field("updated", &T::updated), json::field("busy", &T::busy),
                        json::field("idle", &T::idle));
  }
};

struct SessionWire {
  std::string id;
  std::string parent_id;
  std::string project_id;
  std::string subpath;
  std::string title;
  SessionLocation location;
  SessionTimeWire time;
  static constexpr auto json_record() {
    using T = SessionWire;
    return json::record("sessionWire", json::field("id", &T::id), json::field("parentID", &T::parent_id),
                        json::field("projectID", &T::project_id), json::field("subpath", &T::subpath),
                        json::field("title", &T::title), json::field("location", &T::location),
                        json::field("time", &T::time));
  }
};

// Flattens the nested location and time of the wire form into the record callers see.
Session to_session(const SessionWire& w) {
  Session s;
  s.id = w.id;
  s.parent_id = w.parent_id;
  s.project_id = w.project_id;
  s.subpath = w.subpath;
  s.title = w.title;
  s.directory = w.location.directory;
  // Zero, negative, NaN and infinite times leave updated_at unset; converting a NaN or an infinity
  // to an integer would be undefined. A value of 1700000000123.7 becomes 1700000000123.
  if (w.time.updated > 0 && std::isfinite(w.time.updated)) {
    s.updated_at.t = platform::from_unix_millis(static_cast<std::int64_t>(std::floor(w.time.updated)));
  }
  // Running means the last busy mark is later than the last idle one. Equal marks, such as both 0
  // for a session that has not run, count as idle.
  s.running = w.time.busy > w.time.idle;
  return s;
}

struct MessageWire {
  std::string id;
  std::string type;
  std::string text;
  std::vector<ContentPart> content;
  std::string finish;
  std::string outcome;
  std::optional<MessageError> error;
  static constexpr auto json_record() {
    using T = MessageWire;
    return json::record("messageWire", json::field("id", &T::id), json::field("type", &T::type),
                        json::field("text", &T::text), json::field("content", &T::content),
                        json::field("finish", &T::finish), json::field("outcome", &T::outcome),
                        json::field("error", &T::error));
  }
};

// Takes its argument by value so that strings and parts can be moved out instead of copied.
Message to_message(MessageWire w) {
  Message m;
  m.id = std::move(w.id);
  m.role = std::move(w.type);
  m.text = std::move(w.text);
  for (auto& p : w.content) {
    // Fills tool and call_id from name and id when they are empty, so later code can read the same
    // two fields whichever form the part came in.
    if (p.tool.empty()) p.tool = p.name;
    if (p.call_id.empty()) p.call_id = p.id;
    // Text parts are appended to the message's own text in order, with no separator: parts "Hel"
    // and "lo" after an empty text give "Hello". They also stay in the parts list.
    if (p.type == "text") m.text += p.text;
  }
  // The move has to follow the loop, which edits the parts in place and reads their text.
  m.parts = std::move(w.content);
  m.finish = std::move(w.finish);
  m.outcome = std::move(w.outcome);
  m.error = std::move(w.error);
  return m;
}

struct Cursor {
  // Optional because a page at either end may have no cursor; callers turn the missing value into
  // an empty string.
  std::optional<std::string> previous;
  std::optional<std::string> next;
  static constexpr auto json_record() {
    using T = Cursor;
    return json::record("cursor", json::field("previous", &T::previous), json::field("next", &T::next));
  }
};

struct SessionPage {
  // Optional tells a missing list from an empty one: list_sessions fails on the first and returns
  // no sessions for the second.
  std::optional<std::vector<SessionWire>> data;
  Cursor cursor;
  static constexpr auto json_record() {
    using T = SessionPage;
    return json::record("sessionPage", json::field("data", &T::data), json::field("cursor", &T::cursor));
  }
};

struct MessagePageWire {
  // Missing and empty differ here as well: messages refuses an answer without the list but accepts
  // an empty page.
  std::optional<std::vector<MessageWire>> data;
  Cursor cursor;
  static constexpr auto json_record() {
    using T = MessagePageWire;
    return json::record("messagePage", json::field("data", &T::data), json::field("cursor", &T::cursor));
  }
};

// Holds the payload undecoded, so do_data can reject a missing or null value before decoding the
// rest into the caller's type.
struct DataEnvelope {
  json::RawJson data;
  static constexpr auto json_record() {
    using T = DataEnvelope;
    return json::record("dataEnvelope", json::field("data", &T::data));
  }
};

struct CreateSessionRequest {
  SessionLocation location;
  static constexpr auto json_record() {
    using T = CreateSessionRequest;
    return json::record("createSessionRequest", json::field("location", &T::location));
  }
};

struct RenameSessionRequest {
  std::string title;
  static constexpr auto json_record() {
    using T = RenameSessionRequest;
    return json::record("renameSessionRequest", json::field("title", &T::title));
  }
};

struct PromptModel {
  std::string id;
  std::string provider_id;
  // Left out of the JSON when empty, so a model without a variant is sent as just "id" and
  // "providerID".
  std::string variant;
  static constexpr auto json_record() {
    using T = PromptModel;
    return json::record("promptModel", json::field("id", &T::id), json::field("providerID", &T::provider_id),
                        json::field("variant", &T::variant, json::omitempty));
  }
};

// The pinned OpenCode's prompt body holds no model: the model is the session's, set before.
struct PromptRequest {
  std::string text;
  static constexpr auto json_record() {
    using T = PromptRequest;
    return json::record("promptRequest", json::field("text", &T::text));
  }
};

// Nests the model under "model"; prompt posts this to the session's model path before it sends the
// text.
struct SessionModelRequest {
  PromptModel model;
  static constexpr auto json_record() {
    using T = SessionModelRequest;
    return json::record("sessionModelRequest", json::field("model", &T::model));
  }
};

struct PromptResponse {
  // The admission id that prompt returns to its caller; an empty one is treated as a failed
  // prompt.
  std::string id;
  static constexpr auto json_record() {
    using T = PromptResponse;
    return json::record("promptResponse", json::field("id", &T::id));
  }
};

struct ReplyPermissionRequest {
  std::string decision;
  // Omitted from the JSON when empty, so a bare decision carries no blank message.
  std::string message;
  static constexpr auto json_record() {
    using T = ReplyPermissionRequest;
    return json::record("replyPermissionRequest", json::field("decision", &T::decision),
                        json::field("message", &T::message, json::omitempty));
  }
};

struct ModelWire {
  std::string name;
  static constexpr auto json_record() {
    using T = ModelWire;
    return json::record("modelWire", json::field("name", &T::name));
  }
};

struct ProviderWire {
  std::string name;
  // Keyed by model id; read_capabilities uses the key as the id and the value just for a display
  // name.
  std::map<std::string, ModelWire> models;
  static constexpr auto json_record() {
    using T = ProviderWire;
    return json::record("providerWire", json::field("name", &T::name), json::field("models", &T::models));
  }
};

struct McpWire {
  // The values stay raw because the server names alone are read, so the shape of a server's
  // settings does not matter here.
  std::map<std::string, json::RawJson> servers;
  static constexpr auto json_record() {
    using T = McpWire;
    return json::record("mcpWire", json::field("servers", &T::servers));
  }
};

// One configuration document of GET /api/config: its "model" is "provider/model[#variant]" or
// {"providerID", "model", "variant"}; a plugin is a package name or {"package", ...}.
struct ConfigInfoWire {
  json::RawJson model;
  std::map<std::string, ProviderWire> providers;
  std::vector<json::RawJson> plugins;
  McpWire mcp;
  static constexpr auto json_record() {
    using T = ConfigInfoWire;
    return json::record("configInfo", json::field("model", &T::model), json::field("providers", &T::providers),
                        json::field("plugins", &T::plugins), json::field("mcp", &T::mcp));
  }
};

struct ConfigEntry {
  std::string type;
  ConfigInfoWire info;
  static constexpr auto json_record() {
    using T = ConfigEntry;
    return json::record("configEntry", json::field("type", &T::type), json::field("info", &T::info));
  }
};

// Object form of a configured model. Its "model" is the bare model id, while the string form packs
// provider, model and variant into one text.
struct ConfiguredModelObject {
  std::string provider_id;
  std::string model;
  std::string variant;
  static constexpr auto json_record() {
    using T = ConfiguredModelObject;
    return json::record("configuredModel", json::field("providerID", &T::provider_id),
                        json::field("model", &T::model), json::field("variant", &T::variant));
  }
};

struct PluginObject {
  std::string package;
  static constexpr auto json_record() {
    using T = PluginObject;
    return json::record("pluginEntry", json::field("package", &T::package));
  }
};

struct ToolStateWire {
  std::string status;
  json::RawJson input;
  static constexpr auto json_record() {
    using T = ToolStateWire;
    return json::record("toolState", json::field("status", &T::status), json::field("input", &T::input));
  }
};

struct ToolErrorWire {
  std::string type;
  std::string message;
  static constexpr auto json_record() {
    using T = ToolErrorWire;
    return json::record("toolError", json::field("type", &T::type), json::field("message", &T::message));
  }
};

// What OpenCode itself records for a tool whose run ended without it.
struct AbortedToolState {
  std::string status = "error";
  json::RawJson input;
  ToolErrorWire error;
  static constexpr auto json_record() {
    using T = AbortedToolState;
    return json::record("abortedToolState", json::field("status", &T::status),
                        json::field("input", &T::input, json::omitempty), json::field("error", &T::error));
  }
};

// True for a tool part whose state reads "running" or "pending". A part of another type, an empty
// state or one that does not decode counts as finished, and so is left untouched.
bool unfinished_tool(const ContentPart& p) {
  if (p.type != "tool" || p.state.empty()) return false;
  ToolStateWire st;
  if (!json::decode_into(p.state.text, st)) return false;
  return st.status == "running" || st.status == "pending";
}

// A tool left running by an OpenCode that died (a pending permission with it) stays so in its
// store until the session runs again: reported as the failure it is.
void fail_unfinished_tools(MessagePage& page) {
  // The caller must already know that the session is not active, or a tool that is really running
  // would be shown as failed. messages checks this first.
  for (auto& m : page.messages) {
    for (auto& p : m.parts) {
      if (!unfinished_tool(p)) continue;
      ToolStateWire st;
      (void)json::decode_into(p.state.text, st);
      AbortedToolState out;
      // The new state replaces the old one whole. The input is the one thing carried over, so the
      // reader can still see what the tool was asked to do.
      out.input = st.input;
      out.error = ToolErrorWire{"aborted", "Tool execution interrupted: " + (p.tool.empty() ? p.name : p.tool)};
      // If encoding fails, the part keeps its old state.
      if (auto enc = json::encode(out)) p.state = json::RawJson{std::move(*enc)};
    }
  }
}

struct SessionDirectoryWire {
  SessionLocation location;
  static constexpr auto json_record() {
    using T = SessionDirectoryWire;
    return json::record("sessionDirectory", json::field("location", &T::location));
  }
};

// A configured model; both forms of the configuration lead here.
struct ModelRef {
  std::string provider;
  std::string model;
  std::string variant;
};

// Returns nullopt for an absent, null, malformed or incomplete value, which lets callers skip that
// document and use another one's model.
std::optional<ModelRef> parse_model_ref(const json::RawJson& raw) {
  if (raw.empty() || raw.text == "null") return std::nullopt;
  ConfiguredModelObject obj;
  // The object form is tried first; a JSON string does not fit the record and falls through to the
  // text form below. An object lacking provider or model is refused without trying the text form.
  if (json::decode_into(raw.text, obj)) {
    if (obj.provider_id.empty() || obj.model.empty()) return std::nullopt;
    return ModelRef{obj.provider_id, obj.model, obj.variant};
  }
  auto text = json::decode<std::string>(raw.text);
  if (!text) return std::nullopt;
  std::string spec = *text;
  std::string variant;
  // The variant is cut off before the provider is split, so a slash inside it cannot be taken for
  // the separator.
  if (auto hash = spec.find('#'); hash != std::string::npos) {
    variant = spec.substr(hash + 1);
    spec.resize(hash);
  }
  // Splitting at the first slash lets model ids contain slashes: "acme/fast/v2#high" gives
  // provider "acme", model "fast/v2" and variant "high".
  const auto slash = spec.find('/');
  // Refuses text with no slash, with nothing before it ("/fast") or with nothing after it
  // ("acme/").
  if (slash == std::string::npos || slash == 0 || slash + 1 == spec.size()) return std::nullopt;
  return ModelRef{spec.substr(0, slash), spec.substr(slash + 1), variant};
}

struct VariantWire {
  std::string id;
  static constexpr auto json_record() {
    using T = VariantWire;
    return json::record("variant", json::field("id", &T::id));
  }
};

// One model of the /api/model listing; thinking_variant matches it by provider and id, then looks
// through its variants.
struct CatalogueEntry {
  std::string id;
  std::string provider_id;
  std::vector<VariantWire> variants;
  static constexpr auto json_record() {
    using T = CatalogueEntry;
    return json::record("catalogueEntry", json::field("id", &T::id), json::field("providerID", &T::provider_id),
                        json::field("variants", &T::variants));
  }
};

struct TicketData {
  std::string ticket;
  static constexpr auto json_record() {
    using T = TicketData;
    return json::record("ticketData", json::field("ticket", &T::ticket));
  }
};

struct TicketAnswer {
  TicketData data;
  static constexpr auto json_record() {
    using T = TicketAnswer;
    return json::record("ticketAnswer", json::field("data", &T::data));
  }
};

// Wraps the size in a "size" object, the body shape that resize_persistent_terminal sends.
struct ResizeBody {
  TerminalSize size;
  static constexpr auto json_record() {
    using T = ResizeBody;
    return json::record("resizeBody", json::field("size", &T::size));
  }
};

// The data stays raw, so events of kinds this client does not know reach the subscriber with their
// payload unchanged.
struct EventWire {
  std::string id;
  std::string type;
  json::RawJson data;
  static constexpr auto json_record() {
    using T = EventWire;
    return json::record("eventWire", json::field("id", &T::id), json::field("type", &T::type),
                        json::field("data", &T::data));
  }
};

struct EventSession {
  std::string session_id;
  static constexpr auto json_record() {
    using T = EventSession;
    return json::record("eventSession", json::field("sessionID", &T::session_id));
  }
};

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Scopes a path to a directory. A blank directory leaves the path as it is. The query is added
// with "?", so the path passed in must not have one already.
std::string location_path(std::string path, const std::string& directory) {
  std::string dir = trimmed(directory);
  if (dir.empty()) return path;
  return path + "?" + url::encode_values({{"location[directory]", {dir}}});
}

// The id is escaped as one path segment, so a slash inside it cannot lead to another route.
std::string session_path(const std::string& id) { return "/api/session/" + url::path_escape(id); }

// Nothing answered: refused, or the connection ended before any answer.
bool unreachable(const Error& e) {
  // An error that carries no curl code is not counted as unreachable, and neither is a timeout,
  // since OpenCode may have received the request.
  const auto* cc = e.as<http::CurlCode>();
  if (!cc) return false;
  return cc->code == CURLE_COULDNT_CONNECT || cc->code == CURLE_GOT_NOTHING || cc->code == CURLE_SEND_ERROR ||
         cc->code == CURLE_RECV_ERROR;
}

// A transport failure as "<what>: <cause>", behind "opencode unavailable: " when OpenCode could
// not be reached.
Error transport_error(std::string what, const Error& cause) {
  std::string text = what + ": " + cause.message();
  if (unreachable(cause)) {
    // Both errors are attached as causes, so callers can test for ErrUnavailable and still get at
    // the curl failure.
    return Error::with_causes(ErrUnavailable.message() + ": " + text, {ErrUnavailable, cause});
  }
  return Error::with_causes(std::move(text), {cause});
}

}  // namespace

// ---- Errors ----

Error make_status_error(StatusError s) {
  // With a body the text reads like "opencode GET /api/info: status 500: broken"; without one the
  // last part and its colon are left out.
  std::string text = s.body.empty() ? fmt::format("opencode {} {}: status {}", s.method, s.path, s.code)
                                    : fmt::format("opencode {} {}: status {}: {}", s.method, s.path, s.code, s.body);
  // The text must be built before the record is moved into the payload. Callers such as wait get
  // the code back through as<StatusError>() instead of parsing the message.
  return Error::with_payload(std::move(text), std::move(s));
}

// A blank spec returns the context unchanged, so an override set further out still holds. The spec
// is not checked here; model_override ignores one it cannot use.
Context with_model_override(const Context& ctx, std::string_view spec) {
  std::string s = trimmed(spec);
  if (s.empty()) return ctx;
  return platform::with_value(ctx, kModelOverrideKey, std::move(s));
}

// Escapes each segment by itself and puts the slashes back, so "src/a b.txt" keeps its separator
// while the space is escaped. Empty segments keep their slashes too, as in "a//b".
std::string escape_path_segments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out += url::path_escape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// 16 random bytes become 32 hex digits, grouped 8-4-4-4-12. When no random bytes can be had, the
// current time in nanoseconds serves as the id instead of failing the connection.
std::string random_attachment_id() {
  auto bytes = platform::crypto::random_bytes(16);
  if (!bytes) {
    return fmt::format("tovrin-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  }
  std::string h = platform::hex::encode(*bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// ---- Impl ----

struct Client::Impl {
  // Holds no trailing slash, as the constructor strips them; request paths begin with one, so
  // plain concatenation gives exactly one between the two.
  std::string base_url;
  std::string password;
  http::Client http;
  ClientOptions opts;
  // Settled once in the constructor and applied by exchange to requests that are not streaming.
  Duration request_timeout{};

  // Uses the injected clock when there is one, which lets the capability retry wait on a clock
  // other than the system's.
  platform::Clock& clock() const { return opts.clock ? *opts.clock : platform::system_clock(); }

  // Adds basic authentication under the fixed user "opencode" when a password is set, and sends
  // none otherwise.
  http::Request make_request(std::string method, const std::string& path) const {
    http::Request req;
    req.method = std::move(method);
    req.url = base_url + path;
    if (!password.empty()) req.basic_auth = http::BasicAuth{"opencode", password};
    return req;
  }

  // Sends `req` and keeps at most `cap` body bytes; with `strict`, a longer body fails.
  Result<http::Response> exchange(const Context& ctx, http::Request req, std::size_t cap, bool strict,
                                  bool streaming = false) const {
    // A streaming request does without the usual limit, because its answer may come long after it;
    // the caller's context is what ends it early.
    if (!streaming) {
      req.timeout = request_timeout;
    } else {
      req.timeout = Duration::zero();
    }
    std::string body;
    bool too_large = false;
    http::StreamHandlers h;
    h.on_data = [&](std::string_view chunk) {
      // The body does not grow past the cap, so this subtraction cannot wrap. With a cap of 4096
      // and 4000 bytes held, a 200-byte chunk adds 96 and stops the transfer; a chunk that fits
      // exactly is not too large.
      std::size_t room = cap - body.size();
      if (chunk.size() > room) {
        body.append(chunk.substr(0, room));
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto res = http.stream(ctx, req, h);
    if (!res) return fail(res.error());
    // The strict failure applies to 2xx answers. An error answer with a long body still reports
    // its status, with the body cut at the cap.
    if (too_large && strict && res->status >= 200 && res->status <= 299) {
      return fail(Error::make(fmt::format("http: response body too large (limit {} bytes)", cap)));
    }
    // The chunks went to the handler above, so the collected body is put into the response for the
    // callers to read.
    res->body = std::move(body);
    return res;
  }

  // Quotes at most 4096 bytes of the body, trimmed. A 401 gains ErrUnauthorized as a cause and
  // keeps the status error beside it, so callers can test for either.
  Error response_error(const std::string& method, const std::string& path, const http::Response& res) const {
    std::string body = res.body.substr(0, std::min(res.body.size(), kErrorBodyLimit));
    Error status = make_status_error(StatusError{method, path, res.status, trimmed(body)});
    if (res.status == 401) {
      return Error::with_causes(fmt::format("{}: {}", ErrUnauthorized.message(), status.message()),
                                {ErrUnauthorized, status});
    }
    return status;
  }

  // The common request: encode, send, check the status, decode into `target` when given.
  template <class Req, class Target>
  Status do_request(const Context& ctx, const std::string& method, const std::string& path, const Req* body,
                    Target* target, bool streaming = false) const {
    http::Request req = make_request(method, path);
    if (body) {
      auto enc = json::encode(*body);
      if (!enc) return fail(Error::with_causes(fmt::format("encode opencode {} {} request: {}", method, path, enc.error().message()), {enc.error()}));
      req.body = std::move(*enc);
      req.headers.add("Content-Type", "application/json");
    }
    req.headers.add("Accept", "application/json");
    // With a target, the larger limit applies and going over it fails, since JSON cut short could
    // not be decoded. Without one the body matters just for error text, so a long success body is
    // cut and ignored.
    auto res = exchange(ctx, std::move(req), target ? opts.max_answer : kErrorBodyLimit, target != nullptr, streaming);
    if (!res) return fail(transport_error(fmt::format("opencode {} {}", method, path), res.error()));
    // The status is checked before decoding, so an error page is reported as a status and not as
    // bad JSON.
    if (res->status < 200 || res->status > 299) return fail(response_error(method, path, *res));
    if (target) {
      if (auto s = json::decode_into(res->body, *target); !s) {
        return fail(Error::with_causes(fmt::format("decode opencode {} {} response: {}", method, path, s.error().message()), {s.error()}));
      }
    }
    return {};
  }

  template <class Target>
  Status do_get(const Context& ctx, const std::string& path, Target* target) const {
    // The int merely fills the body type; the null pointer is what makes do_request send no body.
    // Calls that want no result pass int as the target type in the same way.
    return do_request<int, Target>(ctx, "GET", path, nullptr, target);
  }

  template <class Req, class Target>
  Status do_data(const Context& ctx, const std::string& method, const std::string& path, const Req* body,
                 Target& target) const {
    // Decodes in two steps: first the envelope, then its payload into the target.
    DataEnvelope env;
    if (auto s = do_request(ctx, method, path, body, &env); !s) return s;
    // A missing or null payload fails, while an empty list is a valid answer.
    if (env.data.empty() || env.data.text == "null") {
      return fail(fmt::format("opencode {} {}: response missing data", method, path));
    }
    if (auto s = json::decode_into(env.data.text, target); !s) {
      return fail(Error::with_causes(fmt::format("decode opencode {} {} data: {}", method, path, s.error().message()), {s.error()}));
    }
    return {};
  }

  // Follows the cursor over a bounded number of pages. The filters go to OpenCode, and keep checks
  // them again on what comes back, so a session that slips through is still dropped.
  Result<std::vector<Session>> list_sessions(const Context& ctx, url::Values filters,
                                             const std::function<bool(const Session&)>& keep) const {
    std::vector<Session> out;
    std::set<std::string> seen;
    std::string cursor;
    for (int page = 0; page < kSessionPages; ++page) {
      // Starts from the filters afresh for every page, so they are sent along with the cursor too.
      url::Values q = filters;
      q["limit"] = {std::to_string(kSessionPageLimit)};
      if (!cursor.empty()) q["cursor"] = {cursor};
      std::string path = "/api/session?" + url::encode_values(q);
      SessionPage p;
      if (auto s = do_get(ctx, path, &p); !s) return fail(s.error());
      if (!p.data) return fail(fmt::format("opencode GET {}: response missing data", path));
      for (const auto& w : *p.data) {
        Session s = to_session(w);
        // Ids are remembered across pages, so a session that moves between pages during the
        // listing appears once. The filter runs first, so rejected sessions are not remembered.
        if (!keep(s) || !seen.insert(s.id).second) continue;
        out.push_back(std::move(s));
      }
      // A null, missing or empty next cursor ends the listing before the page limit.
      cursor = p.cursor.next.value_or("");
      if (cursor.empty()) break;
    }
    return out;
  }

  // Makes four requests in turn and merges the configuration documents. One failing request fails
  // the whole reading, so the caller does not get a partial result.
  Result<Capabilities> read_capabilities(const Context& ctx, const std::string& directory) const {
    // The configuration as OpenCode 2.1 serves it: a list of documents, the later overriding.
    std::vector<ConfigEntry> docs;
    if (auto s = do_get(ctx, location_path("/api/config", directory), &docs); !s) return fail(s.error());
    Capabilities c;
    if (auto s = list_data(ctx, "/api/skill", directory, c.skills); !s) return fail(s.error());
    if (auto s = list_data(ctx, "/api/agent", directory, c.agents); !s) return fail(s.error());
    if (auto s = list_data(ctx, "/api/command", directory, c.commands); !s) return fail(s.error());
    std::map<std::string, Provider> providers;
    std::set<std::string> plugins, mcp;
    for (const auto& doc : docs) {
      // Documents come in rising precedence, so the last readable model wins; an unreadable one
      // leaves the earlier choice in place. The variant is left out of this name.
      if (auto m = parse_model_ref(doc.info.model)) c.model = m->provider + "/" + m->model;
      for (const auto& raw : doc.info.plugins) {
        PluginObject obj;
        // Either form of a plugin gives a name for the set, which drops duplicates and sorts them.
        // Empty names and entries of another shape are skipped.
        if (auto name = json::decode<std::string>(raw.text)) {
          if (!name->empty()) plugins.insert(*name);
        } else if (json::decode_into(raw.text, obj) && !obj.package.empty()) {
          plugins.insert(obj.package);
        }
      }
      for (const auto& [name, _] : doc.info.mcp.servers) mcp.insert(name);
      for (const auto& [key, p] : doc.info.providers) {
        Provider& prov = providers[key];
        // A later document that adds models but gives no name must not blank the name an earlier
        // one set.
        if (std::string name = trimmed(p.name); !name.empty()) prov.name = name;
        for (const auto& [id, m] : p.models) {
          auto same = [&](const ProviderModel& pm) { return pm.id == id; };
          // A model repeated in a later document replaces the earlier one, so ids stay unique
          // within a provider.
          std::erase_if(prov.models, same);
          prov.models.push_back(ProviderModel{id, trimmed(m.name)});
        }
      }
    }
    c.plugins.assign(plugins.begin(), plugins.end());
    c.mcp.assign(mcp.begin(), mcp.end());
    for (auto& [key, prov] : providers) {
      // A provider no document named is shown under its key. This has to happen before the sort
      // below, which goes by name.
      if (prov.name.empty()) prov.name = key;
      std::sort(prov.models.begin(), prov.models.end(),
                [](const ProviderModel& a, const ProviderModel& b) { return a.id < b.id; });
      c.providers.push_back(std::move(prov));
    }
    // The map yields providers in key order and the sort is stable, so providers with the same
    // name stay in key order and the result does not vary between calls.
    std::stable_sort(c.providers.begin(), c.providers.end(),
                     [](const Provider& a, const Provider& b) { return a.name < b.name; });
    return c;
  }

  // Reads one enveloped list for a directory. The output is cleared first, so entries from an
  // earlier use do not survive a failure.
  template <class T>
  Status list_data(const Context& ctx, const std::string& path, const std::string& directory,
                   std::vector<T>& out) const {
    out.clear();
    return do_data<int>(ctx, "GET", location_path(path, directory), nullptr, out);
  }

  // Picks a variant for a configured model that names none: first from OpenCode's catalogue, then
  // by the look of the model's id. An empty result means no variant is sent.
  std::string thinking_variant(const Context& ctx, const std::string& directory, const std::string& provider,
                               const std::string& model) const {
    std::vector<CatalogueEntry> catalogue;
    if (do_data<int>(ctx, "GET", location_path("/api/model", directory), nullptr, catalogue)) {
      for (const auto& e : catalogue) {
        if (e.provider_id != provider || e.id != model) continue;
        // The wanted names form the outer loop, so preference beats catalogue order: variants
        // "low", "medium", "high" give "high", and "low", "medium" give "medium".
        for (const char* want : {"high", "medium", "default"}) {
          for (const auto& v : e.variants) {
            if (v.id == want) return want;
          }
        }
        // No other entry is looked at after a match. If it had none of the wanted variants, the
        // hints below still apply, just as when the catalogue could not be read.
        break;
      }
    }
    std::string lower = platform::to_lower(model);
    // A hint counts anywhere in the lower-cased id, so "Deep-Thinking-2" gives "high".
    for (const char* hint : {"reason", "thinking", "r1", "o1", "o3", "o4"}) {
      if (lower.find(hint) != std::string::npos) return "high";
    }
    return "";
  }

  // The override of the call context, when it names a provider and a model.
  static std::optional<PromptModel> model_override(const Context& ctx) {
    const std::string* spec = ctx.value(kModelOverrideKey);
    if (!spec) return std::nullopt;
    // Slashes separate all the parts here, unlike in the configured form: "acme/fast/high" means
    // provider "acme", model "fast" and variant "high". Pieces after the third are ignored.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
      std::size_t slash = spec->find('/', start);
      pieces.push_back(spec->substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // An override without both a provider and a model counts as none, so prompt goes on to the
    // configured model.
    if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty()) return std::nullopt;
    return PromptModel{pieces[1], pieces[0], pieces.size() >= 3 ? pieces[2] : ""};
  }

  // The model configured for the session's directory (OpenCode scopes its configuration by
  // directory); nullopt when none is configured or it cannot be read.
  std::optional<PromptModel> configured_model(const Context& ctx, const std::string& session_id) const {
    SessionDirectoryWire where;
    std::string directory;
    // If the session cannot be read, the directory stays empty and the configuration is asked for
    // without one.
    if (do_data<int>(ctx, "GET", session_path(session_id), nullptr, where)) directory = where.location.directory;
    std::vector<ConfigEntry> docs;
    if (!do_get(ctx, location_path("/api/config", directory), &docs)) return std::nullopt;
    // Walks from the last document back, because later ones override. The first readable model
    // found this way is the same one read_capabilities reports.
    for (auto it = docs.rbegin(); it != docs.rend(); ++it) {
      auto m = parse_model_ref(it->info.model);
      if (!m) continue;
      // The catalogue is asked just when the configuration names no variant, which saves a request
      // otherwise.
      std::string variant = m->variant.empty() ? thinking_variant(ctx, directory, m->provider, m->model) : m->variant;
      return PromptModel{m->model, m->provider, variant};
    }
    return std::nullopt;
  }

  // Exchanges the password-authenticated request for a ticket that terminal_websocket_url puts
  // into the socket's query. It bypasses do_request because it needs two headers of its own.
  Result<std::string> connect_ticket(const Context& ctx, const std::string& terminal_id) const {
    std::string path = "/api/experimental/persistent-pty/" + url::path_escape(terminal_id) + "/connect-token";
    http::Request req = make_request("POST", path);
    req.headers.add("X-Opencode-Ticket", "1");
    req.headers.add("Origin", origin());
    auto res = exchange(ctx, std::move(req), opts.max_answer, true);
    if (!res) return fail(transport_error("opencode terminal ticket", res.error()));
    if (res->status < 200 || res->status > 299) return fail(response_error("POST", path, *res));
    auto ans = json::decode<TicketAnswer>(res->body);
    if (!ans) return fail(Error::with_causes("decode opencode terminal ticket: " + ans.error().message(), {ans.error()}));
    // An empty ticket must fail here: passed on to the dial, it would mean connecting with the
    // password again.
    if (ans->data.ticket.empty()) return fail("opencode terminal ticket: response missing ticket");
    return ans->data.ticket;
  }

  std::string origin() const {
    // Reduces the base URL to scheme and host, the form of an Origin header, so any path is left
    // off. A URL that does not parse is used as it stands.
    auto u = url::parse_url(base_url);
    if (!u || u->scheme.empty()) return base_url;
    return u->scheme + "://" + u->host;
  }
};

Client::Client(std::string base_url, std::optional<http::Client> http, ClientOptions options) {
  auto impl = std::make_shared<Impl>(Impl{.base_url = std::move(base_url),
                                          .password = options.password,
                                          .http = http ? *http : http::Client(),
                                          .opts = options,
                                          .request_timeout = {}});
  while (!impl->base_url.empty() && impl->base_url.back() == '/') impl->base_url.pop_back();
  // A positive timeout on the supplied HTTP client takes precedence; the options' value fills in
  // when it has none.
  impl->request_timeout = impl->http.options().timeout > Duration::zero() ? impl->http.options().timeout
                                                                          : options.request_timeout;
  impl_ = std::move(impl);
}

const std::string& Client::base_url() const noexcept { return impl_->base_url; }

// Any 2xx answer means healthy, as the body is not decoded. Failures keep their kind, so callers
// can tell an unreachable server from a refused password.
Status Client::health(const Context& ctx) const { return impl_->do_get<int>(ctx, "/api/info", nullptr); }

Result<std::vector<Session>> Client::list_sessions(const Context& ctx, const std::string& directory) const {
  // The literal text "null" asks for sessions without a parent; the check below then drops any
  // that has one.
  url::Values f{{"parentID", {"null"}}};
  if (!directory.empty()) f["directory"] = {directory};
  return impl_->list_sessions(ctx, std::move(f), [](const Session& s) { return s.parent_id.empty(); });
}

Result<std::vector<Session>> Client::list_child_sessions(const Context& ctx, std::string_view parent_id,
                                                         const std::string& directory) const {
  std::string parent = trimmed(parent_id);
  // A blank parent is refused before anything is sent, since the local check would otherwise match
  // root sessions.
  if (parent.empty()) return fail("opencode: parent session id is required");
  url::Values f{{"parentID", {parent}}};
  if (!directory.empty()) f["directory"] = {directory};
  return impl_->list_sessions(ctx, std::move(f), [parent](const Session& s) { return s.parent_id == parent; });
}

// This answer is a bare array with no "data" around it, so it is read raw and decoded in a second
// step.
Result<std::vector<Project>> Client::list_projects(const Context& ctx) const {
  json::RawJson raw;
  if (auto s = impl_->do_get(ctx, "/api/project", &raw); !s) return fail(s.error());
  // Null is refused before decoding, so it is reported as a missing array and not mistaken for an
  // empty list.
  if (raw.text == "null") return fail("opencode GET /api/project: response missing array");
  auto list = json::decode<std::vector<Project>>(raw.text);
  if (!list) {
    return fail(Error::with_causes("decode opencode GET /api/project response: " + list.error().message(), {list.error()}));
  }
  return list;
}

Result<Session> Client::create_session(const Context& ctx, const std::string& directory) const {
  CreateSessionRequest body{SessionLocation{directory}};
  SessionWire w;
  if (auto s = impl_->do_data(ctx, "POST", "/api/session", &body, w); !s) return fail(s.error());
  return to_session(w);
}

// The answer's body is not decoded; a caller that needs the updated session has to read it again.
Status Client::rename_session(const Context& ctx, const std::string& session_id, const std::string& title) const {
  RenameSessionRequest body{title};
  return impl_->do_request<RenameSessionRequest, int>(ctx, "PATCH", session_path(session_id), &body, nullptr);
}

// A session that is already gone is an error here, whereas close_persistent_terminal accepts a
// 404.
Status Client::delete_session(const Context& ctx, const std::string& session_id) const {
  return impl_->do_request<int, int>(ctx, "DELETE", session_path(session_id), nullptr, nullptr);
}

Result<std::string> Client::prompt(const Context& ctx, const std::string& session_id, const std::string& text) const {
  // The pinned OpenCode takes the model as the session's, not the prompt's: set it first. A
  // chosen model that cannot be set fails the prompt rather than let it run on another one; a
  // configured model that cannot be read leaves the choice to OpenCode.
  auto chosen = Impl::model_override(ctx);
  // Finding the configured model takes two requests, and a third for the catalogue when no variant
  // is configured. An override avoids all of them.
  if (!chosen) chosen = impl_->configured_model(ctx, session_id);
  if (chosen) {
    SessionModelRequest body{*chosen};
    if (auto s = impl_->do_request<SessionModelRequest, int>(ctx, "POST", session_path(session_id) + "/model", &body,
                                                             nullptr);
        !s) {
      return fail(s.error());
    }
  }
  PromptRequest body{text};
  std::string path = session_path(session_id) + "/prompt";
  PromptResponse res;
  if (auto s = impl_->do_data(ctx, "POST", path, &body, res); !s) return fail(s.error());
  // The id is the caller's proof that the prompt was accepted, so a 2xx answer without one is a
  // failure.
  if (res.id.empty()) return fail(fmt::format("opencode POST {}: response missing admission id", path));
  return res.id;
}

Result<MessagePage> Client::messages(const Context& ctx, const std::string& session_id, int limit,
                                     const std::string& cursor) const {
  // Out-of-range limits become the maximum, not the nearest bound: both 0 and 500 turn into 200.
  if (limit <= 0 || limit > 200) limit = 200;
  // A cursor carries its page's order; OpenCode refuses a cursor combined with an order.
  url::Values q{{"limit", {std::to_string(limit)}}};
  if (cursor.empty()) {
    q["order"] = {"desc"};
  } else {
    q["cursor"] = {cursor};
  }
  std::string path = session_path(session_id) + "/message?" + url::encode_values(q);
  MessagePageWire w;
  if (auto s = impl_->do_get(ctx, path, &w); !s) return fail(s.error());
  if (!w.data) return fail(fmt::format("opencode GET {}: response missing data", path));
  MessagePage page;
  // The first page is asked for newest first and reversed here, so callers read messages from
  // oldest to newest.
  for (auto it = w.data->rbegin(); it != w.data->rend(); ++it) page.messages.push_back(to_message(std::move(*it)));
  // The cursors are passed on as OpenCode gave them and are not swapped by the reversal: after a
  // newest-first page, next leads to older messages.
  page.previous = w.cursor.previous.value_or("");
  page.next = w.cursor.next.value_or("");
  // Looks for an unfinished tool first, so ordinary pages do not cost the extra request below.
  bool unfinished = false;
  for (const auto& m : page.messages) {
    unfinished = unfinished || std::any_of(m.parts.begin(), m.parts.end(), unfinished_tool);
  }
  if (unfinished) {
    // Only a session that is not running can hold a tool that will never finish.
    std::map<std::string, json::RawJson> active;
    // If the active sessions cannot be read, the tools are left as they are, since calling a live
    // one failed would be worse than showing a dead one as running.
    if (impl_->do_data<int>(ctx, "GET", "/api/session/active", nullptr, active) && !active.contains(session_id)) {
      fail_unfinished_tools(page);
    }
  }
  return page;
}

Result<std::vector<FileDiff>> Client::session_diff(const Context& ctx, const std::string& session_id,
                                                   const std::string& from, const std::string& to,
                                                   int context_lines) const {
  // Empty ends and a context of zero or less are left out of the query, which leaves those choices
  // to OpenCode.
  url::Values q;
  if (!from.empty()) q["from"] = {from};
  if (!to.empty()) q["to"] = {to};
  if (context_lines > 0) q["context"] = {std::to_string(context_lines)};
  std::string path = session_path(session_id) + "/diff";
  if (!q.empty()) path += "?" + url::encode_values(q);
  std::vector<FileDiff> out;
  if (auto s = impl_->do_data<int>(ctx, "GET", path, nullptr, out); !s) return fail(s.error());
  return out;
}

// The result is decoded from the whole answer, because this route does not wrap it in "data".
Result<InterruptResult> Client::interrupt(const Context& ctx, const std::string& session_id, bool resume) const {
  std::string path = session_path(session_id) + "/interrupt?resume=" + (resume ? "true" : "false");
  InterruptResult r;
  if (auto s = impl_->do_request<int>(ctx, "POST", path, nullptr, &r); !s) return fail(s.error());
  return r;
}

Result<std::vector<FileInfo>> Client::list_files(const Context& ctx, const std::string& directory,
                                                 const std::string& path) const {
  url::Values q{{"location[directory]", {directory}}};
  // An empty path is omitted, so the listing is asked for by directory alone.
  if (!path.empty()) q["path"] = {path};
  std::vector<FileInfo> out;
  if (auto s = impl_->do_data<int>(ctx, "GET", "/api/fs/list?" + url::encode_values(q), nullptr, out); !s) {
    return fail(s.error());
  }
  return out;
}

// Reads the start of a file, at most max_bytes, and reports its full size when the headers tell
// it. A file longer than the limit is not an error; it comes back marked truncated.
Result<FileContent> Client::read_file(const Context& ctx, const std::string& directory, const std::string& path,
                                      std::int64_t max_bytes) const {
  if (max_bytes <= 0) max_bytes = 524288;
  http::Request req = impl_->make_request(
      "GET", "/api/fs/read/" + escape_path_segments(path) + "?" +
                 url::encode_values({{"location[directory]", {directory}}}));
  req.headers.add("Accept", "*/*");
  // Range ends are inclusive, so a limit of 100 asks for bytes 0-99. The default above keeps the
  // limit positive, so the end is not negative.
  req.headers.add("Range", fmt::format("bytes=0-{}", max_bytes - 1));
  // Not strict: a server that ignores the range may send the whole file, which is then cut at the
  // limit instead of failing.
  auto res = impl_->exchange(ctx, std::move(req), static_cast<std::size_t>(max_bytes), false);
  if (!res) return fail(transport_error("opencode read file", res.error()));
  // An empty file cannot satisfy "bytes=0-…": the server answers 416 with "bytes */0".
  if (res->status == 416 && res->headers.get("Content-Range") == "bytes */0") {
    FileContent empty;
    empty.content_type = std::string(res->headers.get("Content-Type"));
    return empty;
  }
  // 206 is a ranged answer and 200 the whole file. The error names the route without the file's
  // path or query.
  if (res->status != 200 && res->status != 206) return fail(impl_->response_error("GET", "/api/fs/read", *res));
  FileContent fc;
  fc.data = std::move(res->body);
  fc.content_type = std::string(res->headers.get("Content-Type"));
  const auto read = static_cast<std::int64_t>(fc.data.size());
  std::string_view range = res->headers.get("Content-Range");
  std::optional<std::int64_t> content_length;
  // The length counts just when the entire value is a non-negative number; anything else is
  // treated as absent.
  if (auto cl = res->headers.get("Content-Length"); !cl.empty()) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) content_length = v;
  }
  // The total after the slash is the real file size: "bytes 0-99/250" with 100 bytes read gives
  // size 250 and truncated.
  if (res->headers.has("Content-Range")) {
    std::size_t slash = range.rfind('/');
    std::int64_t total = 0;
    bool ok = false;
    if (slash != std::string_view::npos) {
      std::string_view t = range.substr(slash + 1);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), total);
      // A total that is not a plain number, such as "*" for unknown, leaves the size at what was
      // read and the file not marked truncated.
      ok = ec == std::errc() && p == t.data() + t.size() && !t.empty();
    }
    fc.size = ok ? total : read;
    fc.truncated = ok && read < total;
  } else {
    // Without a range the declared length takes the total's place: a length of 250 with 100 bytes
    // read again gives size 250 and truncated.
    fc.size = content_length.value_or(read);
    fc.truncated = content_length && *content_length > read;
  }
  return fc;
}

Result<std::vector<PermissionRequest>> Client::list_permissions(const Context& ctx, const std::string& session_id) const {
  std::vector<PermissionRequest> out;
  if (!session_id.empty()) {
    // The session's own listing: OpenCode keeps requests per directory, and this one needs none.
    if (auto s = impl_->do_data<int>(ctx, "GET", session_path(session_id) + "/permission", nullptr, out); !s) {
      return fail(s.error());
    }
    return out;
  }
  // Every session's: one listing per directory that holds sessions, and OpenCode's own.
  auto sessions = list_sessions(ctx, "");
  if (!sessions) return fail(sessions.error());
  // The empty entry asks for OpenCode's own listing, without a directory. The set makes sessions
  // that share a directory cost one request together.
  std::set<std::string> dirs{""};
  for (const auto& s : *sessions) dirs.insert(s.directory);
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    std::vector<PermissionRequest> part;
    // One failing directory fails the whole call, so the caller does not take a partial list for a
    // complete one.
    if (auto s = impl_->list_data(ctx, "/api/permission/request", dir, part); !s) return fail(s.error());
    for (auto& r : part) {
      // Listings may overlap, so a request is kept the first time its id appears.
      if (seen.insert(r.id).second) out.push_back(std::move(r));
    }
  }
  return out;
}

// Both ids are escaped as path segments, and the decision is passed on as given, without a check
// here.
Status Client::reply_permission(const Context& ctx, const std::string& session_id, const std::string& permission_id,
                                const std::string& decision, const std::string& message) const {
  ReplyPermissionRequest body{decision, message};
  std::string path = session_path(session_id) + "/permission/" + url::path_escape(permission_id) + "/reply";
  return impl_->do_request<ReplyPermissionRequest, int>(ctx, "POST", path, &body, nullptr);
}

// When agents, commands and skills are all empty, the reading is repeated once after a pause.
Result<Capabilities> Client::capabilities(const Context& ctx, const std::string& directory) const {
  auto first = impl_->read_capabilities(ctx, directory);
  if (!first) return fail(first.error());
  if (!first->agents.empty() || !first->commands.empty() || !first->skills.empty()) return first;
  // The first reading was valid, if empty, so it is returned when the wait is cut short or the
  // second reading fails, in place of an error.
  if (!platform::sleep_for(ctx, impl_->clock(), impl_->opts.capability_retry)) return first;
  auto second = impl_->read_capabilities(ctx, directory);
  if (!second) return first;
  return second;
}

Result<std::vector<Skill>> Client::list_skills(const Context& ctx, const std::string& directory) const {
  std::vector<Skill> out;
  if (auto s = impl_->list_data(ctx, "/api/skill", directory, out); !s) return fail(s.error());
  return out;
}

Result<std::vector<AgentInfo>> Client::list_agents(const Context& ctx, const std::string& directory) const {
  std::vector<AgentInfo> out;
  if (auto s = impl_->list_data(ctx, "/api/agent", directory, out); !s) return fail(s.error());
  return out;
}

Result<std::vector<CommandInfo>> Client::list_commands(const Context& ctx, const std::string& directory) const {
  std::vector<CommandInfo> out;
  if (auto s = impl_->list_data(ctx, "/api/command", directory, out); !s) return fail(s.error());
  return out;
}

// Blocks until OpenCode answers. The streaming flag lifts the usual request timeout, so the
// caller's context has to bound the wait.
Status Client::wait(const Context& ctx, const std::string& session_id) const {
  std::string path = "/api/experimental/session/" + url::path_escape(session_id) + "/wait";
  auto s = impl_->do_request<int, int>(ctx, "POST", path, nullptr, nullptr, /*streaming=*/true);
  if (!s) {
    // 404 and 405 are reported as a server without this experimental route, so callers can test
    // for that and do without it. The status error stays attached as a cause.
    if (const auto* se = s.error().as<StatusError>(); se && (se->code == 404 || se->code == 405)) {
      return fail(Error::with_causes(ErrExperimentalUnavailable.message() + ": " + s.error().message(),
                                     {ErrExperimentalUnavailable, s.error()}));
    }
  }
  return s;
}

// ---- Terminals (HTTP side) ----

Result<PersistentTerminal> Client::create_persistent_terminal(const Context& ctx, const std::string& session_id,
                                                              CreateTerminalRequest req) const {
  // One bad dimension replaces both: a request for 120 by 0 becomes 80 by 24, not 120 by 24.
  if (req.size.cols <= 0 || req.size.rows <= 0) req.size = TerminalSize{80, 24};
  std::string path = "/api/experimental/session/" + url::path_escape(session_id) + "/terminal";
  PersistentTerminal t;
  if (auto s = impl_->do_data(ctx, "POST", path, &req, t); !s) return fail(s.error());
  return t;
}

Status Client::resize_persistent_terminal(const Context& ctx, const std::string& terminal_id,
                                          TerminalSize size) const {
  // Unlike creation, a bad size is refused here before anything is sent, and no default takes its
  // place.
  if (auto s = validate_terminal_size(size.cols, size.rows); !s) return s;
  ResizeBody body{size};
  return impl_->do_request<ResizeBody, int>(
      ctx, "PUT", "/api/experimental/persistent-pty/" + url::path_escape(terminal_id), &body, nullptr);
}

Status Client::close_persistent_terminal(const Context& ctx, const std::string& terminal_id) const {
  auto s = impl_->do_request<int, int>(ctx, "DELETE", "/api/experimental/persistent-pty/" + url::path_escape(terminal_id),
                                       nullptr, nullptr);
  if (!s) {
    // A terminal that no longer exists counts as closed, so closing twice, or after its process
    // ended, succeeds.
    if (const auto* se = s.error().as<StatusError>(); se && se->code == 404) return {};
  }
  return s;
}

// Derives the socket address from the base URL. An empty ticket is left out of the query, and the
// dialer then sends the password in a header.
Result<std::string> Client::terminal_websocket_url(const std::string& terminal_id, const std::string& ticket) const {
  auto u = url::parse_url(impl_->base_url);
  if (!u) return fail(Error::with_causes("parse opencode base url: " + u.error().message(), {u.error()}));
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else {
    return fail(fmt::format("unsupported opencode url scheme {}", platform::go_quote(u->scheme)));
  }
  // Both forms of the path are cleared together, so no encoded remainder of the base URL's path
  // stays beside the new one.
  u->path.clear();
  u->raw_path.clear();
  if (auto s = u->set_path("/api/experimental/persistent-pty/" + url::path_escape(terminal_id) + "/connect"); !s) {
    return fail(s.error());
  }
  // Starts from the query the base URL may carry; the keys set below replace any of the same name.
  url::Values q = u->query();
  if (!ticket.empty()) q["ticket"] = {ticket};
  q["cursor"] = {"0"};
  q["role"] = {"controller"};
  // Every call makes a new id, so the second dial with a ticket does not reuse the one from the
  // refused dial.
  q["attachment_id"] = {random_attachment_id()};
  q["takeover"] = {"true"};
  q["input_protocol"] = {"1"};
  u->raw_query = url::encode_values(q);
  return u->string();
}

// ---- Event stream ----

namespace {

// Decodes one event; the session id is read from inside "data" when it is an object with a
// string "sessionID".
std::optional<Event> decode_event(std::string_view text) {
  EventWire w;
  if (!json::decode_into(text, w)) return std::nullopt;
  Event ev{std::move(w.id), std::move(w.type), "", std::move(w.data)};
  if (!ev.data.empty()) {
    EventSession es;
    // Data that is not such an object leaves the session id empty, and the event still goes out.
    if (json::decode_into(ev.data.text, es)) ev.session_id = std::move(es.session_id);
  }
  return ev;
}

// Hands the answer's head (or the failure before it) from the reader task to the subscriber.
struct HeadSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<Error> err;
  void set(std::optional<Error> e) {
    std::lock_guard lk(mu);
    // The first result stands. Once the subscriber has been told of success, a later call cannot
    // change that answer.
    if (ready) return;
    ready = true;
    err = std::move(e);
    cv.notify_all();
  }
  std::optional<Error> wait() {
    std::unique_lock lk(mu);
    // Testing the flag covers a result set before the wait began, as well as spurious wakeups.
    cv.wait(lk, [&] { return ready; });
    return err;
  }
};

}  // namespace

// Returns once the server has accepted or refused the stream, so a refusal comes back as an error
// and not as a channel that closes at once. The channel closes when the stream ends; cancelling
// the context ends it early.
Result<platform::Chan<Event>> Client::subscribe_events(const Context& ctx) const {
  static const std::string kPath = "/api/event";
  // The task holds its own reference, so the stream can go on after this Client object is gone.
  auto impl = impl_;
  http::Request req = impl->make_request("GET", kPath);
  req.headers.add("Accept", "text/event-stream");
  // The stream stays open indefinitely, so the usual request timeout must not apply.
  req.timeout = Duration::zero();
  // Holds up to 64 events; a slower subscriber then makes the reader wait in send until there is
  // room or the context ends.
  platform::Chan<Event> queue(64);
  auto head = std::make_shared<HeadSlot>();

  auto task = [impl, req = std::move(req), ctx, queue, head]() mutable {
    // Stays 0 until a response head arrives, which is how the end of the task tells no answer from
    // a bad one.
    int status = 0;
    std::string error_body;
    platform::SseReader sse(
        [&](const platform::SseEvent& e) {
          auto ev = decode_event(e.data);
          if (!ev) return true;  // not an event: dropped
          // A failed send returns false, which stops the parser and through it the transfer.
          return static_cast<bool>(queue.send(ctx, std::move(*ev)));
        },
        platform::LineLimits{64u << 10, 4u << 20});
    http::StreamHandlers h;
    h.on_response = [&](const http::Response& r) {
      status = r.status;
      // Success is reported at the head, before any event, because the first event may be long in
      // coming. A refusal waits until its body has been collected for the error text.
      if (status >= 200 && status <= 299) head->set(std::nullopt);
      return true;
    };
    h.on_data = [&](std::string_view chunk) {
      if (status < 200 || status > 299) {
        // Appends at most what is left of the 4096 bytes, then stops the transfer once they are
        // full.
        error_body.append(chunk.substr(0, std::min(chunk.size(), kErrorBodyLimit - error_body.size())));
        return error_body.size() < kErrorBodyLimit;
      }
      return sse.feed(chunk);
    };
    // Runs for the life of the stream, with the handlers above called from within it. That is why
    // they can capture the task's locals by reference.
    auto res = impl->http.stream(ctx, req, h);
    // No head arrived, so the subscriber is still waiting and must be released with an error here,
    // even if the transfer itself reported none.
    if (status == 0) {
      Error cause = res ? Error::make("no response") : res.error();
      head->set(transport_error("opencode GET " + kPath, cause));
    } else if (status < 200 || status > 299) {
      http::Response r;
      r.status = status;
      r.body = std::move(error_body);
      head->set(impl->response_error("GET", kPath, r));
    } else {
      sse.finish();  // a pending event still goes out when the context allows
    }
    // Reached on each of the three outcomes. A stream that breaks after a good head is not
    // reported as an error; the subscriber just sees the channel close.
    queue.close();
  };
  if (impl->opts.pool) {
    impl->opts.pool->submit(std::move(task));
  } else {
    // Detaching works because the task owns copies of all it uses; the channel, head slot and
    // context outlive this call with it.
    std::thread(std::move(task)).detach();
  }
  if (auto err = head->wait()) return fail(*err);
  return queue;
}

// ---- Terminal connection ----

Result<std::unique_ptr<TerminalConn>> Client::connect_persistent_terminal(const Context& ctx,
                                                                          const std::string& terminal_id) const {
  if (!impl_->opts.io) return fail("dial opencode terminal: no I/O runtime configured");
  // Called once with an empty ticket, which sends the password if there is one, and perhaps again
  // with a ticket, which replaces the password header.
  auto dial = [&](const std::string& ticket) -> Result<platform::WebSocketConn> {
    auto ws_url = terminal_websocket_url(terminal_id, ticket);
    if (!ws_url) return fail(ws_url.error());
    platform::WebSocketDialOptions o;
    o.headers.emplace_back("Origin", impl_->origin());
    if (ticket.empty() && !impl_->password.empty()) {
      o.headers.emplace_back("Authorization",
                             "Basic " + platform::base64::Std.encode("opencode:" + impl_->password));
    }
    // The same duration is used again below for the attached message, so a connect can take about
    // twice this long, plus the ticket request, unless the context ends sooner.
    o.handshake_timeout = impl_->opts.terminal_handshake_timeout;
    o.max_message = impl_->opts.max_terminal_message;
    auto conn = platform::dial_websocket(*impl_->opts.io, ctx, *ws_url, std::move(o));
    if (!conn) return fail(Error::with_causes("dial opencode terminal: " + conn.error().message(), {conn.error()}));
    return conn;
  };
  // The agent holds the service's password, which OpenCode takes on the terminal socket too: no
  // ticket round trip, whose cost in OpenCode grows with every terminal it keeps (about 25 ms
  // each: over a second at 50, for each terminal attached). A service that wants a ticket gets one.
  auto conn = dial("");
  if (!conn) {
    const auto* hs = conn.error().as<platform::WebSocketHandshakeError>();
    // Just a refused handshake with status 401 leads to the ticket. Other failures return at once,
    // since a ticket would not help with them.
    if (!hs || hs->status != 401) return fail(conn.error());
    auto ticket = impl_->connect_ticket(ctx, terminal_id);
    if (!ticket) return fail(ticket.error());
    conn = dial(*ticket);
    if (!conn) return fail(conn.error());
  }
  auto ws = std::make_unique<platform::WebSocketConn>(std::move(*conn));
  // OpenCode takes a terminal socket's input only once it has attached the socket to its
  // terminal, and drops without a word what comes before; the "attached" message says it is
  // done, which under load can be seconds after the upgrade. The terminal counts as connected
  // from there, so that the first keys typed into it are not lost.
  auto [actx, acancel] = platform::with_timeout(ctx, impl_->opts.terminal_handshake_timeout);
  // Terminal output may arrive before the attached message. It is kept in order and given to the
  // connection, so the start of the screen is not lost.
  std::deque<std::string> early;
  for (;;) {
    auto msg = ws->read(actx);
    if (!msg) {
      acancel();
      // The socket is closed explicitly on failure or timeout, so OpenCode is not left with one
      // that nobody reads.
      ws->close();
      return fail(Error::with_causes("attach opencode terminal: " + msg.error().message(), {msg.error()}));
    }
    if (msg->type == platform::WebSocketMessageType::Binary) {
      early.push_back(std::move(msg->data));
      continue;
    }
    // Other text messages, and text that does not decode, are passed over, and the loop reads on
    // under the same deadline.
    if (auto notice = json::decode<TerminalNotice>(msg->data); notice && notice->type == "attached") break;
  }
  // Ends the deadline for attaching alone; the connection itself goes on without it.
  acancel();
  // Ownership of the socket and of the early output passes to the returned connection.
  return std::make_unique<TerminalConn>(std::move(ws), std::move(early));
}

}  // namespace malvoss::agentd::opencode
