// Terminal endpoints: create, close and the terminal socket.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_pty_create(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_pty_close(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_pty_web_socket(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
