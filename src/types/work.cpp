/*
 * Converts the JSON columns of projects, sessions and messages to and from SQL values, and
 * describes the tables those records live in. On the way out db_value encodes to JSON text, and on
 * the way in db_scan takes NULL or bytes and reports a scan error for other kinds. Object columns
 * keep their contents on NULL and decode into them, while list columns are emptied or replaced as
 * a whole. Each table() builds its description once, on first use, and hands out a reference to
 * that shared constant. A column type and its table entry have to agree, notably on whether NULL
 * may be stored.
 */
#include "types/work.hpp"

#include "platform/sql/model.hpp"
#include "types/column_codec.hpp"

namespace malvoss::types {

using detail::scan_error;

// ---- ObjectMetadata ----

bool ObjectMetadata::is_zero() const {
  // One filled member is enough to make the metadata non-zero, extra included. db_value does not
  // consult this test, so zero metadata is still written as "{}" and not as NULL.
  return tags.empty() && type.empty() && bucket.empty() && key.empty() && scene.empty() && output_format.empty() &&
         extra.empty();
}

// There is no branch for the empty case, so this never yields NULL by itself: the result is JSON
// text or the encoder's error.
Result<sql::Value> ObjectMetadata::db_value() const { return detail::json_value(*this); }

// Merges instead of replacing. With tags ["keep"] already present, scanning {"scene":"s"} gives
// both, so a caller that reuses an object for another row has to reset it first or keys absent
// from the new JSON carry over.
Status ObjectMetadata::db_scan(const sql::Value& src) {
  if (src.is_null()) return {};
  if (!detail::is_bytes(src)) return scan_error(src, "ObjectMetadata");
  // Decoding goes straight into *this, with no fresh temporary as the list scans have. That is
  // what preserves members the JSON does not mention.
  return json::decode_into(src.as_string(), *this);
}

// ---- Message lists ----

Result<sql::Value> MessageChunkSlice::db_value() const { return detail::null_list_value<MessageChunk>(*this); }
// NULL empties the list, which matches null_list_value writing an empty list as NULL, so emptiness
// survives a round trip. Bytes are decoded into a separate vector that is moved in only on
// success, and a failed decode thus leaves the old elements in place.
Status MessageChunkSlice::db_scan(const sql::Value& src) {
  return detail::bytes_list_scan<MessageChunk>(*this, src, "MessageChunkSlice");
}

// The helper sees *this as its vector of MessageArtifact, so the JSON is a plain array of the
// elements.
Result<sql::Value> MessageArtifactSlice::db_value() const { return detail::null_list_value<MessageArtifact>(*this); }
// Only the kind of the source is checked before decoding: text is refused even when it holds a
// valid array, and the name passed here is what the error message shows.
Status MessageArtifactSlice::db_scan(const sql::Value& src) {
  return detail::bytes_list_scan<MessageArtifact>(*this, src, "MessageArtifactSlice");
}

// An empty list returns NULL before any encoding, so the column receiving it must be nullable.
Result<sql::Value> MessageAttachmentSlice::db_value() const {
  return detail::null_list_value<MessageAttachment>(*this);
}
// Replaces the whole list, unlike the metadata and usage scans, so attachments from an earlier row
// cannot linger in a reused object.
Status MessageAttachmentSlice::db_scan(const sql::Value& src) {
  return detail::bytes_list_scan<MessageAttachment>(*this, src, "MessageAttachmentSlice");
}

// ---- MessageUsage ----

Result<sql::Value> MessageUsage::db_value() const {
  // The method is const, so the total is corrected on a copy. The object in memory keeps whatever
  // total_tokens it had, even after a write.
  MessageUsage out = *this;
  // The sum overrides any total the caller set: input 10, output 5 and a stale total of 99 are
  // stored as 15. Cached token counts stay in their own members and are not added.
  out.total_tokens = input_tokens + output_tokens;
  return detail::json_value(out);
}

// Follows the metadata rules: NULL changes nothing and bytes are merged in. The total is taken as
// decoded and not recomputed, so input 3 with no stored total reads back with a total of 0 until
// the next write.
Status MessageUsage::db_scan(const sql::Value& src) {
  if (src.is_null()) return {};
  if (!detail::is_bytes(src)) return scan_error(src, "MessageUsage");
  return json::decode_into(src.as_string(), *this);
}

// ---- Tables ----

const sql::Table<Project>& Project::table() {
  using T = Project;
  // A function-local static is initialised once, on the first call, and C++ makes that step
  // thread-safe. Each lambda adds SQL options to its column. default_ takes SQL source text, which
  // is why string defaults carry their own quotes, as in "'active'", while numbers such as "0" do
  // not. A database default applies only when an insert leaves the column out, not when it sends
  // an explicit value.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Project")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("owner_id", &T::owner_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("objective", &T::objective, [](auto& c) { c.type("text"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").not_null().default_("'active'").index(); })
          .column("gitea_repo_full_name", &T::gitea_repo_full_name, [](auto& c) { c.type("varchar(255)"); })
          .column("gitea_repo_id", &T::gitea_repo_id, [](auto& c) { c.type("bigint"); })
          .column("gitea_default_branch", &T::gitea_default_branch,
                  [](auto& c) { c.type("varchar(128)").default_("'main'"); })
          .column("metadata", &T::metadata, [](auto& c) { c.type("jsonb"); })
          .column("automation_id", &T::automation_id, [](auto& c) { c.type("bigint").index(); })
          .column("automation_generation", &T::automation_generation,
                  [](auto& c) { c.type("integer").default_("0"); })
          .build();
  // The static lives until the program ends, so callers may hold on to this reference.
  return t;
}

const sql::Table<ProjectMember>& ProjectMember::table() {
  using T = ProjectMember;
  // project_id and member_id each have a plain index, so lookups work from either side, by project
  // or by member. Neither index is unique, so one project can have many members and one member
  // many projects. joined_at names no SQL type here, only its constraint and the CURRENT_TIMESTAMP
  // default used when an insert omits it.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "ProjectMember")
          .standard()
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("member_id", &T::member_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("member_type", &T::member_type, [](auto& c) { c.type("varchar(50)").not_null().default_("'user'"); })
          .column("member_role", &T::member_role,
                  [](auto& c) { c.type("varchar(50)").not_null().default_("'member'"); })
          .column("is_default", &T::is_default, [](auto& c) { c.type("boolean").not_null().default_("false"); })
          .column("joined_at", &T::joined_at, [](auto& c) { c.not_null().default_("CURRENT_TIMESTAMP"); })
          .build();
  return t;
}

const sql::Table<ProjectActivity>& ProjectActivity::table() {
  using T = ProjectActivity;
  // Declares id and created_at itself instead of calling standard(). The three time indexes serve
  // newest-first listings by project, by project and operator, and by operator alone; the last is
  // needed because an index led by project_id is little help to a query that names only the
  // operator. The unique index covers just rows with a request_id, so a repeated id is refused
  // while rows holding NULL may be many. An empty string is not NULL and does count. payload uses
  // json(), where the types with their own db_value use column().
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "ProjectActivity")
          .id(&T::id)
          .column("project_id", &T::project_id, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("operator_id", &T::operator_id, [](auto& c) { c.type("varchar(64)").not_null(); })
          .column("action_type", &T::action_type, [](auto& c) { c.type("varchar(64)").not_null().index(); })
          .json("payload", &T::payload, [](auto& c) { c.type("jsonb"); })
          .column("request_id", &T::request_id, [](auto& c) { c.type("varchar(64)"); })
          .column("version", &T::version, [](auto& c) { c.type("smallint").not_null().default_("1"); })
          .created_at(&T::created_at, true)
          .index("idx_project_activity_project_time", {"project_id", "created_at DESC"})
          .index("idx_project_activity_project_operator_time", {"project_id", "operator_id", "created_at DESC"})
          .index("idx_project_activity_operator_time", {"operator_id", "created_at DESC"})
          .unique_index("uk_project_activity_request_id", {"request_id"}, "request_id IS NOT NULL")
          .build();
  return t;
}

const sql::Table<ProjectFile>& ProjectFile::table() {
  using T = ProjectFile;
  // Rows that share an initial_file_public_id are told apart by version_no, which starts at 1, and
  // the lookup index ends in that number so one version can be found directly. Neither composite
  // index is unique: versions 1 and 2 of a file may keep the same relative_path. The path and
  // initial id default to '' and are never NULL, so a search for rows without them must compare
  // with the empty string.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "ProjectFile")
          .standard()
          .column("file_public_id", &T::file_public_id, [](auto& c) { c.type("varchar(255)").not_null().index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("task_id", &T::task_id, [](auto& c) { c.type("bigint").index(); })
          .column("resource_id", &T::resource_id, [](auto& c) { c.type("bigint").not_null().default_("0").index(); })
          .column("resource_type", &T::resource_type, [](auto& c) { c.type("varchar(50)").not_null().index(); })
          .column("uin", &T::uin, [](auto& c) { c.type("bigint").index(); })
          .column("relative_path", &T::relative_path,
                  [](auto& c) { c.type("varchar(1000)").not_null().default_("''"); })
          .column("initial_file_public_id", &T::initial_file_public_id,
                  [](auto& c) { c.type("varchar(255)").not_null().default_("''").index(); })
          .column("version_no", &T::version_no, [](auto& c) { c.type("integer").not_null().default_("1"); })
          .index("idx_project_file_path", {"org_id", "project_id", "resource_type", "relative_path"})
          .index("idx_project_file_version_lookup", {"org_id", "project_id", "initial_file_public_id", "version_no"})
          .build();
  return t;
}

const sql::Table<Task>& Task::table() {
  using T = Task;
  // A task must name its organisation, owner and project, whereas session_id, assignee_id and
  // automation_execution_id declare no not_null and may be absent. An insert that omits them gets
  // task_type 'general' and status 'created'. task_type allows 16 characters, so a longer new type
  // name needs a wider column. deadline and accepted_at state no SQL type and leave it to the
  // builder.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Task")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("owner_id", &T::owner_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("session_id", &T::session_id, [](auto& c) { c.type("bigint").index(); })
          .column("task_type", &T::task_type,
                  [](auto& c) { c.type("varchar(16)").not_null().default_("'general'").index(); })
          .column("assignee_id", &T::assignee_id, [](auto& c) { c.type("bigint").index(); })
          .column("title", &T::title, [](auto& c) { c.type("varchar(500)").not_null(); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("expected_output", &T::expected_output, [](auto& c) { c.type("text"); })
          .column("acceptance_criteria", &T::acceptance_criteria, [](auto& c) { c.type("text"); })
          .column("result_summary", &T::result_summary, [](auto& c) { c.type("text"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").not_null().default_("'created'").index(); })
          .column("deadline", &T::deadline, [](auto& c) { c.index(); })
          .column("accepted_by", &T::accepted_by, [](auto& c) { c.type("bigint"); })
          .column("accepted_at", &T::accepted_at)
          .column("acceptance_note", &T::acceptance_note, [](auto& c) { c.type("text"); })
          .column("automation_execution_id", &T::automation_execution_id, [](auto& c) { c.type("bigint").index(); })
          .column("metadata", &T::metadata, [](auto& c) { c.type("jsonb"); })
          .build();
  return t;
}

const sql::Table<Session>& Session::table() {
  using T = Session;
  // The unique index allows one session per task and project: a second row with task 7 and project
  // 3 is refused. By the usual SQL rule NULLs do not collide, so sessions lacking either id can be
  // many. This is why those two columns have no default of 0, unlike the assistant ids: with 0
  // stored, two sessions without a task in the same project would clash. Code that writes them
  // must likewise send NULL, not 0, for none.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Session")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("type", &T::type, [](auto& c) { c.type("varchar(50)").not_null(); })
          .column("uin", &T::uin, [](auto& c) { c.type("bigint").default_("0").index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").default_("0").not_null().index(); })
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("bigint").default_("0").index(); })
          .column("allocated_assistant_id", &T::allocated_assistant_id,
                  [](auto& c) { c.type("bigint").default_("0").index(); })
          .column("task_id", &T::task_id, [](auto& c) { c.type("bigint"); })
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").not_null().default_("'active'"); })
          .column("title", &T::title, [](auto& c) { c.type("varchar(500)"); })
          .column("title_manually_set", &T::title_manually_set,
                  [](auto& c) { c.type("boolean").default_("false").not_null(); })
          .column("metadata", &T::metadata, [](auto& c) { c.type("jsonb"); })
          .column("message_count", &T::message_count, [](auto& c) { c.type("integer").default_("0"); })
          .column("last_message_at", &T::last_message_at)
          .column("expired_at", &T::expired_at, [](auto& c) { c.index(); })
          .unique_index("uni_session_project_task", {"task_id", "project_id"})
          .build();
  return t;
}

const sql::Table<SessionMessage>& SessionMessage::table() {
  using T = SessionMessage;
  // chunks, artifacts and attachments have to stay nullable, because their types write an empty
  // list as NULL; adding not_null would make every message without them fail to insert. content is
  // the opposite: it must be present, though an empty string passes, and error_msg is a separate
  // column. Omitted message_type and status become 'text' and 'complete', so a message still in
  // progress needs its status set explicitly. sequence has no default and must be supplied.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "SessionMessage")
          .standard()
          .column("session_id", &T::session_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("role", &T::role, [](auto& c) { c.type("varchar(50)").not_null(); })
          .column("content", &T::content, [](auto& c) { c.type("text").not_null(); })
          .column("error_msg", &T::error_msg, [](auto& c) { c.type("text"); })
          .column("message_type", &T::message_type, [](auto& c) { c.type("varchar(50)").default_("'text'"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").default_("'complete'"); })
          .column("chunks", &T::chunks, [](auto& c) { c.type("jsonb"); })
          .column("artifacts", &T::artifacts, [](auto& c) { c.type("jsonb"); })
          .column("attachments", &T::attachments, [](auto& c) { c.type("jsonb"); })
          .column("metadata", &T::metadata, [](auto& c) { c.type("jsonb"); })
          .column("usage", &T::usage, [](auto& c) { c.type("jsonb"); })
          .column("sequence", &T::sequence, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("timestamp", &T::timestamp, [](auto& c) { c.type("bigint"); })
          .column("sender_uin", &T::sender_uin, [](auto& c) { c.type("bigint").default_("0"); })
          .column("sender_name", &T::sender_name, [](auto& c) { c.type("varchar(255)").default_("''"); })
          .column("run_id", &T::run_id, [](auto& c) { c.type("varchar(255)").default_("''"); })
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("bigint").default_("0").index(); })
          .column("automation_execution_id", &T::automation_execution_id, [](auto& c) { c.type("bigint").index(); })
          .build();
  return t;
}

const sql::Table<MessageResource>& MessageResource::table() {
  using T = MessageResource;
  // session_id is stored next to message_id, so the resources of a session can be found without
  // joining through its messages. Nothing in the table ties the two together, so the writer must
  // take both from the same message. resource_id is a string here, unlike the bigint column of
  // that name in ProjectFile. seq defaults to 0 and is not unique, so equal values are accepted.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "MessageResource")
          .standard()
          .column("resource_id", &T::resource_id, [](auto& c) { c.type("varchar(255)").not_null().index(); })
          .column("message_id", &T::message_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("session_id", &T::session_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().default_("0").index(); })
          .column("uin", &T::uin, [](auto& c) { c.type("bigint").default_("0").index(); })
          .column("resource_type", &T::resource_type, [](auto& c) { c.type("varchar(50)").not_null().index(); })
          .column("resource_key", &T::resource_key, [](auto& c) { c.type("varchar(255)").not_null().index(); })
          .column("resource_name", &T::resource_name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("invoke_type", &T::invoke_type, [](auto& c) { c.type("varchar(50)").not_null(); })
          .column("seq", &T::seq, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .build();
  return t;
}

const sql::Table<WorkbenchRecentContext>& WorkbenchRecentContext::table() {
  using T = WorkbenchRecentContext;
  // The unique index on org_id and uin leaves room for one row per pair, so recording a newer
  // context means updating that row, not inserting another. Both columns are not_null for the
  // index to hold, since NULLs would slip past it. project_id is required, while task_id may be
  // missing when the context is a project alone.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "WorkbenchRecentContext")
          .standard()
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null(); })
          .column("uin", &T::uin, [](auto& c) { c.type("integer").not_null(); })
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("task_id", &T::task_id, [](auto& c) { c.type("bigint").index(); })
          .column("used_at", &T::used_at, [](auto& c) { c.not_null().index(); })
          .unique_index("uni_workbench_recent_context", {"org_id", "uin"})
          .build();
  return t;
}

const sql::Table<FileUpload>& FileUpload::table() {
  using T = FileUpload;
  // The check ties the scope to the ids: 'organization' needs org_id and owner_id above 0, and
  // 'system' needs both to be exactly 0. As the scope defaults to 'organization', an insert with
  // ids 0 and 0 that omits it is refused. Any other scope fails both branches, so a new one needs
  // the check extended first. sha256 has room for the 64 hex digits of a digest, and its index is
  // not unique, so the same content may be uploaded more than once.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "FileUpload")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("owner_scope", &T::owner_scope,
                  [](auto& c) { c.type("varchar(32)").not_null().default_("'organization'").index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("owner_id", &T::owner_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("filename", &T::filename, [](auto& c) { c.type("varchar(500)"); })
          .column("original_name", &T::original_name, [](auto& c) { c.type("varchar(500)"); })
          .column("mime_type", &T::mime_type, [](auto& c) { c.type("varchar(100)"); })
          .column("file_size", &T::file_size, [](auto& c) { c.type("bigint"); })
          .column("storage_uri", &T::storage_uri, [](auto& c) { c.type("varchar(500)").not_null(); })
          .column("sha256", &T::sha256, [](auto& c) { c.type("varchar(64)").index(); })
          .column("purpose", &T::purpose, [](auto& c) { c.type("varchar(50)").index(); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").not_null().default_("'active'").index(); })
          .column("metadata", &T::metadata, [](auto& c) { c.type("jsonb"); })
          .check("chk_file_upload_owner_scope",
                 "(owner_scope = 'organization' AND org_id > 0 AND owner_id > 0) OR (owner_scope = 'system' AND "
                 "org_id = 0 AND owner_id = 0)")
          .build();
  return t;
}

}  // namespace malvoss::types
