// Listing 150 English Skills of an organisation (list_plugins on a migrated SQLite database) with
// the display translation service and a warm cache: one statement for the current revisions and
// their cache rows, every text overlaid, no model call. Beside the anchor of the same listing
// without the service.
// Goal: the translated listing within 1.3x of the anchor. The floor rows run the added read's
// statements through the bare sqlite3 API on the same file: the least SQLite does for it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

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

// ---- Floors: the read the translated listing adds, through the bare sqlite3 C API ----
// Prepared once, bound and stepped per iteration on a connection of its own to the same file;
// every needed column read with sqlite3_column_*, nothing else done with it.

std::string placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

sqlite3* raw_db() {
  static sqlite3* db = [] {
    fixture();
    sqlite3* h = nullptr;
    const auto path = (bench_dir().path() / "bench.db").string();
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("raw open failed");
    return h;
  }();
  return db;
}

sqlite3_stmt* raw_prepare(const std::string& text) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(raw_db(), text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("raw prepare: ") + sqlite3_errmsg(raw_db()));
  return st;
}

void bind_text(sqlite3_stmt* st, int at, std::string_view v) {
  sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

// Binds the placeholders in the statement's order: o(rg), t(ype), l(ocale), i(ds, all of them),
// s(tatus).
void raw_bind(sqlite3_stmt* st, std::string_view order, std::uint64_t org) {
  int at = 1;
  for (char c : order) {
    switch (c) {
      case 'o': sqlite3_bind_int64(st, at++, static_cast<sqlite3_int64>(org)); break;
      case 't': bind_text(st, at++, "organization"); break;
      case 'l': bind_text(st, at++, "zh-CN"); break;
      case 's': bind_text(st, at++, "published"); break;
      case 'i':
        for (int i = 1; i <= kSkills; ++i) sqlite3_bind_int64(st, at++, i);
        break;
      default: throw std::runtime_error("raw bind order");
    }
  }
}

// Steps to the end, reading columns [0, ints) as integers and [ints, n) as text (NULL-checked).
std::size_t raw_drain(sqlite3_stmt* st, int ints, int n) {
  std::size_t sum = 0, rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < ints; ++c) sum += static_cast<std::size_t>(sqlite3_column_int64(st, c));
    for (int c = ints; c < n; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
      const unsigned char* text = sqlite3_column_text(st, c);
      sum += static_cast<std::size_t>(sqlite3_column_bytes(st, c)) + (text ? text[0] : 0);
    }
  }
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("raw step: ") + sqlite3_errmsg(raw_db()));
  sqlite3_reset(st);
  benchmark::DoNotOptimize(sum);
  return rows;
}

void raw_rows(benchmark::State& state, const std::string& text, std::string_view order, int ints, int n,
              std::size_t want_rows) {
  auto& f = fixture();
  sqlite3_stmt* st = raw_prepare(text);
  for (auto _ : state) {
    raw_bind(st, order, f.org);
    if (raw_drain(st, ints, n) != want_rows) {
      state.SkipWithError("unexpected row count");
      break;
    }
  }
  sqlite3_finalize(st);
}

// The revisions of the listed plugins beside their cache rows, as the DAO joins them: `columns`,
// then `where` after the id list.
std::string joined_statement(std::string_view columns, std::string_view where) {
  return "SELECT " + std::string(columns) +
         " FROM tovrin_plugin_revision r"
         " LEFT JOIN tovrin_plugin_translation t ON t.org_id = ? AND t.source_type = ? AND t.source_id = r.plugin_id"
         " AND t.plugin_revision_id = r.id AND t.locale = ?"
         " WHERE r.plugin_id IN (" + placeholders(kSkills) + ") " + std::string(where);
}
constexpr std::string_view kDaoColumns =
    "r.id, r.plugin_id, r.revision, t.id, t.source_revision, t.metadata_source_hash, t.translated_name, "
    "t.translated_description";
constexpr std::string_view kOverlayColumns =
    "r.id, r.plugin_id, r.revision, t.metadata_source_hash, t.translated_name, t.translated_description";
constexpr std::string_view kLiveCurrent = "AND r.status = ? AND +r.deleted_at IS NULL";

// The joined statement of list_current_plugin_revision_translations, as SQLite runs it.
void BM_FloorRawCurrentRevisionTranslations(benchmark::State& state) {
  raw_rows(state, joined_statement(kDaoColumns, kLiveCurrent), "otlis", 5, 8, kSkills);
}
BENCHMARK(BM_FloorRawCurrentRevisionTranslations)->Unit(benchmark::kMicrosecond);

