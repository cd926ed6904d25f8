/*
 * Runs apply_invoked_skills on requests whose messages hold skill chips and compares the rewritten
 * contents, log lines and errors. The fixture puts one skill with supporting files and one without
 * on disk, and points the request's skill directory at them. Helpers build the chip markup and the
 * block expected for the first skill, so each test states only its own messages.
 */
#include "worker/agentrun/context/invoked_skills.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::worker::agentrun::context {
namespace {

using domain::InputMessage;
using domain::RunRequest;
using platform::Context;

InputMessage msg(std::string role, std::string content) {
  InputMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Nothing is escaped here, so a caller who wants a special character in the label writes the
// entity, as in "PDF &amp; more".
std::string chip(std::string_view code, std::string_view label) {
  return "<skill-chip data-code=\"" + std::string(code) + "\">" + std::string(label) + "</skill-chip>";
}

class InvokedSkillsTest : public workspace::test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    skills_ = base_ + "/run-skills";
    // Directory and name are in capitals while tests invoke "pdf", so the lookup has to ignore
    // case.
    workspace::test::write_file(skills_ + "/PDF/SKILL.md", "---\nname: PDF\ndescription: Read PDFs\n---\nPDF body\n");
    workspace::test::write_file(skills_ + "/PDF/scripts/extract.py", "print(1)\n");
    workspace::test::write_file(skills_ + "/PDF/reference.md", "ref\n");
    workspace::test::write_file(skills_ + "/docx/SKILL.md", "---\nname: docx\ndescription: Word\n---\nDOCX body\n");
  }

  RunRequest request(std::vector<InputMessage> messages) const {
    RunRequest r;
    r.workspace.skill_dir = skills_;
    r.input.messages = std::move(messages);
    return r;
  }

  // The body appears without its front matter or final newline. The file list shows paths relative
  // to the skill, reference.md before scripts/extract.py although written later, and leaves out
  // SKILL.md.
  std::string pdf_block() const {
    return "\n\n[Loaded as part of the \"PDF\" skill bundle.]\n\nPDF body\n\n[Skill directory: " + skills_ +
           "/PDF]\n\n[This skill has supporting files:]\nreference.md\nscripts/extract.py\n";
  }

  std::string skills_;
};

// The user's text must show the chip's code, "pdf", and not its label, while the headline uses the
// manifest's spelling, "PDF".
TEST_F(InvokedSkillsTest, ChipBecomesInstructionWithTheSkill) {
  RunRequest r = request({msg("user", "please use " + chip("pdf", "PDF &amp; more"))});
  ASSERT_TRUE(apply_invoked_skills(Context::background(), &r));
  EXPECT_EQ(r.input.messages[0].content,
            "[IMPORTANT: The user has invoked 1 skill(s): PDF. Treat every skill below as active guidance for this "
            "turn.]\n\nUser instruction:\n\nplease use pdf" +
                pdf_block());
}

TEST_F(InvokedSkillsTest, MessagesAcrossARun) {
  // The line about repeats across messages is logged at debug level, so capturing has to start
  // that low.
  testing::CapturedLogs logs(core::logs::Level::Debug);
  RunRequest r = request({
      msg("assistant", "see " + chip("pdf", "x")),
      msg("user", chip("PDF", "a") + chip("pdf", "b") + " and " + chip("docx", "d")),
      msg("user", "again " + chip("Pdf", "x")),
      msg("User", chip("pdf", "x")),
      msg("user", "off " + chip("xlsx", "x") + " plain"),
      msg("user", "no chips"),
  });
  // No xlsx skill exists on disk. If the policy were ignored, or compared with regard to case, the
  // lookup would fail the whole call.
  r.policy.disabled_plugins = {{.kind = "skill", .code = "XLSX"}};
  ASSERT_TRUE(apply_invoked_skills(Context::background(), &r));
  const auto& m = r.input.messages;

  EXPECT_EQ(m[0].content, "see " + chip("pdf", "x"));  // not the user's
  // "PDFpdf" is right: both chips stay in the user's text side by side, though the skill is loaded
  // once.
  EXPECT_EQ(m[1].content,
            "[IMPORTANT: The user has invoked 2 skill(s): PDF, docx. Treat every skill below as active guidance for "
            "this turn.]\n\nUser instruction:\n\nPDFpdf and docx" +
                pdf_block() + "\n\n[Loaded as part of the \"docx\" skill bundle.]\n\nDOCX body\n\n[Skill directory: " +
                skills_ + "/docx]\n\n[This skill has supporting files:]\nNone\n");
  EXPECT_EQ(m[2].content, "again Pdf");       // loaded already: plain text
  EXPECT_EQ(m[3].content, chip("pdf", "x"));  // "User" is not "user"
  EXPECT_EQ(m[4].content, "off xlsx plain");  // switched off: kept as its code
  EXPECT_EQ(m[5].content, "no chips");

  // This line logs the parser's own list, before dedupe_ordered_lower runs, so the parser is
  // expected to give PDF and pdf as one code.
  EXPECT_EQ(logs.count("INFO", "Skill invoke codes: msg_index=1 codes=[PDF docx]"), 1);
  EXPECT_EQ(logs.count("DEBUG", "Skill invoke cross-message dedup: msg_index=2 skipped=[Pdf]"), 1);
  EXPECT_EQ(logs.count("INFO", "disabled Skill invocation kept as plain text: msg_index=4 skill=\"xlsx\""), 1);
  // body_len=9 is "DOCX body" without the newline that ends the file.
  EXPECT_EQ(logs.count("INFO", "Skill invoke loaded: msg_index=1 skill=\"docx\" body_len=9 dir=" + skills_ + "/docx"),
            1);
  EXPECT_EQ(logs.count("INFO", "Applied invoked skills: loaded=2"), 1);
}

// The first message loads docx and is rewritten, then the second fails on an unknown code. The
// error must keep its type so callers can tell it apart, and the first rewrite must survive.
TEST_F(InvokedSkillsTest, MissingSkillFailsAndKeepsEarlierRewrites) {
  RunRequest r = request({msg("user", chip("docx", "d")), msg("user", chip("nope", "n"))});
  auto st = apply_invoked_skills(Context::background(), &r);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().as<skill::catalog::ErrSkillNotFound>(), nullptr) << st.error().message();
  EXPECT_TRUE(r.input.messages[0].content.starts_with("[IMPORTANT: The user has invoked 1 skill(s): docx."));
}

// Covers repeats that are adjacent, apart and in mixed case; order follows each code's first
// appearance.
TEST_F(InvokedSkillsTest, DedupeOrderedLowerKeepsFirstSpelling) {
  EXPECT_EQ(dedupe_ordered_lower({"Pdf", "docx", "PDF", "pdf", "Docx", "x"}),
            (std::vector<std::string>{"Pdf", "docx", "x"}));
}

}  // namespace
}  // namespace malvoss::worker::agentrun::context
