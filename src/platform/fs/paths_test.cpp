/*
 * Checks the path functions against tables of expected results and against small directory trees
 * built on disk. The table tests loop over rows and put the input in a SCOPED_TRACE, so a failed
 * check names its row. The disk tests build their files, directories and links in a TempDir, which
 * is deleted when the test leaves its scope. The expected lists of the walk test depend on the
 * exact tree, so an entry added to it can change them.
 */
#include "platform/fs/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/fs/files.hpp"

namespace malvoss::platform {
namespace {

// A directory tree for one test, filled through names relative to its root. Removal does not
// follow symbolic links, so the target of a link in the tree is not deleted through it.
struct TempDir {
  std::string path;
  TempDir() {
    auto dir = make_temp_dir("", "malvoss-paths-*");
    if (!dir) throw std::runtime_error(dir.error().message());
    // Tests compare against resolved paths; /tmp may itself sit behind a link.
    path = *filepath::eval_symlinks(*dir);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // join cleans the name, so dot segments in rel are resolved on the text before a file function
  // gets the path.
  std::string operator/(std::string_view rel) const { return path::join(path, rel); }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  void file(std::string_view rel) const { std::ofstream(*this / rel) << "x"; }
  // The target is stored as written and need not exist. A relative one counts from the directory
  // of the link, not from the root of the tree.
  void link(std::string_view target, std::string_view rel) const {
    std::filesystem::create_symlink(std::string(target), *this / rel);
  }
};

// In "abc/def/../../../ghi/jkl/../../../mno" two ".." remove "def" and "abc" and the third is
// kept. After it "ghi/jkl" is removed the same way, the last ".." cannot cancel the kept one and
// joins it, and the result is "../../mno".
TEST(Paths, LexicalFunctionsMatchGo) {
  enum Fn { Clean, Base, Dir, Ext };
  struct Row {
    Fn fn;
    const char* in;
    const char* want;
  } rows[] = {
      {Clean, "", "."},
      {Clean, ".", "."},
      {Clean, "..", ".."},
      {Clean, "../../abc", "../../abc"},
      {Clean, "/", "/"},
      {Clean, "/../a", "/a"},
      {Clean, "a/../..", ".."},
      {Clean, "//a//b/./c/..", "/a/b"},
      {Clean, "abc/", "abc"},
      {Clean, "./", "."},
      {Clean, "///abc//", "/abc"},
      {Clean, "abc/def/../..", "."},
      {Clean, "/abc/def/../../..", "/"},
      {Clean, "abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {Clean, "abc/../../././../def", "../../def"},
      {Clean, "...", "..."},
      {Clean, "..a/b/../c", "..a/c"},
      {Base, "", "."},
      {Base, "/", "/"},
      {Base, "////", "/"},
      {Base, "/.", "."},
      {Base, "x/", "x"},
      {Base, "a/b/c.x", "c.x"},
      {Dir, "", "."},
      {Dir, "/", "/"},
      {Dir, "/.", "/"},
      {Dir, "/foo", "/"},
      {Dir, "x/", "x"},
      {Dir, "abc", "."},
      {Dir, "abc////def", "abc"},
      {Dir, "a/b/../c/d", "a/c"},
      {Ext, "path.pb.go", ".go"},
      {Ext, "a.dir/b", ""},
      {Ext, "a.dir/", ""},
      {Ext, ".bashrc", ".bashrc"},
      {Ext, "noext", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("fn ") + std::to_string(r.fn) + " of \"" + r.in + "\"");
    switch (r.fn) {
      case Clean: EXPECT_EQ(path::clean(r.in), r.want); break;
      case Base: EXPECT_EQ(path::base(r.in), r.want); break;
      case Dir: EXPECT_EQ(path::dir(r.in), r.want); break;
      case Ext: EXPECT_EQ(path::ext(r.in), r.want); break;
    }
  }

  // join of nothing stays "" where clean would give "."; empty elements drop out before the
  // separators are placed.
  EXPECT_EQ(path::join(), "");
  EXPECT_EQ(path::join("", ""), "");
  EXPECT_EQ(path::join("a", ""), "a");
  EXPECT_EQ(path::join("", "b"), "b");
  EXPECT_EQ(path::join("/", ""), "/");
  EXPECT_EQ(path::join("a/", "b"), "a/b");
  EXPECT_EQ(path::join("/a", "../../b/", "c/."), "/b/c");
  EXPECT_EQ(filepath::join(std::string("a"), "..", "..", "b"), "../b");

  EXPECT_EQ(path::split("a/b/"), std::make_pair(std::string("a/b/"), std::string("")));
  EXPECT_EQ(path::split("a"), std::make_pair(std::string(""), std::string("a")));
  EXPECT_EQ(path::split("/"), std::make_pair(std::string("/"), std::string("")));
  EXPECT_TRUE(filepath::is_abs("/x"));
  EXPECT_FALSE(filepath::is_abs("x/y"));
  EXPECT_FALSE(filepath::is_abs(""));
}

// Elements are compared whole, so "ab/cd" and "ab/c" share only "ab" and the answer is "../c".
// There is no answer when a ".." of the base is left over after the common part, or when just one
// side is rooted.
TEST(Paths, RelMatchesGo) {
  struct Row {
    const char* base;
    const char* target;
    const char* want;  // nullptr: error
  } rows[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.base) + " -> " + r.target);
    auto got = filepath::rel(r.base, r.target);
    if (r.want == nullptr) {
      ASSERT_FALSE(got);
      // The message quotes both paths as they were passed in, not their cleaned forms.
      EXPECT_EQ(got.error().message(),
                std::string("Rel: can't make ") + r.target + " relative to " + r.base);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(Paths, AbsJoinsWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  auto wd = filepath::abs(".");
  ASSERT_TRUE(wd);
  // $PWD may name the same directory through a link; either way it is the same directory.
  struct stat a {
  }, b{};
  // stat follows links, so two spellings of one directory give the same inode even where the
  // strings differ.
  ASSERT_EQ(::stat(wd->c_str(), &a), 0);
  ASSERT_EQ(::stat(buf, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(*filepath::abs("x/../y/"), path::join(*wd, "y"));
  EXPECT_EQ(*filepath::abs("/x/../y/"), "/y");
}

TEST(Paths, EvalSymlinks) {
  TempDir t;
  t.mkdir("a/b");
  t.file("a/f");
  t.link("a", "rel");        // relative link
  t.link(t / "a", "abs");    // absolute link
  t.link("rel/f", "chain");  // link through a link
  // The walk reads "a/b/.." in place of the link: it steps into a and b, then the ".." drops b and
  // leaves a.
  t.link("a/b/..", "up");    // ".." after a real directory
  t.link("loop2", "loop1");
  t.link("loop1", "loop2");

  struct Row {
    const char* in;
    std::string want;  // empty: error
    const char* error = "";
  } rows[] = {
      {"rel/f", t / "a/f"},
      {"abs/b", t / "a/b"},
      {"chain", t / "a/f"},
      {"up", t / "a"},
      {"rel/./b/../f", t / "a/f"},
      {"rel/missing", "", "lstat "},
      {"a/f/x", "", "not a directory"},
      {"loop1", "", "EvalSymlinks: too many links"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = filepath::eval_symlinks(t / r.in);
    if (r.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    }
  }
  auto missing = filepath::eval_symlinks(t / "rel/missing");
  // The error names the path as resolved so far, so "rel" already appears as "a".
  EXPECT_EQ(missing.error().message(), "lstat " + t / "a/missing" + ": no such file or directory");
  EXPECT_TRUE(is(missing.error(), ErrNotExist));

  // resolve_existing: a missing tail is kept, behind the resolved deepest existing ancestor.
  t.link("nowhere/x", "dangling");
  // An empty want means failure here too. For "dangling/y" the link is replaced by "nowhere/x",
  // the walk stops at the missing "nowhere", and "/x/y" is appended without a lookup. "a/f/x"
  // fails because a file is in the way, and "loop1/x" on the link limit.
  struct Deep {
    const char* in;
    std::string want;
  } deep[] = {
      {"rel/f", t / "a/f"},
      {"rel/missing/more", t / "a/missing/more"},
      {"abs/b/new", t / "a/b/new"},
      {"dangling/y", t / "nowhere/x/y"},
      {"a/f/x", ""},
      {"loop1/x", ""},
  };
  for (const auto& r : deep) {
    SCOPED_TRACE(r.in);
    auto got = filepath::resolve_existing(t / r.in);
    EXPECT_EQ(got ? *got : "", r.want) << (got ? "" : got.error().message());
  }
}

TEST(Paths, WalkDirVisitsInNameOrderWithoutFollowingLinks) {
  TempDir t;
  t.mkdir("b");
  t.file("b/c.txt");
  t.file("a.txt");
  t.mkdir("d/deep");  // skipped with SkipDir
  t.file("d/x");
  t.link("b", "e");  // a link to a directory is reported, not entered
  t.mkdir("gone");   // removed during the walk: a second call reports it
  t.mkdir("z");
  t.file("z/m");  // SkipDir on a file skips the rest of its directory
  t.file("z/n");
  t.file("zz");

  std::vector<std::string> seen;
  auto st = filepath::walk_dir(
      t.path,
      [&](const std::string& p, const filepath::DirEntry& d,
          const std::optional<Error>& err) -> filepath::WalkAction {
        // The root relative to itself is ".", which is why the expected list starts with "./".
        std::string rel = *filepath::rel(t.path, p);
        if (err) {
          seen.push_back(rel + " ERR " + (is(*err, ErrNotExist) ? "notexist" : err->message()));
          return filepath::WalkAction::Continue;
        }
        seen.push_back(rel + (d.is_dir() ? "/" : d.type == filepath::FileType::Symlink ? "@" : ""));
        if (rel == "d") return filepath::WalkAction::SkipDir;
        // The entry was listed as a directory before this call and is opened only after it, so the
        // removal makes the opening fail and brings the second call, with an error.
        if (rel == "gone") std::filesystem::remove(p);
        if (rel == "z/m") return filepath::WalkAction::SkipDir;
        return filepath::WalkAction::Continue;
      });
  ASSERT_TRUE(st) << st.error().message();
  // "z/n" is absent but "zz" is there: SkipDir on a file ends only the directory that holds it.
  // "d/" appears without its contents.
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "a.txt", "b/", "b/c.txt", "d/", "e@", "gone/",
                                            "gone ERR notexist", "z/", "z/m", "zz"}));

  // SkipAll ends quietly; an error stops the walk and comes back.
  seen.clear();
  auto all = filepath::walk_dir(t.path,
                                [&](const std::string& p, const filepath::DirEntry&,
                                    const std::optional<Error>&) -> filepath::WalkAction {
                                  seen.push_back(path::base(p));
                                  return p == t / "b" ? filepath::WalkAction::SkipAll
                                                      : filepath::WalkAction::Continue;
                                });
  EXPECT_TRUE(all);
  // Neither "b/c.txt" nor the entries after "b" appear. The root is listed under its generated
  // name, so the expected value is taken from t.path.
  EXPECT_EQ(seen, (std::vector<std::string>{path::base(t.path), "a.txt", "b"}));

  const Error boom = Error::make("boom");
  auto stopped = filepath::walk_dir(t.path,
                                    [&](const std::string& p, const filepath::DirEntry&,
                                        const std::optional<Error>&) -> filepath::WalkAction {
                                      // The error converts to a Stop action, which passes
                                      // unchanged from the walk of "b" through that of the root to
                                      // walk_dir.
                                      if (p == t / "b/c.txt") return boom;
                                      return filepath::WalkAction::Continue;
                                    });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().same(boom));

  // A missing root is reported to the callback, whose answer decides.
  auto missing = filepath::walk_dir(t / "nope",
                                    [](const std::string&, const filepath::DirEntry& d,
                                       const std::optional<Error>& err) -> filepath::WalkAction {
                                      EXPECT_EQ(d.type, filepath::FileType::Unknown);
                                      // Handing the error back turns it into a Stop, so walk_dir
                                      // fails with it; Continue here would have made the call
                                      // succeed.
                                      return *err;
                                    });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + t / "nope" + ": no such file or directory");
}

TEST(Paths, ReadDirListsOneLevelInNameOrder) {
  TempDir t;
  t.mkdir("b/deep");
  t.file("a.txt");
  t.link("b", "c");
  auto got = filepath::read_dir(t.path);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> seen;
  for (const auto& e : *got)
    seen.push_back(e.name + (e.is_dir() ? "/" : e.type == filepath::FileType::Symlink ? "@" : ""));
  // "b/deep" is not listed, since read_dir does not descend.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b/", "c@"}));

  auto missing = filepath::read_dir(t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + t / "nope" + ": no such file or directory");
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
}

TEST(Paths, ConfineKeepsOutsideInputInsideRoot) {
  TempDir t;
  t.mkdir("root/sub");
  t.mkdir("outside");
  t.file("root/file");
  t.link("sub", "root/inlink");
  t.link(t / "outside", "root/outlink");
  t.link("../outside/new", "root/dangling");  // points outside at something not yet there
  t.link("root", "rootlink");
  const std::string root = t / "root";

  // Accepted rows come back cleaned but with links unresolved, so "inlink/x" keeps its name
  // although it leads to "sub/x". "../x", "sub/../../x" and the absolute path are refused on the
  // text alone; the "outlink" rows and "dangling" only after their links are followed.
  struct Row {
    const char* rel;
    std::string want;  // empty: refused as escaping
  } rows[] = {
      {"sub/new.txt", root + "/sub/new.txt"},
      {"a/b/../c", root + "/a/c"},
      {".", root},
      {"inlink/x", root + "/inlink/x"},
      {"sub/../inlink/../file", root + "/file"},
      {"../x", ""},
      {"sub/../../x", ""},
      {"/etc/passwd", ""},
      {"outlink", ""},
      {"outlink/x", ""},
      {"dangling", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rel);
    auto got = confine(root, r.rel);
    if (r.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(is(got.error(), ErrEscapesRoot));
      EXPECT_EQ(got.error().message(), std::string(r.rel) + ": path escapes root");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    }
  }

  // A root reached through a link is fine; the answer stays in the caller's terms.
  EXPECT_EQ(*confine(t / "rootlink", "sub/x"), t / "rootlink/sub/x");
  // Not an escape, but not usable either.
  auto through_file = confine(root, "file/x");
  // The walk meets a file with "/x" still to go, so resolving fails before root and path are
  // compared, and the error is not ErrEscapesRoot.
  ASSERT_FALSE(through_file);
  EXPECT_FALSE(is(through_file.error(), ErrEscapesRoot));
  // The length is given because a string_view made from the literal alone would end at the NUL and
  // hold just "a".
  EXPECT_FALSE(confine(root, std::string_view("a\0b", 3)));
  auto no_root = confine(t / "missing", "x");
  ASSERT_FALSE(no_root);
  // The root is resolved strictly, unlike the path under it, and the missing directory still shows
  // through the wrapped error.
  EXPECT_TRUE(is(no_root.error(), ErrNotExist));
}

}  // namespace
}  // namespace malvoss::platform
