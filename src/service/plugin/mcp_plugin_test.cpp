/*
 * Exercises custom MCP plugins at three levels. Table and exact-text cases cover the configuration
 * check alone; database fixtures then add and update plugins and read back the stored revision,
 * owner and error messages; connection cases run the probe against a scripted local HTTP server
 * and a real Node server. The probe cases set the service's outbound guard themselves, because
 * loopback targets are refused unless the guard allows them. Error texts are compared in full, so
 * rewording a message in the service means changing it here too.
 */
#include "service/plugin/mcp_plugin.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <future>

#include "infra/db/plugin_dao.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/fake_http.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::plugin {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;
using ::malvoss::testing::FakeHttpServer;
using ::malvoss::testing::FakeReply;
using ::malvoss::testing::RecordedRequest;

// Four steps up from the source path: plugin, service, src, then the repository root. Moving this
// file to another depth breaks the lookups under testing/.
const std::filesystem::path kRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// A config that passes as it stands, so a test needs to change only the field it is about. The
// transport is left at its default.
MCPPluginConfig remote(std::string code, std::string name = "Tracker") {
  MCPPluginConfig c;
  c.code = std::move(code);
  c.name = std::move(name);
  c.url = "https://mcp.example.com/mcp";
  return c;
}

// Each case edits a fresh valid config, so the expected error can come only from that edit. The
// expected text omits the common "invalid plugin config: " prefix, which the loop adds.
TEST(MCPPluginConfigCheck, Table) {
  struct Case {
    std::string name;
    std::function<void(MCPPluginConfig&)> edit;
    std::string error;  // "" = valid
  };
  const std::string slug = "code must be a lowercase slug of at most 64 characters";
  // Multi-byte text shows that the name limit counts bytes: 85 characters of 3 bytes are 255 and
  // pass, and one extra "x" makes 256.
  std::string multibyte_255;  // 85 three-byte characters
  for (int i = 0; i < 85; ++i) multibyte_255 += "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"upper-case code", [](auto& c) { c.code = " Tracker "; }, ""},
      {"reserved", [](auto& c) { c.code = "TOVRIN"; }, "MCP code is reserved"},
      {"code of 64", [](auto& c) { c.code = "t" + std::string(63, 'x'); }, ""},
      {"code of 65", [](auto& c) { c.code = "t" + std::string(64, 'x'); }, slug},
      {"code starting with a digit", [](auto& c) { c.code = "1tracker"; }, slug},
      {"blank name", [](auto& c) { c.name = " "; }, "name is required"},
      {"name of 255 bytes", [&](auto& c) { c.name = multibyte_255; }, ""},
      {"name of 256 bytes", [&](auto& c) { c.name = multibyte_255 + "x"; }, "name is too long"},
      {"bearer with line feed", [](auto& c) { c.bearer_token = "a\nb"; }, "Bearer token contains invalid characters"},
      {"url with user info", [](auto& c) { c.url = "https://u@mcp.example.com/"; },
       "URL must be an absolute HTTP or HTTPS URL without user info"},
      {"header value with CR", [](auto& c) { c.headers["X-A"] = "1\r"; }, "header value contains invalid characters"},
      {"own Authorization header", [](auto& c) { c.headers["Authorization"] = "Basic x"; }, ""},
      {"other transport", [](auto& c) { c.transport = "ws"; }, "transport must be http, sse, or stdio"},
      {"stdio", [](auto& c) {
         // Padding and upper case show that the transport is normalised before a branch is chosen.
         // The URL left over from remote() is ignored for stdio.
         c.transport = " STDIO ";
         c.command = " npx ";
         c.args = {"-y", "server"};
         c.env = {{"API_KEY", "k"}};
       }, ""},
      {"stdio without command", [](auto& c) { c.transport = "stdio"; },
       "stdio command is required and cannot contain NUL"},
      {"stdio command with NUL", [](auto& c) {
         c.transport = "stdio";
         // The explicit length keeps the embedded NUL; built from the bare literal, the string
         // would end at "np" and be a valid command.
         c.command = std::string("np\0x", 4);
       }, "stdio command is required and cannot contain NUL"},
      {"stdio argument with NUL", [](auto& c) {
         c.transport = "stdio";
         c.command = "npx";
         c.args = {std::string("a\0", 2)};
       }, "stdio argument cannot contain NUL"},
      {"stdio env name", [](auto& c) {
         c.transport = "stdio";
         c.command = "npx";
         // The leading digit is what makes this name invalid.
         c.env = {{"1KEY", "v"}};
       }, "stdio environment variable name is invalid"},
      {"stdio env value with NUL", [](auto& c) {
         c.transport = "stdio";
         c.command = "npx";
         c.env = {{"KEY", std::string("v\0", 2)}};
       }, "stdio environment variable value cannot contain NUL"},
      {"definition too large", [](auto& c) { c.headers["X-Big"] = std::string(70 * 1024, 'a'); },
       "MCP definition is too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = remote("tracker");
    tc.edit(cfg);
    auto got = validate_mcp_plugin_config(cfg);
    if (tc.error.empty()) {
      // The message is streamed only when the expectation fails, which is when an error is there
      // to read.
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrInvalidPluginConfig));
    EXPECT_EQ(got.error().message(), "invalid plugin config: " + tc.error);
  }
}

