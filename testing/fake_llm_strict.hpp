// The fake LLM provider's reading of a request: what it carries (for the tests) and what a strict
// provider refuses in it, with that provider's documented 400 body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_llm.hpp"

namespace malvoss::testing::fakellm {

struct Refusal {
  std::string message;
  std::string body;  // the wire's error body
};

// Fills `call` from `body` (system prompt, images, tool results, thinking sent back, a user turn
// repeating the system prompt) and gives what a strict provider of `wire` answers 400 to.
std::optional<Refusal> inspect(FakeLlm::Wire wire, std::string_view body, FakeLlm::Call& call);

// The wire's own error body for `message` answered with `status`.
std::string error_body(FakeLlm::Wire wire, int status, std::string_view message);

}  // namespace malvoss::testing::fakellm
