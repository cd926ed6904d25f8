/*
 * Turns the first exchange of a task conversation into short titles for its project, task and
 * session, and announces the change. The hook hands a stored reply to a pool job, which runs the
 * updater under its own detached context. The updater reloads the rows, decides per object whether
 * to attempt and whether the current title may be replaced, asks the generator, saves in one
 * transaction and then publishes. A marker in each object's metadata ties the runs together: it is
 * set in memory before generation and saved on success and on generation failure alike, so an
 * object is not tried again.
 */
#include "service/conversation/work_title.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "api/auth/identity.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/mq/bus.hpp"
#include "llm/llm.hpp"
#include "llm/manager_db.hpp"
#include "messaging/envelope.hpp"
#include "messaging/run_event.hpp"
#include "messaging/subjects.hpp"
#include "modelrouter/invoker.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "prompts/prompts.hpp"
#include "service/conversation/messages.hpp"
#include "service/conversation/posting.hpp"
#include "service/conversation/session_service.hpp"
#include "skill/chip.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
namespace sql = platform::sql;
namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::trim_space;

namespace {

// Counted in decoded runes, not bytes, so twenty Chinese characters fit although they take sixty
// bytes in UTF-8.
constexpr std::size_t kMaxShortTitleRunes = 20;
// Placeholder titles that is_auto_work_title_fallback treats as replaceable; the whole trimmed
// title has to match, not just a part of it.
constexpr std::string_view kProvisionalTitles[] = {"新的队友对话", "新的队友任务"};
// Filler openings removed by sanitize_short_work_title. They are tried once each in this order, so
// the order affects what is left of a title that stacks several of them.
constexpr std::string_view kTitlePrefixes[] = {"帮我", "请帮我", "任务", "需求", "分析一下", "处理一下"};

// Covers quotes and sentence punctuation in both ASCII and full-width forms. Whitespace is not in
// the set, which is why the caller combines this trimming with trim_space.
bool title_trim_rune(char32_t r) {
  switch (r) {
    case U'"': case U'\'': case U'`':
    case U'“': case U'”': case U'‘': case U'’': case U'「': case U'」': case U'『': case U'』':
    case U'.': case U',': case U'，': case U'。': case U':': case U'：': case U';': case U'；':
    case U'!': case U'?': case U'！': case U'？':
      return true;
    default:
      return false;
  }
}

// The start of the last rune of non-empty `s`.
std::size_t last_rune_start(std::string_view s) {
  // An empty view would wrap size() - 1 around, hence the precondition. The loop steps back over
  // at most three continuation bytes (10xxxxxx), since a UTF-8 rune has at most four bytes. For
  // "a。" (61 E3 80 82) it starts at index 3, passes 82 and 80, and stops at E3, index 1.
  std::size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Strips matching runes from both ends and leaves punctuation inside the title alone. The result
// is a view into the argument's storage, so that storage must outlive it.
std::string_view trim_title_runes(std::string_view s) {
  while (!s.empty()) {
    const auto r = platform::decode_rune(s);
    if (!title_trim_rune(r.rune)) break;
    s.remove_prefix(r.width);
  }
  // UTF-8 is decoded forwards, so the last rune is first located by its start byte and then
  // decoded from there.
  while (!s.empty()) {
    const std::size_t at = last_rune_start(s);
    if (!title_trim_rune(platform::decode_rune(s.substr(at)).rune)) break;
    s = s.substr(0, at);
  }
  return s;
}

// Adds up the widths of the first n runes and cuts there, so a multi-byte rune is not split. A
// string with fewer than n runes comes back whole.
std::string_view first_runes(std::string_view s, std::size_t n) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n && bytes < s.size(); ++i) bytes += platform::decode_rune(s.substr(bytes)).width;
  return s.substr(0, bytes);
}

