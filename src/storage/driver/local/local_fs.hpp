// Filesystem steps of the local driver: directory creation, object status, streaming writes
// through a unique temporary file, replacement by rename.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/files.hpp"
#include "storage/storage.hpp"

namespace malvoss::storage::driver::local {

// Lock name of an object: "<bucket>:<key>"; a listing's is "<bucket>:".
inline std::string lock_name(std::string_view bucket, std::string_view key) {
  std::string s(bucket);
  s += ':';
  s += key;
  return s;
}

// Creates `dir` and its missing parents with `mode`.
Status mkdir_all(const std::string& dir, mode_t mode);
// Removes `dir` and everything below it; a missing `dir` is no error.
Status remove_all(const std::string& dir);

// Status of an object's data file. A directory is no object: it reads as "not exist".
Result<struct stat> stat_object(const std::string& p);
TimePoint mtime_of(const struct stat& st);

Result<platform::File> open_read(const std::string& p);
Status rename_file(const std::string& from, const std::string& to);
Status remove_file(const std::string& p);
// Makes `to` a hard link of `from`, replacing `to` in one step.
Status link_replace(const std::string& from, const std::string& to);

struct Digested {
  std::string hex;  // MD5, lower-case hex
  std::int64_t size = 0;
};
Result<Digested> md5_file(const std::string& p);

// Reads a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  int fd_;
};

struct Written {
  std::string path;  // the temporary file, closed
  std::string md5;   // raw digest
  std::int64_t size = 0;
};
// Streams `body` into a new uniquely named file in `dir` (mode 0644), digesting it on the way.
// On failure nothing is left behind.
Result<Written> write_new_file(const std::string& dir, Reader& body);

// Removes a temporary file at scope exit unless released.
class TempFile {
 public:
  explicit TempFile(std::string p) : path_(std::move(p)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  const std::string& path() const noexcept { return path_; }
  void release() noexcept { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace malvoss::storage::driver::local
