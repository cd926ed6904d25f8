// The message operations of the session service: add, read, delete and clear, with the builders
// they share with the first-message path.
#include "service/conversation/messages.hpp"

#include <fmt/format.h>

#include "adapter/permission/service.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "platform/text/text.hpp"
#include "service/conversation/posting.hpp"
#include "service/conversation/session_service.hpp"
#include "service/deployment/resolution.hpp"
#include "service/plugin/message_binding.hpp"
#include "service/teammate/access.hpp"
#include "service/task/task.hpp"
#include "skill/chip.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
namespace perm = adapter::permission;
using platform::fail;

namespace {

// Drops the fraction below a millisecond: 1.9996 s after the epoch gives 1999.
std::int64_t unix_millis(platform::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Overrides metadata only with values that are not blank. A scene of "  " trims to nothing and
// leaves the one already in m, so call this after the request's metadata has been copied in, or
// that copy would undo it.
void apply_scene_metadata(types::ObjectMetadata& m, std::string_view scene, std::string_view format) {
  if (auto s = platform::trim_space(scene); !s.empty()) m.scene = std::string(s);
  if (auto f = platform::trim_space(format); !f.empty()) m.output_format = std::string(f);
}

}  // namespace

// ---- Builders ----

types::SessionMessage build_message(const AddMessageRequest& req, std::int64_t sequence, const platform::Clock& clock) {
  // The sequence is handed in, not chosen here, because the poster supplies it when it stores the
  // message. No assistant is set either; add_message does that once routing is known.
  types::SessionMessage m;
  m.role = req.role;
  m.content = req.content;
  m.message_type = req.message_type.empty() ? "text" : req.message_type;
  m.status = "pending";
  m.sequence = sequence;
  m.timestamp = unix_millis(clock.now());
  if (!req.chunks.empty()) m.chunks.assign(req.chunks.begin(), req.chunks.end());
  if (!req.attachments.empty()) m.attachments.assign(req.attachments.begin(), req.attachments.end());
  if (req.metadata) m.metadata = *req.metadata;
  apply_scene_metadata(m.metadata, req.scene, req.output_format);
  if (req.usage) {
    m.usage = *req.usage;
    // The total is recomputed from the two parts, replacing any total in the request: 120 input
    // and 30 output tokens are stored as 150 even if the request said 0.
    m.usage.total_tokens = req.usage->input_tokens + req.usage->output_tokens;
  }
  return m;
}

// Differs from build_message in that the role is fixed to "user", the assistant is known up front,
// and there are no chunks or usage to copy.
types::SessionMessage build_first_message(const NewMessageRequest& req, std::int64_t sequence,
                                          std::uint64_t assistant_id, const platform::Clock& clock) {
  types::SessionMessage m;
  m.role = "user";
  m.content = req.content;
  m.message_type = req.message_type.empty() ? "text" : req.message_type;
  m.attachments.assign(req.attachments.begin(), req.attachments.end());
  m.status = "pending";
  m.sequence = sequence;
  m.timestamp = unix_millis(clock.now());
  if (req.metadata) m.metadata = *req.metadata;
  apply_scene_metadata(m.metadata, req.scene, req.output_format);
  m.assistant_id = assistant_id;
  return m;
}

// Cuts the displayed text to at most limit code points, not bytes, so a multi-byte character is
// not split. For "héllo" and a limit of 2 the loop adds widths 1 and 2, and the first 3 bytes,
// "hé", are returned. Text shorter than the limit comes back whole, and blank text gives "".
std::string chip_title(std::string_view text, std::size_t limit) {
  const std::string shown = skill::display_text(text);
  // rest is a view into shown, so shown has to stay a named local until the result is copied out.
  std::string_view rest = platform::trim_space(shown);
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < limit && bytes < rest.size(); ++n) {
    const auto r = platform::decode_rune(rest.substr(bytes));
    bytes += r.width;
  }
  return std::string(rest.substr(0, bytes));
}

std::string fallback_work_title(std::string_view text) { return chip_title(text, 50); }

// ---- Adding ----

