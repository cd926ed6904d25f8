// Automation endpoints: a caller's interval prompts, scoped to its account id ("" for the local
// and enrollment-token principals, which share the global automations).
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "controlplane/api/api.hpp"
#include "controlplane/store/store.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {
namespace {

namespace json = platform::json;
using platform::TimePoint;

// Limits are compared with std::string::size(), so they count bytes, not characters: a name of 60
// two-byte UTF-8 letters just fits in 120, and a 61st is refused.
constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxPromptBytes = 20000;
// Both bounds are inclusive and in seconds: 60 is one minute and 2592000 is 30 days (30 * 86400).
constexpr std::int64_t kMinInterval = 60;
constexpr std::int64_t kMaxInterval = 2592000;
// The numbers are repeated here as text, so a change to kMinInterval or kMaxInterval has to be
// made in this message too.
constexpr std::string_view kIntervalProblem = "interval_seconds must be between 60 and 2592000";

// The JSON form of a stored automation, shared by the list, create, update and run replies.
// Renaming a key in json_record() therefore changes all four at once.
struct AutomationView {
  std::string id;
  std::string name;
  std::string node_id;
  std::string directory;
  std::string prompt;
  std::int64_t interval_seconds = 0;
  bool enabled = false;
  TimePoint next_run_at = platform::kZeroTime;
  // Optional because an automation may not have run yet.
  std::optional<TimePoint> last_run_at;
  std::string last_status;
  std::string last_error;
  std::string last_session_id;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static constexpr auto json_record() {
    using T = AutomationView;
    return json::record(
        "automationView", json::field("id", &T::id), json::field("name", &T::name),
        json::field("node_id", &T::node_id), json::field("directory", &T::directory),
        json::field("prompt", &T::prompt), json::field("interval_seconds", &T::interval_seconds),
        json::field("enabled", &T::enabled), json::field("next_run_at", &T::next_run_at),
        json::field("last_run_at", &T::last_run_at, json::omitempty),
        json::field("last_status", &T::last_status, json::omitempty),
        json::field("last_error", &T::last_error, json::omitempty),
        json::field("last_session_id", &T::last_session_id, json::omitempty),
        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
  }
};

struct AutomationList {
  std::vector<AutomationView> automations;
  static constexpr auto json_record() {
    return json::record("automationListResponse", json::field("automations", &AutomationList::automations));
  }
};

// Decoded body of a create call. Text that is missing or blank and an interval left at 0 are not
// told apart from values sent that way; the checks after decoding refuse both.
struct CreateRequest {
  std::string name;
  std::string node_id;
  std::string directory;
  std::string prompt;
  std::int64_t interval_seconds = 0;
  // Optional so that an absent value differs from an explicit false: absent creates the automation
  // enabled, false creates it disabled.
  std::optional<bool> enabled;
  static constexpr auto json_record() {
    using T = CreateRequest;
    return json::record("automationCreateRequest", json::field("name", &T::name),
                        json::field("node_id", &T::node_id), json::field("directory", &T::directory),
                        json::field("prompt", &T::prompt), json::field("interval_seconds", &T::interval_seconds),
                        json::field("enabled", &T::enabled));
  }
};

// Decoded body of an update, where an absent field means "leave as it is". There is no node_id, so
// an update cannot move an automation to another node.
struct UpdateRequest {
  std::optional<std::string> name;
  std::optional<std::string> directory;
  std::optional<std::string> prompt;
  std::optional<std::int64_t> interval_seconds;
  std::optional<bool> enabled;
  static constexpr auto json_record() {
    using T = UpdateRequest;
    return json::record("automationUpdateRequest", json::field("name", &T::name),
                        json::field("directory", &T::directory), json::field("prompt", &T::prompt),
                        json::field("interval_seconds", &T::interval_seconds), json::field("enabled", &T::enabled));
  }
};

// Copies field by field and leaves out the row's user_id, so the owning account id does not appear
// in replies. A new column reaches clients only once it is added both here and to AutomationView.
AutomationView view_of(const store::Automation& a) {
  return AutomationView{.id = a.id,
                        .name = a.name,
                        .node_id = a.node_id,
                        .directory = a.directory,
                        .prompt = a.prompt,
                        .interval_seconds = a.interval_seconds,
                        .enabled = a.enabled,
                        .next_run_at = a.next_run_at,
                        .last_run_at = a.last_run_at,
                        .last_status = a.last_status,
                        .last_error = a.last_error,
                        .last_session_id = a.last_session_id,
                        .created_at = a.created_at,
                        .updated_at = a.updated_at};
}

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

bool interval_ok(std::int64_t s) { return s >= kMinInterval && s <= kMaxInterval; }

// Create input after trimming and checking. It travels in a variant with std::string, where the
// string alternative always means a problem to report.
struct Normalized {
  std::string name, directory, prompt;
  std::int64_t interval = 0;
};

// The trimmed fields of a new automation, or the first problem found.
std::variant<Normalized, std::string> normalize_automation(std::string_view name, std::string_view directory,
                                                           std::string_view prompt, std::int64_t interval) {
  // Trimming comes before the checks, so a name of only spaces counts as missing and outer blanks
  // do not use up the length limit. The trimmed text is also what gets stored.
  Normalized n{trimmed(name), trimmed(directory), trimmed(prompt), interval};
  if (n.name.empty()) return std::string("name is required");
  if (n.name.size() > kMaxNameBytes) return std::string("name is too long");
  if (n.directory.empty()) return std::string("directory is required");
  // Only the form of the path is tested; whether the directory exists on the node is not checked
  // here.
  if (!platform::filepath::is_abs(n.directory)) return std::string("directory must be absolute");
  if (n.prompt.empty()) return std::string("prompt is required");
  if (n.prompt.size() > kMaxPromptBytes) return std::string("prompt is too long");
  if (!interval_ok(interval)) return std::string(kIntervalProblem);
  return n;
}

// The fields an update sets, or the first problem found.
std::variant<store::AutomationUpdate, std::string> normalize_update(const UpdateRequest& body) {
  // Starts with nothing set, and each block below fills its field only when the body carried it. A
  // body of just {"interval_seconds": 300} gives a patch with that one change, while 30 is refused
  // because it is below 60.
  store::AutomationUpdate patch;
  if (body.name) {
    auto name = trimmed(*body.name);
    if (name.empty() || name.size() > kMaxNameBytes) return std::string("invalid name");
    patch.name = std::move(name);
  }
  if (body.directory) {
    // A field that is present but blank is an error, not a request to clear it; the name and
    // prompt blocks follow the same rule.
    auto dir = trimmed(*body.directory);
    if (dir.empty() || !platform::filepath::is_abs(dir)) return std::string("directory must be absolute");
    patch.directory = std::move(dir);
  }
  if (body.prompt) {
    auto prompt = trimmed(*body.prompt);
    if (prompt.empty() || prompt.size() > kMaxPromptBytes) return std::string("invalid prompt");
    patch.prompt = std::move(prompt);
  }
  if (body.interval_seconds) {
    if (!interval_ok(*body.interval_seconds)) return std::string(kIntervalProblem);
    patch.interval_seconds = *body.interval_seconds;
  }
  // Copied without a check, since absent, true and false are all valid. A body with no fields at
  // all thus passes and yields an empty patch.
  patch.enabled = body.enabled;
  return patch;
}

// Keeps the store's error text out of the reply: the client sees the same fixed 500 whatever
// failed. Returning void lets handlers write the reply and leave in one co_return.
void internal_error(Response& res) { API::write_api_error(res, 500, "internal_error", "internal error"); }

}  // namespace

Awaitable<void> API::handle_list_automations(Request& req, Response& res) {
  // On refusal the handler leaves without writing anything, so it relies on require_user having
  // answered through res. The same holds for allow_node.
  auto p = require_user(req, res);
  if (!p) co_return;
  const auto node_id = trimmed(req.query_value("node"));
  // The node filter is optional. Without it the node check is skipped and the list is limited by
  // the caller's account id alone.
  if (!node_id.empty() && !co_await allow_node(req, res, node_id)) co_return;
  auto ctx = req.context();
  // The closure runs on the pool while this coroutine is suspended, so it captures copies instead
  // of references into the request.
  auto fn = [st = store, ctx, user = p->user_id, node_id] { return st->list_automations_for(ctx, user, node_id); };
  auto rows = co_await pool->run(ctx, std::move(fn));
  if (!rows) co_return internal_error(res);
  AutomationList out;
  out.automations.reserve(rows->size());
  for (const auto& a : *rows) out.automations.push_back(view_of(a));
  write_json(res, 200, out);
}

Awaitable<void> API::handle_create_automation(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  CreateRequest body;
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", s.error().message());
    co_return;
  }
  // The body is checked before allow_node, so malformed input gets its 400 without a node lookup.
  auto norm = normalize_automation(body.name, body.directory, body.prompt, body.interval_seconds);
  if (auto* problem = std::get_if<std::string>(&norm)) {
    write_api_error(res, 400, "invalid_request", *problem);
    co_return;
  }
  // A reference into norm, which must stay alive and unchanged until the row is filled.
  auto& n = std::get<Normalized>(norm);
  const auto node_id = trimmed(body.node_id);
  if (node_id.empty()) {
    write_api_error(res, 400, "invalid_request", "node_id is required");
    co_return;
  }
  if (!co_await allow_node(req, res, node_id)) co_return;
  store::Automation row;
  // The owner comes from the authenticated principal; the request body has no field for it.
  row.user_id = p->user_id;
  row.name = n.name;
  row.node_id = node_id;
  row.directory = n.directory;
  row.prompt = n.prompt;
  row.interval_seconds = n.interval;
  row.enabled = body.enabled.value_or(true);
  auto ctx = req.context();
  // The lambda is mutable because create_automation gets a pointer to the closure's own row. That
  // copy is what comes back, so the reply is built from the result and not from the outer row,
  // which stays as it was.
  auto fn = [st = store, ctx, row]() mutable -> platform::Result<store::Automation> {
    if (auto s = st->create_automation(ctx, &row); !s) return platform::fail(s.error());
    return row;
  };
  auto created = co_await pool->run(ctx, std::move(fn));
  if (!created) co_return internal_error(res);
  write_json(res, 201, view_of(*created));
}

