// The fixture of this room's database tests: a migrated server database on PostgreSQL or SQLite
// on a manual clock, with small helpers that add teammates and deployments.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/test_support.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::deployment::test {

// Each test gets a database opened and migrated in SetUp. The helpers report a failed write with
// EXPECT and still return a row, so a test runs on and shows its later failures too.
class DeploymentDbTest : public infra::db::test::DaoTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a half-migrated
  // schema.
  void SetUp() override {
    open_db("deployment");
    infra::db::MigrationOptions options;
    options.clock = &clock_;
    auto st = infra::db::run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The public id joins name and organisation: "ada" in organisation 5 becomes "assistant_ada_o5".
  // One name can thus serve two organisations, but not twice in the same one.
  types::DigitalAssistant add_assistant(std::uint64_t org, const std::string& name, const std::string& status = "active") {
    types::DigitalAssistant a;
    a.public_id = "assistant_" + name + "_o" + std::to_string(org);
    a.org_id = org;
    a.owner_id = 3;
    a.name = name;
    a.status = status;
    a.visibility = "public";
    auto st = infra::db::create_digital_assistant(ctx_, db_, a);
    EXPECT_TRUE(st) << st.error().message();
    return a;
  }

  types::WorkerDeployment add_deployment(const types::DigitalAssistant& a, std::uint64_t worker_id,
                                         const std::string& status, const std::string& public_id = "auto") {
    // Public ids are unique, so at most one row may go without one.
    types::WorkerDeployment d;
    // "auto" is a marker, not an id: organisation 5 and worker 2 give "wrk_o5w2". Any other value,
    // the empty one included, is stored as given.
    d.public_id = public_id == "auto" ? "wrk_o" + std::to_string(a.org_id) + "w" + std::to_string(worker_id) : public_id;
    d.org_id = a.org_id;
    d.digital_assistant_id = a.id;
    d.worker_id = worker_id;
    d.deployment_name = "tovrin-worker-o" + std::to_string(a.org_id) + "-w" + std::to_string(worker_id);
    d.namespace_ = "default";
    d.status = status;
    d.workspace_path = "/data/workspace";
    auto st = infra::db::create_worker_deployment(ctx_, db_, d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  // Both the query and the row may be absent. Either case marks the test failed and yields a blank
  // deployment instead of dereferencing nothing.
  types::WorkerDeployment deployment_of(std::uint64_t assistant_id) {
    auto d = infra::db::get_worker_deployment_by_assistant_id(ctx_, db_, infra::db::unscoped, assistant_id);
    EXPECT_TRUE(d && *d) << "no deployment for assistant " << assistant_id;
    return d && *d ? **d : types::WorkerDeployment{};
  }
};

}  // namespace malvoss::service::deployment::test
