// The route table of the browser API, in its documented order. Node routes go through the node
// guard before their handler runs.
#include <string>
#include <string_view>

#include "agentd/protocol/methods.hpp"
#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

using Method = Awaitable<void> (API::*)(Request&, Response&);

// Turns the API's member functions into router handlers through a few local lambdas, then lists
// the routes. The stored handlers keep a bare `this`, so the API object must stay at its address
// for as long as the router can still call them.
void API::register_routes(platform::httpd::Router& r) {
  // The returned handler copies both `this` and `m`, since `bind` and its argument are gone once
  // registration returns.
  auto bind = [this](Method m) -> platform::httpd::Handler {
    return [this, m](Request& req, Response& res) { return (this->*m)(req, res); };
  };
  // For routes without the node guard. Capturing by reference is fine because `plain` runs only
  // inside this function; what the router keeps is the result of `bind(m)`. A handler that learns
  // its node from the query or the body, such as handle_create_session, has to call allow_node
  // itself.
  auto plain = [&](std::string_view pattern, Method m) { r.handle(pattern, bind(m)); };
  // Same as `plain`, but node_route wraps the handler. Used where the path itself names the node,
  // as `{id}` or `{nodeID}`.
  auto guarded = [&](std::string_view pattern, Method m) { r.handle(pattern, node_route(bind(m))); };
  // Builds a handler around one node method name. handle_open_code_lifecycle takes that name as a
  // third argument, so it does not fit `Method` and cannot go through `bind`.
  auto lifecycle = [this](std::string_view name) -> platform::httpd::Handler {
    // The name is copied into a string owned by the handler, which outlives the view passed in.
    return [this, method = std::string(name)](Request& req, Response& res) {
      return handle_open_code_lifecycle(req, res, method);
    };
  };

  plain("GET /api/auth/methods", &API::handle_auth_methods);
  plain("POST /api/auth/login", &API::handle_login);
  plain("POST /api/auth/register", &API::handle_register);
  plain("POST /api/auth/password", &API::handle_change_password);
  plain("POST /api/auth/logout", &API::handle_logout);
  // Shares its handler with POST /api/auth/logout, so a change to handle_logout affects both
  // routes.
  plain("DELETE /api/auth/session", &API::handle_logout);
  plain("GET /api/me", &API::handle_me);
  plain("GET /api/nodes", &API::handle_list_nodes);
  // Unlike the other /api/nodes/{id} routes this one skips the guard, so access is left to
  // handle_claim_node.
  plain("POST /api/nodes/{id}/claim", &API::handle_claim_node);
  plain("POST /api/node-claims", &API::handle_create_claim);
  plain("GET /api/claim/{code}", &API::handle_preview_claim);
  plain("POST /api/claim/{code}", &API::handle_claim_code);
  guarded("GET /api/nodes/{id}", &API::handle_get_node);
  guarded("PATCH /api/nodes/{id}", &API::handle_rename_node);
  guarded("DELETE /api/nodes/{id}", &API::handle_delete_node);
  guarded("GET /api/nodes/{id}/health", &API::handle_node_health);
  r.handle("POST /api/nodes/{id}/opencode/start", node_route(lifecycle(agentd::protocol::kOpenCodeStart.name)));
  r.handle("POST /api/nodes/{id}/opencode/restart", node_route(lifecycle(agentd::protocol::kOpenCodeRestart.name)));
  r.handle("POST /api/nodes/{id}/opencode/stop", node_route(lifecycle(agentd::protocol::kOpenCodeStop.name)));
  guarded("GET /api/nodes/{id}/files", &API::handle_file_list);
  guarded("GET /api/nodes/{id}/files/content", &API::handle_file_content);
  guarded("POST /api/nodes/{id}/files/save", &API::handle_file_save);
  guarded("GET /api/nodes/{id}/files/recent", &API::handle_file_recent);
  guarded("POST /api/nodes/{id}/files", &API::handle_file_upload);
  guarded("GET /api/nodes/{id}/capabilities", &API::handle_node_capabilities);
  // This route and the POST below have no node in their path: it comes from the `node` query value
  // here and from `node_id` in the body there.
  plain("GET /api/sessions", &API::handle_list_sessions);
  plain("POST /api/sessions", &API::handle_create_session);
  // The placeholder names are a contract with the handlers: path_node reads "nodeID" and
  // path_session reads "sessionID", so a rename here must be made there too.
  guarded("PATCH /api/sessions/{nodeID}/{sessionID}", &API::handle_rename_session);
  guarded("DELETE /api/sessions/{nodeID}/{sessionID}", &API::handle_delete_session);
  guarded("GET /api/sessions/{nodeID}/{sessionID}/messages", &API::handle_session_messages);
  guarded("GET /api/sessions/{nodeID}/{sessionID}/children", &API::handle_list_session_children);
  guarded("POST /api/sessions/{nodeID}/{sessionID}/prompt", &API::handle_session_prompt);
  guarded("GET /api/sessions/{nodeID}/{sessionID}/diff", &API::handle_session_diff);
  guarded("POST /api/sessions/{nodeID}/{sessionID}/interrupt", &API::handle_session_interrupt);
  guarded("POST /api/sessions/{nodeID}/{sessionID}/pty", &API::handle_pty_create);
  guarded("DELETE /api/sessions/{nodeID}/{sessionID}/pty/{ptyID}", &API::handle_pty_close);
  // The guard and the handler's own checks run before the connection is hijacked, so a refusal is
  // still an ordinary HTTP response.
  guarded("GET /api/pty/{nodeID}/{sessionID}/{ptyID}/ws", &API::handle_pty_web_socket);
  guarded("POST /api/sessions/{nodeID}/{sessionID}/permissions/{permissionID}/reply", &API::handle_permission_reply);
  guarded("GET /api/sessions/{nodeID}/{sessionID}/permissions", &API::handle_list_permissions);
  plain("GET /api/events", &API::handle_events);
  plain("GET /api/overview", &API::handle_overview);
  plain("GET /api/projects", &API::handle_list_projects);
  guarded("GET /api/nodes/{id}/projects", &API::handle_node_projects);
  guarded("POST /api/nodes/{id}/projects", &API::handle_create_project);
  plain("PUT /api/projects/{key}/primary-node", &API::handle_set_project_primary_node);
  plain("GET /api/model-provider/presets", &API::handle_list_model_presets);
  plain("GET /api/model-provider", &API::handle_get_model_provider);
  plain("PUT /api/model-provider", &API::handle_put_model_provider);
  plain("POST /api/model-provider/test", &API::handle_test_model_provider);
  plain("GET /api/preferences", &API::handle_list_preferences);
  plain("PUT /api/preferences/{key}", &API::handle_set_preference);
  plain("GET /api/automations", &API::handle_list_automations);
  plain("POST /api/automations", &API::handle_create_automation);
  plain("PATCH /api/automations/{id}", &API::handle_update_automation);
  plain("DELETE /api/automations/{id}", &API::handle_delete_automation);
  plain("POST /api/automations/{id}/run", &API::handle_run_automation);
  plain("GET /api/devices", &API::handle_list_devices);
  plain("POST /api/devices", &API::handle_register_device);
  plain("DELETE /api/devices/{id}", &API::handle_delete_device);
}

}  // namespace malvoss::controlplane::api
