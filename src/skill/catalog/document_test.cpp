/*
 * Checks document parsing and normalizing on strings in memory, with no files involved. A table
 * drives parse_document through accepted and rejected documents, each with LF and with CR LF line
 * ends. The later tests cover the metadata fields, the defaults, and normalize_document, which
 * writes out the description repair that parsing applies only in memory. The two functions have to
 * agree: normalized text must parse to the same description and must not change when normalized
 * again.
 */
#include "skill/catalog/document.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace malvoss::skill::catalog {
namespace {

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input must have bare LF ends, since an
// existing CR LF would gain a second CR.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Each row runs as written (LF) and with CR LF line ends; expected texts convert alike.
TEST(SkillDocument, ParseTable) {
  struct Row {
    const char* label;
    const char* doc;
    // A prefix is enough because the YAML reader may add more text after it.
    const char* error;  // prefix of the error text; nullptr for success
    // This and the next two fields are read only for rows that succeed; error rows leave them
    // empty.
    const char* name;
    const char* description;
    // Trimmed at both ends only. A byte-order mark is not trimmed, so that document no longer
    // starts with "---" and all of it becomes body. Four dashes do start with "---", so that text
    // is held to the front matter rules and fails on its first line.
    const char* body;
  } rows[] = {
      {"no front matter", "# Title\nSome text\n", nullptr, "", "", "# Title\nSome text"},
      {"byte-order mark hides the front matter", "\xEF\xBB\xBF---\nname: a\n---\nbody\n", nullptr,
       "", "", "\xEF\xBB\xBF---\nname: a\n---\nbody"},
      {"surrounding white space", "\n\n  ---\nname: a\n---\n\nbody\n\n", nullptr, "a", "", "body"},
      {"name only", "---\nname: a\n---", nullptr, "a", "", ""},
      {"no closing line", "---\nname: a", "frontmatter closing delimiter not found", "", "", ""},
      {"only the two delimiters", "---\n---", "invalid frontmatter header", "", "", ""},
      {"a lone delimiter", "---", "invalid frontmatter header", "", "", ""},
      {"empty front matter", "---\n---\nhello", nullptr, "", "", "hello"},
      {"comments only", "---\n# nothing\n---\nhello\n", nullptr, "", "", "hello"},
      {"four dashes", "----\nname: a\n---\nbody\n", "invalid frontmatter header", "", "", ""},
      {"body keeps its own delimiters", "---\nname: a\n---\none\n---\ntwo\n", nullptr, "a", "",
       "one\n---\ntwo"},
      {"description repaired", "---\nname: r\ndescription: Use when: the user asks\n---\nBody\n",
       nullptr, "r", "Use when: the user asks", "Body"},
      {"indented description not repaired",
       "---\nname: r\n  description: Use when: the user asks\n---\n",
       "unmarshal frontmatter: yaml: line 2: illegal map value", "", "", ""},
      {"Description key not repaired", "---\nDescription: Use when: the user asks\n---\n",
       "unmarshal frontmatter: yaml: line 1: illegal map value", "", "", ""},
      {"quoted value not repaired", "---\ndescription: \"Use\" when: x\n---\n",
       "unmarshal frontmatter: yaml: line 1: end of map not found", "", "", ""},
      {"flow value not repaired", "---\ndescription: [a] when: x\n---\n",
       "unmarshal frontmatter: yaml: line 1: end of map not found", "", "", ""},
      {"block value not repaired", "---\ndescription: | x: y\n---\n",
       "unmarshal frontmatter: yaml: line 1: unexpected character in block scalar", "", "", ""},
      {"repair then another bad key",
       "---\ndescription: Use when: asked\nmetadata:\n  tags: oops\n---\nbody\n",
       "unmarshal frontmatter: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `oops`",
       "", "", ""},
      {"quoted and flow values", "---\nname: 'a: b'\ndescription: \"x: y\"\nmetadata: {tags: [t1, t2]}\n---\n",
       nullptr, "a: b", "x: y", ""},
      {"numbers stay text", "---\nname: 123\nversion: 1.10\n---\n", nullptr, "123", "", ""},
      {"scalar where a list belongs", "---\nmetadata:\n  tags: pdf\n---\n",
       "unmarshal frontmatter: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `pdf` into a list",
       "", "", ""},
      {"bare scalar document", "---\nhello\n---\n",
       "unmarshal frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into "
       "catalog.Manifest",
       "", "", ""},
      {"last of duplicate keys wins", "---\nname: a\nname: b\n---\n", nullptr, "b", "", ""},
  };
  for (const auto& r : rows) {
    for (bool cr : {false, true}) {
      SCOPED_TRACE(std::string(r.label) + (cr ? " (CRLF)" : " (LF)"));
      // Delimiter lines are trimmed before comparison, which is why "---\r" still opens and closes
      // the front matter.
      auto got = parse_document(cr ? crlf(r.doc) : std::string(r.doc));
      if (r.error) {
        ASSERT_FALSE(got) << got->manifest.name;
        EXPECT_TRUE(got.error().message().starts_with(r.error)) << got.error().message();
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->manifest.name, r.name);
      EXPECT_EQ(got->manifest.description, r.description);
      // Line ends inside the body are kept, so the expected text is converted too. The name and
      // description are single-line values that carry no CR, and are compared unchanged.
      EXPECT_EQ(got->body, cr ? crlf(r.body) : std::string(r.body));
    }
  }
}

TEST(SkillDocument, FieldsAndYamlWords) {
  // The unknown key holds a list and must be skipped without an error, whatever its type.
  auto doc = parse_document(
      "---\nname: pdf\nversion: 1.10\nunknown: [x]\nmetadata:\n  category: docs\n  tags: [a, b]\n"
      "  always: yes\n  requires_tools: [read]\n  source: hub\n  trust: community\n---\nUse it.\n");
  ASSERT_TRUE(doc) << doc.error().message();
  const auto& m = doc->manifest;
  // Read as a number, this would lose its last zero and become 1.1.
  EXPECT_EQ(m.version, "1.10");
  EXPECT_EQ(m.metadata.category, "docs");
  EXPECT_EQ(m.metadata.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(m.metadata.always);
  EXPECT_EQ(m.metadata.requires_tools, (std::vector<std::string>{"read"}));
  EXPECT_EQ(m.metadata.source, "hub");
  EXPECT_EQ(m.metadata.trust, "community");

  // "always" takes the YAML 1.1 words; anything else is a type error.
  for (auto [word, want] : {std::pair{"off", false}, {"On", true}, {"true", true}, {"n", false}}) {
    // The explicit std::string makes the + operators concatenate; two plain C strings cannot be
    // added.
    auto d = parse_document(std::string("---\nmetadata:\n  always: ") + word + "\n---\n");
    ASSERT_TRUE(d) << word << ": " << d.error().message();
    EXPECT_EQ(d->manifest.metadata.always, want) << word;
  }
  auto bad = parse_document("---\nmetadata:\n  always: maybe\n---\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unmarshal frontmatter: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool");

  Manifest empty;
  // The name is filled first and the description copies it, so one default reaches both. In the
  // opposite order the description would stay empty.
  empty.normalize("dir");
  EXPECT_EQ(empty.name, "dir");
  EXPECT_EQ(empty.description, "dir");
}

TEST(SkillDocument, NormalizeRewritesOnlyRepairedLines) {
  // The leading blank line and the trailing ones lie outside the trimmed text that the parser
  // works on. They are here to show that normalizing puts them back around the repaired lines.
  const std::string doc =
      "\n---\nname: r\ndescription: Use when: the user asks\nversion: 1\n---\n\nBody text\n\n";
  const std::string want =
      "\n---\nname: r\ndescription: \"Use when: the user asks\"\nversion: 1\n---\n\nBody text\n\n";
  for (bool cr : {false, true}) {
    SCOPED_TRACE(cr ? "CRLF" : "LF");
    const std::string in = cr ? crlf(doc) : doc;
    // The front matter as written is refused by a YAML reader.
    EXPECT_THROW(YAML::Load(cr ? crlf("name: r\ndescription: Use when: the user asks\n")
                               : "name: r\ndescription: Use when: the user asks\n"),
                 YAML::Exception);
    auto out = normalize_document(in);
    ASSERT_TRUE(out) << out.error().message();
    // In the CR LF pass the rewritten description line must keep its own CR, or it alone would end
    // in a bare LF.
    EXPECT_EQ(*out, cr ? crlf(want) : want);
    // The quoted value now parses at the first attempt, so nothing is repaired and the input comes
    // back as an exact copy.
    auto again = normalize_document(*out);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *out);
    auto parsed = parse_document(*out);
    ASSERT_TRUE(parsed);
    // Quoting changes how the value is written, not what it says.
    EXPECT_EQ(parsed->manifest.description, "Use when: the user asks");
  }

  // Escapes: tab and quote with a backslash, U+3000 as \u3000, Chinese kept as it is.
  auto esc = normalize_document("---\ndescription: 用于\t报告: \"季度\"\u3000汇总\n---\nb\n");
  ASSERT_TRUE(esc) << esc.error().message();
  // The value needs repair because of its ": ". The quotes inside it do not prevent that, since
  // only the first character decides whether a value counts as already quoted.
  EXPECT_EQ(*esc, "---\ndescription: \"用于\\t报告: \\\"季度\\\"\\u3000汇总\"\n---\nb\n");
  // Reading the result back shows that YAML's double-quoted form undoes each of these escapes.
  auto esc_doc = parse_document(*esc);
  ASSERT_TRUE(esc_doc);
  EXPECT_EQ(esc_doc->manifest.description, "用于\t报告: \"季度\"\u3000汇总");

  // Documents that need nothing come back byte for byte; errors are parse_document's.
  for (const char* same : {"", "  plain text\n", "---\nname: a\n---\nbody\n\n"})
    EXPECT_EQ(*normalize_document(same), same);
  // This fails while the lines are being split, before any YAML is read.
  EXPECT_EQ(normalize_document("---\nname: a").error().message(),
            "frontmatter closing delimiter not found");
  // A type error with no description line to repair: there is no second attempt, and the first
  // error is returned.
  EXPECT_TRUE(normalize_document("---\nmetadata:\n  tags: x\n---\n")
                  .error()
                  .message()
                  .starts_with("unmarshal frontmatter: "));
}

}  // namespace
}  // namespace malvoss::skill::catalog
