#include "platform/httpd/request_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace malvoss::platform {
namespace {

TEST(RequestStore, SetGetAndCarriedByTheContext) {
  auto store = std::make_shared<RequestStore>();
  EXPECT_FALSE(store->get("k").has_value());
  store->set("k", std::string("a"));
  store->set("k", 7);
  EXPECT_EQ(std::any_cast<int>(store->get("k")), 7);

  EXPECT_EQ(request_store(Context::background()), nullptr);
  Context req = with_request_store(Context::background(), store);
  auto [child, cancel] = with_cancel(req);
  ASSERT_EQ(request_store(child), store.get());
  request_store(child)->set("seen", true);
  EXPECT_TRUE(std::any_cast<bool>(store->get("seen")));
  cancel();
}

// Keys past the ones held inline, replaced where they live; get_as only for the stored type.
TEST(RequestStore, ManyKeysAndTypedReads) {
  RequestStore store;
  for (int i = 0; i < 12; ++i) store.set("key-" + std::to_string(i), i);
  for (int i : {0, 7, 8, 11}) store.set("key-" + std::to_string(i), std::string("v") + std::to_string(i));
  for (int i = 0; i < 12; ++i) {
    const std::string key = "key-" + std::to_string(i);
    std::string text;
    int number = -1;
    if (i == 0 || i == 7 || i == 8 || i == 11) {
      ASSERT_TRUE(store.get_as(key, text)) << key;
      EXPECT_EQ(text, "v" + std::to_string(i));
      EXPECT_FALSE(store.get_as(key, number)) << key;
      EXPECT_EQ(number, -1);
    } else {
      ASSERT_TRUE(store.get_as(key, number)) << key;
      EXPECT_EQ(number, i);
      EXPECT_EQ(std::any_cast<int>(store.get(key)), i);
    }
  }
  int missing = 5;
  EXPECT_FALSE(store.get_as("key-12", missing));
  EXPECT_EQ(missing, 5);
  EXPECT_FALSE(store.get("key-12").has_value());
}

TEST(RequestStore, ConcurrentWritersAndReaders) {
  RequestStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        store.set("k" + std::to_string(i % 10), t * 1000 + i);
        (void)store.get("k" + std::to_string((i + 5) % 10));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(store.get("k" + std::to_string(i)).has_value());
}

}  // namespace
}  // namespace malvoss::platform
