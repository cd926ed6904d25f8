/*
 * Checks how digital assistants are created, viewed, edited, listed and deleted, running the
 * service against a database in two SQL dialects. A shared fixture adds five members across two
 * organisations, then builds the service with a launcher that records stop calls. The tests act
 * through the service as a chosen member, then read rows, bindings and deployments back through
 * the DAO functions, which skip the service's role checks. Visibility and status are sometimes
 * written straight to the row to set up a case. JSON decoding and the expertise helpers are tested
 * apart, without a database.
 */
#include "service/teammate/assistant.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "adapter/user.hpp"
#include "infra/db/ai_teammate_template_dao.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/json/json.hpp"
#include "service/deployment/provisioning.hpp"
#include "service/teammate/test_support.hpp"

namespace malvoss::service::teammate {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;
using test::err_text;
using test::Member;

// The default teammate's public id, looked up in the first test as "assistant_default_o7", ends in
// kOrg's number, so the two must change together.
constexpr std::uint64_t kOrg = 7, kOtherOrg = 8;

class AssistantTest : public test::TeammateTest {
 protected:
  void SetUp() override { start(true); }

  // The flag goes to open() and also decides whether a provisioning service exists; with false,
  // provisioning_ stays null and the service is built with that null pointer. The service comes
  // last because it takes the launcher and provisioning pointers as they stand at that moment.
  void start(bool full) {
    open(full);
    owner_ = add_member(kOrg, "olivia");
    admin_ = add_member(kOrg, "adam");
    member_ = add_member(kOrg, "mia");
    stranger_ = add_member(kOrg, "sam");
    foreigner_ = add_member(kOtherOrg, "fred");
    launcher_ = std::make_shared<test::RecordingLauncher>();
    if (full) provisioning_ = std::make_shared<deployment::WorkerProvisioningService>(db_, std::nullopt);
    svc_ = new_digital_assistant_service(db_, launcher_, provisioning_, adapter::new_user(db_));
  }

