// The first message of a piece of work: everything a conversation needs is resolved or created
// step by step (no transaction spans them), then the message is posted into the task session.
#include <fmt/format.h>

#include "adapter/permission/service.hpp"
#include "config/worker.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/text.hpp"
#include "service/conversation/messages.hpp"
#include "service/conversation/posting.hpp"
#include "service/conversation/session_service.hpp"
#include "service/deployment/resolution.hpp"
#include "service/plugin/message_binding.hpp"
#include "service/project/project.hpp"
#include "service/task/task.hpp"
#include "service/teammate/access.hpp"
#include "skill/chip.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
namespace perm = adapter::permission;
using platform::fail;
using platform::wrap;

namespace {

constexpr std::string_view kProjectSessionTitle = "项目协作";
// This and the next title are the last resort, used when neither the message content nor the first
// teammate's name yields one.
constexpr std::string_view kProjectNameFallback = "新的队友对话";
constexpr std::string_view kTaskTitleFallback = "新的队友任务";

// The work of one request.
struct NewMessageOrchestrator {
  // These four refer to the arguments of run_new_message, so the object must not outlive that
  // call.
  const MessagePoster& poster;
  const Context& ctx;
  const NewMessageRequest& req;
  const types::Caller& caller;
  // Filled in the order the steps run: the project first, then the task, then the task session.
  // Each later step reads ids from the earlier ones, so calling them out of order would store rows
  // with empty ids.
  types::Project project;
  types::Task task;
  types::Session task_session;
  // Order matters: the first teammate lends its name to default titles and becomes the assignee of
  // a new task.
  std::vector<std::uint64_t> assistant_ids;
  // Empty until create_task_session has picked a worker; afterwards it steers the posting and
  // gives the assistant id of the response.
  std::optional<MessageRoutingOverride> task_route;
  std::uint64_t project_resource_id = 0;

  // The lookup is a nicety and can't fail the request: a closed database, an error, a missing row
  // or a blank name all lead to the fallback. A teammate named Nova gives "与Nova对话".
  std::string default_title(std::string_view fallback) const {
    if (poster.db.is_open() && !assistant_ids.empty()) {
      auto a = db::get_digital_assistant_by_id(ctx, poster.db, db::unscoped, assistant_ids.front());
      if (a && *a) {
        const auto name = platform::trim_space((*a)->name);
        if (!name.empty()) return fmt::format("与{}对话", name);
      }
    }
    return std::string(fallback);
  }

  // The content comes first; the teammate's name and the fixed text are tried when it gives no
  // title.
  std::string title(std::string_view fallback) const {
    std::string t = chip_title(req.content);
    return t.empty() ? default_title(fallback) : t;
  }

