/*
 * Runs the project service through its whole lifecycle (create, update, leave, delete, list and
 * the workbench context) against a database, once per SQL dialect. Tests act through svc_ as a
 * given member, then check the outcome in stored rows, the member map and the activity feed, so a
 * wrong write shows up even when the returned value looks right. Tasks are inserted through the
 * DAO layer, because the project service is the subject and tasks are only its surroundings. Time
 * comes from a clock that tests move by hand, which makes feed and list order predictable.
 * Repository hosting is replaced by a recording fake that can be told to fail.
 */
#include <gtest/gtest.h>

#include "adapter/permission/service.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "platform/json/json_record.hpp"
#include "service/project/test_support.hpp"

namespace malvoss::service::project::test {
namespace {

class LifecycleTest : public ProjectTest {
 protected:
  // Inserts a task directly and registers its permission resource. The public id is built from the
  // title, so "write" gives "task_write", and two tasks in one test need different titles. The
  // checks are EXPECT because gtest's fatal ASSERT macros cannot be used in a function that
  // returns a value.
  types::Task add_task(const std::string& project_public_id, const std::string& title) {
    types::Task t;
    t.public_id = "task_" + title;
    t.org_id = 1;
    t.owner_id = owner_.uin();
    t.project_id = stored(project_public_id).id;
    t.title = title;
    auto st = infra::db::create_task(ctx_, db_, t);
    EXPECT_TRUE(st) << st.error().message();
    // t.id is not set above, so this call depends on create_task having filled it in; the order of
    // the two steps matters.
    st = adapter::permission::sync_task_resource(ctx_, db_, 1, t.project_id, t.id, t.owner_id);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
};

TEST_P(LifecycleTest, CreateBindsOwnerAndDefaultTeammateAndWritesTheFeed) {
  const std::string plain = create(owner_);
  EXPECT_EQ(members_of(plain), (std::map<std::string, std::string>{{"u:owner", "owner"}, {"a:assistant_default1", "member"}}));
  auto feed = feed_of(plain);
  // One entry only: binding the default teammate does not count as a participant change, so no
  // second entry is written.
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].action_type, "project.created");
  EXPECT_EQ(feed[0].operator_id, "usr_owner");
  EXPECT_EQ(feed[0].created_at, clock_.now());

  auto helper = add_assistant(1, "helper", "active", "public");
  // Bob is listed before Alice so that the ordering check below means something. " Admin " is
  // trimmed and lower-cased to "admin" on parsing, while Bob's missing role becomes "member".
  const std::string with = create(owner_, {user(bob_), user(alice_, " Admin "), teammate(helper)});
  EXPECT_EQ(members_of(with), (std::map<std::string, std::string>{{"u:owner", "owner"},
                                                                  {"u:alice", "admin"},
                                                                  {"u:bob", "member"},
                                                                  {"a:assistant_default1", "member"},
                                                                  {"a:assistant_helper", "member"}}));
  feed = feed_of(with);  // newest first
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[1].action_type, "project.created");
  EXPECT_EQ(feed[0].action_type, "project.participants.changed");
  // The clock stands still during the create, so the participants entry has to be stamped one
  // millisecond later to sort after the creation.
  EXPECT_EQ(feed[0].created_at - feed[1].created_at, std::chrono::milliseconds(1));
  // Users in ascending uin order; the default teammate is never listed.
  EXPECT_EQ(feed[0].payload.added_member_ids, (std::vector<std::string>{"usr_alice", "usr_bob"}));
  EXPECT_EQ(feed[0].payload.added_ai_teammate_ids, (std::vector<std::string>{"assistant_helper"}));
  EXPECT_TRUE(feed[0].payload.removed_member_ids.empty());

  // An organisation without a default teammate stores nothing.
  Member lone = add_member(3, "lone");
  CreateProjectRequest req;
  req.name = "Nowhere";
  // prepare_members refuses the create when the organisation's default assistant id comes back as
  // 0. The three counts then show that no project, resource or binding row survived the failure.
  EXPECT_EQ(err_text(svc_->create_project(as(lone), req)), "no default assistant in organization");
  EXPECT_EQ(count_rows("tovrin_project", 3), 0);
  EXPECT_EQ(count_rows("tovrin_resource", 3), 0);
  EXPECT_EQ(count_rows("tovrin_resource_binding", 3), 0);

