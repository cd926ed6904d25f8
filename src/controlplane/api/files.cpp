// Node file endpoints.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_file_list(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_file_content(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_file_save(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_file_recent(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_file_upload(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
