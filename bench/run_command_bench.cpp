// build_worker_task on a real PostgreSQL with 10, 100 and 1,000 history messages after the
// teammate's last answer, inside a transaction that is rolled back (the prompt trace insert
// included), followed by encoding the envelope. Beside it, in the same run, a floor that issues
// the same statements by hand over raw libpq (captured once from a build, values written in,
// every cell of every row copied out) and encodes the same envelope. The counter "statements"
// reports the statements one build issues; RUN_COMMAND_BENCH_PRINT=1 prints one build's
// statements and envelope.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"
#include "postgres_bench_db.hpp"
#include "service/conversation/poster.hpp"
#include "types/accounts.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
namespace db = infra::db;
namespace conv = service::conversation;
using bench::check;

// Both benchmarks draw on one database that is seeded on first use and kept for the rest of the
// process. Seeding ends with one trial build per history size, whose SQL text, statement count and
// envelope are stored in a Case. The first benchmark then repeats the build through the poster,
// while the second replays the stored text on its own connection. The replay relies on the
// database staying as it was at capture time, so every build and every replay runs in a
// transaction that ends in a rollback.
constexpr std::uint64_t kOrg = 1;

// Counts statements; while capturing also keeps each one with its values written in.
class CapturingLogger final : public sql::StatementLogger {
 public:
  // Both flags are false in the timed loops, so the logger reports itself disabled there and the
  // statement figures come from the trial build alone.
  bool enabled(sql::LogLevel) const override { return counting.load() || capturing.load(); }
  // Captured text must carry its values, because the floor sends it with zero parameters and a
  // placeholder left in it would fail.
  bool placeholders_only() const override { return !capturing.load(); }
  // The counter is atomic and needs no lock, but the vector does: push_back from two threads at
  // once would corrupt it.
  void write(const platform::Context&, const sql::StatementLine& line) override {
    count.fetch_add(1);
    if (capturing.load()) {
      std::lock_guard lk(mu);
      captured.push_back(line.message);
    }
  }
  std::atomic<bool> counting{false};
  std::atomic<bool> capturing{false};
  std::atomic<std::int64_t> count{0};
  std::mutex mu;
  std::vector<std::string> captured;
};

// Takes the row by mutable reference because the insert fills in its id, which callers read
// straight afterwards to link the next rows.
template <class T>
void create(const sql::Db& d, T& row, const char* what) {
  check(sql::create(platform::Context::background(), d, row), what);
}

// What the trial build leaves for one history size. The session and posted message are the inputs
// of later builds; the statements and envelope are what the floor replays and encodes.
struct Case {
  types::Session session;
  types::SessionMessage posted;
  std::vector<std::string> statements;  // one build's, values written in
  messaging::WorkerCommandEnvelope envelope;
  double per_build = 0;
};

struct Fixture {
  std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
  sql::Db handle;
  std::string url;
  conv::MessagePoster poster;
  // Database id of the assistant row, not its worker number 7; the routing override takes both.
  std::uint64_t nova = 0;
  // Keyed by the number of history messages. The benchmarks look it up with at(), so an Arg
  // without an entry here throws.
  std::map<int, Case> cases;
};

