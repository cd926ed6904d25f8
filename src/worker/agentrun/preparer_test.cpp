/*
 * Runs preparation end to end against a real model store and workspace folders on disk, with small
 * fakes for skills, run tokens, provider sessions, tools and memory. The fixture supplies an
 * identity, a minimal valid request and a minimal set of parts, which each test then alters.
 * Cleanup order is seen through a shared CleanupLog: the skill and token fakes write to it and
 * note whether the route "gpt:r1" still resolves at that moment. The tests cover a full project
 * run, failures, the choice of working directory, session resumption and a runtime without MCP; a
 * separate table checks clone URLs.
 */
#include "worker/agentrun/preparer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "modelrouter/store.hpp"
#include "testing/log_capture.hpp"
#include "worker/agentrun/context/context.hpp"
#include "worker/agentrun/provider_session.hpp"
#include "worker/agentrun/run_tool_contexts.hpp"
#include "worker/agentrun/skill_preparer.hpp"
#include "worker/agentrun/tool_provider.hpp"
#include "worker/agentrun/workspace_manager.hpp"
#include "worker/identity/identity.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::worker::agentrun {
namespace {

using domain::PluginSnapshot;
using domain::RunRequest;
using platform::Context;
namespace fs = std::filesystem;

const Context bg = Context::background();

// What the cleanups did, in order, with whether the route was still registered at the time.
struct CleanupLog {
  // Guards steps in add; the tests read steps directly once the cleanup has returned.
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
};

// Asks the live store at the moment of the call, so the text written to the log shows where in the
// cleanup sequence the route was removed.
std::string route_state(const modelrouter::ModelStore& store, const std::string& name) {
  return store.resolve(name) ? "route present" : "route gone";
}

class FakeSkills final : public SkillPreparer {
 public:
  FakeSkills(std::string view, CleanupLog* log, std::shared_ptr<modelrouter::ModelStore> store)
      : view_(std::move(view)), log_(log), store_(std::move(store)) {}
  platform::Result<SkillPreparation> prepare_skills(const Context&, RunRequest*, const WorkspacePreparation&) override {
    // The cleanup captures this and writes through log_, so the fake and the log must both outlive
    // the call. "gpt:r1" is the proxy name that request() leads to.
    return SkillPreparation{view_, [this] { log_->add("skills, " + route_state(*store_, "gpt:r1")); }};
  }

 private:
  std::string view_;
  CleanupLog* log_;
  std::shared_ptr<modelrouter::ModelStore> store_;
};

// Keeps contexts in a map under the predictable token "tok-" plus run id, so tests can look them
// up by a known name.
class FakeRunContexts final : public RunToolContexts {
 public:
  FakeRunContexts(CleanupLog* log, std::shared_ptr<modelrouter::ModelStore> store)
      : log_(log), store_(std::move(store)) {}
  std::string add(tools::ToolContext tc) override {
    std::lock_guard lk(mu_);
    // std::move is only a cast here: the key is built from tc.run_id before the assignment moves
    // the contents.
    contexts_["tok-" + tc.run_id] = std::move(tc);
    // tc has been moved from, so the run id is read back from the map. rbegin() is the entry with
    // the greatest key, which is the one just added as long as a fake serves a single run, as it
    // does in these tests.
    return "tok-" + contexts_.rbegin()->second.run_id;
  }
  std::optional<tools::ToolContext> find(std::string_view token) const override {
    std::lock_guard lk(mu_);
    auto it = contexts_.find(std::string(token));
    if (it == contexts_.end()) return std::nullopt;
    return it->second;
  }
  void remove(std::string_view token) override {
    {
      // The inner block releases the map's lock before the store is asked and the log's own mutex
      // is taken.
      std::lock_guard lk(mu_);
      contexts_.erase(std::string(token));
    }
    log_->add("token " + std::string(token) + ", " + route_state(*store_, "gpt:r1"));
  }

