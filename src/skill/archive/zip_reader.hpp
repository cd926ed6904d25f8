// Reading zip archives held in memory, for skill packages and downloaded archives. Entries come
// in central-directory order with their names as stored (raw bytes), declared uncompressed
// sizes and kinds. Entry data is checked while it is read: a CRC mismatch, or data longer or
// shorter than the declared size, is an error, so an entry can never inflate past what its
// header promised.
//
// A reader serves one thread at a time; open one per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::skill::archive {

enum class EntryKind {
  File,
  Directory,  // name ends in "/", or its attributes say so
  Special,    // a symbolic link, device, named pipe or socket by its Unix mode
};

struct ZipEntry {
  std::string name;
  std::uint64_t size = 0;  // declared uncompressed size
  EntryKind kind = EntryKind::File;
};

class ZipReader {
 public:
  // The data of one entry.
  class Stream {
   public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Up to buf.size() bytes (buf not empty); 0 at the end of the entry, once its CRC and
    // length checked out.
    platform::Result<std::size_t> read(std::span<char> buf);

   private:
    friend class ZipReader;
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };

  // Reads the central directory of `data`, which must outlive the reader. Errors carry the zip
  // library's text ("Not a zip archive"); empty input is not an archive either.
  static platform::Result<ZipReader> open(std::string_view data);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

  platform::Result<Stream> open_entry(std::size_t index) const;

  // At most `max_bytes` + 1 bytes of an entry, so a caller can tell "too long" apart.
  platform::Result<std::string> read_entry(std::size_t index, std::size_t max_bytes) const;

 private:
  struct Archive;
  ZipReader(std::unique_ptr<Archive> archive, std::vector<ZipEntry> entries);

  std::unique_ptr<Archive> archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace malvoss::skill::archive
