// The automation command: its checks and request shapes against a FakeHttpServer, the printer
// goldens, and the whole round against the automation routes served in process by the API test
// assembly (PostgreSQL, the real automation service).
#include "cli/automation.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "adapter/permission/service.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/automation.hpp"
#include "cli/test_support.hpp"
#include "platform/time/time.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::cli {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using test::CommandLine;
using test::Ran;

// The times are written in three ways on purpose: 01:00Z is 09:00 in the automation's zone,
// created_at has its own +08:00 offset, and updated_at has half a second. The printer tests tell
// conversion, kept offset and dropped fraction apart by them.
constexpr const char* kAutomation = R"({"public_id":"atm_1","org_id":1,"owner_id":2,"name":"Daily digest",
  "instruction":"Summarise the day","enabled":true,"schedule_mode":"calendar","timezone":"Asia/Shanghai",
  "assistant_id":3,"next_run_at":"2025-01-31T01:00:00Z","summary":"Every day at 09:00",
  "created_at":"2025-01-30T10:00:00+08:00","updated_at":"2025-01-30T02:05:09.5Z","has_active_execution":false,
  "project_public_id":"prj_1"})";

// Wraps data in the server's success envelope. The argument must already be JSON text, as it is
// pasted in unquoted.
std::string answer(const std::string& data) { return R"({"code":0,"data":)" + data + "}"; }

// Gives "" for a missing or non-string value, so a wrong reply shows up as a failed comparison and
// not as an exception.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

using test::at;

