// The harness of this room's command tests: the automation and skill commands on a fresh tree
// per command line, the work run in the test's thread as the process runs it on its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "testing/fake_http.hpp"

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

// The client's endpoint for a fake API server.
inline Endpoint at(const malvoss::testing::FakeHttpServer& fake) {
  return {.server_addr = "127.0.0.1:" + std::to_string(fake.port())};
}

struct Failing {
  std::vector<std::string> args;
  std::string err;  // after "Error: "
};

// Each line fails with its error alone on standard error and nothing on standard output;
// `checked` tells a call that failed (the line passed its checks) from a line its checks refused.
inline void expect_failures(CommandLine& cli, const std::vector<Failing>& cases, bool checked) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Ran r = cli.run(c.args);
    EXPECT_EQ(r.parsed, checked);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
}

}  // namespace malvoss::cli::test
