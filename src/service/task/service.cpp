/*
 * Runs the life of a task against the database, from creation and assignment through listing and
 * deliverables to acceptance or rejection. Each service method first resolves the caller with
 * their organisation and stops if that fails. Writes that must agree share one transaction, and
 * the object returned is converted from the rows kept in memory after it. Deliverables, acceptance
 * and rejection load the task together with its project through one helper that also checks the
 * view right. Rejection goes on after its commit: it posts a message to the task's session and, if
 * that fails, puts the status back with a second update.
 */
#include <fmt/format.h>

#include <map>
#include <set>

#include "adapter/permission/service.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "service/task/task.hpp"
#include "service/teammate/access.hpp"

namespace malvoss::service::task {

namespace db = infra::db;
namespace perm = adapter::permission;
namespace logs = core::logs;
using platform::fail;

namespace {

// The action that require_view asks the permission service for.
constexpr std::string_view kActionProjectView = "project:view";
// Smallest limit at which list_tasks honours list_all. With list_all set and a limit of 100 the
// query stays paged; with 150 it lists everything.
constexpr std::int64_t kPageAll = 150;

std::string trim(std::string_view s) { return std::string(platform::trim_space(s)); }

// Only tags, type and extra are written; every other field empties.
types::ObjectMetadata stored_metadata(const json::RawJson& raw) {
  const types::ObjectMetadata read = project::object_metadata_from(raw);
  types::ObjectMetadata m;
  m.tags = read.tags;
  m.type = read.type;
  m.extra = read.extra;
  return m;
}

// The project may be null: get_task, update_task and list_tasks pass null when the project row was
// not found, and the task is still returned.
Task convert_task(const types::Task& t, const types::Project* p) { return project::convert_to_contract_task(t, p); }
Session convert_session(const types::Session& s) { return project::convert_to_contract_session(s); }

// Builds the key by which get_task_deliverables drops repeated artifacts, from the strongest
// identity present: id, then storage address, then file name with title. The prefixes keep the
// three kinds apart, so an id "x" and an address "x" give "id:x" and "uri:x". Two artifacts with
// neither id nor address count as the same when file name and title match.
std::string artifact_key(const types::MessageArtifact& a) {
  if (!a.artifact_id.empty()) return "id:" + a.artifact_id;
  if (!a.storage_uri.empty()) return "uri:" + a.storage_uri;
  return "name:" + a.filename + "|" + a.title;
}

// Holds no state that changes between calls: the methods are const and work from the dependencies
// set in the constructor. Data for a call lives in locals or in the database.
class TaskServiceImpl final : public TaskService {
 public:
  explicit TaskServiceImpl(TaskServiceDeps deps)
      : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &platform::system_clock()) {
    // A permission service is optional for the caller. The default one is built on the same
    // database handle as the rest.
    if (!deps_.perm) deps_.perm = perm::new_permission_service(deps_.db);
  }

  Result<Task> create_task(const Context& ctx, const CreateTaskRequest& req) const override;
  Result<Task> get_task(const Context& ctx, std::string_view public_id) const override;
  Result<Task> update_task(const Context& ctx, std::string_view public_id, const UpdateTaskRequest& req) const override;
  Status delete_task(const Context& ctx, std::string_view public_id) const override;
  Result<TaskList> list_tasks(const Context& ctx, ListTasksRequest& req) const override;
  Result<TaskDeliverables> get_task_deliverables(const Context& ctx, std::string_view task_id) const override;
  Result<Task> accept_task(const Context& ctx, std::string_view task_id, std::string_view note) const override;
  Result<Task> reject_task(const Context& ctx, std::string_view task_id, std::string_view note) const override;

