/*
 * Drives the SQLite inbox through its public calls and checks the result twice over: in the
 * records it returns, and in the table as the separate sqlite3 program sees it. The fixture gives
 * each test a new database file and a clock that moves only when told to, so stored times can be
 * compared exactly. Some tests also write rows with sqlite3 while the inbox is open, to set up
 * ages and contents that its own calls would not produce. The migration tests stand outside the
 * fixture because they must prepare the file before the inbox first opens it.
 */
#include "worker/command/run/inbox/inbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/process/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::worker::command::run::inbox {
namespace {

using namespace std::chrono_literals;
using platform::Context;

const std::string kTopic = "tovrin.worker.1.1.run";

// A minimal envelope for tests that look only at ids and status. It sets no trace, so tests that
// search by run id use `run_command` instead.
messaging::WorkerCommandEnvelope command(std::string id) {
  messaging::WorkerCommandEnvelope env;
  env.id = std::move(id);
  env.type = "worker.command";
  env.body.command_type = "agent.run";
  return env;
}

// A run command naming `run_id` in its trace and carrying a provider key.
messaging::WorkerCommandEnvelope run_command(const std::string& id, const std::string& run_id,
                                             const std::string& api_key = "sk-test-key-0042") {
  messaging::RunCommandPayload p;
  p.task_type = "agent.run";
  p.model.provider = "openai";
  p.model.model = "gpt";
  p.model.api_key = api_key;
  messaging::RouteContext route;
  route.org_id = 1;
  route.worker_id = 1;
  route.session_id = "s-" + id;
  messaging::TraceContext trace;
  trace.run_id = run_id;
  auto env = messaging::new_run_command(id, route, trace, p, std::nullopt);
  EXPECT_TRUE(env) << env.error().message();
  return *env;
}

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened reads as an empty
// string, so a search in it finds nothing.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sqlite3 program's output for `sql` run on `file`.
std::string sqlite3(const std::string& file, const std::string& sql) {
  // Rows come back one per line with columns joined by "|", which is why the expected strings end
  // in a newline. A statement that returns no rows prints nothing. This is a second connection to
  // the file, so it sees only what the inbox has committed.
  std::vector<std::string> argv{"sqlite3", file, sql};
  auto out = platform::run_combined(Context::background(), argv);
  EXPECT_TRUE(out.ok()) << out.output;
  return out.output;
}

// Fixture holding one open inbox on its own temporary file. The helpers use EXPECT rather than
// ASSERT because they return values, and a fatal assertion can only be used in a function
// returning void.
class Inbox : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can use `inbox_`
  // without checking it.
  void SetUp() override {
    auto dir = testing::TempDir::create("inbox");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    path_ = (*dir_ / "tovrin.db").string();
    auto opened = new_sqlite_run_inbox(path_, clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    inbox_ = std::move(*opened);
  }
  // The manual clock cut to whole seconds, the unit the table stores, so that it compares directly
  // with `created_at` and `updated_at`.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }
  // Stores a command that must be new: a repeated id within one test fails the `inserted` check
  // here. Tests of duplicates therefore call `put_if_absent` themselves for the second put.
  Record put(const std::string& id, std::uint64_t seq = 1, const std::string& topic = kTopic) {
    auto r = inbox_->put_if_absent(ctx_, topic, seq, command(id));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->inserted);
    return *r->record;
  }
  // Keeps the order in which the inbox returned the records, so comparing with a literal list
  // checks the order as well as the contents.
  std::vector<std::string> non_terminal_ids() {
    auto recs = inbox_->get_non_terminal(ctx_, kTopic);
    EXPECT_TRUE(recs) << recs.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *recs) ids.push_back(r.command_id);
    return ids;
  }

  Context ctx_ = Context::background();
  // Declared before `inbox_`, as is `dir_`: members are destroyed in reverse order, so the inbox
  // goes first, while the clock it points to and the directory holding its file still exist.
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
  // Moves the record off its initial status, so that the second put can be seen to return the row
  // as it is now and not a fresh pending one.
  ASSERT_TRUE(inbox_->mark_processing(ctx_, first.id));

  // Same command id under another stream sequence, as a redelivery might bring it. The stored row
  // wins: the sequence stays 7, not 8.
  auto again = inbox_->put_if_absent(ctx_, kTopic, 8, command("c1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->inserted);
  ASSERT_TRUE(again->record);
  EXPECT_EQ(again->record->id, first.id);
  EXPECT_EQ(again->record->stream_seq, 7u);
  EXPECT_EQ(again->record->status, kStatusProcessing);
  EXPECT_EQ(again->record->command, first.command);
}

// Only the command id identifies a record. Two commands sharing topic and sequence 5 both get a
// row.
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
  // Leaving the failed state empties the error column, hence nothing after the "|" in the expected
  // output.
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
  // Names neither status nor error text, so the column defaults apply and the row counts as
  // pending. It has the highest id but `created_at` 1, so its place at the front of the list shows
  // that creation time is compared before id.
  sqlite3(path_, "INSERT INTO worker_run_inbox (topic, stream_seq, command_id, command, created_at, updated_at) "
                 "VALUES ('" + kTopic + "', 1, 'older', '{}', 1, 1);");
  EXPECT_EQ(non_terminal_ids(), (std::vector<std::string>{"older", "first", "second"}));

  auto processing = inbox_->count_by_status(ctx_, kTopic, kStatusProcessing);
  ASSERT_TRUE(processing);
  EXPECT_EQ(*processing, 1);
  ASSERT_TRUE(inbox_->reset_processing(ctx_, kTopic));
  auto pending = inbox_->count_by_status(ctx_, kTopic, kStatusPending);
  ASSERT_TRUE(pending);
  // "first" and "older" were pending already and "second" has just been reset. The pending record
  // of the other topic is not counted.
  EXPECT_EQ(*pending, 3);
}

