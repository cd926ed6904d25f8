/*
 * Defines the account records: the role table, the conversion of ancestor id lists to and from
 * PostgreSQL array literals, the check of role bindings, and the mapping of each record to its SQL
 * table. Role checks go through one strength map, so the ranking and the set of accepted names
 * cannot drift apart. The id list travels through db_value on the way to the database and db_scan
 * on the way back. The table() functions each build their description on first use and hand out
 * the same object afterwards; callers use it for migrations, inserts and queries.
 */
#include "types/accounts.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::types {

using platform::fail;
using platform::go_quote;

// The map sits in a function-local static, so the first call builds it, even when threads race for
// it, and the returned reference stays valid for later calls. Callers can keep the reference but
// cannot change the map through it.
const std::map<std::string, int, std::less<>>& resource_role_strength() {
  // std::less<> makes the lookup accept a string_view directly; with the default comparator
  // is_valid_role would have to build a std::string first.
  static const std::map<std::string, int, std::less<>> m{
      {std::string(kRoleOwner), 3}, {std::string(kRoleAdmin), 2}, {std::string(kRoleMember), 1}, {std::string(kRoleViewer), 0}};
  return m;
}

// The strength map doubles as the list of accepted names, so a role added there is valid here at
// once. The match is exact: "owner" passes, "Owner" and "" do not.
bool is_valid_role(std::string_view role) { return resource_role_strength().contains(role); }

// Joins the ids in their stored order, which matters because the list runs from the root down. For
// 1, 22, 333 the text grows as "{1", "{1,22", "{1,22,333" and is closed to "{1,22,333}". An empty
// list gives "{}", which is also the default of the resource column.
Result<sql::Value> ResourcePathIDs::db_value() const {
  std::string out = "{";
  for (std::size_t i = 0; i < size(); ++i) {
    // The comma goes before each id except the first, so no trailing comma needs removing.
    if (i) out += ',';
    out += std::to_string((*this)[i]);
  }
  out += '}';
  return sql::Value(std::move(out));
}

// Reads what db_value writes and is looser about spacing: it trims the text, strips the braces,
// then walks the pieces between commas. Old contents are replaced, not extended, and any failure
// leaves the list empty.
Status ResourcePathIDs::db_scan(const sql::Value& src) {
  // Clearing comes before the first return, so NULL, "{}" and the early errors cannot leave ids of
  // a previously read row behind.
  clear();
  if (src.is_null()) return {};
  // Array text may arrive as bytes or as text; numbers and other kinds are refused with the kind's
  // name in the message.
  if (src.kind() != sql::Value::Kind::blob && src.kind() != sql::Value::Kind::text) {
    return fail(fmt::format("cannot scan {} into ResourcePathIDs", sql::scan_type_name(src)));
  }
  std::string_view s = platform::trim_space(src.as_string());
  // Blank text counts as an empty list here, before the brace check below would reject it.
  if (s.empty() || s == "{}") return {};
  // Once this passes, one character can be cut from each end to get the inner text. "[1,2]" fails
  // here because of its brackets.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') {
    return fail(fmt::format("invalid ResourcePathIDs value {}", go_quote(s)));
  }
  std::string_view inner = s.substr(1, s.size() - 2);
  // Each round handles one piece and then drops it with its comma. For "4,,5" the rounds see "4",
  // "" and "5", and the list becomes 4, 5.
  while (true) {
    auto comma = inner.find(',');
    // For the last piece find returns npos, and substr(0, npos) takes all that is left, so the end
    // needs no special case.
    std::string_view piece = platform::trim_space(inner.substr(0, comma));
    if (!piece.empty()) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // from_chars stops quietly at the first character that is not a digit, so the end pointer
      // must be compared too: "12x" would otherwise be read as 12. A sign is refused as well,
      // since the target is unsigned.
      if (ec != std::errc() || p != piece.data() + piece.size()) {
        // Ids already read are dropped, so a caller never sees half a chain: "{1,x}" yields an
        // error and an empty list, not 1.
        clear();
        // 18446744073709551616, one above the largest 64-bit value, is "value out of range"; "x"
        // and "12x" are "invalid syntax". The wording follows the messages of Go's strconv, and
        // the tests compare it exactly.
        const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return fail(fmt::format("parse resource path id {}: strconv.ParseUint: parsing {}: {}", go_quote(piece),
                                go_quote(piece), why));
      }
      push_back(v);
    }
    // This has to stand before remove_prefix: npos + 1 wraps to 0, so without the break nothing
    // would be removed and the last piece would be read forever.
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return {};
}

// Checks who holds the role before which role it is, so a binding wrong in both ways reports the
// identity error. A binding with both a member and an assistant passes.
Status ResourceBinding::validate() const {
  // An absent uin and a uin of 0 are treated alike; the same holds for the assistant id on the
  // next line.
  const bool member = uin && *uin != 0;
  const bool assistant = assistant_id && *assistant_id != 0;
  // Returns the shared error object, so callers can recognise the case with is() instead of
  // comparing text.
  if (!member && !assistant) return fail(ErrBindingIdentityRequired);
  if (!is_valid_role(role)) return fail("invalid resource role");
  return {};
}