 private:
  // Ties the permission check to the handle in use, so a check made inside a transaction is given
  // tx and not the outer connection.
  std::shared_ptr<const perm::PermissionService> perm_for(const platform::sql::Db& h) const {
    return perm::permission_for_db(&h, deps_.perm);
  }
  // "project:view" for the caller (a worker acts as its deployment's teammate).
  Status require_view(const Context& ctx, const platform::sql::Db& h, const types::Caller& caller,
                      const types::Project& p) const {
    auto pc = perm::from_type_caller(ctx, h, caller);
    if (!pc) return fail(pc.error());
    return perm_for(h)->require_project(ctx, *pc, &p, {std::string(kActionProjectView)});
  }
  // A task and its project as own copies, so they stay usable after the transaction that read them
  // has ended.
  struct Loaded {
    types::Task task;
    types::Project project;
  };
  Result<Loaded> load_task_with_project_tx(const Context& ctx, const platform::sql::Db& h, const types::Caller& caller,
                                           std::string_view task_id) const;
  void attach_session(const Context& ctx, const types::Task& t, Task& out) const;

  // Must stay declared before clock_. Members are initialised in declaration order, and clock_ is
  // read out of deps_.
  TaskServiceDeps deps_;
  const platform::Clock* clock_;
};

// Validates the title and finds the project outside the transaction, then binds the assignee,
// inserts the task and creates its resource inside it. If one of those three fails, no task is
// left behind.
Result<Task> TaskServiceImpl::create_task(const Context& ctx, const CreateTaskRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::string title = trim(req.title);
  if (title.empty()) return fail(ErrTitleRequired);
  auto p = db::get_project_by_public_id(ctx, deps_.db, caller->org_id, req.project_id);
  if (!p) return fail(p.error());
  if (!*p) return fail(perm::ErrProjectNotFound);
  // Refers into p, which therefore has to live until the function returns.
  const types::Project& project = **p;

  types::Task t;
  t.public_id = fmt::format("task_{}", core::snowflake::generate_id_base58());
  t.org_id = caller->org_id;
  t.owner_id = caller->uin;
  t.project_id = project.id;
  // A missing type and an empty one both become the general type.
  t.task_type = req.task_type && !req.task_type->empty() ? *req.task_type : std::string(kTaskTypeGeneral);
  t.title = title;
  t.description = trim(req.description);
  t.expected_output = trim(req.expected_output);
  t.acceptance_criteria = trim(req.acceptance_criteria);
  t.status = std::string(kTaskStatusCreated);
  t.deadline = req.deadline;
  if (req.metadata) t.metadata = stored_metadata(*req.metadata);

  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    // An assignee of 0 means nobody, the same as leaving the field out. The binding comes before
    // the insert, so an assistant the caller may not use stops the creation.
    if (req.assignee_id && *req.assignee_id != 0) {
      if (auto s = bind_task_assignee(ctx, tx, *caller, project, *req.assignee_id); !s) return s;
      t.assignee_id = *req.assignee_id;
    }
    if (auto s = db::create_task(ctx, tx, t); !s) return s;
    // Needs t.id, which is not set in this function, so it has to follow create_task.
    return perm::sync_task_resource(ctx, tx, caller->org_id, project.id, t.id, caller->uin);
  });
  if (!st) return fail(st.error());
  // Runs after the commit, and a failure is just logged: the task exists by then, and an outdated
  // project timestamp is no reason to report the creation as failed.
  if (auto s = db::touch_project_updated_at(ctx, deps_.db, db::unscoped, project.id, clock_->now()); !s) {
    logs::warn_contextf(ctx, "touch project updated_at after create task {}: {}", t.public_id, s.error().message());
  }
  return convert_task(t, &project);
}

// Adds the session to the reply as an extra. A task without a session, a failed lookup or a
// deleted session leaves out.session as it was, and the task is still returned.
void TaskServiceImpl::attach_session(const Context& ctx, const types::Task& t, Task& out) const {
  if (!t.session_id) return;
  auto s = db::get_session_by_id(ctx, deps_.db, db::unscoped, *t.session_id);
  if (!s) {
    logs::warn_contextf(ctx, "attach task session failed task={} session_id={}: {}", t.public_id, *t.session_id,
                        s.error().message());
    return;
  }
  if (*s) out.session = convert_session(**s);
}

