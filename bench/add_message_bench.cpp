// AddMessage with teammate routing on a real PostgreSQL (access, scene check, the named
// teammate's worker, the post, the message view) next to the bare post that it ends in
// (MessagePoster::post_message with the same routing) in the same run. Each benchmark posts
// into project sessions of its own and starts a new one every 50 messages, so neither pays for
// a longer history than the other. The counter "statements" is what one call issues.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "adapter/user.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/session_dao.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "postgres_bench_db.hpp"
#include "service/conversation/session_service.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
namespace conv = service::conversation;
using bench::check;

// No organisation row is created here. This number alone ties the membership, teammates, project,
// resource, model and sessions together.
constexpr std::uint64_t kOrg = 1;
constexpr int kPostsPerSession = 50;

// Callers read the row's id as soon as this returns, so a row has to be created before any row
// that refers to it.
template <class T>
void create(const sql::Db& d, T& row, const char* what) {
  check(sql::create(platform::Context::background(), d, row), what);
}

// One database, one service and one set of seeded rows, shared by both benchmarks.
struct Fixture {
  std::shared_ptr<bench::CountingLogger> counter = std::make_shared<bench::CountingLogger>(false);
  sql::Db handle;
  std::shared_ptr<conv::SessionServiceImpl> svc;
  conv::MessagePoster poster;
  platform::Context caller_ctx = platform::Context::background();
  // The id of the membership row, not of the user. The project's owner, the sessions and the
  // caller are all identified by it.
  std::uint64_t uin = 0;
  std::uint64_t project = 0;
  std::uint64_t nova = 0;
  // Never reset, because the library may run a benchmark function several times and both
  // benchmarks draw from it; the public ids of the sessions would otherwise repeat.
  int sessions = 0;
};

// The first call builds the fixture and later calls return the same one. The static is set only on
// the last step, so an exception halfway leaves it null and the next call starts from the
// beginning.
Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto opened = bench::open_counted_postgres("add_message_bench", fx->counter);
  fx->handle = opened.db;
  const auto& d = fx->handle;

  types::User u;
  u.public_id = "usr_alice";
  u.name = "alice";
  u.email = "alice@example.com";
  create(d, u, "user");
  types::UserOrg m;
  m.user_id = u.id;
  m.org_id = kOrg;
  create(d, m, "membership");
  fx->uin = m.id;

  // Creates a teammate and the deployment that links it to a worker number, and returns the
  // teammate's id, not the deployment's.
  const auto teammate = [&](const char* name, std::uint64_t worker) {
    types::DigitalAssistant a;
    a.public_id = std::string("assistant_") + name;
    a.org_id = kOrg;
    a.name = name;
    a.status = "active";
    create(d, a, "teammate");
    types::WorkerDeployment w;
    w.public_id = std::string("wrk_") + name;
    w.org_id = kOrg;
    w.digital_assistant_id = a.id;
    w.worker_id = worker;
    w.deployment_name = w.public_id;
    w.status = "ready";
    create(d, w, "deployment");
    return a.id;
  };
  teammate("default", 1);
  // Worker 7 is repeated in the floor's routing override, so change the two together.
  fx->nova = teammate("nova", 7);

  types::Project p;
  p.public_id = "prj_bench";
  p.org_id = kOrg;
  p.owner_id = fx->uin;
  p.name = "bench";
  create(d, p, "project");
  fx->project = p.id;
  types::Resource r;
  r.org_id = kOrg;
  r.uin = fx->uin;
  r.type = std::string(types::kResourceTypeProject);
  // The resource points to the project through biz_id, and the two bindings below hang on the
  // resource, not on the project.
  r.biz_id = p.id;
  create(d, r, "resource");
  types::ResourceBinding owner;
  owner.org_id = kOrg;
  owner.resource_id = r.id;
  owner.uin = fx->uin;
  owner.role = "owner";
  create(d, owner, "owner");
  // The owner's binding names a membership in uin; this one names a teammate in assistant_id and
  // leaves uin unset.
  types::ResourceBinding bound;
  bound.org_id = kOrg;
  bound.resource_id = r.id;
  bound.assistant_id = fx->nova;
  bound.role = "member";
  create(d, bound, "teammate binding");

  types::LLMModel model;
  model.org_id = kOrg;
  model.code = "gpt";
  model.name = "GPT";
  model.provider = "openai";
  model.model_name = "gpt-4o";
  model.base_url = "https://api.example.com/v1";
  model.api_key_encrypted = "sk-bench";
  model.is_default = true;
  create(d, model, "model");

  fx->svc = std::make_shared<conv::SessionServiceImpl>();
  fx->svc->db = d;
  fx->svc->dispatch_enabled = true;
  fx->svc->user_repo = adapter::new_user(d);
  // Taken after the service's fields are assigned, so that anything the poster copies from them is
  // already in place.
  fx->poster = fx->svc->poster();
  fx->caller_ctx = api::auth::with_context(
      platform::Context::background(),
      std::make_shared<const types::Caller>(types::Caller{fx->uin, kOrg, 0, "user", types::kAuthStateSucc}), nullptr);
  f = std::move(fx);
  return *f;
}

