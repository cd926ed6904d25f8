#include "utils/trailing_debounce.hpp"

#include <algorithm>
#include <thread>

#include "platform/async/async.hpp"

namespace malvoss::utils {

Executor pool_executor() {
  // Never destroyed: a handler still running at exit must not make the process wait for it.
  static platform::BlockingPool* const pool =
      new platform::BlockingPool(std::max(4u, std::thread::hardware_concurrency()));
  return [](std::move_only_function<void()> fn) { pool->submit(std::move(fn)); };
}

}  // namespace malvoss::utils
