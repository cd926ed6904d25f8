/*
 * Exercises the activity feed from its cursor text up to full project histories. The first test
 * needs no database; the others run on a fixture that creates one project and are repeated for
 * each SQL dialect. Entries are planted directly through the DAO, written by a second service
 * instance that exposes the writers, or produced by real project operations, then read back
 * through the public listing call. Ordering depends on a manual clock: a test advances it when its
 * entries must be newer than those already there, and leaves it still to force ties.
 */
#include <gtest/gtest.h>

#include "infra/db/project_activity_dao.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/encoding.hpp"
#include "service/project/service_impl.hpp"
#include "service/project/test_support.hpp"

namespace malvoss::service::project::test {
namespace {

TEST(ActivityCursorTest, RoundTripAndRefusals) {
  // 1,750,000,000 seconds after the epoch is 2025-06-15T15:06:40Z; the extra 120 ms checks that
  // fractions of a second survive the round trip.
  const platform::TimePoint t = platform::TimePoint{} + std::chrono::seconds(1'750'000'000) +
                                std::chrono::nanoseconds(120'000'000);
  const std::string c = encode_project_activity_cursor(t, 9);
  auto raw = platform::base64::RawUrl.decode(c);
  ASSERT_TRUE(raw);
  // Pins the exact wire text, including field order and the fraction cut to ".12", because clients
  // hold on to these cursors between requests.
  EXPECT_EQ(*raw, R"({"created_at":"2025-06-15T15:06:40.12Z","id":9})");
  // Blanks around the cursor are trimmed before decoding.
  auto back = decode_project_activity_cursor(" " + c + " ");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, t);
  EXPECT_EQ(back->second, 9u);

  auto enc = [](std::string_view s) { return platform::base64::RawUrl.encode(s); };
  struct Case {
    const char* name;
    std::string cursor;
  };
  // The cases fail at different stages, some at base64, some at JSON, some on the zero checks, yet
  // all must give the same message. "a+b/c" uses the two characters that the URL-safe alphabet
  // replaces.
  for (const auto& c2 : std::vector<Case>{{"id 0", enc(R"({"created_at":"2025-06-15T15:06:40Z","id":0})")},
                                          {"no created_at", enc(R"({"id":3})")},
                                          {"zero time", enc(R"({"created_at":"0001-01-01T00:00:00Z","id":3})")},
                                          {"padded", platform::base64::Url.encode(R"({"id":3})") + "=="},
                                          {"not base64url", "a+b/c"},
                                          {"not json", enc("created_at")}}) {
    EXPECT_EQ(err_text(decode_project_activity_cursor(c2.cursor)), "invalid cursor") << c2.name;
  }
  // " a" and "a " are one value after trimming, and the first position wins.
  EXPECT_EQ(unique_string_slice({" a", "b", "", "a ", "  ", "c"}), (std::vector<std::string>{"a", "b", "c"}));
}

// Shared fixture: project_ belongs to owner_ with alice_ as member, which leaves bob_ and carol_
// as outsiders. Its creation already puts entries in the feed, so tests either account for those
// or make newer ones.
class ActivityTest : public ProjectTest {
 protected:
  void SetUp() override {
    // The base setup must run first, since create, the members, the database and the clock are
    // used right after it.
    ProjectTest::SetUp();
    project_ = create(owner_, {user(alice_)});
    // Built apart from svc_ because the writers are called on the implementation class. Sharing
    // db_ and clock_ makes its rows visible to svc_ and puts them on the same timeline.
    impl_ = std::make_shared<ProjectServiceImpl>([&] {
      ProjectServiceDeps deps;
      deps.db = db_;
      deps.user_repo = adapter::new_user(db_);
      deps.clock = &clock_;
      return deps;
    }());
  }

  // Inserts a row straight through the DAO. No user translation or check takes place, so op may be
  // any string, even an id that matches nobody. The time defaults to the current test clock, and
  // the returned id is read from the record after the insert.
  std::uint64_t add(std::string op, std::string action, types::ProjectActivityPayload p = {},
                    std::optional<platform::TimePoint> at = std::nullopt) {
    types::ProjectActivity a;
    a.project_id = project_;
    a.operator_id = std::move(op);
    a.action_type = std::move(action);
    a.payload = std::move(p);
    a.created_at = at.value_or(clock_.now());
    auto st = infra::db::create_project_activity(ctx_, db_, a);
    EXPECT_TRUE(st) << st.error().message();
    return a.id;
  }