// ---- Tables ----

const sql::Table<User>& User::table() {
  using T = User;
  // The description is built once and kept for the life of the program. Column names and widths
  // here define the schema, so a longer value than varchar allows is refused by PostgreSQL.
  static const auto t = sql::TableBuilder<T>(std::string(T::table_name()), "User")
                            .standard()
                            .column("external_id", &T::external_id, [](auto& c) { c.index(); })
                            .column("public_id", &T::public_id,
                                    [](auto& c) { c.type("varchar(64)").not_null().default_("''").unique_index(); })
                            .column("password", &T::password, [](auto& c) { c.type("varchar(255)").secret(); })
                            .column("name", &T::name, [](auto& c) { c.type("varchar(255)"); })
                            .column("email", &T::email, [](auto& c) { c.type("varchar(255)"); })
                            .column("phone", &T::phone,
                                    [](auto& c) { c.type("varchar(32)").null_if_zero().unique_index(); })
                            .column("avatar_url", &T::avatar_url, [](auto& c) { c.type("varchar(500)"); })
                            .build();
  return t;
}

const sql::Table<Organization>& Organization::table() {
  using T = Organization;
  // An Organization saved with an empty type or status takes the column default instead of the
  // empty text, so "" cannot be stored as a meaningful value in either.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Organization")
          .standard()
          .column("external_company_id", &T::external_company_id, [](auto& c) { c.index(); })
          .column("public_id", &T::public_id,
                  [](auto& c) { c.type("varchar(64)").not_null().default_("''").unique_index(); })
          .column("type", &T::type, [](auto& c) { c.type("varchar(50)").default_("'company'"); })
          // Declared unique in earlier releases without an index ever being made: codes repeat.
          .column("code", &T::code, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(20)").default_("'active'"); })
          .column("description", &T::description, [](auto& c) { c.type("varchar(256)"); })
          .column("logo", &T::logo, [](auto& c) { c.type("varchar(256)"); })
          .column("address", &T::address, [](auto& c) { c.type("varchar(256)"); })
          .column("website", &T::website, [](auto& c) { c.type("varchar(256)"); })
          .column("created_by_uin", &T::created_by_uin, [](auto& c) { c.type("bigint").default_("0"); })
          .build();
  return t;
}

const sql::Table<UserOrg>& UserOrg::table() {
  using T = UserOrg;
  // Besides the single-column indexes, the pair of user and organisation is unique: user 3 can
  // join organisations 1 and 2, but cannot have two rows for organisation 1.
  static const auto t = sql::TableBuilder<T>(std::string(T::table_name()), "UserOrg")
                            .standard()
                            .column("external_uin", &T::external_uin, [](auto& c) { c.index(); })
                            .column("user_id", &T::user_id, [](auto& c) { c.type("bigint").not_null().index(); })
                            .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null().index(); })
                            .column("is_default", &T::is_default, [](auto& c) { c.type("boolean").default_("false"); })
                            .unique_index("uni_user_org_member", {"user_id", "org_id"})
                            .build();
  return t;
}

const sql::Table<Department>& Department::table() {
  using T = Department;
  // The unique name covers the whole organisation, not one parent: two branches cannot both have a
  // department called "Sales". parent_ids is a plain vector without conversions of its own, hence
  // json() instead of column().
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Department")
          .standard()
          .column("name", &T::name,
                  [](auto& c) { c.type("varchar(100)").not_null().comment("部门名称，同组织内唯一"); })
          .column("parent_id", &T::parent_id,
                  [](auto& c) { c.type("bigint").not_null().default_("0").comment("父部门ID，0表示顶层部门"); })
          .json("parent_ids", &T::parent_ids, [](auto& c) { c.type("jsonb").comment("祖先部门ID链，从根到直接父部门"); })
          .column("sort", &T::sort, [](auto& c) { c.type("bigint").not_null().default_("0").comment("同级排序"); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null().default_("0").comment("组织ID"); })
          .unique_index("uni_dept_org_name", {"name", "org_id"})
          .index("idx_dept_org_parent", {"org_id", "parent_id"})
          .build();
  return t;
}

const sql::Table<MemberDepartment>& MemberDepartment::table() {
  using T = MemberDepartment;
  // is_primary is an ordinary flag; the schema sets no limit on how many rows of one member carry
  // it, so code that moves the primary department has to update the old row too.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "MemberDepartment")
          .standard()
          .column("uin", &T::uin, [](auto& c) { c.type("bigint").not_null().comment("组织成员Uin").index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null().comment("组织ID"); })
          .column("department_id", &T::department_id,
                  [](auto& c) { c.type("bigint").not_null().comment("部门ID").index(); })
          .column("is_primary", &T::is_primary,
                  [](auto& c) { c.type("boolean").not_null().default_("false").comment("是否为主部门"); })
          .build();
  return t;
}

