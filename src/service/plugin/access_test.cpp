/*
 * Tests the plugin access rules and permission updates against PostgreSQL and SQLite, and the
 * translation of plugin errors into HTTP answers. The shared fixture builds two organisations,
 * their members and one private skill with an owner, an admin and a viewer; the tests then call
 * the access manager directly or go through the service. Refusals are checked by error identity as
 * well as by the roles left in the database, so a request that fails halfway would show up. The
 * error map test needs no database and runs once.
 */
#include "service/plugin/access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/response/error_map.hpp"
#include "service/plugin/test_support.hpp"

namespace malvoss::service::plugin {
namespace {

using test::Member;

// Starting state shared by the database tests. Tests change skill_ and its bindings freely, since
// SetUp builds new ones for each test.
class PluginAccessIntegration : public test::PluginDbTest {
 protected:
  void SetUp() override {
    PluginDbTest::SetUp();
    org_ = make_org("acme");
    other_org_ = make_org("other");
    owner_ = add_member(org_, "olivia");
    admin_ = add_member(org_, "adam");
    viewer_ = add_member(org_, "vera");
    // Neither this member nor the next has a binding on skill_, so second_viewer_ starts without
    // any role despite its name.
    plain_ = add_member(org_, "mia");
    second_viewer_ = add_member(org_, "victor");
    // Belongs only to the other organisation, which makes it useful both as a foreign plugin's
    // owner and as a member that must be refused.
    outsider_ = add_member(other_org_, "otto");
    skill_ = make_plugin(org_, "pdf", "skill", "private",
                         {{owner_.uin, "owner"}, {admin_.uin, "admin"}, {viewer_.uin, "viewer"}});
  }

  // Each pair is a user's public id and a role. Both strings are passed on untouched, so padded
  // ids and wrongly cased roles reach the service as the test wrote them.
  UpdatePluginPermissionsRequest request(std::string visibility,
                                         std::vector<std::pair<std::string, std::string>> members) {
    UpdatePluginPermissionsRequest r;
    r.visibility = std::move(visibility);
    for (auto& [id, role] : members) r.members.push_back({{id}, role});
    return r;
  }

