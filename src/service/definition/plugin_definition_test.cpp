/*
 * Pins what callers see of the plugin definition decoders: error texts, the server built from a
 * connector, and the encoded JSON. The two validation tests are tables run through
 * validate_plugin_definition; a connector case takes a fresh hybrid() document, applies its edit,
 * encodes it and validates the text. The two decoder tests call the functions directly and read
 * each result in two steps, first whether the call succeeded, then whether it holds a value.
 * Messages are compared as whole strings except for a URL parse failure, so rewording an error
 * breaks these tests.
 */
#include "service/definition/plugin_definition.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace malvoss::service::definition {
namespace {

// value() takes for granted that encoding succeeded, which suits documents built by the tests
// themselves. Encoding applies no definition rules, so a test can produce a document the validator
// must refuse.
std::string enc(const auto& v) { return json::encode(v).value(); }

// Sets the status alone and does not check it, so cases can pass "ACTIVE" or "x". Both expiry
// times keep the zero time, which is still written to the JSON.
ConnectorOAuthDefinition oauth_state(std::string status) {
  ConnectorOAuthDefinition o;
  o.status = std::move(status);
  return o;
}

// The valid baseline that the connector tests alter. It has both a skill and a server, as mode
// "hybrid" demands, and its auth type "form" needs no oauth state. Its single credential is
// api_key = k1, so a binding to any other name finds no value unless the test adds one.
ConnectorDefinition hybrid() {
  ConnectorDefinition d;
  d.schema = "connector/v1";
  d.channel = "jira";
  d.mode = "hybrid";
  d.auth.type = "form";
  d.auth.values = {{"api_key", "k1"}};
  // Positional values follow the declared field order: code, revision, artifact, and inside the
  // artifact upload id, sha256, size, content type. Reordering fields in the header changes what
  // these values mean.
  d.skill = ConnectorSkillDefinition{"jira-skill", 3, ArtifactDefinition{"file_1", "abc", 10, "application/zip"}};
  MCPDefinition m;
  // The nested server needs its own schema besides the connector's; a blank one fails with
  // "connector mcp schema must be mcp/v1".
  m.schema = "mcp/v1";
  m.transport = "http";
  m.name = "jira";
  m.url = "https://mcp.example.com/mcp";
  d.mcp = m;
  return d;
}

// Shows where matching is loose and where it is exact. The kind is trimmed and takes any case ("
// Skill "), and so does the case of a source type ("GitHub"), but "Workflow/v1" and "HTTP" fail. A
// string of spaces counts as missing. Shell characters in a stdio argument or environment value
// are accepted as plain text, while NUL and malformed environment names are refused.
TEST(PluginDefinition, ValidateDocuments) {
  struct Case {
    const char* kind;
    std::string doc;
    const char* err;  // nullptr: valid
  } cases[] = {
      {" Skill ", R"({"schema":"skill/v1","source":{"type":"GitHub","url":"https://github.com/a/b"}})", nullptr},
      {"skill", R"({"schema":"skill/v1","source":{"type":"github","url":"   "}})",
       "skill definition requires artifact file_upload_id and sha256, or a github source"},
      {"skill", R"({"schema":"skill/v1","source":{"type":"gitlab","url":"https://x"}})",
       "skill definition requires artifact file_upload_id and sha256, or a github source"},
      {"skill", R"({"schema":"skill/v1","artifact":{"file_upload_id":"f","sha256":"s"}})", nullptr},
      {"skill", R"({"schema":"skill/v1","artifact":{"file_upload_id":"f","sha256":" "}})",
       "skill definition requires artifact file_upload_id and sha256, or a github source"},
      {"skill", R"({"schema":"skill/v2","artifact":{"file_upload_id":"f","sha256":"s"}})",
       "unsupported skill definition schema \"skill/v2\""},
      {"skill", R"({"schema":7})",
       "json: cannot unmarshal number into Go struct field skillDefinition.schema of type string"},
      {"skill", "{not json", "definition must be valid JSON"},
      {"Workflow", R"({"schema":"workflow/v1","definition":{"steps":[]}})", nullptr},
      {"workflow", R"({"schema":"workflow/v1"})", "workflow definition is required"},
      {"workflow", R"({"schema":"Workflow/v1","definition":1})", "unsupported workflow definition schema \"Workflow/v1\""},
      {"mcp", R"({"schema":"mcp/v1","transport":"sse","name":"x","url":"http://h/sse"})", nullptr},
      {"mcp", R"({"schema":"mcp/v1","transport":"HTTP","name":"x","url":"http://h"})", "unsupported mcp transport \"HTTP\""},
      {"mcp", R"({"schema":"mcp/v1","transport":"http","name":"x","url":" "})", "mcp remote definition requires url"},
      {"mcp", R"({"schema":"mcp/v2","transport":"http","url":"http://h"})", "unsupported mcp definition schema \"mcp/v2\""},
      {"mcp", R"js({"schema":"mcp/v1","transport":"stdio","command":"npx","args":["-y","@x/server; rm -rf /"],"env":{"API_KEY":"$(x)"}})js",
       nullptr},
      {"mcp", R"({"schema":"mcp/v1","transport":"stdio","command":"  "})", "mcp stdio definition requires a command without NUL"},
      {"mcp", R"({"schema":"mcp/v1","transport":"stdio","command":"npx\u0000"})", "mcp stdio definition requires a command without NUL"},
      {"mcp", R"({"schema":"mcp/v1","transport":"stdio","command":"npx","args":["a","b\u0000"]})",
       "mcp stdio definition argument cannot contain NUL"},
      {"mcp", R"({"schema":"mcp/v1","transport":"stdio","command":"npx","env":{"1KEY":"v"}})", "mcp stdio definition environment is invalid"},
      {"mcp", R"({"schema":"mcp/v1","transport":"stdio","command":"npx","env":{"KEY=X":"v"}})", "mcp stdio definition environment is invalid"},
      {"mcp", R"({"schema":"mcp/v1","transport":"stdio","command":"npx","env":{"KEY":"v\u0000"}})", "mcp stdio definition environment is invalid"},
      {"plugin", "{}", "unsupported plugin kind \"plugin\""},
      {" Skillz", "{}", "unsupported plugin kind \" Skillz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.doc);
    auto s = validate_plugin_definition(c.kind, c.doc);
    if (c.err == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // ASSERT, because the next line reads error(), which needs a failed status. It leaves the
      // whole test, so a wrongly accepted document also skips the cases after it.
      ASSERT_FALSE(s);
      // The full comparison also shows that an unknown kind is quoted as passed: " Skillz" keeps
      // its leading space in the message although matching trims it.
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

// The mode decides which parts must be present and which must be absent: "mcp_only" with a skill
// left in fails just as "hybrid" without a server does. Bindings are checked for form, not for
// whether the credential exists, so "{{nope}}" passes while "{{ api_key }}", with inner spaces, is
// refused.
TEST(PluginDefinition, ValidateConnectors) {
  struct Case {
    const char* name;
    // Edits the baseline in place before it is encoded. Assigning to a binding map replaces the
    // whole map, so a case tests just the entries it lists.
    std::function<void(ConnectorDefinition&)> change;
    const char* err;
  } cases[] = {
      {"hybrid", [](auto&) {}, nullptr},
      {"mcp_only", [](auto& d) { d.mode = "mcp_only"; d.skill.reset(); }, nullptr},
      {"skill_only", [](auto& d) { d.mode = "skill_only"; d.mcp.reset(); }, nullptr},
      {"hybrid without mcp", [](auto& d) { d.mcp.reset(); }, "hybrid connector requires a skill and an mcp"},
      {"mcp_only with skill", [](auto& d) { d.mode = "mcp_only"; }, "mcp_only connector requires only an mcp"},
      {"skill_only with mcp", [](auto& d) { d.mode = "skill_only"; }, "skill_only connector requires only a skill"},
      {"mode is exact", [](auto& d) { d.mode = "Hybrid"; }, "unsupported connector mode \"Hybrid\""},
      {"schema", [](auto& d) { d.schema = "connector/v2"; }, "unsupported mcp definition schema \"connector/v2\""},
      {"blank channel", [](auto& d) { d.channel = " "; }, "connector channel is required"},
      {"revision 0", [](auto& d) { d.skill->revision = 0; }, "connector skill artifact is incomplete"},
      {"no artifact", [](auto& d) { d.skill->artifact.reset(); }, "connector skill artifact is incomplete"},
      {"blank code", [](auto& d) { d.skill->code = ""; }, "connector skill artifact is incomplete"},
      {"mcp schema", [](auto& d) { d.mcp->schema = ""; }, "connector mcp schema must be mcp/v1"},
      {"mcp server", [](auto& d) { d.mcp->transport = "ws"; }, "unsupported mcp transport \"ws\""},
      {"oauth without state", [](auto& d) { d.auth.type = "oauth"; }, "oauth connector requires oauth state"},
      {"oauth status", [](auto& d) { d.auth.type = "oauth"; d.auth.oauth = oauth_state("ACTIVE"); },
       "unsupported connector oauth status \"ACTIVE\""},
      {"oauth state on another type is not checked",
       [](auto& d) { d.auth.oauth = oauth_state("x"); }, nullptr},
      {"skill env", [](auto& d) { d.auth.bindings.skill_env = {{"API-KEY", "api_key"}}; },
       "connector skill environment binding is invalid"},
      {"skill env expression", [](auto& d) { d.auth.bindings.skill_env = {{"API_KEY", "{{ api_key }}"}}; },
       "connector skill environment binding is invalid"},
      {"unknown names are not checked here", [](auto& d) { d.auth.bindings.skill_env = {{"T", "{{nope}}"}}; }, nullptr},
      {"header", [](auto& d) { d.auth.bindings.mcp_headers = {{"X Api", "api_key"}}; },
       "connector MCP header binding is invalid"},
      {"header token chars", [](auto& d) { d.auth.bindings.mcp_headers = {{"X-Api_Key.v1!", "Bearer {{api_key}}"}}; }, nullptr},
      {"mcp env", [](auto& d) { d.auth.bindings.mcp_env = {{"", "api_key"}}; }, "connector MCP environment binding is invalid"},
      {"query =", [](auto& d) { d.auth.bindings.mcp_query = {{"a=b", "api_key"}}; }, "connector MCP query binding is invalid"},
      {"query blank", [](auto& d) { d.auth.bindings.mcp_query = {{" ", "api_key"}}; }, "connector MCP query binding is invalid"},
      {"query expression", [](auto& d) { d.auth.bindings.mcp_query = {{"key", ""}}; }, "connector MCP query binding is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new baseline per case keeps one edit from leaking into the next.
    ConnectorDefinition d = hybrid();
    c.change(d);
    // Connectors are validated under the kind "mcp"; the schema inside the document then selects
    // the connector rules. That is why "connector/v2" is reported as an unsupported mcp definition
    // schema.
    auto s = validate_plugin_definition("mcp", enc(d));
    if (c.err == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

// Follows credentials from a connector into its server. A binding maps a target to a bare
// credential name or to a template: with access_token = t1, "access_token" gives t1 and "Bearer
// {{access_token}}" gives "Bearer t1". Later steps reuse and alter the same connector objects, so
// their order matters.
TEST(PluginDefinition, MCPFromDefinition) {
  // A plain server comes back as written.
  auto plain = mcp_from_definition(
      R"({"schema":"mcp/v1","transport":"stdio","name":"fs","command":"npx","args":["-y","srv"],"env":{"A":"1"}})");
  ASSERT_TRUE(plain) << plain.error().message();
  // The inner optional must be checked too before the double dereference below, since a successful
  // call may carry no server.
  ASSERT_TRUE(*plain);
  EXPECT_EQ((*plain)->command, "npx");
  EXPECT_EQ((*plain)->args, (std::vector<std::string>{"-y", "srv"}));

  ConnectorDefinition oauth = hybrid();
  oauth.auth.type = "oauth";
  oauth.auth.values = {{"access_token", "t1"}};
  oauth.auth.oauth = oauth_state("active");
  oauth.mcp->headers = {{"X-Client", "malvoss"}};
  // team_id is not among the values, so X-Team is left out instead of being sent empty. The
  // server's own X-Client header stays beside the bound Authorization.
  oauth.auth.bindings.mcp_headers = {{"Authorization", "Bearer {{access_token}}"}, {"X-Team", "team_id"}};
  // The environment is filled although this server's transport is "http", so the transport does
  // not decide which bindings apply.
  oauth.auth.bindings.mcp_env = {{"TOKEN", "access_token"}};
  auto active = mcp_from_definition(enc(oauth));
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_TRUE(*active);
  EXPECT_EQ((*active)->headers, (std::map<std::string, std::string>{{"Authorization", "Bearer t1"}, {"X-Client", "malvoss"}}));
  EXPECT_EQ((*active)->env, (std::map<std::string, std::string>{{"TOKEN", "t1"}}));

  // Credentials and bindings are unchanged, yet the result is now a success without a server.
  // Callers have to tell this apart from an error.
  oauth.auth.oauth->status = "pending";
  auto pending = mcp_from_definition(enc(oauth));
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_FALSE(*pending);

  // Query bindings replace what the address already carries, once, and re-sort the query.
  ConnectorDefinition query = hybrid();
  // The two key parameters become one. The value "new value&" is escaped to new+value%26, and
  // sorting by name puts key before z. The binding for unset refers to a credential that does not
  // exist and adds nothing.
  query.mcp->url = "https://mcp.example.com/sse?z=1&key=old&key=older";
  query.auth.values = {{"api_key", "new value&"}};
  query.auth.bindings.mcp_query = {{"key", "api_key"}, {"unset", "missing"}};
  auto q = mcp_from_definition(enc(query));
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(*q);
  EXPECT_EQ((*q)->url, "https://mcp.example.com/sse?key=new+value%26&z=1");

  // The query bindings from above are still in place; an address that cannot be parsed is reported
  // as an error.
  query.mcp->url = "http://a b/";
  auto bad_url = mcp_from_definition(enc(query));
  ASSERT_FALSE(bad_url);
  // rfind from position 0 can match only at the start, so this is a prefix test and leaves the
  // parser's own reason open.
  EXPECT_EQ(bad_url.error().message().rfind("parse \"http://a b/\": ", 0), 0u) << bad_url.error().message();

  // The legacy bearer binding names a credential value.
  std::string legacy = enc(hybrid());
  // 13 is the length of "bindings":{}, which is in the text because empty bindings are still
  // written. Were the key dropped, find would return npos and replace would throw. The spaces
  // around api_key show that the name is trimmed before lookup, giving k1.
  legacy.replace(legacy.find(R"("bindings":{})"), 13, R"("bindings":{"mcp_bearer_token":" api_key "})");
  auto bearer = mcp_from_definition(legacy);
  ASSERT_TRUE(bearer) << bearer.error().message();
  ASSERT_TRUE(*bearer);
  EXPECT_EQ((*bearer)->bearer_token, "k1");

  ConnectorDefinition skill_only = hybrid();
  // The mode changes along with the reset, because a hybrid connector without a server is invalid.
  skill_only.mode = "skill_only";
  skill_only.mcp.reset();
  auto none = mcp_from_definition(enc(skill_only));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  auto invalid = mcp_from_definition(R"({"schema":"skill/v1"})");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "unsupported mcp definition schema \"skill/v1\"");
}

// Separates "nothing of this sort" from "broken". Another schema gives no connector and a GitHub
// source gives no package, both as successes, while malformed JSON, a connector that breaks its
// rules, or a skill with neither source nor package is an error.
TEST(PluginDefinition, ConnectorAndArtifactDecoders) {
  auto other = connector_from_definition(R"({"schema":"mcp/v1","transport":"http","url":"http://h"})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(connector_from_definition("[1"));
  auto c = connector_from_definition(enc(hybrid()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->skill->artifact->file_upload_id, "file_1");
  ConnectorDefinition broken = hybrid();
  // The document still parses; the error comes from the connector rules, which the decoder applies
  // as well as the validator.
  broken.channel = "";
  auto bad = connector_from_definition(enc(broken));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "connector channel is required");

  const std::string packaged = R"({"schema":"skill/v1","artifact":{"file_upload_id":"f","sha256":"s","size_bytes":9}})";
  auto art = artifact_from_definition("SKILL", packaged);
  ASSERT_TRUE(art) << art.error().message();
  ASSERT_TRUE(*art);
  // content_type is absent from the document and stays empty. The defaulted operator== compares
  // all four fields.
  EXPECT_EQ(**art, (ArtifactDefinition{"f", "s", 9, ""}));
  // "SKILL" yields the package above, but " skill" counts as another kind and yields none without
  // an error. The validator and is_bundle_definition do trim the kind.
  auto spaced = artifact_from_definition(" skill", packaged);  // not trimmed here
  ASSERT_TRUE(spaced);
  EXPECT_FALSE(*spaced);
  auto github = artifact_from_definition("skill", R"({"schema":"skill/v1","source":{"type":"github","url":"u"}})");
  ASSERT_TRUE(github);
  EXPECT_FALSE(*github);
  EXPECT_FALSE(artifact_from_definition("skill", R"({"schema":"skill/v1"})"));

  EXPECT_TRUE(is_bundle_definition(" Skill\t"));
  EXPECT_FALSE(is_bundle_definition("mcp"));
}

// Fixes the encoded text exactly. Keys follow the order in json_record, and an empty field
// disappears only if marked omitempty: url and headers are dropped, while bindings stays as {},
// zero times are written out and a missing skill artifact becomes null. Mode "mcp_only" with a
// skill would not validate, but encoding does not check that.
TEST(PluginDefinition, EncodesKeyForKey) {
  ConnectorDefinition d;
  d.schema = "connector/v1";
  d.channel = "drive";
  d.mode = "mcp_only";
  d.auth.type = "oauth";
  d.auth.oauth = oauth_state("pending");
  d.auth.oauth->attempt_id = "oauth_1";
  MCPDefinition m;
  m.schema = "mcp/v1";
  m.transport = "stdio";
  m.name = "drive";
  m.command = "npx";
  m.args = {"-y", "mcp-remote"};
  d.mcp = m;
  d.skill = ConnectorSkillDefinition{"s", 1, std::nullopt};
  EXPECT_EQ(enc(d),
            R"({"schema":"connector/v1","channel":"drive","mode":"mcp_only","auth":{"type":"oauth","bindings":{},)"
            R"("oauth":{"status":"pending","attempt_id":"oauth_1","state_expires_at":"0001-01-01T00:00:00Z",)"
            R"("token_expires_at":"0001-01-01T00:00:00Z"}},"skill":{"code":"s","revision":1,"artifact":null},)"
            R"("mcp":{"schema":"mcp/v1","transport":"stdio","name":"drive","command":"npx","args":["-y","mcp-remote"]}})");
  auto back = json::decode<ConnectorDefinition>(enc(d));
  ASSERT_TRUE(back);
  // The written 0001-01-01T00:00:00Z must read back as the zero time, so that an unset expiry is
  // still recognised after a round trip.
  EXPECT_TRUE(platform::is_zero(back->auth.oauth->state_expires_at));
}

}  // namespace
}  // namespace malvoss::service::definition
