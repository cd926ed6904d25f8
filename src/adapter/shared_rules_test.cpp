/*
 * Checks three rules shared by the adapters: who may act for an organisation, how phone numbers
 * are normalised, and how stored image values become URLs. The first two are tables of cases run
 * against plain functions, with no database. The image test needs the account fixture, because it
 * uploads real files and counts statements to show when a lookup is skipped or batched.
 */
#include <gtest/gtest.h>

#include "adapter/image_refs.hpp"
#include "adapter/org_access.hpp"
#include "adapter/phone.hpp"
#include "adapter/test_support.hpp"

namespace malvoss::adapter {
namespace {

namespace sql = platform::sql;

// The cases also fix which error wins. A caller without an organisation gets ErrOrgIDRequired, not
// ErrPermissionDenied, although its organisation 0 differs from the target 7 as well.
TEST(OrgAccessTest, RequireAccountOrgAccess) {
  const auto base = platform::Context::background();
  auto as = [&](std::uint64_t uin, std::uint64_t org) {
    return api::auth::with_context(base, std::make_shared<const types::Caller>(test::caller_of(uin, org)), nullptr);
  };
  struct Case {
    std::string name;
    platform::Context ctx;
    std::uint64_t target;
    const platform::Error* want;  // null: the caller
  } cases[] = {
      {"own organisation", as(5, 7), 7, nullptr},
      {"organisation 0", as(5, 7), 0, &account::ErrOrgIDRequired},
      {"another organisation", as(5, 7), 8, &account::ErrPermissionDenied},
      {"no caller", base, 7, &account::ErrLoginRequired},
      {"caller without uin", as(0, 7), 7, &account::ErrLoginRequired},
      {"caller without organisation", as(5, 0), 7, &account::ErrOrgIDRequired},
  };
  for (const auto& c : cases) {
    auto got = require_account_org_access(c.ctx, c.target);
    if (!c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->uin, 5u) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().same(*c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(require_account_org_access(base, 7).error().message(), "请先登录");
}

TEST(PhoneTest, NormalisesMainlandMobileNumbers) {
  const platform::Error empty = platform::Error::make("手机号不能为空");
  const platform::Error bad = platform::Error::make("手机号格式不正确");
  struct Case {
    const char* in;
    const char* want;  // "" with an error
    const platform::Error* err;
  } cases[] = {
      {"13800138000", "13800138000", nullptr},
      {"+8613800138000", "13800138000", nullptr},
      {"8613800138000", "13800138000", nullptr},
      {" \t13900139000\u3000", "13900139000", nullptr},
      {"+868613800138000", "13800138000", nullptr},  // "+86", then "86"
      {"10800138000", "", &bad},
      {"11800138000", "", &bad},
      {"12800138000", "", &bad},
      {"1380013800", "", &bad},
      {"138001380001", "", &bad},
      {"1380013800a", "", &bad},
      {"+86", "", &bad},
      {"   ", "", &empty},
      {"", "", &empty},
  };
  for (const auto& c : cases) {
    auto got = normalize_mobile_phone(c.in, empty, bad);
    if (!c.err) {
      // value_or turns an unexpected error into a readable mismatch instead of a read of a missing
      // value.
      EXPECT_EQ(got.value_or("<error>"), c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().same(*c.err)) << c.in;
    }
  }
}

// Adds nothing to AccountTest. A suite name of its own lets these tests be instantiated per
// dialect below.
class ImageRefsIntegration : public test::AccountTest {};

TEST_P(ImageRefsIntegration, ResolvesOnlyTheOrganisationsUploads) {
  // Has to come before the uploads, which go to the process-wide default storage.
  init_local_store();
  const auto ours = upload_image(7, "avatars/ours.png");
  const auto theirs = upload_image(8, "avatars/theirs.png");
  ASSERT_TRUE(is_image_reference(ours.public_id));

  // Values that are no reference come back unread.
  for (std::string v : {"", "file", "https://cdn.example/a.png", "File_x"}) {
    // Taken anew for each value, so the comparison at the end covers both resolvers and shows that
    // neither ran a statement.
    const int before = statements();
    auto got = resolve_single_avatar_url(ctx_, db_, 7, v);
    EXPECT_EQ(got.value_or("<error>"), v);
    auto map = resolve_single_org_logo_map(ctx_, db_, 7, v);
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->empty());
    EXPECT_EQ(statements(), before) << v;
  }
  // Exactly "file_" is a reference: it is looked up.
  const int before = statements();
  EXPECT_EQ(test::err_text(resolve_single_avatar_url(ctx_, db_, 7, "file_")), "file upload not found: file_");
  EXPECT_GT(statements(), before);
  // A closed handle is an error once the value really is a reference.
  EXPECT_EQ(test::err_text(resolve_single_avatar_url(ctx_, sql::Db(), 7, ours.public_id)), "db is nil");

  auto url = resolve_single_avatar_url(ctx_, db_, 7, ours.public_id);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(url->starts_with("file://")) << *url;
  EXPECT_TRUE(url->ends_with("/avatars/ours.png")) << *url;

  // Another organisation's upload stays as stored, unless every organisation is searched.
  EXPECT_EQ(test::err_text(resolve_single_avatar_map(ctx_, db_, 7, theirs.public_id)),
            "file upload not found: " + theirs.public_id);
  // Holds our reference twice, a foreign one and a plain URL, so that one batch covers duplicates,
  // misses and values that need no lookup.
  const std::vector<std::string> stored{ours.public_id, theirs.public_id, "https://cdn.example/a.png", ours.public_id};
  const int before_batch = statements();
  const ImageURLMap urls = resolve_image_urls(ctx_, db_, 7, stored);
  // One statement serves the whole list, however many references it holds.
  EXPECT_EQ(statements(), before_batch + 1);
  EXPECT_EQ(display_image(ours.public_id, urls), *url);
  // display_image falls back to the stored text when the map has no entry, so a foreign reference
  // is shown as it is.
  EXPECT_EQ(display_image(theirs.public_id, urls), theirs.public_id);
  EXPECT_EQ(display_image("https://cdn.example/a.png", urls), "https://cdn.example/a.png");
  // Organisation 0 lifts the filter: the foreign reference now resolves to something other than
  // its stored text.
  EXPECT_NE(display_image(theirs.public_id, resolve_image_urls(ctx_, db_, 0, stored)), theirs.public_id);

  // A list without references reads nothing.
  const int before_plain = statements();
  // The third user keeps its default avatar. "file" lacks the underscore and so is no reference.
  std::vector<types::User> users(3);
  users[0].avatar_url = "https://cdn.example/b.png";
  users[1].avatar_url = "file";
  EXPECT_TRUE(resolve_avatar_urls(ctx_, db_, 7, users).empty());
  EXPECT_EQ(statements(), before_plain);
}

// Runs each test of the suite once on PostgreSQL and once on SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, ImageRefsIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter
