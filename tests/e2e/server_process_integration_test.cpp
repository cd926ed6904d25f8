// The spawned `malvoss server --config` on PostgreSQL, nats-server and moto: start-up order,
// serving, the ordered shutdown and the start-up failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>

#include "platform/sql/db.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"
#include "tests/e2e/spawned_server.hpp"

namespace malvoss::e2e {
namespace {

// A raw loopback connection, so a request can be left half sent.
class RawConn {
 public:
  // A failed socket() leaves fd_ at -1, and the && then skips connect(), so ok_ stays false and
  // the destructor closes nothing.
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A read that stays silent for 20 seconds fails, and receive() then returns what it has
    // instead of hanging the test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // True if the whole text was taken in one call. MSG_NOSIGNAL turns writing to a closed
  // connection into an error, where SIGPIPE would end the test program.
  bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything until the peer closes or the answer's body is complete (Content-Length).
  std::string receive() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Close, error and timeout end the loop alike; the caller judges the text that arrived.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      const auto head_end = got.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::smatch m;
      const std::string head = got.substr(0, head_end);
      // The head is looked at again after each chunk. The 4 is the blank line's \r\n\r\n: with a
      // head of 100 bytes and a length of 20 the answer is complete at 124 bytes. Without a
      // Content-Length the loop runs until the peer closes or the timeout.
      if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")) &&
          got.size() >= head_end + 4 + std::stoul(m[1].str()))
        break;
    }
    return got;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Returns the raw answer, status line included, or an empty string when nothing listens on the
// port, so that the callers' searches fail with an ordinary message.
std::string post(int port, std::string_view path, std::string_view body) {
  RawConn c(port);
  if (!c.ok()) return {};
  c.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
                     "{}\r\nConnection: close\r\n\r\n{}",
                     path, body.size(), body));
  return c.receive();
}

// Each test gets its own SpawnedServer, with its own folder and database. The child process is
// started by the test itself, since the tests differ in configuration and in how start-up is meant
// to end.
class ServerProcessIntegration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.error(), ""); }

  fs::path dir() const { return server_.dir(); }

  // The configuration file on `nats_url`; `extra` lines are appended.
  fs::path write_config(const std::string& nats_url, const std::string& extra = "") {
    return server_.write_config(extra, nats_url);
  }

  platform::Result<testing::ChildProcess> start(std::vector<std::string> args) { return server_.spawn(std::move(args)); }

  // The number of tables in the server's database.
  long tables() const {
    // Connects anew on each call, independently of the spawned process. A failure gives -1, so it
    // cannot be mistaken for an empty database, which counts 0.
    auto db = platform::sql::open_postgres(platform::Context::background(), server_.db_url(), {});
    if (!db) return -1;
    auto row = db->query_row(platform::Context::background(),
                             "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'");
    if (!row) return -1;
    auto n = row->get<long>(0);
    return n ? *n : -1;
  }

  // The shell's convention in one number: a normal exit keeps its code, and a death by signal
  // gives 128 plus the signal, so SIGKILL (9) reads as 137 and cannot pass for 0 or 1.
  static int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  SpawnedServer server_{"server_process"};
  // Initialised from server_, so it must stay declared after it.
  int port_ = server_.port();
};

