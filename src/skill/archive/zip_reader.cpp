/*
 * Lists and reads the entries of a zip held in memory, using libzip. `open` walks the archive's
 * directory once and stores each entry's name, declared size and kind; `open_entry` and
 * `read_entry` then address entries by their position in that list. A `Stream` holds the data to
 * the declared size as it is read, so a false header shows up as an error during reading. The
 * input bytes are not copied and must outlive the reader and its streams.
 */
#include "skill/archive/zip_reader.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <utility>

namespace malvoss::skill::archive {

namespace {

using platform::fail;
using platform::Result;

// Copies the message before zip_error_fini, which may free the text. The error is used up by this
// call.
std::string error_text(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

std::string code_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  return error_text(&err);
}

// Creator systems whose external attributes carry a Unix mode in the high half, and those
// that carry MS-DOS attribute bits.
bool unix_creator(zip_uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }
bool dos_creator(zip_uint8_t opsys) {
  return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_MVS ||
         opsys == ZIP_OPSYS_VFAT;
}

// The creator system decides how `attrs` is read. From Unix, 0120777 in the high half gives
// Special; a mode without type bits gives File. A trailing slash makes a folder whatever the
// creator.
EntryKind kind_of(std::string_view name, zip_uint8_t opsys, zip_uint32_t attrs) {
  bool dir = name.ends_with('/');
  bool special = false;
  if (unix_creator(opsys)) {
    const mode_t type = static_cast<mode_t>(attrs >> 16) & S_IFMT;
    dir = dir || type == S_IFDIR;
    special = type == S_IFLNK || type == S_IFBLK || type == S_IFCHR || type == S_IFIFO ||
              type == S_IFSOCK;
  } else if (dos_creator(opsys)) {
    // 0x10 is the MS-DOS directory attribute.
    dir = dir || (attrs & 0x10) != 0;
  }
  if (dir) return EntryKind::Directory;
  return special ? EntryKind::Special : EntryKind::File;
}

}  // namespace

struct ZipReader::Archive {
  zip_t* za = nullptr;
  // zip_discard closes the archive without writing anything back.
  ~Archive() {
    if (za != nullptr) zip_discard(za);
  }
};

struct ZipReader::Stream::Impl {
  zip_file_t* file = nullptr;
  std::uint64_t declared = 0;
  std::uint64_t read = 0;
  bool done = false;
  ~Impl() {
    if (file != nullptr) zip_fclose(file);
  }
};

ZipReader::Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class, because unique_ptr needs the complete `Impl` to destroy
// it.
ZipReader::Stream::Stream(Stream&&) noexcept = default;
ZipReader::Stream& ZipReader::Stream::operator=(Stream&&) noexcept = default;
ZipReader::Stream::~Stream() = default;

Result<std::size_t> ZipReader::Stream::read(std::span<char> buf) {
  Impl& s = *impl_;
  if (s.done || buf.empty()) return std::size_t{0};
  // Ask for one byte past the declared end at most, so an overlong entry shows at once.
  const std::uint64_t left = s.declared - s.read;
  // Adding one to UINT64_MAX would wrap to zero and ask for no bytes.
  const std::uint64_t limit = left == UINT64_MAX ? left : left + 1;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit));
  const zip_int64_t n = zip_fread(s.file, buf.data(), want);
  if (n < 0) return fail(zip_file_strerror(s.file));
  if (static_cast<std::uint64_t>(n) > left)
    return fail("zip: entry data is longer than its declared size");
  s.read += static_cast<std::uint64_t>(n);
  // Zero from libzip is the end of the data, the first moment a shortfall can be told. With 31
  // bytes declared and 30 read, this fails. A caller that stops before the end skips this check.
  if (n == 0) {
    s.done = true;
    if (s.read < s.declared) return fail("zip: entry data is shorter than its declared size");
  }
  return static_cast<std::size_t>(n);
}

ZipReader::ZipReader(std::unique_ptr<Archive> archive, std::vector<ZipEntry> entries)
    : archive_(std::move(archive)), entries_(std::move(entries)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(std::string_view data) {
  if (data.empty()) return fail(code_text(ZIP_ER_NOZIP));
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) return fail(error_text(&err));
  auto archive = std::make_unique<Archive>();
  archive->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (archive->za == nullptr) {
    // A successful open takes over the source; after a failed one it is still ours to free.
    zip_source_free(src);
    return fail(error_text(&err));
  }
  zip_error_fini(&err);

  const zip_int64_t n = zip_get_num_entries(archive->za, 0);
  std::vector<ZipEntry> entries;
  // A negative count would turn into a huge size in the cast, so it is raised to zero.
  entries.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW returns names as stored, without conversion, so callers can test the original
    // bytes for valid UTF-8.
    if (zip_stat_index(archive->za, index, ZIP_FL_ENC_RAW, &st) != 0)
      return fail(zip_strerror(archive->za));
    ZipEntry e;
    // Fields that libzip doesn't mark as valid keep the defaults of `ZipEntry`.
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(archive->za, index, 0, &opsys, &attrs) != 0)
      return fail(zip_strerror(archive->za));
    e.kind = kind_of(e.name, opsys, attrs);
    entries.push_back(std::move(e));
  }
  return ZipReader(std::move(archive), std::move(entries));
}

Result<ZipReader::Stream> ZipReader::open_entry(std::size_t index) const {
  if (index >= entries_.size()) return fail(code_text(ZIP_ER_INVAL));
  auto impl = std::make_unique<Stream::Impl>();
  impl->file = zip_fopen_index(archive_->za, index, 0);
  if (impl->file == nullptr) return fail(zip_strerror(archive_->za));
  impl->declared = entries_[index].size;
  return Stream(std::move(impl));
}

Result<std::string> ZipReader::read_entry(std::size_t index, std::size_t max_bytes) const {
  auto stream = open_entry(index);
  if (!stream) return fail(stream.error());
  std::string out;
  // The extra byte leaves room for the final read that meets the end: a 10-byte entry gets 11. It
  // also signals excess, since an entry longer than `max_bytes` comes back as `max_bytes + 1`
  // bytes rather than as an error.
  out.resize(std::min<std::uint64_t>(entries_[index].size, max_bytes) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min<std::size_t>(out.size() * 2, max_bytes + 1));
    }
    auto n = stream->read(std::span<char>(out.data() + have, out.size() - have));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

}  // namespace malvoss::skill::archive