std::int64_t unix_millis(platform::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The first user message: lowest sequence, then lowest id.
Result<std::optional<types::SessionMessage>> first_user_message(const Context& ctx, const sql::Db& handle,
                                                                std::uint64_t session_id) {
  auto q = sql::where("session_id = ? AND role = ?", {session_id, "user"});
  q.order = "sequence ASC, id ASC";
  return sql::first<types::SessionMessage>(ctx, handle, q);
}

// The task that decides whether a project may be renamed. The id breaks ties between tasks created
// at the same moment, so repeated calls agree on which one is the oldest.
Result<std::optional<types::Task>> first_project_task(const Context& ctx, const sql::Db& handle, std::uint64_t org_id,
                                                      std::uint64_t project_id) {
  auto q = sql::where("org_id = ? AND project_id = ?", {org_id, project_id});
  q.order = "created_at ASC, id ASC";
  return sql::first<types::Task>(ctx, handle, q);
}

// Only the title, the metadata and (when a title was applied) the update time: the row's other
// columns may have moved on since it was read (the task projector records the run's result).
template <class T>
Status save_title_columns(const Context& ctx, const sql::Db& tx, const T& row, std::string_view title_column,
                          const std::string& title, bool retitled, platform::TimePoint at) {
  // Metadata is encoded before the update is built, so an encoding failure returns without
  // touching the row.
  auto md = row.metadata.db_value();
  if (!md) return fail(md.error());
  std::vector<sql::Assignment> sets{sql::set(std::string(title_column), title), sql::set("metadata", std::move(*md))};
  // The update time moves only with a changed title. Automatic touching is turned off in the call
  // below, so recording a mere attempt marker does not make the row look freshly edited.
  if (retitled) sets.push_back(sql::set("updated_at", at));
  auto n = sql::update<T>(ctx, tx, sql::where("id = ?", {row.id}), sets, {.touch_updated_at = false});
  if (!n) return fail(n.error());
  return {};
}

// Working copies of the three rows. The updater edits them in place, and both the save and the
// published payload read from them, so the announced titles are the saved ones.
struct TitleObjects {
  types::Project project;
  types::Task task;
  types::Session session;
};

// One bit per object, used for three successive decisions: attempt (not yet marked and eligible),
// writable (attempted and still holding a provisional title) and retitled (writable and actually
// changed). Each set is contained in the one before it.
struct Flags {
  bool project = false;
  bool task = false;
  bool session = false;
};

// Writes the rows named by `attempt` in a single transaction, so markers and titles go in
// together. `retitled` does not select rows; it only decides whose update time moves. The first
// error ends the callback, and its text names the object that failed.
Status save_updated_titles(const Context& ctx, const sql::Db& handle, const TitleObjects& o, Flags attempt,
                           Flags retitled, platform::TimePoint at) {
  return handle.transaction(ctx, [&](const sql::Db& tx) -> Status {
    if (attempt.project) {
      if (auto st = save_title_columns(ctx, tx, o.project, "name", o.project.name, retitled.project, at); !st) {
        return fail(platform::wrap(st.error(), fmt::format("update project {}", o.project.public_id)));
      }
    }
    if (attempt.task) {
      if (auto st = save_title_columns(ctx, tx, o.task, "title", o.task.title, retitled.task, at); !st) {
        return fail(platform::wrap(st.error(), fmt::format("update task {}", o.task.public_id)));
      }
    }
    if (attempt.session) {
      if (auto st = save_title_columns(ctx, tx, o.session, "title", o.session.title, retitled.session, at); !st) {
        return fail(platform::wrap(st.error(), fmt::format("update session {}", o.session.public_id)));
      }
    }
    return {};
  });
}

// Sends the same titles twice: as a run event on the session's state lane, and as a global event
// on the project's notify subject. The session event goes first, and if it fails the project event
// is not sent.
Status publish_work_title_updated(const Context& ctx, infra::mq::Publisher* bus, const TitleObjects& o,
                                  platform::Clock& clock) {
  const auto& s = o.session;
  // Without a bus, or without the ids needed to address the session, there is nothing to announce,
  // and that counts as success.
  if (bus == nullptr || s.org_id == 0 || s.public_id.empty()) return {};
  messaging::WorkTitleUpdatedPayload payload{o.project.public_id, o.project.name, o.task.public_id,
                                             o.task.title,        s.public_id,    s.title};
  const auto now = clock.now();
  // One clock reading supplies the envelope's time, the suffix of its id and the sequence number
  // of both events. For session "s1" at 1700000000123 ms the id is "work-title:s1:1700000000123".
  const std::int64_t ms = unix_millis(now);

  auto topic = messaging::run_event_subject(s.org_id, s.public_id, messaging::kRunEventLaneState);
  if (!topic) return fail(topic.error());
  messaging::RunEventEnvelope env;
  env.id = fmt::format("work-title:{}:{}", s.public_id, ms);
  env.type = std::string(messaging::kMessageTypeRunEvent);
  env.created_at = now;
  env.route.org_id = s.org_id;
  env.route.session_id = s.public_id;
  env.body.seq = ms;
  env.body.event = std::string(messaging::kWorkTitleUpdated);
  env.body.payload.work_title = payload;
  if (auto st = bus->publish(ctx, *topic, env); !st) return st;
  core::logs::info_contextf(ctx, "work title: published session event topic={} session={} project={} task={}", *topic,
                            s.public_id, o.project.public_id, o.task.public_id);

  // The notify subject is built from the project's numeric id, whereas the payload carries its
  // public id.
  auto subject = messaging::project_notify_subject(s.org_id, o.project.id);
  if (!subject) return fail(subject.error());
  // The global event carries its payload as raw JSON, so the titles are encoded here first, and an
  // encoding error ends the call after the session event has already gone out.
  auto data = json::encode(payload);
  if (!data) return fail(data.error());
  GlobalEventPayload global{std::string(messaging::kWorkTitleUpdated), o.project.id, s.public_id, 0, ms,
                            json::RawJson{std::move(*data)}};
  if (auto st = bus->publish(ctx, *subject, global); !st) return st;
  core::logs::info_contextf(ctx, "work title: published global event subject={} session={} project={}", *subject,
                            s.public_id, o.project.public_id);
  return {};
}

}  // namespace

