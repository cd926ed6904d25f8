// Password login: LoginByPassword on a real PostgreSQL beside its floor, one bare crypt_r check
// of the same cost-10 hash. The two alternate within each iteration, so drift falls on both;
// the counters are per-call medians and their ratio (the lookups, the throttle, housekeeping and
// the refresh-token insert are what the ratio shows beyond bcrypt itself).
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter/auth.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/bcrypt.hpp"
#include "postgres_bench_db.hpp"
#include "types/accounts.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;

// Used for the stored hash, the bare check and the login input alike; all three must agree or the
// checks fail.
constexpr std::string_view kPassword = "Bench-pass1";

using bench::check;

struct Fixture {
  sql::Db handle;
  std::string hash;
  std::shared_ptr<const adapter::account::AuthProvider> auth;
};

// Built on the first call and kept for later ones. f is set only at the end, so if a step throws,
// no half-built fixture is left behind and the next call starts again.
Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto ctx = platform::Context::background();
  auto pg = bench::open_counted_postgres("login_bench", nullptr);
  fx->handle = pg.db;
  types::Organization org;
  org.public_id = "org_bench";
  org.code = "default_org";
  org.name = "Bench";
  check(sql::create(ctx, fx->handle, org), "organization");
  auto hash = platform::crypto::bcrypt_hash(kPassword);
  if (!hash) throw std::runtime_error(hash.error().message());
  // The same hash goes into the user's row below, so the bare check and the login verify the same
  // salt and cost.
  fx->hash = *hash;
  types::User u;
  u.public_id = "usr_bench";
  u.name = "bench";
  u.email = "bench@example.com";
  u.password = fx->hash;
  check(sql::create(ctx, fx->handle, u), "user");
  types::UserOrg m;
  // The membership reads the ids of both rows, so it comes after the two inserts.
  m.user_id = u.id;
  m.org_id = org.id;
  m.is_default = true;
  check(sql::create(ctx, fx->handle, m), "membership");
  fx->auth = adapter::new_auth(fx->handle, "bench-secret", nullptr, nullptr);
  f = std::move(fx);
  return *f;
}

// Passing the stored hash as the setting makes crypt_r take the method, cost and salt from it, so
// the right password gives back the same string. crypt_data is large, hence the heap, and
// make_unique zeroes it, as crypt_r needs before first use. The result can point into that block,
// so it is compared before the block is freed.
bool bare_check(const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(std::string(kPassword).c_str(), hash.c_str(), data.get());
  return out != nullptr && hash == out;
}

// Reorders v and needs at least one sample. With an even count it takes the upper of the two
// middle values: for 200 samples, the 101st smallest.
double median_ms(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_LoginByPasswordBesideCryptR(benchmark::State& state) {
  auto& f = fixture();
  auto ctx = platform::Context::background();
  std::vector<double> login, floor;
  const adapter::account::LoginByPasswordInput in{.account = "bench@example.com", .password = std::string(kPassword)};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!bare_check(f.hash)) {
      state.SkipWithError("crypt_r refused the password");
      break;
    }
    // Ends the bare check and starts the login, so the two intervals touch without overlapping.
    auto t1 = std::chrono::steady_clock::now();
    auto out = f.auth->login_by_password(ctx, in);
    auto t2 = std::chrono::steady_clock::now();
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    // Samples are stored only after both calls succeed, which keeps the two vectors the same
    // length.
    floor.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    login.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // Empty when the first pass already failed; median_ms could not take that.
  if (login.empty()) return;
  const double l = median_ms(login), c = median_ms(floor);
  state.counters["login_p50_ms"] = l;
  state.counters["crypt_r_p50_ms"] = c;
  state.counters["ratio"] = l / c;
}
// The count is fixed, so a full run has 200 samples of each kind. The time the library reports
// covers both calls together; the counters separate them.
BENCHMARK(BM_LoginByPasswordBesideCryptR)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
