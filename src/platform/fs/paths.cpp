/*
 * Path handling in two layers: functions that work on the text of a path alone, and functions that
 * ask the file system, to resolve links, list directories and walk trees. walk_symlinks does the
 * link following for both the strict and the lenient resolver, and read_dir_partial does the
 * listing for both read_dir and walk. confine ties the layers together: it rejects on the text
 * first, then resolves root and path and compares the two with rel.
 */
#include "platform/fs/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/fs/files.hpp"

namespace malvoss::platform {

namespace path {

// One pass copies elements from p to out, with r as the read position. For "a/../.." the "a" is
// written, the first ".." removes it, and the second finds nothing to remove and is kept, giving
// "..".
std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raise the limit past the kept "..", or the next ".." would cancel it and "../.." would
        // collapse to ".".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join_elems(std::span<const std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Returned before clean, which would turn an empty string into ".".
  if (!any) return "";
  return clean(joined);
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto i = p.rfind('/'); i != std::string_view::npos) p = p.substr(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::pair<std::string, std::string> split(std::string_view p) {
  auto i = p.rfind('/');
  std::size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut))};
}

std::string dir(std::string_view p) { return clean(split(p).first); }

std::string ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool is_abs(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace path

namespace filepath {

namespace {

Result<std::string> getwd() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return fail(path_error("stat", ".", errno));
  // Prefer $PWD when it names the same directory: it keeps the caller's view through links.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat d {};
    // Inode numbers are unique only within one file system, so the device must match too. When
    // $PWD is stale, getcwd decides.
    if (::stat(pwd, &d) == 0 && d.st_dev == dot.st_dev && d.st_ino == dot.st_ino)
      return std::string(pwd);
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return fail(path_error("getwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
}

// Expects a cleaned path, where ".." can stand only at the front. Uncleaned, "a/../.." would pass;
// a plain name such as "..a" does not match.
bool escapes(std::string_view rel) {
  return rel == ".." || rel.starts_with("../") || path::is_abs(rel);
}

Error errno_error(int err) { return Error::with_payload(errno_text(err), SysErrno{err}); }

// Go's walkSymlinks for Linux. With allow_missing, a component that does not exist ends the
// resolution: it and the rest of the path are appended as written.
Result<std::string> walk_symlinks(std::string p, bool allow_missing) {
  // dest is the part already resolved, and p holds the text still to be read from end on.
  // Following a link rewrites p as the link's target plus the unread rest, and the loop starts
  // over on it.
  std::size_t vol_len = (!p.empty() && p[0] == '/') ? 1 : 0;
  std::string vol = p.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  // Index of the last "/" in dest at or after vol_len, or npos.
  auto last_slash = [&]() -> std::size_t {
    for (std::size_t r = dest.size(); r > vol_len; --r) {
      if (dest[r - 1] == '/') return r - 1;
    }
    return std::string::npos;
  };
  for (std::size_t start = vol_len, end = vol_len; start < p.size(); start = end) {
    while (start < p.size() && p[start] == '/') ++start;
    end = start;
    while (end < p.size() && p[end] != '/') ++end;
    if (end == start) break;
    std::string comp = p.substr(start, end - start);
    if (comp == ".") continue;
    if (comp == "..") {
      auto r = last_slash();
      // The links in dest are resolved, so dropping its last name reaches the real parent. With no
      // slash to cut at, or after a ".." kept earlier, the ".." is appended and the final clean
      // settles it: "/a" becomes "/a/.." and ends as "/".
      if (r == std::string::npos || dest.substr(r + 1) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += comp;

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) {
      int err = errno;
      // lstat succeeds on a link whose target is missing, so a dangling link is followed first and
      // the walk ends here, at the target's missing name. The rest of p is not looked up, only
      // cleaned.
      if (allow_missing && err == ENOENT) return path::clean(dest + p.substr(end));
      return fail(path_error("lstat", dest, err));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < p.size()) return fail(errno_error(ENOTDIR));
      continue;
    }
    if (++links > 255) return fail("EvalSymlinks: too many links");
    // The extra byte makes a complete read shorter than the buffer: a target of 1 byte is read
    // into 2. A full buffer may mean a cut target, so the read is repeated with a larger one.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    std::string link;
    for (;;) {
      ssize_t n = ::readlink(dest.c_str(), buf.data(), buf.size());
      if (n < 0) return fail(path_error("readlink", dest, errno));
      if (static_cast<std::size_t>(n) < buf.size()) {
        link.assign(buf.data(), static_cast<std::size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
    p = link + p.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      // A relative target counts from the directory holding the link, so the link's own name
      // leaves dest before the target is walked.
      auto r = last_slash();
      if (r == std::string::npos) {
        dest = vol;
      } else {
        dest.resize(r);
      }
      end = 0;
    }
  }
  return path::clean(dest);
}

FileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileType type_of_dirent(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    case DT_UNKNOWN: return FileType::Unknown;
    default: return FileType::Other;
  }
}

// The entries of a directory sorted by name, and the error that cut the listing short.
std::pair<std::vector<DirEntry>, std::optional<Error>> read_dir_partial(const std::string& dir) {
  std::vector<DirEntry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {std::move(entries), path_error("open", dir, errno)};
  std::optional<Error> err;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = path_error("readdirent", dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), type_of_dirent(e->d_type), path::join(dir, name)};
    if (entry.type == FileType::Unknown) {
      struct stat st {};
      if (::lstat(entry.path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed while listing
        err = path_error("lstat", entry.path, errno);
        break;
      }
      entry.type = type_of_mode(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // Sorted even after a failure, because walk still visits the entries that were read.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {std::move(entries), std::move(err)};
}

// Continue means "go on"; SkipDir from a non-directory skips the rest of its parent.
WalkAction walk(const std::string& p, const DirEntry& d, const WalkFn& fn) {
  // Uses up a SkipDir given for a directory, so that its siblings are still visited. One given for
  // anything else goes up to the parent's loop.
  auto settle = [&](WalkAction a) -> WalkAction {
    if (a.kind() == WalkAction::SkipDir && d.is_dir()) return WalkAction::Continue;
    return a;
  };
  WalkAction a = fn(p, d, std::nullopt);
  if (a.kind() != WalkAction::Continue || !d.is_dir()) return settle(std::move(a));

  auto [entries, err] = read_dir_partial(p);
  if (err) {
    a = fn(p, d, err);
    if (a.kind() != WalkAction::Continue) return settle(std::move(a));
  }
  for (const auto& e : entries) {
    WalkAction r = walk(e.path, e, fn);
    if (r.kind() == WalkAction::Continue) continue;
    // After settle this can only come from a non-directory: the remaining entries are skipped and
    // this directory itself reports Continue.
    if (r.kind() == WalkAction::SkipDir) break;
    return r;
  }
  return WalkAction::Continue;
}

}  // namespace

Result<std::string> abs(std::string_view p) {
  if (path::is_abs(p)) return path::clean(p);
  auto wd = getwd();
  if (!wd) return fail(wd.error());
  return path::join(*wd, p);
}

Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  std::string base = path::clean(basepath);
  std::string targ = path::clean(targpath);
  // Equal paths must return here, since the loop below ends only at a differing element.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return fail("Rel: can't make " + std::string(targpath) + " relative to " +
                std::string(basepath));
  };
  if (base_slashed != targ_slashed) return cannot();

  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory that this ".." left is unknown, so there is no way to write the path
  // back down into it.
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    // Base elements left: climb out of each before descending.
    std::size_t seps = static_cast<std::size_t>(
        std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/'));
    // One ".." for each remaining base element, which is the separators plus one: from "a/b/c" to
    // "a/c/d" the rest "b/c" gives "../..", then "/c/d" follows.
    std::string out = "..";
    for (std::size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<std::string> eval_symlinks(std::string_view p) {
  return walk_symlinks(std::string(p), false);
}

Result<std::string> resolve_existing(std::string_view p) { return walk_symlinks(std::string(p), true); }

Result<struct stat> DirEntry::info() const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(path_error("lstat", path, errno));
  return st;
}

Result<std::vector<DirEntry>> read_dir(std::string_view dir) {
  auto [entries, err] = read_dir_partial(std::string(dir));
  if (err) return fail(*err);
  return std::move(entries);
}

Status walk_dir(std::string_view root, const WalkFn& fn) {
  std::string r(root);
  struct stat st {};
  const int err = ::lstat(r.c_str(), &st) != 0 ? errno : 0;
  const WalkAction a =
      err != 0 ? fn(r, DirEntry{path::base(r), FileType::Unknown, r}, path_error("lstat", r, err))
               : walk(r, DirEntry{path::base(r), type_of_mode(st.st_mode), r}, fn);
  if (a.kind() == WalkAction::Stop && a.error()) return fail(*a.error());
  return {};
}

}  // namespace filepath

Result<std::string> confine(std::string_view root, std::string_view rel) {
  auto escape = [&] { return fail(wrap(ErrEscapesRoot, rel)); };
  // The system calls stop at a NUL, so they would check a shorter path than the one returned.
  if (rel.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  if (path::is_abs(rel)) return escape();
  std::string cleaned = path::clean(rel);
  if (filepath::escapes(cleaned)) return escape();

  auto abs_root = filepath::abs(root);
  if (!abs_root) return fail(wrap(abs_root.error(), "resolve root"));
  auto real_root = filepath::eval_symlinks(*abs_root);
  if (!real_root) return fail(wrap(real_root.error(), "resolve root"));

  // Joined to the resolved root so that both sides of the comparison have their links resolved;
  // otherwise a root reached through a link would look like an escape.
  auto resolved = filepath::resolve_existing(path::join(*real_root, cleaned));
  if (!resolved) return fail(wrap(resolved.error(), "resolve path"));
  auto inside = filepath::rel(*real_root, *resolved);
  if (!inside || filepath::escapes(*inside)) return escape();
  // Built from the unresolved root, so the links in root and rel stay visible in the result.
  return path::join(*abs_root, cleaned);
}

}  // namespace malvoss::platform
