/*
 * Turns passwords into salted Argon2id texts and checks passwords against them. Hashing and
 * verifying both go through PasswordHasher::derive, which reserves memory from a shared budget
 * before running the key derivation. Verification first parses the stored text, then derives a key
 * with the salt, parameters and key length found there. The process-wide hasher is built on first
 * use, so its budget must be configured before that.
 */
#include "controlplane/authn/password.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"

namespace malvoss::controlplane::authn {

using platform::fail;
using platform::Result;

namespace {

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kKeyLen = 32;

// Keeps empty fields: n separators give n + 1 views, and an empty input gives one empty view.
// parse_phc relies on this for its exact field counts; a text with a leading "$" has six fields
// and is rejected. The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = s.find(sep, start);
    out.push_back(s.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

// "<name>=<unsigned decimal of at most 32 bits>" within [lower, upper].
std::optional<std::uint32_t> parse_param(std::string_view part, std::string_view name, std::uint32_t lower,
                                         std::uint32_t upper) {
  // The size test comes first so that part[name.size()] is in range.
  if (part.size() <= name.size() || part.substr(0, name.size()) != name || part[name.size()] != '=') {
    return std::nullopt;
  }
  const std::string_view digits = part.substr(name.size() + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A value past 32 bits, such as 4294967296, makes from_chars report an error and is refused here
  // rather than wrapped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (v < lower || v > upper) return std::nullopt;
  return v;
}

// Guards g_budget and its ordering with g_made: a budget is either stored before the hasher reads
// it or refused.
std::mutex g_mu;
std::int64_t g_budget = kDefaultPasswordBudgetKib;
std::atomic<bool> g_made{false};

}  // namespace

Result<std::string> argon2id_derive(std::string_view password, std::string_view salt, Argon2Params params,
                                    std::size_t key_len) {
  std::string key(key_len, '\0');
  const int rc = argon2id_hash_raw(params.time, params.memory_kib, params.threads, password.data(), password.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return fail(fmt::format("argon2id: {}", argon2_error_message(rc)));
  return key;
}

std::optional<ParsedHash> parse_phc(std::string_view encoded) {
  const auto fields = split(encoded, '$');
  if (fields.size() != 5 || fields[0] != "argon2id" || fields[1] != "v=19") return std::nullopt;
  const auto params = split(fields[2], ',');
  if (params.size() != 3) return std::nullopt;
  // These bounds cap the work a stored text can demand, and the limit of 16 on p makes the later
  // cast to uint8_t lossless.
  auto m = parse_param(params[0], "m", 8, 1048576);
  auto t = parse_param(params[1], "t", 1, 16);
  auto p = parse_param(params[2], "p", 1, 16);
  if (!m || !t || !p) return std::nullopt;
  auto salt = platform::base64::RawStd.decode(fields[3]);
  auto key = platform::base64::RawStd.decode(fields[4]);
  if (!salt || !key) return std::nullopt;
  if (salt->size() < 8 || salt->size() > 64 || key->size() < 16 || key->size() > 64) return std::nullopt;
  return ParsedHash{Argon2Params{*m, *t, static_cast<std::uint8_t>(*p)}, std::move(*salt), std::move(*key)};
}

// A budget of 0 or less becomes 1. budget_ is initialised from budget_kib_, so that member must
// stay declared before it.
PasswordHasher::PasswordHasher(std::int64_t budget_kib, DeriveFn derive)
    : budget_kib_(std::max<std::int64_t>(budget_kib, 1)), derive_(std::move(derive)), budget_(budget_kib_) {}

Result<std::string> PasswordHasher::derive(const platform::Context& ctx, std::string_view password,
                                           std::string_view salt, Argon2Params params, std::size_t key_len) {
  // Capped at the whole budget, as a larger request could never be met. With the default 262144
  // KiB, four of our own 65536 KiB hashes run at once, while a stored text with m=1048576 takes
  // everything and runs alone.
  const std::int64_t weight = std::min<std::int64_t>(params.memory_kib, budget_kib_);
  if (auto st = budget_.acquire(ctx, weight); !st) return fail(st.error());
  // The destructor returns the units on every way out, even if derive_ throws. It is created only
  // after a successful acquire, so a failed wait releases nothing.
  struct Release {
    platform::Semaphore& s;
    std::int64_t n;
    ~Release() { s.release(n); }
  } release{budget_, weight};
  return derive_(password, salt, params, key_len);
}

Result<std::string> PasswordHasher::hash(const platform::Context& ctx, std::string_view password) {
  auto salt = platform::crypto::random_bytes(kSaltLen);
  if (!salt) return fail(platform::wrap(salt.error(), "生成密码 salt"));
  auto key = derive(ctx, password, *salt, kHashParams, kKeyLen);
  if (!key) return fail(key.error());
  return fmt::format("argon2id$v={}$m={},t={},p={}${}${}", 19, kHashParams.memory_kib, kHashParams.time,
                     kHashParams.threads, platform::base64::RawStd.encode(*salt),
                     platform::base64::RawStd.encode(*key));
}

bool PasswordHasher::verify(const platform::Context& ctx, std::string_view encoded, std::string_view password) {
  auto parsed = parse_phc(encoded);
  if (!parsed) return false;
  // Asking for as many bytes as the stored key holds lets texts with other key lengths verify, and
  // gives the comparison two equal-length inputs.
  auto key = derive(ctx, password, parsed->salt, parsed->params, parsed->key.size());
  if (!key) return false;
  return platform::crypto::constant_time_equal(*key, parsed->key);
}

bool configure_password_hasher(std::int64_t budget_kib) {
  std::lock_guard lk(g_mu);
  if (g_made.load()) return false;
  g_budget = budget_kib;
  return true;
}

PasswordHasher& password_hasher() {
  // The initialiser runs once even with concurrent first callers. The hasher is never deleted, so
  // it remains usable while other static objects are destroyed at exit.
  static PasswordHasher* hasher = [] {
    std::lock_guard lk(g_mu);
    g_made.store(true);
    return new PasswordHasher(g_budget);
  }();
  return *hasher;
}

Result<std::string> hash_password(std::string_view password) {
  return password_hasher().hash(platform::Context::background(), password);
}

bool verify_password(std::string_view encoded, std::string_view password) {
  return password_hasher().verify(platform::Context::background(), encoded, password);
}

}  // namespace malvoss::controlplane::authn
