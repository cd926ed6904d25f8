// Small pieces the benches share: CPU clocks, open-descriptor counts and failing set-up loudly.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace malvoss::bench {

// CPU seconds (user and system) of the whole process so far.
inline double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the calling thread so far.
inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Entries of a directory ("/proc/self/fd", "/proc/self/task").
inline std::size_t directory_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Set-up that fails throws, so the benchmark ends with the reason.
template <class T>
T must(platform::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
inline void must(const platform::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message());
}

}  // namespace malvoss::bench