 private:
  // Mutable because find is const and still has to lock.
  mutable std::mutex mu_;
  std::map<std::string, tools::ToolContext> contexts_;
  CleanupLog* log_;
  std::shared_ptr<modelrouter::ModelStore> store_;
};

class FakeSessions final : public ProviderSessionStore {
 public:
  // Returned for each lookup. The default is a lookup that succeeds and finds nothing.
  platform::Result<std::optional<ProviderSessionBinding>> answer = std::optional<ProviderSessionBinding>{};
  // Records the keys, so a test can tell a lookup that found nothing from one that was never made.
  std::vector<ProviderSessionKey> asked;
  platform::Result<std::optional<ProviderSessionBinding>> get_provider_session(const Context&,
                                                                               const ProviderSessionKey& key) override {
    asked.push_back(key);
    return answer;
  }
  // Preparation only looks bindings up, so the two writing methods accept their input and do
  // nothing.
  platform::Status mark_provider_session_failed(const Context&, const ProviderSessionKey&,
                                                const std::string&) override {
    return {};
  }
  platform::Status upsert_provider_session(const Context&, ProviderSessionBinding&) override { return {}; }
};

// Fails at a step well after the model route is registered, which is what the failure table needs.
class FailingTools final : public ToolProvider {
 public:
  platform::Result<std::vector<std::shared_ptr<agent::Tool>>> tools_for(const RunRequest*,
                                                                        const WorkspacePreparation&) const override {
    return platform::fail("registry closed");
  }
};

// Supplies a fixed block, so that the prompt of the project run gets a memory section.
class FixedMemory final : public context::MemoryReader {
 public:
  platform::Result<std::string> build_prompt_block(const Context&) const override {
    return std::string("<memory-context>\nUser Memory:\n- tea\n</memory-context>");
  }
};

PluginSnapshot snap(std::string code, std::string def) {
  // As braces evaluate left to right, the id is built from code before code is moved.
  return PluginSnapshot{"p-" + code, std::move(code), "mcp", 2, {std::move(def)}};
}
std::string mcp_server(std::string url) {
  return R"({"schema":"mcp/v1","transport":"http","name":"n","url":")" + url + R"("})";
}
// A connector binding ZED and ALPHA for its skill scripts.
std::string connector() {
  // ZED is a template whose {{token}} is replaced, giving "Bearer t1"; ALPHA names a value by its
  // bare key and gives "t2". ZED is written first, while the test expects ALPHA first.
  return R"({"schema":"connector/v1","channel":"c","mode":"skill_only","auth":{"type":"","values":{"token":"t1",)"
         R"("other":"t2"},"bindings":{"skill_env":{"ZED":"Bearer {{token}}","ALPHA":"other"}}},)"
         R"("skill":{"code":"s","revision":1,"artifact":{"file_upload_id":"f","sha256":"x"}}})";
}

class PreparerTest : public workspace::test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    identity::set(identity::Profile{.org_id = 7, .worker_id = 3, .worker_addr = ":18081"});
    store_ = std::make_shared<modelrouter::ModelStore>();
    builder_ = std::make_shared<context::ContextBuilder>();
  }
  // The identity is global to the process, so it is cleared to keep it from reaching other tests.
  void TearDown() override { identity::set({}); }

  // The smallest request that passes the model check. Runtime kind, model name and base URL carry
  // blanks on purpose, so that tests see them trimmed.
  RunRequest request() const {
    RunRequest r;
    r.run_id = "r1";
    r.trace_id = "trace-1";
    r.runtime.kind = " claude ";
    r.model.provider = "openai";
    r.model.model = " gpt ";
    r.model.api_key = "sk-upstream";
    r.model.base_url = " https://api.example/v1 ";
    r.input.type = "message";
    domain::InputMessage m;
    m.role = "user";
    m.content = "hello";
    r.input.messages.push_back(m);
    return r;
  }

  // Hands out the fixture's own store, so a test can inspect the routes that preparation
  // registers.
  PreparerParts parts() const {
    PreparerParts p;
    p.builder = builder_;
    p.model_store = store_;
    return p;
  }

  Preparation prepare(const PreparerParts& p, const RunRequest& r) {
    return new_preparer(p)->prepare(bg, std::make_shared<const RunRequest>(r));
  }

  std::shared_ptr<modelrouter::ModelStore> store_;
  std::shared_ptr<context::ContextBuilder> builder_;
};

