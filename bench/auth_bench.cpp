// Bearer tokens: the token parser's ParseUser on a real PostgreSQL beside its floor (one
// HMAC-SHA256 over the same signing input plus one raw libpq select of the membership row), and
// user-token verification alone beside npm jose's verifications per second (one core each).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "adapter/token_parser.hpp"
#include "api/auth/token.hpp"
#include "platform/process/process.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "postgres_bench_db.hpp"
#include "types/accounts.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
using namespace std::chrono_literals;

// The fixture signs the token with this key, and the parser, the floor's HMAC and the jose peer
// are all given the same one. A different key in any of them would fail verification or time
// another computation.
constexpr std::string_view kSecret = "bench-secret";

using bench::check;

struct Fixture {
  std::string url;
  sql::Db handle;
  std::uint64_t uin = 0;
  std::string token;
  std::shared_ptr<const adapter::account::TokenParser> parser;
};

// Built on the first call and shared by every row here, so the database setup stays outside the
// timed loops. `f` is assigned last: if a step throws, it is still null and the next call starts
// over.
Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto ctx = platform::Context::background();
  auto pg = bench::open_counted_postgres("auth_bench", nullptr);
  fx->handle = pg.db;
  fx->url = pg.url;
  types::UserOrg m;
  m.user_id = 1;
  m.org_id = 1;
  check(sql::create(ctx, fx->handle, m), "membership");
  // The token's uin is the id of the membership row, not its user_id. The floor selects by this
  // same id, so both sides look up one row.
  fx->uin = m.id;
  auto t = api::auth::generate_user_token({.uin = m.id, .login_way = 1}, 24h, kSecret);
  if (!t) throw std::runtime_error(t.error().message());
  fx->token = t->token;
  fx->parser = adapter::new_token_parser(fx->handle, kSecret, std::nullopt);
  f = std::move(fx);
  return *f;
}

void BM_ParseUser(benchmark::State& state) {
  auto& f = fixture();
  auto ctx = platform::Context::background();
  for (auto _ : state) {
    auto c = f.parser->parse_user(ctx, f.token);
    // A result alone is not enough: its state must also be the success state, or the row would
    // time a rejected token.
    if (!c || c->state != types::kAuthStateSucc) {
      state.SkipWithError("the token did not authenticate");
      break;
    }
    benchmark::DoNotOptimize(c);
  }
}
// Wall time, because the thread's CPU clock would leave out the wait for PostgreSQL's answer.
BENCHMARK(BM_ParseUser)->UseRealTime();

// The floor: what ParseUser cannot avoid doing. Argument 0 sends the select with its text each
// time (PQexecParams, as the database layer does), 1 runs it prepared once.
void BM_ParseUserFloor(benchmark::State& state) {
  const bool prepared = state.range(0) == 1;
  auto& f = fixture();
  PGconn* conn = PQconnectdb(f.url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is handed over before PQfinish frees it. libpq
    // wants PQfinish even after a failed connect.
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  constexpr const char* kSelect = "SELECT * FROM tovrin_user_org WHERE id = $1 AND deleted_at IS NULL LIMIT 1";
  if (prepared) PQclear(PQprepare(conn, "membership", kSelect, 1, nullptr));
  // A token "h.p.s" is cut at its last dot to "h.p", the bytes the signature covers.
  const std::string signing_input = f.token.substr(0, f.token.rfind('.'));
  const std::string id = std::to_string(f.uin);
  const char* values[] = {id.c_str()};
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::crypto::hmac_sha256(kSecret, signing_input));
    PGresult* r = prepared ? PQexecPrepared(conn, "membership", 1, values, nullptr, nullptr, 0)
                           : PQexecParams(conn, kSelect, 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      state.SkipWithError("the membership row is missing");
      // The break jumps past the PQclear below, so the result is freed here first.
      PQclear(r);
      break;
    }
    PQclear(r);
  }
  PQfinish(conn);
}
BENCHMARK(BM_ParseUserFloor)->Arg(0)->Arg(1)->UseRealTime();

// Signature and claims only, with no select in the loop, though the fixture still needs PostgreSQL
// to make the token.
void BM_VerifyUserToken(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto c = api::auth::parse_user_token(f.token, kSecret);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
  // Reported as items per second, the figure to hold against `jose_verify_per_s`.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyUserToken);

// npm jose verifying the same token for three seconds in one Node process.
void BM_JoseVerifyUserToken(benchmark::State& state) {
  auto& f = fixture();
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  double per_second = 0;
  for (auto _ : state) {
    std::string out;
    platform::ProcessOptions opts;
    opts.program = "node";
    opts.args = {(root / "testing/jose_peer.mjs").string(), "bench", f.token, std::string(kSecret), "3"};
    // Chunks are appended as they arrive, so `out` is read only after wait() has returned.
    opts.out = platform::Redirect::capture([&out](std::string_view chunk) { out += chunk; });
    opts.err = platform::Redirect::inherit();
    auto p = platform::Process::start(platform::Context::background(), std::move(opts));
    if (!p || !p->wait()) {
      state.SkipWithError("node jose_peer.mjs failed");
      break;
    }
    per_second = std::stod(std::string(platform::trim_space(out)));
  }
  state.counters["jose_verify_per_s"] = per_second;
}
// One iteration is enough, since node does its own repeating. The row's time is that of the whole
// process, start included; the result is the counter.
BENCHMARK(BM_JoseVerifyUserToken)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
