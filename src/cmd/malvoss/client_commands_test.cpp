// The client commands run as the built program against a FakeHttpServer: where output and totals
// go, and the exit status after a failed main call or first chat message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/process/process.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

extern char** environ;

namespace malvoss::cmd {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

struct Ran {
  int status = -1;
  std::string out, err;
};

// The program with HOME in `home` and nothing of this process's environment but the sanitizers'.
Ran run_malvoss(const std::filesystem::path& home, std::vector<std::string> args) {
  auto ran = std::make_shared<Ran>();
  auto mu = std::make_shared<std::mutex>();
  std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).starts_with("ASAN_") || std::string_view(*e).starts_with("UBSAN_")) env.emplace_back(*e);
  platform::ProcessOptions o;
  o.program = MALVOSS_BINARY;
  o.args = std::move(args);
  o.env = std::move(env);
  o.out = platform::Redirect::capture([ran, mu](std::string_view s) {
    std::lock_guard lock(*mu);
    ran->out += s;
  });
  o.err = platform::Redirect::capture([ran, mu](std::string_view s) {
    std::lock_guard lock(*mu);
    ran->err += s;
  });
  auto p = platform::Process::start(platform::Context::background(), std::move(o));
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return {};
  (void)p->wait();
  std::lock_guard lock(*mu);
  if (auto st = p->exit_status()) ran->status = st->code;
  return *ran;
}

TEST(ClientCommandsProcess, OutputStreamsAndExitStatus) {
  FakeHttpServer fake;
  fake.on("POST /v1/ListSessions", FakeReply::json(200, R"({"code":0,"data":{"total":1,"offset":0,"limit":20,"items":[
    {"session_id":"ses_1","type":"task","status":"active","title":"T","message_count":2,
     "created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:09Z"}]}})"));
  fake.on("POST /v1/DetailProject", FakeReply::json(200, R"({"code":40401,"message":"project not found"})"));
  fake.on("POST /v1/CreateAutomation", FakeReply::json(200, R"({"code":40001,"message":"invalid automation schedule"})"));
  fake.on("POST /v1/AddProjectPlugin", FakeReply::json(200, R"({"code":0,"data":{"project_id":"prj_1",
    "plugin_code":"pdf","kind":"skill","associated":true,"changed":false}})"));
  fake.on("POST /v1/CreateInitialMessage", FakeReply::json(503, R"({"code":50001,"message":"run dispatch unavailable"})"));
  auto home = malvoss::testing::TempDir::create("client_process").value();
  std::filesystem::create_directories(home / ".malvoss");
  std::ofstream(home / ".malvoss" / "config.yaml") << "server_addr: \"127.0.0.1:" << fake.port() << "\"\n";
  const std::string closed = (home / "closed.yaml").string();
  std::ofstream(closed) << "server_addr: \"127.0.0.1:1\"\n";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // contained in standard output ("" : standard output is empty)
    std::string err;  // contained in standard error ("" : standard error is empty)
  };
  const std::vector<Case> cases = {
      {{"session", "ls"}, 0, "ses_1       task   active   T       2           2025-01-31T08:05:09Z\n",
       "\nTotal: 1, Offset: 0, Limit: 20\n"},
      // JSON: the items alone on standard output; log lines would go to standard error.
      {{"session", "ls", "--json"}, 0, "[\n  {\n    \"session_id\": \"ses_1\",", ""},
      {{"project", "get", "prj_x", "--json"}, 1, "", "get project: api error [40401]: project not found"},
      {{"chat", "hi"}, 1, "chat: initial message failed: unexpected status 503: ", ""},
      // A failed check or call of automation and skill is the command's error, with status 1.
      {{"automation", "create", "--prompt", "p"}, 1, "", "Error: --name is required\n"},
      {{"automation", "create", "--name", "n", "--prompt", "p", "--status", "enabled", "--mode", "interval",
        "--interval-minutes", "5"},
       1, "", "Error: create automation: api error [40001]: invalid automation schedule\n"},
      {{"skill", "add", "pdf", "--project-id", "prj_1"}, 0, "Skill pdf associated with project prj_1 (no change).\n", ""},
      {{"project", "ls", "--config", closed}, 1,
       R"(list projects: send request: Post \"http://127.0.0.1:1/v1/ListProjects\": )", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Ran r = run_malvoss(home.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.out.empty()) EXPECT_EQ(r.out, "");
    else EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.err.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace malvoss::cmd
