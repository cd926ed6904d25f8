// The worker's durable record of the run commands it accepted from its run lane: each stored
// once under its command id before it is acknowledged, its status following the command to
// completion or failure, so that a restarted worker can submit again what had not finished.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "messaging/commands.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::worker::command::run::inbox {

using Status = std::string;
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusProcessing = "processing";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";

struct Record {
  std::uint64_t id = 0;
  std::string topic;
  std::uint64_t stream_seq = 0;
  std::string command_id;
  std::string command;  // the whole command envelope as JSON
  Status status;
  std::string error_msg;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;

  bool is_terminal() const { return status == kStatusCompleted || status == kStatusFailed; }

  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = Record;
    return json::record("Record", json::field("id", &T::id), json::field("topic", &T::topic),
                        json::field("stream_seq", &T::stream_seq), json::field("command_id", &T::command_id),
                        json::field("command", &T::command), json::field("status", &T::status),
                        json::field("error_msg", &T::error_msg, json::omitempty),
                        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
  }
};

struct PutResult {
  bool inserted = false;
  std::optional<Record> record;  // the new record, or the one already stored under the id
};

// An unfinished record as the status snapshot shows it: its ids and times without the
// command, `command_id` being the stored envelope's "id".
struct RunRef {
  std::uint64_t id = 0;
  std::uint64_t stream_seq = 0;
  std::string command_id;
  std::string run_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The envelope's "id" and "trace.run_id", read without decoding the rest (stored commands run
// to tens of KiB). Of repeated keys the last counts. Not a JSON object: nothing.
struct EnvelopeIds {
  std::string id;
  std::string run_id;
};
std::optional<EnvelopeIds> scan_envelope_ids(std::string_view text);

class RunInbox {
 public:
  virtual ~RunInbox() = default;
  virtual platform::Status close() = 0;
  virtual platform::Result<std::int64_t> count_by_status(const platform::Context& ctx, const std::string& topic,
                                                         const Status& status) = 0;
  // Rows of the topic in a terminal status last changed before `before` (whole seconds).
  virtual platform::Result<std::int64_t> delete_terminal_before(const platform::Context& ctx,
                                                                const std::string& topic,
                                                                platform::TimePoint before) = 0;
  // "pending" and "processing" records of the topic in arrival order.
  virtual platform::Result<std::vector<Record>> get_non_terminal(const platform::Context& ctx,
                                                                 const std::string& topic) = 0;
  virtual platform::Status mark_completed(const platform::Context& ctx, std::uint64_t id) = 0;
  virtual platform::Status mark_failed(const platform::Context& ctx, std::uint64_t id, const std::string& error_text) = 0;
  virtual platform::Status mark_processing(const platform::Context& ctx, std::uint64_t id) = 0;
  virtual platform::Result<PutResult> put_if_absent(const platform::Context& ctx, const std::string& topic,
                                                    std::uint64_t stream_seq,
                                                    const messaging::WorkerCommandEnvelope& command) = 0;
  // Interrupted work: "processing" back to "pending".
  virtual platform::Status reset_processing(const platform::Context& ctx, const std::string& topic) = 0;
  // For each run id, the latest unfinished record of the topic (arrival order) whose stored
  // envelope names it in "trace.run_id"; run ids without one are left out. This form reads
  // `get_non_terminal` and scans every envelope.
  virtual platform::Result<std::vector<RunRef>> find_non_terminal_runs(const platform::Context& ctx,
                                                                       const std::string& topic,
                                                                       const std::vector<std::string>& run_ids);
};

class SQLiteRunInbox final : public RunInbox {
 public:
  platform::Status close() override;
  platform::Result<std::int64_t> count_by_status(const platform::Context& ctx, const std::string& topic,
                                                 const Status& status) override;
  platform::Result<std::int64_t> delete_terminal_before(const platform::Context& ctx, const std::string& topic,
                                                        platform::TimePoint before) override;
  platform::Result<std::vector<Record>> get_non_terminal(const platform::Context& ctx,
                                                         const std::string& topic) override;
  platform::Status mark_completed(const platform::Context& ctx, std::uint64_t id) override;
  platform::Status mark_failed(const platform::Context& ctx, std::uint64_t id, const std::string& error_text) override;
  platform::Status mark_processing(const platform::Context& ctx, std::uint64_t id) override;
  platform::Result<PutResult> put_if_absent(const platform::Context& ctx, const std::string& topic,
                                            std::uint64_t stream_seq,
                                            const messaging::WorkerCommandEnvelope& command) override;
  platform::Status reset_processing(const platform::Context& ctx, const std::string& topic) override;
  // Reads the unfinished ids from the status index; each record's envelope ids are read once
  // and kept by record id (a stored command's ids never change), its updated_at with them.
  platform::Result<std::vector<RunRef>> find_non_terminal_runs(const platform::Context& ctx, const std::string& topic,
                                                               const std::vector<std::string>& run_ids) override;

 private:
  // One queued write. Writes queued while another group is being written go out together in
  // the next group: one transaction, one commit.
  struct Write;
  // What the status snapshot shows of a record besides the status index. The inbox is the
  // table's only writer while open, so its own writes keep `updated_at` true.
  struct CachedIds {
    std::uint64_t stream_seq = 0;
    std::string command_id;
    std::string run_id;
    std::int64_t updated_at = 0;
  };

  friend platform::Result<std::unique_ptr<SQLiteRunInbox>> new_sqlite_run_inbox(const std::string&,
                                                                                 platform::Clock&);
  SQLiteRunInbox(platform::sql::Db db, platform::Clock& clock) : db_(std::move(db)), clock_(&clock) {}
  platform::Status set_status(const platform::Context& ctx, std::uint64_t id, const char* status,
                              const std::string& error_text);
  static platform::Result<std::optional<Record>> get_by_command_id(const platform::sql::Db& db,
                                                                   const platform::Context& ctx,
                                                                   const std::string& id);
  platform::Status submit(const std::shared_ptr<Write>& w);
  void write_group();
  platform::Status ensure_full_sync();
  bool checkpoint();
  platform::Status apply(const platform::sql::Db& tx, Write& w);
  std::int64_t now_unix() const;

  std::shared_mutex mu_;  // close() against calls on other threads
  platform::sql::Db db_;
  platform::Clock* clock_;

  // The writer: whoever holds write_mu_ writes every queued write as one group. Group numbers
  // and the checkpoint mark are read and written under write_mu_.
  std::mutex write_mu_;
  std::mutex queue_mu_;
  std::vector<std::shared_ptr<Write>> queued_;
  std::uint64_t groups_ = 0;
  std::uint64_t checkpointed_group_ = 0;
  bool relaxed_ = false;  // the connection may still be at synchronous=NORMAL

  std::mutex cache_mu_;
  std::unordered_map<std::uint64_t, CachedIds> ids_;  // record id -> its envelope's ids
  std::uint64_t cache_epoch_ = 0;                     // bumped by every committed group
};

// Opens (and creates or upgrades) the inbox table in the SQLite file at `path`: one connection,
// WAL, synchronous=FULL, a 5 s busy timeout, a new file made 0600. Errors: "open inbox db
// <path>: …", "migrate inbox: …". `clock` gives the stored Unix seconds.
platform::Result<std::unique_ptr<SQLiteRunInbox>> new_sqlite_run_inbox(
    const std::string& path, platform::Clock& clock = platform::system_clock());

}  // namespace malvoss::worker::command::run::inbox