  // Lists as the given member and expects success. On failure it records the error and returns an
  // empty list, so callers should assert the size before indexing items.
  ProjectActivityList list(const Member& by, ListProjectActivitiesRequest req) {
    auto got = svc_->list_project_activities(as(by), &req);
    EXPECT_TRUE(got) << err_text(got);
    return got ? *got : ProjectActivityList{};
  }

  std::string project_;
  std::shared_ptr<ProjectServiceImpl> impl_;
};

TEST_P(ActivityTest, PagesByTimeThenId) {
  // The creation wrote two entries (created, participants); add 8 at one time.
  clock_.advance(std::chrono::seconds(5));
  std::vector<std::uint64_t> same;
  // The clock stands still here, so all eight share one created_at and only the id can order them.
  for (int i = 0; i < 8; ++i) same.push_back(add("usr_owner", "project.skills.changed"));
  ListProjectActivitiesRequest req;
  req.project_id = project_;
  req.limit = 5;
  auto first = list(owner_, req);
  ASSERT_EQ(first.items.size(), 5u);
  // Equal times fall back to the id, highest first: the page holds same[7] down to same[3].
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first.items[i].id, same[7 - i]);
  ASSERT_FALSE(first.next_cursor.empty());
  req.cursor = first.next_cursor;
  auto second = list(owner_, req);
  ASSERT_EQ(second.items.size(), 5u);  // exactly full: a cursor even though only nothing older is left
  // The cursor points at same[3], whose time equals that of the rows left over. Comparing time
  // alone would either skip same[2] to same[0] or repeat earlier rows.
  EXPECT_EQ(second.items[0].id, same[2]);
  // Both creation entries close the history, with the participants entry listed before the created
  // one. That makes ten rows in all, exactly two pages of five.
  EXPECT_EQ(second.items[3].action_type, "project.participants.changed");
  EXPECT_EQ(second.items[4].action_type, "project.created");
  ASSERT_FALSE(second.next_cursor.empty());
  req.cursor = second.next_cursor;
  auto third = list(owner_, req);
  EXPECT_TRUE(third.items.empty());
  EXPECT_TRUE(third.next_cursor.empty());
  // An empty cursor is left out of the JSON altogether, while items stays as an array.
  EXPECT_EQ(*json::encode(third), R"({"items":[]})");

