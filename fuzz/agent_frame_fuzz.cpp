// The agent gateway's WebSocket frame: decode, validate, write back.
#include "agentd/protocol/frame.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = platform::json::decode<agentd::protocol::Frame>(fuzz::text(data, size));
  if (!frame) return 0;
  (void)frame->validate();
  (void)platform::json::encode(*frame);
  return 0;
}
