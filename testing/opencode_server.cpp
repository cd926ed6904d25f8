/*
 * Runs OpenCode from the npm install under testing/ with a home, configuration and working
 * directory of its own. start() finds the program, creates the temp dir, writes opencode.json and
 * then spawns the server, so the configuration is in place when it launches. binary(),
 * environment() and write_config() are static and work from their arguments, so a test that
 * launches OpenCode in another way can use them without start().
 */
#include "testing/opencode_server.hpp"

#include <boost/json.hpp>

#include <fstream>

#include "platform/json/json_record.hpp"

namespace malvoss::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::fail;

namespace {

// Two levels up from this source file: /src/testing/opencode_server.cpp gives /src. __FILE__ is
// the path as the compiler was given it, so a relative one ties the lookup to the working
// directory.
const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();

}  // namespace

platform::Result<fs::path> OpenCodeServer::binary() {
  fs::path p = kRoot / "testing/node_modules/@opencode/cli/bin/opencode.exe";
  if (!fs::exists(p)) return fail(p.string() + " is missing: run scripts/setup.sh (npm ci in testing/)");
  return p;
}

std::vector<std::pair<std::string, std::string>> OpenCodeServer::environment(const fs::path& home,
                                                                             const std::string& password) {
  // XDG_CONFIG_HOME has to agree with write_config(), which puts its file in opencode/ under the
  // same .config folder.
  return {
      {"HOME", home.string()},
      // The default, spelled out: the inherited environment may set it elsewhere.
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"OPENCODE_SERVER_PASSWORD", password},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
      {"OPENCODE_DISABLE_FREE_MODELS", "1"},
      {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
      {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
      {"OPENCODE_FILEWATCHER_DISABLE", "1"},
  };
}

platform::Status OpenCodeServer::write_config(const fs::path& home, const Options& opts) {
  bj::object cfg{{"autoupdate", false}, {"share", "disabled"}};
  // Without a base URL neither provider nor model is written, even when default_model is set,
  // because the model's name refers to the provider.
  if (!opts.llm_base_url.empty()) {
    bj::object models;
    for (const auto& m : opts.models) models[m] = bj::object{{"name", m}};
    cfg["provider"] = bj::object{
        {opts.provider_id, bj::object{{"name", "Fake"},
                                      {"npm", "@ai-sdk/openai-compatible"},
                                      {"options", bj::object{{"baseURL", opts.llm_base_url}, {"apiKey", "test-key"}}},
                                      {"models", std::move(models)}}}};
    // The default options give "fake/fake-model": the key under provider, a slash, then a key
    // under models.
    if (!opts.default_model.empty()) cfg["model"] = opts.provider_id + "/" + opts.default_model;
  }
  auto text = platform::json::encode_indent(bj::value(std::move(cfg)));
  if (!text) return fail(text.error());
  std::error_code ec;
  // ec is not examined: if the folder cannot be made, opening the file fails and the check on out
  // reports it.
  fs::create_directories(home / ".config/opencode", ec);
  std::ofstream out(home / ".config/opencode/opencode.json");
  out << *text;
  if (!out) return fail("write opencode.json");
  return {};
}

platform::Result<OpenCodeServer> OpenCodeServer::start(Options opts) {
  auto bin = binary();
  if (!bin) return fail(bin.error());
  auto dir = TempDir::create("opencode");
  if (!dir) return fail(dir.error());
  // The child starts in this folder, so it must exist before the spawn; workspace() returns the
  // same path.
  fs::create_directories(dir->path() / "work");
  if (auto s = write_config(dir->path(), opts); !s) return fail(s.error());
  auto port = free_port();
  if (!port) return fail(port.error());
  ChildProcess::Options o;
  o.argv = {bin->string(), "serve", "--hostname", "127.0.0.1", "--port", std::to_string(*port)};
  o.env = environment(dir->path(), opts.password);
  o.cwd = dir->path() / "work";
  o.log = dir->path() / "opencode.log";
  auto proc = ChildProcess::spawn(std::move(o));
  if (!proc) return fail(proc.error());
  if (auto s = wait_for_port(*port, std::chrono::seconds(60), &*proc); !s) {
    // dir and proc are destroyed when this returns, so the log's tail is copied into the message
    // while both still exist.
    return fail("opencode serve did not listen: " + s.error().message() + "\n" + proc->log_tail());
  }
  return OpenCodeServer(std::move(*dir), std::move(*proc), *port);
}

}  // namespace malvoss::testing
