// The node methods: each one's name, the record its params decode into and the record its result
// is, declared once for both ends. The control plane encodes the params and reads or relays the
// result; the node's request handler decodes the params and encodes the result.
//
// Members left out when empty are those the control plane leaves out; the node reads an absent
// member as its zero value. Record names are the node's, since they appear in its decode errors
// ("decode session.messages params: json: cannot unmarshal … SessionMessagesParams.limit …").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/protocol/results.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agentd::protocol {

// A method without params (the params are ignored) or without a result (sent as null).
struct NoParams {};
// Neither marker has a json_record(), unlike the records below, so they are told apart by type
// alone. The null sent for NoResult counts as a present result in Frame::validate(), so such a
// response passes without an error member.
struct NoResult {};

// Ties a method's wire name to its two record types at compile time. Only the name is stored; the
// types live in the template arguments, so a function template that is handed kFileRead can deduce
// FileReadParams and FileReadResult from it, with no lookup at run time.
template <class Params, class ResultRecord>
struct Method {
  using params_type = Params;
  using result_type = ResultRecord;
  // Goes into a request frame's method member, which Frame::validate() requires to be non-empty.
  // It is a view, so it must point at storage that outlives the constant, as the string literals
  // below do.
  std::string_view name;
};

// ---- Params ----

struct ProjectCreateParams {
  std::string name;
  // Maps wire keys to members through member pointers. The order of the fields is the order of the
  // keys in the encoded text, which the golden test compares byte for byte, so moving a field here
  // or in the records below changes the pinned output.
  static constexpr auto json_record() {
    using T = ProjectCreateParams;
    return json::record("ProjectCreateParams", json::field("name", &T::name));
  }
};

struct CapabilitiesListParams {
  std::string directory;
  static constexpr auto json_record() {
    using T = CapabilitiesListParams;
    // With no directory the whole object is {}, whereas SessionListParams sends {"directory":""}
    // in the same case.
    return json::record("CapabilitiesListParams", json::field("directory", &T::directory, json::omitempty));
  }
};

struct SessionListParams {
  std::string directory;  // always sent, empty included
  static constexpr auto json_record() {
    using T = SessionListParams;
    return json::record("SessionListParams", json::field("directory", &T::directory));
  }
};

// The session id is sent even when empty, the directory only when set: {"s1", ""} encodes as
// {"session_id":"s1"}.
struct SessionChildrenParams {
  std::string session_id;
  std::string directory;
  static constexpr auto json_record() {
    using T = SessionChildrenParams;
    return json::record("SessionChildrenParams", json::field("session_id", &T::session_id),
                        json::field("directory", &T::directory, json::omitempty));
  }
};

// As with SessionListParams, an empty directory is written out rather than dropped.
struct SessionCreateParams {
  std::string directory;
  static constexpr auto json_record() {
    using T = SessionCreateParams;
    return json::record("SessionCreateParams", json::field("directory", &T::directory));
  }
};

struct SessionRenameParams {
  std::string session_id;
  std::string title;
  static constexpr auto json_record() {
    using T = SessionRenameParams;
    return json::record("SessionRenameParams", json::field("session_id", &T::session_id),
                        json::field("title", &T::title));
  }
};

// Has the same single member as SessionInterruptParams but stays a type of its own, so a decode
// error names the right record and an object of one cannot be passed for the other.
struct SessionDeleteParams {
  std::string session_id;
  static constexpr auto json_record() {
    using T = SessionDeleteParams;
    return json::record("SessionDeleteParams", json::field("session_id", &T::session_id));
  }
};

struct SessionPromptParams {
  std::string session_id;
  // Encoded as it stands, with no trimming: " hi " keeps its spaces on the wire.
  std::string text;
  // Written even when empty; of the four members only the model may be missing.
  std::string idempotency_key;
  std::string model;  // empty: the node's default model
  static constexpr auto json_record() {
    using T = SessionPromptParams;
    return json::record("SessionPromptParams", json::field("session_id", &T::session_id),
                        json::field("text", &T::text), json::field("idempotency_key", &T::idempotency_key),
                        json::field("model", &T::model, json::omitempty));
  }
};

