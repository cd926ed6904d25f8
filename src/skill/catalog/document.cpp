#include "skill/catalog/document.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <utility>

#include "config/yaml_decode.hpp"
#include "platform/text/text.hpp"

namespace malvoss::skill::catalog {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::trim_space;

struct Split {
  std::string_view trimmed;
  std::vector<std::string_view> lines;  // of `trimmed`, split at LF
  std::size_t end = 0;                  // index of the closing delimiter line
  bool has_front_matter = false;
};

bool is_delimiter(std::string_view line) { return trim_space(line) == "---"; }

Result<Split> split_document(std::string_view raw) {
  Split s;
  s.trimmed = trim_space(raw);
  if (!s.trimmed.starts_with("---")) return s;
  for (std::size_t pos = 0;;) {
    const std::size_t lf = s.trimmed.find('\n', pos);
    s.lines.push_back(s.trimmed.substr(pos, lf == std::string_view::npos ? lf : lf - pos));
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  if (s.lines.size() < 2 || !is_delimiter(s.lines[0])) return fail("invalid frontmatter header");
  for (std::size_t i = 1; i < s.lines.size() && s.end == 0; ++i)
    if (is_delimiter(s.lines[i])) s.end = i;
  if (s.end == 0) return fail("frontmatter closing delimiter not found");
  // Two delimiter lines and nothing else are no document either.
  if (s.lines.size() < 3) return fail("invalid frontmatter header");
  s.has_front_matter = true;
  return s;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

void decode_metadata(const YAML::Node& n, ManifestMetadata& out, config::Decoder& d) {
  if (!d.expect_map(n, "catalog.ManifestMetadata")) return;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key == "category") config::decode(kv.second, out.category, d);
    else if (key == "tags") config::decode(kv.second, out.tags, d);
    else if (key == "always") config::decode(kv.second, out.always, d);
    else if (key == "requires_tools") config::decode(kv.second, out.requires_tools, d);
    else if (key == "source") config::decode(kv.second, out.source, d);
    else if (key == "trust") config::decode(kv.second, out.trust, d);
  }
}

// One YAML mapping into a fresh Manifest. Keys are taken in document order, so a repeated key
// overrides the earlier one.
Result<Manifest> decode_manifest(const std::string& text) {
  try {
    auto node = config::parse_yaml(text);
    if (!node) return fail(node.error());
    Manifest m;
    config::Decoder d;
    if (d.expect_map(*node, "catalog.Manifest")) {
      for (const auto& kv : *node) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        if (key == "name") config::decode(kv.second, m.name, d);
        else if (key == "description") config::decode(kv.second, m.description, d);
        else if (key == "version") config::decode(kv.second, m.version, d);
        else if (key == "metadata") decode_metadata(kv.second, m.metadata, d);
      }
    }
    if (auto err = d.error()) return fail(*err);
    return m;
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// The front matter as the YAML reader gets it: the lines joined with LF, one LF appended.
std::string frontmatter_bytes(const std::vector<std::string_view>& lines, std::size_t from,
                              std::size_t to) {
  std::string text = join_lines(lines, from, to);
  text.push_back('\n');
  return text;
}

// A value that YAML would read as a nested mapping ("Use when: asked") and that is not
// already quoted, a flow or block value, an anchor, an alias or a tag.
bool is_plain_description_with_mapping_separator(std::string_view value) {
  if (value.empty() || value.find(": ") == std::string_view::npos) return false;
  return std::string_view("!\"&'*>[{|").find(value[0]) == std::string_view::npos;
}

// The double-quoted form of a top-level "description:" line that needs it. A CR that ended
// the line stays at its end.
std::optional<std::string> quote_plain_description(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return std::nullopt;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.substr(0, colon) != "description") return std::nullopt;
  const std::string_view value = trim_space(line.substr(colon + 1));
  if (!is_plain_description_with_mapping_separator(value)) return std::nullopt;
  std::string out = "description: " + platform::go_quote(value);
  if (line.ends_with('\r')) out.push_back('\r');
  return out;
}

struct Parsed {
  Manifest manifest;
  // Repaired lines by their index in Split::lines; empty when the document parsed as written.
  std::vector<std::pair<std::size_t, std::string>> repaired;
};

Result<Parsed> parse_manifest(const Split& s) {
  auto first = decode_manifest(frontmatter_bytes(s.lines, 1, s.end));
  if (first) return Parsed{*std::move(first), {}};

  Parsed p;
  std::vector<std::string_view> lines = s.lines;
  for (std::size_t i = 1; i < s.end; ++i) {
    if (auto fixed = quote_plain_description(s.lines[i])) p.repaired.emplace_back(i, *std::move(fixed));
  }
  if (p.repaired.empty()) return fail(first.error());
  for (const auto& [i, text] : p.repaired) lines[i] = text;
  auto second = decode_manifest(frontmatter_bytes(lines, 1, s.end));
  if (!second) return fail(second.error());
  p.manifest = *std::move(second);
  return p;
}

}  // namespace

void Manifest::normalize(std::string_view default_name) {
  if (name.empty()) name = default_name;
  if (description.empty()) description = name;
}

Result<Document> parse_document(std::string_view raw) {
  auto s = split_document(raw);
  if (!s) return fail(s.error());
  if (!s->has_front_matter) return Document{{}, std::string(s->trimmed)};
  auto parsed = parse_manifest(*s);
  if (!parsed) return fail(platform::wrap(parsed.error(), "unmarshal frontmatter"));
  std::string body = join_lines(s->lines, s->end + 1, s->lines.size());
  return Document{std::move(parsed->manifest), std::string(trim_space(body))};
}

Result<std::string> normalize_document(std::string_view raw) {
  auto s = split_document(raw);
  if (!s) return fail(s.error());
  if (!s->has_front_matter) return std::string(raw);
  auto parsed = parse_manifest(*s);
  if (!parsed) return fail(platform::wrap(parsed.error(), "unmarshal frontmatter"));
  if (parsed->repaired.empty()) return std::string(raw);

  const std::size_t at = raw.find(s->trimmed);
  if (at == std::string_view::npos) return fail("locate normalized Skill document");
  std::vector<std::string_view> lines = s->lines;
  for (const auto& [i, text] : parsed->repaired) lines[i] = text;
  std::string out(raw.substr(0, at));
  out += join_lines(lines, 0, lines.size());
  out.append(raw.substr(at + s->trimmed.size()));
  return out;
}

}  // namespace malvoss::skill::catalog
