/*
 * Builds the environment handed to a shell command, as "NAME=value" strings. The worker's own
 * variables come first and the caller's extras are laid over them, with both passing the same
 * blocked-name test, so an extra cannot bring a blocked name back. EnvList keeps one entry for
 * each name.
 */
#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "tools/node/security/security.hpp"

namespace malvoss::tools::node::security {
namespace {

// Names must be in upper case, because is_blocked_env_name raises its argument before comparing:
// "github_token" is blocked too.
constexpr std::array<std::string_view, 16> kBlockedEnv = {
    "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "DEEPSEEK_API_KEY", "FEISHU_APP_SECRET",
    "FIRECRAWL_API_KEY", "GH_TOKEN", "GITHUB_APP_PRIVATE_KEY", "GITHUB_APP_PRIVATE_KEY_PATH",
    "GITHUB_TOKEN", "GOOGLE_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY",
    "SLACK_BOT_TOKEN", "SLACK_SIGNING_SECRET", "WEWORK_CORP_SECRET", "WEWORK_WEBHOOK_SIGNING_SECRET",
};

// Entries in first-seen order of their names; a later value replaces an earlier one in place.
class EnvList {
 public:
  void set(std::string_view name, std::string_view value) {
    // try_emplace leaves an existing index alone, so `added` tells a new name from one to
    // overwrite.
    auto [it, added] = index_.try_emplace(std::string(name), entries_.size());
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).push_back('=');
    entry.append(value);
    if (added) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[it->second] = std::move(entry);
    }
  }
  // Call it last: the entries are moved out while index_ still holds their old positions.
  std::vector<std::string> take() { return std::move(entries_); }

 private:
  std::vector<std::string> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

bool is_blocked_env_name(std::string_view name) {
  const std::string upper = platform::to_upper(name);
  return std::find(kBlockedEnv.begin(), kBlockedEnv.end(), upper) != kBlockedEnv.end();
}

std::vector<std::string> sanitized_env(const std::map<std::string, std::string>& extra) {
  EnvList env;
  // The worker's own MALVOSS_ credentials are left out along with the blocked names.
  for (const auto& entry : platform::environment_without_own_secrets()) {
    // Splits at the first "=", so "A=b=c" is name "A" with value "b=c".
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name(entry.data(), eq);
    if (is_blocked_env_name(name)) continue;
    env.set(name, std::string_view(entry).substr(eq + 1));
  }
  for (const auto& [raw_name, value] : extra) {
    // Trimmed before the test, so blanks around a blocked name do not hide it.
    const std::string_view name = platform::trim_space(raw_name);
    if (name.empty() || is_blocked_env_name(name)) continue;
    env.set(name, value);
  }
  return env.take();
}

}  // namespace malvoss::tools::node::security
