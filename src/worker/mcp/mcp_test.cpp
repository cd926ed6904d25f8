/*
 * Tests the MCP endpoint mostly over real HTTP connections to a loopback port. Endpoint serves a
 * Server built from FixedTool stubs or the worker's own tools, and the tests talk to it with
 * WireClient or with a Node program that drives it through the MCP SDK. Each test keeps hold of
 * the run registry it gives the server, where it needs one, so runs can be added and removed
 * around the calls. The registry, the token comparison and the tool list builder are also called
 * directly, without HTTP.
 */
#include "worker/mcp/mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "memory/local/store.hpp"
#include "platform/fs/files.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"
#include "tools/artifact_declare/artifact_declare.hpp"
#include "tools/memory/memory.hpp"

namespace malvoss::worker::mcp {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::WireClient;
using testing::WireResponse;

// Four parent_path() steps climb from src/worker/mcp/mcp_test.cpp through mcp, worker and src to
// the directory that holds src; testing is looked for beside src.
const fs::path kTesting = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "testing";

// A test tool with a fixed answer; optionally throwing, refusing validation, or recording input.
class FixedTool final : public tools::BaseTool, public tools::Validator {
 public:
  // kRefuse acts in validate() and kThrow in execute(), so the two modes fail at different stages
  // of the handler.
  enum Mode { kAnswer, kThrow, kRefuse };
  FixedTool(std::string name, std::string answer, Mode mode = kAnswer, std::string* seen = nullptr)
      : BaseTool(name, "test tool " + name, tools::Schema{.type = "object", .required = {}, .properties = {}}),
        answer_(std::move(answer)),
        mode_(mode),
        seen_(seen) {}
  platform::Result<std::string> execute(const platform::Context&, std::string_view input) const override {
    // Throws before recording, so seen_ keeps its old value in this mode.
    if (mode_ == kThrow) throw std::runtime_error("tool exploded");
    if (seen_ != nullptr) *seen_ = std::string(input);
    return answer_;
  }
  // The handler finds this through a dynamic_cast to Validator, so a refusal here must keep
  // execute() from running.
  platform::Status validate(std::string_view) const override {
    if (mode_ == kRefuse) return platform::fail("picky refuses this input");
    return {};
  }
  std::string_view type_name() const override { return "*mcp_test.FixedTool"; }

 private:
  std::string answer_;
  Mode mode_;
  // Borrowed and may be null; the string must outlive the tool, which writes to it from the thread
  // that runs the call.
  std::string* seen_;
};

// Has 32 characters, not the 64 of a generated token: validate_token only asks for equal length
// and equal bytes.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Serves one Server under /v1 for the length of a test. The members are declared in the order they
// depend on each other, so srv is destroyed before the router and the runtime it was built on.
struct Endpoint {
  platform::IoRuntime rt{2};
  platform::httpd::Router router;
  std::unique_ptr<platform::httpd::Server> srv;

  Endpoint(std::shared_ptr<Server> server) {
    auto v1 = router.group("/v1");
    // Takes the token the server has at this moment, so a test must call set_auth_token before it
    // makes the Endpoint.
    register_routes(v1, std::move(server));
    srv = std::make_unique<platform::httpd::Server>(rt, router.handler());
    // Port 0 lets the system pick a free port, which url() and send() then read back from the
    // server.
    EXPECT_TRUE(srv->listen("127.0.0.1:0"));
    srv->start();
  }
  ~Endpoint() { srv->close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->port()) + "/v1/mcp"; }

