// The automation service: the acting caller, the owner rule, create, read, update, delete,
// list, run now, executions, and the enriched views.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "adapter/permission/service.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/automation_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/user_org_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/text.hpp"
#include "service/automation/automation.hpp"
#include "service/automation/schedule.hpp"

namespace malvoss::service::automation {

namespace db = infra::db;
namespace perm = adapter::permission;
using platform::fail;
using platform::TimePoint;
using platform::trim_space;

// The random part comes from the snowflake generator in base58, so an id can be made before the
// row is inserted and needs no database round trip.
std::string generate_automation_public_id() {
  return fmt::format("auto_{}", core::snowflake::generate_id_base58());
}

// The result already starts with "autoexec_". The manual run code below also uses it as raw
// material for longer values, so a change of format here shows up in both the stored public id and
// the occurrence key.
std::string new_auto_exec_public_id() {
  return fmt::format("autoexec_{}", core::snowflake::generate_id_base58());
}

// Maps the stored row to the contract view without touching the database. The project's public id
// and name, the active flag and the last execution fields are left at their defaults; enrich fills
// those in.
Automation to_contract_automation(const types::Automation& a) {
  Automation v;
  v.public_id = a.public_id;
  v.org_id = a.org_id;
  v.owner_id = a.owner_id;
  v.name = a.name;
  v.instruction = a.instruction;
  v.enabled = a.is_enabled();
  v.schedule_mode = a.schedule_mode;
  v.schedule_spec = a.schedule_spec;
  v.timezone = a.timezone;
  v.assistant_id = a.assistant_id;
  v.next_run_at = a.next_run_at;
  // The summary is rebuilt from the stored schedule spec at each conversion, so it follows the
  // spec without a column of its own to keep in step.
  v.summary = build_automation_summary(&a.schedule_spec);
  v.created_at = a.created_at;
  v.updated_at = a.updated_at;
  // A null link becomes 0 in the contract, so 0 means that no project is linked. has_project reads
  // a stored 0 the same way.
  v.project_id = a.project_id.value_or(0);
  return v;
}

// Maps a stored execution to the contract view with plain copies. Public ids of the project, task
// and session need lookups and are added by enrich_execution_links.
AutomationExecution to_contract_execution(const types::AutomationExecution& e) {
  AutomationExecution v;
  v.public_id = e.public_id;
  v.automation_id = e.automation_id;
  v.org_id = e.org_id;
  v.owner_id = e.owner_id;
  v.trigger_type = e.trigger_type;
  v.status = e.status;
  v.scheduled_at = e.scheduled_at;
  v.not_after = e.not_after;
  v.started_at = e.started_at;
  v.finished_at = e.finished_at;
  v.name_snapshot = e.name_snapshot;
  v.instruction_snapshot = e.instruction_snapshot;
  v.assistant_id_snapshot = e.assistant_id_snapshot;
  v.missed_count = e.missed_count;
  v.project_id = e.project_id.value_or(0);
  // The optional links flatten to 0 here, and enrich_execution_links may later replace a 0 session
  // id with the one found through the task.
  v.task_id = e.task_id.value_or(0);
  v.session_id = e.session_id.value_or(0);
  v.message_id = e.message_id.value_or(0);
  v.run_id = e.run_id;
  v.attempt_count = e.attempt_count;
  v.error_code = e.error_code;
  v.error_msg = e.error_msg;
  v.created_at = e.created_at;
  return v;
}

namespace {

// How long a manual run stays eligible after the request: one requested at 10:00 gets a not_after
// of 10:30.
constexpr auto kManualRunWindow = std::chrono::minutes(30);

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

// Both null and 0 count as unlinked. Callers dereference project_id only after this returns true.
bool has_project(const types::Automation& a) { return a.project_id && *a.project_id != 0; }

// Holds no state of its own beyond the injected dependencies. The public methods first resolve the
// acting caller, then check ownership where a row already exists, and only then read or change
// anything.
class AutomationServiceImpl final : public AutomationService {
 public:
  explicit AutomationServiceImpl(AutomationServiceDeps deps) : deps_(std::move(deps)) {
    // The test is on the member because the parameter has already been moved from. Filling in the
    // system clock here lets now() dereference the pointer without a check.
    if (!deps_.clock) deps_.clock = &platform::system_clock();
  }

