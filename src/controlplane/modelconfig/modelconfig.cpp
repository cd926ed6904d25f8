/*
 * Treats the configuration as a map from top-level key to raw JSON text and decodes just the
 * provider sections and the default model, so the other keys keep their values through a rewrite.
 * Readers and writers alike start at read_document and pull typed sections out with
 * decode_section; the writers put them back with put_section and finish in write_document. Both
 * writers hold g_write_mu from the read to the write, while the readers take no lock and rely on
 * the file being swapped in one step. A fixed preset table sits beside this, and save consults it
 * for the package name.
 */
#include "controlplane/modelconfig/modelconfig.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::modelconfig {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::wrap;

constexpr std::string_view kSchemaURL = "https://opencode.ai/config.json";
// Last choice of package_for, when neither a preset nor the stored entry names a package.
constexpr std::string_view kDefaultPackage = "@ai-sdk/openai-compatible";
// Far above any real configuration; a bigger file is refused rather than read into memory.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// One lock for every read-change-write of any configuration file in this process.
std::mutex g_write_mu;

// The value stored under a model id. The name is the sole field kept, so re-encoding a section
// writes nothing else back for its models; an empty name gives {}.
struct ModelEntry {
  std::string name;
  static constexpr auto json_record() {
    using T = ModelEntry;
    return json::record("modelEntry", json::field("name", &T::name, json::omitempty));
  }
};

// Used by both sections, as "options" in one and "settings" in the other, which lets
// migrate_providers copy it whole.
struct Endpoint {
  std::string base_url;
  std::string api_key;
  static constexpr auto json_record() {
    using T = Endpoint;
    return json::record("providerOptions", json::field("baseURL", &T::base_url, json::omitempty),
                        json::field("apiKey", &T::api_key, json::omitempty));
  }
};

using Models = std::map<std::string, ModelEntry>;

// An entry of "provider", the section OpenCode reads.
struct LegacyProviderFile {
  std::string name;
  std::string npm;
  Endpoint options;
  Models models;
  // "options" is written even when empty, as {}, and an empty model map becomes null; an empty
  // name or npm is left out. An entry without any data therefore reads
  // {"options":{},"models":null}. Keys not named here are lost when the section is encoded again.
  static constexpr auto json_record() {
    using T = LegacyProviderFile;
    return json::record("legacyProviderFile", json::field("name", &T::name, json::omitempty),
                        json::field("npm", &T::npm, json::omitempty), json::field("options", &T::options),
                        json::field("models", &T::models, json::null_if_empty));
  }
};

// An entry of the older "providers" section, which OpenCode does not read.
struct ProviderFile {
  std::string name;
  // Turns into npm when migrate_providers moves the entry.
  std::string package;
  Endpoint settings;
  Models models;
  static constexpr auto json_record() {
    using T = ProviderFile;
    return json::record("providerFile", json::field("name", &T::name, json::omitempty),
                        json::field("package", &T::package, json::omitempty), json::field("settings", &T::settings),
                        json::field("models", &T::models, json::null_if_empty));
  }
};

using Document = std::map<std::string, json::RawJson>;
using Section = std::map<std::string, LegacyProviderFile>;
using OldSection = std::map<std::string, ProviderFile>;

// The document, or nullopt when the file does not exist.
Result<std::optional<Document>> read_document(const std::string& path) {
  auto text = platform::read_file(path, kMaxFileBytes);
  if (!text) {
    // Only a missing file counts as "no document". Any other read failure must stay an error,
    // because save starts from an empty document on nullopt and would replace a file it could not
    // read.
    if (platform::is(text.error(), platform::ErrNotExist)) return std::optional<Document>{};
    return fail(wrap(text.error(), "modelconfig: read " + path));
  }
  Document doc;
  // A file holding just null decodes to an empty document; an array such as [1] is an error.
  if (auto s = json::decode_into(*text, doc); !s) return fail(wrap(s.error(), "modelconfig: parse " + path));
  return std::optional<Document>(std::move(doc));
}

// An absent key is a success that leaves `out` untouched, so callers cannot tell it from an empty
// section. The decode error comes back unwrapped; callers that report it add the section name.
template <class T>
Status decode_section(const Document& doc, std::string_view key, T& out) {
  auto it = doc.find(std::string(key));
  if (it == doc.end()) return {};
  return json::decode_into(it->second.text, out);
}

