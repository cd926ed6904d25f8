/*
 * Checks device registration, listing, deletion and touching through the public store calls, once
 * on each of two database flavours. The tests share a fixture that supplies the store, a context
 * and a manual clock, and they move the clock between calls so that creation and update times can
 * be told apart. Most checks write through one call and read back through a list call, so they
 * cover the stored rows as well as the returned values.
 */
#include <gtest/gtest.h>

#include <set>

#include "controlplane/store/store.hpp"
#include "controlplane/store/test_support.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::controlplane::store {
namespace {

using namespace std::chrono_literals;
using test::Flavour;
using test::kT0;
namespace sql = platform::sql;

// Builds a device that passes validation by default, so a test spells out only the field it cares
// about. Id, owner and times stay at their defaults for the store to fill.
Device phone(std::string token, std::string name = "Pixel", std::string platform = "android") {
  Device d;
  d.name = std::move(name);
  d.platform = std::move(platform);
  d.push_token = std::move(token);
  return d;
}

// Reduces a listing to its push tokens in row order. A failed read marks the test as failed and
// yields an empty list, so a check for emptiness cannot pass unnoticed on an error.
std::vector<std::string> tokens(const Result<std::vector<Device>>& devices) {
  EXPECT_TRUE(devices) << devices.error().message();
  std::vector<std::string> out;
  if (devices) {
    for (const auto& d : *devices) out.push_back(d.push_token);
  }
  return out;
}

class DevicesIntegration : public test::StoreTest {};

// Each case breaks one rule and leaves the rest valid, so the message shows which check fired. The
// last two show that the platform is matched exactly, without case folding or trimming.
TEST_P(DevicesIntegration, RegistrationChecks) {
  struct Case {
    const char* user;
    Device device;
    const char* error;
  };
  const Case cases[] = {
      {"  ", phone("t"), "device user is required"},
      {"u1", phone(" \t"), "push token is required"},
      {"u1", phone("t", "  "), "device name is required"},
      {"u1", phone("t", "Pixel", "Android"), "unsupported platform \"Android\""},
      {"u1", phone("t", "Pixel", " ios"), "unsupported platform \" ios\""},
  };
  for (const auto& c : cases) {
    auto got = store_->upsert_device_for_user(ctx_, c.user, c.device);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A refused registration must leave no row behind.
  EXPECT_TRUE(tokens(store_->list_devices(ctx_)).empty());
}

TEST_P(DevicesIntegration, TokenMovesBetweenAccountsKeepingItsRow) {
  Device first = phone("tok-1");
  // A non-zero last_seen is stored first so that its replacement by the second registration can be
  // seen.
  first.last_seen = kT0 - 1h;
  auto a = store_->upsert_device_for_user(ctx_, " u1 ", first);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->id.starts_with("device_"));
  // The prefix "device_" has 7 characters and the generated part has 16, so an id is 23 long.
  EXPECT_EQ(a->id.size(), 7u + 16u);
  EXPECT_EQ(a->user_id, "u1");
  EXPECT_EQ(a->created_at, kT0);

  // With the clock at kT0 + 1min, a kept created_at and a fresh updated_at have different values.
  clock_.advance(1min);
  auto b = store_->upsert_device_for_user(ctx_, "u2", phone("tok-1", "iPhone", "ios"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->id, a->id);
  EXPECT_EQ(b->created_at, kT0);
  auto stored = store_->list_devices(ctx_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const Device& row = (*stored)[0];
  EXPECT_EQ(row.user_id, "u2");
  EXPECT_EQ(row.name, "iPhone");
  EXPECT_EQ(row.platform, "ios");
  EXPECT_EQ(row.last_seen, platform::kZeroTime);  // a zero last-seen replaces the stored one
  EXPECT_EQ(row.updated_at, kT0 + 1min);
  EXPECT_TRUE(tokens(store_->list_devices_for_user(ctx_, "u1")).empty());
  EXPECT_EQ(tokens(store_->list_devices_for_user(ctx_, "u2")), std::vector<std::string>{"tok-1"});

  // Without an account: a new token stays unowned, a stored one keeps its account.
  auto loose = store_->upsert_device(ctx_, phone("tok-2"));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->user_id, "");
  auto kept = store_->upsert_device(ctx_, phone("tok-1", "renamed"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user_id, "u2");
  EXPECT_EQ(kept->id, a->id);
}

TEST_P(DevicesIntegration, NodeDevicesComeThroughMemberships) {
  ASSERT_TRUE(store_->add_node_member(ctx_, NodeMember{"node_a", "owner1", "owner", ""}));
  ASSERT_TRUE(store_->add_node_member(ctx_, NodeMember{"node_a", "member1", "member", ""}));
  ASSERT_TRUE(store_->add_node_member(ctx_, NodeMember{"node_b", "stranger", "owner", ""}));
  ASSERT_TRUE(store_->upsert_device_for_user(ctx_, "member1", phone("m-1")));
  // The second's gap puts m-1 first in creation order. The devices registered after it share one
  // timestamp.
  clock_.advance(1s);
  ASSERT_TRUE(store_->upsert_device_for_user(ctx_, "owner1", phone("o-1")));
  ASSERT_TRUE(store_->upsert_device_for_user(ctx_, "owner1", phone("o-2")));
  ASSERT_TRUE(store_->upsert_device_for_user(ctx_, "stranger", phone("s-1")));
  ASSERT_TRUE(store_->upsert_device(ctx_, phone("loose")));

  auto on_a = tokens(store_->list_devices_for_node(ctx_, "node_a"));
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_EQ(on_a[0], "m-1");
  // o-1 and o-2 tie on created_at and are then ordered by generated id, so only their set is
  // predictable.
  EXPECT_EQ((std::set<std::string>{on_a[1], on_a[2]}), (std::set<std::string>{"o-1", "o-2"}));
  EXPECT_EQ(tokens(store_->list_devices_for_node(ctx_, "node_b")), std::vector<std::string>{"s-1"});
  EXPECT_TRUE(tokens(store_->list_devices_for_node(ctx_, "  ")).empty());
  EXPECT_TRUE(tokens(store_->list_devices_for_user(ctx_, "")).empty());
}

TEST_P(DevicesIntegration, DeleteAndTouch) {
  auto d = store_->upsert_device_for_user(ctx_, "u1", phone("tok"));
  ASSERT_TRUE(d);
  const std::string quoted = "\"" + d->id + "\"";
  // A user who does not own the device gets the not-found message, and the next check confirms
  // that the row survived.
  EXPECT_EQ(store_->delete_device_for_user(ctx_, d->id, "u2").error().message(),
            "delete device " + quoted + ": device not found");
  EXPECT_EQ(tokens(store_->list_devices(ctx_)).size(), 1u);
  EXPECT_EQ(store_->touch_device(ctx_, "device_none", kT0).error().message(),
            "touch device \"device_none\": device not found");

  // The clock stands at kT0 + 1min while the touch passes kT0 + 30s, which proves that last_seen
  // comes from the argument and updated_at from the clock.
  clock_.advance(1min);
  ASSERT_TRUE(store_->touch_device(ctx_, d->id, kT0 + 30s));
  auto rows = store_->list_devices(ctx_);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].last_seen, kT0 + 30s);
  EXPECT_EQ((*rows)[0].updated_at, kT0 + 1min);

  ASSERT_TRUE(store_->delete_device_for_user(ctx_, d->id, "u1"));
  EXPECT_EQ(store_->delete_device(ctx_, d->id).error().message(), "delete device " + quoted + ": device not found");
}

INSTANTIATE_TEST_SUITE_P(Flavours, DevicesIntegration, ::testing::Values(Flavour::file, Flavour::postgres),
                         test::flavour_name);

}  // namespace
}  // namespace malvoss::controlplane::store
