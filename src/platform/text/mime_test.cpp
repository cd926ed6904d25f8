/*
 * Pins the content-type functions with tables in which a row holds an input and the answer
 * expected for it. Each test loops over its own table, names the current row through a scoped
 * trace and compares the result. The parsing table also splits on whether an error is expected,
 * and its test ends by looking inside one error for the media type it carries. The tests share
 * only constants, so they can run in any order.
 */
#include "platform/text/mime.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace malvoss::platform {
namespace {

using namespace std::string_literals;

// The charset is part of the constant because whole strings are compared; a bare "text/plain"
// would not match.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// The last four rows fix the edge of the 512-byte window. A zero byte after 512 letters sits at
// index 512 and is ignored, so the data stays text; after 511 letters it sits at index 511 and
// makes the data binary. With 506 leading spaces the '>' of "<html>" lands at index 511 and the
// tag counts; with 507 it lands at 512 and the tag has no terminator.
TEST(Mime, DetectContentType) {
  // The mp4 rows turn on the box size in the first four bytes. Size 0x18 is 24: the size itself,
  // "ftyp", the major brand, the version and two more brands, four bytes each. The same size over
  // 20 bytes of data fails. Bytes 12 to 15 are the version slot, so a brand found only there does
  // not count.
  struct Row {
    const char* name;
    // A std::string because many signatures hold zero bytes, which the s suffix keeps; a plain
    // literal would end at the first one. Some literals are split, as in "\x18" "ftyp", because a
    // hex escape takes in every hex digit after it and would swallow the 'f'.
    std::string data;
    const char* want;
  } rows[] = {
      {"empty is text", "", kText},
      {"binary bytes", "\x01\x02\x03"s, kBinary},
      {"vertical tab is binary", "abc\x0b"s, kBinary},
      {"escape is text", "abc\x1b[0m"s, kText},
      {"json is not sniffed", R"({"a": [1, 2]})", kText},

      {"html any case", "<HtMl><bOdY>blah</body></html>", kHtml},
      {"html after white space", " \t\r\n\x0c<html>"s, kHtml},
      {"tag then space", "<a href=\"x\">", kHtml},
      {"tag then >", "<p>", kHtml},
      {"tag then other byte", "<br/>", kText},
      {"tag then tab", "<p\tclass=x>", kText},
      {"longer tag name", "<ab>", kText},
      {"tag at end of data", "<html", kText},
      {"doctype", "<!DOCTYPE html><html>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"comment without terminator", "<!--x-->", kText},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n  <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", kText},

      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf not after white space", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

      {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", kText},
      {"bom needs four bytes", "\xFE\xFF", kText},

      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},

      {"no sun audio signature", ".snd audio", kText},
      {"aiff", "FORM\x00\x01\x02\x03" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x2c\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x2c\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},

      {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x14" "ftypisom\x00\x00\x02\x00mp41"s, "video/mp4"},
      {"mp4 brand only in version slot", "\x00\x00\x00\x10" "ftypisommp42"s, kBinary},
      {"mp4 box longer than data", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41"s, kBinary},
      {"mp4 box size not multiple of 4",
       "\x00\x00\x00\x13" "ftypmp42\x00\x00\x00\x00mp41isom"s, kBinary},
      {"mp4 not ftyp", "\x00\x00\x00\x18" "moovmp42\x00\x00\x00\x00mp42isom"s, kBinary},

      {"embedded opentype", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0a"s, "font/ttf"},
      {"otf", "OTTO\x00\x0a"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},

      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 1.5", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},

      {"binary byte beyond the window", std::string(512, 'a') + '\x00', kText},
      {"binary byte at the window's end", std::string(511, 'a') + '\x00', kBinary},
      {"html tag ends inside the window", std::string(506, ' ') + "<html>", kHtml},
      {"html terminator beyond the window", std::string(507, ' ') + "<html>", kText},
  };
  for (const auto& r : rows) {
    // Traces the name and not the data, which may hold unprintable bytes.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(detect_content_type(r.data), r.want);
  }
}

// The leading dot is required and case is ignored: ".PDF" is found, while "pdf" and the empty
// string are not.
TEST(Mime, TypeByExtension) {
  struct Row {
    const char* ext;
    std::optional<std::string> want;
  } rows[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},

      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".zip", "application/zip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},

      {".PDF", "application/pdf"},
      {".Md", "text/markdown; charset=utf-8"},
      {".map", std::nullopt},
      {".nosuchextension", std::nullopt},
      {"pdf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ext);
    EXPECT_EQ(type_by_extension(r.ext), r.want);
  }
}

// In the three-piece title, title*0* and title*1* are percent-decoded to "even more " and "*fun*
// ", and the quoted title*2 is added as it stands. Keys are lower-cased before they are compared,
// so "a=1; A=2" is a duplicate with two values and fails, while "a=1; a=1" passes.
TEST(Mime, ParseMediaType) {
  struct Row {
    std::string in;
    std::string want_type;  // "" when it fails
    // Compared as a whole map, so an extra parameter fails the row too; the iso-8859-1 row must
    // succeed with none.
    std::map<std::string, std::string> want_params;
    // Empty means the parse must succeed; otherwise this is the full message, compared exactly.
    std::string want_err;
  } rows[] = {
      {"text/html; charset=UTF-8", "text/html", {{"charset", "UTF-8"}}, ""},
      {" Text/HTML ;  Charset=\"utf-8\" ", "text/html", {{"charset", "utf-8"}}, ""},
      {"FORM-DATA;name=\"foo\"", "form-data", {{"name", "foo"}}, ""},
      {"text", "text", {}, ""},
      {"text/plain;", "text/plain", {}, ""},
      {"text/plain; a=1; a=1", "text/plain", {{"a", "1"}}, ""},
      {R"(attachment; filename="C:\dev\go\r.txt")", "attachment", {{"filename", R"(C:\dev\go\r.txt)"}}, ""},
      {R"(attachment; filename="say \"hi\"")", "attachment", {{"filename", R"(say "hi")"}}, ""},
      {R"(message/external-body; URL*0="ftp://";URL*1="host/a.tar")", "message/external-body",
       {{"url", "ftp://host/a.tar"}}, ""},
      {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "application/x-stuff",
       {{"title", "This is ***fun***"}}, ""},
      {"application/x-stuff; title*0*=UTF-8'en'even%20more%20; title*1*=%2Afun%2A%20; title*2=\"isn't it!\"",
       "application/x-stuff", {{"title", "even more *fun* isn't it!"}}, ""},
      {"application/x-stuff; title*=iso-8859-1''x", "application/x-stuff", {}, ""},  // charset not understood

      {"", "", {}, "mime: no media type"},
      {"; charset=utf-8", "", {}, "mime: no media type"},
      {"te xt", "", {}, "mime: expected slash after first token"},
      {"text/", "", {}, "mime: expected token after slash"},
      {"text/html x", "", {}, "mime: unexpected content after media subtype"},
      {"text/html; charset", "", {}, "mime: invalid media parameter"},
      {"text/html; charset=\"utf-8", "", {}, "mime: invalid media parameter"},
      {"text/plain; ;", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = parse_media_type(r.in);
    if (r.want_err.empty()) {
      // Asserts because the next lines read through got. A failure here ends the whole test, so
      // later rows go unchecked.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->type, r.want_type);
      EXPECT_EQ(got->params, r.want_params);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.want_err);
    }
  }
  // A bad parameter still names the (valid) media type.
  auto bad = parse_media_type("Text/HTML; charset");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), ErrInvalidMediaParameter));
  // The payload comes back as a pointer, so null must be ruled out before the next line
  // dereferences it.
  ASSERT_NE(bad.error().as<MediaType>(), nullptr);
  // The input was "Text/HTML", so the payload holds the normalised type and not the text as given.
  EXPECT_EQ(bad.error().as<MediaType>()->type, "text/html");
}

}  // namespace
}  // namespace malvoss::platform
