/*
 * Records a file as a task artifact by appending one JSON line to a manifest, then answers with
 * the same details as JSON. The input is parsed first; then the repository and manifest come from
 * the tool context or, failing that, from a search upwards for a .tovrin directory and its latest
 * turn. The path is next made relative to that repository, tested against forbidden places and
 * checked on disk. The append comes after all these checks, so a refused declaration leaves the
 * manifest untouched.
 */
#include "tools/artifact_declare/artifact_declare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"
#include "tools/json.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::tools::artifact_declare {
namespace {

using platform::fail;
using platform::Result;
using platform::Status;
namespace filepath = platform::filepath;
namespace json = platform::json;

constexpr std::string_view kDescription =
    "Declare a file artifact produced during task execution.\n"
    "\n"
    "Call this after creating a file that should be shown to the user as a task artifact, such as a "
    "document, report, spreadsheet, slide deck, diagram, or other reusable deliverable.\n"
    "\n"
    "Pass the complete file path to the created file. The file must be inside the current project "
    "repository. Runtime paths, directories, logs, caches, and temporary files are rejected. Set "
    "is_final=false only for non-final intermediate files.";

// Only the path is required. The schema describes the input, while parse_input enforces the rules
// itself, so a change to either must be matched in the other.
Schema declare_schema() {
  Schema s;
  s.type = "object";
  s.required = {"path"};
  s.properties["path"] = {"string",
                          "Complete file path for the artifact. The file must be inside the current project "
                          "repository; runtime paths, directories, logs, caches, and temporary files are rejected.",
                          {},
                          nullptr};
  s.properties["title"] = {"string", "Human-readable title for the artifact.", {}, nullptr};
  s.properties["description"] = {"string", "Short description of what the artifact contains.", {}, nullptr};
  s.properties["mime_type"] = {"string", "Optional MIME type. Leave empty to let the system detect it from the file.",
                               {}, nullptr};
  s.properties["artifact_type"] = {"string", "Artifact category. Use file for normal deliverable files.", {"file"},
                                   nullptr};
  s.properties["is_final"] = {"boolean", "Whether this artifact represents the final deliverable. Defaults to true.",
                              {}, nullptr};
  return s;
}

// The parsed input, and the manifest line written for it.
struct ManifestEntry {
  // Absolute and cleaned after parse_input; execute replaces it with the repository-relative form
  // before the entry is encoded.
  std::string path;
  std::string title;
  std::string description;
  std::string mime_type;
  std::string artifact_type;
  bool is_final = true;
  // Not offered in the schema, yet read when present; it goes into the manifest but not into the
  // answer.
  std::string source;

