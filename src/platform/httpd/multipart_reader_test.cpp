#include "platform/httpd/multipart_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace malvoss::platform::httpd {
namespace {

// A source that hands out at most `step` bytes per read, so delimiters land across reads.
MultipartReader::Source chunked(const std::string& body, std::size_t step) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&body, step, pos](char* p, std::size_t n) -> Result<std::size_t> {
    const std::size_t k = std::min({n, step, body.size() - *pos});
    std::memcpy(p, body.data() + *pos, k);
    *pos += k;
    return k;
  };
}

struct Seen {
  std::string name, file, type, body;
};

Result<std::vector<Seen>> read_all(MultipartReader& mr) {
  std::vector<Seen> out;
  for (;;) {
    auto part = mr.next_part();
    if (!part) return fail(part.error());
    if (!*part) return out;
    Seen s{(*part)->form_name(), (*part)->file_name(), std::string((*part)->headers.get("Content-Type")), {}};
    char buf[3];  // small reads on purpose
    for (;;) {
      auto n = mr.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      s.body.append(buf, *n);
    }
    out.push_back(std::move(s));
  }
}

TEST(MultipartReader, PartsInOrderWhateverTheReadSizes) {
  // The file holds near-delimiters: a cut-short one, one followed by a letter, bare CR/LFs.
  const std::string file = "\r\n--BOUNDAR\r\n--BOUNDARYX\r\r\n\n-- tail";
  const std::string body =
      "preamble line\r\n"
      "--BOUNDARY  \r\n"
      "Content-Disposition: form-data; name=\"purpose\"\r\n\r\n"
      " avatar \r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"dir/sub/report.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      file +
      "\r\n--BOUNDARY--\r\n"
      "epilogue";
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{17}, body.size()}) {
    SCOPED_TRACE(step);
    MultipartReader mr(chunked(body, step), "BOUNDARY");
    auto parts = read_all(mr);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "purpose");
    EXPECT_EQ((*parts)[0].body, " avatar ");
    EXPECT_EQ((*parts)[1].name, "empty");
    EXPECT_EQ((*parts)[1].body, "");
    EXPECT_EQ((*parts)[2].name, "file");
    EXPECT_EQ((*parts)[2].file, "report.pdf");
    EXPECT_EQ((*parts)[2].type, "application/pdf");
    EXPECT_EQ((*parts)[2].body, file);
  }
}

TEST(MultipartReader, Failures) {
  const struct {
    const char* label;
    std::string body;
    std::string error;
  } cases[] = {
      {"cut inside a part", "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc",
       "multipart: NextPart: unexpected EOF"},
      {"cut inside the headers", "--B\r\nContent-Disposition: form-da", "multipart: NextPart: unexpected EOF"},
      {"no boundary at all", "just text\r\n", "multipart: NextPart: EOF"},
      {"header line without a colon", "--B\r\nnot a header\r\n\r\n\r\n--B--", "malformed MIME header line: not a header"},
      {"junk after a delimiter", "--B\r\n\r\nx\r\n--B junk\r\n", "multipart: expecting a new Part; got line  junk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MultipartReader mr(chunked(c.body, 2), "B");
    auto parts = read_all(mr);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message(), c.error);
  }
}

TEST(MultipartReader, FieldLimitReadsOneBytePast) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n  1234  \r\n"
      "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n12345\r\n--B--\r\n";
  MultipartReader mr(chunked(body, 3), "B");
  ASSERT_TRUE(*mr.next_part());
  auto a = read_multipart_field(mr, 8);  // eight bytes with the blanks: at the limit
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "1234");
  ASSERT_TRUE(*mr.next_part());
  auto b = read_multipart_field(mr, 4);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrMultipartFieldTooLarge));
  EXPECT_TRUE(mr.drain());
}

TEST(MultipartBoundary, ContentTypes) {
  const struct {
    std::string type;
    std::string boundary;  // empty: `error`
    std::optional<Error> error;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", std::nullopt},
      {"Multipart/Form-Data; boundary=\"a b:c\"", "a b:c", std::nullopt},
      {"multipart/form-data", "", ErrMissingBoundary},
      {"multipart/mixed; boundary=abc", "", ErrNotMultipart},
      {"application/json", "", ErrNotMultipart},
      {"", "", ErrNotMultipart},
      {"multipart/form-data; boundary", "", ErrNotMultipart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto b = multipart_boundary(c.type);
    if (c.error) {
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().is(*c.error)) << b.error().message();
    } else {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

}  // namespace
}  // namespace malvoss::platform::httpd