Result<SessionMessage> SessionServiceImpl::add_message(const Context& ctx, std::string_view session_id,
                                                       AddMessageRequest req) const {
  // The checks that need no query come first, so a malformed request is turned away before any
  // binding or attachment work is done for it.
  if (!dispatch_enabled) return fail(ErrRunDispatchUnavailable);
  if (req.role.empty()) return fail(ErrRoleRequired);
  if (req.content.empty()) return fail(ErrContentRequired);
  if (auto scene = validate_add_message_scene(&req); !scene) return fail(scene.error());
  auto access = get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  const types::Session& session = access->session;
  const types::Caller& caller = access->caller;
  // From here on 0 stands for "no project" and switches off the connector, skill, attachment and
  // touch steps.
  const std::uint64_t project_id = session.project_id.value_or(0);
  const auto recorder = plugin::user_repo_activity_recorder(user_repo);

  // Connectors were asked for explicitly, so a failure to bind them ends the call before the
  // message is stored.
  if (project_id != 0 && !req.connector_ids.empty()) {
    auto p = db::get_project_by_id(ctx, db, db::unscoped, project_id);
    if (!p) return fail(platform::wrap(p.error(), "get project for connector binding"));
    if (!*p) return fail(fmt::format("project {} not found for connector binding", project_id));
    auto bound = plugin::bind_connectors_to_project(ctx, db, perm, &caller, &**p, req.connector_ids, recorder);
    if (!bound) return fail(platform::wrap(bound.error(), "bind connectors to project"));
  }

  // Skills are merely mentioned in the text, so linking them to the project is best effort: every
  // failure in this block is logged and the message still goes through. The token parse comes last
  // in the condition and is skipped for other roles and for sessions without a project.
  if (req.role == "user" && project_id != 0 && !skill::parse_tokens_only(req.content).empty()) {
    auto p = db::get_project_by_id(ctx, db, db::unscoped, project_id);
    if (!p) {
      core::logs::warn_contextf(ctx, "get project for invoked Skill association failed: {}", p.error().message());
    } else if (!*p) {
      core::logs::warn_contextf(ctx, "project {} not found for invoked Skill association", project_id);
    } else {
      auto result =
          plugin::bind_invoked_skills_to_project(ctx, db, &**p, &caller, req.content, recorder, now_clock());
      plugin::log_invoked_skill_binding_result(ctx, &**p, result);
    }
  }

  // Has to run before the attach step and the builder, since both read the same req.attachments.
  resolve_attachment_urls(ctx, db, session.org_id, req.attachments);

  if (project_id != 0 && !req.attachments.empty()) {
    auto p = db::get_project_by_id(ctx, db, db::unscoped, project_id);
    if (!p) return fail(platform::wrap(p.error(), fmt::format("get project {}", project_id)));
    if (!*p) return fail(fmt::format("project {} not found", project_id));
    if (auto st = attach_files_to_project(ctx, db, session.org_id, session.uin, session.task_id, &**p, req.attachments);
        !st) {
      return fail(platform::wrap(st.error(), "attach files to project"));
    }
  }

  // Routing is settled before anything is posted, so a teammate who cannot be resolved leaves no
  // stored message behind.
  auto routing = resolve_add_message_routing(ctx, session, caller, req.assistant_ids);
  if (!routing) return fail(routing.error());

  const platform::Clock& clock = now_clock();
  const std::optional<MessageRoutingOverride> route = *routing;
  // The builder holds req and clock by reference, so it is valid only while this call runs. It
  // sets the same assistant that the routing override passes to the poster, which keeps the stored
  // row and the dispatch in agreement.
  MessageBuilder builder = [&req, &clock, route](std::int64_t sequence) {
    types::SessionMessage m = build_message(req, sequence, clock);
    if (route) m.assistant_id = route->assistant_id;
    return m;
  };
  // A null override tells the poster that no worker was resolved, which happens when the named
  // teammates yield no ids.
  auto stored = poster().post_message(ctx, session, req.execution_mode, builder, route ? &*route : nullptr);
  if (!stored) return fail(stored.error());

  // The message is already stored at this point. Returning an error for a failed touch would
  // invite the client to send it again, so the failure is only logged.
  if (project_id != 0 && req.role == "user") {
    if (auto st = db::touch_project_updated_at(ctx, db, db::unscoped, project_id, clock.now()); !st) {
      core::logs::warn_contextf(ctx, "touch project updated_at after add message {}: {}", session.public_id,
                                st.error().message());
    }
  }
  return convert_to_contract_session_message(ctx, session.org_id, *stored, session.public_id);
}

