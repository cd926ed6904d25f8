// Records of the work users and AI teammates do together: projects with their activity feed
// and files, tasks, sessions and their messages (stored run events, artifacts, attachments,
// token usage), invoked resources, the workbench's last-used context and file uploads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_record.hpp"
#include "types/accounts.hpp"

namespace malvoss::types {

namespace json = platform::json;

// ---- JSON column types ----

// Free metadata of projects, tasks, sessions, messages and uploads. Always written as an
// object ("{}" when empty); NULL leaves the value as it was; bytes are decoded into it.
struct ObjectMetadata {
  std::vector<std::string> tags;
  std::string type;
  std::string bucket;
  std::string key;
  std::string scene;
  std::string output_format;
  std::map<std::string, json::RawJson> extra;

  bool is_zero() const;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);

  static constexpr auto json_record() {
    using T = ObjectMetadata;
    return json::record("ObjectMetadata", json::field("tags", &T::tags, json::omitempty),
                        json::field("type", &T::type, json::omitempty),
                        json::field("bucket", &T::bucket, json::omitempty),
                        json::field("key", &T::key, json::omitempty),
                        json::field("scene", &T::scene, json::omitempty),
                        json::field("output_format", &T::output_format, json::omitempty),
                        json::field("extra", &T::extra, json::omitempty));
  }
};

// One stored run event of an assistant message.
struct MessageChunk {
  std::int64_t seq = 0;
  std::int64_t last_seq = 0;  // the last sequence a merged chunk covers
  std::string type;
  std::int64_t timestamp = 0;  // Unix milliseconds
  json::RawJson payload;
  std::string assistant_id;

  static constexpr auto json_record() {
    using T = MessageChunk;
    return json::record("MessageChunk", json::field("seq", &T::seq, json::omitempty),
                        json::field("last_seq", &T::last_seq, json::omitempty), json::field("type", &T::type),
                        json::field("timestamp", &T::timestamp, json::omitempty),
                        json::field("payload", &T::payload, json::omitempty),
                        json::field("assistant_id", &T::assistant_id, json::omitempty));
  }
};

struct MessageArtifact {
  std::string artifact_id;
  std::string title;
  std::string filename;
  std::string description;
  std::string mime_type;
  std::string artifact_type;
  std::int64_t file_size = 0;
  std::string storage_uri;
  std::string sha256;
  TimePoint created_at = platform::kZeroTime;
  std::int64_t version_no = 0;

  static constexpr auto json_record() {
    using T = MessageArtifact;
    return json::record(
        "MessageArtifact", json::field("artifact_id", &T::artifact_id, json::omitempty),
        json::field("title", &T::title, json::omitempty), json::field("filename", &T::filename, json::omitempty),
        json::field("description", &T::description, json::omitempty),
        json::field("mime_type", &T::mime_type, json::omitempty),
        json::field("artifact_type", &T::artifact_type, json::omitempty),
        json::field("file_size", &T::file_size, json::omitempty),
        json::field("storage_uri", &T::storage_uri, json::omitempty), json::field("sha256", &T::sha256, json::omitempty),
        json::field("created_at", &T::created_at), json::field("version_no", &T::version_no, json::omitempty));
  }
};

struct MessageAttachment {
  std::string file_upload_id;
  std::string name;
  std::string mime_type;
  std::int64_t size = 0;
  std::string attachment_role;
  std::string public_url;  // key "PublicURL", spelled so
  std::string relative_path;

  static constexpr auto json_record() {
    using T = MessageAttachment;
    return json::record("MessageAttachment", json::field("file_upload_id", &T::file_upload_id),
                        json::field("name", &T::name), json::field("mime_type", &T::mime_type),
                        json::field("size", &T::size), json::field("attachment_role", &T::attachment_role, json::omitempty),
                        json::field("PublicURL", &T::public_url), json::field("relative_path", &T::relative_path));
  }
};

// Lists stored as a JSON array, NULL when empty; read from bytes only (a text value fails with
// "cannot scan string into <List>").
struct MessageChunkSlice : std::vector<MessageChunk> {
  using std::vector<MessageChunk>::vector;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};
struct MessageArtifactSlice : std::vector<MessageArtifact> {
  using std::vector<MessageArtifact>::vector;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};
struct MessageAttachmentSlice : std::vector<MessageAttachment> {
  using std::vector<MessageAttachment>::vector;
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};

// Token usage; the stored total is always input + output.
struct MessageUsage {
  std::int64_t total_tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_input_tokens = 0;
  std::int64_t cache_output_tokens = 0;

  bool is_zero() const {
    return total_tokens == 0 && input_tokens == 0 && output_tokens == 0 && cache_input_tokens == 0 &&
           cache_output_tokens == 0;
  }
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);  // NULL leaves it; bytes are decoded into it

  static constexpr auto json_record() {
    using T = MessageUsage;
    return json::record("MessageUsage", json::field("total_tokens", &T::total_tokens),
                        json::field("input_tokens", &T::input_tokens), json::field("output_tokens", &T::output_tokens),
                        json::field("cache_input_tokens", &T::cache_input_tokens),
                        json::field("cache_output_tokens", &T::cache_output_tokens));
  }
};