  Result<Automation> create_automation(const Context& ctx, const CreateAutomationRequest& req) const override;
  Status delete_automation(const Context& ctx, std::string_view public_id) const override;
  Result<Automation> get_automation(const Context& ctx, std::string_view public_id) const override;
  Result<AutomationExecution> get_automation_execution(const Context& ctx, std::string_view public_id) const override;
  Result<AutomationExecutionList> list_automation_executions(
      const Context& ctx, const ListAutomationExecutionsRequest& req) const override;
  Result<AutomationList> list_automations(const Context& ctx, const ListAutomationsRequest& req) const override;
  Result<AutomationExecution> run_automation_now(const Context& ctx, std::string_view public_id) const override;
  Result<Automation> update_automation(const Context& ctx, std::string_view public_id,
                                       const UpdateAutomationRequest& req) const override;

 private:
  TimePoint now() const { return deps_.clock->now(); }
  Result<types::Caller> automation_caller(const Context& ctx) const;
  Result<types::Automation> load_owned(const Context& ctx, const types::Caller& caller,
                                       std::string_view public_id) const;
  Result<types::Project> resolve_link_project(const Context& ctx, const types::Caller& caller,
                                              std::string_view project_public_id, std::uint64_t assistant_id) const;
  Automation enrich(const Context& ctx, const types::Automation& a,
                    const std::map<std::uint64_t, types::Project>* summaries) const;
  AutomationExecution enrich_execution_links(const Context& ctx, const types::AutomationExecution& e) const;

  AutomationServiceDeps deps_;
};

// Decides on whose behalf the request acts. Without a target in the context, a worker is refused
// and other callers act as themselves. With a target, a user may name only themselves, a worker
// may name a member of its organisation, and other kinds are refused. The later owner checks
// compare against the uin returned here.
Result<types::Caller> AutomationServiceImpl::automation_caller(const Context& ctx) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::uint64_t* target = ctx.value(kAutomationTargetUserIDKey);
  if (!target) {
    if (caller->kind == types::kCallerKindWorker) return fail(ErrTargetUserRequired);
    return *caller;
  }
  // A target that is present but 0 is an error for every kind of caller; it does not fall back to
  // acting as oneself.
  if (*target == 0) return fail(ErrTargetUserRequired);
  if (caller->kind == types::kCallerKindUser) {
    if (*target != caller->uin) return fail(ErrAutomationForbidden);
    return *caller;
  }
  if (caller->kind != types::kCallerKindWorker) return fail(ErrAutomationForbidden);
  // The named user becomes the owner and sender of every run, so it must be a live member of
  // the worker's own organisation.
  db::UserOrgCond cond;
  cond.uin = *target;
  cond.org_id = caller->org_id;
  auto member = db::UserOrgEntityDao(deps_.db).get_by_cond(ctx, cond);
  if (!member) return fail(member.error());
  if (!*member) return fail(ErrAutomationForbidden);
  core::logs::info_contextw(ctx, "automation request delegated to target user", "org_id", caller->org_id,
                            "worker_id", caller->worker_id, "target_user_id", *target);
  // The copy keeps the worker's organisation but takes on the user's identity. For example, a
  // worker in org 5 naming user 42 goes on as a user with uin 42, org 5 and worker_id 0, so
  // automations it creates belong to 42.
  types::Caller acting = *caller;
  acting.uin = *target;
  acting.worker_id = 0;
  acting.kind = std::string(types::kCallerKindUser);
  return acting;
}

// Loads an automation within the caller's organisation and then applies the owner rule. An id from
// another organisation therefore gives not found, while one owned by a colleague in the same
// organisation gives forbidden.
Result<types::Automation> AutomationServiceImpl::load_owned(const Context& ctx, const types::Caller& caller,
                                                            std::string_view public_id) const {
  auto row = db::get_automation_by_public_id(ctx, deps_.db, caller.org_id, public_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrAutomationNotFound);
  if ((*row)->owner_id != caller.uin) return fail(ErrAutomationForbidden);
  // Moves the row out of the optional inside the result, so the caller owns its copy. No lock is
  // held on it; code that changes the row on the basis of its state must lock and read it again.
  return std::move(**row);
}

// Checks that a project may be linked: it must exist in the caller's organisation, pass the task
// creation check when a permission service is configured, and be bound to the given assistant.
// Create passes the organisation's default assistant, update the one stored on the automation.
Result<types::Project> AutomationServiceImpl::resolve_link_project(const Context& ctx, const types::Caller& caller,
                                                                   std::string_view project_public_id,
                                                                   std::uint64_t assistant_id) const {
  auto project = db::get_project_by_public_id(ctx, deps_.db, caller.org_id, project_public_id);
  if (!project) return fail(project.error());
  if (!*project) return fail(ErrLinkProjectNotFound);
  if (deps_.perm) {
    const types::PermissionCaller pc{caller.org_id, caller.uin, 0};
    if (auto st = deps_.perm->require_project_task_action(ctx, pc, &**project, "task:create"); !st) {
      // Whatever error the permission service gives, the caller of this method sees the same
      // forbidden error.
      return fail(ErrLinkProjectForbidden);
    }
  }
  auto bound = db::is_project_assistant_bound(ctx, deps_.db, caller.org_id, (*project)->id, assistant_id);
  if (!bound) return fail(bound.error());
  if (!*bound) return fail(ErrLinkProjectUnavailable);
  return std::move(**project);
}

// Trims first, then measures in runes rather than bytes, so a name of three two-byte characters
// counts as 3. The output is written only on success.
Status validate_name(std::string_view raw, std::string& out) {
  const std::string name = trimmed(raw);
  if (name.empty() || platform::rune_count(name) > kMaxAutomationNameRunes) return fail(ErrInvalidAutomationName);
  out = name;
  return {};
}

// The checks that need only the request come before the database lookups for the assistant and the
// project, and the insert is last, so a rejected request leaves no row behind.
Result<Automation> AutomationServiceImpl::create_automation(const Context& ctx,
                                                            const CreateAutomationRequest& req) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  types::Automation row;
  if (auto st = validate_name(req.name, row.name); !st) return fail(st.error());
  row.instruction = trimmed(req.instruction);
  if (row.instruction.empty()) return fail(ErrInvalidAutomationInstruction);
  // Leaving the flag out creates an enabled automation.
  const bool enabled = req.enabled.value_or(true);
  // One instant serves both the compilation of the schedule and the search for the next run. Two
  // clock reads could place an interval's origin and its first run on different bases.
  const TimePoint t = now();

