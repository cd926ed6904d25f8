// The user, organisation and department routes on the organisation-required group. Each
// handler holds one repository of the account edition and passes the bound request straight to
// it; the repositories check the caller themselves.
#pragma once

#include <memory>

#include "adapter/account/department.hpp"
#include "adapter/account/org.hpp"
#include "adapter/account/user.hpp"
#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// A user failure by identity (wrapped ones too): invalid argument and the two "already
// registered" errors 400 / 40001, no caller membership 401 / 50001, no such user 404 / 40401,
// anything else an internal failure.
const response::ErrorMap& user_service_errors();
// Organisation and department failures: always an internal failure (the text is logged).
const response::ErrorMap& org_service_errors();

class UserHandler {
 public:
  UserHandler(std::shared_ptr<const adapter::account::UserRepository> repo, platform::BlockingPool& pool);
  // POST "/CreateUser", "/GetUser", "/UpdateUser", "/UpdateCurrentUser", "/ListUser", "/ListUin".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const adapter::account::UserRepository> repo_;
  platform::BlockingPool* pool_;
};

class OrgHandler {
 public:
  OrgHandler(std::shared_ptr<const adapter::account::OrgRepository> repo, platform::BlockingPool& pool);
  // POST "/CreateOrg", "/GetOrg", "/UpdateOrg", "/DeleteOrg", "/ListOrgs", "/CreateOrgMember",
  // "/GetOrgMember", "/UpdateOrgMember", "/ListOrgMembers".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const adapter::account::OrgRepository> repo_;
  platform::BlockingPool* pool_;
};

class DepartmentHandler {
 public:
  DepartmentHandler(std::shared_ptr<const adapter::account::DepartmentRepository> repo, platform::BlockingPool& pool);
  // POST "/CreateDepartment", "/GetDepartment", "/UpdateDepartment", "/DeleteDepartment",
  // "/ListDepartment".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const adapter::account::DepartmentRepository> repo_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
