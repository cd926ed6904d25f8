// Model-provider endpoints.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_list_model_presets(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_get_model_provider(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_put_model_provider(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_test_model_provider(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
