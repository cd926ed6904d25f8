// File transfers through the API's file routes, local storage driver, curl as the client in a
// child process, each beside nginx doing the same transfer of the same bytes:
//
// BM_Download/ours: GET "/v1/files/download" of a 1 GiB system upload; BM_Download/nginx: nginx
// serving the stored file itself with `sendfile off` (the same user-space copy).
// BM_Upload/ours: POST "/v1/files/upload" of 400 MiB as multipart/form-data (curl -F);
// BM_Upload/nginx: a WebDAV PUT of the same 400 MiB file (curl -T).
//
// Counters: MB_per_s (10^6 bytes per wall second) and server CPU seconds per GiB (our process's
// own CPU; nginx's workers' from /proc); our upload also reports the process's peak resident
// growth over the upload (peak_rss_MiB). One iteration each, in FILE_TRANSFER_ROUNDS rounds
// (default 1) of ours then nginx for each row, so load drift falls on both alike.
// BM_Digest: MD5 and SHA-256 of 64 MiB on one thread, the upload's two digests' own rates.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "api/auth/identity.hpp"
#include "api/handler/file.hpp"
#include "infra/db/migrate.hpp"
#include <sstream>
#include "infra/filestore/filestore.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/crypto.hpp"
#include "service/file/file.hpp"
#include "testing/nginx_server.hpp"
#include "testing/tempdir.hpp"
#include "types/caller.hpp"

namespace {

using namespace malvoss;
using bench::must;
namespace fs = std::filesystem;
namespace httpd = platform::httpd;
namespace filestore = infra::filestore;

constexpr std::int64_t kDownloadBytes = 1LL << 30;
constexpr std::int64_t kUploadBytes = 400LL << 20;


class PatternReader final : public storage::Reader {
 public:
  explicit PatternReader(std::int64_t n) : left_(n) {}
  platform::Result<std::size_t> read(std::span<char> buf) override {
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), left_));
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((pos_ + i) * 131 + 7);
    pos_ += k;
    left_ -= static_cast<std::int64_t>(k);
    return k;
  }
  std::optional<std::int64_t> size() const override { return left_; }

 private:
  std::int64_t left_;
  std::size_t pos_ = 0;
};


// CPU seconds of the children of `master` (nginx's workers).
double children_cpu_s(pid_t master) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != master) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    unsigned long long ut = 0, st = 0;
    rest >> ut >> st;
    total += static_cast<double>(ut + st) / tick;
  }
  return total;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Fixture {
  testing::TempDir dir = must(testing::TempDir::create("file_transfer_bench"), "temp dir");
  // Single-threaded shards, as the API server runs: a connection stays on one thread.
  platform::IoShards shards{4};
  platform::BlockingPool pool{8};
  platform::sql::Db db;
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
  std::unique_ptr<testing::NginxServer> nginx;
  fs::path store, dav, upload_src;
  std::string download_id;
  std::string download_key;

  Fixture() {
    fs::permissions(dir.path(), fs::perms::all);
    store = dir.path() / "store";
    dav = dir.path() / "dav";
    fs::create_directories(dav / "tmp");
    fs::permissions(dav, fs::perms::all);
    fs::permissions(dav / "tmp", fs::perms::all);
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = store.string();
    must(filestore::init(&section), "init storage");
    const auto ctx = platform::Context::background();
    db = must(platform::sql::open_sqlite(ctx, (dir.path() / "files.db").string(), {}), "open db");
    must(infra::db::run_migrations(ctx, db), "migrate");

    // The 1 GiB system upload.
    PatternReader body(kDownloadBytes);
    download_key = "system/big.bin";
    auto put = must(filestore::default_storage()->put_object(ctx, filestore::default_bucket(), download_key, body, {}),
                    "put");
    filestore::RecordUploadParams rp;
    rp.storage_uri = put.info.path->uri();
    rp.filename = rp.original_name = "big.bin";
    rp.mime_type = "application/octet-stream";
    rp.owner_scope = std::string(types::kOwnerScopeSystem);
    rp.file_size = kDownloadBytes;
    rp.purpose = "attachment";
    download_id = must(filestore::record_upload(ctx, db, rp), "record").public_id;
    for (auto& e : fs::recursive_directory_iterator(store)) {
      fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::owner_all | fs::perms::others_read |
                                                                        fs::perms::group_read);
    }
    fs::permissions(store, fs::perms::all);

    upload_src = dir.path() / "upload.bin";
    {
      std::ofstream out(upload_src, std::ios::binary);
      PatternReader src(kUploadBytes);
      std::string buf(1 << 20, '\0');
      for (;;) {
        auto n = src.read(buf);
        if (!n || *n == 0) break;
        out.write(buf.data(), static_cast<std::streamsize>(*n));
      }
    }
    fs::permissions(upload_src, fs::perms::all);

    // Every request runs as member 11 of organisation 1.
    auto caller = std::make_shared<const types::Caller>(
        types::Caller{11, 1, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc});
    router.use([caller](httpd::Request& req, httpd::Response&, httpd::Next& next) -> platform::Awaitable<void> {
      req.set_context(api::auth::with_context(req.context(), caller, nullptr));
      co_await next();
    });
    auto v1 = router.group("/v1");
    api::handler::FileHandler files(service::file::new_file_service(db), pool);
    files.register_routes(v1);
    files.register_anonymous_routes(v1);
    httpd::ServerOptions so;
    so.max_body_bytes = std::uint64_t{1} << 30;
    server = std::make_unique<httpd::Server>(shards, router.handler(), so);
    must(server->listen("127.0.0.1:0"), "listen");
    server->start();

    testing::NginxOptions no;
    // The local driver keeps bucket "b", key "k" at <local_dir>/data/b/k.
    no.server = "location /store/ { alias " + (store / "data").string() + "/; sendfile off; }\n" +
                "location /dav/ { root " + dir.path().string() +
                "; dav_methods PUT; create_full_put_path on; client_max_body_size 0; client_body_temp_path " +
                (dav / "tmp").string() + "; }\n";
    nginx = std::make_unique<testing::NginxServer>(must(testing::NginxServer::start(no), "nginx"));
  }
  ~Fixture() {
    if (server) server->close();
  }
  std::string ours() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

