/*
 * Brings a run's attachments in by two routes. The ingestor streams each one into a file under the
 * workspace's "uploads" folder; the multimodal route fetches visual attachments into memory,
 * shrinks large PNG and JPEG images and hands them on for inlining. Both routes share one GET
 * helper, which takes a callback for the response head and one for body chunks. A failure is
 * logged and costs only the attachment concerned, except that no file is ingested if the uploads
 * folder cannot be made. Size bounds are applied while data arrives, and pixel bounds before an
 * image is decoded.
 */
#include "worker/agentrun/attachments.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <thread>

// After <cstdio>: jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "core/logs/logs.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace http = platform::http;
namespace logs = core::logs;
namespace filepath = platform::filepath;
using platform::Context;
using platform::Error;
using platform::go_quote;
using platform::Result;
using platform::Status;
using platform::trim_space;

constexpr int kMaxMultimodalSide = 1600;
// Measured on the encoded text, not the raw image: 3,932,160 raw bytes give exactly 5,242,880
// characters, and one byte more gives 5,242,884.
constexpr std::uint64_t kMaxMultimodalBase64Bytes = 5'242'880;
// Must run from high to low, because the first quality that fits the budget is taken, and the last
// entry is the fallback when none fits.
constexpr std::array<int, 4> kJpegQualityLadder{85, 70, 55, 40};
constexpr std::string_view kUploadsDir = "uploads";

const http::Client& default_client() {
  // Built on first use and shared by all downloads here; C++ makes the initialisation of a
  // function-local static thread-safe.
  static const http::Client c{http::ClientOptions{}};
  return c;
}

// Base64 turns each started group of 3 bytes into 4 characters, padding included: 3 bytes give 4,
// and 4 bytes give 4 * (6 / 3) = 8.
std::uint64_t base64_len(std::uint64_t n) { return 4 * ((n + 2) / 3); }

// The URL as it may be logged: a presigned URL's query is its credential.
std::string loggable_url(std::string_view raw) {
  auto u = platform::url::parse_url(raw);
  // A URL that does not parse is logged as empty, since its query cannot be told apart from the
  // rest.
  return u ? http::display_url(*u) : std::string();
}

// One GET whose body goes to `sink`; the request, transport and status failures in the words
// both downloads share. `sink` returns false to stop reading.
Status fetch(const Context& ctx, std::string_view url, const std::function<bool(const http::Response&)>& on_head,
             const std::function<bool(std::string_view)>& sink) {
  // Parsed here only to reject a malformed URL with its own message before a request is made.
  if (auto u = platform::url::parse_url(url); !u) return platform::fail(platform::wrap(u.error(), "create request"));
  http::Request req;
  req.method = "GET";
  req.url = std::string(url);
  int status = 0;
  bool head_ok = true;
  http::StreamHandlers h;
  h.on_response = [&](const http::Response& head) {
    status = head.status;
    // Refusing the head here keeps the body of an error response away from the sink, and on_head
    // never sees a status outside 200 to 299.
    if (status < 200 || status > 299) return false;
    head_ok = on_head(head);
    return head_ok;
  };
  h.on_data = sink;
  auto sent = default_client().stream(ctx, req, h);
  // Still 0 means that no response head arrived, so the failure lies in the transport. The status
  // is tested before the stream's own result so that a refused head is reported by its status
  // code.
  if (status == 0) {
    if (!sent) return platform::fail(platform::wrap(sent.error(), "http get"));
    return platform::fail("http get: no response");
  }
  if (status < 200 || status > 299) return platform::fail(fmt::format("unexpected status {}", status));
  // Success here only means that the helper has nothing to add: a caller whose on_head can return
  // false must check the reason it recorded.
  if (!head_ok) return {};  // on_head recorded why
  if (!sent) return platform::fail(sent.error());
  return {};
}

// ---- images ----

bool is_png(std::string_view b) { return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }
bool is_jpeg(std::string_view b) { return b.starts_with("\xFF\xD8\xFF"); }

struct StbiFree {
  void operator()(unsigned char* p) const noexcept { stbi_image_free(p); }
};

// A pixel buffer of `channels` 8-bit samples per pixel, rows packed.
struct Pixels {
  int w = 0;
  int h = 0;
  int channels = 0;
  const unsigned char* data = nullptr;
};