  auto spec = compile_schedule_spec_at(api::response::form_config(req.schedule), req.timezone, req.schedule_mode, t);
  if (!spec) return fail(spec.error());
  const auto next = compute_next_run_at(&*spec, enabled, t);
  // An enabled automation must have a run ahead of it. A disabled one may be stored without a next
  // run, because enabling it later computes one.
  if (enabled && !next) return fail(ErrInvalidAutomationSchedule);

  auto assistant = db::get_default_assistant_id_by_org(ctx, deps_.db, caller->org_id);
  if (!assistant) return fail(assistant.error());
  // An id of 0 means that the organisation has no default assistant, which is distinct from a
  // failed lookup.
  if (*assistant == 0) return fail(ErrNoDefaultAssistant);

  // A blank project id, including one of spaces only, creates the automation without a link.
  if (!trim_space(req.project_public_id).empty()) {
    auto project = resolve_link_project(ctx, *caller, req.project_public_id, *assistant);
    if (!project) return fail(project.error());
    row.project_id = project->id;
  }

  row.public_id = generate_automation_public_id();
  row.org_id = caller->org_id;
  row.owner_id = caller->uin;
  // The mode and zone are copied out to their own columns before the spec is moved into the row;
  // after the move they could no longer be read from it.
  row.schedule_mode = spec->spec.mode;
  row.timezone = spec->spec.timezone;
  row.schedule_spec = std::move(*spec);
  row.assistant_id = *assistant;
  row.next_run_at = next;
  row.set_enabled(enabled);
  if (auto st = db::create_automation(ctx, deps_.db, row); !st) return fail(st.error());
  return enrich(ctx, row, nullptr);
}

Result<Automation> AutomationServiceImpl::get_automation(const Context& ctx, std::string_view public_id) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  auto row = load_owned(ctx, *caller, public_id);
  if (!row) return fail(row.error());
  return enrich(ctx, *row, nullptr);
}

