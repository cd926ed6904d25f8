// The plugin, MCP platform, OAuth callback and marketplace routes through the API test assembly:
// PostgreSQL, the real plugin service, the engine on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/apitest/assembly.hpp"
#include "api/handler/marketplace.hpp"
#include "api/handler/plugin.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/providers/baidunetdisk/baidunetdisk.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/http/url.hpp"
#include "platform/text/crypto.hpp"
#include "service/plugin/connector_oauth.hpp"
#include "service/plugin/connector_sync.hpp"
#include "service/plugin/service.hpp"
#include "skill/cache/cache.hpp"
#include "testing/fake_http.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"


namespace malvoss::api::handler {
namespace {

namespace plugin = service::plugin;
namespace db = infra::db;
namespace filestore = infra::filestore;
using apitest::Assembly;
using apitest::Member;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::WireResponse;
using platform::Context;
using platform::Error;

// Uses the error_code overload, so a body that is not JSON does not throw. Such a body, or JSON
// that is not an object, gives an empty object, which code_of then reads as -1 and message_of as
// "".
boost::json::object parse(const WireResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}
// -1 means the reply carried no code, which the tables below use for a path that no route takes:
// the row "neither update route" expects status 404 with code -1.
std::int64_t code_of(const WireResponse& r) {
  auto o = parse(r);
  return o.contains("code") ? o.at("code").to_number<std::int64_t>() : -1;
}
std::string message_of(const WireResponse& r) {
  auto o = parse(r);
  return o.contains("message") ? std::string(o.at("message").as_string()) : "";
}

std::shared_ptr<const platform::http::OutboundGuard> loopback_guard() {
  auto g = platform::http::OutboundGuard::create({"127.0.0.0/8"});
  EXPECT_TRUE(g) << g.error().message();
  return g ? *g : nullptr;
}

// The real service, with the connect requests it received recorded and the marketplace's
// latest-version calls counted.
class Recording final : public plugin::PluginService, public plugin::OfficialPluginMarketplaceService {
 public:
  // Shares the implementation with the fixture instead of copying it, so a field changed through
  // impl_ in the middle of a test takes effect behind this wrapper too.
  explicit Recording(std::shared_ptr<plugin::PluginServiceImpl> s) : s_(std::move(s)) {}
  // Guards connects, which is written where the service call runs and read from the test's own
  // thread. It is mutable, like the two records below, because the service methods are const.
  mutable std::mutex mu;
  // One entry for each connect call, in order of arrival. nullopt records a null request pointer,
  // which is different from a request without values.
  mutable std::vector<std::optional<plugin::ConnectMCPPlatformRequest>> connects;
  mutable std::atomic<int> latest_calls{0};

// Writes one forwarding override. PARAMS and ARGS are passed in parentheses so that their commas
// do not split the macro's arguments, and override turns a signature that drifts from the
// interface into a compile error. The two methods that record something are written out by hand
// below.
#define FWD(R, name, PARAMS, ARGS) \
  platform::Result<plugin::R> name PARAMS const override { return s_->name ARGS; }
  FWD(AddSkillPluginResponse, add_skill_plugin,
      (const Context& c, std::uint64_t o, std::uint64_t u, const plugin::AddSkillPluginRequest* r), (c, o, u, r))
  FWD(PluginPermissionSettingsView, get_plugin_permissions,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view id), (c, o, u, id))
  FWD(PluginPermissionSettingsView, update_plugin_permissions,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view id,
       const plugin::UpdatePluginPermissionsRequest* r),
      (c, o, u, id, r))
  FWD(PluginView, add_mcp_plugin, (const Context& c, std::uint64_t o, std::uint64_t u, const plugin::AddMCPPluginRequest* r),
      (c, o, u, r))
  FWD(PluginView, update_mcp_plugin,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view id, const plugin::UpdateMCPPluginRequest* r),
      (c, o, u, id, r))
  FWD(TestMCPPluginResponse, test_mcp_plugin, (const Context& c, const plugin::TestMCPPluginRequest* r), (c, r))
  FWD(ListMCPPlatformsResponse, list_mcp_platforms, (const Context& c, std::uint64_t o, std::uint64_t u), (c, o, u))
  FWD(TestMCPPluginResponse, test_mcp_platform, (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view p),
      (c, o, u, p))
  FWD(StartMCPPlatformOAuthResponse, start_mcp_platform_oauth,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view p), (c, o, u, p))
  FWD(MCPPlatformOAuthStatusResponse, get_mcp_platform_oauth_status,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view p, std::string_view a), (c, o, u, p, a))
  FWD(MCPPlatformOAuthStatusResponse, complete_mcp_platform_oauth,
      (const Context& c, std::string_view p, std::string_view s, std::string_view k, std::string_view e,
       std::string_view cs),
      (c, p, s, k, e, cs))
  FWD(ListPluginsResponse, list_plugins, (const Context& c, std::uint64_t o, std::uint64_t u, const plugin::ListPluginsRequest& r),
      (c, o, u, r))
  FWD(ListPluginsResponse, list_builtin_skills, (const Context& c), (c))
  FWD(GetPluginResponse, get_plugin, (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view id), (c, o, u, id))
  FWD(ListPluginVersionsResponse, list_plugin_versions,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view id), (c, o, u, id))
  FWD(DeletePluginResponse, delete_plugin,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view id, const plugin::DeletePluginRequest& r),
      (c, o, u, id, r))
  FWD(PluginInstallationStatusResponse, get_plugin_installation_status,
      (const Context& c, std::uint64_t o, std::uint64_t u, const plugin::GetPluginInstallationStatusRequest* r),
      (c, o, u, r))
  FWD(ResolveSkillDownloadURLsResponse, resolve_skill_download_urls,
      (const Context& c, std::uint64_t o, std::string_view k, std::uint64_t id,
       const plugin::ResolveSkillDownloadURLsRequest* r),
      (c, o, k, id, r))
  FWD(ListOfficialPluginMarketplaceItemsResponse, list_official_plugin_marketplace_items,
      (const Context& c, std::uint64_t o, const plugin::ListOfficialPluginMarketplaceItemsRequest* r), (c, o, r))
  FWD(OfficialPluginMarketplaceItemView, get_official_plugin_marketplace_item,
      (const Context& c, std::uint64_t o, std::string_view id), (c, o, id))
  FWD(InstallOfficialPluginResponse, install_official_plugin,
      (const Context& c, std::uint64_t o, std::uint64_t u, std::string_view id), (c, o, u, id))
