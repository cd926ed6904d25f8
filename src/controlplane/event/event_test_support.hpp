// For tests that run the event bridge on a thread of their own.
#pragma once

#include <chrono>

#include "controlplane/event/event.hpp"
#include "platform/async/select.hpp"

namespace malvoss::controlplane::event::testing {

// Publishes probe events until one comes through to `sub`: the bridge subscribes on its own
// thread, and the in-process bus keeps nothing for a late subscriber. A lost probe is gone for
// good (delivery is synchronous), so none arrives later. False when none came through.
inline bool bridged(Publisher& pub, Subscription& sub) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 100; ++i) {
    Event probe;
    probe.node_id = "probe";
    probe.type = "test.probe";
    if (!pub.publish_event(platform::Context::background(), probe)) return false;
    auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 50ms);
    for (;;) {
      auto ev = sub.events.recv(ctx);
      if (!ev) break;
      if (ev->type == "test.probe") return true;
    }
  }
  return false;
}

}  // namespace malvoss::controlplane::event::testing