std::vector<std::string> model_ids(const Models& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [id, _] : m) out.push_back(id);  // map order is ascending byte order
  return out;
}

// Here the key shrinks to a yes/no flag. load builds its entries for both sections through this
// function, so no key text enters a Snapshot.
ProviderView view_of(const std::string& id, const std::string& name, const Endpoint& ep, const Models& m) {
  return ProviderView{id, name, ep.base_url, model_ids(m), !ep.api_key.empty()};
}

// Top-level keys ascending, two-space indentation, a newline at the end; replaced in one step.
Status write_document(const std::string& path, const Document& doc) {
  auto text = json::encode_indent(doc);
  if (!text) return fail(wrap(text.error(), "modelconfig: encode config"));
  text->push_back('\n');
  // Owner-only mode, since the document holds API keys in plain text.
  if (auto s = platform::write_file_atomic(path, *text, 0600); !s) {
    // Only the final rename replaces the file; everything before it is the write.
    const bool replace = s.error().message().starts_with("rename ");
    return fail(wrap(s.error(), (replace ? "modelconfig: replace " : "modelconfig: write ") + path));
  }
  return {};
}

// Encodes before touching the document, so a failure leaves the key's former text in place. T may
// also be a plain string, as for "model"; `what` appears only in the error text.
template <class T>
Status put_section(Document& doc, std::string_view key, const T& section, std::string_view what) {
  auto text = json::encode(section);
  if (!text) return fail(wrap(text.error(), "modelconfig: encode " + std::string(what)));
  doc[std::string(key)] = json::RawJson{std::move(*text)};
  return {};
}

// A preset's own package beats the stored one, and the stored one beats the default. "deepseek"
// always gets "@ai-sdk/deepseek", while "qwen", whose preset names no package, keeps a stored
// "custom-npm".
std::string package_for(const std::string& id, const LegacyProviderFile* existing) {
  if (auto p = preset_by_id(id); p && !p->package.empty()) return p->package;
  if (existing && !existing->npm.empty()) return existing->npm;
  return std::string(kDefaultPackage);
}

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
// The rows are positional, so their values must follow the field order of Preset. An empty last
// value leaves the package to package_for.
const std::vector<Preset>& preset_table() {
  static const std::vector<Preset> table = {
      {"deepseek", "DeepSeek", "https://api.deepseek.com/v1",
       {"deepseek-flash", "deepseek-chat", "deepseek-reasoner"}, "deepseek-flash",
       "https://platform.deepseek.com/api_keys", "以 sk- 开头的密钥", "按量计费，充值在官网控制台。", false,
       "@ai-sdk/deepseek"},
      {"multigate", "多模型网关", "https://api.multigate.ai/v1",
       {"deepseek-flash", "deepseek-v4-pro", "qwen3.8-max", "qwen3.8-flash", "qwen3.7-max", "qwen3.7-plus",
        "qwen3.6-plus", "qwen3.6-flash", "glm-5.3-flash", "glm-5.2", "glm-5.1", "glm-5", "kimi-k2.6",
        "MiniMax-M2.5", "wan2.7-image", "wan2.7-image-pro", "qwen-image-2.0-pro", "doubao-seedream-5-0-260128",
        "doubao-seedance-2-5-260628"},
       "deepseek-flash", "", "网关提供的 Key", "一个 Key 同时覆盖对话、图像与视频模型。", false, ""},
      {"doubao", "豆包（火山方舟）", "https://ark.cn-beijing.volces.com/api/v3",
       {"doubao-seed-1-6-250615", "doubao-seed-1-6-flash-250715", "doubao-seedream-4-0-250828",
        "doubao-seedance-1-0-pro-250528"},
       "doubao-seed-1-6-250615", "https://console.volcengine.com/ark", "方舟控制台的 API Key",
       "同一个 Key 可对话、生图、生视频；生图和生视频按次计费。", false, ""},
      {"qwen", "通义千问", "https://dashscope.aliyuncs.com/compatible-mode/v1",
       {"qwen-max", "qwen-plus", "qwen-turbo", "qwen-long"}, "qwen-plus", "https://bailian.console.aliyun.com/",
       "以 sk- 开头的密钥", "阿里云百炼控制台开通后创建 API Key。", false, ""},
      {"openai", "OpenAI", "https://api.openai.com/v1", {"gpt-4o", "gpt-4o-mini"}, "gpt-4o-mini",
       "https://platform.openai.com/api-keys", "以 sk- 开头的密钥", "需要海外网络环境与外币支付方式。", false, ""},
      {"custom", "自定义 / 中转站", "", {}, "", "", "", "任何 OpenAI 兼容接口，填完整地址后可用。", true, ""},
  };
  return table;
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view s) { return platform::trim_right(s, "/"); }

