// The model registry as the LLM callers see it: a stored model of an organisation, by id or
// code. The registry implements it; tests use fakes.
#pragma once

#include <cstdint>
#include <string_view>

#include "llm/llm.hpp"

namespace malvoss::llm {

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<ModelConfig> get(const Context& ctx, std::uint64_t org_id, std::uint64_t model_id,
                                  std::string_view code) = 0;
};

}  // namespace malvoss::llm