  // The project id is still valid at this point, so the error can only come from the cursor.
  req.cursor = "%%%";
  EXPECT_EQ(err_text(svc_->list_project_activities(as(owner_), &req)), "invalid cursor");
  // The cursor is decoded before the project is looked up, so it has to be cleared for the project
  // error to surface.
  req.cursor.clear();
  req.project_id = "prj_nope";
  EXPECT_EQ(err_text(svc_->list_project_activities(as(owner_), &req)), "project not found");
  // The bare ctx_ carries no caller, and this is refused before the null request matters.
  EXPECT_EQ(err_text(svc_->list_project_activities(ctx_, nullptr)), "user not authenticated or org not set");
}

TEST_P(ActivityTest, LimitsAndScope) {
  // More rows than the maximum of 100, so the 500 case shows the cap at work and not the feed
  // running out.
  for (int i = 0; i < 110; ++i) {
    clock_.advance(std::chrono::milliseconds(1));
    add("usr_owner", "project.skills.changed");
  }
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // Zero and negative limits take the default, 7 passes through, and 500 is cut to 100.
  for (const auto& c : std::vector<Case>{{0, 20}, {-3, 20}, {7, 7}, {500, 100}}) {
    ListProjectActivitiesRequest req;
    req.limit = c.limit;
    EXPECT_EQ(list(owner_, req).items.size(), c.want) << c.limit;
  }
  // Across the caller's projects; a caller bound to none gets an empty page.
  const std::string other = create(alice_, {}, "Alice's");
  ListProjectActivitiesRequest all;
  all.limit = 100;
  auto mine = list(alice_, all);
  std::set<std::string> projects;
  for (const auto& it : mine.items) projects.insert(it.project_id);
  EXPECT_EQ(projects, (std::set<std::string>{project_, other}));
  // Carol belongs to no project here; the null request also covers the default scope.
  auto none = svc_->list_project_activities(as(carol_), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_TRUE(none->next_cursor.empty());
}

TEST_P(ActivityTest, OperatorFilterMergesBothFields) {
  add("usr_bob", "project.skills.changed");
  add("usr_carol", "project.skills.changed");
  ListProjectActivitiesRequest req;
  // The blanks and the repeat in operator_ids check that both fields are trimmed and merged as one
  // set. The owner's creation entries must be filtered out.
  req.operator_id = " usr_bob ";
  req.operator_ids = {"usr_bob", "", "usr_carol"};
  // A multiset, so that an entry returned twice because of the repeated id would show up.
  std::multiset<std::string> ops;
  for (const auto& it : list(owner_, req).items) ops.insert(it.operator_id);
  EXPECT_EQ(ops, (std::multiset<std::string>{"usr_bob", "usr_carol"}));
  // With the list cleared, the single field must still filter on its own.
  req.operator_ids.clear();
  auto only = list(owner_, req);
  ASSERT_EQ(only.items.size(), 1u);
  EXPECT_EQ(only.items[0].operator_.name, "bob");
}

TEST_P(ActivityTest, ExpansionNamesUsersTeammatesAndPlugins) {
  auto helper = add_assistant(1, "helper", "active", "public");
  types::Plugin skill;
  skill.public_id = "plugin_deploy";
  skill.org_id = 1;
  // The code differs from the public id, so the test can tell which of the two a lookup matched.
  skill.code = "deploy";
  skill.kind = "skill";
  skill.name = "Deploy";
  ASSERT_TRUE(sql::create(ctx_, db_, skill));
  types::Plugin mcp = skill;
  // Clears the key copied from the Skill, so the second insert is for a row of its own.
  mcp.id = 0;
  mcp.public_id = "plugin_git";
  mcp.code = "git";
  mcp.kind = "mcp";
  mcp.name = "Git";
  ASSERT_TRUE(sql::create(ctx_, db_, mcp));

  types::ProjectActivityPayload p;
  // A Skill stored by code, an unknown id and a repeat: the first and third must resolve to
  // plugin_deploy, and all three must keep their places.
  p.added_skill_ids = {"deploy", "nope", "deploy"};
  // MCPs resolve by public id only, so "git", which is merely a code, must come back unresolved.
  p.removed_mcp_ids = {"plugin_git", "git"};
  p.added_member_ids = {"usr_bob", "usr_ghost"};
  p.added_ai_teammate_ids = {helper.public_id, "assistant_gone"};
  // Makes this the newest entry, so that a limit of 1 returns it alone.
  clock_.advance(std::chrono::seconds(1));
  add("usr_alice", "project.skills.changed", p);

  ListProjectActivitiesRequest req;
  req.limit = 1;
  auto page = list(owner_, req);
  ASSERT_EQ(page.items.size(), 1u);
  const auto& v = page.items[0].payload;
  using S = ProjectActivitySkill;
  using A = ProjectActivityActor;
  EXPECT_EQ(page.items[0].operator_, (A{"usr_alice", "alice", ""}));
  EXPECT_EQ(v.added_skills, (std::vector<S>{{"plugin_deploy", "Deploy", ""}, {"nope", "", ""}, {"plugin_deploy", "Deploy", ""}}));
  EXPECT_EQ(v.removed_mcps, (std::vector<S>{{"plugin_git", "Git", ""}, {"git", "", ""}}));
  // A user who cannot be found keeps the stored id with an empty name and does not vanish from the
  // list.
  EXPECT_EQ(v.added_members, (std::vector<A>{{"usr_bob", "bob", ""}, {"usr_ghost", "", ""}}));
  EXPECT_EQ(v.added_ai_teammates, (std::vector<A>{{helper.public_id, "helper", ""}, {"assistant_gone", "", ""}}));

  // A stored payload with null lists comes back with eight empty arrays.
  auto st = db_.exec(ctx_,
                     "INSERT INTO tovrin_project_activity (project_id, operator_id, action_type, payload, version,"
                     " created_at) VALUES (?, ?, ?, ?, 1, ?)",
                     {project_, "usr_owner", "project.created",
                      R"({"added_skill_ids":null,"removed_skill_ids":null,"added_member_ids":null})",
                      clock_.now() + std::chrono::seconds(1)});
  // This row is one second newer, so the same request with limit 1 now returns it. Its payload
  // leaves out the other five lists entirely, which covers missing keys as well as nulls.
  ASSERT_TRUE(st) << st.error().message();
  auto top = list(owner_, req);
  ASSERT_EQ(top.items.size(), 1u);
  EXPECT_EQ(*json::encode(top.items[0].payload),
            R"({"added_skills":[],"removed_skills":[],"added_mcps":[],"removed_mcps":[],"added_members":[],)"
            R"("removed_members":[],"added_ai_teammates":[],"removed_ai_teammates":[]})");
}

// Calls the writers directly, first on the paths that must refuse and then for a worker and a
// user, and reads both results back through the feed.
TEST_P(ActivityTest, WritersStoreEveryListAndWorkersActAsTheirTeammate) {
  auto helper = add_assistant(1, "helper", "active", "public");
  types::WorkerDeployment dep;
  dep.org_id = 1;
  dep.digital_assistant_id = helper.id;
  dep.worker_id = 2;
  const types::Caller worker{0, 1, 2, std::string(types::kCallerKindWorker), types::kAuthStateSucc};
  // Differs from worker only in its organization, 2 instead of 1, so the refusal below must come
  // from comparing it with the teammate's.
  const types::Caller stranger_worker{0, 2, 2, std::string(types::kCallerKindWorker), types::kAuthStateSucc};
  const types::Caller member{alice_.uin(), 1, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc};
  clock_.advance(std::chrono::seconds(1));
  // A null plugin falls back to the Skill action with an empty payload; the pair is reused for the
  // refusal checks.
  auto [action, payload] = project_plugin_activity(nullptr, true);
  EXPECT_EQ(action, "project.skills.changed");
  EXPECT_EQ(err_text(impl_->create_project_plugin_activity(ctx_, db_, project_, worker, nullptr, action, payload)),
            "worker deployment is required");
  EXPECT_EQ(
      err_text(impl_->create_project_plugin_activity(ctx_, db_, project_, stranger_worker, &dep, action, payload)),
      "worker assistant not found");
  types::Plugin mcp;
  // Upper case on purpose: the kind must match "mcp" whatever its case.
  mcp.kind = "MCP";
  mcp.public_id = "plugin_m";
  std::tie(action, payload) = project_plugin_activity(&mcp, false);
  EXPECT_EQ(action, "project.mcps.changed");
  ASSERT_TRUE(impl_->create_project_plugin_activity(ctx_, db_, project_, worker, &dep, action, payload));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(impl_->create_project_plugin_activity(ctx_, db_, project_, member, nullptr, action, payload));
  // No user has this uin, so the operator cannot be translated and nothing is written.
  EXPECT_EQ(err_text(impl_->create_project_activity(ctx_, db_, project_, 9999, action, payload)),
            "user 9999 public_id not found");

  // Looks up the worker's row by the teammate's public id, which also proves that id was stored as
  // the operator. The raw text is checked because the read side would turn nulls into empty arrays
  // and hide them.
  auto stored_row = db_.query_row(ctx_, "SELECT payload FROM tovrin_project_activity WHERE operator_id = ?",
                                  {helper.public_id});
  ASSERT_TRUE(stored_row) << stored_row.error().message();
  auto text = stored_row->get<std::string>(0);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("null"), std::string::npos) << *text;

  ListProjectActivitiesRequest req;
  req.limit = 2;
  auto page = list(owner_, req);
  ASSERT_EQ(page.items.size(), 2u);
  // The member wrote one second after the worker, so alice comes first.
  EXPECT_EQ(page.items[0].operator_id, "usr_alice");
  EXPECT_EQ(page.items[1].operator_id, helper.public_id);
  // Operators are looked up among users only, so the teammate's id comes back without a name.
  EXPECT_EQ(page.items[1].operator_, (ProjectActivityActor{helper.public_id, "", ""}));
  // plugin_m was never inserted, so only its id is shown.
  EXPECT_EQ(page.items[1].payload.removed_mcps, (std::vector<ProjectActivitySkill>{{"plugin_m", "", ""}}));
}

// Guards the batched expansion: a lookup made once per row would make the page of 20 cost more
// statements than the page of 1.
TEST_P(ActivityTest, PageCostsTheSameStatementsForAnySize) {
  auto helper = add_assistant(1, "helper", "active", "public");
  types::Plugin skill;
  skill.public_id = "plugin_s";
  skill.org_id = 1;
  skill.code = "s";
  skill.kind = "skill";
  ASSERT_TRUE(sql::create(ctx_, db_, skill));
  const std::vector<std::string> users = {"usr_alice", "usr_bob", "usr_carol"};
  for (int i = 0; i < 20; ++i) {
    types::ProjectActivityPayload p;
    // Members and operators rotate through three users, so the larger page really holds several
    // distinct ids.
    p.added_member_ids = {users[i % 3]};
    p.added_ai_teammate_ids = {helper.public_id};
    p.added_skill_ids = {"s"};
    // No such plugin is stored, but the id still triggers the MCP list. Each entry thus needs
    // every kind of lookup, and both page sizes take the same path.
    p.added_mcp_ids = {"plugin_x"};
    clock_.advance(std::chrono::milliseconds(1));
    add(users[(i + 1) % 3], "project.skills.changed", p);
  }
  auto statements = [&](std::int64_t limit) {
    ListProjectActivitiesRequest req;
    req.project_id = project_;
    req.limit = limit;
    // Takes the difference, since the counter has been running since before this call.
    const int before = counter_->count();
    EXPECT_EQ(list(owner_, req).items.size(), static_cast<std::size_t>(limit));
    return counter_->count() - before;
  };
  // Only equality is asserted, not a fixed number, so adding a constant query to the listing does
  // not break the test.
  EXPECT_EQ(statements(1), statements(20));
}

// A project with two members and a teammate, its members changed twice, its feed paged with
// the returned cursor.
TEST_P(ActivityTest, WalkthroughPagesTheWholeHistory) {
  auto helper = add_assistant(1, "helper", "active", "public");
  const std::string id = create(owner_, {user(alice_), user(bob_), teammate(helper)}, "Walk");
  clock_.advance(std::chrono::seconds(1));
  UpdateProjectRequest first;
  // The members given replace the old set: bob is left out and carol is new. Alice only changes
  // role, and the expected line shows that this adds nothing to the payload.
  first.members = std::vector<MemberInput>{user(alice_, "admin"), user(carol_), teammate(helper)};
  ASSERT_TRUE(svc_->update_project(as(owner_), id, first));
  clock_.advance(std::chrono::seconds(1));
  UpdateProjectRequest second;
  // Drops just the teammate, so this entry carries a single removal.
  second.members = std::vector<MemberInput>{user(alice_, "admin"), user(carol_)};
  ASSERT_TRUE(svc_->update_project(as(owner_), id, second));

  ListProjectActivitiesRequest req;
  req.project_id = id;
  req.limit = 2;
  std::vector<std::string> seen;
  // Four entries at two per page need three calls, the last one empty because the second page is
  // full. The bound of five keeps a cursor that never ends from hanging the test.
  for (int page = 0; page < 5; ++page) {
    auto got = list(owner_, req);
    for (const auto& it : got.items) {
      std::string line = it.action_type;
      // Flattens each entry to one line in a fixed order, users before teammates and additions
      // before removals, so the whole history compares as plain strings.
      for (const auto& m : it.payload.added_members) line += " +" + m.name;
      for (const auto& m : it.payload.removed_members) line += " -" + m.name;
      for (const auto& a : it.payload.added_ai_teammates) line += " +" + a.name;
      for (const auto& a : it.payload.removed_ai_teammates) line += " -" + a.name;
      seen.push_back(line);
    }
    if (got.next_cursor.empty()) break;
    req.cursor = got.next_cursor;
  }
  // Newest first, with nothing missing or repeated across page borders. The owner is not listed
  // among the participants added at creation.
  EXPECT_EQ(seen, (std::vector<std::string>{"project.participants.changed -helper",
                                            "project.participants.changed +carol -bob",
                                            "project.participants.changed +alice +bob +helper", "project.created"}));
}

// Runs each TEST_P above on both databases, since paging and the JSON payload depend on the SQL
// dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, ActivityTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project::test
