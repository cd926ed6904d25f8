/*
 * Sends the command line's calls to the server API and turns each reply into a typed result or an
 * error. The typed calls at the bottom pick an action name and a request record, and the templates
 * in the header encode the record. do_request then makes the exchange and unwraps the envelope,
 * and detail::finish decodes the data text. GET calls build their path and query here instead of a
 * body. The only state kept between calls is the set of HTTP clients in detail::shared_client,
 * which a mutex guards; address, token and root file come in with the Endpoint each time.
 */
#include "cli/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cli {

namespace {

using platform::fail;
using platform::wrap;
namespace http = platform::http;

constexpr auto kCallTimeout = std::chrono::seconds(30);

}  // namespace

// Looks up the client by the pair of root file and limit flag, building it on first use. Entries
// are never removed and each client sits behind its own unique_ptr, so the returned reference
// stays valid after the lock is released. The mutex covers only the lookup and the construction,
// not the sending, so a slow call doesn't hold up others that need a client.
const http::Client& detail::shared_client(const std::string& ca_file, bool call_limit) {
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<http::Client>> clients;
  std::lock_guard lock(mu);
  // operator[] inserts a null pointer for a new key, which the test below takes as "not built
  // yet". If construction throws, the null entry stays and the next call tries again.
  auto& c = clients[{ca_file, call_limit}];
  if (!c) {
    http::ClientOptions o;
    // Without the limit the option keeps the default from ClientOptions.
    if (call_limit) o.timeout = kCallTimeout;
    o.ca_file = ca_file;
    c = std::make_unique<http::Client>(std::move(o));
  }
  return *c;
}

std::string base_url(std::string_view server_addr) {
  if (server_addr.starts_with("http://") || server_addr.starts_with("https://")) return std::string(server_addr);
  return "http://" + std::string(server_addr);
}

// The text is trimmed first, so " null " counts as no data, but "{}", "[]" and "\"\"" are data and
// get decoded. detail::finish relies on this both to skip decoding and to leave the raw text
// empty.
bool detail::no_data(std::string_view raw) {
  const std::string_view t = platform::trim_space(raw);
  return t.empty() || t == "null";
}

// Works through the stages in order: check the URL, send, check the HTTP status, decode the
// envelope, check its code. Each stage fails with its own prefix, so the text tells how far the
// call got. Success returns only the envelope's data text, still undecoded.
platform::Result<std::string> do_request(const platform::Context& ctx, const Endpoint& ep, const Call& call) {
  http::Request req;
  req.method = call.method;
  req.url = base_url(ep.server_addr) + "/v1/" + call.path;
  // Parsed only to reject a bad address before anything is sent; the parsed value itself is
  // dropped and the request keeps the string.
  if (auto u = platform::url::parse_url(req.url); !u) return fail(wrap(u.error(), "create request"));
  if (call.method == "POST") {
    req.body = call.body;
    req.headers.set("Content-Type", "application/json");
  }
  if (!ep.auth_token.empty()) req.headers.set("Authorization", "Bearer " + ep.auth_token);
  // Extra headers go out with POST only, and a pair with an empty name or value is skipped. They
  // are set after the fixed headers above.
  if (call.method == "POST")
    for (const auto& [name, value] : call.headers)
      if (!name.empty() && !value.empty()) req.headers.set(name, value);

  auto resp = detail::shared_client(ep.ca_file, true).send(ctx, req);
  if (!resp) {
    // A failure once the head is in is a body read failure.
    return fail(wrap(resp.error(), resp.error().message().starts_with(call.method == "POST" ? "Post \"" : "Get \"")
                                       ? "send request"
                                       : "read response"));
  }
  // Any status but 200 fails, other 2xx codes included. The body goes into the text as it came,
  // since it need not be an envelope.
  if (resp->status != 200) return fail(fmt::format("unexpected status {}: {}", resp->status, resp->body));
  auto env = platform::json::decode<ApiResponse>(resp->body);
  if (!env) return fail(wrap(env.error(), "decode response"));
  // A 200 reply can still carry a failure: code 40401 with message "not found" gives "api error
  // [40401]: not found".
  if (env->code != 0) return fail(fmt::format("api error [{}]: {}", env->code, env->message));
  return std::move(env->data.text);
}

