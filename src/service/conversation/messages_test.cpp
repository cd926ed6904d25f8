// Adding, reading, deleting and clearing session messages, and the first message of a piece of
// work, on PostgreSQL and SQLite, without any route guard in front.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/user.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/git/gitea.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/test_support.hpp"
#include "service/project/project.hpp"
#include "service/task/task.hpp"
#include "testing/fake_http.hpp"
#include "testing/instant_pauses.hpp"
#include "testing/log_capture.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;

// Derives from `base` a context with an authenticated caller of this uin and organisation. The
// pair is taken as given, with no lookup of the member, so a test must pass the organisation the
// member was added to, such as carol with 2. The fixture's bare `ctx_` carries no caller, and the
// "no caller" case depends on that.
platform::Context as(const platform::Context& base, std::uint64_t uin, std::uint64_t org) {
  return api::auth::with_context(
      base, std::make_shared<const types::Caller>(types::Caller{uin, org, 0, "user", types::kAuthStateSucc}), nullptr);
}

// Fixture for both dialects. Organisation 1 holds alice, three teammates and the project apollo
// with one task; organisation 2 holds carol and one teammate, used for the refusals across
// organisations. `svc_` is called directly with a caller's context, so a "permission denied" seen
// here comes from the service itself.
class Messages : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so without this check the
    // rows below would be written to a database that may not be ready.
    if (HasFatalFailure()) return;
    alice_ = add_member(1, "alice");
    carol_ = add_member(2, "carol");
    // The last argument is the worker number, which comes back in the run lane: nova has 7, so her
    // runs go to org.1.worker.7.cmd.run. The numbers differ within organisation 1 so that a lane
    // tells which teammate was chosen.
    default_ = add_assistant(1, "default", "", 1);
    nova_ = add_assistant(1, "nova", "", 7);
    orion_ = add_assistant(1, "orion", "", 8);
    other_ = add_assistant(2, "elsewhere", "", 1);
    // Teammates the whole organisation may use.
    ASSERT_TRUE(db_.exec(ctx_, "UPDATE tovrin_digital_assistant SET visibility = 'public'"));
    add_model(1);
    apollo_ = add_project(1, "apollo", alice_.uin());
    bind_user(apollo_, alice_.uin(), "owner");
    // nova is bound before orion. Tests that name no teammate expect the project's first one to
    // answer, so swapping these two lines would change the expected teammate and lane.
    bind_assistant(apollo_, nova_.id, "member");
    bind_assistant(apollo_, orion_.id, "member");
    task_ = add_task(1, apollo_.project.id, "t");
    // With nova as assignee, messages to the task's session go to her even when the request names
    // orion.
    task_.assignee_id = nova_.id;
    ASSERT_TRUE(db::update_task(ctx_, db_, task_));
    // No gitea client is set here, so projects are created without a repository until `use_gitea`
    // runs. `on_queued` stays unset as well, and posting has to work without it.
    svc_.db = db_;
    svc_.clock = &clock_;
    svc_.dispatch_enabled = true;
    svc_.user_repo = adapter::new_user(db_);
    alice_ctx_ = as(ctx_, alice_.uin(), 1);
  }

  // Reads every row of T with an empty query. A failed read is recorded as a test failure but
  // gives an empty vector, so callers check the size before they use `back()`, which they take for
  // the newest row.
  template <class T>
  std::vector<T> all() {
    auto rows = sql::find<T>(ctx_, db_, sql::Query{});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<T>{};
  }
  // Session values returned by `add_session` are copies from the time of creation, so counters
  // changed by the service have to be read again. A missing row fails the test and gives a default
  // session instead of a null dereference.
  types::Session reload(const types::Session& s) {
    auto r = db::get_session_by_id(ctx_, db_, db::unscoped, s.id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::Session{};
  }
  // Stores an upload owned by alice in organisation 1. Only the row is made and nothing is written
  // at the storage URI; an attachment refers to it by this public id through `file_upload_id`.
  types::FileUpload add_upload(std::string public_id) {
    types::FileUpload up;
    up.public_id = std::move(public_id);
    up.org_id = 1;
    up.owner_id = alice_.uin();
    up.filename = "a.txt";
    up.original_name = "a.txt";
    up.mime_type = "text/plain";
    up.storage_uri = "local://uploads/a.txt";
    create(up);
    return up;
  }

  test::Member alice_, carol_;
  types::DigitalAssistant default_, nova_, orion_, other_;
  test::ProjectRows apollo_;
  types::Task task_;
  SessionServiceImpl svc_;
  platform::Context alice_ctx_ = platform::Context::background();
};