struct SessionMessagesParams {
  std::string session_id;
  // Since omitempty drops a zero, a caller cannot ask for literally no messages: {"s1", 0, ""}
  // encodes as {"session_id":"s1"}, and the node reads the limit back as 0.
  std::int64_t limit = 0;  // 0: the node's default
  // Empty and absent mean the same to the node, so a request without a cursor needs no special
  // form.
  std::string cursor;
  static constexpr auto json_record() {
    using T = SessionMessagesParams;
    return json::record("SessionMessagesParams", json::field("session_id", &T::session_id),
                        json::field("limit", &T::limit, json::omitempty),
                        json::field("cursor", &T::cursor, json::omitempty));
  }
};

// The session and directory are always on the wire. The other three members are dropped when empty
// or zero, so {"s1", "/w", "", "", 0} sends just the first two.
struct SessionDiffParams {
  std::string session_id;
  std::string directory;
  std::string from;
  std::string to;
  // An explicit 0 is left out like an unset value, so the node cannot tell the two apart.
  std::int64_t context = 0;
  static constexpr auto json_record() {
    using T = SessionDiffParams;
    return json::record("SessionDiffParams", json::field("session_id", &T::session_id),
                        json::field("directory", &T::directory), json::field("from", &T::from, json::omitempty),
                        json::field("to", &T::to, json::omitempty),
                        json::field("context", &T::context, json::omitempty));
  }
};

struct SessionInterruptParams {
  std::string session_id;
  static constexpr auto json_record() {
    using T = SessionInterruptParams;
    return json::record("SessionInterruptParams", json::field("session_id", &T::session_id));
  }
};

struct PermissionReplyParams {
  std::string session_id;
  std::string permission_id;
  // A plain string: the record itself does not hold it to the three values, so a misspelt one
  // encodes like any other.
  std::string decision;  // "once", "always" or "reject"
  // Sent even when empty, so a reply always has all four keys.
  std::string message;
  static constexpr auto json_record() {
    using T = PermissionReplyParams;
    return json::record("PermissionReplyParams", json::field("session_id", &T::session_id),
                        json::field("permission_id", &T::permission_id), json::field("decision", &T::decision),
                        json::field("message", &T::message));
  }
};

struct PermissionListParams {
  std::string session_id;  // empty: every session's requests
  static constexpr auto json_record() {
    using T = PermissionListParams;
    // Leaving out the empty id makes the request for every session encode as {}.
    return json::record("PermissionListParams", json::field("session_id", &T::session_id, json::omitempty));
  }
};

// Both members are always written: {"/w", ""} encodes as {"directory":"/w","path":""}.
struct FileListParams {
  std::string directory;
  std::string path;
  static constexpr auto json_record() {
    using T = FileListParams;
    return json::record("FileListParams", json::field("directory", &T::directory), json::field("path", &T::path));
  }
};

struct FileReadParams {
  std::string directory;  // empty: the node's first workspace root
  std::string path;
  std::int64_t max_bytes = 0;  // 0 or less: the node's default
  static constexpr auto json_record() {
    using T = FileReadParams;
    // No field is omitempty, so a default request still carries its zero:
    // {"directory":"","path":"","max_bytes":0}. That differs from SessionMessagesParams, which
    // drops a zero limit.
    return json::record("FileReadParams", json::field("directory", &T::directory), json::field("path", &T::path),
                        json::field("max_bytes", &T::max_bytes));
  }
};

struct FileWriteParams {
  std::string directory;
  std::string path;
  // To be read in the form that encoding names. Arbitrary bytes have to travel as base64, because
  // a JSON string can hold only text.
  std::string content;
  std::string encoding;  // "base64", or anything else for plain text
  static constexpr auto json_record() {
    using T = FileWriteParams;
    // An empty encoding is left out, and the node reads its absence as empty, which means plain
    // text.
    return json::record("FileWriteParams", json::field("directory", &T::directory), json::field("path", &T::path),
                        json::field("content", &T::content), json::field("encoding", &T::encoding, json::omitempty));
  }
};

struct FileRecentParams {
  std::string directory;
  // Zero is left out, so the epoch itself cannot be told from an unset value.
  std::int64_t since = 0;  // Unix seconds
  int limit = 0;
  static constexpr auto json_record() {
    using T = FileRecentParams;
    return json::record("FileRecentParams", json::field("directory", &T::directory),
                        json::field("since", &T::since, json::omitempty),
                        json::field("limit", &T::limit, json::omitempty));
  }
};