  req.name = "  ";
  EXPECT_EQ(err_text(svc_->create_project(as(owner_), req)), "name is required");
  // The name in req is still blank here, so this also shows that the caller is checked before the
  // name.
  EXPECT_EQ(err_text(svc_->create_project(ctx_, req)), "user not authenticated or org not set");
}

TEST_P(LifecycleTest, UpdateAppliesFieldsAndMetadataAsAWhole) {
  CreateProjectRequest req;
  req.name = "  Apollo ";
  req.objective = " land ";
  // Holds one tag that is not a string and one unknown key. Both are dropped without an error: the
  // tags end as "a" and "b", and "other" disappears.
  req.metadata = json::RawJson{R"({"tags":["a",1,"b"],"type":"plan","extra":{"k":1},"other":true})"};
  auto created = svc_->create_project(as(owner_), req);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "Apollo");
  EXPECT_EQ(*json::encode(*created->metadata), R"({"tags":["a","b"],"type":"plan","extra":{"k":1}})");
  const std::string id = created->public_id;

  UpdateProjectRequest blank;
  blank.name = "   ";
  // Valid metadata travels with the blank name to prove that a rejected update applies nothing:
  // the old tags must still be there afterwards.
  blank.metadata = json::RawJson{R"({"type":"x"})"};
  EXPECT_EQ(err_text(svc_->update_project(as(owner_), id, blank)), "name cannot be empty");
  EXPECT_EQ(stored(id).name, "Apollo");
  EXPECT_EQ(stored(id).metadata.tags, (std::vector<std::string>{"a", "b"}));

  UpdateProjectRequest no_meta;
  no_meta.description = "  about ";
  // Status is stored exactly as sent, blanks included, whereas the description is trimmed.
  no_meta.status = " odd ";
  auto kept = svc_->update_project(as(owner_), id, no_meta);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->description, "about");
  EXPECT_EQ(kept->status, " odd ");
  EXPECT_EQ(kept->task_count, 0);
  // Metadata left out of the request keeps its stored value, unlike metadata that is present but
  // partial, which is tried next.
  EXPECT_EQ(stored(id).metadata.type, "plan");
  EXPECT_EQ(stored(id).metadata.extra.size(), 1u);

  UpdateProjectRequest type_only;
  // Metadata that is given replaces the stored value as a whole: only "type" is sent, so the tags
  // and extra saved earlier are cleared, not merged.
  type_only.metadata = json::RawJson{R"({"type":"x"})"};
  auto cleared = svc_->update_project(as(owner_), id, type_only);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(stored(id).metadata.tags.empty());
  EXPECT_TRUE(stored(id).metadata.extra.empty());
  // The returned project must match a fresh conversion of the stored row, so the response cannot
  // drift from what was saved.
  EXPECT_EQ(*json::encode(*cleared), *json::encode(convert_to_contract_project(stored(id))));
  EXPECT_EQ(*json::encode(*cleared->metadata), R"({"type":"x"})");

  EXPECT_EQ(err_text(svc_->update_project(as(owner_), "prj_missing", no_meta)), "project not found");
  // A stranger gets the same answer as for an unknown id, so the error does not reveal that the
  // project exists.
  EXPECT_EQ(err_text(svc_->update_project(as(stranger_), id, no_meta)), "project not found");
  EXPECT_EQ(err_text(svc_->update_project(as(owner_), " ", no_meta)), "public_id is required");
}

TEST_P(LifecycleTest, UpdateMembersOnlyWhenGiven) {
  const std::string id = create(owner_, {user(alice_), user(bob_, "admin")});
  UpdateProjectRequest none;
  none.name = "Renamed";
  ASSERT_TRUE(svc_->update_project(as(owner_), id, none));
  // Owner, Alice, Bob and the default teammate: an unset member list leaves the bindings alone.
  EXPECT_EQ(members_of(id).size(), 4u);
  UpdateProjectRequest empty;
  // A list that is present but empty is a request to remove everyone removable. The owner stays
  // because sync_project_members keeps unlisted owners, and the default teammate because it is
  // left out of the comparison.
  empty.members = std::vector<MemberInput>{};
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(svc_->update_project(as(owner_), id, empty));
  EXPECT_EQ(members_of(id), (std::map<std::string, std::string>{{"u:owner", "owner"}, {"a:assistant_default1", "member"}}));
  auto feed = feed_of(id);
  // The creation, the participants added with it, and this removal. The rename in between adds no
  // entry.
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[0].action_type, "project.participants.changed");
  auto removed = feed[0].payload.removed_member_ids;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"usr_alice", "usr_bob"}));
}

