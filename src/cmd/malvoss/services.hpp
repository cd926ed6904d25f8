// The service group of a process mode: members run side by side on one group context; a member
// that stops while the group lives is a failure, and every member is closed once, last first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

// A running member of a service group: run blocks until the context ends; close after run.
class ServiceMember {
 public:
  virtual ~ServiceMember() = default;
  virtual platform::Status run(const platform::Context& ctx) = 0;
  virtual platform::Status close() = 0;
};

struct BackendService {
  std::string name;
  std::function<platform::Status(const platform::Context&)> run;  // required; blocks until it ends
  std::function<platform::Status()> close;                        // optional
};

// Runs every member on its own thread until the context ends or a member stops; then closes
// them in reverse order. The first run failure comes first in the joined error, then the close
// errors ("close <name>: …") in closing order.
platform::Status run_services(const platform::Context& ctx, const std::vector<BackendService>& services);

}  // namespace malvoss::cmd
