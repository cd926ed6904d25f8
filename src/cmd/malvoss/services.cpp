/*
 * Runs services on one thread each under a shared context, where the first to fail or stop early
 * cancels the rest. Closing begins only after all threads have been joined, so close never
 * overlaps run.
 */
#include "cmd/malvoss/services.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <thread>

namespace malvoss::cmd {

using platform::Error;
using platform::Status;

Status run_services(const platform::Context& ctx, const std::vector<BackendService>& services) {
  for (const auto& s : services) {
    // Checked before any thread starts, so nothing has to be stopped here.
    if (!s.run) return platform::fail(fmt::format("service {} has no run function", s.name));
  }
  auto [group, cancel] = platform::with_cancel(ctx);
  std::mutex mu;
  std::optional<Error> first;
  auto fail_group = [&](Error e) {
    {
      std::lock_guard lock(mu);
      // Later errors are often just the result of the cancel, so the first is kept.
      if (!first) first = std::move(e);
    }
    cancel();
  };
  std::vector<std::thread> threads;
  threads.reserve(services.size());
  for (const auto& s : services) {
    threads.emplace_back([&, g = group] {
      Status st;
      // An exception leaving a std::thread would terminate the process.
      try {
        st = s.run(g);
      } catch (const std::exception& e) {
        st = platform::fail(fmt::format("{}: {}", s.name, e.what()));
      }
      if (!st) {
        fail_group(st.error());
      } else if (!g.done()) {
        fail_group(Error::make(fmt::format("{} exited unexpectedly", s.name)));
      }
    });
  }
  for (auto& t : threads) t.join();
  cancel();

  std::vector<Error> errs;
  if (first) errs.push_back(*first);
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    if (!it->close) continue;
    if (auto st = it->close(); !st) errs.push_back(platform::wrap(st.error(), fmt::format("close {}", it->name)));
  }
  if (auto joined = platform::join(std::move(errs))) return platform::fail(*joined);
  return {};
}

}  // namespace malvoss::cmd
