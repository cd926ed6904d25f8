/*
 * Turns the user, organisation and department routes into repository calls: a JSON body is bound
 * to a typed request, a small lambda picks the arguments, and one const repository method does the
 * work. Where an update needs an id beside its changes, a local record derives from the adapter's
 * input type and adds the id, so the body stays one flat object. Each register_routes hands
 * post_bound the repository, the pool and an error map that turns failures into HTTP answers. User
 * routes have their own map, while organisation and department routes share an empty one.
 */
#include "api/handler/account.hpp"

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "adapter/account/errors.hpp"
#include "api/handler/bound.hpp"

namespace malvoss::api::handler {

namespace account = adapter::account;
namespace ae = adapter::account::accounterror;
namespace json = platform::json;
using response::ErrorMatch;
using C = const platform::Context&;

namespace {

// ---- Handler-local records: the object's id beside the update's own fields ----

struct GetUserRequest {
  // Neither key is marked required, so a body with both missing still binds. Which key wins, and
  // what two empty strings mean, is for get_user to decide.
  std::string public_id;
  std::string phone;
  static constexpr auto json_record() {
    using T = GetUserRequest;
    return json::record("GetUserRequest", json::field("public_id", &T::public_id), json::field("phone", &T::phone));
  }
};

// Deriving from the update input lets one object serve twice: in.public_id names the user, and the
// same object, seen as its base, carries the changes.
struct UpdateUserRequest : account::UpdateUserInput {
  std::string public_id;
  static constexpr auto json_record() {
    using T = UpdateUserRequest;
    // A pointer to an inherited member has the base's type, so each is cast to a pointer into T to
    // match public_id. The cast also spells out the exact field type: changing a member of
    // UpdateUserInput, say from string to optional, stops the build here. name is a plain string
    // with no separate state for an absent key, while role and email can be unset.
    return json::record("UpdateUserRequest", json::field("public_id", &T::public_id, json::required, "PublicID"),
                        json::field("name", static_cast<std::string T::*>(&T::name)),
                        json::field("role", static_cast<std::optional<std::string> T::*>(&T::role)),
                        json::field("email", static_cast<std::optional<std::string> T::*>(&T::email)));
  }
};

// No fields, but the body must still be one JSON object.
using ListUinRequest = boost::json::object;

struct GetOrgRequest {
  std::string public_id;
  std::string code;
  static constexpr auto json_record() {
    using T = GetOrgRequest;
    return json::record("GetOrgRequest", json::field("public_id", &T::public_id), json::field("code", &T::code));
  }
};

// Same layout as UpdateUserRequest, but here each inherited field is an optional string, name
// included, so an unset field can be told from one set to an empty string.
struct UpdateOrgRequest : account::UpdateOrgInput {
  std::string public_id;
  static constexpr auto json_record() {
    using T = UpdateOrgRequest;
    using S = std::optional<std::string> T::*;
    return json::record("UpdateOrgRequest", json::field("public_id", &T::public_id, json::required, "PublicID"),
                        json::field("name", static_cast<S>(&T::name)), json::field("type", static_cast<S>(&T::type)),
                        json::field("status", static_cast<S>(&T::status)),
                        json::field("description", static_cast<S>(&T::description)),
                        json::field("logo", static_cast<S>(&T::logo)),
                        json::field("address", static_cast<S>(&T::address)),
                        json::field("website", static_cast<S>(&T::website)));
  }
};

// Takes no code as an alternative key, unlike GetOrgRequest, which is why public_id is required
// here and not there.
struct DeleteOrgRequest {
  std::string public_id;
  static constexpr auto json_record() {
    return json::record("DeleteOrgRequest",
                        json::field("public_id", &DeleteOrgRequest::public_id, json::required, "PublicID"));
  }
};

// Both numbers start at 0 and neither is marked required, so a body of {"uin": 7} reaches the
// repository as id 0 and uin 7. An explicit 0 looks the same as a missing key.
struct GetOrgMemberRequest {
  std::uint64_t id = 0;
  std::uint64_t uin = 0;
  static constexpr auto json_record() {
    using T = GetOrgMemberRequest;
    return json::record("GetOrgMemberRequest", json::field("id", &T::id), json::field("uin", &T::uin));
  }
};

struct UpdateOrgMemberRequest : account::UpdateOrgMemberInput {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    using T = UpdateOrgMemberRequest;
    // Only id says which membership to update; org_id is one of the values carried in the update.
    // department_ids is an optional list, so no list at all and an empty list remain two different
    // requests.
    return json::record(
        "UpdateOrgMemberRequest", json::field("id", &T::id, json::required, "ID"),
        json::field("org_id", static_cast<std::optional<std::string> T::*>(&T::org_id)),
        json::field("is_default", static_cast<std::optional<bool> T::*>(&T::is_default)),
        json::field("name", static_cast<std::optional<std::string> T::*>(&T::name)),
        json::field("department_ids", static_cast<std::optional<std::vector<std::uint64_t>> T::*>(&T::department_ids)));
  }
};

struct GetDepartmentRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    // The record name starts in lower case, unlike the struct. Binding texts name the record, so
    // changing its spelling changes what a client can read.
    return json::record("getDepartmentRequest", json::field("id", &GetDepartmentRequest::id, json::required, "ID"));
  }
};