// Applies a request to the locked row. Without a change of schedule, zone or enabled flag the
// next run stays; an unchanged interval schedule keeps its origin.
Status apply_automation_update(types::Automation& row, const UpdateAutomationRequest& req, TimePoint now) {
  // reset_origin asks for an interval to start counting again from now; recalculate asks for a new
  // next run. A change of the enabled flag forces the new next run by itself, without setting
  // recalculate.
  bool reset_origin = false;
  bool recalculate = false;
  // A blank name means no change and keeps the old one, unlike a blank instruction, which is
  // rejected when the field is present.
  if (!trim_space(req.name).empty()) {
    if (platform::rune_count(req.name) > kMaxAutomationNameRunes) return fail(ErrInvalidAutomationName);
    row.name = trimmed(req.name);
  }
  if (req.instruction) {
    const std::string instruction = trimmed(*req.instruction);
    if (instruction.empty()) return fail(ErrInvalidAutomationInstruction);
    row.instruction = instruction;
  }
  // When a schedule is sent, the request's zone only feeds its compilation, and the branch that
  // changes the zone alone is skipped. If no zone is sent, the row's current one is used.
  if (req.schedule) {
    const std::string top_level = req.schedule_mode.value_or("");
    const std::string fallback =
        req.timezone && !trim_space(*req.timezone).empty() ? *req.timezone : row.timezone;
    auto spec = compile_schedule_spec_at(api::response::form_config(req.schedule), fallback, top_level, now);
    if (!spec) return fail(spec.error());
    // A zero spec stands for no earlier schedule and is passed to the comparison as null.
    const types::AutomationScheduleSpec* old_spec = row.schedule_spec.is_zero() ? nullptr : &row.schedule_spec;
    const bool changed = schedule_definition_changed(old_spec, &*spec);
    if (!changed && spec->spec.mode == kModeInterval) {
      if (!old_spec->spec.origin_at.empty()) {
        // The new spec replaces the stored one even when its definition is unchanged, so the
        // origin has to be carried over. Take a six-hour interval that began at 09:00 and is saved
        // again at 11:00: it keeps the 09:00 origin, and its next run is not recomputed.
        spec->spec.origin_at = old_spec->spec.origin_at;
      } else {
        reset_origin = true;
      }
    } else {
      // For other modes the flag only carries the fact of a change into recalculate. The origin
      // itself is written further down for interval mode alone.
      reset_origin = changed;
    }
    row.schedule_mode = spec->spec.mode;
    row.timezone = spec->spec.timezone;
    row.schedule_spec = std::move(*spec);
    recalculate = reset_origin;
  } else if (req.timezone && !req.timezone->empty()) {
    const std::string zone = trimmed(*req.timezone);
    if (auto z = validate_timezone(zone); !z) return fail(z.error());
    // The zone is stored both in the column and inside the spec, and a difference in either one
    // triggers the rewrite. This brings the two copies together even if only one had the old zone.
    recalculate = zone != row.timezone || zone != row.schedule_spec.spec.timezone;
    if (recalculate) {
      row.timezone = zone;
      row.schedule_spec.spec.timezone = zone;
      // The form configuration keeps a copy of the zone as well, so it has to change together with
      // the compiled spec.
      if (row.schedule_spec.form_config) row.schedule_spec.form_config->timezone = zone;
      if (row.schedule_mode == kModeInterval) reset_origin = true;
    }
  }
  bool enabled = row.is_enabled();
  // Sending the flag with its current value is no change and does not move the next run.
  if (req.enabled && *req.enabled != enabled) {
    enabled = *req.enabled;
    row.set_enabled(enabled);
    // Turning an interval back on restarts its count: disabled at 10:00 and enabled at 12:00, it
    // gets 12:00 as its origin.
    if (enabled && row.schedule_mode == kModeInterval) reset_origin = true;
  } else if (!recalculate) {
    // Name, instruction and an equivalent schedule may already have been changed in the row;
    // leaving here only skips the origin and next run.
    return {};
  }
  // The origin must be in place before the next run is computed, since the computation receives
  // the spec that holds it.
  if (reset_origin && row.schedule_mode == kModeInterval) {
    row.schedule_spec.spec.version = types::kAutomationScheduleVersion;
    row.schedule_spec.spec.origin_at = platform::format_rfc3339_nano(now);
  }
  const auto next = compute_next_run_at(&row.schedule_spec, enabled, now);
  if (enabled && !next) return fail(ErrInvalidAutomationSchedule);
  // Disabling clears the next run, so a paused automation keeps no due time.
  row.next_run_at = enabled ? next : std::nullopt;
  return {};
}