TEST_P(LifecycleTest, DeleteHidesProjectAndTasksAndLeaveRemovesOnlyTheCaller) {
  const std::string id = create(owner_, {user(alice_), user(bob_)});
  const std::string other = create(owner_, {}, "Other");
  types::Task t = add_task(id, "write");

  ASSERT_TRUE(svc_->leave_project(as(alice_), id));
  EXPECT_EQ(members_of(id).count("u:alice"), 0u);
  EXPECT_EQ(members_of(id).size(), 3u);
  // Leaving removed the binding, so a second attempt finds no membership and fails instead of
  // passing silently.
  EXPECT_EQ(err_text(svc_->leave_project(as(alice_), id)), "not a project member");
  EXPECT_EQ(err_text(svc_->leave_project(as(0, 1, types::kCallerKindWorker, 1), id)),
            "only user principals can leave project");
  EXPECT_EQ(err_text(svc_->leave_project(as(bob_), "")), "public_id is required");

  ASSERT_TRUE(svc_->delete_project(as(owner_), id));
  EXPECT_EQ(err_text(svc_->get_project(as(owner_), id)), "project not found");
  EXPECT_EQ(err_text(svc_->delete_project(as(owner_), id)), "project not found");
  auto task = infra::db::get_task_by_public_id(ctx_, db_, 1, t.public_id);
  ASSERT_TRUE(task);
  // A deleted project takes its tasks out of lookup: the query succeeds but yields an empty
  // optional, which is different from an error.
  EXPECT_FALSE(*task);
  auto list = svc_->list_projects(as(bob_), {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->total, 0);
  list = svc_->list_projects(as(owner_), {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].public_id, other);
  // Nothing else is removed: both projects' resources and the task's stay live.
  auto live = db_.query_row(ctx_, "SELECT count(*) FROM tovrin_resource WHERE org_id = 1 AND deleted_at IS NULL");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->get<std::int64_t>(0).value_or(-1), 3);
}