// ---- Steps ----

std::string render_work_short_title_prompt(std::string_view tmpl, std::string_view user_message,
                                           std::string_view assistant_message) {
  // The template is scanned once, and inserted text is not scanned again. A user message that
  // itself contains "{assistant_message}" therefore reaches the prompt literally instead of being
  // expanded.
  constexpr std::string_view kUser = "{user_message}";
  constexpr std::string_view kAssistant = "{assistant_message}";
  const std::string_view user = trim_space(user_message);
  const std::string_view assistant = trim_space(assistant_message);
  std::string out;
  // An estimate for the case where each placeholder occurs once; a template that repeats one
  // simply makes the string grow.
  out.reserve(tmpl.size() + user.size() + assistant.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.substr(i).starts_with(kUser)) {
      out += user;
      i += kUser.size();
    } else if (tmpl.substr(i).starts_with(kAssistant)) {
      out += assistant;
      i += kAssistant.size();
    } else {
      // Copying byte by byte keeps multi-byte text intact, because the placeholders are pure ASCII
      // and cannot match in the middle of a UTF-8 rune.
      out += tmpl[i++];
    }
  }
  return out;
}

// Cleans a model's title: outer spaces and punctuation, then filler openings, then length.
// “帮我写周报。” in curly quotes loses the quotes and the full stop, then 帮我, and becomes 写周报. An empty
// result means there is no usable title, and the updater then keeps the old one.
std::string sanitize_short_work_title(std::string_view title) {
  // The inner trim exposes quotes that sit behind spaces; the outer one removes spaces that were
  // inside those quotes.
  std::string_view t = trim_space(trim_title_runes(trim_space(title)));
  if (t.empty()) return {};
  for (auto prefix : kTitlePrefixes) {
    // Each match shortens the title before the next prefix is tried, so 帮我分析一下销售数据 loses 帮我, then
    // 分析一下, and leaves 销售数据. A title consisting of just a prefix ends up empty.
    if (t.starts_with(prefix)) t = trim_space(t.substr(prefix.size()));
  }
  return std::string(first_runes(t, kMaxShortTitleRunes));
}