Awaitable<void> API::handle_update_automation(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  const std::string id(req.path_value("id"));
  if (id.empty()) {
    write_api_error(res, 400, "invalid_request", "id is required");
    co_return;
  }
  UpdateRequest body;
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", s.error().message());
    co_return;
  }
  auto norm = normalize_update(body);
  if (auto* problem = std::get_if<std::string>(&norm)) {
    write_api_error(res, 400, "invalid_request", *problem);
    co_return;
  }
  auto ctx = req.context();
  // std::get cannot throw here, as the problem case has already returned. The time is read when
  // the closure is built, not when a pool thread picks it up.
  auto fn = [st = store, ctx, id, user = p->user_id, patch = std::get<store::AutomationUpdate>(norm),
             now = clock->now()] { return st->update_automation_for(ctx, id, user, patch, now); };
  auto updated = co_await pool->run(ctx, std::move(fn));
  if (!updated) co_return internal_error(res);
  // Two layers are unwrapped: a failed outer result is a store error (500), an empty inner one
  // means nothing matched this id and user (404).
  if (!*updated) {
    write_api_error(res, 404, "not_found", "automation not found");
    co_return;
  }
  write_json(res, 200, view_of(**updated));
}

Awaitable<void> API::handle_delete_automation(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  auto ctx = req.context();
  // The user id goes along with the id, so the store can match on both; a false result becomes the
  // 404 below.
  auto fn = [st = store, ctx, id = std::string(req.path_value("id")), user = p->user_id] {
    return st->delete_automation_for(ctx, id, user);
  };
  auto deleted = co_await pool->run(ctx, std::move(fn));
  if (!deleted) co_return internal_error(res);
  if (!*deleted) {
    write_api_error(res, 404, "not_found", "automation not found");
    co_return;
  }
  res.set_status(204);
}