// With T as the start, the final clock reads T+73h and the cutoff is T+1h. "failed 73h" was last
// changed at T and goes; "failed 71h" was changed at T+2h and stays. "completed 71h" is moved back
// 3601 s from T+2h, to one second before the cutoff, and goes. "old pending" is as old as the
// first but not finished, so age alone does not remove it.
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
    // The mask drops the file type bits of `st_mode`, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(Inbox, NonTerminalRunsGiveTheLatestRecordOfEachRun) {
  using Row = std::tuple<std::string, std::string, std::uint64_t, std::int64_t, std::int64_t>;
  // Sorts the rows, so the order in which runs are returned is not part of the check. With `plain`
  // set, the qualified call bypasses virtual dispatch and runs the base class version on the same
  // inbox.
  auto found = [&](SQLiteRunInbox& inbox, const std::vector<std::string>& run_ids, bool plain = false) {
    auto refs = plain ? inbox.RunInbox::find_non_terminal_runs(ctx_, kTopic, run_ids)
                      : inbox.find_non_terminal_runs(ctx_, kTopic, run_ids);
    EXPECT_TRUE(refs) << refs.error().message();
    std::vector<Row> rows;
    for (const auto& r : *refs) rows.emplace_back(r.run_id, r.command_id, r.stream_seq, r.created_at, r.updated_at);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::int64_t t0 = now();
  auto stored = [&](const std::string& id, const std::string& run_id, std::uint64_t seq) {
    auto r = inbox_->put_if_absent(ctx_, kTopic, seq, run_command(id, run_id));
    EXPECT_TRUE(r && r->inserted);
    return r->record->id;
  };
  stored("a-old", "run_a", 1);
  const auto a_new = stored("a-new", "run_a", 2);  // same second: the higher id is later
  const auto b = stored("b", "run_b", 3);
  ASSERT_TRUE(inbox_->mark_completed(ctx_, b));
  clock_.advance(5s);
  const auto c = stored("c", "run_c", 4);
  clock_.advance(2s);
  ASSERT_TRUE(inbox_->mark_processing(ctx_, c));
  // Put in by hand, so unknown to the open inbox: an older record of run_a (it does not win),
  // run_d, one that is not JSON and one of another topic.
  sqlite3(path_, "INSERT INTO worker_run_inbox (topic, stream_seq, command_id, command, created_at, updated_at) VALUES "
                 "('" + kTopic + "', 8, 'a-hand', '{\"id\":\"a-hand\",\"trace\":{\"run_id\":\"run_a\"}}', 1, 2), "
                 "('" + kTopic + "', 9, 'd', '{\"id\":\"d-env\",\"trace\":{\"run_id\":\"run_d\"}}', 3, 4), "
                 "('" + kTopic + "', 10, 'bad', '{not json', 5, 6), "
                 "('other.topic', 11, 'e', '{\"id\":\"e\",\"trace\":{\"run_id\":\"run_e\"}}', 7, 8);");
  const std::vector<std::string> wanted{"run_a", "run_b", "run_c", "run_d", "run_e", "run_x"};
  // run_b is missing because its only record is completed, run_e because it belongs to another
  // topic, and run_x because nothing names it. The malformed row is passed over without failing
  // the call. For run_d the reported command id is "d-env" from the envelope, not "d" from the
  // column.
  const std::vector<Row> want{{"run_a", "a-new", 2, t0, t0},
                              {"run_c", "c", 4, t0 + 5, t0 + 7},
                              {"run_d", "d-env", 9, 3, 4}};
  EXPECT_EQ(found(*inbox_, wanted), want);
  {
    auto fresh = new_sqlite_run_inbox(path_, clock_);  // nothing known yet: all read from the file
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(found(**fresh, wanted), want);
    // The plain form (every envelope scanned) agrees.
    EXPECT_EQ(found(**fresh, wanted, true), want);
  }
  EXPECT_TRUE(found(*inbox_, {}).empty());

  clock_.advance(10s);
  // The inbox has already looked this record up, so the new time, t0 + 5 + 2 + 10, shows that its
  // own later writes reach what it remembers.
  ASSERT_TRUE(inbox_->mark_processing(ctx_, a_new));
  EXPECT_EQ(found(*inbox_, {"run_a"}), (std::vector<Row>{{"run_a", "a-new", 2, t0, t0 + 17}}));
  // Once the latest record of run_a is finished, the lookup falls back to the next latest
  // unfinished one, "a-old", and not to the older row added by hand.
  ASSERT_TRUE(inbox_->mark_failed(ctx_, a_new, "x"));
  EXPECT_EQ(found(*inbox_, {"run_a"}), (std::vector<Row>{{"run_a", "a-old", 1, t0, t0}}));
  ASSERT_TRUE(inbox_->reset_processing(ctx_, kTopic));  // run_c back to pending, now
  EXPECT_EQ(found(*inbox_, {"run_c"}), (std::vector<Row>{{"run_c", "c", 4, t0 + 5, t0 + 17}}));
}