Result<Task> TaskServiceImpl::get_task(const Context& ctx, std::string_view public_id) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (platform::trim_space(public_id).empty()) return fail(project::ErrPublicIDRequired);
  auto t = db::get_task_by_public_id(ctx, deps_.db, caller->org_id, public_id);
  if (!t) return fail(t.error());
  if (!*t) return fail(perm::ErrTaskNotFound);
  auto p = db::get_project_by_id(ctx, deps_.db, db::unscoped, (*t)->project_id);
  if (!p) return fail(p.error());
  // A project row that no longer exists is not an error here; the task is converted without it.
  Task out = convert_task(**t, *p ? &**p : nullptr);
  attach_session(ctx, **t, out);
  return out;
}

// Applies the fields present in the request to the stored row and writes the whole row back in one
// transaction. An absent field keeps its value. The order matters: the assignee is handled while
// the task still belongs to its old project, and a change of project comes after it.
Result<Task> TaskServiceImpl::update_task(const Context& ctx, std::string_view public_id,
                                          const UpdateTaskRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (platform::trim_space(public_id).empty()) return fail(project::ErrPublicIDRequired);
  // These three are filled inside the transaction and read after it to build the reply.
  types::Task t;
  types::Project project;
  bool have_project = false;
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto found = db::get_task_by_public_id(ctx, tx, caller->org_id, public_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(perm::ErrTaskNotFound);
    t = std::move(**found);
    if (req.title) {
      std::string title = trim(*req.title);
      // A title may be left out but not blanked: "   " trims to nothing and is refused, whereas
      // description and the other texts may be emptied.
      if (title.empty()) return fail(ErrTitleEmpty);
      t.title = std::move(title);
    }
    if (req.description) t.description = trim(*req.description);
    if (req.expected_output) t.expected_output = trim(*req.expected_output);
    if (req.acceptance_criteria) t.acceptance_criteria = trim(*req.acceptance_criteria);
    if (req.task_type) t.task_type = *req.task_type;
    if (req.assignee_id) {
      // Zero clears the assignee, while an absent field leaves it alone.
      if (*req.assignee_id == 0) {
        t.assignee_id.reset();
      } else {
        // t.project_id is still the stored project here, because a requested move is applied
        // further down.
        auto current = db::get_project_by_id(ctx, tx, db::unscoped, t.project_id);
        if (!current) return fail(current.error());
        if (!*current) return fail(perm::ErrProjectNotFound);
        if (auto s = bind_task_assignee(ctx, tx, *caller, **current, *req.assignee_id); !s) return s;
        t.assignee_id = *req.assignee_id;
      }
    }
    if (req.status) {
      std::string status = trim(*req.status);
      // Compares against the status just read in this transaction, before it is overwritten. A
      // refused step returns an error and so drops the other changes of the request as well.
      if (auto s = validate_task_status_transition(t.status, status); !s) return s;
      t.status = std::move(status);
    }
    if (req.deadline) t.deadline = *req.deadline;
    if (req.project_id) {
      auto target = db::get_project_by_public_id(ctx, tx, caller->org_id, *req.project_id);
      if (!target) return fail(target.error());
      if (!*target) return fail(perm::ErrProjectNotFound);
      // The caller must be able to view the project the task is to move into.
      if (auto s = require_view(ctx, tx, *caller, **target); !s) return s;
      // Naming the project the task is already in skips the resource move but still runs the steps
      // below.
      if ((*target)->id != t.project_id) {
        // The task's rights come from its project: its resource moves with it.
        auto parent = db::get_resource_by_biz_id(ctx, tx, caller->org_id, types::kResourceTypeProject, (*target)->id);
        if (!parent) return fail(platform::wrap(parent.error(), "get project resource"));
        // Without a resource for the target project there is no parent to hang the task under, so
        // the move is refused instead of leaving the resource under the old project.
        if (!*parent) return fail(fmt::format("project resource not found for project {}", (*target)->id));
        // The path of ids is turned into its database form first, since the update below writes
        // raw column values. It holds one entry, the project's resource, matching the parent id
        // set beside it.
        auto path = types::ResourcePathIDs{(*parent)->id}.db_value();
        if (!path) return fail(path.error());
        auto moved = platform::sql::update<types::Resource>(
            ctx, tx,
            platform::sql::where("org_id = ? AND type = ? AND biz_id = ?",
                                 {caller->org_id, std::string(types::kResourceTypeTask), t.id}),
            {platform::sql::set("parent_resource_id", (*parent)->id),
             platform::sql::set("parent_resource_path_ids", std::move(*path))});
        if (!moved) return fail(platform::wrap(moved.error(), "move task resource"));
      }
      t.project_id = (*target)->id;
      // An assignee belongs to a project through a binding, so whoever is assigned now, kept or
      // just changed, needs one in the target project too. If that assistant may not be used, the
      // whole move fails.
      if (t.assignee_id && *t.assignee_id != 0) {
        if (auto s = bind_task_assignee(ctx, tx, *caller, **target, *t.assignee_id); !s) return s;
      }
      project = **target;
      have_project = true;
    }
    if (req.metadata) t.metadata = stored_metadata(*req.metadata);
    if (auto s = db::update_task(ctx, tx, t); !s) return s;
    // Without a move the project has not been loaded yet. It is needed for the reply alone, so a
    // missing row is tolerated.
    if (!have_project) {
      auto p = db::get_project_by_id(ctx, tx, db::unscoped, t.project_id);
      if (!p) return fail(p.error());
      if (*p) {
        project = **p;
        have_project = true;
      }
    }
    return {};
  });
  if (!st) return fail(st.error());
  return convert_task(t, have_project ? &project : nullptr);
}

// Looks the task up by public id within the caller's organisation, then deletes by internal id.
// Both run in one transaction, so the lookup and the delete belong together.
Status TaskServiceImpl::delete_task(const Context& ctx, std::string_view public_id) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  if (platform::trim_space(public_id).empty()) return fail(project::ErrPublicIDRequired);
  return deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto found = db::get_task_by_public_id(ctx, tx, caller->org_id, public_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(perm::ErrTaskNotFound);
    return db::delete_task(ctx, tx, db::unscoped, (*found)->id);
  });
}

// Builds one page in two stages: the filtered query for the tasks, then one batch query each for
// their projects and sessions, so the number of queries does not grow with the page. The request
// is changed by fill(), and the offset and limit returned are the values after it.
Result<TaskList> TaskServiceImpl::list_tasks(const Context& ctx, ListTasksRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  req.fill();
  TaskList out;
  out.offset = req.offset;
  out.limit = req.limit;

  types::PageQuery q;
  q.offset = req.offset;
  q.limit = req.limit;
  q.list_all = req.list_all && req.limit >= kPageAll;
  // Absent and empty text filters are both ignored. The keyword goes in through add_filter, the
  // others through add_exact_filter.
  if (req.keyword && !req.keyword->empty()) q.add_filter("keyword", {*req.keyword});
  if (req.status && !req.status->empty()) q.add_exact_filter("status", {*req.status});
  if (req.task_type && !req.task_type->empty()) q.add_exact_filter("task_type", {*req.task_type});
  if (req.assignee_id) q.add_exact_filter("assignee_id", {std::to_string(*req.assignee_id)});
  // The project scope is set in either branch. A named project must be viewable by the caller;
  // without one the list covers the projects found for this user.
  if (req.project_id) {
    auto p = db::get_project_by_public_id(ctx, deps_.db, caller->org_id, *req.project_id);
    if (!p) return fail(p.error());
    if (!*p) return fail(perm::ErrProjectNotFound);
    if (auto s = require_view(ctx, deps_.db, *caller, **p); !s) return fail(s.error());
    q.project_ids = {(*p)->id};
  } else {
    auto ids = db::list_project_ids_by_user(ctx, deps_.db, caller->org_id, caller->uin);
    if (!ids) return fail(ids.error());
    // A user without projects gets an empty page here, before a query with an empty project list
    // could be sent.
    if (ids->empty()) return out;
    q.project_ids = std::move(*ids);
  }
  auto page = db::list_tasks(ctx, deps_.db, caller->org_id, q);
  if (!page) return fail(page.error());
  out.total = page->total;
  if (page->rows.empty()) return out;

  std::vector<std::uint64_t> project_ids, session_ids;
  for (const auto& t : page->rows) {
    project_ids.push_back(t.project_id);
    if (t.session_id) session_ids.push_back(*t.session_id);
  }
  std::ranges::sort(project_ids);
  // std::unique removes neighbours that are equal, so the sort above has to come first: 7, 3, 7
  // becomes 3, 7, 7 and then 3, 7.
  project_ids.erase(std::unique(project_ids.begin(), project_ids.end()), project_ids.end());
  auto projects = db::get_projects_by_ids(ctx, deps_.db, db::unscoped, project_ids);
  if (!projects) return fail(projects.error());
  std::map<std::uint64_t, const types::Project*> by_id;
  // The map points into the projects vector, which must not be changed or moved while by_id is in
  // use.
  for (const auto& p : *projects) by_id[p.id] = &p;

  std::map<std::uint64_t, types::Session> sessions;
  if (!session_ids.empty()) {
    auto rows = db::get_sessions_by_ids(ctx, deps_.db, db::unscoped, session_ids);
    // Sessions are an extra, as in attach_session: a failed query is logged and the tasks go out
    // without them. A failed project query above does end the call.
    if (!rows) {
      logs::warn_contextf(ctx, "attach tasks sessions failed: {}", rows.error().message());
    } else {
      for (auto& s : *rows) sessions.emplace(s.id, std::move(s));
    }
  }
  out.items.reserve(page->rows.size());
  for (const auto& t : page->rows) {
    // A task whose project was not found is still listed, converted with a null project.
    auto it = by_id.find(t.project_id);
    Task item = convert_task(t, it == by_id.end() ? nullptr : it->second);
    if (t.session_id) {
      if (auto s = sessions.find(*t.session_id); s != sessions.end()) item.session = convert_session(s->second);
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

// Shared entry for deliverables, accept and reject: finds the task in the caller's organisation,
// its project, and checks that the caller may view that project. Queries go through h, so accept
// and reject get their reads inside their own transaction. Unlike get_task, a missing project is
// an error, because the view right cannot be checked without it.
Result<TaskServiceImpl::Loaded> TaskServiceImpl::load_task_with_project_tx(const Context& ctx,
                                                                           const platform::sql::Db& h,
                                                                           const types::Caller& caller,
                                                                           std::string_view task_id) const {
  if (platform::trim_space(task_id).empty()) return fail(ErrTaskIDRequired);
  auto t = db::get_task_by_public_id(ctx, h, caller.org_id, task_id);
  if (!t) return fail(t.error());
  if (!*t) return fail(perm::ErrTaskNotFound);
  auto p = db::get_project_by_id(ctx, h, db::unscoped, (*t)->project_id);
  if (!p) return fail(p.error());
  if (!*p) return fail(perm::ErrProjectNotFound);
  if (auto s = require_view(ctx, h, caller, **p); !s) return fail(s.error());
  return Loaded{std::move(**t), std::move(**p)};
}

// Gathers results from two sources: artifacts attached to assistant messages in the task's
// session, and project files recorded for the task. Each list drops its own repeats, and the two
// are not compared with each other. A task without a session still gets its files.
Result<TaskDeliverables> TaskServiceImpl::get_task_deliverables(const Context& ctx, std::string_view task_id) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  auto loaded = load_task_with_project_tx(ctx, deps_.db, *caller, task_id);
  if (!loaded) return fail(loaded.error());
  const types::Task& t = loaded->task;
  TaskDeliverables out;
  out.task_id = t.public_id;
  out.result_summary = t.result_summary;
  if (t.session_id) {
    auto msgs = db::get_session_messages(ctx, deps_.db, *t.session_id, 1, -1);
    if (!msgs) return fail(platform::wrap(msgs.error(), "list task session artifacts"));
    std::set<std::string> seen;
    for (const auto& m : msgs->rows) {
      // Artifacts on messages from other roles, such as files a user sent in, are not results of
      // the task.
      if (m.role != "assistant") continue;
      for (const auto& a : m.artifacts) {
        // insert reports whether the key was new, so the first artifact with a given key is kept,
        // in message order.
        if (seen.insert(artifact_key(a)).second) out.artifacts.push_back(a);
      }
    }
  }
  db::ProjectFileListFilter f;
  f.resource_type = "artifact";
  f.task_id = t.id;
  auto files = db::list_project_files_filtered(ctx, deps_.db, caller->org_id, t.project_id, f);
  if (!files) return fail(platform::wrap(files.error(), "list task files"));
  std::set<std::string> paths;
  for (const auto& file : *files) {
    // One entry is kept per path, so several versions of "out/a.md" show up once, as the first row
    // the query returned. Files without a path use their own public id, which keeps them from
    // being merged into one another.
    const std::string& key = file.relative_path.empty() ? file.file_public_id : file.relative_path;
    if (!paths.insert(key).second) continue;
    out.files.push_back(TaskDeliverableFile{file.file_public_id, file.relative_path, file.resource_type,
                                            file.version_no, file.updated_at});
  }
  return out;
}

// Moves a task from pending acceptance to completed and records who accepted it, when, and an
// optional note. An empty note is allowed and replaces the stored one.
Result<Task> TaskServiceImpl::accept_task(const Context& ctx, std::string_view task_id, std::string_view note) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  // Lives outside the transaction so that the reply can be built from the updated row afterwards.
  Loaded l;
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto loaded = load_task_with_project_tx(ctx, tx, *caller, task_id);
    if (!loaded) return fail(loaded.error());
    l = std::move(*loaded);
    // The status is tested on the row read in this transaction, right before the update. A second
    // accept of the same task finds it completed and is refused.
    if (l.task.status != kTaskStatusPendingAcceptance) return fail(ErrTaskNotPendingAcceptance);
    l.task.status = std::string(kTaskStatusCompleted);
    l.task.accepted_by = caller->uin;
    l.task.accepted_at = clock_->now();
    l.task.acceptance_note = trim(note);
    return db::update_task(ctx, tx, l.task);
  });
  if (!st) return fail(st.error());
  return convert_task(l.task, &l.project);
}

