/*
 * Runs one table of chat texts through the four chip functions and compares each result with a
 * hand-written expectation. The rows pair accepted chips with near misses, and a near miss must
 * come back unchanged from both replacing functions and yield no codes. A new pattern rule
 * therefore needs one row that matches and one that just fails.
 */
#include "skill/chip.hpp"

#include <gtest/gtest.h>

namespace malvoss::skill {
namespace {

// Nothing is escaped here, so a row can pass a code or label that the pattern must refuse, such as
// "a.b" or "a<b>c".
std::string chip(std::string_view code, std::string_view label) {
  return "<skill-chip data-code=\"" + std::string(code) + "\">" + std::string(label) + "</skill-chip>";
}

TEST(SkillChip, Table) {
  using Codes = std::vector<std::string>;
  // One text with the expected result of each function. With pdf, PDF and docx chips the codes are
  // {"pdf", "docx"}, since repeats collapse, yet plain stays "pdfPDFdocx" because replacing drops
  // no repeats.
  struct Row {
    const char* label;
    std::string text;
    Codes codes;
    std::string display;
    std::string plain;
  } rows[] = {
      {"no chips", "just <b>text</b>", {}, "just <b>text</b>", "just <b>text</b>"},
      {"first spelling wins", chip("pdf", "PDF") + chip("PDF", "Pdf") + chip("docx", "Word"),
       {"pdf", "docx"}, "PDFPdfWord", "pdfPDFdocx"},
      {"any letter case", "<SKILL-CHIP DATA-CODE=\"Xlsx\">Sheets</SKILL-CHIP>", {"Xlsx"}, "Sheets", "Xlsx"},
      {"code starting with a digit", chip("2fa", "2FA"), {}, chip("2fa", "2FA"), chip("2fa", "2FA")},
      {"code with a dot", chip("a.b", "AB"), {}, chip("a.b", "AB"), chip("a.b", "AB")},
      {"single quotes", "<skill-chip data-code='pdf'>PDF</skill-chip>", {},
       "<skill-chip data-code='pdf'>PDF</skill-chip>", "<skill-chip data-code='pdf'>PDF</skill-chip>"},
      {"markup in the label", chip("pdf", "a<b>c"), {}, chip("pdf", "a<b>c"), chip("pdf", "a<b>c")},
      {"character references", chip("qa", "A &amp; B &#x4e2d;&lt;"), {"qa"}, "A & B 中<", "qa"},
      {"blank label", chip("pdf", "") + "|" + chip("doc", " \t "), {"pdf", "doc"}, "pdf|doc", "pdf|doc"},
      {"attributes around the code",
       "<skill-chip class=\"c\" data-code=\"pdf\" title=\"t\">  PDF  </skill-chip>", {"pdf"}, "PDF", "pdf"},
      {"the later of two codes", "<skill-chip data-code=\"a\" data-code=\"b\">L</skill-chip>", {"b"}, "L", "b"},
      {"no white space after the name", "<skill-chipdata-code=\"pdf\">P</skill-chip>", {},
       "<skill-chipdata-code=\"pdf\">P</skill-chip>", "<skill-chipdata-code=\"pdf\">P</skill-chip>"},
      {"adjacent chips", chip("a", "A") + chip("b", "B"), {"a", "b"}, "AB", "ab"},
      {"text around stays", "use " + chip("pdf", "PDF") + " now", {"pdf"}, "use PDF now", "use pdf now"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(parse_tokens_only(r.text), r.codes);
    // Derived from the expected codes, so a row needs no separate flag.
    EXPECT_EQ(has_invoked_skills(r.text), !r.codes.empty());
    EXPECT_EQ(display_text(r.text), r.display);
    EXPECT_EQ(plain_text(r.text), r.plain);
  }
}

}  // namespace
}  // namespace malvoss::skill
