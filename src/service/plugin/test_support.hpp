// The fixture of this room's database tests: a migrated server database (PostgreSQL or SQLite)
// on a manual clock, the account edition's user repository, organisations with members, and
// small Skill packages.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>

#include "adapter/user.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/service.hpp"
#include "service/plugin/skill_package.hpp"
#include "skill/cache/cache.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::plugin::test {

namespace sql = platform::sql;
namespace db = infra::db;

// uin is the id of the link between user and organisation, not the user's own id, so it identifies
// the member within one organisation.
struct Member {
  types::User user;
  std::uint64_t uin = 0;
};

// The name goes into both frontmatter fields unquoted and unchecked, so tests can also build
// documents with names that must be refused. A different body changes the content but not the name
// or description.
inline std::string skill_md(const std::string& name, const std::string& body = "Do the thing.") {
  return "---\nname: " + name + "\ndescription: A skill named " + name + "\n---\n" + body + "\n";
}

// The service under test shares the fixture's database and clock, so moving clock_ moves the time
// the service sees.
class PluginDbTest : public infra::db::test::DaoTest {
 protected:
  // The tables have to exist before a test writes rows, so migrations run first, and a failure
  // there stops the setup before the service is wired.
  void SetUp() override {
    open_db("plugin");
    db::MigrationOptions options;
    options.clock = &clock_;
    auto st = db::run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
    service_.db = db_;
    service_.user_repo = adapter::new_user(db_);
    service_.clock = &clock_;
  }

  // The public id derives from the code, acme giving org_acme, so a test uses each code once. The
  // returned id is the one filled in by the insert.
  std::uint64_t make_org(const std::string& code) {
    types::Organization o;
    o.public_id = "org_" + code;
    o.code = code;
    o.name = "Org " + code;
    auto st = sql::create(ctx_, db_, o);
    EXPECT_TRUE(st) << st.error().message();
    return o.id;
  }

  // Two rows in a fixed order: the link needs the user's id, which exists only after the first
  // insert.
  Member add_member(std::uint64_t org, const std::string& name) {
    Member m;
    m.user.public_id = "usr_" + name;
    m.user.name = name;
    m.user.email = name + "@example.com";
    auto st = sql::create(ctx_, db_, m.user);
    EXPECT_TRUE(st) << st.error().message();
    types::UserOrg link;
    link.user_id = m.user.id;
    link.org_id = org;
    st = sql::create(ctx_, db_, link);
    EXPECT_TRUE(st) << st.error().message();
    m.uin = link.id;
    return m;
  }

  // A plugin row with its permission resource and the given role bindings, in order.
  types::Plugin make_plugin(std::uint64_t org, const std::string& code, const std::string& kind,
                            const std::string& visibility, const std::vector<std::pair<std::uint64_t, std::string>>& roles,
                            const std::string& status = "active") {
    types::Plugin p;
    // Includes the organisation's id, so the same code can be used in two organisations without
    // the public ids clashing.
    p.public_id = "plugin_" + code + "_" + std::to_string(org);
    p.org_id = org;
    p.code = code;
    p.kind = kind;
    p.name = code;
    p.visibility = visibility;
    p.status = status;
    auto st = db::create_plugin(ctx_, db_, p);
    EXPECT_TRUE(st) << st.error().message();
    // Without roles the plugin gets no permission resource at all, which is a different state from
    // a resource without bindings.
    if (roles.empty()) return p;
    st = PluginAccessManager(db_).ensure_plugin_resource_owner(ctx_, org, p.id, 0);
    EXPECT_TRUE(st) << st.error().message();
    auto res = db::get_resource_by_biz_id(ctx_, db_, org, "plugin", p.id);
    EXPECT_TRUE(res && *res);
    for (const auto& [uin, role] : roles) {
      types::ResourceBinding b;
      // Bindings are written straight to the table in the order given, past the service's own
      // checks, so a test can set up any mix of roles.
      b.org_id = org;
      b.uin = uin;
      b.resource_id = (*res)->id;
      b.role = role;
      st = db::create_resource_binding(ctx_, db_, b);
      EXPECT_TRUE(st) << st.error().message();
    }
    return p;
  }

