/*
 * Creates a throwaway PostgreSQL cluster under /tmp and runs it while a PostgresServer lives.
 * start() settles which user to run as, prepares the dir, runs initdb, then appends settings and
 * starts the server. initdb and pg_ctl go through run_pg(), which waits for them to end; the
 * server itself stays in the background, so the object holds no child process and its destructor
 * stops the server through pg_ctl. The user chosen at the start is kept in run_as_ because later
 * pg_ctl calls need the same one. Tests can share one server through shared() and get separate
 * databases from create_database().
 */
#include "testing/postgres_server.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "testing/process.hpp"

namespace malvoss::testing {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Debian keeps these programs in a folder per major version that is not on PATH, hence the full
// path.
const std::filesystem::path kBinDir = "/usr/lib/postgresql/15/bin";

// Runs one PostgreSQL program to completion, as the postgres user when switch_user is set.
Status run_pg(bool switch_user, const std::filesystem::path& dir, const std::string& log_name,
              std::vector<std::string> args) {
  std::vector<std::string> argv;
  // The command becomes: runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D and so on.
  // The "--" keeps runuser from reading the program's options as its own.
  if (switch_user) argv = {"runuser", "-u", "postgres", "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto proc = ChildProcess::spawn({
      .argv = std::move(argv),
      .env = {{"HOME", dir.string()}, {"LC_ALL", "C.UTF-8"}},
      .cwd = dir,
      .log = dir / log_name,
  });
  if (!proc) return fail(proc.error());
  int status = proc->wait();
  if (status != 0) {
    // args was copied into argv, not moved, so its front still names the program even when argv
    // begins with runuser.
    return fail(fmt::format("{} failed ({}); log {}:\n{}",
                            std::filesystem::path(args.front()).filename().string(),
                            describe_wait_status(status), proc->log().string(), proc->log_tail()));
  }
  return {};
}

// Makes a database name from at most 40 characters of the hint plus a number: "Store.Test" and 3
// give store_test_3, "9lives" and 1 give db_9lives_1, an empty hint and 1 give db__1. The cut
// keeps the name below PostgreSQL's 63-byte limit, past which the number would be lost. No quote
// character can get through, which the quoted name in CREATE DATABASE relies on.
std::string database_name(std::string_view hint, int n) {
  std::string name;
  for (char c : hint.substr(0, 40)) {
    // isalnum and tolower are undefined for negative values, which a plain char can have for a
    // non-ASCII byte.
    auto u = static_cast<unsigned char>(c);
    name += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name.insert(0, "db_");
  return fmt::format("{}_{}", name, n);
}

}  // namespace

