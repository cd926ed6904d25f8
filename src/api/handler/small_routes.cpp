/*
 * Serves a few small route groups: global settings, storage settings and presigned URLs, worker
 * tokens, worker status, and batch permission checks. The register functions copy what a route
 * needs into its lambda, so a handler object may go away after registering, but the blocking pool
 * is held by plain pointer and must outlive the routes. A request is checked step by step, and the
 * first failed check writes its answer and ends the coroutine. Token, status and permission calls
 * run on the pool with data they own or share, and the coroutine resumes with their result. The
 * presign route calls the file store directly and answers in plain text, where the others use the
 * common response format.
 */
#include "api/handler/small_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/auth/identity.hpp"
#include "api/handler/call.hpp"
#include "api/response/bind.hpp"
#include "core/logs/logs.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::api::handler {

namespace json = platform::json;
using C = const platform::Context&;
using platform::trim_space;

namespace {

// The strings in json_record are the names clients see. A C++ member can be renamed freely as long
// as its string stays.
struct GlobalConfigData {
  std::string edition;
  std::string deploy_mode;
  std::int64_t max_orgs_per_user = 0;
  bool phone_code_login_enabled = true;
  static constexpr auto json_record() {
    using T = GlobalConfigData;
    return json::record("GlobalConfigData", json::field("edition", &T::edition),
                        json::field("deploy_mode", &T::deploy_mode),
                        json::field("max_orgs_per_user", &T::max_orgs_per_user),
                        json::field("phone_code_login_enabled", &T::phone_code_login_enabled));
  }
};

struct StorageConfigData {
  std::string scheme;
  std::string bucket;
  static constexpr auto json_record() {
    return json::record("StorageConfigData", json::field("scheme", &StorageConfigData::scheme),
                        json::field("bucket", &StorageConfigData::bucket));
  }
};

struct IssueWorkerTokenRequest {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string bootstrap_token;
  static constexpr auto json_record() {
    using T = IssueWorkerTokenRequest;
    // bootstrap_token is not marked required because it may come in a header instead; the handler
    // refuses the request when both are blank.
    return json::record("issueWorkerTokenRequest", json::field("org_id", &T::org_id, json::required, "OrgID"),
                        json::field("worker_id", &T::worker_id, json::required, "WorkerID"),
                        json::field("bootstrap_token", &T::bootstrap_token));
  }
};

// Mind the two spellings: the wire field is expired_at, while the parser's result it is filled
// from calls it expires_at.
struct IssueWorkerTokenResponse {
  std::string auth_token;
  std::int64_t expired_at = 0;
  std::string token_type;
  static constexpr auto json_record() {
    using T = IssueWorkerTokenResponse;
    return json::record("issueWorkerTokenResponse", json::field("auth_token", &T::auth_token),
                        json::field("expired_at", &T::expired_at), json::field("token_type", &T::token_type));
  }
};

// Used in both directions, so a caller gets back the same type and public_id pair it asked about
// and can match results to questions.
struct ResourceRef {
  std::string type;
  std::string public_id;
  static constexpr auto json_record() {
    return json::record("batchCheckPermissionResource", json::field("type", &ResourceRef::type),
                        json::field("public_id", &ResourceRef::public_id));
  }
};

struct BatchCheckPermissionItem {
  std::string action;
  ResourceRef resource;
  static constexpr auto json_record() {
    return json::record("batchCheckPermissionItem", json::field("action", &BatchCheckPermissionItem::action),
                        json::field("resource", &BatchCheckPermissionItem::resource));
  }
};

struct BatchCheckPermissionRequest {
  std::vector<BatchCheckPermissionItem> items;
  static constexpr auto json_record() {
    return json::record("batchCheckPermissionRequest",
                        json::field("items", &BatchCheckPermissionRequest::items, json::required, "Items"));
  }
};

struct BatchCheckPermissionResult {
  std::string action;
  ResourceRef resource;
  bool allowed = false;
  std::string reason;
  std::string role;
  bool inherited = false;
  static constexpr auto json_record() {
    using T = BatchCheckPermissionResult;
    // Reason, role and inherited are left out when empty or false. allowed has no such flag, so a
    // refusal is sent as an explicit false.
    constexpr unsigned o = json::omitempty;
    return json::record("batchCheckPermissionResult", json::field("action", &T::action),
                        json::field("resource", &T::resource), json::field("allowed", &T::allowed),
                        json::field("reason", &T::reason, o), json::field("role", &T::role, o),
                        json::field("inherited", &T::inherited, o));
  }
};

// Answers in plain text and then aborts the response, for the 200 with the URL as much as for
// errors. Further headers have to be set before calling it.
void plain(httpd::Response& res, int status, std::string_view text) {
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_status(status);
  res.write(text);
  res.abort();
}

// The second segment of every key the system writes is its organisation's id.
bool key_of_org(std::string_view key, std::uint64_t org_id) {
  // For "files/42/a.txt" the first slash leaves "42/a.txt", and the part before the next slash,
  // "42", is compared with the id. A key without a second slash, such as "files/42", is refused.
  // The comparison is on text, so "042" does not match 42.
  const auto first = key.find('/');
  if (first == std::string_view::npos) return false;
  auto rest = key.substr(first + 1);
  const auto second = rest.find('/');
  if (second == std::string_view::npos) return false;
  return rest.substr(0, second) == std::to_string(org_id);
}

// Answers a batch by asking the guard about one item after another. Results come out in the order
// of the items, one for each, duplicates included.
class GuardBatchChecker final : public PermissionBatchChecker {
 public:
  explicit GuardBatchChecker(std::shared_ptr<const adapter::permission::PermGuarder> guard) : guard_(std::move(guard)) {}