// Compares whole strings, so it pins member order, the omission of empty members and the sorting
// of map keys, as well as the values.
TEST(MCPPluginConfigCheck, DefinitionWritten) {
  auto cfg = remote(" Tracker ");
  cfg.transport = " HTTP ";
  cfg.bearer_token = " tok ";
  // Given in reverse order, yet "X-A" comes first in the expected text because the map sorts its
  // keys.
  cfg.headers = {{"X-B", "2"}, {"X-A", "1"}};
  // Belongs to the stdio transport, so it must not show up in the HTTP definition below; the URL
  // in the stdio half of the test plays the same part.
  cfg.command = "ignored";
  auto got = validate_mcp_plugin_config(cfg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->definition,
            R"({"schema":"mcp/v1","transport":"http","name":"tracker","url":"https://mcp.example.com/mcp",)"
            R"("bearer_token":"tok","headers":{"X-A":"1","X-B":"2"}})");
  EXPECT_EQ(got->config.code, "tracker");

  MCPPluginConfig stdio;
  stdio.code = "local";
  stdio.name = "Local";
  stdio.transport = "stdio";
  stdio.command = "node";
  stdio.args = {"server.js"};
  stdio.url = "https://ignored.example.com";
  auto s = validate_mcp_plugin_config(stdio);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->definition, R"({"schema":"mcp/v1","transport":"stdio","name":"local","command":"node","args":["server.js"]})");

  // A definition of exactly 64 KiB passes.
  auto edge = remote("tracker");
  auto base = validate_mcp_plugin_config(edge);
  ASSERT_TRUE(base);
  // The 91 bytes of the plain definition plus 23 for the header member around an empty value make
  // 114. The value is therefore 65536 - 114 = 65422 letters, none of which needs escaping, and the
  // total lands exactly on the limit.
  const std::size_t fixed = base->definition.size() + std::string(R"(,"headers":{"X-Big":""})").size();
  edge.headers["X-Big"] = std::string(kMaxMCPDefinitionBytes - fixed, 'a');
  auto at_limit = validate_mcp_plugin_config(edge);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->definition.size(), kMaxMCPDefinitionBytes);
}

// ---- Add and update on a database ----

class MCPPluginIntegration : public test::PluginDbTest {
 protected:
  // The base set-up must run first, because the organisation and members are written to the
  // database it prepares. Two members let the tests tell the creator from someone else in the same
  // organisation.
  void SetUp() override {
    PluginDbTest::SetUp();
    org_ = make_org("acme");
    alice_ = add_member(org_, "alice");
    bob_ = add_member(org_, "bob");
  }

  // Follows the plugin's own pointer to its revision, so it also proves that the pointer was moved
  // and not merely that a revision row was written.
  types::PluginRevision current(const std::string& public_id) {
    auto p = db::get_plugin_by_public_id(ctx_, db_, org_, public_id);
    EXPECT_TRUE(p && *p);
    auto r = db::get_current_plugin_revision(ctx_, db_, &**p);
    EXPECT_TRUE(r && *r);
    return **r;
  }

  std::uint64_t org_ = 0;
  test::Member alice_, bob_;
};

TEST_P(MCPPluginIntegration, AddWritesPluginRevisionAndOwner) {
  AddMCPPluginRequest req;
  // The cast assigns only the config part of the request and replaces all of it, so fields such as
  // the description must be set afterwards. The blank code asks for a generated one.
  static_cast<MCPPluginConfig&>(req) = remote(" ", " Tracker ");
  req.description = " Issues ";
  auto added = service_.add_mcp_plugin(ctx_, org_, alice_.uin, &req);
  ASSERT_TRUE(added) << added.error().message();
  // Checks the shape of the generated code: lowercase hex, with the UUID's hyphens removed.
  EXPECT_TRUE(platform::Regex::must_compile("^mcp-[0-9a-f]{32}$").full_match(added->code)) << added->code;
  EXPECT_EQ(added->kind, "mcp");
  EXPECT_EQ(added->name, "Tracker");
  EXPECT_EQ(added->description, "Issues");
  EXPECT_EQ(added->visibility, "private");
  EXPECT_EQ(added->status, "active");
  EXPECT_EQ(added->origin, "org");
  EXPECT_EQ(added->current_revision, 1);
  EXPECT_FALSE(added->permission);

  auto rev = current(added->public_id);
  EXPECT_EQ(rev.revision, 1);
  EXPECT_EQ(rev.published_by_type, "user");
  EXPECT_EQ(rev.published_by_id, alice_.uin);
  auto def = definition::mcp_from_definition(rev.definition.text);
  ASSERT_TRUE(def && *def);
  // The server name inside the definition has to equal the plugin's code, including when that code
  // was generated.
  EXPECT_EQ((*def)->name, added->code);
  auto plugin = db::get_plugin_by_public_id(ctx_, db_, org_, added->public_id);
  ASSERT_TRUE(plugin && *plugin);
  EXPECT_EQ((*plugin)->created_by, alice_.uin);
  // Exactly one role entry: the creator as owner, and nobody else.
  EXPECT_EQ(roles_of(**plugin), (std::map<std::uint64_t, std::string>{{alice_.uin, "owner"}}));

  // The same code again, in another case.
  static_cast<MCPPluginConfig&>(req) = remote(platform::to_upper(added->code));
  // Sent by bob, which shows that a code is unique across the organisation and not per member. The
  // upper-case form collides because codes are lowercased before the lookup.
  auto again = service_.add_mcp_plugin(ctx_, org_, bob_.uin, &req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid plugin config: MCP code already exists");

  // The request is valid apart from the zero organisation, so the identity check alone is what
  // refuses it.
  EXPECT_EQ(service_.add_mcp_plugin(ctx_, 0, alice_.uin, &req).error().message(),
            "invalid plugin config: organization and user identity are required");
  EXPECT_EQ(service_.add_mcp_plugin(ctx_, org_, alice_.uin, nullptr).error().message(),
            "invalid plugin config: request is required");
}

// Starts with an accepted edit, then runs refusals against the same plugin and checks that its
// revision did not move.
TEST_P(MCPPluginIntegration, UpdateRules) {
  AddMCPPluginRequest add;
  static_cast<MCPPluginConfig&>(add) = remote("tracker");
  add.description = "Issues";
  auto added = service_.add_mcp_plugin(ctx_, org_, alice_.uin, &add);
  ASSERT_TRUE(added) << added.error().message();

  UpdateMCPPluginRequest up;
  // The padded upper-case code counts as unchanged, and the padded id passed below is trimmed
  // before the lookup. Replacing the config part leaves the description blank, which sets up the
  // check that the stored "Issues" survives.
  static_cast<MCPPluginConfig&>(up) = remote(" TRACKER ", "Tracker 2");
  up.url = "https://mcp2.example.com/mcp";
  auto updated = service_.update_mcp_plugin(ctx_, org_, alice_.uin, " " + added->public_id + " ", &up);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->name, "Tracker 2");
  EXPECT_EQ(updated->description, "Issues");  // a blank description keeps the stored one
  EXPECT_EQ(updated->current_revision, 2);
  auto rev = current(added->public_id);
  EXPECT_EQ(rev.revision, 2);
  // The new URL is looked for in the stored text, which shows that the definition was rewritten
  // along with the plugin row.
  EXPECT_NE(rev.definition.text.find("mcp2.example.com"), std::string::npos);

  struct Case {
    std::string name;
    std::uint64_t uin;
    std::string code;
    std::string error;
  };
  // Bob sends an otherwise valid edit and learns only that the plugin was not found, since the
  // creator is part of the lookup itself.
  for (const auto& tc : std::vector<Case>{
           {"another member", bob_.uin, "tracker", "plugin not found"},
           {"code change", alice_.uin, "tracker-2", "invalid plugin config: MCP code cannot be changed"},
       }) {
    SCOPED_TRACE(tc.name);
    static_cast<MCPPluginConfig&>(up) = remote(tc.code);
    auto got = service_.update_mcp_plugin(ctx_, org_, tc.uin, added->public_id, &up);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.error);
  }
  static_cast<MCPPluginConfig&>(up) = remote("");
  // The creator lookup comes before the blank code is filled in, so a member who did not create
  // the plugin gets the same error whatever the request holds.
  EXPECT_TRUE(service_.update_mcp_plugin(ctx_, org_, bob_.uin, added->public_id, &up).error().is(ErrPluginNotFound));
  EXPECT_EQ(current(added->public_id).revision, 2);  // nothing written by the refusals

  // A platform connector is reconnected, not edited.
  types::Plugin connector = make_plugin(org_, "jira-abc", "mcp", "private", {});
  auto locked = db::get_plugin_by_id(ctx_, db_, db::unscoped, connector.id);
  ASSERT_TRUE(locked && *locked);
  // The update looks plugins up by creator, so alice has to be the creator here; otherwise the
  // call could stop at "plugin not found" and never reach the connector check.
  auto fix = sql::update<types::Plugin>(ctx_, db_, sql::where("id = ?", {connector.id}),
                                        {sql::set("created_by", alice_.uin)});
  ASSERT_TRUE(fix);
  types::PluginRevision crev;
  crev.plugin_id = connector.id;
  crev.revision = 1;
  // The nested "mcp" object is a valid server definition in itself; the outer "connector/v1"
  // schema is what makes the update refuse it.
  crev.definition.text =
      R"({"schema":"connector/v1","channel":"jira","mode":"mcp_only","auth":{"type":"form","bindings":{}},)"
      R"("mcp":{"schema":"mcp/v1","transport":"http","name":"jira","url":"https://mcp.example.com/mcp"}})";
  ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, crev));
  ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, connector.id, 1, alice_.uin));
  // The code matches the stored one and the rest is valid, which leaves the connector rule as the
  // only reason to refuse.
  static_cast<MCPPluginConfig&>(up) = remote("jira-abc");
  auto refused = service_.update_mcp_plugin(ctx_, org_, alice_.uin, connector.public_id, &up);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid plugin config: platform connector must be reconnected instead of edited as a custom MCP");
}

