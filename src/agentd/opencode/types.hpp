// The records the OpenCode client returns. Those that are also the node agent's method results
// (their JSON form is what the control plane relays to browsers) live in agentd/protocol.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agentd/protocol/results.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agentd::opencode {

namespace json = platform::json;

// The records that are also node method results are declared with the agent protocol.
using protocol::AgentInfo;
using protocol::Capabilities;
using protocol::CommandInfo;
using protocol::ContentPart;
using protocol::FileDiff;
using protocol::FileInfo;
using protocol::InterruptResult;
using protocol::LocalTime;
using protocol::Message;
using protocol::MessageError;
using protocol::MessagePage;
using protocol::PermissionRequest;
using protocol::PersistentTerminal;
using protocol::Project;
using protocol::ProjectTime;
using protocol::Provider;
using protocol::ProviderModel;
using protocol::Session;
using protocol::Skill;
using protocol::TerminalSize;

// A file read; turned into the handler's own result, so it has no JSON form.
struct FileContent {
  std::string data;
  std::string content_type;
  std::int64_t size = 0;
  bool truncated = false;
};

struct CreateTerminalRequest {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::string title;
  std::map<std::string, std::string> env;
  TerminalSize size;
  static constexpr auto json_record() {
    using T = CreateTerminalRequest;
    return json::record("CreateTerminalRequest", json::field("command", &T::command),
                        json::field("args", &T::args), json::field("cwd", &T::cwd),
                        json::field("title", &T::title), json::field("env", &T::env),
                        json::field("size", &T::size));
  }
};

// One event of OpenCode's event stream.
struct Event {
  std::string id;
  std::string type;
  std::string session_id;
  json::RawJson data;
  static constexpr auto json_record() {
    using T = Event;
    return json::record("Event", json::field("id", &T::id, json::omitempty), json::field("type", &T::type),
                        json::field("sessionID", &T::session_id, json::omitempty),
                        json::field("data", &T::data, json::omitempty));
  }
};

}  // namespace malvoss::agentd::opencode
