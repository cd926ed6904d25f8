#include "worker/command/run/inbox/inbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::worker::command::run::inbox {
namespace {

using namespace std::chrono_literals;
using platform::Context;

const std::string kTopic = "tovrin.worker.1.1.run";

messaging::WorkerCommandEnvelope command(std::string id) {
  messaging::WorkerCommandEnvelope env;
  env.id = std::move(id);
  env.type = "worker.command";
  env.body.command_type = "agent.run";
  return env;
}

// The sqlite3 program's output for `sql` run on `file`.
std::string sqlite3(const std::string& file, const std::string& sql) {
  std::vector<std::string> argv{"sqlite3", file, sql};
  auto out = platform::run_combined(Context::background(), argv);
  EXPECT_TRUE(out.ok()) << out.output;
  return out.output;
}

class Inbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("inbox");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    path_ = (*dir_ / "tovrin.db").string();
    auto opened = new_sqlite_run_inbox(path_, clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    inbox_ = std::move(*opened);
  }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }
  Record put(const std::string& id, std::uint64_t seq = 1, const std::string& topic = kTopic) {
    auto r = inbox_->put_if_absent(ctx_, topic, seq, command(id));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->inserted);
    return *r->record;
  }
  std::vector<std::string> non_terminal_ids() {
    auto recs = inbox_->get_non_terminal(ctx_, kTopic);
    EXPECT_TRUE(recs) << recs.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *recs) ids.push_back(r.command_id);
    return ids;
  }

  Context ctx_ = Context::background();
  platform::ManualClock clock_{platform::TimePoint{} + 1'700'000'000s};
  std::optional<testing::TempDir> dir_;
  std::string path_;
  std::unique_ptr<SQLiteRunInbox> inbox_;
};

