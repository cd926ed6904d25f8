/*
 * Reads users as pages, single records and maps, joining tovrin_user with tovrin_user_org where an
 * organisation or a uin is involved. Both list_user overloads end in list_users, where
 * organisation 0 means no membership join; the scoped overload refuses 0 first, so a missing id
 * cannot widen the list to all organisations. The filters become SQL terms with bound arguments in
 * a PageList, which then runs the query. The lookups write their own SQL, leave out soft-deleted
 * users and memberships, and pass database errors on to the caller.
 */
#include "infra/db/user_dao.hpp"

#include <unicode/uchar.h>

#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::db {

using types::User;

namespace {

// "u" is the users' alias; "uo" the membership joined in for an organisation.
Result<Page<User>> list_users(const Context& ctx, const sql::Db& db, std::uint64_t org_id, const types::PageQuery& q) {
  detail::PageList list(db.dialect(), User::table().def(), "u");
  list.where(list.col("deleted_at") + " IS NULL");
  if (org_id != 0) {
    // The department_id term below refers to the alias uo, so it depends on this join.
    list.join("INNER JOIN tovrin_user_org AS uo ON uo.user_id = u.id");
    list.where("uo.org_id = ? AND uo.deleted_at IS NULL", {org_id});
  }
  for (const auto& f : q.filters) {
    const std::string* first = detail::first_value(f);
    if (f.field == "name" || f.field == "email") {
      if (first) list.like(f.field, *first);
    } else if (f.field == "keyword") {
      // A keyword without a value, or with only blanks, adds no term and so does not narrow the
      // list.
      if (!first) continue;
      const std::string keyword(platform::trim_space(*first));
      if (keyword.empty()) continue;
      const std::string pattern = "%" + keyword + "%";
      // The brackets, closed when the term is added, keep these ORs together as one condition
      // beside the other terms.
      std::string term = "(" + list.col("name") + " LIKE ? OR " + list.col("email") + " LIKE ? OR " +
                         list.col("phone") + " LIKE ?";
      sql::Args args{pattern, pattern, pattern};
      const std::string digits = phone_search_digits(keyword);
      // Lets a formatted number match: "123-4567" also searches for "1234567". The extra term is
      // left out below three bytes of digits, and when it would repeat the pattern, as for the
      // keyword "1234567".
      if (digits.size() >= 3 && "%" + digits + "%" != pattern) {
        term += " OR " + list.col("phone") + " LIKE ?";
        args.push_back("%" + digits + "%");
      }
      list.where(term + ")", std::move(args));
    } else if (f.field == "department_id") {
      if (org_id == 0) return fail("list users: the department_id filter needs an organisation");
      if (!first) continue;
      list.where(
          "EXISTS (SELECT 1 FROM tovrin_rel_user_org_department AS md WHERE md.uin = uo.id AND md.org_id = "
          "uo.org_id AND md.department_id = ? AND md.deleted_at IS NULL)",
          {*first});
    } else {
      warn_context(ctx, "[user][ListUsers] invalid filter field: " + f.field);
    }
  }
  return list.run<User>(ctx, db, q, list.col("created_at") + " DESC");
}

}  // namespace

void UserCond::build_condition(CondQuery& q) const {
  // With no base and all strings empty, no term is added at all.
  if (base) base->build_condition(q);
  if (!email.empty()) q.where({"email", Op::eq, email});
  if (!phone.empty()) q.where({"phone", Op::eq, phone});
  if (!public_id.empty()) q.where({"public_id", Op::eq, public_id});
}

std::string phone_search_digits(std::string_view keyword) {
  std::string out;
  while (!keyword.empty()) {
    auto [r, width] = platform::decode_rune(keyword);
    // Copies the original bytes of the digit, so width must cover the whole character; it must
    // also be above zero, or the loop would not end.
    if (u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER) out.append(keyword.substr(0, width));
    keyword.remove_prefix(width);
  }
  // "86 123 4567 8901" gives 13 digits and becomes "12345678901"; "86123456789" has exactly 11 and
  // stays whole.
  if (out.size() > 11 && out.starts_with("86")) out.erase(0, 2);
  return out;
}

Result<Page<User>> list_user(const Context& ctx, const sql::Db& db, std::uint64_t org_id, const types::PageQuery& q) {
  if (org_id == 0) return fail("list users: no organisation");
  return list_users(ctx, db, org_id, q);
}

Result<Page<User>> list_user(const Context& ctx, const sql::Db& db, Unscoped, const types::PageQuery& q) {
  return list_users(ctx, db, 0, q);
}

Result<std::optional<User>> get_user_by_uin(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t uin) {
  auto rows = db.query(ctx,
                       "SELECT " + sql::select_columns(db.dialect(), User::table().def(), "u") +
                           " FROM tovrin_user AS u INNER JOIN tovrin_user_org AS uo ON uo.user_id = u.id"
                           " WHERE uo.id = ? AND uo.deleted_at IS NULL AND u.deleted_at IS NULL ORDER BY u.id LIMIT 1",
                       {uin});
  if (!rows) return fail(rows.error());
  // No match is a normal outcome and is kept apart from a failed query.
  if (rows->empty()) return std::optional<User>();
  User out;
  if (auto st = sql::read_record((*rows)[0], out); !st) return fail(st.error());
  return std::optional<User>(std::move(out));
}

Result<std::map<std::uint64_t, User>> get_users_by_uins(const Context& ctx, const sql::Db& db, Unscoped,
                                                        std::span<const std::uint64_t> uins) {
  std::map<std::uint64_t, User> out;
  // Returns before the SQL is built, since PostgreSQL does not accept an empty IN list.
  if (uins.empty()) return out;
  auto rows = db.query(ctx,
                       "SELECT uo.id AS uin, " + sql::select_columns(db.dialect(), User::table().def(), "u") +
                           " FROM tovrin_user AS u INNER JOIN tovrin_user_org AS uo ON uo.user_id = u.id"
                           " WHERE uo.id IN (?) AND uo.deleted_at IS NULL AND u.deleted_at IS NULL",
                       {sql::list_of(uins)});
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto uin = row.get<std::uint64_t>("uin");
    if (!uin) return fail(uin.error());
    User u;
    if (auto st = sql::read_record(row, u); !st) return fail(st.error());
    // Keyed by membership, so a user with two of the requested uins appears under both.
    out[*uin] = std::move(u);
  }
  return out;
}

Result<std::map<std::string, std::uint64_t>> get_public_id_uin_map_by_public_ids(
    const Context& ctx, const sql::Db& db, std::uint64_t org_id, std::span<const std::string> public_ids) {
  std::map<std::string, std::uint64_t> out;
  if (public_ids.empty()) return out;
  auto rows = db.query(ctx,
                       "SELECT u.public_id AS public_id, uo.id AS uin FROM tovrin_user_org AS uo"
                       " INNER JOIN tovrin_user AS u ON u.id = uo.user_id WHERE uo.org_id = ? AND u.public_id IN (?)"
                       " AND uo.deleted_at IS NULL AND u.deleted_at IS NULL",
                       {org_id, sql::list_of(public_ids)});
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    std::string public_id;
    std::uint64_t uin = 0;
    // Reads by position: the order must stay that of the SELECT list.
    if (auto st = row.scan(public_id, uin); !st) return fail(st.error());
    out[std::move(public_id)] = uin;
  }
  return out;
}

}  // namespace malvoss::infra::db
