// Files: operating-system errors in the "op path: reason" form, temporary files and
// directories with "*" patterns, atomic replacement, and size-capped reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace malvoss::platform {

// Sentinels that OS errors wrap, so callers test the kind of failure without looking at errno:
// ENOENT is ErrNotExist; EEXIST and ENOTEMPTY are ErrExist; EACCES and EPERM are ErrPermission.
inline const Error ErrNotExist = Error::make("file does not exist");
inline const Error ErrExist = Error::make("file already exists");
inline const Error ErrPermission = Error::make("permission denied");
// A read that passed its byte cap.
inline const Error ErrFileTooLarge = Error::make("file too large");

// Payload of every OS error made here.
struct SysErrno {
  int code;
};

// The reason text of an errno value, lower-case first letter ("no such file or directory").
std::string errno_text(int err);
// "<op> <path>: <reason>", wrapping the matching sentinel above and carrying SysErrno.
Error path_error(std::string_view op, std::string_view path, int err);
// "<op> <from> <to>: <reason>" for two-path calls such as rename.
Error link_error(std::string_view op, std::string_view from, std::string_view to, int err);

// An owned file descriptor with its path. Closing happens at destruction unless close() was
// called; close() reports the error that destruction would swallow.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  Status write_all(std::string_view data);
  Status sync();
  // Sets the mode exactly (the umask does not apply).
  Status chmod(mode_t mode);
  Status close();

 private:
  int fd_ = -1;
  std::string path_;
};

// flock(2)'s exclusive lock on `f`, waiting as long as another holder keeps it (EINTR
// retried). The lock belongs to the open file description, so two opens of one file exclude
// each other inside one process too (fcntl record locks would not); closing the file releases
// it. Error: "flock <path>: <reason>".
Status lock_exclusive(const File& f);
// Releases the lock taken by lock_exclusive. Same error form.
Status unlock(const File& f);

// $TMPDIR, else "/tmp".
std::string temp_dir();

// Creates a new file, opened read-write with mode 0600 and O_EXCL, in `dir` (temp_dir() when
// empty). The name is `pattern` with its last "*" replaced by a random decimal number, or with
// the number appended when there is no "*". A pattern holding "/" is refused.
Result<File> create_temp(std::string_view dir, std::string_view pattern);
// Same naming; creates a directory with mode 0700 and returns its path.
Result<std::string> make_temp_dir(std::string_view dir, std::string_view pattern);

// The step of write_file_atomic that failed, for callers whose error texts name the step.
enum class AtomicWriteStep { CreateTemp, Write, Sync, Chmod, Close, Rename, SyncDir };

// Replaces `path` with `data` so that readers see the old content or the new, never a part:
// a temporary file ".<base>.<random>.tmp" in the same directory is written, flushed to disk
// when `fsync` is set, given `mode` exactly, and renamed over `path`; the directory is flushed
// too when `fsync` is set. The parent directory must exist. On failure the temporary file is
// removed and `path` is untouched (a failed directory flush after the rename is still
// reported, with the new content already in place); `failed_step`, when given, is set to the
// step that failed.
Status write_file_atomic(std::string_view path, std::string_view data, mode_t mode,
                         bool fsync = true, AtomicWriteStep* failed_step = nullptr);

// os.Remove: a file, a link (the link itself) or an empty directory. Error: "remove <path>:
// <reason>" (the directory's reason when the path is one, as Go reports it).
Status remove_path(std::string_view path);
// os.RemoveAll is remove_all in dirs.hpp.
// os.Rename: "rename <from> <to>: <reason>".
Status rename_path(std::string_view from, std::string_view to);

// The whole file, failing with "read <path>: file too large (limit N bytes)" (wrapping
// ErrFileTooLarge) when it holds more than `max_bytes`.
Result<std::string> read_file(std::string_view path, std::size_t max_bytes);

}  // namespace malvoss::platform
