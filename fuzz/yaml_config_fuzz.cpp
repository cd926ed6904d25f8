// The server's and the command line's YAML configuration files, read the way the processes read
// them (from a file in memory, environment references expanded).
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "config/load.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("config.yaml", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  std::ostringstream out;
  config::LoadOptions opts;
  opts.lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/x";
    return std::nullopt;
  };
  opts.out = &out;
  config::Config server;
  (void)config::load_yaml_local_file(path, server, opts);
  config::WorkerConfig worker;
  (void)config::load_yaml_local_file(path, worker, opts);
  return 0;
}