// Every check stops the command before a request; the runner reports it.
TEST(AutomationCommand, ChecksSendNothing) {
  // The fake would answer any action with success, so a check that failed to stop its command
  // would show both as a command that passes and as a counted request.
  FakeHttpServer fake;
  fake.on("POST /v1/{action}", FakeReply::json(200, answer(kAutomation)));
  // A create line whose name, prompt and status are valid. The cases built on it get past those
  // checks, so the schedule flags appended by the lambda decide the message.
  const std::vector<std::string> named = {"automation", "create", "--name", "n", "--prompt", "p", "--status", "enabled"};
  auto create = [&](std::vector<std::string> more) {
    std::vector<std::string> args = named;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Some lines break several rules at once to pin the order of the checks: the first lacks name,
  // prompt and status and has a bad mode, yet only the name is reported.
  const std::vector<test::Failing> cases = {
      // Name, prompt and status come first, in that order, before the schedule.
      {{"automation", "create", "--mode", "bogus"}, "--name is required"},
      {{"automation", "create", "--name", " ", "--prompt", "p"}, "--name is required"},
      {{"automation", "create", "--name", "n", "--status", "enabled"}, "--prompt is required"},
      {{"automation", "create", "--name", "n", "--prompt", "p", "--mode", "interval"}, "--status is required"},
      {{"automation", "create", "--name", "n", "--prompt", "p", "--status", " Off "},
       R"(invalid status " Off "; valid values: enabled, paused)"},
      {create({}), "--mode must be calendar or interval"},
      {create({"--mode", "Calendar"}), "--mode must be calendar or interval"},
      {create({"--mode", "calendar", "--preset", "weekly", "--days-of-week", "1,1"}),
       "--days-of-week: values must be unique integers between 0 and 6"},
      {create({"--mode", "calendar", "--preset", "weekly", "--days-of-week", "1,x"}),
       "--days-of-week: values must be unique integers between 0 and 6"},
      {create({"--mode", "calendar", "--preset", "weekly"}),
       "--days-of-week: a non-empty comma-separated value is required"},
      {create({"--mode", "calendar", "--preset", "monthly", "--days-of-month", "31,32"}),
       "--days-of-month: values must be unique integers between 1 and 31"},
      {create({"--mode", "calendar", "--preset", "daily", "--days-of-week", "1"}),
       "--days-of-week is only valid with --preset weekly"},
      {create({"--mode", "calendar", "--preset", "weekly", "--days-of-week", "1", "--days-of-month", "2"}),
       "--days-of-month is only valid with --preset monthly"},
      {create({"--mode", "calendar", "--preset", "hourly", "--hour", "3"}),
       "--hour, --days-of-week, and --days-of-month are not valid with --preset hourly"},
      {create({"--mode", "calendar", "--preset", "yearly"}), "--preset must be hourly, daily, weekly, or monthly"},
      {create({"--mode", "calendar", "--preset", "daily", "--minute", "60"}), "--minute must be between 0 and 59"},
      {create({"--mode", "calendar", "--preset", "daily", "--hour", "24"}), "--hour must be between 0 and 23"},
      {create({"--mode", "interval", "--interval-minutes", "10", "--minute", "5"}),
       "calendar flags are not valid with --mode interval"},
      {create({"--mode", "interval", "--interval-minutes", "4"}), "--interval-minutes must be at least 5"},
      {create({"--mode", "interval", "--interval-minutes", "5", "--timezone", "Mars/Olympus"}),
       R"(invalid timezone "Mars/Olympus": unknown time zone Mars/Olympus)"},
      {{"automation", "update", "a1", "--project-id", "prj_1", "--new-project"},
       "--project-id and --new-project cannot be used together"},
      {{"automation", "update", "a1"},
       "no fields to update; use --name, --prompt, --status, schedule flags, --timezone, --project-id, or "
       "--new-project"},
      {{"automation", "update", "a1", "--name", "  "}, "--name cannot be empty"},
      {{"automation", "update", "a1", "--prompt", ""}, "--prompt cannot be empty"},
      {{"automation", "update", "a1", "--status", ""}, "--status is required"},
      {{"automation", "update", "a1", "--timezone", ""}, "--timezone cannot be empty"},
      {{"automation", "update", "a1", "--timezone", "Nowhere/City"},
       R"(invalid timezone "Nowhere/City": unknown time zone Nowhere/City)"},
      // An update's schedule flags need a mode too.
      {{"automation", "update", "a1", "--interval-minutes", "10"}, "--mode must be calendar or interval"},
      {{"automation", "ls", "--limit", "0"}, "--offset must be >= 0 and --limit must be > 0"},
      {{"automation", "ls", "--offset", "-1"}, "--offset must be >= 0 and --limit must be > 0"},
      {{"automation", "ls", "--mode", "daily"}, R"(invalid --mode "daily"; valid values: calendar, interval)"},
      {{"automation", "ls", "--status", "on"}, R"(invalid status "on"; valid values: enabled, paused)"},
      {{"automation", "status", "a1", "off"}, R"(invalid status "off"; valid values: enabled, paused)"},
      {{"automation", "status", "a1", " "}, R"(invalid status " "; valid values: enabled, paused)"},
  };
  CommandLine cli(at(fake));
  test::expect_failures(cli, cases, false);
  // Counted once over all cases, so a single request from any of them fails the test.
  EXPECT_EQ(fake.request_count(), 0u);
}

// What each command line sends: the action, the body and the target user header.
TEST(AutomationCommand, Requests) {
  // The list needs a reply of its own shape and delete gets one without data. The other actions
  // share the wildcard route, since create, get and update all print one automation.
  FakeHttpServer fake;
  fake.on("POST /v1/ListAutomations", FakeReply::json(200, answer(R"({"total":0,"offset":0,"limit":10,"items":[]})")));
  fake.on("POST /v1/DeleteAutomation", FakeReply::json(200, R"({"code":0})"));
  fake.on("POST /v1/{action}", FakeReply::json(200, answer(kAutomation)));
  // One command line and the single request it must cause. The body is compared as JSON, so its
  // layout here is free.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string body;
    std::string target_user;  // the header's value, "" for none
  };
  // The bodies show what is left out as much as what is sent: unset fields, an offset of 0 and a
  // user id of 0 do not appear. The largest user id, 18446744073709551615, is 2^64 - 1 and would
  // not survive a signed 64-bit type.
  const std::vector<Case> cases = {
      {{"automation", "create", "--name", "n", "--prompt", "p", "--status", "enabled", "--mode", "interval",
        "--interval-minutes", "5"},
       "/v1/CreateAutomation",
       R"({"name":"n","instruction":"p","enabled":true,"schedule_mode":"interval",
           "schedule":{"mode":"interval","interval":{"interval_minutes":5},"timezone":"Asia/Shanghai"},
           "timezone":"Asia/Shanghai"})",
       ""},
      // Hourly takes a minute with hour 0; names and prompts are trimmed; a paused create is sent.
      {{"automation", "create", "--name", " n ", "--prompt", " p ", "--status", "Paused", "--mode", "calendar",
        "--preset", "hourly", "--minute", "30", "--timezone", " Europe/Berlin ", "--project-id", " prj_1 ",
        "--interval-minutes", "1"},
       "/v1/CreateAutomation",
       R"({"name":"n","instruction":"p","enabled":false,"schedule_mode":"calendar",
           "schedule":{"mode":"calendar","calendar":{"preset":"hourly","hour":0,"minute":30},"timezone":"Europe/Berlin"},
           "timezone":"Europe/Berlin","project_public_id":"prj_1"})",
       ""},
      {{"automation", "create", "--name", "n", "--prompt", "p", "--status", "enabled", "--mode", "calendar",
        "--preset", "monthly", "--hour", "23", "--days-of-month", " 31, 1 ,15"},
       "/v1/CreateAutomation",
       R"({"name":"n","instruction":"p","enabled":true,"schedule_mode":"calendar",
           "schedule":{"mode":"calendar","calendar":{"preset":"monthly","hour":23,"minute":0,"days_of_month":[31,1,15]},
           "timezone":"Asia/Shanghai"},"timezone":"Asia/Shanghai"})",
       ""},
      // Only the time zone: no schedule.
      {{"automation", "update", "a1", "--timezone", "Europe/Berlin"}, "/v1/UpdateAutomation",
       R"({"public_id":"a1","timezone":"Europe/Berlin"})", ""},
      {{"automation", "update", "a1", "--new-project"}, "/v1/UpdateAutomation",
       R"({"public_id":"a1","project_public_id":""})", ""},
      {{"automation", "update", "a1", "--project-id", " prj_2 ", "--status", "paused", "--prompt", "q"},
       "/v1/UpdateAutomation", R"({"public_id":"a1","instruction":"q","enabled":false,"project_public_id":"prj_2"})",
       ""},
      // An updated schedule carries no zone of its own unless one is given.
      {{"automation", "update", "a1", "--mode", "calendar", "--preset", "weekly", "--days-of-week", "3, 1"},
       "/v1/UpdateAutomation",
       R"({"public_id":"a1","schedule_mode":"calendar",
           "schedule":{"mode":"calendar","calendar":{"preset":"weekly","hour":0,"minute":0,"days_of_week":[3,1]}}})",
       ""},
      {{"automation", "ls", "--limit", "500"}, "/v1/ListAutomations", R"({"limit":10})", ""},
      {{"automation", "ls", "--limit", "150", "--offset", "3", "--keyword", "k", "--status", "Enabled", "--mode",
        "interval"},
       "/v1/ListAutomations", R"({"keyword":"k","enabled":true,"schedule_mode":"interval","offset":3,"limit":150})",
       ""},
      {{"automation", "status", "a1", "Paused"}, "/v1/UpdateAutomation", R"({"public_id":"a1","enabled":false})", ""},
      {{"automation", "status", "a1", " ENABLED "}, "/v1/UpdateAutomation", R"({"public_id":"a1","enabled":true})",
       ""},
      {{"automation", "get", "a1", "--user-id", "7"}, "/v1/GetAutomation", R"({"public_id":"a1"})", "7"},
      {{"automation", "--user-id", "0", "get", "a1"}, "/v1/GetAutomation", R"({"public_id":"a1"})", ""},
      {{"automation", "delete", "a1", "--user-id", "18446744073709551615"}, "/v1/DeleteAutomation",
       R"({"public_id":"a1"})", "18446744073709551615"},
  };
  CommandLine cli(at(fake));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Forgetting earlier requests makes the count and the first entry below belong to this case
    // alone.
    fake.clear_requests();
    const Ran r = cli.run(c.args);
    EXPECT_TRUE(r.ok) << r.err;
    // Has to be an assertion that stops the test, because the next line takes the first request.
    ASSERT_EQ(fake.request_count(), 1u);
    const auto req = fake.requests()[0];
    EXPECT_EQ(req.path, c.path);
    // Parsing both sides ignores spacing and key order; the raw body is added to the message for a
    // failing case.
    EXPECT_EQ(boost::json::parse(req.body), boost::json::parse(c.body)) << req.body;
    EXPECT_EQ(req.header("X-Tovrin-Target-User-Id"), c.target_user);
  }
}

