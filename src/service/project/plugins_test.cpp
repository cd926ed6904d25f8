/*
 * Exercises listing and changing project plugins through the service, on each SQL dialect. The
 * fixture seeds plugins that differ in kind, visibility, status and scope, then builds the service
 * around a recording access check that still applies the real rule. Tests read the returned result
 * together with the activity feed, whose size shows whether a call really wrote something. A fake
 * translator is wired in for the last part of the listing test, and the service is rebuilt then so
 * that it picks the translator up.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "infra/db/plugin_dao.hpp"
#include "service/plugin/access.hpp"
#include "service/project/test_support.hpp"

namespace malvoss::service::project::test {
namespace {

// The plugin room's "plugin:use" check, as the server wires it, with the calls recorded.
class RecordingPluginAccess final : public ProjectPluginAccess {
 public:
  // Records the call before judging it, so refused calls show up too. The inner block releases the
  // lock before the real check runs its database work.
  Status require_action(const Context& ctx, const platform::sql::Db& db, std::uint64_t org, std::uint64_t uin,
                        const types::Plugin& plugin, std::string_view action) const override {
    {
      std::lock_guard lk(mu);
      calls.push_back(fmt::format("{} {} {}", uin, plugin.code, action));
    }
    return service::plugin::require_plugin_action(ctx, db, org, uin, plugin, action);
  }
  // Hands over the recorded calls and leaves the list empty, so the next expectation sees only
  // what happened since.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  // The check is const in the interface, so the lock and the record have to be mutable to be
  // changed from it.
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
};

// Names every source it is given in Chinese and records what it was asked.
class FakeTranslator final : public SkillDisplayTranslator {
 public:
  Result<std::map<SkillDisplayKey, SkillDisplayText>> translate_metadata(
      const Context&, std::uint64_t, const std::vector<SkillDisplaySource>& sources) const override {
    std::map<SkillDisplayKey, SkillDisplayText> out;
    for (const auto& s : sources) {
      asked.push_back(s.name);
      // The key repeats the three fields the service sent. If one differed, the service would not
      // find the text and would keep the original.
      out[{s.source_type, s.source_id, s.revision_id}] = {"中文-" + s.name, "说明-" + s.description};
    }
    return out;
  }
  mutable std::vector<std::string> asked;
};

class PluginsTest : public ProjectTest {
 protected:
  // The access check has to be assigned before make_service(), and the project is created last,
  // through the service built here.
  void SetUp() override {
    ProjectTest::SetUp();
    access_ = std::make_shared<RecordingPluginAccess>();
    plugin_access_ = access_;
    make_service();
    lint_ = add_plugin("skill", "lint", "Lint Rules", "checks style rules", "public");
    fmt_ = add_plugin("skill", "fmt", "Formatter", "formats code", "private");
    github_ = add_plugin("mcp", "github", "GitHub", "issues and pulls", "private");
    // An archived plugin and a system plugin: both exist in the database but must not resolve for
    // a project.
    old_ = add_plugin("skill", "old", "Old", "", "public", "archived");
    sys_ = add_plugin("skill", "sys", "System", "", "public", "active", "system");
    // Only lint gets a revision. That sets it apart from fmt, which is a skill too but can't be
    // translated without one.
    types::PluginRevision r;
    r.plugin_id = lint_.id;
    r.revision = 1;
    r.status = "published";
    r.definition = platform::json::RawJson{"{}"};
    auto st = infra::db::create_plugin_revision(ctx_, db_, r);
    ASSERT_TRUE(st) << st.error().message();
    // Worker 2 has a deployment, but its teammate isn't added to the project. This separates "not
    // bound" from "no deployment".
    loner_ = add_assistant(1, "loner", "active", "private");
    add_deployment(1, loner_.id, 2);
    project_ = create(owner_);
  }

  types::Plugin add_plugin(std::string kind, std::string code, std::string name, std::string description,
                           std::string visibility, std::string status = "active",
                           std::string scope = "organization") {
    types::Plugin p;
    // Reads code before it is moved from below; the order of these lines matters.
    p.public_id = "plugin_" + code;
    p.owner_scope = scope;
    // System plugins belong to no organisation and are stored with org 0, the others with org 1.
    p.org_id = scope == "system" ? 0 : 1;
    p.kind = std::move(kind);
    p.code = std::move(code);
    p.name = std::move(name);
    p.description = std::move(description);
    p.visibility = std::move(visibility);
    p.status = std::move(status);
    p.origin = "org";
    auto st = infra::db::create_plugin(ctx_, db_, p);
    // EXPECT is used because ASSERT returns without a value, which doesn't compile in a function
    // that returns a plugin.
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  // Writes the binding straight to the database, past the permission checks and without an
  // activity. This lets the listing test bind the private fmt and github plugins.
  void bind(const types::Plugin& p) {
    types::ProjectPluginBinding b;
    b.project_id = stored(project_).id;
    b.plugin_id = p.id;
    b.config = platform::json::RawJson{"{}"};
    b.created_by = owner_.uin();
    b.updated_by = owner_.uin();
    auto st = infra::db::create_project_plugin_binding(ctx_, db_, b);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A worker carries uin 0 and is known by its worker id alone, within organisation 1.
  platform::Context worker(std::uint64_t worker_id) const { return as(0, 1, types::kCallerKindWorker, worker_id); }

  // Leaves the code empty, since an id and a code together are refused.
  UpdateProjectPluginRequest by_id(const types::Plugin& p, std::string kind = "") const {
    return {project_, p.public_id, "", std::move(kind)};
  }

  // Fills in the project id, so callers give only filters, and returns the codes in listing order.
  // A failed call is reported here and then yields an empty list.
  std::vector<std::string> listed(const platform::Context& ctx, ListProjectPluginsRequest req) {
    req.public_id = project_;
    auto got = svc_->list_project_plugins(ctx, &req);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const auto& p : *got) out.push_back(p.code);
    }
    return out;
  }

  std::shared_ptr<RecordingPluginAccess> access_;
  types::Plugin lint_, fmt_, github_, old_, sys_;
  types::DigitalAssistant loner_;
  std::string project_;
};

TEST_P(PluginsTest, AddingAndRemovingChangeOnlyWhatIsNotAlreadySo) {
  auto req = by_id(lint_);
  auto added = svc_->add_project_plugin(as(owner_), &req);
  ASSERT_TRUE(added) << added.error().message();
  // Compares the whole encoded result, which pins the field names and their order as well as the
  // values.
  EXPECT_EQ(*platform::json::encode(*added),
            R"({"project_id":")" + project_ + R"(","plugin_id":"plugin_lint","plugin_code":"lint","kind":"skill","associated":true,"changed":true})");
  auto feed = feed_of(project_);
  // The project was created without members, which leaves one entry; the addition makes two, with
  // the newest first.
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].action_type, kActionSkillsChanged);
  EXPECT_EQ(feed[0].operator_id, "usr_owner");
  EXPECT_EQ(feed[0].payload.added_skill_ids, std::vector<std::string>{"plugin_lint"});

  // The same request again still reports the plugin as associated, but as unchanged, and the feed
  // stays at two.
  auto again = svc_->add_project_plugin(as(owner_), &req);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->associated);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(feed_of(project_).size(), 2u);
  EXPECT_EQ(listed(as(owner_), {}), std::vector<std::string>{"lint"});

  auto removed = svc_->remove_project_plugin(as(owner_), &req);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(removed->associated);
  EXPECT_TRUE(removed->changed);
  EXPECT_EQ(feed_of(project_)[0].payload.removed_skill_ids, std::vector<std::string>{"plugin_lint"});
  auto twice = svc_->remove_project_plugin(as(owner_), &req);
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_FALSE(twice->changed);
  // Creation, one addition and one removal: the repeated calls added nothing.
  EXPECT_EQ(feed_of(project_).size(), 3u);
  EXPECT_TRUE(listed(as(owner_), {}).empty());
}

TEST_P(PluginsTest, ABoundWorkerManagesSkillsOnlyAndIsNotAskedForPluginUse) {
  // The private Skill is refused to the user by the plugin check, which a worker is not put to.
  auto fmt_by_code = UpdateProjectPluginRequest{project_, "", "fmt", "skill"};
  // The owner may update the project, yet adding fails because fmt is private to the plugin check.
  EXPECT_FALSE(svc_->add_project_plugin(as(owner_), &fmt_by_code));
  // Also empties the record, so the later check for no calls covers just the worker's requests.
  EXPECT_EQ(access_->take(), std::vector<std::string>{fmt::format("{} fmt plugin:use", owner_.uin())});

  EXPECT_TRUE(listed(worker(1), {}).empty());
  auto added = svc_->add_project_plugin(worker(1), &fmt_by_code);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->changed);
  EXPECT_EQ(added->plugin_id, "plugin_fmt");
  // A worker's change is recorded under the teammate it is deployed as, here the default one, and
  // not under a user.
  EXPECT_EQ(feed_of(project_)[0].operator_id, def1_.public_id);
  EXPECT_EQ(listed(worker(1), {}), std::vector<std::string>{"fmt"});
  auto removed = svc_->remove_project_plugin(worker(1), &fmt_by_code);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->changed);
  EXPECT_EQ(feed_of(project_)[0].operator_id, def1_.public_id);
  EXPECT_TRUE(access_->take().empty());

  struct Case {
    const char* name;
    platform::Context ctx;
    bool list;  // else add the MCP plugin
    std::string want;
  };
  // Each row stops at a different step: worker 0 at the identity, 9 at the deployment, 2 at the
  // binding, and 1 only at the plugin's kind.
  const std::vector<Case> cases = {
      {"MCP by a bound worker", worker(1), false, "permission denied: worker may only manage project skills"},
      {"unbound worker lists", worker(2), true, "permission denied: worker is not bound to project"},
      {"no worker id", worker(0), true, "permission denied: worker identity is required"},
      {"no deployment", worker(9), true, "permission denied: worker deployment not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.list) {
      ListProjectPluginsRequest req{.public_id = project_};
      EXPECT_EQ(err_text(svc_->list_project_plugins(c.ctx, &req)), c.want);
    } else {
      auto req = by_id(github_);
      EXPECT_EQ(err_text(svc_->add_project_plugin(c.ctx, &req)), c.want);
    }
  }
  // Creation plus the worker's addition and removal; none of the refused calls left an entry.
  EXPECT_EQ(feed_of(project_).size(), 3u);
}

TEST_P(PluginsTest, RequestsAndPluginsThatDoNotResolve) {
  struct Case {
    const char* name;
    UpdateProjectPluginRequest req;
    std::string want;
  };
  // The first four rows fail in validation, before any lookup. Blank fields are given as spaces in
  // places to show that they are trimmed, and system plugins are tried both by id and by code.
  const std::vector<Case> cases = {
      {"no project", {" ", "plugin_lint", "", ""}, "public_id is required"},
      {"no plugin", {project_, " ", " ", "skill"}, "plugin_id or plugin_code is required"},
      {"code without kind", {project_, "", "lint", " "}, "kind is required with plugin_code"},
      {"id and code", {project_, "plugin_lint", "lint", "skill"}, "plugin_id and plugin_code cannot be used together"},
      {"unknown project", {"prj_nope", "plugin_lint", "", ""}, "project not found"},
      {"kind mismatch", by_id(lint_, "mcp"), "plugin not found"},
      {"inactive", by_id(old_), "plugin not found"},
      {"system plugin", by_id(sys_), "plugin not found"},
      {"system plugin by code", {project_, "", "sys", "skill"}, "plugin not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding and removing must give the same error, as both fail before their paths part.
    EXPECT_EQ(err_text(svc_->add_project_plugin(as(owner_), &c.req)), c.want);
    EXPECT_EQ(err_text(svc_->remove_project_plugin(as(owner_), &c.req)), c.want);
  }
  EXPECT_EQ(err_text(svc_->add_project_plugin(as(owner_), nullptr)), "public_id is required");
  EXPECT_EQ(err_text(svc_->list_project_plugins(as(owner_), nullptr)), "public_id is required");
  // Only the creation entry is there, so no failing request recorded an activity.
  EXPECT_EQ(feed_of(project_).size(), 1u);
}

TEST_P(PluginsTest, ListingFiltersPagesAndTranslatesSkills) {
  bind(lint_);
  bind(fmt_);
  bind(github_);
  struct Case {
    const char* name;
    ListProjectPluginsRequest req;
    std::vector<std::string> want;
  };
  // "mcp" sorts before "skill" and "fmt" before "lint", giving github, fmt, lint. The windows
  // follow from that: offset 1 with limit 0 skips github and returns the other two. Keyword and
  // kind are trimmed, and the keyword ignores case, so " STYLE " finds "checks style rules".
  const std::vector<Case> cases = {
      {"all, by kind then code", {}, {"github", "fmt", "lint"}},
      {"offset past the end", {.offset = 5}, {}},
      {"limit 0 from offset 1", {.offset = 1, .limit = 0}, {"fmt", "lint"}},
      {"negative offset, limit 1", {.offset = -3, .limit = 1}, {"github"}},
      {"capitalised keyword", {.keyword = " STYLE "}, {"lint"}},
      {"kind", {.kind = " mcp "}, {"github"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(as(owner_), c.req), c.want);
  }

  // The listings above ran without a translator and still succeeded. From here on the same page is
  // read with one.
  auto translator = std::make_shared<FakeTranslator>();
  display_translation_ = translator;
  make_service();
  ListProjectPluginsRequest req{.public_id = project_};
  auto got = svc_->list_project_plugins(as(owner_), &req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // One source is asked for out of three rows: github is no skill and fmt has no revision.
  EXPECT_EQ(translator->asked, std::vector<std::string>{"Lint Rules"});
  // The MCP row and the Skill without a published revision keep their own texts.
  EXPECT_EQ(*platform::json::encode((*got)[0]),
            R"({"public_id":"plugin_github","code":"github","kind":"mcp","name":"GitHub","description":"issues and pulls","status":"active","origin":"org","current_revision":0})");
  EXPECT_EQ((*got)[1].display_name, "");
  EXPECT_EQ((*got)[1].description, "formats code");
  // Lint is the third row but the translator's first source, so this also shows that texts land on
  // the right row. The translated name goes to display_name and name keeps the original.
  EXPECT_EQ((*got)[2].display_name, "中文-Lint Rules");
  EXPECT_EQ((*got)[2].description, "说明-checks style rules");
  EXPECT_EQ((*got)[2].name, "Lint Rules");
}

// Runs each test of the fixture once on postgres and once on sqlite, so queries and ordering have
// to agree on both.
INSTANTIATE_TEST_SUITE_P(Dialects, PluginsTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project::test
