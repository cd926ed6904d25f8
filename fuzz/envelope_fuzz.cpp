// Bus envelopes: a worker command with its payload, and a run event.
#include "fuzz/fuzz_input.hpp"
#include "messaging/commands.hpp"
#include "messaging/run_command.hpp"
#include "messaging/run_event.hpp"

using namespace malvoss;

// Decodes the input as a command envelope, then as a bare run payload and a bare artifact payload.
// An accepted envelope also has its body tried as two kinds of command payload. Nothing is
// compared, so an input fails only by crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  if (auto env = platform::json::decode<messaging::WorkerCommandEnvelope>(in)) {
    (void)platform::json::encode(*env);
    if (auto run = messaging::decode_command_payload<messaging::RunCommandPayload>(&env->body)) {
      (void)platform::json::encode(*run);
    }
    (void)messaging::decode_command_payload<messaging::CancelRunCommandPayload>(&env->body);
  }
  // Tried without an envelope too, so an input reaches the payload decoder without being a valid
  // command first.
  if (auto payload = platform::json::decode<messaging::RunCommandPayload>(in)) (void)platform::json::encode(*payload);
  if (auto art = platform::json::decode<messaging::ArtifactPayload>(in)) (void)platform::json::encode(*art);
  return 0;
}