  // A blank id asks for a new project. A given id that isn't found in the caller's organization is
  // an error and doesn't lead to a new one. An existing project is returned at once, without the
  // repository, resource and teammate bindings below, which belong to creation.
  Status resolve_or_create_project() {
    if (auto id = platform::trim_space(req.project_id); !id.empty()) {
      auto p = db::get_project_by_public_id(ctx, poster.db, caller.org_id, id);
      if (!p) return fail(p.error());
      if (!*p) return fail(perm::ErrProjectNotFound);
      project = std::move(**p);
      return {};
    }
    project.name = title(kProjectNameFallback);
    project.public_id = project::generate_project_public_id();
    project.org_id = caller.org_id;
    project.owner_id = caller.uin;
    project.objective = std::string(platform::trim_space(req.objective));
    project.status = "active";
    project.gitea_default_branch = "main";
    const std::string repo_name = fmt::format("{}-{}-{}", poster.env, project.org_id, project.public_id);
    // The repository is made before the project row, so the row is stored with its full name and
    // id, and a failed creation ends the request before there is a row. Where gitea is absent or
    // disabled, the project is created without these fields.
    if (poster.gitea_client && poster.gitea_cfg && poster.gitea_cfg->enabled) {
      project::RepositoryCreateOptions opts;
      opts.name = repo_name;
      auto repo = poster.gitea_client->create_repository(ctx, opts);
      if (!repo) return fail(wrap(repo.error(), "create gitea repo"));
      // A reply without a full name counts as a failure, since an empty name is what marks a
      // project without a repository further down.
      if (!*repo || (*repo)->full_name.empty()) {
        return fail(fmt::format("create gitea repo: incomplete response (project={} repo={})", project.public_id,
                                repo_name));
      }
      project.gitea_repo_full_name = (*repo)->full_name;
      project.gitea_repo_id = (*repo)->id;
    }
    if (auto st = db::create_project(ctx, poster.db, project); !st) return fail(wrap(st.error(), "create project"));
    // Unlike the repository setup below, a failure here ends the request.
    if (auto st = record_project_created_activity(); !st) return st;
    if (poster.gitea_client && !project.gitea_repo_full_name.empty()) {
      // Detached from the request's cancellation, so a caller who hangs up doesn't leave the setup
      // half done. A failure is logged and the project is kept, as its row is already stored.
      if (auto st = poster.gitea_client->init_repository_structure(platform::without_cancel(ctx), project); !st) {
        core::logs::warn_contextf(ctx, "[message_poster] init repo structure: {}", st.error().message());
      }
      core::logs::info_contextf(ctx, "created project={} org={} user={} repo={}", project.public_id, project.org_id,
                                caller.uin, project.gitea_repo_full_name);
    } else {
      core::logs::info_contextf(ctx, "created project={} org={} user={} (no gitea)", project.public_id,
                                project.org_id, caller.uin);
    }
    // The permission side of the project. It needs the id of the stored project row, and the
    // bindings below need the id of this resource, so the order project, resource, bindings is
    // fixed.
    types::Resource r;
    r.org_id = project.org_id;
    r.uin = caller.uin;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = project.id;
    if (auto st = db::create_resource(ctx, poster.db, r); !st) return fail(wrap(st.error(), "sync project resource"));
    // The owner is a user, so the binding carries a uin; bind_member fills in the assistant id
    // instead.
    types::ResourceBinding owner;
    owner.org_id = project.org_id;
    owner.uin = caller.uin;
    owner.resource_id = r.id;
    owner.role = std::string(types::kRoleOwner);
    if (auto st = db::create_resource_binding(ctx, poster.db, owner); !st) {
      return fail(wrap(st.error(), "bind project owner"));
    }
    project_resource_id = r.id;
    return bind_project_assistants(r.id);
  }

  Status record_project_created_activity() const {
    return plugin::record_user_repo_activity(ctx, poster.db, poster.user_repo.get(), caller.uin, project.public_id,
                                             project::kActionProjectCreated, {});
  }

  // Grants a teammate the member role on the resource. No uin is set, which tells it apart from
  // the owner's binding.
  Status bind_member(std::uint64_t resource_id, std::uint64_t assistant_id) const {
    types::ResourceBinding b;
    b.org_id = project.org_id;
    b.resource_id = resource_id;
    b.assistant_id = assistant_id;
    b.role = std::string(types::kRoleMember);
    return db::create_resource_binding(ctx, poster.db, b);
  }

  // The organization's default assistant is bound first whether or not it was asked for, and a
  // project can't be created without one. The requested teammates follow, each after a check that
  // the caller may use it.
  Status bind_project_assistants(std::uint64_t resource_id) const {
    auto def = db::get_default_assistant_id_by_org(ctx, poster.db, caller.org_id);
    if (!def) return fail(wrap(def.error(), "get default assistant"));
    if (*def == 0) return fail(deployment::ErrNoDefaultAssistantInOrg);
    if (auto st = bind_member(resource_id, *def); !st) {
      return fail(wrap(st.error(), fmt::format("bind default project assistant {}", *def)));
    }
    const teammate::DigitalAssistantAccessManager access(poster.db);
    for (const std::uint64_t id : assistant_ids) {
      // The default is already bound, so a second binding is avoided: with default 4 and requested
      // ids 4, 0 and 7, the result is 4 and then 7.
      if (id == 0 || id == *def) continue;
      auto a = db::get_digital_assistant_by_id(ctx, poster.db, db::unscoped, id);
      if (!a) return fail(wrap(a.error(), fmt::format("get digital assistant {}", id)));
      // A teammate that has vanished stops the request; skipping it would leave the project
      // without a member the caller asked for.
      if (!*a) return fail(fmt::format("digital assistant {} not found", id));
      auto role = access.require(ctx, caller.org_id, caller.uin, &**a, teammate::kActionAssistantUse);
      if (!role) return fail(wrap(role.error(), fmt::format("use digital assistant {}", id)));
      if (auto st = bind_member(resource_id, id); !st) {
        return fail(wrap(st.error(), fmt::format("bind project assistant {}", id)));
      }
    }
    return {};
  }

