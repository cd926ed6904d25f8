// Automations: the contract of the automation service with its records and error texts, and
// the service over the server database. An automation belongs to one organisation and one
// owner (uin); every operation acts for the request's caller, and a worker acts for the user
// named by the target-user value of the request Context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/response/schedule.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"

namespace malvoss::adapter::permission {
// Declared only, since a shared_ptr member does not need the complete type; code that calls the
// service includes its header.
class PermissionService;
}

namespace malvoss::service::automation {

using platform::Context;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// The user a worker acts for; the HTTP layer sets it from "X-Tovrin-Target-User-Id".
inline const platform::ContextKey<std::uint64_t> kAutomationTargetUserIDKey{"automation_target_user_id"};

// The texts are the contract: the HTTP layer maps them to its answers. A caller without an
// organisation gets the permission room's "user not authenticated or org not set".
inline const platform::Error ErrTargetUserRequired = platform::Error::make("automation target user id is required");
inline const platform::Error ErrAutomationForbidden = platform::Error::make("automation forbidden");
inline const platform::Error ErrAutomationNotFound = platform::Error::make("automation not found");
inline const platform::Error ErrInvalidAutomationName = platform::Error::make("invalid automation name");
inline const platform::Error ErrInvalidAutomationInstruction = platform::Error::make("invalid automation instruction");
inline const platform::Error ErrNoDefaultAssistant = platform::Error::make("no default assistant in organization");
inline const platform::Error ErrLinkProjectNotFound = platform::Error::make("automation link project not found");
inline const platform::Error ErrLinkProjectForbidden = platform::Error::make("automation link project forbidden");
inline const platform::Error ErrLinkProjectUnavailable = platform::Error::make("automation link project unavailable");
// From here the texts are snake_case codes instead of sentences. Both styles belong to the
// contract, so making them alike would change what the HTTP layer matches.
inline const platform::Error ErrProjectChangeConflict = platform::Error::make("automation_project_change_conflict");
inline const platform::Error ErrRunInProgress = platform::Error::make("automation_run_in_progress");
inline const platform::Error ErrExecutionNotFound = platform::Error::make("automation_execution_not_found");

// Counted in runes, not bytes: a name of 50 Chinese characters takes 150 bytes in UTF-8 and is
// still within the limit, so size() is the wrong measure.
inline constexpr std::size_t kMaxAutomationNameRunes = 50;

// ---- Requests ----

struct CreateAutomationRequest {
  std::string name{};
  std::string instruction{};
  std::optional<bool> enabled{};  // absent: enabled
  std::string schedule_mode{};
  // Optional although the record marks it required, so that a schedule which was not sent can be
  // told from one whose members all have their defaults.
  std::optional<api::response::AutomationScheduleInput> schedule{};
  std::string timezone{};
  std::string project_public_id{};
  // Ties each JSON key to its member by a member pointer. The key strings are the wire format: a
  // C++ member can be renamed freely, a key cannot without changing what clients send. Name, mode
  // and schedule are the required ones.
  static constexpr auto json_record() {
    using T = CreateAutomationRequest;
    return json::record("CreateAutomationRequest", json::field("name", &T::name, json::required, "Name"),
                        json::field("instruction", &T::instruction, json::omitempty),
                        json::field("enabled", &T::enabled, json::omitempty),
                        json::field("schedule_mode", &T::schedule_mode, json::required, "ScheduleMode"),
                        json::field("schedule", &T::schedule, json::required, "Schedule"),
                        json::field("timezone", &T::timezone, json::omitempty),
                        json::field("project_public_id", &T::project_public_id, json::omitempty));
  }
};

// Absent members leave the automation as it is; so does a blank name.
struct UpdateAutomationRequest {
  // A plain string, unlike the other members, because absent and blank mean the same here and need
  // not be told apart.
  std::string name{};
  // Optional, so an empty instruction that was sent stays distinct from one that was left out.
  std::optional<std::string> instruction{};
  // Three states are needed: true, false and not sent. With a plain bool, a request that only
  // changes the name would also carry false and look like an order to disable.
  std::optional<bool> enabled{};
  std::optional<std::string> schedule_mode{};
  std::optional<api::response::AutomationScheduleInput> schedule{};
  std::optional<std::string> timezone{};
  std::optional<std::string> project_public_id{};  // blank: remove the link
  // No key is required, since a change may name a single member: {"enabled": false} fills enabled
  // and leaves each other optional empty.
  static constexpr auto json_record() {
    using T = UpdateAutomationRequest;
    return json::record("UpdateAutomationRequest", json::field("name", &T::name, json::omitempty),
                        json::field("instruction", &T::instruction, json::omitempty),
                        json::field("enabled", &T::enabled, json::omitempty),
                        json::field("schedule_mode", &T::schedule_mode, json::omitempty),
                        json::field("schedule", &T::schedule, json::omitempty),
                        json::field("timezone", &T::timezone, json::omitempty),
                        json::field("project_public_id", &T::project_public_id, json::omitempty));
  }
};

// Offset, limit and list_all come from the pagination base; the filters are added here.
struct ListAutomationsRequest : types::Pagination {
  std::string keyword{};
  // Optional so that asking for the disabled automations (false) differs from not filtering by
  // this at all.
  std::optional<bool> enabled{};
  std::string schedule_mode{};
  // The casts are needed because a pointer to an inherited member has the base class in its type.
  // They turn it into a pointer to member of T, so that each field of the record speaks of the
  // same class.
  static constexpr auto json_record() {
    using T = ListAutomationsRequest;
    return json::record("ListAutomationsRequest", json::field("keyword", &T::keyword, json::omitempty),
                        json::field("enabled", &T::enabled, json::omitempty),
                        json::field("schedule_mode", &T::schedule_mode, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

struct ListAutomationExecutionsRequest : types::Pagination {
  // The one key marked required here; status and paging may be left out.
  std::string public_id{};
  std::string status{};
  // The inherited paging members need the same casts as in ListAutomationsRequest.
  static constexpr auto json_record() {
    using T = ListAutomationExecutionsRequest;
    return json::record("ListAutomationExecutionsRequest", json::field("public_id", &T::public_id, json::required, "PublicID"),
                        json::field("status", &T::status, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

// ---- Answers (times in UTC) ----

struct Automation {
  std::string public_id{};
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::string name{};
  std::string instruction{};
  bool enabled = true;
  std::string schedule_mode{};
  // Not marked omitempty in the record, unlike next_run_at, so the key belongs to the answer even
  // without a spec.
  std::optional<types::AutomationScheduleSpec> schedule_spec{};
  std::string timezone{};
  std::uint64_t assistant_id = 0;
  // Empty when no next run is set; a default TimePoint would instead read as a real moment, the
  // epoch.
  std::optional<platform::TimePoint> next_run_at{};
  std::string summary{};
  platform::TimePoint created_at{};
  platform::TimePoint updated_at{};
  // Written even when false, whereas the blank last-execution members below are left out, so a
  // client can read this flag without testing for the key.
  bool has_active_execution = false;
  std::string last_execution_status{};
  std::optional<platform::TimePoint> last_execution_time{};
  std::string last_execution_public_id{};
  // In this and the other omitempty ids, 0 stands for none. With project_id 0 and both project
  // texts empty, the answer holds no project key at all.
  std::uint64_t last_task_id = 0;
  std::uint64_t project_id = 0;
  std::string project_public_id{};
  std::string project_name{};
  // Keys marked omitempty may be missing from an answer, the others are part of each one. Moving a
  // key between the two groups therefore changes the contract for clients, even though no name
  // changes.
  static constexpr auto json_record() {
    using T = Automation;
    return json::record(
        "Automation", json::field("public_id", &T::public_id), json::field("org_id", &T::org_id),
        json::field("owner_id", &T::owner_id), json::field("name", &T::name),
        json::field("instruction", &T::instruction, json::omitempty), json::field("enabled", &T::enabled),
        json::field("schedule_mode", &T::schedule_mode), json::field("schedule_spec", &T::schedule_spec),
        json::field("timezone", &T::timezone), json::field("assistant_id", &T::assistant_id),
        json::field("next_run_at", &T::next_run_at, json::omitempty),
        json::field("summary", &T::summary, json::omitempty), json::field("created_at", &T::created_at),
        json::field("updated_at", &T::updated_at), json::field("has_active_execution", &T::has_active_execution),
        json::field("last_execution_status", &T::last_execution_status, json::omitempty),
        json::field("last_execution_time", &T::last_execution_time, json::omitempty),
        json::field("last_execution_public_id", &T::last_execution_public_id, json::omitempty),
        json::field("last_task_id", &T::last_task_id, json::omitempty),
        json::field("project_id", &T::project_id, json::omitempty),
        json::field("project_public_id", &T::project_public_id, json::omitempty),
        json::field("project_name", &T::project_name, json::omitempty));
  }
};

// Shows one run of an automation: when it was due, what it was told to do, what was created for it
// and how it ended.
struct AutomationExecution {
  std::string public_id{};
  std::uint64_t automation_id = 0;
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::string trigger_type{};
  std::string status{};
  platform::TimePoint scheduled_at{};
  // The last moment at which the run may still be handed out. The dispatcher compares with a
  // strict greater-than, so a run looked at exactly then still goes out; without a value there is
  // no such limit.
  std::optional<platform::TimePoint> not_after{};
  std::optional<platform::TimePoint> started_at{};
  // Can be set while started_at is empty: the dispatcher closes a queued run that it gives up on
  // by setting the finish time and the error alone.
  std::optional<platform::TimePoint> finished_at{};
  // The snapshots are what the dispatcher works from: title, description, message text and
  // assistant come from here and not from the automation, so a later edit does not change a run
  // already queued. The time zone in the task title is the exception and is read from the
  // automation.
  std::string name_snapshot{};
  std::string instruction_snapshot{};
  std::uint64_t assistant_id_snapshot = 0;
  std::int64_t missed_count = 0;
  std::uint64_t project_id = 0;
  // 0 until known, and then left out of the JSON. The dispatcher records the task, session and
  // message ids in one step, after the message has been posted or found.
  std::uint64_t task_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::string project_public_id{};
  std::string task_public_id{};
  std::string session_public_id{};
  std::string message_public_id{};  // never filled
  std::string run_id{};
  // Goes up for a dispatch as well as for a failed try: a run whose project step failed once and
  // which then went out ends at 2. It is written even when 0.
  std::int64_t attempt_count = 0;
  // A fixed code for programs, such as "automation_dispatch_failed", next to the text for people
  // in error_msg. The dispatcher cuts both to 500 runes.
  std::string error_code{};
  std::string error_msg{};
  platform::TimePoint created_at{};
  // Snapshot name, assistant and the two counters are written even when empty or 0; links,
  // optional times and errors appear once they hold something.
  static constexpr auto json_record() {
    using T = AutomationExecution;
    return json::record(
        "AutomationExecution", json::field("public_id", &T::public_id),
        json::field("automation_id", &T::automation_id), json::field("org_id", &T::org_id),
        json::field("owner_id", &T::owner_id), json::field("trigger_type", &T::trigger_type),
        json::field("status", &T::status), json::field("scheduled_at", &T::scheduled_at),
        json::field("not_after", &T::not_after, json::omitempty),
        json::field("started_at", &T::started_at, json::omitempty),
        json::field("finished_at", &T::finished_at, json::omitempty),
        json::field("name_snapshot", &T::name_snapshot),
        json::field("instruction_snapshot", &T::instruction_snapshot, json::omitempty),
        json::field("assistant_id_snapshot", &T::assistant_id_snapshot),
        json::field("missed_count", &T::missed_count), json::field("project_id", &T::project_id, json::omitempty),
        json::field("task_id", &T::task_id, json::omitempty), json::field("session_id", &T::session_id, json::omitempty),
        json::field("message_id", &T::message_id, json::omitempty),
        json::field("project_public_id", &T::project_public_id, json::omitempty),
        json::field("task_public_id", &T::task_public_id, json::omitempty),
        json::field("session_public_id", &T::session_public_id, json::omitempty),
        json::field("message_public_id", &T::message_public_id, json::omitempty),
        json::field("run_id", &T::run_id, json::omitempty), json::field("attempt_count", &T::attempt_count),
        json::field("error_code", &T::error_code, json::omitempty),
        json::field("error_msg", &T::error_msg, json::omitempty), json::field("created_at", &T::created_at));
  }
};

// The total is a member of its own because the items are one page only: with total 45, offset 40
// and limit 20, there are just 5 left to show.
struct AutomationList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<Automation> items{};
  static constexpr auto json_record() {
    using T = AutomationList;
    // No key is omitempty, so an empty page still carries its items key and its numbers.
    return json::record("AutomationList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

// The same paging shape as AutomationList, with executions as the items.
struct AutomationExecutionList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<AutomationExecution> items{};
  static constexpr auto json_record() {
    using T = AutomationExecutionList;
    return json::record("AutomationExecutionList", json::field("total", &T::total),
                        json::field("offset", &T::offset), json::field("limit", &T::limit),
                        json::field("items", &T::items));
  }
};

// ---- The service ----

class AutomationService {
 public:
  virtual ~AutomationService() = default;
  // Each operation is const because callers hold the service as a shared_ptr to const, through
  // which a non-const method could not be called.
  virtual Result<Automation> create_automation(const Context& ctx, const CreateAutomationRequest& req) const = 0;
  virtual Status delete_automation(const Context& ctx, std::string_view public_id) const = 0;
  virtual Result<Automation> get_automation(const Context& ctx, std::string_view public_id) const = 0;
  virtual Result<AutomationExecution> get_automation_execution(const Context& ctx,
                                                               std::string_view public_id) const = 0;
  virtual Result<AutomationExecutionList> list_automation_executions(
      const Context& ctx, const ListAutomationExecutionsRequest& req) const = 0;
  virtual Result<AutomationList> list_automations(const Context& ctx, const ListAutomationsRequest& req) const = 0;
  // Answers with the execution and not the automation, so the caller has a public id by which to
  // follow this run.
  virtual Result<AutomationExecution> run_automation_now(const Context& ctx, std::string_view public_id) const = 0;
  // The id is passed beside the request because the request body has no member for it.
  virtual Result<Automation> update_automation(const Context& ctx, std::string_view public_id,
                                               const UpdateAutomationRequest& req) const = 0;
};

struct AutomationServiceDeps {
  platform::sql::Db db;
  std::shared_ptr<const adapter::permission::PermissionService> perm;  // null: links are not permission-checked
  // Not owned, so a clock given here must live at least as long as the service.
  const platform::Clock* clock = nullptr;                              // null: the system clock
};

// Takes the dependencies by value, so the caller's struct may go away afterwards; what the clock
// pointer refers to may not.
std::shared_ptr<const AutomationService> new_automation_service(AutomationServiceDeps deps);

// "auto_" + a Base58 Snowflake id.
std::string generate_automation_public_id();
// "autoexec_" + a Base58 Snowflake id.
std::string new_auto_exec_public_id();

// The stored rows as the contract shows them, without enrichment.
Automation to_contract_automation(const types::Automation& a);
AutomationExecution to_contract_execution(const types::AutomationExecution& e);

}  // namespace malvoss::service::automation
