/*
 * Builds middlewares that let a request reach its handler only once a permission check has passed.
 * Each factory supplies a way to get an id and a check bound to that id; one shared path takes the
 * id from the JSON body, another from a route parameter. Both then convert the authenticated
 * caller and run the check on the blocking pool, and either continue to the next step or answer
 * with a refusal. The extractors at the top are the usual sources of body ids, and their error
 * text becomes the 400 message.
 */
#include "api/handler/guard.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "api/auth/identity.hpp"
#include "api/response/bind.hpp"
#include "api/response/response.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

struct MessageIDBody {
  // Optional so that an absent key decodes; via_message then treats it like 0.
  std::optional<std::uint64_t> message_id;
  static constexpr auto json_record() {
    return json::record("MessageIDBody", json::field("message_id", &MessageIDBody::message_id));
  }
};

struct NewMessageBody {
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  static constexpr auto json_record() {
    using T = NewMessageBody;
    return json::record("NewMessageBody", json::field("project_id", &T::project_id),
                        json::field("task_id", &T::task_id));
  }
};

// A record type per key, since record keys are fixed at compile time.
template <const char* Key>
struct Keyed {
  std::optional<std::string> value;
  static constexpr auto json_record() { return json::record("Keyed", json::field(Key, &Keyed::value)); }
};
// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char kPublicID[] = "public_id";
constexpr char kProjectID[] = "project_id";
constexpr char kTaskID[] = "task_id";
constexpr char kSessionID[] = "session_id";

// Keeps two cases apart: an error means the body did not decode, an empty optional means it
// decoded without a value for the key.
template <const char* Key>
Result<std::optional<std::string>> decode_key(std::string_view body) {
  Keyed<Key> k;
  if (auto st = json::decode_into(body, k); !st) return fail(st.error());
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(k.value);
}

// A key's text; absent, null or empty fails with `missing`.
template <const char* Key>
Result<std::string> required_key(std::string_view body, std::string_view missing) {
  auto v = decode_key<Key>(body);
  if (!v) return fail(v.error());
  // No trimming here: a value of blanks only passes, unlike in extract_session_id.
  if (!*v || (*v)->empty()) return fail(platform::Error::make(std::string(missing)));
  return std::move(**v);
}

}  // namespace

// Without a caller the result is a default PermissionCaller and not an error, so the decision is
// left to the check. Only a worker caller gets its worker_id as assistant_id.
PermissionCaller to_perm_caller(const types::Caller* caller) {
  if (caller == nullptr) return PermissionCaller{};
  PermissionCaller out{caller->org_id, caller->uin, 0};
  if (caller->kind == types::kCallerKindWorker) out.assistant_id = caller->worker_id;
  return out;
}

// Uses only what the context already carries, so this conversion has no failing path.
PermCallerFn perm_caller_direct() {
  return [](const platform::Context& ctx) -> Result<PermissionCaller> {
    return to_perm_caller(auth::from_context(ctx).caller.get());
  };
}

// The closure keeps its own db handle. With no caller in the context it returns the default
// without touching the database; otherwise a failed conversion is passed on and ends in a refusal.
PermCallerFn perm_caller_via_db(platform::sql::Db db) {
  return [db = std::move(db)](const platform::Context& ctx) -> Result<PermissionCaller> {
    auto caller = auth::from_context(ctx).caller;
    if (!caller) return PermissionCaller{};
    return adapter::permission::from_type_caller(ctx, db, *caller);
  };
}

Result<std::string> extract_public_id(std::string_view body) {
  return required_key<kPublicID>(body, "public_id is required");
}
Result<std::string> extract_project_id(std::string_view body) {
  return required_key<kProjectID>(body, "project_id is required");
}
// A missing id fails with the kProjectIDOptional text as a marker, which optional_project compares
// to tell "no project given" from a body that does not decode. Changing the text on one side only
// would turn a missing id into a 400.
Result<std::string> extract_optional_project_id(std::string_view body) {
  return required_key<kProjectID>(body, kProjectIDOptional);
}
Result<std::string> extract_task_id(std::string_view body) {
  return required_key<kTaskID>(body, "task_id is required");
}

// Surrounding blanks are dropped, so " s1 " gives "s1" and blanks alone count as missing.
Result<std::string> extract_session_id(std::string_view body) {
  auto v = decode_key<kSessionID>(body);
  if (!v) return fail(v.error());
  const std::string raw = v->value_or("");
  // The view points into raw, so raw has to live until the copy in the return.
  const std::string_view id = platform::trim_space(raw);
  if (id.empty()) return fail(platform::Error::make("session_id is required"));
  return std::string(id);
}

