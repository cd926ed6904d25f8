/*
 * Runs the platform connector operations of the plugin service against a real database and fake
 * HTTP servers: listing, connecting and testing. Each test seeds system templates through `seed`,
 * calls `service_` as a member, then checks both the answer and what reached the database or the
 * servers. The fixture holds the shared state: one organisation, two members, a temporary folder
 * with the Skill tree and file store, and one MCP server whose recorded requests show whether a
 * connection test ran. Templates have to be seeded before a connect, since a code without an
 * active template is refused. Request logs are cleared just before a step whose own traffic is
 * counted.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/auth/identity.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/connector_sync.hpp"
#include "service/plugin/managed_credentials.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/fake_http.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::plugin {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
namespace db = infra::db;
using ::malvoss::testing::FakeHttpServer;
using ::malvoss::testing::FakeReply;
using ::malvoss::testing::RecordedRequest;
using test::Member;
using test::skill_md;

// Four steps up from this source file: src/service/plugin, src/service, src, then the repository
// root. Moving the file to another depth means changing the number of steps.
const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
const std::string kInit =
    R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}})";
// Holds no character that JSON escapes, so a plain substring search of encoded output would find
// it if it leaked.
const std::string kSecret = "s3cret-value-42";

// Creates the missing parent folders first, because opening an ofstream does not. Binary mode
// keeps the bytes as given, and the temporary stream closes at the end of the statement, so the
// file can be read on return.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A streamable-HTTP MCP server with two tools; "/init-error" refuses the initialize.
std::function<FakeReply(const RecordedRequest&)> mcp_server(bool init_ok) {
  // `init_ok` is captured by value because the handler outlives this call.
  return [init_ok](const RecordedRequest& r) {
    auto msg = boost::json::parse(r.body).as_object();
    // A JSON-RPC message without an id is a notification: it is accepted with 202 and an empty
    // body, as no result may be sent for it.
    if (!msg.contains("id")) return FakeReply::text(202, "");
    const std::string method(msg.at("method").as_string());
    // Serialised back to JSON, not read as a number, so the reply echoes the id in the type it
    // came in: 1 stays 1 and "x" keeps its quotes.
    const std::string id = boost::json::serialize(msg.at("id"));
    // Any method other than initialize is answered with the same two tools, which is where the
    // tool counts of 2 in the tests come from.
    std::string result = method == "initialize" ? kInit : R"({"tools":[{"name":"a","inputSchema":{"type":"object"}},{"name":"b","inputSchema":{"type":"object"}}]})";
    // The refusal is a JSON-RPC error inside an HTTP 200, so the client has to read the body to
    // notice it; the status code alone looks like success.
    if (method == "initialize" && !init_ok) {
      return FakeReply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"no"}})");
    }
    return FakeReply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}")
        .with_header("Mcp-Session-Id", "s-1");
  };
}

types::MCPChannelAuthField field(std::string key, std::string label, bool required) {
  types::MCPChannelAuthField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.type = "password";
  f.required = required;
  return f;
}

// Each test runs once per SQL dialect, the parameter given at the end of the file. gtest builds a
// new fixture for each run, so templates, connectors and recorded requests do not carry over in
// its members.
class PlatformConnectorIntegration : public test::PluginDbTest {
 protected:
  // A failed ASSERT here leaves SetUp at once, and gtest then skips the test body, so tests may
  // rely on all of this being in place.
  void SetUp() override {
    PluginDbTest::SetUp();
    auto d = malvoss::testing::TempDir::create("platform-connector");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (tmp_->path() / "store").string();
    ASSERT_TRUE(infra::filestore::init(&section));
    org_ = make_org("acme");
    alice_ = add_member(org_, "alice");
    bob_ = add_member(org_, "bob");
    auto g = platform::http::OutboundGuard::create({"127.0.0.0/8"});
    ASSERT_TRUE(g);
    service_.outbound_guard = *g;
    mcp_.on("POST /ok", mcp_server(true));
    // An MCP client may end its session with a DELETE to the same URL. Only /ok needs the route,
    // since a refused initialize hands out no session id.
    mcp_.on("DELETE /ok", FakeReply::text(200, ""));
    mcp_.on("POST /init-error", mcp_server(false));
    // The folder name is what a template's `skill_code` refers to; the "guide-only" connector
    // depends on it.
    write(tmp_->path() / "skills" / "guide" / "SKILL.md", skill_md("guide"));
  }

  // Returns void because ASSERT needs that; a failure ends only this helper, not the calling test.
  // Seeding the same channel again with a changed spec updates its template, which the managed
  // test uses.
  void seed(const types::MCPConnectorSpec& spec) {
    auto op = sync_system_connector_template(ctx_, db_, (tmp_->path() / "skills").string(), spec, &clock_);
    ASSERT_TRUE(op) << op.error().message();
  }
  // Name and description are built from `s.channel`, because `code` has already been moved from:
  // "drive" gives "Channel drive" and "About drive".
  types::MCPConnectorSpec spec(std::string code, std::string auth, std::string url, std::string transport = "http") {
    types::MCPConnectorSpec s;
    s.channel = std::move(code);
    s.name = "Channel " + s.channel;
    s.description = "About " + s.channel;
    s.status = "active";
    s.transport = std::move(transport);
    s.url = std::move(url);
    s.auth_type = std::move(auth);
    return s;
  }
  // The required `api_key` is put into the header template, so a value of "k1" is sent as "Bearer
  // k1". The optional `team` is bound to nothing.
  types::MCPConnectorSpec form() {
    auto s = spec("tickets", "form", mcp_.url() + "/ok");
    s.auth_config.fields = {field("api_key", "API key", true), field("team", "Team", false)};
    s.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{api_key}}";
    return s;
  }
  // Compared before and after a call to show whether it wrote a revision. A failed query is
  // recorded as a test failure and gives an empty list.
  std::vector<std::uint64_t> revision_ids(std::uint64_t plugin_id) {
    auto r = sql::find<types::PluginRevision>(ctx_, db_, sql::where("plugin_id = ?", {plugin_id}));
    EXPECT_TRUE(r);
    std::vector<std::uint64_t> out;
    if (r) for (const auto& x : *r) out.push_back(x.id);
    return out;
  }
  // Looks only within `org_`. The outer check is for a failed query, the inner one for no such
  // row; either records a failure and returns an empty plugin, so the caller never dereferences
  // nothing.
  types::Plugin connector(const std::string& public_id) {
    auto p = db::get_plugin_by_public_id(ctx_, db_, org_, public_id);
    EXPECT_TRUE(p && *p) << public_id;
    return p && *p ? **p : types::Plugin{};
  }
  // Success becomes "ok", so comparing with an expected message also fails readably when a call
  // that should be refused goes through.
  std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

  // Optional because the folder comes from a factory that can fail, so it is filled in SetUp.
  std::optional<malvoss::testing::TempDir> tmp_;
  std::uint64_t org_ = 0;
  Member alice_, bob_;
  FakeHttpServer mcp_;
};

// Walks one member through the states a listing can show: no templates, disconnected, connected by
// form, and OAuth pending. The encoded answers are searched for credentials along the way.
TEST_P(PlatformConnectorIntegration, ListingShowsStatusButNoCredentials) {
  auto none = service_.list_mcp_platforms(ctx_, org_, alice_.uin);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->platforms.empty());
  EXPECT_EQ(error_of(service_.list_mcp_platforms(ctx_, org_, 0)),
            "invalid plugin config: organization and user identity are required");

  seed(form());
  auto drive = spec("drive", "oauth", mcp_.url() + "/ok");
  drive.auth_config.handler = "baidu-netdisk";
  drive.auth_config.oauth = types::MCPChannelOAuthConfig{"key", "secret", "https://app.example.com/cb", {"basic"}};
  drive.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{access_token}}";
  seed(drive);

  auto listed = service_.list_mcp_platforms(ctx_, org_, alice_.uin);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->platforms.size(), 2u);
  // "drive" comes first although "tickets" was seeded first; the later checks by index rely on
  // this order.
  EXPECT_EQ(listed->platforms[0].code, "drive");
  EXPECT_EQ(listed->platforms[0].authorization_status, "disconnected");
  EXPECT_FALSE(listed->platforms[0].connected);
  EXPECT_EQ(listed->platforms[1].code, "tickets");
  EXPECT_FALSE(listed->platforms[1].connected);
  EXPECT_EQ(listed->platforms[1].auth_fields.at(0).label, "API key");

  ConnectMCPPlatformRequest req{{{"api_key", kSecret}}};
  auto connected = service_.connect_mcp_platform(ctx_, org_, alice_.uin, "tickets", &req);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(json::encode(*connected)->find(kSecret), std::string::npos);

  // An OAuth connector of the member, as the authorization flow leaves it while pending.
  types::Plugin oauth;
  oauth.public_id = "plugin_drive_alice";
  oauth.org_id = org_;
  // The same derivation a real connect uses, from organisation, member and channel, so this
  // hand-made row stands in for the member's own "drive" connector.
  oauth.code = platform_plugin_code(org_, alice_.uin, "drive");
  oauth.kind = "mcp";
  oauth.name = "Drive";
  oauth.status = "active";
  oauth.origin = "org";
  oauth.created_by = alice_.uin;
  // The row is stored first because the revision below needs its id; the current revision is set
  // last, once revision 1 exists.
  ASSERT_TRUE(db::create_plugin(ctx_, db_, oauth));
  types::PluginRevision rev;
  rev.plugin_id = oauth.id;
  rev.revision = 1;
  // The template's own definition: its OAuth state is "pending".
  auto drive_tmpl = db::get_system_plugin_by_code(ctx_, db_, "mcp", "drive");
  ASSERT_TRUE(drive_tmpl && *drive_tmpl);
  auto drive_rev = db::get_current_plugin_revision(ctx_, db_, &**drive_tmpl);
  ASSERT_TRUE(drive_rev && *drive_rev);
  rev.definition.text = (*drive_rev)->definition.text;
  ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, rev));
  ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, oauth.id, 1, alice_.uin));

  listed = service_.list_mcp_platforms(ctx_, org_, alice_.uin);
  ASSERT_TRUE(listed) << listed.error().message();
  const auto text = *json::encode(*listed);
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  // The closing quote limits the match to strings that end in "secret", so a longer name that
  // merely contains the word does not trip the check.
  EXPECT_EQ(text.find("secret\""), std::string::npos);  // the OAuth app's secret key
  EXPECT_EQ(listed->platforms[0].authorization_status, "pending");
  EXPECT_EQ(listed->platforms[0].plugin_id, "plugin_drive_alice");
  EXPECT_FALSE(listed->platforms[0].connected);
  EXPECT_TRUE(listed->platforms[1].connected);
  EXPECT_EQ(listed->platforms[1].plugin_id, connected->plugin.public_id);
  // Another member sees neither connector.
  auto bobs = service_.list_mcp_platforms(ctx_, org_, bob_.uin);
  ASSERT_TRUE(bobs);
  EXPECT_TRUE(bobs->platforms[1].plugin_id.empty());
  EXPECT_EQ(bobs->platforms[0].authorization_status, "disconnected");
  // Refused for the channel's auth type, even though the member already has a pending connector.
  EXPECT_EQ(error_of(service_.connect_mcp_platform(ctx_, org_, alice_.uin, "drive", nullptr)),
            "invalid plugin config: OAuth connector must use the OAuth authorization endpoint");
}

TEST_P(PlatformConnectorIntegration, FormValuesAreCheckedAndASecondConnectWritesNothing) {
  seed(form());
  // The NUL case passes its length of 3 explicitly: built from a plain C string, the value would
  // stop at "k" and be accepted.
  struct Case {
    std::string name;
    std::map<std::string, std::string> values;
    std::string error;
  } cases[] = {
      {"missing required", {{"team", "x"}}, "invalid plugin config: API key is required"},
      {"required as blanks", {{"api_key", "   "}}, "invalid plugin config: API key is required"},
      {"undeclared key", {{"api_key", "k"}, {"region", "eu"}}, "invalid plugin config: unknown authorization field"},
      {"NUL in a value", {{"api_key", std::string("k\0x", 3)}}, "invalid plugin config: authorization value contains NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectMCPPlatformRequest req{c.values};
    EXPECT_EQ(error_of(service_.connect_mcp_platform(ctx_, org_, alice_.uin, "tickets", &req)), c.error);
  }
  // Refused forms must leave no plugin behind. The seeded template does not count, because the
  // query is limited to the member's organisation.
  auto none = sql::find<types::Plugin>(ctx_, db_, sql::where("org_id = ?", {org_}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Padding and case are normalised: " api_key " is stored as "api_key", " k1 " as "k1", and "
  // TICKETS " finds the channel "tickets".
  ConnectMCPPlatformRequest req{{{" api_key ", " k1 "}}};
  auto first = service_.connect_mcp_platform(ctx_, org_, alice_.uin, "  TICKETS ", &req);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->tool_count, 2);
  EXPECT_TRUE(first->platform.auto_connect_supported);
  EXPECT_EQ(first->plugin.current_revision, 1);
  EXPECT_EQ(first->plugin.code, platform_plugin_code(org_, alice_.uin, "tickets"));
  // The very first request the server saw already carries the bound header, which also shows that
  // none of the refused forms reached it.
  EXPECT_EQ(mcp_.requests().at(0).header("Authorization"), "Bearer k1");
  const auto p = connector(first->plugin.public_id);
  EXPECT_EQ(p.visibility, "private");
  EXPECT_EQ(p.origin, "org");
  EXPECT_EQ(roles_of(p), (std::map<std::uint64_t, std::string>{{alice_.uin, "owner"}}));
  auto rev = db::get_current_plugin_revision(ctx_, db_, &p);
  ASSERT_TRUE(rev && *rev);
  EXPECT_EQ((*rev)->published_by_type, "user");
  auto tmpl = db::get_system_plugin_by_code(ctx_, db_, "mcp", "tickets");
  ASSERT_TRUE(tmpl && *tmpl);
  auto tmpl_rev = db::get_current_plugin_revision(ctx_, db_, &**tmpl);
  ASSERT_TRUE(tmpl_rev && *tmpl_rev);
  // The connector records the exact template revision it was filled from, not just the template.
  EXPECT_EQ((*rev)->source_plugin_revision_id, (*tmpl_rev)->id);
  auto def = definition::connector_from_definition((*rev)->definition.text);
  ASSERT_TRUE(def && *def);
  // The whole map is compared: the optional `team` that was not given must be absent, not stored
  // as empty.
  EXPECT_EQ((*def)->auth.values, (std::map<std::string, std::string>{{"api_key", "k1"}}));

  const auto revisions = revision_ids(p.id);
  mcp_.clear_requests();
  // A different key on purpose: if the second connect wrote or tested anything, the revisions or
  // the request count would show it.
  ConnectMCPPlatformRequest other{{{"api_key", "k2"}}};
  auto again = service_.connect_mcp_platform(ctx_, org_, alice_.uin, "tickets", &other);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->plugin.public_id, first->plugin.public_id);
  // Zero here means that no test ran, not that the server has no tools; the request count below
  // confirms it.
  EXPECT_EQ(again->tool_count, 0);
  EXPECT_EQ(revision_ids(p.id), revisions);
  EXPECT_EQ(mcp_.request_count(), 0u);

  // Another member gets a connector of their own.
  auto bobs = service_.connect_mcp_platform(ctx_, org_, bob_.uin, "tickets", &other);
  ASSERT_TRUE(bobs) << bobs.error().message();
  EXPECT_NE(bobs->plugin.public_id, first->plugin.public_id);
  EXPECT_NE(bobs->plugin.code, first->plugin.code);
}

// A connector is stored only after its connection test passes, except for a transport that is not
// tested at connect time.
TEST_P(PlatformConnectorIntegration, ConnectionTestGatesCreation) {
  seed(spec("broken", "none", mcp_.url() + "/init-error"));
  seed(spec("stream", "none", mcp_.url() + "/ok", "sse"));
  EXPECT_EQ(error_of(service_.connect_mcp_platform(ctx_, org_, alice_.uin, "broken", nullptr)),
            "invalid plugin config: MCP initialize failed");
  auto none = sql::find<types::Plugin>(ctx_, db_, sql::where("org_id = ?", {org_}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  mcp_.clear_requests();
  auto sse = service_.connect_mcp_platform(ctx_, org_, alice_.uin, "stream", nullptr);
  ASSERT_TRUE(sse) << sse.error().message();
  // The URL is the same /ok that reports two tools over "http". With "sse" the connect succeeds
  // without contacting it, so the count stays 0.
  EXPECT_EQ(sse->tool_count, 0);
  EXPECT_EQ(mcp_.request_count(), 0u);
  EXPECT_EQ(error_of(service_.connect_mcp_platform(ctx_, org_, alice_.uin, "absent", nullptr)),
            "invalid plugin config: MCP platform is not configured or active");
}

TEST_P(PlatformConnectorIntegration, TestingAConnectedPlatform) {
  // Neither URL nor transport, only a Skill: connecting works, but there is no MCP service to test
  // afterwards.
  auto guide = spec("guide-only", "none", "", "");
  guide.skill_code = "guide";
  seed(guide);
  seed(form());
  // The template exists at this point; what is missing is the member's own connector.
  EXPECT_EQ(error_of(service_.test_mcp_platform(ctx_, org_, alice_.uin, "tickets")),
            "invalid plugin config: MCP platform is not connected");
  auto connected = service_.connect_mcp_platform(ctx_, org_, alice_.uin, "guide-only", nullptr);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->platform.mode, "skill_only");
  EXPECT_EQ(error_of(service_.test_mcp_platform(ctx_, org_, alice_.uin, "guide-only")),
            "invalid plugin config: MCP platform does not expose a testable MCP service");

  ConnectMCPPlatformRequest req{{{"api_key", "k1"}}};
  ASSERT_TRUE(service_.connect_mcp_platform(ctx_, org_, alice_.uin, "tickets", &req));
  auto tested = service_.test_mcp_platform(ctx_, org_, alice_.uin, "tickets");
  ASSERT_TRUE(tested) << tested.error().message();
  EXPECT_EQ(tested->tool_count, 2);
  // Connections belong to one member: Alice's does not let Bob run the test.
  EXPECT_EQ(error_of(service_.test_mcp_platform(ctx_, org_, bob_.uin, "tickets")),
            "invalid plugin config: MCP platform is not connected");
}

// Follows one managed connector through three connects: values resolved at first, then reused,
// then resolved again once the template needs more than is stored.
TEST_P(PlatformConnectorIntegration, ManagedConnectorsResolveAndRefreshTheirCredentials) {
  FakeHttpServer vault;
  // Atomic because the handler reads it while serving a request, outside the test's own thread,
  // which is blocked in the connect call.
  std::atomic<int> region_wanted = 0;
  vault.on("POST /credentials", [&](const RecordedRequest&) {
    return FakeReply::json(
        200, region_wanted ? R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{"api_key":"k1","region":"eu"}}})"
                           : R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{"api_key":"k1"}}})");
  });
  std::map<std::string, config::ManagedCredentialProviderConfig> entries;
  // The key has to equal the template's `handler` below, which is how the provider is chosen.
  entries["vault"] = {vault.url() + "/credentials", "svc-token"};
  service_.managed_credentials = build_managed_credential_service(nullptr, entries);
  auto managed = spec("jira", "managed", mcp_.url() + "/ok");
  managed.auth_config.handler = "vault";
  managed.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{api_key}}";
  seed(managed);
  const Context user = api::auth::with_bearer_token(ctx_, "user-jwt");

  auto first = service_.connect_mcp_platform(user, org_, alice_.uin, "jira", nullptr);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->tool_count, 2);
  // The provider is called with the member's own token from the context, not with the configured
  // "svc-token", in this header.
  EXPECT_EQ(vault.requests().at(0).header("Authorization"), "Bearer user-jwt");
  const auto id = connector(first->plugin.public_id).id;
  const auto revisions = revision_ids(id);

  // The stored values still cover the template: nothing resolved, nothing written.
  vault.clear_requests();
  auto again = service_.connect_mcp_platform(user, org_, alice_.uin, "jira", nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->plugin.public_id, first->plugin.public_id);
  EXPECT_EQ(vault.request_count(), 0u);
  EXPECT_EQ(revision_ids(id), revisions);

  // The template now needs a value the connector lacks: one new revision.
  managed.auth_config.bindings.mcp_headers["X-Region"] = "{{region}}";
  // Seeding changes only the template. The member's connector keeps its old revision until the
  // next connect compares the two.
  seed(managed);
  // Set before the connect, so the provider now also returns `region`; without it the new header
  // binding would have no value.
  region_wanted = 1;
  auto refreshed = service_.connect_mcp_platform(user, org_, alice_.uin, "jira", nullptr);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(refreshed->plugin.current_revision, 2);
  EXPECT_EQ(refreshed->tool_count, 2);
  const auto p = connector(first->plugin.public_id);
  EXPECT_EQ(p.current_revision, 2);
  // Exactly one revision is added, so the current revision goes from 1 to 2.
  EXPECT_EQ(revision_ids(id).size(), revisions.size() + 1);
  auto rev = db::get_current_plugin_revision(ctx_, db_, &p);
  ASSERT_TRUE(rev && *rev);
  auto def = definition::connector_from_definition((*rev)->definition.text);
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->auth.values.at("region"), "eu");
  auto once_more = service_.connect_mcp_platform(user, org_, alice_.uin, "jira", nullptr);
  ASSERT_TRUE(once_more);
  // The stored values now include `region` and cover the template again, so the revision stays at
  // 2.
  EXPECT_EQ(once_more->plugin.current_revision, 2);

  // Bob is used because he has no connector yet, so his connect has to resolve values and meets
  // the absent service.
  service_.managed_credentials = nullptr;
  EXPECT_EQ(error_of(service_.connect_mcp_platform(user, org_, bob_.uin, "jira", nullptr)),
            "invalid plugin config: managed credential handler is not configured");
}

// Four first connects by the same member race each other. All must succeed and return the same
// connector, whichever of them stored it.
TEST_P(PlatformConnectorIntegration, ConcurrentFirstConnectsEndInOneConnector) {
  seed(form());
  // Sized before the threads start: each writes only its own element, and the vector never
  // reallocates under them.
  std::vector<Result<ConnectMCPPlatformResponse>> got(4, ConnectMCPPlatformResponse{});
  {
    // The inner block matters: the jthreads join when it ends, so `got` is complete before it is
    // read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // `i` is copied because the loop changes it while the threads run; the rest is shared by
      // reference.
      threads.emplace_back([&, i] {
        ConnectMCPPlatformRequest req{{{"api_key", "k" + std::to_string(i)}}};
        got[i] = service_.connect_mcp_platform(ctx_, org_, alice_.uin, "tickets", &req);
      });
    }
  }
  std::set<std::string> ids;
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message();
    ids.insert(r->plugin.public_id);
  }
  EXPECT_EQ(ids.size(), 1u);
  auto rows = sql::find<types::Plugin>(ctx_, db_, sql::where("org_id = ?", {org_}));
  ASSERT_TRUE(rows);
  // Counts the stored rows too, since equal ids in the answers would not reveal a leftover second
  // plugin.
  EXPECT_EQ(rows->size(), 1u);
}

// "none" against the reference MCP server of the pinned npm packages.
TEST_P(PlatformConnectorIntegration, NoneAgainstTheReferenceServer) {
  const auto script = kRoot / "testing/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  // Fails instead of skipping when the npm packages are not installed, so a missing setup cannot
  // pass unnoticed.
  ASSERT_TRUE(fs::exists(script)) << "run npm ci in testing/";
  auto port = ::malvoss::testing::free_port();
  ASSERT_TRUE(port);
  auto child = ::malvoss::testing::ChildProcess::spawn({.argv = {"node", script.string(), "streamableHttp"},
                                                        .env = {{"PORT", std::to_string(*port)}},
                                                        .cwd = tmp_->path(),
                                                        .log = tmp_->path() / "server.log"});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(::malvoss::testing::wait_for_port(*port, std::chrono::seconds(30), &*child));
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  // A separate Node client lists the tools of the same running server, so the expected count
  // follows the installed package and is not fixed here.
  auto expected = ::malvoss::testing::node_output(kRoot / "testing/mcp_list_tools.mjs", {url, "http"});
  ASSERT_TRUE(expected) << expected.error().message();
  seed(spec("everything", "none", url));
  auto got = service_.connect_mcp_platform(ctx_, org_, alice_.uin, "everything", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  // Compared as text after trimming, because the script's output may end in a newline.
  EXPECT_EQ(std::to_string(got->tool_count), std::string(platform::trim_space(*expected)));
}

// Gives each of the seven tests a PostgreSQL and an SQLite run, 14 in all.
INSTANTIATE_TEST_SUITE_P(Dialects, PlatformConnectorIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
