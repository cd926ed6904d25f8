// The one-shot prompt executor: one prompt to the model an LLMConfig names, the reply text back.
// Implementations live with the LLM framework; the composition root wires one in.
#pragma once

#include <string>
#include <string_view>

#include "config/server.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::prompts {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual platform::Result<std::string> execute(const platform::Context& ctx, std::string_view prompt,
                                                const config::LLMConfig& cfg) = 0;
};

}  // namespace malvoss::prompts