  // Opens a new connection for each request, so no row of a test depends on the connection state
  // of an earlier one. A failed request is recorded as a test failure and answered with an empty
  // WireResponse.
  WireResponse send(std::string_view method, std::string_view path, std::vector<std::string> headers,
                    std::string_view body = "") {
    auto c = WireClient::connect(srv->port());
    EXPECT_TRUE(c);
    auto r = c->request(method, path, std::move(headers), body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : WireResponse{};
  }
};

// A complete initialize request. It needs neither a session nor a run token, so the worker token
// alone decides whether it gets a 200.
constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Goes through the ways to present a token, each as one row. A refused row must give the exact 401
// body; an admitted POST must reach the MCP server and get 200, while an admitted OPTIONS only has
// to avoid 401, as its own status is not the subject here.
TEST(WorkerMcpToken, WhoGetsIn) {
  auto runs = std::make_shared<RunToolContexts>();
  auto server = new_server_with_tools({std::make_shared<FixedTool>("say_ok", "ok")}, runs);
  server->set_auth_token(kToken);
  Endpoint ep(server);
  const std::string json = "Content-Type: application/json";
  // The name serves only to label a failure; the header lines are sent as written, blanks
  // included.
  struct Row {
    std::string name, method, path;
    std::vector<std::string> headers;
    bool admitted;
  } rows[] = {
      {"bearer", "POST", "/v1/mcp", {"Authorization: Bearer " + kToken}, true},
      {"bearer with trailing blanks", "POST", "/v1/mcp", {"Authorization: Bearer " + kToken + "   "}, true},
      {"scheme in lower case is the whole value", "POST", "/v1/mcp", {"Authorization: bearer " + kToken}, false},
      {"bare token in Authorization", "POST", "/v1/mcp", {"Authorization: " + kToken}, true},
      {"X-API-Key alone", "POST", "/v1/mcp", {"X-API-Key:  " + kToken + " "}, true},
      {"wrong Authorization wins over right X-API-Key",
       "POST",
       "/v1/mcp",
       {"Authorization: Bearer nope", "X-API-Key: " + kToken},
       false},
      {"one character short", "POST", "/v1/mcp", {"Authorization: Bearer " + kToken.substr(1)}, false},
      {"same length, one byte off", "POST", "/v1/mcp", {"Authorization: Bearer " + kToken.substr(1) + "x"}, false},
      {"no token", "POST", "/v1/mcp", {}, false},
      {"empty bearer", "POST", "/v1/mcp", {"Authorization: Bearer "}, false},
      {"below /mcp without token", "POST", "/v1/mcp/extra/path", {}, false},
      {"below /mcp with token", "POST", "/v1/mcp/extra/path", {"X-API-Key: " + kToken}, true},
      {"OPTIONS needs none", "OPTIONS", "/v1/mcp", {}, true},
      {"GET without token", "GET", "/v1/mcp", {}, false},
  };
  // The JSON content type is added to every row, so rows differ only in method, path and
  // credentials. The initialize body goes with POST alone.
  for (auto& row : rows) {
    auto h = row.headers;
    h.push_back(json);
    auto r = ep.send(row.method, row.path, h, row.method == "POST" ? kInit : "");
    if (row.admitted) {
      EXPECT_NE(r.status, 401) << row.name;
      if (row.method == "POST") {
        EXPECT_EQ(r.status, 200) << row.name << ": " << r.body;
      }
    } else {
      EXPECT_EQ(r.status, 401) << row.name;
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << row.name;
    }
  }
}

TEST(WorkerMcpToken, EmptyExpectedTokenRefusesEverything) {
  // set_auth_token is not called, so the middleware is built with an empty expected token.
  auto server = new_server_with_tools({}, std::make_shared<RunToolContexts>());
  Endpoint ep(server);
  for (const std::vector<std::string>& h : std::vector<std::vector<std::string>>{
           {"Authorization: Bearer "}, {"Authorization: Bearer x"}, {"X-API-Key: "}, {}}) {
    auto hh = h;
    hh.push_back("Content-Type: application/json");
    EXPECT_EQ(ep.send("POST", "/v1/mcp", hh, kInit).status, 401);
  }
  // The pair that plain equality would accept: nothing expected and nothing presented.
  EXPECT_FALSE(validate_token("", ""));
}

TEST(WorkerMcpTokens, RunTokensAreFreshAndForgotten) {
  RunToolContexts runs;
  auto a = runs.add({.run_id = "a"});
  auto b = runs.add({.run_id = "b"});
  // 32 random bytes give two hex digits each, hence 64.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(runs.find(a)->run_id, "a");
  runs.remove(a);
  // Removing a token that was not registered must change nothing; the last check shows that b
  // survives both removals.
  runs.remove("not a token");
  EXPECT_FALSE(runs.find(a));
  EXPECT_FALSE(runs.find(""));
  EXPECT_EQ(runs.find(b)->run_id, "b");
}

// Feeds new_tools_from a failed Result in place of the skill_manage tool. The other two must keep
// their order, and the warning must carry the reason from the Result.
TEST(WorkerMcpTools, SkillManageThatCannotBeMadeIsLeftOut) {
  testing::CapturedLogs logs;
  auto list =
      new_tools_from(std::make_shared<FixedTool>("memory", ""), platform::fail("skill manage: create store: disk gone"),
                     std::make_shared<FixedTool>("artifact_declare", ""));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name(), "memory");
  EXPECT_EQ(list[1]->name(), "artifact_declare");
  EXPECT_NE(logs.text().find("MCP: skill_manage tool unavailable: skill manage: create store: disk gone"),
            std::string::npos)
      << logs.text();
}