// These lines pass all local checks, so the error has to come from the reply. Each action adds its
// own prefix, and `status` can be told from `update` although both send UpdateAutomation.
TEST(AutomationCommand, ServerFailuresCarryTheCommandsPrefix) {
  FakeHttpServer fake;
  // The HTTP status is 200 and only the nonzero code marks the failure, so the client must look
  // inside the envelope.
  fake.on("POST /v1/{action}", FakeReply::json(200, R"({"code":40001,"message":"invalid automation schedule"})"));
  // The command's own prefix before the server's answer.
  std::vector<test::Failing> cases = {
      {{"automation", "ls"}, "list automations"},
      {{"automation", "get", "a1"}, "get automation"},
      {{"automation", "create", "--name", "n", "--prompt", "p", "--status", "enabled", "--mode", "interval",
        "--interval-minutes", "5"},
       "create automation"},
      {{"automation", "update", "a1", "--name", "m"}, "update automation"},
      {{"automation", "status", "a1", "paused"}, "update automation status"},
      {{"automation", "delete", "a1", "--json"}, "delete automation"},
  };
  // The tail is the same for all cases, so the table lists prefixes only. For `ls` the full text
  // is "list automations: api error [40001]: invalid automation schedule".
  for (auto& c : cases) c.err += ": api error [40001]: invalid automation schedule";
  CommandLine cli(at(fake));
  test::expect_failures(cli, cases, true);
}

