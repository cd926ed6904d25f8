/*
 * Keeps one remote credential behind an atomic shared pointer and turns it into environment
 * entries for a git command. The setter publishes a new immutable object; git_remote_env loads the
 * pointer once and holds it, so its three views stay valid and come from the same store even if
 * another thread replaces the remote meanwhile.
 */
#include "worker/identity/git_remote.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "platform/http/url.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::identity {

namespace {

std::atomic<std::shared_ptr<const GitRemote>>& stored() {
  static std::atomic<std::shared_ptr<const GitRemote>> remote{std::make_shared<const GitRemote>()};
  return remote;
}

}  // namespace

void set_git_remote(GitRemote remote) { stored().store(std::make_shared<const GitRemote>(std::move(remote))); }

std::vector<std::string> git_remote_env() {
  const std::shared_ptr<const GitRemote> r = stored().load();
  const std::string_view endpoint = platform::trim_space(r->endpoint);
  const std::string_view owner = platform::trim_space(r->owner);
  const std::string_view token = platform::trim_space(r->token);
  if (endpoint.empty() || owner.empty() || token.empty()) return {};
  auto u = platform::url::parse_url(endpoint);
  if (!u || u->scheme.empty() || u->host.empty()) return {};
  u->user.reset();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  std::string base = u->string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string credential = std::string(owner) + ":" + std::string(token);
  return {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http." + base + "/.extraHeader",
          "GIT_CONFIG_VALUE_0=Authorization: Basic " + platform::base64::Std.encode(credential)};
}

}  // namespace malvoss::worker::identity
