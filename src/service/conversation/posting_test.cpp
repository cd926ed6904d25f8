/*
 * Exercises posting and dispatching against real database rows in two SQL dialects, with an
 * in-memory bus and a clock that moves only when a test moves it. A post stores a message together
 * with its outbox row; a dispatcher scan then publishes, retries or expires that row, and the
 * tests read the rows back to see the outcome. The base fixture seeds one organisation with a
 * member, an assistant, a project and a session; the second fixture builds on it with a bus and a
 * dispatcher. Copies of rows held by a test go stale after each post or scan, so state is read
 * again before it is checked.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/identity.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/mq/bus.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/posting.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using namespace std::chrono_literals;

// Records what it was asked to publish; fails while `down` is set.
class FakePublisher final : public infra::mq::Publisher {
 public:
  // The lock is needed because two dispatchers publish from their own threads in one test. The
  // `down` check comes before encoding, so a refused message leaves no trace in `sent`.
  platform::Status publish(const platform::Context&, std::string_view subject, infra::mq::JsonValue value) override {
    std::lock_guard lk(mu);
    if (down) return platform::fail("nats: no servers available for connection");
    auto text = value.encode();
    if (!text) return platform::fail(text.error());
    sent.emplace_back(std::string(subject), *text);
    return {};
  }
  platform::Result<infra::mq::BusMessage> request(const platform::Context&, std::string_view,
                                                  infra::mq::JsonValue) override {
    return platform::fail("not used");
  }
  std::mutex mu;
  // Tests set this and read `sent` without the lock, which is sound only while no other thread is
  // scanning: they do it before a scan on the same thread or after the joins.
  bool down = false;
  std::vector<std::pair<std::string, std::string>> sent;
};

// Runs once per SQL dialect through its parameter. The seeded rows belong to organisation 1, which
// the expected destinations spell out as "org.1".
class Posting : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base set-up comes back
    // here and has to be checked before rows are added.
    if (HasFatalFailure()) return;
    alice_ = add_member(1, "alice");
    nova_ = add_assistant(1, "nova", "You are Nova.", 7);
    apollo_ = add_project(1, "apollo", alice_.uin());
    bind_user(apollo_, alice_.uin(), "owner");
    session_ = add_session(1, alice_.uin(), "project", apollo_.project.id);
    // The dispatch tests search payloads for this exact key text: it must be on the bus and gone
    // from the stored row once the row is published or expired. Change it here and there together,
    // or the searches for its absence prove nothing.
    add_model(1, "sk-secret-model-key");
    poster_.dispatch_enabled = true;
    // The 7 is the worker the expected destination "org.1.worker.7.cmd.run" names. A 0 in its
    // place makes the post fail, as one of the failure rows shows.
    routing_ = {nova_.id, 7};
    // Adds alice as the authenticated caller. The plain `ctx_` has no caller, so a message posted
    // with it is stored without a sender uin.
    caller_ctx_ = api::auth::with_context(
        ctx_, std::make_shared<const types::Caller>(types::Caller{alice_.uin(), 1, 0, "user", types::kAuthStateSucc}),
        nullptr);
  }

  // Returns a builder instead of a message because the sequence is known only once the poster has
  // assigned it. The lambda copies its captures into each message, so calling it again gives the
  // same content. An empty type is passed on as it is; the poster stores it as "text".
  static MessageBuilder user_message(std::string content, std::string type = "") {
    return [content = std::move(content), type = std::move(type)](std::int64_t seq) {
      types::SessionMessage m;
      m.role = "user";
      m.content = content;
      m.message_type = type;
      m.status = "pending";
      m.sequence = seq;
      return m;
    };
  }

  // Posts with the fixture's routing; tests that need another routing call the poster directly. A
  // failure comes back as the result's error, so each test decides whether it is expected.
  Result<types::SessionMessage> post(const platform::Context& ctx, const types::Session& s, MessageBuilder b,
                                     std::vector<MessageExecutionOptions> options = {}, bool with_routing = true) {
    return poster_.post_message(ctx, s, "default", b, with_routing ? &routing_ : nullptr, options);
  }

  // Reads the whole table, not one session's rows, so tests compare its size before and after a
  // post. A failed read is recorded as a test failure and gives an empty list, which lets the
  // caller go on.
  std::vector<types::ReliableTask> outbox() {
    auto rows = sql::find<types::ReliableTask>(ctx_, db_, sql::Query{});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<types::ReliableTask>{};
  }
  // The fixture's session objects keep the counters they had when created, so `message_count` and
  // `last_message_at` can only be checked on a fresh read. A missing row fails the test and yields
  // a default object.
  types::Session reload(const types::Session& s) {
    auto r = db::get_session_by_id(ctx_, db_, db::unscoped, s.id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::Session{};
  }
  types::SessionMessage message(std::uint64_t id) {
    auto r = db::get_message_by_id(ctx_, db_, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::SessionMessage{};
  }
  // A failed read gives -1, which no real number of rows can equal.
  std::int64_t live_messages(const types::Session& s) {
    auto page = db::get_session_messages(ctx_, db_, s.id, 1, -1);
    EXPECT_TRUE(page);
    return page ? static_cast<std::int64_t>(page->rows.size()) : -1;
  }

  test::Member alice_;
  types::DigitalAssistant nova_;
  test::ProjectRows apollo_;
  types::Session session_;
  MessageRoutingOverride routing_;
  platform::Context caller_ctx_ = platform::Context::background();
};

TEST_P(Posting, FirstPostStoresMessageCountersAndOutboxRow) {
  // Taken before the post and later compared for equality, which works because the clock stands
  // still during the test.
  const auto now = clock_.now();
  auto m = post(caller_ctx_, session_, user_message("hello"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->sequence, 1);
  EXPECT_EQ(m->message_type, "text");
  EXPECT_EQ(m->sender_uin, alice_.uin());
  EXPECT_EQ(m->sender_name, "alice");
  auto s = reload(session_);
  EXPECT_EQ(s.message_count, 1);
  ASSERT_TRUE(s.last_message_at);
  EXPECT_EQ(*s.last_message_at, now);

  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  // The task id is built from the session id and the message sequence, so session 12 with sequence
  // 5 gives "msg_12_5". It is unique as long as a session never reuses a sequence.
  EXPECT_EQ(row.task_id, "msg_" + std::to_string(session_.id) + "_1");
  EXPECT_EQ(row.kind, "worker.run");
  EXPECT_EQ(row.destination, "org.1.worker.7.cmd.run");
  EXPECT_EQ(row.content_type, "application/json");
  EXPECT_EQ(row.source_type, "session_message");
  EXPECT_EQ(row.source_id, std::to_string(m->id));
  EXPECT_EQ(row.partition_key, session_.public_id);
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.attempt_count, 0);
  // Due at once: the first scan after the commit may send it, with no initial delay.
  EXPECT_EQ(row.next_attempt_at, now);
  EXPECT_EQ(row.deadline_at, now + 30min);
  // The envelope repeats the row's task id, and its payload names the stored message's database
  // id, so a command on the bus can be traced to both rows.
  auto env = boost::json::parse(row.payload.text);
  EXPECT_EQ(env.at("id").as_string(), row.task_id);
  EXPECT_EQ(env.at("body").at("payload").at("message_id").as_int64(), static_cast<std::int64_t>(m->id));
}

// Posts three times to the same session and finds each outbox row by its message id. The first row
// has no options at all, the second has options without a deadline, the third a deadline five
// minutes ago.
TEST_P(Posting, QueueDeadlineAndSender) {
  const auto now = clock_.now();
  const auto past = now - 5min;
  struct Row {
    std::string name;
    std::vector<MessageExecutionOptions> options;
    platform::TimePoint deadline;
    bool with_caller;
  };
  MessageExecutionOptions no_deadline;
  no_deadline.policy.permission_mode = "plan";
  MessageExecutionOptions given;
  // Only the instant counts: both the row's deadline and the `not_after` text are compared with
  // the plain time point, so the zone part must not show in either.
  given.queue_deadline = platform::ZonedTime{past, 3600};
  // A deadline already past is accepted when posting and stored unchanged, even though the row's
  // next attempt is then later than its deadline. Ending such a row is left to the dispatcher.
  const std::vector<Row> rows = {
      {"no options", {}, now + 30min, false},
      {"option without a deadline keeps 30 min and its policy", {no_deadline}, now + 30min, true},
      {"given deadline, already past", {given}, past, true},
  };
  for (const auto& r : rows) {
    auto m = post(r.with_caller ? caller_ctx_ : ctx_, session_, user_message(r.name), r.options);
    ASSERT_TRUE(m) << r.name << ": " << m.error().message();
    auto task = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(m->id));
    ASSERT_TRUE(task && *task) << r.name;
    EXPECT_EQ((*task)->deadline_at, r.deadline) << r.name;
    EXPECT_EQ((*task)->next_attempt_at, now) << r.name;
    auto payload = boost::json::parse((*task)->payload.text).at("body").at("payload");
    EXPECT_EQ(payload.at("not_after").as_string(), platform::format_rfc3339(r.deadline)) << r.name;
    // True only for the second row. The size test comes first because the first row has no element
    // to look at; for the other rows the key must be absent from the policy, not present and
    // empty.
    const bool plan = !r.options.empty() && !r.options[0].policy.permission_mode.empty();
    EXPECT_EQ(payload.at("policy").as_object().contains("permission_mode"), plan) << r.name;
    EXPECT_EQ(m->sender_uin.has_value(), r.with_caller) << r.name;
  }
}

// Each row makes the post fail in a different way, and after each one the message count, the
// messages and the outbox must be as they were. A message without its run command would never
// reach a worker.
TEST_P(Posting, FailedPostStoresNothing) {
  // A 2 MiB history: each message is in the run command's window.
  types::Session big = add_session(1, alice_.uin(), "project", apollo_.project.id);
  add_message(big, "assistant", "hi", std::nullopt, "", nova_.id);
  // Four messages of 512 KiB make 2 MiB of text, twice the limit of 1048576 bytes, so the command
  // is too large whatever the new message adds.
  for (int i = 0; i < 4; ++i) add_message(big, "user", std::string(512 * 1024, 'x'), alice_.uin(), "alice");
  types::Session taken = add_session(1, alice_.uin(), "project", apollo_.project.id);
  // The session has no messages, so its first post gets sequence 1 and the task id this row
  // already holds. The outbox insert then fails and the message stored in the same transaction
  // must go with it.
  types::ReliableTask squatter;
  squatter.task_id = "msg_" + std::to_string(taken.id) + "_1";
  squatter.kind = "worker.run";
  squatter.destination = "org.1.worker.7.cmd.run";
  squatter.payload.text = "{}";
  squatter.source_type = "other";
  squatter.source_id = "1";
  squatter.status = "published";
  create(squatter);

  struct Row {
    std::string name;
    types::Session session;
    bool dispatch;
    MessageRoutingOverride routing;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"dispatch off", session_, false, routing_, "run dispatch unavailable"},
      {"routing without worker", session_, true, {nova_.id, 0}, "worker"},
      {"outbox insert fails", taken, true, routing_, "create reliable task for topic org.1.worker.7.cmd.run"},
      {"run command too large", big, true, routing_, "run command too large: "},
  };
  // The baseline is read anew for every row because the big session already has messages and the
  // outbox already holds the squatting row.
  for (const auto& r : rows) {
    const auto before = reload(r.session);
    const auto messages = live_messages(r.session);
    const auto outbox_rows = outbox().size();
    poster_.dispatch_enabled = r.dispatch;
    auto routing = r.routing;
    // Calls the poster directly because the helper would pass the fixture's routing instead of
    // this row's.
    auto m = poster_.post_message(caller_ctx_, r.session, "default", user_message(r.name), &routing, {});
    ASSERT_FALSE(m) << r.name;
    // Only a fragment is compared, since the full error text may carry more around it, such as
    // sizes.
    EXPECT_NE(m.error().message().find(r.want), std::string::npos) << r.name << ": " << m.error().message();
    EXPECT_EQ(reload(r.session).message_count, before.message_count) << r.name;
    EXPECT_EQ(live_messages(r.session), messages) << r.name;
    EXPECT_EQ(outbox().size(), outbox_rows) << r.name;
  }
  // The flag belongs to the shared poster and still has the last row's value, so it is set
  // explicitly before the next post.
  poster_.dispatch_enabled = true;
  auto big_err = post(caller_ctx_, big, user_message("more"));
  ASSERT_FALSE(big_err);
  EXPECT_NE(big_err.error().message().find("(limit 1048576)"), std::string::npos) << big_err.error().message();
}

// Sequences must come from something that survives deletes, not from the messages left. After
// deleting the fifth message a count of the remaining rows would give 5 again, and with it the
// used task id "msg_12_5"; after clearing the session it would give 1. The expected numbers are 6
// and 7.
TEST_P(Posting, SequenceAndTaskIdNeverRepeatAfterDeletes) {
  types::Session s12;
  // A fixed id lets the expected task id be written out literally.
  s12.id = 12;
  s12.public_id = "sess_twelve";
  s12.type = "project";
  s12.uin = alice_.uin();
  s12.org_id = 1;
  s12.project_id = apollo_.project.id;
  create(s12);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(post(caller_ctx_, s12, user_message("m" + std::to_string(i))));
  auto fifth = post(caller_ctx_, s12, user_message("m5"));
  ASSERT_TRUE(fifth) << fifth.error().message();
  auto row = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(fifth->id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->task_id, "msg_12_5");
  EXPECT_EQ((*row)->source_id, std::to_string(fifth->id));

  ASSERT_TRUE(db::delete_message(ctx_, db_, fifth->id));
  auto after_delete = post(caller_ctx_, s12, user_message("after delete"));
  ASSERT_TRUE(after_delete) << after_delete.error().message();
  EXPECT_EQ(after_delete->sequence, 6);
  ASSERT_TRUE(db::clear_session_messages(ctx_, db_, s12.id));
  auto after_clear = post(caller_ctx_, s12, user_message("after clear"));
  ASSERT_TRUE(after_clear) << after_clear.error().message();
  EXPECT_EQ(after_clear->sequence, 7);
}

// Starts 32 posts to one session at once and expects the sequences 1 to 32. A repeat would mean
// two posts read the same counter, a gap that a number was lost.
TEST_P(Posting, ConcurrentPostsToOneSessionTakeTurns) {
  if (GetParam() != sql::Dialect::postgres) GTEST_SKIP() << "one writer at a time on SQLite";
  constexpr int kPosts = 32;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::int64_t> seqs;
  std::vector<std::string> errors;
  for (int i = 0; i < kPosts; ++i)
    threads.emplace_back([&, i] {
      auto m = post(caller_ctx_, session_, user_message("c" + std::to_string(i)));
      // Taken only after the post has returned, so it guards the two result lists without making
      // the posts themselves take turns.
      std::lock_guard lk(mu);
      if (m) seqs.push_back(m->sequence);
      else errors.push_back(m.error().message());
    });
  for (auto& t : threads) t.join();
  // The streamed part is evaluated only when the check fails, so `front()` is not reached on an
  // empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Threads finish in any order, so the numbers are sorted before they are compared with 1 to 32.
  std::ranges::sort(seqs);
  std::vector<std::int64_t> want(kPosts);
  for (int i = 0; i < kPosts; ++i) want[i] = i + 1;
  EXPECT_EQ(seqs, want);
}

TEST_P(Posting, AttachmentsBecomeProjectFiles) {
  types::FileUpload up;
  up.public_id = "file_known";
  up.org_id = 1;
  up.owner_id = alice_.uin();
  up.filename = "a.txt";
  up.original_name = "a.txt";
  up.mime_type = "text/plain";
  up.storage_uri = "local://uploads/a.txt";
  create(up);
  auto bare = add_project(1, "bare", alice_.uin());
  // Removing its resource row turns this into a project without a permission resource, for the
  // last case of the table.
  ASSERT_TRUE(sql::remove<types::Resource>(ctx_, db_, sql::where("id = ?", {bare.resource.id})));
  auto task = add_task(1, apollo_.project.id, "t");
  const auto attachment = [](std::string id, std::string name, std::string path = "") {
    types::MessageAttachment a;
    a.file_upload_id = std::move(id);
    a.name = std::move(name);
    a.relative_path = std::move(path);
    a.public_url = "https://old/" + a.name;
    return a;
  };
  std::vector<types::MessageAttachment> attachments = {attachment("file_missing", "gone.txt"),
                                                       attachment("file_known", "a.txt", "docs/a.txt"),
                                                       attachment("", "inline.txt")};
  // An upload id that finds nothing and an attachment without an upload id must both keep the URL
  // they came with.
  resolve_attachment_urls(ctx_, db_, 1, attachments);
  EXPECT_EQ(attachments[0].public_url, "https://old/gone.txt");
  EXPECT_EQ(attachments[2].public_url, "https://old/inline.txt");

  struct Row {
    std::string name;
    const types::Project* project;
    std::vector<types::MessageAttachment> attachments;
    std::vector<std::string> want_paths;
    bool want_resources;
  };
  // The first row passes three attachments but only the known upload becomes a file. In the last
  // row the relative path is empty, so the file takes the attachment's name "b.txt", not the
  // upload's own "a.txt". Finding no upload at all still counts as success.
  const std::vector<Row> rows = {
      {"found and unknown uploads", &apollo_.project, attachments, {"docs/a.txt"}, true},
      {"none found: commits, no file", &apollo_.project, {attachment("file_missing", "gone.txt")}, {}, false},
      {"project without resource", &bare.project, {attachment("file_known", "b.txt")}, {"b.txt"}, false},
  };
  for (const auto& r : rows) {
    auto st = attach_files_to_project(ctx_, db_, 1, alice_.uin(), task.id, r.project, r.attachments);
    ASSERT_TRUE(st) << r.name << ": " << st.error().message();
    auto files = sql::find<types::ProjectFile>(ctx_, db_, sql::where("project_id = ?", {r.project->id}));
    ASSERT_TRUE(files) << r.name;
    std::vector<std::string> paths;
    for (const auto& f : *files) paths.push_back(f.relative_path);
    // Compares the end of the path only, so a folder put in front of it does not matter.
    for (const auto& want : r.want_paths)
      EXPECT_NE(std::ranges::find_if(paths, [&](const std::string& p) { return p.ends_with(want); }), paths.end())
          << r.name << ": " << want;
    // A file resource must hang directly below the project's resource: its path of ancestors holds
    // that one id. The project without a resource gets its file but no resource for it.
    for (const auto& f : *files) {
      auto res = db::get_resource_by_biz_id(ctx_, db_, 1, "file", f.id);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->has_value(), r.want_resources) << r.name;
      if (*res) {
        EXPECT_EQ((*res)->parent_resource_id, apollo_.resource.id);
        EXPECT_EQ((*res)->parent_resource_path_ids, types::ResourcePathIDs{apollo_.resource.id});
      }
    }
    EXPECT_EQ(files->size(), r.want_paths.size()) << r.name;
    // The first two rows share a project, so leftover files would spoil the next row's count.
    sql::remove<types::ProjectFile>(ctx_, db_, sql::where("project_id = ?", {r.project->id}));
  }
}

// Adds what follows the commit: a recording bus and a dispatcher on the fixture's clock. Nothing
// runs in the background, so rows change only when a test calls `scan` or starts a loop itself.
class Dispatch : public Posting {
 protected:
  void SetUp() override {
    Posting::SetUp();
    bus_ = std::make_shared<FakePublisher>();
    ReliableTaskDispatcherOptions o;
    o.clock = &clock_;
    o.owner = "d1";
    // This projector is what turns an expired row into a failed message; dispatchers given a null
    // one below are used where no row reaches its deadline.
    dispatcher_ = std::make_unique<ReliableTaskDispatcher>(
        db_, bus_, std::make_shared<SessionMessageTaskExpiryProjector>(db_), o);
  }
  types::ReliableTask row_of(const types::SessionMessage& m) {
    auto r = db::get_reliable_task_by_source(ctx_, db_, "session_message", std::to_string(m.id));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::ReliableTask{};
  }
  std::shared_ptr<FakePublisher> bus_;
  std::unique_ptr<ReliableTaskDispatcher> dispatcher_;
};

TEST_P(Dispatch, PublishesRawPayloadThenKeepsNoKey) {
  auto m = post(caller_ctx_, session_, user_message("go"));
  ASSERT_TRUE(m) << m.error().message();
  // Has to be read before the scan, because publishing rewrites the stored payload without the
  // key.
  const auto stored = row_of(*m).payload.text;
  dispatcher_->scan(ctx_);
  ASSERT_EQ(bus_->sent.size(), 1u);
  EXPECT_EQ(bus_->sent[0].first, "org.1.worker.7.cmd.run");
  // Compared as parsed JSON so that key order and spacing in the stored text do not matter. The
  // worker still needs the model key, so the bus must get the payload unredacted.
  EXPECT_EQ(boost::json::parse(bus_->sent[0].second), boost::json::parse(stored));
  EXPECT_NE(bus_->sent[0].second.find("sk-secret-model-key"), std::string::npos);
  auto row = row_of(*m);
  EXPECT_EQ(row.status, "published");
  EXPECT_EQ(row.attempt_count, 1);
  EXPECT_EQ(row.payload.text.find("sk-secret-model-key"), std::string::npos) << row.payload.text;
  auto kept = boost::json::parse(row.payload.text);
  // The key's field stays in the document with an empty value, and the rest of the model's data is
  // kept.
  EXPECT_EQ(kept.at("body").at("payload").at("model").at("api_key").as_string(), "");
  EXPECT_EQ(kept.at("body").at("payload").at("model").at("model").as_string(), "gpt-4o");
  // Publishing changes the outbox row only; the message stays pending. The second scan must then
  // find nothing to send.
  EXPECT_EQ(message(m->id).status, "pending");
  dispatcher_->scan(ctx_);
  EXPECT_EQ(bus_->sent.size(), 1u);
}

// Two rows wait on a bus that stays down. Both expire at the deadline, but only the message still
// pending may be marked failed; the one set to processing here stands for work already begun,
// which the expiry must not overwrite.
TEST_P(Dispatch, RetriesOnScheduleUntilDeadlineThenFailsPendingMessage) {
  auto pending = post(caller_ctx_, session_, user_message("waits"));
  auto taken = post(caller_ctx_, session_, user_message("taken"));
  ASSERT_TRUE(pending && taken);
  ASSERT_TRUE(sql::update<types::SessionMessage>(ctx_, db_, sql::where("id = ?", {taken->id}),
                                                 {sql::set("status", "processing")}));
  const auto start = clock_.now();
  bus_->down = true;
  // Attempts at 0, 1, 6, 21, 81, 381, ... s; the deadline (30 min) caps the last.
  const std::vector<std::chrono::seconds> gaps = {1s, 5s, 15s, 60s, 300s};
  dispatcher_->scan(ctx_);
  auto at = start;
  // Round i checks the row after attempt i + 1. Attempts fall at 0, 1, 6, 21, 81 and 381 s, then
  // every 300 s up to 1581 s; the next would be 1881 s, so it is cut to the deadline at 1800 s.
  // The loop therefore leaves in its tenth round, and 20 is only an upper bound.
  for (std::size_t i = 0; i < 20; ++i) {
    auto row = row_of(*pending);
    ASSERT_EQ(row.attempt_count, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(row.next_attempt_at, std::min<platform::TimePoint>(at + gaps[std::min<std::size_t>(i, 4)], start + 30min))
        << "attempt " << i + 1;
    EXPECT_EQ(row.last_error, "nats: no servers available for connection");
    // One millisecond early the row is not due yet, so the attempt count must not move.
    clock_.set(row.next_attempt_at - 1ms);
    dispatcher_->scan(ctx_);
    EXPECT_EQ(row_of(*pending).attempt_count, static_cast<std::int64_t>(i + 1)) << "early scan";
    at = row.next_attempt_at;
    clock_.set(at);
    // In the last round this scan happens exactly at the deadline and expires the row instead of
    // trying to send it again.
    dispatcher_->scan(ctx_);
    if (at == start + 30min) break;
  }
  auto row = row_of(*pending);
  EXPECT_EQ(row.status, "expired");
  EXPECT_EQ(row.last_error, "queue_start_timeout");
  EXPECT_EQ(row.payload.text.find("sk-secret-model-key"), std::string::npos);
  EXPECT_EQ(message(pending->id).status, "failed");
  EXPECT_EQ(message(pending->id).error_msg, "queue_start_timeout");
  EXPECT_EQ(row_of(*taken).status, "expired");
  EXPECT_EQ(message(taken->id).status, "processing");
}

TEST_P(Dispatch, ExpiresFiftyRowsPerScanEachInItsOwnTransaction) {
  for (int i = 0; i < 120; ++i) {
    types::ReliableTask t;
    t.task_id = "t" + std::to_string(i);
    t.kind = "worker.run";
    t.destination = "org.1.worker.7.cmd.run";
    t.payload.text = R"({"model":{"api_key":"k"}})";
    // The first three rows cannot be matched to a message: another source type, an id that is not
    // a number, and 0. The others name messages that do not exist. None of this may count as an
    // error, since a projector error would leave the rows pending.
    t.source_type = i == 0 ? "other" : "session_message";
    t.source_id = i == 1 ? "abc" : (i == 2 ? "0" : std::to_string(1000 + i));
    t.status = "pending";
    t.next_attempt_at = clock_.now();
    t.deadline_at = clock_.now() + 1s;
    create(t);
  }
  clock_.advance(2s);
  auto pending = [&] {
    auto n = sql::count<types::ReliableTask>(ctx_, db_, sql::where("status = ?", {"pending"}));
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  // With 50 rows a scan, 120 pending rows go to 70, then 20, then 0.
  const std::vector<std::int64_t> left = {70, 20, 0};
  for (auto want : left) {
    dispatcher_->scan(ctx_);
    EXPECT_EQ(pending(), want);
  }
  // The rows were also due for sending, so an empty bus shows that a row past its deadline is
  // expired and not published first.
  EXPECT_TRUE(bus_->sent.empty());
}

// Marking the row expired and failing its message belong to one transaction. When the projector
// fails, the row must go back to pending so that a later scan can try again.
TEST_P(Dispatch, ProjectorRollsBackExpiryOnError) {
  struct Failing final : ReliableTaskExpiryProjector {
    platform::Status project_expired_reliable_tasks(const platform::Context&,
                                                    std::span<const types::ReliableTask>) const override {
      return platform::fail("projector down");
    }
  };
  auto m = post(caller_ctx_, session_, user_message("x"));
  ASSERT_TRUE(m);
  ReliableTaskDispatcherOptions o;
  o.clock = &clock_;
  ReliableTaskDispatcher d(db_, bus_, std::make_shared<Failing>(), o);
  // With the bus down the row cannot become published in the same scan, so its final status
  // depends on the expiry alone.
  bus_->down = true;
  clock_.advance(31min);
  d.scan(ctx_);
  EXPECT_EQ(row_of(*m).status, "pending");
  EXPECT_EQ(message(m->id).status, "pending");
}

// Two dispatchers with different owners and page sizes scan the same table from two threads.
// Claiming a row must keep the other dispatcher off it, or the same run command would reach the
// worker twice.
TEST_P(Dispatch, TwoDispatchersPublishEachRowOnce) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(post(caller_ctx_, session_, user_message("m" + std::to_string(i))));
  ReliableTaskDispatcherOptions o;
  o.clock = &clock_;
  o.owner = "d2";
  o.page = 7;
  ReliableTaskDispatcher other(db_, bus_, nullptr, o);
  // Each thread scans until a scan reports nothing more to do.
  std::thread a([&] { while (dispatcher_->scan(ctx_)) {} });
  std::thread b([&] { while (other.scan(ctx_)) {} });
  a.join();
  b.join();
  // Picks up rows that both loops may have passed over before they stopped.
  dispatcher_->scan(ctx_);
  std::set<std::string> ids;
  for (const auto& [subject, text] : bus_->sent) ids.insert(std::string(boost::json::parse(text).at("id").as_string()));
  // A set as large as the sent list means no task id went out twice; a size of 20 means none was
  // missed.
  EXPECT_EQ(ids.size(), bus_->sent.size());
  EXPECT_EQ(ids.size(), 20u);
}

// Sends a page before any acknowledgement is awaited; each row keeps its own outcome.
TEST_P(Dispatch, PageSentBeforeAcknowledgementsEachRowKeepsItsOutcome) {
  // Content → what the bus does with that row's run command.
  struct Paged final : infra::mq::Publisher {
    // Plain publishing fails, so a row that ends up published can only have gone through
    // `send_publish`.
    platform::Status publish(const platform::Context&, std::string_view, infra::mq::JsonValue) override {
      return platform::fail("not used");
    }
    platform::Result<infra::mq::BusMessage> request(const platform::Context&, std::string_view,
                                                    infra::mq::JsonValue) override {
      return platform::fail("not used");
    }
    // Picks the outcome by looking for the message's content in the encoded command: refused at
    // once, accepted but failing when awaited, or acknowledged. Only accepted sends are counted.
    platform::Result<std::unique_ptr<infra::mq::PendingPublish>> send_publish(const platform::Context&,
                                                                             std::string_view, infra::mq::JsonValue v,
                                                                             std::string_view) override {
      auto text = v.encode();
      if (!text) return platform::fail(text.error());
      if (text->find("refused-at-send") != std::string::npos) return platform::fail("nats: connection closed");
      ++sent;
      struct Ack final : infra::mq::PendingPublish {
        Ack(Paged& b, bool nacked) : bus(b), nack(nacked) {}
        platform::Status wait(const platform::Context&) override {
          // Keeps the count at the first wait only; later waits leave it alone because it is no
          // longer negative.
          if (bus.sent_at_first_wait < 0) bus.sent_at_first_wait = bus.sent;
          if (nack) return platform::fail("nats: timeout");
          return {};
        }
        // Refers back to the bus, which the test's shared pointer keeps alive until after the
        // scan.
        Paged& bus;
        bool nack;
      };
      return std::unique_ptr<infra::mq::PendingPublish>(
          std::make_unique<Ack>(*this, text->find("no-ack") != std::string::npos));
    }
    int sent = 0;
    int sent_at_first_wait = -1;
  };
  const std::vector<std::pair<std::string, std::string>> table = {
      {"ok one", "published"}, {"refused-at-send", "pending"}, {"no-ack", "pending"}, {"ok two", "published"}};
  std::vector<types::SessionMessage> posted;
  for (const auto& [content, status] : table) {
    auto m = post(caller_ctx_, session_, user_message(content));
    ASSERT_TRUE(m) << m.error().message();
    posted.push_back(*m);
  }
  auto bus = std::make_shared<Paged>();
  ReliableTaskDispatcherOptions o;
  o.clock = &clock_;
  ReliableTaskDispatcher d(db_, bus, nullptr, o);
  d.scan(ctx_);
  // Three of the four sends are accepted, so 3 means the whole page was sent before the first
  // wait. Sending and waiting row by row would give 1.
  EXPECT_EQ(bus->sent_at_first_wait, 3);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].first);
    auto row = row_of(posted[i]);
    EXPECT_EQ(row.status, table[i].second);
    // A refused send and a missing acknowledgement both use up one attempt, just as a success
    // does; the row stays pending with its own error.
    EXPECT_EQ(row.attempt_count, 1);
  }
  EXPECT_EQ(row_of(posted[1]).last_error, "nats: connection closed");
  EXPECT_EQ(row_of(posted[2]).last_error, "nats: timeout");
}

TEST_P(Dispatch, CommittedPostWakesTheRunLoop) {
  // The poster calls this once the post has committed, so the woken loop can already see the new
  // row.
  poster_.on_queued = [&] { dispatcher_->wake(); };
  auto [run_ctx, cancel] = platform::with_cancel(ctx_);
  // The loop runs until its context is cancelled, so `cancel` has to come before `join` or the
  // join would wait forever.
  std::thread loop([&, c = run_ctx] { dispatcher_->run(c); });
  auto m = post(caller_ctx_, session_, user_message("now"));
  ASSERT_TRUE(m);
  // No tick comes: the manual clock stands still.
  for (int i = 0; i < 500 && row_of(*m).status != "published"; ++i) std::this_thread::sleep_for(10ms);
  // The wait above polls every 10 ms for at most about 5 s, so a lost wake-up fails here instead
  // of hanging the test.
  EXPECT_EQ(row_of(*m).status, "published");
  cancel();
  loop.join();
}

// Each test runs once on PostgreSQL and once on SQLite. The derived fixture is a suite of its own
// and needs its own instantiation; it does not run the base fixture's tests again.
INSTANTIATE_TEST_SUITE_P(Dialects, Posting, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);
INSTANTIATE_TEST_SUITE_P(Dialects, Dispatch, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
