/*
 * Holds the process-wide map from protocol name to adapter, and the clock the package reads.
 * init() sets the clock, then fills the capability tables and registers the four built-in adapters
 * once; get_adapter() serves lookups from then on. A failed start-up registration is kept and
 * returned by every later lookup.
 */
#include "llmprotocol/adapter.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "llmprotocol/capability.hpp"
#include "llmprotocol/registry_state.hpp"
#include "platform/text/text.hpp"

namespace malvoss::llmprotocol {

namespace {

// Written by init() before any request is served, read without locks afterwards.
struct Registry {
  std::map<std::string, AdapterPtr, std::less<>> adapters;
  std::optional<Error> registration_err;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Only the address is kept, so a clock given to init() must outlive its last use here.
std::atomic<const platform::Clock*> g_clock{nullptr};

}  // namespace

namespace detail {
const platform::Clock& clock() {
  const platform::Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : platform::system_clock();
}
}  // namespace detail

void init(const platform::Clock& clock) {
  // Stands outside the once block so that a repeated init() still replaces the clock.
  g_clock.store(&clock, std::memory_order_release);
  static std::once_flag once;
  std::call_once(once, [] {
    detail::init_capabilities();
    register_adapter_on_init(anthropic_messages_adapter());
    register_adapter_on_init(gemini_adapter());
    register_adapter_on_init(openai_chat_adapter());
    register_adapter_on_init(openai_responses_adapter());
  });
}

Status register_adapter(const AdapterPtr& adapter) {
  if (!adapter) return platform::fail("llmprotocol: ProtocolAdapter is required");
  std::string proto = adapter->protocol();
  if (proto.empty()) return platform::fail("llmprotocol: ProtocolAdapter protocol is required");
  auto& r = registry();
  if (auto it = r.adapters.find(proto); it != r.adapters.end()) {
    // Registering the same object twice succeeds; a different object for a taken name is refused
    // and the first one stays.
    if (it->second.get() == adapter.get()) return {};
    return platform::fail(fmt::format("llmprotocol: ProtocolAdapter already registered for {}", platform::go_quote(proto)));
  }
  r.adapters.emplace(std::move(proto), adapter);
  return {};
}

void register_adapter_on_init(const AdapterPtr& adapter) {
  auto s = register_adapter(adapter);
  if (s) return;
  auto& r = registry();
  if (!r.registration_err) {
    r.registration_err = platform::join({s.error()});
  } else {
    // Errors pile up in order, so one lookup reports every failed registration.
    r.registration_err = platform::join({*r.registration_err, s.error()});
  }
}

Result<AdapterPtr> get_adapter(std::string_view protocol) {
  auto& r = registry();
  // Checked before the map, so even a protocol that registered properly is refused after a failed
  // start.
  if (r.registration_err) return platform::fail(*r.registration_err);
  if (auto it = r.adapters.find(protocol); it != r.adapters.end()) return it->second;
  return platform::fail(fmt::format("llmprotocol: no ProtocolAdapter registered for {}", platform::go_quote(protocol)));
}

}  // namespace malvoss::llmprotocol