  // The name argument overrides whatever req.name held. A failed create is recorded but does not
  // stop the test: the caller then gets a default DigitalAssistant and its later checks fail too.
  DigitalAssistant create(const Member& by, const std::string& name, CreateDigitalAssistantRequest req = {}) {
    req.name = name;
    auto got = svc_->create_digital_assistant(as(by), req);
    EXPECT_TRUE(got) << got.error().message();
    clock_.advance(std::chrono::seconds(1));  // lists order newest first
    return got.value_or(DigitalAssistant{});
  }
  // The unscoped read bypasses the service, so tests see the stored row whatever the member's
  // organisation or role. The result has two layers: the outer one tells whether the query worked,
  // the inner one whether a row was found.
  types::DigitalAssistant row(std::uint64_t id) {
    auto a = db::get_digital_assistant_by_id(ctx_, db_, db::unscoped, id);
    EXPECT_TRUE(a && *a) << id;
    return a && *a ? **a : types::DigitalAssistant{};
  }
  // Writes the row directly, so none of the service's status handling runs and the deployment
  // keeps its old state. The ASSERT leaves just this helper; the calling test carries on.
  void set_row(std::uint64_t id, const std::string& visibility, const std::string& status) {
    auto a = row(id);
    a.visibility = visibility;
    a.status = status;
    ASSERT_TRUE(db::update_digital_assistant(ctx_, db_, a));
  }
  // A failed query is a test failure, but a missing deployment is a plain nullopt, so callers must
  // check for presence themselves.
  std::optional<types::WorkerDeployment> deployment_of(std::uint64_t id) {
    auto d = db::get_worker_deployment_by_assistant_id(ctx_, db_, db::unscoped, id);
    EXPECT_TRUE(d);
    return d ? *d : std::nullopt;
  }
  types::AITeammateTemplate add_template(const std::string& code, const std::string& status = "active") {
    types::AITeammateTemplate t;
    t.code = code;
    t.name = "Template " + code;
    t.description = "about " + code;
    t.avatar = "file_avatar_" + code;
    t.system_prompt = "你是 " + code;
    t.expertise = {};
    t.expertise.push_back("合同审查");
    t.expertise.push_back("风险识别");
    t.category = "legal";
    t.status = status;
    // The id is not set above, yet the template test passes the returned id on as template_id, so
    // it relies on the upsert filling it into t.
    auto st = db::upsert_ai_teammate_template(ctx_, db_, t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }

  Member owner_, admin_, member_, stranger_, foreigner_;
  // Shared with the service, so a test can read the stop calls that the service caused.
  std::shared_ptr<test::RecordingLauncher> launcher_;
  std::shared_ptr<deployment::WorkerProvisioningService> provisioning_;
  std::shared_ptr<const DigitalAssistantService> svc_;
};

TEST_P(AssistantTest, CreatedTeammateAndItsViews) {
  CreateDigitalAssistantRequest req;
  // The padding here and in the name below must be gone from the stored values: "  Engineer "
  // comes back as "Engineer".
  req.role_name = "  Engineer ";
  req.description = "负责前端页面和每周报表";
  req.system_prompt = "secret prompt";
  const auto made = create(owner_, "  Helper ", req);
  EXPECT_TRUE(made.public_id.starts_with("assistant_")) << made.public_id;
  EXPECT_EQ(made.name, "Helper");
  EXPECT_EQ(made.role_name, "Engineer");
  EXPECT_EQ(made.status, "draft");
  EXPECT_EQ(made.visibility, "private");
  EXPECT_EQ(made.version, 0);
  EXPECT_EQ(made.source, "custom");
  EXPECT_EQ(made.owner_id, owner_.uin());
  // The request gives no expertise, so it is inferred from its texts: 前端 and 报表 in the description
  // bring in these two groups.
  EXPECT_EQ(made.expertise, (std::vector<std::string>{"技术研发", "数据分析"}));
  // Comparing the whole map shows that creation binds the owner and nobody else.
  EXPECT_EQ(roles(resource_of_id(kOrg, made.id)), (std::map<std::uint64_t, std::string>{{owner_.uin(), "owner"}}));
  // Its deployment is stopped (a draft), and the organisation's default teammate exists.
  auto dep = deployment_of(made.id);
  ASSERT_TRUE(dep);
  EXPECT_EQ(dep->status, "stopped");
  auto def = db::get_digital_assistant_by_public_id(ctx_, db_, db::unscoped, "assistant_default_o7");
  ASSERT_TRUE(def && *def);

  auto owner_view = svc_->get_digital_assistant_by_id(as(owner_), made.id);
  ASSERT_TRUE(owner_view) << owner_view.error().message();
  auto js = platform::json::encode(*owner_view);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find(R"("system_prompt":"secret prompt")"), std::string::npos) << *js;
  EXPECT_NE(js->find(R"("permission":{"role":"owner"})"), std::string::npos) << *js;
  // The closing brace is part of the searched text, so the deployment object must hold exactly
  // these two keys in this order.
  EXPECT_NE(js->find(R"("deployment":{"public_id":")" + dep->public_id + R"(","status":"stopped"})"),
            std::string::npos)
      << *js;

  // Made public and active: a plain member sees neither the prompt nor a permission; with a
  // "member" binding the permission shows, the prompt still not.
  set_row(made.id, "public", "active");
  // stranger_ has no binding on this teammate; being public and active is enough to make it
  // readable.
  auto plain = svc_->get_digital_assistant_by_public_id(as(stranger_), made.public_id);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->system_prompt, "");
  EXPECT_FALSE(plain->permission);
  bind(resource_of_id(kOrg, made.id), member_.uin(), "member");
  auto bound = svc_->get_digital_assistant_by_id(as(member_), made.id);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(bound->permission);
  EXPECT_EQ(bound->permission->role, "member");
  EXPECT_EQ(bound->system_prompt, "");
  // Another organisation's member: not found.
  EXPECT_EQ(err_text(svc_->get_digital_assistant_by_id(as(foreigner_), made.id)), "digital assistant not found");
  EXPECT_EQ(err_text(svc_->get_digital_assistant_by_id(as(0, 0), made.id)), "user not authenticated or org not set");
}

