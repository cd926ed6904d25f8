/*
 * Sends a prompt as a single user message to a chat model that is built anew from the config on
 * every call. Errors from creating the model and from generating are logged and returned under
 * different prefixes, so a caller can tell which step failed. Prompt and reply reach the debug log
 * only as a length and a shortened head.
 */
#include "chatflow/executor.hpp"

#include <chrono>
#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"

namespace malvoss::chatflow {
namespace logs = core::logs;

namespace {
// The first 120 code points, then "..." when there was more.
std::string head(std::string_view s) {
  std::size_t off = 0;
  for (int i = 0; i < 120 && off < s.size(); ++i) {
    auto r = platform::decode_rune(s.substr(off));
    // Moving by whole code points keeps the cut from splitting a UTF-8 sequence; a width of 0
    // still moves one byte, so the offset keeps advancing.
    off += r.width == 0 ? 1 : r.width;
  }
  if (off >= s.size()) return std::string(s);
  return std::string(s.substr(0, off)) + "...";
}
}  // namespace

Result<std::string> ChatModelExecutor::execute(const Context& ctx, std::string_view prompt,
                                               const config::LLMConfig& cfg) {
  logs::debugf("prompts:framework: provider={} model={} prompt_len={} prompt={}", cfg.provider, cfg.model,
               prompt.size(), head(prompt));
  ChatModelConfig mc;
  mc.provider = cfg.provider;
  mc.api_key = cfg.api_key;
  mc.model = cfg.model;
  mc.base_url = cfg.base_url;
  auto model = new_chat_model(ctx, &mc);
  if (!model) {
    logs::errorf("prompts:framework: create chat model failed: provider={} model={} err={}", cfg.provider, cfg.model,
                 model.error().message());
    return std::unexpected(platform::wrap(model.error(), "prompts:framework: create chat model"));
  }
  logs::debugf("prompts:framework: chat model ready: provider={} model={}", cfg.provider, cfg.model);
  logs::debugf("prompts:framework: sending 1 message");
  Message user;
  user.role = kRoleUser;
  user.content = std::string(prompt);
  auto start = std::chrono::steady_clock::now();
  auto reply = (*model)->generate(ctx, {user}, {});
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!reply) {
    logs::errorf("prompts:framework: generate failed after {}ms: {}", elapsed.count(), reply.error().message());
    return std::unexpected(platform::wrap(reply.error(), "prompts:framework: generate"));
  }
  // response_meta is optional, so a reply without it logs an empty finish reason. The content must
  // be logged before the return below moves it out.
  logs::debugf("prompts:framework: reply after {}ms: content_len={} finish_reason={} content={}", elapsed.count(),
               reply->content.size(), reply->response_meta ? reply->response_meta->finish_reason : std::string{},
               head(reply->content));
  return std::move(reply->content);
}

}  // namespace malvoss::chatflow
