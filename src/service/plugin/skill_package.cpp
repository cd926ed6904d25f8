/*
 * Turns an uploaded zip into the one standard form and reads a Skill's identity out of a zip.
 * prepare_skill_package runs the chain: validate the raw zip, let normalize_skill_archive bring
 * SKILL.md to the root, read the entries into a document and a path map, check the document,
 * generate the archive again, then hash it and snapshot its content. Each step works on the output
 * of the one before, so the digest and the snapshot describe the regenerated bytes and not the
 * input. plugin_identity_from_skill_archive stands apart: it reads one SKILL.md and applies
 * neither the name pattern nor the archive validation.
 */
#include "service/plugin/skill_package.hpp"

#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/fs/paths.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "skill/archive/archive.hpp"
#include "skill/cache/cache.hpp"

namespace malvoss::service::plugin {

using platform::fail;
using platform::Result;
using platform::Status;
using skill::archive::EntryKind;
using skill::archive::ZipReader;

namespace {

// Bounds what the identity lookup reads of a SKILL.md: parsing sees at most the first 1,048,576
// bytes.
constexpr std::size_t kMaxIdentitySkillMdBytes = 1'048'576;

bool is_skill_md(std::string_view name) { return platform::to_lower(name) == "skill.md"; }

// "tools/pdf/SKILL.md" gives "SKILL.md"; a name without a slash is returned whole. The view points
// into the argument, which must outlive it.
std::string_view last_segment(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Compiled on the first call and shared afterwards; initialisation of a local static is
// thread-safe.
const platform::Regex& skill_name_regex() {
  static const auto re = platform::Regex::must_compile(kSkillNamePattern);
  return re;
}

// The one non-directory entry whose last segment is SKILL.md, by index.
Result<std::size_t> find_skill_md(const ZipReader& reader) {
  std::optional<std::size_t> found;
  const auto& entries = reader.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Depth does not matter, so "pdf/SKILL.md" next to "pdf/docs/skill.md" counts as two and the
    // package is refused.
    if (entries[i].kind == EntryKind::Directory || !is_skill_md(last_segment(entries[i].name))) continue;
    if (found) return fail("skill package contains multiple SKILL.md files");
    found = i;
  }
  if (!found) return fail("skill package does not contain SKILL.md");
  return *found;
}

}  // namespace

Result<std::string> read_skill_archive_file(const ZipReader& reader, std::size_t index) {
  const std::string& name = reader.entries().at(index).name;
  auto stream = reader.open_entry(index);
  if (!stream) return fail(platform::wrap(stream.error(), fmt::format("open skill package entry {}", platform::go_quote(name))));
  std::string out;
  // The entry's declared size is only a hint for the reservation, capped at 64 MiB so that a huge
  // declared value cannot force a huge allocation. The loop below appends whatever the stream
  // really yields.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reader.entries()[index].size, 64u << 20)));
  char buf[64 * 1024];
  for (;;) {
    auto n = stream->read(std::span<char>(buf, sizeof buf));
    if (!n) return fail(platform::wrap(n.error(), fmt::format("read skill package entry {}", platform::go_quote(name))));
    // A read of zero bytes is the end of the entry.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status validate_skill_md_from_bytes(std::string_view skill_md) {
  auto doc = skill::catalog::parse_document(skill_md);
  if (!doc) return fail(platform::wrap(doc.error(), "parse SKILL.md"));
  const std::string& name = doc->manifest.name;
  if (platform::trim_space(name).empty()) return fail("frontmatter must include name");
  if (name.size() > kMaxSkillNameBytes) return fail("skill name exceeds 64 characters");
  // The pattern sees the untrimmed name, so " pdf" passes the emptiness check above but fails
  // here.
  if (!skill_name_regex().match(name)) {
    return fail(
        "invalid skill name: use lowercase letters, numbers, hyphens, dots, underscores; start with letter or digit");
  }
  if (platform::trim_space(doc->manifest.description).empty()) return fail("frontmatter must include description");
  if (platform::trim_space(doc->body).empty()) return fail("SKILL.md must have content after frontmatter");
  return {};
}

Result<NormalizedArchive> normalize_skill_archive(std::string_view zip) {
  auto reader = ZipReader::open(zip);
  if (!reader) return fail(platform::wrap(reader.error(), "open skill package"));
  auto index = find_skill_md(*reader);
  if (!index) return fail(index.error());
  const std::string& found = reader->entries()[*index].name;
  const auto slash = found.rfind('/');
  // Already at the root: the input is handed back byte for byte, with no entry decompressed.
  if (slash == std::string::npos) return NormalizedArchive{std::string(zip), false};
  // Keeps the trailing slash: for "tools/pdf/SKILL.md" the prefix is "tools/pdf/", which does not
  // match "tools/pdf-old/a.txt".
  const std::string prefix = found.substr(0, slash + 1);
  std::optional<std::string> document;
  std::map<std::string, std::string> files;
  const auto& entries = reader->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == EntryKind::Directory || !entries[i].name.starts_with(prefix)) continue;
    auto data = read_skill_archive_file(*reader, i);
    if (!data) return fail(data.error());
    // The path relative to the Skill's folder: "tools/pdf/scripts/run.py" becomes
    // "scripts/run.py", and the document itself becomes a bare SKILL.md.
    std::string rest = entries[i].name.substr(prefix.size());
    if (is_skill_md(rest)) {
      document = std::move(*data);
    } else {
      files[std::move(rest)] = std::move(*data);
    }
  }
  if (!document) return fail("skill package does not contain root SKILL.md");
  auto rebuilt = skill::cache::generate_skill_zip(*document, files);
  if (!rebuilt) return fail(rebuilt.error());
  // The generated zip has to meet the same archive rules as an uploaded one before a caller gets
  // it.
  if (auto st = skill::archive::validate(*rebuilt); !st) {
    return fail(platform::wrap(st.error(), "validate normalized skill package"));
  }
  return NormalizedArchive{std::move(*rebuilt), true};
}

