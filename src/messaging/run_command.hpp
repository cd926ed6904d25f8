// The payload of an "agent.run" command: everything a worker needs to answer one message
// without asking the server for more. Nested objects are always written; their members are
// omitted when empty unless noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_record.hpp"

namespace malvoss::messaging {

namespace json = platform::json;

// Identity fields for the person behind the message. Each one is omitempty, so a
// default-constructed actor encodes as an empty object, and because RunCommandPayload lists actor
// without the flag the reader gets "actor":{} rather than a missing key. user_id is text here,
// while ChatMessage::sender_user_id is an integer, so the two cannot be compared without a
// conversion.
struct ActorContext {
  std::string user_id;
  std::string display_name;
  std::string channel;
  std::string external_id;
  std::string account_id;

  // Pairs each JSON key with a member pointer, the pattern the other records repeat. The string is
  // the wire name and the pointer only says where the value lives, so renaming a member leaves the
  // format alone while editing the string changes it for every reader. A member added to the
  // struct but not listed here is invisible to the encoder. Being static, the function needs no
  // instance and adds nothing to the object's size.
  static constexpr auto json_record() {
    using T = ActorContext;
    return json::record("ActorContext", json::field("user_id", &T::user_id, json::omitempty),
                        json::field("display_name", &T::display_name, json::omitempty),
                        json::field("channel", &T::channel, json::omitempty),
                        json::field("external_id", &T::external_id, json::omitempty),
                        json::field("account_id", &T::account_id, json::omitempty));
  }
};

// The assistant's two ids also appear at the top level of RunCommandPayload. Nothing in these
// records makes the copies agree, so the code that fills the payload decides both.
struct ExecutionTarget {
  std::uint64_t assistant_id = 0;
  std::string assistant_public_id;
  std::string assistant_name;
  std::string assistant_desc;
  std::string system_prompt;
  // An empty list is dropped on encoding, here and in tools, so the reader cannot tell "no skills"
  // from "skills not given".
  std::vector<std::string> skills;
  std::vector<std::string> tools;

  static constexpr auto json_record() {
    using T = ExecutionTarget;
    return json::record("ExecutionTarget", json::field("assistant_id", &T::assistant_id, json::omitempty),
                        json::field("assistant_public_id", &T::assistant_public_id, json::omitempty),
                        json::field("assistant_name", &T::assistant_name, json::omitempty),
                        json::field("assistant_desc", &T::assistant_desc, json::omitempty),
                        json::field("system_prompt", &T::system_prompt, json::omitempty),
                        json::field("skills", &T::skills, json::omitempty),
                        json::field("tools", &T::tools, json::omitempty));
  }
};

// Both ids are strings, whereas RunCommandPayload::project_id is an integer under the same key
// name. They sit at different depths, as in {"workspace":{"project_id":"p1"},"project_id":12}, so
// they do not clash, but neither can stand in for the other.
struct WorkspaceOptions {
  std::string project_id;  // public ids
  std::string task_id;

  static constexpr auto json_record() {
    using T = WorkspaceOptions;
    return json::record("WorkspaceOptions", json::field("project_id", &T::project_id, json::omitempty),
                        json::field("task_id", &T::task_id, json::omitempty));
  }
};

// One entry of ProjectContext::members. The three flags are independent booleans, and nothing here
// limits how many entries of a list may set the same one.
struct MemberBrief {
  std::uint64_t member_id = 0;
  std::string member_type;  // "assistant" or "user"
  std::string member_role;
  std::string name;
  bool is_default = false;
  bool is_current_exec = false;
  bool is_current_user = false;

  static constexpr auto json_record() {
    using T = MemberBrief;
    // The first four keys carry no flag and are written even when empty, while the booleans show
    // up only when true. A default entry becomes
    // {"member_id":0,"member_type":"","member_role":"","name":""}, so a reader has to take a
    // missing flag as false.
    return json::record("MemberBrief", json::field("member_id", &T::member_id),
                        json::field("member_type", &T::member_type), json::field("member_role", &T::member_role),
                        json::field("name", &T::name), json::field("is_default", &T::is_default, json::omitempty),
                        json::field("is_current_exec", &T::is_current_exec, json::omitempty),
                        json::field("is_current_user", &T::is_current_user, json::omitempty));
  }
};

struct ProjectContext {
  std::string name;
  std::string description;
  std::string objective;
  // Held by value, so MemberBrief and its json_record, whose return type is deduced, are defined
  // above this struct. A project without members is written without the key, not with an empty
  // array.
  std::vector<MemberBrief> members;

