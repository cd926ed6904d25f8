/*
 * Checks a zip held in memory against the package rules and unpacks it to a directory. `validate`
 * tests the archive size, opens a reader and walks the entries once, decompressing just the
 * SKILL.md document. `extract` runs that same check first, then opens the bytes again and streams
 * each file entry to disk; it joins names to the destination on the strength of that check.
 * Validation adds up the declared sizes, while extraction counts the bytes it really writes.
 */
#include "skill/archive/archive.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "skill/archive/zip_reader.hpp"
#include "skill/catalog/document.hpp"

namespace malvoss::skill::archive {

namespace {

using platform::Error;
using platform::fail;
using platform::go_quote;
using platform::Result;
using platform::Status;
using platform::wrap;

// Folder entries count too, because the limit is compared with the length of the whole entry list.
constexpr std::size_t kMaxFiles = 2000;
constexpr std::uint64_t kMaxExtractedBytes = 256ull << 20;
constexpr std::uint64_t kMaxSkillMDBytes = 1ull << 20;

Error extraction_limit() {
  return Error::make(fmt::format("skill package extraction exceeds {} byte limit", kMaxExtractedBytes));
}

Status validate_path(const std::string& name) {
  // A backslash anywhere in the name is refused here as well, and shares the "absolute path"
  // message.
  if (name.empty() || name.find('\\') != std::string::npos || platform::path::is_abs(name) ||
      name.starts_with('/'))
    return fail("invalid zip entry: absolute path detected (" + go_quote(name) + ")");
  // Cleaning first keeps inner ".." steps that stay inside: "a/../b" becomes "b" and passes, while
  // "a/../../b" becomes "../b" and fails. "./" becomes "." and fails too.
  const std::string cleaned = platform::path::clean(name);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../"))
    return fail("invalid zip entry: path traversal detected (" + go_quote(name) + ")");
  return {};
}

Status validate_skill_md(const ZipReader& zr, std::size_t index) {
  const ZipEntry& e = zr.entries()[index];
  const auto too_big = [] {
    return fail(fmt::format("SKILL.md exceeds {} byte limit", kMaxSkillMDBytes));
  };
  // Refusing on the declared size first avoids decompressing a document that is already known to
  // be too long.
  if (e.size > kMaxSkillMDBytes) return too_big();
  auto stream = zr.open_entry(index);
  if (!stream) return fail(wrap(stream.error(), "open zip entry " + go_quote(e.name)));
  // The spare byte tells a document of exactly 1048576 bytes from a longer one: the loop can fill
  // 1048577 bytes, and a full buffer means too big.
  std::string data(kMaxSkillMDBytes + 1, '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    auto n = stream->read(std::span<char>(data.data() + have, data.size() - have));
    if (!n) return fail(wrap(n.error(), "read zip entry " + go_quote(e.name)));
    if (*n == 0) break;
    have += *n;
  }
  if (have > kMaxSkillMDBytes) return too_big();
  data.resize(have);
  auto doc = catalog::parse_document(data);
  if (!doc) return fail(wrap(doc.error(), "SKILL.md in zip is invalid"));
  if (doc->body.empty()) return fail("SKILL.md in zip is invalid: content is required");
  return {};
}

Status validate_files(const ZipReader& zr) {
  const auto& entries = zr.entries();
  if (entries.empty()) return fail("zip does not contain SKILL.md");
  if (entries.size() > kMaxFiles) return fail("skill package has too many files");
  std::unordered_set<std::string> keys;
  std::uint64_t total = 0;
  bool have_doc = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (auto s = validate_path(e.name); !s) return s;
    // Folders have had their path checked, but add nothing to the duplicate set or the size total.
    if (e.kind == EntryKind::Directory) continue;
    if (e.kind == EntryKind::Special)
      return fail("invalid zip entry " + go_quote(e.name) + ": links and special files are not allowed");
    // Duplicates are found on the cleaned path, since "a/b" and "a//b" would land on the same
    // file.
    std::string key = platform::path::clean(e.name);
    if (!platform::valid_utf8(key)) return fail("invalid zip entry: path is not valid UTF-8");
    if (!keys.insert(key).second) return fail("zip contains duplicate entry " + go_quote(key));
    // `total` never exceeds the limit, so the subtraction can't wrap, whereas `total + e.size`
    // could with a huge 64-bit declared size.
    if (e.size > kMaxExtractedBytes - total) return fail(extraction_limit());
    if (platform::equal_fold(platform::path::base(key), "SKILL.md")) {
      if (have_doc) return fail("zip contains duplicate SKILL.md");
      have_doc = true;
      if (auto s = validate_skill_md(zr, i); !s) return s;
    }
    total += e.size;
  }
  if (!have_doc) return fail("zip does not contain SKILL.md");
  return {};
}

// Copies one entry into a file created for it, never past `budget` bytes; returns the bytes
// written.
Result<std::uint64_t> write_entry(ZipReader::Stream& in, const std::string& name,
                                  const std::string& target, std::uint64_t budget,
                                  std::span<char> buf) {
  // O_EXCL makes the open fail if anything already has this name, a symbolic link included.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(wrap(platform::path_error("open", target, errno), "create skill entry " + go_quote(name)));
  platform::File out(fd, target);
  std::uint64_t copied = 0;
  // Reaching the budget ends the copy without an error; the caller judges the returned count.
  while (copied < budget) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), budget - copied));
    auto n = in.read(buf.first(want));
    if (!n) return fail(wrap(n.error(), "extract zip entry " + go_quote(name)));
    if (*n == 0) break;
    if (auto w = out.write_all(std::string_view(buf.data(), *n)); !w)
      return fail(wrap(w.error(), "extract zip entry " + go_quote(name)));
    copied += *n;
  }
  // Closing by hand lets a late write error fail the extraction.
  if (auto c = out.close(); !c) return fail(wrap(c.error(), "close skill entry " + go_quote(name)));
  return copied;
}

}  // namespace

