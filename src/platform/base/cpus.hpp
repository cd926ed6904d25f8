#pragma once

// Thread placement for a one-thread-per-CPU layout (IoShards). A thread pinned to one CPU would
// hand that CPU to everything it starts: threads and child processes inherit the starting
// thread's affinity. So the first pin makes the process's CPUs the default of every thread made
// without its own attributes (std::thread included), and a child process started from a pinned
// thread gets them back through `PinLifted`.

#include <sched.h>

#include <vector>

namespace malvoss::platform {

// The CPUs the calling thread may run on, in order; empty when they cannot be read.
std::vector<int> allowed_cpus();

// Lets the calling thread run on `cpus` only (threads it starts inherit them). False when refused.
bool run_this_thread_on(const std::vector<int>& cpus);

// Pins the calling thread to `cpu` for good. `all` is the process's CPUs: the first successful
// call makes them the default affinity of threads created afterwards. False when refused.
bool pin_this_thread(int cpu, const std::vector<int>& all);

// True on a thread that pin_this_thread() pinned.
bool this_thread_pinned() noexcept;

// For its lifetime, a pinned calling thread runs on the recorded CPUs again (the child process
// it starts meanwhile inherits them); then it goes back to its own CPU. Nothing on other threads.
class PinLifted {
 public:
  PinLifted();
  ~PinLifted();
  PinLifted(const PinLifted&) = delete;
  PinLifted& operator=(const PinLifted&) = delete;

 private:
  int cpu_ = -1;
};

}  // namespace malvoss::platform
