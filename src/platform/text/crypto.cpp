/*
 * Wraps OpenSSL for digests, HMACs, constant-time comparison and random values. SHA-256 helpers
 * share one fetched algorithm and a reusable context per thread, while SHA-1 and MD5 go through a
 * one-shot call and Digest owns a context for streamed input. A digest or HMAC failure aborts the
 * process. Failing random bytes and integers come back as an Error, but UUIDs, drawn from a
 * per-thread block of random bytes, abort instead because they return plain strings.
 */
#include "platform/text/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/text/encoding.hpp"

namespace malvoss::platform::crypto {

namespace {

const EVP_MD* md_of(Digest::Algorithm a) {
  switch (a) {
    case Digest::Algorithm::Sha1: return EVP_sha1();
    case Digest::Algorithm::Sha256: return EVP_sha256();
    case Digest::Algorithm::Md5: return EVP_md5();
  }
  // Reached only for a value that is none of the enumerators.
  return EVP_sha256();
}

// OpenSSL fails these calls only on allocation failure or a broken build: not recoverable.
[[noreturn]] void die(const char* what) {
  // ERR_get_error removes and returns the oldest queued error, or 0 when the queue is empty.
  std::fprintf(stderr, "malvoss: fatal: %s failed (OpenSSL error %lu)\n", what, ERR_get_error());
  std::abort();
}

std::string one_shot(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1) die("EVP_Digest");
  // `len` is the algorithm's real digest size; the buffer is sized for the largest one.
  return std::string(reinterpret_cast<const char*>(buf), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key must still be a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* k =
      key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), buf, &len) == nullptr) {
    die("HMAC");
  }
  return std::string(reinterpret_cast<const char*>(buf), len);
}

Error random_error() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error::make(std::string("read random bytes: ") + buf);
}

}  // namespace

std::string sha1(std::string_view data) { return one_shot(EVP_sha1(), data); }

namespace {

// The algorithm fetched once and one context per thread: EVP_Digest looks the provider up and
// allocates a context on every call, which dominates short inputs.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when threads race to the first call. The
  // fetched object is kept for the life of the process, and EVP_sha256() stands in when the fetch
  // yields nothing.
  static const EVP_MD* md = [] {
    const EVP_MD* f = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return f ? f : EVP_sha256();
  }();
  return md;
}
EVP_MD_CTX* thread_digest_ctx() {
  // Created on a thread's first digest and freed when that thread exits. It can be null if the
  // allocation failed, which the caller has to handle.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx.get();
}

// Writes the 32-byte digest of the parts to `out`.
void sha256_parts_into(std::initializer_list<std::string_view> parts, unsigned char* out) {
  EVP_MD_CTX* ctx = thread_digest_ctx();
  // Without a context the parts are joined and hashed in one call; the digest is the same, at the
  // cost of a copy.
  if (!ctx) {
    std::string joined;
    for (auto p : parts) joined.append(p);
    const std::string d = one_shot(sha256_md(), joined);
    std::memcpy(out, d.data(), d.size());
    return;
  }
  unsigned int len = 0;
  // Initialising again discards the state of the previous digest, so the context can be reused
  // without being freed.
  if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) die("EVP_Digest");
  for (auto p : parts) {
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) die("EVP_Digest");
  }
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) die("EVP_Digest");
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char buf[32];
  sha256_parts_into({data}, buf);
  return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}
std::string sha256_hex_parts(std::initializer_list<std::string_view> parts) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char buf[32];
  sha256_parts_into(parts, buf);
  std::string out(64, '\0');
  for (std::size_t i = 0; i < sizeof buf; ++i) {
    // The high nibble comes first: byte 0xba at index 0 gives 'b' at 0 and 'a' at 1.
    out[2 * i] = kDigits[buf[i] >> 4];
    out[2 * i + 1] = kDigits[buf[i] & 0x0f];
  }
  return out;
}
std::string md5(std::string_view data) { return one_shot(EVP_md5(), data); }
std::string sha1_hex(std::string_view data) { return hex::encode(sha1(data)); }
std::string sha256_hex(std::string_view data) { return hex::encode(sha256(data)); }
std::string md5_hex(std::string_view data) { return hex::encode(md5(data)); }

std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}
std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}
std::string hmac_sha384(std::string_view key, std::string_view data) {
  return hmac(EVP_sha384(), key, data);
}
std::string hmac_sha512(std::string_view key, std::string_view data) {
  return hmac(EVP_sha512(), key, data);
}

