#include "platform/httpd/request_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

// Small values live in the entry and big ones boxed; either way a value reads back only as the
// type it was stored as, replacing one kind by the other destroys the old value, and clear()
// destroys every value and leaves the store usable.
TEST(RequestStore, ValuesOfEveryKindKeepTheirTypeAndLifetime) {
  struct Big {
    std::string a, b, c;
  };
  auto owner = std::make_shared<int>(7);
  struct Case {
    const char* name;
    std::function<void(RequestStore&)> set;
    std::function<bool(const RequestStore&)> reads_back;
  };
  const std::vector<Case> cases = {
      {"short text", [](RequestStore& s) { s.set("k", std::string("ab")); },
       [](const RequestStore& s) {
         std::string v;
         return s.get_as("k", v) && v == "ab" && std::any_cast<std::string>(s.get("k")) == "ab";
       }},
      {"long text", [](RequestStore& s) { s.set("k", std::string(40, 'x')); },
       [](const RequestStore& s) {
         std::string v;
         return s.get_as("k", v) && v == std::string(40, 'x');
       }},
      {"shared pointer", [&](RequestStore& s) { s.set("k", owner); },
       [&](const RequestStore& s) {
         std::shared_ptr<int> v;
         std::shared_ptr<const int> other;
         return s.get_as("k", v) && v == owner && !s.get_as("k", other) &&
                std::any_cast<std::shared_ptr<int>>(s.get("k")) == owner;
       }},
      {"boxed record", [&](RequestStore& s) { s.set("k", Big{"1", "2", std::to_string(*owner)}); },
       [](const RequestStore& s) {
         Big v;
         std::string text;
         return s.get_as("k", v) && v.c == "7" && !s.get_as("k", text) && std::any_cast<Big>(s.get("k")).a == "1";
       }},
      {"a std::any kept as it is", [&](RequestStore& s) { s.set("k", std::any(owner)); },
       [&](const RequestStore& s) {
         std::shared_ptr<int> v;
         std::any boxed;
         return s.get_as("k", v) && v == owner && !s.get_as("k", boxed);
       }},
      {"a literal as its pointer", [](RequestStore& s) { s.set("k", "lit"); },
       [](const RequestStore& s) {
         const char* p = nullptr;
         std::string text;
         return s.get_as("k", p) && std::string_view(p) == "lit" && !s.get_as("k", text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestStore s;
    s.set("k", owner);  // replaced by the case's value: this reference must go
    s.set("other", owner);
    c.set(s);
    EXPECT_TRUE(c.reads_back(s));
    const long before = owner.use_count();
    s.clear();
    EXPECT_EQ(owner.use_count(), 1) << "held before clear: " << before;
    EXPECT_FALSE(s.get("k").has_value());
    EXPECT_FALSE(s.get("other").has_value());
    c.set(s);
    EXPECT_TRUE(c.reads_back(s));
  }
}

// The store of a connection's next request sets its keys into entries whose strings kept their
// room: whatever comes there next reads as set, with nothing of the last request's text.
TEST(RequestStore, EntriesTakenOverFromTheLastRequest) {
  const std::string long_text(40, 'x');
  const std::string copied = "copied";
  struct Case {
    const char* name;
    std::function<void(RequestStore&)> next;
    std::function<bool(const RequestStore&)> reads_back;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](RequestStore&) {},
       [](const RequestStore& s) {
         std::string v;
         return !s.get("a").has_value() && !s.get_as("a", v);
       }},
      {"a copied string", [&](RequestStore& s) { s.set("a", copied); },
       [](const RequestStore& s) {
         std::string v;
         return s.get_as("a", v) && v == "copied" && std::any_cast<std::string>(s.get("a")) == "copied";
       }},
      {"a moved string past the room", [](RequestStore& s) { s.set("a", std::string(300, 'y')); },
       [](const RequestStore& s) {
         std::string v;
         return s.get_as("a", v) && v == std::string(300, 'y');
       }},
      {"a string replaced", [&](RequestStore& s) {
         s.set("a", copied);
         s.set("a", long_text);
       },
       [&](const RequestStore& s) {
         std::string v;
         return s.get_as("a", v) && v == long_text;
       }},
      {"another key and type", [](RequestStore& s) { s.set("b", 7); },
       [](const RequestStore& s) {
         int v = 0;
         std::string text;
         return s.get_as("b", v) && v == 7 && !s.get_as("b", text) && !s.get("a").has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestStore s;
    for (int request = 0; request < 3; ++request) {
      s.set("a", long_text);
      s.set("c", std::string(1000, 'z'));  // past the room kept
      s.clear();
      c.next(s);
      EXPECT_TRUE(c.reads_back(s));
      s.clear();
    }
  }
}

// contains() finds what get() finds: a key set inline or past the inline entries, never a key
// of the connection's last request (its entry kept for the room) nor a near miss.
TEST(RequestStore, ContainsOnlyWhatIsSetNow) {
  struct Case {
    const char* name;
    std::function<void(RequestStore&)> set;
    bool found;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](RequestStore&) {}, false},
      {"set", [](RequestStore& s) { s.set("code", 7); }, true},
      {"past the inline entries",
       [](RequestStore& s) {
         for (int i = 0; i < 10; ++i) s.set("k" + std::to_string(i), i);
         s.set("code", std::string("x"));
       },
       true},
      {"set by the last request only",
       [](RequestStore& s) {
         s.set("code", 7);
         s.clear();
         s.set("other", 1);
       },
       false},
      {"near misses", [](RequestStore& s) {
         s.set("Code", 1);
         s.set("cod", 1);
         s.set("codes", 1);
         s.set("cade", 1);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestStore s;
    c.set(s);
    EXPECT_EQ(s.contains("code"), c.found);
    EXPECT_EQ(s.contains("code"), s.get("code").has_value());
  }
}

// update() changes the stored T where it lives, whichever way it is held; a missing key or another
// type runs nothing; what f returns is the answer.
TEST(RequestStore, UpdateInPlace) {
  struct Case {
    const char* name;
    std::function<void(RequestStore&)> set;
    bool keep;  // what f answers
    bool ran;
    std::vector<int> after;  // the value under "v" afterwards, when one is there
  };
  const std::vector<Case> cases = {
      {"held in the entry", [](RequestStore& s) { s.set("v", std::vector<int>{1}); }, true, true, {1, 2}},
      {"past the inline entries",
       [](RequestStore& s) {
         for (int i = 0; i < 9; ++i) s.set("k" + std::to_string(i), i);
         s.set("v", std::vector<int>{1});
       },
       true, true, {1, 2}},
      {"boxed in a std::any", [](RequestStore& s) { s.set("v", std::any(std::vector<int>{1})); }, true, true, {1, 2}},
      {"f declines", [](RequestStore& s) { s.set("v", std::vector<int>{1}); }, false, true, {1, 2}},
      {"another type", [](RequestStore& s) { s.set("v", 1); }, true, false, {}},
      {"missing", [](RequestStore& s) { s.set("w", std::vector<int>{1}); }, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestStore s;
    c.set(s);
    bool ran = false;
    const bool got = s.update<std::vector<int>>("v", [&](std::vector<int>& v) {
      ran = true;
      v.push_back(2);
      return c.keep;
    });
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(got, c.ran && c.keep);
    std::vector<int> after;
    s.get_as("v", after);
    EXPECT_EQ(after, c.after);
  }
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
