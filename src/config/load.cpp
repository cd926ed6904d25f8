/*
 * Loads a YAML configuration file into one of two record types through a shared template. The text
 * is read up to a size cap, its environment references are replaced, and the result is parsed and
 * decoded straight into the caller's record. Failures are printed and returned, with parse and
 * decode errors sharing one message form.
 */
#include "config/load.hpp"

#include <iostream>

#include "config/yaml_decode.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"

namespace malvoss::config {

namespace {

template <class T>
platform::Status load(std::string_view path, T& target, const LoadOptions& options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  auto text = read_file(path);
  if (!text) {
    out << "[config] laod " << path << " failed, " << text.error().message() << "\n";
    return platform::fail(text.error());
  }
  // Expansion comes before parsing, so the replacement text settles a value's type: `$PORT` set to
  // 80 reads as a number.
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
  return platform::read_file(path, kMaxConfigFileBytes);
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
