#include "platform/base/cpus.hpp"

#include <pthread.h>

#include <mutex>

namespace malvoss::platform {

namespace {

cpu_set_t set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

std::mutex wide_mu;
bool wide_known = false;
cpu_set_t wide;  // the process's CPUs, once a thread was pinned

thread_local int pinned_cpu = -1;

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

bool pin_this_thread(int cpu, const std::vector<int>& all) {
  {
    std::lock_guard lk(wide_mu);
    if (!wide_known) {
      // Before the first pin: a thread started from a pinned one must not inherit its one CPU.
      pthread_attr_t attr;
      if (::pthread_getattr_default_np(&attr) != 0) return false;
      const cpu_set_t set = set_of(all);
      const bool ok = ::pthread_attr_setaffinity_np(&attr, sizeof set, &set) == 0 &&
                      ::pthread_setattr_default_np(&attr) == 0;
      ::pthread_attr_destroy(&attr);
      if (!ok) return false;
      wide = set;
      wide_known = true;
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) return false;
  pinned_cpu = cpu;
  return true;
}

bool this_thread_pinned() noexcept { return pinned_cpu >= 0; }

PinLifted::PinLifted() {
  if (pinned_cpu < 0) return;
  cpu_set_t set;
  {
    std::lock_guard lk(wide_mu);
    set = wide;
  }
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0) cpu_ = pinned_cpu;
}

PinLifted::~PinLifted() {
  if (cpu_ < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu_, &one);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

}  // namespace malvoss::platform
