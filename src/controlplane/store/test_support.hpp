// A fresh store per test on a SQLite file, on ":memory:" or on a new database of the shared
// PostgreSQL cluster, on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controlplane/store/store.hpp"
#include "platform/base/clock.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::store::test {

// StoreTest takes this as its parameter: file and memory both open SQLite through Store::open,
// while postgres goes through Store::open_postgres, so a new enumerator needs a branch in reopen()
// and a label in flavour_name().
enum class Flavour { file, memory, postgres };

// GoogleTest appends the returned text to the test name, so each label must be unique within a
// suite and hold just letters, digits and underscores.
inline std::string flavour_name(const ::testing::TestParamInfo<Flavour>& info) {
  switch (info.param) {
    case Flavour::file:
      return "sqlite_file";
    case Flavour::memory:
      return "sqlite_memory";
    case Flavour::postgres:
      return "postgres";
  }
  return "unknown";
}

// Some time in 2025, whole seconds.
inline const platform::TimePoint kT0 = platform::TimePoint{} + std::chrono::seconds(1'750'000'000);

// GoogleTest builds a new fixture for each test, so clock, log and database location start afresh.
// A failed ASSERT in open_store() leaves store_ null and skips the test body, yet TearDown still
// runs, hence its null check.
class StoreTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override { open_store(); }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->close());
    }
  }

  // The options point back into this fixture, through &clock_ and the captured this, so a store
  // opened with them must not be used after the fixture is gone.
  StoreOptions options() {
    StoreOptions o;
    o.clock = &clock_;
    o.log_sink = [this](std::string_view entry) {
      // The lock pairs with the one in log(), so a test can read while a store thread appends.
      // Entries are joined with no separator added.
      std::lock_guard lk(log_mu_);
      log_ += entry;
    };
    return o;
  }

  // Opens (again) the database of this test.
  platform::Result<std::shared_ptr<Store>> reopen(bool debug = false) {
    // The result is returned without touching store_, so a test can inspect a failed open. The
    // debug flag reaches only the PostgreSQL branch.
    switch (GetParam()) {
      case Flavour::file:
        return Store::open(path_, options());
      case Flavour::memory:
        return Store::open(":memory:", options());
      case Flavour::postgres:
        return Store::open_postgres(url_, debug, options());
    }
    return platform::fail("unknown flavour");
  }

  void open_store(bool debug = false) {
    if (GetParam() == Flavour::postgres) {
      auto pg = testing::PostgresServer::shared();
      ASSERT_TRUE(pg) << pg.error().message();
      auto url = (*pg)->create_database("cpstore");
      ASSERT_TRUE(url) << url.error().message();
      url_ = *url;
    } else if (GetParam() == Flavour::file) {
      auto dir = testing::TempDir::create("cpstore");
      ASSERT_TRUE(dir) << dir.error().message();
      dir_.emplace(std::move(*dir));
      // The "state" level is not created here, so opening the store has to cope with a missing
      // parent directory.
      path_ = (dir_->path() / "state" / "controlplane.db").string();
    }
    auto s = reopen(debug);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }

  std::string log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  platform::Context ctx_ = platform::Context::background();
  platform::ManualClock clock_{kT0};
  // Declared before store_ and therefore destroyed after it, so the directory outlasts the
  // fixture's own hold on the store.
  std::optional<testing::TempDir> dir_;
  std::string path_, url_;
  std::shared_ptr<Store> store_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace malvoss::controlplane::store::test
