// The records node methods answer with that the OpenCode client and the supervisor produce:
// sessions, messages, projects, capabilities, files, diffs, permissions, terminals and the
// service status. The node writes them and the control plane relays or reads them, so both
// take them from here (the client and the supervisor name them in their own namespaces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agentd::protocol {

namespace json = platform::json;

// A time written in the node's local zone (RFC 3339, fraction only when not zero); Go's zero
// time when unset.
struct LocalTime {
  platform::TimePoint t = platform::kZeroTime;
  // Compares the instant alone: no zone is stored here, and the local one is applied only when the
  // value is written.
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// With only id set, the text holds just id and updatedAt: a missing running means false and a
// missing string means empty. Those are also the defaults here, so filling a fresh Session from
// such a text gives the same values.
struct Session {
  std::string id{};
  std::string directory{};
  std::string project_id{};
  std::string subpath{};
  std::string parent_id{};
  std::string title{};
  LocalTime updated_at{};
  bool running = false;

  static constexpr auto json_record() {
    using T = Session;
    // The key strings are the wire contract and differ from the member names (project_id goes out
    // as projectID), so a member can be renamed freely but a key cannot change on one side only.
    return json::record("Session", json::field("id", &T::id),
                        json::field("directory", &T::directory, json::omitempty),
                        json::field("projectID", &T::project_id, json::omitempty),
                        json::field("subpath", &T::subpath, json::omitempty),
                        json::field("parentID", &T::parent_id, json::omitempty),
                        json::field("title", &T::title, json::omitempty),
                        json::field("updatedAt", &T::updated_at),
                        json::field("running", &T::running, json::omitempty));
  }
};

// Only type is written in every case: a part with type "text" and text "hi" becomes
// {"type":"text","text":"hi"}, the unused members dropping out.
struct ContentPart {
  std::string type;
  std::string text;
  std::string tool;
  std::string call_id;
  std::string name;
  std::string id;
  // Raw JSON, carried as text and not mapped to a record, so its shape can vary from part to part
  // without a change here.
  json::RawJson state;

  static constexpr auto json_record() {
    using T = ContentPart;
    return json::record("ContentPart", json::field("type", &T::type),
                        json::field("text", &T::text, json::omitempty),
                        json::field("tool", &T::tool, json::omitempty),
                        json::field("callID", &T::call_id, json::omitempty),
                        json::field("name", &T::name, json::omitempty),
                        json::field("id", &T::id, json::omitempty),
                        json::field("state", &T::state, json::omitempty));
  }
};

struct MessageError {
  std::string type;
  std::string message;
  // Zero stands for no status: it is left out of the text, and a reader that finds no key keeps
  // this default.
  int status = 0;

  static constexpr auto json_record() {
    using T = MessageError;
    return json::record("MessageError", json::field("type", &T::type),
                        json::field("message", &T::message),
                        json::field("status", &T::status, json::omitempty));
  }
};

// The keys id and role are present even when blank; the rest vanish when they hold nothing.
struct Message {
  std::string id;
  std::string role;
  std::string text;
  std::vector<ContentPart> parts;
  std::string finish;
  std::string outcome;
  // Optional rather than a blank MessageError, because type and message are written even when
  // empty: a message without an error would otherwise carry an error object.
  std::optional<MessageError> error;

  static constexpr auto json_record() {
    using T = Message;
    return json::record("Message", json::field("id", &T::id), json::field("role", &T::role),
                        json::field("text", &T::text, json::omitempty),
                        json::field("parts", &T::parts, json::omitempty),
                        json::field("finish", &T::finish, json::omitempty),
                        json::field("outcome", &T::outcome, json::omitempty),
                        json::field("error", &T::error, json::omitempty));
  }
};

struct MessagePage {
  std::vector<Message> messages;
  std::string previous;
  std::string next;

  static constexpr auto json_record() {
    using T = MessagePage;
    // messages is marked null_if_empty where the others are marked omitempty: its key stays in the
    // text for an empty page, with null as the value, so a reader must accept null as well as an
    // array.
    return json::record("MessagePage", json::field("messages", &T::messages, json::null_if_empty),
                        json::field("previous", &T::previous, json::omitempty),
                        json::field("next", &T::next, json::omitempty));
  }
};

// Zero means unset for created, updated and active, since omitempty drops it; a real 0 could not
// be told from a missing value.
struct ProjectTime {
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t active = 0;

  static constexpr auto json_record() {
    using T = ProjectTime;
    return json::record("ProjectTime", json::field("created", &T::created, json::omitempty),
                        json::field("updated", &T::updated, json::omitempty),
                        json::field("active", &T::active, json::omitempty));
  }
};

struct Project {
  std::string id;
  std::string canonical;
  std::string vcs;
  // Written without omitempty, so the key is there even when its members are all zero and drop
  // out, leaving an empty object.
  ProjectTime time;

