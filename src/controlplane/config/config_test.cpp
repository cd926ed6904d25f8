/*
 * Tests the settings checks, the default paths, the address rules, the enrollment token file and
 * the move of legacy folders. Most path tests build a Host over a temporary folder or one whose
 * lookups fail, so they do not depend on the user's real folders; one test changes the process
 * environment to exercise current_host. The token and migration tests work on real files and check
 * contents, permission bits and leftovers as well as the returned value. Error texts are mostly
 * compared in full, so rewording a message means changing the tables here.
 */
#include "controlplane/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/tempdir.hpp"

namespace malvoss::controlplane::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// As long as a generated token and made of an allowed character, so it passes both token rules.
const std::string kToken(43, 'a');

// The lambdas hold their own copy of `home`, so the Host stays usable after the argument is gone.
// The folders need not exist.
Host host_at(const fs::path& home) {
  return Host{[home] { return platform::Result<std::string>((home / ".config").string()); },
              [home] { return platform::Result<std::string>(home.string()); }};
}

// Both lookups fail, which drives the default paths to their bare file names.
Host no_host() {
  return Host{[] { return platform::Result<std::string>(platform::fail("no config dir")); },
              [] { return platform::Result<std::string>(platform::fail("no home")); }};
}

// A file that cannot be opened reads as "", so an empty result does not prove that the file
// exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces existing content. Write errors are not reported here;
// they would show up in later checks.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Matches the start of the name, since the middle part of a temporary name varies. A missing
// folder counts as having none.
bool has_temp_files(const fs::path& dir) {
  if (!fs::exists(dir)) return false;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".enrollment-", 0) == 0) return true;
  }
  return false;
}

// Each case starts from a valid Config and applies one change, so the expected message can be
// traced to that change. The values sit on both sides of the limits, such as code lengths 3 and 4,
// or 8 and 9.
TEST(Config, Validate) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    std::string err;  // "" passes
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"blank token", [](Config& c) { c.enrollment_token = " \t\n"; }, "enrollment_token is required"},
      {"trailing space", [](Config& c) { c.enrollment_token = kToken + " "; }, ErrTokenCharset.message()},
      {"trailing line end", [](Config& c) { c.enrollment_token = kToken + "\n"; }, ErrTokenCharset.message()},
      {"comma", [](Config& c) { c.enrollment_token = "abc,defghijklmnopq"; }, ErrTokenCharset.message()},
      {"non-ascii", [](Config& c) { c.enrollment_token = "abcdefghijklmnop\xc3\xa9"; }, ErrTokenCharset.message()},
      {"empty host", [](Config& c) { c.listen_addr = ":8787"; }, ""},
      {"ipv6", [](Config& c) { c.listen_addr = "[::]:8787"; }, ""},
      {"port 0", [](Config& c) { c.listen_addr = "127.0.0.1:0"; }, ""},
      {"no colon", [](Config& c) { c.listen_addr = "localhost"; },
       "listen_addr \"localhost\" is invalid: expected host:port: address localhost: missing port in address"},
      {"port 70000", [](Config& c) { c.listen_addr = "127.0.0.1:70000"; },
       "listen_addr \"127.0.0.1:70000\" is invalid: expected host:port, bad port \"70000\""},
      {"port -1", [](Config& c) { c.listen_addr = "127.0.0.1:-1"; },
       "listen_addr \"127.0.0.1:-1\" is invalid: expected host:port, bad port \"-1\""},
      {"empty port", [](Config& c) { c.listen_addr = "127.0.0.1:"; },
       "listen_addr \"127.0.0.1:\" is invalid: expected host:port, bad port \"\""},
      {"request timeout", [](Config& c) { c.request_timeout = 0s; }, "request_timeout must be positive, got 0s"},
      {"heartbeat timeout", [](Config& c) { c.heartbeat_timeout = -90s; },
       "heartbeat_timeout must be positive, got -1m30s"},
      {"body deadline", [](Config& c) { c.read_body_deadline = 0s; }, "read_body_deadline must be positive, got 0s"},
      {"registration Open", [](Config& c) { c.registration_mode = "Open"; },
       "registration_mode \"Open\" is invalid: want open or closed"},
      {"registration closed", [](Config& c) { c.registration_mode = "closed"; }, ""},
      {"session ttl", [](Config& c) { c.session_ttl = 0s; }, "session_ttl must be positive, got 0s"},
      {"claim ttl", [](Config& c) { c.claim_ttl = -1h; }, "claim_ttl must be positive, got -1h0m0s"},
      {"code 4", [](Config& c) { c.claim_code_length = 4; }, ""},
      {"code 8", [](Config& c) { c.claim_code_length = 8; }, ""},
      {"code 3", [](Config& c) { c.claim_code_length = 3; }, "claim_code_length must be between 4 and 8, got 3"},
      {"code 9", [](Config& c) { c.claim_code_length = 9; }, "claim_code_length must be between 4 and 8, got 9"},
      // The first failing rule wins.
      {"order", [](Config& c) { c.listen_addr = "x"; c.request_timeout = 0s; },
       "listen_addr \"x\" is invalid: expected host:port: address x: missing port in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // validate does not look at db_path, so a Host without folders is enough and the environment
    // stays out of the test.
    Config c = default_config(no_host());
    c.enrollment_token = kToken;
    tc.change(c);
    auto st = c.validate();
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.err);
    }
  }
  Config c;
  c.enrollment_token = kToken + " ";
  // Compares the error's identity, where the table above compares text. Callers can rely on
  // platform::is to recognise this failure.
  EXPECT_TRUE(platform::is(c.validate().error(), ErrTokenCharset));
}

