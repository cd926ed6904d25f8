// What an agent can put in front of the workspace library: a manifest line (decoded, its path
// judged without touching the disk, its declared type normalised, written back and read again),
// git's name-status output, and media types.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "platform/http/url.hpp"
#include "platform/text/mime.hpp"
#include "platform/text/text.hpp"
#include "workspace/artifacts.hpp"
#include "workspace/workspace.hpp"
#include "workspace/workspace_internal.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);

  if (auto entry = platform::json::decode<workspace::ManifestArtifact>(in)) {
    (void)workspace::effective_final_artifact_path("", *entry);
    (void)workspace::should_skip_artifact_file(entry->path);
    (void)workspace::is_runtime_internal_path(entry->path);
    (void)workspace::is_attendance_internal_path(entry->path);
    (void)workspace::is_runtime_path(entry->path);
    (void)workspace::normalize_relative_path(entry->path);
    (void)workspace::normalize_mime_type(entry->mime_type);
    auto line = platform::json::encode(*entry);
    if (!line) std::abort();
    auto back = platform::json::decode<workspace::ManifestArtifact>(*line);
    if (!back) std::abort();
    if (platform::valid_utf8(entry->path) && back->path != entry->path) std::abort();
  }

  for (const auto& e : workspace::detail::diff_entries(in)) {
    if (e.path.empty() || !e.is_final || e.source != "diff") std::abort();
  }
  (void)platform::parse_media_type(in);
  (void)workspace::normalize_mime_type(in);
  (void)platform::url::redact_url_passwords(in);
  return 0;
}