// Every test of the fixture runs once per database, so the rules must hold on both Postgres and
// SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, MCPPluginIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

// A separate fixture name lets the race have its own parameter list. The tests of the parent
// fixture are not run again through it.
class MCPPluginConcurrency : public MCPPluginIntegration {};

// Both members add the same code at the same time. Whether the loser is stopped by the lookup or
// by the unique constraint depends on timing, and both paths must give the same message.
TEST_P(MCPPluginConcurrency, TwoAddsOfOneCodeOneWins) {
  auto add = [&](std::uint64_t uin) {
    AddMCPPluginRequest req;
    static_cast<MCPPluginConfig&>(req) = remote("shared");
    // The request lives inside the lambda, so each thread has its own and the two calls share only
    // the service and the database.
    return service_.add_mcp_plugin(ctx_, org_, uin, &req);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = std::async(std::launch::async, add, alice_.uin);
    auto b = std::async(std::launch::async, add, bob_.uin);
    auto ra = a.get();
    auto rb = b.get();
    // Differing truth values mean exactly one success; if both failed or both succeeded, the round
    // stops here.
    ASSERT_NE(bool(ra), bool(rb)) << (ra ? rb.error().message() : ra.error().message());
    const auto& lost = ra ? rb : ra;
    EXPECT_EQ(lost.error().message(), "invalid plugin config: MCP code already exists");
    const auto& won = ra ? ra : rb;
    auto p = db::get_plugin_by_public_id(ctx_, db_, org_, won->public_id);
    ASSERT_TRUE(p && *p);
    // Removing the winner frees the code. Without this, both adds of the next round would fail and
    // the check for a single winner would not hold.
    ASSERT_TRUE(db::soft_delete_plugin(ctx_, db_, org_, won->public_id, alice_.uin));
  }
}

