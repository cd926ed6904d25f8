/*
 * Checks the SQLite store that ties an internal session and a provider to a provider session id,
 * using a real file in a temporary directory. The fixture opens a new store for each of its tests;
 * one helper writes a binding and the other reads it back as a single string, so a test compares
 * id, status and last error at once. Two tests go beyond that: one covers refused paths and a
 * store without a database, the other writes through the store and the run inbox from two threads.
 */
#include "worker/runtimehost/session_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir.hpp"
#include "worker/command/run/inbox/inbox.hpp"

namespace malvoss::worker::runtimehost {
namespace {

using agentrun::ProviderSessionBinding;
using agentrun::ProviderSessionKey;
using platform::Context;

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("sessions");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    path_ = (*dir_ / "tovrin.db").string();
    // The blanks and newline around the path check that opening trims it; the inbox test later
    // opens the same file through the unpadded path_.
    auto opened = new_sqlite_session_store("  " + path_ + "\n");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // Fills the work directory with "/w" and the assistant with "a1" every time, so that get() can
  // check they are not handed back. An empty status is passed on as it is, which leaves the choice
  // of "active" to the store.
  void upsert(std::string session, std::string provider, std::string id, std::string status = "",
              std::string last_error = "") {
    ProviderSessionBinding b{std::move(session), std::move(provider), std::move(id), "/w", "a1", std::move(status),
                             std::move(last_error)};
    auto st = store_->upsert_provider_session(ctx_, b);
    ASSERT_TRUE(st) << st.error().message();
  }
  // "<provider session id>|<status>|<last error>", or "none".
  std::string get(std::string session, std::string provider, std::string work_dir = "",
                  std::string assistant = "") {
    auto b = store_->get_provider_session(ctx_, ProviderSessionKey{std::move(session), std::move(provider),
                                                                   std::move(work_dir), std::move(assistant)});
    // A missing binding is a success that holds an empty optional, hence the two checks. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(b) << b.error().message();
    if (!*b) return "none";
    EXPECT_EQ((*b)->work_dir, "");
    EXPECT_EQ((*b)->assistant_public_id, "");
    return (*b)->provider_session_id + "|" + (*b)->status + "|" + (*b)->last_error;
  }

  Context ctx_ = Context::background();
  std::optional<testing::TempDir> dir_;
  std::string path_;
  // Declared after dir_ and therefore destroyed before it, so the store is gone before its
  // directory object.
  std::unique_ptr<SQLiteSessionStore> store_;
};

TEST_F(SessionStore, BindingsPerSessionAndProvider) {
  upsert("s1", "claude", "p1");
  upsert("s1", "claude", "p2");
  upsert("s1", "codex", "c1");
  upsert("s2", "claude", " ");  // blank provider session id: nothing stored
  upsert("", "claude", "x");
  EXPECT_EQ(get("s1", "claude"), "p2|active|");
  EXPECT_EQ(get("s1", "codex"), "c1|active|");
  EXPECT_EQ(get("s2", "claude"), "none");
  EXPECT_EQ(get("never", "claude"), "none");
  EXPECT_EQ(get(" s1", "claude"), "none") << "keys are not trimmed";
  // Work directory and assistant play no part.
  EXPECT_EQ(get("s1", "claude", "/elsewhere", "a2"), "p2|active|");
}

TEST_F(SessionStore, FailedThenActiveAgain) {
  upsert("s1", "claude", "p1");
  ASSERT_TRUE(store_->mark_provider_session_failed(ctx_, {"s1", "claude", "", ""}, "resume refused"));
  EXPECT_EQ(get("s1", "claude"), "p1|failed|resume refused");
  // Marking a key that has no binding is not an error.
  ASSERT_TRUE(store_->mark_provider_session_failed(ctx_, {"nobody", "claude", "", ""}, "r"));

  // The new upsert replaces id, status and error together: "failed" becomes "active", and the
  // error text is the caller's "fresh", not the earlier refusal.
  ProviderSessionBinding b{"s1", "claude", "p3", "", "", "", "fresh"};
  ASSERT_TRUE(store_->upsert_provider_session(ctx_, b));
  EXPECT_EQ(b.status, "active") << "the empty status is written back into the caller's binding";
  EXPECT_EQ(get("s1", "claude"), "p3|active|fresh");
}

TEST(SessionStoreOpen, BlankPathAndNoDatabase) {
  auto r = new_sqlite_session_store(" \t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session store db path is required");
  auto bad = new_sqlite_session_store("/nonexistent-dir-for-malvoss/tovrin.db");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("open /nonexistent-dir-for-malvoss/tovrin.db: "))
      << bad.error().message();

  // A default-constructed store has no database: writes and close succeed, and a read finds
  // nothing.
  SQLiteSessionStore none;
  ProviderSessionBinding b{"s1", "claude", "p1", "", "", "", ""};
  EXPECT_TRUE(none.upsert_provider_session(Context::background(), b));
  auto got = none.get_provider_session(Context::background(), {"s1", "claude", "", ""});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(none.close());
}

// The store and the run inbox share one file over two connections; writes from both at once
// wait for each other instead of failing.
TEST_F(SessionStore, SharesTheFileWithTheInbox) {
  auto inbox = command::run::inbox::new_sqlite_run_inbox(path_);
  ASSERT_TRUE(inbox) << inbox.error().message();
  constexpr int kRounds = 150;
  // One list per thread, read only after both joins, so no lock is needed.
  std::vector<std::string> errors[2];
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      messaging::WorkerCommandEnvelope env;
      env.id = "cmd-" + std::to_string(i);
      auto r = (*inbox)->put_if_absent(Context::background(), "topic", static_cast<std::uint64_t>(i), env);
      if (!r) {
        errors[0].push_back(r.error().message());
        continue;
      }
      if (auto st = (*inbox)->mark_processing(Context::background(), r->record->id); !st)
        errors[0].push_back(st.error().message());
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      ProviderSessionBinding bind{"s" + std::to_string(i), "claude", "p", "", "", "", ""};
      if (auto st = store_->upsert_provider_session(Context::background(), bind); !st)
        errors[1].push_back(st.error().message());
      if (auto st = store_->mark_provider_session_failed(Context::background(), {bind.internal_session_id, "claude"},
                                                         "r");
          !st)
        errors[1].push_back(st.error().message());
    }
  });
  a.join();
  b.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(errors[0].empty()) << errors[0].front();
  EXPECT_TRUE(errors[1].empty()) << errors[1].front();
  auto n = (*inbox)->count_by_status(Context::background(), "topic", "processing");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kRounds);
  // With 150 rounds the last session is s149; its upsert was followed by the failure mark, giving
  // "p|failed|r".
  EXPECT_EQ(get("s149", "claude"), "p|failed|r");
}

}  // namespace
}  // namespace malvoss::worker::runtimehost