#undef FWD

  platform::Result<plugin::ConnectMCPPlatformResponse> connect_mcp_platform(
      const Context& c, std::uint64_t o, std::uint64_t u, std::string_view p,
      const plugin::ConnectMCPPlatformRequest* r) const override {
    {
      // The request is copied before it is forwarded, so the record does not depend on how long
      // the pointer stays valid. The inner block releases mu before the service call, which
      // therefore never runs under the lock.
      std::lock_guard lk(mu);
      connects.push_back(r ? std::optional(*r) : std::nullopt);
    }
    return s_->connect_mcp_platform(c, o, u, p, r);
  }
  platform::Result<plugin::OfficialPluginLatestVersionResponse> get_official_plugin_latest_version(
      const Context& c, const plugin::GetOfficialPluginLatestVersionRequest* r) const override {
    // Counted on entry, whatever the service then answers, so an unchanged count proves that the
    // handler refused the request on its own.
    ++latest_calls;
    return s_->get_official_plugin_latest_version(c, r);
  }

 private:
  std::shared_ptr<plugin::PluginServiceImpl> s_;
};

// Reply of the fake provider's token endpoint. The access_token key is also the one named in the
// connector's header template in SetUp.
const std::string kTokens = R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":3600,"scope":"basic"})";

// Gives each test its own assembly, file store, fake provider and signed-up user. SetUp goes in a
// fixed order: database and store, then the service, then the connector row, then the routes, and
// only then serving and sign-up.
class PluginRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Assembly::start({.name = "plugin_routes"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    auto d = malvoss::testing::TempDir::create("plugin-routes");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    // The store is set up through a free function and upload() passes no store, so every SetUp has
    // to point it at the temp directory of the current test before anything is uploaded.
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (tmp_->path() / "store").string();
    ASSERT_TRUE(filestore::init(&section));

    // Filled field by field. The database and clock are those of the assembly, so rows that a test
    // writes through a_->db() are visible to the service, and the service and its OAuth manager
    // agree on the time.
    impl_ = std::make_shared<plugin::PluginServiceImpl>();
    impl_->db = a_->db();
    impl_->user_repo = a_->edition()->user();
    impl_->clock = &a_->clock();
    // The client's OAuth host is the fake server, so a code exchange arrives at provider_ and can
    // be counted there.
    impl_->oauth = std::make_shared<const plugin::ConnectorOAuthManager>(
        infra::providers::baidunetdisk::Client({.oauth_host = provider_.url()}), a_->clock());
    impl_->outbound_guard = loopback_guard();
    svc_ = std::make_shared<Recording>(impl_);

    // The single OAuth connector that the platform tests use under the code "drive".
    // PlatformsListAndConnect expects exactly one platform, so another connector added here
    // changes that test.
    types::MCPConnectorSpec s;
    s.channel = "drive";
    s.name = "Drive";
    s.status = "active";
    s.transport = "http";
    s.url = "https://mcp.example.com/mcp";
    s.auth_type = "oauth";
    s.auth_config.handler = "baidu-netdisk";
    s.auth_config.oauth = types::MCPChannelOAuthConfig{"key", "app-secret", "https://app.example.com/cb", {"basic"}};
    s.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{access_token}}";
    // Writes the connector to the database, where the service finds it as a platform. This has to
    // come before the first request that names "drive".
    auto op = plugin::sync_system_connector_template(a_->ctx(), a_->db(), (tmp_->path() / "skills").string(), s,
                                                     &a_->clock());
    ASSERT_TRUE(op) << op.error().message();
    provider_.on("GET /oauth/2.0/token", FakeReply::json(200, kTokens));

    // Both handlers are gone when SetUp returns, while their routes go on serving. The registered
    // routes must therefore hold the service and pool themselves and not refer back to the handler
    // objects.
    PluginHandler h(svc_, a_->pool());
    h.register_routes(a_->engine().org());
    // The callback goes on the v1 group, not the org group: the provider's redirect arrives
    // without a bearer token, and the org group answers 401 to such a request.
    h.register_oauth_callback_routes(a_->engine().v1());
    MarketplaceHandler(svc_, a_->pool()).register_routes(a_->engine().org());
    // Serving starts after all routes are registered.
    ASSERT_TRUE(a_->serve());
    // Her token goes with each call of req(), and her org and uin own the uploads and the rows
    // that tests insert.
    auto m = a_->sign_up("alice@example.com");
    ASSERT_TRUE(m) << m.error().message();
    alice_ = *m;
  }

  // Stores the bytes directly through the file store, without an HTTP upload, and returns the
  // public id that a skill request passes as file_upload_id. On failure it records the error and
  // returns an empty string.
  std::string upload(const std::string& name, const std::string& bytes) {
    filestore::UploadParams p;
    p.data = bytes;
    p.filename = name;
    p.original_name = name;
    p.mime_type = "application/zip";
    p.org_id = alice_.org_id;
    p.owner_id = alice_.uin;
    // The random part keeps two uploads with the same file name from sharing an object key.
    p.object_key = "attachment/" + std::to_string(alice_.org_id) + "/uploads/" + platform::crypto::uuid_v4();
    p.purpose = "attachment";
    auto f = filestore::upload(a_->ctx(), a_->db(), p);
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->public_id : std::string();
  }
  static std::string zip_of(const std::string& skill_md) {
    auto zip = skill::cache::generate_skill_zip(skill_md, {});
    EXPECT_TRUE(zip) << zip.error().message();
    return zip ? *zip : "";
  }
  // A zip whose only SKILL.md is in a folder.
  std::string nested_zip() {
    const auto path = tmp_->path() / "nested.zip";
    // Needs python3 on the path. The doubled backslash in the C++ literal reaches Python as \n,
    // which Python turns into the line breaks of the front matter. The zip path is quoted for the
    // shell with single quotes, so it must not contain one itself.
    const std::string cmd = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                            "z.writestr('docs/SKILL.md','---\\nname: x\\n---\\n'); z.close()\" '" +
                            path.string() + "'";
    // If the command fails, the file cannot be opened and the returned string is empty, so the
    // recorded failure here is the one to look at first.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sends the request as alice. Tests that need a caller without a token use a_->request with an
  // empty token, or a_->get.
  WireResponse req(std::string_view method, std::string_view path, std::string_view body = {},
                   std::vector<std::string> headers = {}) {
    return a_->request(method, path, body, alice_.token, std::move(headers));
  }

  std::unique_ptr<Assembly> a_;
  std::optional<malvoss::testing::TempDir> tmp_;
  FakeHttpServer provider_;
  // Kept beside svc_ so that a test can change the running service, as McpTestAgainstTheSdkServer
  // does with outbound_guard.
  std::shared_ptr<plugin::PluginServiceImpl> impl_;
  // Held by its concrete type, because the tests read connects and latest_calls from it.
  std::shared_ptr<Recording> svc_;
  Member alice_;
};

