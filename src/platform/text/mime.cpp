/*
 * Finds the media type of content in two ways and parses media type headers. sniff() runs a fixed
 * order of signature checks over the start of the data, where the first match wins and a
 * text-or-binary test is the last resort. type_by_extension() does a binary search in a sorted
 * table instead. parse_media_type() splits a header with small consumers that return what they
 * took and the unread rest, then joins the parameters that came in numbered or percent-encoded
 * pieces. The tables are constexpr and no call keeps state, so the order of calls does not matter.
 */
#include "platform/text/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace malvoss::platform {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The white space skipped before the HTML and XML signatures.
constexpr bool is_ws(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// 0xTT: the byte that must follow an HTML tag name.
constexpr bool is_tt(unsigned char b) { return b == ' ' || b == '>'; }

// An HTML signature, matched case-insensitively after leading white space and followed by a
// tag-terminating byte.
bool html_match(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator, so data that ends right after the tag name does not match.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto want = static_cast<unsigned char>(sig[i]);
    auto got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This is done only where the signature
    // has a letter, so '<', '!' and digits must match exactly and signatures have to be written in
    // upper case.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  return is_tt(static_cast<unsigned char>(data[sig.size()]));
}

// Compares only the bits set in mask. The pattern itself is not masked, so it must hold 0 wherever
// the mask does, and mask must be at least as long as pat, since only the length of data is
// checked.
bool masked_match(std::string_view data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box lists a brand starting with "mp4".
bool mp4_match(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box = 0;
  // The box length is big-endian: 00 00 00 18 gives 24, and the brands at 8, 16 and 20 are then
  // looked at.
  for (int i = 0; i < 4; ++i) box = (box << 8) | static_cast<unsigned char>(data[i]);
  // The box must lie wholly within the data given, which keeps the substr() positions below in
  // range; a box longer than the sniffed part is refused.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text unless a byte appears that never occurs in text (control bytes other than
// TAB, LF, FF, CR and ESC).
bool looks_textual(std::string_view data) {
  // Bytes from 0x7F up count as text, and so does empty data, which makes sniff() of nothing give
  // text/plain.
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

struct Masked {
  std::string_view pat;
  std::string_view mask;
  std::string_view type;
};

// "<B" does not swallow "<BODY", because the byte after a signature must be a space or '>'.
constexpr std::array kHtmlSigs = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};

constexpr std::array kDocuments = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The zero mask lets the padding bytes have any value, but they must be present: data of fewer
// than four bytes does not match here.
constexpr std::array kBoms = {
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
};

constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
};

// The four bytes after "RIFF" are masked out. The AVI and WAVE entries below share this prefix and
// are told apart by the bytes from offset 8.
constexpr Masked kWebp{"RIFF\x00\x00\x00\x00WEBPVP"sv,
                       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                       "image/webp"sv};

constexpr std::array kImagesAfterWebp = {
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
};

// The literals are split before "AIFF" and "AVI " because a hex escape takes in every hex digit
// that follows, and 'A' is one.
constexpr std::array kAudioVideo = {
    Masked{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"sv},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    Masked{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "video/avi"sv},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"sv},
};

// 34 bytes of anything, then "LP".
constexpr Masked kFontObject{
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"sv};

// Fonts after the embedded-OpenType check, then archives. RAR follows RAR Labs' own
// signatures (v1.5-4.0 and v5+).
constexpr std::array kFontsArchives = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00" "asm"sv, "application/wasm"sv},
};

// Table order decides when more than one signature fits; nullopt lets sniff() go on to its next
// check.
template <std::size_t N>
std::optional<std::string_view> first_exact(std::string_view data,
                                            const std::array<Exact, N>& sigs) {
  for (const auto& s : sigs)
    if (data.starts_with(s.sig)) return s.type;
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string_view> first_masked(std::string_view data,
                                             const std::array<Masked, N>& sigs) {
  for (const auto& s : sigs)
    if (masked_match(data, s.pat, s.mask)) return s.type;
  return std::nullopt;
}

std::string_view sniff(std::string_view data) {
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && is_ws(static_cast<unsigned char>(data[first_non_ws])))
    ++first_non_ws;
  const std::string_view trimmed = data.substr(first_non_ws);

  for (auto sig : kHtmlSigs)
    if (html_match(trimmed, sig)) return kHtml;
  // Unlike the HTML signatures, this one is case-sensitive and needs no terminating byte.
  if (masked_match(trimmed, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  // The signature checks from here on see the untrimmed data, so a space before "%PDF-" defeats
  // the match.
  if (auto t = first_exact(data, kDocuments)) return *t;
  // Byte order marks have to come before the text test: ASCII letters in UTF-16 bring zero bytes,
  // which would make the result application/octet-stream.
  if (auto t = first_masked(data, kBoms)) return *t;
  if (auto t = first_exact(data, kImages)) return *t;
  if (masked_match(data, kWebp.pat, kWebp.mask)) return kWebp.type;
  if (auto t = first_exact(data, kImagesAfterWebp)) return *t;
  if (auto t = first_masked(data, kAudioVideo)) return *t;
  if (mp4_match(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (masked_match(data, kFontObject.pat, kFontObject.mask)) return kFontObject.type;
  if (auto t = first_exact(data, kFontsArchives)) return *t;
  if (looks_textual(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// The web types every server answers the same way, then Debian's registered types (media-types'
// /etc/mime.types) for the extensions this system stores and serves. Text types carry the UTF-8
// charset. Sorted by extension.
constexpr std::array kExtTypes = {
    ExtType{".7z", "application/x-7z-compressed"},
    ExtType{".aac", "audio/aac"},
    ExtType{".apng", "image/apng"},
    ExtType{".atom", "application/atom+xml"},
    ExtType{".avi", "video/x-msvideo"},
    ExtType{".avif", "image/avif"},
    ExtType{".bmp", "image/bmp"},
    ExtType{".c", "text/x-csrc; charset=utf-8"},
    ExtType{".cpp", "text/x-c++src; charset=utf-8"},
    ExtType{".css", "text/css; charset=utf-8"},
    ExtType{".csv", "text/csv; charset=utf-8"},
    ExtType{".doc", "application/msword"},
    ExtType{".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    ExtType{".eml", "message/rfc822"},
    ExtType{".eot", "application/vnd.ms-fontobject"},
    ExtType{".epub", "application/epub+zip"},
    ExtType{".flac", "audio/flac"},
    ExtType{".gif", "image/gif"},
    ExtType{".gz", "application/gzip"},
    ExtType{".h", "text/x-chdr; charset=utf-8"},
    ExtType{".heic", "image/heic"},
    ExtType{".htm", "text/html; charset=utf-8"},
    ExtType{".html", "text/html; charset=utf-8"},
    ExtType{".ico", "image/vnd.microsoft.icon"},
    ExtType{".ics", "text/calendar; charset=utf-8"},
    ExtType{".jpeg", "image/jpeg"},
    ExtType{".jpg", "image/jpeg"},
    ExtType{".js", "text/javascript; charset=utf-8"},
    ExtType{".json", "application/json"},
    ExtType{".jsonld", "application/ld+json"},
    ExtType{".m4a", "audio/mp4"},
    ExtType{".m4v", "video/mp4"},
    ExtType{".markdown", "text/markdown; charset=utf-8"},
    ExtType{".md", "text/markdown; charset=utf-8"},
    ExtType{".mjs", "text/javascript; charset=utf-8"},
    ExtType{".mkv", "video/x-matroska"},
    ExtType{".mov", "video/quicktime"},
    ExtType{".mp3", "audio/mpeg"},
    ExtType{".mp4", "video/mp4"},
    ExtType{".mpeg", "video/mpeg"},
    ExtType{".mpg", "video/mpeg"},
    ExtType{".odp", "application/vnd.oasis.opendocument.presentation"},
    ExtType{".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    ExtType{".odt", "application/vnd.oasis.opendocument.text"},
    ExtType{".oga", "audio/ogg"},
    ExtType{".ogg", "audio/ogg"},
    ExtType{".ogv", "video/ogg"},
    ExtType{".opus", "audio/ogg"},
    ExtType{".otf", "font/otf"},
    ExtType{".pdf", "application/pdf"},
    ExtType{".png", "image/png"},
    ExtType{".ppt", "application/vnd.ms-powerpoint"},
    ExtType{".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    ExtType{".py", "text/x-python; charset=utf-8"},
    ExtType{".rar", "application/vnd.rar"},
    ExtType{".rss", "application/x-rss+xml"},
    ExtType{".rtf", "application/rtf"},
    ExtType{".sh", "text/x-sh; charset=utf-8"},
    ExtType{".sql", "application/sql"},
    ExtType{".svg", "image/svg+xml"},
    ExtType{".svgz", "image/svg+xml"},
    ExtType{".tar", "application/x-tar"},
    ExtType{".text", "text/plain; charset=utf-8"},
    ExtType{".tgz", "application/x-gtar-compressed"},
    ExtType{".tif", "image/tiff"},
    ExtType{".tiff", "image/tiff"},
    ExtType{".tsv", "text/tab-separated-values; charset=utf-8"},
    ExtType{".ttf", "font/ttf"},
    ExtType{".txt", "text/plain; charset=utf-8"},
    ExtType{".wasm", "application/wasm"},
    ExtType{".wav", "audio/x-wav"},
    ExtType{".webm", "video/webm"},
    ExtType{".webmanifest", "application/manifest+json"},
    ExtType{".webp", "image/webp"},
    ExtType{".woff", "font/woff"},
    ExtType{".woff2", "font/woff2"},
    ExtType{".xhtml", "application/xhtml+xml"},
    ExtType{".xls", "application/vnd.ms-excel"},
    ExtType{".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    ExtType{".xml", "text/xml; charset=utf-8"},
    ExtType{".xz", "application/x-xz"},
    ExtType{".zip", "application/zip"},
};

constexpr bool ext_less(const ExtType& a, const ExtType& b) { return a.ext < b.ext; }
// The binary search in type_by_extension() relies on this order, so a misplaced entry stops the
// build instead of being missed in a lookup.
static_assert(std::ranges::is_sorted(kExtTypes, ext_less), "kExtTypes must stay sorted");

}  // namespace

// Looks at no more than the first kSniffLen bytes and returns an owned copy. There is no failure
// result, as sniff() ends in a catch-all type.
std::string detect_content_type(std::string_view data) {
  return std::string(sniff(data.substr(0, std::min(data.size(), kSniffLen))));
}

std::optional<std::string> type_by_extension(std::string_view ext) {
  // Sizes the lower-casing buffer on the stack. It must be at least the length of the longest
  // extension in the table, ".webmanifest" with 12 characters, or that entry could not be found.
  constexpr std::size_t kLongest = 16;
  if (ext.empty() || ext.size() > kLongest) return std::nullopt;
  std::array<char, kLongest> buf{};
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Only ASCII letters are folded, so ".JPG" finds ".jpg". The dot is part of the key, and "jpg"
    // finds nothing.
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const ExtType key{std::string_view(buf.data(), ext.size()), {}};
  auto it = std::ranges::lower_bound(kExtTypes, key, ext_less);
  // lower_bound gives the first entry not less than the key, so equality still has to be checked:
  // ".jp" lands on ".jpeg".
  if (it == kExtTypes.end() || it->ext != key.ext) return std::nullopt;
  return std::string(it->type);
}

// ---- media types ----

namespace {

constexpr bool is_tspecial(unsigned char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(static_cast<char>(c)) != std::string_view::npos;
}
// Spaces, control bytes, DEL and bytes above ASCII are excluded. Since '/' is a tspecial, a token
// ends before the slash of a media type.
constexpr bool is_token_char(unsigned char c) { return c > 0x20 && c < 0x7f && !is_tspecial(c); }

std::string_view trim_left_space(std::string_view v) {
  while (!v.empty()) {
    // Works by decoded rune, not by byte, so that white space of several bytes is removed as a
    // whole.
    auto r = decode_rune(v);
    if (!is_space(r.rune)) break;
    v.remove_prefix(r.width);
  }
  return v;
}

// The leading run of token characters and what follows it.
std::pair<std::string_view, std::string_view> consume_token(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && is_token_char(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string (backslash escapes only before a tspecial); an unterminated or
// broken quoted string gives "" and `v` unchanged.
std::pair<std::string, std::string_view> consume_value(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = consume_token(v);
    return {std::string(tok), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash before other characters is kept: "C:\dev" stays as it is, while \" becomes a
    // plain quote.
    if (c == '\\' && i + 1 < v.size() && is_tspecial(static_cast<unsigned char>(v[i + 1]))) {
      out += v[++i];
      continue;
    }
    // A raw line break breaks the string. Returning v unchanged is how the caller tells failure
    // from an empty value.
    if (c == '\r' || c == '\n') return {"", v};
    out += c;
  }
  return {"", v};
}

// Result of one parsing step. rest is a view into the caller's text, while key and value are owned
// copies.
struct Param {
  std::string key;  // "" when `v` holds no parameter
  std::string value;
  std::string_view rest;
};

// Takes one "; name=value" off the front of v, with white space allowed around ';' and '='. The
// name is lower-cased, the value is not. When a step fails, the whole of v comes back as rest, so
// nothing counts as consumed.
Param consume_media_param(std::string_view v) {
  std::string_view rest = trim_left_space(v);
  if (rest.empty() || rest[0] != ';') return {"", "", v};
  rest = trim_left_space(rest.substr(1));
  auto [name, after] = consume_token(rest);
  if (name.empty()) return {"", "", v};
  std::string key(name);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  rest = trim_left_space(after);
  if (rest.empty() || rest[0] != '=') return {"", "", v};
  rest = trim_left_space(rest.substr(1));
  auto [value, rest2] = consume_value(rest);
  // An empty value alone is no error: name="" consumes two quotes, so rest2 is shorter than rest.
  // Only an empty value with nothing consumed is a failure.
  if (value.empty() && rest2.size() == rest.size()) return {"", "", v};
  return {std::move(key), std::move(value), rest2};
}

// Accepts "type/subtype" and also a lone token such as "attachment", so disposition values pass
// too.
Status check_media_type_disposition(std::string_view s) {
  auto [typ, rest] = consume_token(s);
  if (typ.empty()) return fail("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return fail("mime: expected slash after first token");
  auto [sub, rest2] = consume_token(rest.substr(1));
  if (sub.empty()) return fail("mime: expected token after slash");
  if (!rest2.empty()) return fail("mime: unexpected content after media subtype");
  return {};
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_hex_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    // Both digits must lie inside s: for "a%2", i is 1 and i + 2 equals the size 3, so the result
    // is nullopt. One bad escape rejects the whole string.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return std::nullopt;
    // For "%2F" this is 2 << 4 | 15 = 0x2F, a slash.
    out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
    i += 3;
  }
  return out;
}

// charset'language'percent-encoded; only utf-8 and us-ascii are understood.
std::optional<std::string> decode_2231(std::string_view v) {
  // In "utf-8'en'a%20b" the quotes are at 5 and 8; the language between them is ignored and the
  // result is "a b".
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset(v.substr(0, q1));
  for (auto& c : charset) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percent_hex_unescape(v.substr(q2 + 1));
}

}  // namespace

Result<MediaType> parse_media_type(std::string_view v) {
  // Without a ';' find() gives npos, base is all of v and the parameter loop does not run.
  // Otherwise rest starts at the ';', as consume_media_param() expects.
  const std::string_view base = v.substr(0, v.find(';'));
  MediaType mt;
  mt.type = std::string(trim_space(to_lower(base)));
  if (auto st = check_media_type_disposition(mt.type); !st) return fail(st.error());

  // Pieces of "name*..." parameters, by base name.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  std::string_view rest = v.substr(base.size());
  while (!rest.empty()) {
    rest = trim_left_space(rest);
    if (rest.empty()) break;
    Param p = consume_media_param(rest);
    if (p.key.empty()) {
      if (trim_space(p.rest) == ";") break;  // a trailing ";"
      // The error carries the media type parsed so far, with empty parameters, so a caller can
      // still get at it.
      return fail(Error::with_payload(ErrInvalidMediaParameter.message(), MediaType{mt.type, {}},
                                      {ErrInvalidMediaParameter}));
    }
    auto* pmap = &mt.params;
    // "filename*0" is filed under "filename" by its full name, apart from the plain parameters, so
    // pieces may arrive in any order.
    if (const auto star = p.key.find('*'); star != std::string::npos) {
      pmap = &continuation[p.key.substr(0, star)];
    }
    // A repeated name with the same value is accepted; only a different value is an error.
    if (auto it = pmap->find(p.key); it != pmap->end() && it->second != p.value) {
      return fail("mime: duplicate parameter name");
    }
    (*pmap)[p.key] = std::move(p.value);
    rest = p.rest;
  }

  for (const auto& [key, pieces] : continuation) {
    // A single "name*" piece takes precedence over numbered ones. If it cannot be decoded it is
    // dropped without an error, and a plain parameter of that name, if there is one, stays in
    // place.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto dec = decode_2231(it->second)) mt.params[key] = std::move(*dec);
      continue;
    }
    std::string joined;
    bool valid = false;
    // Counts up from 0 and stops at the first gap, so of pieces 0 and 2 only 0 is used. Without a
    // piece 0, valid stays false and nothing is stored.
    for (int n = 0;; ++n) {
      const std::string simple = fmt::format("{}*{}", key, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later pieces with a trailing '*' are
      // just percent-encoded. From title*0*=utf-8'en'a%20 and title*1=b comes "a b". A piece that
      // fails to decode adds nothing, but the rest is still joined.
      if (n == 0) {
        if (auto dec = decode_2231(it->second)) joined += *dec;
      } else if (auto dec = percent_hex_unescape(it->second)) {
        joined += *dec;
      }
    }
    // Replaces a plain parameter of the same name.
    if (valid) mt.params[key] = std::move(joined);
  }
  return mt;
}

}  // namespace malvoss::platform