  std::uint64_t org_ = 0, other_org_ = 0;
  Member owner_, admin_, viewer_, plain_, second_viewer_, outsider_;
  types::Plugin skill_;
};

// Covers the decision table of require_action, then the checks that rest on it. Each plugin
// differs from skill_ in one respect that matters: visibility, kind, status or organisation.
TEST_P(PluginAccessIntegration, ActionsByRoleVisibilityAndState) {
  auto pub = make_plugin(org_, "notes", "skill", "public", {{owner_.uin, "owner"}});
  auto mcp = make_plugin(org_, "search", "mcp", "private", {{owner_.uin, "owner"}});
  auto archived = make_plugin(org_, "old", "skill", "public", {{owner_.uin, "owner"}}, "archived");
  auto foreign = make_plugin(other_org_, "pdf", "skill", "public", {{outsider_.uin, "owner"}});
  // NotFound and Forbidden are kept apart on purpose: the first hides the plugin, while the second
  // goes to callers who may know of it but lack the action.
  enum Want { Ok, NotFound, Forbidden };
  // The plugin is a pointer so that a null one can be a case too. The pointers refer to the locals
  // above and the fixture, which outlive the loop.
  struct Case {
    const types::Plugin* plugin;
    std::uint64_t uin;
    std::string_view action;
    Want want;
  };
  const std::vector<Case> cases = {
      {&skill_, owner_.uin, kActionView, Ok},
      {&skill_, owner_.uin, kActionDelete, Ok},
      {&skill_, owner_.uin, kActionVisibilityUpdate, Ok},
      {&skill_, owner_.uin, kActionPermissionUpdate, Ok},
      {&skill_, admin_.uin, kActionUpdate, Ok},
      {&skill_, admin_.uin, kActionPermissionRead, Ok},
      {&skill_, admin_.uin, kActionPermissionUpdate, Ok},
      {&skill_, admin_.uin, kActionDelete, Forbidden},
      {&skill_, admin_.uin, kActionVisibilityUpdate, Forbidden},
      {&skill_, viewer_.uin, kActionView, Ok},
      {&skill_, viewer_.uin, kActionUse, Ok},
      {&skill_, viewer_.uin, kActionUpdate, Forbidden},
      {&skill_, viewer_.uin, kActionPermissionRead, Forbidden},
      {&skill_, plain_.uin, kActionView, NotFound},  // private: its existence stays hidden
      {&pub, plain_.uin, kActionView, Ok},
      {&pub, plain_.uin, kActionUse, Ok},
      {&pub, plain_.uin, kActionUpdate, Forbidden},
      {&pub, plain_.uin, kActionPermissionRead, Forbidden},
      {&pub, 0, kActionView, NotFound},  // a worker caller
      {&skill_, 0, kActionUse, NotFound},
      {&mcp, plain_.uin, kActionView, NotFound},
      {&mcp, owner_.uin, kActionUse, Ok},
      {&archived, owner_.uin, kActionView, NotFound},
      {&foreign, outsider_.uin, kActionView, NotFound},  // asked for in another organisation
      {nullptr, owner_.uin, kActionView, NotFound},
  };
  PluginAccessManager access(db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.plugin ? c.plugin->code : "none") << " uin " << c.uin << " "
                                      << c.action);
    // The organisation passed is org_ in each case, so the foreign plugin is refused at the
    // organisation comparison, even for the member who owns it.
    auto st = access.require_action(ctx_, org_, c.uin, c.plugin, c.action);
    switch (c.want) {
      case Ok: EXPECT_TRUE(st) << st.error().message(); break;
      // The assertion stops the test before error() is read from a successful status.
      case NotFound: ASSERT_FALSE(st); EXPECT_TRUE(st.error().is(ErrPluginNotFound)) << st.error().message(); break;
      case Forbidden:
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(ErrPluginForbidden)) << st.error().message();
        break;
    }
  }

  // The publishers' check reads only the direct role.
  EXPECT_TRUE(access.require_update_permission(ctx_, org_, admin_.uin, skill_));
  // The viewer holds a role and could view the skill, but this check accepts only owner and admin
  // and never consults the policy.
  auto refused = access.require_update_permission(ctx_, org_, viewer_.uin, skill_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrPluginForbidden));

  // Permissions of an MCP plugin are unsupported, even for a caller who cannot see it.
  auto unsupported = service_.get_plugin_permissions(ctx_, org_, plain_.uin, mcp.public_id);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().is(ErrPluginPermissionUnsupported));
  EXPECT_EQ(unsupported.error().message(), "plugin permission configuration is not supported for this plugin type");
  auto viewer_read = service_.get_plugin_permissions(ctx_, org_, viewer_.uin, skill_.public_id);
  // The viewer can see the skill but its role lacks the permission read action, so the answer is
  // forbidden and not "not found".
  ASSERT_FALSE(viewer_read);
  EXPECT_TRUE(viewer_read.error().is(ErrPluginForbidden));

  // Deleting the plugin's permission records leaves nobody with a role.
  ASSERT_TRUE(access.soft_delete_plugin_permission_resource(ctx_, org_, skill_.id));
  EXPECT_TRUE(roles_of(skill_).empty());
  // The in-memory skill_ is still active and private. With the owner's binding gone there is no
  // role and no public fallback, so even the owner gets not found.
  auto gone = access.require_action(ctx_, org_, owner_.uin, &skill_, kActionView);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrPluginNotFound));
}

