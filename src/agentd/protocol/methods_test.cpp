/*
 * Compares the exact JSON text of sample records with literals, so a renamed key, a moved field or
 * a changed omitempty shows up as a failed row. Samples for a node method go through params() or
 * result(), which take the record type from the method constant; payloads of the session frames,
 * such as hello and welcome, go through payload(). Nothing is decoded and no handler runs here.
 * Many records appear twice, once filled and once with defaults, because the defaults show which
 * members vanish and which stay as "", 0, [] or null.
 */
#include "agentd/protocol/methods.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "agentd/protocol/payloads.hpp"

namespace malvoss::agentd::protocol {
namespace {

// The bytes each end puts on the wire, pinned per record: what the control plane sends as params
// (members it leaves out when empty included) and what the node answers. The helpers take the
// method, so a sample of the wrong record for it does not compile.
template <class P, class R>
std::string params(const Method<P, R>&, const std::type_identity_t<P>& v) {
  // The method argument serves only to pick P, and its name is not used. A braced sample fills P
  // member by member in declaration order: {"/w", "a.txt", 524288} sets directory, path and
  // max_bytes. Swapping two string members in a record would therefore still compile, but the
  // values would land under the wrong keys and the row would fail.
  return json::encode(v).value();
}
// std::type_identity_t keeps v out of template deduction, so R comes from the method alone. It
// matters for result(kSessionPrompt, "msg_1"): with a plain const R& the literal would deduce a
// char array, which conflicts with the method's std::string, and the call would not compile. As
// written, the literal converts to std::string and encodes as a quoted JSON string.
template <class P, class R>
std::string result(const Method<P, R>&, const std::type_identity_t<R>& v) {
  return json::encode(v).value();
}
// For records that belong to no Method constant. T is deduced from the argument, so each sample
// has to spell out its type, as in HelloParams{...}; a bare braced list would give nothing to
// deduce from.
template <class T>
std::string payload(const T& v) {
  return json::encode(v).value();
}

// All rows are encoded while the table is being built, before the loop makes its first comparison.
TEST(NodeMethods, GoldenWireForm) {
  // The three numbers become created, updated and active inside the time object. The second
  // project in the project.list row covers the opposite case: its empty vcs is dropped, but its
  // empty time stays as {}.
  const Project project{"p1", "/w/app", "git", {1, 2, 3}};
  // Filled by position: id, directory, projectID, subpath, parentID, title, updatedAt and running.
  // The default time is written as 0001-01-01T00:00:00Z and never dropped, while a false running
  // is. A default Session is thus left with just id and updatedAt. These keys are in camel case
  // (projectID), unlike the params' session_id.
  const Session session{"s1", "/w", "p1", "sub", "s0", "T", {}, true};
  // Holds a single part whose blank members all vanish, which leaves {"type":"text","text":"t"}.
  // The error is a nested record with a numeric status.
  const Message message{"m1", "assistant", "t", {{"text", "t", "", "", "", "", {}}}, "stop", "ok",
                        MessageError{"e", "x", 500}};
  // One entry in each list, with a model nested in its provider. The row with nothing known shows
  // the default form: the model key is dropped, and the six lists stay as [] rather than null.
  // Session message pages differ, as their empty list is written as null.
  const Capabilities caps{"p/m",  {{"p", {{"x", "X"}}}}, {"pl"}, {"mc"}, {{"build", "d"}}, {{"c", "d"}},
                          {{"s", "d", "/l"}}};
  // A new method or payload needs a row for its filled form, and a second one if it has members
  // that can be left out. The pty.create rows show why: a pid of 0 disappears from the result,
  // while cols and rows of 0 stay inside size.
  struct Case {
    // Printed when the row fails. Some rows share a method, so the label also says which variant
    // it is.
    const char* what;
    // Owns its text, because the helpers return temporaries that are gone once the row is built.
    std::string got;
    const char* want;
  } cases[] = {
      {"node.info", result(kNodeInfo, {"host", "linux", "amd64", "0.1.0", {"/w"}}),
       R"({"node_name":"host","os":"linux","arch":"amd64","agent_version":"0.1.0","workspace_roots":["/w"]})"},
      {"node.info without roots", result(kNodeInfo, {}),
       R"({"node_name":"","os":"","arch":"","agent_version":"","workspace_roots":[]})"},
      {"opencode.status", result(kOpenCodeStatus, {true, "managed", "http://127.0.0.1:4096"}),
       R"({"Running":true,"Mode":"managed","BaseURL":"http://127.0.0.1:4096"})"},
      {"opencode.start", result(kOpenCodeStart, {}), R"({"Running":false,"Mode":"","BaseURL":""})"},
      {"project.list", result(kProjectList, {project, Project{"p2", "/w/b", "", {}}}),
       R"([{"id":"p1","canonical":"/w/app","vcs":"git","time":{"created":1,"updated":2,"active":3}},)"
       R"({"id":"p2","canonical":"/w/b","time":{}}])"},
      {"project.create params", params(kProjectCreate, {"demo"}), R"({"name":"demo"})"},
      {"project.create", result(kProjectCreate, {"/w/demo"}), R"({"canonical":"/w/demo"})"},
      {"capabilities.list params", params(kCapabilitiesList, {"/w"}), R"({"directory":"/w"})"},
      {"capabilities.list params, no directory", params(kCapabilitiesList, {}), "{}"},
      {"capabilities.list", result(kCapabilitiesList, caps),
       R"({"model":"p/m","providers":[{"name":"p","models":[{"id":"x","name":"X"}]}],"plugins":["pl"],)"
       R"("mcp":["mc"],"agents":[{"id":"build","description":"d"}],"commands":[{"name":"c","description":"d"}],)"
       R"("skills":[{"name":"s","description":"d","location":"/l"}]})"},
      {"capabilities.list, nothing known", result(kCapabilitiesList, {}),
       R"({"providers":[],"plugins":[],"mcp":[],"agents":[],"commands":[],"skills":[]})"},
      {"session.list params", params(kSessionList, {}), R"({"directory":""})"},
      {"session.list", result(kSessionList, {session, Session{}}),
       R"([{"id":"s1","directory":"/w","projectID":"p1","subpath":"sub","parentID":"s0","title":"T",)"
       R"("updatedAt":"0001-01-01T00:00:00Z","running":true},{"id":"","updatedAt":"0001-01-01T00:00:00Z"}])"},
      {"session.children params", params(kSessionChildren, {"s1", "/w"}), R"({"session_id":"s1","directory":"/w"})"},
      {"session.children params, no directory", params(kSessionChildren, {"s1", ""}), R"({"session_id":"s1"})"},
      {"session.create params", params(kSessionCreate, {"/w"}), R"({"directory":"/w"})"},
      {"session.create", result(kSessionCreate, Session{"s1", "", "", "", "", "", {}, false}),
       R"({"id":"s1","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"session.rename params", params(kSessionRename, {"s1", "T"}), R"({"session_id":"s1","title":"T"})"},
      {"session.delete params", params(kSessionDelete, {"s1"}), R"({"session_id":"s1"})"},
      {"session.prompt params", params(kSessionPrompt, {"s1", " hi ", "k1", "p/m"}),
       R"({"session_id":"s1","text":" hi ","idempotency_key":"k1","model":"p/m"})"},
      {"session.prompt params, no model", params(kSessionPrompt, {"s1", "hi", "k1", ""}),
       R"({"session_id":"s1","text":"hi","idempotency_key":"k1"})"},
      {"session.prompt", result(kSessionPrompt, "msg_1"), R"("msg_1")"},
      {"session.messages params", params(kSessionMessages, {"s1", 50, "c"}),
       R"({"session_id":"s1","limit":50,"cursor":"c"})"},
      {"session.messages params, defaults", params(kSessionMessages, {"s1", 0, ""}), R"({"session_id":"s1"})"},
      {"session.messages", result(kSessionMessages, {{message}, "p", "n"}),
       R"({"messages":[{"id":"m1","role":"assistant","text":"t","parts":[{"type":"text","text":"t"}],)"
       R"("finish":"stop","outcome":"ok","error":{"type":"e","message":"x","status":500}}],)"
       R"("previous":"p","next":"n"})"},
      {"session.messages, empty page", result(kSessionMessages, {}), R"({"messages":null})"},
      {"session.diff params", params(kSessionDiff, {"s1", "/w", "a", "b", 3}),
       R"({"session_id":"s1","directory":"/w","from":"a","to":"b","context":3})"},
      {"session.diff params, defaults", params(kSessionDiff, {"s1", "/w", "", "", 0}),
       R"({"session_id":"s1","directory":"/w"})"},
      {"session.diff", result(kSessionDiff, {{"f", "@@", 1, 2, "modified"}}),
       R"([{"file":"f","patch":"@@","additions":1,"deletions":2,"status":"modified"}])"},
      {"session.interrupt params", params(kSessionInterrupt, {"s1"}), R"({"session_id":"s1"})"},
      {"session.interrupt", result(kSessionInterrupt, {true}), R"({"interrupted":true})"},
      {"permission.reply params", params(kPermissionReply, {"s1", "perm1", "reject", ""}),
       R"({"session_id":"s1","permission_id":"perm1","decision":"reject","message":""})"},
      {"permission.list params", params(kPermissionList, {"s1"}), R"({"session_id":"s1"})"},
      {"permission.list params, every session", params(kPermissionList, {}), "{}"},
      {"permission.list", result(kPermissionList, {{"perm1", "s1", "bash", {"ls"}, "m"}, {}}),
       R"([{"id":"perm1","sessionID":"s1","action":"bash","resources":["ls"],"message":"m"},)"
       R"({"id":"","sessionID":"","action":""}])"},
      {"file.list params", params(kFileList, {"/w", ""}), R"({"directory":"/w","path":""})"},
      {"file.list", result(kFileList, {{"a.txt", "file"}}), R"([{"path":"a.txt","type":"file"}])"},
      {"file.read params", params(kFileRead, {"/w", "a.txt", 524288}),
       R"({"directory":"/w","path":"a.txt","max_bytes":524288})"},
      {"file.read params, defaults", params(kFileRead, {}), R"({"directory":"","path":"","max_bytes":0})"},
      {"file.read", result(kFileRead, {"a.txt", "utf-8", "<hi>", 4, true}),
       R"({"path":"a.txt","encoding":"utf-8","content":"\u003chi\u003e","size":4,"truncated":true})"},
      {"pty.create params", params(kPtyCreate, {"s1", "/w", 80, 24, "bash", {"-l"}, {{"A", "1"}}}),
       R"({"session_id":"s1","directory":"/w","cols":80,"rows":24,"command":"bash","args":["-l"],"env":{"A":"1"}})"},
      {"pty.create params, as the control plane sends them", params(kPtyCreate, {"s1", "/w", 80, 24, "", {}, {}}),
       R"({"session_id":"s1","directory":"/w","cols":80,"rows":24,"command":"","args":[]})"},
      {"pty.create", result(kPtyCreate, {"pty1", "Tovrin Terminal", "bash", "/w", "running", 42, {80, 24}}),
       R"({"id":"pty1","title":"Tovrin Terminal","command":"bash","cwd":"/w","status":"running","pid":42,)"
       R"("size":{"cols":80,"rows":24}})"},
      {"pty.create, no pid", result(kPtyCreate, {}),
       R"({"id":"","title":"","command":"","cwd":"","status":"","size":{"cols":0,"rows":0}})"},
      {"pty.attach params", params(kPtyAttach, {"s1", "pty1"}), R"({"session_id":"s1","pty_id":"pty1"})"},
      {"pty.attach", result(kPtyAttach, {}), R"({"attached":true})"},
      {"pty.write params", params(kPtyWrite, {"pty1", "bHM="}), R"({"pty_id":"pty1","data":"bHM="})"},
      {"pty.resize params", params(kPtyResize, {"pty1", 100, 30}), R"({"pty_id":"pty1","cols":100,"rows":30})"},
      {"pty.close params", params(kPtyClose, {"", "pty1"}), R"({"pty_id":"pty1"})"},
      {"file.write params", params(kFileWrite, {"/w", "uploads/a.bin", "AAE=", "base64"}),
       R"({"directory":"/w","path":"uploads/a.bin","content":"AAE=","encoding":"base64"})"},
      {"file.write params, plain text", params(kFileWrite, {"/w", "a.txt", "hi", ""}),
       R"({"directory":"/w","path":"a.txt","content":"hi"})"},
      {"file.write", result(kFileWrite, {"uploads/a.bin", 2}), R"({"path":"uploads/a.bin","size":2})"},
      {"file.recent params", params(kFileRecent, {"/w", 1700000000, 60}),
       R"({"directory":"/w","since":1700000000,"limit":60})"},
      {"file.recent params, defaults", params(kFileRecent, {"/w", 0, 0}), R"({"directory":"/w"})"},
      {"file.recent", result(kFileRecent, {{"a.txt", 2, 1700000000}}),
       R"([{"path":"a.txt","size":2,"mod_time":1700000000}])"},

      // The session frames' payloads.
      {"hello", payload(HelloParams{"n", "dev", "linux", "amd64", {"node.info"}, {"/w"}}),
       R"({"node_name":"n","agent_version":"dev","os":"linux","arch":"amd64","capabilities":["node.info"],)"
       R"("workspace_roots":["/w"]})"},
      {"hello, nothing listed", payload(HelloParams{"n", "dev", "linux", "amd64", {}, {}}),
       R"({"node_name":"n","agent_version":"dev","os":"linux","arch":"amd64","capabilities":[],"workspace_roots":[]})"},
      {"pairing hello", payload(PairHelloParams{"pair", "k", "", "n", "dev", "linux", "amd64", {}, {"/w"}}),
       R"({"mode":"pair","pair_key":"k","node_name":"n","agent_version":"dev","os":"linux","arch":"amd64",)"
       R"("capabilities":[],"workspace_roots":["/w"]})"},
      {"claiming hello", payload(PairHelloParams{"claim", "k", "ABC123", "n", "dev", "linux", "amd64", {}, {}}),
       R"({"mode":"claim","pair_key":"k","code":"ABC123","node_name":"n","agent_version":"dev","os":"linux",)"
       R"("arch":"amd64","capabilities":[],"workspace_roots":[]})"},
      {"welcome", payload(WelcomeResult{"n1", "cred"}), R"({"node_id":"n1","credential":"cred"})"},
      {"welcome, no credential issued", payload(WelcomeResult{"n1", ""}), R"({"node_id":"n1"})"},
      {"pair.pending", payload(PairPendingResult{"c1", "ABC123", *platform::parse_rfc3339("2025-01-02T03:04:05Z")}),
       R"({"claim_id":"c1","code":"ABC123","expires_at":"2025-01-02T03:04:05Z"})"},
      {"pair.result", payload(PairResult{"n1", "cred"}), R"({"node_id":"n1","credential":"cred"})"},
      {"pty.output data", payload(PtyOutputData{"pty1", "aGk="}), R"({"pty_id":"pty1","data":"aGk="})"},
      {"pty.exit data", payload(PtyExitData{"pty1"}), R"({"pty_id":"pty1"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the rows that changed.
  // The comparison is by content even though want is a char pointer, because got is a std::string.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace malvoss::agentd::protocol
