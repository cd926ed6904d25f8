// Node claim endpoints: pairing claims by short code.
#include <string>

#include "controlplane/api/api.hpp"

namespace malvoss::controlplane::api {

Awaitable<void> API::handle_create_claim(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_preview_claim(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

Awaitable<void> API::handle_claim_code(Request&, Response& res) {
  not_implemented(res);
  co_return;
}

}  // namespace malvoss::controlplane::api
