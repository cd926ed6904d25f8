/*
 * Settles which token is in use and keeps it on disk. An explicit token wins and replaces the
 * file; without one the file's content is used, and a token is generated and stored only when the
 * file does not exist. Both cases that store a token write a temporary file and rename it over the
 * target, so a failed write leaves the previous token file as it was.
 */
#include <fmt/format.h>

#include <cstdio>

#include "controlplane/config/config.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::config {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::size_t kMinTokenLen = 16;
// A token file is a few dozen bytes; anything near this is not one.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

// 32 random bytes give 43 characters of unpadded base64 (256 bits at 6 per character), well above
// kMinTokenLen.
Result<std::string> generate_token() {
  auto raw = platform::crypto::random_bytes(32);
  if (!raw) return fail(platform::wrap(raw.error(), "generate token"));
  return platform::base64::RawUrl.encode(*raw);
}

// Removes the temporary file on every way out; after the rename there is nothing to remove.
struct TempRemover {
  std::string path;
  ~TempRemover() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

Status write_token_file(const std::string& path, std::string_view token) {
  const std::string dir = platform::filepath::dir(path);
  if (auto st = platform::mkdir_all(dir, 0700); !st) {
    return fail(platform::wrap(st.error(), fmt::format("create token dir {}", dir)));
  }
  // Created beside the target because rename cannot cross file systems.
  auto file = platform::create_temp(dir, ".enrollment-*.tmp");
  if (!file) return fail(platform::wrap(file.error(), fmt::format("create temp token file under {}", dir)));
  TempRemover remover{file->path()};
  if (auto st = file->write_all(token); !st) return fail(platform::wrap(st.error(), "write temp token file"));
  if (auto st = file->chmod(0600); !st) {
    return fail(platform::wrap(st.error(), fmt::format("chmod temp token file {}", file->path())));
  }
  // Flushed before the rename, so a crash does not leave the final name on content that never
  // reached the disk.
  if (auto st = file->sync(); !st) {
    return fail(platform::wrap(st.error(), fmt::format("sync temp token file {}", file->path())));
  }
  if (auto st = file->close(); !st) {
    return fail(platform::wrap(st.error(), fmt::format("close temp token file {}", file->path())));
  }
  if (std::rename(file->path().c_str(), path.c_str()) != 0) {
    return fail(platform::wrap(platform::link_error("rename", file->path(), path, errno),
                               fmt::format("rename token file to {}", path)));
  }
  return {};
}

}  // namespace

Result<std::string> resolve_token(std::string_view explicit_token, std::string_view path_view) {
  const std::string path(path_view);
  if (!explicit_token.empty()) {
    // Both checks come before the write, so a rejected token never reaches the file.
    if (explicit_token.size() < kMinTokenLen) {
      return fail(fmt::format("explicit token is too short: at least {} characters required", kMinTokenLen));
    }
    if (auto st = validate_token_charset(explicit_token); !st) return fail(st.error());
    if (auto st = write_token_file(path, explicit_token); !st) return fail(st.error());
    return std::string(explicit_token);
  }
  auto content = platform::read_file(path, kMaxTokenFile);
  if (!content) {
    // Only a missing file leads to a new token; replacing one that merely could not be read would
    // lose the token in it.
    if (!platform::is(content.error(), platform::ErrNotExist)) {
      return fail(platform::wrap(content.error(), fmt::format("read token file {}", path)));
    }
    auto token = generate_token();
    if (!token) return token;
    if (auto st = write_token_file(path, *token); !st) return fail(st.error());
    return token;
  }
  // Trimming lets the file end in a newline. A blank or short file is an error, not a reason to
  // generate.
  const std::string token(platform::trim_space(*content));
  if (token.size() < kMinTokenLen) return fail(fmt::format("token file {} does not contain a valid token", path));
  if (auto st = validate_token_charset(token); !st) {
    return fail(platform::wrap(st.error(), fmt::format("token file {}", path)));
  }
  return token;
}

}  // namespace malvoss::controlplane::config
