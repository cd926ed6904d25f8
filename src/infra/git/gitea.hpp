// The Gitea API client and the two repository set-up steps of a new project: creation with
// bounded retries and the initial commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform::http {
class Client;
}

namespace malvoss::infra::git {

using platform::Context;
using platform::Result;
using platform::Status;

struct CreateRepoOption {
  std::string name{};
  std::string description{};
  bool private_ = false;
  bool auto_init = false;
};

struct Repository {
  std::int64_t id = 0;
  std::string full_name{};  // "owner/name"; empty when Gitea left it out
};

struct CreateFileOptions {
  std::string content{};  // raw bytes; sent in standard Base64
  std::string message{};
};

// A failed call and, when Gitea answered, the reply's HTTP status (0: no reply).
struct CallError {
  platform::Error error;
  int status = 0;
  std::string response{};  // the reply's body, cut to 512 bytes; empty without a reply
};

struct ClientOptions {
  std::string endpoint{};      // base URL of the Gitea server
  std::string access_token{};  // sent as "Authorization: token <access_token>", never logged
  platform::Clock* clock = nullptr;  // retry pauses and call deadlines; null: the system clock
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A repository of the access token's account.
  std::expected<Repository, CallError> create_repo(const Context& ctx, const CreateRepoOption& opt) const;
  // A file on the repository's default branch.
  std::expected<void, CallError> create_file(const Context& ctx, std::string_view owner, std::string_view repo,
                                             std::string_view path, const CreateFileOptions& opt) const;

  // The server's version ("1.21.4"), from GET "/api/v1/version".
  std::expected<std::string, CallError> server_version(const Context& ctx) const;

  platform::Clock& clock() const noexcept { return *clock_; }

 private:
  friend Result<std::shared_ptr<const Client>> new_client(ClientOptions options);
  struct Api;
  Client(std::string base, std::string token, platform::Clock* clock);

  std::string base_;  // endpoint without a trailing "/"
  std::string token_;
  platform::Clock* clock_;
  std::unique_ptr<platform::http::Client> http_;
};

// Fails only when the endpoint is not an absolute http(s) URL.
Result<std::shared_ptr<const Client>> new_client(ClientOptions options);

// The oldest Gitea whose API the client speaks.
inline constexpr std::string_view kMinServerVersion = "1.11.0";

// Whether `version` ("1.21.4", "v1.11.0+dev-12-gabc", "1.22.0-rc1") is at least `minimum`: the
// leading dotted numbers compared in order, missing parts 0. Fails on text without a number.
Result<bool> version_at_least(std::string_view version, std::string_view minimum);

// The server's one client: null without the section, when it is not enabled, when the client
// cannot be made, or when the server is unreachable or older than kMinServerVersion (each logged
// as "create gitea client: <error>"; the server runs without Gitea). Asks for the version on
// `ctx` (null: the background context).
std::shared_ptr<const Client> client_from_config(const std::optional<config::GiteaConfig>& cfg,
                                                 platform::Clock* clock = nullptr, const Context* ctx = nullptr);

struct InitFile {
  std::string path;
  std::string content;
  std::string message;
};

// The files every new repository receives, in commit order.
const std::vector<InitFile>& default_init_files();

// Up to three attempts 200 ms and 400 ms apart, each under its own 25 s deadline from `ctx`;
// a 4xx refusal or the end of `ctx` stops at once.
Result<Repository> create_repo_with_retry(const Context& ctx, const Client* client, const CreateRepoOption& opt);

// Commits default_init_files() into "owner/name" (split at the first "/"). Each file gets up to
// three attempts on a context without `ctx`'s cancellation; the errors of the files that failed
// are joined.
Status init_repo_structure(const Context& ctx, const Client* client, std::string_view full_name);

}  // namespace malvoss::infra::git
