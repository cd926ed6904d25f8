// Slash-separated path handling with Go's `path` / `filepath` semantics on Linux.
//
// Everything lexical here is byte-exact with Go: clean("") is ".", clean("/../a") is "/a",
// clean("a/../..") is "..", base("") is ".", base("///") is "/", dir("a") is ".", join drops
// empty elements and cleans. std::filesystem's lexically_normal differs at these edges (it keeps
// trailing slashes and turns "" into ""), so it is not used.
#pragma once

#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::platform {

namespace path {

std::string clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string join_elems(std::span<const std::string_view> elems);
template <class... Ts>
std::string join(const Ts&... elems) {
  const std::array<std::string_view, sizeof...(Ts)> list{std::string_view(elems)...};
  return join_elems(list);
}
// Last element, trailing slashes removed; "." for "", "/" for all slashes.
std::string base(std::string_view p);
// All but the last element, cleaned; "." when there is no slash.
std::string dir(std::string_view p);
// The suffix from the final "." of the last element, or "".
std::string ext(std::string_view p);
// Splits after the final slash: dir + file == p.
std::pair<std::string, std::string> split(std::string_view p);
bool is_abs(std::string_view p);

}  // namespace path

namespace filepath {

// On Linux the lexical functions are the same as path's.
using path::base;
using path::clean;
using path::dir;
using path::ext;
using path::is_abs;
using path::join;
using path::join_elems;
using path::split;

// Absolute and cleaned; relative paths are joined to the working directory ($PWD when it
// names the same directory, as Go's os.Getwd does).
Result<std::string> abs(std::string_view p);

// A relative path that, joined to `base`, lexically equals `target`. Fails with
// "Rel: can't make <target> relative to <base>" when one is absolute and the other is not, or
// when it would have to climb out of a ".." of base.
Result<std::string> rel(std::string_view base, std::string_view target);

// The path with every symbolic link resolved, cleaned. Relative input stays relative. A missing
// component fails with "lstat <path so far>: no such file or directory" (wrapping ErrNotExist).
Result<std::string> eval_symlinks(std::string_view p);

// Like eval_symlinks, but a path whose tail does not exist yet is resolved through its deepest
// existing ancestor (links followed, dangling ones included) with the missing tail appended
// unchanged: where a path would lead once created. Other failures (a file in the middle, a
// loop, no permission) are errors.
Result<std::string> resolve_existing(std::string_view p);

enum class FileType { Unknown, Regular, Directory, Symlink, Other };

// One entry met by walk_dir. The type is that of the entry itself; links are not followed.
struct DirEntry {
  std::string name;
  FileType type = FileType::Unknown;
  std::string path;  // full path, for info()

  bool is_dir() const noexcept { return type == FileType::Directory; }
  // lstat of the entry.
  Result<struct stat> info() const;
};

// What the walk callback asks for next.
class WalkAction {
 public:
  enum Kind { Continue, SkipDir, SkipAll, Stop };

  WalkAction(Kind kind) : kind_(kind) {}  // NOLINT: implicit from the enum reads best
  WalkAction(Error err) : kind_(Stop), error_(std::move(err)) {}  // NOLINT: stop with error

  Kind kind() const noexcept { return kind_; }
  const std::optional<Error>& error() const noexcept { return error_; }

 private:
  Kind kind_;
  std::optional<Error> error_;
};

// The entries of `dir` in byte order of their names, links not followed (Go's os.ReadDir).
// Fails with "open <dir>: <reason>" or the error that cut the listing short.
Result<std::vector<DirEntry>> read_dir(std::string_view dir);

using WalkFn = std::function<WalkAction(const std::string& path, const DirEntry& entry,
                                        const std::optional<Error>& err)>;

// Visits `root` and everything below it, depth first, entries of each directory in byte order
// of their names, without following symbolic links (Go's filepath.WalkDir).
//
// The callback gets err set in two cases: `root` cannot be lstat'ed (entry type Unknown, and the
// walk ends after it), or a directory cannot be read (a second call for that directory, after
// the first one said Continue; entries read before the failure are still visited).
// SkipDir on a directory skips its contents; on a file it skips the rest of its directory.
// SkipAll ends the walk successfully. Stop ends it with the action's error, which walk_dir
// returns (Stop without an error ends it successfully).
Status walk_dir(std::string_view root, const WalkFn& fn);

}  // namespace filepath

// The failure of confine when the path leads outside the root.
inline const Error ErrEscapesRoot = Error::make("path escapes root");

// Resolves `rel`, a relative path from outside input, inside the existing directory `root`
// and returns the absolute lexical path (root made absolute, joined with `rel` cleaned).
// Refused: an absolute `rel`, a NUL byte, a cleaned `rel` that climbs above the root, and a
// path whose symbolic links (followed as far as anything exists, dangling links included) lead
// outside the root's real location. Missing trailing components are allowed: the result may
// name something to be created. Errors wrap ErrEscapesRoot ("<rel>: path escapes root") or
// the failure to resolve the root. The check is a snapshot: create with O_NOFOLLOW/O_EXCL.
Result<std::string> confine(std::string_view root, std::string_view rel);

}  // namespace malvoss::platform
