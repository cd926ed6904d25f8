// The command-line client of the server API: one HTTP request per call to
// "<base>/v1/<action or path>", the envelope decoded, each failure an error with a fixed text
// whose cause stays matchable ("send request: ...", "api error [40401]: ...").
//
//   cli::Endpoint ep{.server_addr = "127.0.0.1:8080", .auth_token = token};
//   auto projects = cli::list_projects(ctx, ep, req);   // Result<Fetched<ProjectList>>
//
// A call's answer carries the decoded record and the `data` text as it came, so JSON output
// keeps every member and each time stamp's offset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "service/automation/automation.hpp"
#include "service/conversation/messages.hpp"
#include "service/plugin/contract.hpp"
#include "service/project/project.hpp"
#include "service/task/task.hpp"

namespace malvoss::platform::http {
class Client;
}

namespace malvoss::cli {

// Where the calls go. `server_addr` is a host and port ("http://" is put in front) or a base
// URL that already names "http://" or "https://".
struct Endpoint {
  std::string server_addr{};
  std::string auth_token{};  // empty: no "Authorization" header
  std::string ca_file{};     // PEM roots replacing the system's (tests); empty: the system's
};

// The base the paths hang under, without a trailing "/v1/".
std::string base_url(std::string_view server_addr);

// The envelope as the client reads it.
struct ApiResponse {
  std::int64_t code = 0;
  std::string req_id;
  std::string message;
  platform::json::RawJson data;  // empty when absent
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = ApiResponse;
    return json::record("apiResponse", json::field("code", &T::code), json::field("req_id", &T::req_id),
                        json::field("message", &T::message), json::field("data", &T::data));
  }
};

using ExtraHeaders = std::map<std::string, std::string>;

// A decoded answer and its `data` as it came ("" when the answer had none or null).
template <class T>
struct Fetched {
  T value{};
  std::string raw;
};

// One exchange; the answer's `data` text as it came ("" when absent).
struct Call {
  std::string method = "POST";
  std::string path;     // action name or resource path, after "/v1/"
  std::string body;     // POST: the encoded request record
  ExtraHeaders headers; // POST only
};
platform::Result<std::string> do_request(const platform::Context& ctx, const Endpoint& ep, const Call& call);

namespace detail {
// One client per set of trusted roots (its curl handles reused between calls): with the 30 s
// call limit, or none (a stream's limit is its request's own).
const platform::http::Client& shared_client(const std::string& ca_file, bool call_limit);

// Data that a POST or GET answer may leave out: nothing, white space or null.
bool no_data(std::string_view raw);

template <class Res>
platform::Result<Fetched<Res>> finish(platform::Result<std::string> raw, bool list) {
  if (!raw) return platform::fail(raw.error());
  Fetched<Res> out;
  if (list || !no_data(*raw)) {
    if (auto st = platform::json::decode_into(*raw, out.value); !st)
      return platform::fail(platform::wrap(st.error(), "decode data"));
  }
  if (!no_data(*raw)) out.raw = std::move(*raw);
  return out;
}

template <class Req>
platform::Result<std::string> marshal(const Req& req) {
  auto body = platform::json::encode(req);
  if (!body) return platform::fail(platform::wrap(body.error(), "marshal request"));
  return body;
}
}  // namespace detail

// POST of `req` as JSON to `action`; the data decoded into Res unless it is absent or null.
template <class Res, class Req>
platform::Result<Fetched<Res>> do_post_request(const platform::Context& ctx, const Endpoint& ep,
                                               std::string_view action, const ExtraHeaders& headers,
                                               const Req& req) {
  auto body = detail::marshal(req);
  if (!body) return platform::fail(body.error());
  return detail::finish<Res>(do_request(ctx, ep, Call{"POST", std::string(action), std::move(*body), headers}),
                             false);
}

// As do_post_request, but the data is always decoded: an answer without it fails.
template <class Res, class Req>
platform::Result<Fetched<Res>> do_list_request(const platform::Context& ctx, const Endpoint& ep,
                                               std::string_view action, const ExtraHeaders& headers,
                                               const Req& req) {
  auto body = detail::marshal(req);
  if (!body) return platform::fail(body.error());
  return detail::finish<Res>(do_request(ctx, ep, Call{"POST", std::string(action), std::move(*body), headers}),
                             true);
}

template <class Res>
platform::Result<Fetched<Res>> do_get_request(const platform::Context& ctx, const Endpoint& ep, std::string_view path) {
  return detail::finish<Res>(do_request(ctx, ep, Call{"GET", std::string(path), {}, {}}), false);
}

// The few members the commands read of a teammate; the rest stays in the raw text.
struct Teammate {
  std::uint64_t id = 0;
  std::string public_id;
  std::string name;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = Teammate;
    return json::record("DigitalAssistantDetail", json::field("id", &T::id), json::field("public_id", &T::public_id),
                        json::field("name", &T::name));
  }
};

struct OrgMember {
  std::string user_name;
  std::string user_login;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = OrgMember;
    return json::record("OrgMember", json::field("user_name", &T::user_name),
                        json::field("user_login", &T::user_login));
  }
};

// The session list's filters: each one absent unless given; a given empty value is sent.
struct ListSessionsRequest : types::Pagination {
  std::optional<std::string> type{};
  std::optional<std::string> status{};
  std::optional<std::string> assistant_id{};
  std::optional<std::string> keyword{};
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = ListSessionsRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("ListSessionsRequest", json::field("type", &T::type, o), json::field("status", &T::status, o),
                        json::field("assistant_id", &T::assistant_id, o), json::field("keyword", &T::keyword, o),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), o),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), o),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), o));
  }
};

using Session = service::project::Session;

