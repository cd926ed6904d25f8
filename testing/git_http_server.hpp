// A git smart-HTTP server on loopback: git's own `git http-backend` behind a small HTTP server
// that demands one Basic credential, standing in for a repository host (clone, fetch, push).
//
//   auto git = GitHttpServer::start("owner", "token");
//   ASSERT_TRUE(git) << git.error().message();
//   ASSERT_TRUE((*git)->create_repository("owner/app.git", {{"README.md", "hi\n"}}));
//   ... clone git.url() + "/owner/app.git" with the credential ...
//
// A request without the credential, or with another one, gets 401 with a Basic challenge and
// never reaches git. Every request is recorded.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::testing {

class GitHttpServer {
 public:
  // Repositories live in a temp dir of their own. Fails when git is missing.
  static platform::Result<std::unique_ptr<GitHttpServer>> start(std::string user, std::string password);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The directory the repositories are served from.
  const std::string& root() const;

  // A bare repository at `path` (relative to root, such as "owner/app.git") whose "main" holds
  // `files` in one commit.
  platform::Status create_repository(const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& files);
  // The subject lines of `branch` in the served repository, newest first.
  platform::Result<std::vector<std::string>> log(const std::string& path, const std::string& branch = "main") const;

  std::vector<RecordedRequest> requests() const;
  // Requests answered 401.
  std::size_t refused() const;

 private:
  GitHttpServer();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace malvoss::testing