  static constexpr auto json_record() {
    using T = ProjectContext;
    return json::record("ProjectContext", json::field("name", &T::name, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("objective", &T::objective, json::omitempty),
                        json::field("members", &T::members, json::omitempty));
  }
};

// One message of TaskInput::messages. role and content are written even when empty, so a message
// without text still has a content key; the id and sender fields may be missing.
struct ChatMessage {
  std::string message_id;
  std::string role;
  std::string content;
  // 0 stands for no sender id, since omitempty removes the key in that case.
  std::uint64_t sender_user_id = 0;
  std::string sender_name;

  static constexpr auto json_record() {
    using T = ChatMessage;
    return json::record("ChatMessage", json::field("message_id", &T::message_id, json::omitempty),
                        json::field("role", &T::role), json::field("content", &T::content),
                        json::field("sender_user_id", &T::sender_user_id, json::omitempty),
                        json::field("sender_name", &T::sender_name, json::omitempty));
  }
};

// Refers to content by url and holds no bytes itself. All five keys can be missing, so a reader
// must cope with an attachment that has, for example, a url but no mime_type.
struct Attachment {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string url;
  std::string attachment_role;

  static constexpr auto json_record() {
    using T = Attachment;
    return json::record("Attachment", json::field("id", &T::id, json::omitempty),
                        json::field("name", &T::name, json::omitempty),
                        json::field("mime_type", &T::mime_type, json::omitempty),
                        json::field("url", &T::url, json::omitempty),
                        json::field("attachment_role", &T::attachment_role, json::omitempty));
  }
};

// type is the one key that is certain to be written. messages and attachments are separate lists
// with no link between an attachment and a particular message.
struct TaskInput {
  std::string type;
  std::string scene;
  std::string output_format;
  std::vector<ChatMessage> messages;
  std::vector<Attachment> attachments;

  static constexpr auto json_record() {
    using T = TaskInput;
    return json::record("TaskInput", json::field("type", &T::type), json::field("scene", &T::scene, json::omitempty),
                        json::field("output_format", &T::output_format, json::omitempty),
                        json::field("messages", &T::messages, json::omitempty),
                        json::field("attachments", &T::attachments, json::omitempty));
  }
};

// Model settings for the run. Plain members use zero, false or an empty string as "not given" and
// are then left out, so only the std::optional members can hold a zero that differs from unset.
struct ModelOptions {
  std::uint64_t model_id = 0;
  std::string provider;
  std::string model;
  std::string base_url;
  bool base_url_has_v1 = false;
  std::string api_key;
  bool vision = false;
  // As a plain double this cannot distinguish an unset temperature from one of exactly 0: both are
  // 0 here, and the key is omitted for both.
  double temperature = 0;
  // 0 is not sent as a limit of zero tokens; the key is left out. context_limit and output_limit
  // work the same way.
  std::int64_t max_tokens = 0;
  // Optional because 0 is a meaningful value for this and the two penalties below. Test
  // has_value() before reading, and do not replace an unset value with 0, as that would turn "not
  // given" into a setting.
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::int64_t context_limit = 0;
  std::int64_t output_limit = 0;

  static constexpr auto json_record() {
    using T = ModelOptions;
    return json::record("ModelOptions", json::field("model_id", &T::model_id, json::omitempty),
                        json::field("provider", &T::provider, json::omitempty),
                        json::field("model", &T::model, json::omitempty),
                        json::field("base_url", &T::base_url, json::omitempty),
                        json::field("base_url_has_v1", &T::base_url_has_v1, json::omitempty),
                        json::field("api_key", &T::api_key, json::omitempty),
                        json::field("vision", &T::vision, json::omitempty),
                        json::field("temperature", &T::temperature, json::omitempty),
                        json::field("max_tokens", &T::max_tokens, json::omitempty),
                        json::field("top_p", &T::top_p, json::omitempty),
                        json::field("frequency_penalty", &T::frequency_penalty, json::omitempty),
                        json::field("presence_penalty", &T::presence_penalty, json::omitempty),
                        json::field("context_limit", &T::context_limit, json::omitempty),
                        json::field("output_limit", &T::output_limit, json::omitempty));
  }
};

// Both strings may be empty, in which case the command still carries "runtime":{}.
struct RuntimeOptions {
  std::string kind;
  std::string work_dir;

