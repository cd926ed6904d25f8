// Users: the views and inputs of the user API and the repository every account edition
// implements. A user is one person, global to the server; a uin is the id of one of its
// memberships (never a user id).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/account/department.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::adapter::account {

struct OrgMemberDepartment {
  std::uint64_t department_id = 0;
  std::string name{};
  bool is_primary = false;

  static constexpr auto json_record() {
    using T = OrgMemberDepartment;
    return json::record("OrgMemberDepartment", json::field("department_id", &T::department_id),
                        json::field("name", &T::name), json::field("is_primary", &T::is_primary));
  }
};

struct UserInfo {
  std::uint64_t id = 0;  // the user id
  std::string public_id{};
  std::uint64_t uin = 0;  // the membership, where the operation fills it
  std::string name{};
  std::string email{};
  std::string phone{};
  std::string avatar_url{};  // a URL; an upload reference shows as its public URL
  std::string role{};        // never filled by this edition
  std::vector<OrgMemberDepartment> departments{};
  std::optional<TimePoint> created_at{};
  std::optional<TimePoint> updated_at{};

  static constexpr auto json_record() {
    using T = UserInfo;
    return json::record(
        "UserInfo", json::field("id", &T::id), json::field("public_id", &T::public_id), json::field("uin", &T::uin),
        json::field("name", &T::name), json::field("email", &T::email, json::omitempty),
        json::field("phone", &T::phone, json::omitempty), json::field("avatar_url", &T::avatar_url, json::omitempty),
        json::field("role", &T::role, json::omitempty), json::field("departments", &T::departments, json::omitempty),
        json::field("created_at", &T::created_at, json::omitempty),
        json::field("updated_at", &T::updated_at, json::omitempty));
  }
};