TEST(Config, Defaults) {
  // The folder does not have to exist, because the defaults are built as strings without touching
  // the disk.
  const Config c = default_config(host_at("/home/ada"));
  EXPECT_EQ(c.listen_addr, "127.0.0.1:8787");
  EXPECT_EQ(c.db_path, "/home/ada/.config/Malvoss/controlplane.db");
  EXPECT_EQ(c.request_timeout, 30s);
  EXPECT_EQ(c.heartbeat_timeout, 35s);
  EXPECT_EQ(c.registration_mode, "open");
  EXPECT_EQ(c.session_ttl, 720h);
  EXPECT_EQ(c.claim_ttl, 5min);
  EXPECT_EQ(c.claim_code_length, 5);
  EXPECT_TRUE(c.local_admin);
  EXPECT_FALSE(c.nats);
  EXPECT_FALSE(c.database);
  EXPECT_EQ(default_token_path(host_at("/home/ada")), "/home/ada/.config/Malvoss/enrollment.token");
  EXPECT_EQ(default_db_path(no_host()), "controlplane.db");
  EXPECT_EQ(default_token_path(no_host()), "enrollment.token");
}

TEST(Config, CurrentHostFollowsXdg) {
  auto dir = testing::TempDir::create("cphost");
  ASSERT_TRUE(dir);
  const std::string home = dir->path().string();
  const char* old_home = std::getenv("HOME");
  // Copied into a string because setenv below may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // From here to the end the checks are EXPECT, not ASSERT: an ASSERT would leave the test before
  // HOME is put back.
  EXPECT_EQ(default_token_path(current_host()), home + "/.config/Malvoss/enrollment.token");
  ::setenv("XDG_CONFIG_HOME", (home + "/xdg").c_str(), 1);
  EXPECT_EQ(default_db_path(current_host()), home + "/xdg/Malvoss/controlplane.db");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME makes the lookup fail, so the result is the bare name and not a
  // path under $HOME/.config.
  EXPECT_EQ(default_db_path(current_host()), "controlplane.db");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

// The second case shows that spaces around the URL and the case of its scheme do not matter. "%zz"
// cannot be a scheme, so that URL gets the same message as a wrong one.
TEST(Config, ValidateCluster) {
  const struct {
    std::optional<std::string> nats, db;
    std::string err;
  } cases[] = {
      {"nats://127.0.0.1:4222", "postgres://u@h/db", ""},
      {" NATS://h:4222 ", "PostgreSQL://u@h/db", ""},
      {std::nullopt, "postgres://h", "nats url is required"},
      {"  ", "postgres://h", "nats url is required"},
      {"tls://h:4222", "postgres://h", "nats url must use the nats scheme"},
      {"nats://h", std::nullopt, "database url is required"},
      {"nats://h", "mysql://h/db", "database url must use the postgres scheme"},
      {"nats://h", "%zz://h", "database url must use the postgres scheme"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    Config c;
    // nullopt leaves the section absent, while "  " gives a section with a blank URL; both must
    // produce the "required" error.
    if (tc.nats) c.nats = malvoss::config::NATSConfig{*tc.nats};
    if (tc.db) c.database = malvoss::config::DatabaseConfig{*tc.db, false};
    auto st = c.validate_cluster();
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.err);
    }
  }
}

