// Attachments fetched from real object storage (moto) through presigned GET URLs, as the API
// server hands them to a worker.
#include "worker/agentrun/attachments.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <zlib.h>

#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/moto_objects.hpp"
#include "testing/tempdir.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::worker::agentrun {
namespace {

using platform::Context;
const Context bg = Context::background();

// One server and one bucket serve the whole test binary, started on the first call. Since the
// bucket is shared, tests keep their keys apart by prefix, such as "mm/", "in/" and "dl/". A
// failed start throws because this function must return a reference.
malvoss::testing::MotoObjects& files() {
  static auto objects = [] {
    // This inner static finishes construction before `objects` does, so at exit it is destroyed
    // after it and the server outlives the client that uses it.
    static auto server = malvoss::testing::MotoServer::start();
    if (!server) throw std::runtime_error("moto: " + server.error().message());
    auto o = malvoss::testing::MotoObjects::start(server->endpoint());
    if (!o) throw std::runtime_error("moto bucket: " + o.error().message());
    return std::move(*o);
  }();
  return *objects;
}

// Stores the bytes and returns a URL to fetch them. A storage failure marks the test as failed but
// does not stop it; the caller then goes on with an empty URL.
std::string publish(const std::string& key, const std::string& bytes) {
  auto url = files().publish(key, bytes);
  EXPECT_TRUE(url) << url.error().message();
  return url ? *url : std::string();
}

// ---- image fixtures ----

void append_to(void* ctx, void* data, int size) {
  // Appending rather than assigning keeps the image whole if the writer delivers it in several
  // pieces.
  static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size);
}

// A w×h PNG of a smooth gradient.
std::string png(int w, int h, int channels = 3) {
  // Rows are packed without padding, which is why the stride passed below is w * channels. Pixel
  // (0,0) gets 0, 60, 120 and, with four channels, alpha 180, so an RGBA fixture is not opaque.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        px[(static_cast<std::size_t>(y) * w + x) * channels + c] =
            static_cast<unsigned char>((x * 255 / w + y * 255 / h + c * 60) & 0xff);
  std::string out;
  stbi_write_png_to_func(append_to, &out, w, h, channels, px.data(), w * channels);
  return out;
}

// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum also covers the type.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(data.size());
  // PNG integers are big-endian, so the highest byte goes out first.
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xff);
  std::string body = std::string(type) + std::string(data);
  out += body;
  const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xff);
  return out;
}

// `image` grown to `size` bytes by an ancillary chunk before IEND, which decoders skip.
std::string padded(std::string image, std::size_t size) {
  // An IEND chunk carries no data and takes 12 bytes: four each for length, type and checksum.
  const std::size_t iend = image.size() - 12;
  // The second 12 is the overhead of the inserted chunk, so the result has exactly `size` bytes.
  // `size` must be at least image.size() + 12, or the unsigned subtraction wraps to a huge value.
  const std::size_t pad = size - image.size() - 12;
  image.insert(iend, chunk("zzTx", std::string(pad, 'p')));
  return image;
}

// A PNG whose header claims w×h pixels over one tiny data chunk.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  std::string ihdr;
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  // The explicit length keeps the zero bytes, at which a plain C string would end. The same holds
  // for the data chunk below.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// The length is given because the literal contains zero bytes. This is the fixture for a valid