// Catmull-Rom resampling of `in` into a w×h buffer. Large outputs are cut into bands of rows
// resized on their own threads; each band samples the whole source, so no seam shows (a band
// differs from one pass by float rounding only).
std::vector<unsigned char> resize(const Pixels& in, int w, int h) {
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * in.channels);
  // With channel 3 named as alpha and no premultiplied flag, the resizer weights colours by alpha,
  // so the hidden colour of transparent pixels does not bleed into visible edges.
  const int alpha = in.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  const std::size_t out_stride = static_cast<std::size_t>(w) * in.channels;
  // Writes output rows y0 up to but not including y1. The last four numbers select the matching
  // part of the source as fractions of its size, so the bands write separate rows of one buffer
  // and need no lock.
  auto band = [&](int y0, int y1) {
    stbir_resize_region(in.data, in.w, in.h, 0, out.data() + out_stride * y0, w, y1 - y0, 0, STBIR_TYPE_UINT8,
                        in.channels, alpha, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                        STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr, 0.0F,
                        static_cast<float>(y0) / static_cast<float>(h), 1.0F,
                        static_cast<float>(y1) / static_cast<float>(h));
  };
  const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
  // One band per started 64 rows, at most 8 and at most one per hardware thread: 63 rows stay in
  // one pass, 130 rows allow 3 bands.
  const int bands = static_cast<int>(std::min<unsigned>({hw, 8U, static_cast<unsigned>(h / 64 + 1)}));
  if (bands <= 1) {
    band(0, h);
    return out;
  }
  std::vector<std::jthread> threads;
  for (int i = 1; i < bands; ++i) {
    // Multiplying before dividing makes each band end where the next begins: 130 rows in 3 bands
    // split at 43 and 86, and the last ends at 130, so the remainder is not lost.
    threads.emplace_back([&, i] { band(h * i / bands, h * (i + 1) / bands); });
  }
  // The calling thread does the first band itself, which is why the loop starts at 1.
  band(0, h / bands);
  return out;
}