// Payload of a project activity: the ids added and removed, every key always written (an empty
// list as null). Stored as a plain JSON document.
struct ProjectActivityPayload {
  std::vector<std::string> added_skill_ids;
  std::vector<std::string> removed_skill_ids;
  std::vector<std::string> added_mcp_ids;
  std::vector<std::string> removed_mcp_ids;
  std::vector<std::string> added_member_ids;
  std::vector<std::string> removed_member_ids;
  std::vector<std::string> added_ai_teammate_ids;
  std::vector<std::string> removed_ai_teammate_ids;

  static constexpr auto json_record() {
    using T = ProjectActivityPayload;
    // Every list is written as an array, empty ones included: stored entries always carry all
    // eight. A stored null reads as an empty list.
    return json::record("ProjectActivityPayload", json::field("added_skill_ids", &T::added_skill_ids),
                        json::field("removed_skill_ids", &T::removed_skill_ids),
                        json::field("added_mcp_ids", &T::added_mcp_ids),
                        json::field("removed_mcp_ids", &T::removed_mcp_ids),
                        json::field("added_member_ids", &T::added_member_ids),
                        json::field("removed_member_ids", &T::removed_member_ids),
                        json::field("added_ai_teammate_ids", &T::added_ai_teammate_ids),
                        json::field("removed_ai_teammate_ids", &T::removed_ai_teammate_ids));
  }
};

// ---- Kinds kept in text columns ----

using MemberType = std::string;  // "user", "assistant"
inline constexpr std::string_view kMemberTypeUser = "user";
inline constexpr std::string_view kMemberTypeAssistant = "assistant";
using MemberRole = std::string;  // "owner", "admin", "member"
using ProjectActivityAction = std::string;
inline constexpr std::string_view kActivityProjectCreated = "project.created";
inline constexpr std::string_view kActivitySkillsChanged = "project.skills.changed";
inline constexpr std::string_view kActivityMCPsChanged = "project.mcps.changed";
inline constexpr std::string_view kActivityParticipantsChanged = "project.participants.changed";
using ProjectFileResourceType = std::string;
inline constexpr std::string_view kProjectFileUserUpload = "user_upload";
inline constexpr std::string_view kProjectFileArtifact = "artifact";
inline constexpr std::string_view kProjectFilePlan = "plan";
using TaskType = std::string;
inline constexpr std::string_view kTaskTypeGeneral = "general";
inline constexpr std::string_view kTaskTypeCron = "cron";
using SessionType = std::string;
inline constexpr std::string_view kSessionTypeProject = "project";
inline constexpr std::string_view kSessionTypeTask = "task";
using OwnerScope = std::string;
inline constexpr std::string_view kOwnerScopeOrganization = "organization";
inline constexpr std::string_view kOwnerScopeSystem = "system";

// ---- Tables ----

struct Project : sql::Model {
  std::string public_id;  // "prj_" + Base58 Snowflake id
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;  // uin
  std::string name;
  std::string description;
  std::string objective;
  std::string status;  // "active" when empty
  std::string gitea_repo_full_name;
  std::int64_t gitea_repo_id = 0;
  std::string gitea_default_branch;  // "main" when empty
  ObjectMetadata metadata;
  std::optional<std::uint64_t> automation_id;  // per-automation projects
  std::int64_t automation_generation = 0;
  static constexpr std::string_view table_name() { return "tovrin_project"; }
  static const sql::Table<Project>& table();
};

// Project membership of earlier releases; converted into role bindings, never written now.
struct ProjectMember : sql::Model {
  std::uint64_t project_id = 0;
  std::uint64_t member_id = 0;  // uin, or digital assistant id
  MemberType member_type;       // "user" when empty
  MemberRole member_role;       // "member" when empty
  bool is_default = false;
  TimePoint joined_at = platform::kZeroTime;  // now (database default) when zero
  static constexpr std::string_view table_name() { return "tovrin_project_member"; }
  static const sql::Table<ProjectMember>& table();
};

// Appended, never changed: own id and creation time only.
struct ProjectActivity {
  std::uint64_t id = 0;
  std::string project_id;   // project public id
  std::string operator_id;  // uin or assistant id, as text
  ProjectActivityAction action_type;
  ProjectActivityPayload payload;
  std::optional<std::string> request_id;  // unique when present
  std::int16_t version = 1;
  TimePoint created_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = ProjectActivity;
    return json::record("ProjectActivity", json::field("id", &T::id), json::field("project_id", &T::project_id),
                        json::field("operator_id", &T::operator_id), json::field("action_type", &T::action_type),
                        json::field("payload", &T::payload), json::field("request_id", &T::request_id, json::omitempty),
                        json::field("version", &T::version), json::field("created_at", &T::created_at));
  }
  static constexpr std::string_view table_name() { return "tovrin_project_activity"; }
  static const sql::Table<ProjectActivity>& table();
};

