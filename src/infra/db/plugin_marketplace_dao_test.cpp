/*
 * Runs the marketplace, translation and MCP channel functions against a migrated database, once on
 * PostgreSQL and once on SQLite. The tests create their rows through the DAO functions, mostly by
 * way of small helpers, and check both what comes back and what has to be left out. Publish times
 * come from a test clock that the item helper moves forward, so the order in which items are built
 * decides the newest-first listings. A plugin has to be created before its item, because the item
 * needs the plugin's id and creation checks the source.
 */
#include "infra/db/plugin_marketplace_dao.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "infra/db/mcp_channel_dao.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/save.hpp"
#include "infra/db/test_support.hpp"

namespace malvoss::infra::db {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
using platform::Status;
using types::MCPChannel;
using types::Plugin;
using types::PluginMarketplaceItem;
using types::PluginRevision;
using types::PluginTranslation;

// The schema of the migration run, with the marketplace's unique indexes.
class PluginMarketplaceDaoIntegration : public test::DaoTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a broken migration shows up as
  // itself and not as a string of missing tables.
  void SetUp() override {
    open_db("plugin_marketplace_dao");
    MigrationOptions options;
    options.clock = &clock_;
    auto st = run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The defaults describe a plugin that the marketplace source check accepts; a test overrides one
  // or more of them to be refused. The org number is part of public_id, so one code can exist in
  // two scopes: "writer" gives plugin_writer_0 for the system and plugin_writer_1 for organisation
  // 1.
  Plugin plugin(std::string code, std::string scope = "system", std::string origin = "builtin",
                std::uint64_t org = 0, std::string kind = "skill") {
    Plugin p;
    // Has to come before `code` is moved into the record below; the name then reads p.code
    // instead.
    p.public_id = "plugin_" + code + "_" + std::to_string(org);
    p.owner_scope = std::move(scope);
    p.org_id = org;
    p.code = std::move(code);
    p.kind = std::move(kind);
    p.name = "name of " + p.code;
    p.origin = std::move(origin);
    auto st = create_plugin(ctx_, db_, p);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  // Only builds the record; the caller stores it. Kind and code are copied from the plugin, so the
  // item passes the source check unless the plugin itself is unsuitable or the test changes a
  // field.
  PluginMarketplaceItem item(const Plugin& p, std::string public_id, std::string source_ref) {
    PluginMarketplaceItem i;
    i.public_id = std::move(public_id);
    i.plugin_id = p.id;
    i.kind = p.kind;
    i.code = p.code;
    i.name = p.name;
    i.source_type = "builtin";
    i.source_ref = std::move(source_ref);
    i.published_at = clock_.now();
    // Gives each item its own publish time, one second after the previous one, so that sorting by
    // published_at has a single right answer.
    clock_.advance(1s);
    return i;
  }

  // Keeps the order of the rows, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> ids(const std::vector<PluginMarketplaceItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.public_id);
    return out;
  }
};

TEST_P(PluginMarketplaceDaoIntegration, ItemsPointAtTheirBuiltinPlugin) {
  auto writer = plugin("writer");
  auto reader = plugin("reader");
  auto worker = plugin("worker", "system", "builtin_worker");
  auto org = plugin("org-skill", "organization", "org", 1);
  auto gone = plugin("gone");
  // The local copy keeps its id after the removal, so an item built from it points at a deleted
  // plugin.
  ASSERT_TRUE(sql::remove<Plugin>(ctx_, db_, sql::where("id = ?", {gone.id})));

  // Items that the source check must refuse. The organisation plugin breaks scope, org and origin
  // at once; the worker differs only in its origin, and the changed code only in that field.
  struct Case {
    const char* what;
    PluginMarketplaceItem item;
    std::string err;
  } refused[] = {
      {"no plugin id", [&] { auto i = item(writer, "mk_0", "r0"); i.plugin_id = 0; return i; }(),
       "marketplace source plugin_id is required"},
      {"organisation plugin", item(org, "mk_1", "r1"), "marketplace source plugin is invalid"},
      {"worker built-in", item(worker, "mk_2", "r2"), "marketplace source plugin is invalid"},
      {"another code", [&] { auto i = item(writer, "mk_3", "r3"); i.code = "reader"; return i; }(),
       "marketplace source plugin is invalid"},
      {"deleted plugin", item(gone, "mk_4", "r4"), "marketplace source plugin is invalid"},
  };
  for (auto& c : refused) {
    auto got = create_plugin_marketplace_item_if_absent(ctx_, db_, c.item);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.err) << c.what;
  }
  // Counts deleted rows too, so a refused item that had been written and then removed would still
  // be noticed.
  EXPECT_EQ(*sql::count<PluginMarketplaceItem>(ctx_, db_, sql::Query{.unscoped = true}), 0);

