#include "platform/base/cpus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace malvoss::platform {
namespace {

[[noreturn]] void pin_and_start(const std::vector<int>& all) {
  const std::vector<int> two{all[0], all[1]};
  if (!run_this_thread_on(two)) std::_Exit(10);
  if (this_thread_pinned()) std::_Exit(11);
  if (!pin_this_thread(two[1], two)) std::_Exit(12);
  if (!this_thread_pinned() || allowed_cpus() != std::vector<int>{two[1]}) std::_Exit(13);
  std::vector<int> seen, lifted_there;
  bool pinned_there = true;
  std::thread([&] {
    seen = allowed_cpus();
    pinned_there = this_thread_pinned();
    const PinLifted nothing_to_lift;
    lifted_there = allowed_cpus();
  }).join();
  if (seen != two || pinned_there) std::_Exit(14);
  if (lifted_there != two) std::_Exit(15);
  {
    const PinLifted lifted;
    if (allowed_cpus() != two) std::_Exit(16);
  }
  if (allowed_cpus() != std::vector<int>{two[1]}) std::_Exit(17);
  std::_Exit(0);
}

// Each case runs in a child process (a pin and the default thread attributes are for good), on
// two of the machine's CPUs; the exit code names the check that failed.
TEST(Cpus, APinnedThreadStartsThreadsOnEveryCpuAndLiftsItsPin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> all = allowed_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EXIT(pin_and_start(all), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace malvoss::platform