  platform::Result<std::vector<PermissionBatchCheckResult>> batch_check_by_public_id(
      const platform::Context& ctx, const types::PermissionCaller& caller,
      const std::vector<PermissionBatchCheckItem>& items) const override {
    std::vector<PermissionBatchCheckResult> out;
    out.reserve(items.size());
    for (const auto& it : items) {
      PermissionBatchCheckResult r{it.action, it.resource_type, it.public_id};
      // The guard answers with success or an error, so any error turns into allowed = false with
      // its message as the reason. One refused item does not stop the rest, and this method itself
      // returns no error.
      auto st = guard_->guard_by_public_id(ctx, caller, it.resource_type, it.public_id, {it.action});
      r.allowed = st.has_value();
      r.reason = st ? "allowed" : st.error().message();
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::shared_ptr<const adapter::permission::PermGuarder> guard_;
};

}  // namespace

// ---- Global and static routes ----

void register_global_routes(httpd::Group& g, const adapter::account::Edition& edition, const config::IAMConfig* auth) {
  // Worked out once, when the routes are registered, so a later change of edition or config does
  // not show. Phone code login counts as enabled when there is no auth config or the setting is
  // absent; it takes an explicit false to turn it off.
  GlobalConfigData data{std::string(edition.edition()), std::string(edition.deploy_mode()),
                        edition.max_orgs_per_user(),
                        !auth || !auth->phone_code_login_enabled || *auth->phone_code_login_enabled};
  g.get("/GlobalConfig", [data](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
    response::success(res, data);
    co_return;
  });
}

void register_static_routes(httpd::Group& g) {
  g.get("/storage-config", [](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
    // Read from the file store on each request, unlike the global settings above, which are fixed
    // at registration.
    response::success(res, StorageConfigData{infra::filestore::is_local() ? "file" : "s3",
                                             infra::filestore::default_bucket()});
    co_return;
  });

  // The checks run in a set order: identity (401), operation (400), bucket and key present (400),
  // then ownership of the key (403). Nothing is signed until all of them have passed.
  g.get("/:bucket/*key", [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto id = auth::from_router_context(req.store());
    // An organisation id of 0 means the caller has none, and there would be no key segment to hold
    // its objects against.
    if (!id.caller || id.caller->state != types::kAuthStateSucc || id.caller->org_id == 0) {
      plain(res, 401, "authentication required");
      co_return;
    }
    const std::string op(trim_space(req.query_value("operation")));
    if (op != "upload" && op != "download") {
      plain(res, 400, "operation query parameter must be 'upload' or 'download'");
      co_return;
    }
    const std::string bucket(trim_space(req.path_value("bucket")));
    std::string key(req.path_value("key"));
    // A wildcard value may begin with its slash, and key_of_org counts from the first one. With
    // "/files/42/a.txt" it would take "files" for the organisation and refuse the caller's own
    // object. A single slash is removed; further ones stay part of the key.
    if (key.starts_with('/')) key.erase(0, 1);
    if (bucket.empty() || key.empty()) {
      plain(res, 400, "bucket and key are required");
      co_return;
    }
    // Any signed-in caller could otherwise sign another organisation's objects.
    if (bucket != infra::filestore::default_bucket() || !key_of_org(key, id.caller->org_id)) {
      plain(res, 403, "key outside the caller's organization");
      co_return;
    }
    const platform::Context ctx = req.context();
    // op can only be one of two words by now, so whatever is not an upload is a download.
    auto url = op == "upload" ? infra::filestore::presign_upload(ctx, bucket, key)
                              : infra::filestore::presign_download(ctx, bucket, key);
    if (!url) {
      plain(res, 500, "failed to generate presigned url");
      co_return;
    }
    // Rounded down to whole seconds, so the header never names a time later than the real expiry:
    // 10:00:00.9 is sent as 10:00:00. The time is written in the server's local zone with its
    // offset.
    res.set_header("X-Presign-Expires-At", platform::format_time(std::chrono::floor<std::chrono::seconds>(url->expires_at),
                                                                 "2006-01-02T15:04:05Z07:00",
                                                                 platform::local_location()));
    plain(res, 200, url->url);
  });
}

// ---- Worker token ----

WorkerAuthHandler::WorkerAuthHandler(std::shared_ptr<const adapter::account::TokenParser> parser,
                                     platform::BlockingPool& pool)
    : parser_(std::move(parser)), pool_(&pool) {}

// Copies the members into locals so that the lambda captures those and not this. Captures live in
// the stored lambda and not in the coroutine frame, so the route must stay registered while a
// request is suspended.
void WorkerAuthHandler::register_routes(httpd::Group& g) const {
  auto parser = parser_;
  auto* pool = pool_;
  g.post("/workers/token", [parser, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    // Shared because the job on the pool reads it too; its copy of the pointer keeps the request
    // alive for as long as the job runs.
    auto in = std::make_shared<IssueWorkerTokenRequest>();
    // On false the answer has already been written by bind_json, so returning is all that is left
    // to do.
    if (!co_await response::bind_json(req, res, *in)) co_return;
    // The header wins over the body field, which is looked at only when the header is missing or
    // blank. Both are trimmed, so a token of spaces counts as none.
    std::string token(trim_space(req.header("X-Worker-Bootstrap-Token")));
    if (token.empty()) token = std::string(trim_space(in->bootstrap_token));
    if (token.empty()) {
      response::abort_error(res, 401, response::kCodeInternal, "worker bootstrap token is required");
      co_return;
    }
    auto tok = std::make_shared<const std::string>(std::move(token));
    const platform::Context ctx = req.context();
    auto run = [parser, ctx, in, tok]() { return parser->issue_worker(ctx, in->org_id, in->worker_id, *tok); };
    auto r = co_await pool->run(ctx, std::move(run));
    if (!r) {
      // Whatever goes wrong in issuing, the answer is 401 with the error's own message, so texts
      // raised by the parser reach the worker as they are.
      response::abort_error(res, 401, response::kCodeInternal, r.error().message());
      co_return;
    }
    response::success(res, IssueWorkerTokenResponse{r->token, r->expires_at, "Bearer"});
  });
}

// ---- Worker status ----

WorkerOpsHandler::WorkerOpsHandler(std::shared_ptr<const service::deployment::WorkerOpsService> svc,
                                   platform::BlockingPool& pool)
    : svc_(std::move(svc)), pool_(&pool) {}

// Lets a caller ask about a worker of its own organisation. orgid has to be sent although the
// identity already holds it, and the two must agree.
void WorkerOpsHandler::register_routes(httpd::Group& g) const {
  auto svc = svc_;
  auto* pool = pool_;
  g.get("/ops/workers/status", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    auto id = auth::from_router_context(req.store());
    if (!id.caller || id.caller->org_id == 0) {
      response::abort_error(res, 401, response::kCodeUnauthorized, "organization identity is required");
      co_return;
    }
    std::uint64_t ids[2] = {0, 0};
    const std::string_view keys[2] = {"orgid", "workerid"};
    // Checked in this order, so a request lacking both parameters hears about orgid first. Both
    // are parsed before the organisations are compared, which means a malformed workerid gives 400
    // even when orgid belongs to someone else.
    for (int i = 0; i < 2; ++i) {
      const std::string v = req.query_value(keys[i]);
      if (v.empty()) {
        response::abort_error(res, 400, response::kCodeBadRequest, std::string(keys[i]) + " is required");
        co_return;
      }
      // Zero parses but is refused along with text that is not a number, since 0 stands for no id
      // in this code.
      auto n = platform::parse_uint(v, 10);
      if (!n || *n == 0) {
        response::abort_error(res, 400, response::kCodeBadRequest, std::string(keys[i]) + " must be a positive integer");
        co_return;
      }
      ids[i] = *n;
    }
    if (ids[0] != id.caller->org_id) {
      response::abort_error(res, 403, response::kCodeForbidden, "organization mismatch");
      co_return;
    }
    const auto org = ids[0], worker = ids[1];
    const platform::Context ctx = req.context();
    auto run = [svc, ctx, org, worker]() { return svc->query_worker_status(ctx, org, worker); };
    auto r = co_await pool->run(ctx, std::move(run));
    if (!r) {
      namespace dep = service::deployment;
      const auto& e = r.error();
      // The three known worker errors map to gateway statuses: timeout 504, unavailable 503, bad
      // response 502. Anything else, including an error from the pool itself, becomes 500. The
      // message below is chosen from the status, so a new error needs a branch in both places.
      const int status = e.is(dep::ErrWorkerTimeout)       ? 504
                         : e.is(dep::ErrWorkerUnavailable) ? 503
                         : e.is(dep::ErrWorkerBadResponse) ? 502
                                                           : 500;
      const std::string_view message = status == 504   ? "worker status query timed out"
                                       : status == 503 ? "worker status query unavailable"
                                       : status == 502 ? "worker status query bad response"
                                                       : "worker status query failed";
      // Just the unexpected case is logged with its detail; the client sees a fixed text whatever
      // the error was.
      if (status == 500) core::logs::error_contextf(req.context(), "worker status query failed: {}", e.message());
      response::abort_error(res, status, response::kCodeInternal, message);
      co_return;
    }
    response::success(res, *r);
  });
}

// ---- Batch permission check ----

std::shared_ptr<const PermissionBatchChecker> new_permission_batch_checker(
    std::shared_ptr<const adapter::permission::PermGuarder> guard) {
  return std::make_shared<GuardBatchChecker>(std::move(guard));
}

PermissionHandler::PermissionHandler(std::shared_ptr<const PermissionBatchChecker> checker, platform::BlockingPool& pool)
    : checker_(std::move(checker)), pool_(&pool) {}

void PermissionHandler::register_routes(httpd::Group& g) const {
  auto checker = checker_;
  auto* pool = pool_;
  g.post("/BatchCheckPermission", [checker, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    // A plain local is enough here, unlike in the token route: the job on the pool gets the
    // converted items and not this request.
    BatchCheckPermissionRequest in;
    if (!co_await response::bind_json(req, res, in)) co_return;
    // An empty list is answered with an empty list before the identity is looked at, so it
    // succeeds without a caller.
    if (in.items.empty()) {
      response::success(res, std::vector<BatchCheckPermissionResult>{});
      co_return;
    }
    auto id = auth::from_router_context(req.store());
    if (!id.caller || id.caller->org_id == 0 || id.caller->uin == 0) {
      response::abort_error(res, 401, response::kCodeUnauthorized, "unauthorized");
      co_return;
    }
    auto items = std::make_shared<std::vector<PermissionBatchCheckItem>>();
    items->reserve(in.items.size());
    for (const auto& it : in.items) {
      // One blank type refuses the whole batch before anything is checked. A blank action or
      // public_id is passed on for the checker to judge.
      std::string type(trim_space(it.resource.type));
      if (type.empty()) {
        response::abort_error(res, 400, response::kCodeBadRequest, "resource.type is required");
        co_return;
      }
      items->push_back({std::string(trim_space(it.action)), std::move(type), std::string(trim_space(it.resource.public_id))});
    }
    // Organisation and user come from the request's identity and not from the body, so a caller
    // can only ask about its own permissions.
    const types::PermissionCaller caller{id.caller->org_id, id.caller->uin, 0};
    const platform::Context ctx = req.context();
    auto run = [checker, ctx, caller, items]() { return checker->batch_check_by_public_id(ctx, caller, *items); };
    auto r = co_await pool->run(ctx, std::move(run));
    if (!r) {
      response::abort_internal(req, res, r.error());
      co_return;
    }
    std::vector<BatchCheckPermissionResult> out;
    out.reserve(r->size());
    // Action, type and public_id are sent back as the checker returns them, which for the
    // guard-based one means trimmed: " read " comes back as "read".
    for (auto& x : *r)
      out.push_back({x.action, {x.resource_type, x.public_id}, x.allowed, x.reason, x.role, x.inherited});
    response::success(res, out);
  });
}

}  // namespace malvoss::api::handler