// Sends a task back to in progress in two steps: a committed status change, then a message asking
// for rework in the task's session. The message is not part of the transaction, so its failure is
// answered by a compensating update and the caller gets the error.
Result<Task> TaskServiceImpl::reject_task(const Context& ctx, std::string_view task_id, std::string_view note) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::string text = trim(note);
  // Unlike acceptance, a rejection needs a reason, since the text is what the rework message
  // passes on.
  if (text.empty()) return fail(ErrAcceptanceNoteRequired);
  Loaded l;
  std::string former_note;
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto loaded = load_task_with_project_tx(ctx, tx, *caller, task_id);
    if (!loaded) return fail(loaded.error());
    l = std::move(*loaded);
    if (l.task.status != kTaskStatusPendingAcceptance) return fail(ErrTaskNotPendingAcceptance);
    // Kept before the note is overwritten, because the undo below has to write it back.
    former_note = l.task.acceptance_note;
    l.task.status = std::string(kTaskStatusInProgress);
    l.task.accepted_by.reset();
    l.task.accepted_at.reset();
    l.task.acceptance_note = text;
    return db::update_task(ctx, tx, l.task);
  });
  if (!st) return fail(st.error());
  // With no messenger or no session there is nobody to notify, and the rejection is complete as it
  // stands. The lines below rely on both being present.
  if (!deps_.messenger || !l.task.session_id) return convert_task(l.task, &l.project);

  auto rework = [&]() -> Status {
    auto s = db::get_session_by_id(ctx, deps_.db, db::unscoped, *l.task.session_id);
    if (!s) return fail(platform::wrap(s.error(), "load task session for rework"));
    // A session that no longer exists counts as done: the rejection stands and no message is sent.
    if (!*s) return {};
    AddMessageRequest msg{"user", fmt::format("【验收未通过】{}\n请根据以上意见修改并重新交付。", text)};
    if (auto r = deps_.messenger->add_message(ctx, (*s)->public_id, msg); !r) {
      return fail(platform::wrap(r.error(), "task rejected but rework message failed"));
    }
    return {};
  }();
  // The rejection is already committed, so it has to be reversed by an update of its own. That
  // update ignores cancellation of the request, since a cancelled request may be why the message
  // failed. The status in its condition means a task that has gone from in progress to another
  // state is not pulled back.
  if (!rework) {
    // Undo only while nothing else has moved the task since.
    auto undone = platform::sql::update<types::Task>(
        platform::without_cancel(ctx), deps_.db,
        platform::sql::where("id = ? AND status = ?", {l.task.id, std::string(kTaskStatusInProgress)}),
        {platform::sql::set("status", std::string(kTaskStatusPendingAcceptance)),
         platform::sql::set("acceptance_note", former_note)});
    // A failed undo is logged and does not replace the original error. The task then stays in
    // progress with the new note.
    if (!undone) {
      logs::warn_contextf(ctx, "revert rejected task {} after rework message failure: {}", l.task.public_id,
                          undone.error().message());
    }
    return fail(rework.error());
  }
  return convert_task(l.task, &l.project);
}

}  // namespace