TEST_P(LifecycleTest, ListPagesFiltersAndCountsTasks) {
  const std::string apollo = create(owner_, {user(alice_)}, "Apollo");
  // Each step gets its own second, so that sorting by update time has no ties. With Gemini updated
  // last, the order is Gemini, Mercury, Apollo.
  clock_.advance(std::chrono::seconds(1));
  const std::string gemini = create(owner_, {}, "Gemini 50%");
  clock_.advance(std::chrono::seconds(1));
  const std::string mercury = create(owner_, {}, "Mercury");
  add_task(apollo, "a1");
  add_task(apollo, "a2");
  add_task(mercury, "m1");
  UpdateProjectRequest done;
  done.status = "done";
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(svc_->update_project(as(owner_), gemini, done));

  struct Case {
    const char* name;
    ListProjectsRequest req;
    std::int64_t offset, limit;
  };
  auto paging = [](std::int64_t offset, std::int64_t limit, bool all) {
    ListProjectsRequest r;
    r.offset = offset;
    r.limit = limit;
    r.list_all = all;
    return r;
  };
  // Each row gives a request and the offset and limit the service should report back. Limits of 0,
  // -1 and 151 fall back to 10, list_all overrides the asked 20 with 150, and a negative offset
  // becomes 0. The total stays 3 throughout, since it counts matches and not the page.
  const std::vector<Case> cases = {
      {"limit 0", paging(0, 0, false), 0, 10},      {"limit -1", paging(0, -1, false), 0, 10},
      {"limit 151", paging(0, 151, false), 0, 10},  {"list_all", paging(0, 20, true), 0, 150},
      {"offset -5", paging(-5, 2, false), 0, 2},    {"offset 1", paging(1, 1, false), 1, 1},
  };
  for (const auto& c : cases) {
    auto got = svc_->list_projects(as(owner_), c.req);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->offset, c.offset) << c.name;
    EXPECT_EQ(got->limit, c.limit) << c.name;
    EXPECT_EQ(got->total, 3) << c.name;
  }
  auto page = svc_->list_projects(as(owner_), paging(1, 1, false));
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].public_id, mercury);  // gemini was updated last

  auto all = svc_->list_projects(as(owner_), {});
  ASSERT_EQ(all->items.size(), 3u);
  std::map<std::string, std::int64_t> counts;
  for (const auto& p : all->items) counts[p.name] = p.task_count;
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"Apollo", 2}, {"Gemini 50%", 0}, {"Mercury", 1}}));

  // Returns the project names a member sees, in list order. An empty keyword or status means no
  // filter on that field.
  auto names = [&](const Member& m, std::string keyword, std::string status) {
    ListProjectsRequest r;
    r.keyword = std::move(keyword);
    r.status = std::move(status);
    auto got = svc_->list_projects(as(m), r);
    EXPECT_TRUE(got) << err_text(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& p : got->items) out.push_back(p.name);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(owner_, "Apo", ""), V{"Apollo"});
  EXPECT_EQ(names(owner_, "ercur", ""), V{"Mercury"});
  EXPECT_EQ(names(owner_, "Mercury", ""), V{"Mercury"});
  EXPECT_EQ(names(owner_, "%", ""), V({"Gemini 50%", "Mercury", "Apollo"}));  // a wildcard keeps its meaning
  // Quotes in a keyword are searched for as plain text, so this matches no name instead of
  // altering the query.
  EXPECT_EQ(names(owner_, "x' OR '1'='1", ""), V{});
  EXPECT_EQ(names(owner_, "", "done"), V{"Gemini 50%"});
  // Status is compared in full, while the keyword also matches inside a name: "don" finds nothing
  // although "done" exists.
  EXPECT_EQ(names(owner_, "", "don"), V{});
  EXPECT_EQ(names(alice_, "", ""), V{"Apollo"});
  auto nothing = svc_->list_projects(as(carol_), [] {
    ListProjectsRequest r;
    r.keyword = "Apo";
    r.status = "active";
    return r;
  }());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->total, 0);
  // An empty result still encodes items as [] and reports the default limit of 10.
  EXPECT_EQ(*json::encode(*nothing), R"({"total":0,"offset":0,"limit":10,"items":[]})");
}

// Guards against a query per listed project: a page of 1 and a page of 20 must issue equally many
// statements.
TEST_P(LifecycleTest, ListCostsTheSameStatementsForAnyPageSize) {
  for (int i = 0; i < 20; ++i) create(owner_, {}, "P" + std::to_string(i));
  auto statements = [&](std::int64_t limit) {
    ListProjectsRequest r;
    r.limit = limit;
    const int before = counter_->count();
    auto got = svc_->list_projects(as(owner_), r);
    EXPECT_TRUE(got);
    // Both pages must really be full, otherwise equal statement counts would prove nothing. That
    // is why 20 projects are created first.
    EXPECT_EQ(got->items.size(), static_cast<std::size_t>(limit));
    return counter_->count() - before;
  };
  EXPECT_EQ(statements(1), statements(20));
}

