// ChatModelExecutor: the prompt executor over our chat models, one user message per call.
#pragma once

#include "chatflow/model.hpp"
#include "prompts/executor.hpp"

namespace malvoss::chatflow {

class ChatModelExecutor final : public prompts::Executor {
 public:
  Result<std::string> execute(const Context& ctx, std::string_view prompt, const config::LLMConfig& cfg) override;
};

}  // namespace malvoss::chatflow