// Sends requests that each break one rule and expects the matching message. Since all of them come
// from the owner, the refusals stem from the content and not from missing rights.
TEST_P(PluginAccessIntegration, UpdateRefusalsInOrderAndNothingChanges) {
  const auto before = roles_of(skill_);
  const std::string o = owner_.user.public_id;
  struct Case {
    // An empty optional is handed to the service as a null pointer, which is how the missing
    // request is tested.
    std::optional<UpdatePluginPermissionsRequest> req;
    std::string message;
  };
  // Ids are compared after trimming: a space, the owner's id and a tab count as the owner again,
  // hence a duplicate, and an id of two spaces counts as missing. Visibility and role are matched
  // exactly, so "Public", " private" and "Owner" are refused. An extra owner beside the real one
  // and a sole wrong owner give different messages.
  const std::vector<Case> cases = {
      {std::nullopt, "request is required"},
      {request("Public", {{o, "owner"}}), "visibility must be public or private"},
      {request(" private", {{o, "owner"}}), "visibility must be public or private"},
      {request("private", {{o, "owner"}, {"  ", "viewer"}}), "member user_public_id is required"},
      {request("private", {{o, "Owner"}}), "invalid member role"},
      {request("private", {{o, "owner"}, {admin_.user.public_id, "member"}}), "invalid member role"},
      {request("private", {{o, "owner"}, {o, "owner"}}), "duplicate member user_public_id"},
      {request("private", {{o, "owner"}, {" " + o + "\t", "viewer"}}), "duplicate member user_public_id"},
      {request("private", {{o, "owner"}, {admin_.user.public_id, "owner"}}),
       "only the current owner may hold the owner role"},
      {request("private", {{admin_.user.public_id, "admin"}}), "owner must be present in members"},
      {request("private", {{admin_.user.public_id, "owner"}}), "owner must be the current plugin owner"},
      {request("private", {{o, "owner"}, {outsider_.user.public_id, "viewer"}}),
       "member is not an active organization member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = service_.update_plugin_permissions(ctx_, org_, owner_.uin, skill_.public_id, c.req ? &*c.req : nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidPluginPermission));
    // The whole text is compared, with the common prefix, so a request refused by another rule
    // than the intended one fails here.
    EXPECT_EQ(r.error().message(), "invalid plugin permission request: " + c.message);
    EXPECT_EQ(plugin_error_map().answer(r.error()).status, 400);
    EXPECT_EQ(plugin_error_map().answer(r.error()).code, 40001);
  }
  // The snapshot was taken before the first request, so one comparison after the loop covers the
  // bindings for all the cases.
  EXPECT_EQ(roles_of(skill_), before);
  EXPECT_EQ(reload(skill_).visibility, "private");
}

// Walks one skill through successive updates, where each step starts from the bindings the
// previous one left. Reordering the steps would change the expected lists.
TEST_P(PluginAccessIntegration, UpdateAppliesTheDifference) {
  // The owner: a padded id resolves like the bare one, a new viewer comes, the old viewer goes.
  auto req = request("public", {{owner_.user.public_id, "owner"},
                                {" " + second_viewer_.user.public_id, "viewer"},
                                {admin_.user.public_id + " ", "admin"}});
  auto view = service_.update_plugin_permissions(ctx_, org_, owner_.uin, skill_.public_id, &req);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->visibility, "public");
  // The request named the owner, victor and adam in that order, but the view is expected with the
  // strongest role first: owner, admin, viewer.
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& m : view->members) listed.emplace_back(m.user.public_id, m.role);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{owner_.user.public_id, "owner"},
                                                                      {admin_.user.public_id, "admin"},
                                                                      {second_viewer_.user.public_id, "viewer"}}));
  EXPECT_EQ(view->members[0].user.email, "olivia@example.com");
  // Checks the stored bindings and not just the returned view. vera was left out of the request,
  // so her binding must be gone.
  EXPECT_EQ(roles_of(skill_), (std::map<std::uint64_t, std::string>{
                                  {owner_.uin, "owner"}, {admin_.uin, "admin"}, {second_viewer_.uin, "viewer"}}));
  EXPECT_EQ(reload(skill_).visibility, "public");
  skill_ = reload(skill_);

  // An admin may change roles and members, but not the visibility: such a request is refused whole.
  auto sneaky = request("private", {{owner_.user.public_id, "owner"}, {viewer_.user.public_id, "viewer"}});
  auto refused = service_.update_plugin_permissions(ctx_, org_, admin_.uin, skill_.public_id, &sneaky);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrPluginForbidden));
  // The refused request listed two members. Three bindings still present shows that its member
  // changes were not applied before the visibility was rejected.
  EXPECT_EQ(roles_of(skill_).size(), 3u);
  // Keeps the visibility at public, so the admin needs no right to change it. It promotes victor
  // from viewer to admin and brings vera back as viewer.
  auto fair = request("public", {{owner_.user.public_id, "owner"},
                                 {viewer_.user.public_id, "viewer"},
                                 {second_viewer_.user.public_id, "admin"},
                                 {admin_.user.public_id, "admin"}});
  auto admin_view = service_.update_plugin_permissions(ctx_, org_, admin_.uin, skill_.public_id, &fair);
  ASSERT_TRUE(admin_view) << admin_view.error().message();
  listed.clear();
  for (const auto& m : admin_view->members) listed.emplace_back(m.user.public_id, m.role);
  // Equal strength keeps binding order: adam's binding is older than victor's.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{owner_.user.public_id, "owner"},
                                                                      {admin_.user.public_id, "admin"},
                                                                      {second_viewer_.user.public_id, "admin"},
                                                                      {viewer_.user.public_id, "viewer"}}));
  auto read = service_.get_plugin_permissions(ctx_, org_, admin_.uin, skill_.public_id);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->members.size(), 4u);

  // A viewer may not administer.
  auto by_viewer = service_.update_plugin_permissions(ctx_, org_, viewer_.uin, skill_.public_id, &fair);
  ASSERT_FALSE(by_viewer);
  EXPECT_TRUE(by_viewer.error().is(ErrPluginForbidden));

  // Without a user repository the view cannot be built.
  PluginServiceImpl bare;
  // Only the database handle is set. The owner passes the access checks, so the call gets as far
  // as needing the user repository.
  bare.db = db_;
  auto no_repo = bare.get_plugin_permissions(ctx_, org_, owner_.uin, skill_.public_id);
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().message(), "plugin service user repository is not configured");
}