// Many callers at once: their writes share transactions, and each still lands whole.
TEST_F(Inbox, ConcurrentWritesAllLandAndFinishedOnesLeaveNoKeyOnDisk) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  const std::string key = "sk-live-concurrent-77f1";
  // One list per thread, so no lock is needed. They are read only after every thread has been
  // joined.
  std::vector<std::string> errors[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "c" + std::to_string(t) + "-" + std::to_string(i);
        // Steps of 100 keep the sequences distinct, since each thread adds at most 11.
        auto put = inbox_->put_if_absent(ctx_, kTopic, static_cast<std::uint64_t>(t * 100 + i),
                                         run_command(id, "run-" + id, key));
        if (!put || !put->inserted) {
          errors[t].push_back("put " + id);
          continue;
        }
        const auto rid = put->record->id;
        if (!inbox_->mark_processing(ctx_, rid)) errors[t].push_back("processing " + id);
        // Every third stays processing, as a run still going would.
        if (i % 3 == 0) continue;
        auto done = i % 3 == 1 ? inbox_->mark_completed(ctx_, rid) : inbox_->mark_failed(ctx_, rid, "failed " + id);
        if (!done) errors[t].push_back("finish " + id);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();
  // Of the 12 commands in each thread, 4 fall to each remainder of `i % 3`; over 8 threads that
  // makes 32 per status.
  EXPECT_EQ(sqlite3(path_, "SELECT status, COUNT(*) FROM worker_run_inbox GROUP BY status ORDER BY status;"),
            "completed|32\nfailed|32\nprocessing|32\n");
  // Each failure text carries its own command id, so a write applied to another caller's row in a
  // shared transaction would be counted here. In SQL `||` binds tighter than `!=`, so the text is
  // joined before it is compared.
  EXPECT_EQ(sqlite3(path_, "SELECT COUNT(*) FROM worker_run_inbox WHERE status = 'failed' AND "
                           "error_msg != 'failed ' || command_id;"),
            "0\n");
  // The unfinished records still carry the key; the finished ones leave none in the file or its
  // WAL once those are finished too.
  for (const auto& id : non_terminal_ids()) {
    // The list gives command ids while the marking calls take record ids. `std::stoull` stops at
    // the newline that ends the output.
    auto rows = sqlite3(path_, "SELECT id FROM worker_run_inbox WHERE command_id = '" + id + "';");
    ASSERT_TRUE(inbox_->mark_completed(ctx_, std::stoull(rows)));
  }
  // Searches raw bytes because SQLite can keep old content in free pages and earlier WAL frames,
  // where no query would show it. The inbox is still open, so closing it has not yet tidied the
  // WAL away.
  for (const std::string& file : {path_, path_ + "-wal"}) {
    EXPECT_EQ(file_bytes(file).find(key), std::string::npos) << file;
  }
}