struct UserList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<UserInfo> items{};

  static constexpr auto json_record() {
    using T = UserList;
    return json::record("UserList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

struct ListUserInput : types::Pagination {
  std::optional<std::string> keyword{};
  std::optional<std::uint64_t> department_id{};  // that department alone; 0 matches nobody

  static constexpr auto json_record() {
    using T = ListUserInput;
    return json::record("ListUserInput", json::field("keyword", &T::keyword, json::omitempty),
                        json::field("department_id", &T::department_id, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

struct CreateUserInput {
  std::string phone{};
  std::string email{};
  std::string name{};
  std::string role{};                           // carries nothing in this edition
  std::vector<std::uint64_t> department_ids{};  // the first becomes the primary one

  static constexpr auto json_record() {
    using T = CreateUserInput;
    return json::record("CreateUserInput", json::field("phone", &T::phone), json::field("email", &T::email),
                        json::field("name", &T::name), json::field("role", &T::role, json::omitempty),
                        json::field("department_ids", &T::department_ids));
  }
};

struct CreateUserResponse {
  std::uint64_t user_id = 0;
  std::string name{};
  std::string email{};
  std::string phone{};
  std::string role{};
  bool is_new = false;

  static constexpr auto json_record() {
    using T = CreateUserResponse;
    return json::record("CreateUserResponse", json::field("user_id", &T::user_id), json::field("name", &T::name),
                        json::field("email", &T::email), json::field("phone", &T::phone),
                        json::field("role", &T::role, json::omitempty), json::field("is_new", &T::is_new));
  }
};

struct UpdateUserInput {
  std::string name{};                  // blank: kept
  std::optional<std::string> role{};   // carries nothing in this edition
  std::optional<std::string> email{};  // present and empty: cleared

  static constexpr auto json_record() {
    using T = UpdateUserInput;
    return json::record("UpdateUserInput", json::field("name", &T::name),
                        json::field("role", &T::role, json::omitempty),
                        json::field("email", &T::email, json::omitempty));
  }
};

struct UpdateCurrentUserInput {
  std::string name{};                  // blank: kept
  std::string avatar_url{};            // blank: kept; a URL or an upload reference
  std::optional<std::string> email{};  // present and empty: cleared

  static constexpr auto json_record() {
    using T = UpdateCurrentUserInput;
    return json::record("UpdateCurrentUserInput", json::field("name", &T::name),
                        json::field("avatar_url", &T::avatar_url), json::field("email", &T::email, json::omitempty));
  }
};

struct UinInfo {
  std::uint64_t uin = 0;
  std::uint64_t user_id = 0;
  std::string subject_type{};
  std::uint64_t subject_id = 0;  // the organisation id
  std::string name{};
  std::string uin_status{};
  std::string issuer{};
  std::string company_name{};
  std::string company_logo{};
  std::string company_status{};
  std::string role{};
  std::optional<TimePoint> last_login_at{};

  static constexpr auto json_record() {
    using T = UinInfo;
    return json::record("UinInfo", json::field("uin", &T::uin), json::field("user_id", &T::user_id),
                        json::field("subject_type", &T::subject_type), json::field("subject_id", &T::subject_id),
                        json::field("name", &T::name), json::field("uin_status", &T::uin_status),
                        json::field("issuer", &T::issuer, json::omitempty),
                        json::field("company_name", &T::company_name, json::omitempty),
                        json::field("company_logo", &T::company_logo, json::omitempty),
                        json::field("company_status", &T::company_status, json::omitempty),
                        json::field("role", &T::role, json::omitempty),
                        json::field("last_login_at", &T::last_login_at, json::omitempty));
  }
};

struct ListUinOutput {
  std::vector<UinInfo> uin{};

  static constexpr auto json_record() {
    using T = ListUinOutput;
    return json::record("ListUinOutput", json::field("uin", &T::uin));
  }
};

// A user by id, else public id, else e-mail, else phone.
struct UserRef {
  std::uint64_t id = 0;
  std::string public_id{};
  std::string email{};
  std::string phone{};
};

// Operations marked "caller" act for the member in the request Context and fail with
// ErrLoginRequired without one; the bulk lookups serve other services and need none.
class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // caller
  virtual Result<CreateUserResponse> create_user(const Context& ctx, const CreateUserInput& in) const = 0;
  // caller
  virtual Status delete_user(const Context& ctx, const std::string& public_id) const = 0;
  // Public id -> uin of the organisation's live members among them.
  virtual Result<std::map<std::string, std::uint64_t>> get_uin_map_by_public_ids(
      const Context& ctx, std::uint64_t org_id, const std::vector<std::string>& public_ids) const = 0;
  // caller; by public id, else by phone
  virtual Result<UserInfo> get_user(const Context& ctx, const std::string& public_id,
                                    const std::string& phone) const = 0;
  virtual Result<UserInfo> get_user_by_github_id(const Context& ctx, std::int64_t github_id) const = 0;
  virtual Result<UserInfo> get_user_by_id(const Context& ctx, std::uint64_t id) const = 0;
  virtual Result<UserInfo> get_user_by_uin(const Context& ctx, std::uint64_t uin) const = 0;
  virtual Result<std::vector<UserInfo>> get_users_by_ids(const Context& ctx,
                                                         const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<std::vector<UserInfo>> get_users_by_public_ids(const Context& ctx,
                                                                const std::vector<std::string>& public_ids) const = 0;
  virtual Result<std::map<std::uint64_t, UserInfo>> get_users_by_uins(const Context& ctx,
                                                                      const std::vector<std::uint64_t>& uins) const = 0;
  // caller
  virtual Result<ListUinOutput> list_uin(const Context& ctx) const = 0;
  // caller
  virtual Result<UserList> list_user(const Context& ctx, const ListUserInput& in) const = 0;
  // caller
  virtual Result<UserInfo> update_current_user(const Context& ctx, const UpdateCurrentUserInput& in) const = 0;
  // caller
  virtual Result<UserInfo> update_user(const Context& ctx, const std::string& public_id,
                                       const UpdateUserInput& in) const = 0;
  // The same repository working through `db` (a transaction open on the same database), so a
  // caller's transaction also covers these reads (on SQLite a second connection would wait for
  // the transaction's write lock). Null when the edition cannot bind one.
  virtual std::shared_ptr<const UserRepository> with_db(const platform::sql::Db& db) const {
    (void)db;
    return nullptr;
  }
};

}  // namespace malvoss::adapter::account