// The two answers differ on purpose for wildcard hosts. ":8787" listens beyond this machine, so it
// is not loopback, yet the local agent reaches it through 127.0.0.1. An address that cannot be
// split, such as "nocolon", is not loopback and is returned as it came.
TEST(Config, LoopbackAndDialAddress) {
  const struct {
    std::string addr;
    bool loopback;
    std::string dial;
  } cases[] = {
      {"127.0.0.1:8787", true, "127.0.0.1:8787"},
      {":8787", false, "127.0.0.1:8787"},
      {"0.0.0.0:8787", false, "127.0.0.1:8787"},
      {"[::]:8787", false, "[::1]:8787"},
      {"[::1]:8787", true, "[::1]:8787"},
      {"localhost:8787", true, "localhost:8787"},
      {"LOCALHOST:8787", false, "LOCALHOST:8787"},
      {"127.9.9.9:1", true, "127.9.9.9:1"},
      {"[::ffff:127.0.0.1]:1", true, "[::ffff:127.0.0.1]:1"},
      {"192.168.1.2:8787", false, "192.168.1.2:8787"},
      {"example.com:80", false, "example.com:80"},
      {"nocolon", false, "nocolon"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    EXPECT_EQ(is_loopback_addr(tc.addr), tc.loopback);
    EXPECT_EQ(dial_addr_for(tc.addr), tc.dial);
  }
}

TEST(ResolveToken, ExplicitGeneratedAndFile) {
  auto dir = testing::TempDir::create("cptoken");
  ASSERT_TRUE(dir);
  // Neither level exists yet, so writing the token has to create the folders too.
  const fs::path folder = dir->path() / "a" / "Malvoss";
  const std::string path = (folder / "enrollment.token").string();

  // Fifteen characters, one below the minimum; the accepted token further down has exactly
  // sixteen.
  auto short_token = resolve_token("abcdefghijklmno", path);
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().message(), "explicit token is too short: at least 16 characters required");
  // Seventeen characters, so the length rule is met and the semicolon is the sole reason to refuse
  // it.
  auto bad = resolve_token("abcdefghijklmnop;", path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(platform::is(bad.error(), ErrTokenCharset));
  // A refused token must not reach the disk, or the next run would pick it up from the file.
  EXPECT_FALSE(fs::exists(path));

  auto t = resolve_token("abcdefghijklmnop", path);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "abcdefghijklmnop");
  EXPECT_EQ(read(path), "abcdefghijklmnop");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: owner read and
  // write here, and owner access alone for the new folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(has_temp_files(folder));
  // With no explicit token, the one saved by the call above must come back.
  auto again = resolve_token("", path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "abcdefghijklmnop");

  // Trimmed read; the file is not rewritten.
  write(path, "  0123456789abcdef-_\r\n");
  auto trimmed = resolve_token("", path);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, "0123456789abcdef-_");
  EXPECT_EQ(read(path), "  0123456789abcdef-_\r\n");

  // An existing but empty file is expected to be an error, not a reason to generate a token as for
  // a missing file.
  write(path, "");
  auto empty = resolve_token("", path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "token file " + path + " does not contain a valid token");
  // Shows that the failed call wrote no token into the file.
  EXPECT_EQ(read(path), "");
  // Long enough at eighteen characters, but the quote is not allowed. The error must name the file
  // and still be recognised as ErrTokenCharset through the added prefix.
  write(path, "0123456789abcdef\"x");
  auto charset = resolve_token("", path);
  ASSERT_FALSE(charset);
  EXPECT_EQ(charset.error().message(), "token file " + path + ": " + ErrTokenCharset.message());
  EXPECT_TRUE(platform::is(charset.error(), ErrTokenCharset));

  // Missing: a fresh token, written for the next run.
  fs::remove(path);
  auto fresh = resolve_token("", path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 43u);
  EXPECT_TRUE(validate_token_charset(*fresh));
  EXPECT_EQ(read(path), *fresh);
  EXPECT_FALSE(has_temp_files(folder));
  // A generated token has to pass the startup checks as well, otherwise a first run could not use
  // its own token.
  Config c;
  c.enrollment_token = *fresh;
  EXPECT_TRUE(c.validate());
}