// The reply carries null data, which shows that the printed id comes from the command line.
TEST(AutomationCommand, DeleteOutput) {
  FakeHttpServer fake;
  fake.on("POST /v1/DeleteAutomation", FakeReply::json(200, R"({"code":0,"data":null})"));
  CommandLine cli(at(fake));
  auto r = cli.run({"automation", "delete", "atm_1"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "Automation atm_1 deleted.\n");
  r = cli.run({"automation", "delete", "atm_1", "--json"});
  EXPECT_TRUE(r.ok) << r.err;
  // Pins the exact text: two-space indent, public_id before deleted, and one closing newline.
  EXPECT_EQ(r.out, "{\n  \"public_id\": \"atm_1\",\n  \"deleted\": true\n}\n");
}

// One instant, 01:00:00.75Z, in four zones. Shanghai is eight hours ahead and gives 09:00, New
// York is five behind and falls on the day before, and an empty or unknown zone stays in UTC. The
// fraction is dropped in all four.
TEST(AutomationPrinters, TimesInTheAutomationsZone) {
  auto t = platform::parse_rfc3339("2025-01-31T01:00:00.75Z");
  ASSERT_TRUE(t);
  struct Case {
    std::string zone, want;
  };
  for (const Case& c : std::vector<Case>{{"Asia/Shanghai", "2025-01-31T09:00:00+08:00"},
                                         {"America/New_York", "2025-01-30T20:00:00-05:00"},
                                         {"", "2025-01-31T01:00:00Z"},
                                         {"Nowhere/City", "2025-01-31T01:00:00Z"}}) {
    EXPECT_EQ(format_automation_time(*t, c.zone), c.want) << c.zone;
  }
}

// Fills the decoded value and the raw text from one string, since the text printer reads the first
// and the JSON printer the second. It uses EXPECT because a fatal gtest assertion cannot be used
// in a function that returns a value.
Fetched<service::automation::AutomationList> list_of(const std::string& raw) {
  Fetched<service::automation::AutomationList> f;
  EXPECT_TRUE(platform::json::decode_into(raw, f.value));
  f.raw = raw;
  return f;
}

// The second row covers the odd cases: paused, a zone that does not load, so its time is in UTC,
// and no project id.
TEST(AutomationPrinters, ListGolden) {
  const std::string raw = std::string(R"({"total":7,"offset":5,"limit":2,"items":[)") + kAutomation +
                          R"(,{"public_id":"atm_22","name":"n","enabled":false,"schedule_mode":"interval",
    "summary":"Every 5 minutes","timezone":"Nowhere/City","next_run_at":"2025-01-31T01:00:00Z",
    "created_at":"2025-01-30T02:05:09Z","updated_at":"2025-01-30T02:05:09Z"}]})";
  std::ostringstream out, err;
  print_automation_list(Printer{out, err, false}, list_of(raw));
  // Each column is as wide as its longest cell plus three blanks. The longest time has 25
  // characters, so the 20-character UTC time gets eight blanks after it; they remain at the line's
  // end because the project cell is empty.
  EXPECT_EQ(out.str(),
            "PUBLIC_ID   NAME           STATUS    MODE       SCHEDULE             TIMEZONE        NEXT_RUN_AT        "
            "         PROJECT_ID\n"
            "atm_1       Daily digest   enabled   calendar   Every day at 09:00   Asia/Shanghai   "
            "2025-01-31T09:00:00+08:00   prj_1\n"
            "atm_22      n              paused    interval   Every 5 minutes      Nowhere/City    "
            "2025-01-31T01:00:00Z        \n");
  // The totals go to the error stream, so the table above must match without them.
  EXPECT_EQ(err.str(), "\nTotal: 7, Offset: 5, Limit: 2\n");

  // JSON mode unwraps the items into a bare array. created_at keeps its +08:00 because the text
  // comes from the raw reply and not from the decoded time.
  std::ostringstream jout, jerr;
  print_automation_list(Printer{jout, jerr, true}, list_of(raw));
  auto items = boost::json::parse(jout.str());
  ASSERT_TRUE(items.is_array());
  EXPECT_EQ(items.as_array().size(), 2u);
  EXPECT_EQ(str(items.as_array()[0].as_object()["created_at"]), "2025-01-30T10:00:00+08:00");
  EXPECT_EQ(jerr.str(), "");

  // With no items there is one plain sentence, without header or totals.
  std::ostringstream eout, eerr;
  print_automation_list(Printer{eout, eerr, false}, list_of(R"({"total":0,"offset":0,"limit":20,"items":[]})"));
  EXPECT_EQ(eout.str(), "No automations found.\n");
  EXPECT_EQ(eerr.str(), "");
}