// Accepts bare JSON as well as JSON wrapped in a Markdown code fence, since a model may add one
// despite the requested JSON format. Text that does not decode is an error; a title that cleans to
// nothing is not, and stays empty for the updater to handle.
Result<GeneratedWorkTitles> parse_generated_work_titles(std::string_view reply) {
  std::string_view t = trim_space(reply);
  // Seven bytes cover the fence with its language tag. Once they are gone the next check normally
  // finds no fence, so it serves replies that open with a plain one.
  if (t.starts_with("```json")) t.remove_prefix(7);
  if (t.starts_with("```")) t.remove_prefix(3);
  if (t.ends_with("```")) t.remove_suffix(3);
  t = trim_space(t);
  GeneratedWorkTitles out;
  if (auto st = json::decode_into(t, out); !st) return fail(platform::wrap(st.error(), "parse generated titles"));
  out.project_title = sanitize_short_work_title(out.project_title);
  out.task_title = sanitize_short_work_title(out.task_title);
  out.session_title = sanitize_short_work_title(out.session_title);
  return out;
}

// Tells a placeholder from a title worth keeping. Replaceable are a blank title, the title derived
// from the first user message, the fixed placeholders, and the 与…对话 pattern, such as 与小李对话.
// Comparisons ignore outer whitespace.
bool is_auto_work_title_fallback(std::string_view current, std::string_view first_message_fallback) {
  const std::string_view t = trim_space(current);
  if (t.empty()) return true;
  if (const auto f = trim_space(first_message_fallback); !f.empty() && t == f) return true;
  for (auto p : kProvisionalTitles) {
    if (t == p) return true;
  }
  return t.starts_with("与") && t.ends_with("对话");
}

// A missing key, empty text, JSON null and a blank string all mean "not attempted". Other JSON
// values count as an attempt whatever they hold, even false or 0, because the marker's presence
// matters and its time is not interpreted.
bool metadata_has_attempt(const types::ObjectMetadata& metadata) {
  auto it = metadata.extra.find(std::string(kAutoTitleMarkerKey));
  if (it == metadata.extra.end()) return false;
  const std::string_view raw = trim_space(it->second.text);
  if (raw.empty() || raw == "null") return false;
  // A string has to be decoded before the blank test, since its raw text includes the quotes and
  // would look non-empty even for "". A string that fails to decode counts as no attempt.
  if (raw.front() == '"') {
    auto text = json::decode<std::string>(raw);
    return text && !trim_space(*text).empty();
  }
  return true;
}

// Changes the in-memory metadata only; the marker lasts once save_updated_titles writes the row.
// If encoding the time fails, null is stored, which metadata_has_attempt reads as not attempted.
void mark_auto_title_attempt(types::ObjectMetadata& metadata, platform::TimePoint at) {
  auto text = json::encode(platform::format_rfc3339_nano(at));
  metadata.extra[std::string(kAutoTitleMarkerKey)] = json::RawJson{text ? std::move(*text) : std::string("null")};
}

// The default generator. It resolves the model, the prompt and the invoker before calling
// anything, so a configuration gap becomes a descriptive error without a model call.
Result<GeneratedWorkTitles> generate_short_work_titles_with_llm(const Context& ctx, const sql::Db& handle,
                                                                modelrouter::Invoker* invoker,
                                                                const WorkTitleGenerationInput& in) {
  auto model = llm::resolve_default_llm_model(ctx, handle, in.org_id);
  if (!model) return fail(platform::wrap(model.error(), "get default model"));
  // The lookup can succeed and still find no model; that is reported separately from a failed
  // lookup.
  if (!*model) return fail(fmt::format("no default LLM model configured for org {}", in.org_id));
  const std::string tmpl = prompts::get(prompts::kWorkShortTitleGenerate);
  if (tmpl.empty()) return fail(fmt::format("prompt {} not registered", platform::go_quote(prompts::kWorkShortTitleGenerate)));
  if (invoker == nullptr) return fail("model store not configured");

  llm::CallRequest req;
  req.model_id = (*model)->id;
  // Both sides of the exchange are folded into one user message by the template; the assistant's
  // reply is not sent as a turn of its own.
  req.messages = {{"user", render_work_short_title_prompt(tmpl, in.user_message, in.assistant_message)}};
  req.temperature = 0.1;
  req.response_format = chatflow::ResponseFormat{.type = "json_object"};
  req.reasoning_effort = "low";
  req.caller_type = std::string(kWorkTitleCallerType);
  req.req_id = in.req_id;
  req.project_id = in.project_id;
  req.session_id = in.session_id;
  req.message_id = in.message_id;
  req.uin = in.uin;
  // The invoker takes a mutable one only by its interface; calling does not change it.
  auto result = invoker->call(ctx, in.org_id, req);
  if (!result) return fail(platform::wrap(result.error(), "generate title"));
  // A call may succeed without a message, so this check must come before the content is read.
  if (!result->message) return fail("generate title: empty response");
  return parse_generated_work_titles(result->message->content);
}