// Works in three stages: the project link is checked first, then a transaction locks the row,
// applies the request and writes it, and finally the row is read again for the reply. Inside the
// transaction the refusals come before the first write.
Result<Automation> AutomationServiceImpl::update_automation(const Context& ctx, std::string_view public_id,
                                                            const UpdateAutomationRequest& req) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  std::optional<types::Project> link;
  // The project field has three meanings: absent leaves the link alone, blank removes it, and an
  // id sets it. Only the last needs a project to be resolved, and link stays empty in the other
  // two cases.
  if (req.project_public_id && !trim_space(*req.project_public_id).empty()) {
    auto current = load_owned(ctx, *caller, public_id);
    if (!current) return fail(current.error());
    auto project = resolve_link_project(ctx, *caller, *req.project_public_id, current->assistant_id);
    if (!project) return fail(project.error());
    link = std::move(*project);
  }
  // Read once before the transaction, so time spent waiting for the row lock does not shift the
  // origin or the next run.
  const TimePoint t = now();
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto locked = db::lock_automation_by_public_id(ctx, tx, caller->org_id, public_id);
    if (!locked) return fail(locked.error());
    if (!*locked) return fail(ErrAutomationNotFound);
    types::Automation& row = **locked;
    // The owner rule is applied again to the locked row, because the earlier load happens only
    // when a project is being linked and holds no lock.
    if (row.owner_id != caller->uin) return fail(ErrAutomationForbidden);
    if (auto s = apply_automation_update(row, req, t); !s) return s;

    bool link_changed = false;
    std::optional<std::uint64_t> new_project;
    std::int64_t generation = 0;
    if (req.project_public_id) {
      if (link) {
        // Linking the project that is already linked is no change, so it passes even while an
        // execution is active. With project 7 linked, sending project 7 writes no link and sending
        // project 9 does.
        link_changed = !has_project(row) || *row.project_id != link->id;
        new_project = link->id;
      } else {
        link_changed = has_project(row);
      }
      if (link_changed) {
        // A link may not move under an execution in progress. The check runs under the row lock
        // that run_automation_now also takes, so a manual run cannot be queued between this check
        // and the commit.
        auto active = db::has_active_execution(ctx, tx, db::unscoped, row.id);
        if (!active) return fail(active.error());
        if (*active) return fail(ErrProjectChangeConflict);
        if (!link) {
          // The next provisioned project continues the count of the automation's own projects.
          auto max = db::max_automation_project_generation(ctx, tx, row.org_id, row.id);
          if (!max) return fail(max.error());
          // Used only when the link is removed; setting a link passes a generation of 0.
          generation = *max;
        }
      }
    }
    if (auto s = db::update_automation(ctx, tx, row); !s) return s;
    // The link and generation have their own write, after the general one. Both run on the
    // transaction's handle, so they commit together.
    if (link_changed) return db::update_automation_project_link(ctx, tx, db::unscoped, row.id, new_project, generation);
    return {};
  });
  if (!st) return fail(st.error());
  // The locked row still holds the old project_id, as the link was written separately. Reading
  // again gives the reply the stored link.
  auto row = db::get_automation_by_public_id(ctx, deps_.db, caller->org_id, public_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrAutomationNotFound);
  return enrich(ctx, **row, nullptr);
}

Status AutomationServiceImpl::delete_automation(const Context& ctx, std::string_view public_id) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  auto row = load_owned(ctx, *caller, public_id);
  if (!row) return fail(row.error());
  // The loaded row serves only as the owner check; the delete itself goes by organisation and
  // public id.
  return db::delete_automation_by_public_id(ctx, deps_.db, caller->org_id, public_id);
}