TEST_F(PreparerTest, ProjectRunIsRoutedThroughTheRouterAndCleanedUpInOrder) {
  CleanupLog log;
  auto contexts = std::make_shared<FakeRunContexts>(&log, store_);
  const std::string view = base_ + "/view";
  fs::create_directories(view);

  // A builder of its own, because session messages and memory are optional parts that the
  // fixture's builder leaves out.
  auto b = std::make_shared<context::ContextBuilder>();
  b->session_messages = std::make_shared<context::PassthroughSessionMessageProvider>();
  b->memory = std::make_shared<FixedMemory>();
  PreparerParts p = parts();
  p.builder = b;
  p.skill_preparer = std::make_shared<FakeSkills>(view, &log, store_);
  // The blank name shows that preparation sets the reserved one itself.
  p.worker_mcp = agent::MCPServerConfig{.name = "", .url = "http://127.0.0.1:18081/v1/mcp", .bearer_token = "mcp-tok"};
  p.run_tool_contexts = contexts;

  RunRequest r = request();
  r.assistant.name = "Ada";
  r.assistant.public_id = "assistant_1";
  r.conversation.id = "sess_1";
  r.actor.channel = "api";
  r.project.members = {{.member_id = 1, .member_type = "user", .member_role = "owner", .name = "Li"}};
  r.input.scene = "bid_comparison";
  r.workspace.org_id = 7;
  // The blanks must not reach the disk: the repository path expected below has plain "p1".
  r.workspace.project_id = " p1 ";
  r.workspace.task_id = "task1";
  r.workspace.request_id = "req1";
  r.business_keys.project_pk_id = 10;
  r.business_keys.uin_pk = 14;
  // conn is a skill-only connector and adds just environment entries, docs adds a server, and off
  // is removed by the policy entry "OFF" despite the different case.
  r.plugins = {snap("conn", connector()), snap("docs", mcp_server("https://docs.example/mcp")),
               snap("off", mcp_server("https://off.example/mcp"))};
  r.policy.disabled_plugins = {{.kind = "mcp", .code = "OFF"}};
  auto given = std::make_shared<const RunRequest>(r);

  testing::CapturedLogs logs;
  Preparation prep = new_preparer(p)->prepare(bg, given);
  ASSERT_TRUE(prep.status) << prep.status.error().message();
  ASSERT_TRUE(prep.run);
  const agent::ExecutionRequest& e = prep.run->execution;

  // The request handed in is the one kept, unchanged.
  EXPECT_EQ(prep.run->request.get(), given.get());
  EXPECT_EQ(given->model.model, " gpt ");
  EXPECT_EQ(given->plugins.size(), 3u);

  EXPECT_EQ(e.runtime, "claude");
  EXPECT_EQ(e.model.model, "gpt:r1");
  EXPECT_EQ(e.model.base_url, "http://127.0.0.1:18081/v1");
  EXPECT_NE(e.model.api_key, "sk-upstream");
  // The key in the execution is the credential the store issued for this route, while the upstream
  // key can be found only in the store entry.
  EXPECT_TRUE(store_->check_credential("gpt:r1", e.model.api_key));
  auto upstream = store_->resolve("gpt:r1");
  ASSERT_TRUE(upstream);
  EXPECT_EQ(upstream->api_key, "sk-upstream");
  EXPECT_EQ(upstream->base_url, "https://api.example/v1");
  auto biz = store_->get_biz("gpt:r1");
  ASSERT_TRUE(biz);
  EXPECT_EQ(biz->project_id, 10u);
  EXPECT_EQ(biz->uin, 14u);

  EXPECT_EQ(e.extra_env, (std::vector<std::string>{"ALPHA=t2", "MALVOSS_RUN_SKILLS_DIR=" + view, "ZED=Bearer t1"}));
  // The path is made of the org id, 7, and the project id.
  const std::string repo = root_ + "/projects/7/p1/repo";
  EXPECT_EQ(e.filesystem.repo_dir, repo);
  EXPECT_EQ(e.filesystem.skill_dir, view);
  EXPECT_EQ(e.filesystem.upload_rel_dir, "uploads");
  EXPECT_TRUE(fs::is_directory(repo + "/.git"));
  EXPECT_FALSE(prep.run->workspace.pre_run_tree_sha.empty());

  // The worker's own server first, with the run's token; the switched-off server is gone.
  ASSERT_EQ(e.mcp_servers.size(), 2u);
  EXPECT_EQ(e.mcp_servers[0].name, "tovrin");
  EXPECT_EQ(e.mcp_servers[0].bearer_token, "mcp-tok");
  EXPECT_EQ(e.mcp_servers[0].headers.at("X-Tovrin-Run-Token"), "tok-r1");
  EXPECT_EQ(e.mcp_servers[1].name, "docs");
  auto tc = contexts->find("tok-r1");
  ASSERT_TRUE(tc);
  // No working directory was asked for, so the run works in the repository itself.
  EXPECT_EQ(tc->work_dir, repo);
  EXPECT_EQ(tc->metadata.skill_dir, view);
  EXPECT_EQ(tc->metadata.artifact_manifest_path, repo + "/.tovrin/tasks/task1/turns/req1/artifacts.jsonl");

  // The proxy name appears in place of "gpt" because the prompt is built after routing; the
  // provider stays the upstream one.
  EXPECT_NE(e.system_prompt.find("- 模型: gpt:r1\n- Provider: openai"), std::string::npos);
  // Pins the order of the sections as well as their number, so adding or moving one means changing
  // this line.
  EXPECT_EQ(logs.count("INFO",
                       "sections=identity,communication,output_boundary,conversation_context,task_completion,"
                       "tool_enforcement,skill_loading,memory_guidance,project,scene,workspace,"
                       "artifact_declaration,memory,run_meta,platform section_count=15"),
            1);
  // The count is 1 although the execution has two servers: the worker's own is inserted after this
  // line is logged.
  EXPECT_EQ(logs.count("INFO", "connector MCP prepared for run: runtime=claude count=1 servers=docs["), 1);

  prep.cleanup();
  // The skill step is undone while the route still resolves; by the time the token goes, the route
  // is gone.
  EXPECT_EQ(log.steps, (std::vector<std::string>{"skills, route present", "token tok-r1, route gone"}));
  EXPECT_FALSE(store_->resolve("gpt:r1"));
  EXPECT_FALSE(store_->get_biz("gpt:r1"));
  EXPECT_FALSE(contexts->find("tok-r1"));
}

