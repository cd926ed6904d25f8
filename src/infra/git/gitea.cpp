/*
 * Calls Gitea's REST API with a token to create repositories and files and to read the server's
 * version. Requests go through Api::get or Api::post, which turn transport failures and replies
 * outside 2xx into a CallError; the client's methods build the URL and body and decode what comes
 * back. client_from_config hands out a client only after the server has reported a version that is
 * new enough, and otherwise returns null.
 */
#include "infra/git/gitea.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::git {

namespace {

namespace json = platform::json;
namespace http = platform::http;
using platform::fail;

constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxReply = 1 << 20;
constexpr std::size_t kReplyExcerpt = 512;

// The record maps private_ to the JSON name "private", which C++ reserves as a keyword.
struct CreateRepoBody {
  std::string name;
  std::string description;
  bool private_ = false;
  bool auto_init = false;
  static constexpr auto json_record() {
    return json::record("CreateRepoOption", json::field("name", &CreateRepoBody::name),
                        json::field("description", &CreateRepoBody::description),
                        json::field("private", &CreateRepoBody::private_),
                        json::field("auto_init", &CreateRepoBody::auto_init));
  }
};

struct RepoReply {
  std::int64_t id = 0;
  std::string full_name;
  static constexpr auto json_record() {
    return json::record("Repository", json::field("id", &RepoReply::id),
                        json::field("full_name", &RepoReply::full_name));
  }
};

// content must already be base64 text; create_file encodes it before filling this in.
struct CreateFileBody {
  std::string content;
  std::string message;
  static constexpr auto json_record() {
    return json::record("CreateFileOptions", json::field("content", &CreateFileBody::content),
                        json::field("message", &CreateFileBody::message));
  }
};

struct VersionReply {
  std::string version;
  static constexpr auto json_record() {
    return json::record("ServerVersion", json::field("version", &VersionReply::version));
  }
};

struct ErrorReply {
  std::string message;
  static constexpr auto json_record() { return json::record("APIError", json::field("message", &ErrorReply::message)); }
};

// Cuts by bytes, so a multi-byte character at the end may be split. A body of 512 bytes or less is
// kept whole.
std::string excerpt(std::string_view body) { return std::string(body.substr(0, kReplyExcerpt)); }

// "status 422: <Gitea's message>" (or the reply's start when it carries none).
std::string refusal_text(const http::Response& r) {
  std::string what;
  // A reply that is not the expected JSON and one whose message is empty both fall back to the raw
  // text. If that is empty too, only the status remains, as in "gitea: status 422".
  if (auto e = json::decode<ErrorReply>(r.body); e && !e->message.empty()) {
    what = e->message;
  } else {
    what = excerpt(r.body);
  }
  return what.empty() ? fmt::format("gitea: status {}", r.status) : fmt::format("gitea: status {}: {}", r.status, what);
}

}  // namespace

// Being nested in Client, it can use token_ and http_ whatever their access. Both functions take a
// complete URL, so callers must prepend base_ themselves.
struct Client::Api {
  // One JSON POST; a reply outside 2xx is a CallError with its status.
  static std::expected<http::Response, CallError> post(const Client& c, const Context& ctx, std::string url,
                                                       std::string body) {
    http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json");
    req.headers.set("Authorization", "token " + c.token_);
    req.body = std::move(body);
    req.max_body = kMaxReply;
    auto resp = c.http_->send(ctx, req);
    // Status 0 means that no HTTP reply was received, which lets a caller tell a transport failure
    // from a refusal by the server.
    if (!resp) return std::unexpected(CallError{resp.error(), 0, {}});
    if (resp->status < 200 || resp->status > 299) {
      return std::unexpected(CallError{platform::Error::make(refusal_text(*resp)), resp->status, excerpt(resp->body)});
    }
    return std::move(*resp);
  }