// Labels are padded to the longest one plus three blanks: "NextRunAt:" has 10 characters, so
// values start at column 14. "CreatedAt:" is as long, so the alignment stays when the next run's
// line is gone.
TEST(AutomationPrinters, DetailGolden) {
  Fetched<service::automation::Automation> a;
  ASSERT_TRUE(platform::json::decode_into(kAutomation, a.value));
  a.raw = kAutomation;
  std::ostringstream out, err;
  print_automation(Printer{out, err, false}, a);
  // The next run in the automation's zone; created and updated as the server wrote them.
  EXPECT_EQ(out.str(),
            "PublicID:    atm_1\n"
            "Name:        Daily digest\n"
            "Prompt:      Summarise the day\n"
            "Status:      enabled\n"
            "Mode:        calendar\n"
            "Schedule:    Every day at 09:00\n"
            "Timezone:    Asia/Shanghai\n"
            "NextRunAt:   2025-01-31T09:00:00+08:00\n"
            "ProjectID:   prj_1\n"
            "CreatedAt:   2025-01-30T10:00:00+08:00\n"
            "UpdatedAt:   2025-01-30T02:05:09Z\n");

  // No next run and no project: their lines are left out.
  a.value.next_run_at.reset();
  // Only the decoded value is changed here and raw still has the old fields, so the next output
  // shows which of the two each line is taken from.
  a.value.project_public_id.clear();
  a.value.enabled = false;
  std::ostringstream bare;
  print_automation(Printer{bare, err, false}, a);
  EXPECT_EQ(bare.str(),
            "PublicID:    atm_1\n"
            "Name:        Daily digest\n"
            "Prompt:      Summarise the day\n"
            "Status:      paused\n"
            "Mode:        calendar\n"
            "Schedule:    Every day at 09:00\n"
            "Timezone:    Asia/Shanghai\n"
            "CreatedAt:   2025-01-30T10:00:00+08:00\n"
            "UpdatedAt:   2025-01-30T02:05:09Z\n");

  // The changes to the value do not matter for JSON, which prints raw: updated_at keeps the half
  // second that the text form drops.
  std::ostringstream json;
  print_automation(Printer{json, err, true}, a);
  EXPECT_TRUE(json.str().starts_with("{\n  \"public_id\": \"atm_1\",\n")) << json.str();
  EXPECT_NE(json.str().find("\"updated_at\": \"2025-01-30T02:05:09.5Z\""), std::string::npos) << json.str();
  EXPECT_EQ(err.str(), "");
}

