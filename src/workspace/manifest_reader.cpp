/*
 * Feeds a manifest's bytes through a line scanner capped at kManifestLineLimit. open has to return
 * true before next can yield a line, and err must be asked once next returns false, since the end
 * and a failed read look alike there.
 */
#include "workspace/manifest_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/text.hpp"
#include "workspace/artifacts.hpp"

namespace malvoss::workspace::detail {

platform::Result<bool> ManifestReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return platform::fail(platform::path_error("open", path, errno));
  }
  file_ = platform::File(fd, path);
  scanner_.emplace(
      [fd, path](std::span<char> buf) -> platform::Result<std::size_t> {
        for (;;) {
          const ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return platform::fail(platform::path_error("read", path, errno));
        }
      },
      platform::LineLimits{.initial = 4096, .max = kManifestLineLimit});
  return true;
}

bool ManifestReader::next() {
  if (!scanner_) return false;
  while (scanner_->scan()) {
    ++number_;
    line_ = platform::trim_space(scanner_->line());
    if (!line_.empty()) return true;
  }
  // Cleared so that line() does not go on showing the last line after the end.
  line_ = {};
  return false;
}

const std::optional<platform::Error>& ManifestReader::err() const {
  // Returned by reference, so the empty value for an unopened reader has to be static.
  static const std::optional<platform::Error> none;
  return scanner_ ? scanner_->err() : none;
}

}  // namespace malvoss::workspace::detail