  auto w = item(writer, "mk_writer", "skills/writer");
  auto created = create_plugin_marketplace_item_if_absent(ctx_, db_, w);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  auto again = item(writer, "mk_writer_2", "skills/writer");  // same source: nothing written
  created = create_plugin_marketplace_item_if_absent(ctx_, db_, again);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(*created);
  auto r = item(reader, "mk_reader", "skills/reader");
  r.category = "docs";
  ASSERT_TRUE(*create_plugin_marketplace_item_if_absent(ctx_, db_, r));

  auto by_source = get_plugin_marketplace_item_by_source(ctx_, db_, "builtin", "skills/writer");
  // The first test fails on a query error, the second on a missing row.
  ASSERT_TRUE(by_source && *by_source);
  EXPECT_EQ((*by_source)->public_id, "mk_writer");
  // The item helper sets no status, so this pins the default that the published-only getters and
  // the listing depend on.
  EXPECT_EQ((*by_source)->status, "published");
  EXPECT_TRUE(*get_published_plugin_marketplace_item_by_public_id(ctx_, db_, "mk_reader"));
  EXPECT_TRUE(*get_published_plugin_marketplace_item_by_identity(ctx_, db_, "skill", "writer"));

  // The blanks in " docs " check that filters are trimmed. Both items are skills, so the kind
  // "mcp" finds nothing, and the limit of 1 keeps mk_reader because it was built after mk_writer.
  struct ListCase {
    const char* what;
    PluginMarketplaceListFilter filter;
    std::vector<std::string> want;
  } lists[] = {
      {"newest first", {}, {"mk_reader", "mk_writer"}},
      {"category", {.category = " docs "}, {"mk_reader"}},
      {"keyword", {.keyword = "writ"}, {"mk_writer"}},
      {"kind", {.kind = "mcp"}, {}},
      {"limit", {.limit = 1}, {"mk_reader"}},
  };
  for (const auto& c : lists) {
    auto got = list_plugin_marketplace_items(ctx_, db_, c.filter);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(ids(*got), c.want) << c.what;
  }

  // Saves keep the source check; deleted items are found only where deleted rows count.
  w.name = "Writer";
  w.description = "";
  ASSERT_TRUE(update_plugin_marketplace_item(ctx_, db_, w));
  EXPECT_EQ((*get_plugin_marketplace_item_by_source(ctx_, db_, "builtin", "skills/writer"))->name, "Writer");
  // The worker plugin has the same kind but another code and origin, so the update must be refused
  // just as a creation would be.
  auto moved = w;
  moved.plugin_id = worker.id;
  auto st = update_plugin_marketplace_item(ctx_, db_, moved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marketplace source plugin is invalid");

  ASSERT_TRUE(sql::remove<PluginMarketplaceItem>(ctx_, db_, sql::where("id = ?", {w.id})));
  EXPECT_FALSE(*get_published_plugin_marketplace_item_by_public_id(ctx_, db_, "mk_writer"));
  EXPECT_TRUE(*get_plugin_marketplace_item_by_public_id_including_deleted(ctx_, db_, "mk_writer"));
  EXPECT_TRUE(*get_plugin_marketplace_item_by_id_including_deleted(ctx_, db_, w.id));
  // The writer's id comes first here, yet the reader is expected first: the publish time orders
  // the result, not the list of ids.
  std::vector<std::uint64_t> both = {w.id, r.id};
  auto listed = list_plugin_marketplace_items_by_ids_including_deleted(ctx_, db_, both);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"mk_reader", "mk_writer"}));
  EXPECT_TRUE(list_plugin_marketplace_items_by_ids_including_deleted(ctx_, db_, {})->empty());
  EXPECT_EQ(ids(*list_plugin_marketplace_items(ctx_, db_, {})), std::vector<std::string>{"mk_reader"});
}