Status validate(std::string_view zip) {
  if (zip.size() > kMaxPackageBytes)
    return fail(fmt::format("skill package exceeds {} byte limit", kMaxPackageBytes));
  auto zr = ZipReader::open(zip);
  if (!zr) return fail(wrap(zr.error(), "open zip"));
  return validate_files(*zr);
}

Status extract(std::string_view zip, std::string_view dest) {
  if (auto s = validate(zip); !s) return s;
  auto zr = ZipReader::open(zip);
  if (!zr) return fail(wrap(zr.error(), "open zip"));
  const std::string root = platform::path::clean(dest);
  if (auto s = platform::mkdir_all(root, 0755); !s)
    return fail(wrap(s.error(), "create skill extraction directory"));

  constexpr std::size_t kBufferBytes = 256 << 10;
  auto buf = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  // Remembers the folders already created, so that files sharing a parent cost one mkdir_all call.
  std::unordered_set<std::string> made{root};
  std::uint64_t written = 0;
  const auto& entries = zr->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // Parents are made on demand from the file names, so folder entries aren't needed.
    if (e.kind == EntryKind::Directory) continue;
    const std::string target = platform::path::join(root, e.name);
    const std::string parent = platform::path::dir(target);
    if (!made.contains(parent)) {
      if (auto s = platform::mkdir_all(parent, 0755); !s)
        return fail(wrap(s.error(), "create skill entry parent"));
      made.insert(parent);
    }
    auto stream = zr->open_entry(i);
    if (!stream) return fail(wrap(stream.error(), "open zip entry " + go_quote(e.name)));
    // The budget is one byte more than what remains. With the full 268435456 bytes written it is
    // still 1, so a further byte tips `written` over the limit and the next check sees it.
    auto n = write_entry(*stream, e.name, target, kMaxExtractedBytes + 1 - written,
                         std::span<char>(buf.get(), kBufferBytes));
    if (!n) return fail(n.error());
    written += *n;
    if (written > kMaxExtractedBytes) return fail(extraction_limit());
  }
  return {};
}

bool is_macos_junk_path(std::string_view rel) {
  if (rel.starts_with("__MACOSX/") || rel.starts_with("__MACOSX\\")) return true;
  // Both separators count, and without one the whole of `rel` is the last element.
  const std::size_t slash = rel.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return base.starts_with("._") || base == ".DS_Store";
}

}  // namespace malvoss::skill::archive
