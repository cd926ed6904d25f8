/*
 * Runs the user service against a test database, once for each dialect named at the end. The
 * fixture prepares an organisation with its creator; the tests add further rows with helpers or
 * direct sql calls, call the service under a chosen caller's context, and then check the reply and
 * often the stored rows. The last test also needs the Moto server, which plays S3.
 */
#include "adapter/user.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "adapter/test_support.hpp"
#include "infra/db/user_org_dao.hpp"
#include "testing/moto_server.hpp"

namespace malvoss::adapter {
namespace {

namespace sql = platform::sql;
using account::CreateUserInput;
using account::UpdateCurrentUserInput;
using account::UpdateUserInput;

class UserIntegration : public test::AccountTest {
 protected:
  void SetUp() override {
    // The base class goes first because db_, used by the lines below, comes from it.
    AccountTest::SetUp();
    creator_ = make_org_with_creator("acme", &org_);
    svc_ = new_user(db_);
  }

  std::int64_t rows_of_users() { return sql::count<types::User>(ctx_, db_).value_or(-1); }
  // Reads the row past the service, so a test sees what was stored and not what was answered. A
  // missing row fails the expectation and gives a blank User, which lets the test go on without
  // reading an empty optional.
  types::User reload(std::uint64_t id) {
    auto u = sql::first<types::User>(ctx_, db_, sql::where("id = ?", {id}));
    EXPECT_TRUE(u && *u);
    return u && *u ? **u : types::User{};
  }

  test::Member creator_;
  types::Organization org_;
  std::shared_ptr<const account::UserRepository> svc_;
};

// Covers the order of the checks, the refusal without leftovers, and the membership and links of a
// successful creation.
TEST_P(UserIntegration, CreateUserChecksAndLinks) {
  const auto ctx = as(creator_.caller);
  make_user("taken", "13800138000", "taken@example.com");
  const auto d5 = make_department(org_.id, "Five");
  const auto d7 = make_department(org_.id, "Seven");
  const auto foreign = make_department(make_org("other").id, "Foreign");

  // The phone and e-mail are not taken, so only the blank name can cause the refusal.
  EXPECT_TRUE(svc_->create_user(ctx, CreateUserInput{"13900139000", "n@example.com", "  "})
                  .error()
                  .same(account::ErrInvalidArg));
  // The spaces show that trimming comes before the lookup. Both values are taken, and the phone is
  // the one reported.
  auto both = svc_->create_user(ctx, CreateUserInput{" 13800138000 ", "taken@example.com", "Dup"});
  EXPECT_TRUE(both.error().same(account::ErrPhoneAlreadyExists)) << test::err_text(both);
  auto email = svc_->create_user(ctx, CreateUserInput{"", "taken@example.com", "Dup"});
  EXPECT_TRUE(email.error().same(account::ErrEmailAlreadyExists)) << test::err_text(email);

  const std::int64_t users_before = rows_of_users();
  // d5 is valid and comes first, so the refusal must come from the second id and cover the whole
  // request.
  auto refused = svc_->create_user(ctx, CreateUserInput{"", "", "Bob", "", {d5.id, foreign.id}});
  EXPECT_EQ(test::err_text(refused), "部门不属于该组织");
  EXPECT_EQ(test::err_text(svc_->create_user(ctx, CreateUserInput{"", "", "Bob", "", {999999}})), "部门不存在");
  // Neither refused creation may leave a user row behind.
  EXPECT_EQ(rows_of_users(), users_before);

  auto made = svc_->create_user(ctx, CreateUserInput{"", "", " Ann ", "", {d5.id, d7.id}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->is_new);
  EXPECT_EQ(made->name, "Ann");
  auto m = sql::first<types::UserOrg>(ctx_, db_, sql::where("user_id = ?", {made->user_id}));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->org_id, org_.id);
  EXPECT_TRUE((*m)->is_default);
  // Ordering by id gives the links as they were inserted, which the checks on the first and second
  // one rely on.
  auto links = sql::find<types::MemberDepartment>(ctx_, db_, [&] {
    auto q = sql::where("uin = ?", {(*m)->id});
    q.order = "id ASC";
    return q;
  }());
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].department_id, d5.id);
  EXPECT_TRUE((*links)[0].is_primary);
  EXPECT_EQ((*links)[1].department_id, d7.id);
  EXPECT_FALSE((*links)[1].is_primary);