// image in a format the shrinking code does not decode.
const std::string kGif = std::string(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

struct Dims {
  int w = 0;
  int h = 0;
  bool operator==(const Dims&) const = default;
};
// Reads only the image header, so the pixels are not decoded and a damaged body would go unnoticed
// here.
Dims dims(const std::string& image) {
  Dims d;
  int comp = 0;
  stbi_info_from_memory(reinterpret_cast<const unsigned char*>(image.data()), static_cast<int>(image.size()), &d.w,
                        &d.h, &comp);
  return d;
}

// The quality a baseline JPEG was written at, from the first entry of its luminance table.
int jpeg_quality(const std::string& jpeg) {
  // The scan starts behind the two-byte start marker and looks for FF DB, which opens a
  // quantization table. Two marker bytes, two length bytes and one table id precede the first
  // entry, hence the offset of 5.
  for (std::size_t i = 2; i + 5 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xDB) {
      // The writer scales the standard first entry, 16, by 200 - 2q percent, or 5000 / q below 50,
      // and rounds. Quality 85 gives 16 * 30% = 4.8, so 5; quality 40 gives 16 * 125% = 20.
      switch (static_cast<unsigned char>(jpeg[i + 5])) {
        case 5:
          return 85;
        case 10:
          return 70;
        case 14:
          return 55;
        case 20:
          return 40;
        default:
          return -1;
      }
    }
  }
  // 0 means no table was found, in contrast to -1 for a table whose first entry matches none of
  // the four qualities.
  return 0;
}

// Values are stored exactly as given, so tests can pass padded names and URLs and leave the
// trimming to the code under test.
domain::Attachment att(std::string name, std::string url, std::string mime = "") {
  domain::Attachment a;
  a.name = std::move(name);
  a.url = std::move(url);
  a.mime_type = std::move(mime);
  return a;
}

// Length of n bytes in base64: each started group of three bytes becomes four characters.
// 3,932,160 bytes encode to exactly 5 << 20 characters.
std::size_t b64(std::size_t n) { return 4 * ((n + 2) / 3); }

// ---- multimodal ----

TEST(MultimodalAttachments, ShrinksOnlyWhatMustBeShrunk) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string mime;
    std::string want_mime;  // of the runtime attachment
    Dims want_dims;         // {0,0}: the bytes stay as they came
    int want_quality = 0;
  };
  // The rows sit close to the limits. A 1600-pixel side stays, while 1601 by 1 is re-encoded and
  // keeps a height of 1 instead of rounding to 0. Padding to 3 MiB gives 4 MiB of base64, which
  // passes; 4.5 MiB gives 6 MiB, so that image becomes a JPEG at unchanged dimensions. The 300 by
  // 2000 image scales to 300 * 1600 / 2000 = 240 wide. The GIF and the huge header cannot be
  // decoded and go through as they came.
  const std::vector<Row> rows = {
      {"wide.png", png(3200, 1200), "image/png", "image/jpeg", {1600, 600}, 85},
      {"square.png", png(1600, 1600), "image/png", "image/png", {}, 0},
      {"thin.png", png(1601, 1), "image/png", "image/jpeg", {1600, 1}, 85},
      {"three.png", padded(png(1000, 800), 3 << 20), " image/png ", " image/png ", {}, 0},
      {"big.png", padded(png(1000, 800), (9 << 20) / 2), "image/png", "image/jpeg", {1000, 800}, 85},
      {"tall.png", png(300, 2000, 4), "image/png", "image/jpeg", {240, 1600}, 85},
      {"anim.gif", kGif, "image/gif", "image/gif", {}, 0},
      {"huge.png", png_header_only(20000, 20000), "image/png", "image/png", {}, 0},
  };
  std::vector<domain::Attachment> atts;
  for (const auto& r : rows)
    atts.push_back(att(" " + r.name + " ", " " + publish("mm/" + r.name, r.bytes) + " ", r.mime));
  // The two entries that must be left out come last, so got[i], atts[i] and rows[i] still describe
  // the same image.
  atts.push_back(att("notes.txt", publish("mm/notes.txt", "x"), "text/plain"));
  atts.push_back(att("nourl.png", " ", "image/png"));

  ::malvoss::testing::CapturedLogs logs;
  auto got = multimodal_attachments_for_runtime(bg, atts);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(got[i].name, r.name);
    EXPECT_EQ(got[i].mime, r.want_mime);
    ASSERT_TRUE(atts[i].data);
    // The request must hold the same bytes the runtime gets: for a shrunk image that is the JPEG,
    // not the downloaded PNG.
    EXPECT_EQ(*atts[i].data, got[i].data);
    if (r.want_dims == Dims{}) {
      EXPECT_EQ(got[i].data, r.bytes);
      continue;
    }
    EXPECT_EQ(dims(got[i].data), r.want_dims);
    EXPECT_LE(b64(got[i].data.size()), 5u << 20);
    EXPECT_EQ(jpeg_quality(got[i].data), r.want_quality);
  }
  EXPECT_FALSE(atts[rows.size()].data);
  EXPECT_FALSE(atts[rows.size() + 1].data);
  // The logged size is the one after shrinking.
  EXPECT_TRUE(logs.has(R"([forensic][downscale] resized: name="wide.png" size=)" + std::to_string(got[0].data.size()) +
                       R"( input_mime="image/png" output_mime="image/jpeg")"));
  // The query string of a presigned URL grants access to the object, so it must not reach a log
  // line.
  for (const auto& l : logs.messages()) EXPECT_EQ(l.find("X-Amz-Signature"), std::string::npos) << l;
}

