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