Result<AutomationList> AutomationServiceImpl::list_automations(const Context& ctx,
                                                               const ListAutomationsRequest& req) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  // Copies just the pagination part of the constant request so that fill can adjust it. The
  // adjusted offset and limit drive the query and are returned to the client.
  types::Pagination paging = req;
  paging.fill();
  db::ListAutomationOptions options;
  options.keyword = req.keyword;
  options.enabled = req.enabled;
  options.schedule_mode = req.schedule_mode;
  options.offset = paging.offset;
  options.limit = paging.limit;
  auto page = db::list_automations(ctx, deps_.db, caller->org_id, caller->uin, options);
  if (!page) return fail(page.error());

  std::vector<std::uint64_t> ids;
  for (const auto& a : page->rows) {
    // Each project id is collected once: rows linked to 7, 7, none and 9 give the list 7, 9. One
    // query then serves the whole page.
    if (has_project(a) && std::find(ids.begin(), ids.end(), *a.project_id) == ids.end()) ids.push_back(*a.project_id);
  }
  std::map<std::uint64_t, types::Project> summaries;
  if (!ids.empty()) {
    // A failed project lookup does not fail the list. The map stays empty, and the items come back
    // without project names.
    if (auto projects = db::get_projects_by_ids(ctx, deps_.db, db::unscoped, ids)) {
      for (auto& p : *projects) summaries.emplace(p.id, std::move(p));
    }
  }
  AutomationList out;
  out.total = page->total;
  out.offset = paging.offset;
  out.limit = paging.limit;
  for (const auto& a : page->rows) out.items.push_back(enrich(ctx, a, &summaries));
  return out;
}

// Queues an execution and returns its view at once; the instruction is not run within this call.
// The enabled flag is not consulted, so a disabled automation can be run by hand, and its
// next_run_at is left unchanged.
Result<AutomationExecution> AutomationServiceImpl::run_automation_now(const Context& ctx,
                                                                      std::string_view public_id) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  auto automation = load_owned(ctx, *caller, public_id);
  if (!automation) return fail(automation.error());
  const TimePoint t = now();
  // Declared outside the transaction so that the reply can be built from it after success.
  types::AutomationExecution exec;
  auto st = deps_.db.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    // The row lock makes the active-execution check and the insert one step for concurrent calls.
    auto locked = db::lock_automation_by_id(ctx, tx, automation->org_id, automation->id);
    if (!locked) return fail(locked.error());
    if (!*locked) return fail(ErrAutomationNotFound);
    const types::Automation& a = **locked;
    auto active = db::has_active_execution(ctx, tx, db::unscoped, a.id);
    if (!active) return fail(active.error());
    // At most one execution may be active per automation, so a second request fails until the
    // first has ended.
    if (*active) return fail(ErrRunInProgress);
    // Stored ids carry the prefix twice; readers rely on it.
    exec.public_id = "autoexec_" + new_auto_exec_public_id();
    exec.org_id = a.org_id;
    exec.automation_id = a.id;
    exec.owner_id = a.owner_id;
    exec.trigger_type = "manual";
    // A fresh id in the key gives each manual request its own occurrence, so two requests for the
    // same minute do not share a key.
    exec.occurrence_key = "manual_" + new_auto_exec_public_id();
    exec.status = std::string(db::kExecutionQueued);
    exec.scheduled_at = t;
    exec.not_after = t + kManualRunWindow;
    // The snapshots come from the locked row rather than the earlier load, so they hold the values
    // current at queueing. Later edits to the automation do not alter what this execution
    // recorded.
    exec.name_snapshot = a.name;
    exec.instruction_snapshot = a.instruction;
    exec.assistant_id_snapshot = a.assistant_id;
    return db::create_automation_execution(ctx, tx, exec);
  });
  if (!st) return fail(st.error());
  return to_contract_execution(exec);
}

Result<AutomationExecutionList> AutomationServiceImpl::list_automation_executions(
    const Context& ctx, const ListAutomationExecutionsRequest& req) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  auto automation = load_owned(ctx, *caller, req.public_id);
  if (!automation) return fail(automation.error());
  types::Pagination paging = req;
  paging.fill();
  // The query is not scoped to an organisation; the automation id comes from load_owned, which has
  // already checked organisation and owner.
  auto page = db::list_automation_executions(ctx, deps_.db, db::unscoped, automation->id, req.status, paging.offset,
                                             paging.limit);
  if (!page) return fail(page.error());
  AutomationExecutionList out;
  out.total = page->total;
  out.offset = paging.offset;
  out.limit = paging.limit;
  for (const auto& e : page->rows) out.items.push_back(enrich_execution_links(ctx, e));
  return out;
}

