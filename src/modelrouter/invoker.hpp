// The server's in-process invoker: a one-shot chat completion for an organisation's model,
// resolved through the model registry and sent (and recorded) by the upstream raw caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/llm.hpp"
#include "llm/manager.hpp"

namespace malvoss::modelrouter {

struct InvokeOptions {
  std::string model_code{};  // empty when not chosen
  std::uint64_t model_id = 0;  // 0 when not chosen
};
using InvokeOption = std::function<void(InvokeOptions&)>;

class Invoker {
 public:
  virtual ~Invoker() = default;
  virtual llm::Result<llm::CallResult> call(const llm::Context& ctx, std::uint64_t org_id, const llm::CallRequest& req,
                                            std::initializer_list<InvokeOption> options = {}) = 0;
};

// The invoker over a registry and a raw caller; either may be null (every call then fails).
// A model on the "gemini" provider is addressed on its own wire: the chat body is translated
// there and the answer back, so callers always read a chat completion.
class ModelRouter final : public Invoker {
 public:
  ModelRouter(std::shared_ptr<llm::Manager> manager, std::shared_ptr<llm::Caller> caller)
      : manager_(std::move(manager)), caller_(std::move(caller)) {}
  llm::Result<llm::CallResult> call(const llm::Context& ctx, std::uint64_t org_id, const llm::CallRequest& req,
                                    std::initializer_list<InvokeOption> options = {}) override;

 private:
  std::shared_ptr<llm::Manager> manager_;
  std::shared_ptr<llm::Caller> caller_;
};

// The compact OpenAI chat-completions body for `model_name`.
llm::Result<std::string> build_chat_completion_body(std::string_view model_name, const llm::CallRequest& req);
// Fills `result`'s Message and Usage from a chat-completions answer in `body`; a body that is
// not a JSON object changes nothing.
void parse_chat_completion_response(llm::CallResult& result, std::string_view body);

}  // namespace malvoss::modelrouter