TEST_P(PluginMarketplaceDaoIntegration, OrganisationStatesShowTheMarketplaceOrigin) {
  auto source = plugin("writer");
  PluginRevision src;
  src.plugin_id = source.id;
  // Set to 3 so that the version expected below cannot be mistaken for the installed plugin's own
  // revision number, which is 1.
  src.revision = 3;
  src.definition.text = "{}";
  ASSERT_TRUE(create_plugin_revision(ctx_, db_, src));

  auto installed = plugin("writer", "organization", "org", 1);
  auto own = plugin("mine", "organization", "org", 1);
  auto bare = plugin("bare", "organization", "org", 1);
  auto mcp = plugin("search", "organization", "org", 1, "mcp");
  // Only the installed writer gets a marketplace origin; the other two show what the listing
  // returns without one.
  for (auto [p, from_marketplace] : {std::pair{&installed, true}, std::pair{&own, false}, std::pair{&mcp, false}}) {
    PluginRevision r;
    r.plugin_id = p->id;
    r.revision = 1;
    r.definition.text = "{}";
    if (from_marketplace) {
      // No item with this id exists. The listing reads the value from the revision and does not
      // join the item table, so it must come back as stored.
      r.source_marketplace_item_id = 40;
      r.source_plugin_revision_id = src.id;
    }
    ASSERT_TRUE(create_plugin_revision(ctx_, db_, r));
    // The listing joins on the plugin's current_revision number, so that number has to be set
    // besides creating the revision row.
    ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, p->id, 1, 0));
  }
  ASSERT_TRUE(set_plugin_current_revision(ctx_, db_, unscoped, bare.id, 2, 0));  // no such revision row

  auto states = list_organization_plugin_marketplace_states(ctx_, db_, 1, "");
  ASSERT_TRUE(states) << states.error().message();
  // Three of five plugins: the source belongs to the system and not to organisation 1, and "bare"
  // points at a revision that has no row.
  ASSERT_EQ(states->size(), 3u);
  const auto& s0 = (*states)[0];  // mcp "search" sorts first by kind
  EXPECT_EQ(s0.code, "search");
  // Both remaining plugins are skills, so the code decides and "mine" comes before "writer".
  const auto& mine = (*states)[1];
  EXPECT_EQ(mine.code, "mine");
  EXPECT_EQ(mine.source_marketplace_version, 0);
  EXPECT_EQ(mine.source_plugin_id, 0u);
  EXPECT_FALSE(mine.source_marketplace_item_id);
  const auto& w = (*states)[2];
  EXPECT_EQ(w.plugin_id, installed.id);
  EXPECT_EQ(w.plugin_public_id, installed.public_id);
  EXPECT_EQ(w.current_revision, 1);
  EXPECT_EQ(w.source_marketplace_item_id, std::optional<std::uint64_t>(40));
  EXPECT_EQ(w.source_plugin_revision_id, std::optional<std::uint64_t>(src.id));
  EXPECT_EQ(w.source_marketplace_version, 3);
  EXPECT_EQ(w.source_plugin_id, source.id);
  // The blanks around the kind are trimmed, which leaves "mine" and "writer"; "search" is of kind
  // mcp.
  auto skills = list_organization_plugin_marketplace_states(ctx_, db_, 1, " skill ");
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->size(), 2u);
}

TEST_P(PluginMarketplaceDaoIntegration, TranslationsKeepTheOtherHalf) {
  // No plugin with id 7 is created: an upsert writes the translation without looking up its
  // source.
  auto translation = [](std::uint64_t revision, std::string locale) {
    PluginTranslation t;
    t.org_id = 1;
    t.source_type = "organization";
    t.source_id = 7;
    t.plugin_revision_id = revision;
    t.source_revision = static_cast<std::int64_t>(revision);
    t.locale = std::move(locale);
    return t;
  };
  auto doc = translation(1, "");
  doc.skill_md_source_hash = "h-doc";
  doc.translated_skill_md = "# 写作";
  ASSERT_TRUE(upsert_plugin_translation_document(ctx_, db_, doc));
  // Separates the write times, so the updated_at check below can tell a later metadata write from
  // the document write.
  clock_.advance(1min);
  auto meta = translation(1, "zh-CN");
  meta.metadata_source_hash = "h-meta";
  meta.translated_name = "写作";
  meta.translated_description = "描述";
  ASSERT_TRUE(upsert_plugin_translation_metadata(ctx_, db_, meta));
  EXPECT_EQ(meta.id, doc.id);
  // The copy also carries the id of a stored row. The upsert clears it before inserting, so the
  // conflict is found on the key columns and not on the primary key.
  auto meta2 = meta;
  meta2.translated_name = "写作助手";
  // The metadata upsert does not list this column for update, so the stored document text must
  // survive.
  meta2.translated_skill_md = "ignored";
  ASSERT_TRUE(upsert_plugin_translation_metadata(ctx_, db_, meta2));
  auto en = translation(1, "en-US");
  en.translated_name = "Writer";
  ASSERT_TRUE(upsert_plugin_translation_metadata(ctx_, db_, en));
  // The revision is part of the key, so this becomes a row of its own beside the one for revision
  // 1.
  auto rev2 = translation(2, "zh-CN");
  ASSERT_TRUE(upsert_plugin_translation_metadata(ctx_, db_, rev2));

  // Source 8 has no translations and must add nothing to the result, nor cause an error.
  std::vector<std::uint64_t> sources = {7, 8};
  auto rows = list_plugin_translations(ctx_, db_, 1, "organization", sources, "zh-CN");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // This row shows several writes side by side: the name is from the last metadata upsert, while
  // the document text and its hash are still those of the document upsert.
  const auto& t = (*rows)[0];
  EXPECT_EQ(t.plugin_revision_id, 1u);
  EXPECT_EQ(t.translated_name, "写作助手");
  EXPECT_EQ(t.translated_description, "描述");
  EXPECT_EQ(t.translated_skill_md, "# 写作");
  EXPECT_EQ(t.skill_md_source_hash, "h-doc");
  EXPECT_EQ(t.updated_at, clock_.now());
  EXPECT_EQ((*rows)[1].plugin_revision_id, 2u);
  EXPECT_TRUE(list_plugin_translations(ctx_, db_, 1, "organization", {}, "zh-CN")->empty());
  auto english = list_plugin_translations(ctx_, db_, 1, "organization", sources, "en-US");
  ASSERT_TRUE(english);
  ASSERT_EQ(english->size(), 1u);
  // Only a metadata upsert ever wrote the English row, so its document half is empty.
  EXPECT_EQ((*english)[0].translated_skill_md, "");
}

