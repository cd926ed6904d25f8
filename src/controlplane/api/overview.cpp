// Overview, node capabilities and push devices.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_node_capabilities(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_overview(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_list_devices(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_register_device(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_delete_device(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
