/*
 * Wraps POSIX file calls so that each failure becomes an Error with readable text, the errno as
 * payload and, for common codes, a sentinel to test against. File owns a descriptor, and the
 * temporary-file, atomic-write and read functions rely on its destructor to close it on early
 * returns. write_file_atomic ties the parts together: create_temp makes a sibling file, File's
 * methods fill and finish it, and a rename puts it in place.
 */
#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "platform/fs/paths.hpp"

namespace malvoss::platform {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

// Codes outside this list wrap no sentinel; callers can still read them from the SysErrno payload.
std::vector<Error> sentinels_for(int err) {
  switch (err) {
    case ENOENT: return {ErrNotExist};
    case EEXIST:
    case ENOTEMPTY: return {ErrExist};
    case EACCES:
    case EPERM: return {ErrPermission};
    default: return {};
  }
}

// Temporary names need uniqueness, not secrecy: O_EXCL settles collisions.
std::string next_random() {
  // One generator per thread, so concurrent callers share no state and need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(static_cast<std::uint32_t>(gen()));
}

struct Pattern {
  std::string prefix;
  std::string suffix;
};

Result<Pattern> split_pattern(std::string_view op, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return fail(std::string(op) + " " + std::string(pattern) + ": pattern contains path separator");
  }
  // The last star splits the pattern: "a*b*c" gives prefix "a*b" and suffix "c".
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return Pattern{std::string(pattern), ""};
  return Pattern{std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

std::string dir_prefix(std::string_view dir, const std::string& prefix) {
  std::string d = dir.empty() ? temp_dir() : std::string(dir);
  if (d.empty() || d.back() != '/') d += '/';
  return d + prefix;
}

constexpr int kTempTries = 10000;

}  // namespace

// `err` arrives by value, so callers can pass errno directly and the string building here cannot
// disturb it.
Error path_error(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(errno_text(err));
  return Error::with_payload(std::move(msg), SysErrno{err}, sentinels_for(err));
}

Error link_error(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string msg;
  msg.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(
      errno_text(err));
  return Error::with_payload(std::move(msg), SysErrno{err}, sentinels_for(err));
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves the source without a descriptor, so its destructor does not close the one that moved.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take fewer bytes than offered, so the written part is cut off and the rest offered
// again. After EINTR the same bytes are retried.
Status File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(path_error("sync", path_, errno));
  return {};
}

Status File::chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return fail(path_error("chmod", path_, errno));
  return {};
}

Status File::close() {
  if (fd_ < 0) return fail(path_error("close", path_, EBADF));
  int fd = fd_;
  // Cleared before the call so that the destructor cannot close the number a second time, when it
  // may already belong to another open file. A second close() reports EBADF.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0) return fail(path_error("close", path_, errno));
  return {};
}

std::string temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

namespace {

Status flock_op(const File& f, int op) {
  for (;;) {
    if (::flock(f.fd(), op) == 0) return {};
    if (errno != EINTR) return fail(path_error("flock", f.path(), errno));
  }
}

}  // namespace

Status lock_exclusive(const File& f) { return flock_op(f, LOCK_EX); }
Status unlock(const File& f) { return flock_op(f, LOCK_UN); }

Result<File> create_temp(std::string_view dir, std::string_view pattern) {
  auto parts = split_pattern("createtemp", pattern);
  if (!parts) return fail(parts.error());
  std::string prefix = dir_prefix(dir, parts->prefix);
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    std::string name = prefix + next_random() + parts->suffix;
    // O_EXCL makes open fail on an existing name, links included, so a file that is already there
    // is never reused.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, std::move(name));
    // Only a name collision is worth another try; a missing directory, for one, fails at once.
    if (errno != EEXIST) return fail(path_error("open", name, errno));
  }
  // All names tried were taken. The text shows the pattern with "*" in place of a number, and
  // EEXIST makes the error match ErrExist.
  return fail(path_error("createtemp", prefix + "*" + parts->suffix, EEXIST));
}