// Runs one request for each row and compares status, envelope code and, where given, message.
// Accepted requests carry code 0 and "success".
TEST_F(PluginRoutes, RefusalsAndServiceAnswers) {
  // Uploaded once and used twice: by the table row that checks status and code, and by the request
  // after the loop that looks at the text.
  const std::string no_root = upload("nested.zip", nested_zip());
  struct Case {
    std::string name, method, path, body;
    int status;
    std::int64_t code;
    std::string message;  // empty: not checked
  };
  // Some rows fix the order of checks. "bad visibility" names a plugin that does not exist and
  // still gets 400, so the body is checked before the lookup. "%20%20" decodes to two spaces and
  // counts as a missing id. PUT on mcp/permissions fits both two-part update paths, and is
  // expected to be taken as an MCP plugin whose id is "permissions", hence 404 and not a complaint
  // about visibility.
  const Case cases[] = {
      {"mode in capitals", "POST", "/v1/plugins/skills", R"({"mode":"File","file_upload_id":"f"})", 400, 40001,
       "mode must be file or github"},
      {"file mode with both", "POST", "/v1/plugins/skills", R"({"mode":"file","file_upload_id":"f","github_url":"g"})",
       400, 40001, "file mode requires file_upload_id only"},
      {"github mode without link", "POST", "/v1/plugins/skills", R"({"mode":"github","file_upload_id":"f"})", 400,
       40001, "github mode requires github_url only"},
      {"blank plugin_id", "GET", "/v1/plugins/%20%20", "", 400, 40001, "plugin_id is required"},
      {"kind without code", "GET", "/v1/plugins/installation-status?kind=skill", "", 400, 40001,
       "kind and code are required"},
      {"limit not a number", "GET", "/v1/plugins?limit=ten", "", 400, 40001,
       "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {"unknown plugin", "GET", "/v1/plugins/plugin_nope", "", 404, 40401, "plugin not found"},
      {"skill without root SKILL.md", "POST", "/v1/plugins/skills",
       R"({"mode":"file","file_upload_id":")" + no_root + R"("})", 400, 40001, ""},
      {"bad visibility", "PUT", "/v1/plugins/plugin_nope/permissions", R"({"visibility":"everyone","members":[]})",
       400, 40001, "invalid plugin permission request: visibility must be public or private"},
      {"update of an unknown MCP plugin", "PUT", "/v1/plugins/mcp/permissions", R"({"name":"n"})", 404, 40401,
       "plugin not found"},
      {"neither update route", "PUT", "/v1/plugins/a/b", "{}", 404, -1, ""},
      {"mcp without name", "POST", "/v1/plugins/mcp", R"({"transport":"http","url":"http://127.0.0.1:1/mcp"})", 400,
       40002, ""},
      {"status without attempt", "GET", "/v1/plugins/mcp/platforms/drive/oauth/status", "", 400, 40001,
       "platform_code and attempt_id are required"},
      {"installation status", "GET", "/v1/plugins/installation-status?kind=skill&code=none", "", 200, 0, "success"},
      {"builtin skills", "GET", "/v1/plugins/builtin-skills", "", 200, 0, "success"},
      {"download urls of nothing downloadable", "POST", "/v1/plugins/skills/download-urls",
       R"({"skill_codes":["none"]})", 200, 0, "success"},
      {"download urls with a bad body", "POST", "/v1/plugins/skills/download-urls", R"({"skill_codes":"x"})", 400,
       40001, ""},
  };
  // EXPECT, not ASSERT, lets the remaining rows run after a failure, and the trace names the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = req(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(code_of(r), c.code) << r.body;
    if (!c.message.empty()) EXPECT_EQ(message_of(r), c.message);
  }
  // The package mistake keeps its own text.
  auto r = req("POST", "/v1/plugins/skills", R"({"mode":"file","file_upload_id":")" + no_root + R"("})");
  EXPECT_NE(message_of(r).find("SKILL.md"), std::string::npos) << r.body;
  // No caller: the group answers first.
  EXPECT_EQ(a_->get("/v1/plugins").status, 401);
}