  // Does nothing when the project already has a session, so it can run for new and existing
  // projects alike.
  Status ensure_project_session() const {
    auto existing = db::get_project_session(ctx, poster.db, db::unscoped, project.id);
    if (!existing) return fail(wrap(existing.error(), "get project session"));
    if (*existing) return {};
    // The worker isn't stored in the session. Resolving it here makes the request fail before a
    // session is written for a project that no worker could serve.
    auto worker = deployment::resolve_project_assistant_worker(ctx, poster.db, caller.org_id, project.id,
                                                               assistant_ids, poster.inferrer.get());
    if (!worker) return fail(worker.error());
    types::Session s;
    s.public_id = "sess_" + core::snowflake::generate_id_base58();
    s.type = std::string(kSessionTypeProject);
    s.uin = caller.uin;
    s.org_id = caller.org_id;
    s.project_id = project.id;
    s.status = std::string(kSessionStatusActive);
    s.title = std::string(kProjectSessionTitle);
    if (auto st = db::create_session(ctx, poster.db, s); !st) return fail(wrap(st.error(), "create project session"));
    core::logs::info_contextf(ctx, "created project session={} for project={}", s.public_id, project.public_id);
    return {};
  }

  // Follows the same rule as the project: a blank id creates, an unknown one fails. An existing
  // task is taken as stored; the title, description and criteria of the request are not applied to
  // it.
  Status resolve_or_create_task() {
    if (auto id = platform::trim_space(req.task_id); !id.empty()) {
      auto t = db::get_task_by_public_id(ctx, poster.db, caller.org_id, id);
      if (!t) return fail(t.error());
      if (!*t) return fail(perm::ErrTaskNotFound);
      task = std::move(**t);
      return {};
    }
    task.title = title(kTaskTitleFallback);
    // The assignee is bound before the task row is written, so a teammate that can't be bound
    // leaves no task naming it. Without teammates the assignee stays unset, and
    // create_task_session falls back to the project's assistants.
    if (!assistant_ids.empty()) {
      if (auto st = task::bind_task_assignee(ctx, poster.db, caller, project, assistant_ids.front()); !st) {
        return fail(wrap(st.error(), "bind task assignee"));
      }
      task.assignee_id = assistant_ids.front();
    }
    task.public_id = "task_" + core::snowflake::generate_id_base58();
    task.org_id = caller.org_id;
    task.owner_id = caller.uin;
    task.project_id = project.id;
    task.task_type = std::string("general");
    // Kept exactly as sent, whereas the two fields below are trimmed.
    task.description = req.content;
    task.expected_output = std::string(platform::trim_space(req.expected_output));
    task.acceptance_criteria = std::string(platform::trim_space(req.acceptance_criteria));
    task.status = "created";
    if (auto st = db::create_task(ctx, poster.db, task); !st) return fail(wrap(st.error(), "create task"));
    // Needs the id of the stored task, so it can't move above create_task.
    if (auto st = perm::sync_task_resource(ctx, poster.db, caller.org_id, project.id, task.id, caller.uin); !st) {
      return fail(wrap(st.error(), "sync task resource"));
    }
    core::logs::info_contextf(ctx, "created task={} in project={}", task.public_id, project.public_id);
    return {};
  }

