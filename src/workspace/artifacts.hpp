// The turn's artifact manifest ("artifacts.jsonl": one JSON object per line, appended by the
// declaration tool and the diff step) and its collection into artifact records after the run,
// with the rules for files that are never artifacts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::workspace {

namespace json = platform::json;

// One manifest line as read (and as the diff step writes it).
struct ManifestArtifact {
  std::string path;           // repository-relative, slash form
  std::string previous_path;  // a rename's old path (diff step only)
  std::string title;
  std::string description;
  std::string mime_type;
  std::string artifact_type;
  bool is_final = false;
  std::string source;  // "diff" from the diff step

  static constexpr auto json_record() {
    using T = ManifestArtifact;
    return json::record("ManifestArtifact", json::field("path", &T::path),
                        json::field("previous_path", &T::previous_path, json::omitempty),
                        json::field("title", &T::title, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("mime_type", &T::mime_type, json::omitempty),
                        json::field("artifact_type", &T::artifact_type, json::omitempty),
                        json::field("is_final", &T::is_final, json::omitempty),
                        json::field("source", &T::source, json::omitempty));
  }
};

struct ArtifactRecord {
  std::string title;  // the file name when none was given
  std::string filename;
  std::string original_name;
  std::string description;
  std::string artifact_type;  // "file" when none was given
  std::string relative_path;  // cleaned, slash form
  std::string previous_path;
  std::string storage_key;
  std::string storage_uri;  // empty; the run pipeline fills it
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string sha256;  // lower-case hex
  std::string source;  // "diff" or "agent_declared"
  std::string status;  // "completed"
};

// A manifest line longer than this fails the reading.
inline constexpr std::size_t kManifestLineLimit = 64 * 1024;

// The final entries of the workspace's manifest as records, one per cleaned path, in byte order
// of the paths. No workspace, no manifest path or no manifest file: no records. All or
// nothing: a bad line, a final path that breaks the rules or a file that cannot be read fails
// the whole collection. Failures: "open artifact manifest: …", "parse artifact manifest: …",
// "read artifact manifest: …", "invalid artifact path %q[: …]", the record's failures, and the
// context's error when it ends.
platform::Result<std::vector<ArtifactRecord>> collect_final_artifacts(const platform::Context& ctx,
                                                                      const TaskWorkspace* ws);

// The record of one entry: size, SHA-256 (streamed), MIME type (declared, else by extension,
// else by content), storage key. Failures: "validate artifact path %q: …", "stat artifact %q:
// …", "artifact %q is a directory", "open artifact for hash: …", "hash artifact: …".
platform::Result<ArtifactRecord> build_artifact_record(const TaskWorkspace& ws, const ManifestArtifact& entry);

// ".opencode", ".tovrin" (its memory included) and below, by the leading element.
bool is_runtime_internal_path(std::string_view rel);
// ".attendance-work", ".attendance-pages" and below, by the leading element of the cleaned path.
bool is_attendance_internal_path(std::string_view rel);
// Temporary, log, cache, dependency and build output, editor and OS files: never artifacts.
bool should_skip_artifact_file(std::string_view rel);

// The entry's path cleaned, and whether it counts as a final artifact (no path for an entry
// that is not final; an attendance path is not final). Failure: "invalid artifact path %q" for
// empty, absolute, drive-prefixed or escaping paths, "invalid artifact path %q: <cause>" where
// safe_join of a non-blank repository refuses it.
struct EffectivePath {
  std::string path;
  bool is_final = false;
};
platform::Result<EffectivePath> effective_final_artifact_path(std::string_view repo_dir, const ManifestArtifact& entry);

// The cleaned paths of the manifest's final entries. No manifest: an empty set. Failures:
// "open manifest: …", "parse artifact manifest line N: …", "read artifact manifest: …",
// effective_final_artifact_path's.
platform::Result<std::set<std::string>> manifest_final_paths(std::string_view manifest_path, std::string_view repo_dir);

// The media type alone, lower-cased; a value that does not parse keeps its text before ";".
std::string normalize_mime_type(std::string_view v);

}  // namespace malvoss::workspace