namespace {

// The request records from here on exist to be encoded as the body of one kind of call;
// PublicIdRequest{"a1"} becomes {"public_id":"a1"}.
struct PublicIdRequest {
  std::string public_id;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("publicIDRequest", json::field("public_id", &PublicIdRequest::public_id));
  }
};
struct IdRequest {
  std::uint64_t id = 0;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("idRequest", json::field("id", &IdRequest::id));
  }
};
struct UinRequest {
  std::uint64_t uin = 0;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("uinRequest", json::field("uin", &UinRequest::uin));
  }
};

struct SessionIdRequest {
  std::string session_id;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("sessionIDRequest", json::field("session_id", &SessionIdRequest::session_id));
  }
};
// With page 2 and per_page 0 the body is {"session_id":"s1","page":2}, which leaves the page size
// to the server.
struct GetSessionMessagesRequest {
  std::string session_id;
  std::int64_t page = 0;
  std::int64_t per_page = 0;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = GetSessionMessagesRequest;
    return json::record("GetSessionMessagesRequest", json::field("session_id", &T::session_id),
                        json::field("page", &T::page, json::omitempty),
                        json::field("per_page", &T::per_page, json::omitempty));
  }
};

}  // namespace

// A successful reply without data yields a default Session and an empty raw text, not an error.
// The same holds for the other calls here that go through do_post_request or do_get_request.
platform::Result<Fetched<Session>> get_session(const platform::Context& ctx, const Endpoint& ep,
                                               std::string_view session_id) {
  return do_post_request<Session>(ctx, ep, "GetSession", {}, SessionIdRequest{std::string(session_id)});
}

platform::Result<Fetched<MessageList>> get_session_messages(const platform::Context& ctx, const Endpoint& ep,
                                                            std::string_view session_id, std::int64_t page,
                                                            std::int64_t per_page) {
  return do_post_request<MessageList>(ctx, ep, "GetSessionMessages", {},
                                      GetSessionMessagesRequest{std::string(session_id), page, per_page});
}

// Goes through do_list_request, so a reply without data fails with "decode data" and can't be
// mistaken for an empty list.
platform::Result<Fetched<SessionList>> list_sessions(const platform::Context& ctx, const Endpoint& ep,
                                                     const ListSessionsRequest& req) {
  return do_list_request<SessionList>(ctx, ep, "ListSessions", {}, req);
}

platform::Result<Fetched<Task>> get_task(const platform::Context& ctx, const Endpoint& ep, std::string_view public_id) {
  return do_post_request<Task>(ctx, ep, "GetTask", {}, PublicIdRequest{std::string(public_id)});
}

platform::Result<Fetched<Project>> get_project(const platform::Context& ctx, const Endpoint& ep,
                                               std::string_view public_id) {
  return do_post_request<Project>(ctx, ep, "GetProject", {}, PublicIdRequest{std::string(public_id)});
}

platform::Result<Fetched<ProjectDetail>> detail_project(const platform::Context& ctx, const Endpoint& ep,
                                                        std::string_view public_id) {
  return do_post_request<ProjectDetail>(ctx, ep, "DetailProject", {}, PublicIdRequest{std::string(public_id)});
}

// Takes the numeric id, unlike the project and task calls, which look up by public_id.
platform::Result<Fetched<Teammate>> get_digital_assistant_by_id(const platform::Context& ctx, const Endpoint& ep,
                                                                std::uint64_t id) {
  return do_post_request<Teammate>(ctx, ep, "GetDigitalAssistant", {}, IdRequest{id});
}

platform::Result<Fetched<OrgMember>> get_org_member_by_uin(const platform::Context& ctx, const Endpoint& ep,
                                                           std::uint64_t uin) {
  return do_post_request<OrgMember>(ctx, ep, "GetOrgMember", {}, UinRequest{uin});
}