struct DeleteDepartmentRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    return json::record("deleteDepartmentRequest",
                        json::field("id", &DeleteDepartmentRequest::id, json::required, "ID"));
  }
};

struct UpdateDepartmentRequest : account::UpdateDepartmentInput {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    using T = UpdateDepartmentRequest;
    using U = std::optional<std::uint64_t> T::*;
    // org_id is an optional number here but an optional string in UpdateOrgMemberRequest, so the
    // casts of the two records can't be swapped.
    return json::record("updateDepartmentRequest", json::field("id", &T::id, json::required, "ID"),
                        json::field("name", static_cast<std::optional<std::string> T::*>(&T::name)),
                        json::field("parent_id", static_cast<U>(&T::parent_id)),
                        json::field("sort", static_cast<U>(&T::sort)), json::field("org_id", static_cast<U>(&T::org_id)));
  }
};

}  // namespace

// The map is a local static, built on the first call and kept until the program ends, so routes
// may hold the reference. HTTP status and body code are set separately: a missing login answers
// 401 but carries kCodeInternal.
const response::ErrorMap& user_service_errors() {
  static const response::ErrorMap map({
      {ErrorMatch::is(ae::ErrInvalidArg), 400, response::kCodeBadRequest, {}},
      {ErrorMatch::is(ae::ErrEmailAlreadyExists), 400, response::kCodeBadRequest, {}},
      {ErrorMatch::is(ae::ErrPhoneAlreadyExists), 400, response::kCodeBadRequest, {}},
      {ErrorMatch::is(ae::ErrLoginRequired), 401, response::kCodeInternal, {}},
      {ErrorMatch::is(ae::ErrUserNotFound), 404, response::kCodeNotFound, {}},
  });
  return map;
}

// Holds no rules, so no failure gets an answer of its own. OrgHandler and DepartmentHandler both
// use this map, so a rule added here changes both sets of routes.
const response::ErrorMap& org_service_errors() {
  static const response::ErrorMap map;
  return map;
}

// ---- users ----

UserHandler::UserHandler(std::shared_ptr<const account::UserRepository> repo, platform::BlockingPool& pool)
    : repo_(std::move(repo)), pool_(&pool) {}

// The lambdas capture nothing; the repository and the context arrive as arguments on each call.
// What a route needs beyond the request has to go through repo_, pool_ or errs.
void UserHandler::register_routes(httpd::Group& g) const {
  using R = const account::UserRepository&;
  const auto& errs = user_service_errors();
  post_bound<account::CreateUserInput>(g, "/CreateUser", repo_, pool_, errs,
                                       [](R r, C ctx, const account::CreateUserInput& in) { return r.create_user(ctx, in); });
  post_bound<GetUserRequest>(g, "/GetUser", repo_, pool_, errs, [](R r, C ctx, const GetUserRequest& in) {
    // Both arguments are strings, so swapping them would still compile and look up a phone number
    // as a public id.
    return r.get_user(ctx, in.public_id, in.phone);
  });
  post_bound<UpdateUserRequest>(g, "/UpdateUser", repo_, pool_, errs, [](R r, C ctx, const UpdateUserRequest& in) {
    return r.update_user(ctx, in.public_id, in);
  });
  // No id is picked out of the body, unlike UpdateUser: the repository gets just the context and
  // the changes.
  post_bound<account::UpdateCurrentUserInput>(
      g, "/UpdateCurrentUser", repo_, pool_, errs,
      [](R r, C ctx, const account::UpdateCurrentUserInput& in) { return r.update_current_user(ctx, in); });
  // fill_paging is passed as an extra last argument on the routes that list by a typed input.
  // ListUin goes without it, as its body has no fields to page by.
  post_bound<account::ListUserInput>(
      g, "/ListUser", repo_, pool_, errs, [](R r, C ctx, const account::ListUserInput& in) { return r.list_user(ctx, in); },
      fill_paging);
  // The bound object is dropped, so keys sent by the client have no effect and the result depends
  // on the context alone.
  post_bound<ListUinRequest>(g, "/ListUin", repo_, pool_, errs,
                             [](R r, C ctx, const ListUinRequest&) { return r.list_uin(ctx); });
}