// Holds a running API server and a signed-up member whose token the commands use. gtest builds a
// new fixture object for each test, so each one starts its own assembly.
class AutomationCommandIntegration : public ::testing::Test {
 protected:
  // The order matters: the routes are registered before the server starts to serve, and the
  // owner's token, which endpoint() hands out, exists only after the sign-up. Any failed step ends
  // the setup at once.
  void SetUp() override {
    auto a = api::apitest::Assembly::start({.name = "cli_automation"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    const auto& db = a_->db();
    // The service takes its time from the assembly's clock, and its permission checks use the same
    // database.
    auto svc = std::shared_ptr<const service::automation::AutomationService>(service::automation::new_automation_service(
        {db, adapter::permission::new_permission_service(db), &a_->clock()}));
    api::handler::AutomationHandler(svc, a_->pool()).register_routes(a_->engine().org());
    ASSERT_TRUE(a_->serve());
    ASSERT_TRUE(a_->add_teammate("default"));
    auto owner = a_->sign_up("owner@example.com");
    ASSERT_TRUE(owner) << owner.error().message();
    owner_ = *owner;
  }

  // Usable only after SetUp, as it reads the port of the running server and the owner's token.
  Endpoint endpoint() const {
    return {.server_addr = "127.0.0.1:" + std::to_string(a_->port()), .auth_token = owner_.token};
  }

  std::unique_ptr<api::apitest::Assembly> a_;
  api::apitest::Member owner_;
};

// One story in which every step builds on the state left by the one before, so the steps cannot be
// reordered: an empty list, a create, reads, changes, deletes and an empty list again.
TEST_F(AutomationCommandIntegration, CreateListGetUpdatePauseDelete) {
  CommandLine cli(endpoint());
  auto r = cli.run({"automation", "ls"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "No automations found.\n");

  // JSON output is asked for so that the new id can be read back. No --timezone is given, which
  // lets the reply show the default zone.
  r = cli.run({"automation", "create", "--name", "Digest", "--prompt", "Summarise the day", "--status", "enabled",
               "--mode", "calendar", "--preset", "daily", "--hour", "9", "--minute", "30", "--json"});
  ASSERT_TRUE(r.ok) << r.err;
  auto created = boost::json::parse(r.out).as_object();
  const std::string id(created["public_id"].as_string());
  // The later commands are built from this id, so the test stops without it.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(str(created["timezone"]), "Asia/Shanghai");
  EXPECT_EQ(str(created["schedule_mode"]), "calendar");

  r = cli.run({"automation", "ls"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.out.starts_with("PUBLIC_ID ")) << r.out;
  // The id is the longest cell in its column and so is followed by exactly three blanks, as are
  // the name and the status here.
  EXPECT_NE(r.out.find("\n" + id + "   Digest   enabled   calendar   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   Asia/Shanghai   "), std::string::npos) << r.out;
  // Only the time of day and offset are matched, since the date of the next run depends on the
  // clock. 09:30 is the hour and minute given to create, read in the default zone.
  EXPECT_NE(r.out.find("T09:30:00+08:00"), std::string::npos) << r.out;
  // The limit is the flag's default of 20, sent and reported back by the server.
  EXPECT_EQ(r.err, "\nTotal: 1, Offset: 0, Limit: 20\n");
  // The only automation is a calendar one, so the filter finds nothing. In JSON mode that is an
  // empty array and not the "No automations found." sentence.
  r = cli.run({"automation", "ls", "--json", "--mode", "interval"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(boost::json::parse(r.out), boost::json::value(boost::json::array{}));
  r = cli.run({"automation", "ls", "--json"});
  auto items = boost::json::parse(r.out);
  ASSERT_TRUE(items.is_array()) << r.out;
  ASSERT_EQ(items.as_array().size(), 1u);
  EXPECT_EQ(str(items.as_array()[0].as_object()["public_id"]), id);

  r = cli.run({"automation", "get", id});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.out.starts_with("PublicID:    " + id + "\nName:        Digest\nPrompt:      Summarise the day\n"
                                "Status:      enabled\nMode:        calendar\n"))
      << r.out;
  // Two neighbouring lines are matched in one string, which also checks their order and that
  // nothing stands between them.
  EXPECT_NE(r.out.find("\nTimezone:    Asia/Shanghai\nNextRunAt:   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("T09:30:00+08:00\nCreatedAt:   "), std::string::npos) << r.out;

  // Changes the kind of schedule, the zone and the name in one request; the reply printed by the
  // command already shows the new values.
  r = cli.run({"automation", "update", id, "--mode", "interval", "--interval-minutes", "15", "--timezone",
               "Europe/Berlin", "--name", "Digest 2"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.out.find("Name:        Digest 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Mode:        interval\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Timezone:    Europe/Berlin\n"), std::string::npos) << r.out;

  r = cli.run({"automation", "status", id, "paused"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.out.find("Status:      paused\n"), std::string::npos) << r.out;
  // Pausing must also be visible to the server's status filter, not only in the reply to the
  // change.
  r = cli.run({"automation", "ls", "--status", "paused", "--json"});
  ASSERT_EQ(boost::json::parse(r.out).as_array().size(), 1u) << r.out;
  EXPECT_EQ(boost::json::parse(r.out).as_array()[0].as_object()["enabled"], boost::json::value(false));

  r = cli.run({"automation", "delete", id});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "Automation " + id + " deleted.\n");
  // Reading a deleted automation fails with a real 404 status, so the message carries the status
  // and the body, unlike the "api error" form for a nonzero code in a 200 reply.
  r = cli.run({"automation", "get", id});
  EXPECT_FALSE(r.ok);
  // 45 is the length of the expected prefix; what follows is the server's body, checked by the
  // next line.
  EXPECT_EQ(r.err.substr(0, 45), "Error: get automation: unexpected status 404:") << r.err;
  EXPECT_NE(r.err.find(R"("code":40401,"message":"automation not found"})"), std::string::npos) << r.err;
  // Deleting twice is an error, not a silent success, and --json does not change how the error is
  // written.
  r = cli.run({"automation", "delete", id, "--json"});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.err.starts_with("Error: delete automation: ")) << r.err;

  // A second automation, so that the JSON form of delete is tried on one that exists. It uses the
  // smallest interval allowed and starts paused.
  r = cli.run({"automation", "create", "--name", "Poll", "--prompt", "Check", "--status", "paused", "--mode",
               "interval", "--interval-minutes", "5", "--json"});
  ASSERT_TRUE(r.ok) << r.err;
  const std::string second = str(boost::json::parse(r.out).as_object()["public_id"]);
  r = cli.run({"automation", "delete", second, "--json"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "{\n  \"public_id\": \"" + second + "\",\n  \"deleted\": true\n}\n");
  // Both automations are gone, so the list is back to where the test began.
  r = cli.run({"automation", "ls"});
  EXPECT_EQ(r.out, "No automations found.\n");
}

}  // namespace
}  // namespace malvoss::cli
