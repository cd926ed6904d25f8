/*
 * Builds a zip archive in one growing string. generate_skill_zip reserves the buffer, passes the
 * document and then each kept file to a Writer, and takes the result from close. For each entry
 * the Writer appends a local header and the deflated data, and keeps a record from which close
 * later writes the central directory and the end record. close must therefore come last, and it
 * comes once, because it moves the buffer out. One deflate state, reset before each entry, serves
 * the whole archive.
 */
#include "skill/cache/cache.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/text/text.hpp"
#include "skill/archive/archive.hpp"

namespace malvoss::skill::cache {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::uint16_t kVersion = 20;     // 2.0: deflate; made by MS-DOS, so no mode is implied
constexpr std::uint16_t kFlagUTF8 = 0x800;  // the name is UTF-8
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}
// Writes the low byte first whatever the host's byte order, so 0x04034b50 becomes the bytes 50 4b
// 03 04.
void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Plain ASCII reads the same with or without the flag and stays unflagged. The first byte of 0x80
// or above settles the rest: the flag is set only if the whole name is valid UTF-8.
bool needs_utf8_flag(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return platform::valid_utf8(name);
  return false;
}

class Writer {
 public:
  Writer() {
    z_.zalloc = Z_NULL;
    z_.zfree = Z_NULL;
    z_.opaque = Z_NULL;
    // The negative window size selects raw deflate without the zlib header and checksum, which is
    // the form zip stores; the CRC is computed separately below.
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Writer() {
    if (ok_) deflateEnd(&z_);
  }
  // A copy would share the deflate state, and both destructors would release it.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // One deflated entry: the data is compressed behind its header, which is completed before
  // anything follows, so no data descriptor is needed.
  Status write_zip_entry(std::string_view name, std::string_view data) {
    if (!ok_) return fail("zip: deflate initialisation failed");
    // The headers hold the name length in 16 bits.
    if (name.size() > 0xffff) return fail("zip: name too long");
    const std::uint64_t offset = out_.size();
    // The limit itself is refused too, because 0xffffffff in a size or offset field marks a zip64
    // archive. The check also keeps the 32-bit casts below free of loss.
    if (data.size() >= kMax32 || offset >= kMax32) return fail("zip: archive too large (no zip64)");
    if (deflateReset(&z_) != Z_OK) return fail("zip: deflate reset failed");

    // The worst-case output size, which lets a single deflate call with Z_FINISH complete the
    // entry.
    const std::size_t bound = deflateBound(&z_, static_cast<uLong>(data.size()));
    const std::size_t data_at = offset + kLocalHeaderBytes + name.size();
    // Leaves a gap for the header, whose CRC and compressed size are not known yet. For a first
    // entry "SKILL.md" the data starts at 0 + 30 + 8 = 38. The resize may move the buffer, so
    // pointers into it are taken afterwards.
    out_.resize(data_at + bound);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out_.data() + data_at);
    z_.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&z_, Z_FINISH);
    if (rc != Z_STREAM_END) {
      // Drops the unfinished entry, so the buffer ends behind the last complete one again.
      out_.resize(offset);
      return fail("zip: deflate failed");
    }
    const std::uint64_t csize = z_.total_out;
    if (csize >= kMax32) return fail("zip: archive too large (no zip64)");
    // Cuts off the unused part of the bound; the next entry starts right behind the compressed
    // data.
    out_.resize(data_at + csize);