// One version of a file in a project; versions of one file share initial_file_public_id.
struct ProjectFile : sql::Model {
  std::string file_public_id;  // the upload holding this version
  std::uint64_t org_id = 0;
  std::uint64_t project_id = 0;
  std::uint64_t task_id = 0;      // 0 when none
  std::uint64_t resource_id = 0;  // 0 before a resource exists
  ProjectFileResourceType resource_type;
  std::uint64_t uin = 0;
  std::string relative_path;
  std::string initial_file_public_id;
  std::int64_t version_no = 0;  // 1 when left 0
  static constexpr std::string_view table_name() { return "tovrin_project_file"; }
  static const sql::Table<ProjectFile>& table();
};

struct Task : sql::Model {
  std::string public_id;  // "task_" + Base58 Snowflake id
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::uint64_t project_id = 0;
  std::optional<std::uint64_t> session_id;
  TaskType task_type;  // "general" when empty
  std::optional<std::uint64_t> assignee_id;
  std::string title;
  std::string description;
  std::string expected_output;
  std::string acceptance_criteria;
  std::string result_summary;
  std::string status;  // "created" when empty
  std::optional<TimePoint> deadline;
  std::optional<std::uint64_t> accepted_by;
  std::optional<TimePoint> accepted_at;
  std::string acceptance_note;
  std::optional<std::uint64_t> automation_execution_id;
  ObjectMetadata metadata;
  static constexpr std::string_view table_name() { return "tovrin_task"; }
  static const sql::Table<Task>& table();
};

struct Session : sql::Model {
  std::string public_id;  // "sess_" + Base58 Snowflake id
  SessionType type;
  std::uint64_t uin = 0;
  std::uint64_t org_id = 0;
  std::uint64_t assistant_id = 0;
  std::uint64_t allocated_assistant_id = 0;
  std::optional<std::uint64_t> task_id;
  std::optional<std::uint64_t> project_id;
  std::string status;  // "active" when empty
  std::string title;
  bool title_manually_set = false;
  ObjectMetadata metadata;
  std::int64_t message_count = 0;
  std::optional<TimePoint> last_message_at;
  std::optional<TimePoint> expired_at;
  static constexpr std::string_view table_name() { return "tovrin_session"; }
  static const sql::Table<Session>& table();
};

struct SessionMessage : sql::Model {
  std::uint64_t session_id = 0;
  std::string role;  // "user", "assistant"
  std::string content;
  std::string error_msg;
  std::string message_type;  // "text" when empty
  std::string status;        // "complete" when empty
  MessageChunkSlice chunks;
  MessageArtifactSlice artifacts;
  MessageAttachmentSlice attachments;
  ObjectMetadata metadata;
  MessageUsage usage;
  std::int64_t sequence = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds
  std::optional<std::uint64_t> sender_uin;
  std::string sender_name;
  std::string run_id;
  std::uint64_t assistant_id = 0;
  std::optional<std::uint64_t> automation_execution_id;
  static constexpr std::string_view table_name() { return "tovrin_session_message"; }
  static const sql::Table<SessionMessage>& table();
};

struct MessageResource : sql::Model {
  std::string resource_id;  // public id of the invoked resource
  std::uint64_t message_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;
  std::string resource_type;  // "skill", ...
  std::string resource_key;
  std::string resource_name;
  std::string invoke_type;  // "slash_command", "tool_call"
  std::int64_t seq = 0;
  static constexpr std::string_view table_name() { return "tovrin_message_resource"; }
  static const sql::Table<MessageResource>& table();
};

// One row per (organisation, member).
struct WorkbenchRecentContext : sql::Model {
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;
  std::uint64_t project_id = 0;
  std::optional<std::uint64_t> task_id;
  TimePoint used_at = platform::kZeroTime;
  static constexpr std::string_view table_name() { return "tovrin_workbench_recent_context"; }
  static const sql::Table<WorkbenchRecentContext>& table();
};

struct FileUpload : sql::Model {
  std::string public_id;  // "file_" + Base58 Snowflake id
  OwnerScope owner_scope;  // "organization" when empty
  std::uint64_t org_id = 0;    // 0 for system uploads
  std::uint64_t owner_id = 0;  // 0 for system uploads
  std::string filename;
  std::string original_name;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string storage_uri;
  std::string sha256;
  std::string purpose;
  std::string status;  // "active" when empty
  ObjectMetadata metadata;
  static constexpr std::string_view table_name() { return "tovrin_file_upload"; }
  static const sql::Table<FileUpload>& table();
};

}  // namespace malvoss::types
