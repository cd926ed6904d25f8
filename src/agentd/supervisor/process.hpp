// Finding the OpenCode program and running it as a child process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::agentd::supervisor {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

inline const Error ErrBinaryNotFound = Error::make("supervisor: opencode executable not found");

// One child to start.
struct Spec {
  std::string binary;              // path or name; required
  std::vector<std::string> args;
  std::vector<std::string> env;    // KEY=VALUE over the agent's own environment
  std::string dir;                 // empty: the agent's own
};

class Process {
 public:
  virtual ~Process() = default;
  virtual Status start(const Context& ctx) = 0;
  virtual Status stop(const Context& ctx) = 0;
  virtual Status wait() = 0;
  // True once a started child has exited (its done signal), so a dead child can be noticed
  // without a health check.
  virtual bool exited() const = 0;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Makes a process object; starts nothing.
  virtual Result<std::unique_ptr<Process>> spawn(const Context& ctx, const Spec& spec) = 0;
};

// Children in a process group of their own; a stop kills the whole group.
class ExecSpawner final : public Spawner {
 public:
  Result<std::unique_ptr<Process>> spawn(const Context& ctx, const Spec& spec) override;
};

// What binary location reads from the machine; `current()` is this process's view.
struct LocateHost {
  std::string exe_dir;  // directory of the running executable; empty when unknown
  std::function<std::string(const char*)> getenv;
  std::function<Result<std::string>(std::string_view)> look_path;
  static LocateHost current();
};

// Finds the program: a given path (only when it holds a "/"), MALVOSS_OPENCODE_BIN, the install
// candidates, then PATH. Fails wrapping ErrBinaryNotFound.
Result<std::string> locate_binary(std::string_view binary, const LocateHost& host = LocateHost::current());

// The install candidates for `name`, in the order they are tried.
std::vector<std::string> binary_candidates(std::string_view name, const LocateHost& host);

// `base` without entries whose keys `extra` sets, then `extra`; an empty `extra` returns `base`.
std::vector<std::string> merge_env(const std::vector<std::string>& base, const std::vector<std::string>& extra);
// The text before the first "="; nullopt without "=" or when it begins with "=".
std::optional<std::string> env_key(std::string_view entry);

}  // namespace malvoss::agentd::supervisor
