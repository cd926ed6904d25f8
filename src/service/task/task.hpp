// Tasks: the task service contract, its records, and the status machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "platform/time/time.hpp"
#include "service/project/project.hpp"
#include "types/automation.hpp"
#include "types/caller.hpp"
#include "types/work.hpp"

namespace malvoss::adapter::permission {
// Declared only, since this header just holds a shared pointer to it; files that include the
// header don't pull in the permission code.
class PermissionService;
}

namespace malvoss::service::task {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::TimePoint;
namespace json = platform::json;

// Inline gives the whole program one object per error, so the is() checks in different source
// files refer to the same one. A refused move carries this as its cause under a longer text.
inline const platform::Error ErrInvalidTaskStatusTransition =
    platform::Error::make("invalid task status transition");
// Returned for accept and reject when the task is in some other status, such as "created" or
// "in_progress".
inline const platform::Error ErrTaskNotPendingAcceptance = platform::Error::make("task is not pending acceptance");
// A title is checked after trimming. Creating with a blank one gives this error, while updating to
// a blank one gives the next.
inline const platform::Error ErrTitleRequired = platform::Error::make("title is required");
inline const platform::Error ErrTitleEmpty = platform::Error::make("title cannot be empty");
inline const platform::Error ErrTaskIDRequired = platform::Error::make("task_id is required");
// Applies to rejection only, and is raised before the database is touched.
inline const platform::Error ErrAcceptanceNoteRequired = platform::Error::make("acceptance note is required");
// Also covers an assistant from another organisation, which is not told apart from one that
// doesn't exist.
inline const platform::Error ErrAssigneeNotFound = platform::Error::make("digital assistant not found");

// These exact strings are stored in the rows and sent in JSON, so changing one would leave
// existing tasks with a status the table doesn't know. A new status also needs its edges in the
// transition table, otherwise no task can enter or leave it.
inline constexpr std::string_view kTaskStatusCreated = "created";
inline constexpr std::string_view kTaskStatusPendingAssignment = "pending_assignment";
inline constexpr std::string_view kTaskStatusInProgress = "in_progress";
inline constexpr std::string_view kTaskStatusPendingApproval = "pending_approval";
inline constexpr std::string_view kTaskStatusPendingAcceptance = "pending_acceptance";
inline constexpr std::string_view kTaskStatusCompleted = "completed";
inline constexpr std::string_view kTaskStatusFailed = "failed";
inline constexpr std::string_view kTaskStatusCancelled = "cancelled";
inline constexpr std::string_view kTaskStatusPaused = "paused";
// Used when a task is created with an empty type; an update does not fall back to it.
inline constexpr std::string_view kTaskTypeGeneral = "general";

// Equal statuses always pass, whatever they are; otherwise the move must be an edge of the
// table, else "invalid task status transition: <from> -> <to>" (matching
// ErrInvalidTaskStatusTransition). "completed" and "cancelled" are final.
Status validate_task_status_transition(std::string_view from, std::string_view to);

// ---- Contract records ----

using TaskMetadata = project::ProjectMetadata;

struct CreateTaskRequest {
  std::string project_id{};
  std::string title{};
  std::string description{};
  std::string expected_output{};
  std::string acceptance_criteria{};
  // Optional, so that a missing type can be told from an empty one.
  std::optional<std::string> task_type{};
  // Must name an active assistant the caller's organisation can find; otherwise nothing is created
  // and an error is returned.
  std::optional<std::uint64_t> assignee_id{};
  std::optional<TimePoint> deadline{};
  // Raw JSON here, filtered by the service: only string tags, a string type and an object under
  // extra are kept.
  std::optional<json::RawJson> metadata{};
  // Ties JSON keys to members. A new member needs an entry here as well, or it is neither read nor
  // written.
  static constexpr auto json_record() {
    using T = CreateTaskRequest;
    return json::record("CreateTaskRequest", json::field("project_id", &T::project_id, json::required),
                        json::field("title", &T::title, json::required),
                        json::field("description", &T::description, json::omitempty),
                        json::field("expected_output", &T::expected_output, json::omitempty),
                        json::field("acceptance_criteria", &T::acceptance_criteria, json::omitempty),
                        json::field("task_type", &T::task_type, json::omitempty),
                        json::field("assignee_id", &T::assignee_id, json::omitempty),
                        json::field("deadline", &T::deadline, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

// Absent: unchanged.
struct UpdateTaskRequest {
  // Moves the task, and with it the right to view it, which follows the project. If an assignee is
  // sent along, it is bound to the old project first and then to the new one.
  std::optional<std::string> project_id{};
  // Absent leaves the title alone, but present and blank is an error, not a way to clear it.
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::string> expected_output{};
  std::optional<std::string> acceptance_criteria{};
  // An empty string is stored as it is.
  std::optional<std::string> task_type{};
  std::optional<std::uint64_t> assignee_id{};  // 0 clears
  // Trimmed, then checked against the transition table. Sending the current status again passes,
  // even for a completed task.
  std::optional<std::string> status{};
  std::optional<TimePoint> deadline{};
  // Replaces the stored metadata as a whole: sending only tags removes an earlier type and extra.
  std::optional<json::RawJson> metadata{};
  static constexpr auto json_record() {
    using T = UpdateTaskRequest;
    return json::record("UpdateTaskRequest", json::field("project_id", &T::project_id, json::omitempty),
                        json::field("title", &T::title, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("expected_output", &T::expected_output, json::omitempty),
                        json::field("acceptance_criteria", &T::acceptance_criteria, json::omitempty),
                        json::field("task_type", &T::task_type, json::omitempty),
                        json::field("assignee_id", &T::assignee_id, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("deadline", &T::deadline, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

// The paging keys sit at the top level beside the filters.
struct ListTasksRequest : types::Pagination {
  std::optional<std::string> keyword{};
  std::optional<std::string> status{};
  // A project the caller may not see makes the call fail. Without this filter the list covers the
  // projects the caller belongs to, and is empty if there are none.
  std::optional<std::string> project_id{};
  std::optional<std::string> task_type{};
  std::optional<std::uint64_t> assignee_id{};  // present: equality, 0 included
  static constexpr auto json_record() {
    using T = ListTasksRequest;
    // The three paging members are inherited, so their addresses have the base class's
    // member-pointer type. The casts turn them into pointers to members of this struct, like the
    // other fields.
    return json::record("ListTasksRequest", json::field("keyword", &T::keyword, json::omitempty),
                        json::field("status", &T::status, json::omitempty),
                        json::field("project_id", &T::project_id, json::omitempty),
                        json::field("task_type", &T::task_type, json::omitempty),
                        json::field("assignee_id", &T::assignee_id, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

// The public forms of a task and its session live with the project views, which show them too.
using Session = project::Session;
using Task = project::Task;

// Offset and limit are the values actually used, not those asked for: a request with limit 0
// reports 10.
struct TaskList {
  // Counts all matching tasks, not just this page: 12 even when the last page holds 2.
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<Task> items{};
  static constexpr auto json_record() {
    using T = TaskList;
    return json::record("TaskList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

struct TaskDeliverableFile {
  std::string file_public_id{};
  std::string relative_path{};
  std::string resource_type{};
  std::int64_t version_no = 0;
  // Starts at a fixed zero time, so a record that was never filled still holds a defined value.
  TimePoint updated_at = platform::kZeroTime;
  static constexpr auto json_record() {
    using T = TaskDeliverableFile;
    return json::record("TaskDeliverableFile", json::field("file_public_id", &T::file_public_id),
                        json::field("relative_path", &T::relative_path),
                        json::field("resource_type", &T::resource_type), json::field("version_no", &T::version_no),
                        json::field("updated_at", &T::updated_at));
  }
};

// What a task has produced. A task without a session still gets a full record with empty lists and
// texts, not an error.
struct TaskDeliverables {
  // The public id, such as "task_...", not the numeric row id.
  std::string task_id{};
  // Gathered from the assistant's messages in order, with each artifact listed once under its
  // first appearance; files attached by the user are left out.
  std::vector<types::MessageArtifact> artifacts{};
  std::vector<TaskDeliverableFile> files{};
  std::string git_commit{};
  std::string result_summary{};
  static constexpr auto json_record() {
    using T = TaskDeliverables;
    return json::record("TaskDeliverables", json::field("task_id", &T::task_id),
                        json::field("artifacts", &T::artifacts), json::field("files", &T::files),
                        json::field("git_commit", &T::git_commit), json::field("result_summary", &T::result_summary));
  }
};

struct AcceptTaskRequest {
  std::string task_id{};
  // Optional in the JSON because rejection shares this type. The service itself insists on a
  // non-blank note when rejecting.
  std::string note{};
  static constexpr auto json_record() {
    using T = AcceptTaskRequest;
    return json::record("AcceptTaskRequest", json::field("task_id", &T::task_id, json::required),
                        json::field("note", &T::note, json::omitempty));
  }
};
using RejectTaskRequest = AcceptTaskRequest;

struct GetTaskDeliverablesRequest {
  std::string task_id{};
  static constexpr auto json_record() {
    using T = GetTaskDeliverablesRequest;
    return json::record("GetTaskDeliverablesRequest", json::field("task_id", &T::task_id, json::required));
  }
};

// ---- The session service, as the rework message needs it ----

struct AddMessageRequest {
  // The rework message is sent as "user", so the assignee's run sees it as a request from a
  // person.
  std::string role{};
  std::string content{};
};

// Posts a message to a session as the caller and starts the assignee's run. The server wires the
// session service into it.
class TaskMessenger {
 public:
  // Implementations are held and destroyed through a base pointer, which needs a virtual
  // destructor.
  virtual ~TaskMessenger() = default;
  // A failure returned here makes reject_task fail as well and undo its change to the task.
  virtual Status add_message(const Context& ctx, std::string_view session_public_id,
                             const AddMessageRequest& req) const = 0;
};

// ---- The contract ----

class TaskService {
 public:
  virtual ~TaskService() = default;
  // Trims its text fields and returns the task as stored, including the name of its project.
  virtual Result<Task> create_task(const Context& ctx, const CreateTaskRequest& req) const = 0;
  // An unknown id, a deleted task and a task the caller may not see can all end in "task not
  // found"; a blank id is refused as missing.
  virtual Result<Task> get_task(const Context& ctx, std::string_view public_id) const = 0;
  virtual Result<Task> update_task(const Context& ctx, std::string_view public_id,
                                   const UpdateTaskRequest& req) const = 0;
  virtual Status delete_task(const Context& ctx, std::string_view public_id) const = 0;
  // Normalises the request's paging in place.
  virtual Result<TaskList> list_tasks(const Context& ctx, ListTasksRequest& req) const = 0;
  virtual Result<TaskDeliverables> get_task_deliverables(const Context& ctx, std::string_view task_id) const = 0;
  // Works only from "pending_acceptance" and leads to "completed", recording the caller and the
  // clock's time. The note may be blank.
  virtual Result<Task> accept_task(const Context& ctx, std::string_view task_id, std::string_view note) const = 0;
  // Sends the task back to "in_progress" with the trimmed note and clears the acceptor. If it has
  // a session, the note is also posted there as a request for rework.
  virtual Result<Task> reject_task(const Context& ctx, std::string_view task_id, std::string_view note) const = 0;
};

struct TaskServiceDeps {
  platform::sql::Db db;
  std::shared_ptr<const adapter::permission::PermissionService> perm;  // null: one over `db`
  std::shared_ptr<const TaskMessenger> messenger;  // null: no rework message
  // A plain pointer, so the service does not own the clock and the caller must keep it alive for
  // as long as the service is used.
  const platform::Clock* clock = nullptr;          // null: the system clock
};

// Takes the dependencies by value so a caller can move them in. The result is a pointer to const,
// which is enough because the contract's methods are const.
std::shared_ptr<const TaskService> new_task_service(TaskServiceDeps deps);

// Makes the teammate a member of the project (role "member") unless it is one; 0 does nothing.
// The caller must be allowed "assistant:use" on it; every read goes through `tx`.
Status bind_task_assignee(const Context& ctx, const platform::sql::Db& tx, const types::Caller& caller,
                          const types::Project& project, std::uint64_t assistant_id);

}  // namespace malvoss::service::task
