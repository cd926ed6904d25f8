// GitHub links a member may paste to add a Skill: the short form "owner/repo[/path]", web links
// (repository root, tree, blob of a SKILL.md) on the configured web host (also with "www."), and
// raw-content links of a SKILL.md. Hosts are compared in lower case without the port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::service::plugin {

struct GitHubSkillLink {
  std::string identifier;  // "owner/repo/path", "." for the root
  std::string ref;         // empty: main, else master
};

// `web_host` and `raw_host` are host names (lower case, no port).
platform::Result<GitHubSkillLink> parse_github_skill_import_url(std::string_view text, std::string_view web_host,
                                                                std::string_view raw_host);

// The text without leading and trailing slashes, split at "/", parts trimmed, empty ones dropped.
std::vector<std::string> split_clean_path(std::string_view text);

platform::Result<std::string> normalize_github_skill_identifier(std::string_view owner, std::string_view repo,
                                                                std::string_view path);

// The directory of a path that must end in SKILL.md ("." for the root).
platform::Result<std::string> skill_dir_from_skill_md_path(std::string_view path);

}  // namespace malvoss::service::plugin