// Runs the Node client against url and returns the JSON object it prints. The token, a live run
// token and a removed one are passed as arguments. An unreadable log gives an empty object, which
// the caller checks before it looks up steps.
bj::object run_sdk_client(const std::string& url, const std::string& run, const std::string& stale) {
  EXPECT_TRUE(fs::exists(kTesting / "node_modules/@modelcontextprotocol/sdk")) << "run scripts/setup.sh";
  auto dir = testing::TempDir::create("mcpsdk");
  auto log = dir->path() / "out.log";
  auto child = testing::ChildProcess::spawn(
      {.argv = {"node", (kTesting / "mcp_sdk_client.mjs").string(), url, kToken, run, stale}, .log = log});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  int st = child->wait();
  auto text = platform::read_file(log.string(), 1 << 20);
  EXPECT_EQ(st, 0) << (text ? *text : "");
  if (!text) return {};
  // Other lines may come before the result in the log, so parsing starts at the last line that
  // begins with a brace. For the text "note", a newline and {"a":1}, rfind gives 4 and parsing
  // starts at 5. Without such a line the whole text is parsed, so the result must come last.
  auto brace = text->rfind("\n{");
  auto v = bj::parse(brace == std::string::npos ? *text : text->substr(brace + 1));
  return v.as_object();
}