  // Treats replies exactly as post does, so a change to the error handling of one belongs in the
  // other too.
  static std::expected<http::Response, CallError> get(const Client& c, const Context& ctx, std::string url) {
    http::Request req;
    req.method = "GET";
    req.url = std::move(url);
    req.headers.set("Accept", "application/json");
    req.headers.set("Authorization", "token " + c.token_);
    req.max_body = kMaxReply;
    auto resp = c.http_->send(ctx, req);
    if (!resp) return std::unexpected(CallError{resp.error(), 0, {}});
    if (resp->status < 200 || resp->status > 299) {
      return std::unexpected(CallError{platform::Error::make(refusal_text(*resp)), resp->status, excerpt(resp->body)});
    }
    return std::move(*resp);
  }
};

namespace {

// The leading dotted numbers of a version text ("v1.21.4+dev" -> 1, 21, 4).
Result<std::vector<std::uint64_t>> version_parts(std::string_view v) {
  // Drops a single leading "v" or "V"; whatever follows must start with a digit, or no part is
  // found.
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    std::uint64_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      // Checked before the multiplication, so n is at most 1,000,000,000 there and the result at
      // most 10,000,000,009, far within 64 bits.
      if (n > 1'000'000'000) return fail(fmt::format("invalid version {}", platform::go_quote(v)));
      n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
      ++i;
    }
    parts.push_back(n);
    // A dot is consumed only if a digit follows it. "1.21.rc1" therefore ends after 1 and 21, and
    // the rest of the text is ignored.
    if (i + 1 < v.size() && v[i] == '.' && v[i + 1] >= '0' && v[i + 1] <= '9') {
      ++i;
    } else {
      break;
    }
  }
  if (parts.empty()) return fail(fmt::format("invalid version {}", platform::go_quote(v)));
  return parts;
}

}  // namespace

// Compares number by number, so 1.9 is older than 1.21. A missing part counts as 0, which makes
// "1.21" equal to "1.21.0", and a suffix has no effect: "1.21.0-rc1" satisfies a minimum of
// 1.21.0. Only version is trimmed; minimum must come without blanks.
Result<bool> version_at_least(std::string_view version, std::string_view minimum) {
  auto have = version_parts(platform::trim_space(version));
  if (!have) return fail(have.error());
  auto want = version_parts(minimum);
  if (!want) return fail(want.error());
  const std::size_t n = std::max(have->size(), want->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = i < have->size() ? (*have)[i] : 0;
    const std::uint64_t b = i < want->size() ? (*want)[i] : 0;
    // The first part that differs decides; later ones no longer matter.
    if (a != b) return a > b;
  }
  return true;
}

std::expected<std::string, CallError> Client::server_version(const Context& ctx) const {
  auto resp = Api::get(*this, ctx, base_ + "/api/v1/version");
  if (!resp) return std::unexpected(std::move(resp.error()));
  auto v = json::decode<VersionReply>(resp->body);
  // The error keeps the reply's 2xx status and the start of its body, so it can be seen that a
  // server answered, but not with a version.
  if (!v) {
    return std::unexpected(
        CallError{platform::wrap(v.error(), "decode gitea version"), resp->status, excerpt(resp->body)});
  }
  return std::move(v->version);
}

// A null clock selects the system clock. The clock is held as a plain pointer, so one that is
// passed in must outlive the client.
Client::Client(std::string base, std::string token, platform::Clock* clock)
    : base_(std::move(base)),
      token_(std::move(token)),
      clock_(clock ? clock : &platform::system_clock()),
      http_(std::make_unique<http::Client>(http::ClientOptions{.timeout = kHttpTimeout})) {}

// Defined here because http::Client is a complete type at this point, as deleting it through a
// unique_ptr requires.
Client::~Client() = default;

