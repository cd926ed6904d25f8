// A model provider saved through the control plane is the one the node's OpenCode uses: both
// read $HOME/.config/opencode/opencode.json of one temporary home.
#include "assembly.hpp"
#include "core/logs/logger.hpp"
#include "core/logs/logs.hpp"

namespace malvoss::e2e {
namespace {

// The checks at the end search for this text as it stands. It holds only letters, digits and
// hyphens, so JSON quoting leaves it unchanged and a leaked copy inside a JSON body would still
// match.
constexpr std::string_view kKey = "sk-roundtrip-9f3a7c1e";

// Every record the process logs.
class CaptureSink final : public core::logs::Sink {
 public:
  // Records are appended with nothing between them, which is enough for a substring search. The
  // lock is shared with text(), because the process may log while the test thread reads.
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu_);
    text_ += record;
    return {};
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// An unset variable gives nullopt and an empty one gives an empty string, so restore_env can tell
// whether to unset or to set. The value is copied because a later setenv may invalidate the
// pointer from getenv.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

class ModelProviderIntegration : public ::testing::Test, protected Assembly {
 protected:
  // HOME, the XDG variable and the log environment are process-wide, so they are all changed
  // before start() brings the assembly up.
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    xdg_config_home = false;
    auto env = core::logs::environment();
    // The factory hands out the same sink on each call, so all records that go to standard output
    // collect in one text. Debug level below widens the search to detailed records too.
    env.stdout_sink = [sink = logs_] { return std::static_pointer_cast<core::logs::Sink>(sink); };
    core::logs::set_environment(env);
    core::logs::set_level(core::logs::Level::Debug);
    start();
  }
  void TearDown() override {
    // Stopping comes first, so the assembly is no longer running when the environment variables
    // and the log environment change back.
    stop();
    core::logs::set_environment(saved_logs_);
    core::logs::set_level(core::logs::Level::Info);
    restore_env("HOME", home_);
    restore_env("XDG_CONFIG_HOME", xdg_);
  }

  // These initialisers run while the fixture is constructed, before SetUp overwrites the values
  // they save.
  std::optional<std::string> home_ = getenv_opt("HOME");
  std::optional<std::string> xdg_ = getenv_opt("XDG_CONFIG_HOME");
  core::logs::Environment saved_logs_ = core::logs::environment();
  std::shared_ptr<CaptureSink> logs_ = std::make_shared<CaptureSink>();
};

TEST_F(ModelProviderIntegration, SavedProviderReachesTheModelWithItsKey) {
  Browser admin(base_);
  std::vector<Browser::Answer> answers;
  // Keeps each answer for the key search at the end. It returns a copy, since a later push_back
  // may move the vector's elements. Polled answers bypass it and count only when pushed by hand.
  auto call = [&](std::string method, const std::string& path, const std::string& body = "") {
    answers.push_back(admin.call(std::move(method), path, body));
    return answers.back();
  };
  ASSERT_EQ(call("POST", "/api/auth/login", fmt::format(R"({{"email":"admin","password":{}}})", q(kAdminPassword))).status,
            200);
  std::string node_id;
  (void)poll(admin, "/api/nodes", [&](const Browser::Answer& a) {
    // The list is accepted as a bare array or as an object with a "nodes" member; other shapes
    // count as not ready and are polled again.
    const auto* arr = a.json.is_array() ? &a.json : nullptr;
    if (arr == nullptr && a.json.is_object()) arr = a.json.as_object().if_contains("nodes");
    if (arr == nullptr || !arr->is_array()) return false;
    for (const auto& n : arr->as_array()) {
      if (n.at("connected").as_bool()) node_id = std::string(n.at("id").as_string());
    }
    return !node_id.empty();
  });
  ASSERT_FALSE(node_id.empty());
  ASSERT_EQ(call("POST", "/api/nodes/" + node_id + "/claim").status, 200);

  auto put = call("PUT", "/api/model-provider",
                  fmt::format(R"({{"id":"roundtrip","name":"Round Trip","base_url":{},"api_key":{},)"
                              R"("models":["round-model"],"default_model":"round-model"}})",
                              q(llm_.base_url()), q(kKey)));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(call("GET", "/api/model-provider").status, 200);

  // OpenCode reads its configuration when it starts.
  auto restarted = call("POST", "/api/nodes/" + node_id + "/opencode/restart");
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  auto health = poll(admin, "/api/nodes/" + node_id + "/health", [](const Browser::Answer& a) {
    return a.body.find("\"Running\":true") != std::string::npos;
  });
  ASSERT_THAT(health.body, ::testing::HasSubstr("\"Running\":true"));

  llm_.on_chat([](const RecordedRequest&) { return FakeTurn::say("round trip answered"); });
  auto session = call("POST", "/api/sessions",
                      fmt::format(R"({{"node_id":{},"directory":{}}})", q(node_id), q(work().string())));
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string sp = "/api/sessions/" + node_id + "/" + session.str("id");
  ASSERT_EQ(call("POST", sp + "/prompt", R"({"text":"hello","idempotency_key":"rt1"})").status, 200);
  answers.push_back(poll(admin, sp + "/messages", [](const Browser::Answer& a) {
    return a.body.find("round trip answered") != std::string::npos;
  }));
  EXPECT_THAT(answers.back().body, ::testing::HasSubstr("round trip answered"));

  bool seen = false;
  for (const auto& r : llm_.chat_requests()) {
    // Key and model must match in the same request; a key in one request and the model in another
    // would not show that the saved provider was used.
    if (r.header("Authorization") == "Bearer " + std::string(kKey) &&
        r.body.find(R"("model":"round-model")") != std::string::npos) {
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << "no chat request carried the saved key and model";

  // The PUT sent the key in its body, so its own answer and the later GET are the likeliest places
  // for an echo.
  for (const auto& a : answers) EXPECT_THAT(a.body, ::testing::Not(::testing::HasSubstr(kKey)));
  EXPECT_THAT(logs_->text(), ::testing::Not(::testing::HasSubstr(kKey)));
  // The agent's output is collected under this mutex, which stays held until the test body ends.
  std::lock_guard lk(agent_log_mu_);
  EXPECT_THAT(agent_log_, ::testing::Not(::testing::HasSubstr(kKey)));
}

}  // namespace
}  // namespace malvoss::e2e
