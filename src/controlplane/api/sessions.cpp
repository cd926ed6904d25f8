// Session and permission endpoints: OpenCode sessions of one node, relayed through the node.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_list_sessions(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_create_session(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_rename_session(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_delete_session(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_session_messages(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_list_session_children(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_session_prompt(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_session_diff(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_session_interrupt(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_permission_reply(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_list_permissions(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
