/*
 * Writes small YAML files to a temporary directory, loads them into worker or server records, and
 * checks the decoded values, the returned error and the lines printed on failure. Environment
 * values come from a map handed to the loader, and printed lines go to a string stream, so neither
 * the process environment nor standard output is involved. Other tests work out the effective run
 * limits and write a record as YAML to read it back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "config/load.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::config {
namespace {

struct Files {
  testing::TempDir dir = testing::TempDir::create("config").value();
  // The temporary stream is destroyed, and so flushed and closed, at the end of its statement. The
  // text can therefore be read as soon as the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    auto p = (dir / name).string();
    std::ofstream(p) << text;
    return p;
  }
};

// The lambda keeps its own copy of the map, so it may outlive the argument. A name not in the map
// yields nullopt, with no fallback to the process environment.
EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// References are replaced in the raw text before YAML is parsed, so `worker_id: ${WID}` becomes
// `worker_id: 7` and decodes as a number, and `$UNSET` leaves an empty value that reads as "". A
// lone `$` stays, while `$5` is looked up under the name "5".
TEST(LoadYamlLocalFile, ExpandsEnvironmentIgnoresUnknownKeysAndKeepsWhatDecoded) {
  Files f;
  std::ostringstream out;
  WorkerConfig c;
  c.env = "kept";  // keys absent from the file leave the record's values
  auto path = f.write("config.yaml", R"(
org_id: 0x10
worker_id: ${WID}
server_addr: $HOST:${PORT}
auth_token: $UNSET
bootstrap_token: "cost: $ and $5"
unknown_key: {nested: [1, 2]}
log: {level: Warn}
nats:
cli: {default: claude, mcp: {url: "http://x", bearer_token: tok}}
gitea: {enabled: yes, owner: 42}
run: {max_concurrency: 50}
logger:
  main:
    - {writer: " File ", level: Info, maxsize: 10, localtime: true}
    - writer: cls
      tencent_cls: {topic_id: t, secret_id: i, secret_key: k, endpoint: e}
)");
  ASSERT_TRUE(load_yaml_local_file(path, c, {env({{"WID", "7"}, {"HOST", "h"}, {"PORT", "80"}, {"5", "five"}}), &out}));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(c.org_id, 16u);
  EXPECT_EQ(c.worker_id, 7u);
  EXPECT_EQ(c.server_addr, "h:80");
  EXPECT_EQ(c.auth_token, "");
  EXPECT_EQ(c.bootstrap_token, "cost: $ and five");
  EXPECT_EQ(c.env, "kept");
  EXPECT_EQ(c.log.level, "Warn");
  EXPECT_FALSE(c.nats);  // a null section is an absent one
  ASSERT_TRUE(c.cli && c.cli->mcp);
  EXPECT_EQ(c.cli->default_runtime, "claude");
  EXPECT_EQ(c.cli->mcp->bearer_token, "tok");
  // `yes` counts as true, and the bare number 42 is kept as text because the field is a string.
  EXPECT_EQ(c.gitea, (GiteaConfig{true, "", "", "42"}));
  // The in-flight default of 20 is raised to the configured concurrency of 50.
  EXPECT_EQ(effective(c.run).max_inflight, 50);
  ASSERT_EQ(c.logger.at("main").size(), 2u);
  // The writer keeps its blanks and case at this stage; to_vx_config is what trims and lower-cases
  // it.
  EXPECT_EQ(c.logger.at("main")[0].writer, " File ");
  EXPECT_EQ(c.logger.at("main")[0].maxsize, 10);
  EXPECT_TRUE(c.logger.at("main")[0].localtime);
  EXPECT_EQ(c.logger.at("main")[1].tencent_cls->endpoint, "e");
}

TEST(LoadYamlLocalFile, ReportsFailuresOnOutputAndInTheError) {
  Files f;
  const auto missing = (f.dir / "missing.yaml").string();
  // `error` is compared as a prefix, so "yaml: line " matches whatever position follows. `printed`
  // is the exact output, or empty where only the "[config] " prefix is checked. The files are
  // written while this table is built, and types.yaml is read again after the loop.
  const struct {
    std::string path;
    std::string error;
    std::string printed;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory",
       "[config] laod " + missing + " failed, open " + missing + ": no such file or directory\n"},
      {f.dir.path().string(), "read " + f.dir.path().string() + ": is a directory", ""},
      {f.write("bad.yaml", "a: [1,\n"), "yaml: line ", ""},
      {f.write("types.yaml", "org_id: -1\nworker_id: 2\nauth_token: [a]\nrun: {debounce_ms: fast}\n"),
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `-1` into uint64\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!str `fast` into int",
       ""},
      // A long value in the wrong place is cut short in the message.
      {f.write("secret.yaml", "worker_id: sk-0123456789abcdef\n"),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `sk-0123...` into uint64", ""},
      {f.write("list.yaml", "- a\n- b\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.WorkerConfig", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::ostringstream out;
    WorkerConfig c;
    auto st = load_yaml_local_file(tc.path, c, {env({}), &out});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().substr(0, tc.error.size()), tc.error);
    if (!tc.printed.empty()) {
      EXPECT_EQ(out.str(), tc.printed);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(out.str().rfind("[config] ", 0), 0u) << out.str();
    }
  }
  // Values that decoded beside a type error stay.
  WorkerConfig c;
  std::ostringstream out;
  EXPECT_FALSE(load_yaml_local_file((f.dir / "types.yaml").string(), c, {env({}), &out}));
  EXPECT_EQ(c.worker_id, 2u);
}

TEST(RunConfig, EffectiveLimits) {
  // Absent, zero and negative limits take their defaults. The second limit, in flight, is then
  // raised to at least the first: {0, 5} gives {10, 10}, and 50 alone gives {50, 50}. Positive
  // values such as {2, 3} pass unchanged.
  const struct {
    std::optional<RunConfig> in;
    RunConfig want;
  } cases[] = {
      {std::nullopt, {10, 20, 10, 1500, 600, 1000, 15, 1800, 14400, 600}},
      {RunConfig{.max_concurrency = 0, .max_inflight = 5}, {10, 10, 10, 1500, 600, 1000, 15, 1800, 14400, 600}},
      {RunConfig{.max_concurrency = 50}, {50, 50, 10, 1500, 600, 1000, 15, 1800, 14400, 600}},
      {RunConfig{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, {10, 20, 10, 1500, 600, 1000, 15, 1800, 14400, 600}},
      {RunConfig{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const auto& tc : cases) {
    const auto before = tc.in;
    EXPECT_EQ(effective(tc.in), tc.want);
    // The stored record must not pick up the defaults that were worked out from it.
    EXPECT_EQ(tc.in, before);
  }
}

TEST(WorkerConfigYaml, WritesWhatReadsBack) {
  Files f;
  WorkerConfig empty;
  // The two ids are written even when zero, while other empty fields are left out.
  EXPECT_EQ(to_yaml(empty), "org_id: 0\nworker_id: 0\n");

  WorkerConfig c;
  c.org_id = 3;
  c.worker_id = 9;
  c.server_addr = "127.0.0.1:8080";
  c.auth_token = "tok: with colon";
  c.env = "true";  // text that looks like a switch stays text
  c.log.level = "debug";
  LogWriterConfig file_out, cls_out;
  file_out.writer = "file";
  file_out.filename = "/var/log/x.log";
  file_out.maxsize = 5;
  file_out.compress = true;
  cls_out.writer = "cls";
  cls_out.tencent_cls.emplace().topic_id = "t";
  c.logger["main"] = {file_out, cls_out};
  // An empty section has to come back as present, although a bare `nats:` would decode as absent.
  c.nats = NATSConfig{};
  c.cli = CLIEnginesConfig{"codex", MCPConfig{"http://127.0.0.1:8081/v1/mcp", "b"}};
  c.gitea = GiteaConfig{true, "https://git", "a", "o"};
  c.run = RunConfig{.max_concurrency = 4, .debounce_ms = 100};
  const std::string text = to_yaml(c);
  EXPECT_NE(text.find("region: \"\""), std::string::npos) << text;  // every CLS key is written
  // Starts from defaults, so a value that was not written shows up as a difference in the final
  // comparison.
  WorkerConfig back;
  std::ostringstream out;
  ASSERT_TRUE(load_yaml_local_file(f.write("c.yaml", text), back, {env({}), &out})) << out.str();
  EXPECT_EQ(back, c) << text;
}

// Some values depend on careful handling: the bare port 8080 becomes a string, blanks inside the
// quoted secret survive, and `{{ .token }}` holds no `$`, so expansion leaves it alone. A negative
// token lifetime is loaded as written, without a range check.
TEST(ServerConfig, ReadsEverySection) {
  Files f;
  auto path = f.write("server.yaml", R"(
server: {port: 8080, disable_event_consumers: true, jwt: {secret: " s "}, outbound_allowed_networks: [127.0.0.0/8]}
env: prod
database: {url: $DB_URL, debug: true}
llm:
  provider: openai
  top_p: 0.9
  limit: {context: 128000, output: 4096}
  translation: {provider: deepseek, is_default: false}
scheduler:
  mode: docker-cli
  namespace: team
  env: {MALVOSS_WORKER_LISTEN_ADDR: ":9000"}
  worker_resources: {limits: {cpu: "2"}}
  node_selector: {disk: ssd}
storage: {driver: s3, use_ssl: true, bucket: b, region: eu-west-1}
worker_auth:
  bootstrap_tokens: [{org_id: 1, worker_id: 2, token: abc}]
  token_ttl_seconds: -5
client_update: {desktop: {min_supported_version: 1.2.0}}
auth: {phone_code_login_enabled: true}
automation_scheduler: {enabled: false}
mcp_connectors:
  - channel: drive
    headers: {X-A: b}
    bindings: {mcp_env: {TOKEN: "{{ .token }}"}}
    auth: {type: oauth2, fields: [{key: k, required: true}], oauth: {scopes: [a, b]}}
managed_credentials:
  Acme: {endpoint: "https://cred", service_token: "$TOKEN"}
whatever: ignored
)");
  Config c;
  std::ostringstream out;
  ASSERT_TRUE(load_yaml_local_file(path, c, {env({{"TOKEN", "t0"}}), &out})) << out.str();
  EXPECT_EQ(c.server->port, "8080");
  EXPECT_TRUE(c.server->disable_event_consumers);
  EXPECT_EQ(c.server->jwt->secret, " s ");
  EXPECT_EQ(c.server->outbound_allowed_networks, std::vector<std::string>{"127.0.0.0/8"});
  EXPECT_EQ(c.database->url, "");  // a reference to an unset variable: no database
  EXPECT_TRUE(c.database->debug);
  EXPECT_EQ(*c.llm->top_p, 0.9);
  // A key left out stays unset, which is different from a given 0.
  EXPECT_FALSE(c.llm->presence_penalty);
  EXPECT_EQ(c.llm->limit->context, 128000);
  // Compared with false by value: on an optional, EXPECT_FALSE would ask whether a value is
  // present.
  EXPECT_EQ(c.llm->translation->is_default, false);
  EXPECT_EQ(c.scheduler->namespace_, "team");
  EXPECT_EQ(c.scheduler->env.at("MALVOSS_WORKER_LISTEN_ADDR"), ":9000");
  EXPECT_EQ(c.scheduler->worker_resources.limits.at("cpu"), "2");
  EXPECT_TRUE(c.storage->use_ssl);
  EXPECT_EQ(c.storage->region, "eu-west-1");
  ASSERT_EQ(c.worker_auth->bootstrap_tokens.size(), 1u);
  EXPECT_EQ(c.worker_auth->bootstrap_tokens[0].token, "abc");
  EXPECT_EQ(c.worker_auth->token_ttl_seconds, -5);
  EXPECT_EQ(c.client_update->desktop.min_supported_version, "1.2.0");
  EXPECT_EQ(c.auth->phone_code_login_enabled, true);
  EXPECT_EQ(c.automation_scheduler->enabled, false);
  ASSERT_EQ(c.mcp_connectors.size(), 1u);
  EXPECT_EQ(c.mcp_connectors[0].bindings.mcp_env.at("TOKEN"), "{{ .token }}");
  EXPECT_TRUE(c.mcp_connectors[0].auth.fields[0].required);
  EXPECT_EQ(c.mcp_connectors[0].auth.oauth.scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.managed_credentials.at("Acme").service_token, "t0");
  EXPECT_FALSE(c.nats);
  EXPECT_FALSE(c.feishu);

  Config plain;
  ASSERT_TRUE(load_yaml_local_file(f.write("min.yaml", "automation_scheduler: {planner_interval: 0}\n"), plain,
                                   {env({}), &out}));
  EXPECT_FALSE(plain.automation_scheduler->enabled);  // omitted: not explicitly false
}

}  // namespace
}  // namespace malvoss::config