  // Picks the worker first and writes the session second, so a task that nobody can answer gets no
  // new session here.
  Status create_task_session() {
    auto assignee = deployment::resolve_task_assignee_worker(ctx, poster.db, caller.org_id, task.id,
                                                             poster.inferrer.get());
    if (assignee.error) return fail(*assignee.error);
    deployment::WorkerTarget target = assignee.target;
    // Not found is different from an error, which has already returned above: a task without a
    // usable assignee is handed to a worker chosen from the project and the requested teammates.
    if (!assignee.found) {
      auto w = deployment::resolve_project_assistant_worker(ctx, poster.db, caller.org_id, project.id, assistant_ids,
                                                            poster.inferrer.get());
      if (!w) return fail(w.error());
      target = *w;
    }
    task_route = MessageRoutingOverride{target.assistant_id, target.worker_id};

    types::Session s;
    s.public_id = "sess_" + core::snowflake::generate_id_base58();
    s.type = std::string(kSessionTypeTask);
    s.uin = caller.uin;
    s.org_id = caller.org_id;
    s.project_id = project.id;
    s.task_id = task.id;
    s.status = std::string(kSessionStatusActive);
    s.title = task.title;
    if (auto st = db::create_session(ctx, poster.db, s); !st) return fail(wrap(st.error(), "create task session"));
    // A task that already had a session refreshes that row: answer and post with the row as
    // stored, so the session id is one later operations can find.
    auto stored = db::get_session_by_id(ctx, poster.db, db::unscoped, s.id);
    if (!stored) return fail(wrap(stored.error(), "create task session"));
    // If the lookup succeeds but finds no row, the values just written are used.
    task_session = *stored ? std::move(**stored) : std::move(s);

    // Must come after the stored row is read, or the task could point to the id of a session that
    // was not kept. A failed update is just logged, because the session itself already carries the
    // task id.
    task.session_id = task_session.id;
    if (auto st = db::update_task(ctx, poster.db, task); !st) {
      core::logs::warn_contextf(ctx, "update task session_id failed: {}", st.error().message());
    }
    core::logs::info_contextf(ctx, "created task session={} for task={}", task_session.public_id, task.public_id);
    return {};
  }
};

}  // namespace