// Works in two store steps, load and then trigger, because the load supplies both the enabled
// check and the view sent back. The reply is 202 since the handler does not wait for a run to
// finish.
Awaitable<void> API::handle_run_automation(Request& req, Response& res) {
  auto p = require_user(req, res);
  if (!p) co_return;
  const std::string id(req.path_value("id"));
  auto ctx = req.context();
  auto load = [st = store, ctx, id, user = p->user_id] { return st->automation_by_id_for(ctx, id, user); };
  auto found = co_await pool->run(ctx, std::move(load));
  if (!found) co_return internal_error(res);
  if (!*found) {
    write_api_error(res, 404, "not_found", "automation not found");
    co_return;
  }
  // Unlike an unknown id, a disabled automation gets a 409: it exists, but its state rules out a
  // manual run until it is enabled.
  if (!(*found)->enabled) {
    write_api_error(res, 409, "automation_disabled", "enable the automation before running it");
    co_return;
  }
  auto trigger = [st = store, ctx, id, user = p->user_id, now = clock->now()] {
    return st->trigger_automation_for(ctx, id, user, now);
  };
  auto triggered = co_await pool->run(ctx, std::move(trigger));
  if (!triggered) co_return internal_error(res);
  // The view as loaded: its next run still shows the schedule before the trigger.
  write_json(res, 202, view_of(**found));
}

}  // namespace malvoss::controlplane::api