TEST(AssistantRecords, RequiredFieldsAndOptionalKeys) {
  // Each call decodes into a fresh record and returns "ok" or the names of the missing required
  // fields, each followed by a semicolon. They are record field names, not JSON keys: a body
  // without "name" yields "Name;". A failure for another reason would yield an empty string and so
  // match none of the expectations.
  auto unmet = [](auto rec, std::string_view body) {
    std::vector<std::string_view> names;
    auto st = platform::json::decode_required_into(body, rec, names);
    std::string out = st ? "ok" : "";
    for (auto n : names) out += std::string(n) + ";";
    return out;
  };
  EXPECT_EQ(unmet(CreateDigitalAssistantRequest{}, R"({"description":"x"})"), "Name;");
  EXPECT_EQ(unmet(CreateDigitalAssistantFromTemplateRequest{}, R"({"name":"x"})"), "TemplateID;");
  EXPECT_EQ(unmet(UpdateDigitalAssistantStatusRequest{}, R"({"status":"active"})"), "ok");
  EXPECT_EQ(unmet(UpdateDigitalAssistantPermissionsRequest{}, R"({"visibility":"public"})"), "PublicID;");

  // Absent optional update fields stay absent; present ones, even empty, are present.
  UpdateDigitalAssistantRequest upd;
  ASSERT_TRUE(platform::json::decode_into(R"({"system_prompt":"","name":"n"})", upd));
  // An optional holding "" equals an empty string while an empty optional does not, so this proves
  // that the key was taken as present.
  EXPECT_EQ(upd.system_prompt, std::string());
  EXPECT_FALSE(upd.expertise);
  DigitalAssistantDetail d;
  d.id = 5;
  d.template_id = 0;
  auto js = platform::json::encode(d);
  ASSERT_TRUE(js);
  // An empty public_id is still written, whereas the unset prompt, permission and deployment below
  // are left out together with their keys.
  EXPECT_TRUE(js->starts_with(R"({"id":5,"public_id":"")")) << *js;
  EXPECT_EQ(js->find("system_prompt"), std::string::npos) << *js;
  EXPECT_EQ(js->find("permission"), std::string::npos) << *js;
  EXPECT_EQ(js->find("deployment"), std::string::npos) << *js;
}

TEST(Expertise, NormaliseAndInfer) {
  struct Norm {
    std::string name;
    std::vector<std::string> in, want;
  } norms[] = {
      {"blanks, repeats, empties", {" 写作 ", "写作", "", "  ", "翻译"}, {"写作", "翻译"}},
      {"case counts", {"Go", "go"}, {"Go", "go"}},
      {"first eight", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  // Entries are trimmed, empty ones dropped, repeats reduced to the first, and the list cut at
  // eight. In the first row " 写作 " becomes 写作, the next entry repeats it, the two blanks vanish
  // and 翻译 stays. Case is kept, so "Go" and "go" both survive.
  for (const auto& c : norms) EXPECT_EQ(normalize_expertise(c.in), c.want) << c.name;

  // Results follow a fixed group order, not the order in the text: "报表和前端" mentions 报表 first, yet
  // 技术研发 leads. At most five groups are returned, so the sixth match, from 招聘, is dropped. Text
  // matching no group gives 通用助理, and a keyword counts inside a longer word in any case, as "go"
  // does in "GOOD".
  struct Infer {
    std::string name, text;
    std::vector<std::string> want;
  } infers[] = {
      {"two groups in order", "报表和前端", {"技术研发", "数据分析"}},
      {"six groups: first five", "热点 代码 数据 产品 营销 招聘", {"新媒体运营", "技术研发", "数据分析", "产品规划", "营销增长"}},
      {"none", "hello", {"通用助理"}},
      {"go inside a word, any case", "GOOD", {"技术研发"}},
      {"增长 in two groups", "增长", {"数据分析", "营销增长"}},
  };
  for (const auto& c : infers) EXPECT_EQ(infer_assistant_expertise("", c.text, ""), c.want) << c.name;
  // Each argument is searched: "PRD" in the first gives 产品规划, 合同 in the third gives 法务合规, and "x"
  // adds nothing.
  EXPECT_EQ(infer_assistant_expertise("PRD", "x", "合同"), (std::vector<std::string>{"产品规划", "法务合规"}));
}

TEST_P(AssistantTest, NameRule) {
  const auto first = create(owner_, "Helper");
  CreateDigitalAssistantRequest req;
  // Names are compared trimmed and without regard to case, so this clashes with "Helper" even
  // though another member asks.
  req.name = "  hELPER ";
  EXPECT_EQ(err_text(svc_->create_digital_assistant(as(admin_), req)), "digital assistant name already exists");
  // The same request succeeds here because names need to be unique within one organisation, not
  // across them.
  EXPECT_TRUE(svc_->create_digital_assistant(as(foreigner_), req));
  req.name = "   ";
  EXPECT_EQ(err_text(svc_->create_digital_assistant(as(admin_), req)), "name is required");

  // The second value is the id of a teammate to leave out of the comparison; 0 leaves out none, so
  // "Helper" blocks the name.
  auto check = svc_->check_digital_assistant_name(as(admin_), {" helper", 0});
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->available);
  // With its own id left out, the teammate does not clash with itself, which is what an edit form
  // needs.
  check = svc_->check_digital_assistant_name(as(admin_), {"helper", first.id});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->available);
  EXPECT_EQ(err_text(svc_->check_digital_assistant_name(as(admin_), {" ", 0})), "name is required");

  // An edit may keep its own name in another case, not take another's.
  create(owner_, "Other");
  UpdateDigitalAssistantRequest upd;
  upd.name = "HELPER";
  EXPECT_TRUE(svc_->update_digital_assistant(as(owner_), first.id, upd));
  upd.name = "other";
  EXPECT_EQ(err_text(svc_->update_digital_assistant(as(owner_), first.id, upd)), "digital assistant name already exists");
  // A name that is sent but blank is refused, whereas a request that leaves the name unset keeps
  // the stored one, as the custom teammate's edits show.
  upd.name = "  ";
  EXPECT_EQ(err_text(svc_->update_digital_assistant(as(owner_), first.id, upd)), "name is required");
}

