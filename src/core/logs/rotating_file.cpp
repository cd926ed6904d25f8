/*
 * Queues log records in memory and lets a writer thread append them to a file that is renamed and
 * reopened when full. write() copies a record under queue_mu_; write_loop() takes the whole queue
 * and works under file_mu_, opening or rotating the file as the records demand. If backup limits
 * or compression are set, opening and rotating also flag a second thread that thins out old
 * backups. queue_mu_ and file_mu_ are not held together, while cleanup_mu_ may be taken inside
 * file_mu_. The destructor stops the writer before the cleaner, since the writer can still ask for
 * a cleanup.
 */
#include "core/logs/rotating_file.hpp"

#include "core/logs/behind.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/time/time.hpp"

namespace malvoss::core::logs {

namespace {

namespace fp = platform::filepath;

constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr std::string_view kCompressSuffix = ".gz";

std::string default_filename() {
  return fp::join(platform::temp_dir(), std::string(program_invocation_short_name) + ".log");
}

platform::Status make_dirs(const std::string& dir) {
  // Parents first; existing directories are fine.
  std::string so_far;
  // For /var/log/app this makes /var, then /var/log, then the full path. Searching from pos + 1
  // steps over a leading slash, and an empty dir makes nothing.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    so_far = dir.substr(0, pos);
    if (so_far.empty()) continue;
    if (::mkdir(so_far.c_str(), 0755) != 0 && errno != EEXIST) {
      return platform::fail(platform::path_error("mkdir", so_far, errno));
    }
  }
  return {};
}

struct Backup {
  std::string name;
  platform::TimePoint time;
};

// The time in a backup name "<prefix><stamp><ext>", read as UTC whatever the writer used.
std::optional<platform::TimePoint> time_from_name(std::string_view name, std::string_view prefix,
                                                  std::string_view ext) {
  // Prefix and ext can both match on overlapping characters of a short name; the length test keeps
  // the subtraction below from wrapping around.
  if (!name.starts_with(prefix) || !name.ends_with(ext) || name.size() < prefix.size() + ext.size()) {
    return std::nullopt;
  }
  auto stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  auto t = platform::parse_time(kBackupTimeLayout, stamp);
  if (!t) return std::nullopt;
  return *t;
}

// Replaces src by a compressed dst. The source goes only after dst is complete, so a failure
// leaves src for the next cleanup pass to try again.
platform::Status gzip_file(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return platform::fail(platform::path_error("open", src, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return platform::fail(platform::path_error("stat", src, err));
  }
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return platform::fail(platform::path_error("open", dst, err));
  }
  // On success gz owns the descriptor and gzclose() closes it; on failure it is still ours to
  // close.
  gzFile gz = ::gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return platform::fail("gzip " + dst + ": cannot start compression");
  }
  std::vector<char> buf(64 * 1024);
  std::optional<platform::Error> failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = platform::path_error("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      failure = platform::Error::make("gzip " + dst + ": write failed");
      break;
    }
  }
  ::close(in);
  // gzclose() flushes the last compressed data, so its result counts too. It runs first in the
  // condition to release gz even after an earlier failure, whose error is then kept.
  if (::gzclose(gz) != Z_OK && !failure) failure = platform::Error::make("gzip " + dst + ": close failed");
  if (failure) {
    ::unlink(dst.c_str());
    return platform::fail(*failure);
  }
  if (::unlink(src.c_str()) != 0) return platform::fail(platform::path_error("remove", src, errno));
  return {};
}

// Every live file, for flush_files().
std::mutex& files_mu() {
  static std::mutex mu;
  return mu;
}
std::set<RotatingFile*>& live_files() {
  // Never freed, so destructors that run at process exit can still use the set.
  static auto* files = new std::set<RotatingFile*>;
  return *files;
}

void report(const platform::Error& err) {
  std::string line = "write error: " + err.message() + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;

}  // namespace

void flush_files() {
  drain_behind();  // what runs behind its callers goes to the files first
  drain_fd_writes();
  // Held across the syncs: a destructor needs this lock to remove its file, so no file in the set
  // can vanish during the loop.
  std::lock_guard lock(files_mu());
  for (RotatingFile* f : live_files()) f->sync();
}

RotatingFile::RotatingFile(RotatingFileSettings settings)
    : RotatingFile(std::move(settings), platform::system_clock(), platform::local_location()) {}

// The clock is kept by reference and also read by both threads, so it must outlive this object. No
// file is opened until the first record or rotate().
RotatingFile::RotatingFile(RotatingFileSettings settings, const platform::Clock& clock,
                           const date::time_zone* local_zone)
    : settings_(std::move(settings)),
      clock_(clock),
      local_zone_(local_zone),
      path_(settings_.filename.empty() ? default_filename() : settings_.filename) {
  std::lock_guard lock(files_mu());
  live_files().insert(this);
}

