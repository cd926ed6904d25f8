/*
 * Checks the writer by comparing whole bodies collected in a string, so that a change in header
 * order, escaping or line ends shows up. Fixed boundaries make those bodies predictable; the
 * random one is checked only for its length, its digits and for differing between writers. The
 * refusal tests also check what state the writer is left in.
 */
#include "platform/http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

namespace malvoss::platform {
namespace {

TEST(MultipartWriter, GoldenBytes) {
  std::string body;
  MultipartWriter w(&body);
  ASSERT_TRUE(w.set_boundary("BOUNDARY"));
  ASSERT_TRUE(w.write_field("purpose", "assistants"));
  // Holds both characters that need escaping, so the expected file name has a backslash before
  // each quote and a doubled backslash.
  ASSERT_TRUE(w.create_form_file("file", "my \"notes\"\\v1.txt"));
  ASSERT_TRUE(w.write("line 1\n"));
  ASSERT_TRUE(w.write("line 2"));
  // Given out of name order and with X-Zeta twice: Content-Type must move to the front while z
  // stays ahead of y.
  ASSERT_TRUE(w.create_part({{"X-Zeta", "z"}, {"Content-Type", "text/plain"}, {"X-Zeta", "y"}}));
  ASSERT_TRUE(w.write("raw"));
  ASSERT_TRUE(w.close());
  EXPECT_EQ(body,
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"purpose\"\r\n"
            "\r\n"
            "assistants\r\n"
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"my \\\"notes\\\"\\\\v1.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "line 1\nline 2\r\n"
            "--BOUNDARY\r\n"
            "Content-Type: text/plain\r\n"
            "X-Zeta: z\r\n"
            "X-Zeta: y\r\n"
            "\r\n"
            "raw\r\n"
            "--BOUNDARY--\r\n");
  EXPECT_EQ(w.form_data_content_type(), "multipart/form-data; boundary=BOUNDARY");
  // close ended the last part, so late content is refused instead of landing after the final
  // delimiter.
  EXPECT_FALSE(w.write("late"));
}

TEST(MultipartWriter, LineBreaksInNamesAreRefused) {
  std::string body;
  MultipartWriter w(&body);
  ASSERT_TRUE(w.set_boundary("B"));
  ASSERT_TRUE(w.write_field("a", "1"));
  // A copy of the body with part "a" still open; the four refusals below must leave it byte for
  // byte the same.
  const std::string before = body;
  EXPECT_FALSE(w.create_form_field("x\r\nContent-Type: text/html"));
  // Written unchecked, this name would end the headers and put a line reading --B, the delimiter
  // itself, into the body.
  EXPECT_FALSE(w.create_form_file("f", "evil.txt\r\n\r\n--B\r\n"));
  EXPECT_FALSE(w.create_form_file("f\n", "ok.txt"));
  // A lone CR in a value is enough for a refusal; it needs neither an LF nor a bad name.
  EXPECT_FALSE(w.create_part({{"X-A", "v\r"}}));
  EXPECT_EQ(body, before);
  // The writer goes on after a refusal.
  ASSERT_TRUE(w.write(" more"));
  ASSERT_TRUE(w.close());
  // The " more" lands directly after the value "1", which shows that the refused parts did not
  // close or replace part "a".
  EXPECT_EQ(body, before + " more\r\n--B--\r\n");
}

TEST(MultipartWriter, Boundaries) {
  std::string body;
  MultipartWriter w(&body);
  EXPECT_EQ(w.boundary().size(), 60u);
  EXPECT_EQ(w.boundary().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(MultipartWriter(&body).boundary(), w.boundary());

  struct Case {
    std::string boundary;
    std::string error;  // empty: accepted
  };
  // The cases share one writer, so order matters: the refused ones leave the boundary as it was,
  // and the accepted one comes last because the checks below use it. 71 characters is one over the
  // limit.
  for (const auto& c : std::vector<Case>{
           {"", "mime: invalid boundary length"},
           {std::string(71, 'a'), "mime: invalid boundary length"},
           {"a;b", "mime: invalid boundary character"},
           {"ends with blank ", "mime: invalid boundary character"},
           {"inner blank ok", ""},
       }) {
    SCOPED_TRACE(c.boundary);
    auto st = w.set_boundary(c.boundary);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
  }
  EXPECT_EQ(w.form_data_content_type(), "multipart/form-data; boundary=\"inner blank ok\"");

  ASSERT_TRUE(w.close());  // no parts: just the closing line
  EXPECT_EQ(body, "\r\n--inner blank ok--\r\n");
  // No part was ever started here; close alone is what locks the boundary.
  EXPECT_EQ(w.set_boundary("x").error().message(), "mime: SetBoundary called after write");
}

}  // namespace
}  // namespace malvoss::platform