TEST_P(AssistantTest, FromATemplateAndItsBoundFields) {
  const auto tmpl = add_template("contract");
  add_template("old", "inactive");
  CreateDigitalAssistantFromTemplateRequest req;
  req.template_id = tmpl.id;
  // A blank name falls back to the template's name, while the role name and prompt sent below are
  // overridden by the template's values.
  req.name = " ";
  req.role_name = "ignored";
  req.system_prompt = "ignored";
  auto made = svc_->create_digital_assistant_from_template(as(owner_), req);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "Template contract");
  EXPECT_EQ(made->role_name, "Template contract");
  EXPECT_EQ(made->description, "about contract");
  EXPECT_EQ(made->avatar, "file_avatar_contract");
  EXPECT_EQ(made->system_prompt, "你是 contract");
  EXPECT_EQ(made->expertise, (std::vector<std::string>{"合同审查", "风险识别"}));
  EXPECT_EQ(made->source, "template");
  EXPECT_EQ(made->template_id, tmpl.id);
  // Unlike a custom teammate, which starts as a draft with a stopped deployment, this one is
  // active at once and its deployment waits as "pending".
  EXPECT_EQ(made->status, "active");
  ASSERT_TRUE(made->deployment);
  EXPECT_EQ(made->deployment->status, "pending");
  EXPECT_EQ((*db::get_ai_teammate_template_by_id(ctx_, db_, tmpl.id))->use_count, 1);
  // The name rule holds: a second one from the same template needs its own name.
  EXPECT_EQ(err_text(svc_->create_digital_assistant_from_template(as(owner_), req)),
            "digital assistant name already exists");
  req.template_id = (*db::get_ai_teammate_template_by_code(ctx_, db_, "old"))->id;
  req.name = "x";
  EXPECT_EQ(err_text(svc_->create_digital_assistant_from_template(as(owner_), req)), "ai teammate template is inactive");
  req.template_id = 999999;
  EXPECT_EQ(err_text(svc_->create_digital_assistant_from_template(as(owner_), req)), "ai teammate template not found");

  // Each case sets a single field, and err_text gives "ok" for success. The cases run in order on
  // the same teammate, so the changes of accepted ones remain for those after them and for the
  // checks below. Role names are compared after trimming and a blank one is accepted; a prompt may
  // be sent again unchanged, but expertise is refused even when it equals the stored list.
  struct Case {
    std::string name;
    UpdateDigitalAssistantRequest req;
    std::string want;
  } cases[] = {
      {"other role name", {.role_name = "Lawyer"}, "template-created digital assistant role name cannot be modified"},
      {"same role name", {.role_name = " Template contract "}, "ok"},
      {"blank role name", {.role_name = "  "}, "ok"},
      {"other prompt", {.system_prompt = std::string("new")}, "template-created digital assistant system prompt cannot be modified"},
      {"same prompt", {.system_prompt = std::string("你是 contract")}, "ok"},
      {"stored expertise", {.expertise = std::vector<std::string>{"合同审查", "风险识别"}},
       "template-created digital assistant expertise cannot be modified"},
      {"description", {.description = "new text"}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(svc_->update_digital_assistant(as(owner_), made->id, c.req)), c.want) << c.name;
  }
  EXPECT_EQ(row(made->id).description, "new text");
  // A blank role name clears the stored one; the view falls back to the template's name.
  EXPECT_EQ(row(made->id).role_name, "");
  auto shown = svc_->get_digital_assistant_by_id(as(owner_), made->id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->role_name, "Template contract");
}

