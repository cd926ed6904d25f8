// File trees carried inside the executable, and the static file server over them.
//
// CMake embeds a folder at build time: `malvoss_embed_assets(<target> <dir> [NAME <name>])`
// adds a generated source to the target that holds every file under <dir> (the bytes go in with
// the assembler's .incbin, so large trees cost no compile time), reachable as
//
//   MALVOSS_EMBEDDED_ASSETS(webui_dist);                   // declares malvoss::embedded::webui_dist()
//   const EmbeddedFs& tree = malvoss::embedded::webui_dist();
//
// Paths in the tree are relative to <dir>, with "/" separators ("dist/index.html" when <dir>
// holds a "dist" folder). The default name is <target>_<last folder name>, made an identifier.
//
// The file server answers as Go's http.FileServer over such a tree: content type from the
// extension (platform/text/mime.hpp), else sniffed from the first bytes; a directory is served by its
// "index.html" or listed; ".../index.html" is redirected to ".../"; a directory without its
// trailing slash, and a file with one, are redirected; single and multiple byte ranges (206,
// multipart/byteranges; 416 with "Content-Range: bytes */size" when none overlaps); a missing file
// is 404 "404 page not found". The files are served from memory; there are no modification times,
// so no Last-Modified and no conditional answers, and "If-Range" always falls back to the whole
// file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::platform {

struct EmbeddedFile {
  std::string_view path;  // "dist/index.html"
  std::string_view data;
};

// A read-only tree over embedded files (or any files that live as long as it). Cheap to copy.
class EmbeddedFs {
 public:
  struct DirEntry {
    std::string name;
    bool is_dir = false;
  };

  EmbeddedFs() = default;
  // `files` must outlive the tree; their order does not matter.
  explicit EmbeddedFs(std::span<const EmbeddedFile> files);

  // Go's fs.Sub: the tree below `dir` ("." is the tree itself). Fails for an invalid path name
  // ("sub dist/..: invalid argument"); a directory that does not exist gives an empty tree.
  Result<EmbeddedFs> sub(std::string_view dir) const;

  // The file at `name` ("a/b.txt", no leading slash), or nullptr.
  const EmbeddedFile* file(std::string_view name) const noexcept;
  // "." or a folder that holds files.
  bool is_dir(std::string_view name) const noexcept;
  // The folder's entries in name order; empty when `name` is no folder.
  std::vector<DirEntry> read_dir(std::string_view name) const;

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path, paths relative to prefix_
};

namespace httpd {

// Answers the request from `fs` for the URL path `path` (usually req.path(); a prefix already
// stripped otherwise). Never suspends: everything is in memory.
void serve_files(const EmbeddedFs& fs, std::string_view path, Request& req, Response& res);

// A handler serving `fs` at req.path().
Handler file_server(EmbeddedFs fs);

}  // namespace httpd
}  // namespace malvoss::platform

#define MALVOSS_EMBEDDED_ASSETS(name)                    \
  namespace malvoss::embedded {                          \
  const ::malvoss::platform::EmbeddedFs& name();         \
  }                                                      \
  static_assert(true, "")
