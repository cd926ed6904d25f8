// The process modes as a user runs them: the spawned `malvoss` with a temporary HOME, the real
// OpenCode and the fake LLM provider.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/http_client.hpp"
#include "testing/fake_llm.hpp"
#include "testing/opencode_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

#ifndef MALVOSS_BINARY
#error "MALVOSS_BINARY must name the built malvoss program"
#endif

namespace malvoss::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls until `pred` holds; false after `limit` (a failure guard, not a measured wait).
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One user's machine: a home folder and the environment every `malvoss` of the test gets.
class Machine {
 public:
  Machine() : dir_(testing::TempDir::create("e2e-modes").value()) {
    fs::create_directories(home());
    auto bin = testing::OpenCodeServer::binary();
    EXPECT_TRUE(bin) << (bin ? "" : bin.error().message());
    if (bin) opencode_ = bin->string();
    for (auto& [k, v] : testing::OpenCodeServer::environment(home(), "")) {
      if (k == "OPENCODE_SERVER_PASSWORD" || k == "OPENCODE_PASSWORD") continue;
      env_.emplace_back(k, v);
    }
    // The folders that unset XDG variables would give: OpenCode and malvoss read the same ones.
    env_.emplace_back("XDG_CONFIG_HOME", (home() / ".config").string());
    env_.emplace_back("XDG_STATE_HOME", (home() / ".local" / "state").string());
    env_.emplace_back("XDG_DATA_HOME", (home() / ".local" / "share").string());
    env_.emplace_back("HOME", home().string());
    env_.emplace_back("MALVOSS_OPENCODE_BIN", opencode_);
    env_.emplace_back("OPENCODE_PASSWORD", "");
    env_.emplace_back("OPENCODE_SERVER_PASSWORD", "");
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config() const { return home() / ".config" / "Malvoss"; }
  fs::path service_file() const { return home() / ".local" / "state" / "malvoss" / "opencode-service.json"; }

  platform::Result<testing::ChildProcess> start(std::vector<std::string> args, const std::string& log_name) {
    args.insert(args.begin(), MALVOSS_BINARY);
    testing::ChildProcess::Options o;
    o.argv = std::move(args);
    o.env = env_;
    o.cwd = dir_.path();
    o.log = dir_.path() / log_name;
    o.grace = 20000ms;
    return testing::ChildProcess::spawn(std::move(o));
  }

  // The OpenCode port the running agent published; 0 without a file.
  int opencode_port() const {
    const std::string text = slurp(service_file());
    const auto at = text.find("\"port\": ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 8));
  }

 private:
  testing::TempDir dir_;
  std::string opencode_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The pids of processes whose command line holds `needle`.
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    for (auto& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(ProcessModesIntegration, LocalModeStartsStopsAndRestartsCleanly) {
  Machine m;
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto first = m.start({"--listen", listen, "--heartbeat-timeout", "3s"}, "first.log");
  ASSERT_TRUE(first) << first.error().message();
  const std::string open = "malvoss: open http://" + listen + "/ in a browser";
  ASSERT_TRUE(eventually([&] { return slurp(first->log()).find(open) != std::string::npos || !first->running(); }))
      << first->log_tail();
  ASSERT_TRUE(first->running()) << first->log_tail();

  // The first administrator's password lives only in its file.
  const fs::path pw_file = m.config() / "initial-admin-password.txt";
  struct stat st {};
  ASSERT_EQ(::stat(pw_file.c_str(), &st), 0) << first->log_tail();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pw_text = slurp(pw_file);
  const auto at = pw_text.find("password: ");
  ASSERT_NE(at, std::string::npos);
  const std::string password = pw_text.substr(at + 10, pw_text.size() - at - 11);
  EXPECT_EQ(password.size(), 24u);
  EXPECT_NE(pw_text.find("登录名：admin"), std::string::npos) << pw_text;

  // The default workspace root with its guide; the node keeps the credential it was issued.
  EXPECT_TRUE(fs::exists(m.home() / "Malvoss" / "workspace" / "AGENTS.md"));
  const fs::path cred_file = m.config() / "node.credential";
  ASSERT_TRUE(eventually([&] { return fs::exists(cred_file); })) << first->log_tail();
  const std::string credential = slurp(cred_file);
  const std::string token = slurp(m.config() / "enrollment.token");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(eventually([&] { return m.opencode_port() != 0; })) << first->log_tail();
  const std::string serve_args = "serve --hostname 127.0.0.1 --port " + std::to_string(m.opencode_port());
  ASSERT_TRUE(eventually([&] { return !processes_with(serve_args).empty(); })) << first->log_tail();

  // SIGTERM: exit 0, OpenCode stopped, the endpoint file withdrawn.
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  const int status = first->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::describe_wait_status(status) << "\n"
                                                              << first->log_tail();
  EXPECT_FALSE(fs::exists(m.service_file()));
  EXPECT_TRUE(processes_with(serve_args).empty()) << "no OpenCode left";
  const std::string log = slurp(first->log());
  EXPECT_EQ(log.find(password), std::string::npos) << "the password never reaches the log";
  EXPECT_EQ(log.find(token), std::string::npos) << "nor the enrollment token";

  // A second start makes no new administrator and keeps the token and the node's credential.
  fs::remove(pw_file);
  auto second = m.start({"--listen", listen, "--heartbeat-timeout", "3s"}, "second.log");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(eventually([&] { return slurp(second->log()).find(open) != std::string::npos || !second->running(); }))
      << second->log_tail();
  ASSERT_TRUE(eventually([&] { return slurp(second->log()).find("connected to control plane") != std::string::npos; }))
      << second->log_tail();
  EXPECT_FALSE(fs::exists(pw_file));
  EXPECT_EQ(slurp(m.config() / "enrollment.token"), token);
  EXPECT_EQ(slurp(cred_file), credential);
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->wait(), 0) << second->log_tail();
}

}  // namespace
}  // namespace malvoss::e2e
