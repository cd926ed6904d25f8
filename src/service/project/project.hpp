// Projects: the contract of the project service and its records, and the service over the
// server database (lifecycle, members as role bindings, the activity feed, the workbench
// context).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/worker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "platform/time/time.hpp"
#include "storage/storage.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::adapter::account {
// These classes are only named inside shared_ptr members and a factory parameter further down, so
// a declaration is enough here. A source file that calls their methods, or makes one of them with
// make_shared, has to include the full header itself.
class UserRepository;
}
namespace malvoss::adapter::permission {
class PermissionService;
}
namespace malvoss::service::deployment {
class AssistantInferrer;
}
namespace malvoss::infra::mq {
class Publisher;
}
namespace malvoss::infra::git {
class Client;
}

namespace malvoss::service::project {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::TimePoint;
namespace json = platform::json;

// Being inline, these errors are single objects shared by every source file that includes the
// header, so a message is changed in one place. The text is what a caller gets to read, so
// rewording one changes visible output.
inline const platform::Error ErrNameRequired = platform::Error::make("name is required");
inline const platform::Error ErrNameEmpty = platform::Error::make("name cannot be empty");
inline const platform::Error ErrPublicIDRequired = platform::Error::make("public_id is required");
inline const platform::Error ErrProjectIDRequired = platform::Error::make("project_id is required");
inline const platform::Error ErrTaskNotInProject = platform::Error::make("task does not belong to project");
inline const platform::Error ErrOnlyUserCanLeave = platform::Error::make("only user principals can leave project");
inline const platform::Error ErrProjectResourceNotFound = platform::Error::make("project resource not found");
inline const platform::Error ErrNotProjectMember = platform::Error::make("not a project member");
// The outcome of decode_project_activity_cursor when a feed cursor can't be decoded.
inline const platform::Error ErrInvalidCursor = platform::Error::make("invalid cursor");
// Members.
inline const platform::Error ErrInvalidAssistantID = platform::Error::make("invalid assistant id");
inline const platform::Error ErrDuplicateAssistant = platform::Error::make("duplicate assistant id");

// The views point at string literals, so they stay valid for the whole run and may be kept without
// a copy. Assigning one to a std::string such as ProjectActivityItem::action_type works directly,
// but initialising a std::string from one needs an explicit conversion.
inline constexpr std::string_view kActionProjectCreated = "project.created";
inline constexpr std::string_view kActionParticipantsChanged = "project.participants.changed";
inline constexpr std::string_view kActionSkillsChanged = "project.skills.changed";
inline constexpr std::string_view kActionMcpsChanged = "project.mcps.changed";

// ---- Contract records ----

struct MemberInput {
  // Neither `type` nor `id` carries json::required, unlike `name` in CreateProjectRequest, so this
  // record does not declare a missing one to be an error. An absent key and an empty text both end
  // up as "".
  std::string type{};  // "user" or "assistant"
  std::string id{};    // public id
  std::string role{};  // users only
  // Each contract record lists its JSON keys in a function like this one. The quoted strings are
  // the wire names and the member pointers say where the values live, so a C++ member can be
  // renamed freely, while changing a string breaks clients. A member that isn't listed here does
  // not take part in the JSON.
  static constexpr auto json_record() {
    using T = MemberInput;
    return json::record("MemberInput", json::field("type", &T::type), json::field("id", &T::id),
                        json::field("role", &T::role, json::omitempty));
  }
};

// What a project shows of its stored metadata: each key only when it holds something.
struct ProjectMetadata {
  std::vector<std::string> tags{};
  std::string type{};
  // The values stay as raw JSON, so nested content passes through without a C++ type for it. The
  // map iterates in ascending key order, whatever order the keys arrived in.
  std::map<std::string, json::RawJson> extra{};
  static constexpr auto json_record() {
    using T = ProjectMetadata;
    return json::record("ProjectMetadata", json::field("tags", &T::tags, json::omitempty),
                        json::field("type", &T::type, json::omitempty),
                        json::field("extra", &T::extra, json::omitempty));
  }
};

// Plain strings hold the texts for which absent and empty mean the same on creation. `metadata`
// and `members` are optional instead, so the service can tell a key that was left out from one
// that was sent with empty content.
struct CreateProjectRequest {
  std::string name{};
  std::string description{};
  std::string objective{};
  std::optional<json::RawJson> metadata{};  // an object; other values are read as an empty one
  std::optional<std::vector<MemberInput>> members{};
  static constexpr auto json_record() {
    using T = CreateProjectRequest;
    // `name` is the one key marked json::required, with "Name" passed along as its label. The
    // other keys may be left out.
    return json::record("CreateProjectRequest", json::field("name", &T::name, json::required, "Name"),
                        json::field("description", &T::description, json::omitempty),
                        json::field("objective", &T::objective, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("members", &T::members, json::omitempty));
  }
};

// Every field optional; `members` present (even []) syncs the members to it.
struct UpdateProjectRequest {
  // The optional separates two requests that a plain string would merge: {} leaves this unset, so
  // the stored name is kept, while {"name":""} sets it to an empty text, which can then be
  // refused. Read it only after checking that it holds a value.
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> objective{};
  // Unset means that the owner is not being changed. A plain integer could not express that,
  // because 0 would look the same as a missing key.
  std::optional<std::uint64_t> owner_id{};
  std::optional<std::string> status{};
  std::optional<json::RawJson> metadata{};
  std::optional<std::vector<MemberInput>> members{};
  static constexpr auto json_record() {
    using T = UpdateProjectRequest;
    return json::record("UpdateProjectRequest", json::field("name", &T::name, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("objective", &T::objective, json::omitempty),
                        json::field("owner_id", &T::owner_id, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("members", &T::members, json::omitempty));
  }
};

// The paging keys sit at the top level beside the filters.
struct ListProjectsRequest : types::Pagination {
  std::string keyword{};
  std::string status{};
  static constexpr auto json_record() {
    using T = ListProjectsRequest;
    // The paging members are inherited, so &T::offset has the type "member of the base", not
    // "member of ListProjectsRequest". The casts turn such pointers into members of T, which lets
    // all the fields describe one class. They also pin the types: if the base changed `limit` to
    // int, this would stop compiling.
    return json::record("ListProjectsRequest", json::field("keyword", &T::keyword, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

// The public view of a stored project, produced by convert_to_contract_project. It has no numeric
// row id, so clients name a project by `public_id` in later calls.
struct Project {
  std::string public_id{};
  std::string name{};
  std::string description{};
  std::string objective{};
  std::uint64_t owner_id = 0;
  std::string status{};
  // The key is written even when the value is 0, so a 0 from any call other than list_projects
  // means "not counted" and must not be read as "no tasks".
  std::int64_t task_count = 0;  // filled by list_projects only
  std::optional<ProjectMetadata> metadata{};
  // Optional so that a project without an automation drops the key, instead of sending a 0 that
  // could pass for an id.
  std::optional<std::uint64_t> automation_id{};
  // Starts as TimePoint{}, whereas Session and Task start from platform::kZeroTime. Don't compare
  // one record's unset time with the other's marker.
  TimePoint created_at{};
  TimePoint updated_at{};
  static constexpr auto json_record() {
    using T = Project;
    return json::record("Project", json::field("public_id", &T::public_id), json::field("name", &T::name),
                        json::field("description", &T::description),
                        json::field("objective", &T::objective, json::omitempty),
                        json::field("owner_id", &T::owner_id), json::field("status", &T::status),
                        json::field("task_count", &T::task_count),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("automation_id", &T::automation_id, json::omitempty),
                        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
  }
};

// The public form of a task's session.
struct Session {
  std::string session_id{};  // the session's public id
  std::string type{};
  std::uint64_t uin = 0;
  std::uint64_t org_id = 0;
  std::string status{};
  // convert_to_contract_session leaves this empty and the key is then omitted. The value comes
  // from a separate step, lookup_session_runtime_status, because it depends on the session's
  // current messages and not on the session row alone.
  std::string runtime_status{};
  std::string title{};
  bool title_manually_set = false;
  std::optional<ProjectMetadata> metadata{};  // only with tags or extra
  std::int64_t message_count = 0;
  // An unset time drops its key, so a session without a last message or an expiry sends no
  // placeholder date. created_at and updated_at below are plain values and are written in any
  // case.
  std::optional<TimePoint> last_message_at{};
  std::optional<TimePoint> expired_at{};
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static constexpr auto json_record() {
    using T = Session;
    return json::record("Session", json::field("session_id", &T::session_id), json::field("type", &T::type),
                        json::field("uin", &T::uin), json::field("org_id", &T::org_id),
                        json::field("status", &T::status),
                        json::field("runtime_status", &T::runtime_status, json::omitempty),
                        json::field("title", &T::title), json::field("title_manually_set", &T::title_manually_set),
                        json::field("metadata", &T::metadata, json::omitempty),
                        json::field("message_count", &T::message_count),
                        json::field("last_message_at", &T::last_message_at, json::omitempty),
                        json::field("expired_at", &T::expired_at, json::omitempty),
                        json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
  }
};

// Assembled in steps: convert_to_contract_task copies the stored task and leaves `session` empty,
// then a caller that wants to show the session converts it, adds its runtime status and stores it
// here. A Task without `session` is therefore a normal result.
struct Task {
  std::string public_id{};
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  // This and `project_name` come from the project passed to convert_to_contract_task. With a null
  // project both stay "", and their keys are still written since neither is marked omitempty.
  std::string project_id{};  // the project's public id
  std::string project_name{};
  // The numeric id of the session, whereas Session::session_id in the nested record is its public
  // id, a string. The same key name thus has a different type at the two levels, so the two values
  // can't be compared or swapped.
  std::optional<std::uint64_t> session_id{};
  std::string task_type{};
  std::optional<std::uint64_t> assignee_id{};
  std::string title{};
  std::string description{};
  std::string expected_output{};
  std::string acceptance_criteria{};
  std::string result_summary{};
  std::string status{};
  std::optional<TimePoint> deadline{};
  std::optional<std::uint64_t> accepted_by{};
  std::optional<TimePoint> accepted_at{};
  std::string acceptance_note{};
  std::optional<ProjectMetadata> metadata{};
  std::optional<Session> session{};
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static constexpr auto json_record() {
    using T = Task;
    // Only the optional members are marked omitempty here. Texts such as `result_summary` or
    // `acceptance_note` are sent as "" when there is nothing to say, so clients can rely on those
    // keys being present.
    return json::record(
        "Task", json::field("public_id", &T::public_id), json::field("org_id", &T::org_id),
        json::field("owner_id", &T::owner_id), json::field("project_id", &T::project_id),
        json::field("project_name", &T::project_name), json::field("session_id", &T::session_id, json::omitempty),
        json::field("task_type", &T::task_type), json::field("assignee_id", &T::assignee_id, json::omitempty),
        json::field("title", &T::title), json::field("description", &T::description),
        json::field("expected_output", &T::expected_output),
        json::field("acceptance_criteria", &T::acceptance_criteria),
        json::field("result_summary", &T::result_summary), json::field("status", &T::status),
        json::field("deadline", &T::deadline, json::omitempty),
        json::field("accepted_by", &T::accepted_by, json::omitempty),
        json::field("accepted_at", &T::accepted_at, json::omitempty),
        json::field("acceptance_note", &T::acceptance_note), json::field("metadata", &T::metadata, json::omitempty),
        json::field("session", &T::session, json::omitempty), json::field("created_at", &T::created_at),
        json::field("updated_at", &T::updated_at));
  }
};

// One page together with the paging values that go with it. No key is omitempty, so an empty
// answer still has the full shape, with "total":0 and "items":[].
struct ProjectList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<Project> items{};  // [] when nothing matches
  static constexpr auto json_record() {
    using T = ProjectList;
    return json::record("ProjectList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

// The project, and perhaps the task, that a user last worked with. The names travel beside the ids
// so that the workbench can show the entry without further lookups. For a project without a task,
// both task keys are left out.
struct WorkbenchRecentContext {
  std::string project_id{};
  std::string project_name{};
  std::string task_id{};
  std::string task_title{};
  TimePoint used_at{};
  static constexpr auto json_record() {
    using T = WorkbenchRecentContext;
    return json::record("WorkbenchRecentContext", json::field("project_id", &T::project_id),
                        json::field("project_name", &T::project_name),
                        json::field("task_id", &T::task_id, json::omitempty),
                        json::field("task_title", &T::task_title, json::omitempty),
                        json::field("used_at", &T::used_at));
  }
};

// Carries ids only, while the answer to saving is a full WorkbenchRecentContext with names and
// time, which the service has to supply itself. `project_id` is required; leaving `task_id` empty
// records the project alone.
struct SaveWorkbenchRecentContextRequest {
  std::string project_id{};
  std::string task_id{};
  static constexpr auto json_record() {
    using T = SaveWorkbenchRecentContextRequest;
    return json::record("SaveWorkbenchRecentContextRequest",
                        json::field("project_id", &T::project_id, json::required, "ProjectID"),
                        json::field("task_id", &T::task_id, json::omitempty));
  }
};

// ---- Activity feed ----

struct ListProjectActivitiesRequest {
  std::string project_id{};
  // A single operator and a list of operators can both arrive in one request. The record gives
  // neither of them precedence, so code that reads the filter has to consider both.
  std::string operator_id{};
  std::vector<std::string> operator_ids{};
  // Takes the `next_cursor` of an earlier answer unchanged. Clients should treat it as opaque,
  // since a text that doesn't decode ends in ErrInvalidCursor.
  std::string cursor{};
  // Stays 0 when the key is absent, so "no limit given" and an explicit 0 look the same.
  std::int64_t limit = 0;
  static constexpr auto json_record() {
    using T = ListProjectActivitiesRequest;
    return json::record("ListProjectActivitiesRequest", json::field("project_id", &T::project_id, json::omitempty),
                        json::field("operator_id", &T::operator_id, json::omitempty),
                        json::field("operator_ids", &T::operator_ids, json::omitempty),
                        json::field("cursor", &T::cursor, json::omitempty),
                        json::field("limit", &T::limit, json::omitempty));
  }
};

struct ProjectActivityActor {
  std::string id{};
  std::string name{};
  std::string avatar_url{};
  // Compares all three members and not just the id: the same person with a new name or avatar
  // counts as different. Code that wants to match people has to compare `id` itself.
  friend bool operator==(const ProjectActivityActor&, const ProjectActivityActor&) = default;
  static constexpr auto json_record() {
    using T = ProjectActivityActor;
    return json::record("ProjectActivityActor", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("avatar_url", &T::avatar_url));
  }
};

// Used for Skills and for MCPs alike; the list in the payload that holds an entry tells which of
// the two it is.
struct ProjectActivitySkill {
  std::string id{};
  std::string name{};
  std::string icon{};  // always empty
  friend bool operator==(const ProjectActivitySkill&, const ProjectActivitySkill&) = default;
  static constexpr auto json_record() {
    using T = ProjectActivitySkill;
    return json::record("ProjectActivitySkill", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("icon", &T::icon));
  }
};

// Additions and removals sit in separate lists, and human members are kept apart from AI
// teammates. An action that touches only one kind leaves the other lists empty; adding two Skills,
// for example, fills `added_skills` with two entries and leaves seven lists empty.
struct ProjectActivityPayloadView {
  std::vector<ProjectActivitySkill> added_skills{};
  std::vector<ProjectActivitySkill> removed_skills{};
  std::vector<ProjectActivitySkill> added_mcps{};
  std::vector<ProjectActivitySkill> removed_mcps{};
  std::vector<ProjectActivityActor> added_members{};
  std::vector<ProjectActivityActor> removed_members{};
  std::vector<ProjectActivityActor> added_ai_teammates{};
  std::vector<ProjectActivityActor> removed_ai_teammates{};
  static constexpr auto json_record() {
    using T = ProjectActivityPayloadView;
    // No list is marked omitempty, so a client gets all eight keys and can loop over each without
    // testing for it first. normalize_project_activity_payload keeps the same rule for stored
    // payloads.
    return json::record("ProjectActivityPayloadView", json::field("added_skills", &T::added_skills),
                        json::field("removed_skills", &T::removed_skills),
                        json::field("added_mcps", &T::added_mcps), json::field("removed_mcps", &T::removed_mcps),
                        json::field("added_members", &T::added_members),
                        json::field("removed_members", &T::removed_members),
                        json::field("added_ai_teammates", &T::added_ai_teammates),
                        json::field("removed_ai_teammates", &T::removed_ai_teammates));
  }
};

struct ProjectActivityItem {
  // Forms the feed cursor together with `created_at`. The time alone can't mark a position,
  // because two entries may share it; the id then tells them apart.
  std::uint64_t id = 0;
  std::string project_id{};
  std::string operator_id{};
  // The trailing underscore is needed because `operator` is a C++ keyword. On the wire the key is
  // plain "operator", as the record below sets it.
  ProjectActivityActor operator_{};
  std::string action_type{};
  ProjectActivityPayloadView payload{};
  TimePoint created_at{};
  static constexpr auto json_record() {
    using T = ProjectActivityItem;
    return json::record("ProjectActivityItem", json::field("id", &T::id), json::field("project_id", &T::project_id),
                        json::field("operator_id", &T::operator_id), json::field("operator", &T::operator_),
                        json::field("action_type", &T::action_type), json::field("payload", &T::payload),
                        json::field("created_at", &T::created_at));
  }
};

struct ProjectActivityList {
  std::vector<ProjectActivityItem> items{};
  // Continues the feed after the last item of this page. When it is empty the key is dropped, so
  // clients should test for its presence before asking for more.
  std::string next_cursor{};
  static constexpr auto json_record() {
    using T = ProjectActivityList;
    return json::record("ProjectActivityList", json::field("items", &T::items),
                        json::field("next_cursor", &T::next_cursor, json::omitempty));
  }
};

// ---- Project plugins ----

inline const platform::Error ErrPluginRefRequired = platform::Error::make("plugin_id or plugin_code is required");
// These errors spell out how a plugin is named: by `plugin_id` alone, or by `plugin_code` together
// with `kind`. A code without a kind is incomplete, neither of the two is an error, and both at
// once are refused instead of one silently winning.
inline const platform::Error ErrKindRequiredWithCode = platform::Error::make("kind is required with plugin_code");
inline const platform::Error ErrPluginRefAmbiguous =
    platform::Error::make("plugin_id and plugin_code cannot be used together");
inline const platform::Error ErrPluginNotFound = platform::Error::make("plugin not found");

struct ListProjectPluginsRequest {
  std::string public_id{};
  std::string kind{};
  std::string keyword{};
  // A plain int here, while ListProjectsRequest pages with 64-bit values. Code shared between the
  // two has to convert deliberately. 0 stands for both "absent" and "zero", as the key is omitted
  // at 0.
  int offset = 0;
  int limit = 0;
  static constexpr auto json_record() {
    using T = ListProjectPluginsRequest;
    return json::record("ListProjectPluginsRequest", json::field("public_id", &T::public_id),
                        json::field("kind", &T::kind, json::omitempty),
                        json::field("keyword", &T::keyword, json::omitempty),
                        json::field("offset", &T::offset, json::omitempty),
                        json::field("limit", &T::limit, json::omitempty));
  }
};

// A plugin as seen from a project. `display_name` and `description` are dropped from the JSON when
// empty, whereas `name`, `code` and `kind` are written in any case, so a client always has
// something to label the entry with.
struct ProjectPlugin {
  std::string public_id{};
  std::string code{};
  std::string kind{};
  std::string name{};
  std::string display_name{};
  std::string description{};
  std::string status{};
  std::string origin{};
  std::int64_t current_revision = 0;
  static constexpr auto json_record() {
    using T = ProjectPlugin;
    return json::record("ProjectPlugin", json::field("public_id", &T::public_id), json::field("code", &T::code),
                        json::field("kind", &T::kind), json::field("name", &T::name),
                        json::field("display_name", &T::display_name, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("status", &T::status), json::field("origin", &T::origin),
                        json::field("current_revision", &T::current_revision));
  }
};

// Shared by adding and removing. `public_id` is the project's, not the plugin's, which goes into
// `plugin_id`. For example, {"public_id":"prj_x","plugin_code":"c","kind":"k"} names a plugin by
// code, and sending `plugin_id` as well would make the reference ambiguous.
struct UpdateProjectPluginRequest {
  std::string public_id{};
  std::string plugin_id{};  // the plugin's public id
  std::string plugin_code{};
  std::string kind{};
  static constexpr auto json_record() {
    using T = UpdateProjectPluginRequest;
    return json::record("UpdateProjectPluginRequest", json::field("public_id", &T::public_id),
                        json::field("plugin_id", &T::plugin_id, json::omitempty),
                        json::field("plugin_code", &T::plugin_code, json::omitempty),
                        json::field("kind", &T::kind, json::omitempty));
  }
};

// Says which plugin the request resolved to, so a caller that sent only a code and a kind can
// learn the plugin's id from the answer when there is one.
struct ProjectPluginMutationResult {
  std::string project_id{};
  std::string plugin_id{};
  std::string plugin_code{};
  std::string kind{};
  // Kept apart from `changed` so that repeating a request can be told from a first one:
  // `associated` speaks of the binding between project and plugin, `changed` of whether this call
  // altered it.
  bool associated = false;
  bool changed = false;
  static constexpr auto json_record() {
    using T = ProjectPluginMutationResult;
    return json::record("ProjectPluginMutationResult", json::field("project_id", &T::project_id),
                        json::field("plugin_id", &T::plugin_id, json::omitempty),
                        json::field("plugin_code", &T::plugin_code), json::field("kind", &T::kind),
                        json::field("associated", &T::associated), json::field("changed", &T::changed));
  }
};

// The plugin check for a user switching a plugin on ("plugin:use"), made on the handle given
// (the open transaction). The server wires the plugin room's check into it.
class ProjectPluginAccess {
 public:
  // Virtual so that deleting an implementation through a pointer to this interface runs the
  // implementation's own destructor.
  virtual ~ProjectPluginAccess() = default;
  // An implementation must read through `db` and not through a handle of its own. Inside an open
  // transaction another handle would miss the rows already written there, so the answer could rest
  // on older data. A refusal comes back as an error Status, not as a flag.
  virtual Status require_action(const Context& ctx, const platform::sql::Db& db, std::uint64_t org,
                                std::uint64_t uin, const types::Plugin& plugin, std::string_view action) const = 0;
};

// One Skill to show in the reader's language: the plugin and its newest published revision.
struct SkillDisplaySource {
  std::string source_type{};  // "organization"
  std::uint64_t source_id = 0;  // the plugin's id
  // The id of the revision's row, used in SkillDisplayKey. It is not interchangeable with
  // `revision` below, which is the number of the revision.
  std::uint64_t revision_id = 0;
  std::string name{};
  std::string description{};
  std::int64_t revision = 0;  // the revision's number, kept with cached translations
};
// Either text may be empty, and an empty one leaves the Skill's own text in place. A translator
// can therefore answer for the name only, or for neither.
struct SkillDisplayText {
  std::string display_name{};
  std::string description{};
};
// Identifies one translated text by the same three values that SkillDisplaySource carries, so a
// caller builds the key from a source to find its answer. The revision belongs to the key, so a
// new revision doesn't pick up the translation of an older one.
struct SkillDisplayKey {
  std::string source_type;
  std::uint64_t source_id = 0;
  std::uint64_t revision_id = 0;
  // Gives std::map its ordering, and equality along with it, by comparing the members in
  // declaration order: ("organization", 5, 9) sorts before ("organization", 5, 10), which sorts
  // before ("organization", 6, 1). A new member joins the comparison automatically.
  auto operator<=>(const SkillDisplayKey&) const = default;
};

// The Skill display translation; its answers are applied where not empty.
class SkillDisplayTranslator {
 public:
  virtual ~SkillDisplayTranslator() = default;
  // Takes all the Skills in one call, so an implementation can handle them as a batch. The result
  // is keyed and not positional, so a source may simply have no entry; look it up with find and
  // keep the original text when it is missing.
  virtual Result<std::map<SkillDisplayKey, SkillDisplayText>> translate_metadata(
      const Context& ctx, std::uint64_t org, const std::vector<SkillDisplaySource>& sources) const = 0;
};

// ---- Project detail, memory and files ----

inline const platform::Error ErrTaskNotFound = platform::Error::make("task not found");
// A separate constant from ErrTaskNotInProject, with slightly different wording. Swapping one for
// the other changes the message that a caller sees.
inline const platform::Error ErrTaskOfAnotherProject = platform::Error::make("task does not belong to this project");
inline const platform::Error ErrFilePathRequired = platform::Error::make("file path is required");
inline const platform::Error ErrFileAccessDenied = platform::Error::make("file access denied");
inline const platform::Error ErrFileNotFound = platform::Error::make("file not found");
inline const platform::Error ErrOnlyArtifactRestore = platform::Error::make("only artifact versions can be restored");
// Concerns restoring a file version, the operation that needs ProjectServiceDeps::publisher to
// send its command to the worker.
inline const platform::Error ErrCommandPublisherUnavailable =
    platform::Error::make("worker command publisher is unavailable");

// The two values lookup_session_runtime_status can give, and so what Session::runtime_status holds
// once it has been filled in.
inline constexpr std::string_view kRuntimeStatusResponding = "responding";
inline constexpr std::string_view kRuntimeStatusIdle = "idle";

// A task with its session (and the session's runtime status) in the `session` key.
using ProjectTaskItem = Task;

// Users and AI teammates in one list with one shape. `member_id` comes from two different number
// ranges, so it is unique only together with `member_type`: user 7 and teammate 7 are different
// members.
struct ProjectMemberItem {
  std::uint64_t member_id = 0;  // the uin of a user, the id of a teammate
  std::string public_id{};
  std::string member_type{};  // "user" or "assistant"
  std::string member_role{};
  bool is_default = false;
  TimePoint joined_at = platform::kZeroTime;
  std::string name{};
  std::string avatar_url{};
  static constexpr auto json_record() {
    using T = ProjectMemberItem;
    // `name` and `public_id` are dropped when empty, but `avatar_url` is written even as "", so a
    // client must handle an empty address there.
    return json::record("ProjectMemberItem", json::field("member_id", &T::member_id),
                        json::field("public_id", &T::public_id, json::omitempty),
                        json::field("member_type", &T::member_type), json::field("member_role", &T::member_role),
                        json::field("is_default", &T::is_default), json::field("joined_at", &T::joined_at),
                        json::field("name", &T::name, json::omitempty), json::field("avatar_url", &T::avatar_url));
  }
};

// The project's fields at the top level, then its session, tasks and members.
struct ProjectDetail : Project {
  // The project's own session. The sessions of its tasks sit inside the entries of `tasks`.
  std::optional<Session> session{};
  std::vector<ProjectTaskItem> tasks{};      // [] when none
  std::vector<ProjectMemberItem> members{};  // [] when none
  static constexpr auto json_record() {
    using T = ProjectDetail;
    using P = Project;
    // This record hides the one inherited from Project, so the base fields have to be listed
    // again. A field added to Project must be added here too, or it will be missing from the
    // detail answer without any compile error. The casts turn pointers to members of Project into
    // pointers to members of ProjectDetail.
    return json::record(
        "ProjectDetail", json::field("public_id", static_cast<std::string T::*>(&P::public_id)),
        json::field("name", static_cast<std::string T::*>(&P::name)),
        json::field("description", static_cast<std::string T::*>(&P::description)),
        json::field("objective", static_cast<std::string T::*>(&P::objective), json::omitempty),
        json::field("owner_id", static_cast<std::uint64_t T::*>(&P::owner_id)),
        json::field("status", static_cast<std::string T::*>(&P::status)),
        json::field("task_count", static_cast<std::int64_t T::*>(&P::task_count)),
        json::field("metadata", static_cast<std::optional<ProjectMetadata> T::*>(&P::metadata), json::omitempty),
        json::field("automation_id", static_cast<std::optional<std::uint64_t> T::*>(&P::automation_id),
                    json::omitempty),
        json::field("created_at", static_cast<TimePoint T::*>(&P::created_at)),
        json::field("updated_at", static_cast<TimePoint T::*>(&P::updated_at)),
        json::field("session", &T::session, json::omitempty), json::field("tasks", &T::tasks),
        json::field("members", &T::members));
  }
};

// Both keys are written even when there is no memory, which gives "entries":[] and "total":0 and
// not an empty object.
struct ProjectMemory {
  std::vector<std::string> entries{};  // [] when none
  std::int64_t total = 0;
  static constexpr auto json_record() {
    using T = ProjectMemory;
    return json::record("ProjectMemory", json::field("entries", &T::entries), json::field("total", &T::total));
  }
};

// Each filter optional; the HTTP layer fills them from query parameters.
struct ProjectFileTreeQuery {
  // Plain strings, so an empty parameter in the query has the same effect as a missing one. There
  // is no JSON record because the values don't come from a request body.
  std::string resource_type{};
  std::string task_public_id{};
  std::string file_ext{};
};

// One project file (its latest version) in the flat file tree.
struct FileTreeNode {
  std::string name{};
  std::string path{};
  // Nodes start out as files, and the tree is flat. A client that wants to show folders has to
  // derive them from `path`: "a/b.txt", for instance, implies a folder "a".
  std::string type = "file";
  // Dropped from the JSON at 0, so an empty file has no `size` key. Clients have to read a missing
  // size as 0 bytes.
  std::int64_t size = 0;
  std::string mime_type{};
  // Whole seconds as an integer, not a TimePoint like the times in Project or Task, so clients get
  // a number here. 0 stands for "unset" and drops the key.
  std::int64_t mod_time = 0;    // Unix seconds
  std::int64_t created_at = 0;  // Unix seconds
  std::string public_id{};
  std::string storage_uri{};
  std::string sha256{};
  // The public id of the first version, which the later versions of the file share, while
  // `public_id` changes with each version. Use this one to group versions and `public_id` to name
  // exactly one of them.
  std::string initial_file_public_id{};
  std::int64_t version_no = 0;
  std::string version_label{};
  std::int64_t version_count = 0;
  std::string resource_type{};
  static constexpr auto json_record() {
    using T = FileTreeNode;
    return json::record(
        "FileTreeNode", json::field("name", &T::name), json::field("path", &T::path), json::field("type", &T::type),
        json::field("size", &T::size, json::omitempty), json::field("mime_type", &T::mime_type, json::omitempty),
        json::field("mod_time", &T::mod_time, json::omitempty),
        json::field("created_at", &T::created_at, json::omitempty),
        json::field("public_id", &T::public_id, json::omitempty),
        json::field("storage_uri", &T::storage_uri, json::omitempty),
        json::field("sha256", &T::sha256, json::omitempty),
        json::field("initial_file_public_id", &T::initial_file_public_id, json::omitempty),
        json::field("version_no", &T::version_no, json::omitempty),
        json::field("version_label", &T::version_label, json::omitempty),
        json::field("version_count", &T::version_count, json::omitempty),
        json::field("resource_type", &T::resource_type, json::omitempty));
  }
};

// One entry in a file's history. Compared with FileTreeNode, the path is called `relative_path`,
// and the version number, label and initial id are written even when empty or 0.
struct ProjectFileVersion {
  std::string public_id{};
  std::string initial_file_public_id{};
  std::string relative_path{};
  std::string name{};
  std::int64_t version_no = 0;
  std::string version_label{};
  std::int64_t size = 0;
  std::string mime_type{};
  std::int64_t created_at = 0;  // Unix seconds
  std::string storage_uri{};
  std::string sha256{};
  static constexpr auto json_record() {
    using T = ProjectFileVersion;
    // `size`, `mime_type`, `created_at`, `storage_uri` and `sha256` are left out when empty or 0,
    // so a version of 0 bytes carries no `size` key.
    return json::record("ProjectFileVersion", json::field("public_id", &T::public_id),
                        json::field("initial_file_public_id", &T::initial_file_public_id),
                        json::field("relative_path", &T::relative_path), json::field("name", &T::name),
                        json::field("version_no", &T::version_no), json::field("version_label", &T::version_label),
                        json::field("size", &T::size, json::omitempty),
                        json::field("mime_type", &T::mime_type, json::omitempty),
                        json::field("created_at", &T::created_at, json::omitempty),
                        json::field("storage_uri", &T::storage_uri, json::omitempty),
                        json::field("sha256", &T::sha256, json::omitempty));
  }
};

// `initial_file_public_id` names the history as a whole and `current_file_public_id` the version
// now in force, so a client can mark the current entry without working it out from the order of
// `items`.
struct ProjectFileVersionList {
  std::string initial_file_public_id{};
  std::string current_file_public_id{};
  std::vector<ProjectFileVersion> items{};  // newest first; [] when none
  static constexpr auto json_record() {
    using T = ProjectFileVersionList;
    return json::record("ProjectFileVersionList", json::field("initial_file_public_id", &T::initial_file_public_id),
                        json::field("current_file_public_id", &T::current_file_public_id),
                        json::field("items", &T::items));
  }
};

// An open stored file; the caller closes the stream.
struct ProjectFileDownload {
  // The unique_ptr makes this struct move-only, so the download has to be moved out of its Result.
  // Whoever takes it over owns the stream.
  std::unique_ptr<storage::ReadCloser> body;
  std::string mime_type;
  std::int64_t size = 0;
};

// ---- The contract ----

class ProjectService {
 public:
  virtual ~ProjectService() = default;
  // No argument names the acting user here or in the calls below, so who is calling can only come
  // from `ctx`. The methods are const although many of them write: the changes go to the database,
  // not into the object, and callers can share one const service.
  virtual Result<Project> create_project(const Context& ctx, const CreateProjectRequest& req) const = 0;
  virtual Status delete_project(const Context& ctx, std::string_view public_id) const = 0;
  // The short form without session, tasks or members, for which there is detail_project.
  // `task_count` is not filled in here.
  virtual Result<Project> get_project(const Context& ctx, std::string_view public_id) const = 0;
  // Nothing (and no error) when there is no context the caller may still see.
  virtual Result<std::optional<WorkbenchRecentContext>> get_workbench_recent_context(const Context& ctx) const = 0;
  // Concerns the caller's own membership and is meant for users only: another kind of principal
  // gets ErrOnlyUserCanLeave. Removing someone else goes through the member list of
  // update_project.
  virtual Status leave_project(const Context& ctx, std::string_view public_id) const = 0;
  // Null counts as an empty request.
  virtual Result<ProjectActivityList> list_project_activities(const Context& ctx,
                                                              const ListProjectActivitiesRequest* req) const = 0;
  // The one call that fills Project::task_count.
  virtual Result<ProjectList> list_projects(const Context& ctx, const ListProjectsRequest& req) const = 0;
  // Null counts as a request without a public id.
  virtual Result<std::vector<ProjectPlugin>> list_project_plugins(const Context& ctx,
                                                                  const ListProjectPluginsRequest* req) const = 0;
  // Needs ProjectServiceDeps::plugin_access for the "plugin:use" check, and without it the call
  // fails. The request names the plugin either by id or by code and kind.
  virtual Result<ProjectPluginMutationResult> add_project_plugin(const Context& ctx,
                                                                 const UpdateProjectPluginRequest* req) const = 0;
  // Takes the same request as add_project_plugin. The "plugin:use" check is made for switching a
  // plugin on, so it belongs to adding and not to this call.
  virtual Result<ProjectPluginMutationResult> remove_project_plugin(const Context& ctx,
                                                                    const UpdateProjectPluginRequest* req) const = 0;
  // Returns the context in its full form, names and time included, so a client doesn't have to
  // read it again after saving.
  virtual Result<WorkbenchRecentContext> save_workbench_recent_context(
      const Context& ctx, const SaveWorkbenchRecentContextRequest& req) const = 0;
  // A partial update: only fields that hold a value are applied. `members` needs care, because it
  // is a complete list and not an addition. Sending one new member alone also removes the members
  // that are not named, and [] asks for an empty list.
  virtual Result<Project> update_project(const Context& ctx, std::string_view public_id,
                                         const UpdateProjectRequest& req) const = 0;

  // Gathers the project, its session, its tasks and its members in one answer, so it does more
  // work than get_project.
  virtual Result<ProjectDetail> detail_project(const Context& ctx, std::string_view public_id) const = 0;
  virtual Result<ProjectMemory> get_project_memory(const Context& ctx, std::string_view public_id) const = 0;
  // Nothing (JSON null) when no file is visible to the caller.
  virtual Result<std::optional<std::vector<FileTreeNode>>> get_project_file_tree(
      const Context& ctx, std::string_view public_id, const ProjectFileTreeQuery& query) const = 0;
  // On success the caller has to close `body`, also when it stops before reading to the end. On an
  // error there is no stream to close.
  virtual Result<ProjectFileDownload> download_project_file(const Context& ctx, std::string_view public_id,
                                                            std::string_view file_path) const = 0;
  // Names the file by its public id instead of a path. Each version has a public id of its own, so
  // this form can reach a particular version, where a path is shared by name.
  virtual Result<ProjectFileDownload> download_project_file_by_public_id(const Context& ctx,
                                                                         std::string_view public_id,
                                                                         std::string_view file_public_id) const = 0;
  // Gives the history that restore_project_file_version chooses from: the public id of one of its
  // items is what that call expects.
  virtual Result<ProjectFileVersionList> get_project_file_versions(const Context& ctx, std::string_view public_id,
                                                                   std::string_view file_public_id) const = 0;
  // The new version's node.
  virtual Result<FileTreeNode> restore_project_file_version(const Context& ctx, std::string_view public_id,
                                                            std::string_view file_public_id) const = 0;
};

// ---- Repository hosting ----

struct RepositoryCreateOptions {
  std::string name{};
  std::string description{};
  // Named with an underscore because `private` is a C++ keyword. The default is a private
  // repository, so code that sets only a name does not publish the project's files.
  bool private_ = true;
  bool auto_init = true;
};

// What the service learns about a new repository. create_repository has three outcomes: an error,
// success with this record, and success with nothing. The last one must be checked before reading
// `id`.
struct HostedRepository {
  std::int64_t id = 0;
  std::string full_name{};
};

// The project repository host (Gitea). Absent: projects get no repository.
class ProjectRepositoryClient {
 public:
  // Virtual because implementations are held and released through this interface.
  virtual ~ProjectRepositoryClient() = default;
  // Nothing: the host answered without a repository.
  virtual Result<std::optional<HostedRepository>> create_repository(const Context& ctx,
                                                                    const RepositoryCreateOptions& opts) const = 0;
  // Commits the project's initial files into its repository.
  virtual Status init_repository_structure(const Context& ctx, const types::Project& project) const = 0;
};

// The repository host over the Gitea client (creation with retries, the initial commit).
std::shared_ptr<const ProjectRepositoryClient> new_gitea_repository_client(
    std::shared_ptr<const infra::git::Client> client);

// Everything the service works with, handed over once when it is built. Several members may be
// null, and each null switches off a feature or selects a default, as noted beside it; `user_repo`
// must be set.
struct ProjectServiceDeps {
  platform::sql::Db db;
  std::shared_ptr<const adapter::permission::PermissionService> perm;  // null: one over `db`
  std::shared_ptr<const deployment::AssistantInferrer> inferrer;
  std::shared_ptr<const ProjectRepositoryClient> gitea_client;  // null: no repositories
  std::optional<config::GiteaConfig> gitea_cfg;
  std::string env;  // the first part of repository names
  // The only shared dependency that isn't const, so publishing may use non-const methods of it.
  std::shared_ptr<infra::mq::Publisher> publisher;  // worker commands; null: no restore
  // How long a restore waits for the worker's reply; the command's `not_after` too.
  platform::Duration restore_timeout = std::chrono::seconds(300);
  std::shared_ptr<const adapter::account::UserRepository> user_repo;  // required
  // A plain pointer that the service doesn't own. A clock passed in, such as a fixed one in a
  // test, must outlive the service.
  const platform::Clock* clock = nullptr;  // null: the system clock
  std::shared_ptr<const ProjectPluginAccess> plugin_access;  // null: no "plugin:use" check is possible; adds fail
  std::shared_ptr<const SkillDisplayTranslator> display_translation;  // null: Skills keep their texts
};

// Takes the dependencies by value, so a caller can move them in. The result is shared and const,
// so there is no later setter: a dependency that is missing now stays missing for the life of the
// service.
std::shared_ptr<const ProjectService> new_project_service(ProjectServiceDeps deps);

// "prj_" + a Base58 Snowflake id.
std::string generate_project_public_id();

// The tags (text elements of a "tags" list), type (a text) and extra (an object) of a request's
// metadata; anything else is ignored.
types::ObjectMetadata object_metadata_from(const json::RawJson& raw);

// The stored project as the contract shows it (task_count 0).
Project convert_to_contract_project(const types::Project& p);

// A stored task as the contract shows it, with its project's public id and name when given;
// `session` stays empty.
Task convert_to_contract_task(const types::Task& t, const types::Project* p);
// A stored session as the contract shows it; `runtime_status` stays empty.
Session convert_to_contract_session(const types::Session& s);

// "responding" while the session has user messages pending or processing updated within the
// 30 minutes before `now`, else "idle" (a failed read is logged and counts as idle).
std::string lookup_session_runtime_status(const Context& ctx, const platform::sql::Db& db, std::uint64_t session_id,
                                          TimePoint now);

// Every list present, so stored and shown payloads always carry eight arrays.
types::ProjectActivityPayload normalize_project_activity_payload(types::ProjectActivityPayload p);

// Trimmed, without empty values and repeats, in first-seen order.
std::vector<std::string> unique_string_slice(const std::vector<std::string>& in);

// Without zeros and repeats, ascending.
std::vector<std::uint64_t> unique_uint_slice(std::vector<std::uint64_t> in);

// The feed cursor: base64url without padding of {"created_at","id"}, the time in RFC 3339 with
// up to nine fraction digits. Decoding fails with ErrInvalidCursor.
std::string encode_project_activity_cursor(TimePoint created_at, std::uint64_t id);
// Returns the values in the order encode_project_activity_cursor takes them. Both are needed to
// resume: if entries 41 and 42 have the same time and the page ended at one of them, only the id
// shows where to go on. As padding is left out, 10 bytes of JSON would give 14 characters, not 16,
// so a decoder that insists on padding would reject valid cursors.
Result<std::pair<TimePoint, std::uint64_t>> decode_project_activity_cursor(std::string_view text);

// The action and payload of binding (added) or unbinding one plugin; none: skills changed with
// an empty payload.
std::pair<std::string, types::ProjectActivityPayload> project_plugin_activity(const types::Plugin* plugin, bool added);

}  // namespace malvoss::service::project