TEST_P(LifecycleTest, WorkbenchContextFollowsTheProjectAndTask) {
  const std::string id = create(owner_, {user(alice_)});
  const std::string other = create(owner_, {}, "Other");
  types::Task t = add_task(id, "write");

  auto none = svc_->get_workbench_recent_context(as(alice_));
  ASSERT_TRUE(none);
  // Having no saved context is a success with an empty optional, not an error.
  EXPECT_FALSE(*none);

  SaveWorkbenchRecentContextRequest req{" " + id + " ", t.public_id};
  auto saved = svc_->save_workbench_recent_context(as(alice_), req);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->task_title, "write");
  EXPECT_EQ(saved->used_at, clock_.now());
  auto got = svc_->get_workbench_recent_context(as(alice_));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(*json::encode(**got), *json::encode(*saved));

  // A task moved to another project drops out; the project stays.
  types::Task moved = t;
  moved.project_id = stored(other).id;
  // The move goes through the DAO, so the saved context is not told about it; the read itself has
  // to notice that the task no longer belongs to the project.
  ASSERT_TRUE(infra::db::update_task(ctx_, db_, moved));
  got = svc_->get_workbench_recent_context(as(alice_));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->project_id, id);
  EXPECT_EQ((*got)->task_id, "");

  // Saving without a task stores none.
  types::Task t2 = add_task(id, "review");
  ASSERT_TRUE(svc_->save_workbench_recent_context(as(alice_), {id, t2.public_id}));
  ASSERT_TRUE(infra::db::delete_task(ctx_, db_, infra::db::unscoped, t2.id));
  got = svc_->get_workbench_recent_context(as(alice_));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->task_id, "");
  ASSERT_TRUE(svc_->save_workbench_recent_context(as(alice_), {id, "  "}));
  // Reads the stored row, because the service also returns an empty task id for a task that has
  // moved or been deleted. Only the row shows that a blank task id was saved as no task.
  auto row = infra::db::get_workbench_recent_context(ctx_, db_, 1, alice_.uin());
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->task_id);

  struct Case {
    const char* name;
    SaveWorkbenchRecentContextRequest req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no project", {" ", ""}, "project_id is required"},
      {"unknown project", {"prj_nope", ""}, "project not found"},
      {"unknown task", {id, "task_nope"}, "task not found"},
      {"other project's task", {other, add_task(id, "third").public_id}, "task does not belong to project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(svc_->save_workbench_recent_context(as(owner_), c.req)), c.want) << c.name;
  }

  ASSERT_TRUE(svc_->delete_project(as(owner_), id));
  // With the project gone the whole context drops out, whereas losing only the task kept the
  // project part.
  none = svc_->get_workbench_recent_context(as(alice_));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Stands in for the repository host. It records each requested name before deciding the outcome,
// so failed attempts count too. fail_create is tested before incomplete, and initialisation fails
// on every call, to show that a create survives it.
class FakeRepositories final : public ProjectRepositoryClient {
 public:
  Result<std::optional<HostedRepository>> create_repository(const Context&,
                                                            const RepositoryCreateOptions& opts) const override {
    names.push_back(opts.name);
    if (!fail_create.empty()) return platform::fail(fail_create);
    if (incomplete) return std::optional<HostedRepository>();
    return std::optional<HostedRepository>(HostedRepository{42, "org/" + opts.name});
  }
  Status init_repository_structure(const Context&, const types::Project& p) const override {
    inits.push_back(p.gitea_repo_full_name);
    return platform::fail("init failed");
  }
  // Mutable because the interface's methods are const, yet the fake has to record its calls.
  mutable std::vector<std::string> names, inits;
  std::string fail_create;
  bool incomplete = false;
};

TEST_P(LifecycleTest, RepositoryIsMadeBeforeTheTransactionAndInitialisedAfter) {
  auto repos = std::make_shared<FakeRepositories>();
  gitea_ = repos;
  gitea_cfg_ = config::GiteaConfig{true, "http://gitea.invalid", "", "org"};
  // Rebuilds the service, so the client and configuration have to be assigned before this call.
  make_service();
  CreateProjectRequest req;
  req.name = "Repo";
  auto p = svc_->create_project(as(owner_), req);
  ASSERT_TRUE(p) << p.error().message();  // a failed initial commit is only logged
  const types::Project row = stored(p->public_id);
  EXPECT_EQ(repos->names, std::vector<std::string>{"test-1-" + p->public_id});
  EXPECT_EQ(row.gitea_repo_full_name, "org/test-1-" + p->public_id);
  EXPECT_EQ(row.gitea_repo_id, 42);
  EXPECT_EQ(repos->inits, std::vector<std::string>{row.gitea_repo_full_name});

  repos->incomplete = true;
  auto bad = svc_->create_project(as(owner_), req);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create gitea repo: incomplete response (project=prj_"))
      << bad.error().message();
  repos->fail_create = "boom";
  // incomplete is still true here, but the fake looks at fail_create first, so the error is
  // "boom".
  EXPECT_EQ(err_text(svc_->create_project(as(owner_), req)), "create gitea repo: boom");
  EXPECT_EQ(count_rows("tovrin_project", 1), 1);

  // Without a default teammate the repository is already made and stays.
  repos->fail_create.clear();
  repos->incomplete = false;
  Member lone = add_member(3, "lone");
  EXPECT_EQ(err_text(svc_->create_project(as(lone), req)), "no default assistant in organization");
  // Four attempts reached the host: the success, the incomplete reply, "boom" and the one without
  // a default teammate. Only the first got as far as initialisation.
  EXPECT_EQ(repos->names.size(), 4u);
  EXPECT_EQ(repos->inits.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LifecycleTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project::test
