// The automation routes on the organisation-required group: create, read, change, delete and
// list automations, run one at once, list and read its executions. Ownership, organisation and
// link checks are the automation service's; no route has a guard of its own.
#pragma once

#include <memory>

#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/base/context.hpp"
#include "platform/httpd/router.hpp"
#include "service/automation/automation.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// The header naming the member a worker acts for.
inline constexpr std::string_view kTargetUserHeader = "X-Tovrin-Target-User-Id";
inline constexpr std::string_view kBadTargetUserMessage = "target user id must be a positive integer";

// The target-user-required error, wrapped too, 400 / 40001 with the error's text; then the
// service's texts compared whole (a wrapper's longer text does not match); anything else an
// internal failure.
const response::ErrorMap& automation_service_errors();

// `ctx` with the target user of `header` (trimmed; blank: `ctx` unchanged). Anything but a
// positive decimal number fails with kBadTargetUserMessage.
platform::Result<platform::Context> automation_request_context(const platform::Context& ctx, std::string_view header);

class AutomationHandler {
 public:
  AutomationHandler(std::shared_ptr<const service::automation::AutomationService> svc, platform::BlockingPool& pool);
  // POST "/CreateAutomation", "/GetAutomation", "/UpdateAutomation", "/DeleteAutomation",
  // "/ListAutomations", "/RunAutomationNow", "/ListAutomationExecutions",
  // "/GetAutomationExecution".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::automation::AutomationService> svc_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