// An empty to_caller falls back to the direct conversion, so the stored function can be called.
// The pool is kept as a plain pointer and must outlive these guards and every middleware built
// from them.
PermGuards::PermGuards(std::shared_ptr<const PermGuarder> perm, platform::BlockingPool& pool, PermCallerFn to_caller)
    : perm_(std::move(perm)), pool_(&pool), to_caller_(to_caller ? std::move(to_caller) : perm_caller_direct()) {}

namespace {

// Steps 4 to 6: convert the caller, call, then go on or refuse.
platform::Awaitable<void> check_and_continue(httpd::Request& req, httpd::Response& res, httpd::Next& next,
                                             std::shared_ptr<const PermGuarder> perm, platform::BlockingPool& pool,
                                             PermCallerFn to_caller, PermGuards::Check check) {
  const platform::Context ctx = req.context();
  // Held by pointer: g++ 12 copies an init-captured coroutine value bitwise.
  auto held = std::make_shared<PermGuards::Check>(std::move(check));
  auto conv = std::make_shared<PermCallerFn>(std::move(to_caller));
  // The job holds its own copies of the context and the shared pointers, as it runs on the pool
  // and not in this coroutine. The caller conversion belongs inside it because it may query the
  // database. If it fails, the check is not run.
  auto run = [ctx, perm, held, conv]() -> Status {
    auto caller = (*conv)(ctx);
    if (!caller) return fail(caller.error());
    return (*held)(*perm, ctx, *caller);
  };
  Status st = co_await pool.run(ctx, std::move(run));
  // A failed conversion and a failed check end here alike, and next() is not reached.
  if (!st) {
    response::abort_permission_denied(req, res, &st.error());
    co_return;
  }
  co_await next();
}

}  // namespace

// The Take function decides among three outcomes. An error answers 400 with its message, an empty
// optional goes on without a check, and a Check must pass before the handler runs.
httpd::Middleware PermGuards::body_guard(Take take) const {
  auto perm = perm_;
  auto* pool = pool_;
  auto to_caller = to_caller_;
  // Copies of the middleware share this one Take across requests, so it is const and must keep no
  // per-request state.
  auto held = std::make_shared<const Take>(std::move(take));
  return [perm, pool, to_caller, held](httpd::Request& req, httpd::Response& res,
                                       httpd::Next& next) -> platform::Awaitable<void> {
    // The body stays in the request, so the handler's own decode reads these bytes again.
    auto body = co_await req.read_body(response::max_json_body());
    if (!body) {
      if (body.error().is(httpd::ErrBodyTooLarge)) {
        response::abort_error(res, 413, response::kCodeBadRequest, response::kBodyTooLargeMessage);
      } else {
        // A read failure other than an oversized body counts as a server error, so it is 500 and
        // not 400.
        response::abort_error(res, 500, response::kCodeInternal, "failed to read request body");
      }
      co_return;
    }
    auto taken = (*held)(*body);
    if (!taken) {
      response::abort_error(res, 400, response::kCodeBadRequest, taken.error().message());
      co_return;
    }
    // Nothing to check, as when optional_project finds no project id.
    if (!*taken) {
      co_await next();
      co_return;
    }
    co_await check_and_continue(req, res, next, perm, *pool, to_caller, std::move(**taken));
  };
}

// The route-parameter counterpart of body_guard. It has no way to skip the check: a missing id is
// a 400, and any other id goes through the Check that make builds for this request.
httpd::Middleware PermGuards::path_guard(std::string param, std::function<Check(std::string id)> make) const {
  auto perm = perm_;
  auto* pool = pool_;
  auto to_caller = to_caller_;
  auto p = std::make_shared<const std::string>(std::move(param));
  auto mk = std::make_shared<const std::function<Check(std::string)>>(std::move(make));
  return [perm, pool, to_caller, p, mk](httpd::Request& req, httpd::Response& res,
                                        httpd::Next& next) -> platform::Awaitable<void> {
    // Copied into a string of its own, trimmed, so a parameter of blanks only is refused as
    // missing.
    const std::string id(platform::trim_space(req.path_value(*p)));
    if (id.empty()) {
      response::abort_error(res, 400, response::kCodeBadRequest, *p + " is required");
      co_return;
    }
    co_await check_and_continue(req, res, next, perm, *pool, to_caller, (*mk)(id));
  };
}

// The single-action form of actions().
httpd::Middleware PermGuards::guard(std::string_view resource_type, std::string_view action,
                                    PublicIDExtractor extract) const {
  return actions(resource_type, std::move(extract), {Action(action)});
}