TEST_P(AssistantTest, EditsOfACustomTeammate) {
  const auto made = create(owner_, "Helper");
  UpdateDigitalAssistantRequest upd;
  upd.system_prompt = std::string();
  upd.expertise = std::vector<std::string>{" a ", "a", "b"};
  upd.avatar = "https://x/y.png";
  // admin_ is an ordinary member of the organisation until a binding gives it a role. On a private
  // teammate it cannot see, the answer is "not found" rather than "permission denied".
  auto got = svc_->update_digital_assistant(as(admin_), made.id, upd);
  EXPECT_EQ(err_text(got), "digital assistant not found");  // no binding on a private teammate
  bind(resource_of_id(kOrg, made.id), admin_.uin(), "admin");
  got = svc_->update_digital_assistant(as(admin_), made.id, upd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->expertise, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->avatar, "https://x/y.png");
  // The request left the name unset, so the stored one stays.
  EXPECT_EQ(got->name, "Helper");
  // A "member" binding makes the private teammate visible but not editable, so the error now
  // changes to "permission denied".
  bind(resource_of_id(kOrg, made.id), member_.uin(), "member");
  EXPECT_EQ(err_text(svc_->update_digital_assistant(as(member_), made.id, upd)), "permission denied");
  EXPECT_EQ(err_text(svc_->update_digital_assistant(as(owner_), 999999, upd)), "digital assistant not found");
}

TEST_P(AssistantTest, StatusChangesAndTheWorker) {
  const auto made = create(owner_, "Helper");
  // Kept for its deployment_name, which the launcher's record is compared with at the end.
  const auto dep = deployment_of(made.id);
  ASSERT_TRUE(dep);

  // The draft's deployment is already stopped, so pausing changes the row but sends no stop to the
  // launcher.
  ASSERT_TRUE(svc_->update_digital_assistant_status(as(owner_), made.id, {"paused"}));
  EXPECT_EQ(row(made.id).status, "paused");
  EXPECT_EQ(deployment_of(made.id)->status, "stopped");
  EXPECT_TRUE(launcher_->stops().empty());

  ASSERT_TRUE(svc_->update_digital_assistant_status(as(owner_), made.id, {"active"}));
  EXPECT_EQ(deployment_of(made.id)->status, "pending");
  EXPECT_TRUE(launcher_->stops().empty());

  // The deployment was "pending" after activation, so archiving has something to stop: exactly one
  // stop is recorded, under the deployment's name.
  ASSERT_TRUE(svc_->update_digital_assistant_status(as(owner_), made.id, {"archived"}));
  EXPECT_EQ(row(made.id).status, "archived");
  EXPECT_EQ(deployment_of(made.id)->status, "stopped");
  EXPECT_EQ(launcher_->stops(), std::vector<std::string>{dep->deployment_name});

  bind(resource_of_id(kOrg, made.id), member_.uin(), "member");
  EXPECT_EQ(err_text(svc_->update_digital_assistant_status(as(member_), made.id, {"active"})), "permission denied");
}