// Covers who answers a message and what is queued for it, then a failure late in the post, the
// stored values, and last the refusal with dispatch off. The steps share one database, so the
// counts in later checks include what earlier steps left behind.
TEST_P(Messages, AddMessage) {
  const auto task_session = add_session(1, alice_.uin(), "task", apollo_.project.id, task_.id);
  const auto project_session = add_session(1, alice_.uin(), "project", apollo_.project.id);
  const auto chat = add_session(1, alice_.uin(), "chat");
  const auto foreign = add_session(2, carol_.uin(), "chat");
  add_upload("file_known");
  types::MessageAttachment known;
  known.file_upload_id = "file_known";
  known.name = "a.txt";

  struct Case {
    std::string name;
    types::Session session;
    AddMessageRequest req;
    std::string want;  // the answering teammate and its run lane, or the error
  };
  // Chip markup naming a skill by its code. It is posted to a chat without a project, where there
  // is nothing to bind the skill to; the check after the loop confirms that no binding row
  // appeared.
  const std::string chip = R"(see <skill-chip data-code="pdf">PDF</skill-chip>)";
  // The first rows show the order in which the answering teammate is chosen: the task's assignee,
  // then a named teammate, then the project's first, then the organisation's default. The third
  // row also shows that a message with role "assistant" queues a run like a user's. The last six
  // are refusals, where the exact message shows which check stopped the request.
  const std::vector<Case> cases = {
      {"the task's assignee over named teammates", task_session,
       {.role = "user", .content = "hi", .assistant_ids = {"assistant_orion"}}, "assistant_nova org.1.worker.7.cmd.run"},
      {"a named teammate", project_session, {.role = "user", .content = "hi", .assistant_ids = {"assistant_orion"}},
       "assistant_orion org.1.worker.8.cmd.run"},
      {"the project's first teammate", project_session, {.role = "assistant", .content = "hi"},
       "assistant_nova org.1.worker.7.cmd.run"},
      {"no project: the organisation's default", chat, {.role = "user", .content = chip},
       "assistant_default org.1.worker.1.cmd.run"},
      {"spaces are content", chat, {.role = "user", .content = "   "}, "assistant_default org.1.worker.1.cmd.run"},
      {"another organisation's teammate", project_session,
       {.role = "user", .content = "hi", .assistant_ids = {"assistant_elsewhere"}},
       "resolve assistant ids: digital assistant organization mismatch"},
      {"a refused connector", project_session, {.role = "user", .content = "hi", .connector_ids = {"plugin_none"}},
       "bind connectors to project: connector not found or not accessible: plugin_none"},
      {"empty content with an attachment", project_session, {.role = "user", .attachments = {known}},
       "content is required"},
      {"no role", chat, {.content = "hi"}, "role is required"},
      {"a bad scene", chat, {.role = "user", .content = "hi", .scene = "chat"},
       R"(invalid new message: unsupported scene "chat")"},
      {"another organisation's session", foreign,
       {.role = "user", .content = "hi"}, "permission denied"},
  };
  // Each success must add exactly one queued row and each refusal none, so the count is taken
  // afresh before every case.
  for (const auto& c : cases) {
    const std::size_t before = all<types::ReliableTask>().size();
    auto r = svc_.add_message(alice_ctx_, c.session.public_id, c.req);
    const auto rows = all<types::ReliableTask>();
    // Joins teammate and lane into one string, for example "assistant_nova
    // org.1.worker.7.cmd.run", so that one comparison covers both. If a post succeeds without
    // queuing anything, the lane part stays empty and the comparison fails, where `back()` on an
    // empty vector would be undefined.
    std::string got = r ? r->assistant_id + " " + (rows.empty() ? "" : rows.back().destination) : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rows.size(), before + (r ? 1 : 0)) << c.name;
  }
  // Skill chips outside a project bind nothing.
  EXPECT_TRUE(all<types::ProjectPluginBinding>().empty());

  // An unknown teammate fails in the post, after the attachment became a project file.
  auto unknown = svc_.add_message(
      alice_ctx_, project_session.public_id,
      {.role = "user", .content = "hi", .assistant_ids = {"assistant_none"}, .attachments = {known}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no assistant routing provided for worker task: session " +
                                           project_session.public_id);
  EXPECT_EQ(all<types::ProjectFile>().size(), 1u);

  // The answer is the stored message's view.
  AddMessageRequest usage{.role = "user", .content = "count", .scene = "normal", .output_format = " MD "};
  // The given total of 99 disagrees with its parts on purpose: the service must ignore it and
  // store 10 + 5 = 15, both in the view and in the row.
  usage.usage = types::MessageUsage{.total_tokens = 99, .input_tokens = 10, .output_tokens = 5};
  auto view = svc_.add_message(alice_ctx_, project_session.public_id, usage);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->usage.total_tokens, 15);
  EXPECT_EQ(view->session_id, project_session.public_id);
  EXPECT_EQ(view->dispatch_state, "pending");
  // The view gives the message id as a decimal string of the row id, hence the conversion before
  // the lookup.
  auto stored = db::get_message_by_id(ctx_, db_, std::stoull(view->id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->usage.total_tokens, 15);
  // " MD " is trimmed and lower-cased to "md", while the scene "normal" is stored as "", the form
  // of an ordinary conversation.
  EXPECT_EQ((*stored)->metadata.output_format, "md");
  EXPECT_EQ((*stored)->metadata.scene, "");
  EXPECT_EQ((*stored)->assistant_id, nova_.id);

  // This changes the shared service for the rest of the test, so it stays last. The next test gets
  // a new fixture with dispatch enabled again.
  svc_.dispatch_enabled = false;
  auto off = svc_.add_message(alice_ctx_, chat.public_id, {.role = "user", .content = "hi"});
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrRunDispatchUnavailable));
}