TEST_F(Inbox, SameCommandIdTwiceReturnsTheStoredRecord) {
  Record first = put("c1", 7);
  EXPECT_EQ(first.status, kStatusPending);
  EXPECT_EQ(first.created_at, now());
  EXPECT_EQ(first.updated_at, now());
  ASSERT_TRUE(inbox_->mark_processing(ctx_, first.id));

  auto again = inbox_->put_if_absent(ctx_, kTopic, 8, command("c1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->inserted);
  ASSERT_TRUE(again->record);
  EXPECT_EQ(again->record->id, first.id);
  EXPECT_EQ(again->record->stream_seq, 7u);
  EXPECT_EQ(again->record->status, kStatusProcessing);
  EXPECT_EQ(again->record->command, first.command);
}

TEST_F(Inbox, OneStreamSequenceMayCarryTwoCommands) {
  Record a = put("a", 5);
  Record b = put("b", 5);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(non_terminal_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Inbox, EmptyCommandIdIsRefusedAndNothingStored) {
  auto r = inbox_->put_if_absent(ctx_, kTopic, 1, command(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command_id is required");
  EXPECT_EQ(sqlite3(path_, "SELECT COUNT(*) FROM worker_run_inbox;"), "0\n");
}

TEST_F(Inbox, FailedTextIsClearedByALaterProcessing) {
  Record r = put("c1");
  clock_.advance(3s);
  ASSERT_TRUE(inbox_->mark_failed(ctx_, r.id, "boom: it broke"));
  EXPECT_EQ(sqlite3(path_, "SELECT status, error_msg, updated_at - created_at FROM worker_run_inbox;"),
            "failed|boom: it broke|3\n");
  ASSERT_TRUE(inbox_->mark_processing(ctx_, r.id));
  EXPECT_EQ(sqlite3(path_, "SELECT status, error_msg FROM worker_run_inbox;"), "processing|\n");
  EXPECT_TRUE(inbox_->mark_completed(ctx_, 9999)) << "an unknown id is no error";
}

TEST_F(Inbox, NonTerminalInArrivalOrderAndResetProcessing) {
  // Stored within one second: id order decides. Then an older record put in later by hand.
  put("first");
  Record second = put("second");
  Record done = put("done");
  Record gone = put("gone");
  put("other topic", 1, "tovrin.worker.1.2.run");
  ASSERT_TRUE(inbox_->mark_processing(ctx_, second.id));
  ASSERT_TRUE(inbox_->mark_completed(ctx_, done.id));
  ASSERT_TRUE(inbox_->mark_failed(ctx_, gone.id, "x"));
  sqlite3(path_, "INSERT INTO worker_run_inbox (topic, stream_seq, command_id, command, created_at, updated_at) "
                 "VALUES ('" + kTopic + "', 1, 'older', '{}', 1, 1);");
  EXPECT_EQ(non_terminal_ids(), (std::vector<std::string>{"older", "first", "second"}));

  auto processing = inbox_->count_by_status(ctx_, kTopic, kStatusProcessing);
  ASSERT_TRUE(processing);
  EXPECT_EQ(*processing, 1);
  ASSERT_TRUE(inbox_->reset_processing(ctx_, kTopic));
  auto pending = inbox_->count_by_status(ctx_, kTopic, kStatusPending);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 3);
}

TEST_F(Inbox, DeleteTerminalBeforeKeepsRecentAndPending) {
  Record old_pending = put("old pending");
  Record failed_old = put("failed 73h");
  ASSERT_TRUE(inbox_->mark_failed(ctx_, failed_old.id, "x"));
  clock_.advance(2h);
  Record failed_recent = put("failed 71h");
  ASSERT_TRUE(inbox_->mark_failed(ctx_, failed_recent.id, "x"));
  Record completed_old = put("completed 71h");
  ASSERT_TRUE(inbox_->mark_completed(ctx_, completed_old.id));
  clock_.advance(71h);
  // "completed 71h" was changed 71 h ago; make it older than the limit by one second.
  sqlite3(path_, "UPDATE worker_run_inbox SET updated_at = updated_at - 3601 WHERE command_id = 'completed 71h';");

  auto deleted = inbox_->delete_terminal_before(ctx_, kTopic, clock_.now() - 72h);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(sqlite3(path_, "SELECT command_id FROM worker_run_inbox ORDER BY id;"), "old pending\nfailed 71h\n");
}

TEST_F(Inbox, FilesAreOwnerOnly) {
  put("c1");  // the -wal and -shm files exist while the connection is open
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(InboxMigration, LegacyFileIsRebuiltKeepingEveryRowAndId) {
  auto dir = testing::TempDir::create("inbox-legacy");
  ASSERT_TRUE(dir);
  const std::string path = (*dir / "tovrin.db").string();
  sqlite3(path,
          "CREATE TABLE worker_run_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, "
          "stream_seq INTEGER NOT NULL, command TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
          "error_msg TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
          "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), UNIQUE(topic, stream_seq));"
          "INSERT INTO worker_run_inbox VALUES (5, 't', 1, '{\"a\":1}', 'completed', '', 10, 11);"
          "INSERT INTO worker_run_inbox VALUES (9, 't', 2, '{\"b\":2}', 'failed', 'bad', 12, 13);");

  {
    auto inbox = new_sqlite_run_inbox(path);
    ASSERT_TRUE(inbox) << inbox.error().message();
    EXPECT_EQ(sqlite3(path, "SELECT id, topic, stream_seq, command_id, command, status, error_msg, created_at, "
                            "updated_at FROM worker_run_inbox ORDER BY id;"),
              "5|t|1||{\"a\":1}|completed||10|11\n9|t|2||{\"b\":2}|failed|bad|12|13\n");
    EXPECT_EQ(sqlite3(path, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name;"),
              "idx_inbox_topic_status_created\nidx_inbox_topic_stream_seq\nux_inbox_command_id\n");
    // The old uniqueness is gone, the new one holds.
    auto a = (*inbox)->put_if_absent(Context::background(), "t", 1, command("x"));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a->inserted);
    EXPECT_EQ(a->record->id, 10u);
    auto b = (*inbox)->put_if_absent(Context::background(), "t", 3, command("x"));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->inserted);
  }

  const std::string schema = sqlite3(path, ".schema");
  EXPECT_NE(schema.find("ux_inbox_command_id ON worker_run_inbox(command_id) WHERE command_id != ''"),
            std::string::npos)
      << schema;
  {
    auto again = new_sqlite_run_inbox(path);
    ASSERT_TRUE(again) << again.error().message();
  }
  EXPECT_EQ(sqlite3(path, ".schema"), schema);
  EXPECT_EQ(sqlite3(path, "SELECT COUNT(*) FROM worker_run_inbox;"), "3\n");
}

TEST(InboxMigration, OpenFailuresAreWrapped) {
  auto dir = testing::TempDir::create("inbox-bad");
  ASSERT_TRUE(dir);
  const std::string missing = (*dir / "no" / "such" / "tovrin.db").string();
  auto r = new_sqlite_run_inbox(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open inbox db " + missing + ": ")) << r.error().message();

  const std::string path = (*dir / "tovrin.db").string();
  sqlite3(path, "CREATE VIEW worker_run_inbox AS SELECT 1 AS x;");
  auto m = new_sqlite_run_inbox(path);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("migrate inbox: ")) << m.error().message();
}

}  // namespace
}  // namespace malvoss::worker::command::run::inbox
