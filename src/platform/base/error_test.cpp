/*
 * Checks that errors keep their text, identity and payload through wrapping and joining. The tests
 * build small cause trees and search them from the top, both through the members and through the
 * free functions. They also cover an error carried by a `Result`, and several threads wrapping one
 * shared error at once.
 */
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace malvoss::platform {
namespace {

const Error ErrSentinel = Error::make("sentinel");
const Error ErrOther = Error::make("sentinel");  // same text, different identity

struct HttpStatus {
  int code;
};

TEST(Error, WrapJoinAndIdentity) {
  Error wrapped = wrap(wrap(ErrSentinel, "load"), "create message");
  // The text is given ready-made and the sentinel is the second cause, so the search must go past
  // the first one.
  Error two = Error::with_causes("first: sentinel", {Error::make("first"), ErrSentinel});
  Error joined = *join({Error::make("a"), wrapped});

  struct Row {
    const char* name;
    Error err;
    const char* text;
    bool is_sentinel;
  } rows[] = {
      {"leaf", ErrSentinel, "sentinel", true},
      {"wrapped twice", wrapped, "create message: load: sentinel", true},
      {"two causes", two, "first: sentinel", true},
      {"joined one per line", joined, "a\ncreate message: load: sentinel", true},
      {"same text is not identity", ErrOther, "sentinel", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err.message(), r.text);
    EXPECT_EQ(is(r.err, ErrSentinel), r.is_sentinel);
  }
  EXPECT_FALSE(join({}).has_value());
  // An empty optional matches no target.
  EXPECT_FALSE(is(std::optional<Error>{}, ErrSentinel));
}

TEST(Error, TypedPayloadFoundThroughCauses) {
  Error leaf = Error::with_payload("upstream 502", HttpStatus{502});
  // The payload lies three levels below `outer`: the join, then "call", then `leaf`. The search
  // finds nothing under "x" and must go on to the join's second cause.
  Error outer = wrap(*join({Error::make("x"), wrap(leaf, "call")}), "run");
  ASSERT_NE(outer.as<HttpStatus>(), nullptr);
  EXPECT_EQ(outer.as<HttpStatus>()->code, 502);
  EXPECT_EQ(ErrSentinel.as<HttpStatus>(), nullptr);
  // No node carries an int, so the whole tree is searched before null comes back.
  EXPECT_EQ(as<int>(outer), nullptr);
  ASSERT_NE(leaf.own_as<HttpStatus>(), nullptr);
  EXPECT_EQ(outer.own_as<HttpStatus>(), nullptr) << "own_as does not look into causes";
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail(wrap(ErrSentinel, "f"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSentinel));
  EXPECT_EQ(error_of(r)->message(), "f: sentinel");
}

TEST(Error, SharedAcrossThreads) {
  Error base = wrap(ErrSentinel, "shared");
  std::vector<std::thread> ts;
  std::atomic<int> hits{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        // Each wrap copies the shared handle from eight threads at once, which relies on
        // `shared_ptr` counting its owners atomically.
        Error e = wrap(base, "t");
        if (is(e, ErrSentinel)) hits++;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads with 1000 matches each.
  EXPECT_EQ(hits.load(), 8000);
}

}  // namespace
}  // namespace malvoss::platform
