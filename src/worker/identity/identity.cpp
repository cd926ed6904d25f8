/*
 * Holds the process's profile behind an atomic shared pointer and derives from it the git
 * identity, the environment of a commit and the API server's base URL. A store swaps in a new
 * immutable object, and a reader keeps the one it loaded. The single-field accessors each load
 * anew, so code that needs several fields to agree should call get() once and read from that.
 */
#include "worker/identity/identity.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::identity {

namespace {

std::atomic<std::shared_ptr<const Profile>>& holder() {
  // Starts with an empty profile rather than null, because the accessors dereference the pointer
  // unchecked.
  static std::atomic<std::shared_ptr<const Profile>> h{std::make_shared<const Profile>()};
  return h;
}

}  // namespace

void set(Profile profile) { holder().store(std::make_shared<const Profile>(std::move(profile))); }

std::shared_ptr<const Profile> get() { return holder().load(); }

std::uint64_t org_id() { return get()->org_id; }
std::uint64_t worker_id() { return get()->worker_id; }
std::string server_addr() { return get()->server_addr; }
std::string worker_addr() { return get()->worker_addr; }

GitIdentity git_identity(const Profile& p) {
  const std::string_view domain =
      platform::trim_space(p.git_email_domain).empty() ? kDefaultGitEmailDomain : platform::trim_space(p.git_email_domain);
  return {fmt::format("tovrin-worker-o{}-w{}", p.org_id, p.worker_id),
          fmt::format("worker-w{}@org{}.{}", p.worker_id, p.org_id, domain)};
}

GitIdentity git_identity() { return git_identity(*get()); }

std::vector<std::string> git_author_env() {
  const GitIdentity id = git_identity();
  std::vector<std::string> env = platform::environment_without_own_secrets();
  env.reserve(env.size() + 4);
  env.push_back("GIT_AUTHOR_NAME=" + id.name);
  env.push_back("GIT_AUTHOR_EMAIL=" + id.email);
  env.push_back("GIT_COMMITTER_NAME=" + id.name);
  env.push_back("GIT_COMMITTER_EMAIL=" + id.email);
  return env;
}

std::string server_base_url(std::string_view addr) {
  std::string_view a = platform::trim_space(addr);
  if (!a.empty() && a.back() == '/') a.remove_suffix(1);
  if (a.find("://") != std::string_view::npos) return std::string(a);
  return "http://" + std::string(a);
}

}  // namespace malvoss::worker::identity
