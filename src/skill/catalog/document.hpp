// The skill document "SKILL.md": optional YAML front matter between two "---" lines, then a
// Markdown body. Every reader of a skill document, on the worker and on the server, goes
// through parse_document, so all of them accept and reject the same documents.
//
// The functions are pure (no files, no state) and safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::skill::catalog {

// The "metadata" mapping of the front matter.
struct ManifestMetadata {
  std::string category;
  std::vector<std::string> tags;
  bool always = false;
  std::vector<std::string> requires_tools;
  std::string source;
  std::string trust;
};

// The front matter. Text fields take a scalar's literal text ("1.10" stays "1.10"); keys not
// named here are ignored; of duplicate keys the last wins.
struct Manifest {
  std::string name;
  std::string description;
  std::string version;
  ManifestMetadata metadata;

  // Fills an empty name with `default_name`, then an empty description with the name.
  void normalize(std::string_view default_name);
};

struct Document {
  Manifest manifest;
  std::string body;  // trimmed
};

// Splits a document into its manifest and body. No defaults are applied and no field is
// required. Errors: "invalid frontmatter header", "frontmatter closing delimiter not found",
// "unmarshal frontmatter: <reader's error>".
//
// A plain top-level "description:" value holding ": " (which YAML reads as a nested mapping)
// is retried double-quoted; the document then parses as if it had been written that way.
platform::Result<Document> parse_document(std::string_view raw);

// The document with every description line that needed that repair replaced by its quoted
// form, all other bytes untouched; an exact copy when nothing needed repair. Same errors as
// parse_document, plus "locate normalized Skill document".
platform::Result<std::string> normalize_document(std::string_view raw);

}  // namespace malvoss::skill::catalog