// Updates of one plugin hold the resource's row lock: each applies on what the previous left, so
// concurrent owners adding the same member never collide on its binding.
TEST_P(PluginAccessIntegration, ConcurrentUpdatesSerialise) {
  if (!pg()) GTEST_SKIP() << "row locks are PostgreSQL's; SQLite serialises whole transactions";
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before those locals go out
    // of scope.
    threads.emplace_back([&, i] {
      // Even threads make victor an admin and odd ones a viewer, so the updates really differ. All
      // of them add mia, whose binding does not exist at the start, which is where inserts could
      // collide.
      auto req = request("private", {{owner_.user.public_id, "owner"},
                                     {second_viewer_.user.public_id, i % 2 ? "viewer" : "admin"},
                                     {plain_.user.public_id, "viewer"}});
      auto r = service_.update_plugin_permissions(ctx_, org_, owner_.uin, skill_.public_id, &req);
      // A non-fatal failure is recorded here, since a fatal assertion would only leave the lambda
      // and not the test.
      if (!r) {
        ADD_FAILURE() << r.error().message();
        ++failures;
      }
    });
  }
  // Results may be read only after all threads have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto roles = roles_of(skill_);
  // The owner, victor and mia remain, while adam and vera were left out of each request. victor's
  // role depends on which thread came last, so it is not checked.
  EXPECT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[plain_.uin], "viewer");
}

// Checks that errors reach the client with the right status and code, whether they arrive bare,
// wrapped with more context or as a cause inside another error.
TEST(PluginErrorMap, AnswersOfTheContractErrors) {
  struct Case {
    Error err;
    int status;
    std::int64_t code;
  };
  // The two definition and kind errors are built from text alone, so the map can know them only by
  // their message. An unrelated message such as "connection refused" must end as a 500.
  const std::vector<Case> cases = {
      {ErrPluginNotFound, 404, 40401},
      {platform::wrap(ErrPluginForbidden, "publish"), 403, 40301},
      {ErrPluginPermissionUnsupported, 400, 40001},
      {Error::with_causes("bad name", {Error::make("bad name"), ErrInvalidSkillPackage}), 400, 40001},
      {ErrInvalidPluginConfig, 400, 40002},
      {Error::make("invalid plugin definition: schema"), 400, 40002},
      {Error::make("plugin kind cannot change"), 400, 40002},
      {Error::make("connection refused"), 500, 50001},
  };
  for (const auto& c : cases) {
    auto a = plugin_error_map().answer(c.err);
    EXPECT_EQ(a.status, c.status) << c.err.message();
    EXPECT_EQ(a.code, c.code) << c.err.message();
  }
  EXPECT_EQ(plugin_error_map().answer(ErrPluginNotFound).message, "plugin not found");
}

// Runs each TEST_P of the fixture once per dialect. The plain TEST above is not multiplied.
INSTANTIATE_TEST_SUITE_P(Dialects, PluginAccessIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
