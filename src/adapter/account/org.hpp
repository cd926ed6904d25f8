// Organisations and memberships: the views and inputs of the organisation API, the repository
// every account edition implements, and the worker provisioning it calls on creation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/account/user.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::adapter::account {

struct Org {
  std::string public_id{};
  std::string type{};
  std::string code{};
  std::string name{};
  std::string status{};
  std::string description{};
  std::string logo{};  // a URL; an upload reference shows as its public URL where resolved
  std::string address{};
  std::string website{};
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = Org;
    return json::record(
        "Org", json::field("public_id", &T::public_id), json::field("type", &T::type), json::field("code", &T::code),
        json::field("name", &T::name), json::field("status", &T::status),
        json::field("description", &T::description, json::omitempty), json::field("logo", &T::logo, json::omitempty),
        json::field("address", &T::address, json::omitempty), json::field("website", &T::website, json::omitempty),
        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
  }
};

struct OrgList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<Org> items{};

  static constexpr auto json_record() {
    using T = OrgList;
    return json::record("OrgList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

struct CreateOrgInput {
  std::string name{};
  std::string code{};
  std::string type{};    // empty: "company"
  std::string status{};  // empty: "active"
  std::string description{};
  std::string logo{};
  std::string address{};
  std::string website{};
  std::string user_display_name{};

  static constexpr auto json_record() {
    using T = CreateOrgInput;
    return json::record(
        "CreateOrgInput", json::field("name", &T::name), json::field("code", &T::code),
        json::field("type", &T::type, json::omitempty), json::field("status", &T::status, json::omitempty),
        json::field("description", &T::description, json::omitempty), json::field("logo", &T::logo, json::omitempty),
        json::field("address", &T::address, json::omitempty), json::field("website", &T::website, json::omitempty),
        json::field("user_display_name", &T::user_display_name, json::omitempty));
  }
};

// Present fields replace the stored ones (trimmed; empty clears, but never the name).
struct UpdateOrgInput {
  std::optional<std::string> name{};
  std::optional<std::string> type{};
  std::optional<std::string> status{};
  std::optional<std::string> description{};
  std::optional<std::string> logo{};
  std::optional<std::string> address{};
  std::optional<std::string> website{};

  static constexpr auto json_record() {
    using T = UpdateOrgInput;
    return json::record(
        "UpdateOrgInput", json::field("name", &T::name, json::omitempty),
        json::field("type", &T::type, json::omitempty), json::field("status", &T::status, json::omitempty),
        json::field("description", &T::description, json::omitempty), json::field("logo", &T::logo, json::omitempty),
        json::field("address", &T::address, json::omitempty), json::field("website", &T::website, json::omitempty));
  }
};

struct ListOrgsInput : types::Pagination {
  std::optional<std::string> keyword{};  // part of the name or code
  std::optional<std::string> status{};

  static constexpr auto json_record() {
    using T = ListOrgsInput;
    return json::record("ListOrgsInput", json::field("keyword", &T::keyword, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

struct OrgMember {
  std::uint64_t id = 0;   // the membership id
  std::uint64_t uin = 0;  // the same
  std::string user_id{};  // the user's public id
  std::string org_id{};   // the organisation's public id
  bool is_default = false;
  std::string user_name{};
  std::string user_login{};
  std::string user_phone{};
  std::string avatar_url{};  // as stored
  std::string org_name{};
  std::vector<OrgMemberDepartment> departments{};
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = OrgMember;
    return json::record("OrgMember", json::field("id", &T::id), json::field("uin", &T::uin),
                        json::field("user_id", &T::user_id), json::field("org_id", &T::org_id),
                        json::field("is_default", &T::is_default),
                        json::field("user_name", &T::user_name, json::omitempty),
                        json::field("user_login", &T::user_login, json::omitempty),
                        json::field("user_phone", &T::user_phone, json::omitempty),
                        json::field("avatar_url", &T::avatar_url, json::omitempty),
                        json::field("org_name", &T::org_name, json::omitempty),
                        json::field("departments", &T::departments, json::omitempty),
                        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
  }
};

struct OrgMemberList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<OrgMember> items{};

  static constexpr auto json_record() {
    using T = OrgMemberList;
    return json::record("OrgMemberList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

// An existing user (user_id, org_id: public ids), or a new member known by name and phone.
struct CreateOrgMemberInput {
  std::string user_id{};
  std::string org_id{};
  bool is_default = false;
  std::string name{};
  std::string phone{};
  std::vector<std::uint64_t> department_ids{};

  static constexpr auto json_record() {
    using T = CreateOrgMemberInput;
    return json::record(
        "CreateOrgMemberInput", json::field("user_id", &T::user_id, json::omitempty),
        json::field("org_id", &T::org_id, json::omitempty), json::field("is_default", &T::is_default, json::omitempty),
        json::field("name", &T::name, json::omitempty), json::field("phone", &T::phone, json::omitempty),
        json::field("department_ids", &T::department_ids, json::omitempty));
  }
};

// Absent fields stay as they are; department_ids present (even empty) replaces every link.
struct UpdateOrgMemberInput {
  std::optional<std::string> org_id{};  // an organisation's public id
  std::optional<bool> is_default{};
  std::optional<std::string> name{};
  std::optional<std::vector<std::uint64_t>> department_ids{};

  static constexpr auto json_record() {
    using T = UpdateOrgMemberInput;
    return json::record("UpdateOrgMemberInput", json::field("org_id", &T::org_id, json::omitempty),
                        json::field("is_default", &T::is_default, json::omitempty),
                        json::field("name", &T::name, json::omitempty),
                        json::field("department_ids", &T::department_ids, json::omitempty));
  }
};

struct ListOrgMembersInput : types::Pagination {
  std::optional<std::uint64_t> org_id{};         // must be the caller's when given and not 0
  std::optional<std::string> user_id{};          // a user's public id; unknown: no filter
  std::optional<std::uint64_t> department_id{};  // that department and everything below it

  static constexpr auto json_record() {
    using T = ListOrgMembersInput;
    return json::record("ListOrgMembersInput", json::field("org_id", &T::org_id, json::omitempty),
                        json::field("user_id", &T::user_id, json::omitempty),
                        json::field("department_id", &T::department_id, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

// An organisation by id, else public id, else code.
struct OrgRef {
  std::uint64_t id = 0;
  std::string public_id{};
  std::string code{};
};

// A membership by id, else external uin, else uin (within the organisation when it is not 0).
struct UserOrgRef {
  std::uint64_t id = 0;
  std::uint64_t uin = 0;
  std::uint64_t org_id = 0;
  std::uint64_t external_uin = 0;
};

// Makes sure the organisation has its default worker deployment (worker id 1) and gives it.
// Writes go through `db`, so a caller inside a transaction passes its transaction's handle and
// the deployment commits or rolls back with the rest.
class WorkerProvisioner {
 public:
  virtual ~WorkerProvisioner() = default;
  virtual Result<types::WorkerDeployment> ensure_default_worker_for_org(const Context& ctx, const platform::sql::Db& db,
                                                                        std::uint64_t org_id,
                                                                        std::uint64_t owner_uin) const = 0;
};

// Every operation but is_org_creator acts for the member in the request Context.
class OrgRepository {
 public:
  virtual ~OrgRepository() = default;
  virtual Result<Org> create_org(const Context& ctx, const CreateOrgInput& in) const = 0;
  virtual Result<OrgMember> create_org_member(const Context& ctx, const CreateOrgMemberInput& in) const = 0;
  virtual Status delete_org(const Context& ctx, const std::string& public_id) const = 0;
  // By public id, else by code.
  virtual Result<Org> get_org(const Context& ctx, const std::string& public_id, const std::string& code) const = 0;
  // By membership id, else by uin within the caller's organisation.
  virtual Result<OrgMember> get_org_member(const Context& ctx, std::uint64_t id, std::uint64_t uin) const = 0;
  virtual Result<bool> is_org_creator(const Context& ctx, std::uint64_t org_id, std::uint64_t uin) const = 0;
  virtual Result<OrgMemberList> list_org_members(const Context& ctx, const ListOrgMembersInput& in) const = 0;
  virtual Result<OrgList> list_orgs(const Context& ctx, const ListOrgsInput& in) const = 0;
  virtual Result<Org> update_org(const Context& ctx, const std::string& public_id, const UpdateOrgInput& in) const = 0;
  virtual Result<OrgMember> update_org_member(const Context& ctx, std::uint64_t id,
                                              const UpdateOrgMemberInput& in) const = 0;
};

}  // namespace malvoss::adapter::account
