// Importing a skill from a public GitHub repository: download the repository's zip archive for a
// branch or tag, unpack it into a fresh "tovrin-skill-*" directory, find the skill's "SKILL.md"
// and collect its supporting files. The server turns the bundle into a canonical package.
//
// Calls keep no shared state and may run in parallel; each works in its own directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"
#include "skill/archive/archive.hpp"

namespace malvoss::skill::fetch {

inline constexpr std::string_view kTrustTrusted = "trusted";
inline constexpr std::string_view kTrustCommunity = "community";
inline constexpr std::string_view kSourceGitHub = "github";

// "trusted" for the repositories of the fixed trust table ("owner/repo", compared exactly,
// letter case included), "community" for every other.
std::string trust_level_for_repo(std::string_view repo);

// macOS archive litter is never part of a bundle.
using archive::is_macos_junk_path;

struct SkillMeta {
  std::string skill_id;     // left empty
  std::string name;         // the manifest's, without defaults
  std::string identifier;   // "owner/repo/path" of the skill found ("." for the root)
  std::string source;       // "github"
  std::string trust_level;  // "trusted" or "community"
  std::string description;  // the manifest's, without defaults
  std::string version;
  std::string author;
  std::string category;
  std::vector<std::string> tags;
  std::string icon;
  std::int64_t installs = 0;
};

struct SkillBundle {
  SkillMeta meta;
  std::string content;                        // the "SKILL.md" bytes, unchanged
  std::map<std::string, std::string> files;   // relative path (forward slashes) -> bytes
  std::string temp_dir;  // the unpacked archive; the caller removes it with everything below
};

struct GitHubSourceOptions {
  std::string github_host = "https://github.com";  // scheme and host of the archive downloads
  std::uint64_t max_archive_bytes = 256ull << 20;  // downloaded archive
  std::size_t max_archive_files = 20000;           // archive entries, folders included
  std::uint64_t max_extracted_bytes = 256ull << 20;  // bytes written while unpacking
  std::string temp_dir;  // where "tovrin-skill-*" directories are made; "" = platform::temp_dir()
};

class GitHubSource {
 public:
  // Every download goes through `client` (its time-out bounds each one); redirects are
  // followed, up to 10.
  explicit GitHubSource(platform::http::Client client, GitHubSourceOptions options = {});

  // Imports "owner/repo" or "owner/repo/path" from the branch "main", else "master".
  // Errors: "invalid GitHub identifier \"x\": expected owner/repo/path",
  // "download GitHub skill: <the master attempt's failure>".
  platform::Result<SkillBundle> fetch(const platform::Context& ctx, std::string_view identifier) const;

  // Imports from `version` as a branch, else as a tag; an empty version is fetch().
  // Error: "download GitHub skill ref \"v\": branch: <text>; tag: <tag failure>".
  platform::Result<SkillBundle> fetch_version(const platform::Context& ctx,
                                              std::string_view identifier,
                                              std::string_view version) const;

 private:
  struct Identifier {
    std::string owner;
    std::string repo;
    std::string path;  // trimmed, "." for the root
  };
  static platform::Result<Identifier> parse_identifier(std::string_view identifier);
  platform::Result<SkillBundle> fetch_ref(const platform::Context& ctx, const Identifier& id,
                                          std::string_view kind, std::string_view ref) const;
  platform::Result<SkillBundle> extract_skill(std::string_view zip, const Identifier& id) const;

  platform::http::Client client_;
  GitHubSourceOptions options_;
};

GitHubSource new_github_source(platform::http::Client client, GitHubSourceOptions options = {});

}  // namespace malvoss::skill::fetch