// Follows one chat through posting, deleting and clearing, after a paging check on a session of
// its own. The sequence numbers expected further down depend on the posts made before them.
TEST_P(Messages, PagesDeleteAndClear) {
  const auto long_session = add_session(1, alice_.uin(), "chat");
  // This is the fixture's helper and not the service, so 45 rows are stored without queuing runs.
  // Sequences start at 1, which makes message "m21" number 21.
  for (int i = 0; i < 45; ++i) add_message(long_session, "user", "m" + std::to_string(i + 1));
  // Page 2 with 20 to a page skips the first 20 messages and gives sequences 21 to 40, oldest
  // first; the total still counts all 45.
  auto page = svc_.get_session_messages(alice_ctx_, long_session.public_id, 2, 20);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total, 45);
  EXPECT_EQ(page->page, 2);
  ASSERT_EQ(page->items.size(), 20u);
  EXPECT_EQ(page->items.front().sequence, 21);
  EXPECT_EQ(page->items.back().sequence, 40);
  EXPECT_EQ(page->items.front().content, "m21");

  const auto chat = add_session(1, alice_.uin(), "chat");
  auto first = svc_.add_message(alice_ctx_, chat.public_id, {.role = "user", .content = "one"});
  auto second = svc_.add_message(alice_ctx_, chat.public_id, {.role = "user", .content = "two"});
  ASSERT_TRUE(first && second);

  // carol belongs to organisation 2 and is refused. The message must survive this, because alice
  // deletes the same id just below.
  EXPECT_EQ(platform::error_of(svc_.delete_message(as(ctx_, carol_.uin(), 2), std::stoull(second->id)))->message(),
            "permission denied");
  EXPECT_EQ(platform::error_of(svc_.delete_message(alice_ctx_, 999999))->message(), "message not found");
  ASSERT_TRUE(svc_.delete_message(alice_ctx_, std::stoull(second->id)));
  // Deleting leaves the session's count at 2 although one message remains. The next post gets
  // sequence 3, so the number of the deleted message is not used again.
  EXPECT_EQ(reload(chat).message_count, 2);
  auto left = svc_.get_session_messages(alice_ctx_, chat.public_id, 1, 20);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->items.size(), 1u);
  EXPECT_EQ(left->items[0].content, "one");

  // Posting after deleting the newest message queues a run command of its own, and wakes the
  // dispatcher the service was given.
  int woken = 0;
  // Set only after the first two posts, so exactly one wake-up is expected. The callback refers to
  // a local variable, so nothing may post through `svc_` once this test body has ended.
  svc_.on_queued = [&woken] { ++woken; };
  auto again = svc_.add_message(alice_ctx_, chat.public_id, {.role = "user", .content = "three"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->sequence, 3);
  EXPECT_EQ(woken, 1);

  // Unlike a single deletion, clearing resets the session row too: the count goes back to 0 and
  // the time of the last message is unset.
  ASSERT_TRUE(svc_.clear_session_messages(alice_ctx_, chat.public_id));
  const auto cleared = reload(chat);
  EXPECT_EQ(cleared.message_count, 0);
  EXPECT_FALSE(cleared.last_message_at.has_value());
  // An empty session is a successful answer with total 0 and no items, not an error.
  auto none = svc_.get_session_messages(alice_ctx_, chat.public_id, 1, 20);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->items.empty());
}

