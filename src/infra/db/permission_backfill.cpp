/*
 * Fills in permission resources and role bindings in two ways: projects, tasks, files and
 * artifacts by INSERT ... SELECT statements, task assignees, plugins and assistants row by row
 * through the DAO functions. The live project resource is the anchor: the task, file and assignee
 * steps join to it or look it up and pass over rows whose project has none, so the project step
 * has to run before them. install_permission_backfills ties the steps to one BackfillEnv. A step
 * that writes reads the clock once, so its rows share one timestamp.
 */
#include "infra/db/permission_backfill.hpp"

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::infra::db {

using platform::fail;
using platform::go_v;
using platform::wrap;
using types::Resource;
using types::ResourceBinding;

namespace {

// Floored to whole microseconds, the finest step a PostgreSQL timestamp holds, so the bound value
// needs no rounding there: .1234567 seconds becomes .123456.
TimePoint now_of(const BackfillEnv& env) {
  const platform::Clock& clock = env.clock ? *env.clock : platform::system_clock();
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

void log(const BackfillEnv& env, sql::LogLevel level, const std::string& line) {
  if (env.log) env.log(level, line);
}

// Whether every table exists; a failed look counts as missing.
bool tables_exist(const Context& ctx, const sql::Db& db, std::initializer_list<std::string_view> tables) {
  for (auto t : tables) {
    auto has = sql::table_exists(ctx, db, t);
    if (!has || !*has) return false;
  }
  return true;
}

// The resource path literals: no ancestor, and the one ancestor `expr`.
std::string empty_path(sql::Dialect d) { return d == sql::Dialect::postgres ? "'{}'::bigint[]" : "'{}'"; }
// expr is SQL text such as a column name, not a value. With "pr.id" and an id of 7, PostgreSQL
// gets a bigint array holding 7, while the other branch concatenates the text {7}. The doubled
// braces are fmt's way of writing one.
std::string path_of(sql::Dialect d, std::string_view expr) {
  if (d == sql::Dialect::postgres) return fmt::format("ARRAY[{}]::bigint[]", expr);
  return fmt::format("'{{' || {} || '}}'", expr);
}

// The live project resource of `org`.`project` (columns named as given).
std::string project_resource(std::string_view alias, std::string_view org, std::string_view project) {
  // The arguments are spliced in as column expressions, so they must be fixed texts from the code.
  // ("r", "p.org_id", "p.id") gives a condition that matches r to project p inside its own
  // organisation. The deleted_at test makes a soft-deleted resource count as absent wherever this
  // is used.
  return fmt::format("{0}.org_id = {1} AND {0}.type = 'project' AND {0}.biz_id = {2} AND {0}.deleted_at IS NULL", alias,
                     org, project);
}

// Reads column 0 of each row, so the statement must select the id first. One unreadable id fails
// the call, and the ids read before it are dropped.
Result<std::vector<std::uint64_t>> ids_of(const Context& ctx, const sql::Db& db, const std::string& q) {
  auto rows = db.query(ctx, q);
  if (!rows) return fail(rows.error());
  std::vector<std::uint64_t> out;
  for (const auto& row : *rows) {
    auto id = row.get<std::uint64_t>(0);
    if (!id) return fail(id.error());
    out.push_back(*id);
  }
  return out;
}

// Every live owner binding of the resource other than the owner's becomes "admin".
Status demote_duplicate_owners(const Context& ctx, const sql::Db& tx, std::uint64_t resource_id, std::uint64_t owner,
                               const std::function<void(std::uint64_t)>& demoted) {
  sql::Query q = sql::where("resource_id = ? AND resource_role = ?", {resource_id, types::kRoleOwner});
  q.order = "id ASC";
  auto owners = sql::find<ResourceBinding>(ctx, tx, q);
  if (!owners) return fail(owners.error());
  for (const auto& b : *owners) {
    // A binding without a uin, such as one held by an assistant, does not match the owner and is
    // demoted as well.
    if (b.uin && *b.uin == owner) continue;
    if (auto st = update_resource_binding_role(ctx, tx, unscoped, b.id, types::kRoleAdmin); !st) return st;
    // Called after the update has succeeded but still inside the caller's transaction, so the
    // demotion can yet be undone by a later failure.
    if (demoted) demoted(b.id);
  }
  return {};
}

// The live resource of the object, created (owned by `uin`, no parent) when missing.
Result<Resource> ensure_resource(const Context& ctx, const sql::Db& tx, std::uint64_t org_id, std::string_view type,
                                 std::uint64_t biz_id, std::uint64_t uin, TimePoint now) {
  auto found = get_resource_by_biz_id(ctx, tx, org_id, type, biz_id);
  if (!found) return fail(found.error());
  // An existing resource comes back unchanged: uin and now count only for a new one.
  if (*found) return **found;
  Resource r;
  r.org_id = org_id;
  r.uin = uin;
  r.type = std::string(type);
  r.biz_id = biz_id;
  r.created_at = r.updated_at = now;
  if (auto st = create_resource(ctx, tx, r); !st) return fail(st.error());
  // The callers use the id of this record for the owner binding and the demotion, so they rely on
  // create_resource having filled it in.
  return r;
}

Status create_owner_binding(const Context& ctx, const sql::Db& tx, const Resource& r, std::uint64_t uin, TimePoint now) {
  ResourceBinding b;
  b.org_id = r.org_id;
  b.uin = uin;
  b.resource_id = r.id;
  b.role = std::string(types::kRoleOwner);
  b.created_at = b.updated_at = now;
  return create_resource_binding(ctx, tx, b);
}

// The plugin's owner: its creator, else its organisation's creator, else the organisation's
// first membership, else 0. A failed lookup moves on to the next source.
std::uint64_t resolve_plugin_owner_uin(const Context& ctx, const sql::Db& tx, const types::Plugin& p) {
  // A creator of 0 means none is recorded. With created_by 0 and an organisation created by 5, the
  // result is 5 and the memberships are not read.
  if (p.created_by != 0) return p.created_by;
  auto org = sql::first<types::Organization>(ctx, tx, sql::where("id = ?", {p.org_id}));
  if (org && *org && (*org)->created_by_uin != 0) return (*org)->created_by_uin;
  auto member = sql::first<types::UserOrg>(ctx, tx, sql::where("org_id = ?", {p.org_id}));
  if (member && *member) return (*member)->id;
  return 0;
}

}  // namespace

Status backfill_project_resource_bindings(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_project", "tovrin_resource", "tovrin_resource_binding"})) return {};
  const sql::Dialect d = db.dialect();
  const TimePoint now = now_of(env);
  // The path is empty because a project resource has no parent, and the two placeholders are
  // created_at and updated_at. A project with a live resource is skipped, while one whose resource
  // was soft-deleted gets a new row.
  auto r = db.exec(ctx,
                   "INSERT INTO tovrin_resource (org_id, uin, type, biz_id, parent_resource_path_ids, created_at, "
                   "updated_at) SELECT p.org_id, p.owner_id, 'project', p.id, " + empty_path(d) + ", ?, ?"
                   " FROM tovrin_project p WHERE p.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM tovrin_resource r"
                   " WHERE " + project_resource("r", "p.org_id", "p.id") + ")",
                   {now, now});
  // The bindings below all join to the resources, so the step ends here when those could not be
  // written. It still returns success, which lets the migration go on.
  if (!r) {
    log(env, sql::LogLevel::warn,
        "[migration] backfillProjectResourceBindings resources: " + r.error().message());
    return {};
  }
  // Checked apart from the other tables so that resources are filled even where there is no member
  // table. In that case the step ends before the binding statements.
  if (!tables_exist(ctx, db, {"tovrin_project_member"})) return {};

  // The text stops at an open comparison. The first two statements complete it with 'user' or
  // 'assistant' and then add their own NOT EXISTS test.
  const std::string members =
      " FROM tovrin_project_member pm JOIN tovrin_project p ON p.id = pm.project_id AND p.deleted_at IS NULL"
      " JOIN tovrin_resource r ON " + project_resource("r", "p.org_id", "p.id") +
      " WHERE pm.deleted_at IS NULL AND pm.member_type = ";
  // A role other than these two, NULL included, falls to the least of the three: 'viewer' becomes
  // 'member'.
  const std::string role =
      "CASE pm.member_role WHEN 'owner' THEN 'owner' WHEN 'admin' THEN 'admin' ELSE 'member' END";
  // The order counts: member rows go in first, so that the owner fallback adds a binding only
  // where the project's owner has none yet. Its test looks at the uin and not at the role, so run
  // first it would take the place of the role the member row carries.
  struct Statement {
    std::string sql;
    const char* what;
  } statements[] = {
      {"INSERT INTO tovrin_resource_binding (org_id, uin, resource_id, resource_role, created_at, updated_at)"
       " SELECT r.org_id, pm.member_id, r.id, " + role + ", ?, ?" + members +
           "'user' AND NOT EXISTS (SELECT 1 FROM tovrin_resource_binding b WHERE b.resource_id = r.id"
           " AND b.uin = pm.member_id AND b.deleted_at IS NULL)",
       "user bindings"},
      {"INSERT INTO tovrin_resource_binding (org_id, assistant_id, resource_id, resource_role, created_at, "
       "updated_at) SELECT r.org_id, pm.member_id, r.id, " + role + ", ?, ?" + members +
           "'assistant' AND NOT EXISTS (SELECT 1 FROM tovrin_resource_binding b WHERE b.resource_id = r.id"
           " AND b.assistant_id = pm.member_id AND b.deleted_at IS NULL)",
       "assistant bindings"},
      {"INSERT INTO tovrin_resource_binding (org_id, uin, resource_id, resource_role, created_at, updated_at)"
       " SELECT r.org_id, p.owner_id, r.id, 'owner', ?, ? FROM tovrin_project p JOIN tovrin_resource r ON " +
           project_resource("r", "p.org_id", "p.id") +
           " WHERE p.deleted_at IS NULL AND p.owner_id > 0 AND NOT EXISTS (SELECT 1 FROM tovrin_resource_binding b"
           " WHERE b.resource_id = r.id AND b.uin = p.owner_id AND b.deleted_at IS NULL)",
       "owner fallback"},
  };
  // The statements share one argument list, so each must keep exactly two placeholders, created_at
  // before updated_at. A failed one is logged and the next is still tried.
  for (const auto& s : statements) {
    if (auto res = db.exec(ctx, s.sql, {now, now}); !res) {
      log(env, sql::LogLevel::warn,
          fmt::format("[migration] backfillProjectResourceBindings {}: {}", s.what, res.error().message()));
    }
  }
  return {};
}

Status verify_project_resource_bindings(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_project", "tovrin_resource", "tovrin_resource_binding"})) return {};
  // LIMIT 20 bounds the sample and with it the number in the message: 3 affected projects are
  // reported as "3+" and 35 as "20+". The figure is a lower bound, not a total.
  auto missing = ids_of(ctx, db,
                        "SELECT p.id FROM tovrin_project p WHERE p.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
                        "tovrin_resource r WHERE " + project_resource("r", "p.org_id", "p.id") +
                            ") ORDER BY p.id LIMIT 20");
  if (!missing) {
    log(env, sql::LogLevel::warn,
        "[migration] verifyProjectResourceBindings missing resource query: " + missing.error().message());
    return {};
  }
  if (!missing->empty()) {
    log(env, sql::LogLevel::warn,
        fmt::format("[migration] verifyProjectResourceBindings: {}+ projects missing tovrin_resource, sample "
                    "project_ids={}",
                    missing->size(), go_v(*missing)));
  }
  // The join leaves out projects without a resource, so a project shows up in one of the two
  // reports and not in both. Since uin must be above 0, an owner binding held by an assistant does
  // not count as an owner here.
  auto ownerless = ids_of(ctx, db,
                          "SELECT p.id FROM tovrin_project p JOIN tovrin_resource r ON " +
                              project_resource("r", "p.org_id", "p.id") +
                              " WHERE p.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM tovrin_resource_binding b"
                              " WHERE b.resource_id = r.id AND b.resource_role = 'owner' AND b.uin > 0"
                              " AND b.deleted_at IS NULL) ORDER BY p.id LIMIT 20");
  if (!ownerless) {
    log(env, sql::LogLevel::warn,
        "[migration] verifyProjectResourceBindings missing owner query: " + ownerless.error().message());
    return {};
  }
  if (!ownerless->empty()) {
    log(env, sql::LogLevel::warn,
        fmt::format("[migration] verifyProjectResourceBindings: {}+ projects missing owner binding, sample "
                    "project_ids={}",
                    ownerless->size(), go_v(*ownerless)));
  }
  return {};
}

Status backfill_task_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_task", "tovrin_resource"})) return {};
  const TimePoint now = now_of(env);
  // Parent id and path both come from the project's resource: with id 7 the task gets parent 7 and
  // a path holding just 7. The inner join passes over a task whose project has no live resource,
  // and a later run can pick it up once there is one.
  auto r = db.exec(ctx,
                   "INSERT INTO tovrin_resource (org_id, uin, type, biz_id, parent_resource_id, "
                   "parent_resource_path_ids, created_at, updated_at) SELECT t.org_id, t.owner_id, 'task', t.id, "
                   "pr.id, " + path_of(db.dialect(), "pr.id") + ", ?, ?"
                   " FROM tovrin_task t JOIN tovrin_resource pr ON " + project_resource("pr", "t.org_id", "t.project_id") +
                   " WHERE t.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM tovrin_resource r WHERE r.org_id = "
                   "t.org_id AND r.type = 'task' AND r.biz_id = t.id AND r.deleted_at IS NULL)",
                   {now, now});
  if (!r) log(env, sql::LogLevel::warn, "[migration] backfillTaskResources: " + r.error().message());
  return {};
}

Status backfill_task_assignee_bindings(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_task", "tovrin_resource", "tovrin_resource_binding", "tovrin_digital_assistant"})) {
    return {};
  }
  const TimePoint now = now_of(env);
  sql::Query q = sql::where("assignee_id IS NOT NULL AND assignee_id > 0");
  q.order = "id ASC";
  auto tasks = sql::find<types::Task>(ctx, db, q);
  if (!tasks) return fail(wrap(tasks.error(), "list assigned tasks"));
  for (const auto& t : *tasks) {
    // The query's IS NOT NULL test is what makes this dereference valid, so the two must change
    // together.
    const std::uint64_t assignee = *t.assignee_id;
    auto resource = get_resource_by_biz_id(ctx, db, t.org_id, types::kResourceTypeProject, t.project_id);
    if (!resource) return fail(wrap(resource.error(), "get project resource for task " + t.public_id));
    // Without a project resource there is nothing to bind to, so the task is passed over and not
    // treated as an error.
    if (!*resource) continue;
    // Looked up afresh for each task, so repeats settle themselves: if tasks 1 and 2 of project 4
    // both have assignee 9, the first creates the binding and the second finds it. A binding with
    // another role also counts and is left as it is.
    auto bound = get_resource_binding_by_assistant_id(ctx, db, unscoped, (*resource)->id, assignee);
    if (!bound) return fail(wrap(bound.error(), "get assignee binding for task " + t.public_id));
    if (*bound) continue;
    auto assistant = get_digital_assistant_by_id(ctx, db, unscoped, assignee);
    if (!assistant) return fail(wrap(assistant.error(), fmt::format("get assignee {}", assignee)));
    // The assignee id must name an assistant of the task's own organisation. Otherwise the binding
    // would give an assistant of one organisation a role in another's project.
    if (!*assistant || (*assistant)->org_id != t.org_id) continue;
    ResourceBinding b;
    b.org_id = t.org_id;
    b.assistant_id = assignee;
    // The role is granted on the project's resource, not on the task's.
    b.resource_id = (*resource)->id;
    b.role = std::string(types::kRoleMember);
    b.created_at = b.updated_at = now;
    if (auto st = create_resource_binding(ctx, db, b); !st) {
      return fail(wrap(st.error(), fmt::format("bind assignee {} to project {}", assignee, t.project_id)));
    }
  }
  return {};
}