TEST(MultimodalAttachments, OversizedAndMissingImagesAreNotInlined) {
  std::string big = png(64, 64);
  // 120 MiB is 125,829,120 bytes, above the default inline limit of 104,857,600.
  big = padded(big, (120u << 20));
  std::vector<domain::Attachment> atts = {
      att("big.png", publish("mm/big120.png", big), "image/png"),
      att("gone.png", *files().presigned_get("mm/never-stored.png"), "image/png"),
  };
  ::malvoss::testing::CapturedLogs logs;
  auto got = multimodal_attachments_for_runtime(bg, atts);
  // The two failures differ: an image that is too large stays listed with empty data, one that
  // cannot be fetched is dropped.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "big.png");
  EXPECT_EQ(got[0].mime, "image/png");
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_FALSE(atts[0].has_data());
  EXPECT_TRUE(
      logs.has(R"(multimodal attachment "big.png" exceeds 104857600 bytes, skip inline and read via uploads path)"));
  EXPECT_TRUE(logs.has(R"(fetch multimodal attachment "gone.png": unexpected status 404)"));
  // With no data on the attachment, the prompt text has to send the agent to the file. The text
  // comes from the request alone; nothing was written to disk in this test.
  const auto text = domain::build_attachment_text(atts);
  EXPECT_NE(text.find("read them on disk to understand their content:\n- big.png\n  Location: uploads/big.png\n"),
            std::string::npos)
      << text;
}

TEST(DownscaleMultimodalImage, RefusesWhatItCannotDecode) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string want_error;
  };
  // 10000 by 10000 is 100,000,000 pixels, over the cap of 64,000,000. Rows without a pinned
  // message only need to fail.
  const std::vector<Row> rows = {
      {"gif", kGif, "image: unknown format"},
      {"header beyond the decoder", png_header_only(20000, 20000), ""},
      {"header over the pixel cap", png_header_only(10000, 10000), "image: 10000x10000 exceeds 64000000 pixels"},
      {"truncated png", png(2000, 20).substr(0, 100), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The GIF is announced as image/png too, so its refusal comes from the bytes and not from the
    // MIME type.
    auto got = downscale_multimodal_image(r.bytes, "image/png");
    ASSERT_FALSE(got);
    if (!r.want_error.empty()) {
      EXPECT_EQ(got.error().message(), r.want_error);
    }
  }
}

// ---- ingest ----

