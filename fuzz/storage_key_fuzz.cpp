// Storage keys, buckets and URIs, and keys through the local driver (a bucket with a folder and
// one without), which must never reach outside its tree.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "platform/base/context.hpp"
#include "platform/time/time.hpp"
#include "storage/driver/local/local.hpp"
#include "storage/storage.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = [] {
    char tmpl[] = "/tmp/malvoss-fuzz-storage-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/data/seeded");
    return dir;
  }();
  static const auto drv = [] {
    storage::Config cfg;
    cfg.base_dir = root;
    cfg.sign_secret = "fuzz";
    auto d = storage::driver::local::new_driver(cfg);
    if (!d) std::abort();
    return *d;
  }();

  auto in = fuzz::text(data, size);
  if (auto uri = storage::parse_uri(in)) (void)storage::build_uri(uri->scheme, uri->bucket, uri->key);
  // "bucket NUL key": the key keeps any further NUL bytes.
  const auto nul = in.find('\0');
  const std::string_view key = nul == std::string_view::npos ? in : in.substr(nul + 1);
  (void)storage::validate_bucket(in.substr(0, nul));
  (void)storage::validate_key(key);
  const auto ctx = platform::Context::background();
  for (std::string_view bucket : {std::string_view("seeded"), std::string_view("absent")}) {
    (void)drv->head_object(ctx, bucket, key);
    (void)storage::driver::local::verify_presign_token("fuzz", bucket, key, "get", key, "1", platform::kZeroTime);
  }
  return 0;
}
