/*
 * Runs the configuration functions against real files in a temporary directory and compares
 * returned values, error texts and the JSON left on disk. Most cases are table rows: each row gets
 * a new Fixture, writes its starting file, makes the call and checks either a result or an error.
 * Where a call should change nothing, the raw file text is compared, so even a reformat would
 * show. The rest covers a first save without any file, concurrent saves, the default path and the
 * presets.
 */
#include "controlplane/modelconfig/modelconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json/json.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::modelconfig {
namespace {

namespace bj = boost::json;

// Members are initialised in declaration order, so `dir` has to stay ahead of `path`, which is
// built from it. Neither "cfg" nor the file exists until write() or save() creates it.
struct Fixture {
  testing::TempDir dir = *testing::TempDir::create("modelconfig");
  std::string path = (dir / "cfg" / "opencode.json").string();

  void write(std::string_view text) const {
    std::filesystem::create_directories(dir / "cfg");
    std::ofstream(path) << text;
  }
  // Returns the exact bytes, for checks that a file was left untouched.
  std::string read() const {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A parse failure is recorded and yields an empty object, so the function itself does not stop
  // the test. Key order is that of the file, which the sorted-keys check relies on.
  bj::object doc() const {
    auto v = platform::json::parse(read());
    EXPECT_TRUE(v.has_value()) << read();
    return v ? v->as_object() : bj::object{};
  }
};

// Takes the arguments in a different order from Provider's fields, putting the ones most rows need
// first and leaving the default model and name optional.
Provider provider(std::string id, std::string base, std::string key, std::vector<std::string> models,
                  std::string def = "", std::string name = "") {
  return Provider{std::move(id), std::move(name), std::move(base), std::move(key), std::move(models), std::move(def)};
}

TEST(ModelConfig, NoFileAtAll) {
  Fixture f;
  auto snap = load(f.path);
  ASSERT_TRUE(snap.has_value());
  // An empty default model is left out, while an empty provider list is still written as [].
  EXPECT_EQ(*platform::json::encode(*snap), R"({"path":")" + f.path + R"(","providers":[]})");
  EXPECT_TRUE(platform::is(error_of(load_primary(f.path)), ErrNoProvider));
  // The missing file is a plain "nothing changed", not an error.
  EXPECT_EQ(migrate_providers(f.path), false);

  // The directory does not exist yet, so this also covers its creation. The padded second id must
  // come out trimmed.
  ASSERT_TRUE(save(f.path, provider("deepseek", "https://x/v1", "sk-1", {"deepseek-chat", "  deepseek-flash "})));
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pins the layout byte by byte, including the final newline. "$schema" comes first because '$'
  // sorts before letters, and the default is "deepseek-chat", the smaller of the two ids. The name
  // falls back to the id and the package comes from the preset.
  EXPECT_EQ(f.read(), R"({
  "$schema": "https://opencode.ai/config.json",
  "model": "deepseek/deepseek-chat",
  "provider": {
    "deepseek": {
      "name": "deepseek",
      "npm": "@ai-sdk/deepseek",
      "options": {
        "baseURL": "https://x/v1",
        "apiKey": "sk-1"
      },
      "models": {
        "deepseek-chat": {
          "name": "deepseek-chat"
        },
        "deepseek-flash": {
          "name": "deepseek-flash"
        }
      }
    }
  },
  "websearch": {
    "provider": "tinyfish"
  }
}
)");
}

// Each row starts from `before`, saves `in`, and checks the error or the entry written.
TEST(ModelConfig, SaveRows) {
  // Each part backs a check: "mcp" and "theme" are keys save does not know, "$schema" and
  // "websearch" already have values that must win over the defaults, "extra" and "junk" are
  // unknown keys inside entries, and "old" exists in the older section alone.
  const std::string stored = R"({"mcp":{"a":[1,2]},"theme":"dark","$schema":"mine","websearch":{"provider":"other"},
    "provider":{"qwen":{"name":"Q","npm":"custom-npm","options":{"baseURL":"https://q/v1/","apiKey":"sk-q"},
                        "models":{"qwen-plus":{}},"extra":1},
                "other":{"npm":"n","options":{},"models":{"m":{"name":"m"}},"junk":true}},
    "providers":{"old":{"name":"Old","package":"p","settings":{"baseURL":"https://o","apiKey":"sk-old"},"models":{"o":{}}}}})";
  struct Row {
    std::string name;
    Provider in;
    std::string error;         // expected error text, empty: success
    std::string entry;         // expected "provider" entry of in.id, compact
    std::string model;         // expected "model"
  };
  std::vector<Row> rows = {
      {"existing without key keeps key and npm", provider("qwen", "https://q/v1", "", {"qwen-max"}, " "), "",
       R"({"name":"qwen","npm":"custom-npm","options":{"baseURL":"https://q/v1","apiKey":"sk-q"},"models":{"qwen-max":{"name":"qwen-max"}}})",
       "qwen/qwen-max"},
      {"new key replaces, default model kept trimmed", provider("qwen", " https://elsewhere ", "sk-new", {"b", "a"}, " b ", " 千问 "),
       "", R"({"name":"千问","npm":"custom-npm","options":{"baseURL":"https://elsewhere","apiKey":"sk-new"},"models":{"a":{"name":"a"},"b":{"name":"b"}}})",
       "qwen/b"},
      {"custom id gets the compatible package", provider("relay", "https://r", "k", {"m1"}), "",
       R"({"name":"relay","npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://r","apiKey":"k"},"models":{"m1":{"name":"m1"}}})",
       "relay/m1"},
      {"moving a stored key to another address", provider("qwen", "https://attacker", "", {"m"}),
       "modelconfig: api_key is required when base_url changes", "", ""},
      {"new provider without key", provider("fresh", "https://f", "", {"m"}),
       "modelconfig: api_key is required for a new provider", "", ""},
      {"only in the older section counts as new", provider("old", "https://o", "", {"m"}),
       "modelconfig: api_key is required for a new provider", "", ""},
      {"blank models", provider("qwen", "https://q", "k", {" ", ""}), "modelconfig: at least one model is required", "", ""},
      {"blank id", provider(" ", "https://q", "k", {"m"}), "modelconfig: provider id and base_url are required", "", ""},
      {"blank base", provider("qwen", "  ", "k", {"m"}), "modelconfig: provider id and base_url are required", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.write(stored);
    auto st = save(f.path, row.in);
    if (!row.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), row.error);
      // Rejected saves must leave the file byte for byte as it was.
      EXPECT_EQ(f.read(), stored);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto d = f.doc();
    // Serialising keeps the order read from the file, so the order of the fields is checked along
    // with their values.
    EXPECT_EQ(bj::serialize(d.at("provider").at(row.in.id)), row.entry);
    EXPECT_EQ(d.at("model").as_string(), row.model);
    // Everything else of the file is carried through; other entries lose unknown keys only.
    EXPECT_EQ(bj::serialize(d.at("mcp")), R"({"a":[1,2]})");
    EXPECT_EQ(d.at("theme").as_string(), "dark");
    EXPECT_EQ(d.at("$schema").as_string(), "mine");
    EXPECT_EQ(bj::serialize(d.at("websearch")), R"({"provider":"other"})");
    // Rewritten although another id was saved: "junk" is gone, the known fields stay.
    EXPECT_EQ(bj::serialize(d.at("provider").at("other")), R"({"npm":"n","options":{},"models":{"m":{"name":"m"}}})");
    // No successful row saves "old", so the older section still has an entry and must survive.
    EXPECT_TRUE(d.contains("providers"));
    std::vector<std::string> keys;
    for (const auto& kv : d) keys.emplace_back(kv.key());
    // Top-level keys must appear in ascending order in the file itself.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

// "x" is the sole entry of the older section, so saving it empties the section and the key has to
// disappear instead of staying as {}.
TEST(ModelConfig, SaveOfOlderEntryRemovesTheOlderSection) {
  Fixture f;
  f.write(R"({"providers":{"x":{"settings":{"apiKey":"k"}}}})");
  ASSERT_TRUE(save(f.path, provider("x", "https://x", "k2", {"m"})));
  EXPECT_FALSE(f.doc().contains("providers"));
}

TEST(ModelConfig, LoadAndPrimaryRows) {
  struct Row {
    std::string name;
    std::string file;
    // An "error:" prefix means load must fail with a message starting with the rest.
    std::string snapshot;  // providers and default model, compact (path left out)
    std::string primary;   // "id|name|base|key|models" or the error
  };
  // In the first row "a" is in both sections and must show the older data, "u1" with models sorted
  // to b, z; "b" has null models and is listed with []. For {"providers":"x"} the two functions
  // differ: load reports the parse error, load_primary finds no provider.
  std::vector<Row> rows = {
      {"older section first, same id shown once",
       R"({"model":"a/m","providers":{"a":{"name":"A","settings":{"baseURL":"u1","apiKey":"k"},"models":{"z":{},"b":{}}}},
           "provider":{"a":{"options":{"baseURL":"u2"}},"b":{"options":{"baseURL":"u3"},"models":null}}})",
       R"({"providers":[{"id":"a","name":"A","base_url":"u1","models":["b","z"],"has_key":true},{"id":"b","base_url":"u3","models":[],"has_key":false}],"default_model":"a/m"})",
       "a|A|u1|k|b,z"},
      {"non-string model ignored; smallest id of provider",
       R"({"model":5,"provider":{"q":{"options":{"baseURL":"uq","apiKey":"kq"},"models":{"b":{},"a":{}}},"p":{"options":{"baseURL":"up"}}}})",
       R"({"providers":[{"id":"p","base_url":"up","models":[],"has_key":false},{"id":"q","base_url":"uq","models":["a","b"],"has_key":true}]})",
       "p||up||"},
      {"undecodable provider section skipped", R"({"provider":[1]})", R"({"providers":[]})",
       "modelconfig: provider id and base_url are required"},
      {"null file", "null", R"({"providers":[]})", "modelconfig: provider id and base_url are required"},
      {"undecodable providers section", R"({"providers":"x"})", "error:modelconfig: parse providers: ",
       "modelconfig: provider id and base_url are required"},
      {"not an object", "[1]", "error:modelconfig: parse ", "error:modelconfig: parse "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.write(row.file);
    auto snap = load(f.path);
    if (row.snapshot.starts_with("error:")) {
      ASSERT_FALSE(snap.has_value());
      // Only the start is compared; what follows is the decoder's own text.
      EXPECT_TRUE(snap.error().message().starts_with(row.snapshot.substr(6))) << snap.error().message();
    } else {
      ASSERT_TRUE(snap.has_value()) << snap.error().message();
      EXPECT_EQ(snap->path, f.path);
      // Checked on its own and then cleared, because it changes with each temporary directory.
      snap->path.clear();
      auto text = *platform::json::encode(*snap);
      // Puts the emptied path back in front: the row's {"providers":[]} is expected as
      // {"path":"","providers":[]}.
      EXPECT_EQ(text, R"({"path":"",)" + row.snapshot.substr(1));
    }
    auto p = load_primary(f.path);
    if (!p) {
      // The "error:" prefix is optional here. If a row expected a provider but the call failed,
      // the message would not start with "a|A|..." and the mismatch is still reported.
      EXPECT_TRUE(p.error().message().starts_with(row.primary.starts_with("error:") ? row.primary.substr(6) : row.primary))
          << p.error().message();
      continue;
    }
    std::string models;
    for (const auto& m : p->models) models += (models.empty() ? "" : ",") + m;
    EXPECT_EQ(p->id + "|" + p->name + "|" + p->base_url + "|" + p->api_key + "|" + models, row.primary);
  }
}

