// ResolveSkillDownloadURLs for 100 Skill codes on a real PostgreSQL, with the packages' URLs
// presigned for moto's S3 (the S3 driver's own signer): every Skill public and stored as the
// organisation's upload, so the call reads the artifacts, the plugins and the uploads, checks
// each package and presigns it. Beside the floor of one raw libpq query for the 100 current
// artifacts plus the 100 presigns. Goal: within 3x of the floor. The counter "queries" reports
// the statements one call issues.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/server.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/sql/model.hpp"
#include "postgres_bench_db.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_package.hpp"
#include "skill/cache/cache.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/moto_objects.hpp"
#include "types/accounts.hpp"

namespace {

using namespace malvoss;
namespace sql = platform::sql;
namespace db = infra::db;
using bench::check;

constexpr int kSkills = 100;

// Members are destroyed from the bottom up, so the service and the database handle go before the
// MotoServer and the counter they were set up with. Keep that order when adding fields.
struct Fixture {
  std::shared_ptr<bench::CountingLogger> counter = std::make_shared<bench::CountingLogger>(false);
  std::unique_ptr<testing::MotoServer> moto;
  sql::Db handle;
  std::unique_ptr<bench::RawPg> raw;
  service::plugin::PluginServiceImpl service;
  std::uint64_t org = 0;
  std::uint64_t uin = 0;
  std::vector<std::string> codes;
  std::vector<types::FileUpload> uploads;  // for the floor's presigns, by code
};

Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  // f is assigned only after the seeding has finished. If a step throws, f stays null and the next
  // call starts again with a new Fixture.
  if (f) return *f;
  auto fx = std::make_unique<Fixture>();
  auto ctx = platform::Context::background();
  auto moto = testing::MotoServer::start();
  if (!moto) throw std::runtime_error(moto.error().message());
  fx->moto = std::make_unique<testing::MotoServer>(std::move(*moto));
  // The bucket has to exist before the first upload, and its name must equal section.bucket below.
  check(testing::create_moto_bucket(fx->moto->endpoint(), "skill-bench"), "bucket");
  config::StorageConfig section;
  section.driver = "minio";
  section.endpoint = fx->moto->endpoint();
  section.access_key = "testing";
  section.secret_key = "testing";
  section.region = "us-east-1";
  section.bucket = "skill-bench";
  // Uploads and presigns take no store argument, so this call must come before both; the floor
  // benchmark relies on it too.
  check(infra::filestore::init(&section), "file store");

  auto pg = bench::open_counted_postgres("skill_download_bench", fx->counter);
  fx->handle = pg.db;
  const sql::Db& d = fx->handle;
  types::Organization o;
  o.public_id = "org_bench";
  o.code = "bench";
  o.name = "bench";
  check(sql::create(ctx, d, o), "org");
  // The id is read back after the insert. The plugins, the uploads, the service call and the floor
  // query all use this organisation.
  fx->org = o.id;
  fx->uin = 1;
  for (int i = 0; i < kSkills; ++i) {
    // Starting at 1000 keeps the codes the same width, skill-1000 to skill-1099, so text order
    // equals creation order and the floor's ORDER BY returns rows in the order of codes and
    // uploads.
    const std::string code = "skill-" + std::to_string(1000 + i);
    // Name and body differ for each code, so the packages do not share content.
    auto zip = skill::cache::generate_skill_zip(
        "---\nname: " + code + "\ndescription: bench\n---\nBody " + std::to_string(i) + "\n", {});
    if (!zip) throw std::runtime_error(zip.error().message());
    infra::filestore::UploadParams up;
    up.data = *zip;
    up.filename = code + ".zip";
    up.mime_type = "application/zip";
    up.org_id = fx->org;
    up.owner_id = fx->uin;
    up.object_key = "skills/" + code + ".zip";
    up.purpose = "skill_package";
    // The upload comes first because the revision's definition is built from the public id,
    // SHA-256 and size it returns.
    auto file = infra::filestore::upload(ctx, d, up);
    if (!file) throw std::runtime_error(file.error().message());
    // owner_scope and status are not set here, yet the floor query filters on "organization" and
    // "active". Its row count therefore depends on the defaults for those two columns.
    types::Plugin p;
    p.public_id = "plugin_" + code;
    p.org_id = fx->org;
    p.code = code;
    p.kind = "skill";
    p.name = code;
    p.visibility = "public";
    check(db::create_plugin(ctx, d, p), "plugin");
    types::PluginRevision r;
    r.plugin_id = p.id;
    r.revision = 1;
    auto def = service::plugin::skill_package_definition(file->public_id, file->sha256, file->file_size);
    if (!def) throw std::runtime_error(def.error().message());
    r.definition.text = *def;
    check(db::create_plugin_revision(ctx, d, r), "revision");
    // The floor query joins on r.revision = p.current_revision, so this number must match the
    // revision stored just above.
    check(db::set_plugin_current_revision(ctx, d, db::unscoped, p.id, 1, fx->uin), "current");
    fx->codes.push_back(code);
    fx->uploads.push_back(*file);
  }
  // Refreshes the planner's statistics after the inserts, so that query plans reflect the seeded
  // rows rather than empty tables.
  if (auto an = d.exec(ctx, "ANALYZE"); !an) throw std::runtime_error("analyze: " + an.error().message());
  // The service shares the counted handle, which is how its statements reach the counter. The raw
  // connection is opened from the URL instead, outside that handle.
  fx->service.db = d;
  fx->raw = std::make_unique<bench::RawPg>(pg.url);
  f = std::move(fx);
  return *f;
}

