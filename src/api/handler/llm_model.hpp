// The LLM model routes on the organisation-required group. The model service admits only the
// organisation's creator and masks every key it answers; the handler binds, calls and answers.
#pragma once

#include <memory>

#include "api/response/error_map.hpp"
#include "llm/model_service.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// "permission denied" inside the text 403 / 40301, no caller 401 / 50001, the request refusals
// 400 / 40001, "llm model not found" 404 / 40401, anything else an internal failure.
const response::ErrorMap& llm_model_service_errors();

class LLMModelHandler {
 public:
  // `svc` may wait on an upstream (create, update, test): its calls run on `pool`.
  LLMModelHandler(std::shared_ptr<llm::LLMModelService> svc, platform::BlockingPool& pool);
  // POST "/CreateLLMModel", "/GetLLMModel", "/GetDefaultLLMModel", "/UpdateLLMModel",
  // "/SetDefaultLLMModel", "/SetLLMModelStatus", "/DeleteLLMModel", "/ListLLMModels",
  // "/TestLLMModel".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<llm::LLMModelService> svc_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