TEST_P(PluginMarketplaceDaoIntegration, CurrentRevisionsComeWithTheirOwnCacheRow) {
  // Three situations: a plugin with revisions and translations, one with a revision but no
  // translation, and one with no revision at all.
  auto skill = plugin("writer", "organization", "org", 1);
  auto bare = plugin("reader", "organization", "org", 1);
  auto none = plugin("empty", "organization", "org", 1);
  // Returns the record with the id it was given on creation, which the translations below use as
  // part of their key.
  auto revision = [&](const Plugin& p, std::int64_t number, std::string status) {
    PluginRevision r;
    r.plugin_id = p.id;
    r.revision = number;
    r.status = std::move(status);
    r.definition.text = "{}";
    EXPECT_TRUE(create_plugin_revision(ctx_, db_, r));
    return r;
  };
  // Revision 2 is the expected answer: it beats 1 by number, and the draft 3 is filtered out by
  // status although its number is higher.
  auto old_rev = revision(skill, 1, "published");
  auto current = revision(skill, 2, "published");
  revision(skill, 3, "draft");  // never current
  auto bare_rev = revision(bare, 1, "published");
  // Every row belongs to the `skill` plugin, so the other two plugins have no translation by
  // construction.
  auto row = [&](std::uint64_t org, std::string type, std::uint64_t revision_id, std::string locale,
                 std::string name) {
    PluginTranslation t;
    t.org_id = org;
    t.source_type = std::move(type);
    t.source_id = skill.id;
    t.plugin_revision_id = revision_id;
    t.source_revision = 2;
    t.locale = std::move(locale);
    t.metadata_source_hash = "h-" + name;
    t.translated_name = std::move(name);
    t.translated_description = "描述";
    t.skill_md_source_hash = "h-doc";
    t.translated_skill_md = "# 写作";
    EXPECT_TRUE(upsert_plugin_translation_metadata(ctx_, db_, t));
    return t;
  };
  // The only row that matches in all four respects: organisation 1, source type "organization",
  // the current revision and the locale zh-CN.
  auto mine = row(1, "organization", current.id, "zh-CN", "写作");
  // Rows the statement must not take: another revision, locale, organisation or source type.
  row(1, "organization", old_rev.id, "zh-CN", "旧");
  row(1, "organization", current.id, "en-US", "Writer");
  row(2, "organization", current.id, "zh-CN", "别家");
  row(1, "marketplace", current.id, "zh-CN", "市场");

  const std::vector<std::uint64_t> ids = {skill.id, bare.id, none.id};
  auto got = list_current_plugin_revision_translations(ctx_, db_, 1, "organization", ids, "zh-CN");
  ASSERT_TRUE(got) << got.error().message();
  // The function that returns current revisions alone acts as the reference. Equal sizes, together
  // with each of its ids being found, mean that both chose the same plugins and the same
  // revisions.
  auto alone = list_current_plugin_revisions_by_plugin_ids(ctx_, db_, ids);
  ASSERT_TRUE(alone);
  ASSERT_EQ(got->size(), alone->size());
  for (const auto& [id, r] : *alone) EXPECT_EQ(got->at(id).revision.id, r.id) << id;
  const auto& w = got->at(skill.id);
  EXPECT_EQ(w.revision.revision, 2);
  EXPECT_EQ(w.revision.plugin_id, skill.id);
  ASSERT_TRUE(w.translation);
  EXPECT_EQ(w.translation->id, mine.id);
  EXPECT_EQ(w.translation->plugin_revision_id, current.id);
  EXPECT_EQ(w.translation->source_type, "organization");
  EXPECT_EQ(w.translation->metadata_source_hash, "h-写作");
  EXPECT_EQ(w.translation->translated_name, "写作");
  EXPECT_EQ(w.translation->translated_description, "描述");
  // The two kinds of absence differ: a plugin without a translation keeps its entry with an empty
  // optional, while one without a published revision has no entry.
  EXPECT_EQ(got->at(bare.id).revision.id, bare_rev.id);
  EXPECT_FALSE(got->at(bare.id).translation);
  EXPECT_FALSE(got->contains(none.id));
  EXPECT_TRUE(list_current_plugin_revision_translations(ctx_, db_, 1, "organization", {}, "zh-CN")->empty());
}

