/*
 * Runs the executor against scripted model turns and checks that replies pass through unchanged
 * and that each kind of failure keeps its own prefix.
 */
#include "chatflow/executor.hpp"

#include <gtest/gtest.h>

#include "testing/fake_llm.hpp"

namespace malvoss::chatflow {
namespace {

using platform::Context;
using testing::FakeLlm;
using testing::FakeTurn;

TEST(ChatModelExecutor, RepliesAndFailures) {
  FakeLlm llm;
  llm.script({FakeTurn::say(""), FakeTurn::say("hello")});
  ChatModelExecutor ex;
  config::LLMConfig cfg{.provider = "openai", .api_key = "k", .model = "fake-model", .base_url = llm.base_url()};
  // An empty reply counts as success, not as an error, and the prompt must arrive with its outer
  // spaces.
  auto empty = ex.execute(Context::background(), " prompt ", cfg);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(FakeLlm::last_user_text(llm.chat_requests()[0]), " prompt ");
  EXPECT_EQ(ex.execute(Context::background(), "p", cfg).value(), "hello");

  // An unknown provider fails while the model is being created, before generate is called, so no
  // turn is scripted for it.
  cfg.provider = "acme";
  auto bad = ex.execute(Context::background(), "p", cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(prompts:framework: create chat model: llm provider "acme" is not supported)");

  cfg.provider = "openai";
  llm.script({FakeTurn::error(500, "down")});
  auto failed = ex.execute(Context::background(), "p", cfg);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("prompts:framework: generate: ")) << failed.error().message();
}

}  // namespace
}  // namespace malvoss::chatflow