// The order matters: leave the set so flush_files() cannot reach this object, let the writer
// finish its queue, then let the cleaner finish, and close the descriptor once no thread can use
// it.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(files_mu());
    live_files().erase(this);
  }
  {
    std::lock_guard lock(queue_mu_);
    writer_stop_ = true;
  }
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t RotatingFile::max_bytes() const {
  // Zero and negative settings both mean 100. The product is 64 bits wide because 2048 megabytes
  // would already overflow an int.
  return static_cast<std::int64_t>(settings_.maxsize > 0 ? settings_.maxsize : 100) * kMegabyte;
}

platform::Status RotatingFile::write(std::string_view record) {
  auto len = static_cast<std::int64_t>(record.size());
  if (len > max_bytes()) {
    return platform::fail(fmt::format("write length {} exceeds maximum file size {}", len, max_bytes()));
  }
  std::unique_lock lock(queue_mu_);
  // The empty-queue case admits a record larger than the whole bound, say 20 MiB with maxsize 100,
  // which would otherwise wait forever.
  drained_cv_.wait(lock, [&] { return queued_.size() + record.size() <= kMaxQueued || queued_.empty(); });
  if (!writer_.joinable()) writer_ = std::thread([this] { write_loop(); });
  queued_.append(record);
  queued_lengths_.push_back(static_cast<std::uint32_t>(record.size()));
  // A busy writer looks at the queue again before it sleeps, and the flag changes under this same
  // lock, so no wake-up is lost.
  if (!writer_busy_) queue_cv_.notify_one();
  return {};
}

void RotatingFile::sync() {
  std::unique_lock lock(queue_mu_);
  // An empty queue is not enough: the writer may have swapped the batch out and still be writing
  // it. Records whose write failed count as done.
  drained_cv_.wait(lock, [&] { return queued_.empty() && !writer_busy_; });
}

void RotatingFile::write_loop() {
  std::string data;
  std::vector<std::uint32_t> lengths;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [&] { return !queued_.empty() || writer_stop_; });
    // Empty after waking means a stop was requested; with records still queued, a stop waits until
    // they are written.
    if (queued_.empty()) return;
    data.swap(queued_);
    lengths.swap(queued_lengths_);
    writer_busy_ = true;
    // Callers can go on queueing while the disk is slow.
    lock.unlock();
    drained_cv_.notify_all();  // room for callers held back by a full queue
    {
      std::lock_guard file_lock(file_mu_);
      write_records(data, lengths);
    }
    data.clear();
    lengths.clear();
    // clear() keeps the capacity, so one burst or huge record would otherwise hold its memory for
    // good.
    if (data.capacity() > kMaxQueued) std::string().swap(data);
    lock.lock();
    writer_busy_ = false;
    drained_cv_.notify_all();
  }
}

// Appends the records, rotating between two of them where the size demands it; runs of records
// that fit are written with one call.
void RotatingFile::write_records(const std::string& data, const std::vector<std::uint32_t>& lengths) {
  // The run is the bytes accepted but not yet written. With a limit of 1048576, size_ at 1048560
  // and lengths 10, 6 and 20, the first two form a run of 16 that fills the file exactly; the
  // third flushes it, rotates and starts a new run.
  std::size_t run_start = 0;
  std::size_t run_len = 0;
  auto flush_run = [&] {
    if (run_len == 0) return true;
    auto st = append(std::string_view(data).substr(run_start, run_len));
    // Advances after a failed append as well, so a failed run is dropped and not retried.
    run_start += run_len;
    run_len = 0;
    if (!st) report(st.error());
    return st.has_value();
  };
  for (std::uint32_t len : lengths) {
    // True for the first record, after close() and after a failed rotation. The run is empty in
    // each case, so skipping a record only needs run_start moved.
    if (fd_ < 0) {
      if (auto st = open_existing_or_new(len); !st) {
        report(st.error());
        run_start += len;  // the record is lost, as a failed write would lose it
        continue;
      }
    }
    if (size_ + static_cast<std::int64_t>(run_len + len) > max_bytes()) {
      flush_run();
      if (auto st = rotate_locked(); !st) {
        report(st.error());
        run_start += len;
        continue;
      }
    }
    run_len += len;
  }
  flush_run();
}