// The same columns minus the two the overlay never reads (the row's id and source revision):
// the least a joined read can return.
void BM_FloorRawJoinedNeededColumns(benchmark::State& state) {
  raw_rows(state, joined_statement(kOverlayColumns, kLiveCurrent), "otlis", 3, 6, kSkills);
}
BENCHMARK(BM_FloorRawJoinedNeededColumns)->Unit(benchmark::kMicrosecond);

// Only the highest live published revision per plugin joined, by a correlated MAX.
void BM_FloorRawCorrelatedMax(benchmark::State& state) {
  raw_rows(state,
           joined_statement(kOverlayColumns,
                            "AND r.revision = (SELECT MAX(m.revision) FROM tovrin_plugin_revision m"
                            " WHERE m.plugin_id = r.plugin_id AND m.status = ? AND +m.deleted_at IS NULL)"),
           "otlis", 3, 6, kSkills);
}
BENCHMARK(BM_FloorRawCorrelatedMax)->Unit(benchmark::kMicrosecond);

// The highest revision per plugin by GROUP BY first (SQLite takes the other columns from the
// row holding the MAX), then its cache row.
void BM_FloorRawGroupedMax(benchmark::State& state) {
  raw_rows(state,
           "SELECT c.id, c.plugin_id, c.revision, t.metadata_source_hash, t.translated_name, t.translated_description"
           " FROM (SELECT id, plugin_id, MAX(revision) AS revision FROM tovrin_plugin_revision"
           " WHERE plugin_id IN (" + placeholders(kSkills) + ") AND status = ? AND +deleted_at IS NULL"
           " GROUP BY plugin_id) c"
           " LEFT JOIN tovrin_plugin_translation t ON t.org_id = ? AND t.source_type = ? AND t.source_id = c.plugin_id"
           " AND t.plugin_revision_id = c.id AND t.locale = ?",
           "isotl", 3, 6, kSkills);
}
BENCHMARK(BM_FloorRawGroupedMax)->Unit(benchmark::kMicrosecond);

// The two reads apart: the revisions, then the cache rows of the plugins.
void BM_FloorRawTwoReads(benchmark::State& state) {
  auto& f = fixture();
  sqlite3_stmt* revisions = raw_prepare(
      "SELECT id, plugin_id, revision FROM tovrin_plugin_revision WHERE plugin_id IN (" + placeholders(kSkills) +
      ") AND status = ? AND +deleted_at IS NULL");
  sqlite3_stmt* rows = raw_prepare(
      "SELECT source_id, plugin_revision_id, metadata_source_hash, translated_name, translated_description"
      " FROM tovrin_plugin_translation WHERE org_id = ? AND source_type = ? AND source_id IN (" +
      placeholders(kSkills) + ") AND locale = ?");
  for (auto _ : state) {
    raw_bind(revisions, "is", f.org);
    raw_bind(rows, "otil", f.org);
    if (raw_drain(revisions, 3, 3) != kSkills || raw_drain(rows, 2, 5) != kSkills) {
      state.SkipWithError("unexpected row count");
      break;
    }
  }
  sqlite3_finalize(revisions);
  sqlite3_finalize(rows);
}
BENCHMARK(BM_FloorRawTwoReads)->Unit(benchmark::kMicrosecond);

// The ratios in one loop: each iteration runs the plain listing, the translated one and the
// floor statement (in a turning order), so the clock's drift falls on all three alike.
// Counters: ours = translated / plain, floor = (plain + floor statement) / plain.
void BM_RatioInterleaved(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  sp::ListPluginsRequest req;
  req.kind = "skill";
  req.limit = kSkills;
  sqlite3_stmt* st = raw_prepare(joined_statement(kDaoColumns, kLiveCurrent));
  using clock = std::chrono::steady_clock;
  clock::duration spent[3] = {};
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int which = (turn + k) % 3;
      const auto t0 = clock::now();
      if (which == 2) {
        raw_bind(st, "otlis", f.org);
        benchmark::DoNotOptimize(raw_drain(st, 5, 8));
      } else {
        auto got = (which == 0 ? f.plain : f.translated).list_plugins(ctx, f.org, 1, req);
        if (!got || got->plugins.size() != kSkills || (which == 1 && got->plugins.back().display_name.empty())) {
          state.SkipWithError("listing failed or not translated");
          sqlite3_finalize(st);
          return;
        }
      }
      spent[which] += clock::now() - t0;
    }
    turn = (turn + 1) % 3;
  }
  sqlite3_finalize(st);
  const double plain = std::chrono::duration<double>(spent[0]).count();
  state.counters["ours"] = std::chrono::duration<double>(spent[1]).count() / plain;
  state.counters["floor"] = (plain + std::chrono::duration<double>(spent[2]).count()) / plain;
  state.counters["plain_us"] = plain * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RatioInterleaved)->Unit(benchmark::kMicrosecond);

}  // namespace