Result<AutomationExecution> AutomationServiceImpl::get_automation_execution(const Context& ctx,
                                                                            std::string_view public_id) const {
  auto caller = automation_caller(ctx);
  if (!caller) return fail(caller.error());
  auto exec = db::get_automation_execution_by_public_id(ctx, deps_.db, caller->org_id, public_id);
  if (!exec) return fail(exec.error());
  if (!*exec) return fail(ErrExecutionNotFound);
  // Ownership is checked on the execution's own owner_id, so the automation does not have to be
  // loaded.
  if ((*exec)->owner_id != caller->uin) return fail(ErrAutomationForbidden);
  return enrich_execution_links(ctx, **exec);
}

// Adds project and execution details to the contract view. A null map means that the project is
// fetched by itself; a given map is the only source, and an id missing from it causes no further
// query. Lookups that fail leave their fields at the defaults, so the automation is still
// returned.
Automation AutomationServiceImpl::enrich(const Context& ctx, const types::Automation& a,
                                         const std::map<std::uint64_t, types::Project>* summaries) const {
  Automation v = to_contract_automation(a);
  if (has_project(a)) {
    std::optional<types::Project> project;
    if (summaries) {
      if (auto it = summaries->find(*a.project_id); it != summaries->end()) project = it->second;
    } else if (auto p = db::get_project_by_id(ctx, deps_.db, db::unscoped, *a.project_id); p && *p) {
      project = std::move(**p);
    }
    if (project) {
      v.project_public_id = project->public_id;
      v.project_name = project->name;
    }
  }
  auto active = db::has_active_execution(ctx, deps_.db, db::unscoped, a.id);
  // A failed check reads as false here, which suits display. The paths that decide on this state
  // ask again under the lock and pass the error on.
  v.has_active_execution = active && *active;
  if (auto latest = db::get_latest_execution_by_automation(ctx, deps_.db, db::unscoped, a.id); latest && *latest) {
    const auto& e = **latest;
    v.last_execution_status = e.status;
    // The time shown is when the execution was scheduled, not when it started, so it is also there
    // for one still in the queue.
    v.last_execution_time = e.scheduled_at;
    v.last_execution_public_id = e.public_id;
    v.last_task_id = e.task_id.value_or(0);
  }
  return v;
}

// Resolves the public ids behind an execution's links, going from project to task to session. It
// stops at the first missing task or session and returns what it has so far, so a deleted target
// does not fail the request.
AutomationExecution AutomationServiceImpl::enrich_execution_links(const Context& ctx,
                                                                  const types::AutomationExecution& e) const {
  AutomationExecution v = to_contract_execution(e);
  if (e.project_id && *e.project_id) {
    if (auto p = db::get_project_by_id(ctx, deps_.db, db::unscoped, *e.project_id); p && *p) {
      v.project_public_id = (*p)->public_id;
    }
  }
  // Without a task, the session is not looked up, even if the execution carries a session id; the
  // number copied by the conversion remains.
  if (!e.task_id || !*e.task_id) return v;
  auto task = db::get_task_by_id(ctx, deps_.db, e.org_id, *e.task_id);
  if (!task || !*task) return v;
  v.task_public_id = (*task)->public_id;
  std::uint64_t session_id = e.session_id.value_or(0);
  // The execution's own session comes first, and the task's is used only when that is 0. With 0 on
  // the execution and 31 on the task, the view reports session 31, provided that session can be
  // loaded.
  if (!session_id) session_id = (*task)->session_id.value_or(0);
  if (!session_id) return v;
  if (auto s = db::get_session_by_id(ctx, deps_.db, db::unscoped, session_id); s && *s) {
    v.session_public_id = (*s)->public_id;
    v.session_id = session_id;
  }
  return v;
}

}  // namespace

// The implementation class is local to this source file, so this is the way to obtain one. The
// pointer is to const because the service methods are const and can be shared among holders.
std::shared_ptr<const AutomationService> new_automation_service(AutomationServiceDeps deps) {
  return std::make_shared<AutomationServiceImpl>(std::move(deps));
}

}  // namespace malvoss::service::automation
