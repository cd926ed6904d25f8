#include "config/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "config/yaml_decode.hpp"
#include "platform/text.hpp"

namespace malvoss::config {

namespace {

// The system's text for an errno, first letter lower-cased as in other tools' messages.
std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

template <class T>
platform::Status load(std::string_view path, T& target, const LoadOptions& options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  auto text = read_file(path);
  if (!text) {
    out << "[config] laod " << path << " failed, " << text.error().message() << "\n";
    return platform::fail(text.error());
  }
  auto node = parse_yaml(expand_env(*text, options.lookup));
  std::optional<platform::Error> err;
  if (node) {
    Decoder d;
    decode(*node, target, d);
    err = d.error();
  } else {
    err = node.error();
  }
  if (err) {
    out << "[config] decode " << path << " failed, " << err->message() << "\n";
    return platform::fail(*err);
  }
  return {};
}

}  // namespace

platform::Result<std::string> read_file(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::fail("open " + p + ": " + errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return platform::fail("read " + p + ": " + errno_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string expand_env(std::string_view text, const EnvLookup& lookup) {
  return lookup ? platform::expand_env(text, lookup) : platform::expand_env_os(text);
}

platform::Status load_yaml_local_file(std::string_view path, WorkerConfig& target, const LoadOptions& options) {
  return load(path, target, options);
}

platform::Status load_yaml_local_file(std::string_view path, Config& target, const LoadOptions& options) {
  return load(path, target, options);
}

}  // namespace malvoss::config