TEST_P(PluginMarketplaceDaoIntegration, ChannelsUpsertUnderTheirRowLock) {
  auto channel = [](std::string code, std::string url) {
    MCPChannel c;
    c.channel = std::move(code);
    c.name = "Docs";
    c.description = "company docs";
    c.transport = "http";
    c.url = std::move(url);
    c.headers = {{"X-Team", "a"}};
    c.status = "active";  // written as given on update, like every column
    return c;
  };
  // Every upsert gets a transaction of its own, because a row lock lasts only until the
  // transaction that took it ends.
  auto in_tx = [&](MCPChannel& c) {
    return db_.transaction(ctx_, [&](const sql::Db& tx) -> Status { return upsert_mcp_channel(ctx_, tx, c); });
  };
  auto first = channel("docs", "https://a.example/mcp");
  ASSERT_TRUE(in_tx(first));
  ASSERT_NE(first.id, 0u);
  auto second = channel("docs", "https://b.example/mcp");
  // Emptied on purpose: the update has to overwrite the stored description and headers with empty
  // values and not treat them as left out.
  second.description = "";
  second.headers.clear();
  ASSERT_TRUE(in_tx(second));
  // The same id shows that the second call updated the existing row.
  EXPECT_EQ(second.id, first.id);
  auto got = get_active_mcp_channel_by_channel(ctx_, db_, "docs");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->url, "https://b.example/mcp");
  EXPECT_EQ((*got)->description, "");
  EXPECT_TRUE((*got)->headers.empty());
  EXPECT_EQ((*got)->status, "active");

  auto other = channel("alpha", "https://c.example/mcp");
  ASSERT_TRUE(in_tx(other));
  auto active = list_active_mcp_channels(ctx_, db_);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  // Created after "docs" yet listed first, so the list does not follow the order of creation.
  EXPECT_EQ((*active)[0].channel, "alpha");

  // Only a deleted channel holds the code: nothing is written.
  ASSERT_TRUE(sql::remove<MCPChannel>(ctx_, db_, sql::where("channel = ?", {"alpha"})));
  auto revive = channel("alpha", "https://d.example/mcp");
  auto st = in_tx(revive);
  ASSERT_FALSE(st);
  // The error must still be recognisable as ErrNoRows after passing through the transaction
  // wrapper.
  EXPECT_TRUE(platform::is(st.error(), sql::ErrNoRows));
  EXPECT_FALSE(*get_active_mcp_channel_by_channel(ctx_, db_, "alpha"));

  // Writers racing on a new code leave one channel, and both succeed.
  std::barrier both(2);
  // The threads only count failures; the assertions run after both have been joined.
  std::atomic<int> failures{0};
  auto writer = [&](std::string url) {
    auto c = channel("race", url);
    // Each thread builds its record first and then waits for the other, so the two transactions
    // start close together and compete for the new code.
    both.arrive_and_wait();
    if (!in_tx(c)) ++failures;
  };
  std::thread a(writer, "https://1.example"), b(writer, "https://2.example");
  a.join();
  b.join();
  // No failure together with a count of 1 means that the writer that came second worked on the
  // first one's row.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*sql::count<MCPChannel>(ctx_, db_, sql::where("channel = ?", {"race"})), 1);
}

// Each test runs once for each dialect, ten runs for the five tests, which also covers both query
// texts of list_current_plugin_revision_translations.
INSTANTIATE_TEST_SUITE_P(Dialects, PluginMarketplaceDaoIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), test::dialect_param_name);

}  // namespace
}  // namespace malvoss::infra::db