platform::Status RotatingFile::append(std::string_view data) {
  if (fd_ < 0) return platform::fail("write " + path_ + ": file is not open");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(platform::path_error("write", path_, errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

platform::Status RotatingFile::rotate() {
  // Must come before file_mu_ is taken: the writer needs that lock to drain the queue, and holding
  // it here would deadlock.
  sync();
  std::lock_guard lock(file_mu_);
  return rotate_locked();
}

platform::Status RotatingFile::close() {
  sync();
  std::lock_guard lock(file_mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  // Given up before the result is known, so a failing close() is not repeated on a number that may
  // have been reused.
  fd_ = -1;
  if (::close(fd) != 0) return platform::fail(platform::path_error("close", path_, errno));
  return {};
}

// The caller holds file_mu_. Cleanup is flagged last so that it sees the new backup.
platform::Status RotatingFile::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = open_new(); !st) return st;
  start_cleanup();
  return {};
}

platform::Status RotatingFile::open_existing_or_new(std::size_t write_len) {
  // Backups left by earlier runs are handled even if this run never rotates.
  start_cleanup();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return open_new();
    return platform::fail(platform::wrap(platform::path_error("stat", path_, errno), "error getting log file info"));
  }
  // Stricter than the test in write_records(): a file found on disk is rotated even when the
  // record would fill it exactly.
  if (st.st_size + static_cast<std::int64_t>(write_len) >= max_bytes()) return rotate_locked();
  int fd = ::open(path_.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return open_new();  // an old file we cannot open is left for a fresh one
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

platform::Status RotatingFile::open_new() {
  if (auto st = make_dirs(fp::dir(path_)); !st) {
    return platform::fail(platform::wrap(st.error(), "can't make directories for new logfile"));
  }
  mode_t mode = 0600;
  struct stat st {};
  // Whatever is at the path becomes a backup before the truncating open, and its permission bits
  // pass to the successor.
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = backup_name();
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return platform::fail(
          platform::wrap(platform::link_error("rename", path_, backup, errno), "can't rename log file"));
    }
  }
  int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return platform::fail(platform::wrap(platform::path_error("open", path_, errno), "can't open new logfile"));
  fd_ = fd;
  size_ = 0;
  return {};
}

// Turns /var/log/app.log into /var/log/app-2026-03-01T10-20-30.456.log. cleanup_once() builds the
// same prefix and extension to find backups, so the two must change together.
std::string RotatingFile::backup_name() const {
  auto [dir, file] = fp::split(path_);
  std::string ext = fp::ext(file);
  std::string prefix = file.substr(0, file.size() - ext.size());
  auto stamp = platform::format_time(clock_.now(), kBackupTimeLayout, settings_.localtime ? local_zone_ : nullptr);
  return dir + prefix + "-" + stamp + ext;
}

void RotatingFile::start_cleanup() {
  if (settings_.maxbackups == 0 && settings_.maxage == 0 && !settings_.compress) return;
  std::lock_guard lock(cleanup_mu_);
  // A flag, not a count: requests made during a pass merge into one further pass.
  cleanup_pending_ = true;
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { cleanup_loop(); });
  cleanup_cv_.notify_all();
}

void RotatingFile::wait_idle() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [&] { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingFile::cleanup_loop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [&] { return cleanup_pending_ || stopping_; });
    // A pending request wins over stopping, so the last one is still carried out.
    if (!cleanup_pending_) return;
    // Cleared before the work, so that a request arriving meanwhile causes another pass.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    try {
      cleanup_once();
    } catch (...) {
      // Cleanup is best effort; it must never take the process down.
    }
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingFile::cleanup_once() {
  auto [dir, file] = fp::split(path_);
  // A bare file name has no directory part, and opendir() needs one.
  if (dir.empty()) dir = "./";
  std::string ext = fp::ext(file);
  std::string prefix = file.substr(0, file.size() - ext.size()) + "-";
  std::string gz_ext = ext + std::string(kCompressSuffix);

  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    struct stat st {};
    if (::lstat((dir + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (auto t = time_from_name(name, prefix, ext)) backups.push_back({name, *t});
    else if (auto tz = time_from_name(name, prefix, gz_ext)) backups.push_back({name, *tz});
  }
  ::closedir(d);
  // Newest first, so the count below spares the newest and twins with equal times stand together.
  std::stable_sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  if (settings_.maxbackups > 0 && static_cast<size_t>(settings_.maxbackups) < backups.size()) {
    // A backup and its compressed twin count as one.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      std::string plain = b.name;
      if (plain.ends_with(kCompressSuffix)) plain.resize(plain.size() - kCompressSuffix.size());
      // With maxbackups 2, a newest backup and then a plain file with its .gz twin give a set of
      // two; the next older name makes three and is removed, as is each one after it.
      kept.insert(plain);
      if (kept.size() > static_cast<size_t>(settings_.maxbackups)) remove.push_back(b);
      else remaining.push_back(b);
    }
    backups = std::move(remaining);
  }
  if (settings_.maxage > 0) {
    // With maxage 3 at 2026-03-01T10:20:30.456 the cutoff is 2026-02-26 at the same time of day.
    auto cutoff = clock_.now() - std::chrono::hours(24) * settings_.maxage;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      if (b.time < cutoff) remove.push_back(b);
      else remaining.push_back(b);
    }
    backups = std::move(remaining);
  }
  for (const auto& b : remove) ::unlink((dir + b.name).c_str());
  if (settings_.compress) {
    // Runs after the removals, so no work goes into files about to be deleted. A failed
    // compression is ignored and the plain file stays.
    for (const auto& b : backups) {
      if (b.name.ends_with(kCompressSuffix)) continue;
      (void)gzip_file(dir + b.name, dir + b.name + std::string(kCompressSuffix));
    }
  }
}

}  // namespace malvoss::core::logs