Result<std::unique_ptr<PostgresServer>> PostgresServer::start() {
  auto failed = [](std::string why) { return fail(fmt::format("start PostgreSQL: {}", why)); };
  for (const char* prog : {"initdb", "pg_ctl", "postgres"}) {
    auto path = kBinDir / prog;
    if (::access(path.c_str(), X_OK) != 0) {
      return failed(fmt::format("{} not found (Debian package postgresql-15)", path.string()));
    }
  }

  RunAs run_as;
  if (::geteuid() == 0) {
    // The server refuses to run as root; CI does run as root.
    if (auto runuser = find_executable("runuser"); !runuser) {
      return failed(runuser.error().message());
    }
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return failed("no user named postgres to run the server as");
    run_as = {.switch_user = true, .uid = pw->pw_uid, .gid = pw->pw_gid};
  }

  // Under /tmp rather than $TMPDIR: the postgres user must be able to reach it.
  auto dir = TempDir::create("pg", "/tmp");
  if (!dir) return failed(dir.error().message());
  // initdb creates its data folder in here as the postgres user, so that user must own the dir.
  // Without a user switch chown is skipped.
  if (::chmod(dir->path().c_str(), 0755) != 0 ||
      (run_as.switch_user && ::chown(dir->path().c_str(), run_as.uid, run_as.gid) != 0)) {
    return failed(fmt::format("prepare {}: {}", dir->path().string(), std::strerror(errno)));
  }
  auto data = *dir / "data";
  // "-A trust" accepts connections without a password, which is why url() carries none. The fixed
  // locale and encoding keep sorting and text handling independent of the host's settings.
  if (auto st = run_pg(run_as.switch_user, dir->path(), "initdb.log",
                       {(kBinDir / "initdb").string(), "-D", data.string(), "-A", "trust", "-U",
                        "postgres", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"});
      !st) {
    return failed(st.error().message());
  }
  // The port is free when picked but another test may bind it before the server does: pick again
  // when the server reports it taken (a later "port =" line overrides an earlier one).
  for (int attempt = 1;; ++attempt) {
    auto port = free_port();
    if (!port) return failed(port.error().message());
    {
      // Appending makes these lines win over the ones initdb wrote. The socket folder is moved
      // into the temp dir because the default one may not be writable for this user. The last
      // three settings give up crash durability for speed.
      std::ofstream conf(data / "postgresql.conf", std::ios::app);
      conf << "\n# test fixture\n"
           << "listen_addresses = '127.0.0.1'\n"
           << "port = " << *port << "\n"
           << "unix_socket_directories = '" << dir->path().string() << "'\n"
           << "fsync = off\n"
           << "synchronous_commit = off\n"
           << "full_page_writes = off\n";
      if (!conf.flush()) return failed("append to postgresql.conf");
    }
    // With -w, pg_ctl returns once the server is ready or 60 s have passed, so success means it
    // can be used. The server's own messages go to postgres.log, which is searched below for a
    // port clash.
    auto st = run_pg(run_as.switch_user, dir->path(), "pg_ctl.log",
                     {(kBinDir / "pg_ctl").string(), "-D", data.string(), "-l",
                      (*dir / "postgres.log").string(), "-w", "-t", "60", "start"});
    if (st) return std::unique_ptr<PostgresServer>(new PostgresServer(std::move(*dir), run_as, *port));
    std::ifstream server_log(*dir / "postgres.log");
    std::string text((std::istreambuf_iterator<char>(server_log)), {});
    // A clash on attempts 1 to 4 leads to another port; on the fifth it is returned as the error.
    // Other failures are returned at once.
    if (attempt < 5 && text.find("Address already in use") != std::string::npos) {
      // pg_ctl appends to this log, so an old clash left in it would make a later, different
      // failure look like another clash.
      std::filesystem::remove(*dir / "postgres.log");
      continue;
    }
    return failed(fmt::format("{}\nserver log:\n{}", st.error().message(), text));
  }
}

Result<PostgresServer*> PostgresServer::shared() {
  // A failed start is kept too: later calls return the same error and do not try again. On success
  // the static's destructor stops the server at normal program exit.
  static const Result<std::unique_ptr<PostgresServer>> instance = start();
  if (!instance) return fail(instance.error());
  return instance->get();
}

PostgresServer::PostgresServer(TempDir dir, RunAs run_as, std::uint16_t port)
    : dir_(std::move(dir)), run_as_(run_as), port_(port) {}

PostgresServer::~PostgresServer() {
  auto stop = [&](const char* mode) {
    return run_pg(run_as_.switch_user, dir_.path(), "pg_ctl.log",
                  {(kBinDir / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", mode,
                   "-w", "-t", "30", "stop"});
  };
  // "fast" disconnects clients and shuts down in order; if that fails, "immediate" ends the server
  // without a checkpoint. This runs before dir_ is destroyed, so pg_ctl still finds the data
  // folder.
  if (!stop("fast")) stop("immediate");
}

// Immediate mode acts like a crash: the next start replays the write-ahead log. As
// synchronous_commit is off, transactions committed just before the stop may be missing
// afterwards.
platform::Status PostgresServer::stop() {
  return run_pg(run_as_.switch_user, dir_.path(), "pg_ctl.log",
                {(kBinDir / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w", "-t",
                 "30", "stop"});
}

// The port is read from postgresql.conf again, so URLs handed out earlier stay valid.
platform::Status PostgresServer::restart() {
  return run_pg(run_as_.switch_user, dir_.path(), "pg_ctl.log",
                {(kBinDir / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
                 (dir_ / "postgres.log").string(), "-w", "-t", "60", "start"});
}

std::string PostgresServer::url(std::string_view database) const {
  return fmt::format("postgres://postgres@127.0.0.1:{}/{}?sslmode=disable", port_, database);
}

Result<std::string> PostgresServer::create_database(std::string_view name_hint) {
  // The counter keeps names apart when two callers pass the same hint.
  std::string name = database_name(name_hint, ++databases_);
  // CREATE DATABASE needs a connection to a database that already exists; initdb creates
  // "postgres".
  PGconn* conn = PQconnectdb(url("postgres").c_str());
  std::string err;
  if (PQstatus(conn) != CONNECTION_OK) {
    // A failed connect still yields an object that holds the message. It is copied into err before
    // PQfinish frees it.
    err = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, fmt::format("CREATE DATABASE \"{}\"", name).c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) err = PQresultErrorMessage(res);
    PQclear(res);
  }
  PQfinish(conn);
  if (!err.empty()) return fail(fmt::format("create database {}: {}", name, err));
  return url(name);
}

}  // namespace malvoss::testing
