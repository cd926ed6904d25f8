// The file, signed-storage and feedback routes through the API test assembly: PostgreSQL, the
// real file service over the local driver and over S3 on moto, curl as the client of the big
// transfers, a fake Feishu for the feedback forwarding.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "api/apitest/assembly.hpp"
#include "api/handler/feedback.hpp"
#include "api/handler/file.hpp"
#include "api/handler/storage.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/url.hpp"
#include "adapter/user.hpp"
#include "service/feedback/feedback.hpp"
#include "service/file/file.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/moto_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in a quarantine (256 MiB by default), which the RSS check
// below would count as growth; a small one still catches use after free. ASAN_OPTIONS overrides.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
// Beyond its quarantine, the sanitizer's allocator returns freed 8 MiB part buffers to the system
// late, and how late depends on the machine's load (a parallel run grew ~60 MiB where a lone one
// stays under 48). Its slack is allowed here: the bound still fails a server that holds more than
// a third of the object; builds without the sanitizer check 32 MiB itself.
constexpr long kSanitizerSlackKiB = (16 + 24) * 1024;
#else
constexpr long kSanitizerSlackKiB = 0;
#endif

namespace malvoss::api::handler {
namespace {

namespace filestore = infra::filestore;
using apitest::Assembly;
using apitest::Member;
using malvoss::testing::WireClient;
using malvoss::testing::WireResponse;

// Anything but a JSON object, such as a plain-text error or an empty body, becomes an empty
// object, so the caller's comparison fails instead of an exception ending the test.
boost::json::object parse(const WireResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}
// A missing key and a value of another type both read as "", so expect a non-empty text when the
// key itself matters.
std::string str_at(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Looks one level down, inside the envelope's "data"; an answer without that object gives "".
std::string data_str(const WireResponse& r, std::string_view key) {
  auto o = parse(r);
  auto* d = o.if_contains("data");
  return d && d->is_object() ? str_at(d->as_object(), key) : std::string();
}

// A macro, so that a failure is reported at the line of the test that used it. `resp` is evaluated
// once and bound to a reference, which keeps a temporary response alive to the end of the block.
// An answer without a code compares as -1.
#define EXPECT_ANSWER(resp, st, cd, msg)                                                              \
  do {                                                                                                \
    const WireResponse& r_ = (resp);                                                                  \
    EXPECT_EQ(r_.status, st) << r_.body;                                                              \
    auto o_ = parse(r_);                                                                              \
    EXPECT_EQ(o_.contains("code") ? o_.at("code").to_number<std::int64_t>() : -1, cd) << r_.body;     \
    EXPECT_EQ(str_at(o_, "message"), msg) << r_.body;                                                 \
  } while (0)

// Opens a new connection for each request, so no state carries over between cases. If the
// connection or the exchange fails, a default response comes back and the caller's checks are what
// report it.
WireResponse send(std::uint16_t port, std::string_view method, std::string_view target,
                  std::vector<std::string> headers, std::string_view body = {}) {
  auto c = WireClient::connect(port);
  if (!c) return {};
  auto r = c->request(method, target, std::move(headers), body);
  return r ? *r : WireResponse{};
}

// A multipart body with a fixed boundary; parts are (name, value), "file" taking `filename`.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts, std::string filename = "report.pdf") {
  std::string body;
  platform::MultipartWriter w(&body);
  // Must equal the boundary in the default content type of FileRoutes::upload, or the server would
  // find no parts.
  EXPECT_TRUE(w.set_boundary("XBOUNDARYX"));
  for (const auto& [name, value] : parts) {
    if (name == "file") {
      EXPECT_TRUE(w.create_form_file(name, filename));
      EXPECT_TRUE(w.write(value));
    } else {
      EXPECT_TRUE(w.write_field(name, value));
    }
  }
  // Writes the closing boundary, without which the form has no end. The writer appends straight to
  // `body`, so the string is complete only after this call.
  EXPECT_TRUE(w.close());
  return body;
}

// Runs a shell command and returns what it prints to standard output. The exit status is dropped
// and a failed start gives "", so callers must judge by the output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The tool prints 64 hex digits followed by the file name, and the cut keeps the digits. For a
// file that cannot be read the output is empty and so is the result. It runs in a child process,
// which keeps the file out of this process's memory figures.
std::string sha256_of(const std::string& path) { return run("sha256sum '" + path + "'").substr(0, 64); }

// Reads one memory figure of this process from Linux's status file. `field` includes the colon:
// for "VmRSS:   51200 kB" the rest of the line goes to stol, which skips the blanks and stops
// before the unit, giving 51200. The result is -1 if no line begins with the field.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// Runs its tests over both storage drivers, named by the parameter: "local" writes into the
// temporary directory, any other value uses S3 on moto. Each test gets an assembly with its
// routes, an initialised file store and one signed-up member.
class FileRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters. Routes are registered before the server starts, and the store is set up
  // after it, because the local driver's base URL contains the port. The asserts end SetUp at the
  // first failed step.
  void SetUp() override {
    auto dir = malvoss::testing::TempDir::create("file_routes");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
    auto a = Assembly::start({.name = "file_routes"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    // A local object is enough: the registered routes hold their own copies of the service pointer
    // and the pool pointer.
    FileHandler files(service::file::new_file_service(a_->db()), a_->pool());
    files.register_routes(a_->engine().org());
    files.register_anonymous_routes(a_->engine().v1());
    // An empty prefix, as the local driver's signed URLs are "/<bucket>/<key>" straight under the
    // root. With S3 the signed URLs lead to the storage server itself, so these routes are not
    // needed.
    auto root = a_->engine().router().group("");
    if (local()) register_presigned_routes(root, a_->pool());
    ASSERT_TRUE(a_->serve());

    config::StorageConfig section;
    if (local()) {
      section.driver = "local";
      section.local_dir = (dir_->path() / "store").string();
      // Signed URLs are built on this address, so it has to be the port of the assembly just
      // started.
      section.base_url = "http://127.0.0.1:" + std::to_string(a_->port());
    } else {
      auto& moto = malvoss::testing::MotoServer::shared();
      ASSERT_TRUE(moto.create_bucket("file-routes"));
      // The S3 run goes through the "minio" driver, pointed at the moto endpoint with that
      // server's test credentials.
      section.driver = "minio";
      section.endpoint = moto.endpoint();
      section.access_key = "testing";
      section.secret_key = "testing";
      section.region = "us-east-1";
      section.bucket = "file-routes";
    }
    // The store is reached through free functions with no instance passed, so this sets it for the
    // process and has to run again for each test's new port and directory.
    auto st = filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
    auto m = a_->sign_up("files@example.com");
    ASSERT_TRUE(m) << m.error().message();
    alice_ = *m;
  }

  bool local() const { return GetParam() == "local"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(a_->port()); }

  // Posts as the signed-up member. The content type can be replaced to send a wrong media type or
  // to leave out the boundary.
  WireResponse upload(const std::string& body, std::string_view content_type = "multipart/form-data; boundary=XBOUNDARYX") {
    return send(a_->port(), "POST", "/v1/files/upload",
                {"Content-Type: " + std::string(content_type), "Authorization: Bearer " + alice_.token}, body);
  }

  // Declared before the assembly and therefore destroyed after it, so the directory object is
  // still there while the server goes down.
  std::optional<malvoss::testing::TempDir> dir_;
  std::unique_ptr<Assembly> a_;
  Member alice_;
};

// The refusals come from three places. Size caps and broken forms give 40001 while the fields are
// read, bad names and types give 40002 before the file is stored, and the empty file gives 40002
// from the store's error.
TEST_P(FileRoutes, UploadFields) {
  const std::string pdf = "%PDF-1.4 tiny";
  const struct {
    const char* label;
    std::string body;
    int status;
    std::int64_t code;
    std::string message;
    std::string key_part;  // on success: a piece of the storage URI
  } cases[] = {
      {"purpose with ..", form({{"purpose", "a..b"}, {"file", pdf}}), 400, 40002, "invalid purpose", ""},
      {"65-byte purpose", form({{"purpose", std::string(65, 'p')}, {"file", pdf}}), 400, 40001,
       "invalid multipart request", ""},
      {"100-byte source id", form({{"source_id", std::string(100, 's')}, {"file", pdf}}), 400, 40002,
       "invalid source_id", ""},
      {"no file part", form({{"purpose", "avatar"}}), 400, 40001, "file is required", ""},
      {"exe local path", form({{"local-path", "/tmp/x/setup.exe"}, {"file", pdf}}), 400, 40002,
       "unsupported file type", ""},
      {"empty file", form({{"file", ""}}), 400, 40002, "empty file is not allowed", ""},
      {"upper-case PDF local path", form({{"local-path", " /home/u/Report.PDF "}, {"source_id", "s-1"}, {"file", pdf}}),
       200, 0, "success", "/s-1/"},
      {"file before purpose", form({{"other", "dropped"}, {"file", pdf}, {"purpose", "../x"}}), 200, 0, "success",
       "attachment/"},
  };
  // The labels appear in the failure output, since the cases share the same expectations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = upload(c.body);
    EXPECT_ANSWER(r, c.status, c.code, c.message);
    if (c.status == 200) {
      // The storage URI shows what became of the fields: "/s-1/" proves that the source id reached
      // the key. "attachment/" proves that the default purpose was used, because the "../x" behind
      // the file part was not read.
      EXPECT_NE(data_str(r, "storage_uri").find(c.key_part), std::string::npos) << r.body;
      EXPECT_EQ(data_str(r, "original_name"), "report.pdf");
      EXPECT_EQ(data_str(r, "mime_type"), "application/pdf");
    }
  }
  // Both requests fail on the header alone: one is not multipart, the other is multipart but names
  // no boundary.
  EXPECT_ANSWER(upload("{}", "application/json"), 400, 40001, "invalid multipart request");
  EXPECT_ANSWER(upload(form({{"file", pdf}}), "multipart/form-data"), 400, 40001, "invalid multipart request");
}

TEST_P(FileRoutes, DownloadAndPreview) {
  // The name holds a quote and a backslash so that the download below has something to escape in
  // its header.
  auto up = upload(form({{"file", "hello \"quoted\" file"}}, "a\"b\\c.txt"));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = data_str(up, "public_id");
  const std::string uri = data_str(up, "storage_uri");
  // Stored through the file store directly, to get an object of system scope rather than one owned
  // by the member. It is the one download here that works without a caller.
  filestore::UploadParams sys;
  sys.data = "system bytes";
  sys.filename = "sys.txt";
  sys.mime_type = "text/plain";
  sys.owner_scope = types::kOwnerScopeSystem;
  sys.object_key = "system/sys.txt";
  sys.purpose = "avatar";
  auto system = filestore::upload(a_->ctx(), a_->db(), sys);
  ASSERT_TRUE(system) << system.error().message();

  const std::string auth = "Authorization: Bearer " + alice_.token;
  // The URI contains characters such as ':' and '/', so it is escaped to travel as a single query
  // value.
  const std::string by_uri = "storage_uri=" + platform::url::query_escape(uri);
  const struct {
    const char* label;
    std::string target;
    bool signed_in;
    int status;
    std::int64_t code;  // -1: not an envelope
    std::string message_or_body;
  } cases[] = {
      {"by public id", "/v1/files/download?public_id=" + id, true, 200, -1, "hello \"quoted\" file"},
      {"by storage uri", "/v1/files/download?" + by_uri, true, 200, -1, "hello \"quoted\" file"},
      {"system upload without a caller", "/v1/files/download?public_id=" + system->public_id, false, 200, -1,
       "system bytes"},
      {"own upload without a caller", "/v1/files/download?public_id=" + id, false, 404, 40401, "file not found"},
      {"storage uri without a caller", "/v1/files/download?" + by_uri, false, 401, 50001, "not authenticated"},
      {"neither id", "/v1/files/download?public_id=%20", true, 400, 40001, "public_id or storage_uri is required"},
      {"unknown id", "/v1/files/download?public_id=file_nope", true, 404, 40401, "file not found"},
      {"preview: storage uri without a caller", "/v1/files/preview?" + by_uri, false, 401, 50001,
       "not authenticated"},
      {"preview: unknown id", "/v1/files/preview?public_id=file_nope", true, 404, 40401, "file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> h;
    if (c.signed_in) h.push_back(auth);
    auto r = send(a_->port(), "GET", c.target, h);
    // A successful download sends the file's bytes and no envelope, so status and body are
    // compared as they are.
    if (c.code == -1) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.message_or_body);
    } else {
      EXPECT_ANSWER(r, c.status, c.code, c.message_or_body);
    }
  }
  auto r = send(a_->port(), "GET", "/v1/files/download?public_id=" + id, {auth});
  // The quote and the backslash each get a backslash in front, so the quoted name ends where it
  // should.
  EXPECT_EQ(r.header("Content-Disposition"), R"(attachment; filename="a\"b\\c.txt")");
  // The content `hello "quoted" file` is 19 bytes: 5 + 1 + 8 + 1 + 4, the quotes included.
  EXPECT_EQ(r.header("Content-Length"), "19");