Result<std::string> default_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one.
  if (home == nullptr || *home == '\0') {
    return fail(wrap(Error::make("$HOME is not defined"), "modelconfig: locate user home dir"));
  }
  return platform::filepath::join(std::string_view(home), ".config", "opencode", "opencode.json");
}

// Lists "providers" before "provider", each by ascending id. An id found in both is shown once,
// with the data of the older section.
Result<Snapshot> load(std::string_view path_in) {
  std::string path(path_in);
  Snapshot snap{path, {}, ""};
  auto doc = read_document(path);
  if (!doc) return fail(doc.error());
  // The outer Result carries read and parse errors, the inner optional says whether the file
  // exists. A missing file still returns its path.
  if (!*doc) return snap;
  const Document& d = **doc;

  if (auto it = d.find("model"); it != d.end()) {
    json::Reader r(it->second.text);
    // The kind is checked before reading, so a value such as 5 leaves the default model empty
    // instead of failing the load.
    if (r.peek() == json::Kind::string) snap.default_model = std::string(r.string());
  }
  OldSection old;
  if (auto s = decode_section(d, "providers", old); !s) return fail(wrap(s.error(), "modelconfig: parse providers"));
  for (const auto& [id, e] : old) snap.providers.push_back(view_of(id, e.name, e.settings, e.models));

  Section current;
  // Unlike "providers" above, a section that does not decode is skipped without an error:
  // {"provider":[1]} gives an empty list.
  if (auto s = decode_section(d, "provider", current); s) {
    for (const auto& [id, e] : current) {
      if (old.contains(id)) continue;
      snap.providers.push_back(view_of(id, e.name, e.options, e.models));
    }
  }
  return snap;
}

// Both sections are read leniently: one that fails to decode counts as absent and the search moves
// on. Only a file that cannot be read or parsed as a whole gives another error than ErrNoProvider.
Result<Provider> load_primary(std::string_view path_in) {
  std::string path(path_in);
  auto doc = read_document(path);
  if (!doc) return fail(doc.error());
  if (!*doc) return fail(ErrNoProvider);
  const Document& d = **doc;

  OldSection old;
  if (decode_section(d, "providers", old) && !old.empty()) {
    // Maps iterate in key order, so begin() is the smallest id: of "q" and "p" it is "p". The
    // default model is left empty in the result.
    const auto& [id, e] = *old.begin();
    return Provider{id, e.name, e.settings.base_url, e.settings.api_key, model_ids(e.models), ""};
  }
  Section current;
  if (decode_section(d, "provider", current) && !current.empty()) {
    const auto& [id, e] = *current.begin();
    return Provider{id, e.name, e.options.base_url, e.options.api_key, model_ids(e.models), ""};
  }
  return fail(ErrNoProvider);
}

