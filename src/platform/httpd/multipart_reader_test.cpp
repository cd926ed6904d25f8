/*
 * Runs the multipart reader over bodies held in memory, fed through a source that cuts them into
 * pieces of a chosen size. Most tests repeat one body or one loop over several step sizes, because
 * the reader's hard cases arise where a delimiter is split between two fetches. read_all()
 * collects the parts through tiny reads, while the large-read test calls read() itself to reach
 * the path that fills the caller's buffer directly. The remaining tests cover error texts, the
 * field limit and the Content-Type parser.
 */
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
  // Shared, so that copies of the std::function advance one position. The body is captured by
  // reference and must outlive the reader.
  auto pos = std::make_shared<std::size_t>(0);
  return [&body, step, pos](char* p, std::size_t n) -> Result<std::size_t> {
    // Once the body is used up this is 0, which the reader takes as the end of the source.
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
    // Three bytes are fewer than any delimiter, so one scan's result is spent over several read()
    // calls.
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
  // The first boundary line carries trailing blanks, and the "empty" part has its delimiter
  // straight after the header block. The preamble and the epilogue must not show up in any part.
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
  // The delimiter is 12 bytes long, so steps of 1 and 5 always split it between fetches.
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{17}, body.size()}) {
    SCOPED_TRACE(step);
    MultipartReader mr(chunked(body, step), "BOUNDARY");
    auto parts = read_all(mr);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "purpose");
    // read() keeps the blanks; only read_multipart_field() trims them.
    EXPECT_EQ((*parts)[0].body, " avatar ");
    EXPECT_EQ((*parts)[1].name, "empty");
    EXPECT_EQ((*parts)[1].body, "");
    EXPECT_EQ((*parts)[2].name, "file");
    EXPECT_EQ((*parts)[2].file, "report.pdf");
    EXPECT_EQ((*parts)[2].type, "application/pdf");
    // With the whole body buffered, the delimiter followed by X is found 11 bytes into the file.
    // body_bytes() then gives 12, passing its CR as body, and the scan goes on from the LF.
    EXPECT_EQ((*parts)[2].body, file);
  }
}

TEST(MultipartReader, LargeReadsKeepEveryByteAndStopAtTheDelimiter) {
  // A 3 MiB file whose near-delimiters sit on and across the 64 KiB and 1 MiB edges where large
  // reads and the source's chunks end, then a field after the file and a cut-short body.
  std::string file(3 << 20, '\0');
  // The pattern repeats only every 251 bytes, so a lost or doubled chunk of 64 KiB or 1 MiB would
  // not line up again.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string near[] = {"\r\n--BOUNDARYX", "\r\n--BOUNDAR", "\r\r\n--BOUNDARY-x", "\r\n"};
  std::size_t k = 0;
  for (std::size_t edge : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{2} << 20}) {
    for (std::size_t back = 0; back < 16; back += 5) {
      const std::string& n = near[k++ % std::size(near)];
      // Replaces as many bytes as it inserts, so the file keeps its 3 MiB.
      file.replace(edge - back, n.size(), n);
    }
  }
  const std::string head =
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  const std::string tail = "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nlast\r\n--BOUNDARY--\r\n";
  const std::string whole = head + file + tail;
  const std::string cut = head + file.substr(0, 100000);
  // A step of 4093 makes one direct read call the source many times; a step above 1 MiB lets the
  // reader's own request size set the limit.
  for (std::size_t step : {std::size_t{4093}, (std::size_t{1} << 20) + 5, whole.size()}) {
    // 64 KiB is the smallest size that takes the direct path, so both sizes use it.
    for (std::size_t read_size : {std::size_t{64} << 10, (std::size_t{1} << 20) + 3}) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " read " << read_size);
      MultipartReader mr(chunked(whole, step), "BOUNDARY");
      ASSERT_TRUE(*mr.next_part());
      std::string got, buf(read_size, '\0');
      for (;;) {
        auto n = mr.read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      ASSERT_EQ(got.size(), file.size());
      EXPECT_TRUE(got == file);
      // A large read may have fetched this part's head along with the file's last bytes; it is
      // found only if read() put those bytes back into the buffer.
      auto after = mr.next_part();
      ASSERT_TRUE(after && *after);
      EXPECT_EQ((*after)->form_name(), "after");
      auto v = read_multipart_field(mr, 16);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, "last");
      auto end = mr.next_part();
      ASSERT_TRUE(end);
      EXPECT_FALSE(*end);

      MultipartReader short_mr(chunked(cut, step), "BOUNDARY");
      ASSERT_TRUE(*short_mr.next_part());
      std::size_t total = 0;
      Result<std::size_t> n = std::size_t{0};
      while ((n = short_mr.read(buf.data(), buf.size())) && *n > 0) total += *n;
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), "multipart: NextPart: unexpected EOF");
      // The last 11 bytes could begin the 12-byte delimiter and are never handed out, so the total
      // ends at 99989.
      EXPECT_LE(total, std::size_t{100000});
    }
  }
}

TEST(MultipartReader, Failures) {
  // In the first case "abc" is shorter than the 5-byte delimiter, so it is held back until the
  // source ends. In the last, the blank after "--B" makes it a delimiter for read(), and
  // next_part() then rejects the rest of the line; that rest keeps its blank, hence the two spaces
  // in the message.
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
  // Five bytes are read for a limit of 4, which is enough to fail.
  auto b = read_multipart_field(mr, 4);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrMultipartFieldTooLarge));
  // A field over the limit leaves the reader usable: drain() skips to the closing boundary.
  EXPECT_TRUE(mr.drain());
}

TEST(MultipartBoundary, ContentTypes) {
  // A "boundary" without "=" makes the whole value fail to parse, so it gives ErrNotMultipart, not
  // ErrMissingBoundary.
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
