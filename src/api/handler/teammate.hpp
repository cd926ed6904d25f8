// The AI teammate and teammate template routes on the organisation-required group. The teammate
// service decides access from the caller in the request Context; the handlers bind, call and
// answer.
#pragma once

#include <memory>

#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/teammate/assistant.hpp"
#include "service/teammate/template.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// The teammate routes' table: no caller 401, "permission denied" inside the text 403 (both
// 50001), the not-found texts 404 / 40401, the request refusals (exact texts and the member
// settings' prefixes) 400 / 40001, anything else an internal failure.
const response::ErrorMap& teammate_service_errors();
// "/GetDigitalAssistant": no caller 401, permission 403 (both 50001), not found 404 / 40401.
const response::ErrorMap& teammate_get_errors();
// "/ListDigitalAssistant": no caller 401 / 50001, else an internal failure.
const response::ErrorMap& teammate_list_errors();
// The template routes: "id or code is required" 400 / 40001, not found 404 / 40401.
const response::ErrorMap& teammate_template_errors();

// The create routes' answer, in place of the common envelope: `data` is always present.
struct CreateDigitalAssistantResponse {
  std::int64_t code = 0;
  std::string message;
  service::teammate::DigitalAssistant data;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = CreateDigitalAssistantResponse;
    return json::record("CreateDigitalAssistantResponse", json::field("code", &T::code),
                        json::field("message", &T::message), json::field("data", &T::data));
  }
};

class DigitalAssistantHandler {
 public:
  DigitalAssistantHandler(std::shared_ptr<const service::teammate::DigitalAssistantService> svc,
                          platform::BlockingPool& pool);
  // POST "/CreateDigitalAssistant", "/GetDigitalAssistant", "/UpdateDigitalAssistant",
  // "/DeleteDigitalAssistant", "/ListDigitalAssistant", "/CheckDigitalAssistantName",
  // "/UpdateDigitalAssistantStatus", "/CreateDigitalAssistantFromTemplate",
  // "/GetDigitalAssistantPermissions", "/UpdateDigitalAssistantPermissions".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::teammate::DigitalAssistantService> svc_;
  platform::BlockingPool* pool_;
};

class AITeammateTemplateHandler {
 public:
  AITeammateTemplateHandler(std::shared_ptr<const service::teammate::AITeammateTemplateService> svc,
                            platform::BlockingPool& pool);
  // POST "/ListAITeammateTemplates", "/GetAITeammateTemplate",
  // "/IncrementAITeammateTemplateUseCount", "/IncrementAITeammateTemplateRecommendCount".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::teammate::AITeammateTemplateService> svc_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