struct Uploads : ::testing::Test {
  void SetUp() override {
    auto t = malvoss::testing::TempDir::create("uploads");
    ASSERT_TRUE(t);
    tmp = std::make_unique<malvoss::testing::TempDir>(std::move(*t));
    // The repository and the work folder are siblings under `base`, so a file that escapes from
    // either one lands where a test can look for it.
    base = tmp->path().string();
    repo = base + "/repo";
    work = base + "/work";
    ASSERT_TRUE(platform::mkdir_all(repo, 0755));
    ASSERT_TRUE(platform::mkdir_all(work, 0755));
  }
  // A failed read yields a marker text, so a comparison fails with a readable message.
  static std::string read(const std::string& path) {
    auto r = platform::read_file(path, 1 << 20);
    return r ? *r : std::string("<missing>");
  }
  // lstat does not follow links, so a dangling link also counts as existing.
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::unique_ptr<malvoss::testing::TempDir> tmp;
  std::string base, repo, work;
};

TEST_F(Uploads, StoresUnderTheRepositoryAndRefusesEscapes) {
  ASSERT_TRUE(platform::mkdir_all(repo + "/uploads", 0755));
  ASSERT_TRUE(platform::write_file_atomic(base + "/outside.txt", "keep", 0644, false));
  ASSERT_EQ(::symlink((base + "/outside.txt").c_str(), (repo + "/uploads/planted.txt").c_str()), 0);
  // Through this link "hop/outside.txt" would name the file outside the repository, although the
  // name itself contains no "..".
  ASSERT_EQ(::symlink(base.c_str(), (repo + "/uploads/hop").c_str()), 0);
  // A link that stays inside the repository is still not written through.
  ASSERT_TRUE(platform::write_file_atomic(repo + "/keep.txt", "mine", 0644, false));
  ASSERT_EQ(::symlink((repo + "/keep.txt").c_str(), (repo + "/uploads/inner.txt").c_str()), 0);
  const std::string evil = publish("in/evil.txt", "evil");

  domain::RunRequest req;
  req.workspace.repo_dir = " " + repo + " ";
  // Both folders are set, and the check that work/uploads does not exist shows that the repository
  // takes precedence.
  req.runtime.work_dir = work;
  req.input.attachments = {
      att(" a/b.txt ", " " + publish("in/b.txt", "bee") + " "),
      att("c\\d.txt", publish("in/d.txt", "dee")),
      att("gone.txt", *files().presigned_get("in/never-stored.txt")),
      att("../escape.txt", evil),
      att("a/../../escape2.txt", evil),
      att("planted.txt", evil),
      att("hop/outside.txt", evil),
      att("inner.txt", evil),
      att("nourl.txt", "  "),
      att("  ", evil),
      att("after.txt", publish("in/after.txt", "last")),
  };
  ::malvoss::testing::CapturedLogs logs;
  new_attachment_ingestor()->ingest_attachments(bg, req);

  EXPECT_EQ(read(repo + "/uploads/a/b.txt"), "bee");
  EXPECT_EQ(read(repo + "/uploads/c/d.txt"), "dee");
  EXPECT_EQ(read(repo + "/uploads/after.txt"), "last");
  EXPECT_EQ(read(base + "/outside.txt"), "keep");
  EXPECT_EQ(read(repo + "/keep.txt"), "mine");
  EXPECT_FALSE(exists(repo + "/escape.txt"));
  EXPECT_FALSE(exists(base + "/escape.txt"));
  EXPECT_FALSE(exists(base + "/escape2.txt"));
  EXPECT_FALSE(exists(repo + "/uploads/nourl.txt"));
  EXPECT_FALSE(exists(work + "/uploads"));
  EXPECT_TRUE(logs.has(R"(ingest attachment "gone.txt": unexpected status 404)"));
  for (const auto* name : {"../escape.txt", "a/../../escape2.txt", "planted.txt", "hop/outside.txt"})
    EXPECT_TRUE(logs.has_prefix(std::string("ingest attachment \"") + name + "\": refused destination")) << name;
  // This name passes the destination check, since its target lies inside the repository, and fails
  // only when the file is opened.
  EXPECT_TRUE(logs.has_prefix(R"(ingest attachment "inner.txt": create file: )"));
}