  static constexpr auto json_record() {
    using T = ManifestEntry;
    // Empty optional texts are left out of the line, while path and is_final are written every
    // time, so a false is_final is explicit.
    return json::record("artifactManifestEntry", json::field("path", &T::path),
                        json::field("title", &T::title, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("mime_type", &T::mime_type, json::omitempty),
                        json::field("artifact_type", &T::artifact_type, json::omitempty),
                        json::field("is_final", &T::is_final), json::field("source", &T::source, json::omitempty));
  }
};

// A missing key and a null both give an empty string, so the caller's test for an empty path
// covers both.
std::string string_value(const boost::json::object& in, std::string_view key) {
  const auto* v = in.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  return value_text(*v);
}

// Only a JSON boolean is honoured: a missing key, a null or the string "false" all give true.
bool bool_value(const boost::json::object& in, std::string_view key) {
  const auto* v = in.if_contains(key);
  return v != nullptr && v->is_bool() ? v->get_bool() : true;
}

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Shared by validate and execute, and free of disk access: it judges the form of the input, not
// whether the file exists.
Result<ManifestEntry> parse_input(std::string_view raw) {
  auto decoded = decode_input(raw);
  if (!decoded) return fail(decoded.error());
  // Decoding can succeed and still yield no object, which is a separate case from malformed input.
  if (!*decoded) return fail("input is required");
  const boost::json::object& in = **decoded;
  ManifestEntry e;
  e.path = trimmed(string_value(in, "path"));
  if (e.path.empty()) return fail("path is required");
  if (!filepath::is_abs(e.path)) return fail("path must be absolute");
  const std::string type = trimmed(string_value(in, "artifact_type"));
  if (!type.empty() && type != "file") return fail("artifact_type must be file");
  // Cleaning resolves inner dots first: "/r/a/../b.txt" becomes "/r/b.txt", so such a path is not
  // refused later for containing "..".
  e.path = filepath::clean(e.path);
  e.title = trimmed(string_value(in, "title"));
  e.description = trimmed(string_value(in, "description"));
  e.mime_type = trimmed(string_value(in, "mime_type"));
  e.source = trimmed(string_value(in, "source"));
  // An omitted type was accepted above, so the value is set here for both cases.
  e.artifact_type = "file";
  e.is_final = bool_value(in, "is_final");
  return e;
}

// The child directory (not a link to one) modified last; the greater name on equal times.
Result<std::string> latest_child_dir(const std::string& dir) {
  auto entries = filepath::read_dir(dir);
  if (!entries) return fail(entries.error());
  std::string best;
  timespec best_time{};
  for (const auto& e : *entries) {  // in name order, so ">=" lets the greater name win a tie
    if (!e.is_dir()) continue;
    auto info = e.info();
    // One unreadable entry fails the whole search, since skipping it could silently select an
    // older directory.
    if (!info) return fail(info.error());
    const timespec t = info->st_mtim;
    // The first directory is taken whatever its time. After that seconds decide, then nanoseconds:
    // 100 s and 7 ns beats 100 s and 5 ns.
    if (best.empty() || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec >= best_time.tv_nsec)) {
      best = e.name;
      best_time = t;
    }
  }
  if (best.empty()) return fail(fmt::format("no child directories in {}", dir));
  return filepath::join(dir, best);
}

// Walks up from the artifact's own directory, and the nearest marker wins. For /w/p/out/a.md it
// tries /w/p/out/.tovrin, then /w/p/.tovrin, and returns /w/p if that is a directory.
Result<std::string> find_repo_dir_from_artifact_path(const std::string& artifact) {
  std::string cur = filepath::dir(artifact);
  while (!cur.empty() && cur != ".") {
    const std::string marker = filepath::join(cur, ".tovrin");
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0) {
      // A .tovrin that is not a directory is passed over and the walk goes on upwards.
      if (S_ISDIR(st.st_mode)) return cur;
    } else if (errno != ENOENT) {
      // Other errors, such as a denied permission, end the walk; going on could settle on an outer
      // repository by mistake.
      return fail(platform::wrap(platform::path_error("stat", marker, errno), "stat tovrin workspace marker"));
    }
    std::string parent = filepath::dir(cur);
    // At the root the parent equals the directory itself, so without this test the loop would
    // never end.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  return fail("project repository marker .tovrin not found from artifact path");
}

struct Target {
  std::string repo_dir;
  std::string manifest_path;
};

// The context counts only when it names both the repository and the manifest. With just one of
// them set, both are worked out from the artifact's location, so the two cannot come from
// different sources.
Result<Target> resolve_artifact_workspace(const platform::Context& ctx, const std::string& artifact) {
  if (auto tc = tool_context_from(ctx)) {
    Target t{trimmed(tc->metadata.repo_dir), trimmed(tc->metadata.artifact_manifest_path)};
    if (!t.repo_dir.empty() && !t.manifest_path.empty()) return t;
  }
  auto repo = find_repo_dir_from_artifact_path(artifact);
  if (!repo) return fail(repo.error());
  // The fallback manifest is artifacts.jsonl in the most recently modified turn of the most
  // recently modified task.
  auto turn = latest_turn_dir(filepath::join(*repo, ".tovrin", "tasks"));
  if (!turn) return fail(turn.error());
  return Target{*repo, filepath::join(*turn, "artifacts.jsonl")};
}

// Compares whole path elements, case-sensitively: "out/logs/a.txt" is refused at its second
// element, while "catalogs/a.txt" and "logs.txt" pass. The last element is tested too, so a file
// named just "tmp" is refused.
Status validate_artifact_relative_path(const std::string& rel) {
  if (filepath::clean(rel) == ".") return fail("path must be a file path");
  std::string_view rest = rel;
  while (true) {
    const std::size_t slash = rest.find('/');
    // Without a further slash, find gives npos and substr takes all that is left, so the final
    // element is checked before the loop breaks.
    const std::string_view elem = rest.substr(0, slash);
    if (elem == "..") return fail("path must not contain '..'");
    if (elem == ".git" || elem == ".tovrin") return fail("path must not target runtime paths");
    if (elem == "log" || elem == "logs" || elem == "tmp" || elem == "temp" || elem == "cache" || elem == ".cache") {
      return fail("path must not target temporary, log, or cache paths");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

struct ArtifactPath {
  std::string rel;  // slash form
  std::string abs;
};

// Turns both paths absolute, takes the artifact relative to the repository and tests the result by
// text first, then against the disk through safe_join. Both forms are returned: the relative one
// for the manifest and messages, the absolute one for the stat in execute.
Result<ArtifactPath> resolve_artifact_path(const std::string& repo_dir, const std::string& artifact) {
  auto repo = filepath::abs(repo_dir);
  if (!repo) return fail(platform::wrap(repo.error(), "resolve repository path"));
  auto abs = filepath::abs(artifact);
  if (!abs) return fail(platform::wrap(abs.error(), "resolve artifact path"));
  auto rel = filepath::rel(*repo, *abs);
  if (!rel) return fail(platform::wrap(rel.error(), "resolve artifact relative path"));
  // Matching "../" with its slash catches only real steps out of the repository; a name such as
  // "..notes" gets past here and is left to safe_join below.
  if (*rel == "." || *rel == ".." || rel->starts_with("../") || filepath::is_abs(*rel)) {
    return fail("artifact path must be inside the project repository");
  }
  std::string slash = filepath::clean(*rel);
  if (auto st = validate_artifact_relative_path(slash); !st) return fail(st.error());
  // Collection refuses what leads out of the repository through a link, and names that begin
  // with two dots, failing the whole run; such a declaration never enters the manifest.
  if (auto joined = workspace::safe_join(*repo, slash); !joined) return fail(joined.error());
  return ArtifactPath{std::move(slash), std::move(*abs)};
}

// O_APPEND puts each write at the current end of the file, so earlier declarations are kept. A
// missing manifest is created, but a missing directory above it makes the open fail.
Status append_line(const std::string& manifest, std::string_view line) {
  const int fd = ::open(manifest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::wrap(platform::path_error("open", manifest, errno), "open artifact manifest"));
  platform::File f(fd, manifest);
  if (auto st = f.write_all(line); !st) return fail(platform::wrap(st.error(), "append artifact manifest"));
  // Some file systems report a failed write only on close, so success is not claimed until close
  // has succeeded.
  if (auto st = f.close(); !st) return fail(platform::wrap(st.error(), "close artifact manifest"));
  return {};
}

}  // namespace

ArtifactDeclareTool::ArtifactDeclareTool() : BaseTool(kName, kDescription, declare_schema()) {}

// Passing here does not promise that execute succeeds: location and existence are examined only
// there, and execute parses the input again.
Status ArtifactDeclareTool::validate(std::string_view input) const {
  if (auto e = parse_input(input); !e) return fail(e.error());
  return {};
}

Result<std::string> ArtifactDeclareTool::execute(const platform::Context& ctx, std::string_view input) const {
  auto entry = parse_input(input);
  if (!entry) return fail(entry.error());
  // The repository must be known before the path can be judged, because the path rules apply to
  // the part below its root.
  auto target = resolve_artifact_workspace(ctx, entry->path);
  if (!target) return fail(target.error());
  auto where = resolve_artifact_path(target->repo_dir, entry->path);
  if (!where) return fail(where.error());

  struct stat st {};
  // stat follows links, so a link to a directory is refused below like the directory itself.
  if (::stat(where->abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(fmt::format("artifact does not exist: {}", where->rel));
    return fail(platform::wrap(platform::path_error("stat", where->abs, errno),
                               fmt::format("stat artifact {}", platform::go_quote(where->rel))));
  }
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("artifact path must be a file: {}", where->rel));

  // From here on the manifest line and the answer both carry the relative path: /w/p/out/a.md in
  // /w/p is recorded as out/a.md.
  entry->path = where->rel;
  std::string line;
  if (auto enc = json::encode_to(line, *entry); !enc) {
    return fail(platform::wrap(enc.error(), "marshal artifact manifest entry"));
  }
  // The newline joins the record in one buffer, so both go out in a single write_all call and the
  // next declaration starts on its own line.
  line += '\n';
  if (auto st2 = append_line(target->manifest_path, line); !st2) return fail(st2.error());

  // Unlike the manifest line, the answer keeps empty fields, so its reader finds the same keys
  // each time.
  boost::json::object artifact;
  artifact["path"] = entry->path;
  artifact["filename"] = filepath::base(entry->path);
  artifact["title"] = entry->title;
  artifact["description"] = entry->description;
  artifact["mime_type"] = entry->mime_type;
  artifact["artifact_type"] = entry->artifact_type;
  artifact["is_final"] = entry->is_final;
  boost::json::object answer;
  answer["ok"] = true;
  answer["artifact"] = std::move(artifact);
  return json_string(answer);
}

ToolPtr new_tool() { return std::make_shared<const ArtifactDeclareTool>(); }

// Picks by modification time at two levels, first the task and then a child of its "turns"
// directory. The newest task decides alone: if it has no turns the call fails, even when an older
// task has some.
Result<std::string> latest_turn_dir(std::string_view tasks_dir) {
  auto task = latest_child_dir(std::string(tasks_dir));
  if (!task) return fail(platform::wrap(task.error(), "resolve latest task directory"));
  auto turn = latest_child_dir(filepath::join(*task, "turns"));
  if (!turn) return fail(platform::wrap(turn.error(), "resolve latest turn directory"));
  return turn;
}

}  // namespace malvoss::tools::artifact_declare
