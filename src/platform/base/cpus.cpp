/*
 * Moves threads between CPU sets through the Linux affinity calls. The first pin also sets the
 * default attributes for new threads and records that set in `wide`, under `wide_mu`; `PinLifted`
 * reads it back to undo a pin for a while. The pinned CPU is kept per thread, so a lift does
 * nothing on an unpinned thread.
 */
#include "platform/base/cpus.hpp"

#include <pthread.h>

#include <mutex>

namespace malvoss::platform {

namespace {

std::mutex wide_mu;
std::vector<int> wide;  // the process's CPUs, once a thread was pinned

// -1 means not pinned. A thread started from a pinned one begins at -1 again.
thread_local int pinned_cpu = -1;

cpu_set_t set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

}  // namespace

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

bool run_this_thread_on(const std::vector<int>& cpus) {
  const cpu_set_t set = set_of(cpus);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

bool pin_this_thread(int cpu, const std::vector<int>& all) {
  {
    std::lock_guard lk(wide_mu);
    if (wide.empty()) {
      // Before the first pin: a thread started from a pinned one must not inherit its one CPU.
      pthread_attr_t attr;
      if (::pthread_getattr_default_np(&attr) != 0) return false;
      const cpu_set_t set = set_of(all);
      const bool ok = ::pthread_attr_setaffinity_np(&attr, sizeof set, &set) == 0 &&
                      ::pthread_setattr_default_np(&attr) == 0;
      ::pthread_attr_destroy(&attr);
      if (!ok) return false;
      // Recorded only once the default is in place, so after a failure the next pin tries again.
      wide = all;
    }
  }
  if (!run_this_thread_on({cpu})) return false;
  pinned_cpu = cpu;
  return true;
}

bool this_thread_pinned() noexcept { return pinned_cpu >= 0; }

PinLifted::PinLifted() {
  if (pinned_cpu < 0) return;
  std::vector<int> all;
  {
    std::lock_guard lk(wide_mu);
    all = wide;
  }
  // If widening fails, `cpu_` stays -1 and the destructor leaves the affinity alone.
  if (run_this_thread_on(all)) cpu_ = pinned_cpu;
}

PinLifted::~PinLifted() {
  if (cpu_ >= 0) (void)run_this_thread_on({cpu_});
}

}  // namespace malvoss::platform
