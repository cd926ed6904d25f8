/*
 * Exercises publishing and the content snapshot. The fixture makes an organisation with two
 * members, builds a request from a packed skill and publishes it on the test database; the tests
 * then compare the returned result and the rows read back. They follow one plugin from creation
 * through unchanged, updated and refused publications to its restoration, check the request rules
 * one at a time, and let two threads race to create the same plugin. The snapshot and digest rules
 * need no database and are tested directly.
 */
#include "service/plugin/skill_publish.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/text/text.hpp"
#include "service/plugin/test_support.hpp"

namespace malvoss::service::plugin {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using ::testing::HasSubstr;
using test::Member;
using test::Package;
using test::package_of;
using test::skill_md;

class SkillPublishIntegration : public test::PluginDbTest {
 protected:
  void SetUp() override {
    PluginDbTest::SetUp();
    org_ = make_org("acme");
    alice_ = add_member(org_, "alice");
    bob_ = add_member(org_, "bob");
  }

  // The code is padded with spaces, so publishing through here also shows that it gets trimmed.
  // The request keeps a pointer to p.content, so the package must outlive it.
  SkillPublishRequest request(const Package& p, std::uint64_t actor, const std::string& code = "pdf") {
    SkillPublishRequest r;
    r.org_id = org_;
    r.actor_id = actor;
    r.code = "  " + code + " ";
    r.name = code;
    r.description = "reads PDFs";
    r.definition = p.definition;
    r.content = &p.content;
    return r;
  }

  Result<SkillPublishResult> publish(const SkillPublishRequest& r) {
    return publish_skill_revision_with_scope(ctx_, db_, r, clock_);
  }

  // Reads the numbers from the table itself, so a refused publication that left a revision behind
  // would show up.
  std::vector<std::int64_t> revision_numbers(std::uint64_t plugin_id) {
    auto rows = sql::find<types::PluginRevision>(ctx_, db_, [&] {
      auto q = sql::where("plugin_id = ?", {plugin_id});
      q.order = "revision ASC";
      return q;
    }());
    EXPECT_TRUE(rows);
    std::vector<std::int64_t> out;
    for (const auto& r : *rows) out.push_back(r.revision);
    return out;
  }