void BM_ResolveSkillDownloadURLs(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  service::plugin::ResolveSkillDownloadURLsRequest req;
  req.skill_codes = f.codes;
  auto call = [&] { return f.service.resolve_skill_download_urls(ctx, f.org, "user", f.uin, &req); };
  // An untimed call that proves all 100 Skills are served before anything is measured, and takes
  // first-call costs out of the loop.
  auto first = call();
  if (!first || first->skills.size() != static_cast<std::size_t>(kSkills)) {
    state.SkipWithError(first ? "not every Skill was served" : first.error().message().c_str());
    return;
  }
  // Counted over one extra call outside the timed loop, so the figure is per call and does not
  // grow with the iterations.
  state.counters["queries"] = bench::statements_of(*f.counter, [&] { (void)call(); });
  for (auto _ : state) {
    auto r = call();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_ResolveSkillDownloadURLs)->Unit(benchmark::kMillisecond);

// The floor: the artifacts of the 100 codes in one raw query, then the 100 presigns.
void BM_FloorOneQueryAndPresigns(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  std::string in;
  // These four values fill $1 to $4, so the codes start at $5: i = 0 gives $5 and i = 99 gives
  // $104. Adding a fixed argument means moving that offset.
  std::vector<std::string> args = {"organization", std::to_string(f.org), "skill", "active"};
  for (std::size_t i = 0; i < f.codes.size(); ++i) {
    in += (i ? ",$" : "$") + std::to_string(5 + i);
    args.push_back(f.codes[i]);
  }
  // Assembled once, outside the timing. At least one code is needed, since PostgreSQL rejects an
  // empty IN ().
  const std::string query =
      "SELECT p.code, r.revision, r.definition, r.source_marketplace_item_id, r.source_plugin_revision_id"
      " FROM tovrin_plugin p JOIN tovrin_plugin_revision r ON r.plugin_id = p.id AND r.revision = p.current_revision"
      " AND r.deleted_at IS NULL WHERE p.owner_scope = $1 AND p.org_id = $2 AND p.kind = $3 AND p.status = $4"
      " AND p.deleted_at IS NULL AND p.code IN (" +
      in + ") ORDER BY p.code ASC, p.id ASC";
  for (auto _ : state) {
    auto rows = bench::run(f.raw->get(), query, args);
    // Fewer rows would make the floor look cheaper than the work it stands for, so a wrong count
    // ends the run.
    if (rows.rows() != kSkills) {
      state.SkipWithError("floor query");
      return;
    }
    // The upload records come from the fixture, so the floor pays for signing but not for looking
    // them up.
    for (const auto& u : f.uploads) {
      auto url = infra::filestore::presign_download_for_file_upload(ctx, u, std::chrono::seconds(3600));
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_FloorOneQueryAndPresigns)->Unit(benchmark::kMillisecond);

}  // namespace