// Two closures are nested here. The outer one lives as long as the middleware and sees every
// request, so type and acts are copied into each Check and not moved. The id belongs to one
// request and can be moved.
httpd::Middleware PermGuards::actions(std::string_view resource_type, PublicIDExtractor extract,
                                      std::vector<Action> acts) const {
  return body_guard([type = std::string(resource_type), extract = std::move(extract),
                     acts = std::move(acts)](std::string_view body) -> Result<std::optional<Check>> {
    auto id = extract(body);
    if (!id) return fail(id.error());
    return std::optional<Check>([type, acts, id = std::move(*id)](const PermGuarder& g, const platform::Context& ctx,
                                                                  const PermissionCaller& c) {
      return g.guard_by_public_id(ctx, c, type, id, acts);
    });
  });
}

// Same check as actions(), with the id taken from the route.
httpd::Middleware PermGuards::path(std::string_view resource_type, std::string_view param,
                                   std::vector<Action> acts) const {
  return path_guard(std::string(param), [type = std::string(resource_type), acts = std::move(acts)](std::string id) {
    return Check([type, acts, id = std::move(id)](const PermGuarder& g, const platform::Context& ctx,
                                                  const PermissionCaller& c) {
      return g.guard_by_public_id(ctx, c, type, id, acts);
    });
  });
}

// Checks "project:view" when the body names a project and lets the request through unchecked when
// it names none.
httpd::Middleware PermGuards::optional_project(PublicIDExtractor extract) const {
  return body_guard([extract = std::move(extract)](std::string_view body) -> Result<std::optional<Check>> {
    auto id = extract(body);
    if (!id) {
      // Only the marker message means "none given"; any other error, such as a body that does not
      // decode, is still a 400.
      if (id.error().message() == kProjectIDOptional) return std::optional<Check>{};
      return fail(id.error());
    }
    // An extractor may also report a missing id as an empty string, which counts the same.
    if (id->empty()) return std::optional<Check>{};
    return std::optional<Check>(
        [id = std::move(*id)](const PermGuarder& g, const platform::Context& ctx, const PermissionCaller& c) {
          return g.guard_by_public_id(ctx, c, "project", id, {Action("project:view")});
        });
  });
}

// Like actions() in taking the id from the body, but the check is the guarder's own project task
// rule and needs no resource type.
httpd::Middleware PermGuards::project_task_action(PublicIDExtractor extract, std::string_view action) const {
  return body_guard([extract = std::move(extract),
                     action = std::string(action)](std::string_view body) -> Result<std::optional<Check>> {
    auto id = extract(body);
    if (!id) return fail(id.error());
    return std::optional<Check>([action, id = std::move(*id)](const PermGuarder& g, const platform::Context& ctx,
                                                              const PermissionCaller& c) {
      return g.guard_project_task_action(ctx, c, id, action);
    });
  });
}

// The session id is trimmed by extract_session_id before the check sees it.
httpd::Middleware PermGuards::via_session() const {
  return body_guard([](std::string_view body) -> Result<std::optional<Check>> {
    auto id = extract_session_id(body);
    if (!id) return fail(id.error());
    return std::optional<Check>(
        [id = std::move(*id)](const PermGuarder& g, const platform::Context& ctx, const PermissionCaller& c) {
          return g.guard_session_access(ctx, c, id);
        });
  });
}

// The trimming and the empty-id refusal come from path_guard, so the closure gets a non-empty id.
httpd::Middleware PermGuards::via_session_path(std::string_view param) const {
  return path_guard(std::string(param), [](std::string id) {
    return Check([id = std::move(id)](const PermGuarder& g, const platform::Context& ctx, const PermissionCaller& c) {
      return g.guard_session_access(ctx, c, id);
    });
  });
}

httpd::Middleware PermGuards::via_message() const {
  return body_guard([](std::string_view body) -> Result<std::optional<Check>> {
    MessageIDBody b;
    if (auto st = json::decode_into(body, b); !st) return fail(st.error());
    // An absent id and an explicit 0 are refused alike. Past this line the optional holds a value,
    // so the dereference below is valid.
    if (b.message_id.value_or(0) == 0) return fail(adapter::permission::ErrMessageIDRequired);
    return std::optional<Check>(
        [id = *b.message_id](const PermGuarder& g, const platform::Context& ctx, const PermissionCaller& c) {
          return g.guard_session_access_by_message_id(ctx, c, id);
        });
  });
}

// Both ids may be absent and then reach the guarder as empty strings. Unlike optional_project this
// never skips the check, so the guarder decides what a message without project or task needs.
httpd::Middleware PermGuards::new_message() const {
  return body_guard([](std::string_view body) -> Result<std::optional<Check>> {
    NewMessageBody b;
    if (auto st = json::decode_into(body, b); !st) return fail(st.error());
    return std::optional<Check>([project = b.project_id.value_or(""), task = b.task_id.value_or("")](
                                    const PermGuarder& g, const platform::Context& ctx, const PermissionCaller& c) {
      return g.guard_new_message_request(ctx, c, project, task);
    });
  });
}

}  // namespace malvoss::api::handler