// ---- The updater ----

WorkTitleUpdater new_work_title_updater(sql::Db handle, std::shared_ptr<infra::mq::Publisher> eventbus,
                                        std::shared_ptr<modelrouter::Invoker> model_invoker) {
  // The generator and the clock keep their defaults here; a caller that needs others sets those
  // fields afterwards, as the scheduled job does.
  WorkTitleUpdater u;
  u.db = std::move(handle);
  u.eventbus = std::move(eventbus);
  u.model_invoker = std::move(model_invoker);
  return u;
}

// Works in a fixed order: load, decide, mark, generate, save, publish. Work that does not qualify
// returns success, so an error means that a lookup, the generation, a save or the announcement
// failed.
Status WorkTitleUpdater::update_after_first_turn(const Context& ctx, std::string_view session_public_id,
                                                 std::string_view assistant_message) const {
  if (trim_space(session_public_id).empty()) return {};
  core::logs::debug_contextf(ctx, "work title: checking first-turn title update session={}", session_public_id);

  TitleObjects o;
  auto session = db::get_session_by_public_id(ctx, db, db::unscoped, session_public_id);
  if (!session) return fail(platform::wrap(session.error(), fmt::format("get session {}", session_public_id)));
  // A null id and a zero id are treated alike. This check is also what makes it valid to
  // dereference project_id and task_id further down.
  if (!*session || (*session)->type != "task" || (*session)->project_id.value_or(0) == 0 ||
      (*session)->task_id.value_or(0) == 0) {
    core::logs::info_contextf(ctx, "work title: skip non-task or unbound session={}", session_public_id);
    return {};
  }
  o.session = std::move(**session);

  auto assistants = sql::count<types::SessionMessage>(
      ctx, db, sql::where("session_id = ? AND role = ?", {o.session.id, "assistant"}));
  if (!assistants) return fail(platform::wrap(assistants.error(), "check first assistant turn"));
  // Exactly one stored reply is required, so the reply has to be saved before this runs: with zero
  // replies the update is skipped just as with two.
  if (*assistants != 1) {
    core::logs::info_contextf(ctx, "work title: skip non-first assistant turn session={}", session_public_id);
    return {};
  }

  const std::uint64_t project_id = *o.session.project_id;
  const std::uint64_t task_id = *o.session.task_id;
  auto project = db::get_project_by_id(ctx, db, db::unscoped, project_id);
  if (!project) return fail(platform::wrap(project.error(), fmt::format("get project {}", project_id)));
  // A project or task that no longer exists ends the update quietly rather than as a failure.
  if (!*project) return {};
  o.project = std::move(**project);
  auto task = db::get_task_by_id(ctx, db, o.session.org_id, task_id);
  if (!task) return fail(platform::wrap(task.error(), fmt::format("get task {}", task_id)));
  if (!*task) return {};
  o.task = std::move(**task);

  auto first = first_user_message(ctx, db, o.session.id);
  if (!first) return fail(platform::wrap(first.error(), "get first user message"));
  if (!*first || trim_space((*first)->content).empty()) {
    core::logs::info_contextf(ctx, "work title: skip empty first user message session={}", session_public_id);
    return {};
  }
  const types::SessionMessage& first_message = **first;
  // The title that would be derived from the opening message. A current title equal to it is taken
  // as automatic and may be replaced.
  const std::string fallback = fallback_work_title(first_message.content);

  auto oldest = first_project_task(ctx, db, o.session.org_id, o.project.id);
  if (!oldest) return fail(platform::wrap(oldest.error(), "check first project task"));
  // A project is named after its oldest task alone, so conversations on later tasks leave its name
  // and its marker untouched.
  const bool first_task = *oldest && (*oldest)->id == o.task.id;

  // Decides which rows get a marker. A session whose title was set by hand is left out entirely,
  // so it gains neither a marker nor a new title.
  Flags attempt{first_task && !metadata_has_attempt(o.project.metadata), !metadata_has_attempt(o.task.metadata),
                !metadata_has_attempt(o.session.metadata) && !o.session.title_manually_set};
  // Decides which titles may change. Take an unmarked project called 新的队友任务 and an unmarked task
  // called "Q3 report": both are attempted, but only the project is writable, so the task just
  // receives its marker.
  Flags writable{attempt.project && is_auto_work_title_fallback(o.project.name, fallback),
                 attempt.task && is_auto_work_title_fallback(o.task.title, fallback),
                 attempt.session && is_auto_work_title_fallback(o.session.title, fallback)};
  core::logs::debug_contextf(
      ctx,
      "work title: decision session={} project={} task={} first_task={} attempts(project={} task={} session={}) "
      "writable(project={} task={} session={}) current(project={} task={} session={}) fallback={} manual_session={}",
      o.session.public_id, o.project.public_id, o.task.public_id, first_task, attempt.project, attempt.task,
      attempt.session, writable.project, writable.task, writable.session, platform::go_quote(o.project.name),
      platform::go_quote(o.task.title), platform::go_quote(o.session.title), platform::go_quote(fallback),
      o.session.title_manually_set);
  if (!attempt.project && !attempt.task && !attempt.session) {
    core::logs::info_contextf(ctx, "work title: skip all attempts already recorded session={}", o.session.public_id);
    return {};
  }

  // One instant is shared by the markers and the update times, so all rows changed in this run
  // agree.
  const platform::TimePoint at = now_clock().now();
  // Marking comes before generation so that each exit below can save the markers, including those
  // where the generator fails.
  if (attempt.project) mark_auto_title_attempt(o.project.metadata, at);
  if (attempt.task) mark_auto_title_attempt(o.task.metadata, at);
  if (attempt.session) mark_auto_title_attempt(o.session.metadata, at);

  // Nothing may be replaced, so the model call is skipped, and the markers are saved to spare
  // later runs the same decision.
  if (!writable.project && !writable.task && !writable.session) {
    core::logs::info_contextf(ctx, "work title: no writable fallback titles, marking attempts only session={} project={} task={}",
                              o.session.public_id, o.project.public_id, o.task.public_id);
    return save_updated_titles(ctx, db, o, attempt, {}, at);
  }

  core::logs::info_contextf(
      ctx, "work title: generating short titles session={} project={} task={} project_writable={} include_assistant={}",
      o.session.public_id, o.project.public_id, o.task.public_id, writable.project, !assistant_message.empty());
  // Records the attempt when no titles could be generated. It runs before any title field is
  // changed and passes empty retitled flags, so update times stay put. Its own failure is just
  // logged, letting the caller return the generation error instead.
  auto save_markers = [&] {
    if (auto st = save_updated_titles(ctx, db, o, attempt, {}, at); !st) {
      core::logs::warn_contextf(ctx, "work title: save attempt markers after generation failure: {}",
                                st.error().message());
    }
  };
  // Checked here as well as in the default generator, so a replacement generator is not called
  // without an invoker either.
  if (!model_invoker) {
    save_markers();
    return fail("model store not configured");
  }
  WorkTitleGenerationInput in;
  in.org_id = o.session.org_id;
  in.user_message = skill::plain_text(first_message.content);
  in.assistant_message = std::string(assistant_message);
  // Without a trace in the context the request id stays empty, and generation goes ahead anyway.
  if (auto id = api::auth::from_context(ctx); id.trace) in.req_id = id.trace->trace_id;
  in.project_id = o.project.id;
  in.session_id = o.session.id;
  in.message_id = first_message.id;
  in.uin = o.session.uin;
  // Calling an empty std::function would throw; turning that case into a failed result sends it
  // through the same marker-saving path as other generation errors.
  auto titles = generate ? generate(ctx, db, model_invoker.get(), in)
                         : Result<GeneratedWorkTitles>(fail("no title generator"));
  if (!titles) {
    save_markers();
    return fail(titles.error());
  }
  core::logs::debug_contextf(ctx, "work title: generated titles session={} project_title={} task_title={} session_title={}",
                             o.session.public_id, platform::go_quote(titles->project_title),
                             platform::go_quote(titles->task_title), platform::go_quote(titles->session_title));

  Flags retitled;
  // Cleans the value again, because the generator can be replaced and need not return cleaned
  // titles. An empty value leaves the field as it was, and a value equal to the current title
  // leaves `changed` false. The comparison has to come before the move.
  auto apply = [&](std::string& field, std::string value, bool& changed) {
    value = sanitize_short_work_title(value);
    if (value.empty()) return;
    changed = value != field;
    field = std::move(value);
  };
  if (writable.project) {
    std::string title = titles->project_title;
    // Blank titles borrow from their neighbours: the project takes the task's title, then the
    // session's; the session takes the task's; the task has no substitute. With only the task
    // title 周报 generated, all three writable objects become 周报.
    if (trim_space(title).empty()) {
      title = !trim_space(titles->task_title).empty() ? titles->task_title : titles->session_title;
      core::logs::info_contextf(
          ctx, "work title: generated empty project title, fallback to non-empty title session={} project={} title={}",
          o.session.public_id, o.project.public_id, platform::go_quote(title));
    }
    apply(o.project.name, title, retitled.project);
  }
  if (writable.task) apply(o.task.title, titles->task_title, retitled.task);
  if (writable.session) {
    apply(o.session.title, !trim_space(titles->session_title).empty() ? titles->session_title : titles->task_title,
          retitled.session);
  }
  // Keeps the in-memory rows in line with the update times written to the database.
  if (retitled.project) o.project.updated_at = at;
  if (retitled.task) o.task.updated_at = at;
  if (retitled.session) o.session.updated_at = at;

  // Saving comes before publishing, so listeners are not told about titles that failed to be
  // stored.
  if (auto st = save_updated_titles(ctx, db, o, attempt, retitled, at); !st) {
    core::logs::warn_contextf(ctx, "work title: save updated titles failed session={} project={} task={}: {}",
                              o.session.public_id, o.project.public_id, o.task.public_id, st.error().message());
    return st;
  }
  // The markers are already saved at this point, so unusable or unchanged titles still use up the
  // attempt, and no event is sent.
  if (!retitled.project && !retitled.task && !retitled.session) {
    core::logs::info_contextf(ctx, "work title: generation returned no usable title session={} project={} task={}",
                              o.session.public_id, o.project.public_id, o.task.public_id);
    return {};
  }
  // The titles are stored by now, so an error from here concerns the announcement alone and does
  // not undo them.
  if (auto st = publish_work_title_updated(ctx, eventbus.get(), o, now_clock()); !st) {
    core::logs::warn_contextf(ctx, "work title: publish title updated failed session={} project={} task={}: {}",
                              o.session.public_id, o.project.public_id, o.task.public_id, st.error().message());
    return fail(platform::wrap(st.error(), "publish work title updated"));
  }
  core::logs::info_contextf(ctx, "work title: updated titles session={} project={} task={} updated(project={} task={} session={})",
                            o.session.public_id, o.project.public_id, o.task.public_id, retitled.project,
                            retitled.task, retitled.session);
  return {};
}

