/*
 * Turns handler outcomes into JSON envelopes: success and error bodies go through
 * detail::render_envelope, and the abort functions write an error the same way, then call
 * res.abort() to end the chain. Unreadable bodies, decode failures and mapped service errors all
 * end in abort_error. Apart from that path, RequestIdWriter::rewrite splices a request id into the
 * front of a finished JSON object without decoding it. The JSON body cap is the one piece of
 * global state, held in an atomic and loaded for each body read.
 */
#include "api/response/response.hpp"

#include <atomic>
#include <cstring>

#include "api/response/bind.hpp"
#include "api/response/error_map.hpp"
#include "api/response/schedule.hpp"
#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"

namespace malvoss::api::response {

namespace logs = core::logs;

// Stops right after "data":, so the caller must append one JSON value and the closing brace to get
// a valid body.
void detail::open_success(std::string& out, const RequestIdWriter* writer) {
  // Ties the hard-coded text to the constants: changing either one fails the build here instead of
  // letting the bodies drift apart.
  static_assert(kCodeSuccess == 0 && kSuccessMessage == "success", "the literals below");
  if (writer) {
    out.append("{\"req_id\":");
    json::append_quoted(out, writer->id());
    out.append(",\"code\":0,\"message\":\"success\",\"data\":");
  } else {
    out.append("{\"code\":0,\"message\":\"success\",\"data\":");
  }
}

void success(httpd::Response& res) {
  detail::render_envelope(res, 200, BaseResponse{kCodeSuccess, {}, std::string(kSuccessMessage)});
}

// Does not end the chain; abort_error is the variant that does.
void error(httpd::Response& res, int status, std::int64_t code, std::string_view message) {
  detail::render_envelope(res, status, make_error(code, message));
}

void abort_error(httpd::Response& res, int status, std::int64_t code, std::string_view message) {
  error(res, status, code, message);
  res.abort();
}

void abort_internal(httpd::Request& req, httpd::Response& res, const platform::Error& err) {
  logs::error_contextf(req.context(), "{}", err.message());
  abort_error(res, 500, kCodeInternal, kInternalMessage);
}

bool is_permission_denied(const platform::Error* err) {
  return err && err->message().find("permission denied") != std::string::npos;
}

// A null error writes nothing and lets the chain go on. The order of the tests matters: a text
// such as "permission denied: project not found" answers 404, because the suffix is tried first.
void abort_permission_denied(httpd::Request& req, httpd::Response& res, const platform::Error* err) {
  if (!err) return;
  const std::string& text = err->message();
  if (text.ends_with("not found")) return abort_error(res, 404, kCodeNotFound, text);
  if (is_permission_denied(err)) return abort_error(res, 403, kCodeForbidden, "permission denied");
  logs::error_contextf(req.context(), "permission guard infrastructure error: {}", text);
  abort_error(res, 500, kCodeInternal, "permission check unavailable");
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose opening quote is at `i` (one past its closing quote), in text the
// scanner accepted.
std::size_t string_end(std::string_view text, std::size_t i) {
  // memchr cannot come back null here: accepted text has a closing quote for each opening one.
  for (std::size_t j = i + 1;;) {
    const char* q = static_cast<const char*>(std::memchr(text.data() + j, '"', text.size() - j));
    const std::size_t k = static_cast<std::size_t>(q - text.data());
    // A quote closes the string only after an even run of backslashes. In "a\"b" the inner quote
    // follows one, so the search goes on; in "a\\" the last quote follows two, which escape each
    // other, so it closes.
    std::size_t backslashes = 0;
    while (k - backslashes > i + 1 && text[k - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return k + 1;
    j = k + 1;
  }
}

// Whether the object `obj` (accepted by the scanner) has the top-level key `want`; `members`
// tells whether it has any. One pass that skips nested values without reading them.
bool top_level_key(std::string_view obj, std::string_view want, bool& members) {
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < obj.size();) {
    const char c = obj[i];
    if (c == '"') {
      const std::size_t end = string_end(obj, i);
      // At depth 1 a string is a key only after the opening brace or a comma; otherwise it is a
      // member's value and is skipped.
      if (depth == 1 && expect_key) {
        members = true;
        expect_key = false;
        const std::string_view raw = obj.substr(i + 1, end - i - 2);
        if (raw.find('\\') == std::string_view::npos) {
          if (raw == want) return true;
        } else {
          json::Reader r(obj.substr(i, end - i));
          if (r.string() == want) return true;
        }
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1) expect_key = true;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
    ++i;
  }
  return false;
}

}  // namespace

bool RequestIdWriter::rewrite(const httpd::Headers& headers, std::string_view data, std::string& out) {
  // Compares address and length, not content: only that very buffer is passed over, not an equal
  // copy of it.
  if (!pass_.empty() && data.data() == pass_.data() && data.size() == pass_.size()) return false;
  // A substring test, so "application/json; charset=utf-8" qualifies too.
  if (headers.get("Content-Type").find("application/json") == std::string_view::npos) return false;
  return inject_request_id(data, id_, out);
}

// Each false return comes before the first append, so `out` is then unchanged and the caller still
// has the original body to send.
bool inject_request_id(std::string_view body, std::string_view request_id, std::string& out) {
  if (request_id.empty()) return false;
  std::size_t b = 0, e = body.size();
  while (b < e && json_space(body[b])) ++b;
  while (e > b && json_space(body[e - 1])) --e;
  const std::string_view obj = body.substr(b, e - b);
  if (obj.size() < 2 || obj.front() != '{' || obj.back() != '}') return false;
  // One pass checks the syntax (JSON white space only, so the trim above is the whole of it);
  // a second walks the top-level keys, skipping values without building them.
  if (!json::valid(obj)) return false;
  bool members = false;
  // A req_id already present at the top level is kept, since adding another would duplicate the
  // key; one inside a nested object does not count.
  if (top_level_key(obj, "req_id", members)) return false;
  // The 12 is the ten characters of {"req_id": plus the id's two quotes. For {"a":1} and id x1
  // that gives 7 + 2 + 12 = 21, the exact length of {"req_id":"x1","a":1}; an id that needs
  // escaping takes more.
  out.reserve(out.size() + obj.size() + request_id.size() + 12);
  out.append("{\"req_id\":");
  json::append_quoted(out, request_id);
  // An object without members, white space inside or not, gets the one key (a comma before its
  // closing brace would make it invalid).
  if (!members) {
    out.push_back('}');
  } else {
    out.push_back(',');
    // Drops the object's own opening brace, which the new prefix has already supplied.
    out.append(obj.substr(1));
  }
  return true;
}

// ---- binding ----

namespace {
std::atomic<std::size_t> g_max_json_body{kDefaultMaxJsonBody};
}

// Relaxed order is enough because the number stands alone and publishes no other data.
void set_max_json_body(std::size_t bytes) noexcept { g_max_json_body.store(bytes, std::memory_order_relaxed); }
std::size_t max_json_body() noexcept { return g_max_json_body.load(std::memory_order_relaxed); }

platform::Awaitable<std::optional<std::string_view>> read_json_body(httpd::Request& req, httpd::Response& res) {
  auto body = co_await req.read_body(max_json_body());
  if (!body) {
    abort_body_error(res, body.error());
    co_return std::nullopt;
  }
  // The view owns nothing, so it is usable only while the bytes behind it live.
  co_return *body;
}

void abort_body_error(httpd::Response& res, const platform::Error& err) {
  if (err.is(httpd::ErrBodyTooLarge)) {
    abort_error(res, 413, kCodeBadRequest, kBodyTooLargeMessage);
  } else {
    abort_error(res, 400, kCodeBadRequest, err.message());
  }
}

void abort_bind_error(httpd::Response& res, const platform::Error& err) {
  abort_error(res, 400, kCodeBadRequest, err.message());
}

std::string required_field_text(std::string_view record, const std::vector<std::string_view>& fields) {
  std::string out;
  for (auto f : fields) {
    // The newline goes before each line but the first, so the text has no trailing one; an empty
    // list gives an empty string.
    if (!out.empty()) out += '\n';
    out += "Key: '";
    out.append(record).append(".").append(f);
    out += "' Error:Field validation for '";
    out.append(f);
    out += "' failed on the 'required' tag";
  }
  return out;
}

// ---- service-error mapping ----

bool ErrorMatch::matches(const platform::Error& err) const {
  const std::string& m = err.message();
  switch (kind) {
    // A rule of kind Is or Same without a sentinel matches nothing.
    case Kind::Is: return sentinel && err.is(*sentinel);
    case Kind::Same: return sentinel && err.same(*sentinel);
    case Kind::Exact: return m == text;
    // An empty text would match every error here, as it would for Contains and Suffix.
    case Kind::Prefix: return m.starts_with(text);
    case Kind::Contains: return m.find(text) != std::string::npos;
    case Kind::Suffix: return m.ends_with(text);
  }
  return false;
}

// Rules are tried in table order, so a narrow rule must stand before a broader one that also
// matches its errors.
ErrorAnswer ErrorMap::answer(const platform::Error& err) const {
  for (const auto& rule : rules_) {
    if (!rule.match.matches(err)) continue;
    // A fixed message is sent as written even with a 500, and the cause is then not logged.
    if (!rule.message.empty()) return {rule.status, rule.code, rule.message, false};
    if (rule.status >= 500) return {rule.status, rule.code, std::string(kInternalMessage), true};
    return {rule.status, rule.code, err.message(), false};
  }
  return {500, kCodeInternal, std::string(kInternalMessage), true};
}

void ErrorMap::abort(httpd::Request& req, httpd::Response& res, const platform::Error& err) const {
  auto a = answer(err);
  if (a.log_cause) logs::error_contextf(req.context(), "{}", err.message());
  abort_error(res, a.status, a.code, a.message);
}

// ---- schedule form ----

std::optional<types::AutomationScheduleFormConfig> form_config(const std::optional<AutomationScheduleInput>& in) {
  // Absent input stays absent rather than becoming an empty form, and the same holds for the
  // interval below.
  if (!in) return std::nullopt;
  types::AutomationScheduleFormConfig form;
  form.mode = in->mode;
  form.timezone = in->timezone;
  form.calendar = in->calendar;
  if (in->interval) {
    types::AutomationIntervalConfig iv;
    iv.interval_seconds = in->interval->interval_seconds;
    iv.interval_minutes = in->interval->interval_minutes;
    iv.interval_unit = in->interval->interval_unit;
    form.interval = std::move(iv);
  }
  return form;
}

}  // namespace malvoss::api::response