  std::uint64_t org_ = 0;
  Member alice_, bob_;
};

TEST_P(SkillPublishIntegration, CreatedUnchangedUpdatedAndRestored) {
  const Package first = package_of(skill_md("pdf"), {{"b.txt", "b"}, {"a/x.md", "x"}});
  auto created = publish(request(first, alice_.uin));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->operation, "created");
  EXPECT_EQ(created->revision.revision, 1);
  EXPECT_EQ(created->plugin.code, "pdf");
  EXPECT_EQ(created->plugin.visibility, "private");
  EXPECT_EQ(created->plugin.origin, "org");
  EXPECT_EQ(created->plugin.current_revision, 1);
  EXPECT_TRUE(created->plugin.public_id.starts_with("plugin_"));
  // Seven characters for the prefix and 36 for a UUID in its text form with hyphens.
  EXPECT_EQ(created->plugin.public_id.size(), 7u + 36u);
  EXPECT_EQ(created->revision.published_by_type, "user");
  EXPECT_EQ(created->revision.published_by_id, alice_.uin);
  EXPECT_EQ(created->revision.published_at, clock_.now());
  EXPECT_EQ(roles_of(created->plugin), (std::map<std::uint64_t, std::string>{{alice_.uin, "owner"}}));
  auto content = db::get_plugin_revision_content(ctx_, db_, created->revision.id);
  ASSERT_TRUE(content && *content);
  EXPECT_EQ((*content)->schema, "skill-content/v1");
  EXPECT_EQ((*content)->entrypoint_path, "SKILL.md");
  EXPECT_EQ((*content)->entrypoint_content, skill_md("pdf"));
  EXPECT_EQ((*content)->artifact_sha256, first.sha256);
  std::vector<std::string> paths;
  for (const auto& f : (*content)->file_index) paths.push_back(f.path);
  // Capitals sort before lower case in byte order, which puts SKILL.md first and b.txt, with its
  // single byte, at index 2.
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "a/x.md", "b.txt"}));
  EXPECT_EQ((*content)->file_index[2].size_bytes, 1);
  EXPECT_EQ((*content)->file_index[2].sha256, platform::crypto::sha256_hex("b"));

  // The same package again (digest in another case): nothing new, the row refreshed.
  Package same = first;
  // This definition names another file, and its digest has a space before it and a newline after.
  // Normalised, it equals the stored one, and the digest alone decides whether the artifact is the
  // same.
  same.definition = skill_package_definition("file_other", " " + platform::to_upper(first.sha256) + "\n",
                                             static_cast<std::int64_t>(first.zip.size()))
                        .value();
  auto again = request(same, alice_.uin);
  again.description = "reads PDFs well";
  auto unchanged = publish(again);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_EQ(unchanged->operation, "unchanged");
  EXPECT_EQ(unchanged->revision.revision, 1);
  EXPECT_EQ(reload(created->plugin).description, "reads PDFs well");

  const Package second = package_of(skill_md("pdf"), {{"b.txt", "changed"}});
  auto updated = publish(request(second, alice_.uin));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->operation, "updated");
  EXPECT_EQ(updated->revision.revision, 2);
  EXPECT_EQ(reload(created->plugin).current_revision, 2);

  // A plain member may not revise it; nothing is written, not even the refreshed row.
  const Package third = package_of(skill_md("pdf"), {{"c.txt", "c"}});
  auto refused = publish(request(third, bob_.uin));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrPluginForbidden));
  EXPECT_EQ(revision_numbers(created->plugin.id), (std::vector<std::int64_t>{1, 2}));
  // The row was refreshed in bob's name before the permission check, and the refusal rolled that
  // back, so alice is still the last to have updated it.
  EXPECT_EQ(reload(created->plugin).updated_by, alice_.uin);

  // After a soft delete the same package restores the plugin, with bob as an owner and a new revision.
  ASSERT_TRUE(db::soft_delete_plugin(ctx_, db_, org_, created->plugin.public_id, alice_.uin));
  // This is already the package of current revision 2, so without the restore it would be
  // unchanged. The number goes on from 2 to 3, and the operation reads updated because the old row
  // is kept.
  auto restored = publish(request(second, bob_.uin));
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->operation, "updated");
  EXPECT_EQ(restored->revision.revision, 3);
  EXPECT_EQ(restored->plugin.id, created->plugin.id);
  auto row = reload(created->plugin);
  EXPECT_FALSE(row.deleted_at);
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.current_revision, 3);
  // Indexing the map with a missing uin gives an empty string, so this also fails if bob got no
  // role.
  EXPECT_EQ(roles_of(row)[bob_.uin], "owner");
}

TEST_P(SkillPublishIntegration, RequestChecksWriteNothing) {
  const Package p = package_of(skill_md("pdf"), {});
  const Package other = package_of(skill_md("pdf"), {{"x", "y"}});
  struct Case {
    std::string name;
    std::function<void(SkillPublishRequest&)> change;
    std::string message;
  };
  // Each change makes a valid request fail at one check, and the expected text tells which. Order
  // matters: with the system scope and org_id 0 the pairing is accepted, so alice's id is what
  // fails next. The other digest comes from a package with one more file.
  const std::vector<Case> cases = {
      {"system scope with an organisation", [](auto& r) { r.owner_scope = "system"; },
       "invalid Skill owner scope \"system\" for org_id " + std::to_string(org_)},
      {"organisation scope without one", [](auto& r) { r.org_id = 0; },
       "invalid Skill owner scope \"organization\" for org_id 0"},
      {"system actor", [](auto& r) { r.owner_scope = "system", r.org_id = 0; }, "system Skill actor_id must be zero"},
      {"no actor", [](auto& r) { r.actor_id = 0; }, "organization Skill actor_id is required"},
      {"no content", [](auto& r) { r.content = nullptr; }, "skill revision content is required"},
      {"no artifact", [](auto& r) { r.definition = R"({"schema":"skill/v1","source":{"type":"github","url":"https://github.com/a/b"}})"; },
       "skill artifact is required"},
      {"other digest", [&](auto& r) { r.content = &other.content; },
       "skill content artifact SHA-256 does not match definition"},
      {"blank code", [](auto& r) { r.code = "  "; }, "code and name are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps one change from reaching the next.
    auto r = request(p, alice_.uin);
    c.change(r);
    auto res = publish(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
  }
  // The handle of a default-built service is not open, which is refused before the request is
  // looked at.
  PluginServiceImpl none;
  auto r = request(p, alice_.uin);
  auto no_db = publish_skill_revision_with_scope(ctx_, none.db, r, clock_);
  ASSERT_FALSE(no_db);
  EXPECT_EQ(no_db.error().message(), "database is required");
  auto count = sql::count<types::Plugin>(ctx_, db_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);

  // The system scope: no permission records, origin and publisher defaults.
  auto sys = request(p, 0);
  sys.owner_scope = "system";
  sys.org_id = 0;
  auto seeded = publish(sys);
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(seeded->plugin.origin, "builtin");
  EXPECT_EQ(seeded->revision.published_by_type, "system");
  EXPECT_TRUE(roles_of(seeded->plugin).empty());
}

TEST(SkillRevisionContent, SnapshotRules) {
  struct Case {
    std::string name;
    std::string archive;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"file beside a folder of that name",
       skill::cache::generate_skill_zip(skill_md("a"), {{"docs", "d"}, {"docs/a.md", "a"}}).value(),
       "skill package entry \"docs/a.md\" conflicts with file \"docs\""},
      // The archive checks accept a document in a folder; the snapshot needs it at the root.
      {"document in a folder", test::stored_zip({{"my-skill/SKILL.md", skill_md("a")}}),
       "skill package does not contain root SKILL.md"},
      {"not a package", "plain text", "open zip: Not a zip archive"},
  };
  // The digest passed in is the real one of each archive, so the errors come from the archive and
  // not from the digest check.
  for (const auto& c : cases) {
    auto r = build_skill_revision_content(c.archive, platform::crypto::sha256_hex(c.archive));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The input has 67 characters with its spaces and 64 without, so it passes because trimming
  // comes before the length check.
  auto sha = normalized_plugin_sha256("  ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789 ");
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  // Three characters stop at the length check; 64 times g passes it and is refused by the
  // character check.
  EXPECT_EQ(normalized_plugin_sha256("abc").error().message(), "sha256 must be a 64-character hexadecimal value");
  EXPECT_EQ(normalized_plugin_sha256(std::string(64, 'g')).error().message(), "sha256 must be hexadecimal");
}

// Two first publications of different packages race to insert: one plugin, revisions 1 and 2.
TEST_P(SkillPublishIntegration, ConcurrentFirstPublicationsShareOnePlugin) {
  if (!pg()) GTEST_SKIP() << "SQLite serialises whole transactions; the insert race is PostgreSQL's";
  const Package a = package_of(skill_md("pdf"), {{"a.txt", "a"}});
  const Package b = package_of(skill_md("pdf"), {{"b.txt", "b"}});
  // Both results start as failures, so one that was never assigned would fail the checks below.
  // Each thread writes its own, and both are joined before either is read.
  Result<SkillPublishResult> ra = platform::fail("not run"), rb = platform::fail("not run");
  std::thread ta([&] { ra = publish(request(a, alice_.uin)); });
  std::thread tb([&] { rb = publish(request(b, alice_.uin)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(ra->plugin.id, rb->plugin.id);
  // Either thread may win, so the operations are compared as a set; two equal ones would collapse
  // into a single element and fail.
  std::set<std::string> ops{ra->operation, rb->operation};
  EXPECT_EQ(ops, (std::set<std::string>{"created", "updated"}));
  // Whichever comes second continues as an update of the first one's row. Its package differs, so
  // it writes revision 2 instead of ending as unchanged.
  EXPECT_EQ(revision_numbers(ra->plugin.id), (std::vector<std::int64_t>{1, 2}));
  auto count = sql::count<types::Plugin>(ctx_, db_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
}

// Runs the TEST_P cases above once per dialect; the plain TEST for the snapshot rules is not
// multiplied.
INSTANTIATE_TEST_SUITE_P(Dialects, SkillPublishIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