  auto p = send(a_->port(), "GET", "/v1/files/preview?public_id=" + id, {auth});
  // The wire client returns the redirect itself instead of following it, so its target can be
  // looked at.
  ASSERT_EQ(p.status, 302) << p.body;
  const std::string location = p.header("Location");
  // The local driver signs for the API's own address, the S3 driver for the moto server.
  EXPECT_NE(location.find(local() ? base() : malvoss::testing::MotoServer::shared().endpoint()), std::string::npos)
      << location;
  // No Authorization header is sent, so the signature in the URL alone must open the file. The
  // single quotes keep the shell from splitting the command at '&'.
  EXPECT_EQ(run("curl -sS '" + location + "'"), "hello \"quoted\" file");
}

// The big transfers go through curl in a child process, so the RSS measured is the server's.
TEST_P(FileRoutes, TwoHundredMiBRoundTrips) {
  const std::string src = (dir_->path() / "big.bin").string();
  {
    std::ofstream out(src, std::ios::binary);
    // One block of 1 MiB is filled from a fixed seed and written 200 times. Its first byte is set
    // to the round number, 0 to 199, so no two blocks are equal and a lost, repeated or swapped
    // block changes the hash.
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(7);
    for (auto& ch : block) ch = static_cast<char>(rng());
    for (int i = 0; i < 200; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string want = sha256_of(src);
  {
    // On Linux, writing 5 here sets the peak (VmHWM) back to the current size, so memory used by
    // earlier tests does not count. The temporary stream closes at the end of the statement, which
    // is when the value gets written.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak below
  }
  const long before = status_kib("VmRSS:");
  const std::string auth = "-H 'Authorization: Bearer " + alice_.token + "'";
  // Sends the file as the only form part, so it is stored under the default purpose.
  auto up_body = run("curl -sS " + auth + " -F file=@" + src + " " + base() + "/v1/files/upload");
  boost::system::error_code ec;
  auto up = boost::json::parse(up_body, ec);
  ASSERT_FALSE(ec) << up_body;
  const auto& data = up.at("data").as_object();
  // The service's hash must match the one taken from the source file, so the upload is proved
  // before any download is tried.
  EXPECT_EQ(str_at(data, "sha256"), want);
  const std::string id = str_at(data, "public_id");
  const std::string uri = str_at(data, "storage_uri");

  // Public id and storage URI go through the download route, the last one through the signed URL,
  // so each path is tested for content and for memory.
  const struct {
    const char* label;
    std::string url;
  } reads[] = {
      {"by public id", base() + "/v1/files/download?public_id=" + id},
      {"by storage uri", base() + "/v1/files/download?storage_uri=" + platform::url::query_escape(uri)},
      {"preview redirect", base() + "/v1/files/preview?public_id=" + id},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.label);
    const std::string out = (dir_->path() / "out.bin").string();
    // Without this, a download that wrote nothing would leave the previous round's file in place
    // and the hash would still match.
    std::remove(out.c_str());
    // With -L curl follows the preview's redirect; for the two downloads it changes nothing.
    run("curl -sS -L " + auth + " -o " + out + " '" + r.url + "'");
    EXPECT_EQ(sha256_of(out), want);
  }
  // Covers the upload and the three reads together. The bound is 32 * 1024 KiB, or 32 MiB, plus
  // the sanitizer's slack, so a server that held the 200 MiB object in memory at any point would
  // fail.
  const long peak = status_kib("VmHWM:");
  EXPECT_LT(peak - before, 32 * 1024 + kSanitizerSlackKiB) << "RSS grew from " << before << " KiB to a peak of " << peak << " KiB";
}

// The last argument names each test after its driver, so a failure shows whether "local" or "s3"
// broke.
INSTANTIATE_TEST_SUITE_P(Integration, FileRoutes, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

// The local driver's signed-URL routes.
class PresignedRoutesIntegration : public FileRoutes {};

// Checks that a signed token is good for just the bucket, key and operation it was made for, and
// that without a token only keys under a public prefix can be read.
TEST_P(PresignedRoutesIntegration, TokensAndPublicReads) {
  const std::string bucket = filestore::default_bucket();
  auto store = filestore::default_storage();
  ASSERT_TRUE(store);
  // One key under the public "avatar/" prefix and one outside it. Both are put into the store
  // directly, so that the routes under test are used only for what follows.
  for (const char* key : {"avatar/me.png", "private/doc.txt"}) {
    const std::string bytes = "bytes of " + std::string(key);
    storage::BytesReader body(bytes);
    ASSERT_TRUE(store->put_object(a_->ctx(), bucket, key, body, {}));
  }
  // Cuts scheme, host and port from a signed URL. The store was set up with the same base(), so
  // the lengths agree and the rest starts at '/'.
  auto path_query = [&](const std::string& url) { return url.substr(base().size()); };
  auto put_url = filestore::presign_upload(a_->ctx(), bucket, "uploads/new.txt");
  auto get_url = filestore::presign_download(a_->ctx(), bucket, "private/doc.txt");
  ASSERT_TRUE(put_url && get_url);
  const std::string put_pq = path_query(put_url->url);
  const std::string get_pq = path_query(get_url->url);
  // From the '?' on, the query is a valid token for reading private/doc.txt. The cases below
  // attach it to other keys and to PUT.
  const std::string get_query = get_pq.substr(get_pq.find('?'));
  std::string altered = get_pq;
  // "expires=" has 8 characters, so this is the position of the first digit. Changing 9 to 8 and
  // any other digit to 9 gives a different value that is still a number, so the refusal comes from
  // the signature and not from parsing.
  const auto e = altered.find("expires=") + 8;
  altered[e] = altered[e] == '9' ? '8' : '9';

  // Must run before the table below is used, since its "signed put read back" case expects these
  // bytes.
  auto put = send(a_->port(), "PUT", put_pq, {"Content-Type: text/plain"}, "new bytes");
  EXPECT_ANSWER(put, 200, 0, "success");
  EXPECT_EQ(data_str(put, "uri"), "file:///" + bucket + "/uploads/new.txt");

  // "/avatar/%2E%2E/private/doc.txt" begins with the public prefix but names a private key once
  // decoded, so it must be refused like the plain private key. The "/v1" case shows that an
  // unknown API path also ends at these root routes and answers 403 instead of 404.
  const struct {
    const char* label;
    std::string method, target;
    int status;
    std::string body;  // for GET: the plain text; for PUT: the envelope message
  } cases[] = {
      {"signed get", "GET", get_pq, 200, "bytes of private/doc.txt"},
      {"signed put read back", "GET", path_query(filestore::presign_download(a_->ctx(), bucket, "uploads/new.txt")->url),
       200, "new bytes"},
      {"altered expires", "GET", altered, 403, "invalid presigned token"},
      {"token of another key", "GET", "/" + bucket + "/avatar/me.png" + get_query, 403, "key mismatch"},
      {"token for get used on put", "PUT", "/" + bucket + "/private/doc.txt" + get_query, 403, "operation mismatch"},
      {"key is only a slash", "GET", "/" + bucket + "/" + get_query, 400, "bucket and key are required"},
      {"token without expires", "GET", "/" + bucket + "/private/doc.txt?token=abc", 400,
       "missing token or expires query parameter"},
      {"put without a token", "PUT", "/" + bucket + "/private/doc.txt", 400, "missing token or expires query parameter"},
      {"tokenless public prefix", "GET", "/" + bucket + "/avatar/me.png", 200, "bytes of avatar/me.png"},
      {"tokenless private key", "GET", "/" + bucket + "/private/doc.txt", 403, "invalid presigned token"},
      {"tokenless escape from the prefix", "GET", "/" + bucket + "/avatar/%2E%2E/private/doc.txt", 403,
       "invalid presigned token"},
      {"tokenless unknown route under /v1", "GET", "/v1/private/doc.txt", 403, "invalid presigned token"},
      {"missing object", "GET", "/" + bucket + "/avatar/none.png", 404, "object not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A PUT carries a small body although each one in the table is refused.
    auto r = send(a_->port(), c.method, c.target, {}, c.method == "PUT" ? "x" : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.method == "PUT") {
      // PUT errors use the envelope. The expression gives 40001 for status 400 (50001 - 10000) and
      // 50001 for 403.
      EXPECT_ANSWER(r, c.status, 50001 - (c.status == 400 ? 10000 : 0), c.body);
    } else {
      // GET answers are plain text, for the errors as well as for the content.
      EXPECT_EQ(r.body, c.body);
    }
  }
  auto r = send(a_->port(), "GET", "/" + bucket + "/avatar/me.png", {});
  // The name offered is the whole key with its slash, not just the last segment.
  EXPECT_EQ(r.header("Content-Disposition"), R"(attachment; filename="avatar/me.png")");
}

// Local only, because SetUp registers the signed-URL routes for that driver alone.
INSTANTIATE_TEST_SUITE_P(Local, PresignedRoutesIntegration, ::testing::Values("local"),
                         [](const auto& info) { return info.param; });

// Quotes and backslashes are escaped, while CR and LF are dropped, so the "Set-Cookie" text stays
// inside the quoted name. A name beyond ASCII is given twice: as it is, and as filename* in
// percent-encoded UTF-8, where the blank is %20.
TEST(AttachmentDisposition, NamesCannotBreakTheHeader) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {"a\"b\\c\r\nSet-Cookie: x.txt", R"(attachment; filename="a\"b\\cSet-Cookie: x.txt")"},
      {"报告 1.pdf", "attachment; filename=\"报告 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.want);
}

TEST(FeedbackErrors, ByIdentityThroughWrapping) {
  namespace fb = service::feedback;
  // Has a message column, unlike the Row tables of the other families, because several rows of
  // this map replace the error's text with a fixed one.
  const struct {
    platform::Error err;
    int status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {platform::wrap(fb::ErrFeedbackNotConfigured, "submit"), 503, 50001, "feedback service unavailable"},
      {fb::ErrFeedbackNotAuthenticated, 401, 40001, "not authenticated"},
      {fb::ErrFeedbackTypeRequired, 400, 40001, "feedback type is required"},
      {fb::ErrFeedbackInvalidType, 400, 40001, "invalid feedback type"},
      {fb::ErrFeedbackTooManyFiles, 400, 40001, "too many attachments"},
      {fb::ErrFeedbackAttachmentMissing, 400, 40001, "attachment not found"},
      {platform::wrap(fb::ErrFeedbackContentTooLong, "300"), 400, 40001, "feedback content exceeds 300 characters"},
      {platform::wrap(fb::ErrFeedbackFeishuPermission, "create record"), 502, 50001,
       fb::ErrFeedbackFeishuPermission.message()},
      {platform::Error::make("feishu: 500"), 502, 50001, "submit feedback failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    // The answer is worked out from the table alone, so these cases need no server. The wrapped
    // errors show that identity decides, and the "feishu: 500" error ends in the fallback row.
    auto a = feedback_service_errors().answer(c.err);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
}

// One assembly with the feedback service built over `feishu` (none: no section).
std::unique_ptr<Assembly> feedback_assembly(const std::optional<config::FeishuConfig>& feishu, std::string feishu_url,
                                            std::shared_ptr<service::feedback::FeedbackService>& svc) {
  // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The null return tells the caller to stop.
  auto a = Assembly::start({.name = "feedback_routes"});
  EXPECT_TRUE(a) << a.error().message();
  if (!a) return nullptr;
  service::feedback::FeedbackSettings settings;
  // Sends the service's calls to the given address, which is how a fake server can take the place
  // of Feishu.
  settings.feishu.base_url = std::move(feishu_url);
  // Handed out through `svc` so that the test can shut the service down and wait for its queue.
  svc = service::feedback::new_feedback_service((*a)->db(), service::file::new_file_service((*a)->db()), feishu,
                                                nullptr, adapter::new_user((*a)->db()), settings);
  // Comes before serve(), as in the file fixture.
  register_feedback_routes((*a)->engine().v1(), svc, (*a)->pool());
  EXPECT_TRUE((*a)->serve());
  return std::move(*a);
}

// Counts copies, not bytes. "字" takes 3 bytes in UTF-8, so 300 copies are 900 bytes and still pass
// the limit of 300 characters, while 301 are refused.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Proves two things in turn: the client gets "accepted" as the answer, and the record reaches
// Feishu by the time the service has shut down.
TEST(FeedbackRoutesIntegration, AnswersAtOnceAndForwardsAfter) {
  malvoss::testing::FakeHttpServer feishu;
  // The fake grants a token and then accepts a record, the two calls this test provides for.
  feishu.on("POST /open-apis/auth/v3/tenant_access_token/internal",
            malvoss::testing::FakeReply::json(200, R"({"code":0,"tenant_access_token":"t-ok","expire":7200})"));
  feishu.on("POST /open-apis/bitable/v1/apps/{app}/tables/{table}/records",
            malvoss::testing::FakeReply::json(200, R"({"code":0,"data":{"record":{"record_id":"rec1"}}})"));
  std::shared_ptr<service::feedback::FeedbackService> svc;
  // "bas_app" and "tbl" come back in the path looked for at the end, which shows that the
  // configured values were used.
  auto a = feedback_assembly(config::FeishuConfig{true, "cli_a", "sec", "bas_app", "tbl"}, feishu.url(), svc);
  ASSERT_TRUE(a);
  auto m = a->sign_up("feedback@example.com");
  ASSERT_TRUE(m) << m.error().message();

  // Builds a request body. The client values are padded with blanks on purpose, and the same
  // attachment id is repeated because only the number of them matters here.
  const auto body = [](std::string type, std::string content, int attachments = 0) {
    boost::json::array ids;
    for (int i = 0; i < attachments; ++i) ids.emplace_back("file_x");
    return boost::json::serialize(boost::json::object{
        {"type", type}, {"content", content}, {"attachment_ids", ids},
        {"client", {{"platform", " mac "}, {"version", " 1.2.3 "}}}});
  };
  // The refusals come from different layers: broken JSON from the binding, the missing token from
  // the route, the rest from the service through the error table. The padded " problem " in the
  // last case passes only because the route trims it.
  const struct {
    const char* label;
    std::string body;
    bool signed_in;
    int status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"no token", body("problem", "x"), false, 401, 40001, "not authenticated"},
      {"type in upper case", body("PROBLEM", "x"), true, 400, 40001, "invalid feedback type"},
      {"301 characters", body("problem", repeat("字", 301)), true, 400, 40001,
       "feedback content exceeds 300 characters"},
      {"ten attachments", body("problem", "x", 10), true, 400, 40001, "too many attachments"},
      {"not JSON", "{", true, 400, 40001, "unexpected EOF"},
      {"300 characters", body(" problem ", repeat("字", 300)), true, 200, 0, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = a->post("/v1/SubmitFeedback", c.body, c.signed_in ? m->token : "");
    EXPECT_ANSWER(r, c.status, c.code, c.message);
    if (c.status == 200) {
      // The answer says "accepted", not stored: the record is filed afterwards.
      EXPECT_NE(r.body.find(R"("data":{"status":"accepted"})"), std::string::npos) << r.body;
    }
  }
  svc->shutdown();  // the queue is filed first
  bool recorded = false;
  // Read only after the shutdown above; before it the forwarding could still be under way and the
  // check would depend on timing.
  for (const auto& r : feishu.requests()) {
    if (r.path == "/open-apis/bitable/v1/apps/bas_app/tables/tbl/records") recorded = true;
  }
  EXPECT_TRUE(recorded);
}

// Tells two cases apart: a service without a Feishu section has its route and answers 503, while
// no service at all leaves the path unknown.
TEST(FeedbackRoutesIntegration, WithoutAFeishuSection) {
  std::shared_ptr<service::feedback::FeedbackService> svc;
  // The service is built here, only with no Feishu settings, so the route exists and the refusal
  // comes from the submit itself.
  auto a = feedback_assembly(std::nullopt, "http://127.0.0.1:9", svc);
  ASSERT_TRUE(a);
  auto m = a->sign_up("nofeishu@example.com");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_ANSWER(a->post("/v1/SubmitFeedback", R"({"type":"problem","content":"x"})", m->token), 503, 50001,
                "feedback service unavailable");
  // No service built: no route.
  auto none = Assembly::start({.name = "feedback_none"});
  ASSERT_TRUE(none);
  // A null service makes this call do nothing, so the 404 below comes from the router and not from
  // a feedback answer.
  register_feedback_routes((*none)->engine().v1(), nullptr, (*none)->pool());
  ASSERT_TRUE((*none)->serve());
  EXPECT_EQ((*none)->post("/v1/SubmitFeedback", "{}", m->token).status, 404);
}

}  // namespace
}  // namespace malvoss::api::handler