// Runs the steps in the order of their dependencies: teammates, project, skills and connectors,
// project session, task, task session, attachments, message. Most failures end the request on the
// spot, and rows written by earlier steps stay. Binding skills and touching the project at the end
// are allowed to fail with a log entry.
Result<NewMessageResponse> MessagePoster::run_new_message(const Context& ctx, const NewMessageRequest& request,
                                                          const types::Caller& caller) const {
  // Positional, so the values must follow the order of the fields in the struct; a field added in
  // the middle shifts those after it.
  NewMessageOrchestrator o{*this, ctx, request, caller, {}, {}, {}, {}, {}, 0};
  // The request is const, so the attachment steps work on this copy, which the builder later puts
  // into the message.
  std::vector<types::MessageAttachment> attachments = request.attachments;

  auto ids = deployment::resolve_assistant_ids_by_public_id(ctx, db, caller.org_id, request.assistant_ids);
  if (!ids) return fail(ids.error());
  o.assistant_ids = std::move(*ids);

  // Checks the teammates before anything is created, so a missing one or a lack of rights costs
  // neither a repository nor a project row. bind_project_assistants asks again when it does the
  // binding.
  if (platform::trim_space(request.project_id).empty()) {
    const teammate::DigitalAssistantAccessManager access(db);
    for (const std::uint64_t id : o.assistant_ids) {
      auto a = db::get_digital_assistant_by_id(ctx, db, db::unscoped, id);
      if (!a) return fail(a.error());
      if (!*a) return fail(teammate::ErrDigitalAssistantNotFound);
      auto role = access.require(ctx, caller.org_id, caller.uin, &**a, teammate::kActionAssistantUse);
      if (!role) return fail(role.error());
    }
  }

  // Passes the status through unchanged; it adds the name of the step to the log and leaves the
  // decision to the caller.
  const auto logged = [&](std::string_view step, Status st) -> Status {
    if (!st) core::logs::error_contextf(ctx, "NewMessage {} failed: {}", step, st.error().message());
    return st;
  };
  if (auto st = logged("resolveOrCreateProject", o.resolve_or_create_project()); !st) return fail(st.error());

  const auto recorder = plugin::user_repo_activity_recorder(user_repo);
  if (!skill::parse_tokens_only(request.content).empty()) {
    platform::Clock& skill_clock = const_cast<platform::Clock&>(now_clock());  // timers only
    auto result =
        plugin::bind_invoked_skills_to_project(ctx, db, &o.project, &caller, request.content, recorder, skill_clock);
    // The outcome is logged and goes no further, so a skill that can't be bound doesn't hold up
    // the message. Connectors, below, are stricter and end the request.
    plugin::log_invoked_skill_binding_result(ctx, &o.project, result);
  }
  if (!request.connector_ids.empty()) {
    // Activities of the connectors are written under the request's own context.
    const plugin::ActivityRecorder connector_recorder =
        [&ctx, &recorder](const Context&, const platform::sql::Db& tx, const types::Caller& c, std::string_view pid,
                          std::string_view action, const types::ProjectActivityPayload& payload) {
          return recorder(ctx, tx, c, pid, action, payload);
        };
    auto bound =
        plugin::bind_connectors_to_project(ctx, db, perm, &caller, &o.project, request.connector_ids, connector_recorder);
    if (!bound) {
      core::logs::error_contextf(ctx, "NewMessage bind connectors failed: {}", bound.error().message());
      return fail(wrap(bound.error(), "bind connectors to project"));
    }
  }

  if (auto st = logged("ensureProjectSession", o.ensure_project_session()); !st) return fail(st.error());
  if (auto st = logged("resolveOrCreateTask", o.resolve_or_create_task()); !st) return fail(st.error());
  if (auto st = logged("createTaskSession", o.create_task_session()); !st) return fail(st.error());

  // Needs the project and the task, and has to come before posting, because the builder copies the
  // list into the message.
  if (!attachments.empty()) {
    if (auto st = attach_files_to_project(ctx, db, caller.org_id, caller.uin, o.task.id, &o.project, attachments);
        !st) {
      return fail(wrap(st.error(), "attach files to project"));
    }
    resolve_attachment_urls(ctx, db, caller.org_id, attachments);
  }

  NewMessageResponse out;
  out.project_id = o.project.public_id;
  out.task_id = o.task.public_id;
  out.session_id = o.task_session.public_id;
  // Blank content without attachments is a valid request: project, task and sessions are set up,
  // nothing is posted and the message id stays empty. Blank content with one attachment is still
  // posted.
  if (!platform::trim_space(request.content).empty() || !attachments.empty()) {
    const platform::Clock& clock = now_clock();
    // The same assistant id is written into the message and sent along in the route below, so the
    // two agree.
    const std::uint64_t assistant = o.task_route ? o.task_route->assistant_id : 0;
    // The sequence number isn't known here, so post_message gets a function to build the message
    // instead of a finished one. It captures locals by reference and is valid just for the
    // duration of this call.
    MessageBuilder builder = [&request, &attachments, &clock, assistant](std::int64_t sequence) {
      types::SessionMessage m = build_first_message(request, sequence, assistant, clock);
      m.attachments.assign(attachments.begin(), attachments.end());
      return m;
    };
    auto posted = post_message(ctx, o.task_session, request.execution_mode, builder,
                               o.task_route ? &*o.task_route : nullptr);
    if (!posted) {
      core::logs::error_contextf(ctx, "NewMessage PostMessage failed: {}", posted.error().message());
      return fail(posted.error());
    }
    out.message_id = std::to_string(posted->id);
  } else {
    core::logs::info_contextf(ctx, "NewMessage empty summon: project={} task={} session={} (no first message)",
                              out.project_id, out.task_id, out.session_id);
  }

  // Also runs when no message was posted. By now the work is done, so a failure is logged and the
  // response is still returned.
  if (auto st = db::touch_project_updated_at(ctx, db, db::unscoped, o.project.id, now_clock().now()); !st) {
    core::logs::warn_contextf(ctx, "NewMessage touch project updated_at failed: {}", st.error().message());
  }
  // The response names the assistant the message was routed to, which may differ from the
  // teammates requested if the worker came from the fallback.
  out.assistant_id = assistant_id_to_public_id(ctx, &db, o.task_route ? o.task_route->assistant_id : 0);
  core::logs::info_contextf(ctx, "NewMessage completed: project={} task={} session={} message={} assistant={}",
                            out.project_id, out.task_id, out.session_id, out.message_id, out.assistant_id);
  return out;
}

}  // namespace malvoss::service::conversation