Status backfill_file_artifact_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_project_file", "tovrin_resource", "tovrin_project"})) return {};
  const TimePoint now = now_of(env);
  // file_types is pasted into an IN list, so its entries carry their own SQL quotes, while
  // resource_type is a bare word that the statement quotes itself.
  struct Kind {
    const char* resource_type;  // of the resource
    const char* file_types;     // resource_type values of the files
    const char* what;
  } kinds[] = {{"file", "'user_upload', 'plan'", "files"}, {"artifact", "'artifact'", "artifacts"}};
  for (const auto& k : kinds) {
    // fmt fills {0} to {3} with fixed texts and leaves the question marks for the two times. A
    // file with uin 0 in a project owned by 5 gets a resource with uin 5. The join to the project
    // supplies that owner and also leaves out files of deleted projects.
    auto r = db.exec(
        ctx,
        fmt::format("INSERT INTO tovrin_resource (org_id, uin, type, biz_id, parent_resource_id, "
                    "parent_resource_path_ids, created_at, updated_at) SELECT f.org_id, CASE WHEN f.uin <> 0 THEN "
                    "f.uin ELSE p.owner_id END, '{0}', f.id, pr.id, {1}, ?, ? FROM tovrin_project_file f JOIN "
                    "tovrin_project p ON p.id = f.project_id AND p.deleted_at IS NULL JOIN tovrin_resource pr ON {2} "
                    "WHERE f.deleted_at IS NULL AND f.resource_type IN ({3}) AND NOT EXISTS (SELECT 1 FROM "
                    "tovrin_resource r WHERE r.org_id = f.org_id AND r.type = '{0}' AND r.biz_id = f.id AND "
                    "r.deleted_at IS NULL)",
                    k.resource_type, path_of(db.dialect(), "pr.id"), project_resource("pr", "f.org_id", "f.project_id"),
                    k.file_types),
        {now, now});
    // A failure is logged for its own kind, so artifacts are still tried when files fail.
    if (!r) {
      log(env, sql::LogLevel::warn,
          fmt::format("[migration] backfillFileArtifactResources {}: {}", k.what, r.error().message()));
    }
  }
  return {};
}

