/*
 * Converts the protocol values whose JSON shape depends on their content, which a fixed field list
 * cannot express. Writing is done by hand and picks members by block type, by which alternative is
 * set, or by server type. Reading of blocks and servers goes through private flat records that
 * list every member, whose values are then moved into the public struct. The file also holds two
 * small text helpers for config options.
 */
#include "agent/runtime/acp/protocol.hpp"

#include <fmt/format.h>

#include "agent/runtime/acp/acp.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::acp {

namespace {

// Gives ContentBlock a plain record to read with, since its own codec is the custom one below and
// cannot call itself for this.
struct WireBlock {
  std::string type{};
  std::string text{};
  std::string data{};
  std::string mime_type{};
  std::string uri{};

  static constexpr auto json_record() {
    using T = WireBlock;
    return json::record("ContentBlock", json::field("type", &T::type), json::field("text", &T::text),
                        json::field("data", &T::data), json::field("mimeType", &T::mime_type),
                        json::field("uri", &T::uri));
  }
};

// Holds the members of both server kinds at once, so reading need not know the type first.
struct WireMcpServer {
  std::string type{};
  std::string name{};
  std::string url{};
  std::vector<EnvVariable> headers{};
  std::string command{};
  std::vector<std::string> args{};
  std::vector<EnvVariable> env{};

  static constexpr auto json_record() {
    using T = WireMcpServer;
    return json::record("McpServer", json::field("type", &T::type), json::field("name", &T::name),
                        json::field("url", &T::url), json::field("headers", &T::headers),
                        json::field("command", &T::command), json::field("args", &T::args),
                        json::field("env", &T::env));
  }
};

}  // namespace

// The value is raw JSON, so a leading quote marks a string: "\"fast\"" gives fast, while true, a
// number or a missing value gives an empty string.
std::string SessionConfigOption::current() const {
  std::string v;
  if (current_value.text.empty() || current_value.text.front() != '"') return v;
  (void)json::decode_into(current_value.text, v);
  return v;
}

// A reason replaces the comparison; without one the text reads like: acp config mismatch (model):
// got "a", want "b".
std::string ConfigMismatchError::text() const {
  if (!reason.empty()) return fmt::format("acp config mismatch ({}): {}", option, reason);
  return fmt::format("acp config mismatch ({}): got {}, want {}", option, platform::go_quote(got), platform::go_quote(want));
}

}  // namespace malvoss::agent::runtime::acp

namespace malvoss::platform::json {

using agent::runtime::acp::ContentBlock;
using agent::runtime::acp::McpServer;
using agent::runtime::acp::UpdateContent;

void Codec<ContentBlock>::write(Writer& w, const ContentBlock& v, unsigned) {
  w.begin_object();
  w.key("type");
  w.string(v.type);
  const bool text = v.type == "text";
  const bool image = v.type == "image";
  // An empty text block still writes "text":"", while a block of another type with only a uri
  // writes just type and uri.
  if (text || !v.text.empty()) {
    w.key("text");
    w.string(v.text);
  }
  if (image || !v.data.empty()) {
    w.key("data");
    w.string(v.data);
  }
  if (image || !v.mime_type.empty()) {
    w.key("mimeType");
    w.string(v.mime_type);
  }
  if (!v.uri.empty()) {
    w.key("uri");
    w.string(v.uri);
  }
  w.end_object();
}

void Codec<ContentBlock>::read(Reader& r, ContentBlock& v) {
  // Starts from v's present values, so members the record reader leaves untouched keep them. All
  // five are strings passed by position, so a changed member order would still compile and swap
  // values.
  agent::runtime::acp::WireBlock wire{v.type, v.text, v.data, v.mime_type, v.uri};
  Codec<agent::runtime::acp::WireBlock>::read(r, wire);
  v = ContentBlock{std::move(wire.type), std::move(wire.text), std::move(wire.data), std::move(wire.mime_type),
                   std::move(wire.uri)};
}

void Codec<UpdateContent>::write(Writer& w, const UpdateContent& v, unsigned) {
  // If both alternatives are set the block wins and the list is not written; with neither the
  // output is null.
  if (v.block) {
    Codec<ContentBlock>::write(w, *v.block, 0);
  } else if (v.list) {
    Codec<std::vector<agent::runtime::acp::ToolCallContent>>::write(w, *v.list, 0);
  } else {
    w.null();
  }
}

void Codec<UpdateContent>::read(Reader& r, UpdateContent& v) {
  switch (r.peek()) {
    case Kind::null:
      // Null is consumed but leaves v as it was. The other cases fill only their own alternative
      // and do not clear the other, so v should be fresh.
      r.null();
      return;
    case Kind::object:
      Codec<ContentBlock>::read(r, v.block.emplace());
      return;
    case Kind::array:
      Codec<std::vector<agent::runtime::acp::ToolCallContent>>::read(r, v.list.emplace());
      return;
    default:
      // A string, number or boolean is reported as a type mismatch.
      r.mismatch(&type_name);
  }
}

void Codec<McpServer>::write(Writer& w, const McpServer& v, unsigned) {
  w.begin_object();
  if (!v.type.empty()) {
    w.key("type");
    w.string(v.type);
  }
  w.key("name");
  w.string(v.name);
  // An empty type selects the stdio form, whose args and env are written even when empty; any
  // other type selects the url form, and the members of the unused form are dropped.
  if (v.type.empty()) {
    w.key("command");
    w.string(v.command);
    w.key("args");
    Codec<std::vector<std::string>>::write(w, v.args, 0);
    w.key("env");
    Codec<std::vector<agent::runtime::acp::EnvVariable>>::write(w, v.env, 0);
  } else {
    w.key("url");
    w.string(v.url);
    w.key("headers");
    Codec<std::vector<agent::runtime::acp::EnvVariable>>::write(w, v.headers, 0);
  }
  w.end_object();
}

void Codec<McpServer>::read(Reader& r, McpServer& v) {
  agent::runtime::acp::WireMcpServer wire;
  Codec<agent::runtime::acp::WireMcpServer>::read(r, wire);
  // Starts from a blank record, so nothing of the old v remains. The order must follow McpServer's
  // declaration: url and command are both strings, as headers and env are both lists of the same
  // type, and a swap would go unnoticed by the compiler.
  v = McpServer{std::move(wire.type),    std::move(wire.name), std::move(wire.url), std::move(wire.headers),
                std::move(wire.command), std::move(wire.args), std::move(wire.env)};
}

}  // namespace malvoss::platform::json