const sql::Table<AuthRefreshToken>& AuthRefreshToken::table() {
  using T = AuthRefreshToken;
  // Lookup goes by token_hash, whose unique index allows one row per hash. expires_at is required,
  // while revoked_at may stay NULL, which means not revoked.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "AuthRefreshToken")
          .standard()
          .column("token_hash", &T::token_hash,
                  [](auto& c) { c.type("varchar(64)").not_null().secret().unique_index(); })
          .column("uin", &T::uin, [](auto& c) { c.type("bigint").not_null().default_("0").index(); })
          .column("login_way", &T::login_way, [](auto& c) { c.type("int").not_null().default_("0"); })
          .column("expires_at", &T::expires_at, [](auto& c) { c.not_null().index(); })
          .column("revoked_at", &T::revoked_at, [](auto& c) { c.index(); })
          .column("kind", &T::kind, [](auto& c) { c.type("varchar(16)").not_null().default_("''"); })
          .build();
  return t;
}

const sql::Table<AuthLoginAttempt>& AuthLoginAttempt::table() {
  using T = AuthLoginAttempt;
  // The unique identifier means failures are counted in one row per identifier; a second insert
  // for the same identifier is refused, so later failures must update that row.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "AuthLoginAttempt")
          .standard()
          .column("identifier", &T::identifier, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("failure_count", &T::failure_count, [](auto& c) { c.type("integer").default_("0").not_null(); })
          .column("window_expires_at", &T::window_expires_at, [](auto& c) { c.not_null().index(); })
          .build();
  return t;
}

const sql::Table<AuthPhoneVerificationCode>& AuthPhoneVerificationCode::table() {
  using T = AuthPhoneVerificationCode;
  // The phone index is not unique, so one number can have several codes over time. used_at stays
  // NULL until a code is used.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "AuthPhoneVerificationCode")
          .standard()
          .column("phone", &T::phone, [](auto& c) { c.type("varchar(32)").not_null().index(); })
          .column("code_hash", &T::code_hash, [](auto& c) { c.type("varchar(64)").not_null().secret(); })
          .column("expires_at", &T::expires_at, [](auto& c) { c.not_null().index(); })
          .column("used_at", &T::used_at, [](auto& c) { c.index(); })
          .build();
  return t;
}

const sql::Table<Resource>& Resource::table() {
  using T = Resource;
  // The condition on the unique index limits it to rows not marked deleted: organisation 1 can
  // have one live project with biz_id 10, yet a new one may be made after the old one is deleted.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Resource")
          .standard()
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("uin", &T::uin, [](auto& c) { c.type("bigint").not_null().default_("0"); })
          .column("type", &T::type, [](auto& c) { c.type("varchar(50)").not_null(); })
          .column("biz_id", &T::biz_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("parent_resource_id", &T::parent_resource_id, [](auto& c) { c.type("bigint"); })
          .column("parent_resource_path_ids", &T::parent_resource_path_ids,
                  [](auto& c) { c.type("bigint[]").not_null().default_("'{}'"); })
          .index("idx_tovrin_resource_org_type", {"org_id", "type"})
          .unique_index("ux_tovrin_resource_active_biz", {"org_id", "type", "biz_id"}, "deleted_at IS NULL")
          .index("idx_tovrin_resource_uin", {"uin"})
          .index("idx_tovrin_resource_parent", {"parent_resource_id"})
          .build();
  return t;
}

const sql::Table<ResourceBinding>& ResourceBinding::table() {
  using T = ResourceBinding;
  // Each holder has a partial unique index, so a member or an assistant has at most one live role
  // per resource. With resource 8 bound to uin 5, a second live row is refused even if its role
  // differs; changing a role means updating or deleting the first row. Assistant bindings without
  // a uin fall outside the member index.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "ResourceBinding")
          .standard()
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("uin", &T::uin, [](auto& c) { c.type("bigint"); })
          .column("resource_id", &T::resource_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("bigint"); })
          .column("resource_role", &T::role, [](auto& c) { c.type("varchar(50)").not_null(); })
          .index("idx_tovrin_resource_binding_org_uin", {"org_id", "uin"})
          .index("idx_tovrin_resource_binding_org_assistant", {"org_id", "assistant_id"})
          .index("idx_tovrin_resource_binding_uin", {"uin"})
          .unique_index("ux_tovrin_resource_binding_uin", {"resource_id", "uin"}, "deleted_at IS NULL AND uin IS NOT NULL AND uin > 0")
          .index("idx_tovrin_resource_binding_resource", {"resource_id"})
          .unique_index("ux_tovrin_resource_binding_assistant", {"resource_id", "assistant_id"}, "deleted_at IS NULL AND assistant_id IS NOT NULL")
          .build();
  return t;
}

}  // namespace malvoss::types
