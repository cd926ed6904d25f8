/*
 * Drives the model-provider endpoints over HTTP against a test server, with OpenCode's file placed
 * in a temporary home directory. Each test sets up that home before it starts the server and makes
 * requests. One test reads presets and an empty snapshot; one runs a chain of saves in which later
 * rows depend on the file earlier rows left; one probes two fake model servers and then checks
 * which key reached each. The save and probe tables also search every response for the stored key.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "controlplane/api/api_test_support.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::api {
namespace {

using namespace api::testing;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

// HOME in a temp dir for the life of one test: the endpoints find OpenCode's file under it.
struct TempHome {
  // Initialised in this order before the constructor body changes HOME, so `saved` holds the old
  // value. The directory is removed only after the destructor body has put HOME back.
  malvoss::testing::TempDir dir = *malvoss::testing::TempDir::create("home");
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The environment belongs to the whole process, so two of these must not be alive at the same
  // time.
  TempHome() { ::setenv("HOME", dir.path().c_str(), 1); }
  ~TempHome() { ::setenv("HOME", saved.c_str(), 1); }
  std::string config_path() const { return (dir / ".config/opencode/opencode.json").string(); }
  // Returns the raw file text, or an empty string if the file cannot be opened.
  std::string config() const {
    std::ifstream f(config_path());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST(ModelProviderApi, PresetsAndSnapshot) {
  TempHome home;
  ApiTestServer srv;
  auto user = srv.sign_in(srv.create_account("u@example.com"));
  auto r = user.get("/api/model-provider/presets");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string ids;
  auto presets = r.json();
  for (const auto& p : presets.at("presets").as_array()) {
    const auto& o = p.as_object();
    // Adds * if the preset has a `custom` field and + if it has a `package` field. One string thus
    // checks the order of the presets and which of them carry the optional fields.
    ids += std::string(o.at("id").as_string()) + (o.contains("custom") ? "*" : "") + (o.contains("package") ? "+" : "") + " ";
  }
  EXPECT_EQ(ids, "deepseek+ multigate doubao qwen openai custom* ");

  r = user.get("/api/model-provider");
  ASSERT_EQ(r.status, 200);
  // Without a config file the snapshot is a success with no providers, and default_model is left
  // out altogether.
  EXPECT_EQ(platform::trim_space(r.body), R"({"path":")" + home.config_path() + R"(","providers":[]})");
}

// The rows run in order on one file. The first successful save stores the key, the next omits it
// and must keep it, and the last changes the address without a key and must be refused.
TEST(ModelProviderApi, SaveRows) {
  TempHome home;
  ApiTestServer srv;
  auto admin = srv.sign_in(srv.create_account("a@example.com", "admin"));
  auto user = srv.sign_in(srv.create_account("u@example.com"));
  struct Row {
    std::string name;
    TestClient* who;
    std::string body;
    int status;
    std::string code_or_snapshot;  // error code, or the expected answer
    std::string message;
  };
  const std::string path = home.config_path();
  // The saved row sends models b, a and gets a, b back, with a as the default and the id standing
  // in for the missing name. The row after it adds a slash to the address, which does not count as
  // a change, so no new key is needed.
  std::vector<Row> rows = {
      {"non-admin", &user, R"({"id":"qwen","base_url":"https://q","api_key":"sk-1","models":["m"]})", 403, "forbidden",
       "forbidden"},
      {"bad body", &admin, "[", 400, "invalid_request", "invalid request body"},
      {"new without key", &admin, R"({"id":"qwen","base_url":"https://q","models":["m"]})", 400, "model_config_invalid",
       "modelconfig: api_key is required for a new provider"},
      {"saved", &admin, R"({"id":"qwen","base_url":"https://q","api_key":"sk-secret-1","models":["b","a"]})", 200,
       R"({"path":")" + path + R"(","providers":[{"id":"qwen","name":"qwen","base_url":"https://q","models":["a","b"],"has_key":true}],"default_model":"qwen/a"})",
       ""},
      {"again without key keeps it", &admin, R"({"id":"qwen","name":"Q","base_url":"https://q/","models":["c"],"default_model":"c"})",
       200,
       R"({"path":")" + path + R"(","providers":[{"id":"qwen","name":"Q","base_url":"https://q/","models":["c"],"has_key":true}],"default_model":"qwen/c"})",
       ""},
      {"key not moved elsewhere", &admin, R"({"id":"qwen","base_url":"https://elsewhere","models":["c"]})", 400,
       "model_config_invalid", "modelconfig: api_key is required when base_url changes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = row.who->put("/api/model-provider", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    // Checked on error answers too, not just on snapshots.
    EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
    if (row.status == 200) {
      EXPECT_EQ(platform::trim_space(r.body), row.code_or_snapshot);
    } else {
      EXPECT_EQ(r.code(), row.code_or_snapshot);
      EXPECT_EQ(r.message(), row.message);
    }
  }
  // The first key is still in the file at the end, so the save without a key kept it.
  EXPECT_NE(home.config().find(R"("apiKey": "sk-secret-1")"), std::string::npos);
}

// Two fake servers stand for the stored address and a foreign one. The first rejects each call
// with 401, so a probe that reached it is recognisable by its message; the second accepts.
TEST(ModelProviderApi, TestRows) {
  TempHome home;
  FakeHttpServer llm;
  // The probe adds /chat/completions to the base address, hence /v1 here and no prefix on the
  // foreign server.
  llm.on("POST /v1/chat/completions", FakeReply::json(401, R"({"error":{"message":"bad key"}})"));
  FakeHttpServer foreign;
  foreign.on("POST /chat/completions", FakeReply::json(200, "{}"));
  ApiTestServer srv;
  auto admin = srv.sign_in(srv.create_account("a@example.com", "admin"));
  auto user = srv.sign_in(srv.create_account("u@example.com"));

  // Has to come before the save below: with nothing stored, an empty request has nothing to fall
  // back on.
  auto r = admin.post("/api/model-provider/test", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "no_provider");
  EXPECT_EQ(r.message(), "还没有可测试的模型配置，请先填写并保存");

  // The address is stored with two trailing slashes, so the rows below also show that slashes do
  // not matter. Of the models b, a, the probe is expected to pick a, the first after sorting.
  ASSERT_EQ(admin.put("/api/model-provider", R"({"id":"p","base_url":")" + llm.url() +
                                                 R"(/v1//","api_key":"sk-stored","models":["b","a"]})").status,
            200);
  struct Row {
    std::string name;
    TestClient* who;
    std::string body;
    int status;
    std::string expect;  // error code, or the result
  };
  std::vector<Row> rows = {
      {"non-admin", &user, "{}", 403, "forbidden"},
      {"bad body", &admin, "x", 400, "invalid_request"},
      {"stored provider, first model", &admin, "{}", 200,
       R"({"ok":false,"status":401,"message":"HTTP 401：bad key","model":"a"})"},
      {"stored address with slashes keeps the stored key", &admin,
       R"({"base_url":" )" + llm.url() + R"(/v1/ ","default_model":"x"})", 200,
       R"({"ok":false,"status":401,"message":"HTTP 401：bad key","model":"x"})"},
      {"foreign address never gets the stored key", &admin, R"({"base_url":")" + foreign.url() + R"("})", 400,
       "invalid_request"},
      {"foreign address with its own key", &admin, R"({"base_url":")" + foreign.url() + R"(","api_key":"k2"})", 200,
       R"({"ok":true,"status":200,"message":"连接成功，模型可用","model":"a"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = row.who->post("/api/model-provider/test", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.body.find("sk-stored"), std::string::npos);
    if (row.status != 200) {
      EXPECT_EQ(r.code(), row.expect);
      continue;
    }
    auto v = r.json();
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_GE(v.at("elapsed_ms").as_int64(), 0);
    // The elapsed time differs between runs, so it is checked by itself and removed before the
    // exact comparison.
    v.as_object().erase("elapsed_ms");
    EXPECT_EQ(boost::json::serialize(v), row.expect);
  }
  for (const auto& req : llm.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer sk-stored");
  // Exactly one request: the row without its own key was refused before anything was sent, and the
  // other carried only the key it supplied.
  ASSERT_EQ(foreign.requests().size(), 1u);
  EXPECT_EQ(foreign.requests()[0].header("Authorization"), "Bearer k2");
}

}  // namespace
}  // namespace malvoss::controlplane::api