// Starts from a table that has no `command_id` column and is unique on topic and sequence, with
// gaps between its ids so that renumbering would show.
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
    // A UNIQUE constraint in the table definition would add an `sqlite_autoindex_` entry to this
    // list; its absence shows that the old constraint was dropped with the rebuild.
    EXPECT_EQ(sqlite3(path, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name;"),
              "idx_inbox_topic_status_created\nidx_inbox_topic_stream_seq\nux_inbox_command_id\n");
    // The old uniqueness is gone, the new one holds.
    auto a = (*inbox)->put_if_absent(Context::background(), "t", 1, command("x"));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a->inserted);
    // Numbering goes on after the highest legacy id, 9.
    EXPECT_EQ(a->record->id, 10u);
    auto b = (*inbox)->put_if_absent(Context::background(), "t", 3, command("x"));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->inserted);
  }

  const std::string schema = sqlite3(path, ".schema");
  // The index covers only rows with a command id, which lets both legacy rows go without one.
  EXPECT_NE(schema.find("ux_inbox_command_id ON worker_run_inbox(command_id) WHERE command_id != ''"),
            std::string::npos)
      << schema;
  {
    auto again = new_sqlite_run_inbox(path);
    ASSERT_TRUE(again) << again.error().message();
  }
  // Opening an upgraded file again must change nothing: same schema, and still the two legacy rows
  // plus "x".
  EXPECT_EQ(sqlite3(path, ".schema"), schema);
  EXPECT_EQ(sqlite3(path, "SELECT COUNT(*) FROM worker_run_inbox;"), "3\n");
}

TEST(InboxMigration, OpenFailuresAreWrapped) {
  auto dir = testing::TempDir::create("inbox-bad");
  ASSERT_TRUE(dir);
  // SQLite creates a missing file but not missing directories, so opening fails before any
  // migration.
  const std::string missing = (*dir / "no" / "such" / "tovrin.db").string();
  auto r = new_sqlite_run_inbox(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open inbox db " + missing + ": ")) << r.error().message();

  const std::string path = (*dir / "tovrin.db").string();
  // A view under the table's name lets the file open but makes the migration fail, which tells the
  // two error prefixes apart.
  sqlite3(path, "CREATE VIEW worker_run_inbox AS SELECT 1 AS x;");
  auto m = new_sqlite_run_inbox(path);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("migrate inbox: ")) << m.error().message();
}

}  // namespace
}  // namespace malvoss::worker::command::run::inbox
