/*
 * Exercises temporary names, atomic replacement, removal and renaming, locks and capped reads on
 * real files. Each test owns a TempDir, whose destructor clears the tree even when an assertion
 * leaves the test early. Failures are provoked through the operating system itself, with a file
 * size limit, a directory in the way or a missing parent, and error texts are compared along with
 * the sentinels.
 */
#include "platform/fs/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/fs/dirs.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    auto dir = make_temp_dir("", "malvoss-files-*");
    // A constructor cannot use the ASSERT macros, which return from the function, so it throws.
    if (!dir) throw std::runtime_error(dir.error().message());
    path = *dir;
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(std::string_view rel) const { return path::join(path, rel); }
  // Lists every entry, hidden ones too, so a leftover ".secret.*.tmp" would show up in a
  // comparison.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename());
    return out;
  }
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps the permissions together with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool all_digits(std::string_view s) {
  // An empty string fails, so a name that lacks its random part does not pass.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

TEST(Files, TempNamesReplaceTheLastStar) {
  TempDir t;
  struct Row {
    const char* pattern;
    const char* prefix;
    const char* suffix;
  } rows[] = {
      {".cred-*", ".cred-", ""},
      {".x.*.tmp", ".x.", ".tmp"},
      {"a*b*c", "a*b", "c"},
      {"plain", "plain", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    auto f = create_temp(t.path, r.pattern);
    ASSERT_TRUE(f) << f.error().message();
    std::string name = path::base(f->path());
    EXPECT_EQ(path::dir(f->path()), t.path);
    ASSERT_TRUE(name.starts_with(r.prefix) && name.ends_with(r.suffix)) << name;
    // Cuts off prefix and suffix, leaving only what replaced the star. For "a*b*c" that is the
    // text between "a*b" and "c".
    EXPECT_TRUE(all_digits(std::string_view(name).substr(
        std::strlen(r.prefix), name.size() - std::strlen(r.prefix) - std::strlen(r.suffix))))
        << name;
    EXPECT_EQ(mode_of(f->path()), 0600u);
    // A directory given with a trailing slash must work too, and the same pattern must yield a
    // second, different name.
    auto again = create_temp(t.path + "/", r.pattern);
    ASSERT_TRUE(again);
    EXPECT_NE(again->path(), f->path());
  }

  auto d = make_temp_dir(t.path, ".skill-install-*");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(path::base(*d).starts_with(".skill-install-"));
  EXPECT_EQ(mode_of(*d), 0700u);

  auto bad = create_temp(t.path, "a/b*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "createtemp a/b*: pattern contains path separator");
  // The error comes from open on the generated name, so only its start can be predicted.
  auto no_dir = create_temp(t / "missing", "x*");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(is(no_dir.error(), ErrNotExist));
  EXPECT_TRUE(no_dir.error().message().starts_with("open " + t.path + "/missing/x"));
}

TEST(Files, AtomicWriteReplacesWholeOrNothing) {
  TempDir t;
  const std::string target = t / "secret";

  ASSERT_TRUE(write_file_atomic(target, "first", 0600));
  // The second write differs in length, mode and flushing, so neither old bytes nor the old mode
  // may remain.
  ASSERT_TRUE(write_file_atomic(target, "second, longer", 0640, false));
  EXPECT_EQ(slurp(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0640u);  // exact, whatever the umask
  EXPECT_EQ(t.names(), std::set<std::string>{"secret"});

  // A write that fails half-way (the file size limit cuts it) leaves the old content and
  // no temporary file.
  {
    // By default SIGXFSZ ends the process; once it is ignored, the write that passes the limit
    // fails with EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit drops, so it can be raised again. Of the 100 bytes the first write
    // stores 4 and the next one fails, which also exercises the partial-write loop.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    AtomicWriteStep step{};
    auto st = write_file_atomic(target, std::string(100, 'x'), 0600, true, &step);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are both restored before the assertions, so a failing check cannot leave
    // them in force.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(st);
    EXPECT_EQ(step, AtomicWriteStep::Write);
    EXPECT_TRUE(st.error().message().starts_with("write " + t.path + "/.secret."))
        << st.error().message();
    // This text is the system's reason for EFBIG, not the ErrFileTooLarge sentinel that read_file
    // uses.
    EXPECT_TRUE(st.error().message().ends_with(".tmp: file too large")) << st.error().message();
  }
  EXPECT_EQ(slurp(target), "second, longer");
  EXPECT_EQ(t.names(), std::set<std::string>{"secret"});

  // A rename that cannot happen (a directory is in the way) also leaves no temporary file.
  fs::create_directories(t / "taken/child");
  AtomicWriteStep step{};
  // A file cannot be renamed over a directory, so all the steps before the rename succeed and only
  // that one fails.
  auto blocked = write_file_atomic(t / "taken", "data", 0600, true, &step);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(step, AtomicWriteStep::Rename);
  EXPECT_TRUE(blocked.error().message().starts_with("rename ")) << blocked.error().message();
  EXPECT_EQ(t.names(), (std::set<std::string>{"secret", "taken"}));

  auto no_parent = write_file_atomic(t / "no/such/file", "data", 0600, true, &step);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(is(no_parent.error(), ErrNotExist));
  EXPECT_EQ(step, AtomicWriteStep::CreateTemp);
}

TEST(Files, RemoveAndRenameNeverFollowLinks) {
  TempDir t;
  fs::create_directories(t / "target/sub");
  std::ofstream(t / "target/sub/keep") << "kept";
  fs::create_symlink(t / "target", t / "link");
  fs::create_directories(t / "tree/a/b");
  // This link leads out of the tree that is removed below, so following it would delete
  // target/sub/keep.
  fs::create_symlink(t / "target", t / "tree/a/inner-link");
  std::ofstream(t / "tree/a/b/file") << "x";

  ASSERT_TRUE(remove_path(t / "link"));  // the link goes, the directory stays
  EXPECT_TRUE(fs::exists(t / "target/sub/keep"));
  ASSERT_TRUE(remove_all(t / "tree"));
  EXPECT_FALSE(fs::exists(t / "tree"));
  EXPECT_TRUE(fs::exists(t / "target/sub/keep"));
  EXPECT_TRUE(remove_all(t / "tree"));  // missing: fine

  // os.Remove's texts: rmdir's reason for a directory, unlink's for anything else.
  EXPECT_EQ(remove_path(t / "target").error().message(),
            "remove " + t.path + "/target: directory not empty");
  // Both unlink and rmdir report ENOENT here, so either reason gives the same text.
  auto missing = remove_path(t / "nope");
  EXPECT_EQ(missing.error().message(), "remove " + t.path + "/nope: no such file or directory");
  EXPECT_TRUE(is(missing.error(), ErrNotExist));

  ASSERT_TRUE(rename_path(t / "target", t / "moved"));
  EXPECT_TRUE(fs::exists(t / "moved/sub/keep"));
  // The source moved away just above, so the error must name both paths and match ErrNotExist.
  auto gone = rename_path(t / "target", t / "again");
  EXPECT_EQ(gone.error().message(),
            "rename " + t.path + "/target " + t.path + "/again: no such file or directory");
  EXPECT_TRUE(is(gone.error(), ErrNotExist));
}

// Two opens of one file in one process exclude each other, which fcntl locks would not.
TEST(Files, ExclusiveLockHoldsPerOpenFile) {
  TempDir t;
  const std::string path = t / "x.lock";
  // Each call opens the path afresh and so gets its own open file description; a duplicated
  // descriptor would share the lock.
  auto open_lock = [&] { return File(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), path); };
  File a = open_lock();
  File b = open_lock();
  ASSERT_TRUE(a.is_open() && b.is_open());

  ASSERT_TRUE(lock_exclusive(a));
  // LOCK_NB turns a conflict into an immediate EWOULDBLOCK; a waiting call would hang the test,
  // since the holder is in the same thread.
  EXPECT_EQ(::flock(b.fd(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(unlock(a));
  ASSERT_TRUE(lock_exclusive(b));
  EXPECT_EQ(::flock(a.fd(), LOCK_EX | LOCK_NB), -1);
  ASSERT_TRUE(b.close());  // closing releases
  // Succeeds only because closing `b` gave up its lock without an unlock call.
  EXPECT_EQ(::flock(a.fd(), LOCK_EX | LOCK_NB), 0);

  // Descriptor -1 makes flock fail with EBADF, and File's destructor skips negative descriptors.
  auto bad = lock_exclusive(File(-1, path));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "flock " + path + ": bad file descriptor");
}

TEST(Files, ReadFileEnforcesTheCap) {
  TempDir t;
  const std::string p = t / "data";
  std::ofstream(p) << "0123456789";

  // The cap is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(*read_file(p, 10), "0123456789");
  EXPECT_EQ(*read_file(p, 1 << 20), "0123456789");
  auto over = read_file(p, 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrFileTooLarge));
  EXPECT_EQ(over.error().message(), "read " + p + ": file too large (limit 9 bytes)");

  auto missing = read_file(t / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + t.path + "/nope: no such file or directory");
  // The errno stays readable as a payload next to the text and the sentinel.
  ASSERT_NE(missing.error().as<SysErrno>(), nullptr);
  EXPECT_EQ(missing.error().as<SysErrno>()->code, ENOENT);

  // Linux lets a directory be opened read-only and refuses the read, so the text begins with
  // "read" and not "open".
  auto dir = read_file(t.path, 10);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.path + ": is a directory");
}

}  // namespace
}  // namespace malvoss::platform
