// The credential of the worker's git remote (the repository server that holds the projects).
// It reaches git only through the environment of the worker's own commands that talk to the
// remote (clone, pull, push), as an extra HTTP header for URLs under the endpoint, so it is
// never written into a repository's configuration, a remote URL, an agent's environment or a
// git error text.
#pragma once

#include <string>
#include <vector>

namespace malvoss::worker::identity {

struct GitRemote {
  std::string endpoint;  // the repository server's base URL
  std::string owner;     // user name of the Basic credential
  std::string token;     // its password
};

// Replaces the stored remote (set once by the composition; atomically).
void set_git_remote(GitRemote remote);

// GIT_CONFIG_COUNT=1, GIT_CONFIG_KEY_0=http.<endpoint>/.extraHeader and
// GIT_CONFIG_VALUE_0=Authorization: Basic <base64(owner:token)>, the endpoint without user
// information, query, fragment or trailing "/"; and GIT_TERMINAL_PROMPT=0, since nobody answers
// a password prompt in a worker (a refused credential fails at once). Empty when no complete remote is stored or its
// endpoint is no absolute URL with a host.
std::vector<std::string> git_remote_env();

}  // namespace malvoss::worker::identity
