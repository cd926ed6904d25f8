// What each wire protocol can carry, and fitting a decoded request to a target protocol.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llmprotocol/ir.hpp"

namespace malvoss::llmprotocol {

inline constexpr std::string_view kCapText = "text";
inline constexpr std::string_view kCapToolCall = "tool_call";
inline constexpr std::string_view kCapReasoning = "reasoning";
inline constexpr std::string_view kCapImage = "image";
inline constexpr std::string_view kCapAudio = "audio";
inline constexpr std::string_view kCapFile = "file";
inline constexpr std::string_view kCapParallelToolCalls = "parallel_tool_calls";

// A capability missing from the set counts as false.
struct CapabilitySet {
  std::map<std::string, bool, std::less<>> caps;
  bool has(std::string_view cap) const;
};

// The table of `protocol` (exact, case-sensitive match); any other value gives the chat table.
const CapabilitySet& capabilities_for_protocol(std::string_view protocol);

struct Normalized {
  // The new request when parts were removed or messages repaired; nullopt when the caller's
  // request is already the normalised one (no copy is made then).
  std::optional<IRRequest> request;
  std::vector<Warning> warnings;

  const IRRequest& or_original(const IRRequest& original) const { return request ? *request : original; }
};

// Refuses tools the target cannot call, removes parts the target cannot take and repairs split
// tool-result messages. A repair replaces `req.messages` in place (and extends the shared
// tool-result record). With nothing changed the request comes back as it was.
Result<Normalized> normalize_request(IRRequest& req, const CapabilitySet& target);

struct ToolMessageRepair {
  std::vector<IRMessage> messages;
  std::vector<Warning> warnings;
  bool changed = false;
};
ToolMessageRepair normalize_tool_messages(const IRRequest& req);

namespace detail {
void init_capabilities();
}

}  // namespace malvoss::llmprotocol