  // Ann has no phone or e-mail either, so this also shows that empty values do not count as
  // duplicates.
  auto bare = svc_->create_user(ctx, CreateUserInput{"", "", "Cid"});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(reload(bare->user_id).phone, "");
}

// Counts the statements for a page of one member, then for a page of 150, and expects the same
// number; a read made per row would break it.
TEST_P(UserIntegration, ListUserPagesWithAFixedNumberOfReads) {
  const auto ctx = as(creator_.caller);
  const auto dept = make_department(org_.id, "Root");
  const auto second = make_department(org_.id, "Second");
  auto link = [&](std::uint64_t uin, std::uint64_t dept_id, bool primary) {
    types::MemberDepartment l;
    l.uin = uin;
    l.org_id = org_.id;
    l.department_id = dept_id;
    l.is_primary = primary;
    ASSERT_TRUE(sql::create(ctx_, db_, l));
  };
  // The primary link is inserted second but expected first in the listing, so insertion order
  // alone would fail.
  link(creator_.membership.id, second.id, false);
  link(creator_.membership.id, dept.id, true);
  auto me = reload(creator_.user.id);
  // A reference with no upload behind it makes the avatar step take part in both counts and is
  // shown unchanged.
  me.avatar_url = "file_missing";
  ASSERT_TRUE(sql::save(ctx_, db_, me));

  account::ListUserInput all;
  all.list_all = true;
  int before = statements();
  auto one = svc_->list_user(ctx, all);
  const int reads_for_one = statements() - before;
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->items.size(), 1u);
  const auto& item = one->items[0];
  EXPECT_EQ(item.uin, creator_.membership.id);
  ASSERT_EQ(item.departments.size(), 2u);
  EXPECT_EQ(item.departments[0].department_id, dept.id);
  EXPECT_EQ(item.departments[0].name, "Root");
  EXPECT_TRUE(item.departments[0].is_primary);
  EXPECT_EQ(item.departments[1].name, "Second");
  EXPECT_EQ(item.avatar_url, "file_missing");

  // Starts at 1 because the creator is already a member: 149 more make 150.
  for (int i = 1; i < 150; ++i) {
    types::User u;
    u.public_id = "usr_bulk" + std::to_string(i);
    u.name = "bulk" + std::to_string(i);
    u.avatar_url = "file_missing";
    ASSERT_TRUE(sql::create(ctx_, db_, u));
    link(join(u, org_.id).id, dept.id, true);
  }
  before = statements();
  auto many = svc_->list_user(ctx, all);
  EXPECT_EQ(statements() - before, reads_for_one);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->total, 150);
  EXPECT_EQ(many->limit, 150);
  EXPECT_EQ(many->items.size(), 150u);
  for (const auto& u : many->items) EXPECT_FALSE(u.departments.empty()) << u.name;

  struct Case {
    std::string name;
    account::ListUserInput in;
    std::int64_t want_limit, want_offset, want_total;
  } cases[] = {
      {"limit 0",
       [] {
         account::ListUserInput i;
         i.limit = 0;
         return i;
       }(),
       10, 0, 150},
      {"limit 151",
       [] {
         account::ListUserInput i;
         // One above the largest page: the limit goes back to 10 instead of being cut to 150, and
         // the negative offset becomes 0.
         i.limit = 151;
         i.offset = -3;
         return i;
       }(),
       10, 0, 150},
      {"list all",
       [] {
         account::ListUserInput i;
         // list_all overrides the limit of 5.
         i.limit = 5;
         i.list_all = true;
         return i;
       }(),
       150, 0, 150},
      {"department 0",
       [] {
         account::ListUserInput i;
         // A department that is set to 0 still filters, so nobody matches.
         i.department_id = 0;
         return i;
       }(),
       10, 0, 0},
      {"keyword",
       [] {
         account::ListUserInput i;
         // Matches bulk14 and bulk140 to bulk149, so 1 + 10 = 11, one more than fits the page of
         // 10.
         i.keyword = "bulk14";
         return i;
       }(),
       10, 0, 11},
  };
  for (const auto& c : cases) {
    auto got = svc_->list_user(ctx, c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->limit, c.want_limit) << c.name;
    EXPECT_EQ(got->offset, c.want_offset) << c.name;
    EXPECT_EQ(got->total, c.want_total) << c.name;
    // A page holds the smaller of both: min(11, 10) = 10 for the keyword, min(0, 10) = 0 for the
    // department.
    EXPECT_EQ(static_cast<std::int64_t>(got->items.size()), std::min(c.want_total, c.want_limit)) << c.name;
  }
}