  // uin -> role of the plugin's live member bindings.
  std::map<std::uint64_t, std::string> roles_of(const types::Plugin& p) {
    std::map<std::uint64_t, std::string> out;
    auto res = db::get_resource_by_biz_id(ctx_, db_, p.org_id, "plugin", p.id);
    EXPECT_TRUE(res);
    // A plugin without a resource gives an empty map, not a failure.
    if (!res || !*res) return out;
    auto bindings = db::list_resource_bindings_by_resource_id(ctx_, db_, db::unscoped, (*res)->id);
    EXPECT_TRUE(bindings);
    for (const auto& b : *bindings) {
      // Bindings with a null or zero uin belong to no member and are left out.
      if (b.uin.value_or(0) != 0) out[*b.uin] = b.role;
    }
    return out;
  }

  // Reads the row again, since the caller's copy does not follow changes the service makes.
  types::Plugin reload(const types::Plugin& p) {
    auto r = db::get_plugin_by_id(ctx_, db_, db::unscoped, p.id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : types::Plugin{};
  }

  PluginServiceImpl service_;
};

// A zip of stored entries in the given order and names, for layouts the standard writer never
// makes (a SKILL.md in a folder, extra top-level files).
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Low byte first, as the zip format wants: 0x0314 is written as 14 03.
  auto put16 = [](std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto put32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // Local entries go to out and their directory records to cd, which is appended once all entries
  // are written.
  std::string out, cd;
  for (const auto& [name, data] : entries) {
    // Taken before the header is written, as the directory must point at its start. After
    // README.md holding top, the next entry starts at 30 + 9 + 3 = 42.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    // The run of fields that local and directory headers have in common. The data is stored
    // uncompressed, so both sizes are the same.
    auto common = [&](std::string& s) {
      put16(s, 20);
      put16(s, 0);
      put16(s, 0);
      put16(s, 0);
      put16(s, 0);
      put32(s, crc);
      put32(s, static_cast<std::uint32_t>(data.size()));
      put32(s, static_cast<std::uint32_t>(data.size()));
      put16(s, static_cast<std::uint32_t>(name.size()));
      put16(s, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += name;
    out += data;
    put32(cd, 0x02014b50);
    put16(cd, 0x0314);  // made by Unix
    common(cd);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    // The Unix mode sits in the upper 16 bits: octal 100644, a regular file, becomes 0x81A40000.
    put32(cd, 0100644u << 16);
    put32(cd, offset);
    cd += name;
  }
  // Must be read before cd is appended, or it would point past the directory.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// A package and everything publishing it needs.
struct Package {
  std::string zip;
  // The digest of zip; content and definition are built from the same value, so the three agree.
  std::string sha256;
  SkillRevisionContentDraft content;
  std::string definition;
};

// Nothing is stored: upload_id goes into the definition as given, and no upload row needs to exist
// for it. A failed step is reported but leaves an empty value, so the test goes on.
inline Package package_of(const std::string& md, const std::map<std::string, std::string>& files,
                          const std::string& upload_id = "file_x") {
  Package p;
  auto zip = skill::cache::generate_skill_zip(md, files);
  EXPECT_TRUE(zip) << zip.error().message();
  p.zip = zip ? *zip : std::string();
  p.sha256 = platform::crypto::sha256_hex(p.zip);
  auto content = build_skill_revision_content(p.zip, p.sha256);
  EXPECT_TRUE(content) << content.error().message();
  if (content) p.content = *content;
  auto def = skill_package_definition(upload_id, p.sha256, static_cast<std::int64_t>(p.zip.size()));
  EXPECT_TRUE(def);
  p.definition = def ? *def : std::string();
  return p;
}

}  // namespace malvoss::service::plugin::test