TEST_F(PreparerTest, FailuresAndTheCleanupTheyReturn) {
  struct Case {
    std::string name;
    // Breaks one thing in an otherwise valid request or set of parts, so the error can only come
    // from that change.
    std::function<void(RunRequest&, PreparerParts&)> edit;
    std::string error;
    bool route_until_cleanup;  // the failure came after the route was registered
  };
  const std::vector<Case> cases = {
      {"no builder", [](RunRequest&, PreparerParts& p) { p.builder.reset(); }, "context builder is required", false},
      {"blank provider", [](RunRequest& r, PreparerParts&) { r.model.provider = " "; }, "llm provider is required",
       false},
      {"blank model", [](RunRequest& r, PreparerParts&) { r.model.model = ""; }, "llm model is required", false},
      {"blank key", [](RunRequest& r, PreparerParts&) { r.model.api_key = "\t"; }, "llm api_key is required", false},
      {"no pending messages",
       [](RunRequest& r, PreparerParts& p) {
         // The session step runs only when the builder has a message provider, so clearing the
         // messages alone would not fail there.
         r.input.messages.clear();
         auto b = std::make_shared<context::ContextBuilder>();
         b->session_messages = std::make_shared<context::PassthroughSessionMessageProvider>();
         p.builder = b;
       },
       "prepare session context: no pending session messages", true},
      {"unknown invoked skill",
       [this](RunRequest& r, PreparerParts&) {
         // There is no skill preparer in this case, so the directory is set by hand; it holds no
         // skill called "nope".
         r.workspace.skill_dir = base_ + "/empty-skills";
         r.input.messages[0].content = R"(use <skill-chip data-code="nope">Nope</skill-chip>)";
       },
       "apply invoked skills: skill \"nope\" not found", true},
      {"tools", [](RunRequest&, PreparerParts& p) { p.tool_provider = std::make_shared<FailingTools>(); },
       "prepare runtime tools: registry closed", true},
      {"project without repository server",
       [](RunRequest& r, PreparerParts& p) {
         // The project id is what makes the manager need a repository server; its access values
         // are blank.
         r.workspace.org_id = 7;
         r.workspace.project_id = "p1";
         r.workspace.task_id = "t";
         r.workspace.request_id = "q";
         p.workspace_manager = new_workspace_manager("prod", "", "", "");
       },
       "prepare workspace: gitea is required for project workspace", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = request();
    PreparerParts p = parts();
    c.edit(r, p);
    Preparation prep = prepare(p, r);
    ASSERT_FALSE(prep.status);
    EXPECT_EQ(prep.status.error().message(), c.error);
    EXPECT_FALSE(prep.run);
    // A failed preparation also returns a callable cleanup, even when it failed before the route
    // existed.
    ASSERT_TRUE(prep.cleanup);
    // A late failure leaves the route in place: removing it is the caller's job, through the
    // cleanup.
    EXPECT_EQ(static_cast<bool>(store_->resolve("gpt:r1")), c.route_until_cleanup);
    // Refused before any folder exists (the cases that fail this early come first).
    if (!c.route_until_cleanup) {
      EXPECT_FALSE(fs::exists(root_ + "/temp"));
    }
    prep.cleanup();
    // The cases share store_, so each has to leave it without the route before the next one
    // starts.
    EXPECT_FALSE(store_->resolve("gpt:r1"));
  }
  Preparation none = new_preparer(parts())->prepare(bg, nullptr);
  EXPECT_EQ(none.status.error().message(), "request context is required");
  // Nothing was registered for a null request, but calling the cleanup must still work.
  none.cleanup();
}

TEST_F(PreparerTest, WorkDirectoryOfARunWithoutProject) {
  const std::string requested = base_ + "/chosen";
  struct Case {
    std::string name;
    bool manager;
    std::string work_dir;
    // A requested directory is honoured, after trimming, only without a manager; with one, a run
    // without a project gets the temporary directory.
    std::string want;
  } cases[] = {
      {"nothing asked", false, "", root_ + "/temp"},
      {"asked, no manager", false, " " + requested + " ", requested},
      {"asked, with a manager", true, requested, root_ + "/temp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparerParts p = parts();
    if (c.manager) p.workspace_manager = new_workspace_manager("prod", "http://git.example", "owner", "tok");
    RunRequest r = request();
    r.runtime.work_dir = c.work_dir;
    Preparation prep = prepare(p, r);
    ASSERT_TRUE(prep.status) << prep.status.error().message();
    EXPECT_EQ(prep.run->execution.filesystem.work_dir, c.want);
    // Without a project there is no repository, even though the manager has full access values.
    EXPECT_EQ(prep.run->execution.filesystem.repo_dir, "");
    prep.cleanup();
  }
}

TEST_F(PreparerTest, ProviderSessionToResume) {
  ProviderSessionBinding active;
  // The blanks are there to be trimmed: the session to resume is expected as "ps-1".
  active.provider_session_id = " ps-1 ";
  active.status = "active";
  ProviderSessionBinding failed;
  failed.provider_session_id = "ps-2";
  failed.status = "failed";
  struct Case {
    std::string name;
    // Three outcomes fit in here: an error, a lookup that found nothing, and a binding.
    platform::Result<std::optional<ProviderSessionBinding>> answer;
    std::string conversation;
    agent::ProviderSession want;
    // False when the store must not be asked at all, as for a blank conversation id.
    bool asked;
  };
  const std::vector<Case> cases = {
      {"active binding", std::optional(active), "sess_1", {"ps-1", true}, true},
      {"failed binding", std::optional(failed), "sess_1", {}, true},
      {"nothing stored", std::optional<ProviderSessionBinding>{}, "sess_1", {}, true},
      {"lookup error", platform::fail("database locked"), "sess_1", {}, true},
      {"no conversation", std::optional(active), " ", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = std::make_shared<FakeSessions>();
    sessions->answer = c.answer;
    PreparerParts p = parts();
    p.session_store = sessions;
    RunRequest r = request();
    r.conversation.id = c.conversation;
    testing::CapturedLogs logs;
    Preparation prep = prepare(p, r);
    // Holds for the lookup error as well: a run that cannot resume starts afresh.
    ASSERT_TRUE(prep.status) << prep.status.error().message();
    EXPECT_EQ(prep.run->execution.provider_session.id, c.want.id);
    EXPECT_EQ(prep.run->execution.provider_session.resume, c.want.resume);
    ASSERT_EQ(sessions->asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(sessions->asked[0].internal_session_id, "sess_1");
      // The key uses the trimmed runtime kind, not the model provider, which is "openai" in this
      // request.
      EXPECT_EQ(sessions->asked[0].provider, "claude");
    }
    // True just for the lookup error row, the one case that must leave a warning.
    if (!c.answer) {
      EXPECT_EQ(logs.count("WARN",
                           "Resolve provider session failed: provider=claude session=sess_1 error=database "
                           "locked"),
                1);
    }
    prep.cleanup();
  }
}

TEST_F(PreparerTest, RuntimeWithoutMCPGetsNoServers) {
  CleanupLog log;
  auto contexts = std::make_shared<FakeRunContexts>(&log, store_);
  PreparerParts p = parts();
  // The endpoint and the token store are both present, so only the runtime kind can be what keeps
  // the worker's own server out.
  p.worker_mcp = agent::MCPServerConfig{.name = "tovrin", .url = "http://127.0.0.1:18081/v1/mcp"};
  p.run_tool_contexts = contexts;
  RunRequest r = request();
  r.runtime.kind = "tovrin";
  r.plugins = {snap("a", mcp_server("https://a.example/mcp")), snap("b", mcp_server("https://b.example/mcp"))};
  testing::CapturedLogs logs;
  Preparation prep = prepare(p, r);
  ASSERT_TRUE(prep.status) << prep.status.error().message();
  EXPECT_TRUE(prep.run->execution.mcp_servers.empty());
  // Not only is the server left out, no token was registered for the run either.
  EXPECT_FALSE(contexts->find("tok-r1"));
  EXPECT_EQ(logs.count("WARN",
                       "connector MCP skipped: runtime \"tovrin\" does not accept MCP connectors: "
                       "plugin_count=2"),
            1);
  prep.cleanup();
  // No token was added, so the cleanup has none to remove and the fake logs nothing.
  EXPECT_TRUE(log.steps.empty());
}

TEST(GiteaCloneURL, Table) {
  // An endpoint with everything at once: the path and the query are kept, the slash at its end is
  // not doubled, and the fragment is dropped.
  const GiteaAccess access{"https://git.example/base/?team=a#frag", "owner", "tok"};
  // The repository name joins prefix, org id and project id, so "prod", 7 and "p1" give
  // prod-7-p1.git. Credentials do not show up in the wanted URLs, neither the token nor the "u:p@"
  // of the second row.
  struct Case {
    std::optional<GiteaAccess> access;
    std::string want;
    std::string error;
  } cases[] = {
      {access, "https://git.example/base/owner/prod-7-p1.git?team=a", ""},
      {GiteaAccess{"http://u:p@127.0.0.1:3000", "owner", "tok"}, "http://127.0.0.1:3000/owner/prod-7-p1.git", ""},
      {std::nullopt, "", "gitea is required for project workspace"},
      {GiteaAccess{"git.example", "owner", "tok"}, "", "invalid gitea endpoint \"git.example\""},
      {GiteaAccess{"http://a b", "owner", "tok"}, "",
       "parse gitea endpoint: parse \"http://a b\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto got = gitea_clone_url("prod", c.access, 7, "p1");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace malvoss::worker::agentrun