  static constexpr auto json_record() {
    using T = Project;
    return json::record("Project", json::field("id", &T::id), json::field("canonical", &T::canonical),
                        json::field("vcs", &T::vcs, json::omitempty), json::field("time", &T::time));
  }
};

struct ProviderModel {
  std::string id;
  std::string name;
  static constexpr auto json_record() {
    using T = ProviderModel;
    return json::record("ProviderModel", json::field("id", &T::id),
                        json::field("name", &T::name, json::omitempty));
  }
};

struct Provider {
  std::string name;
  std::vector<ProviderModel> models;
  static constexpr auto json_record() {
    using T = Provider;
    return json::record("Provider", json::field("name", &T::name), json::field("models", &T::models));
  }
};

struct AgentInfo {
  std::string id;
  std::string description;
  static constexpr auto json_record() {
    using T = AgentInfo;
    return json::record("AgentInfo", json::field("id", &T::id),
                        json::field("description", &T::description, json::omitempty));
  }
};

struct CommandInfo {
  std::string name;
  std::string description;
  static constexpr auto json_record() {
    using T = CommandInfo;
    return json::record("CommandInfo", json::field("name", &T::name),
                        json::field("description", &T::description, json::omitempty));
  }
};

struct Skill {
  std::string name;
  std::string description;
  std::string location;
  static constexpr auto json_record() {
    using T = Skill;
    return json::record("Skill", json::field("name", &T::name),
                        json::field("description", &T::description, json::omitempty),
                        json::field("location", &T::location, json::omitempty));
  }
};

// Only model can be missing from the text. The lists have neither omitempty nor null_if_empty, so
// their keys are present even when there is nothing to list.
struct Capabilities {
  std::string model;
  std::vector<Provider> providers;
  std::vector<std::string> plugins;
  std::vector<std::string> mcp;
  std::vector<AgentInfo> agents;
  std::vector<CommandInfo> commands;
  std::vector<Skill> skills;

  static constexpr auto json_record() {
    using T = Capabilities;
    return json::record("Capabilities", json::field("model", &T::model, json::omitempty),
                        json::field("providers", &T::providers), json::field("plugins", &T::plugins),
                        json::field("mcp", &T::mcp), json::field("agents", &T::agents),
                        json::field("commands", &T::commands), json::field("skills", &T::skills));
  }
};

struct FileInfo {
  std::string path;
  std::string type;
  static constexpr auto json_record() {
    using T = FileInfo;
    return json::record("FileInfo", json::field("path", &T::path), json::field("type", &T::type));
  }
};

// Every key is written, zero counts included: a diff that only adds three lines carries additions
// 3 and deletions 0, not a missing deletions.
struct FileDiff {
  std::string file;
  std::string patch;
  int additions = 0;
  int deletions = 0;
  std::string status;
  static constexpr auto json_record() {
    using T = FileDiff;
    return json::record("FileDiff", json::field("file", &T::file), json::field("patch", &T::patch),
                        json::field("additions", &T::additions), json::field("deletions", &T::deletions),
                        json::field("status", &T::status));
  }
};

// A reader must take a missing resources as an empty list and a missing message as an empty text;
// the other keys are present even when blank.
struct PermissionRequest {
  std::string id;
  std::string session_id;
  std::string action;
  std::vector<std::string> resources;
  std::string message;
  static constexpr auto json_record() {
    using T = PermissionRequest;
    return json::record("PermissionRequest", json::field("id", &T::id),
                        json::field("sessionID", &T::session_id), json::field("action", &T::action),
                        json::field("resources", &T::resources, json::omitempty),
                        json::field("message", &T::message, json::omitempty));
  }
};

// Without omitempty, false is written out: the answer is then {"interrupted":false} and not an
// empty object.
struct InterruptResult {
  bool interrupted = false;
  static constexpr auto json_record() {
    using T = InterruptResult;
    return json::record("InterruptResult", json::field("interrupted", &T::interrupted));
  }
};

struct TerminalSize {
  int cols = 0;
  int rows = 0;
  static constexpr auto json_record() {
    using T = TerminalSize;
    return json::record("TerminalSize", json::field("cols", &T::cols), json::field("rows", &T::rows));
  }
};

struct PersistentTerminal {
  std::string id;
  std::string title;
  std::string command;
  std::string cwd;
  std::string status;
  // Zero means no process id to report and drops out of the text, whereas a size of 0 by 0 is
  // still written.
  int pid = 0;
  TerminalSize size;
  static constexpr auto json_record() {
    using T = PersistentTerminal;
    return json::record("PersistentTerminal", json::field("id", &T::id), json::field("title", &T::title),
                        json::field("command", &T::command), json::field("cwd", &T::cwd),
                        json::field("status", &T::status), json::field("pid", &T::pid, json::omitempty),
                        json::field("size", &T::size));
  }
};

// The OpenCode service as the supervisor sees it. Its keys are the member names themselves.
struct ServiceStatus {
  bool running = false;
  std::string mode;  // "managed", "attached" or ""
  std::string base_url;
  // Compares running, mode and base_url together, so a change in any one of them makes two
  // statuses differ.
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;

  static constexpr auto json_record() {
    using T = ServiceStatus;
    return json::record("Status", json::field("Running", &T::running), json::field("Mode", &T::mode),
                        json::field("BaseURL", &T::base_url));
  }
};

}  // namespace malvoss::agentd::protocol

namespace malvoss::platform::json {

// Gives LocalTime its own JSON form without touching that of a plain TimePoint. The specialization
// must be visible before any code makes the compiler instantiate the codec for LocalTime, as
// encoding a Session does, so it belongs in the header that declares the type.
template <>
struct Codec<agentd::protocol::LocalTime> {
  // Answers false even for the zero time, so omitempty on a LocalTime field would not remove it.
  static bool empty(const agentd::protocol::LocalTime&) { return false; }
  static void write(Writer& w, const agentd::protocol::LocalTime& v, unsigned);
  // Keeps the instant but not the zone of the text, so a value read and written again may show
  // another offset for the same moment.
  static void read(Reader& r, agentd::protocol::LocalTime& v) { r.read(v.t); }
  static std::string type_name() { return "time.Time"; }
};

}  // namespace malvoss::platform::json