Fixture& fixture() {
  static Fixture f;  // destroyed at exit: servers stopped, temp dir removed
  return f;
}

// Resident KiB of this process: "VmRSS" now, or "VmHWM", the peak since the last reset.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(want)) return std::stol(line.substr(want.size()));
  }
  return -1;
}

// Starts a new peak ("VmHWM" falls back to the current size).
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void report(benchmark::State& state, double wall, double cpu, std::int64_t bytes) {
  state.SetIterationTime(wall);
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / wall;
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / static_cast<double>(1LL << 30));
}

template <class Fn>
void timed(benchmark::State& state, std::int64_t bytes, bool ours, Fn fn) {
  auto& f = fixture();
  for (auto _ : state) {
    const double cpu0 = ours ? bench::process_cpu_seconds() : children_cpu_s(f.nginx->pid());
    const auto t0 = std::chrono::steady_clock::now();
    fn(f);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (ours ? bench::process_cpu_seconds() : children_cpu_s(f.nginx->pid())) - cpu0;
    report(state, wall, cpu, bytes);
  }
}

void BM_Download_Ours(benchmark::State& state) {
  timed(state, kDownloadBytes, true, [](Fixture& f) {
    run("curl -sS -o /dev/null '" + f.ours() + "/v1/files/download?public_id=" + f.download_id + "'");
  });
}
void BM_Download_Nginx(benchmark::State& state) {
  timed(state, kDownloadBytes, false, [](Fixture& f) {
    run("curl -sS -f -o /dev/null '" + f.nginx->base() + "/store/" + filestore::default_bucket() + "/" +
        f.download_key + "'");
  });
}
void BM_Upload_Ours(benchmark::State& state) {
  long base = 0;
  timed(state, kUploadBytes, true, [&base](Fixture& f) {
    reset_peak_rss();
    base = status_kib("VmRSS");
    run("curl -sS -f -o /dev/null -F file=@" + f.upload_src.string() + " '" + f.ours() + "/v1/files/upload'");
  });
  state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM") - base) / 1024.0;
}
void BM_Upload_Nginx(benchmark::State& state) {
  timed(state, kUploadBytes, false, [](Fixture& f) {
    run("curl -sS -f -o /dev/null -T " + f.upload_src.string() + " '" + f.nginx->base() + "/dav/up.bin'");
  });
}

void BM_Digest(benchmark::State& state) {
  const auto alg = state.range(0) == 0 ? platform::crypto::Digest::Algorithm::Md5
                                       : platform::crypto::Digest::Algorithm::Sha256;
  std::string data(64 << 20, '\0');
  PatternReader(static_cast<std::int64_t>(data.size())).read(data);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    platform::crypto::Digest d(alg);
    for (std::size_t pos = 0; pos < data.size(); pos += 1 << 20) d.update(std::string_view(data).substr(pos, 1 << 20));
    benchmark::DoNotOptimize(d.finish());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetLabel(state.range(0) == 0 ? "md5" : "sha256");
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(data.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

[[maybe_unused]] const bool registered = [] {
  int rounds = 1;
  if (const char* r = std::getenv("FILE_TRANSFER_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const auto one = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (int i = 0; i < rounds; ++i) {
    one("BM_Download_Ours", BM_Download_Ours);
    one("BM_Download_Nginx", BM_Download_Nginx);
  }
  for (int i = 0; i < rounds; ++i) {
    one("BM_Upload_Ours", BM_Upload_Ours);
    one("BM_Upload_Nginx", BM_Upload_Nginx);
  }
  benchmark::RegisterBenchmark("BM_Digest", BM_Digest)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace


