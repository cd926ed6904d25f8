// Node endpoints: list, claim, show, rename, delete, health and the OpenCode lifecycle.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_list_nodes(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_claim_node(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_get_node(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_rename_node(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_delete_node(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_node_health(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_open_code_lifecycle(Request&, Response& res, std::string) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