Result<std::string> make_temp_dir(std::string_view dir, std::string_view pattern) {
  auto parts = split_pattern("mkdirtemp", pattern);
  if (!parts) return fail(parts.error());
  std::string prefix = dir_prefix(dir, parts->prefix);
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    std::string name = prefix + next_random() + parts->suffix;
    // mkdir refuses an existing name by itself, which does the job O_EXCL does for files.
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return fail(path_error("mkdir", name, errno));
  }
  return fail(path_error("mkdirtemp", prefix + "*" + parts->suffix, EEXIST));
}

Status write_file_atomic(std::string_view path, std::string_view data, mode_t mode, bool fsync,
                         AtomicWriteStep* failed_step) {
  // Records the step and passes the status through. `failed_step` is not written on success.
  auto failed = [&](AtomicWriteStep step, Status s) {
    if (failed_step != nullptr) *failed_step = step;
    return s;
  };
  std::string dir = filepath::dir(path);
  // The temporary file sits beside its target because rename cannot cross file systems. For
  // "/x/secret" the name looks like "/x/.secret.123.tmp".
  auto tmp = create_temp(dir, "." + filepath::base(path) + ".*.tmp");
  if (!tmp) return failed(AtomicWriteStep::CreateTemp, fail(tmp.error()));
  std::string tmp_path = tmp->path();
  auto step = [&]() -> Status {
    if (auto s = tmp->write_all(data); !s) return failed(AtomicWriteStep::Write, s);
    // The flush comes before the rename; otherwise a crash could leave the new name pointing at
    // data that never reached the disk.
    if (fsync) {
      if (auto s = tmp->sync(); !s) return failed(AtomicWriteStep::Sync, s);
    }
    // Done before the rename, so the target never shows up with the temporary file's 0600.
    if (auto s = tmp->chmod(mode); !s) return failed(AtomicWriteStep::Chmod, s);
    // Some file systems report write errors only at close, and here the old file can still be
    // kept.
    if (auto s = tmp->close(); !s) return failed(AtomicWriteStep::Close, s);
    std::string target(path);
    if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
      return failed(AtomicWriteStep::Rename, fail(link_error("rename", tmp_path, target, errno)));
    }
    return {};
  };
  if (auto s = step(); !s) {
    ::unlink(tmp_path.c_str());
    return s;
  }
  // The rename is a change to the directory, which needs its own flush to survive a crash.
  if (fsync) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return failed(AtomicWriteStep::SyncDir, fail(path_error("open", dir, errno)));
    File d(dfd, dir);
    if (auto s = d.sync(); !s) return failed(AtomicWriteStep::SyncDir, s);
    if (auto s = d.close(); !s) return failed(AtomicWriteStep::SyncDir, s);
  }
  return {};
}

Status remove_path(std::string_view path) {
  // A string_view need not end in a NUL, which the system calls require.
  const std::string p(path);
  if (::unlink(p.c_str()) == 0) return {};
  const int unlink_err = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  // For a file that cannot be unlinked, rmdir says ENOTDIR, which tells nothing, so unlink's
  // reason is reported. For a full directory, rmdir's ENOTEMPTY is the useful one.
  const int rmdir_err = errno;
  // Go reports rmdir's reason unless the path was not a directory at all.
  return fail(path_error("remove", p, rmdir_err != ENOTDIR ? rmdir_err : unlink_err));
}

Status rename_path(std::string_view from, std::string_view to) {
  const std::string f(from);
  const std::string t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) return fail(link_error("rename", f, t, errno));
  return {};
}

Result<std::string> read_file(std::string_view path, std::size_t max_bytes) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", p, errno));
  // Takes over the descriptor, so each return below closes it.
  File f(fd, p);
  std::string out;
  struct stat st {};
  // The size only guides the reservation. The cap is enforced while reading, since a file can
  // grow, and some, such as those in /proc, report size zero.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("read", p, errno));
    }
    if (n == 0) break;
    // Tested before appending, so `out` never holds more than the cap; a file of exactly
    // `max_bytes` is accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail(Error::with_causes(
          "read " + p + ": file too large (limit " + std::to_string(max_bytes) + " bytes)",
          {ErrFileTooLarge}));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace malvoss::platform