// The counter is raised before use, so the first session is sess_bench_1. The owner and the
// project are those of the fixture.
types::Session new_session(Fixture& fx) {
  types::Session s;
  s.public_id = "sess_bench_" + std::to_string(++fx.sessions);
  s.type = "project";
  s.uin = fx.uin;
  s.org_id = kOrg;
  s.project_id = fx.project;
  s.status = "active";
  check(infra::db::create_session(platform::Context::background(), fx.handle, s), "session");
  return s;
}

// The loop shared by both benchmarks: post makes one call on the current session, and everything
// else here is bookkeeping around it.
template <class Post>
void run(benchmark::State& state, Fixture& fx, Post&& post) {
  types::Session session = new_session(fx);
  int posted = 0;
  std::int64_t statements = 0;
  for (auto _ : state) {
    // Iterations 0 to 49 use the first session and iteration 50 opens the second. The clock is
    // paused meanwhile, so creating the session is not measured.
    if (posted == kPostsPerSession) {
      state.PauseTiming();
      session = new_session(fx);
      posted = 0;
      state.ResumeTiming();
    }
    // The second post of each session is the one counted, which keeps out whatever only a first
    // post does. The last count taken is reported; a run of a single iteration never gets here and
    // reports 0.
    const bool count = posted == 1;
    if (count) {
      // The logger is shared, so it is zeroed and switched on just before the call and switched
      // off right after it; statements from creating sessions stay out.
      fx.counter->count = 0;
      fx.counter->on = true;
    }
    post(session);
    if (count) {
      fx.counter->on = false;
      statements = fx.counter->count.load();
    }
    ++posted;
  }
  state.counters["statements"] = static_cast<double>(statements);
}

void BM_AddMessage(benchmark::State& state) {
  auto& fx = fixture();
  run(state, fx, [&](const types::Session& s) {
    // Built anew for each post, since the request is moved into the service.
    conv::AddMessageRequest req;
    req.role = "user";
    req.content = "please compare the two drafts";
    // The teammate is named by its public id here, while the floor is handed the numeric id and
    // the worker directly.
    req.assistant_ids = {"assistant_nova"};
    auto r = fx.svc->add_message(fx.caller_ctx, s.public_id, std::move(req));
    if (!r) throw std::runtime_error(r.error().message());
    benchmark::DoNotOptimize(r->id);
  });
}

void BM_Floor_PostMessage(benchmark::State& state) {
  auto& fx = fixture();
  const conv::MessageRoutingOverride routing{fx.nova, 7};
  run(state, fx, [&](const types::Session& s) {
    conv::AddMessageRequest req;
    req.role = "user";
    req.content = "please compare the two drafts";
    const platform::Clock& clock = platform::system_clock();
    // The message is built once the poster supplies the sequence number. The builder holds req by
    // reference, so it must not be kept beyond this call.
    conv::MessageBuilder builder = [&req, &clock](std::int64_t seq) { return conv::build_message(req, seq, clock); };
    auto r = fx.poster.post_message(fx.caller_ctx, s, "default", builder, &routing);
    if (!r) throw std::runtime_error(r.error().message());
    benchmark::DoNotOptimize(r->id);
  });
}

BENCHMARK(BM_AddMessage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Floor_PostMessage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