TEST_P(UserIntegration, UpdateUserChangesColleaguesOnlyForTheCreator) {
  auto plain = add_member(org_, "plain");
  auto colleague = add_member(org_, "colleague");
  auto stranger = add_member(make_org("other"), "stranger");
  auto with_email = reload(colleague.user.id);
  with_email.email = "c@example.com";
  ASSERT_TRUE(sql::save(ctx_, db_, with_email));

  // A plain member may change only themself.
  auto denied =
      svc_->update_user(as(plain.caller), colleague.user.public_id, UpdateUserInput{"Hijack", {}, "evil@example.com"});
  EXPECT_TRUE(denied.error().same(account::ErrPermissionDenied)) << test::err_text(denied);
  EXPECT_EQ(reload(colleague.user.id).email, "c@example.com");
  auto self =
      svc_->update_user(as(plain.caller), plain.user.public_id, UpdateUserInput{" Plain ", {}, " p@example.com "});
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->name, "Plain");
  EXPECT_EQ(self->email, "p@example.com");
  EXPECT_EQ(self->uin, 0u);

  const auto ctx = as(creator_.caller);
  auto keep = svc_->update_user(ctx, colleague.user.public_id, UpdateUserInput{"  ", {}, std::nullopt});
  ASSERT_TRUE(keep) << keep.error().message();
  EXPECT_EQ(keep->name, "colleague");
  EXPECT_EQ(keep->email, "c@example.com");
  // An empty e-mail is present, so unlike the absent one it clears the value.
  auto cleared = svc_->update_user(ctx, colleague.user.public_id, UpdateUserInput{"Col", {}, ""});
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(reload(colleague.user.id).email, "");
  EXPECT_EQ(reload(colleague.user.id).name, "Col");

  // Being creator gives no right over another organisation's user: the membership lookup refuses
  // before that role is looked at.
  auto outside = svc_->update_user(ctx, stranger.user.public_id, UpdateUserInput{"X"});
  EXPECT_TRUE(outside.error().same(account::ErrPermissionDenied)) << test::err_text(outside);
  EXPECT_EQ(reload(stranger.user.id).name, "stranger");
  EXPECT_TRUE(svc_->update_user(ctx, "usr_nobody", UpdateUserInput{"X"}).error().same(account::ErrUserNotFound));
  EXPECT_TRUE(svc_->update_user(ctx, " ", UpdateUserInput{"X"}).error().same(account::ErrInvalidArg));
  // ctx_ carries no caller, hence the login error.
  EXPECT_TRUE(
      svc_->update_user(ctx_, plain.user.public_id, UpdateUserInput{"X"}).error().same(account::ErrLoginRequired));
}