// Picks the worker in a fixed order: the assignee of the session's task, then the first teammate
// named in the request, then the project's default binding. An assignee who is found wins over the
// names in the request.
Result<std::optional<MessageRoutingOverride>> SessionServiceImpl::resolve_add_message_routing(
    const Context& ctx, const types::Session& session, const types::Caller& caller,
    std::span<const std::string> assistant_public_ids) const {
  using Routing = std::optional<MessageRoutingOverride>;
  const std::uint64_t org = session.org_id;
  const std::uint64_t project_id = session.project_id.value_or(0);
  const auto to_routing = [](const deployment::WorkerTarget& t) {
    return Routing(MessageRoutingOverride{t.assistant_id, t.worker_id});
  };

  // value_or(0) covers both a missing id and a stored 0, which also makes the dereference below
  // valid. A task with no assignee worker is not an error and falls through to the next rule.
  if (session.task_id.value_or(0) != 0) {
    auto assignee = deployment::resolve_task_assignee_worker(ctx, db, org, *session.task_id, inferrer.get());
    if (assignee.error) return fail(platform::wrap(*assignee.error, "resolve task assignee worker"));
    if (assignee.found) return to_routing(assignee.target);
  }

  if (!assistant_public_ids.empty()) {
    auto ids = deployment::resolve_assistant_ids_by_public_id(ctx, db, org, assistant_public_ids);
    if (!ids) return fail(platform::wrap(ids.error(), "resolve assistant ids"));
    if (ids->empty()) return Routing();  // the post refuses a message without a worker
    // Without a project there are no project bindings to go by, so the caller's right to use each
    // named teammate is checked here. Every id is checked although only the first is used: with
    // ids {4, 9}, a refusal for 9 rejects the message even if 4 is allowed.
    if (project_id == 0) {
      if (caller.uin == 0) return fail(perm::ErrPermissionDenied);
      const teammate::DigitalAssistantAccessManager access(db);
      for (const std::uint64_t id : *ids) {
        auto a = db::get_digital_assistant_by_id(ctx, db, db::unscoped, id);
        if (!a) return fail(a.error());
        if (!*a) return fail(teammate::ErrDigitalAssistantNotFound);
        auto role = access.require(ctx, org, caller.uin, &**a, teammate::kActionAssistantUse);
        if (!role) return fail(role.error());
      }
    }
    // Only the first teammate gets the message; for ids {4, 9} the resolver is handed {4}.
    const std::uint64_t first[] = {ids->front()};
    auto target = deployment::resolve_project_assistant_worker(ctx, db, org, project_id, first, inferrer.get());
    if (!target) return fail(platform::wrap(target.error(), "resolve assistant worker"));
    return to_routing(*target);
  }

  // Reached when no task assignee was found and the request names nobody.
  auto target = deployment::resolve_default_binding_worker(ctx, db, org, project_id, inferrer.get());
  if (!target) return fail(platform::wrap(target.error(), "resolve default assistant worker"));
  return to_routing(*target);
}

// ---- Reading, deleting, clearing ----

Result<MessageList> SessionServiceImpl::get_session_messages(const Context& ctx, std::string_view session_id,
                                                             std::int64_t page, std::int64_t page_size) const {
  // Goes through the access check meant for reading messages, not get_session_for_caller, which
  // the writing operations use.
  auto session = get_session_messages_for_caller(ctx, session_id);
  if (!session) return fail(session.error());
  auto rows = db::get_session_messages(ctx, db, session->id, page, page_size);
  if (!rows) return fail(rows.error());
  MessageList out;
  // total is the count reported by the query, not the size of this page, so a client can work out
  // how many pages there are. page is echoed as it was asked for.
  out.total = rows->total;
  out.page = page;
  out.items.reserve(rows->rows.size());
  for (const auto& m : rows->rows) {
    out.items.push_back(convert_to_contract_session_message(ctx, session->org_id, m, session->public_id));
  }
  return out;
}

Status SessionServiceImpl::delete_message(const Context& ctx, std::uint64_t message_id) const {
  auto m = db::get_message_by_id(ctx, db, message_id);
  if (!m) return fail(m.error());
  if (!*m) return fail(perm::ErrMessageNotFound);
  // The request gives only a message id, so the owning session is loaded to learn which
  // organisation the message belongs to before that is compared with the caller's.
  auto s = db::get_session_by_id(ctx, db, db::unscoped, (*m)->session_id);
  if (!s) return fail(s.error());
  if (!*s) return fail(perm::ErrSessionNotFound);
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if ((*s)->org_id != caller->org_id) return fail(perm::ErrPermissionDenied);
  // The session's counters stay: they count what was ever said.
  return db::delete_message(ctx, db, message_id);
}

Status SessionServiceImpl::clear_session_messages(const Context& ctx, std::string_view session_id) const {
  auto access = get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  // A reference into the access result, so the edits below change the very row that update_session
  // writes back.
  types::Session& s = access->session;
  // Messages go first: if this fails, the session row keeps its old count and timestamp, which
  // still describe the messages. Unlike delete_message, a clear also resets the counter.
  if (auto st = db::clear_session_messages(ctx, db, s.id); !st) return st;
  s.message_count = 0;
  s.last_message_at.reset();
  s.updated_at = now_clock().now();
  return db::update_session(ctx, db, s);
}

// ---- The first message ----

Result<NewMessageResponse> SessionServiceImpl::create_initial_message(const Context& ctx,
                                                                      NewMessageRequest req) const {
  if (!dispatch_enabled) return fail(ErrRunDispatchUnavailable);
  // Blank content is accepted when a teammate or an attachment comes with it. "  " alone is
  // refused, while "  " plus one file goes on.
  if (platform::trim_space(req.content).empty() && req.assistant_ids.empty() && req.attachments.empty()) {
    return fail(ErrContentRequired);
  }
  auto caller = perm::must_caller_org(ctx);
  // A failed lookup and a zero uin or organisation give the same error, so later code can rely on
  // both ids being set.
  if (!caller || caller->uin == 0 || caller->org_id == 0) return fail(perm::ErrCallerOrgRequired);
  if (auto scene = validate_new_message_scene(&req); !scene) return fail(scene.error());
  return poster().run_new_message(ctx, req, *caller);
}

// Builds a poster from the service's current members on every call, so a bus or clock replaced
// between two calls takes effect on the next message. A new setting the poster depends on must be
// copied here, or it keeps its default.
MessagePoster SessionServiceImpl::poster() const {
  MessagePoster p = new_message_poster(db, perm, eventbus, inferrer, gitea_client, gitea_cfg, env, user_repo, org_repo,
                                       dispatch_enabled);
  p.clock = clock;
  p.token_refresher = token_refresher;
  p.max_run_command_bytes = max_run_command_bytes;
  p.on_queued = on_queued;
  return p;
}

// ---- The task service's rework message ----

namespace {

// Lets the task service post into a session without knowing the session service's request type.
// Only role and content are carried over. With no teammates named, routing falls to the task's
// assignee or, failing that, the default binding.
class SessionTaskMessenger final : public task::TaskMessenger {
 public:
  explicit SessionTaskMessenger(std::shared_ptr<const SessionService> sessions) : sessions_(std::move(sessions)) {}
  Status add_message(const Context& ctx, std::string_view session_public_id,
                     const task::AddMessageRequest& req) const override {
    AddMessageRequest add;
    add.role = req.role;
    add.content = req.content;
    // The stored message is dropped, as the interface reports only success or the error.
    auto r = sessions_->add_message(ctx, session_public_id, std::move(add));
    if (!r) return fail(r.error());
    return {};
  }

 private:
  // Shared ownership keeps the session service alive for as long as the messenger exists.
  std::shared_ptr<const SessionService> sessions_;
};

}  // namespace

std::shared_ptr<const task::TaskMessenger> new_session_task_messenger(std::shared_ptr<const SessionService> sessions) {
  return std::make_shared<SessionTaskMessenger>(std::move(sessions));
}

}  // namespace malvoss::service::conversation