struct PTYCreateParams {
  std::string session_id;
  std::string directory;
  int cols = 0;
  int rows = 0;
  std::string command;  // sent even when empty: the node then picks the shell
  // Always on the wire, as [] when empty, while an empty env is left out altogether.
  std::vector<std::string> args;
  // A std::map iterates in key order, so the encoded text does not depend on the order in which
  // variables were added.
  std::map<std::string, std::string> env;
  static constexpr auto json_record() {
    using T = PTYCreateParams;
    return json::record("PTYCreateParams", json::field("session_id", &T::session_id),
                        json::field("directory", &T::directory), json::field("cols", &T::cols),
                        json::field("rows", &T::rows), json::field("command", &T::command),
                        json::field("args", &T::args), json::field("env", &T::env, json::omitempty));
  }
};

// "pty.attach" and "pty.close". The control plane names the terminal's session on attach; the
// node goes by the terminal id alone.
struct PTYIDParams {
  std::string session_id;
  std::string pty_id;
  static constexpr auto json_record() {
    using T = PTYIDParams;
    // One record serves both methods because an empty session id is dropped: {"s1", "pty1"} sends
    // both keys for an attach, and {"", "pty1"} sends {"pty_id":"pty1"} for a close.
    return json::record("PTYIDParams", json::field("session_id", &T::session_id, json::omitempty),
                        json::field("pty_id", &T::pty_id));
  }
};

struct PTYWriteParams {
  std::string pty_id;
  // Terminal input is bytes and may hold part of a UTF-8 sequence, which a JSON string could not
  // carry as it is.
  std::string data;  // standard base64
  static constexpr auto json_record() {
    using T = PTYWriteParams;
    return json::record("PTYWriteParams", json::field("pty_id", &T::pty_id), json::field("data", &T::data));
  }
};

// Names the terminal by its id alone, with no session, as PTYWriteParams does.
struct PTYResizeParams {
  std::string pty_id;
  int cols = 0;
  int rows = 0;
  static constexpr auto json_record() {
    using T = PTYResizeParams;
    return json::record("PTYResizeParams", json::field("pty_id", &T::pty_id), json::field("cols", &T::cols),
                        json::field("rows", &T::rows));
  }
};

// ---- Results the handler makes itself (the others are in results.hpp) ----

struct NodeInfo {
  std::string node_name;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::vector<std::string> workspace_roots;  // [] when there are none
  static constexpr auto json_record() {
    using T = NodeInfo;
    // Every field is written even when blank, so a default NodeInfo still encodes with all five
    // keys.
    return json::record("NodeInfo", json::field("node_name", &T::node_name), json::field("os", &T::os),
                        json::field("arch", &T::arch), json::field("agent_version", &T::agent_version),
                        json::field("workspace_roots", &T::workspace_roots));
  }
};

struct ProjectCreateResult {
  // Optional so that a reader can tell an answer without it.
  std::optional<std::string> canonical;
  // With a plain string, a missing member and an empty one would both read as "". The optional
  // keeps them distinct.
  static constexpr auto json_record() {
    using T = ProjectCreateResult;
    return json::record("ProjectCreateResult", json::field("canonical", &T::canonical));
  }
};

struct FileReadResult {
  std::string path;
  std::string encoding;  // "utf-8" or "base64"
  // Cannot be interpreted without encoding: a reader has to check that member first and decode
  // when it says "base64".
  std::string content;
  std::int64_t size = 0;
  // Written when false too, so a reader need not give a meaning to its absence.
  bool truncated = false;
  static constexpr auto json_record() {
    using T = FileReadResult;
    return json::record("FileReadResult", json::field("path", &T::path), json::field("encoding", &T::encoding),
                        json::field("content", &T::content), json::field("size", &T::size),
                        json::field("truncated", &T::truncated));
  }
};

struct FileWriteResult {
  std::string path;
  std::int64_t size = 0;
  static constexpr auto json_record() {
    using T = FileWriteResult;
    return json::record("FileWriteResult", json::field("path", &T::path), json::field("size", &T::size));
  }
};