// Owns the OpenSSL context, so resetting or destroying the unique_ptr frees it. Freeing a null
// context does nothing.
struct Digest::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : ctx_(std::make_unique<Ctx>()) {
  ctx_->ctx = EVP_MD_CTX_new();
  if (ctx_->ctx == nullptr || EVP_DigestInit_ex(ctx_->ctx, md_of(algorithm), nullptr) != 1) {
    die("EVP_DigestInit_ex");
  }
}

// The moves and the destructor are defaulted here, where Ctx is complete; the header only declares
// it, and unique_ptr needs the full type to delete it.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(std::string_view data) {
  // ctx_ is null after finish() and in a moved-from object, so misuse throws instead of reaching
  // OpenSSL with a null pointer.
  if (!ctx_) throw std::logic_error("Digest used after finish or move");
  if (EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) != 1) die("EVP_DigestUpdate");
}

std::string Digest::finish() {
  if (!ctx_) throw std::logic_error("Digest used after finish or move");
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, buf, &len) != 1) die("EVP_DigestFinal_ex");
  // Dropping the context marks the object as spent: a later update() or finish() throws.
  ctx_.reset();
  return std::string(reinterpret_cast<const char*>(buf), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // A length mismatch returns at once, so the lengths are not hidden, only the position of a
  // differing byte.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes its length as an int, so a larger size would be truncated by the cast below.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("random_bytes: size too large");
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(random_error());
  }
  return out;
}

Result<std::uint64_t> random_int(std::uint64_t n) {
  if (n == 0) throw std::invalid_argument("random_int: n must be positive");
  // Zero is the only possible result, and going on would call __builtin_clzll(0), which is
  // undefined.
  if (n == 1) return 0;
  // Draw only as many bits as n-1 needs and reject values >= n: no modulo bias, and fewer
  // than two draws on average.
  std::uint64_t max = n - 1;
  // For n = 31, max is 30, which needs 5 bits; the mask is 31 and only the value 31 is rejected.
  int bits = 64 - __builtin_clzll(max);
  // Shifting a 64-bit value by 64 is undefined, so the full mask is a case of its own.
  std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  for (;;) {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      return fail(random_error());
    v &= mask;
    if (v < n) return v;
  }
}

namespace {

// Ids take their random bytes from a per-thread block, one RAND_bytes call per 256 ids: a call
// per id costs more than the rest of making one. A fork starts every block afresh, so a child
// never repeats its parent's next ids.
std::atomic<std::uint64_t> fork_generation{0};

// Copies n bytes out of the calling thread's block, refilling it first when it is too short or
// predates a fork. n must not exceed the block's 4096 bytes.
void id_random_bytes(unsigned char* out, std::size_t n) {
  static const bool hooked = [] {
    // Registered once per process, for the child side only: the child's counter moves on while the
    // parent keeps using its block.
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)hooked;
  struct Block {
    unsigned char bytes[4096];
    // Starts as fully used, so the first call on each thread fills the block.
    std::size_t used = sizeof bytes;
    std::uint64_t generation = 0;
  };
  thread_local Block b;
  const std::uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  // A child inherits a copy of the block with the old generation, and the mismatch forces a
  // refill. Leftover bytes too few for this request are overwritten, not handed out.
  if (b.generation != gen || b.used + n > sizeof b.bytes) {
    if (RAND_bytes(b.bytes, sizeof b.bytes) != 1) die("RAND_bytes");
    b.used = 0;
    b.generation = gen;
  }
  std::memcpy(out, b.bytes + b.used, n);
  // Bytes already handed out are wiped, so earlier ids cannot be read back from the block.
  OPENSSL_cleanse(b.bytes + b.used, n);
  b.used += n;
}

}  // namespace

namespace {

// Fills `out` (32 or 36 bytes) with a fresh version-4 UUID, with hyphens when `dashed`.
void put_uuid_v4(char* out, bool dashed) {
  unsigned char b[16];
  id_random_bytes(b, sizeof b);
  // Keeps the low nibble and sets the high one to 4: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits to 10, so the first hex digit is 8, 9, a or b: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t o = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at positions 8, 13, 18 and 23 of the text.
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) out[o++] = '-';
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0x0f];
  }
}

}  // namespace

std::string uuid_v4() {
  // The size must match the form asked for: 32 digits plus 4 hyphens, since put_uuid_v4 writes
  // without a bounds check.
  std::string out(36, '-');
  put_uuid_v4(out.data(), true);
  return out;
}

std::string uuid_v4_hex() {
  std::string out(32, '0');
  put_uuid_v4(out.data(), false);
  return out;
}

}  // namespace malvoss::platform::crypto
