/*
 * Launches moto as a child process on loopback and returns an object that owns the process, its
 * temp dir and its port. start() makes the dir, picks a port, spawns Python and waits for the port
 * before it returns, so a MotoServer in hand has already been reachable. shared() wraps start() in
 * a function-local static, and create_bucket() sends one signed PUT to the endpoint.
 */
#include "testing/moto_server.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace malvoss::testing {

using platform::fail;
using platform::Result;

namespace {
constexpr std::chrono::seconds kStartTimeout{60};  // importing moto is slow on a loaded machine
}

MotoServer::MotoServer(TempDir dir, ChildProcess proc, std::uint16_t port)
    : dir_(std::move(dir)),
      proc_(std::move(proc)),
      port_(port),
      endpoint_(fmt::format("http://127.0.0.1:{}", port)) {}

Result<MotoServer> MotoServer::start() {
  constexpr std::string_view what = "start moto server (python3 -m moto.server)";
  auto dir = TempDir::create("moto");
  if (!dir) return fail(wrap(dir.error(), what));
  auto port = free_port();
  if (!port) return fail(wrap(port.error(), what));

  auto proc = ChildProcess::spawn({
      .argv = {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(*port)},
      // Unbuffered, so that an import error is in the log when the start fails.
      .env = {{"HOME", dir->path().string()}, {"PYTHONUNBUFFERED", "1"}},
      .cwd = dir->path(),
      .log = *dir / "moto.log",
  });
  if (!proc) return fail(wrap(proc.error(), what));
  // Locals go in reverse order, so on this return proc is destroyed before the dir that holds its
  // working directory and log.
  if (auto ready = wait_for_port(*port, kStartTimeout, &*proc); !ready) {
    return fail(wrap(ready.error(), what));
  }
  return MotoServer(std::move(*dir), std::move(*proc), *port);
}

MotoServer& MotoServer::shared() {
  // Runs once even when threads race to the first call. If it throws, the static stays
  // uninitialised and the next call tries start() again.
  static auto server = [] {
    auto s = start();
    if (!s) throw std::runtime_error("moto: " + s.error().message());
    return std::make_unique<MotoServer>(std::move(*s));
  }();
  return *server;
}

platform::Status MotoServer::create_bucket(const std::string& bucket) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("create bucket: curl_easy_init failed");
  const std::string url = endpoint_ + "/" + bucket;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl.get(), CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl.get(), CURLOPT_USERPWD, "testing:testing");
  // Without a callback curl would print the reply to stdout. The plus sign turns the lambda into
  // the plain function pointer that a variadic call needs.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  if (auto rc = curl_easy_perform(curl.get()); rc != CURLE_OK) {
    return fail(fmt::format("create bucket {}: {}", bucket, curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // curl reports CURLE_OK for a 4xx or 5xx reply too, so the status needs its own check.
  if (status != 200) return fail(fmt::format("create bucket {}: status {}", bucket, status));
  return {};
}

}  // namespace malvoss::testing
