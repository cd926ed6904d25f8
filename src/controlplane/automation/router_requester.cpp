/*
 * Passes a runner's raw JSON request to the node router and hands back the raw JSON text of the
 * answer.
 */
#include "controlplane/automation/router_requester.hpp"

namespace malvoss::controlplane::automation {

Result<std::string> RouterRequester::request(const Context& ctx, std::string_view node_id, std::string_view method,
                                             std::string_view params) {
  auto r = router_.request(ctx, node_id, method, platform::json::RawJson{std::string(params)});
  // The error goes on without a prefix, so the router's own wording reaches the automation's
  // recorded error.
  if (!r) return platform::fail(r.error());
  return std::move(r->text);
}

}  // namespace malvoss::controlplane::automation