INSTANTIATE_TEST_SUITE_P(Postgres, MCPPluginConcurrency, ::testing::Values(platform::sql::Dialect::postgres),
                         infra::db::test::dialect_param_name);

// ---- Connection test ----

std::shared_ptr<const platform::http::OutboundGuard> guard(std::vector<std::string> allowed) {
  // The list holds the address ranges the operator allows in addition to the default rules. An
  // empty list gives the same guard settings the service falls back to.
  auto g = platform::http::OutboundGuard::create(allowed);
  EXPECT_TRUE(g);
  return g ? *g : nullptr;
}

// A streamable-HTTP MCP server answering from `fn(method)`: an initialize result, an error, or a stall.
std::function<FakeReply(const RecordedRequest&)> scripted(std::function<FakeReply(const std::string&)> fn) {
  // JSON-RPC notifications carry no id and expect no result, so they get an empty 202 and never
  // reach `fn`. Only real requests such as initialize and tools/list are scripted.
  return [fn](const RecordedRequest& r) {
    auto msg = boost::json::parse(r.body).as_object();
    const std::string method(msg.at("method").as_string());
    if (!msg.contains("id")) return FakeReply::text(202, "");
    return fn(method);
  };
}

// Both arguments are pasted in as raw JSON: an id of "1" becomes the number 1, and the result must
// already be valid JSON. The session header lets a test check that the client sends it back on
// later requests.
FakeReply rpc_result(const std::string& id, const std::string& result) {
  return FakeReply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}")
      .with_header("Mcp-Session-Id", "s-1");
}

const std::string kInit = R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}})";

class MCPConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake server listens on loopback, which the guard refuses unless this range is allowed.
    service_.outbound_guard = guard({"127.0.0.0/8"});
    // Keeps the stalled cases short: each waits for the full timeout before it fails.
    service_.mcp_test_timeout = std::chrono::milliseconds(1500);
  }
  Result<TestMCPPluginResponse> run(const std::string& url, std::string transport = "http",
                                    std::map<std::string, std::string> headers = {}, std::string token = "") {
    TestMCPPluginRequest req;
    req.transport = std::move(transport);
    req.url = url;
    req.headers = std::move(headers);
    req.bearer_token = std::move(token);
    return service_.test_mcp_plugin(Context::background(), &req);
  }
  PluginServiceImpl service_;
  FakeHttpServer fake_;
};

