/*
 * Turns a link to a Skill on GitHub into an organisation Skill plugin. The parsing half reduces
 * each accepted link form to an identifier of the form owner/repo/directory and an optional ref,
 * and needs no network. The import then fetches that directory, packs it as a zip, validates it
 * and reads the plugin's identity from it. Only a package that passes is stored as an upload,
 * whose public id is handed to add_skill_plugin, so the final step is the same as for an uploaded
 * file.
 */
#include "service/plugin/skill_github.hpp"

#include <fmt/format.h>

#include "infra/filestore/filestore.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_package.hpp"
#include "skill/archive/archive.hpp"
#include "skill/cache/cache.hpp"
#include "skill/fetch/fetch.hpp"

namespace malvoss::service::plugin {

namespace filestore = infra::filestore;
using platform::fail;

namespace {

// The separator depends on out being non-empty, which works because split_clean_path yields no
// blank parts. A start at or past the end gives an empty string.
std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

std::string_view last_segment(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool is_skill_md(std::string_view s) { return platform::to_lower(s) == "skill.md"; }

// Reads the segments as owner, repo, a "blob" or "tree" marker, the ref and then the path. So
// o/r/tree/main/skills/pdf gives the identifier o/r/skills/pdf with ref main.
Result<GitHubSkillLink> parse_web_path(const std::vector<std::string>& seg, std::string_view text) {
  if (seg.size() < 2) {
    return fail(fmt::format("invalid GitHub URL {}: expected owner/repo path", platform::go_quote(text)));
  }
  // A bare repository means its root, written ".", and the empty ref leaves the choice of version
  // to the fetch.
  if (seg.size() == 2) {
    auto id = normalize_github_skill_identifier(seg[0], seg[1], ".");
    if (!id) return fail(id.error());
    return GitHubSkillLink{*id, ""};
  }
  // Five segments are the least that can name a file, and that file must be SKILL.md. A tree link
  // may stop at the ref, with four segments, and then means the root.
  if (seg[2] == "blob" && seg.size() >= 5) {
    auto dir = skill_dir_from_skill_md_path(join(seg, 4));
    if (!dir) return fail(dir.error());
    auto id = normalize_github_skill_identifier(seg[0], seg[1], *dir);
    if (!id) return fail(id.error());
    return GitHubSkillLink{*id, seg[3]};
  }
  if (seg[2] == "tree" && seg.size() >= 4) {
    auto id = normalize_github_skill_identifier(seg[0], seg[1], seg.size() == 4 ? std::string(".") : join(seg, 4));
    if (!id) return fail(id.error());
    return GitHubSkillLink{*id, seg[3]};
  }
  return fail(fmt::format(
      "unsupported GitHub URL {}: use a repository root, a tree link to a skill directory, or a blob link to SKILL.md",
      platform::go_quote(text)));
}

// Raw links have no marker segment, so the ref is third and the path starts at index 3:
// o/r/main/skills/pdf/SKILL.md gives o/r/skills/pdf.
Result<GitHubSkillLink> parse_raw_path(const std::vector<std::string>& seg, std::string_view text) {
  if (seg.size() < 4) {
    return fail(
        fmt::format("invalid raw GitHub URL {}: expected owner/repo/ref/path/SKILL.md", platform::go_quote(text)));
  }
  auto dir = skill_dir_from_skill_md_path(join(seg, 3));
  if (!dir) return fail(dir.error());
  auto id = normalize_github_skill_identifier(seg[0], seg[1], *dir);
  if (!id) return fail(id.error());
  return GitHubSkillLink{*id, seg[2]};
}

// The host name of a setting that may carry a scheme and port.
std::string host_of(std::string_view setting) {
  std::string text(platform::trim_space(setting));
  // The leading slashes make the parser read a bare name as a host, and hostname() then leaves out
  // a port.
  if (text.find("://") == std::string::npos) text = "//" + text;
  auto u = platform::url::parse_url(text);
  return u ? platform::to_lower(u->hostname()) : platform::to_lower(text);
}

}  // namespace

// Blank parts are dropped, so "/a// b /c/" gives "a", "b", "c", and an empty text gives an empty
// list. Callers can therefore count segments without testing each one.
std::vector<std::string> split_clean_path(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    auto part = platform::trim_space(text.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                           : slash - start));
    if (!part.empty()) out.emplace_back(part);
    // The loop ends here after the last part; start never passes the end of the text, because it
    // is at most one past a slash.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "skills/pdf/SKILL.md" gives "skills/pdf" and a lone "SKILL.md" gives ".", the repository root. A
// path ending in another file name is an error.
Result<std::string> skill_dir_from_skill_md_path(std::string_view path) {
  std::string p = platform::path::clean(platform::trim_space(path));
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p == "." || !is_skill_md(last_segment(p))) {
    return fail("GitHub blob/raw link must point to SKILL.md");
  }
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  return p.substr(0, slash);
}

Result<std::string> normalize_github_skill_identifier(std::string_view owner_in, std::string_view repo_in,
                                                      std::string_view path_in) {
  std::string owner(platform::trim_space(owner_in));
  std::string repo(platform::trim_space(repo_in));
  // Stripped before the emptiness test, so a repository given as just ".git" becomes empty and is
  // refused below.
  if (repo.size() > 3 && repo.ends_with(".git")) repo.resize(repo.size() - 4);
  std::string_view pv = platform::trim_space(path_in);
  while (!pv.empty() && pv.front() == '/') pv.remove_prefix(1);
  while (!pv.empty() && pv.back() == '/') pv.remove_suffix(1);
  std::string path(pv);
  // An empty path is an error and does not mean the root; callers pass "." for that.
  if (owner.empty() || repo.empty() || path.empty()) {
    return fail("invalid GitHub skill identifier: owner, repo, and skill path are required");
  }
  // Lets a path that ends in SKILL.md stand for its directory, so the shorthand
  // o/r/skills/pdf/SKILL.md gives o/r/skills/pdf.
  if (is_skill_md(last_segment(path))) {
    auto dir = skill_dir_from_skill_md_path(path);
    if (!dir) return fail(dir.error());
    path = *dir;
  }
  return owner + "/" + repo + "/" + path;
}

// Both host arguments must be lower-case bare names, as host_of returns them, because the link's
// host is lowered before an exact comparison.
Result<GitHubSkillLink> parse_github_skill_import_url(std::string_view text, std::string_view web_host,
                                                      std::string_view raw_host) {
  auto trimmed = platform::trim_space(text);
  if (trimmed.empty()) return fail("github_url is required");
  // Without a scheme the text is taken as owner/repo/path. No segment is read as a ref here, so
  // the ref stays empty.
  if (trimmed.find("://") == std::string_view::npos) {
    auto seg = split_clean_path(trimmed);
    if (seg.size() < 2) {
      return fail(fmt::format("invalid GitHub skill path {}: expected owner/repo/path", platform::go_quote(text)));
    }
    auto id = normalize_github_skill_identifier(seg[0], seg[1], seg.size() == 2 ? std::string(".") : join(seg, 2));
    if (!id) return fail(id.error());
    return GitHubSkillLink{*id, ""};
  }
  auto u = platform::url::parse_url(trimmed);
  if (!u) return fail(platform::wrap(u.error(), "invalid GitHub URL"));
  // Kept in its original spelling for the error message; the comparisons use the lowered copy.
  const std::string written = u->hostname();
  const std::string host = platform::to_lower(written);
  auto seg = split_clean_path(u->path);
  if (host == web_host || host == "www." + std::string(web_host)) return parse_web_path(seg, text);
  if (host == raw_host) return parse_raw_path(seg, text);
  return fail(fmt::format("unsupported GitHub URL host {}", platform::go_quote(written)));
}

// Faults in the link or the package come back as invalid_skill_package, while fetching, packing
// and storing errors are only wrapped with the step that failed.
Result<AddSkillPluginResponse> PluginServiceImpl::import_skill_plugin_from_github(const Context& ctx,
                                                                                  std::uint64_t org,
                                                                                  std::uint64_t uin,
                                                                                  std::string_view link) const {
  if (platform::trim_space(link).empty()) return fail(invalid_skill_package(Error::make("github_url is required")));
  auto parsed = parse_github_skill_import_url(link, host_of(github.github_host), host_of(github.raw_content_host));
  if (!parsed) return fail(invalid_skill_package(parsed.error()));

  platform::http::ClientOptions client_options;
  client_options.timeout = github.request_timeout;
  skill::fetch::GitHubSourceOptions source_options;
  source_options.github_host = github.github_host;
  source_options.temp_dir = github.temp_dir;
  const skill::fetch::GitHubSource source(platform::http::Client(client_options), source_options);
  // A link without a ref uses the plain fetch; otherwise the named version is requested.
  auto bundle = platform::trim_space(parsed->ref).empty()
                    ? source.fetch(ctx, parsed->identifier)
                    : source.fetch_version(ctx, parsed->identifier, platform::trim_space(parsed->ref));
  if (!bundle) return fail(platform::wrap(bundle.error(), "fetch GitHub skill"));
  // Set up straight after the fetch so that every later return, early or final, removes the
  // temporary directory. An empty path is left alone.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      if (!path.empty()) (void)platform::remove_all(path);
    }
  } cleanup{bundle->temp_dir};

  auto zip = skill::cache::generate_skill_zip(bundle->content, bundle->files);
  if (!zip) return fail(platform::wrap(zip.error(), "package GitHub skill"));
  if (auto st = skill::archive::validate(*zip); !st) {
    return fail(invalid_skill_package(platform::wrap(st.error(), "validate GitHub skill package")));
  }
  // Has to read the archive before its bytes are moved into the upload parameters below.
  auto identity = plugin_identity_from_skill_archive(*zip);
  if (!identity) return fail(invalid_skill_package(identity.error()));

  filestore::UploadParams p;
  p.data = std::move(*zip);
  p.filename = "skill-" + platform::crypto::uuid_v4() + ".zip";
  p.original_name = identity->code + ".zip";
  p.mime_type = "application/zip";
  p.owner_scope = std::string(types::kOwnerScopeOrganization);
  p.org_id = org;
  p.owner_id = uin;
  p.object_key = fmt::format("plugins/{}/skills/{}.zip", org, platform::crypto::uuid_v4());
  // One of the purposes the Skill download check accepts; the package could not be presigned with
  // an arbitrary value here.
  p.purpose = "artifact";
  auto stored = filestore::upload(ctx, db, p);
  if (!stored) return fail(platform::wrap(stored.error(), "store GitHub skill package"));
  AddSkillPluginRequest next;
  next.mode = "file";
  next.file_upload_id = stored->public_id;
  return add_skill_plugin(ctx, org, uin, &next);
}

}  // namespace malvoss::service::plugin
