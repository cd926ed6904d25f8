/*
 * Checks which plugins a run of a project is given, and when an OAuth connector's token is
 * refreshed on the way. The base fixture seeds a project with one bound user; its tests add plugin
 * rows and read back the resolved codes or the answer of the MCP policy. The derived fixture adds
 * a token refresher that talks to a fake HTTP provider, and the rows needed to build a whole run
 * command. A recorder shared with the database handle keeps the statement log, so a test can also
 * assert what must not appear there.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/db/plugin_dao.hpp"
#include "platform/time/time.hpp"
#include "service/conversation/run_command_parts.hpp"
#include "service/conversation/test_support.hpp"
#include "service/plugin/connector_oauth.hpp"
#include "service/plugin/connector_sync.hpp"
#include "testing/fake_http.hpp"
#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
using test::ProjectRows;

using ::malvoss::testing::FakeHttpServer;
using ::malvoss::testing::FakeReply;
using test::err_text;
namespace bd = infra::providers::baidunetdisk;

// The tests compare codes, not the contents of a skill, so the hash and upload id here are never
// checked.
constexpr std::string_view kSkillDef = R"({"schema":"skill/v1","artifact":{"sha256":"s","file_upload_id":"f"}})";
constexpr std::string_view kMcpDef = R"({"url":"http://h/sse","name":"x","schema":"mcp/v1","transport":"sse"})";

// A connector of channel "drive" holding OAuth tokens that expire at `expires`.
std::string oauth_connector(std::string_view status, platform::TimePoint expires, std::string_view access = "AT-1") {
  // The status, the access token and the expiry are spliced in without JSON escaping, so arguments
  // must hold no quotes or backslashes. The header binding keeps its placeholder; the token itself
  // stands only under "values".
  return R"({"schema":"connector/v1","channel":"drive","mode":"mcp_only","auth":{"type":"oauth",)"
         R"("values":{"access_token":")" + std::string(access) + R"(","refresh_token":"RT-1"},)"
         R"("bindings":{"mcp_headers":{"Authorization":"Bearer {{access_token}}"}},)"
         R"("oauth":{"status":")" + std::string(status) + R"(","token_expires_at":")" +
         platform::format_rfc3339(expires) + R"("}},)"
         R"("mcp":{"schema":"mcp/v1","transport":"sse","name":"drive","url":"https://mcp.example.com/sse"}})";
}

// Every statement the fixture's handle ran, values written in.
struct Recorder final : sql::StatementLogger {
  // Accepts every level, so no statement is left out of the text the refresh test searches.
  bool enabled(sql::LogLevel) const override { return true; }
  void write(const platform::Context&, const sql::StatementLine& line) override {
    std::lock_guard lk(mu);
    text += line.message;
    text += '\n';
  }
  // Empties the buffer as it reads it, so each caller sees only the statements run since the
  // previous take.
  std::string take() {
    std::lock_guard lk(mu);
    return std::exchange(text, {});
  }
  std::mutex mu;
  std::string text;
};

class PluginSnapshots : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so the recorder is already in place when that code runs.
    statement_logger_ = recorder_;
    ConversationDbTest::SetUp();
    alice_ = add_member(1, "alice");
    bob_ = add_member(1, "bob");
    apollo_ = add_project(1, "apollo", alice_.uin());
    // Alice is the only user bound at first. The policy test relies on this: binding bob later is
    // what turns MCP off.
    bind_user(apollo_, alice_.uin(), "owner");
  }

  // Resolves through a poster bound to the transaction, as a real post does. The lambda returns
  // success even when resolving failed, so the transaction commits and the error is carried out in
  // `got`. A failure becomes a single "error: ..." entry, which lets tests compare it like a list
  // of codes.
  std::vector<std::string> codes(bool disable_mcp) {
    // Starts as a failure, so a lambda that never ran shows up as "error: not run" and not as an
    // empty list.
    Result<std::vector<messaging::PluginSnapshot>> got = platform::fail("not run");
    EXPECT_TRUE(db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
      got = resolve_project_plugin_snapshots(poster_.with_db(tx), ctx_, 1, apollo_.project.id, disable_mcp);
      return {};
    }));
    std::vector<std::string> out;
    if (!got) {
      out.push_back("error: " + got.error().message());
      return out;
    }
    for (const auto& s : *got) out.push_back(s.code);
    return out;
  }
  bool mcp_withheld(std::uint64_t project_id) {
    // New lookups for each call, so a membership change between two calls is not hidden by
    // something read earlier.
    ProjectLookups lookups(poster_, ctx_, 1, project_id);
    return should_disable_project_mcp(poster_, ctx_, 1, lookups);
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  test::Member alice_, bob_;
  ProjectRows apollo_;
};

// The MCP collaboration policy and the snapshot rules without a token refresher: the stored
// status alone decides about OAuth connectors; codes come in order; an invalid definition fails.
TEST_P(PluginSnapshots, PolicyAndRows) {
  malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  // An hour ahead, so expiry cannot be the reason a connector is missing; only the stored status
  // differs between "live" and "reauth".
  const auto later = clock_.now() + std::chrono::hours(1);
  // "b" is added before "a" so that the expected order proves sorting by code and not insertion
  // order.
  add_plugin(1, apollo_.project.id, "b", "skill", std::string(kSkillDef));
  add_plugin(1, apollo_.project.id, "a", "skill", std::string(kSkillDef));
  // The kind is in upper case on purpose: the row must still count as MCP, listed by codes(false)
  // and dropped by codes(true).
  add_plugin(1, apollo_.project.id, "m", "MCP", std::string(kMcpDef));
  add_plugin(1, apollo_.project.id, "live", "mcp", oauth_connector("active", later));
  auto gone = add_plugin(1, apollo_.project.id, "reauth", "mcp", oauth_connector("reauthorization_required", later));

  EXPECT_FALSE(mcp_withheld(apollo_.project.id));
  EXPECT_EQ(codes(false), (std::vector<std::string>{"a", "b", "live", "m"}));
  EXPECT_TRUE(logs.has("skip unavailable OAuth connector snapshot: plugin_id=" + gone.public_id +
                       " code=reauth status=reauthorization_required"));

  // A second bound user makes the project shared, which is enough for the policy to withhold MCP.
  bind_user(apollo_, bob_.uin(), "member");
  EXPECT_TRUE(mcp_withheld(apollo_.project.id));
  EXPECT_EQ(codes(true), (std::vector<std::string>{"a", "b"}));

  // A project without its permission resource keeps skills only.
  auto bare = add_project(1, "bare", alice_.uin());
  // Removes only the resource row; the project itself stays, so the policy finds a project with
  // nothing to read members from.
  ASSERT_TRUE(db_.exec(ctx_, "DELETE FROM tovrin_resource WHERE id = ?", {bare.resource.id}));
  logs.clear();
  EXPECT_TRUE(mcp_withheld(bare.project.id));
  EXPECT_TRUE(logs.has("project resource for MCP collaboration policy not found; MCP disabled: project_id=" +
                       std::to_string(bare.project.id)));
  // Project id 0 stands for no project: there is no collaboration to guard against, so MCP stays
  // on.
  EXPECT_FALSE(mcp_withheld(0));

  // Unlike the plugin kind above, the transport is matched with its case. One bad definition fails
  // the whole resolution; it is not skipped the way an unavailable connector is.
  auto bad = add_plugin(1, apollo_.project.id, "c", "mcp", R"({"schema":"mcp/v1","transport":"HTTP","name":"x","url":"http://h"})");
  EXPECT_EQ(codes(false), std::vector<std::string>{"error: plugin " + bad.public_id +
                                                   " revision 1: unsupported mcp transport \"HTTP\""});
}

// With the token refresher over a fake provider, on the run command of a real build.
class PluginSnapshotsRefresh : public PluginSnapshots {
 protected:
  void SetUp() override {
    PluginSnapshots::SetUp();
    auto d = malvoss::testing::TempDir::create("conversation-oauth");
    ASSERT_TRUE(d);
    // Moved into the fixture so the directory outlives SetUp.
    tmp_.emplace(std::move(*d));
    // The connector rows name only the channel "drive"; this template supplies that channel's
    // OAuth handler and client settings for the refresh.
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
    auto op = plugin::sync_system_connector_template(ctx_, db_, (tmp_->path() / "skills").string(), s, &clock_);
    ASSERT_TRUE(op) << op.error().message();
    // The reply is read at request time, under the lock, so a test can change it with `answer`
    // after the server has its handler.
    provider_.on("GET /oauth/2.0/token", [this](const malvoss::testing::RecordedRequest&) {
      std::lock_guard lock(reply_mu_);
      return reply_;
    });
    // The manager shares the fixture's clock, so the nine minutes to expiry below are measured
    // against the same time that wrote them.
    auto manager = std::make_shared<const plugin::ConnectorOAuthManager>(bd::Client({.oauth_host = provider_.url()}),
                                                                         clock_);
    // Set on the fixture's poster; `with_db` copies the whole struct, so the copies used inside
    // transactions refresh too.
    poster_.token_refresher = plugin::new_connector_token_refresher(manager);

    add_assistant(1, "nova", "You are Nova.", 7);
    add_model(1);
    session_ = add_session(1, alice_.uin(), "project", apollo_.project.id);
    add_plugin(1, apollo_.project.id, "a", "skill", std::string(kSkillDef));
    // Nine minutes from expiry: inside the refresh margin, not yet expired.
    drive_ = add_plugin(1, apollo_.project.id, "drive", "mcp",
                        oauth_connector("active", clock_.now() + std::chrono::minutes(9)));
  }
  void answer(FakeReply r) {
    std::lock_guard lock(reply_mu_);
    reply_ = std::move(r);
  }
  // Gives "" when the run carries no "drive" plugin, which then fails the caller's search for the
  // token. A payload without "plugins" throws.
  std::string drive_definition_in(const WorkerTask& t) {
    auto payload = boost::json::parse(t.envelope.body.payload.text).as_object();
    for (const auto& p : payload.at("plugins").as_array())
      if (p.at("code").as_string() == "drive") return boost::json::serialize(p.at("definition"));
    return "";
  }
  // Reads through the fixture's own handle after the transaction has ended, so it shows what was
  // committed. It follows the plugin to its current revision and takes the token from that
  // definition.
  std::string stored_access_token() {
    auto p = sql::first<types::Plugin>(ctx_, db_, sql::where("id = ?", {drive_.id}));
    EXPECT_TRUE(p && *p);
    auto rev = db::get_current_plugin_revision(ctx_, db_, &**p);
    EXPECT_TRUE(rev && *rev);
    auto d = definition::connector_from_definition((*rev)->definition.text);
    EXPECT_TRUE(d && *d);
    return (*d)->auth.values.at("access_token");
  }

  std::optional<malvoss::testing::TempDir> tmp_;
  FakeHttpServer provider_;
  std::mutex reply_mu_;
  // Both tokens differ from the stored AT-1 and RT-1, so an assertion can tell old from new. The
  // lifetime is in seconds: 7200 is two hours.
  FakeReply reply_ = FakeReply::json(200, R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":7200})");
  types::Session session_;
  types::Plugin drive_;
};

// The refresh writes through the caller's transaction (gone with its rollback, kept with its
// commit) and the envelope carries the new token; the statement log of that build, and of the
// outbox row holding it, names neither the new token nor the model's key.
TEST_P(PluginSnapshotsRefresh, RefreshedInsideTheCallersTransaction) {
  auto m = add_message(session_, "user", "hello", alice_.uin(), "alice");
  // Rollback goes first: it leaves AT-1 stored, so the commit pass has to refresh again. In the
  // other order the second pass would find a token good for two hours and the provider would be
  // asked once.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    recorder_->take();
    Result<WorkerTask> got = platform::fail("not run");
    auto st = db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
      MessageRoutingOverride routing{0, 7};
      got = poster_.with_db(tx).build_worker_task(ctx_, session_, m, "default", &routing, {});
      if (!got) return platform::fail(got.error());
      // `build_worker_task` returns the command without queueing it, so the test writes the outbox
      // row itself to get the envelope into the statement log.
      types::ReliableTask row;
      row.task_id = "msg_test_" + std::to_string(commit);
      row.kind = "worker.run";
      row.destination = got->subject;
      auto encoded = platform::json::encode(got->envelope);
      if (!encoded) return platform::fail(encoded.error());
      row.payload.text = *encoded;
      row.source_type = "session_message";
      row.source_id = std::to_string(m.id);
      row.status = "pending";
      row.next_attempt_at = clock_.now();
      row.deadline_at = clock_.now();
      if (auto s = sql::create(ctx_, tx, row); !s) return s;
      // Fails only after both writes have been made, so the rollback has a refreshed token and an
      // outbox row to undo.
      return commit ? Status{} : platform::fail("the post failed");
    });
    ASSERT_TRUE(got) << got.error().message();
    // Holds in both passes: the envelope was built inside the transaction, before its outcome was
    // known.
    EXPECT_NE(drive_definition_in(*got).find("AT-2"), std::string::npos);
    // The key really is in the payload, which gives the check that the log lacks it some meaning.
    EXPECT_NE(got->envelope.body.payload.text.find("sk-test-key-123456"), std::string::npos);
    EXPECT_EQ(stored_access_token(), commit ? "AT-2" : "AT-1");
    const std::string log = recorder_->take();
    // These two show that the log did capture the token write and the outbox insert; without them
    // the absence checks would pass on an empty log.
    EXPECT_NE(log.find("tovrin_plugin_revision"), std::string::npos);
    EXPECT_NE(log.find("tovrin_reliable_task"), std::string::npos);
    EXPECT_EQ(log.find("AT-2"), std::string::npos);
    EXPECT_EQ(log.find("RT-2"), std::string::npos);
    EXPECT_EQ(log.find("sk-test-key-123456"), std::string::npos);
    EXPECT_EQ(static_cast<bool>(st), commit);
  }
  // One refresh for each pass.
  EXPECT_EQ(provider_.request_count(), 2u);
}

// A failed refresh of a token that has not expired leaves the connector in the run, with its
// warning; a refusal that needs a new authorisation drops it.
TEST_P(PluginSnapshotsRefresh, FailedRefreshes) {
  malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  // A server error says nothing about the grant, and the stored token still has nine minutes left,
  // so the connector stays usable.
  answer(FakeReply::json(500, R"({"error":"server_error","error_description":"busy"})"));
  EXPECT_EQ(codes(false), (std::vector<std::string>{"a", "drive"}));
  EXPECT_TRUE(logs.has_prefix("OAuth connector refresh failed; usable=true plugin_id=" + drive_.public_id +
                              " code=drive error="));

  // invalid_grant means the refresh token itself is refused, so the remaining nine minutes no
  // longer count.
  answer(FakeReply::json(400, R"({"error":"invalid_grant","error_description":"revoked"})"));
  logs.clear();
  EXPECT_EQ(codes(false), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(logs.has("skip unavailable OAuth connector snapshot: plugin_id=" + drive_.public_id +
                       " code=drive status=reauthorization_required"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PluginSnapshots, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);
// GoogleTest treats the derived fixture as a suite of its own, so it needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Dialects, PluginSnapshotsRefresh,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite), db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