// Callers see the TaskService interface and not the class, which is local to this file. The
// dependencies are moved in, and the instance is shared as const.
std::shared_ptr<const TaskService> new_task_service(TaskServiceDeps deps) {
  return std::make_shared<const TaskServiceImpl>(std::move(deps));
}

// Makes sure an assistant may work in a project, in this order: it exists in the caller's
// organisation, the caller may use it, and it has a binding to the project's resource. A missing
// binding is created with the member role. Repeating the call for a bound assistant changes
// nothing. Callers pass their tx, so a new binding disappears if the task write fails.
Status bind_task_assignee(const Context& ctx, const platform::sql::Db& tx, const types::Caller& caller,
                          const types::Project& project, std::uint64_t assistant_id) {
  if (assistant_id == 0) return {};
  auto a = db::get_digital_assistant_by_id(ctx, tx, db::unscoped, assistant_id);
  if (!a) return fail(platform::wrap(a.error(), "get assignee"));
  // An assistant of another organisation gives the same error as one that does not exist, so the
  // reply does not reveal it.
  if (!*a || (*a)->org_id != caller.org_id) return fail(ErrAssigneeNotFound);
  // Built on tx, so the access check uses the same transaction as the lookups around it.
  teammate::DigitalAssistantAccessManager access(tx);
  if (auto r = access.require(ctx, caller.org_id, caller.uin, &**a, teammate::kActionAssistantUse); !r) {
    return fail(r.error());
  }
  auto r = db::get_resource_by_biz_id(ctx, tx, caller.org_id, types::kResourceTypeProject, project.id);
  if (!r) return fail(platform::wrap(r.error(), "get project resource"));
  // Bindings hang on the project's resource and not on the project row, so without that resource
  // there is nothing to bind to.
  if (!*r) return fail(project::ErrProjectResourceNotFound);
  auto b = db::get_resource_binding_by_assistant_id(ctx, tx, db::unscoped, (*r)->id, assistant_id);
  if (!b) return fail(platform::wrap(b.error(), "get assignee binding"));
  // An existing binding is left as it is, including its role, so assigning a task does not reset
  // it to member.
  if (*b) return {};
  types::ResourceBinding nb;
  nb.org_id = caller.org_id;
  nb.assistant_id = assistant_id;
  nb.resource_id = (*r)->id;
  nb.role = std::string(types::kRoleMember);
  if (auto s = db::create_resource_binding(ctx, tx, nb); !s) return fail(platform::wrap(s.error(), "bind assignee to project"));
  return {};
}

}  // namespace malvoss::service::task
