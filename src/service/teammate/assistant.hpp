// AI teammates (digital assistants): the contract of the teammate service and its records, the
// service over the server database, the worker launcher and worker provisioning, and the
// expertise rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/account/user.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "service/teammate/access.hpp"
#include "service/teammate/template.hpp"
#include "types/automation.hpp"

namespace malvoss::worker {
// Declared only, because this header merely names the type inside shared_ptr parameters. Code that
// calls its methods has to include the full header, as assistant.cpp does.
class WorkerScheduler;
}
namespace malvoss::service::deployment {
class WorkerProvisioningService;
}

namespace malvoss::service::teammate {

// Returned for a name that is blank after trimming, so "   " fails like "". In an update an empty
// name means no change and does not raise it.
inline const platform::Error ErrNameRequired = platform::Error::make("name is required");
// Raised by create and by a rename. The name check reports the same situation as available =
// false.
inline const platform::Error ErrNameExists = platform::Error::make("digital assistant name already exists");
// Concerns the id generated during creation, which the client does not choose.
inline const platform::Error ErrPublicIDExists =
    platform::Error::make("digital assistant with this public_id already exists");
inline const platform::Error ErrTemplateRoleNameLocked =
    platform::Error::make("template-created digital assistant role name cannot be modified");
inline const platform::Error ErrTemplateSystemPromptLocked =
    platform::Error::make("template-created digital assistant system prompt cannot be modified");
inline const platform::Error ErrTemplateExpertiseLocked =
    platform::Error::make("template-created digital assistant expertise cannot be modified");
// Returned for a template whose status is anything but "active"; a template that does not exist
// gives ErrTemplateNotFound.
inline const platform::Error ErrTemplateInactive = platform::Error::make("ai teammate template is inactive");
// Member settings.
inline const platform::Error ErrUserRepoMissing =
    platform::Error::make("digital assistant user repository is not configured");
inline const platform::Error ErrPublicIDRequired = platform::Error::make("public_id is required");
inline const platform::Error ErrInvalidVisibility = platform::Error::make("visibility must be public or private");
inline const platform::Error ErrMemberIDRequired = platform::Error::make("member user_public_id is required");
inline const platform::Error ErrDuplicateMember = platform::Error::make("duplicate member user_public_id");
inline const platform::Error ErrInvalidMemberRole = platform::Error::make("invalid member role");
inline const platform::Error ErrSecondOwner = platform::Error::make("only the current owner may hold the owner role");
inline const platform::Error ErrOwnerMissingInMembers = platform::Error::make("owner must be present in members");
inline const platform::Error ErrMemberNotInOrg = platform::Error::make("member is not an active organization member");
inline const platform::Error ErrMultipleOwners = platform::Error::make("digital assistant has multiple owners");
inline const platform::Error ErrOwnerMissing = platform::Error::make("digital assistant owner is missing");
inline const platform::Error ErrOwnerNotCurrent =
    platform::Error::make("owner must be the current digital assistant owner");

// ---- Contract records ----

struct DigitalAssistantPermission {
  // Not empty in records built by the service's view, which leaves the whole permission entry out
  // when the caller has no role.
  std::string role{};
  static constexpr auto json_record() {
    using T = DigitalAssistantPermission;
    return json::record("DigitalAssistantPermission", json::field("role", &T::role));
  }
};

// A short extract of the teammate's deployment row. The view copies the three fields unchanged, so
// status here is the worker's and not the teammate's.
struct WorkerDeploymentStatus {
  std::string public_id{};
  std::string status{};
  std::string last_error{};
  static constexpr auto json_record() {
    using T = WorkerDeploymentStatus;
    return json::record("WorkerDeploymentStatus", json::field("public_id", &T::public_id),
                        json::field("status", &T::status), json::field("last_error", &T::last_error, json::omitempty));
  }
};

struct DigitalAssistant {
  // Start of the client-facing record. It is separate from the stored row types::DigitalAssistant,
  // and several fields below are worked out for the caller, so the same teammate can look
  // different to two users.
  std::uint64_t id = 0;
  std::string public_id{};
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::string name{};
  // The name to display, not the raw column: it falls back to the template's name and then to the
  // teammate's, so it should not be written back as if it were stored.
  std::string role_name{};
  std::string description{};
  std::string avatar{};
  std::string status{};
  std::int64_t version = 0;
  // Filled only for owners and admins. With omitempty the key is left out otherwise, which to a
  // client looks the same as a prompt that is really empty.
  std::string system_prompt{};
  std::vector<std::string> expertise{};
  // An empty column is reported as "public", so clients need not know about that case.
  std::string visibility{};
  // Absent when the caller reaches the teammate through public visibility alone, and also when the
  // role lookup failed.
  std::optional<DigitalAssistantPermission> permission{};
  std::optional<std::uint64_t> template_id{};
  std::string source{};
  // Absent when the teammate has no deployment or its lookup failed; neither makes the request
  // fail.
  std::optional<WorkerDeploymentStatus> deployment{};
  TimePoint created_at{};
  TimePoint updated_at{};

