// Listing 150 English Skills of an organisation (list_plugins on a migrated SQLite database) with
// the display translation service and a warm cache: one statement for the current revisions and
// their cache rows, every text overlaid, no model call. Beside the anchor of the same listing
// without the service.
// Goal: the translated listing within 1.3x of the anchor.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "core/logs/logs.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/model.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_translation.hpp"
#include "testing/tempdir.hpp"
#include "types/accounts.hpp"

namespace {

using namespace malvoss;
namespace sp = service::plugin;

constexpr int kSkills = 150;

// Answers nothing: a warm cache never reaches it.
struct NoTranslator final : sp::SkillDescriptionTranslator {
  sp::TranslateOutcome translate(const platform::Context&, std::uint64_t,
                                 const std::vector<sp::TranslateItem>&) const override {
    throw std::runtime_error("translator called with a warm cache");
  }
  sp::TranslateDocumentOutcome translate_document(const platform::Context&, std::uint64_t,
                                                  const std::vector<sp::TranslateDocumentItem>&) const override {
    throw std::runtime_error("translator called with a warm cache");
  }
};

struct Fixture {
  platform::sql::Db db;
  std::uint64_t org = 0;
  sp::PluginServiceImpl plain;
  sp::PluginServiceImpl translated;
};

void must(const platform::Status& st) {
  if (!st) throw std::runtime_error(st.error().message());
}

// Outside the fixture, which is never destroyed: the directory goes when the process ends.
const testing::TempDir& bench_dir() {
  static const testing::TempDir dir = [] {
    auto d = testing::TempDir::create("skill-translation-bench");
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(*d);
  }();
  return dir;
}

Fixture& fixture() {
  static Fixture* f = [] {
    core::logs::set_level(core::logs::Level::Error);
    auto* out = new Fixture{{}, 0, {}, {}};
    const auto ctx = platform::Context::background();
    auto db = platform::sql::open_sqlite(ctx, (bench_dir().path() / "bench.db").string(), {});
    if (!db) throw std::runtime_error(db.error().message());
    out->db = *db;
    must(infra::db::run_migrations(ctx, out->db, {}));
    types::Organization o;
    o.public_id = "org_bench";
    o.code = "bench";
    o.name = "Bench";
    must(platform::sql::create(ctx, out->db, o));
    out->org = o.id;
    for (int i = 0; i < kSkills; ++i) {
      types::Plugin p;
      p.public_id = "plugin_bench_" + std::to_string(i);
      p.org_id = o.id;
      p.code = "skill-" + std::to_string(i);
      p.kind = "skill";
      p.name = "report-writer-" + std::to_string(i);
      p.description = "Writes weekly reports from the team's notes, number " + std::to_string(i);
      p.visibility = "public";
      must(infra::db::create_plugin(ctx, out->db, p));
      types::PluginRevision r;
      r.plugin_id = p.id;
      r.revision = 1;
      r.definition.text = R"({"schema":"skill/v1"})";
      r.published_by_type = "user";
      must(infra::db::create_plugin_revision(ctx, out->db, r));
      must(infra::db::set_plugin_current_revision(ctx, out->db, infra::db::unscoped, p.id, 1, 0));
      types::PluginTranslation t;
      t.org_id = o.id;
      t.source_type = "organization";
      t.source_id = p.id;
      t.plugin_revision_id = r.id;
      t.source_revision = 1;
      t.locale = "zh-CN";
      t.metadata_source_hash = sp::skill_metadata_hash(p.name, p.description);
      t.translated_name = "周报撰写助手";
      t.translated_description = "根据团队笔记撰写每周报告";
      must(infra::db::upsert_plugin_translation_metadata(ctx, out->db, t));
    }
    out->plain.db = out->db;
    out->translated.db = out->db;
    auto svc = std::make_shared<sp::SkillDisplayTranslationService>();
    svc->db = out->db;
    svc->translator = std::make_shared<NoTranslator>();
    out->translated.display_translation = svc;
    return out;
  }();
  return *f;
}

void list(benchmark::State& state, const sp::PluginServiceImpl& service, bool want_translated) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  sp::ListPluginsRequest req;
  req.kind = "skill";
  req.limit = kSkills;
  for (auto _ : state) {
    auto got = service.list_plugins(ctx, f.org, 1, req);
    if (!got || got->plugins.size() != kSkills) {
      state.SkipWithError(got ? "short listing" : got.error().message().c_str());
      return;
    }
    if (want_translated && got->plugins.back().display_name.empty()) {
      state.SkipWithError("listing not translated");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}

void BM_ListSkillsTranslatedWarmCache(benchmark::State& state) { list(state, fixture().translated, true); }
BENCHMARK(BM_ListSkillsTranslatedWarmCache)->Unit(benchmark::kMicrosecond);

// The anchor: the same listing without the translation service.
void BM_AnchorListSkillsPlain(benchmark::State& state) { list(state, fixture().plain, false); }
BENCHMARK(BM_AnchorListSkillsPlain)->Unit(benchmark::kMicrosecond);

// The two reads the translated listing adds, each alone: the Skills' current revisions and the
// cache rows.
void BM_PartRevisionQuery(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  std::vector<std::uint64_t> ids;
  for (int i = 1; i <= kSkills; ++i) ids.push_back(static_cast<std::uint64_t>(i));
  for (auto _ : state) benchmark::DoNotOptimize(infra::db::list_current_plugin_revisions_by_plugin_ids(ctx, f.db, ids));
}
BENCHMARK(BM_PartRevisionQuery)->Unit(benchmark::kMicrosecond);

void BM_PartCacheQuery(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  std::vector<std::uint64_t> ids;
  for (int i = 1; i <= kSkills; ++i) ids.push_back(static_cast<std::uint64_t>(i));
  for (auto _ : state)
    benchmark::DoNotOptimize(infra::db::list_plugin_translations(ctx, f.db, f.org, "organization", ids, "zh-CN"));
}
BENCHMARK(BM_PartCacheQuery)->Unit(benchmark::kMicrosecond);

// The one statement the translated listing makes instead of the two above.
void BM_PartRevisionAndCacheQuery(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  std::vector<std::uint64_t> ids;
  for (int i = 1; i <= kSkills; ++i) ids.push_back(static_cast<std::uint64_t>(i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        infra::db::list_current_plugin_revision_translations(ctx, f.db, f.org, "organization", ids, "zh-CN"));
  }
}
BENCHMARK(BM_PartRevisionAndCacheQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
