// Records of users, organisations, memberships, departments, login support and the permission
// core's resources and role bindings.
//
// A membership (UserOrg) joins a user to an organisation; its id is the "uin" used everywhere
// else (owners, bindings, messages, callers), never the user id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/record.hpp"

namespace malvoss::types {

namespace sql = platform::sql;
using platform::Result;
using platform::Status;
using platform::TimePoint;

// The built-in system account: its organisation and its membership.
inline constexpr std::uint64_t kSystemOrgID = 1;
inline constexpr std::uint64_t kSystemUin = 1;

// ---- Roles and resources of the permission core ----

using ResourceRole = std::string;
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";
inline constexpr std::string_view kRoleViewer = "viewer";

// owner 3, admin 2, member 1, viewer 0: the strongest binding wins.
const std::map<std::string, int, std::less<>>& resource_role_strength();
// The four roles, compared exactly (case-sensitive).
bool is_valid_role(std::string_view role);

using ResourceType = std::string;
inline constexpr std::string_view kResourceTypeProject = "project";
inline constexpr std::string_view kResourceTypeTask = "task";
inline constexpr std::string_view kResourceTypeFile = "file";
inline constexpr std::string_view kResourceTypeArtifact = "artifact";
inline constexpr std::string_view kResourceTypePlugin = "plugin";
inline constexpr std::string_view kResourceTypeAssistant = "assistant";

struct ResourceRef {
  ResourceType type;
  std::uint64_t biz_id = 0;
};

// The acting member, or the acting digital assistant.
struct PermissionCaller {
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;
  std::uint64_t assistant_id = 0;
};

struct PermissionDecision {
  bool allowed = false;
  std::string reason;
  ResourceRole role;
  std::uint64_t resource_id = 0;
  std::uint64_t matched_binding_id = 0;
  std::uint64_t matched_resource_id = 0;
};

struct PermissionExplainDecision : PermissionDecision {
  bool inherited = false;  // the matched binding is on an ancestor resource
};

struct MemberInput {
  std::uint64_t target_uin = 0;
  std::optional<std::uint64_t> target_assistant_id;
  ResourceRole requested_role;
};

// Ancestor resource ids, root first, kept in a PostgreSQL "bigint[]" column as an array literal
// ("{1,2}"; "{}" when empty).
struct ResourcePathIDs : std::vector<std::uint64_t> {
  using std::vector<std::uint64_t>::vector;
  Result<sql::Value> db_value() const;
  // NULL: empty. Bytes or text: "{...}" with white space and empty pieces allowed.
  Status db_scan(const sql::Value& src);
};

// ---- Tables ----

struct User : sql::Model {
  std::uint64_t external_id = 0;  // id in an external account system; 0 when none
  std::string public_id;          // "usr_" + Base58 Snowflake id
  std::string password;           // bcrypt hash; empty without a password
  std::string name;
  std::string email;
  std::string phone;  // stored as NULL when empty, so phone-less users pass its unique index
  std::string avatar_url;
  static constexpr std::string_view table_name() { return "tovrin_user"; }
  static const sql::Table<User>& table();
};

struct Organization : sql::Model {
  std::uint64_t external_company_id = 0;
  std::string public_id;  // "org_" + Base58 Snowflake id
  std::string type;       // "company" when left empty
  std::string code;       // not unique
  std::string name;
  std::string status;  // "active" when left empty
  std::string description;
  std::string logo;
  std::string address;
  std::string website;
  std::uint64_t created_by_uin = 0;
  static constexpr std::string_view table_name() { return "tovrin_organization"; }
  static const sql::Table<Organization>& table();
};

struct UserOrg : sql::Model {
  std::uint64_t external_uin = 0;
  std::uint64_t user_id = 0;
  std::uint64_t org_id = 0;
  bool is_default = false;
  static constexpr std::string_view table_name() { return "tovrin_user_org"; }
  static const sql::Table<UserOrg>& table();
};

struct Department : sql::Model {
  std::string name;
  std::uint64_t parent_id = 0;             // 0 for a top-level department
  std::vector<std::uint64_t> parent_ids;   // ancestors from the root down to the direct parent
  std::uint64_t sort = 0;
  std::uint64_t org_id = 0;
  static constexpr std::string_view table_name() { return "tovrin_department"; }
  static const sql::Table<Department>& table();
};

struct MemberDepartment : sql::Model {
  std::uint64_t uin = 0;
  std::uint64_t org_id = 0;
  std::uint64_t department_id = 0;
  bool is_primary = false;
  static constexpr std::string_view table_name() { return "tovrin_rel_user_org_department"; }
  static const sql::Table<MemberDepartment>& table();
};

inline constexpr std::string_view kRefreshTokenKindLogin = "login";
inline constexpr std::string_view kRefreshTokenKindMembership = "membership";

struct AuthRefreshToken : sql::Model {
  std::string token_hash;  // SHA-256 hex of the token
  std::uint64_t uin = 0;
  std::int64_t login_way = 0;
  TimePoint expires_at = platform::kZeroTime;
  std::optional<TimePoint> revoked_at;
  // Whose id `uin` holds: kRefreshTokenKindLogin (a user id) or kRefreshTokenKindMembership (a
  // membership id). Rows from before kinds existed are "" and name neither.
  std::string kind;
  static constexpr std::string_view table_name() { return "tovrin_auth_refresh_token"; }
  static const sql::Table<AuthRefreshToken>& table();
};

struct AuthLoginAttempt : sql::Model {
  std::string identifier;
  std::int64_t failure_count = 0;
  TimePoint window_expires_at = platform::kZeroTime;
  static constexpr std::string_view table_name() { return "tovrin_auth_login_attempt"; }
  static const sql::Table<AuthLoginAttempt>& table();
};

struct AuthPhoneVerificationCode : sql::Model {
  std::string phone;
  std::string code_hash;
  TimePoint expires_at = platform::kZeroTime;
  std::optional<TimePoint> used_at;
  static constexpr std::string_view table_name() { return "tovrin_auth_phone_verification_code"; }
  static const sql::Table<AuthPhoneVerificationCode>& table();
};

struct Resource : sql::Model {
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;  // owner; 0 when not recorded
  ResourceType type;
  std::uint64_t biz_id = 0;
  std::optional<std::uint64_t> parent_resource_id;
  ResourcePathIDs parent_resource_path_ids;
  static constexpr std::string_view table_name() { return "tovrin_resource"; }
  static const sql::Table<Resource>& table();
};

inline const platform::Error ErrBindingIdentityRequired =
    platform::Error::make("uin and assistant_id cannot both be zero or empty");

struct ResourceBinding : sql::Model {
  std::uint64_t org_id = 0;
  std::optional<std::uint64_t> uin;  // the member who holds the role
  std::uint64_t resource_id = 0;
  std::optional<std::uint64_t> assistant_id;  // the assistant who holds the role
  ResourceRole role;                          // column resource_role

  // A member binding has a uin other than 0, an assistant binding an assistant id other than 0;
  // one of them is required (ErrBindingIdentityRequired), and the role must be valid.
  Status validate() const;
  static constexpr std::string_view table_name() { return "tovrin_resource_binding"; }
  static const sql::Table<ResourceBinding>& table();
};

}  // namespace malvoss::types