Result<PreparedSkillPackage> prepare_skill_package(std::string_view raw) {
  // Runs before any entry is decompressed, so a zip that breaks the archive rules costs no further
  // work.
  if (auto st = skill::archive::validate(raw); !st) return fail(st.error());
  auto normalized = normalize_skill_archive(raw);
  if (!normalized) return fail(normalized.error());
  auto reader = ZipReader::open(normalized->archive);
  if (!reader) return fail(platform::wrap(reader.error(), "open normalized Skill package"));
  std::optional<std::string> document;
  std::map<std::string, std::string> files;
  const auto& entries = reader->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == EntryKind::Directory) continue;
    auto data = read_skill_archive_file(*reader, i);
    if (!data) return fail(data.error());
    // Keys are cleaned paths, so differently spelled names of one file meet in the same key.
    std::string key = platform::path::clean(entries[i].name);
    if (is_skill_md(key)) {
      document = std::move(*data);
      continue;
    }
    // Two entries with one cleaned path are an error; otherwise which content survived would
    // depend on their order in the zip.
    if (files.contains(key)) {
      return fail(fmt::format("duplicate normalized Skill path {}", platform::go_quote(key)));
    }
    files.emplace(std::move(key), std::move(*data));
  }
  if (!document) return fail("root SKILL.md is required");
  // The checks below and the regenerated zip both use this normalised text, so what was checked is
  // what gets published.
  auto doc_text = skill::catalog::normalize_document(*document);
  if (!doc_text) return fail(platform::wrap(doc_text.error(), "normalize SKILL.md"));
  if (auto st = validate_skill_md_from_bytes(*doc_text); !st) return fail(st.error());
  auto parsed = skill::catalog::parse_document(*doc_text);
  if (!parsed) return fail(platform::wrap(parsed.error(), "parse SKILL.md"));
  // The map hands over the files sorted by path, so the entry order of the uploaded zip has no
  // influence on the result.
  auto archive = skill::cache::generate_skill_zip(*doc_text, files);
  if (!archive) return fail(platform::wrap(archive.error(), "generate standard Skill package"));
  if (auto st = skill::archive::validate(*archive); !st) {
    return fail(platform::wrap(st.error(), "validate standard Skill package"));
  }
  PreparedSkillPackage out;
  // Taken over the regenerated zip. The worker consumer compares it with the digest of the
  // uploaded bytes to tell whether those were standard already.
  out.sha256 = platform::crypto::sha256_hex(*archive);
  auto content = build_skill_revision_content(*archive, out.sha256);
  if (!content) return fail(platform::wrap(content.error(), "build Skill content snapshot"));
  // Moved only now, because the digest and the content snapshot above still read the archive.
  out.archive = std::move(*archive);
  out.content = std::move(*content);
  out.manifest = std::move(parsed->manifest);
  // Trimming touches the returned manifest alone; the document inside the archive is sealed by the
  // digest and keeps its text.
  out.manifest.name = std::string(platform::trim_space(out.manifest.name));
  out.manifest.description = std::string(platform::trim_space(out.manifest.description));
  out.manifest.metadata.category = std::string(platform::trim_space(out.manifest.metadata.category));
  return out;
}

Result<SkillIdentity> plugin_identity_from_skill_archive(std::string_view zip) {
  auto reader = ZipReader::open(zip);
  if (!reader) return fail(platform::wrap(reader.error(), "open skill package"));
  std::optional<std::string> document;
  const auto& entries = reader->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == EntryKind::Directory || !is_skill_md(last_segment(entries[i].name))) continue;
    if (document) return fail("skill package contains multiple SKILL.md files");
    auto stream = reader->open_entry(i);
    if (!stream) return fail(platform::wrap(stream.error(), "open SKILL.md"));
    std::string data;
    char buf[64 * 1024];
    // Reads in buffers of 64 KiB until the entry ends or the cap is reached; 16 full buffers make
    // exactly 1,048,576 bytes, and the last request shrinks to what is left.
    while (data.size() < kMaxIdentitySkillMdBytes) {
      std::size_t want = std::min(sizeof buf, kMaxIdentitySkillMdBytes - data.size());
      auto n = stream->read(std::span<char>(buf, want));
      if (!n) return fail(platform::wrap(n.error(), "read SKILL.md"));
      if (*n == 0) break;
      data.append(buf, *n);
    }
    document = std::move(data);
  }
  if (!document) return fail("skill package does not contain SKILL.md");
  auto doc = skill::catalog::parse_document(*document);
  if (!doc) return fail(platform::wrap(doc.error(), "parse SKILL.md"));
  std::string name(platform::trim_space(doc->manifest.name));
  // The only demand on the name here is that something remains after trimming; the description may
  // be empty.
  if (name.empty()) return fail("SKILL.md name is required");
  return SkillIdentity{name, name, std::string(platform::trim_space(doc->manifest.description))};
}

}  // namespace malvoss::service::plugin