Status backfill_plugin_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_plugin", "tovrin_resource", "tovrin_resource_binding"})) return {};
  const TimePoint now = now_of(env);
  // NULL needs its own test: in SQL, NULL <> 'marketplace' is not true, so plugins without an
  // origin would otherwise drop out.
  sql::Query q = sql::where("owner_scope = ? AND (origin IS NULL OR origin <> ?)",
                            {types::kOwnerScopeOrganization, "marketplace"});
  q.order = "id ASC";
  auto plugins = sql::find<types::Plugin>(ctx, db, q);
  if (!plugins) {
    log(env, sql::LogLevel::warn, "[migration] backfillPluginResources list plugins: " + plugins.error().message());
    return {};
  }
  for (const auto& p : *plugins) {
    std::vector<std::string> lines;  // logged once the plugin's transaction has ended
    auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto r = ensure_resource(ctx, tx, p.org_id, types::kResourceTypePlugin, p.id, p.created_by, now);
      if (!r) return fail(r.error());
      const std::uint64_t owner = resolve_plugin_owner_uin(ctx, tx, p);
      // Having no owner is not an error: the lambda returns success with the resource in place,
      // adds no binding and leaves existing owner bindings alone.
      if (owner == 0) {
        log(env, sql::LogLevel::warn,
            fmt::format("[migration] backfillPluginResources plugin {} has no valid owner candidate", p.id));
        return {};
      }
      auto existing = get_resource_binding_by_uin(ctx, tx, unscoped, r->id, owner);
      if (!existing) return fail(existing.error());
      if (!*existing) {
        if (auto c = create_owner_binding(ctx, tx, *r, owner, now); !c) return c;
      }
      // The messages are collected here and not logged at once, because a later failed update also
      // undoes the demotions before it.
      return demote_duplicate_owners(ctx, tx, r->id, owner, [&](std::uint64_t id) {
        lines.push_back(fmt::format("[migration] backfillPluginResources demoted duplicate owner binding {} to admin", id));
      });
    });
    if (!st) {
      log(env, sql::LogLevel::warn,
          fmt::format("[migration] backfillPluginResources plugin {}: {}", p.id, st.error().message()));
      // Skips the collected messages, since the demotions of a failed transaction did not last.
      // The loop goes on, so one plugin cannot hold up the others.
      continue;
    }
    for (const auto& line : lines) log(env, sql::LogLevel::info, line);
  }
  return {};
}