// The messenger handed to the task service must reach the same `add_message` as a direct call: the
// same routing to the assignee, the same queued row and unchanged error messages.
TEST_P(Messages, TaskServiceReworkGoesThroughAddMessage) {
  const auto task_session = add_session(1, alice_.uin(), "task", apollo_.project.id, task_.id);
  // The messenger needs shared ownership, so it gets a copy of the service as configured in
  // `SetUp`. Later changes to `svc_` would not reach this copy.
  auto shared = std::make_shared<SessionServiceImpl>(svc_);
  auto messenger = new_session_task_messenger(shared);
  ASSERT_TRUE(messenger->add_message(alice_ctx_, task_session.public_id, {.role = "user", .content = "redo it"}));
  const auto rows = all<types::ReliableTask>();
  ASSERT_EQ(rows.size(), 1u);
  // The request names no teammate; lane 7 comes from nova being the task's assignee.
  EXPECT_EQ(rows[0].destination, "org.1.worker.7.cmd.run");
  auto refused = messenger->add_message(alice_ctx_, task_session.public_id, {.role = "user", .content = ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "content is required");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Messages, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

// ---- The first message ----

class FirstMessage : public Messages {
 protected:
  // Switches the service to a fake Gitea for the rest of the test. The client and the config must
  // name the same server and token. A failed assertion leaves only this function, not the test
  // that called it.
  void use_gitea() {
    auto client = infra::git::new_client(infra::git::ClientOptions{gitea_.url(), "tok-42", &pauses_});
    ASSERT_TRUE(client) << client.error().message();
    svc_.gitea_client = project::new_gitea_repository_client(*client);
    svc_.gitea_cfg = std::make_shared<const config::GiteaConfig>(config::GiteaConfig{true, gitea_.url(), "tok-42", "bot"});
    svc_.env = "env";
    // The reply repeats the repository name from the request under the owner "bot", so the name
    // composed by the service ends up in the project row, where the test can check it. A fixed
    // reply would hide a wrong name.
    gitea_.on("POST /api/v1/user/repos", [](const malvoss::testing::RecordedRequest& r) {
      const auto name = boost::json::parse(r.body).as_object().at("name").as_string();
      return malvoss::testing::FakeReply::json(201,
                                               fmt::format(R"({{"id":77,"full_name":"bot/{}"}})", std::string_view(name)));
    });
    // Answers every other POST below a repository with an empty object, so that steps after the
    // creation succeed without a handler for each.
    gitea_.on("POST /api/v1/repos/{rest...}", malvoss::testing::FakeReply::json(201, "{}"));
  }

  struct Stored {
    types::Project project;
    types::Task task;
    types::Session project_session, task_session;
  };
  // Loads the rows behind a response. The project session is found through the project and the
  // task session through the returned session id, so both links are tested. Every lookup is
  // guarded: a missing row is reported and left at its default, and the remaining lookups still
  // run.
  Stored stored(const NewMessageResponse& r) {
    Stored s;
    auto p = db::get_project_by_public_id(ctx_, db_, 1, r.project_id);
    EXPECT_TRUE(p && *p) << r.project_id;
    if (p && *p) s.project = **p;
    auto t = db::get_task_by_public_id(ctx_, db_, 1, r.task_id);
    EXPECT_TRUE(t && *t) << r.task_id;
    if (t && *t) s.task = **t;
    auto ps = db::get_project_session(ctx_, db_, db::unscoped, s.project.id);
    EXPECT_TRUE(ps && *ps);
    if (ps && *ps) s.project_session = **ps;
    auto ts = db::get_session_by_public_id(ctx_, db_, db::unscoped, r.session_id);
    EXPECT_TRUE(ts && *ts) << r.session_id;
    if (ts && *ts) s.task_session = **ts;
    return s;
  }
  // A failed read counts as not bound, so the caller's expectation fails in that case too.
  bool default_bound(const types::Project& p) {
    auto b = db::is_project_assistant_bound(ctx_, db_, 1, p.id, default_.id);
    return b && *b;
  }

  malvoss::testing::FakeHttpServer gitea_;
  malvoss::testing::InstantPauses pauses_;
};

// Checks the names, sessions, bindings and queued run that come from a first message with no
// project or task given, once without Gitea and once with it.
TEST_P(FirstMessage, Table) {
  // The run without Gitea must come first, because `use_gitea` changes `svc_` and nothing turns it
  // back.
  for (const bool gitea : {false, true}) {
    SCOPED_TRACE(gitea ? "with gitea" : "gitea off");
    if (gitea) use_gitea();
    std::string sixty, fifty;
    // Each of these characters takes three bytes in UTF-8, so the text has 180 bytes and the
    // expected title 150. A limit counted in bytes would keep only 16 whole characters and fail
    // here.
    for (int i = 0; i < 60; ++i) sixty += "字";
    for (int i = 0; i < 50; ++i) fifty += "字";
    types::MessageAttachment file;
    file.name = "inline.txt";
    struct Case {
      std::string name;
      NewMessageRequest req;
      std::string want_project, want_task;  // names; the task session carries the task's title
      bool posted;
      std::string want_assistant;
    };
    // Blank text is accepted when an attachment comes with it, and the names then come from fixed
    // defaults or from the named teammate. The last case has neither text nor attachment: project,
    // task and sessions are created, but nothing is posted and the message id stays empty.
    const std::vector<Case> cases = {
        {"hello", {.content = "hello"}, "hello", "hello", true, "assistant_default"},
        {"sixty characters", {.content = sixty}, fifty, fifty, true, "assistant_default"},
        {"blanks and an attachment", {.content = "  ", .attachments = {file}}, "新的队友对话", "新的队友任务", true,
         "assistant_default"},
        {"blanks, an attachment and a teammate",
         {.content = " ", .assistant_ids = {"assistant_nova"}, .attachments = {file}}, "与nova对话", "与nova对话", true,
         "assistant_nova"},
        {"teammates only", {.assistant_ids = {"assistant_orion"}}, "与orion对话", "与orion对话", false,
         "assistant_orion"},
    };
    for (const auto& c : cases) {
      // A new capture for each case, so the "(no gitea)" line found below was logged by this case
      // and not by an earlier one.
      malvoss::testing::CapturedLogs logs;
      const std::size_t before = all<types::ReliableTask>().size();
      auto r = svc_.create_initial_message(alice_ctx_, c.req);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      const Stored s = stored(*r);
      EXPECT_EQ(s.project.name, c.want_project) << c.name;
      EXPECT_EQ(s.task.title, c.want_task) << c.name;
      EXPECT_EQ(s.project_session.title, "项目协作") << c.name;
      EXPECT_EQ(s.task_session.title, c.want_task) << c.name;
      EXPECT_EQ(s.task_session.type, "task") << c.name;
      // The task must point back to its session. An unset link reads as 0 and fails the
      // comparison.
      EXPECT_EQ(s.task.session_id.value_or(0), s.task_session.id) << c.name;
      // The default teammate is bound to the new project even when the request names nova or
      // orion.
      EXPECT_TRUE(default_bound(s.project)) << c.name;
      EXPECT_EQ(r->assistant_id, c.want_assistant) << c.name;
      const auto rows = all<types::ReliableTask>();
      EXPECT_EQ(rows.size(), before + (c.posted ? 1 : 0)) << c.name;
      EXPECT_EQ(r->message_id.empty(), !c.posted) << c.name;
      // Without the growth check, a case that queued nothing would compare its message id with the
      // row of the case before it.
      if (c.posted && rows.size() > before) {
        EXPECT_EQ(rows.back().source_id, r->message_id) << c.name;
      }
      if (gitea) {
        // "bot/" is added by the fake server and "env" is the value set in `use_gitea`; the
        // project's public id ends the name.
        EXPECT_EQ(s.project.gitea_repo_full_name, "bot/env-1-" + s.project.public_id) << c.name;
      } else {
        EXPECT_TRUE(s.project.gitea_repo_full_name.empty()) << c.name;
        EXPECT_NE(logs.text().find("(no gitea)"), std::string::npos) << c.name;
      }
    }
  }
}

// Each refusal must come before the first insert, which the unchanged number of projects shows
// after all cases have run.
TEST_P(FirstMessage, RefusalsBeforeAnyWrite) {
  const auto projects = all<types::Project>().size();
  const auto dave = add_member(3, "dave");  // an organisation without a worker 1
  struct Case {
    std::string name;
    // The context is part of the case because one of them needs the bare `ctx_` without a caller.
    platform::Context ctx;
    NewMessageRequest req;
    std::string want;
  };
  // Blank text is refused here because neither an attachment nor a teammate comes with it. The
  // error for the foreign teammate has no "resolve assistant ids" prefix, unlike the one from
  // `add_message`, and the scene error quotes "Chat" as it was sent, not lower-cased.
  const std::vector<Case> cases = {
      {"unknown project", alice_ctx_, {.content = "x", .project_id = "prj_none"}, "project not found"},
      {"nothing to say", alice_ctx_, {.content = "   "}, "content is required"},
      {"no caller", ctx_, {.content = "x"}, "user not authenticated or org not set"},
      {"another organisation's teammate", alice_ctx_, {.content = "x", .assistant_ids = {"assistant_elsewhere"}},
       "digital assistant organization mismatch"},
      {"bad scene", alice_ctx_, {.content = "x", .scene = "Chat"}, R"(invalid new message: unsupported scene "Chat")"},
  };
  for (const auto& c : cases) {
    auto r = svc_.create_initial_message(c.ctx, c.req);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(all<types::Project>().size(), projects);

  // dave is a valid caller, but his organisation has no teammate to fall back on. The call comes
  // after the project count, so only its error is checked.
  auto no_worker = svc_.create_initial_message(as(ctx_, dave.uin(), 3), {.content = "x"});
  ASSERT_FALSE(no_worker);
  EXPECT_EQ(no_worker.error().message(), "no default assistant in organization");
}

// When the named task already has a session, the first message continues in it. Both the response
// and the partition key of the queued row must carry the existing public id; a second session
// would split the task's conversation.
TEST_P(FirstMessage, ATaskThatHasASessionAnswersWithTheStoredOne) {
  const auto existing = add_session(1, alice_.uin(), "task", apollo_.project.id, task_.id);
  auto r = svc_.create_initial_message(
      alice_ctx_, {.content = "more", .project_id = apollo_.project.public_id, .task_id = task_.public_id});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->session_id, existing.public_id);
  const auto rows = all<types::ReliableTask>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].partition_key, existing.public_id);
  EXPECT_EQ(r->assistant_id, "assistant_nova");
}

// Parameterised tests belong to their own fixture class, so deriving from `Messages` does not
// bring its instantiation along. This one runs the tests above on both dialects.
INSTANTIATE_TEST_SUITE_P(Dialects, FirstMessage, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