// Asks the two error tables directly, without the fixture, so no database or server is involved.
TEST(PluginWriters, ErrorTables) {
  // An internal failure whose text holds an address. It matches no rule, so the client must get
  // the fixed internal message in its place.
  const Error other = Error::make("dial tcp 10.0.0.1:5432: connection refused");
  struct Case {
    std::string name;
    const response::ErrorMap& map;
    Error err;
    int status;
    std::int64_t code;
    std::string message;
  };
  const auto& p = plugin_service_errors();
  const auto& m = marketplace_service_errors();
  // platform::wrap puts its text and a colon before the original message: "delete plugin" around
  // the forbidden error reads "delete plugin: permission denied". The plugin table still
  // recognises the wrapped errors and also some by text alone. The marketplace table accepts only
  // the bare not-found error: wrapped as "load item" it becomes 500 with the internal message.
  const Case cases[] = {
      {"not found", p, plugin::ErrPluginNotFound, 404, 40401, "plugin not found"},
      {"forbidden wrapped", p, platform::wrap(plugin::ErrPluginForbidden, "delete plugin"), 403, 40301,
       "delete plugin: permission denied"},
      {"permission detail", p, platform::wrap(plugin::ErrInvalidPluginPermission, "x"), 400, 40001, "x: invalid plugin permission request"},
      {"unsupported", p, plugin::ErrPluginPermissionUnsupported, 400, 40001, plugin::ErrPluginPermissionUnsupported.message()},
      {"config", p, platform::wrap(plugin::ErrInvalidPluginConfig, "add"), 400, 40002, "add: invalid plugin config"},
      {"definition text", p, Error::make("parse definition: bad json"), 400, 40002, "parse definition: bad json"},
      {"plugin kind text", p, Error::make("unsupported plugin kind \"x\""), 400, 40002, "unsupported plugin kind \"x\""},
      {"skill package", p, plugin::invalid_skill_package(Error::make("SKILL.md must be at the package root")), 400,
       40001, "SKILL.md must be at the package root"},
      {"database down", p, other, 500, 50001, std::string(response::kInternalMessage)},
      {"market bare not found", m, plugin::ErrPluginNotFound, 404, 40401, "plugin not found"},
      {"market wrapped not found", m, platform::wrap(plugin::ErrPluginNotFound, "load item"), 500, 50001,
       std::string(response::kInternalMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.map.answer(c.err);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
}

// Follows one skill from upload to removal. Each stage needs the one before: the plugin must exist
// to be bound, be bound to be unbound, and still exist afterwards to be deleted.
TEST_F(PluginRoutes, UploadedSkillIsListedUnboundAndDeleted) {
  // The name in the front matter becomes the plugin's code, which the listing and the database
  // lookup below rely on.
  const std::string id = upload("hello.zip", zip_of("---\nname: hello\ndescription: Says hello\n---\nHi.\n"));
  // Mode and upload id are sent with spaces around them and must be accepted, so both are trimmed.
  // Letter case is not forgiven: the refusal table expects "File" to fail.
  auto added = req("POST", "/v1/plugins/skills", R"({"mode":" file ","file_upload_id":" )" + id + R"( "})");
  // Must stop the test on failure, since the next line reads nested fields and at() throws when
  // one is absent.
  ASSERT_EQ(added.status, 200) << added.body;
  const auto pid = std::string(parse(added).at("data").at("plugin").at("public_id").as_string());

  auto listed = req("GET", "/v1/plugins?kind=skill&limit=20");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Copies the array out, because parse() returns a temporary that is gone at the end of this
  // statement.
  const auto plugins = parse(listed).at("data").at("plugins").as_array();
  ASSERT_EQ(plugins.size(), 1u) << listed.body;
  EXPECT_EQ(plugins[0].at("code").as_string(), "hello");
  EXPECT_EQ(plugins[0].at("public_id").as_string(), pid);

  // A project holding the Skill: unbinding, then nothing left to unbind.
  types::Project project;
  project.public_id = "prj_one";
  project.org_id = alice_.org_id;
  project.owner_id = alice_.uin;
  project.name = "one";
  // Has to come before the resource, which stores project.id in biz_id. The resource in turn
  // supplies the resource_id of the role binding.
  ASSERT_TRUE(db::create_project(a_->ctx(), a_->db(), project));
  types::Resource res;
  res.org_id = alice_.org_id;
  res.uin = alice_.uin;
  res.type = std::string(types::kResourceTypeProject);
  res.biz_id = project.id;
  ASSERT_TRUE(db::create_resource(a_->ctx(), a_->db(), res));
  // Gives alice the admin role on the project, so the unbind request below comes from a member who
  // holds a role there.
  types::ResourceBinding rb;
  rb.org_id = alice_.org_id;
  rb.uin = alice_.uin;
  rb.resource_id = res.id;
  rb.role = "admin";
  ASSERT_TRUE(db::create_resource_binding(a_->ctx(), a_->db(), rb));
  // Looks the plugin up for its internal id: the binding row stores that one, while the API hands
  // out only public_id. The check below is double because the query can fail and can also succeed
  // without finding a row.
  auto stored = db::get_organization_plugin_by_identity(a_->ctx(), a_->db(), alice_.org_id, "skill", "hello");
  ASSERT_TRUE(stored && *stored);
  types::ProjectPluginBinding b;
  b.project_id = project.id;
  b.plugin_id = (*stored)->id;
  b.config.text = "{}";
  ASSERT_TRUE(db::create_project_plugin_binding(a_->ctx(), a_->db(), b));

  // With project_id the DELETE removes only the project's binding and reports "project_unbound".
  // Repeating it finds no binding and answers 404.
  auto unbound = req("DELETE", "/v1/plugins/" + pid + "?project_id=prj_one");
  EXPECT_EQ(unbound.status, 200) << unbound.body;
  EXPECT_EQ(parse(unbound).at("data").at("operation").as_string(), "project_unbound");
  auto again = req("DELETE", "/v1/plugins/" + pid + "?project_id=prj_one");
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(message_of(again), "plugin not found");
  // Without project_id the plugin itself is deleted. That this succeeds after the 404 above shows
  // that unbinding left the plugin in place.
  auto deleted = req("DELETE", "/v1/plugins/" + pid);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(parse(deleted).at("data").at("operation").as_string(), "deleted");
  EXPECT_EQ(req("GET", "/v1/plugins/" + pid).status, 404);
}

// Tests the connection check against a real MCP server run by node, once for each transport, first
// with the outbound guard and then without it.
TEST_F(PluginRoutes, McpTestAgainstTheSdkServer) {
  // Four steps up from src/api/handler/plugin_routes_test.cpp: handler, api, src, then the
  // repository root. Moving this file to another depth changes the number of steps.
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  const auto script = root / "testing/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(script)) << "run npm ci in testing/";
  struct Case {
    std::string mode, path, transport;
  };
  // Three names for one variant: the argument the server is started with, the URL path it serves,
  // and the transport name the API expects.
  for (const auto& tc : std::vector<Case>{{"streamableHttp", "/mcp", "http"}, {"sse", "/sse", "sse"}}) {
    SCOPED_TRACE(tc.mode);
    // The port is picked here and handed over in PORT, so the test knows the URL without reading
    // the server's output.
    auto port = malvoss::testing::free_port();
    ASSERT_TRUE(port);
    auto child = malvoss::testing::ChildProcess::spawn({.argv = {"node", script.string(), tc.mode},
                                                        .env = {{"PORT", std::to_string(*port)}},
                                                        .cwd = tmp_->path(),
                                                        .log = tmp_->path() / ("mcp-" + tc.mode + ".log")});
    ASSERT_TRUE(child) << child.error().message();
    // The process needs time before it listens, and a request sent earlier would fail for the
    // wrong reason.
    auto up = malvoss::testing::wait_for_port(*port, std::chrono::seconds(30), &*child);
    ASSERT_TRUE(up) << up.error().message();
    const std::string body = R"({"transport":")" + tc.transport + R"(","url":"http://127.0.0.1:)" +
                             std::to_string(*port) + tc.path + R"("})";
    // The previous round ended with the guard set to null, so it has to be restored before the
    // second transport is tried.
    impl_->outbound_guard = loopback_guard();
    auto ok = req("POST", "/v1/plugins/mcp/test", body);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(parse(ok).at("data").at("ok").as_bool());
    EXPECT_GT(parse(ok).at("data").at("tool_count").to_number<std::int64_t>(), 0);
    // The body and the running server are the same as in the accepted request, so the refusal
    // comes from the missing guard and not from a dead server. The message tells the client only
    // that the connection failed.
    impl_->outbound_guard = nullptr;
    auto refused = req("POST", "/v1/plugins/mcp/test", body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(code_of(refused), 40002);
    EXPECT_EQ(message_of(refused), "invalid plugin config: MCP connection failed");
  }
}

TEST_F(PluginRoutes, PlatformsListAndConnect) {
  auto listed = req("GET", "/v1/plugins/mcp/platforms");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto platforms = parse(listed).at("data").at("platforms").as_array();
  ASSERT_EQ(platforms.size(), 1u) << listed.body;
  EXPECT_EQ(platforms[0].at("code").as_string(), "drive");
  EXPECT_EQ(platforms[0].at("auth_type").as_string(), "oauth");

  (void)req("POST", "/v1/plugins/mcp/platforms/drive/connect", R"({"auth_values":{"token":"t"}})");
  (void)req("POST", "/v1/plugins/mcp/platforms/drive/connect", {}, {"Content-Length: 0"});
  (void)req("POST", "/v1/plugins/mcp/platforms/drive/connect");
  // Broken JSON is answered by the handler itself and adds no record, which is why three connects
  // are expected below after four requests.
  EXPECT_EQ(code_of(req("POST", "/v1/plugins/mcp/platforms/drive/connect", "{", {})), 40001);
  std::lock_guard lk(svc_->mu);
  ASSERT_EQ(svc_->connects.size(), 3u);
  ASSERT_TRUE(svc_->connects[0]);
  EXPECT_EQ(svc_->connects[0]->auth_values, (std::map<std::string, std::string>{{"token", "t"}}));
  // A connect without a body, with or without an explicit Content-Length header, must reach the
  // service as a real request with no values and not as a null pointer.
  for (int i : {1, 2}) {
    ASSERT_TRUE(svc_->connects[i]);
    EXPECT_TRUE(svc_->connects[i]->auth_values.empty());
  }
  // lk is still held here, and Recording's connect method waits for the same mutex. The request
  // can finish only because the handler refuses the blank platform code before it calls the
  // service.
  EXPECT_EQ(message_of(req("POST", "/v1/plugins/mcp/platforms/%20/connect")), "platform_code is required");
}

// Shared by the redirects and the result pages. The policy blocks everything but inline styles,
// no-referrer keeps the callback's query out of the Referer header, and no-store keeps the reply
// out of caches.
void expect_security_headers(const WireResponse& r) {
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

// Plays the browser's part of the flow: a start, refused callbacks, a second start, the completed
// callback, the result pages and finally the request log. Later steps depend on earlier ones,
// since the second start replaces the first attempt.
TEST_F(PluginRoutes, OAuthThroughTheBrowser) {
  // Installed before the first request, so the loop at the end sees the log records of the whole
  // flow.
  malvoss::testing::CapturedLogs logs;
  auto started = req("POST", "/v1/plugins/mcp/platforms/drive/oauth/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto data = parse(started).at("data").as_object();
  // The start reply has no state field of its own; the test takes the value from the authorization
  // URL and finds the same one in the cookie.
  EXPECT_FALSE(data.contains("state"));
  const std::string attempt(data.at("attempt_id").as_string());
  auto authorize = platform::url::parse_url(std::string(data.at("authorization_url").as_string()));
  ASSERT_TRUE(authorize);
  const std::string state = authorize->query().at("state").at(0);
  const std::string set_cookie = started.header("Set-Cookie");
  // The path limits the cookie to the callback routes, and Max-Age lets it live for 600 seconds,
  // ten minutes. SameSite=Lax still lets the browser send it when the provider redirects with a
  // top-level GET.
  EXPECT_EQ(set_cookie, "tovrin_mcp_oauth_drive=" + state + "; Path=/v1/plugins/mcp/oauth/; Max-Age=600; HttpOnly; SameSite=Lax");
  const std::string cookie = "Cookie: tovrin_mcp_oauth_drive=" + state;

  // A state naming no plugin, then the provider's refusal (which fails the attempt): each ends
  // on the not-completed page.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"?state=plugin_x.y&code=c", "Cookie: tovrin_mcp_oauth_drive=plugin_x.y"},
      {"?state=" + state + "&error=access_denied", cookie},
  };
  // In the first pair the cookie equals the state, "plugin_x.y", so the comparison of the two
  // passes and the failure must come from the state itself.
  for (const auto& [query, header] : refused) {
    SCOPED_TRACE(query);
    auto r = a_->request("GET", "/v1/plugins/mcp/oauth/drive/callback" + query, {}, {}, {header});
    EXPECT_EQ(r.status, 303) << r.body;
    // The target carries only flow, plugin and result, so code, state and the provider's error
    // text do not travel on to the page's URL.
    EXPECT_EQ(r.header("Location"), "/v1/plugins/callback?flow=mcp_oauth&plugin=drive&result=failed");
    expect_security_headers(r);
  }
  auto failed = req("GET", "/v1/plugins/mcp/platforms/drive/oauth/status?attempt_id=" + attempt);
  EXPECT_EQ(parse(failed).at("data").at("status").as_string(), "failed") << failed.body;

  // A fresh attempt: without the starter's cookie, or with another flow's, nothing is exchanged
  // and the attempt stays pending.
  started = req("POST", "/v1/plugins/mcp/platforms/drive/oauth/start");
  ASSERT_EQ(started.status, 200);
  const std::string attempt2(parse(started).at("data").at("attempt_id").as_string());
  const std::string state2 = platform::url::parse_url(std::string(parse(started).at("data").at("authorization_url").as_string()))
                                 ->query()
                                 .at("state")
                                 .at(0);
  for (const auto& hdr : std::vector<std::vector<std::string>>{{}, {"Cookie: tovrin_mcp_oauth_drive=" + state}}) {
    auto r = a_->request("GET", "/v1/plugins/mcp/oauth/drive/callback?state=" + state2 + "&code=c", {}, {}, hdr);
    EXPECT_EQ(r.header("Location"), "/v1/plugins/callback?flow=mcp_oauth&plugin=drive&result=failed");
  }
  // The count covers the whole test so far, since provider_ is new for each test: neither of the
  // two earlier refusals exchanged anything either.
  EXPECT_EQ(provider_.request_count(), 0u) << "nothing exchanged without the starter's cookie";
  // A callback without the right cookie must not use up the attempt, or the starter could no
  // longer finish it. The provider's refusal above, which came with the right cookie, did end its
  // attempt.
  auto pending = req("GET", "/v1/plugins/mcp/platforms/drive/oauth/status?attempt_id=" + attempt2);
  EXPECT_EQ(parse(pending).at("data").at("status").as_string(), "pending") << pending.body;

  // The provider's redirect with the starter's cookie.
  auto done = a_->request("GET", "/v1/plugins/mcp/oauth/%20drive%20/callback?state=" + state2 + "&code=the-code", {},
                          {}, {"Cookie: tovrin_mcp_oauth_drive=" + state2});
  // The path held "%20drive%20", which decodes to the code with a space on each side. The cookie
  // was still found and the target says plugin=drive, so the callback trims the code.
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header("Location"), "/v1/plugins/callback?flow=mcp_oauth&plugin=drive&result=success");
  expect_security_headers(done);
  // Follows the redirect by hand and without a token, as the page must open for a browser that
  // sends none.
  auto page = a_->get(done.header("Location"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>连接成功</title>"), std::string::npos) << page.body;
  expect_security_headers(page);
  auto active = req("GET", "/v1/plugins/mcp/platforms/drive/oauth/status?attempt_id=" + attempt2);
  EXPECT_EQ(parse(active).at("data").at("status").as_string(), "active") << active.body;
  EXPECT_TRUE(parse(active).at("data").at("connected").as_bool());
  auto first = req("GET", "/v1/plugins/mcp/platforms/drive/oauth/status?attempt_id=" + attempt);
  EXPECT_EQ(first.status, 404) << "a superseded attempt is gone: " << first.body;

  struct Page {
    std::string query;
    int status;
    std::string title;
  };
  // The result is compared exactly, so "SUCCESS" is refused; a plugin of one space counts as
  // blank; and the flow must be mcp_oauth. A failed connection is still a valid page with status
  // 200.
  for (const auto& p : std::vector<Page>{{"?flow=mcp_oauth&plugin=drive&result=failed", 200, "连接未完成"},
                                         {"?flow=mcp_oauth&plugin=drive&result=SUCCESS", 400, "请求无效"},
                                         {"?flow=mcp_oauth&plugin=%20&result=success", 400, "请求无效"},
                                         {"?flow=other&plugin=drive&result=success", 400, "请求无效"}}) {
    SCOPED_TRACE(p.query);
    auto r = a_->get("/v1/plugins/callback" + p.query);
    EXPECT_EQ(r.status, p.status);
    EXPECT_NE(r.body.find("<h1>" + p.title + "</h1>"), std::string::npos) << r.body;
    // The plugin name from the query must not be echoed into the page, not even for a valid
    // request.
    EXPECT_EQ(r.body.find("drive"), std::string::npos);
    expect_security_headers(r);
  }

  // The page is logged; the provider's callback, which carries the code and state, is not.
  bool page_logged = false;
  for (const auto& rec : logs.records()) {
    if (!rec.contains("uri")) continue;
    const std::string uri(rec.at("uri").as_string());
    EXPECT_EQ(uri.find("/oauth/drive/callback"), std::string::npos) << uri;
    // The completed callback was sent with the encoded spaces, a spelling the check above would
    // not match, so it needs its own.
    EXPECT_EQ(uri.find("%20drive%20/callback"), std::string::npos) << uri;
    if (uri.starts_with("/v1/plugins/callback")) page_logged = true;
  }
  // Without this, the checks in the loop would also pass if no request log had been captured at
  // all.
  EXPECT_TRUE(page_logged);
}

TEST_F(PluginRoutes, Marketplace) {
  auto listed = req("GET", "/v1/plugin-marketplace/items?kind=skill&limit=5");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Only the shape is checked, since SetUp adds no marketplace items.
  EXPECT_TRUE(parse(listed).at("data").at("items").is_array());
  EXPECT_EQ(code_of(req("GET", "/v1/plugin-marketplace/items?limit=x")), 40001);

  auto no_code = req("GET", "/v1/plugin-marketplace/items/latest-version?kind=skill");
  EXPECT_EQ(no_code.status, 400);
  EXPECT_EQ(message_of(no_code), "kind and code are required");
  // Still zero, so the missing code was caught before the service was asked.
  EXPECT_EQ(svc_->latest_calls.load(), 0);
  auto latest = req("GET", "/v1/plugin-marketplace/items/latest-version?kind=skill&code=none");
  EXPECT_EQ(latest.status, 200) << latest.body;
  // An unknown code is a normal answer here, 200 with available false, while an unknown item id
  // below is a 404.
  EXPECT_FALSE(parse(latest).at("data").at("available").as_bool());
  EXPECT_EQ(svc_->latest_calls.load(), 1);

  auto item = req("GET", "/v1/plugin-marketplace/items/item_none");
  EXPECT_EQ(item.status, 404) << item.body;
  EXPECT_EQ(code_of(item), 40401);
  auto install = req("POST", "/v1/plugin-marketplace/items/item_none/install");
  EXPECT_EQ(install.status, 404) << install.body;
  EXPECT_EQ(message_of(install), "plugin not found");
  // "%20" decodes to a single space, which counts as a missing id and is refused by name instead
  // of being looked up.
  EXPECT_EQ(message_of(req("GET", "/v1/plugin-marketplace/items/%20")), "item_id is required");
}

}  // namespace
}  // namespace malvoss::api::handler