    const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    Central c{std::string(name), static_cast<std::uint32_t>(crc),
              static_cast<std::uint32_t>(csize), static_cast<std::uint32_t>(data.size()),
              static_cast<std::uint32_t>(offset), needs_utf8_flag(name) ? kFlagUTF8 : std::uint16_t{0}};
    char* h = out_.data() + offset;
    put32(h, kLocalHeaderSig);
    put_common(h + 4, c);
    put16(h + 28, 0);  // extra field length
    name.copy(h + kLocalHeaderBytes, name.size());
    central_.push_back(std::move(c));
    return {};
  }

  Result<std::string> close() {
    if (central_.size() > 0xffff) return fail("zip: too many entries (no zip64)");
    const std::uint64_t cd_at = out_.size();
    std::size_t cd_bytes = 0;
    for (const auto& c : central_) cd_bytes += kCentralHeaderBytes + c.name.size();
    if (cd_at + cd_bytes >= kMax32) return fail("zip: archive too large (no zip64)");
    // The end record without a comment takes 22 bytes. A single entry "SKILL.md" adds 46 + 8 = 54
    // bytes of directory, so the buffer grows by 76.
    out_.resize(cd_at + cd_bytes + 22);
    char* p = out_.data() + cd_at;
    for (const auto& c : central_) {
      put32(p, kCentralHeaderSig);
      put16(p + 4, kVersion);  // made by
      // Starts at 6, not 4 as in the local header, because "made by" comes first here.
      put_common(p + 6, c);
      put16(p + 30, 0);  // extra field length
      put16(p + 32, 0);  // comment length
      put16(p + 34, 0);  // disk
      put16(p + 36, 0);  // internal attributes
      put32(p + 38, 0);  // external attributes
      put32(p + 42, c.offset);
      c.name.copy(p + kCentralHeaderBytes, c.name.size());
      p += kCentralHeaderBytes + c.name.size();
    }
    put32(p, kEndSig);
    put16(p + 4, 0);  // this disk
    put16(p + 6, 0);  // disk of the directory
    put16(p + 8, static_cast<std::uint16_t>(central_.size()));
    put16(p + 10, static_cast<std::uint16_t>(central_.size()));
    put32(p + 12, static_cast<std::uint32_t>(cd_bytes));
    put32(p + 16, static_cast<std::uint32_t>(cd_at));
    put16(p + 20, 0);  // comment length
    return std::move(out_);
  }

 private:
  // What close needs to know about an entry once its data is written.
  struct Central {
    std::string name;
    std::uint32_t crc;
    std::uint32_t csize;
    std::uint32_t usize;
    std::uint32_t offset;
    std::uint16_t flags;
  };

  // The fields local and central headers share, from "version needed" to "extra length".
  static void put_common(char* p, const Central& c) {
    put16(p, kVersion);
    put16(p + 2, c.flags);
    put16(p + 4, kDeflate);
    put16(p + 6, 0);  // time
    put16(p + 8, 0);  // date
    put32(p + 10, c.crc);
    put32(p + 14, c.csize);
    put32(p + 18, c.usize);
    put16(p + 22, static_cast<std::uint16_t>(c.name.size()));
  }

  z_stream z_{};
  bool ok_ = false;
  std::string out_;
  std::vector<Central> central_;
};

std::string entry_name(std::string_view key) {
  std::string name(key);
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

}  // namespace

Result<std::string> generate_skill_zip(std::string_view skill_md,
                                       const std::map<std::string, std::string>& files) {
  Writer w;
  std::size_t total = skill_md.size() + 1024;
  for (const auto& [key, data] : files) total += data.size() + key.size() + 128;
  // The estimate only saves reallocations; the buffer still grows where it is too low. Per file,
  // 128 bytes cover the two headers (30 + 46) and leave 52 for the second copy of the name.
  w.reserve(total + total / 512);

  if (auto s = w.write_zip_entry("SKILL.md", skill_md); !s)
    return fail(platform::wrap(s.error(), "write SKILL.md to zip"));
  for (const auto& [key, data] : files) {
    if (archive::is_macos_junk_path(key)) continue;
    if (auto s = w.write_zip_entry(entry_name(key), data); !s)
      return fail(platform::wrap(s.error(), "write " + key + " to zip"));
  }
  auto out = w.close();
  if (!out) return fail(platform::wrap(out.error(), "close zip writer"));
  return out;
}

}  // namespace malvoss::skill::cache