// Drives one server through the SDK client, then checks the report step by step: the tool list,
// memory on a real store, how each kind of tool output is wrapped, and calls without a live run.
// The keys looked up in the report must match the steps that the client script writes.
TEST(WorkerMcpSdkIntegration, SdkClientDrivesTheEndpoint) {
  auto dir = testing::TempDir::create("mcpmem");
  auto store = memory::local::new_store({.root_dir = (dir->path() / "memories").string()});
  ASSERT_TRUE(store);
  // Shared between the memory tool and the test, so the test can read what the tool wrote without
  // going through MCP.
  auto shared_store = std::make_shared<const memory::local::Store>(std::move(*store));
  // A marker that differs from any input the tool could record, so the later comparison also
  // proves that the tool ran.
  std::string recorded = "(never called)";
  std::vector<tools::ToolPtr> list =
      new_tools_from(tools::memory::new_tool_with_store(shared_store),
                     platform::Result<tools::ToolPtr>(std::make_shared<FixedTool>("skill_manage", "{}")),
                     tools::artifact_declare::new_tool());
  list.push_back(std::make_shared<FixedTool>("say_ok", "ok"));
  list.push_back(std::make_shared<FixedTool>("say_array", "[1,2]"));
  list.push_back(std::make_shared<FixedTool>("say_object", R"({"n":1})"));
  list.push_back(std::make_shared<FixedTool>("say_nothing", ""));
  list.push_back(std::make_shared<FixedTool>("boom", "", FixedTool::kThrow));
  list.push_back(std::make_shared<FixedTool>("picky", "", FixedTool::kRefuse));
  list.push_back(std::make_shared<FixedTool>("record", "ok", FixedTool::kAnswer, &recorded));
  auto runs = std::make_shared<RunToolContexts>();
  auto server = new_server_with_tools(list, runs);
  server->set_auth_token(kToken);
  Endpoint ep(server);
  auto run = runs->add({.run_id = "run-1", .work_dir = dir->path().string()});
  // Added and then removed, this token has the right form but names no run, unlike a token that is
  // simply absent.
  auto stale = runs->add({.run_id = "run-0"});
  runs->remove(stale);

  auto out = run_sdk_client(ep.url(), run, stale);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.at("server"), bj::parse(R"({"name":"Tovrin","version":"0.1.0"})"));

  // The list: the worker's three tools first, in order, each with intent in properties only.
  auto& listed = out.at("list").at("ok").as_array();
  // Must stop the test when it fails, as the loop indexes the first three entries.
  ASSERT_GE(listed.size(), 3u);
  const char* first[] = {"memory", "skill_manage", "artifact_declare"};
  for (int i = 0; i < 3; ++i) {
    auto& t = listed[i].as_object();
    EXPECT_EQ(t.at("name"), first[i]);
    auto& schema = t.at("inputSchema").as_object();
    EXPECT_EQ(schema.at("properties").at("intent").at("type"), "string") << first[i];
    // A schema may have no required list at all; when there is one, intent must not be in it, or
    // clients would have to send it.
    if (auto* req = schema.if_contains("required")) {
      for (auto& r : req->as_array()) EXPECT_NE(r, "intent") << first[i];
    }
  }

  // memory over the real store: structured answers, the second listing both entries.
  auto& add2 = out.at("memory_add_2").at("ok").as_object();
  EXPECT_EQ(add2.at("structuredContent").at("success"), true) << add2;
  EXPECT_EQ(add2.at("structuredContent").at("entries"), bj::parse(R"(["first note","second note"])"));
  // A successful result leaves isError out instead of setting it to false.
  EXPECT_FALSE(add2.contains("isError"));
  // Reads the store directly, so the entries are shown to be saved and not merely echoed in the
  // answer.
  auto loaded = shared_store->load(platform::Context::background(), memory::local::kTargetMemory);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries, (std::vector<std::string>{"first note", "second note"}));

  // For each step, the text the client must see and whether it comes as a structured result or as
  // an error. The array stays text while the object is structured, and empty output turns into {}.
  // A thrown exception and a refused validation both arrive as error results, not as protocol
  // errors.
  struct Row {
    std::string step;
    std::string text;
    bool structured, error;
  } rows[] = {
      {"say_ok", "ok", false, false},
      {"say_array", "[1,2]", false, false},
      {"say_object", R"({"n":1})", true, false},
      {"say_nothing", "{}", false, false},
      {"boom", "tool exploded", false, true},
      {"picky", "picky refuses this input", false, true},
      {"only_intent", "ok", false, false},
      {"after_faults", "ok", false, false},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(out.at(row.step).as_object().contains("ok")) << row.step << ": " << out.at(row.step);
    auto& r = out.at(row.step).at("ok").as_object();
    // A structured result carries its JSON as text content too, so the same comparison holds for
    // every row.
    EXPECT_EQ(r.at("content"), bj::array({bj::object{{"type", "text"}, {"text", row.text}}})) << row.step;
    EXPECT_EQ(r.contains("structuredContent"), row.structured) << row.step;
    // A missing isError counts as false.
    EXPECT_EQ(r.contains("isError") && r.at("isError").as_bool(), row.error) << row.step;
  }
  EXPECT_EQ(out.at("say_object").at("ok").at("structuredContent"), bj::parse(R"({"n":1})"));
  // The arguments held at most an intent, and the tool must see an empty object once the handler
  // has removed it.
  EXPECT_EQ(recorded, "{}");
  // JSON-RPC's invalid params code, which differs from the one for an unknown run.
  EXPECT_EQ(out.at("unknown_tool").at("error").at("code"), -32602);

  // Without a live run: the protocol error, and nothing written; listing still works.
  for (const char* step : {"no_run_token", "removed_run_token"}) {
    auto& err = out.at(step).as_object();
    ASSERT_TRUE(err.contains("error")) << step << ": " << err;
    EXPECT_EQ(err.at("error").at("code"), kUnknownRunCode) << step;
    EXPECT_NE(std::string(err.at("error").at("message").as_string()).find(kUnknownRunMessage), std::string::npos);
    // Only tool handlers look up the run, so listing needs no run token and must give the same
    // number of tools.
    EXPECT_EQ(out.at(std::string(step) + "_list").at("ok"), listed.size()) << step;
  }
  // Loaded again after the refused calls: still the two notes from before.
  loaded = shared_store->load(platform::Context::background(), memory::local::kTargetMemory);
  EXPECT_EQ(loaded->entries.size(), 2u);

  EXPECT_EQ(out.at("after_delete_status"), 404);
}

