// Memberships and organisations of older releases: the uin in place of user_org_id, the
// organisation of member-department rows, a root department per organisation and a
// department per member, and the organisation details of the old profile table. Each is one
// guarded statement; a failure is logged and the next start tries again.
#include <fmt/format.h>

#include <initializer_list>

#include "infra/db/migrate.hpp"

namespace malvoss::infra::db {
namespace {

using sql::LogLevel;

// Whether every table exists (and, with a column, whether the first table has it).
bool tables_exist(const Context& ctx, const sql::Db& db, const LogFn& log, std::string_view step,
                  std::initializer_list<std::string_view> tables, std::string_view column = {}) {
  for (auto t : tables) {
    auto has = sql::table_exists(ctx, db, t);
    if (!has) {
      if (log) log(LogLevel::warn, fmt::format("[migration] {}: {}", step, has.error().message()));
      return false;
    }
    if (!*has) return false;
  }
  if (!column.empty()) {
    auto has = sql::column_exists(ctx, db, *tables.begin(), column);
    if (!has) {
      if (log) log(LogLevel::warn, fmt::format("[migration] {}: {}", step, has.error().message()));
      return false;
    }
    return *has;
  }
  return true;
}

void run(const Context& ctx, const sql::Db& db, const LogFn& log, std::string_view label, std::string_view stmt,
         const sql::Args& args = {}) {
  if (auto r = db.exec(ctx, stmt, args); !r && log) {
    log(LogLevel::warn, fmt::format("[migration] {}: {}", label, r.error().message()));
  }
}

}  // namespace

void backfill_uin_from_user_org_id(const Context& ctx, const sql::Db& db, const LogFn& log) {
  // A user_org_id naming no membership makes the whole statement fail (uin is NOT NULL).
  if (tables_exist(ctx, db, log, "backfillUinFromUserOrgID rel", {"tovrin_rel_user_org_department"}, "user_org_id")) {
    run(ctx, db, log, "backfillUinFromUserOrgID rel",
        "UPDATE tovrin_rel_user_org_department AS r SET uin = "
        "(SELECT uo.id FROM tovrin_user_org uo WHERE uo.id = r.user_org_id) "
        "WHERE r.user_org_id > 0 AND r.uin = 0");
  }
  if (tables_exist(ctx, db, log, "backfillUinFromUserOrgID refresh_token", {"tovrin_auth_refresh_token"},
                   "user_org_id")) {
    run(ctx, db, log, "backfillUinFromUserOrgID refresh_token",
        "UPDATE tovrin_auth_refresh_token AS r SET uin = "
        "(SELECT uo.id FROM tovrin_user_org uo WHERE uo.id = r.user_org_id) "
        "WHERE r.user_org_id > 0 AND r.uin = 0");
  }
}

void backfill_member_department_org_id(const Context& ctx, const sql::Db& db, const LogFn& log) {
  if (!tables_exist(ctx, db, log, "backfillMemberDepartmentOrgID", {"tovrin_rel_user_org_department"})) return;
  run(ctx, db, log, "backfillMemberDepartmentOrgID",
      "UPDATE tovrin_rel_user_org_department AS r SET org_id = uo.org_id FROM tovrin_user_org uo "
      "WHERE uo.id = r.uin AND r.org_id = 0 AND r.uin > 0");
}

void backfill_default_departments(const Context& ctx, const sql::Db& db, TimePoint now, const LogFn& log) {
  if (!tables_exist(ctx, db, log, "backfillDefaultDepartments", {"tovrin_department", "tovrin_organization"})) return;
  // parent_ids holds the JSON text null, as a list written without ancestors does.
  const char* null_json = db.dialect() == sql::Dialect::postgres ? "'null'::jsonb" : "'null'";
  run(ctx, db, log, "backfillDefaultDepartments",
      fmt::format("INSERT INTO tovrin_department (name, parent_id, parent_ids, sort, org_id, created_at, updated_at) "
                  "SELECT o.name, 0, {}, 1000, o.id, ?, ? FROM tovrin_organization o "
                  "WHERE o.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM tovrin_department d "
                  "WHERE d.org_id = o.id AND d.parent_id = 0 AND d.deleted_at IS NULL)",
                  null_json),
      {now, now});
}

void backfill_member_default_departments(const Context& ctx, const sql::Db& db, TimePoint now, const LogFn& log) {
  if (!tables_exist(ctx, db, log, "backfillMemberDefaultDepartments",
                    {"tovrin_rel_user_org_department", "tovrin_user_org", "tovrin_department"})) {
    return;
  }
  // The default department: the live root department with the smallest sort, then id.
  run(ctx, db, log, "backfillMemberDefaultDepartments",
      "INSERT INTO tovrin_rel_user_org_department (uin, org_id, department_id, is_primary, created_at, updated_at) "
      "SELECT uo.id, uo.org_id, dd.id, true, ?, ? FROM tovrin_user_org uo "
      "JOIN (SELECT id, org_id, ROW_NUMBER() OVER (PARTITION BY org_id ORDER BY sort ASC, id ASC) AS rn "
      "FROM tovrin_department WHERE parent_id = 0 AND deleted_at IS NULL) dd "
      "ON dd.org_id = uo.org_id AND dd.rn = 1 "
      "WHERE uo.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM tovrin_rel_user_org_department r "
      "WHERE r.uin = uo.id AND r.org_id = uo.org_id AND r.deleted_at IS NULL)",
      {now, now});
}

void backfill_organization_profile_fields(const Context& ctx, const sql::Db& db, const LogFn& log) {
  if (!tables_exist(ctx, db, log, "backfillOrganizationProfileFields",
                    {"tovrin_organization_profile", "tovrin_organization"})) {
    return;
  }
  auto fill = [](std::string_view col) {
    return fmt::format("{0} = CASE WHEN COALESCE(o.{0}, '') = '' AND COALESCE(p.{0}, '') <> '' THEN p.{0} "
                       "ELSE o.{0} END",
                       col);
  };
  run(ctx, db, log, "backfillOrganizationProfileFields",
      fmt::format("UPDATE tovrin_organization AS o SET {}, {}, {}, {}, created_by_uin = CASE WHEN "
                  "COALESCE(o.created_by_uin, 0) = 0 AND COALESCE(p.uin, 0) <> 0 THEN p.uin ELSE o.created_by_uin END "
                  "FROM tovrin_organization_profile p "
                  "WHERE p.org_id = o.id AND o.deleted_at IS NULL AND p.deleted_at IS NULL",
                  fill("description"), fill("logo"), fill("address"), fill("website")));
}

}  // namespace malvoss::infra::db