// The cause of a failed lookup is dropped, so a caller can't tell it from a member with both names
// empty.
std::string resolve_user_name(const platform::Context& ctx, const Endpoint& ep, std::uint64_t uin) {
  auto m = get_org_member_by_uin(ctx, ep, uin);
  if (!m) return {};
  return m->value.user_name.empty() ? m->value.user_login : m->value.user_name;
}

// The separator stays '?' until a parameter has been written: ("p1", "", "t2") gives
// "projects/p1/files?task_id=t2", and with resource type "doc" it gives
// "projects/p1/files?resource_type=doc&task_id=t2". The id is escaped as a path segment, the
// values as query text.
std::string project_files_path(std::string_view project_id, std::string_view resource_type, std::string_view task_id) {
  std::string path = "projects/" + platform::url::path_escape(project_id) + "/files";
  char sep = '?';
  if (!resource_type.empty()) {
    // The std::string is needed: a char plus a string literal would be pointer arithmetic, not
    // joining.
    path += sep + std::string("resource_type=") + platform::url::query_escape(resource_type);
    sep = '&';
  }
  if (!task_id.empty()) path += sep + std::string("task_id=") + platform::url::query_escape(task_id);
  return path;
}

platform::Result<Fetched<std::vector<FileTreeNode>>> list_project_files(const platform::Context& ctx,
                                                                        const Endpoint& ep,
                                                                        std::string_view project_id,
                                                                        std::string_view resource_type,
                                                                        std::string_view task_id) {
  return do_get_request<std::vector<FileTreeNode>>(ctx, ep, project_files_path(project_id, resource_type, task_id));
}

platform::Result<Fetched<ProjectList>> list_projects(const platform::Context& ctx, const Endpoint& ep,
                                                     const ListProjectsRequest& req) {
  return do_list_request<ProjectList>(ctx, ep, "ListProjects", {}, req);
}

platform::Result<Fetched<TaskList>> list_tasks(const platform::Context& ctx, const Endpoint& ep,
                                               const ListTasksRequest& req) {
  return do_list_request<TaskList>(ctx, ep, "ListTasks", {}, req);
}

// Keyword, kind and status are sent even when empty, but limit and offset only when above zero.
// Keyword " git " with limit 20 and the rest empty or zero gives
// "plugins?keyword=git&kind=&limit=20&status=".
std::string organization_plugins_path(const service::plugin::ListPluginsRequest* req) {
  if (!req) return "plugins";
  std::string q;
  // Puts '&' before every pair but the first, so callers can leave out pairs freely.
  auto add = [&q](std::string_view k, std::string_view v) {
    if (!q.empty()) q += '&';
    q += platform::url::query_escape(k);
    q += '=';
    q += platform::url::query_escape(v);
  };
  // Keys in sorted order.
  add("keyword", platform::trim_space(req->keyword));
  add("kind", platform::trim_space(req->kind));
  if (req->limit > 0) add("limit", std::to_string(req->limit));
  if (req->offset > 0) add("offset", std::to_string(req->offset));
  add("status", platform::trim_space(req->status));
  return "plugins?" + q;
}

platform::Result<Fetched<service::plugin::ListPluginsResponse>> list_organization_plugins(
    const platform::Context& ctx, const Endpoint& ep, const service::plugin::ListPluginsRequest* req) {
  return do_get_request<service::plugin::ListPluginsResponse>(ctx, ep, organization_plugins_path(req));
}

platform::Result<Fetched<std::vector<service::project::ProjectPlugin>>> list_project_plugins(
    const platform::Context& ctx, const Endpoint& ep, const service::project::ListProjectPluginsRequest& req) {
  return do_post_request<std::vector<service::project::ProjectPlugin>>(ctx, ep, "ListProjectPlugins", {}, req);
}

