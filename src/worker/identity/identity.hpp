// The worker's identity: who it is (organisation and worker ids), where the API server is and
// where its own endpoint listens. Stored once at start-up and read anywhere in the process
// without a lock; before the first store every read gives the empty profile.
//
// Commits the worker makes carry a fixed git identity derived from the profile, set through
// the environment of the git child (git_author_env).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace malvoss::worker::identity {

// The domain of the worker's git e-mail addresses: never resolved, the same for every worker.
inline constexpr std::string_view kDefaultGitEmailDomain = "malvoss.invalid";

struct Profile {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string server_addr{};  // the API server: host and port, or a URL with its scheme
  std::string worker_addr{};  // where the worker's own HTTP endpoint listens
  // The e-mail domain of the git identity; blank: kDefaultGitEmailDomain.
  std::string git_email_domain{};
};

// Replaces the stored profile (atomically; readers see the old one or the new one).
void set(Profile profile);
// The stored profile, or the empty one.
std::shared_ptr<const Profile> get();

std::uint64_t org_id();
std::uint64_t worker_id();
std::string server_addr();
std::string worker_addr();

struct GitIdentity {
  std::string name;   // "tovrin-worker-o<org>-w<worker>"
  std::string email;  // "worker-w<worker>@org<org>.<domain>"
};
GitIdentity git_identity(const Profile& profile);
// Of the stored profile.
GitIdentity git_identity();

// The environment of a git commit made by the worker: this process's environment without its
// own MALVOSS_ secrets (a commit runs the repository's hooks, which the agent may have
// written), then GIT_AUTHOR_NAME, GIT_AUTHOR_EMAIL, GIT_COMMITTER_NAME and GIT_COMMITTER_EMAIL
// of the stored profile. The child sees the last of duplicate entries, so these four win.
std::vector<std::string> git_author_env();

// The API server's base URL from a configured address: trimmed, one trailing "/" removed,
// "http://" put in front only when the address names no scheme ("://"), so that an "https://"
// server is reached over TLS.
std::string server_base_url(std::string_view addr);

}  // namespace malvoss::worker::identity