TEST(ResolveToken, FailuresLeaveNoTemporaryFile) {
  auto dir = testing::TempDir::create("cptoken");
  ASSERT_TRUE(dir);
  // A folder in the token's place: the rename fails after the temporary file was written.
  const fs::path path = dir->path() / "enrollment.token";
  // A regular file cannot be renamed over a folder, and the child makes sure the folder is not
  // empty.
  fs::create_directories(path / "inside");
  auto r = resolve_token("abcdefghijklmnopq", path.string());
  ASSERT_FALSE(r);
  // Only the start is compared, as the rest holds the name of the temporary file and the system's
  // reason.
  EXPECT_EQ(r.error().message().rfind("rename token file to " + path.string() + ": rename ", 0), 0u)
      << r.error().message();
  // The token must not leak into the message, even though the failure happened while storing it.
  EXPECT_EQ(r.error().message().find("abcdefghijklmnopq"), std::string::npos);
  EXPECT_FALSE(has_temp_files(dir->path()));

  // A file where the folder should be.
  write(dir->path() / "file", "x");
  // The parent is a regular file, so the open fails with "not a directory" and not with "not
  // found". Such a read failure must be returned; generating a new token is for a missing file.
  auto nodir = resolve_token("", (dir->path() / "file" / "enrollment.token").string());
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().message(), "read token file " + (dir->path() / "file/enrollment.token").string() +
                                         ": open " + (dir->path() / "file/enrollment.token").string() +
                                         ": not a directory");
}

TEST(MigrateLegacyDirs, MovesWholeOrCopiesMissing) {
  auto dir = testing::TempDir::create("cpmigrate");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path();
  const fs::path cfg = home / ".config";
  // Only the legacy folder: moved whole.
  write(cfg / "Halvine" / "enrollment.token", "old-token-0123456789");
  // A nested file shows that the move takes subfolders along.
  write(cfg / "Halvine" / "sub" / "deep.txt", "deep");
  // Both: only the missing files are copied; existing ones stay.
  write(home / ".local/state/halvine/keep.txt", "legacy");
  write(home / ".local/state/halvine/new.txt", "new from legacy");
  write(home / ".local/state/halvine/nested/n.txt", "n");
  // 0640 differs from the mode a new file gets under the usual umask (0644), so the check below
  // can tell a copied mode from a default one.
  fs::permissions(home / ".local/state/halvine/new.txt", fs::perms(0640));
  // The same name exists in both folders with different text, which reveals whether the copy
  // overwrites newer data.
  write(home / ".local/state/malvoss/keep.txt", "current");

  ASSERT_TRUE(migrate_legacy_dirs(host_at(home)));
  // The legacy folder is gone after a whole move, unlike the copied one under .local/state, which
  // stays.
  EXPECT_FALSE(fs::exists(cfg / "Halvine"));
  EXPECT_EQ(read(cfg / "Malvoss/enrollment.token"), "old-token-0123456789");
  EXPECT_EQ(read(cfg / "Malvoss/sub/deep.txt"), "deep");
  EXPECT_EQ(read(home / ".local/state/malvoss/keep.txt"), "current");
  EXPECT_EQ(read(home / ".local/state/malvoss/new.txt"), "new from legacy");
  EXPECT_EQ(read(home / ".local/state/malvoss/nested/n.txt"), "n");
  EXPECT_EQ(fs::status(home / ".local/state/malvoss/new.txt").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_TRUE(fs::exists(home / ".local/state/halvine/keep.txt"));  // a copy never deletes
  // A second run has nothing to do.
  EXPECT_TRUE(migrate_legacy_dirs(host_at(home)));
  // When neither folder can be determined, the migration is expected to succeed without doing
  // anything.
  EXPECT_TRUE(migrate_legacy_dirs(no_host()));
}

// Regular files stand where both new folders belong, so both migrations must fail. The second has
// to be tried even though the first went wrong.
TEST(MigrateLegacyDirs, ReportsEveryFailure) {
  auto dir = testing::TempDir::create("cpmigrate");
  ASSERT_TRUE(dir);
  const fs::path home = dir->path();
  write(home / ".config/Halvine/a.txt", "a");
  write(home / ".config/Malvoss", "a file, not a folder");
  write(home / ".local/state/halvine/b.txt", "b");
  write(home / ".local/state/malvoss", "a file too");
  auto st = migrate_legacy_dirs(host_at(home));
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  EXPECT_NE(msg.find(".config/Malvoss"), std::string::npos) << msg;
  // The line break together with the two paths shows that both failures are in the one error.
  EXPECT_NE(msg.find("\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find(".local/state/malvoss"), std::string::npos) << msg;
  // A failed migration must leave the legacy data in place, as it may be the last copy.
  EXPECT_TRUE(fs::exists(home / ".config/Halvine/a.txt"));
}

}  // namespace
}  // namespace malvoss::controlplane::config
