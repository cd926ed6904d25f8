// The node router as the runner's node access.
#pragma once

#include "controlplane/automation/runner.hpp"
#include "controlplane/node/node.hpp"

namespace malvoss::controlplane::automation {

// Adapts the router to the interface the runner expects and keeps no state besides the reference,
// so one instance can serve several runners.
class RouterRequester final : public Requester {
 public:
  explicit RouterRequester(node::Router& router) : router_(router) {}
  Result<std::string> request(const Context& ctx, std::string_view node_id, std::string_view method,
                              std::string_view params) override;

 private:
  // Not owned: the router must outlive this object.
  node::Router& router_;
};

}  // namespace malvoss::controlplane::automation
