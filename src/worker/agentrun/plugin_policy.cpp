/*
 * Decides which plugins a run keeps and which skill a plugin snapshot brings along. The request's
 * disabled entries become two sets of normalised codes, the snapshots are filtered against them,
 * and the resulting policy is written back into the request. Dropping a connector also adds the
 * code of the skill it carries, so the policy can grow while the snapshots are being walked.
 */
#include "worker/agentrun/plugin_policy.hpp"

#include <algorithm>

#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace logs = core::logs;

namespace def = service::definition;

// Codes go through this both when stored and when looked up, so " Git " and "git" are the same
// plugin; skipping it on either side would make lookups miss.
std::string norm(std::string_view s) { return platform::to_lower(platform::trim_space(s)); }

}  // namespace

bool DisabledPluginPolicy::skill_disabled(std::string_view code) const { return skill_codes.contains(norm(code)); }
bool DisabledPluginPolicy::mcp_disabled(std::string_view code) const { return mcp_codes.contains(norm(code)); }

void DisabledPluginPolicy::add_skill(std::string_view code) {
  auto c = norm(code);
  if (!c.empty()) skill_codes.insert(std::move(c));
}

std::vector<domain::DisabledPlugin> DisabledPluginPolicy::entries() const {
  std::vector<domain::DisabledPlugin> out;
  out.reserve(skill_codes.size() + mcp_codes.size());
  for (const auto& c : mcp_codes) out.push_back({"mcp", c});
  for (const auto& c : skill_codes) out.push_back({"skill", c});
  return out;  // both sets are ordered and "mcp" < "skill"
}

// Kinds are normalised as well, so "MCP" is accepted. Duplicates collapse in the sets: "Git" and "
// git " leave one entry.
DisabledPluginPolicy normalize_disabled_plugin_policy(const platform::Context& ctx, const domain::RunRequest* req) {
  DisabledPluginPolicy p;
  if (!req) return p;
  for (const auto& e : req->policy.disabled_plugins) {
    auto code = norm(e.code);
    auto kind = norm(e.kind);
    if (code.empty()) {
      logs::warn_contextf(ctx, "skip disabled plugin policy with empty code");
      continue;
    }
    if (kind == "mcp") {
      p.mcp_codes.insert(std::move(code));
    } else if (kind == "skill") {
      p.skill_codes.insert(std::move(code));
    } else {
      logs::warn_contextf(ctx, "skip disabled plugin policy with unsupported kind={} code={}",
                          platform::go_quote(kind), platform::go_quote(code));
    }
  }
  return p;
}

DisabledPluginPolicy apply_disabled_plugin_policy(const platform::Context& ctx, domain::RunRequest* req) {
  auto p = normalize_disabled_plugin_policy(ctx, req);
  if (!req) return p;
  std::vector<domain::PluginSnapshot> kept;
  kept.reserve(req->plugins.size());
  for (auto& s : req->plugins) {
    auto kind = norm(s.kind);
    // A connector is dropped whether or not its skill can be read; without a skill, or when its
    // definition gives an error, no skill code is added.
    if (kind == "mcp" && p.mcp_disabled(s.code)) {
      auto d = plugin_snapshot_skill(s);
      if (d && *d) p.add_skill((*d)->code);
      logs::info_contextf(ctx, "disabled MCP plugin for run: code={}", s.code);
      continue;
    }
    if (kind == "skill" && p.skill_disabled(s.code)) {
      logs::info_contextf(ctx, "disabled Skill plugin for run: code={}", s.code);
      continue;
    }
    kept.push_back(std::move(s));
  }
  req->plugins = std::move(kept);
  // Written after the loop so that skills added by dropped connectors are included: disabling
  // "Git", whose connector carries "git-help", leaves mcp "git" and skill "git-help".
  req->policy.disabled_plugins = p.entries();
  return p;
}

platform::Result<std::string> normalized_sha256(std::string_view value) {
  auto v = norm(value);
  // The size is tested first, and norm has already lower-cased the value, so only a-f needs
  // checking among the letters.
  bool ok = v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) return platform::fail("must be a 64-character hexadecimal value");
  return v;
}

// Three outcomes to tell apart: an error for a malformed snapshot, an empty optional when there is
// no skill to offer, and a descriptor. A skill snapshot must have a downloadable artifact, whereas
// a connector may simply have no skill.
platform::Result<std::optional<PluginSkillDescriptor>> plugin_snapshot_skill(const domain::PluginSnapshot& s) {
  auto kind = norm(s.kind);
  if (kind == "skill") {
    if (s.revision < 1) return platform::fail("Skill revision must be positive");
    auto art = def::artifact_from_definition(def::kPluginKindSkill, s.definition.text);
    if (!art) return platform::fail(platform::wrap(art.error(), "parse Skill artifact definition"));
    if (!*art) return platform::fail("Skill snapshot is not backed by a downloadable artifact");
    auto sha = normalized_sha256((*art)->sha256);
    if (!sha) return platform::fail(platform::wrap(sha.error(), "normalize Skill artifact sha256"));
    return std::optional<PluginSkillDescriptor>(PluginSkillDescriptor{s.code, s.revision, *sha, "publish", {}});
  }
  if (kind == "mcp") {
    auto conn = def::connector_from_definition(s.definition.text);
    if (!conn) return platform::fail(platform::wrap(conn.error(), "parse Connector definition"));
    if (!*conn || !(*conn)->skill) return std::optional<PluginSkillDescriptor>();
    // Two revisions are in play: the descriptor takes the skill's own code and revision, while the
    // download reference takes the connector's plugin id and snapshot revision. Swapping them
    // would point at the wrong package.
    const auto& skill = *(*conn)->skill;
    if (!skill.artifact) return platform::fail("Connector Skill artifact is required");
    auto sha = normalized_sha256(skill.artifact->sha256);
    if (!sha) return platform::fail(platform::wrap(sha.error(), "normalize Connector Skill artifact sha256"));
    return std::optional<PluginSkillDescriptor>(PluginSkillDescriptor{
        skill.code, skill.revision, *sha, "local_only", ConnectorSkillDownloadRef{s.plugin_id, s.revision}});
  }
  return std::optional<PluginSkillDescriptor>();
}

}  // namespace malvoss::worker::agentrun
