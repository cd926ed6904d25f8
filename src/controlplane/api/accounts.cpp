// Account endpoints: sign-in methods, login, registration, password change, logout and the caller.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_auth_methods(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_login(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_register(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_change_password(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_logout(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_me(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