  // The view's keys over member pointers of T, for the view and for records that embed it.
  template <class T>
  static constexpr auto record_of(const char* name) {
    using D = DigitalAssistant;
    using S = std::string;
    // A pointer to an inherited member has the base class in its type: &DigitalAssistantDetail::id
    // would still be a std::uint64_t DigitalAssistant::*. The casts turn each one into a member
    // pointer of T, so that all fields of a record agree on one class. A field added to the struct
    // must be listed here as well, or it will not reach the JSON.
    return json::record(
        name, json::field("id", static_cast<std::uint64_t T::*>(&D::id)),
        json::field("public_id", static_cast<S T::*>(&D::public_id)),
        json::field("org_id", static_cast<std::uint64_t T::*>(&D::org_id)),
        json::field("owner_id", static_cast<std::uint64_t T::*>(&D::owner_id)),
        json::field("name", static_cast<S T::*>(&D::name)), json::field("role_name", static_cast<S T::*>(&D::role_name)),
        json::field("description", static_cast<S T::*>(&D::description)),
        json::field("avatar", static_cast<S T::*>(&D::avatar)), json::field("status", static_cast<S T::*>(&D::status)),
        json::field("version", static_cast<std::int64_t T::*>(&D::version)),
        json::field("system_prompt", static_cast<S T::*>(&D::system_prompt), json::omitempty),
        json::field("expertise", static_cast<std::vector<S> T::*>(&D::expertise)),
        json::field("visibility", static_cast<S T::*>(&D::visibility)),
        json::field("permission", static_cast<std::optional<DigitalAssistantPermission> T::*>(&D::permission),
                    json::omitempty),
        json::field("template_id", static_cast<std::optional<std::uint64_t> T::*>(&D::template_id), json::omitempty),
        json::field("source", static_cast<S T::*>(&D::source)),
        json::field("deployment", static_cast<std::optional<WorkerDeploymentStatus> T::*>(&D::deployment),
                    json::omitempty),
        json::field("created_at", static_cast<TimePoint T::*>(&D::created_at)),
        json::field("updated_at", static_cast<TimePoint T::*>(&D::updated_at)));
  }

  // The plain case, in which T is the class itself and the casts change nothing.
  static constexpr auto json_record() { return record_of<DigitalAssistant>("DigitalAssistant"); }
};

// The view's keys at the top level of the object.
struct DigitalAssistantDetail : DigitalAssistant {
  // Hides the inherited json_record, which would describe the base class under the base's name.
  static constexpr auto json_record() {
    return record_of<DigitalAssistantDetail>("DigitalAssistantDetail");
  }
};

struct CreateDigitalAssistantRequest {
  // Trimmed by the service and must be free within the caller's organisation.
  std::string name{};
  // May be blank: the view then shows the template's name or the teammate's own.
  std::string role_name{};
  std::string description{};
  std::string avatar{};
  std::string system_prompt{};
  // Cleaned by normalize_expertise. If no label is left, labels are inferred from the name,
  // description and system prompt, so omitting them is not an error.
  std::vector<std::string> expertise{};
  // Stored as given; later it serves to find a fallback for the role name.
  std::optional<std::uint64_t> template_id{};
  // Trimmed, with "custom" used for a blank value. The value "template" turns on the field locks
  // of later updates.
  std::string source{};

