/*
 * Writes tool schemas as JSON and carries the ToolContext through a call's Context. Schemas are
 * written straight into a string with a streaming writer, in a fixed key order, so the same schema
 * gives the same text each time. The ToolContext is stored and fetched under one key private to
 * this code, so other code goes through the two functions below.
 */
#include "tools/tool.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::tools {
namespace {

namespace json = platform::json;

const platform::ContextKey<ToolContext> kToolContextKey{"tool-context"};

// Calls itself for the element type, so nested arrays work to any depth; a null items pointer ends
// the recursion.
void write_property(json::Writer& w, const Property& p) {
  w.begin_object();
  w.key("type");
  w.string(p.type);
  if (!p.description.empty()) {
    w.key("description");
    w.string(p.description);
  }
  if (!p.enum_values.empty()) {
    w.key("enum");
    w.begin_array();
    for (const auto& v : p.enum_values) w.string(v);
    w.end_array();
  }
  if (p.items) {
    w.key("items");
    write_property(w, *p.items);
  }
  w.end_object();
}

}  // namespace

// The writer appends to `out` as it goes. Property names come out in the map's sorted order, not
// in the order they were added.
std::string encode_schema(const Schema& schema) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(schema.type);
  if (!schema.required.empty()) {
    w.key("required");
    w.begin_array();
    for (const auto& r : schema.required) w.string(r);
    w.end_array();
  }
  if (!schema.properties.empty()) {
    w.key("properties");
    w.begin_object();
    for (const auto& [name, prop] : schema.properties) {
      w.key(name);
      write_property(w, prop);
    }
    w.end_object();
  }
  w.end_object();
  (void)w.finish();  // strings and objects only: nothing can fail
  return out;
}

BaseTool::BaseTool(std::string_view name, std::string_view description, Schema schema)
    : name_(platform::trim_space(name)),
      description_(platform::trim_space(description)),
      input_schema_(std::move(schema)) {}

platform::Context context_with_tool_context(const platform::Context& ctx, ToolContext tc) {
  return platform::with_value(ctx, kToolContextKey, std::move(tc));
}

std::optional<ToolContext> tool_context_from(const platform::Context& ctx) {
  // Returns a copy, so the result stays usable after ctx is gone.
  if (const ToolContext* tc = ctx.value(kToolContextKey)) return *tc;
  return std::nullopt;
}

}  // namespace malvoss::tools