struct SessionList {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<Session> items{};
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = SessionList;
    return json::record("SessionList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

// The members of a stored message that the commands show; its attachments stay as they came.
struct SessionMessage {
  std::string role{};
  std::string content{};
  std::string message_type{};
  platform::json::RawJson attachments{};
  std::int64_t sequence = 0;
  platform::TimePoint created_at = platform::kZeroTime;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = SessionMessage;
    return json::record("SessionMessage", json::field("role", &T::role), json::field("content", &T::content),
                        json::field("message_type", &T::message_type), json::field("attachments", &T::attachments),
                        json::field("sequence", &T::sequence), json::field("created_at", &T::created_at));
  }
};

struct MessageList {
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::vector<SessionMessage> items{};
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = MessageList;
    return json::record("MessageList", json::field("total", &T::total), json::field("page", &T::page),
                        json::field("items", &T::items));
  }
};

using service::conversation::NewMessageRequest;
using service::conversation::NewMessageResponse;
using service::project::FileTreeNode;
using service::project::ListProjectsRequest;
using service::project::Project;
using service::project::ProjectDetail;
using service::project::ProjectList;
using service::task::ListTasksRequest;
using service::task::Task;
using service::task::TaskList;

platform::Result<Fetched<Task>> get_task(const platform::Context& ctx, const Endpoint& ep, std::string_view public_id);
platform::Result<Fetched<Project>> get_project(const platform::Context& ctx, const Endpoint& ep,
                                               std::string_view public_id);
platform::Result<Fetched<ProjectDetail>> detail_project(const platform::Context& ctx, const Endpoint& ep,
                                                        std::string_view public_id);
platform::Result<Fetched<Teammate>> get_digital_assistant_by_id(const platform::Context& ctx, const Endpoint& ep,
                                                                std::uint64_t id);
platform::Result<Fetched<OrgMember>> get_org_member_by_uin(const platform::Context& ctx, const Endpoint& ep,
                                                           std::uint64_t uin);
// The member's user_name, else its user_login; "" when the lookup fails.
std::string resolve_user_name(const platform::Context& ctx, const Endpoint& ep, std::uint64_t uin);
// "projects/<id>/files" with "resource_type" then "task_id", each only when not empty.
std::string project_files_path(std::string_view project_id, std::string_view resource_type, std::string_view task_id);
platform::Result<Fetched<std::vector<FileTreeNode>>> list_project_files(const platform::Context& ctx,
                                                                        const Endpoint& ep,
                                                                        std::string_view project_id,
                                                                        std::string_view resource_type,
                                                                        std::string_view task_id);
platform::Result<Fetched<ProjectList>> list_projects(const platform::Context& ctx, const Endpoint& ep,
                                                     const ListProjectsRequest& req);
platform::Result<Fetched<TaskList>> list_tasks(const platform::Context& ctx, const Endpoint& ep,
                                               const ListTasksRequest& req);
platform::Result<Fetched<Session>> get_session(const platform::Context& ctx, const Endpoint& ep,
                                               std::string_view session_id);
// A page or per-page of 0 is left out of the request.
platform::Result<Fetched<MessageList>> get_session_messages(const platform::Context& ctx, const Endpoint& ep,
                                                            std::string_view session_id, std::int64_t page,
                                                            std::int64_t per_page);
platform::Result<Fetched<SessionList>> list_sessions(const platform::Context& ctx, const Endpoint& ep,
                                                     const ListSessionsRequest& req);

// "plugins", with "?keyword=..&kind=..&[limit=..&][offset=..&]status=.." (form-encoded, keys
// sorted) when a request is given.
std::string organization_plugins_path(const service::plugin::ListPluginsRequest* req);
platform::Result<Fetched<service::plugin::ListPluginsResponse>> list_organization_plugins(
    const platform::Context& ctx, const Endpoint& ep, const service::plugin::ListPluginsRequest* req = nullptr);
platform::Result<Fetched<std::vector<service::project::ProjectPlugin>>> list_project_plugins(
    const platform::Context& ctx, const Endpoint& ep, const service::project::ListProjectPluginsRequest& req);
platform::Result<Fetched<service::project::ProjectPluginMutationResult>> add_project_plugin(
    const platform::Context& ctx, const Endpoint& ep, const service::project::UpdateProjectPluginRequest& req);
platform::Result<Fetched<service::project::ProjectPluginMutationResult>> remove_project_plugin(
    const platform::Context& ctx, const Endpoint& ep, const service::project::UpdateProjectPluginRequest& req);

// The target user header of the automation calls: none for an absent or zero id.
ExtraHeaders automation_target_headers(std::optional<std::uint64_t> target_user_id);
platform::Result<Fetched<service::automation::AutomationList>> list_automations(
    const platform::Context& ctx, const Endpoint& ep, const service::automation::ListAutomationsRequest& req,
    std::optional<std::uint64_t> target_user_id = std::nullopt);
platform::Result<Fetched<service::automation::Automation>> get_automation(
    const platform::Context& ctx, const Endpoint& ep, std::string_view public_id,
    std::optional<std::uint64_t> target_user_id = std::nullopt);
platform::Result<Fetched<service::automation::Automation>> create_automation(
    const platform::Context& ctx, const Endpoint& ep, const service::automation::CreateAutomationRequest& req,
    std::optional<std::uint64_t> target_user_id = std::nullopt);
platform::Result<Fetched<service::automation::Automation>> update_automation(
    const platform::Context& ctx, const Endpoint& ep, std::string_view public_id,
    const service::automation::UpdateAutomationRequest& req,
    std::optional<std::uint64_t> target_user_id = std::nullopt);
platform::Status delete_automation(const platform::Context& ctx, const Endpoint& ep, std::string_view public_id,
                                   std::optional<std::uint64_t> target_user_id = std::nullopt);

}  // namespace malvoss::cli