  static constexpr auto json_record() {
    using T = CreateDigitalAssistantRequest;
    // Only the name is marked required. The service still tests it itself, because a name of
    // spaces is present and yet unusable.
    return json::record("CreateDigitalAssistantRequest", json::field("name", &T::name, json::required, "Name"),
                        json::field("role_name", &T::role_name), json::field("description", &T::description),
                        json::field("avatar", &T::avatar), json::field("system_prompt", &T::system_prompt),
                        json::field("expertise", &T::expertise),
                        json::field("template_id", &T::template_id, json::omitempty),
                        json::field("source", &T::source));
  }
};

// An absent optional field, or an empty plain string, leaves its column unchanged.
struct UpdateDigitalAssistantRequest {
  // Empty means unchanged, but a name made only of spaces is rejected with ErrNameRequired.
  std::string name{};
  std::string role_name{};
  // Being a plain string, it can be replaced but not cleared through this request, since "" reads
  // as no change. The same holds for the avatar.
  std::string description{};
  std::string avatar{};
  // Optional so that clearing can be told from leaving alone: absent keeps the prompt, while a
  // present "" empties it.
  std::optional<std::string> system_prompt{};
  // Absent keeps stored labels, but if none are stored the service infers some during the update.
  // A present empty list stores no labels, and {"Sales", " Sales "} becomes one label after
  // normalising.
  std::optional<std::vector<std::string>> expertise{};

  static constexpr auto json_record() {
    using T = UpdateDigitalAssistantRequest;
    return json::record("UpdateDigitalAssistantRequest", json::field("name", &T::name),
                        json::field("role_name", &T::role_name), json::field("description", &T::description),
                        json::field("avatar", &T::avatar),
                        json::field("system_prompt", &T::system_prompt, json::omitempty),
                        json::field("expertise", &T::expertise, json::omitempty));
  }
};

// Only the template id, name, description and avatar are used.
struct CreateDigitalAssistantFromTemplateRequest {
  // Must name an existing template whose status is "active".
  std::uint64_t template_id = 0;
  // Blank, even if made of spaces, takes the template's name; the description and avatar below
  // follow the same rule.
  std::string name{};
  // Has no effect on the result: the role name is taken from the template's name, just as the
  // prompt and expertise come from the template.
  std::string role_name{};
  std::string description{};
  std::string avatar{};
  std::string system_prompt{};
  std::vector<std::string> expertise{};

  static constexpr auto json_record() {
    using T = CreateDigitalAssistantFromTemplateRequest;
    return json::record("CreateDigitalAssistantFromTemplateRequest",
                        json::field("template_id", &T::template_id, json::required, "TemplateID"),
                        json::field("name", &T::name), json::field("role_name", &T::role_name),
                        json::field("description", &T::description), json::field("avatar", &T::avatar),
                        json::field("system_prompt", &T::system_prompt), json::field("expertise", &T::expertise));
  }
};

struct UpdateDigitalAssistantStatusRequest {
  // Saved as it comes, and it steers the worker: "active" marks the deployment active, while
  // "draft", "archived" and "inactive" stop it. Any other text changes only the row.
  std::string status{};
  static constexpr auto json_record() {
    using T = UpdateDigitalAssistantStatusRequest;
    return json::record("UpdateDigitalAssistantStatusRequest",
                        json::field("status", &T::status, json::required, "Status"));
  }
};

struct CheckDigitalAssistantNameRequest {
  std::string name{};
  // The teammate to leave out of the search, for a form that edits an existing one. If teammate 12
  // is called "Ada", asking for "Ada" with exclude_id 12 reports it as available, provided no
  // other teammate has the name.
  std::uint64_t exclude_id = 0;
  static constexpr auto json_record() {
    using T = CheckDigitalAssistantNameRequest;
    return json::record("CheckDigitalAssistantNameRequest", json::field("name", &T::name, json::required, "Name"),
                        json::field("exclude_id", &T::exclude_id, json::omitempty));
  }
};

struct CheckDigitalAssistantNameResponse {
  // True only for the moment of the check. Nothing is reserved, so create and update test the name
  // again.
  bool available = false;
  static constexpr auto json_record() {
    using T = CheckDigitalAssistantNameResponse;
    return json::record("CheckDigitalAssistantNameResponse", json::field("available", &T::available));
  }
};

struct ListDigitalAssistantRequest : types::Pagination {
  // Matched exactly whenever present, even when empty. The keyword and source below are ignored
  // when empty.
  std::optional<std::string> status{};
  std::optional<std::string> keyword{};
  std::optional<std::string> source{};

