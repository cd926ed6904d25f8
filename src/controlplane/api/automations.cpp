// Automation endpoints.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_list_automations(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_create_automation(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_update_automation(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_delete_automation(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_run_automation(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