  static constexpr auto json_record() {
    using T = RuntimeOptions;
    return json::record("RuntimeOptions", json::field("kind", &T::kind, json::omitempty),
                        json::field("work_dir", &T::work_dir, json::omitempty));
  }
};

// One plugin switched off for a run.
struct DisabledPlugin {
  // Together with code this names the plugin. Both keys are always written, and PluginSnapshot
  // uses the same two names.
  std::string kind;  // "skill" or "mcp"
  std::string code;

  static constexpr auto json_record() {
    using T = DisabledPlugin;
    return json::record("DisabledPlugin", json::field("kind", &T::kind), json::field("code", &T::code));
  }
};

// A default policy encodes as {}: require_approval appears only when true, so a missing key has to
// be read as false, not as unknown.
struct TaskPolicy {
  bool require_approval = false;
  std::string permission_mode;
  std::vector<DisabledPlugin> disabled_plugins;

  static constexpr auto json_record() {
    using T = TaskPolicy;
    return json::record("TaskPolicy", json::field("require_approval", &T::require_approval, json::omitempty),
                        json::field("permission_mode", &T::permission_mode, json::omitempty),
                        json::field("disabled_plugins", &T::disabled_plugins, json::omitempty));
  }
};

// A plugin as it stood at one revision, with the definition embedded so that the worker need not
// look it up.
struct PluginSnapshot {
  std::string plugin_id;
  std::string code;
  std::string kind;
  std::int64_t revision = 0;
  json::RawJson definition;  // the plugin definition document; must be valid JSON to encode

  static constexpr auto json_record() {
    using T = PluginSnapshot;
    // No key is optional. Empty text is not a JSON document, so definition has to be filled before
    // encoding; a revision of 0 is written as 0.
    return json::record("PluginSnapshot", json::field("plugin_id", &T::plugin_id), json::field("code", &T::code),
                        json::field("kind", &T::kind), json::field("revision", &T::revision),
                        json::field("definition", &T::definition));
  }
};

// The root of the command. The sub-objects are held by value and so always exist, which spares a
// reader null checks on them but means that it must look inside to learn whether anything was set.
struct RunCommandPayload {
  std::string task_type;  // "agent.run"
  std::string execution_mode;
  ActorContext actor;
  ExecutionTarget execution;
  WorkspaceOptions workspace;
  ProjectContext project;
  TaskInput input;
  ModelOptions model;
  RuntimeOptions runtime;
  TaskPolicy policy;
  std::vector<PluginSnapshot> plugins;
  // The numeric ids from here to assistant_id, and uin, are written even when 0. A reader
  // therefore sees an explicit 0 for an id that was not filled in.
  std::uint64_t project_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::uint64_t assistant_id = 0;
  std::string assistant_public_id;
  std::uint64_t uin = 0;
  // Empty means that no deadline is sent, as the key is then omitted. Keep the value in UTC when
  // setting it, since the field is plain text and nothing here converts or checks it.
  std::string not_after;  // queue deadline, RFC 3339 UTC

  static constexpr auto json_record() {
    using T = RunCommandPayload;
    // Fields without a flag form the fixed part of the format. Adding omitempty to one of them
    // would make its key disappear for empty values and break readers that rely on it.
    return json::record("RunCommandPayload", json::field("task_type", &T::task_type),
                        json::field("execution_mode", &T::execution_mode, json::omitempty),
                        json::field("actor", &T::actor), json::field("execution", &T::execution),
                        json::field("workspace", &T::workspace), json::field("project", &T::project),
                        json::field("input", &T::input), json::field("model", &T::model),
                        json::field("runtime", &T::runtime), json::field("policy", &T::policy),
                        json::field("plugins", &T::plugins, json::omitempty),
                        json::field("project_id", &T::project_id), json::field("session_id", &T::session_id),
                        json::field("message_id", &T::message_id), json::field("assistant_id", &T::assistant_id),
                        json::field("assistant_public_id", &T::assistant_public_id, json::omitempty),
                        json::field("uin", &T::uin), json::field("not_after", &T::not_after, json::omitempty));
  }
};

}  // namespace malvoss::messaging
