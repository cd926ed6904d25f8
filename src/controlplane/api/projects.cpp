// Project and preference endpoints.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_list_projects(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_node_projects(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_create_project(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_set_project_primary_node(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_list_preferences(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_set_preference(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