// ---- The job ----

void schedule_first_turn_work_title_update(const Context& ctx, const SessionServiceImpl* service,
                                           platform::BlockingPool& pool, const types::Session& session,
                                           const types::SessionMessage* message, bool include_assistant,
                                           const WorkTitleJobOptions& options) {
  // A null service is an expected case: the hook passes one when the service has already been
  // destroyed.
  if (service == nullptr || message == nullptr || session.org_id == 0) {
    core::logs::info_contextf(ctx, "work title: skip schedule due to missing service/session/message/org");
    return;
  }
  // The updater repeats this test on the stored row; doing it here as well avoids queueing a job
  // that would do nothing.
  if (session.type != "task" || session.project_id.value_or(0) == 0 || session.task_id.value_or(0) == 0) {
    core::logs::info_contextf(ctx, "work title: skip schedule for non-task session={} type={}", session.public_id,
                              std::string(session.type));
    return;
  }
  auto identity = api::auth::from_context(ctx);
  api::auth::CallerRef caller = identity.caller;
  // Requests without a usable caller run as the session's owner, with just the user and
  // organisation filled in, so the job's context still has an identity.
  if (!caller || caller->org_id == 0) {
    types::Caller c;
    c.uin = session.uin;
    c.org_id = session.org_id;
    caller = std::make_shared<const types::Caller>(c);
  }
  core::logs::info_contextf(ctx, "work title: scheduled first-turn update session={} include_assistant={}",
                            session.public_id, include_assistant);

  // Away from the request: its end does not cancel the job, only the job's own limit does.
  Context detached = api::auth::with_context(platform::without_cancel(ctx), caller, identity.trace);
  // The deadline starts now, at scheduling, so time spent waiting in the pool counts against it.
  auto [job_ctx, stop] = platform::with_timeout(detached, service->now_clock(), options.timeout);
  // Owns what the job needs. The session, message and options arrive by reference and may be gone
  // by the time the pool runs it, so their values are copied in.
  struct Job {
    Context ctx = Context::background();
    platform::CancelFunc stop;
    WorkTitleUpdater updater;
    std::string session_id;
    std::string assistant_text;
  };
  auto job = std::make_shared<Job>();
  job->ctx = job_ctx;
  job->stop = stop;
  job->updater = new_work_title_updater(service->db, service->eventbus, service->model_invoker);
  job->updater.generate = options.generate;
  // The updater stores a plain pointer, so the clock has to outlive the job.
  job->updater.clock = service->clock;
  job->session_id = session.public_id;
  // A failed reply passes empty text, so the titles then rest on the user's message alone.
  job->assistant_text = include_assistant ? message->content : std::string();
  auto run = [job] {
    auto st = job->updater.update_after_first_turn(job->ctx, job->session_id, job->assistant_text);
    if (!st) {
      core::logs::warn_contextf(job->ctx, "first-turn work title update failed for session {}: {}", job->session_id,
                                st.error().message());
    } else {
      core::logs::info_contextf(job->ctx, "work title: first-turn update finished session={}", job->session_id);
    }
    // Releases the timeout once the work is over, after success and failure alike.
    job->stop();
  };
  pool.submit(std::move(run));
}

std::function<void(const Context&, const types::Session&, const types::SessionMessage&, bool)>
first_turn_work_title_hook(std::shared_ptr<const SessionServiceImpl> service, platform::BlockingPool& pool,
                           WorkTitleJobOptions options) {
  // Weak: the service holds the hook.
  std::weak_ptr<const SessionServiceImpl> weak = service;
  // The pool is captured by reference and must outlive the hook, while the options are copied into
  // it.
  return [weak, &pool, options](const Context& ctx, const types::Session& session,
                                const types::SessionMessage& message, bool include_assistant) {
    // The locked pointer keeps the service alive while the job is being set up. If the service is
    // gone, get() yields null, and scheduling logs the skip and returns.
    auto s = weak.lock();
    schedule_first_turn_work_title_update(ctx, s.get(), pool, session, &message, include_assistant, options);
  };
}

}  // namespace malvoss::service::conversation
