#include "cmd/malvoss/modes.hpp"

namespace malvoss::cmd {

platform::Result<std::unique_ptr<ServiceMember>> open_control_plane(const controlplane::config::Config&,
                                                                    const Environment&) {
  return platform::fail("control plane server is not available in this build");
}

}  // namespace malvoss::cmd