TEST_P(UserIntegration, ReadsStayInsideTheOrganisation) {
  const auto ctx = as(creator_.caller);
  auto colleague = add_member(org_, "colleague", "13700137000");
  types::Organization other_org;
  auto stranger = make_org_with_creator("other", &other_org);

  auto by_phone = svc_->get_user(ctx, "", "13700137000");
  ASSERT_TRUE(by_phone) << by_phone.error().message();
  EXPECT_EQ(by_phone->public_id, colleague.user.public_id);
  // The id and the phone name different people, and the id wins.
  auto by_id_first = svc_->get_user(ctx, creator_.user.public_id, "13700137000");
  ASSERT_TRUE(by_id_first);
  EXPECT_EQ(by_id_first->public_id, creator_.user.public_id);
  // The stranger exists, yet the answer is the same as for nobody, unlike the permission error of
  // update_user.
  auto foreign = svc_->get_user(ctx, stranger.user.public_id, "");
  EXPECT_TRUE(foreign.error().same(account::ErrUserNotFound)) << test::err_text(foreign);
  EXPECT_EQ(test::err_text(foreign), "用户不存在");
  EXPECT_TRUE(svc_->get_user(ctx, "", "").error().same(account::ErrInvalidArg));

  // ListUin keeps answering after the organisation row is gone.
  auto uin = svc_->list_uin(as(stranger.caller));
  ASSERT_TRUE(uin) << uin.error().message();
  ASSERT_EQ(uin->uin.size(), 1u);
  EXPECT_EQ(uin->uin[0].company_name, "Org other");
  // Removes only the organisation row; the membership and user that list_uin starts from remain.
  ASSERT_TRUE(sql::remove<types::Organization>(ctx_, db_, sql::where("id = ?", {other_org.id})));
  uin = svc_->list_uin(as(stranger.caller));
  ASSERT_TRUE(uin) << uin.error().message();
  ASSERT_EQ(uin->uin.size(), 1u);
  const auto& info = uin->uin[0];
  EXPECT_EQ(info.uin, stranger.membership.id);
  EXPECT_EQ(info.subject_type, "company");
  EXPECT_EQ(info.subject_id, other_org.id);
  EXPECT_EQ(info.uin_status, "normal");
  EXPECT_EQ(info.name, "creator_other");
  EXPECT_EQ(info.company_name, "");
  EXPECT_EQ(info.company_status, "");

  // Bulk lookups: none asked reads nothing; the uin follows a default membership.
  const int before = statements();
  EXPECT_TRUE(svc_->get_users_by_uins(ctx_, {}).value().empty());
  EXPECT_TRUE(svc_->get_users_by_ids(ctx_, {}).value().empty());
  EXPECT_EQ(statements(), before);
  // The colleague now has two memberships; the uin expected below is still that of the first.
  join(colleague.user, other_org.id, false);
  auto byid = svc_->get_user_by_id(ctx_, colleague.user.id);
  ASSERT_TRUE(byid);
  EXPECT_EQ(byid->uin, colleague.membership.id);
  // The unknown uin is left out of the map and causes no error.
  auto uins = svc_->get_users_by_uins(ctx_, {colleague.membership.id, 999999});
  ASSERT_TRUE(uins);
  ASSERT_EQ(uins->size(), 1u);
  EXPECT_EQ(uins->at(colleague.membership.id).uin, colleague.membership.id);
  EXPECT_EQ(test::err_text(svc_->get_user_by_github_id(ctx_, 1)), "当前版本不支持此特性");
}

// ---- Avatars stored in S3 ----

testing::MotoServer& moto() { return testing::MotoServer::shared(); }

TEST_P(UserIntegration, AvatarReferenceShowsItsS3URL) {
  // One bucket per dialect keeps the two runs of this test apart.
  const std::string bucket = std::string("avatars-") + sql::dialect_name(GetParam());
  ASSERT_TRUE(moto().create_bucket(bucket));
  config::StorageConfig section;
  section.driver = "minio";
  section.endpoint = moto().endpoint();
  section.access_key = "testing";
  section.secret_key = "testing";
  section.region = "us-east-1";
  section.bucket = bucket;
  // The URL expected further down is built from this endpoint and bucket, so the store must be set
  // up before the read.
  auto st = infra::filestore::init(&section);
  ASSERT_TRUE(st) << st.error().message();
  const auto upload = upload_image(org_.id, "avatars/me.png");
  const auto foreign = upload_image(org_.id + 100, "avatars/foreign.png");

  auto stored =
      svc_->update_current_user(as(creator_.caller), UpdateCurrentUserInput{"", " " + upload.public_id + " "});
  ASSERT_TRUE(stored) << stored.error().message();
  // The update answers with the trimmed reference; get_user below turns it into a URL.
  EXPECT_EQ(stored->avatar_url, upload.public_id);
  EXPECT_EQ(reload(creator_.user.id).avatar_url, upload.public_id);

  auto shown = svc_->get_user(as(creator_.caller), creator_.user.public_id, "");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->avatar_url, moto().endpoint() + "/" + bucket + "/avatars/me.png");

  // Another organisation's upload stays as stored.
  ASSERT_TRUE(svc_->update_current_user(as(creator_.caller), UpdateCurrentUserInput{"", foreign.public_id}));
  shown = svc_->get_user(as(creator_.caller), creator_.user.public_id, "");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->avatar_url, foreign.public_id);
}

// Each TEST_P above runs twice, once per dialect, with dialect_param_name supplying the suffix of
// its name.
INSTANTIATE_TEST_SUITE_P(Dialects, UserIntegration, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter
