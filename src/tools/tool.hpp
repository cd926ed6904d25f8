// The contract every agent tool of the worker implements, and the per-call facts a run hands
// its tools through the call's Context.
//
// A tool holds no per-call state: one value serves every run of the process at once, so every
// method is const and everything that varies reaches it through the input or the Context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::tools {

// One input property of a tool's JSON schema.
struct Property {
  std::string type;  // "string", "integer", "boolean", ...
  std::string description;
  std::vector<std::string> enum_values;  // "enum"
  std::shared_ptr<const Property> items;  // element type of an array; nullptr when none
};

// The JSON schema of a tool's input object.
struct Schema {
  std::string type;  // "object" for every tool here
  std::vector<std::string> required;
  std::map<std::string, Property> properties;  // written with keys in byte order
};

// The schema as the model and MCP clients see it: {"type", "required", "properties"} with
// empty lists, maps and texts left out (a property's "type" always written).
std::string encode_schema(const Schema& schema);

class Tool {
 public:
  virtual ~Tool() = default;

  // The text shown to the model.
  virtual std::string description() const = 0;
  // Runs one call on the raw JSON input. A failed call is an error whose text the model reads;
  // an outcome the model should react to (a refusal, a missing file) is a normal result.
  virtual platform::Result<std::string> execute(const platform::Context& ctx,
                                                std::string_view input) const = 0;
  virtual const Schema& input_schema() const = 0;
  // The name the tool is registered and called under, exactly as given.
  virtual std::string name() const = 0;
  // The implementing type's name as logs print it; fixed per type.
  virtual std::string_view type_name() const = 0;
};

using ToolPtr = std::shared_ptr<const Tool>;

// Optional second interface: a tool that has it gets its input checked before execute() runs
// (and execute() checks again itself).
class Validator {
 public:
  virtual ~Validator() = default;
  virtual platform::Status validate(std::string_view input) const = 0;
};

// Name, description and schema of a tool; concrete tools derive from it and add execute().
class BaseTool : public Tool {
 public:
  // Name and description are trimmed of white space; the schema is kept as given.
  BaseTool(std::string_view name, std::string_view description, Schema schema);

  std::string description() const final { return description_; }
  const Schema& input_schema() const final { return input_schema_; }
  std::string name() const final { return name_; }

 private:
  std::string name_;
  std::string description_;
  Schema input_schema_;
};

struct ToolModelMetadata {
  std::string provider;
  std::string model;
  std::string api_key;
  std::string base_url;
  bool vision = false;
  int max_tokens = 0;
  int output_limit = 0;
};

struct ToolMetadata {
  std::string repo_dir;                // read by artifact_declare
  std::string artifact_manifest_path;  // read by artifact_declare
  std::string skill_dir;               // read by skill_use
  ToolModelMetadata model;
};

// The facts of one tool call, set by the run pipeline; never serialised.
struct ToolContext {
  std::string run_id{};
  std::string trace_id{};
  std::string assistant_public_id{};
  std::string user_id{};
  std::string account_id{};
  std::string channel{};
  std::string conversation_id{};
  std::string external_id{};
  std::string work_node_id{};
  // The run's working directory: the root of the file and shell tools.
  std::string work_dir{};
  ToolMetadata metadata{};
};

// A child of `ctx` carrying a copy of `tc`.
platform::Context context_with_tool_context(const platform::Context& ctx, ToolContext tc);
// The ToolContext stored by context_with_tool_context, or nullopt when there is none.
std::optional<ToolContext> tool_context_from(const platform::Context& ctx);

}  // namespace malvoss::tools
