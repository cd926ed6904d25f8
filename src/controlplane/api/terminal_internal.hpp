// The output subscription of a browser terminal socket and the socket's limits.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "controlplane/api/api.hpp"
#include "controlplane/event/event.hpp"
#include "platform/async/chan.hpp"
#include "platform/async/sync.hpp"

namespace malvoss::controlplane::api::terminal {

inline constexpr std::size_t kPtyEventSlots = 1024;
inline constexpr std::size_t kMaxPtyInputBytes = 64 * 1024;
inline constexpr std::size_t kMaxPtyOutputBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPtyMessageBytes = 4 * 1024 * 1024;

struct PtySubscription {
  platform::Chan<event::Event> events;
  // Fired once the bus subscription has ended (at once when there never was one).
  std::shared_ptr<platform::Signal> done;
  // Ends the subscription; may be called more than once.
  std::function<void()> unsubscribe;
};

// Every event of the terminal's subject, queued without waiting (1,024 slots; more are
// dropped). Without a usable subject or core subscriber it logs a warning and nothing arrives.
PtySubscription subscribe_pty(const API& api, const platform::Context& ctx, const std::string& node_id,
                              const std::string& pty_id);

}  // namespace malvoss::controlplane::api::terminal