TEST_P(AssistantTest, ListAndDelete) {
  const auto mine = create(owner_, "Mine");
  const auto shared = create(owner_, "Shared");
  set_row(shared.id, "public", "active");
  CreateDigitalAssistantRequest described;
  described.description = "v0";  // "0" is in no public id (Base58)
  const auto hidden = create(owner_, "Hidden", described);
  const auto other = create(foreigner_, "Elsewhere");

  auto names = [&](const Member& m, ListDigitalAssistantRequest req) {
    std::vector<std::string> out;
    auto got = svc_->list_digital_assistant(as(m), req);
    EXPECT_TRUE(got) << got.error().message();
    if (got) {
      for (const auto& a : got->items) out.push_back(a.name);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // Newest first: the teammates were created as Mine, Shared, Hidden. The other organisation's
  // Elsewhere does not appear.
  EXPECT_EQ(names(owner_, {}), (Names{"Hidden", "Shared", "Mine"}));  // the default teammate never
  // Mine and Hidden are still private, so a member without bindings gets just the public, active
  // one.
  EXPECT_EQ(names(stranger_, {}), (Names{"Shared"}));
  ListDigitalAssistantRequest by_status;
  // A status that is set but empty is still a filter and matches nothing, unlike the unset status
  // above, which lists every state.
  by_status.status = "";
  EXPECT_EQ(names(owner_, by_status), Names{});
  by_status.status = "draft";
  by_status.keyword = "0";
  EXPECT_EQ(names(owner_, by_status), (Names{"Hidden"}));
  auto page = svc_->list_digital_assistant(as(owner_), {});
  ASSERT_TRUE(page);
  // Without a limit the reply reports 0 and still returns the whole list.
  EXPECT_EQ(page->limit, 0);
  EXPECT_EQ(page->total, 3);
  ListDigitalAssistantRequest one;
  one.limit = 1;
  // Skipping one of Hidden, Shared, Mine and taking one gives Shared; total stays 3 because it
  // counts the matches before paging.
  one.offset = 1;
  page = svc_->list_digital_assistant(as(owner_), one);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 3);
  EXPECT_EQ(page->offset, 1);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].name, "Shared");

  // Deletion: another organisation's teammate is refused before any role check; an admin may
  // not delete; the owner's delete takes the resource and its bindings, not the deployment.
  EXPECT_EQ(err_text(svc_->delete_digital_assistant(as(owner_), other.id)), "permission denied");
  // Fetched before the deletion, because the resource can no longer be looked up afterwards and
  // its id is needed to check that the bindings are gone.
  const auto res = resource_of_id(kOrg, mine.id);
  bind(res, admin_.uin(), "admin");
  // This binding carries user 0 and another teammate's id, so the check after deletion also covers
  // a binding that names no member.
  bind(res, 0, "member", hidden.id);
  EXPECT_EQ(err_text(svc_->delete_digital_assistant(as(admin_), mine.id)), "permission denied");
  ASSERT_TRUE(svc_->delete_digital_assistant(as(owner_), mine.id));
  EXPECT_FALSE(*db::get_digital_assistant_by_id(ctx_, db_, db::unscoped, mine.id));
  EXPECT_FALSE(*db::get_resource_by_biz_id(ctx_, db_, kOrg, "assistant", mine.id));
  EXPECT_TRUE(db::list_resource_bindings_by_resource_id(ctx_, db_, db::unscoped, res.id)->empty());
  EXPECT_TRUE(deployment_of(mine.id));
  EXPECT_EQ(err_text(svc_->delete_digital_assistant(as(owner_), mine.id)), "digital assistant not found");
}

// Without the permission tables the owner column stands in for bindings.
class AssistantNoTablesTest : public AssistantTest {
 protected:
  // Replaces the parent's setup instead of extending it, so start() runs once, and provisioning_
  // stays null.
  void SetUp() override { start(false); }
};

TEST_P(AssistantNoTablesTest, OwnerColumnDecides) {
  const auto mine = create(owner_, "Mine");
  // No binding can exist here, so the role is derived from the teammate's owner column.
  EXPECT_EQ(mine.permission->role, "owner");
  const auto shared = create(admin_, "Shared");
  set_row(shared.id, "public", "active");
  create(admin_, "Private");
  auto got = svc_->list_digital_assistant(as(owner_), {});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  for (const auto& a : got->items) names.push_back(a.name);
  // olivia sees her own private teammate and adam's public one, newest first; adam's "Private" is
  // missing both here and from the total.
  EXPECT_EQ(names, (std::vector<std::string>{"Shared", "Mine"}));
  EXPECT_EQ(got->total, 2);
  EXPECT_TRUE(svc_->delete_digital_assistant(as(owner_), mine.id));
  EXPECT_FALSE(*db::get_digital_assistant_by_id(ctx_, db_, db::unscoped, mine.id));
}

// Runs each of the fixture's TEST_P cases once per dialect; the plain TEST cases above run a
// single time.
INSTANTIATE_TEST_SUITE_P(Dialects, AssistantTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);
// A derived fixture inherits the helpers but not the parent's instantiation, so it needs its own
// or its test would not run.
INSTANTIATE_TEST_SUITE_P(Dialects, AssistantNoTablesTest,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::teammate