TEST(ModelConfig, MigrateRows) {
  struct Row {
    std::string name;
    std::string file;
    bool changed;
    std::string after;  // expected file (compact), empty: untouched
  };
  // The first row follows the renaming of "package" to "npm" and "settings" to "options", with the
  // unknown "odd" dropped. In the second, "a" already exists in "provider", so nothing is copied
  // and the older section stays. In the third, "y" has no data and is written with empty options
  // and null models.
  std::vector<Row> rows = {
      {"moves x", R"({"theme":"t","providers":{"x":{"name":"X","package":"pk","settings":{"baseURL":"u","apiKey":"k"},"models":{"m":{"name":"m"}},"odd":1}}})",
       true, R"({"provider":{"x":{"name":"X","npm":"pk","options":{"baseURL":"u","apiKey":"k"},"models":{"m":{"name":"m"}}}},"theme":"t"})"},
      {"provider entry wins, nothing copied", R"({"providers":{"a":{}},"provider":{"a":{},"b":{}}})", false, ""},
      {"empty id dropped", R"({"providers":{"":{},"y":{}},"provider":{}})", true,
       R"({"provider":{"y":{"options":{},"models":null}}})"},
      {"no older section", R"({"provider":{}})", false, ""},
      {"empty older section", R"({"providers":{}})", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.write(row.file);
    auto r = migrate_providers(f.path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, row.changed);
    if (row.after.empty()) {
      // Compares raw text, so a rewrite with the same content but new indentation would fail.
      EXPECT_EQ(f.read(), row.file);
    } else {
      EXPECT_EQ(bj::serialize(f.doc()), row.after);
    }
  }
  // Here "provider" is a number. Migration has to rewrite that section, so it reports an error
  // where load would skip it.
  Fixture bad;
  bad.write(R"({"providers":{"x":{}},"provider":7})");
  auto r = migrate_providers(bad.path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("modelconfig: parse provider: "));
}

// Two threads save different ids into one file. Without the lock around read and write, both could
// start from the same document and the later replacement would lose the other's entry. Repeating
// gives the overlap more chances, and in the first round the directory and file do not exist yet.
TEST(ModelConfig, ConcurrentSavesKeepBoth) {
  Fixture f;
  for (int round = 0; round < 20; ++round) {
    std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    // A failed ASSERT inside the lambda returns from the lambda alone, so both joins below still
    // run.
    std::thread t1([&] { ASSERT_TRUE(save(f.path, provider(a, "https://a", "k", {"m"}))); });
    std::thread t2([&] { ASSERT_TRUE(save(f.path, provider(b, "https://b", "k", {"m"}))); });
    t1.join();
    t2.join();
    auto d = f.doc();
    ASSERT_TRUE(d.at("provider").as_object().contains(a));
    ASSERT_TRUE(d.at("provider").as_object().contains(b));
  }
}

TEST(ModelConfig, DefaultPathAndPresets) {
  const char* old = std::getenv("HOME");
  // Copied, because the pointer from getenv may become invalid once setenv changes the variable.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_path(), "/home/u/.config/opencode/opencode.json");
  ::setenv("HOME", "", 1);
  // An empty HOME must give the same error as a missing one.
  EXPECT_EQ(error_of(default_path())->message(), "modelconfig: locate user home dir: $HOME is not defined");
  ::setenv("HOME", saved.c_str(), 1);

  auto list = presets();
  std::string ids;
  // Condenses each preset to its id, with "*" for a custom one and "+" for one that names a
  // package, so a single string checks order and flags together.
  for (const auto& p : list) ids += p.id + (p.custom ? "*" : "") + (p.package.empty() ? "" : "+") + " ";
  EXPECT_EQ(ids, "deepseek+ multigate doubao qwen openai custom* ");
  EXPECT_EQ(list[1].models.size(), 19u);
  list[0].models.clear();  // a copy: the table stays
  EXPECT_EQ(preset_by_id("deepseek")->models.size(), 3u);
  // Ids are matched case-sensitively.
  EXPECT_FALSE(preset_by_id("DeepSeek").has_value());
  auto custom = platform::json::encode(*preset_by_id("custom"));
  // The empty model list becomes null, "custom" appears because it is true, and the empty package
  // is left out, while other empty strings are still written.
  EXPECT_EQ(*custom, R"({"id":"custom","name":"自定义 / 中转站","base_url":"","models":null,"default_model":"","console_url":"","key_hint":"","note":"任何 OpenAI 兼容接口，填完整地址后可用。","custom":true})");
}

}  // namespace
}  // namespace malvoss::controlplane::modelconfig