// A repo_dir of spaces counts as unset, so the uploads go below work_dir.
TEST_F(Uploads, WithoutRepositoryUsesTheWorkFolder) {
  domain::RunRequest req;
  req.workspace.repo_dir = "  ";
  req.runtime.work_dir = work;
  req.input.attachments = {att("x.txt", publish("in/x.txt", "ex"))};
  new_attachment_ingestor()->ingest_attachments(bg, req);
  EXPECT_EQ(read(work + "/uploads/x.txt"), "ex");
  EXPECT_FALSE(exists(repo + "/uploads"));
}

TEST_F(Uploads, LinkAtTheUploadFolderAndOversizedDownloadsAreRefused) {
  const std::string elsewhere = base + "/elsewhere";
  ASSERT_TRUE(platform::mkdir_all(elsewhere, 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (repo + "/uploads").c_str()), 0);
  domain::RunRequest req;
  req.workspace.repo_dir = repo;
  req.input.attachments = {att("x.txt", publish("in/x2.txt", "ex"))};
  ::malvoss::testing::CapturedLogs logs;
  new_attachment_ingestor()->ingest_attachments(bg, req);
  EXPECT_FALSE(exists(elsewhere + "/x.txt"));
  EXPECT_TRUE(logs.has_prefix(R"(ingest attachment "x.txt": refused destination)"));

  // The link has to go before the second half, which needs a real upload folder.
  ASSERT_EQ(::unlink((repo + "/uploads").c_str()), 0);
  // 300 << 10 is 307,200 bytes against the lowered limit of 204,800. small.bin follows to show
  // that the limit applies per file.
  req.input.attachments = {att("big.bin", publish("in/big.bin", std::string(300 << 10, 'b'))),
                           att("small.bin", publish("in/small.bin", std::string(100, 's')))};
  logs.clear();
  new_attachment_ingestor({.max_download_bytes = 200 << 10})->ingest_attachments(bg, req);
  EXPECT_FALSE(exists(repo + "/uploads/big.bin"));
  EXPECT_EQ(read(repo + "/uploads/small.bin"), std::string(100, 's'));
  EXPECT_TRUE(logs.has(R"(ingest attachment "big.bin": write file: download exceeds 204800 bytes)"));
}

TEST(DownloadAttachment, FailuresInTheirOwnWords) {
  auto t = malvoss::testing::TempDir::create("dl");
  ASSERT_TRUE(t);
  const std::string dest = t->path().string() + "/f";
  auto url = publish("dl/f.txt", "payload");
  struct Row {
    std::string name;
    std::string url;
    std::string want_prefix;
  };
  // Both download functions must report each failure with the same prefix. The second row uses a
  // port on which nothing listens.
  const std::vector<Row> rows = {
      {"bad url", "http://[::1", "create request: "},
      {"refused connection", "http://127.0.0.1:" + std::to_string(*malvoss::testing::free_port()) + "/x", "http get: "},
      {"missing object", *files().presigned_get("dl/never-stored"), "unexpected status 404"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = download_attachment(bg, r.url, dest, 1 << 20);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(r.want_prefix)) << s.error().message();
    auto b = download_attachment_bytes(bg, r.url, 1 << 20);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with(r.want_prefix)) << b.error().message();
  }
  // The URL is valid and the context is cancelled before the call, so only the cancellation can
  // cause the error.
  auto [ctx, cancel] = platform::with_cancel(bg);
  cancel();
  auto s = download_attachment(ctx, url, dest, 1 << 20);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(platform::ErrCanceled)) << s.error().message();
  ASSERT_TRUE(download_attachment(bg, url, dest, 1 << 20));
  // The in-memory variant cuts "payload" to three bytes and succeeds, where the variant writing to
  // disk would fail.
  auto b = download_attachment_bytes(bg, url, 3);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "pay");
}

}  // namespace
}  // namespace malvoss::worker::agentrun