  static constexpr auto json_record() {
    using T = ListDigitalAssistantRequest;
    // offset, limit and list_all belong to the base types::Pagination, so their member pointers
    // are cast to this class to match the other fields.
    return json::record("ListDigitalAssistantRequest", json::field("status", &T::status, json::omitempty),
                        json::field("keyword", &T::keyword, json::omitempty),
                        json::field("source", &T::source, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

struct DigitalAssistantList {
  // The count reported by the query, which can exceed items.size() because items holds just the
  // rows of one page.
  std::int64_t total = 0;
  // Echoes the request's offset, as limit does its limit, so a client sees the values it sent.
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  // Full views, built separately for the caller: the prompt and permission can be present on one
  // item and missing on the next.
  std::vector<DigitalAssistant> items{};
  static constexpr auto json_record() {
    using T = DigitalAssistantList;
    return json::record("DigitalAssistantList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

// ---- Member settings ----

struct DigitalAssistantPermissionUserRef {
  // Users are named by their public id in these records; the numeric uin used in the access checks
  // does not appear in them.
  std::string public_id{};
  static constexpr auto json_record() {
    using T = DigitalAssistantPermissionUserRef;
    return json::record("DigitalAssistantPermissionUserRef", json::field("public_id", &T::public_id));
  }
};

struct DigitalAssistantPermissionMemberInput {
  // Nested, so one member reads {"user": {"public_id": "u1"}, "role": "admin"} in JSON. The output
  // record has the same shape.
  DigitalAssistantPermissionUserRef user{};
  std::string role{};
  static constexpr auto json_record() {
    using T = DigitalAssistantPermissionMemberInput;
    return json::record("DigitalAssistantPermissionMemberInput", json::field("user", &T::user),
                        json::field("role", &T::role));
  }
};

struct GetDigitalAssistantPermissionsRequest {
  // The only input the lookup needs. The service method takes this string directly instead of the
  // record.
  std::string public_id{};
  static constexpr auto json_record() {
    using T = GetDigitalAssistantPermissionsRequest;
    return json::record("GetDigitalAssistantPermissionsRequest",
                        json::field("public_id", &T::public_id, json::required, "PublicID"));
  }
};

struct UpdateDigitalAssistantPermissionsRequest {
  std::string public_id{};
  // Not marked required, unlike public_id, so a request without it gets past that mark with an
  // empty value.
  std::string visibility{};
  // A list of user and role pairs; the user part carries only an id, so names or avatars cannot be
  // changed through it.
  std::vector<DigitalAssistantPermissionMemberInput> members{};
  static constexpr auto json_record() {
    using T = UpdateDigitalAssistantPermissionsRequest;
    return json::record("UpdateDigitalAssistantPermissionsRequest",
                        json::field("public_id", &T::public_id, json::required, "PublicID"),
                        json::field("visibility", &T::visibility), json::field("members", &T::members));
  }
};

struct DigitalAssistantPermissionUserView {
  std::string public_id{};
  std::string name{};
  std::string email{};
  // Written under the key "avatar_url", not under the field's name, whereas the teammate's own
  // avatar uses "avatar". Renaming either side has to keep that key for clients.
  std::string avatar{};
  static constexpr auto json_record() {
    using T = DigitalAssistantPermissionUserView;
    return json::record("DigitalAssistantPermissionUserView", json::field("public_id", &T::public_id),
                        json::field("name", &T::name), json::field("email", &T::email, json::omitempty),
                        json::field("avatar_url", &T::avatar, json::omitempty));
  }
};

struct DigitalAssistantPermissionMemberView {
  // The same nesting as the input record, but with the profile fields a client needs to show the
  // member.
  DigitalAssistantPermissionUserView user{};
  std::string role{};
  static constexpr auto json_record() {
    using T = DigitalAssistantPermissionMemberView;
    return json::record("DigitalAssistantPermissionMemberView", json::field("user", &T::user),
                        json::field("role", &T::role));
  }
};

struct DigitalAssistantPermissionSettingsView {
  // Together with the members this is the whole answer of both permission methods. The teammate's
  // public id is not repeated, so the client has to remember which one it asked for.
  std::string visibility{};
  std::vector<DigitalAssistantPermissionMemberView> members{};
  static constexpr auto json_record() {
    using T = DigitalAssistantPermissionSettingsView;
    return json::record("DigitalAssistantPermissionSettingsView", json::field("visibility", &T::visibility),
                        json::field("members", &T::members));
  }
};

// ---- The service ----

// Every method reads the caller from the request Context and begins with the shared caller check.
class DigitalAssistantService {
 public:
  // Virtual because callers hold the service through this interface, and deleting an
  // implementation through a base pointer needs it.
  virtual ~DigitalAssistantService() = default;
  // A taken name is a successful answer with available = false; errors are kept for a blank name,
  // a failed caller check or a failed query.
  virtual Result<CheckDigitalAssistantNameResponse> check_digital_assistant_name(
      const Context& ctx, const CheckDigitalAssistantNameRequest& req) const = 0;
  // The result is a private draft owned by the caller. It has to be set to "active" through the
  // status method before it can be used.
  virtual Result<DigitalAssistant> create_digital_assistant(const Context& ctx,
                                                            const CreateDigitalAssistantRequest& req) const = 0;
  // Unlike the plain create, this returns a teammate that is already active.
  virtual Result<DigitalAssistantDetail> create_digital_assistant_from_template(
      const Context& ctx, const CreateDigitalAssistantFromTemplateRequest& req) const = 0;
  // Removes the permission resource and its bindings along with the teammate where those tables
  // exist.
  virtual Status delete_digital_assistant(const Context& ctx, std::uint64_t id) const = 0;
  // A teammate that is missing and one the caller may not see give the same error here and in the
  // lookup by public id, so the answer does not reveal which it was.
  virtual Result<DigitalAssistantDetail> get_digital_assistant_by_id(const Context& ctx, std::uint64_t id) const = 0;
  virtual Result<DigitalAssistantDetail> get_digital_assistant_by_public_id(const Context& ctx,
                                                                            std::string_view public_id) const = 0;
  virtual Result<DigitalAssistantPermissionSettingsView> get_digital_assistant_permissions(
      const Context& ctx, std::string_view public_id) const = 0;
  // Lists only what the caller may see, so total can differ between two users of one organisation.
  virtual Result<DigitalAssistantList> list_digital_assistant(const Context& ctx,
                                                              const ListDigitalAssistantRequest& req) const = 0;
  // Returns the view after the change, with the role name resolved and the prompt present only if
  // the caller's role allows it.
  virtual Result<DigitalAssistant> update_digital_assistant(const Context& ctx, std::uint64_t id,
                                                            const UpdateDigitalAssistantRequest& req) const = 0;
  // The one request passed by pointer, so an implementation has to deal with null.
  virtual Result<DigitalAssistantPermissionSettingsView> update_digital_assistant_permissions(
      const Context& ctx, const UpdateDigitalAssistantPermissionsRequest* req) const = 0;
  // Separate from the general update because it needs its own permission,
  // "assistant:status.update", and can start or stop the teammate's worker state. The general
  // update has no status field.
  virtual Status update_digital_assistant_status(const Context& ctx, std::uint64_t id,
                                                 const UpdateDigitalAssistantStatusRequest& req) const = 0;
};

// `scheduler`, `provisioning` and `users` may be null: without provisioning no worker is
// touched, without a launcher no process is stopped, and without a user repository the member
// settings fail.
std::shared_ptr<const DigitalAssistantService> new_digital_assistant_service(
    platform::sql::Db db, std::shared_ptr<worker::WorkerScheduler> scheduler,
    std::shared_ptr<const deployment::WorkerProvisioningService> provisioning,
    std::shared_ptr<const adapter::account::UserRepository> users);

// ---- Expertise ----

// Trimmed labels in order, without blanks or exact repeats (case counts); at most 8.
std::vector<std::string> normalize_expertise(const std::vector<std::string>& labels);
// The labels of the keyword groups whose keywords occur in the texts joined and lower-cased (at
// most 5, in group order); none matched: "通用助理".
std::vector<std::string> infer_assistant_expertise(std::string_view name, std::string_view description,
                                                   std::string_view system_prompt);

}  // namespace malvoss::service::teammate
