/*
 * Integration tests that run the provisioning service against the fixture's database, once per SQL
 * dialect. They cover an organisation's first provisioning, the repair of rows that already exist,
 * the status marks and the refusals. Rows are seeded through the fixture's helpers or the DAO
 * functions, the service is called, and the outcome is checked on the returned value, on a fresh
 * read, or on both. Each test keeps to an organisation id of its own, so the worker numbers it
 * expects follow from its own rows.
 */
#include "service/deployment/provisioning.hpp"

#include <gtest/gtest.h>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "service/deployment/test_support.hpp"

namespace malvoss::service::deployment {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;

// Success reads as an empty string, so a comparison with "" prints the error text when it fails,
// and a refusal can be matched word for word.
std::string message(const platform::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string message(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

class ProvisioningIntegration : public test::DeploymentDbTest {
 protected:
  // The padded namespace must come back trimmed as "team-ns", and the empty root must give way to
  // the default "/data/workspace".
  config::SchedulerConfig scheduler() {
    config::SchedulerConfig c;
    c.namespace_ = "  team-ns ";
    c.workspace_host_path_root = "";
    return c;
  }
};

TEST_P(ProvisioningIntegration, NewOrganisationGetsDefaultTeammateAsWorkerOneThenTheFirstTeammateAsTwo) {
  WorkerProvisioningService svc(db_, scheduler());
  // The organisation is created in a transaction, and the provisioning writes through it.
  types::WorkerDeployment w1;
  // The lambda hands a provisioning error back as the transaction's status. The deployment is
  // copied to w1 because d ends with the lambda.
  auto st = db_.transaction(ctx_, [&](const sql::Db& tx) -> platform::Status {
    auto d = svc.ensure_default_worker_for_org(ctx_, tx, 5, 9);
    if (!d) return platform::fail(d.error());
    w1 = *d;
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();

  // Read through db_ after the transaction has ended, so the teammate must have been committed and
  // not just seen inside tx.
  auto def = db::get_digital_assistant_by_public_id(ctx_, db_, db::unscoped, "assistant_default_o5");
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->org_id, 5u);
  EXPECT_EQ((*def)->owner_id, 9u);
  EXPECT_EQ((*def)->name, "tovrin");
  EXPECT_EQ((*def)->description, "你工作和生活中的 AI 队友");
  EXPECT_EQ((*def)->status, "active");
  EXPECT_EQ((*def)->system_prompt,
            "你的名称是 tovrin。你是用户工作和生活中的 AI 队友，让工作，乐起来。用户询问你是谁、你能做什么时，请按 "
            "tovrin 的身份回答，不要称自己为默认数字员工。");

  EXPECT_EQ(w1.worker_id, 1u);
  EXPECT_EQ(w1.digital_assistant_id, (*def)->id);
  EXPECT_EQ(w1.deployment_name, "tovrin-worker-o5-w1");
  EXPECT_EQ(w1.namespace_, "team-ns");
  EXPECT_EQ(w1.workspace_path, "/data/workspace");
  EXPECT_EQ(w1.status, "pending");
  // The prefix is four characters long, so a size above 4 demands something after it.
  EXPECT_TRUE(w1.public_id.starts_with("wrk_") && w1.public_id.size() > 4) << w1.public_id;

  auto first = add_assistant(5, "alice");
  // An inactive teammate still takes the next number, 3 here; only its starting status differs.
  auto inactive = add_assistant(5, "bob", "inactive");
  auto d2 = svc.ensure_for_assistant(ctx_, &first);
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(d2->worker_id, 2u);
  EXPECT_EQ(d2->deployment_name, "tovrin-worker-o5-w2");
  EXPECT_EQ(d2->status, "pending");
  auto d3 = svc.ensure_for_assistant(ctx_, &inactive);
  ASSERT_TRUE(d3) << d3.error().message();
  EXPECT_EQ(d3->worker_id, 3u);
  EXPECT_EQ(d3->status, "stopped");

  // Asking again changes nothing.
  auto again = svc.ensure_default_worker_for_org(ctx_, 5, 9);
  ASSERT_TRUE(again) << again.error().message();
  // Equal ids prove that the existing row came back. This call goes through the overload without a
  // handle, so both overloads must find the same row.
  EXPECT_EQ(again->id, w1.id);
  EXPECT_EQ(again->public_id, w1.public_id);
  auto d2again = svc.ensure_for_assistant(ctx_, &first);
  ASSERT_TRUE(d2again);
  EXPECT_EQ(d2again->id, d2->id);
}

TEST_P(ProvisioningIntegration, ExistingRowsAreRepaired) {
  WorkerProvisioningService svc(db_, std::nullopt);
  // An inactive default teammate, and a worker-1 row without public id held by someone else.
  types::DigitalAssistant def;
  def.public_id = "assistant_default_o6";
  def.org_id = 6;
  def.name = "tovrin";
  def.status = "inactive";
  ASSERT_TRUE(db::create_digital_assistant(ctx_, db_, def));
  auto other = add_assistant(6, "carol");
  // Carol's row occupies number 1 with an empty public id, so the service has to settle both the
  // owner and the id.
  add_deployment(other, 1, "ready", "");
  auto nopid = add_assistant(6, "dave");
  // Dave's row starts with an id because carol's already uses the empty one; it is cleared further
  // down, once worker 1 has its own.
  auto nopid_dep = add_deployment(nopid, 2, "stopped", "wrk_dave");

  auto w1 = svc.ensure_default_worker_for_org(ctx_, 6, 9);
  ASSERT_TRUE(w1) << w1.error().message();
  EXPECT_EQ(w1->worker_id, 1u);
  // Worker 1 belongs to the default teammate even though another teammate's row held the number
  // before.
  EXPECT_EQ(w1->digital_assistant_id, def.id);
  auto stored = deployment_of(def.id);
  EXPECT_EQ(stored.worker_id, 1u);
  EXPECT_TRUE(stored.public_id.starts_with("wrk_")) << stored.public_id;
  // With no scheduler section at all, the namespace falls back to "default".
  EXPECT_EQ(stored.namespace_, "default");
  auto reloaded = db::get_digital_assistant_by_id(ctx_, db_, db::unscoped, def.id);
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_EQ((*reloaded)->status, "active");

  // The public id is unique, so only one row at a time can lack it.
  nopid_dep.public_id.clear();
  ASSERT_TRUE(db::update_worker_deployment(ctx_, db_, nopid_dep));
  auto d = svc.ensure_for_assistant(ctx_, &nopid);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->worker_id, 2u);
  EXPECT_TRUE(deployment_of(nopid.id).public_id.starts_with("wrk_"));
}

TEST_P(ProvisioningIntegration, MarksSetStatusAndClearTheErrorButStoppedCreatesNothing) {
  WorkerProvisioningService svc(db_, std::nullopt);
  auto a = add_assistant(7, "erin");
  ASSERT_EQ(message(svc.mark_assistant_stopped(ctx_, &a)), "");
  auto none = db::get_worker_deployment_by_assistant_id(ctx_, db_, db::unscoped, a.id);
  // The lookup itself must succeed; the empty inner value is what says that no row was created.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Unlike the stop above, marking active creates the missing deployment, which as the
  // organisation's first gets number 1.
  ASSERT_EQ(message(svc.mark_assistant_active(ctx_, &a)), "");
  auto d = deployment_of(a.id);
  EXPECT_EQ(d.status, "pending");
  EXPECT_EQ(d.worker_id, 1u);

  struct Case {
    platform::Status (WorkerProvisioningService::*mark)(const platform::Context&, const types::DigitalAssistant*) const;
    const char* want;
  };
  // Active maps to "pending", not "ready": the worker still has to be started by the reconciler,
  // which alone finds out whether it is healthy.
  for (const Case& c : {Case{&WorkerProvisioningService::mark_assistant_ready, "ready"},
                        Case{&WorkerProvisioningService::mark_assistant_stopped, "stopped"},
                        Case{&WorkerProvisioningService::mark_assistant_active, "pending"}}) {
    // Every round begins at "failed" with an error text, so both the new status and the cleared
    // error must come from the mark under test.
    ASSERT_TRUE(db::mark_worker_deployment_status(ctx_, db_, db::unscoped, d.id, "failed", "boom"));
    ASSERT_EQ(message((svc.*c.mark)(ctx_, &a)), "") << c.want;
    auto got = deployment_of(a.id);
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.last_error, "") << c.want;
    EXPECT_EQ(got.id, d.id);
  }
}

TEST_P(ProvisioningIntegration, RefusesWithoutDatabaseOrArguments) {
  // A default-constructed handle stands for a missing database.
  WorkerProvisioningService none(sql::Db{}, std::nullopt);
  WorkerProvisioningService svc(db_, std::nullopt);
  auto a = add_assistant(8, "fay");
  EXPECT_EQ(message(none.ensure_default_worker_for_org(ctx_, 8, 1)), "worker provisioning database is required");
  EXPECT_EQ(message(none.ensure_for_assistant(ctx_, &a)), "worker provisioning database is required");
  EXPECT_EQ(message(svc.ensure_default_worker_for_org(ctx_, 0, 1)), "org_id is required");
  EXPECT_EQ(message(svc.ensure_for_assistant(ctx_, nullptr)), "digital assistant is required");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ProvisioningIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::deployment
