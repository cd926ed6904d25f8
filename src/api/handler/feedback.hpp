// The feedback route, POST "/SubmitFeedback" on the "/v1" group itself (it checks the caller on
// its own). It exists only when the feedback service is built; the service answers at once and
// forwards in the background.
#pragma once

#include <memory>

#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/feedback/feedback.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// Identity through wrapping: not configured 503 / 50001, not authenticated 401 / 40001, the
// refusals 400 / 40001, content too long 400 "feedback content exceeds 300 characters", the
// Feishu permission text 502 / 50001, anything else 502 "submit feedback failed".
const response::ErrorMap& feedback_service_errors();

class FeedbackHandler {
 public:
  FeedbackHandler(std::shared_ptr<service::feedback::FeedbackService> service, platform::BlockingPool& pool);
  void register_routes(httpd::Group& v1) const;

 private:
  std::shared_ptr<service::feedback::FeedbackService> service_;
  platform::BlockingPool* pool_;
};

// Registers the route when `service` is not null.
void register_feedback_routes(httpd::Group& v1, std::shared_ptr<service::feedback::FeedbackService> service,
                              platform::BlockingPool& pool);

}  // namespace malvoss::api::handler
