/*
 * Checks worker resolution against a test database seeded with teammates, deployments, project
 * bindings and tasks. The larger tests build a table of results first and then compare each one as
 * text, so targets and refusals share a column. Exact messages are compared because callers see
 * them, and the "not ready" cause is tested separately because it is what code branches on.
 * Several expectations depend on the order of seeding, since ids and binding order decide which
 * teammate is the inferrer's fallback and which is first or newest.
 */
#include "service/deployment/resolution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "service/deployment/test_support.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::deployment {
namespace {

namespace db = infra::db;

// "a/w" for a target, the error text otherwise.
std::string outcome(const platform::Result<WorkerTarget>& r) {
  // Teammate 7 on worker 3 reads "7/3", while a refusal reads as its message, so a case that fails
  // unexpectedly shows its reason in the test output.
  if (!r) return r.error().message();
  return std::to_string(r->assistant_id) + "/" + std::to_string(r->worker_id);
}

// Each test gets a new fixture object, and the helpers write through the DAOs, so the seeded rows
// take the same path as other rows.
class ResolutionIntegration : public test::DeploymentDbTest {
 protected:
  // Returns the id of the resource row, which is what bind needs, not the project id. The two need
  // not be equal.
  std::uint64_t add_project_resource(std::uint64_t org, std::uint64_t project_id) {
    types::Resource r;
    r.org_id = org;
    r.type = std::string(types::kResourceTypeProject);
    r.biz_id = project_id;
    auto st = db::create_resource(ctx_, db_, r);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(st) << st.error().message();
    return r.id;
  }
  // A binding holds either a teammate or a member's uin, with the other left empty. The order of
  // calls matters, since one resolver takes the first teammate binding and another the newest.
  void bind(std::uint64_t org, std::uint64_t resource_id, std::optional<std::uint64_t> assistant,
            std::optional<std::uint64_t> uin) {
    types::ResourceBinding b;
    b.org_id = org;
    b.resource_id = resource_id;
    b.assistant_id = assistant;
    b.uin = uin;
    b.role = std::string(types::kRoleMember);
    auto st = db::create_resource_binding(ctx_, db_, b);
    EXPECT_TRUE(st) << st.error().message();
  }
  // An empty assignee and an assignee of 0 are stored differently but must resolve alike, so both
  // can be passed.
  std::uint64_t add_task(std::uint64_t org, std::uint64_t project_id, std::optional<std::uint64_t> assignee) {
    types::Task t;
    t.public_id = "task_" + std::to_string(++tasks_);
    t.org_id = org;
    t.project_id = project_id;
    t.assignee_id = assignee;
    t.title = "t";
    auto st = db::create_task(ctx_, db_, t);
    EXPECT_TRUE(st) << st.error().message();
    return t.id;
  }
  // Keeps public ids distinct within one test: task_1, task_2 and so on.
  int tasks_ = 0;
};

TEST_P(ResolutionIntegration, RuntimeWorkerChecks) {
  // The first teammate of the database (id 1) belongs to another organisation.
  auto foreign = add_assistant(99, "foreign");
  // DefaultAssistantInferrer without an id answers 1, so the foreign teammate must be created
  // first for the inferred case below to hit another organisation.
  ASSERT_EQ(foreign.id, 1u);
  auto ready = add_assistant(5, "ready");
  add_deployment(ready, 3, "ready");
  auto inactive = add_assistant(5, "idle", "inactive");
  // The worker is ready, so the refusal can come only from the teammate's status.
  add_deployment(inactive, 4, "ready");
  auto provisioning = add_assistant(5, "prov");
  add_deployment(provisioning, 5, "provisioning");
  auto nodep = add_assistant(5, "nodep");
  auto other_org_dep = add_assistant(5, "odd");
  {
    auto d = add_deployment(other_org_dep, 6, "ready");
    // Only the deployment moves to organisation 77; its teammate stays in 5 and passes the earlier
    // checks.
    d.org_id = 77;
    ASSERT_TRUE(db::update_worker_deployment(ctx_, db_, d));
  }
  // Organisation 8's worker 1 has failed; the default path does not look.
  auto def8 = add_assistant(8, "def8", "inactive");
  // Teammate and deployment are both unusable, so getting a target for this organisation proves
  // that neither is checked on the default path.
  add_deployment(def8, 1, "failed");

  DefaultAssistantInferrer inferrer;
  const auto id = [](const types::DigitalAssistant& a) { return std::to_string(a.id); };
  // not_ready is set only where waiting may help: for a missing deployment and for one still
  // provisioning.
  struct Case {
    std::string name;
    platform::Result<WorkerTarget> got;
    std::string want;
    bool not_ready = false;
  };
  // Organisation 5 has workers 3 to 6 but no worker 1, so teammate 0 goes on to the inferrer,
  // whose teammate 1 belongs to organisation 99 and is refused.
  const Case cases[] = {
      {"no database", resolve_runtime_worker(ctx_, platform::sql::Db{}, 5, 7, nullptr), "7/7"},
      {"ready", resolve_runtime_worker(ctx_, db_, 5, ready.id, nullptr), id(ready) + "/3"},
      {"default worker as it stands", resolve_runtime_worker(ctx_, db_, 8, 0, &inferrer), id(def8) + "/1"},
      {"inferred teammate 1 of another org", resolve_runtime_worker(ctx_, db_, 5, 0, &inferrer),
       "digital assistant organization mismatch"},
      {"no default, no inferrer", resolve_default_runtime_worker(ctx_, db_, 5, nullptr),
       "no default assistant in organization"},
      {"unknown", resolve_runtime_worker(ctx_, db_, 5, 999, nullptr), "digital assistant not found"},
      {"inactive", resolve_runtime_worker(ctx_, db_, 5, inactive.id, nullptr), "digital assistant is not active: inactive"},
      {"provisioning", resolve_runtime_worker(ctx_, db_, 5, provisioning.id, nullptr),
       "assistant worker not ready: worker deployment is not ready: provisioning", true},
      {"no deployment", resolve_runtime_worker(ctx_, db_, 5, nodep.id, nullptr),
       "assistant worker not ready: worker deployment not found for assistant " + id(nodep), true},
      {"deployment of another org", resolve_runtime_worker(ctx_, db_, 5, other_org_dep.id, nullptr),
       "worker deployment organization mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.got), c.want) << c.name;
    // Also checks the opposite: refusals for organisation or status must not carry the cause, or
    // callers would retry in vain.
    EXPECT_EQ(!c.got && platform::is(c.got.error(), ErrAssistantWorkerNotReady), c.not_ready) << c.name;
  }
}

// Each teammate has its own ready worker, so the worker number alone tells which one was chosen,
// and a refusal must come from the project rules.
TEST_P(ResolutionIntegration, ProjectAndBindingChoices) {
  auto def = add_assistant(5, "def");
  add_deployment(def, 1, "ready");
  auto five = add_assistant(5, "five");
  add_deployment(five, 2, "ready");
  auto six = add_assistant(5, "six");
  add_deployment(six, 3, "ready");
  auto outsider = add_assistant(5, "outsider");
  // Ready but bound to no project, so its refusal shows that membership is checked on its own.
  add_deployment(outsider, 4, "ready");

  // Project 10: a member binding first, then five, then six.
  auto r10 = add_project_resource(5, 10);
  // A member binding comes first so that the "first binding" case must skip it to reach five.
  bind(5, r10, std::nullopt, 42);
  bind(5, r10, five.id, std::nullopt);
  bind(5, r10, six.id, std::nullopt);
  // Project 11: members only.
  auto r11 = add_project_resource(5, 11);
  bind(5, r11, std::nullopt, 42);

  DefaultAssistantInferrer inferrer;
  // The two zeros must be passed over, and six must be left alone once five is found.
  const std::vector<std::uint64_t> zeros_then_five{0, 0, five.id, six.id};
  const std::vector<std::uint64_t> zero{0};
  const std::vector<std::uint64_t> only_outsider{outsider.id};
  const auto target = [](const types::DigitalAssistant& a, int w) { return std::to_string(a.id) + "/" + std::to_string(w); };
  struct Case {
    std::string name;
    platform::Result<WorkerTarget> got;
    std::string want;
  };
  // With nothing requested, project 10 gives six, its newest teammate, while the binding resolver
  // gives five, its first. Project 11 has no teammate and is refused, whereas project 0 goes to
  // the organisation default.
  const Case cases[] = {
      {"first non-zero of the list", resolve_project_assistant_worker(ctx_, db_, 5, 10, zeros_then_five, &inferrer),
       target(five, 2)},
      {"none requested: newest bound", resolve_project_assistant_worker(ctx_, db_, 5, 10, zero, &inferrer),
       target(six, 3)},
      {"none requested, no teammate bound", resolve_project_assistant_worker(ctx_, db_, 5, 11, zero, &inferrer),
       "no default assistant in project"},
      {"requested but not a member", resolve_project_assistant_worker(ctx_, db_, 5, 10, only_outsider, &inferrer),
       "assistant " + std::to_string(outsider.id) + " is not a member of project 10"},
      {"no project: organisation default", resolve_project_assistant_worker(ctx_, db_, 5, 0, zero, &inferrer),
       target(def, 1)},
      {"first binding with a teammate", resolve_default_binding_worker(ctx_, db_, 5, 10, &inferrer), target(five, 2)},
      {"binding: members only", resolve_default_binding_worker(ctx_, db_, 5, 11, &inferrer),
       "no default assistant in project"},
      {"binding: no resource", resolve_default_binding_worker(ctx_, db_, 5, 12, &inferrer),
       "no default assistant in project"},
      {"binding: no project", resolve_default_binding_worker(ctx_, db_, 5, 0, &inferrer), target(def, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.got), c.want) << c.name;

  auto w = resolve_project_worker_id(ctx_, db_, 5, 10, &inferrer);
  ASSERT_TRUE(w);
  // Worker 3 is six's, the same choice as the case without a requested teammate.
  EXPECT_EQ(*w, 3u);
  // The default teammate bound to the project wins over newer bindings.
  bind(5, r10, def.id, std::nullopt);
  w = resolve_project_worker_id(ctx_, db_, 5, 10, &inferrer);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 1u);
  // Project 11 falls back to the organisation's worker 1 here, although
  // resolve_project_assistant_worker refuses the same project.
  w = resolve_project_worker_id(ctx_, db_, 5, 11, &inferrer);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 1u);
}

// The three assignees cover the three outcomes: bob is usable, alice may be later, and carol is
// refused for her status.
TEST_P(ResolutionIntegration, TaskAssignee) {
  auto def = add_assistant(5, "def");
  add_deployment(def, 1, "ready");
  auto alice = add_assistant(5, "alice");
  add_deployment(alice, 2, "provisioning");
  auto bob = add_assistant(5, "bob");
  add_deployment(bob, 3, "ready");
  auto inactive = add_assistant(5, "carol", "inactive");
  add_deployment(inactive, 4, "ready");

  // All tasks have project 0, so no membership is needed and the results depend on the teammate
  // and its deployment.
  const auto unassigned = add_task(5, 0, std::nullopt);
  const auto zero_assignee = add_task(5, 0, 0);
  const auto to_alice = add_task(5, 0, alice.id);
  const auto to_bob = add_task(5, 0, bob.id);
  const auto to_carol = add_task(5, 0, inactive.id);

  // No task, no assignee, assignee 0 and an unknown task all give neither found nor error, which
  // leaves the caller free to choose another teammate.
  for (auto task : {std::uint64_t{0}, unassigned, zero_assignee, std::uint64_t{9999}}) {
    auto r = resolve_task_assignee_worker(ctx_, db_, 5, task, nullptr);
    EXPECT_FALSE(r.found) << task;
    EXPECT_FALSE(r.error) << task;
  }
  // The task exists, but in organisation 5, so organisation 6 must see nothing.
  auto other_org = resolve_task_assignee_worker(ctx_, db_, 6, to_bob, nullptr);
  EXPECT_FALSE(other_org.found);

  auto b = resolve_task_assignee_worker(ctx_, db_, 5, to_bob, nullptr);
  EXPECT_TRUE(b.found);
  ASSERT_FALSE(b.error) << b.error->message();
  EXPECT_EQ(b.target, (WorkerTarget{bob.id, 3}));

  auto a = resolve_task_assignee_worker(ctx_, db_, 5, to_alice, nullptr);
  // Found stays true with an error, so the caller must report it and not pick someone else.
  EXPECT_TRUE(a.found);
  ASSERT_TRUE(a.error);
  // The "not ready" text appears twice: once from the outer message naming alice, once from the
  // inner error it quotes.
  EXPECT_EQ(a.error->message(),
            "assistant worker not ready: 队友 alice 的 Worker 未就绪，请先启动 Worker: assistant worker not ready: "
            "worker deployment is not ready: provisioning");
  EXPECT_TRUE(platform::is(*a.error, ErrAssistantWorkerNotReady));

  auto c = resolve_task_assignee_worker(ctx_, db_, 5, to_carol, nullptr);
  EXPECT_TRUE(c.found);
  ASSERT_TRUE(c.error);
  // The message arrives without the hint to start the worker, since an inactive teammate is not a
  // "not ready" case.
  EXPECT_EQ(c.error->message(), "digital assistant is not active: inactive");
}

TEST_P(ResolutionIntegration, AssistantIdsByPublicId) {
  auto own = add_assistant(5, "own");
  auto foreign = add_assistant(6, "foreign");
  const std::vector<std::string> ids{"", "0", "assistant_unknown", own.public_id, own.public_id};
  auto got = resolve_assistant_ids_by_public_id(ctx_, db_, 5, ids);
  ASSERT_TRUE(got) << got.error().message();
  // Five inputs give two ids: the empty one, "0" and the unknown one vanish, while the repeated
  // one is kept twice.
  EXPECT_EQ(*got, (std::vector<std::uint64_t>{own.id, own.id}));

  const std::vector<std::string> with_foreign{own.public_id, foreign.public_id};
  auto mixed = resolve_assistant_ids_by_public_id(ctx_, db_, 5, with_foreign);
  // The first id is valid, yet nothing of it is returned, because a foreign id fails the whole
  // list.
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "digital assistant organization mismatch");

  // For a single id the same three inputs succeed with 0, so callers must test for 0 as well as
  // for an error.
  for (const char* pid : {"", "0", "assistant_unknown"}) {
    auto one = resolve_assistant_by_public_id(ctx_, db_, 5, pid);
    ASSERT_TRUE(one) << pid;
    EXPECT_EQ(*one, 0u) << pid;
  }
}

// Binding order and lookups come from SQL, so the same expectations are run on both dialects.
INSTANTIATE_TEST_SUITE_P(Dialects, ResolutionIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::deployment
