/*
 * Creates directory chains, finds the home directory and deletes trees with system calls and
 * std::filesystem. mkdir_all recurses towards the root until it meets an existing path, then makes
 * the directories on the way back. Failures of file operations go through path_error, so they keep
 * their errno.
 */
#include "platform/fs/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"

namespace malvoss::platform {

Status mkdir_all(std::string_view p, mode_t mode) {
  const std::string path(p);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // For "/a/b/" i is 4 and j is 3, so the parent is "/a". Recursion ends at the root or at a
  // single relative name.
  if (j > 1) {
    if (auto parent = mkdir_all(std::string_view(path).substr(0, j - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because lstat may overwrite errno.
    const int err = errno;
    // "a/." or a creator that raced us.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", path, err));
  }
  return {};
}

Result<std::string> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return fail("$HOME is not defined");
}

Status remove_all(std::string_view p) {
  // With an error_code the call reports file system failures here instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(p), ec);
  if (ec) return fail(path_error("unlinkat", p, ec.value()));
  return {};
}

}  // namespace malvoss::platform
