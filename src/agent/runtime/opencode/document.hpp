// The records of the configuration document handed to OpenCode for one run (inside the room:
// `config.cpp` builds it, `plan.cpp` changes it for plan mode). Members are written in the
// declared order; objects keyed by name are maps, so their keys come out sorted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_record.hpp"

namespace malvoss::agent::runtime::opencode {

namespace json = platform::json;

// The key and the URL lack omitempty and are written even when empty, as
// {"apiKey":"","baseURL":""}; a timeout of 0 is left out.
struct ProviderOptions {
  std::string api_key{};
  std::string base_url{};
  std::int64_t timeout = 0;  // never set by this runtime

  static constexpr auto json_record() {
    using T = ProviderOptions;
    return json::record("providerOptions", json::field("apiKey", &T::api_key), json::field("baseURL", &T::base_url),
                        json::field("timeout", &T::timeout, json::omitempty));
  }
};

// Zero is only the initial value and would be written as 0. The defaults for unset or negative
// limits, 200000 and 16384, have to be filled in before encoding, since nothing in this record
// replaces them.
struct ModelLimit {
  std::int64_t context = 0;
  std::int64_t output = 0;

  static constexpr auto json_record() {
    using T = ModelLimit;
    return json::record("modelLimit", json::field("context", &T::context), json::field("output", &T::output));
  }
};

// Both prices are written even at zero, so an untouched record still gives {"input":0,"output":0}.
struct ModelCost {
  std::int64_t input = 0;
  std::int64_t output = 0;

  static constexpr auto json_record() {
    using T = ModelCost;
    return json::record("modelCost", json::field("input", &T::input), json::field("output", &T::output));
  }
};

// Neither list has omitempty; leaving the member out altogether is done by the optional in
// ModelEntry.
struct Modalities {
  std::vector<std::string> input{};
  std::vector<std::string> output{};

  static constexpr auto json_record() {
    using T = Modalities;
    return json::record("modalities", json::field("input", &T::input), json::field("output", &T::output));
  }
};

// One model as listed under its provider. The four flags have no omitempty, so a false one is
// written too and the reader need not assume a default.
struct ModelEntry {
  std::string id{};
  std::string name{};
  ModelLimit limit{};
  ModelCost cost{};
  bool tool_call = true;
  bool attachment = true;
  bool reasoning = false;
  // A flag, not the sampling temperature: sampling numbers such as top_p belong in options.
  bool temperature = true;
  // Unset means that the member is absent, which differs from a Modalities record with two empty
  // lists.
  std::optional<Modalities> modalities{};
  // Filled only with the values that were configured: a top_p of 0.25 alone gives {"top_p":0.25},
  // and an empty map leaves the member out.
  std::map<std::string, double> options{};

  static constexpr auto json_record() {
    using T = ModelEntry;
    // The order of these fields is the order in the text. The plan-mode test compares that text
    // byte for byte, so moving a field breaks it even though the JSON means the same.
    return json::record("modelConfig", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("limit", &T::limit), json::field("cost", &T::cost),
                        json::field("tool_call", &T::tool_call), json::field("attachment", &T::attachment),
                        json::field("reasoning", &T::reasoning), json::field("temperature", &T::temperature),
                        json::field("modalities", &T::modalities, json::omitempty),
                        json::field("options", &T::options, json::omitempty));
  }
};

struct ProviderEntry {
  std::string id{};
  std::string npm{};
  ProviderOptions options{};
  // Keyed by the bare model name: provider "acme" with model "m" is stored under "m", while the
  // entry's name reads "acme/m".
  std::map<std::string, ModelEntry> models{};

  static constexpr auto json_record() {
    using T = ProviderEntry;
    return json::record("providerConfig", json::field("id", &T::id), json::field("npm", &T::npm),
                        json::field("options", &T::options), json::field("models", &T::models));
  }
};

// An empty prompt leaves an empty object, so the agent's key in the surrounding map is still
// written.
struct AgentEntry {
  std::string prompt{};

  static constexpr auto json_record() {
    using T = AgentEntry;
    return json::record("agentConfig", json::field("prompt", &T::prompt, json::omitempty));
  }
};

// All three parts are written even when empty, so a rule has the same shape whatever it holds.
struct PermissionRule {
  std::string action{};
  std::string resource{};
  std::string effect{};

  static constexpr auto json_record() {
    using T = PermissionRule;
    return json::record("permissionRule", json::field("action", &T::action), json::field("resource", &T::resource),
                        json::field("effect", &T::effect));
  }
};

// Despite its name it also describes the "build" agent of a run without plan mode, which has just
// a mode and a system text. Everything but the mode disappears when empty.
struct PlanAgentEntry {
  std::string mode{};
  std::string description{};
  std::string system{};
  // A list and not a map, so the rules are written in the order they were added.
  std::vector<PermissionRule> permissions{};

  static constexpr auto json_record() {
    using T = PlanAgentEntry;
    return json::record("planAgentConfig", json::field("mode", &T::mode),
                        json::field("description", &T::description, json::omitempty),
                        json::field("system", &T::system, json::omitempty),
                        json::field("permissions", &T::permissions, json::omitempty));
  }
};

// {"*": "allow", "rm *": "ask"}: keys in sorted order.
struct BashPermission {
  std::string all = "allow";
  std::string rm = "ask";

  static constexpr auto json_record() {
    using T = BashPermission;
    // A record is not sorted the way a map is, so the sorted order rests on this list: "*" comes
    // before any letter, hence before "rm *". A new pattern must be put in its place by hand.
    return json::record("bashPermission", json::field("*", &T::all), json::field("rm *", &T::rm));
  }
};

// {"*": "allow", "bash": {...}}: keys in sorted order.
struct Permission {
  std::string all = "allow";
  BashPermission bash{};

  static constexpr auto json_record() {
    using T = Permission;
    return json::record("permission", json::field("*", &T::all), json::field("bash", &T::bash));
  }
};

// One record serves both kinds of server, and omitempty gives each its shape: a remote one shows
// url and headers, a local one command and environment. A member filled for the wrong kind would
// be written all the same.
struct McpEntry {
  std::string type{};  // "local" or "remote"
  // The program followed by its arguments, for example ["mcp-fs","--root","/w"].
  std::vector<std::string> command{};
  std::string url{};
  // The map tells upper from lower case, so "authorization" and "Authorization" would be two
  // entries; whoever adds a header must look for the other spelling first.
  std::map<std::string, std::string> headers{};
  std::map<std::string, std::string> environment{};

  static constexpr auto json_record() {
    using T = McpEntry;
    return json::record("mcpConfig", json::field("type", &T::type), json::field("command", &T::command, json::omitempty),
                        json::field("url", &T::url, json::omitempty),
                        json::field("headers", &T::headers, json::omitempty),
                        json::field("environment", &T::environment, json::omitempty));
  }
};

// The list is written even when empty, so a run without skills leaves the optional in
// ConfigDocument unset.
struct Skills {
  std::vector<std::string> paths{};

  static constexpr auto json_record() {
    using T = Skills;
    return json::record("skillsConfig", json::field("paths", &T::paths));
  }
};

struct Experimental {
  bool todo = true;

  static constexpr auto json_record() {
    using T = Experimental;
    return json::record("experimentalConfig", json::field("todo", &T::todo));
  }
};

struct ConfigDocument {
  std::string schema{};  // never filled
  std::map<std::string, ProviderEntry> provider{};
  // The provider's key, a slash and the model's key, as in "tovrin-provider/default"; both parts
  // must match the keys used in the provider map.
  std::string model{};
  std::map<std::string, AgentEntry> agent{};
  Permission permission{};
  // Keyed by server name, so two servers cannot share one. With no entry the whole member is left
  // out.
  std::map<std::string, McpEntry> mcp{};
  std::optional<Skills> skills{};
  Experimental experimental{};
  // Empty in a run without plan mode, and then not written.
  std::string default_agent{};
  // A member of its own beside "agent", with another record type; the two are easily confused.
  std::map<std::string, PlanAgentEntry> agents{};

  static constexpr auto json_record() {
    using T = ConfigDocument;
    return json::record("configContent", json::field("$schema", &T::schema, json::omitempty),
                        json::field("provider", &T::provider), json::field("model", &T::model),
                        json::field("agent", &T::agent), json::field("permission", &T::permission),
                        json::field("mcp", &T::mcp, json::omitempty), json::field("skills", &T::skills, json::omitempty),
                        json::field("experimental", &T::experimental),
                        json::field("default_agent", &T::default_agent, json::omitempty),
                        json::field("agents", &T::agents));
  }
};

}  // namespace malvoss::agent::runtime::opencode