// Two runs share one server and one project directory but have their own manifests. If a call
// picked up the other run's context, its line would land in the wrong file, which the last loop
// would notice.
TEST(WorkerMcpRuns, TwoRunsDeclareArtifactsAtOnce) {
  auto dir = testing::TempDir::create("mcpart");
  const fs::path repo = dir->path() / "project";
  fs::path manifests[2] = {repo / ".tovrin/tasks/task-a/turns/1/artifacts.jsonl",
                           repo / ".tovrin/tasks/task-b/turns/3/artifacts.jsonl"};
  for (auto& m : manifests) fs::create_directories(m.parent_path());
  auto runs = std::make_shared<RunToolContexts>();
  auto server = new_server_with_tools({tools::artifact_declare::new_tool()}, runs);
  server->set_auth_token(kToken);
  Endpoint ep(server);

  constexpr int kFiles = 12;
  std::string tokens[2];
  for (int r = 0; r < 2; ++r) {
    tools::ToolContext tc{.run_id = "run-" + std::to_string(r), .work_dir = repo.string()};
    tc.metadata.repo_dir = repo.string();
    // Together with the file names, which carry the run number, this is what lets the end of the
    // test tell the runs apart.
    tc.metadata.artifact_manifest_path = manifests[r].string();
    tokens[r] = runs->add(tc);
    // The files are written before the threads start, so each declared path exists by the time its
    // call is made.
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(repo / ("out-" + std::to_string(r) + "-" + std::to_string(i) + ".txt")) << "x";
  }
  // Both threads add to this, and the test checks it only after joining them. A failed initialize
  // adds one and ends its thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      // Each thread has a connection and an MCP session of its own; the run token in the headers
      // ties its calls to its run.
      auto c = WireClient::connect(ep.srv->port());
      std::vector<std::string> h = {"Content-Type: application/json", "Authorization: Bearer " + kToken,
                                    "X-Tovrin-Run-Token: " + tokens[r]};
      auto init = c->request("POST", "/v1/mcp", h, kInit);
      if (!init || init->status != 200) {
        ++failures;
        return;
      }
      h.push_back("Mcp-Session-Id: " + init->header("Mcp-Session-Id"));
      for (int i = 0; i < kFiles; ++i) {
        auto path = (repo / ("out-" + std::to_string(r) + "-" + std::to_string(i) + ".txt")).string();
        // The initialize request used id 1, so the calls take ids 2 to 13 for the 12 files.
        auto body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) +
                    R"(,"method":"tools/call","params":{"name":"artifact_declare","arguments":{"path":")" + path +
                    R"(","intent":"交付"}}})";
        auto res = c->request("POST", "/v1/mcp", h, body);
        if (!res || res->status != 200 || res->body.find(R"("ok":true)") == std::string::npos) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int r = 0; r < 2; ++r) {
    auto text = platform::read_file(manifests[r].string(), 1 << 20);
    ASSERT_TRUE(text);
    int lines = 0;
    // Counts newlines; the ++at steps past the one just found, without which the search would stay
    // on it.
    for (std::size_t at = 0; (at = text->find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, kFiles) << *text;
    // Run 0's manifest must not mention out-1-, nor run 1's out-0-.
    EXPECT_EQ(text->find("out-" + std::to_string(1 - r) + "-"), std::string::npos) << "run " << r << ": " << *text;
  }
}

}  // namespace
}  // namespace malvoss::worker::mcp
