/*
 * Decides which paths of a skill folder belong in its package, and builds the package bytes.
 * build_package checks the code, reads and parses the document, walks the folder for the other
 * files, then generates the zip and validates it. One byte budget covers the document and the
 * files together, and a failure at any step ends the build with an error.
 */
#include "worker/skillsync/package.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "skill/archive/archive.hpp"
#include "skill/cache/cache.hpp"
#include "skill/catalog/document.hpp"
#include "worker/skillstate/manifest.hpp"

namespace malvoss::worker::skillsync {

namespace fp = platform::filepath;
using platform::Error;
using platform::go_quote;

// Tests the elements from left to right, so an ignored folder name hides everything below it:
// "a/.git/config" is caught at its second element. When the loop ends, last holds the final
// element for the remaining rules.
bool ignored_package_path(std::string_view rel_in, bool is_dir) {
  std::string rel(rel_in);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    std::string_view elem = std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (elem == ".git" || elem == "__pycache__" || elem == ".cache") return true;
    last = elem;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (last == ".DS_Store" || last.ends_with(".tmp")) return true;
  // These prefixes count for folders only; a regular file called ".skill-backup-x" is packed.
  return is_dir && (last.starts_with(".skill-install-") || last.starts_with(".skill-backup-"));
}

platform::Result<std::string> build_package(std::string_view root, std::string_view code_in) {
  auto code = skillstate::valid_skill_code(code_in);
  if (!code) return platform::fail(code.error());
  const std::string q = go_quote(*code);
  const std::string dir = fp::join(std::string(root), *code);
  auto doc_bytes = platform::read_file(fp::join(dir, "SKILL.md"), kPackageSourceLimit);
  if (!doc_bytes) return platform::fail(platform::wrap(doc_bytes.error(), fmt::format("read Skill {} document", q)));
  auto doc = skill::catalog::parse_document(*doc_bytes);
  if (!doc) return platform::fail(platform::wrap(doc.error(), fmt::format("parse Skill {} document", q)));
  if (platform::trim_space(doc->manifest.name) != *code)
    return platform::fail(fmt::format("Skill {} manifest name must match its directory", q));
  if (platform::trim_space(doc->body).empty()) return platform::fail(fmt::format("Skill {} document body is required", q));

  std::map<std::string, std::string> files;
  std::uint64_t total = doc_bytes->size();
  auto walked = fp::walk_dir(dir, [&](const std::string& path, const fp::DirEntry& entry,
                                      const std::optional<Error>& err) -> platform::filepath::WalkAction {
    if (err) return *err;
    auto rel = fp::rel(dir, path);
    if (!rel) return rel.error();
    if (*rel == ".") return fp::WalkAction::Continue;
    if (entry.is_dir()) return ignored_package_path(*rel, true) ? fp::WalkAction::SkipDir : fp::WalkAction::Continue;
    // The ignore test comes before the type test, so a link named "x.tmp" is left out and does not
    // refuse the whole skill.
    if (ignored_package_path(*rel, false)) return fp::WalkAction::Continue;
    if (entry.type != fp::FileType::Regular)
      return Error::make(fmt::format("Skill {} contains link or special file {}", q, go_quote(*rel)));
    if (*rel == "SKILL.md") return fp::WalkAction::Continue;  // goes first, read already
    auto st = entry.info();
    if (!st) return st.error();
    auto size = static_cast<std::uint64_t>(st->st_size);
    // Compares the size with what is left, since total + size could overflow. With 60 MiB used, a
    // 5 MiB file is refused because only 4 MiB remain.
    if (size > kPackageSourceLimit - total)
      return Error::make(fmt::format("Skill {} package source exceeds {} byte limit", q, kPackageSourceLimit));
    total += size;
    // total already includes this file, so adding size back gives the budget that was left before
    // it. The read is bounded by that even if the file grew after its size was taken.
    auto content = platform::read_file(path, kPackageSourceLimit - total + size);
    if (!content) return content.error();
    std::string key = *rel;
    std::replace(key.begin(), key.end(), '\\', '/');
    files.emplace(std::move(key), std::move(*content));
    return fp::WalkAction::Continue;
  });
  if (!walked) return platform::fail(platform::wrap(walked.error(), fmt::format("collect Skill {} package", q)));
  auto zip = skill::cache::generate_skill_zip(*doc_bytes, files);
  if (!zip) return platform::fail(platform::wrap(zip.error(), fmt::format("generate Skill {} package", q)));
  // The finished zip goes through the archive checks as well, so a package they refuse is not
  // returned.
  if (auto v = skill::archive::validate(*zip); !v)
    return platform::fail(platform::wrap(v.error(), fmt::format("validate Skill {} package", q)));
  return std::move(*zip);
}

}  // namespace malvoss::worker::skillsync