TEST_F(ServerProcessIntegration, MigratesSeedsServesAndStopsInOrderWithARequestInFlight) {
  const fs::path ws = dir() / "file-ws";
  auto cfg = write_config(server_.nats().url(), "workspace_root: " + ws.string() + "\n");
  // A blank --workspace-root keeps the file's.
  auto proc = start({"--config", cfg.string(), "--workspace-root", "   "});
  ASSERT_TRUE(proc) << proc.error().message();
  const std::string listening = fmt::format("Listening on :{}", port_);
  // Also stops waiting when the process dies, so a broken start-up fails right away with the log's
  // tail; the next assertion tells the two cases apart.
  ASSERT_TRUE(eventually([&] { return slurp(proc->log()).find(listening) != std::string::npos || !proc->running(); }))
      << proc->log_tail();
  ASSERT_TRUE(proc->running()) << proc->log_tail();
  std::string log = slurp(proc->log());
  EXPECT_NE(log.find("Database initialized successfully"), std::string::npos);
  EXPECT_NE(log.find("Storage initialized successfully"), std::string::npos);
  EXPECT_NE(log.find("Using server workspace root from config: " + ws.string()), std::string::npos);
  EXPECT_EQ(log.find("Using workspace root from flag"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(ws / ".tovrin"));
  EXPECT_GT(tables(), 20);

  // The seeded administrator logs in.
  std::smatch m;
  // The match keeps iterators into `log`, which is why the log was copied into a variable and must
  // stay unchanged while m[1] is in use below. The account comes from the log line, not from a
  // constant.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("default user created \\(email=([^)]+)\\)"))) << log;
  const std::string login = fmt::format(R"({{"account":"{}","password":"{}"}})", m[1].str(), kServerAdminPassword);
  const std::string answer = post(port_, "/v1/LoginByPassword", login);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"code\":0"), std::string::npos) << answer;
  EXPECT_EQ(m[1].str(), server_.admin_account());
  EXPECT_NE(server_.login(), "") << "the organisation's jwt";

  // A request whose body is still arriving when SIGTERM comes is answered before the exit.
  RawConn inflight(port_);
  ASSERT_TRUE(inflight.ok());
  // Content-Length announces the whole login, but just its first 10 bytes are sent, so the server
  // has to keep the request open for the rest.
  ASSERT_TRUE(inflight.send(fmt::format("POST /v1/LoginByPassword HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        login.size(), login.substr(0, 10))));
  // The pauses set the order: the head should have been read before the signal arrives, and the
  // shutdown should be under way before the rest of the body does.
  std::this_thread::sleep_for(200ms);
  const auto stop_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(proc->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(inflight.send(login.substr(10)));
  const std::string late = inflight.receive();
  EXPECT_NE(late.find("HTTP/1.1 200"), std::string::npos) << late;
  EXPECT_NE(late.find("\"code\":0"), std::string::npos) << late;

  const int status = proc->wait();
  // Counted from the signal, so the limit takes in the pause and the late answer as well as the
  // shutdown itself.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 15s);
  EXPECT_EQ(exit_status(status), 0) << proc->log_tail();
  // Read again after the exit: the earlier copy of the log was taken before the shutdown began.
  EXPECT_EQ(slurp(proc->log()).find("Timeout. Forced exit."), std::string::npos);
}

TEST_F(ServerProcessIntegration, UnreachableNatsEndsTheProcessBeforeTheDatabase) {
  std::string gone;
  {
    // A real server is started to obtain a well-formed address, and the end of this block takes it
    // down again, so that nothing answers there.
    auto n = testing::NatsServer::start();
    ASSERT_TRUE(n);
    gone = n->url();
  }
  // No workspace_root: the scheduler's host path root is exported instead.
  const fs::path host_root = dir() / "host-root";
  auto cfg = write_config(gone, "scheduler:\n  mode: process\n  workspace_host_path_root: " + host_root.string() + "\n");
  auto proc = start({"--config", cfg.string()});
  ASSERT_TRUE(proc) << proc.error().message();
  const int status = proc->wait();
  EXPECT_EQ(exit_status(status), 1);
  const std::string log = slurp(proc->log());
  EXPECT_NE(log.find("Failed to create event publisher"), std::string::npos) << log;
  // The process fails, yet the workspace root was already settled and its folder made, which the
  // next check confirms on disk.
  EXPECT_NE(log.find("Using server workspace root from config: " + host_root.string()), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(host_root / ".tovrin"));
  // No table exists, so the migrations did not run. An unreachable database would give -1 and fail
  // here too.
  EXPECT_EQ(tables(), 0);
}

TEST_F(ServerProcessIntegration, ASeedFailureEndsTheProcessBeforeListening) {
  // The seed scripts are read from the working directory.
  const fs::path scripts = dir() / "deployments" / "dev" / "seed";
  fs::create_directories(scripts);
  // The statement parses but names a table that does not exist, so it fails when it is executed,
  // after the migrations have built the schema.
  std::ofstream(scripts / "001_broken.sql") << "INSERT INTO no_such_table (id) VALUES (1);\n";
  auto proc = start({"--config", write_config(server_.nats().url()).string()});
  ASSERT_TRUE(proc) << proc.error().message();
  const int status = proc->wait();
  EXPECT_EQ(exit_status(status), 1);
  const std::string log = slurp(proc->log());
  EXPECT_NE(log.find("Failed to seed initial data"), std::string::npos) << log;
  // The seed error has to stop start-up before the port is opened, while the database line below
  // shows that it got past the step before.
  EXPECT_EQ(log.find("Listening on"), std::string::npos) << log;
  EXPECT_NE(log.find("Database initialized successfully"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::e2e