// RGB rows for the encoder; an alpha channel is applied over black, as a premultiplied image
// gives it.
std::vector<unsigned char> to_rgb(const Pixels& in) {
  const std::size_t n = static_cast<std::size_t>(in.w) * in.h;
  std::vector<unsigned char> out(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* p = in.data + i * 4;
    const unsigned a = p[3];
    // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255
    // leaves a sample unchanged and alpha 0 gives 0.
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<unsigned char>((p[c] * a + 127) / 255);
  }
  return out;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
// pointer to the whole struct to reach the jump buffer and the message.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error exit, which would end the process. libjpeg does not expect this
// function to return, so it jumps back into encode_jpeg_c, whose frame must still be active.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Encodes packed RGB rows. Returns 0 with *out/*size set (the caller frees *out), or 1 with
// err->message. Only trivially destructible objects live across the setjmp.
int encode_jpeg_c(const unsigned char* rgb, int w, int h, int quality, unsigned char** out, unsigned long* size,
                  JpegError* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  *out = nullptr;
  *size = 0;
  // Set before the first libjpeg call that can fail, since an error jumps here. A direct call
  // returns 0 and goes on to encode.
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(*out);
    *out = nullptr;
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  // libjpeg advances next_scanline itself, so the row pointer is worked out anew from it on each
  // pass.
  while (cinfo.next_scanline < cinfo.image_height) {
    // The libjpeg interface takes non-const rows although the compressor only reads them, hence
    // the cast.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

Result<std::string> encode_jpeg(const unsigned char* rgb, int w, int h, int quality) {
  JpegError err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (encode_jpeg_c(rgb, w, h, quality, &buf, &size, &err) != 0) {
    return platform::fail(fmt::format("jpeg: {}", err.message));
  }
  // Copies the result into a string because the buffer comes from malloc and has to go back
  // through free, not delete.
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

// ---- ingest ----

class FileIngestor final : public AttachmentIngestor {
 public:
  explicit FileIngestor(AttachmentLimits limits) : limits_(limits) {}

  // Returns nothing to the caller: problems are logged and the loop goes on, so a run can start
  // with some of its files absent from the folder.
  void ingest_attachments(const Context& ctx, const domain::RunRequest& request) override {
    if (request.input.attachments.empty()) return;
    std::string root(trim_space(request.workspace.repo_dir));
    // A blank repo_dir falls back to the runtime's work_dir, and the files then go to the
    // "uploads" folder under that.
    if (root.empty()) root = request.runtime.work_dir;
    root = filepath::clean(root);
    const std::string uploads = filepath::join(root, kUploadsDir);
    if (auto s = platform::mkdir_all(uploads, 0755); !s) {
      logs::warn_contextf(ctx, "ingest attachments: create uploads dir: {}", s.error());
      return;
    }
    for (const auto& att : request.input.attachments) {
      const auto url = trim_space(att.url);
      const auto name = trim_space(att.name);
      if (url.empty() || name.empty()) continue;
      auto dest = destination(root, uploads, name);
      if (!dest) {
        logs::warn_contextf(ctx, "ingest attachment {}: refused destination: {}", go_quote(att.name), dest.error());
        continue;
      }
      // A name may contain folders: "a\b.txt" goes to uploads/a/b.txt, so "a" has to exist before
      // the file is opened.
      if (auto s = platform::mkdir_all(filepath::dir(*dest), 0755); !s) {
        logs::warn_contextf(ctx, "ingest attachment mkdir {}: {}", go_quote(att.name), s.error());
        continue;
      }
      if (auto s = download_attachment(ctx, url, *dest, limits_.max_download_bytes); !s) {
        logs::warn_contextf(ctx, "ingest attachment {}: {}", go_quote(att.name), s.error());
      }
    }
  }

 private:
  // The file for `name` under `uploads`, both separators taken as folders. Checked from the
  // target root so that a link at "uploads" itself cannot lead the files elsewhere.
  static Result<std::string> destination(const std::string& root, const std::string& uploads, std::string_view name) {
    std::string rel(name);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const std::string joined = filepath::join(uploads, rel);
    // The slash in the prefix matters: without it a sibling such as "uploads2/x" would pass, and
    // so would a name that resolves to the folder itself.
    if (!joined.starts_with(uploads + "/")) return platform::fail("path is outside the upload folder");
    return platform::confine(root, filepath::join(kUploadsDir, joined.substr(uploads.size() + 1)));
  }

  AttachmentLimits limits_;
};

}  // namespace

std::shared_ptr<AttachmentIngestor> new_attachment_ingestor(AttachmentLimits limits) {
  return std::make_shared<FileIngestor>(limits);
}

// Streams the body straight to dest, so memory use does not grow with the file. The file is opened
// only when a 2xx head arrives, which leaves an existing file untouched when the server answers
// with an error status.
Status download_attachment(const Context& ctx, std::string_view url, const std::string& dest, std::uint64_t max_bytes) {
  int fd = -1;
  std::optional<Error> failure;
  std::uint64_t written = 0;
  bool over = false;
  auto on_head = [&](const http::Response&) {
    // O_NOFOLLOW: a link an earlier run left at the destination is not written through.
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = platform::wrap(platform::path_error("open", dest, errno), "create file");
      return false;
    }
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    // written never exceeds max_bytes, so the subtraction cannot wrap. With a bound of 10 and 8
    // written, a chunk of 3 is refused whole, while a chunk of 2 fills the file exactly.
    if (chunk.size() > max_bytes - written) {
      over = true;
      return false;
    }
    while (!chunk.empty()) {
      // write may take only part of the chunk, so the loop drops what was written and tries the
      // rest; a call interrupted by a signal is repeated.
      auto n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = platform::wrap(platform::path_error("write", dest, errno), "write file");
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  auto got = fetch(ctx, url, on_head, sink);
  // An opened file is closed whatever the outcome, but a close error is reported only if nothing
  // failed earlier, so that it does not hide the first cause.
  if (fd >= 0 && ::close(fd) != 0 && !failure && got) {
    failure = platform::wrap(platform::path_error("close", dest, errno), "write file");
  }
  if (!got) {
    if (fd >= 0 && !failure) return platform::fail(platform::wrap(got.error(), "write file"));
    return platform::fail(got.error());
  }
  if (over) {
    ::unlink(dest.c_str());
    return platform::fail(fmt::format("write file: download exceeds {} bytes", max_bytes));
  }
  if (failure) return platform::fail(*failure);
  return {};
}

// Reaching max_bytes cuts the body off without an error. A caller that must tell a full body from
// a cut one asks for one byte more than it accepts and checks the size.
Result<std::string> download_attachment_bytes(const Context& ctx, std::string_view url, std::uint64_t max_bytes) {
  std::string body;
  auto on_head = [&](const http::Response& head) {
    auto cl = head.headers.get("Content-Length");
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The header is only a hint for reserving memory. It is used if the whole value parses as a
    // number, and capped so that a huge claim cannot reserve more than max_bytes.
    if (ec == std::errc() && p == cl.data() + cl.size()) body.reserve(std::min(n, max_bytes));
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    const auto room = max_bytes - body.size();
    // With a bound of 10 and 8 bytes held, a chunk of 5 adds 2 and stops the transfer.
    body.append(chunk.substr(0, std::min<std::uint64_t>(room, chunk.size())));
    return body.size() < max_bytes;
  };
  if (auto s = fetch(ctx, url, on_head, sink); !s) return platform::fail(s.error());
  return body;
}

// Returns no bytes when the input can be sent as it came; otherwise the result is a JPEG, whatever
// the input format was. A failure means the image was not converted, and the caller decides what
// to send.
Result<DownscaledImage> downscale_multimodal_image(std::string_view bytes, std::string_view mime,
                                                   const AttachmentLimits& limits) {
  // By signature: the decoder would also take GIF, BMP and more, which are passed on as they are.
  if (!is_png(bytes) && !is_jpeg(bytes)) return platform::fail("image: unknown format");
  // The decoder takes its length as int, so the check has to come before the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return platform::fail("image: too large to decode");
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0;
  int h = 0;
  int comp = 0;
  // Reads only the header, so size and channel count are known without decoding any pixels.
  if (stbi_info_from_memory(raw, len, &w, &h, &comp) == 0) {
    return platform::fail(fmt::format("image: {}", stbi_failure_reason()));
  }
  if (w <= 0 || h <= 0) return platform::fail(fmt::format("invalid image bounds {}x{}", w, h));
  // The header's size is checked before any pixel is allocated: a small file can claim a huge image.
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > limits.max_image_pixels) {
    return platform::fail(fmt::format("image: {}x{} exceeds {} pixels", w, h, limits.max_image_pixels));
  }
  int tw = w;
  int th = h;
  if (w > kMaxMultimodalSide || h > kMaxMultimodalSide) {
    if (h < w) {
      tw = kMaxMultimodalSide;
      // The longer side becomes 1600 and the other follows in proportion: 3200x1200 gives
      // 1600x600. The product is taken in 64 bits so that it cannot overflow int.
      th = static_cast<int>(static_cast<std::int64_t>(h) * kMaxMultimodalSide / w);
    } else {
      th = kMaxMultimodalSide;
      tw = static_cast<int>(static_cast<std::int64_t>(w) * kMaxMultimodalSide / h);
    }
    // A very thin image would round down to zero: 4000x1 gives a height of 1600 / 4000 = 0, which
    // is raised to 1.
    tw = std::max(tw, 1);
    th = std::max(th, 1);
  }
  const bool resized = tw != w || th != h;
  // Both conditions count: an image within 1600x1600 whose file is too large for the budget is
  // still re-encoded, at its full size.
  if (!resized && base64_len(bytes.size()) <= kMaxMultimodalBase64Bytes) {
    return DownscaledImage{std::nullopt, std::string(trim_space(mime))};
  }

  // Three channels unless the image has alpha: the same pixels, a quarter less to resample.
  const bool has_alpha = comp == 2 || comp == 4;
  const int channels = has_alpha ? 4 : 3;
  int dw = 0;
  int dh = 0;
  int dn = 0;
  std::unique_ptr<unsigned char, StbiFree> decoded(stbi_load_from_memory(raw, len, &dw, &dh, &dn, channels));
  if (!decoded) return platform::fail(fmt::format("image: {}", stbi_failure_reason()));
  // px only points at pixels owned by decoded, scaled or flat, so the current owner has to live
  // until encoding is done.
  Pixels px{dw, dh, channels, decoded.get()};
  std::vector<unsigned char> scaled;
  if (resized) {
    scaled = resize(px, tw, th);
    // Frees the full-size pixels before the next buffers are made. It must follow resize, which
    // still reads them through px.
    decoded.reset();
    px = Pixels{tw, th, channels, scaled.data()};
  }
  std::vector<unsigned char> flat;
  if (has_alpha) {
    // Alpha is flattened after resizing, because the resampler needs it for its weights; the
    // encoder takes three channels only.
    flat = to_rgb(px);
    px = Pixels{px.w, px.h, 3, flat.data()};
  }
  // Each attempt encodes the same pixels again, so losses from one quality step do not carry into
  // the next.
  for (int q : kJpegQualityLadder) {
    auto jpeg = encode_jpeg(px.data, px.w, px.h, q);
    if (!jpeg) return platform::fail(jpeg.error());
    if (base64_len(jpeg->size()) <= kMaxMultimodalBase64Bytes) return DownscaledImage{std::move(*jpeg), "image/jpeg"};
  }
  // No step fitted the budget, so the lowest quality is returned whatever its size.
  auto last = encode_jpeg(px.data, px.w, px.h, kJpegQualityLadder.back());
  if (!last) return platform::fail(last.error());
  return DownscaledImage{std::move(*last), "image/jpeg"};
}

// Gives one entry per visual attachment that could be fetched, in input order, and fills in
// att.data for those that are inlined. A failed fetch leaves no entry, while an image over the
// inline bound gets one with empty data.
std::vector<agent::Attachment> multimodal_attachments_for_runtime(const Context& ctx,
                                                                  std::vector<domain::Attachment>& attachments,
                                                                  const AttachmentLimits& limits) {
  std::vector<agent::Attachment> out;
  for (auto& att : attachments) {
    const std::string name(trim_space(att.name));
    const std::string url(trim_space(att.url));
    if (!domain::is_visual_mime(att.mime_type) || name.empty() || url.empty()) continue;
    logs::info_contextf(ctx, "[forensic][multimodal] target: name={} mime={} url={}", go_quote(name),
                        go_quote(att.mime_type), go_quote(loggable_url(url)));
    // One byte over the bound is enough to know the image is not inlined.
    auto bytes = download_attachment_bytes(ctx, url, limits.max_inline_bytes + 1);
    if (!bytes) {
      logs::warn_contextf(ctx, "fetch multimodal attachment {}: {}", go_quote(att.name), bytes.error());
      continue;
    }
    logs::info_contextf(ctx, "[forensic][downscale] before: name={} mime={} size={}", go_quote(name),
                        go_quote(att.mime_type), bytes->size());
    // A copy, so a change to JPEG shows in the outgoing entry while att.mime_type keeps the input
    // type for the log line.
    std::string mime = att.mime_type;
    // Exactly max_inline_bytes is still inlined; only the one extra byte asked for above brings
    // the size past the bound.
    if (bytes->size() > limits.max_inline_bytes) {
      logs::warn_contextf(ctx, "multimodal attachment {} exceeds {} bytes, skip inline and read via uploads path",
                          go_quote(att.name), limits.max_inline_bytes);
      att.data.reset();
      out.push_back({.mime = mime, .name = name, .data = {}});
      continue;
    }
    // Declared outside the try so that it outlives the block; both paths replace this first value.
    Result<DownscaledImage> scaled = platform::fail("image: not decoded");
    try {
      scaled = downscale_multimodal_image(*bytes, mime, limits);
    } catch (const std::exception& e) {  // no memory or thread for the pixels: pass it on as it came
      scaled = platform::fail(fmt::format("image: {}", e.what()));
    }
    // A failed downscale is not fatal: a format the decoder path refuses, such as GIF, goes on
    // with its original bytes and type.
    if (!scaled) {
      logs::debug_contextf(ctx, "downscale multimodal attachment {} skipped: {}", go_quote(name), scaled.error());
    } else if (scaled->bytes) {
      *bytes = std::move(*scaled->bytes);
      mime = scaled->mime;
      logs::info_contextf(ctx, "[forensic][downscale] resized: name={} size={} input_mime={} output_mime={}",
                          go_quote(name), bytes->size(), go_quote(att.mime_type), go_quote(mime));
    }
    // Built after any downscale, so att and the outgoing entry get the same final bytes.
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    att.data = shared;
    out.push_back({.mime = mime, .name = name, .data = *shared});
  }
  return out;
}

}  // namespace malvoss::worker::agentrun
