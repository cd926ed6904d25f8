// The model-provider part of OpenCode's JSON configuration file: list, pick one for a test,
// save one as the default, and move the older "providers" section into "provider". Every other
// key of the file belongs to OpenCode and the user and is carried through unchanged.
//
// Each call reads the file anew. Save and migrate_providers hold one process-wide lock around
// their read-change-write, so two saves (or a save and the start-up migration) never lose each
// other's change. The file is replaced atomically; every error leaves it as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::controlplane::modelconfig {

namespace json = platform::json;

// In memory only: carries the key.
struct Provider {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  std::string default_model;
};

// What the browser sees of a provider: never the key, only whether one is stored.
struct ProviderView {
  std::string id;
  std::string name;
  std::string base_url;
  std::vector<std::string> models;
  bool has_key = false;

  static constexpr auto json_record() {
    using T = ProviderView;
    return json::record("ProviderView", json::field("id", &T::id), json::field("name", &T::name, json::omitempty),
                        json::field("base_url", &T::base_url), json::field("models", &T::models),
                        json::field("has_key", &T::has_key));
  }
};

struct Snapshot {
  std::string path;
  std::vector<ProviderView> providers;
  std::string default_model;

  static constexpr auto json_record() {
    using T = Snapshot;
    return json::record("Snapshot", json::field("path", &T::path), json::field("providers", &T::providers),
                        json::field("default_model", &T::default_model, json::omitempty));
  }
};

struct Preset {
  std::string id;
  std::string name;
  std::string base_url;
  std::vector<std::string> models;
  std::string default_model;
  std::string console_url;
  std::string key_hint;
  std::string note;
  bool custom = false;
  std::string package;

  static constexpr auto json_record() {
    using T = Preset;
    return json::record("Preset", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("base_url", &T::base_url),
                        json::field("models", &T::models, json::null_if_empty),
                        json::field("default_model", &T::default_model), json::field("console_url", &T::console_url),
                        json::field("key_hint", &T::key_hint), json::field("note", &T::note),
                        json::field("custom", &T::custom, json::omitempty),
                        json::field("package", &T::package, json::omitempty));
  }
};

inline const platform::Error ErrNoProvider =
    platform::Error::make("modelconfig: provider id and base_url are required");

// $HOME/.config/opencode/opencode.json.
platform::Result<std::string> default_path();

// The providers the file lists; a missing file gives an empty list.
platform::Result<Snapshot> load(std::string_view path);

// One provider with its key, for a connectivity test: the smallest id of "providers", else of
// "provider"; ErrNoProvider when there is none.
platform::Result<Provider> load_primary(std::string_view path);

// Writes `in` into "provider" and makes it the default model. An empty key keeps the stored
// one, but only while the base address stays the same (trailing "/" ignored): a stored key is
// never moved to another address.
platform::Status save(std::string_view path, const Provider& in);

// Moves entries of the older "providers" section into "provider"; true when the file changed.
platform::Result<bool> migrate_providers(std::string_view path);

std::vector<Preset> presets();
std::optional<Preset> preset_by_id(std::string_view id);

// `s` without trailing "/".
std::string_view trim_trailing_slashes(std::string_view s);

}  // namespace malvoss::controlplane::modelconfig