// Org 1 with two members, the default teammate (worker 1) and Nova (worker 7) with prompt blocks
// and memories, a project with both members and teammates bound, a model, three skills and an
// MCP plugin; one task with its session per history size.
Fixture& fixture() {
  // Assigned only at the very end, so a setup step that throws leaves it empty and no half-seeded
  // fixture is handed out. Nothing locks it, which is enough while the benchmarks are registered
  // without extra threads.
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto ctx = platform::Context::background();
  auto pg = testing::PostgresServer::shared();
  if (!pg) throw std::runtime_error(pg.error().message());
  auto url = (*pg)->create_database("run_command_bench");
  if (!url) throw std::runtime_error(url.error().message());
  sql::Options options;
  options.max_open = 8;
  options.logger = fx->logger;
  auto h = sql::open_postgres(ctx, *url, options);
  if (!h) throw std::runtime_error(h.error().message());
  check(db::run_migrations(ctx, *h), "migrate");
  fx->handle = *h;
  fx->url = *url;
  const auto& d = fx->handle;

  // Holds membership ids rather than user ids; project ownership, bindings, sessions and message
  // senders below refer to people by these.
  std::vector<std::uint64_t> uins;
  for (const char* name : {"alice", "bob"}) {
    types::User u;
    u.public_id = std::string("usr_") + name;
    u.name = name;
    u.email = std::string(name) + "@example.com";
    create(d, u, "user");
    types::UserOrg m;
    m.user_id = u.id;
    m.org_id = kOrg;
    create(d, m, "membership");
    uins.push_back(m.id);
  }
  std::vector<std::uint64_t> teammates;
  // The order matters: index 0 is the default teammate and index 1 is Nova, and later code picks
  // them by position.
  for (auto [name, worker] : {std::pair{"default", 1}, std::pair{"nova", 7}}) {
    types::DigitalAssistant a;
    a.public_id = std::string("assistant_") + name;
    a.org_id = kOrg;
    a.name = name;
    a.status = "active";
    a.system_prompt = "You are a careful engineer who answers with tables.";
    create(d, a, "assistant");
    types::WorkerDeployment w;
    w.public_id = std::string("wrk_") + name;
    w.org_id = kOrg;
    w.digital_assistant_id = a.id;
    w.worker_id = static_cast<std::uint64_t>(worker);
    w.deployment_name = w.public_id;
    w.status = "ready";
    create(d, w, "deployment");
    teammates.push_back(a.id);
  }
  fx->nova = teammates[1];
  for (int i = 0; i < 8; ++i) {
    types::DigitalAssistantPromptBlock b;
    b.assistant_id = fx->nova;
    b.block_type = i == 0 ? "identity" : "skill";
    b.title = "block " + std::to_string(i);
    b.content = std::string(400, 'b');
    b.priority = i;
    create(d, b, "block");
    types::DigitalAssistantMemory m;
    m.assistant_id = fx->nova;
    m.memory_type = "fact";
    m.content = "memory " + std::to_string(i) + std::string(300, 'm');
    // Gives each memory its own confidence, from 0.1 for the first to 0.8 for the eighth.
    m.confidence = 0.1 * (i + 1);
    create(d, m, "memory");
  }
  types::Project p;
  p.public_id = "prj_apollo";
  p.org_id = kOrg;
  p.owner_id = uins[0];
  p.name = "apollo";
  p.description = "The apollo project.";
  p.objective = "Ship it.";
  create(d, p, "project");
  // Membership hangs on this row, not on the project: biz_id points at the project, and the
  // bindings below point at the resource id, with uin set for people and assistant_id for
  // teammates.
  types::Resource r;
  r.org_id = kOrg;
  r.uin = uins[0];
  r.type = std::string(types::kResourceTypeProject);
  r.biz_id = p.id;
  create(d, r, "resource");
  for (std::size_t i = 0; i < uins.size(); ++i) {
    types::ResourceBinding b;
    b.org_id = kOrg;
    b.resource_id = r.id;
    b.uin = uins[i];
    b.role = i == 0 ? "owner" : "member";
    create(d, b, "binding");
  }
  for (auto t : teammates) {
    types::ResourceBinding b;
    b.org_id = kOrg;
    b.resource_id = r.id;
    b.assistant_id = t;
    b.role = "member";
    create(d, b, "binding");
  }
  types::LLMModel model;
  model.org_id = kOrg;
  model.code = "gpt";
  model.name = "GPT";
  model.provider = "openai";
  model.model_name = "gpt-4o";
  model.base_url = "https://api.example.com/v1";
  model.api_key_encrypted = "sk-bench";
  model.is_default = true;
  // The cast refers to the map inside config without copying it, so the decoded keys "vision" and
  // "limit" land in the model itself. It has to happen before the row is created.
  check(platform::json::decode_into(R"({"vision":true,"limit":{"context":128000,"output":8192}})",
                                    static_cast<std::map<std::string, platform::json::RawJson>&>(model.config)),
        "model config");
  create(d, model, "model");
  for (auto [code, kind, def] :
       {std::tuple{"a", "skill", R"({"schema":"skill/v1","artifact":{"sha256":"s","file_upload_id":"f"}})"},
        std::tuple{"b", "skill", R"({"schema":"skill/v1","artifact":{"sha256":"s","file_upload_id":"f"}})"},
        std::tuple{"c", "skill", R"({"schema":"skill/v1","artifact":{"sha256":"s","file_upload_id":"f"}})"},
        std::tuple{"m", "mcp", R"({"url":"http://h/sse","name":"x","schema":"mcp/v1","transport":"sse"})"}}) {
    types::Plugin pl;
    pl.public_id = std::string("plugin_") + code;
    pl.owner_scope = std::string(types::kOwnerScopeOrganization);
    pl.org_id = kOrg;
    pl.code = code;
    pl.kind = kind;
    pl.name = code;
    pl.visibility = "private";
    pl.status = "active";
    // Must match the revision number of the row created just below, which in turn needs this
    // plugin's id and so comes second.
    pl.current_revision = 1;
    create(d, pl, "plugin");
    types::PluginRevision rev;
    rev.plugin_id = pl.id;
    rev.revision = 1;
    rev.definition.text = def;
    rev.published_by_type = "user";
    rev.published_at = platform::system_clock().now();
    create(d, rev, "revision");
    types::ProjectPluginBinding pb;
    pb.project_id = p.id;
    pb.plugin_id = pl.id;
    create(d, pb, "plugin binding");
  }

  fx->poster.db = d;
  for (int n : {10, 100, 1000}) {
    types::Task task;
    task.public_id = "task_" + std::to_string(n);
    task.org_id = kOrg;
    task.project_id = p.id;
    task.title = "t";
    create(d, task, "task");
    // Each size gets its own task and session, so the histories do not mix and sequence numbers
    // start from 1 in each.
    Case c;
    c.session.public_id = "sess_" + std::to_string(n);
    c.session.type = "task";
    c.session.uin = uins[0];
    c.session.org_id = kOrg;
    c.session.project_id = p.id;
    c.session.task_id = task.id;
    create(d, c.session, "session");
    std::int64_t seq = 0;
    // The text uses the counter before it is raised and the sequence after, so "message 0" has
    // sequence 1.
    auto add = [&](std::string role, std::uint64_t assistant, std::optional<std::uint64_t> sender) {
      types::SessionMessage m;
      m.session_id = c.session.id;
      m.role = std::move(role);
      m.content = "message " + std::to_string(seq) + ": " + std::string(200, 'x');
      m.sender_uin = sender;
      m.sender_name = sender ? "alice" : "";
      m.assistant_id = assistant;
      m.sequence = ++seq;
      check(db::create_message(ctx, d, m), "message");
      return m;
    };
    // Nova speaks once, first. The loop below uses only the default teammate for assistant rows,
    // so this stays Nova's last answer however long the history is. With n = 10 it has sequence 1,
    // the history takes 2 to 11 and the posted message is 12.
    add("assistant", fx->nova, std::nullopt);
    // Even steps are user messages from the first member with assistant 0; odd steps are the
    // default teammate's answers with the second member as sender.
    for (int i = 0; i < n; ++i) add(i % 2 ? "assistant" : "user", i % 2 ? teammates[0] : 0, uins[i % 2]);
    c.posted = add("user", 0, uins[0]);
    fx->cases.emplace(n, std::move(c));
  }
  // One build per case, its statements captured and counted.
  for (auto& [n, c] : fx->cases) {
    auto tx = d.begin(ctx);
    if (!tx) throw std::runtime_error(tx.error().message());
    conv::MessageRoutingOverride routing{fx->nova, 7};
    fx->logger->captured.clear();
    // Switched on after the transaction has begun and off before the rollback, so neither is
    // captured; the floor issues its own BEGIN and ROLLBACK around the replay.
    fx->logger->capturing = true;
    const auto before = fx->logger->count.load();
    // Binding the poster to the transaction's handle is what lets the rollback undo the rows the
    // build writes.
    auto got = fx->poster.with_db(tx->db()).build_worker_task(ctx, c.session, c.posted, "default", &routing, {});
    fx->logger->capturing = false;
    if (!got) throw std::runtime_error(got.error().message());
    // A difference, since the counter is not reset between cases.
    c.per_build = static_cast<double>(fx->logger->count.load() - before);
    c.statements = fx->logger->captured;
    c.envelope = std::move(got->envelope);
    check(tx->rollback(), "rollback");
    // RUN_COMMAND_BENCH_PRINT=1 prints the smallest case's statements and envelope.
    if (n == 10 && std::getenv("RUN_COMMAND_BENCH_PRINT")) {
      for (const auto& s : c.statements) std::fprintf(stderr, "%s\n", s.c_str());
      auto encoded = platform::json::encode(c.envelope);
      std::fprintf(stderr, "%s\n", encoded ? encoded->c_str() : encoded.error().message().c_str());
    }
  }
  f = std::move(fx);
  return *f;
}

void BM_BuildWorkerTask(benchmark::State& state) {
  auto& fx = fixture();
  auto& c = fx.cases.at(static_cast<int>(state.range(0)));
  auto ctx = platform::Context::background();
  conv::MessageRoutingOverride routing{fx.nova, 7};
  std::size_t bytes = 0;
  // Begin, build, encode and rollback are all timed, matching the floor's loop step for step. The
  // fixture lookup stays outside, so seeding is not measured.
  for (auto _ : state) {
    auto tx = fx.handle.begin(ctx);
    if (!tx) throw std::runtime_error(tx.error().message());
    auto got = fx.poster.with_db(tx->db()).build_worker_task(ctx, c.session, c.posted, "default", &routing, {});
    if (!got) throw std::runtime_error(got.error().message());
    auto encoded = platform::json::encode(got->envelope);
    if (!encoded) throw std::runtime_error(encoded.error().message());
    bytes = encoded->size();
    check(tx->rollback(), "rollback");
  }
  // Taken from the trial build, not counted during this run.
  state.counters["statements"] = c.per_build;
  state.counters["envelope_bytes"] = static_cast<double>(bytes);
}

// The same statements over one raw connection, every cell copied out, and the same envelope encoded.
void BM_Floor_RawLibpq(benchmark::State& state) {
  auto& fx = fixture();
  auto& c = fx.cases.at(static_cast<int>(state.range(0)));
  bench::RawPg raw(fx.url);
  auto exec = [&](const std::string& statement) {
    // Sends one command per call with no parameters and asks for text results (the final 0).
    PGresult* r = PQexecParams(raw.get(), statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      // The message is copied before PQclear, which frees the memory it points to. A null result
      // reports a fatal status and so ends here too.
      std::string why = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(why + ": " + statement);
    }
    std::vector<std::string> cells;
    const int rows = PQntuples(r), cols = PQnfields(r);
    cells.reserve(static_cast<std::size_t>(rows * cols));
    // Each cell is copied by its reported length; an SQL NULL becomes an empty string. A result of
    // 10 rows and 3 columns makes 30 strings, a plain command none.
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) cells.emplace_back(PQgetvalue(r, i, j), PQgetlength(r, i, j));
    // Keeps the compiler from dropping the copies, whose contents nothing else reads.
    benchmark::DoNotOptimize(cells.data());
    PQclear(r);
  };
  // Times are written in as UTC literals.
  exec("SET TIME ZONE 'UTC'");
  std::size_t bytes = 0;
  for (auto _ : state) {
    exec("BEGIN");
    for (const auto& s : c.statements) exec(s);
    auto encoded = platform::json::encode(c.envelope);
    if (!encoded) throw std::runtime_error(encoded.error().message());
    bytes = encoded->size();
    exec("ROLLBACK");
  }
  // Equals the other benchmark's figure, since the logger raises its count once for each line it
  // captures.
  state.counters["statements"] = static_cast<double>(c.statements.size());
  state.counters["envelope_bytes"] = static_cast<double>(bytes);
}

// The sizes must be those seeded in the fixture: 10, 100 and 1000.
BENCHMARK(BM_BuildWorkerTask)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_RawLibpq)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
