#include "storage/driver/local/local_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <array>
#include <memory>
#include <system_error>

#include "platform/text/crypto.hpp"
#include "platform/text/digest_worker.hpp"
#include "platform/text/encoding.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::storage::driver::local {

using platform::fail;
using platform::path_error;

namespace {
constexpr std::size_t kCopyBuffer = 1 << 20;
// Chunks in flight per upload: the writer may run this many chunks ahead of the digest.
constexpr std::size_t kUploadRingSlots = 3;
}

Status mkdir_all(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", dir, ENOTDIR));
  }
  const std::string parent = platform::path::dir(dir);
  if (parent != dir && parent != "." && parent != "/")
    if (auto s = mkdir_all(parent, mode); !s) return s;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(path_error("mkdir", dir, errno));
  return {};
}

Status remove_all(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return fail(path_error("unlinkat", dir, ec.value()));
  return {};
}

Result<struct stat> stat_object(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return fail(path_error("stat", p, errno));
  if (S_ISDIR(st.st_mode)) return fail(path_error("stat", p, ENOENT));
  return st;
}

TimePoint mtime_of(const struct stat& st) {
  return TimePoint{} + std::chrono::seconds(st.st_mtim.tv_sec) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Result<platform::File> open_read(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", p, errno));
  return platform::File(fd, p);
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(platform::link_error("rename", from, to, errno));
  return {};
}

Status remove_file(const std::string& p) {
  if (::unlink(p.c_str()) != 0) return fail(path_error("remove", p, errno));
  return {};
}

Status link_replace(const std::string& from, const std::string& to) {
  const std::string dir = platform::path::dir(to);
  // Reserve a unique name, then put the link there and rename it over the destination.
  auto reserved = platform::create_temp(dir, ".link-*.tmp");
  if (!reserved) return fail(reserved.error());
  const std::string tmp = reserved->path();
  (void)reserved->close();
  (void)::unlink(tmp.c_str());
  if (::link(from.c_str(), tmp.c_str()) != 0)
    return fail(platform::link_error("link", from, tmp, errno));
  if (auto s = rename_file(tmp, to); !s) {
    (void)::unlink(tmp.c_str());
    return s;
  }
  return {};
}

Result<std::size_t> FdReader::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path_error("read", "fd " + std::to_string(fd_), errno));
    return static_cast<std::size_t>(n);
  }
}

Result<Digested> md5_file(const std::string& p) {
  auto f = open_read(p);
  if (!f) return fail(f.error());
  platform::crypto::Digest md5(platform::crypto::Digest::Algorithm::Md5);
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  Digested out;
  for (;;) {
    const ssize_t n = ::read(f->fd(), buf.get(), kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path_error("read", p, errno));
    if (n == 0) break;
    md5.update({buf.get(), static_cast<std::size_t>(n)});
    out.size += n;
  }
  out.hex = platform::hex::encode(md5.finish());
  return out;
}

Result<Written> write_new_file(const std::string& dir, Reader& body) {
  auto f = platform::create_temp(dir, ".upload-*.tmp");
  if (!f) return fail(f.error());
  TempFile guard(f->path());
  if (auto s = f->chmod(0644); !s) return fail(s.error());
  // A ring of chunks: this thread reads and writes while the MD5 worker digests the chunks
  // behind it; a slot is refilled only once its digest is taken. The first chunk is digested
  // here, so a short body starts no thread.
  auto ring = std::make_unique_for_overwrite<char[]>(kUploadRingSlots * kCopyBuffer);
  std::array<platform::crypto::DigestWorker::Ticket, kUploadRingSlots> digested{};
  platform::crypto::DigestWorker md5(platform::crypto::Digest::Algorithm::Md5, kCopyBuffer);  // after the ring
  Written out;
  for (std::size_t i = 0;; i = (i + 1) % kUploadRingSlots) {
    char* buf = ring.get() + i * kCopyBuffer;
    md5.wait(digested[i]);
    // Chunks as the body gives them: topping each up to a whole MiB made every write() start
    // on a MiB boundary, where this machine's page cache copies cost several times more.
    auto n = body.read({buf, kCopyBuffer});
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::string_view chunk(buf, *n);
    digested[i] = md5.update(chunk);
    if (auto s = f->write_all(chunk); !s) return fail(s.error());
    out.size += static_cast<std::int64_t>(*n);
  }
  if (auto s = f->close(); !s) return fail(s.error());
  out.md5 = md5.finish();
  out.path = guard.path();
  guard.release();
  return out;
}

TempFile::~TempFile() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

}  // namespace malvoss::storage::driver::local