Status save(std::string_view path_in, const Provider& in) {
  const std::string path(path_in);
  const std::string_view base_url = platform::trim_space(in.base_url);
  if (platform::trim_space(in.id).empty() || base_url.empty()) return fail(ErrNoProvider);

  // Taken before the read and held until the file is replaced; a narrower scope would let two
  // saves start from the same document and the later one drop the earlier one's entry.
  std::lock_guard lock(g_write_mu);
  auto read = read_document(path);
  if (!read) return fail(read.error());
  Document doc = read->value_or(Document{});

  OldSection old;
  // Both sections must decode here, even though load tolerates a bad "provider", because they are
  // encoded again below and undecoded content would be overwritten.
  if (auto s = decode_section(doc, "providers", old); !s) return fail(wrap(s.error(), "modelconfig: parse providers"));
  Section current;
  if (auto s = decode_section(doc, "provider", current); !s) return fail(wrap(s.error(), "modelconfig: parse provider"));

  // The map drops duplicates and sorts the ids; blank ones are skipped.
  Models models;
  for (const auto& m : in.models) {
    auto id = platform::trim_space(m);
    if (!id.empty()) models[std::string(id)] = ModelEntry{std::string(id)};
  }
  if (models.empty()) return fail(Error::make("modelconfig: at least one model is required"));

  // Points into `current`, at the very entry replaced below, so the key and package are copied out
  // before that assignment.
  const LegacyProviderFile* existing = nullptr;
  if (auto it = current.find(in.id); it != current.end()) existing = &it->second;
  std::string key = in.api_key;
  if (key.empty() && existing) {
    if (trim_trailing_slashes(existing->options.base_url) != trim_trailing_slashes(base_url) &&
        !existing->options.api_key.empty()) {
      return fail(Error::make("modelconfig: api_key is required when base_url changes"));
    }
    key = existing->options.api_key;
  }
  if (key.empty()) return fail(Error::make("modelconfig: api_key is required for a new provider"));

  std::string name(platform::trim_space(in.name));
  // A blank name becomes the id; the stored name is not kept.
  if (name.empty()) name = in.id;
  std::string npm = package_for(in.id, existing);
  // Read before `models` is moved into the entry. It is the smallest id, not the first one given:
  // {"b","a"} yields "a".
  const std::string first_model = models.begin()->first;

  current[in.id] = LegacyProviderFile{name, std::move(npm), Endpoint{std::string(base_url), key}, std::move(models)};
  // The older section takes precedence in load and load_primary, so an entry left there would hide
  // the one just saved.
  old.erase(in.id);

  if (auto s = put_section(doc, "provider", current, "provider"); !s) return s;
  if (old.empty()) {
    doc.erase("providers");
  } else if (auto s = put_section(doc, "providers", old, "providers"); !s) {
    return s;
  }
  std::string default_model(platform::trim_space(in.default_model));
  if (default_model.empty()) default_model = first_model;
  if (auto s = put_section(doc, "model", in.id + "/" + default_model, "model"); !s) return s;
  // Added only when the key is missing, so a user's own value stays. The text goes in as raw JSON
  // and must be valid as it stands.
  if (!doc.contains("websearch")) doc["websearch"] = json::RawJson{R"({"provider":"tinyfish"})"};
  if (!doc.contains("$schema")) {
    std::string schema;
    json::append_quoted(schema, kSchemaURL);
    doc["$schema"] = json::RawJson{std::move(schema)};
  }

  const std::string dir = platform::filepath::dir(path);
  if (auto s = platform::mkdir_all(dir, 0700); !s) return fail(wrap(s.error(), "modelconfig: create config dir"));
  return write_document(path, doc);
}

Result<bool> migrate_providers(std::string_view path_in) {
  const std::string path(path_in);
  std::lock_guard lock(g_write_mu);
  auto read = read_document(path);
  if (!read) return fail(read.error());
  if (!*read) return false;
  Document doc = std::move(**read);

  OldSection old;
  // Nothing to move is a normal outcome, and a section that does not decode counts as that too.
  // The contains test comes first because decode_section also succeeds for an absent key.
  if (!doc.contains("providers") || !decode_section(doc, "providers", old) || old.empty()) return false;
  Section current;
  if (auto s = decode_section(doc, "provider", current); !s) return fail(wrap(s.error(), "modelconfig: parse provider"));

  bool copied = false;
  for (auto& [id, e] : old) {
    // An id already in "provider" keeps its entry there.
    if (current.contains(id)) continue;
    current[id] = LegacyProviderFile{e.name, e.package, e.settings, e.models};
    copied = true;
  }
  // With nothing copied the file is not rewritten, and the older section stays in it.
  if (!copied) return false;
  current.erase("");
  if (auto s = put_section(doc, "provider", current, "provider"); !s) return fail(s.error());
  // The whole section goes, including entries whose id was already in "provider".
  doc.erase("providers");
  if (auto s = write_document(path, doc); !s) return fail(s.error());
  return true;
}

std::vector<Preset> presets() { return preset_table(); }

// Exact, case-sensitive match; the caller gets a copy, so changing it leaves the table alone.
std::optional<Preset> preset_by_id(std::string_view id) {
  for (const auto& p : preset_table()) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

}  // namespace malvoss::controlplane::modelconfig