struct FileRecentEntry {
  std::string path;
  std::int64_t size = 0;
  // In the same unit as FileRecentParams::since, so the two compare directly.
  std::int64_t mod_time = 0;  // Unix seconds
  static constexpr auto json_record() {
    using T = FileRecentEntry;
    return json::record("FileRecentEntry", json::field("path", &T::path), json::field("size", &T::size),
                        json::field("mod_time", &T::mod_time));
  }
};

struct PTYAttachResult {
  // True by default, so a default-constructed value is already the full answer: {} encodes as
  // {"attached":true}.
  bool attached = true;
  static constexpr auto json_record() {
    using T = PTYAttachResult;
    // The record name here is "attached", not the type's name. It does not show in the encoded
    // text, which holds only the field.
    return json::record("attached", json::field("attached", &T::attached));
  }
};

// ---- The methods ----

inline constexpr Method<NoParams, NodeInfo> kNodeInfo{"node.info"};
inline constexpr Method<NoParams, ServiceStatus> kOpenCodeStatus{"opencode.status"};
inline constexpr Method<NoParams, ServiceStatus> kOpenCodeStart{"opencode.start"};
// Unlike opencode.start, restart and stop answer with null rather than a ServiceStatus, so a
// caller that wants the state afterwards has to ask for opencode.status.
inline constexpr Method<NoParams, NoResult> kOpenCodeRestart{"opencode.restart"};
inline constexpr Method<NoParams, NoResult> kOpenCodeStop{"opencode.stop"};
// The result is a bare JSON array with no object around it, as for the other methods whose result
// is a vector.
inline constexpr Method<NoParams, std::vector<Project>> kProjectList{"project.list"};
inline constexpr Method<ProjectCreateParams, ProjectCreateResult> kProjectCreate{"project.create"};
inline constexpr Method<CapabilitiesListParams, Capabilities> kCapabilitiesList{"capabilities.list"};
// Session lists are null when empty, as OpenCode's listing gives them.
inline constexpr Method<SessionListParams, std::vector<Session>> kSessionList{"session.list"};
inline constexpr Method<SessionChildrenParams, std::vector<Session>> kSessionChildren{"session.children"};
inline constexpr Method<SessionCreateParams, Session> kSessionCreate{"session.create"};
inline constexpr Method<SessionRenameParams, NoResult> kSessionRename{"session.rename"};
inline constexpr Method<SessionDeleteParams, NoResult> kSessionDelete{"session.delete"};
// The receipt: OpenCode's admission id, a JSON string.
inline constexpr Method<SessionPromptParams, std::string> kSessionPrompt{"session.prompt"};
// Answers with a page record rather than a bare array, since previous and next travel beside the
// messages. An empty page encodes as {"messages":null}.
inline constexpr Method<SessionMessagesParams, MessagePage> kSessionMessages{"session.messages"};
inline constexpr Method<SessionDiffParams, std::vector<FileDiff>> kSessionDiff{"session.diff"};
inline constexpr Method<SessionInterruptParams, InterruptResult> kSessionInterrupt{"session.interrupt"};
inline constexpr Method<PermissionReplyParams, NoResult> kPermissionReply{"permission.reply"};
inline constexpr Method<PermissionListParams, std::vector<PermissionRequest>> kPermissionList{"permission.list"};
inline constexpr Method<FileListParams, std::vector<FileInfo>> kFileList{"file.list"};
inline constexpr Method<FileReadParams, FileReadResult> kFileRead{"file.read"};
inline constexpr Method<PTYCreateParams, PersistentTerminal> kPtyCreate{"pty.create"};
// Takes the same params as pty.close but answers with a record, where close answers with null.
inline constexpr Method<PTYIDParams, PTYAttachResult> kPtyAttach{"pty.attach"};
inline constexpr Method<PTYWriteParams, NoResult> kPtyWrite{"pty.write"};
inline constexpr Method<PTYResizeParams, NoResult> kPtyResize{"pty.resize"};
inline constexpr Method<PTYIDParams, NoResult> kPtyClose{"pty.close"};
// Served although the hello does not advertise them.
inline constexpr Method<FileWriteParams, FileWriteResult> kFileWrite{"file.write"};
inline constexpr Method<FileRecentParams, std::vector<FileRecentEntry>> kFileRecent{"file.recent"};

}  // namespace malvoss::agentd::protocol
