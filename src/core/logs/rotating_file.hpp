// A log file that rotates by size and cleans up its backups in the background.
//
// Records are appended to `filename`. A write that would take the file past `maxsize`
// megabytes first moves the file to "<name>-<2006-01-02T15-04-05.000><ext>" (UTC, or local time
// with `localtime`) and starts a new one. When the file is first opened and after each rotation,
// a background thread removes backups beyond `maxbackups` and older than `maxage` days, and
// with `compress` gzips the rest to "<backup>.gz"; callers never wait for that work.
//
// Writes are handed to a writer thread that appends everything queued since its last turn with
// one system call, so a logging call costs a copy, not a disk write. A caller waits only when
// 8 MiB are queued. Failures of the writer (a full disk, a file that cannot be opened) are
// reported on standard error as "write error: ...". sync() waits until the queue is on disk;
// the fatal-record and lifecycle exits do that through flush_files() before ending the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logs/logger.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace malvoss::core::logs {

struct RotatingFileSettings {
  std::string filename;  // "" = "<program>.log" in the system temp directory
  int maxsize = 0;       // megabytes; 0 = 100
  int maxage = 0;        // days; 0 keeps every backup whatever its age
  int maxbackups = 0;    // 0 keeps every backup
  bool localtime = false;
  bool compress = false;
};

// Backup time stamps.
inline constexpr std::string_view kBackupTimeLayout = "2006-01-02T15-04-05.000";

class RotatingFile final : public Sink {
 public:
  explicit RotatingFile(RotatingFileSettings settings);
  // `local_zone` stands for local time in backup names (nullptr = UTC).
  RotatingFile(RotatingFileSettings settings, const platform::Clock& clock, const date::time_zone* local_zone);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  const RotatingFileSettings& settings() const noexcept { return settings_; }
  // The file written to.
  const std::string& path() const noexcept { return path_; }

  // Queues one record; fails with "write length %d exceeds maximum file size %d" for a record
  // larger than the maximum size, queueing nothing.
  platform::Status write(std::string_view record) override;
  // Blocks until every queued record has been written.
  void sync();
  // Writes what is queued, then moves the current file to a backup and opens a new one.
  platform::Status rotate();
  // Writes what is queued and closes the file; the next record opens it again.
  platform::Status close();

  // Blocks until the background cleanup has nothing left to do (for tests and shutdown).
  void wait_idle();

 private:
  std::int64_t max_bytes() const;
  void write_loop();
  void write_records(const std::string& data, const std::vector<std::uint32_t>& lengths);
  platform::Status append(std::string_view data);
  platform::Status open_existing_or_new(std::size_t write_len);
  platform::Status open_new();
  platform::Status rotate_locked();
  std::string backup_name() const;
  void start_cleanup();
  void cleanup_loop();
  void cleanup_once();

  const RotatingFileSettings settings_;
  const platform::Clock& clock_;
  const date::time_zone* const local_zone_;
  const std::string path_;

  std::mutex file_mu_;  // guards the file
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex queue_mu_;  // guards the queue fields below
  std::condition_variable queue_cv_;    // the writer waits for records
  std::condition_variable drained_cv_;  // callers wait for the writer
  std::string queued_;
  std::vector<std::uint32_t> queued_lengths_;
  bool writer_busy_ = false;
  bool writer_stop_ = false;
  std::thread writer_;

  std::mutex cleanup_mu_;  // guards the fields below
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// Waits until every rotating file of the process, and the descriptor sinks' writing thread
// (behind.hpp), has written what it holds; called before the process ends itself.
void flush_files();

}  // namespace malvoss::core::logs
