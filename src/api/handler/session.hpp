// The session routes on the organisation-required group: create, read, change, list and delete
// sessions; add, page, delete and clear their messages; the first message of a new piece of
// work; a user's answer to a run's approval request or question; cancelling a running reply.
// Every route but create and list is behind a session guard.
#pragma once

#include <memory>

#include "api/handler/guard.hpp"
#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/conversation/session_service.hpp"

namespace malvoss::api::handler {

// First match wins: run dispatch unavailable (through wrapping) 503 / 50001 with its own text
// (never a wrapper's detail); an invalid new
// message (through wrapping) 400 / 40001; "user not authenticated or org not set" 401 / 40101;
// "permission denied" inside the text 403 / 40301; the exact not-found texts of session,
// message, project and task 404 / 40401; anything else an internal failure.
const response::ErrorMap& session_service_errors();

class SessionHandler {
 public:
  // The service's calls run on `pool`, which must outlive the routes.
  SessionHandler(std::shared_ptr<const service::conversation::SessionService> svc, PermGuards guards,
                 platform::BlockingPool& pool);
  // POST "/CreateSession", "/sessions/:session_id/approvals", "/GetSession", "/UpdateSession",
  // "/DeleteSession", "/ListSessions", "/AddMessage", "/GetSessionMessages", "/DeleteMessage",
  // "/ClearSessionMessages", "/CancelSessionRun", "/CreateInitialMessage".
  void register_routes(httpd::Group& org) const;

 private:
  std::shared_ptr<const service::conversation::SessionService> svc_;
  PermGuards guards_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