// Checks only the endpoint's form and sends no request; client_from_config is what contacts the
// server.
Result<std::shared_ptr<const Client>> new_client(ClientOptions options) {
  auto u = platform::url::parse_url(options.endpoint);
  if (!u) return fail(platform::wrap(u.error(), "gitea endpoint"));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return fail(fmt::format("gitea endpoint {}: not an http(s) URL", u->redacted()));
  }
  // Request paths start with a slash, so trailing ones are removed to avoid doubling them. A path
  // prefix stays: an endpoint ending in "/git//" becomes one ending in "/git".
  std::string base = options.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::shared_ptr<const Client>(new Client(std::move(base), std::move(options.access_token), options.clock));
}

// Makes a network call before returning. Null without a log line means absent or disabled
// configuration; a bad endpoint, an unreachable server and an unreadable or too old version are
// logged first. There is no second try, so a server that is down at this moment leaves the caller
// without a client.
std::shared_ptr<const Client> client_from_config(const std::optional<config::GiteaConfig>& cfg,
                                                 platform::Clock* clock, const Context* ctx) {
  if (!cfg || !cfg->enabled) return nullptr;
  auto c = new_client(ClientOptions{cfg->endpoint, cfg->access_token, clock});
  if (!c) {
    core::logs::errorf("create gitea client: {}", c.error().message());
    return nullptr;
  }
  const Context bg = Context::background();
  auto version = (*c)->server_version(ctx ? *ctx : bg);
  if (!version) {
    core::logs::errorf("create gitea client: {}", platform::wrap(version.error().error, "check gitea version").message());
    return nullptr;
  }
  auto ok = version_at_least(*version, kMinServerVersion);
  if (!ok) {
    core::logs::errorf("create gitea client: {}", ok.error().message());
    return nullptr;
  }
  if (!*ok) {
    core::logs::errorf("create gitea client: gitea version {} is older than the required {}", *version,
                       kMinServerVersion);
    return nullptr;
  }
  return *c;
}

std::expected<Repository, CallError> Client::create_repo(const Context& ctx, const CreateRepoOption& opt) const {
  // An encoding failure is reported with status 0, before any request is sent.
  auto body = json::encode(CreateRepoBody{opt.name, opt.description, opt.private_, opt.auto_init});
  if (!body) return std::unexpected(CallError{body.error(), 0, {}});
  auto resp = Api::post(*this, ctx, base_ + "/api/v1/user/repos", std::move(*body));
  if (!resp) return std::unexpected(std::move(resp.error()));
  auto repo = json::decode<RepoReply>(resp->body);
  // By now the server has accepted the request, so the repository may exist although an error is
  // returned. The 2xx status in the error shows this case.
  if (!repo) {
    return std::unexpected(
        CallError{platform::wrap(repo.error(), "decode gitea repository"), resp->status, excerpt(resp->body)});
  }
  return Repository{repo->id, std::move(repo->full_name)};
}

std::expected<void, CallError> Client::create_file(const Context& ctx, std::string_view owner, std::string_view repo,
                                                   std::string_view path, const CreateFileOptions& opt) const {
  // Owner and repository are each escaped as one segment, so a slash inside either cannot change
  // the route.
  std::string url = base_ + "/api/v1/repos/" + platform::url::path_escape(owner) + "/" +
                    platform::url::path_escape(repo) + "/contents";
  // Each segment escaped on its own, so the file may sit in a folder.
  std::string_view rest = path;
  // For "docs/readme.md" the first pass adds "/docs" and leaves "readme.md"; the second finds no
  // slash, adds "/readme.md" and ends the loop. A leading slash would produce an empty segment, so
  // path should start with a name.
  while (!rest.empty()) {
    auto cut = rest.find('/');
    url += "/" + platform::url::path_escape(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  // Gitea expects file content as base64, which also lets arbitrary bytes travel inside JSON.
  auto body = json::encode(CreateFileBody{platform::base64::Std.encode(opt.content), opt.message});
  if (!body) return std::unexpected(CallError{body.error(), 0, {}});
  auto resp = Api::post(*this, ctx, std::move(url), std::move(*body));
  if (!resp) return std::unexpected(std::move(resp.error()));
  return {};
}

}  // namespace malvoss::infra::git
