// The fixture of this room's tests: a migrated server database on PostgreSQL or SQLite on a
// manual clock, and helpers that add the rows a run command reads: members, teammates with
// deployments and prompt context, a project with its permission resource, a task, a session
// with messages, a model and plugins.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/test_support.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/poster.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::service::conversation::test {

namespace sql = platform::sql;
namespace db = infra::db;

// Builds a migrated database for each test and gives it helpers that insert linked rows with
// readable, predictable ids. SetUp opens the database, runs the migrations on the manual clock and
// points the poster at both, so a derived fixture calls it before adding anything. The helpers
// save parent rows first, because later rows need the ids the database assigned, and return the
// saved rows for use in further calls. Names become public ids, while sessions and messages are
// numbered by counters kept in the fixture.
struct Member {
  types::User user;
  types::UserOrg membership;
  std::uint64_t uin() const { return membership.id; }
};

// Both rows are kept because members and teammates are bound to the resource's id, not to the
// project's.
struct ProjectRows {
  types::Project project;
  types::Resource resource;
};

// Reduces a result to text so that success and failure can be compared in one assertion; the value
// itself is dropped.
template <class T>
std::string err_text(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

class ConversationDbTest : public db::test::DaoTest {
 protected:
  // A failed assertion leaves this function but not the derived SetUp that called it, which has to
  // check HasFatalFailure() before going on.
  void SetUp() override {
    open_db("conversation");
    db::MigrationOptions options;
    options.clock = &clock_;
    auto st = db::run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
    poster_.db = db_;
    poster_.clock = &clock_;
  }

  // Advances manual time only; nothing really sleeps.
  void tick(std::chrono::seconds s = std::chrono::seconds(1)) { clock_.advance(s); }

  // Takes the row by reference because saving fills in its id, which the helpers read right
  // afterwards. A failure is fatal for this function alone: the calling helper still goes on and
  // returns its row.
  template <class T>
  void create(T& row) {
    auto st = sql::create(ctx_, db_, row);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The user is saved first, since the membership needs its id. The membership's id is what the
  // rest of the tests pass around as the uin, so one user in two organisations would have two.
  Member add_member(std::uint64_t org, const std::string& name) {
    Member m;
    m.user.public_id = "usr_" + name;
    m.user.name = name;
    m.user.email = name + "@example.com";
    create(m.user);
    m.membership.user_id = m.user.id;
    m.membership.org_id = org;
    create(m.membership);
    return m;
  }

  // A worker_id of 0 means no deployment row, which gives a teammate that exists but has no worker
  // to run on.
  types::DigitalAssistant add_assistant(std::uint64_t org, const std::string& name, std::string prompt = "",
                                        std::uint64_t worker_id = 0) {
    types::DigitalAssistant a;
    a.public_id = "assistant_" + name;
    a.org_id = org;
    a.name = name;
    a.description = name + " helps";
    a.status = "active";
    a.system_prompt = std::move(prompt);
    create(a);
    if (worker_id != 0) {
      types::WorkerDeployment d;
      d.public_id = "wrk_" + name;
      d.org_id = org;
      // Links the deployment by the internal id, which exists only after the create above.
      d.digital_assistant_id = a.id;
      d.worker_id = worker_id;
      d.deployment_name = d.public_id;
      d.status = "ready";
      create(d);
    }
    return a;
  }

  types::DigitalAssistantPromptBlock add_block(std::uint64_t assistant, std::string type, std::string title,
                                               std::string content, std::int64_t priority = 0) {
    types::DigitalAssistantPromptBlock b;
    b.assistant_id = assistant;
    b.block_type = std::move(type);
    b.title = std::move(title);
    b.content = std::move(content);
    b.priority = priority;
    create(b);
    return b;
  }

  types::DigitalAssistantMemory add_memory(std::uint64_t assistant, std::string type, std::string content,
                                           double confidence, std::string source = "manual") {
    types::DigitalAssistantMemory m;
    m.assistant_id = assistant;
    m.memory_type = std::move(type);
    m.content = std::move(content);
    m.confidence = confidence;
    m.source_type = std::move(source);
    create(m);
    return m;
  }

  // A project with its permission resource; each binding is a member's uin or a teammate's id.
  ProjectRows add_project(std::uint64_t org, const std::string& name, std::uint64_t owner) {
    ProjectRows r;
    r.project.public_id = "prj_" + name;
    r.project.org_id = org;
    r.project.owner_id = owner;
    r.project.name = name;
    r.project.description = name + " description";
    r.project.objective = name + " objective";
    create(r.project);
    r.resource.org_id = org;
    r.resource.uin = owner;
    r.resource.type = std::string(types::kResourceTypeProject);
    r.resource.biz_id = r.project.id;
    create(r.resource);
    return r;
  }
  // Fills uin and leaves assistant_id alone; bind_assistant does the reverse, so one binding names
  // either a member or a teammate.
  void bind_user(const ProjectRows& p, std::uint64_t uin, std::string role) {
    types::ResourceBinding b;
    b.org_id = p.resource.org_id;
    b.resource_id = p.resource.id;
    b.uin = uin;
    b.role = std::move(role);
    create(b);
  }
  void bind_assistant(const ProjectRows& p, std::uint64_t assistant, std::string role) {
    types::ResourceBinding b;
    b.org_id = p.resource.org_id;
    b.resource_id = p.resource.id;
    b.assistant_id = assistant;
    b.role = std::move(role);
    create(b);
  }

  types::Task add_task(std::uint64_t org, std::uint64_t project, const std::string& name) {
    types::Task t;
    t.public_id = "task_" + name;
    t.org_id = org;
    t.project_id = project;
    t.title = name;
    create(t);
    return t;
  }

  types::Session add_session(std::uint64_t org, std::uint64_t uin, std::string type,
                             std::optional<std::uint64_t> project = std::nullopt,
                             std::optional<std::uint64_t> task = std::nullopt) {
    types::Session s;
    // The counter belongs to the fixture, not to an organisation or project: the first session of
    // a test is "sess_1", the next "sess_2".
    s.public_id = "sess_" + std::to_string(++sessions_);
    s.type = std::move(type);
    s.uin = uin;
    s.org_id = org;
    s.project_id = project;
    s.task_id = task;
    create(s);
    return s;
  }

  // A message one second after the previous one.
  types::SessionMessage add_message(const types::Session& s, std::string role, std::string content,
                                    std::optional<std::uint64_t> sender = std::nullopt, std::string sender_name = "",
                                    std::uint64_t assistant = 0) {
    // Moves the clock first, so two messages added in a row do not share a creation time.
    tick();
    types::SessionMessage m;
    m.session_id = s.id;
    m.role = std::move(role);
    m.content = std::move(content);
    m.sender_uin = sender;
    m.sender_name = std::move(sender_name);
    m.assistant_id = assistant;
    // Counts for each session from 1: a new key starts at 0 in the map and is raised before use,
    // so two sessions can both have a message 1.
    m.sequence = ++sequences_[s.id];
    m.timestamp = 0;
    auto st = db::create_message(ctx_, db_, m);
    // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }

  types::LLMModel add_model(std::uint64_t org, std::string key = "sk-test-key-123456",
                            std::string config = R"({"vision":true,"top_p":0.9,"limit":{"context":128000,"output":8192}})") {
    types::LLMModel m;
    m.org_id = org;
    m.code = "gpt";
    m.name = "GPT";
    m.provider = "openai";
    m.model_name = "gpt-4o";
    m.base_url = "https://api.example.com/v1";
    m.base_url_has_v1 = true;
    m.api_key_encrypted = std::move(key);
    m.max_tokens = 4096;
    m.temperature = 0.5;
    m.is_default = true;
    // Decodes into the map underneath the config type, keeping each top-level key's value as raw
    // JSON: limit stays the whole nested object.
    auto st = platform::json::decode_into(config, static_cast<std::map<std::string, platform::json::RawJson>&>(m.config));
    EXPECT_TRUE(st) << st.error().message();
    create(m);
    return m;
  }

  // An active organisation plugin at revision 1, bound to the project.
  types::Plugin add_plugin(std::uint64_t org, std::uint64_t project, const std::string& code, const std::string& kind,
                           const std::string& definition) {
    types::Plugin p;
    p.public_id = "plugin_" + code;
    p.owner_scope = std::string(types::kOwnerScopeOrganization);
    p.org_id = org;
    p.code = code;
    p.kind = kind;
    p.name = code;
    p.visibility = "private";
    p.status = "active";
    // Has to agree with the revision number of the row saved below, since the plugin points to its
    // definition by this number.
    p.current_revision = 1;
    create(p);
    types::PluginRevision r;
    r.plugin_id = p.id;
    r.revision = 1;
    r.definition.text = definition;
    r.published_by_type = "user";
    r.published_at = clock_.now();
    create(r);
    types::ProjectPluginBinding b;
    b.project_id = project;
    b.plugin_id = p.id;
    create(b);
    return p;
  }

  // build_worker_task inside one transaction of the fixture's database.
  Result<WorkerTask> build(const types::Session& s, const types::SessionMessage& m, MessageRoutingOverride routing,
                           std::string_view mode = "default", std::vector<MessageExecutionOptions> options = {},
                           std::optional<platform::Context> ctx = std::nullopt) {
    // Starts as a failure, so a transaction that never reaches the callback shows up as "not run"
    // instead of an empty task.
    Result<WorkerTask> out = platform::fail("not run");
    auto st = db_.transaction(ctx ? *ctx : ctx_, [&](const sql::Db& tx) -> Status {
      // The poster is rebound to the transaction's handle, so the build reads through the
      // transaction and not beside it.
      out = poster_.with_db(tx).build_worker_task(ctx ? *ctx : ctx_, s, m, mode, &routing, options);
      // Reports success to the transaction even when the build failed. The build's own error
      // travels in out, so a test can expect it without tripping the check below.
      return {};
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  MessagePoster poster_;
  int sessions_ = 0;
  std::map<std::uint64_t, std::int64_t> sequences_;
};

}  // namespace malvoss::service::conversation::test
