// The routes of no business family: the global configuration, the storage configuration and
// presigned storage addresses, the worker token exchange, a live worker status query and the
// batch permission check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/account/edition.hpp"
#include "adapter/account/token_parser.hpp"
#include "adapter/permission/service.hpp"
#include "config/server.hpp"
#include "platform/async/async.hpp"
#include "platform/base/context.hpp"
#include "platform/httpd/router.hpp"
#include "service/deployment/status_query.hpp"
#include "types/accounts.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// GET "/GlobalConfig" on the anonymous "/v1" group; `auth` is the configuration's section (null:
// absent, phone-code login on).
void register_global_routes(httpd::Group& v1, const adapter::account::Edition& edition, const config::IAMConfig* auth);

// GET "/storage-config" and GET "/:bucket/*key" (presigned addresses, plain text) on "/v1/static".
// A presign needs an authenticated user or worker and signs only keys of the file store's default
// bucket whose second segment is the caller's organisation id.
void register_static_routes(httpd::Group& static_group);

// POST "/workers/token": a worker's bootstrap token for a worker token.
class WorkerAuthHandler {
 public:
  WorkerAuthHandler(std::shared_ptr<const adapter::account::TokenParser> parser, platform::BlockingPool& pool);
  void register_routes(httpd::Group& v1) const;

 private:
  std::shared_ptr<const adapter::account::TokenParser> parser_;
  platform::BlockingPool* pool_;
};

// GET "/ops/workers/status" on the organisation-required group.
class WorkerOpsHandler {
 public:
  WorkerOpsHandler(std::shared_ptr<const service::deployment::WorkerOpsService> svc, platform::BlockingPool& pool);
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::deployment::WorkerOpsService> svc_;
  platform::BlockingPool* pool_;
};

struct PermissionBatchCheckItem {
  std::string action;
  std::string resource_type;
  std::string public_id;
};

struct PermissionBatchCheckResult {
  std::string action;
  std::string resource_type;
  std::string public_id;
  bool allowed = false;
  std::string reason;
  std::string role;
  bool inherited = false;
};

class PermissionBatchChecker {
 public:
  virtual ~PermissionBatchChecker() = default;
  virtual platform::Result<std::vector<PermissionBatchCheckResult>> batch_check_by_public_id(
      const platform::Context& ctx, const types::PermissionCaller& caller,
      const std::vector<PermissionBatchCheckItem>& items) const = 0;
};

// Each item through the guard with its one action: allowed ("allowed") or refused with the
// guard's text. Never fails as a whole.
std::shared_ptr<const PermissionBatchChecker> new_permission_batch_checker(
    std::shared_ptr<const adapter::permission::PermGuarder> guard);

// POST "/BatchCheckPermission" on the organisation-required group.
class PermissionHandler {
 public:
  PermissionHandler(std::shared_ptr<const PermissionBatchChecker> checker, platform::BlockingPool& pool);
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const PermissionBatchChecker> checker_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
