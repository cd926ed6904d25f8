/*
 * Converts the install manifest between its text form and a map of records, using the same code,
 * digest and policy checks in both directions. Reading is lenient: parse turns a bad line into a
 * warning and leaves out the skill it names. Writing is strict: write refuses the whole map at the
 * first bad record, before it opens a file. Nothing here keeps state between calls, so read and
 * write meet only in the file.
 */
#include "worker/skillstate/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::skillstate {

namespace {

constexpr std::size_t kDigestLen = 64;

// Keeps empty pieces and returns at least one, so fields[0] in parse exists even without a
// separator; "a::b" gives "a", "" and "b". The pieces are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// os.WriteFile: create or truncate with `mode` (before the umask), write everything.
platform::Status write_whole(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return platform::fail(platform::path_error("open", path, errno));
  platform::File f(fd, path);
  if (auto w = f.write_all(data); !w) return w;
  // Close can report a delayed write error, so its status is the result.
  return f.close();
}

}  // namespace

platform::Result<std::string> valid_skill_code(std::string_view value) {
  std::string code(platform::trim_space(value));
  // The tests are short-circuited in this order: front() needs a non-empty string, which the first
  // test guarantees. The backslash is refused as well, since base() need not treat it as a
  // separator.
  bool bad = code.empty() || code == "." || code == ".." || platform::filepath::base(code) != code ||
             code.find('/') != std::string::npos || code.find('\\') != std::string::npos || code.front() == '.' ||
             code == "runs";
  if (bad) return platform::fail(fmt::format("invalid organization Skill code {}", platform::go_quote(code)));
  return code;
}

platform::Result<std::string> normalized_sha256(std::string_view value) {
  std::string digest = platform::to_lower(platform::trim_space(value));
  if (digest.size() != kDigestLen)
    return platform::fail(fmt::format("must be a {}-character hexadecimal value", kDigestLen));
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return platform::fail("must be hexadecimal");
  }
  return digest;
}

Manifest parse(std::string_view content) {
  Manifest m;
  // Counts the lines of each valid code, rejected lines included, so one good and one bad line for
  // the same skill still make a duplicate.
  std::map<std::string, int> seen;
  std::set<std::string> invalid;
  std::set<std::string> refresh;
  auto lines = split(content, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t no = i + 1;
    auto line = platform::trim_space(lines[i]);
    if (line.empty()) continue;
    auto fields = split(line, ':');
    auto code = valid_skill_code(fields[0]);
    if (!code) {
      m.warnings.push_back(fmt::format("line {} has invalid skill name", no));
      continue;
    }
    ++seen[*code];
    auto reject = [&](std::string_view what) {
      m.warnings.push_back(fmt::format("line {} {}", no, what));
      invalid.insert(*code);
    };
    if (fields.size() < 2 || fields.size() > 4) {
      reject("has invalid field count");
      continue;
    }
    auto digest = normalized_sha256(fields[1]);
    if (!digest) {
      reject("has invalid sha256");
      continue;
    }
    // The digest is checked before this, so a two-field line asks for a refresh only when its
    // digest is well formed.
    if (fields.size() == 2) {
      reject("uses legacy format");
      refresh.insert(*code);
      continue;
    }
    auto revision = platform::parse_int(platform::trim_space(fields[2]), 10);
    if (!revision || *revision <= 0) {
      reject("has invalid revision");
      continue;
    }
    SyncPolicy policy{std::string(SyncPolicy::kPublish)};
    if (fields.size() == 4) {
      policy.value = std::string(platform::trim_space(fields[3]));
      if (!policy.valid()) {
        reject("has invalid sync policy");
        continue;
      }
    }
    // A second line for the same code overwrites the first here; the pass below then erases the
    // code, so neither line wins.
    m.records[*code] = InstallRecord{std::move(*digest), *revision, std::move(policy)};
  }
  for (const auto& [code, count] : seen) {
    if (count < 2) continue;
    invalid.insert(code);
    refresh.insert(code);
    m.warnings.push_back(fmt::format("skill {} has duplicate records", platform::go_quote(code)));
  }
  // Erasing waits until all lines are read, because the rejected line of a code may come before or
  // after its good one.
  for (const auto& code : invalid) m.records.erase(code);
  m.refresh_codes.assign(refresh.begin(), refresh.end());
  return m;
}

platform::Result<Manifest> read(std::string_view path) {
  auto content = platform::read_file(path, std::numeric_limits<std::size_t>::max());
  if (!content) {
    if (platform::is(content.error(), platform::ErrNotExist)) return Manifest{};
    return platform::fail(content.error());
  }
  return parse(*content);
}

platform::Status write(std::string_view path, const std::map<std::string, InstallRecord>& records) {
  std::string text;
  for (const auto& [code, rec] : records) {  // std::map: ascending byte order
    if (auto c = valid_skill_code(code); !c) return platform::fail(c.error());
    auto digest = normalized_sha256(rec.sha256);
    if (!digest) return platform::fail(platform::wrap(digest.error(), fmt::format("invalid Skill {} sha256", platform::go_quote(code))));
    if (rec.revision <= 0) return platform::fail(fmt::format("invalid Skill {} revision", platform::go_quote(code)));
    if (!rec.sync_policy.valid())
      return platform::fail(fmt::format("invalid Skill {} sync policy {}", platform::go_quote(code),
                                        platform::go_quote(rec.sync_policy.value)));
    text += fmt::format("{}:{}:{}:{}\n", code, platform::to_lower(rec.sha256), rec.revision, rec.sync_policy.value);
  }
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the old manifest in one step. Its name is fixed, so two writers of the same path
  // would share it; the caller's lock keeps them apart.
  std::string tmp = std::string(path) + ".tmp";
  if (auto w = write_whole(tmp, text, 0644); !w) return w;
  return platform::rename_path(tmp, path);
}

}  // namespace malvoss::worker::skillstate