// Each path of the fake server breaks the exchange at a different step, so the message shows which
// step the service blamed. The requests recorded for the good path are then checked one by one.
TEST_F(MCPConnectionTest, StepFailuresAndHeaders) {
  fake_.on("POST /ok", scripted([](const std::string& m) {
             // The replies are numbered to match the client: initialize is request 1 and
             // tools/list request 2, as the notification between them takes no id. The
             // "nextCursor" offers another page that the probe is expected to leave alone.
             return m == "initialize" ? rpc_result("1", kInit) : rpc_result("2", R"({"tools":[{"name":"a","inputSchema":{"type":"object"}},{"name":"b","inputSchema":{"type":"object"}}],"nextCursor":"p2"})");
           }));
  fake_.on("DELETE /ok", FakeReply::text(200, ""));
  fake_.on("POST /init-error", FakeReply::json(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad version"}})"));
  fake_.on("POST /list-error", scripted([](const std::string& m) {
             return m == "initialize" ? rpc_result("1", kInit)
                                      : FakeReply::json(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no tools"}})");
           }));
  // A stall must end through the test timeout and be reported as the step that was waiting, not as
  // a connection failure.
  fake_.on("POST /init-stall", FakeReply::json(200, "{}").with_fault(::malvoss::testing::Fault::stall));
  fake_.on("POST /list-stall", scripted([](const std::string& m) {
             return m == "initialize" ? rpc_result("1", kInit)
                                      : FakeReply::json(200, "{}").with_fault(::malvoss::testing::Fault::stall);
           }));
  fake_.on("DELETE /list-stall", FakeReply::text(200, ""));
  // The server was reached, so a 500 on the first request counts as a failed initialize and not as
  // a failed connection.
  fake_.on("POST /http-error", FakeReply::text(500, "boom"));

  struct Case {
    std::string path;
    std::string error;  // "" = ok
  };
  for (const auto& tc : std::vector<Case>{{"/ok", ""},
                                          {"/init-error", "MCP initialize failed"},
                                          {"/http-error", "MCP initialize failed"},
                                          {"/list-error", "MCP tools/list failed"},
                                          {"/init-stall", "MCP initialize failed"},
                                          {"/list-stall", "MCP tools/list failed"}}) {
    SCOPED_TRACE(tc.path);
    auto got = run(fake_.url() + tc.path);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->ok);
      EXPECT_EQ(got->tool_count, 2);  // the first page only
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrInvalidPluginConfig));
    EXPECT_EQ(got.error().message(), "invalid plugin config: " + tc.error);
  }
  fake_.release();

  // The handshake as sent: the pinned protocol, the test client, no capabilities; the session kept
  // and ended.
  std::vector<RecordedRequest> ok;
  for (const auto& r : fake_.requests())
    if (r.path == "/ok") ok.push_back(r);
  // Four requests in order: initialize, the initialized notification, one tools/list and the
  // DELETE that ends the session. A fifth would mean that the second page had been fetched.
  ASSERT_EQ(ok.size(), 4u);
  auto init = boost::json::parse(ok[0].body).as_object();
  EXPECT_EQ(init.at("params"), boost::json::parse(R"({"protocolVersion":"2025-11-25","capabilities":{},)"
                                                  R"("clientInfo":{"name":"Tovrin MCP Test","version":"1.0"}})"));
  EXPECT_EQ(ok[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(boost::json::parse(ok[1].body).at("method"), "notifications/initialized");
  EXPECT_EQ(ok[1].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(boost::json::parse(ok[2].body).at("method"), "tools/list");
  // A first listing has no cursor, so the member must be absent altogether and not sent empty.
  EXPECT_FALSE(boost::json::parse(ok[2].body).as_object().contains("params"));
  EXPECT_EQ(ok[2].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(ok[3].method, "DELETE");

  // An explicit Authorization header wins over the token; the token alone becomes a bearer.
  fake_.clear_requests();
  // The header name is in lower case to show that the match ignores case; a case-sensitive check
  // would add a second Authorization header. The padded transport is accepted as well.
  ASSERT_TRUE(run(fake_.url() + "/ok", " HTTP ", {{"authorization", "Basic eA=="}}, "tok"));
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.header("Authorization"), "Basic eA==");
  fake_.clear_requests();
  // A blank transport falls back to HTTP, and the token loses its blanks before "Bearer " is put
  // in front.
  ASSERT_TRUE(run(fake_.url() + "/ok", "", {}, " tok "));
  EXPECT_EQ(fake_.requests().at(0).header("Authorization"), "Bearer tok");
}

// Covers refusals that must happen without any traffic. The route is a working one, so a check
// that let a call through would show up as a success or in the request count.
TEST_F(MCPConnectionTest, RefusedBeforeConnecting) {
  fake_.on("POST /ok", scripted([](const std::string& m) {
             return m == "initialize" ? rpc_result("1", kInit) : rpc_result("2", R"({"tools":[]})");
           }));
  struct Case {
    std::string name;
    std::string url;
    std::string transport;
    std::string token;
    std::string error;
  };
  // The same server under a host name, so the guard's handling of a resolved name is tested next
  // to that of a literal address.
  const std::string local = "http://localhost:" + std::to_string(fake_.port()) + "/ok";
  for (const auto& tc : std::vector<Case>{
           {"stdio", fake_.url() + "/ok", "stdio", "", "stdio MCP connections are tested when a Worker starts the project Run"},
           {"user info", "http://u:p@127.0.0.1:1/ok", "http", "", "URL must be an absolute HTTP or HTTPS URL without user info"},
           {"token with line feed", fake_.url() + "/ok", "http", "a\nb", "Bearer token contains invalid characters"},
           {"10.0.0.1", "http://10.0.0.1:9/mcp", "http", "", "MCP connection failed"},
           {"10.0.0.1 over sse", "http://10.0.0.1:9/sse", "sse", "", "MCP connection failed"},
       }) {
    SCOPED_TRACE(tc.name);
    // Filled by position: transport, URL, token, headers. A new field in the middle of the request
    // type would shift these values.
    TestMCPPluginRequest req{tc.transport, tc.url, tc.token, {}};
    auto got = service_.test_mcp_plugin(Context::background(), &req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid plugin config: " + tc.error);
  }
  EXPECT_EQ(service_.test_mcp_plugin(Context::background(), nullptr).error().message(),
            "invalid plugin config: request is required");

  // Loopback: refused without the operator's allowance (also under the name "localhost"), then
  // accepted with it.
  for (auto allowance : {std::shared_ptr<const platform::http::OutboundGuard>{}, guard({})}) {
    service_.outbound_guard = allowance;
    for (const auto& url : {fake_.url() + "/ok", local}) {
      SCOPED_TRACE(url);
      auto got = run(url);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid plugin config: MCP connection failed");
    }
  }
  // Counts from the start of the test, so it covers the table above as well as the guard cases. It
  // has to stay before the allowed calls below, which do reach the server.
  EXPECT_EQ(fake_.request_count(), 0u);
  service_.outbound_guard = guard({"127.0.0.0/8"});
  for (const auto& url : {fake_.url() + "/ok", local}) {
    auto got = run(url);
    ASSERT_TRUE(got) << url << ": " << got.error().message();
    EXPECT_EQ(got->tool_count, 0);
  }
}

// The reference server of the protocol's own project, run from the pinned npm packages.
class EverythingServer : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need that. A failure in here ends only this function,
  // so callers must check for it themselves.
  void start(const std::string& mode) {
    const auto script = kRoot / "testing/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    // A missing package fails the test and does not skip it; the message says how to install it.
    ASSERT_TRUE(std::filesystem::exists(script)) << "run npm ci in testing/";
    auto port = ::malvoss::testing::free_port();
    ASSERT_TRUE(port);
    port_ = *port;
    auto dir = ::malvoss::testing::TempDir::create("mcp-everything");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto child = ::malvoss::testing::ChildProcess::spawn(
        {.argv = {"node", script.string(), mode}, .env = {{"PORT", std::to_string(port_)}}, .cwd = dir_->path(),
         .log = dir_->path() / "server.log"});
    ASSERT_TRUE(child) << child.error().message();
    child_.emplace(std::move(*child));
    // The process exists before its port accepts connections, so waiting here keeps the first
    // probe from racing the server's start-up.
    auto up = ::malvoss::testing::wait_for_port(port_, std::chrono::seconds(30), &*child_);
    ASSERT_TRUE(up) << up.error().message();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Members are destroyed in reverse order, so the child declared after this directory goes first;
  // it uses the directory as its working directory and for its log.
  std::optional<::malvoss::testing::TempDir> dir_;
  std::optional<::malvoss::testing::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// Runs the probe against an independent server on both remote transports, and compares its tool
// count with the count a separate Node script obtains.
TEST_F(EverythingServer, StreamableHttpAndSse) {
  struct Case {
    std::string mode, path, transport;
  };
  for (const auto& tc : std::vector<Case>{{"streamableHttp", "/mcp", "http"}, {"sse", "/sse", "sse"}}) {
    SCOPED_TRACE(tc.mode);
    // The previous server is dropped before start() replaces the temporary directory it was
    // running in.
    child_.reset();
    start(tc.mode);
    // Needed because a fatal failure inside start() does not stop this test; going on would use a
    // server that never came up.
    if (HasFatalFailure()) return;
    auto expected = ::malvoss::testing::node_output(kRoot / "testing/mcp_list_tools.mjs", {url(tc.path), tc.transport});
    ASSERT_TRUE(expected) << expected.error().message();

    PluginServiceImpl service;
    service.outbound_guard = guard({"127.0.0.0/8"});
    TestMCPPluginRequest req{tc.transport, url(tc.path), "", {}};
    auto got = service.test_mcp_plugin(Context::background(), &req);
    ASSERT_TRUE(got) << got.error().message() << "\n" << child_->log_tail();
    EXPECT_TRUE(got->ok);
    EXPECT_GT(got->tool_count, 0);
    // The script prints its count as text, normally with a line break, so it is trimmed and the
    // service's number is turned into text for the comparison.
    EXPECT_EQ(std::to_string(got->tool_count), std::string(platform::trim_space(*expected)));

    // The same server without the operator's allowance.
    service.outbound_guard = nullptr;
    auto refused = service.test_mcp_plugin(Context::background(), &req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid plugin config: MCP connection failed");
  }
}

}  // namespace
}  // namespace malvoss::service::plugin
