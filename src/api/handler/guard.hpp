// Permission guards: middleware placed right before a route's handler. A guard finds the id of
// the resource the request acts on (a path parameter or a body key), asks the permission service
// through `PermGuarder` whether the caller may act, and either lets the chain go on or ends it
// with the refusal answer (response::abort_permission_denied).
//
//   PermGuards guards(perm, pool, perm_caller_via_db(db));
//   g.post("/GetProject", httpd::with({guards.actions("project", extract_public_id, {"project:view"})}, h));
//
// Body-reading guards read the body under the JSON body cap and keep it in the request
// (read_body keeps what it read), so the handler decodes the very same bytes. Permission calls
// run on the BlockingPool. A guard keeps no state between requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/permission/service.hpp"
#include "platform/async/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/httpd/router.hpp"
#include "platform/sql/db.hpp"
#include "types/accounts.hpp"
#include "types/caller.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;
using adapter::permission::Action;
using adapter::permission::PermGuarder;
using types::PermissionCaller;

// Takes the raw body and gives the resource's public id, or an error whose text is the 400
// message.
using PublicIDExtractor = std::function<platform::Result<std::string>(std::string_view body)>;

// Turns the request Context's caller into the permission identity; runs on the pool.
using PermCallerFn = std::function<platform::Result<PermissionCaller>(const platform::Context& ctx)>;

// The caller as the permission service sees it: none gives all zeros; otherwise its
// organisation and uin, and for a worker its worker id as the teammate.
PermissionCaller to_perm_caller(const types::Caller* caller);
// The Context's caller through to_perm_caller.
PermCallerFn perm_caller_direct();
// The Context's caller through the permission service's own rule: a worker is judged as the
// teammate its deployment runs (one read through `db`). What the server wires.
PermCallerFn perm_caller_via_db(platform::sql::Db db);

// The failure text the optional-project guard reads as "no project named".
inline constexpr std::string_view kProjectIDOptional = "project_id is optional";

// Extractors: the key's text as it stands; absent, null or empty fails with the text named
// (a body that does not decode, with the decoder's text).
// "public_id": "public_id is required".
platform::Result<std::string> extract_public_id(std::string_view body);
// "project_id": "project_id is required".
platform::Result<std::string> extract_project_id(std::string_view body);
// "project_id": kProjectIDOptional.
platform::Result<std::string> extract_optional_project_id(std::string_view body);
// "task_id": "task_id is required".
platform::Result<std::string> extract_task_id(std::string_view body);
// "session_id", trimmed; empty fails with "session_id is required".
platform::Result<std::string> extract_session_id(std::string_view body);

class PermGuards {
 public:
  // `perm` serves concurrent calls; `pool` outlives the routes. `to_caller` empty:
  // perm_caller_direct().
  PermGuards(std::shared_ptr<const PermGuarder> perm, platform::BlockingPool& pool, PermCallerFn to_caller = {});

  // The body's id with one action.
  httpd::Middleware guard(std::string_view resource_type, std::string_view action, PublicIDExtractor extract) const;
  // The body's id; every action required.
  httpd::Middleware actions(std::string_view resource_type, PublicIDExtractor extract,
                            std::vector<Action> actions) const;
  // The path parameter, trimmed; empty answers 400 "<param> is required".
  httpd::Middleware path(std::string_view resource_type, std::string_view param, std::vector<Action> actions) const;
  // "project:view" on the body's project, when one is named: the extractor failing with
  // kProjectIDOptional, or an empty id, passes unchecked.
  httpd::Middleware optional_project(PublicIDExtractor extract) const;
  // A task action judged on the project the body names.
  httpd::Middleware project_task_action(PublicIDExtractor extract, std::string_view action) const;
  // Session access by the body's "session_id" (trimmed; the handler decodes its own copy).
  httpd::Middleware via_session() const;
  // Session access by the path parameter, trimmed.
  httpd::Middleware via_session_path(std::string_view param) const;
  // Session access by the body's "message_id"; missing or 0 answers 400 "message_id is required".
  httpd::Middleware via_message() const;
  // A new message's "project_id" and "task_id", untrimmed, possibly empty.
  httpd::Middleware new_message() const;

  // One permission call, given the converted caller.
  using Check = std::function<platform::Status(const PermGuarder&, const platform::Context&, const PermissionCaller&)>;
  // What a body-reading guard takes from the body: a check, none (pass unchecked) or an error
  // (400 with its text).
  using Take = std::function<platform::Result<std::optional<Check>>(std::string_view body)>;

 private:
  httpd::Middleware body_guard(Take take) const;
  httpd::Middleware path_guard(std::string param, std::function<Check(std::string id)> make) const;

  std::shared_ptr<const PermGuarder> perm_;
  platform::BlockingPool* pool_;
  PermCallerFn to_caller_;
};

}  // namespace malvoss::api::handler