// ---- organisations and members ----

OrgHandler::OrgHandler(std::shared_ptr<const account::OrgRepository> repo, platform::BlockingPool& pool)
    : repo_(std::move(repo)), pool_(&pool) {}

// Organisations are addressed by a string public_id and members by a numeric id, so the two
// families of lambdas differ in what they unpack.
void OrgHandler::register_routes(httpd::Group& g) const {
  using R = const account::OrgRepository&;
  const auto& errs = org_service_errors();
  post_bound<account::CreateOrgInput>(g, "/CreateOrg", repo_, pool_, errs,
                                      [](R r, C ctx, const account::CreateOrgInput& in) { return r.create_org(ctx, in); });
  // public_id comes before code; both are strings, so the compiler won't notice a swap.
  post_bound<GetOrgRequest>(g, "/GetOrg", repo_, pool_, errs,
                            [](R r, C ctx, const GetOrgRequest& in) { return r.get_org(ctx, in.public_id, in.code); });
  post_bound<UpdateOrgRequest>(g, "/UpdateOrg", repo_, pool_, errs, [](R r, C ctx, const UpdateOrgRequest& in) {
    return r.update_org(ctx, in.public_id, in);
  });
  post_bound<DeleteOrgRequest>(g, "/DeleteOrg", repo_, pool_, errs,
                               [](R r, C ctx, const DeleteOrgRequest& in) { return r.delete_org(ctx, in.public_id); });
  post_bound<account::ListOrgsInput>(
      g, "/ListOrgs", repo_, pool_, errs, [](R r, C ctx, const account::ListOrgsInput& in) { return r.list_orgs(ctx, in); },
      fill_paging);
  post_bound<account::CreateOrgMemberInput>(
      g, "/CreateOrgMember", repo_, pool_, errs,
      [](R r, C ctx, const account::CreateOrgMemberInput& in) { return r.create_org_member(ctx, in); });
  post_bound<GetOrgMemberRequest>(g, "/GetOrgMember", repo_, pool_, errs, [](R r, C ctx, const GetOrgMemberRequest& in) {
    // id and uin are both 64-bit numbers, so their order here must follow get_org_member's
    // parameters; a swap would compile.
    return r.get_org_member(ctx, in.id, in.uin);
  });
  // in is passed twice on purpose: its id selects the member, then the object itself supplies the
  // changes through its UpdateOrgMemberInput base.
  post_bound<UpdateOrgMemberRequest>(g, "/UpdateOrgMember", repo_, pool_, errs,
                                     [](R r, C ctx, const UpdateOrgMemberRequest& in) {
                                       return r.update_org_member(ctx, in.id, in);
                                     });
  post_bound<account::ListOrgMembersInput>(
      g, "/ListOrgMembers", repo_, pool_, errs,
      [](R r, C ctx, const account::ListOrgMembersInput& in) { return r.list_org_members(ctx, in); }, fill_paging);
}

// ---- departments ----

DepartmentHandler::DepartmentHandler(std::shared_ptr<const account::DepartmentRepository> repo,
                                     platform::BlockingPool& pool)
    : repo_(std::move(repo)), pool_(&pool) {}

// Departments use org_service_errors, so their failures are answered just like those of
// organisations. Get, update and delete address a department by a required numeric id.
void DepartmentHandler::register_routes(httpd::Group& g) const {
  using R = const account::DepartmentRepository&;
  const auto& errs = org_service_errors();
  post_bound<account::CreateDepartmentInput>(
      g, "/CreateDepartment", repo_, pool_, errs,
      [](R r, C ctx, const account::CreateDepartmentInput& in) { return r.create_department(ctx, in); });
  post_bound<GetDepartmentRequest>(g, "/GetDepartment", repo_, pool_, errs,
                                  [](R r, C ctx, const GetDepartmentRequest& in) { return r.get_department(ctx, in.id); });
  post_bound<UpdateDepartmentRequest>(g, "/UpdateDepartment", repo_, pool_, errs,
                                      [](R r, C ctx, const UpdateDepartmentRequest& in) {
                                        return r.update_department(ctx, in.id, in);
                                      });
  post_bound<DeleteDepartmentRequest>(g, "/DeleteDepartment", repo_, pool_, errs, [](R r, C ctx, const DeleteDepartmentRequest& in) {
    return r.delete_department(ctx, in.id);
  });
  post_bound<account::ListDepartmentInput>(
      g, "/ListDepartment", repo_, pool_, errs,
      [](R r, C ctx, const account::ListDepartmentInput& in) { return r.list_department(ctx, in); }, fill_paging);
}

}  // namespace malvoss::api::handler