Status backfill_digital_assistant_resources(const Context& ctx, const sql::Db& db, const BackfillEnv& env) {
  if (!tables_exist(ctx, db, {"tovrin_digital_assistant", "tovrin_resource", "tovrin_resource_binding"})) return {};
  const TimePoint now = now_of(env);
  // The prefix is 18 characters long, so number and text must change together.
  // "assistant_default_7" is left out and "assistant_7" is kept. A LIKE pattern would treat the
  // underscores as wildcards.
  sql::Query q = sql::where("substr(public_id, 1, 18) <> ?", {"assistant_default_"});
  q.order = "id ASC";
  auto assistants = sql::find<types::DigitalAssistant>(ctx, db, q);
  if (!assistants) {
    log(env, sql::LogLevel::warn,
        "[migration] backfillDigitalAssistantResources list assistants: " + assistants.error().message());
    return {};
  }
  for (const auto& a : *assistants) {
    // Tested before the transaction opens, so an assistant without an owner gets no resource
    // either. Unlike plugins, assistants have no other source for an owner.
    if (a.owner_id == 0) {
      log(env, sql::LogLevel::warn, fmt::format("[migration] digital assistant {} has no owner", a.id));
      continue;
    }
    auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
      auto r = ensure_resource(ctx, tx, a.org_id, types::kResourceTypeAssistant, a.id, a.owner_id, now);
      if (!r) return fail(r.error());
      auto existing = get_resource_binding_by_uin(ctx, tx, unscoped, r->id, a.owner_id);
      if (!existing) return fail(existing.error());
      // The recorded owner ends up with the owner role whether the binding was missing or held
      // another role. If owner 5 is bound as member and user 8 as owner, 5 is raised here and 8
      // becomes admin in the call below.
      if (!*existing) {
        if (auto c = create_owner_binding(ctx, tx, *r, a.owner_id, now); !c) return c;
      } else if ((*existing)->role != types::kRoleOwner) {
        if (auto u = update_resource_binding_role(ctx, tx, unscoped, (*existing)->id, types::kRoleOwner); !u) return u;
      }
      // With no callback, demotions of assistant owners are not logged.
      return demote_duplicate_owners(ctx, tx, r->id, a.owner_id, nullptr);
    });
    if (!st) {
      log(env, sql::LogLevel::warn,
          fmt::format("[migration] backfillDigitalAssistantResources assistant {}: {}", a.id, st.error().message()));
    }
  }
  return {};
}

// Each hook holds its own copy of env, so it stays usable after this function returns. The copy
// still shares the clock pointer, so a clock given here must outlive the hooks.
void install_permission_backfills(LaterBackfills& later, BackfillEnv env) {
  auto hook = [env](Status (*step)(const Context&, const sql::Db&, const BackfillEnv&)) -> Backfill {
    return [env, step](const Context& ctx, const sql::Db& db) { return step(ctx, db, env); };
  };
  later.project_resources = hook(backfill_project_resource_bindings);
  later.project_resource_report = hook(verify_project_resource_bindings);
  later.task_resources = hook(backfill_task_resources);
  later.task_assignee_bindings = hook(backfill_task_assignee_bindings);
  later.file_resources = hook(backfill_file_artifact_resources);
  later.plugin_resources = hook(backfill_plugin_resources);
  later.assistant_resources = hook(backfill_digital_assistant_resources);
}

}  // namespace malvoss::infra::db
