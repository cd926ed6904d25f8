// The harness of this room's command tests: the automation and skill commands on a fresh tree
// per command line, the work run in the test's thread as the process runs it on its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace malvoss::cli::test {

struct Ran {
  bool parsed = false;  // the command tree accepted the line and its checks passed
  bool ok = false;      // ... and the call succeeded
  std::string out, err;
};

class CommandLine {
 public:
  explicit CommandLine(Endpoint ep) : endpoint_(std::move(ep)) {}

  Ran run(std::vector<std::string> args) {
    ClientCommands cc;
    cc.endpoint = [this] { return endpoint_; };
    bool worked = false;
    cc.run = [&worked](Work w) -> platform::Status {
      worked = w(platform::Context::background());
      return {};
    };
    platform::Command root;
    root.use = "malvoss";
    root.add_command(new_automation_command(cc));
    root.add_command(new_skill_command(cc));
    std::ostringstream out, err;
    root.set_out(out);
    root.set_err(err);
    root.silence_usage = true;
    Ran r;
    r.parsed = static_cast<bool>(root.execute(args));
    r.ok = r.parsed && worked;
    r.out = out.str();
    r.err = err.str();
    return r;
  }

 private:
  Endpoint endpoint_;
};

}  // namespace malvoss::cli::test