// Takes the same request record as remove_project_plugin; only the action name tells the server
// which change to make.
platform::Result<Fetched<service::project::ProjectPluginMutationResult>> add_project_plugin(
    const platform::Context& ctx, const Endpoint& ep, const service::project::UpdateProjectPluginRequest& req) {
  return do_post_request<service::project::ProjectPluginMutationResult>(ctx, ep, "AddProjectPlugin", {}, req);
}

platform::Result<Fetched<service::project::ProjectPluginMutationResult>> remove_project_plugin(
    const platform::Context& ctx, const Endpoint& ep, const service::project::UpdateProjectPluginRequest& req) {
  return do_post_request<service::project::ProjectPluginMutationResult>(ctx, ep, "RemoveProjectPlugin", {}, req);
}

// Returns an empty map when there is no target, so the request then carries no such header. The
// automation calls are all POSTs, which do_request requires for extra headers to be sent.
ExtraHeaders automation_target_headers(std::optional<std::uint64_t> target_user_id) {
  if (!target_user_id || *target_user_id == 0) return {};
  return {{"X-Tovrin-Target-User-Id", std::to_string(*target_user_id)}};
}

platform::Result<Fetched<service::automation::AutomationList>> list_automations(
    const platform::Context& ctx, const Endpoint& ep, const service::automation::ListAutomationsRequest& req,
    std::optional<std::uint64_t> target_user_id) {
  return do_list_request<service::automation::AutomationList>(ctx, ep, "ListAutomations",
                                                              automation_target_headers(target_user_id), req);
}

platform::Result<Fetched<service::automation::Automation>> get_automation(const platform::Context& ctx,
                                                                          const Endpoint& ep,
                                                                          std::string_view public_id,
                                                                          std::optional<std::uint64_t> target_user_id) {
  return do_post_request<service::automation::Automation>(ctx, ep, "GetAutomation",
                                                          automation_target_headers(target_user_id),
                                                          PublicIdRequest{std::string(public_id)});
}

platform::Result<Fetched<service::automation::Automation>> create_automation(
    const platform::Context& ctx, const Endpoint& ep, const service::automation::CreateAutomationRequest& req,
    std::optional<std::uint64_t> target_user_id) {
  return do_post_request<service::automation::Automation>(ctx, ep, "CreateAutomation",
                                                          automation_target_headers(target_user_id), req);
}

// Joins the id and the encoded update by text: id "a1" and {"name":"x"} become
// {"public_id":"a1","name":"x"}. This needs the encoder to return an object that starts with its
// brace and writes an empty one as exactly "{}".
platform::Result<Fetched<service::automation::Automation>> update_automation(
    const platform::Context& ctx, const Endpoint& ep, std::string_view public_id,
    const service::automation::UpdateAutomationRequest& req, std::optional<std::uint64_t> target_user_id) {
  // One object: public_id, then the update's own members at the same level.
  auto members = detail::marshal(req);
  if (!members) return fail(members.error());
  std::string body = "{\"public_id\":";
  // Quoted and escaped by the JSON helper, so a quote or backslash in the id can't break the body.
  platform::json::append_quoted(body, public_id);
  // substr(1) drops the update's opening brace and keeps its closing one, which then ends the
  // joined object. An empty update needs its own branch, because the comma would otherwise be
  // followed by a bare brace.
  if (*members != "{}") body += "," + members->substr(1);
  else body += "}";
  return detail::finish<service::automation::Automation>(
      do_request(ctx, ep, Call{"POST", "UpdateAutomation", std::move(body), automation_target_headers(target_user_id)}),
      false);
}

// Calls do_request directly instead of going through detail::finish: the reply's data is ignored,
// and success means status 200 with envelope code 0.
platform::Status delete_automation(const platform::Context& ctx, const Endpoint& ep, std::string_view public_id,
                                   std::optional<std::uint64_t> target_user_id) {
  auto body = detail::marshal(PublicIdRequest{std::string(public_id)});
  if (!body) return fail(body.error());
  auto r = do_request(ctx, ep, Call{"POST", "DeleteAutomation", std::move(*body), automation_target_headers(target_user_id)});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace malvoss::cli
