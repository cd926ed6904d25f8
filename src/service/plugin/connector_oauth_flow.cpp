// The OAuth authorisation of a member's cloud-drive connector: start, status and callback. Every
// write after the start locks the plugin row and checks the attempt under that lock, so a state
// is used once and a newer start always wins over an exchange in flight.
#include <fmt/format.h>

#include "infra/db/plugin_dao.hpp"
#include "platform/json/json_record.hpp"
#include "infra/db/mcp_channel_dao.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/access.hpp"
#include "service/plugin/connector_oauth.hpp"
#include "service/plugin/mcp_channel.hpp"
#include "service/plugin/service.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
namespace json = platform::json;
using definition::ConnectorDefinition;
using definition::ConnectorOAuthDefinition;
using platform::fail;
using platform::trim_space;

namespace {

// Shared by several callback checks, from a missing cookie to a passed expiry or a wrong hash, so
// the answer doesn't say which one failed.
constexpr std::string_view kStateInvalidOrExpired = "OAuth state is invalid or expired";
constexpr std::string_view kNotConfigured = "OAuth MCP platform is not configured or active";

// Returning the unexpected value itself lets the same call serve functions with different Result
// types.
std::unexpected<Error> invalid(std::string_view message) { return std::unexpected(invalid_mcp_config(message)); }

platform::TimePoint utc_now(platform::Clock& clock) { return clock.now(); }

// The final flag is derived from the status and is true for "active" alone, so the two can't
// disagree.
MCPPlatformOAuthStatusResponse status_response(const ConnectorOAuthDefinition& o, std::string_view plugin_id) {
  return {o.attempt_id, o.status, std::string(plugin_id), o.display_name, o.error_code, o.status == "active"};
}

// The member's live connector of this code; one another member created counts as none.
Result<std::optional<types::Plugin>> oauth_plugin_by_identity(const Context& ctx, const sql::Db& db,
                                                              std::uint64_t org, std::uint64_t uin,
                                                              std::string_view code) {
  auto found = db::get_organization_plugin_by_identity(ctx, db, org, kKindMCP, code);
  if (!found) return fail(found.error());
  // The creator is compared after the lookup. For a status request this ends in ErrPluginNotFound,
  // the same answer as for a connector that doesn't exist.
  if (*found && (*found)->created_by != uin) return std::optional<types::Plugin>{};
  return found;
}

// Gives none when the plugin has no revision or its definition has another schema, and an error
// when the query or the decoding fails. It takes no lock, so a caller that goes on to write must
// check again under one.
Result<std::optional<ConnectorDefinition>> current_connector_definition(const Context& ctx, const sql::Db& db,
                                                                        const types::Plugin& plugin) {
  auto rev = db::get_current_plugin_revision(ctx, db, &plugin);
  if (!rev) return fail(rev.error());
  if (!*rev) return std::optional<ConnectorDefinition>{};
  return definition::connector_from_definition((*rev)->definition.text);
}

// Validates and appends the next revision, then points the plugin at it.
Status create_oauth_revision(const Context& ctx, const sql::Db& tx, types::Plugin& plugin,
                             const ConnectorDefinition& def, std::string_view publisher_type,
                             std::uint64_t publisher_id, std::optional<std::uint64_t> source, platform::TimePoint now) {
  // Encoding and validation come before the first write, so a bad definition leaves both the
  // database and `plugin` as they were.
  auto text = json::encode(def);
  if (!text) return fail(text.error());
  if (auto ok = definition::validate_plugin_definition(kKindMCP, *text); !ok) return ok;
  types::PluginRevision revision;
  revision.plugin_id = plugin.id;
  revision.source_plugin_revision_id = source;
  // A plugin at 0 gets revision 1, one at 4 gets 5. The number comes from `plugin`, so its row
  // must be locked or newly inserted in this same transaction, or two writers could pick the same
  // one.
  revision.revision = plugin.current_revision > 0 ? plugin.current_revision + 1 : 1;
  revision.status = std::string(kRevisionPublished);
  revision.definition.text = std::move(*text);
  revision.published_by_type = std::string(publisher_type);
  revision.published_by_id = publisher_id;
  revision.published_at = now;
  if (auto s = db::create_plugin_revision(ctx, tx, revision); !s) return s;
  // The insert and this pointer change belong in one transaction; otherwise a failure between them
  // would leave a revision the plugin doesn't point at.
  if (auto s = db::set_plugin_current_revision(ctx, tx, db::unscoped, plugin.id, revision.revision, publisher_id); !s)
    return s;
  // Keeps the caller's object in step with the row, since it may be returned or used for a further
  // revision.
  plugin.current_revision = revision.revision;
  plugin.updated_by = publisher_id;
  return {};
}

// Reads the row again, so current_revision is up to date, and asks for a lock that lasts until the
// transaction ends; `tx` must therefore be an open transaction. A plugin deleted in the meantime
// gives ErrPluginNotFound.
Result<types::Plugin> lock_plugin(const Context& ctx, const sql::Db& tx, std::uint64_t id) {
  sql::Query q = sql::where("id = ? AND deleted_at IS NULL", {id});
  q.for_update = true;
  auto found = sql::first<types::Plugin>(ctx, tx, q);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrPluginNotFound);
  return std::move(**found);
}

}  // namespace

const ConnectorOAuthManager& PluginServiceImpl::oauth_manager() const {
  // An injected manager wins. The fallback is a local static, so it is built once, on first need,
  // and is then shared by the services that have none.
  if (oauth) return *oauth;
  static const auto fallback = new_connector_oauth_manager();
  return *fallback;
}

namespace {

// Appends `def` as a "system" revision only while the current definition carries `attempt` in
// `expected` status; the check and the write share the row lock.
Result<types::Plugin> append_oauth_revision_if_current(const Context& ctx, const sql::Db& db, std::uint64_t plugin_id,
                                                       const ConnectorDefinition& def, std::string_view attempt,
                                                       std::string_view expected, platform::TimePoint now) {
  types::Plugin out;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto plugin = lock_plugin(ctx, tx, plugin_id);
    if (!plugin) return fail(plugin.error());
    // Read under the lock, because the definition the caller checked may have been replaced since.
    auto rev = db::get_current_plugin_revision(ctx, tx, &*plugin);
    if (!rev) return fail(rev.error());
    std::optional<ConnectorDefinition> current;
    if (*rev) {
      auto d = definition::connector_from_definition((*rev)->definition.text);
      if (!d) return fail(d.error());
      current = std::move(*d);
    }
    // Say attempt A is exchanging its code when the member starts attempt B. The current
    // definition then carries B as "pending", so A's tokens are refused here and B stays in place.
    if (!current || !current->auth.oauth || current->auth.oauth->attempt_id != attempt ||
        current->auth.oauth->status != expected)
      return invalid("OAuth attempt is no longer pending");
    if (!*rev) return invalid("OAuth connector revision is missing");
    // The source revision is carried over, so the link to the template survives each step.
    // Publisher id 0 goes with the system publisher.
    if (auto s = create_oauth_revision(ctx, tx, *plugin, def, kPublishedBySystem, 0, (*rev)->source_plugin_revision_id,
                                       now);
        !s)
      return s;
    // Filled as the last step and returned only after the commit succeeded.
    out = std::move(*plugin);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace

// The writes come last, after the channel, the app settings, the authorisation URL and the
// template have been checked, so a configuration error leaves no plugin or revision behind. The
// state is returned besides being part of the URL, because the callback demands the same string
// from the browser's cookie.
Result<StartMCPPlatformOAuthResponse> PluginServiceImpl::start_mcp_platform_oauth(const Context& ctx,
                                                                                  std::uint64_t org, std::uint64_t uin,
                                                                                  std::string_view platform_code) const {
  if (org == 0 || uin == 0) return invalid("organization and user identity are required");
  const std::string code = platform::to_lower(trim_space(platform_code));
  auto channel = get_supported_mcp_channel(ctx, code);
  if (!channel) return fail(channel.error());
  if (!*channel || (*channel)->auth_type != "oauth") return invalid(kNotConfigured);
  const types::MCPChannel& ch = **channel;
  auto app = baidu_oauth_app_config(ch);
  if (!app) return invalid(app.error().message());

  const ConnectorOAuthManager& mgr = oauth_manager();
  auto secret = random_oauth_secret();
  if (!secret) return fail(secret.error());
  const std::string attempt_id = "oauth_" + platform::crypto::uuid_v4();
  const platform::TimePoint now = utc_now(mgr.clock());
  const platform::TimePoint expires_at = now + kOAuthStateLifetime;

  // Built from the organisation, the member and the channel, so a repeated start finds the
  // member's earlier connector and reuses it instead of adding a second one.
  const std::string connector_code = platform_plugin_code(org, uin, ch.channel);
  auto existing = oauth_plugin_by_identity(ctx, db, org, uin, connector_code);
  if (!existing) return fail(existing.error());
  // Settled before the plugin row exists, because the state begins with this id and the URL
  // contains the state.
  const std::string public_id = *existing ? (*existing)->public_id : "plugin_" + platform::crypto::uuid_v4();
  const std::string state = public_id + "." + *secret;

  auto url = mgr.client().authorization_url(state, *app);
  if (!url) return invalid(url.error().message());

  auto inst = instantiate_system_connector_template(ctx, ch, nullptr);
  if (!inst) return fail(inst.error());
  auto decoded = definition::connector_from_definition(inst->definition);
  if (!decoded || !*decoded) return invalid("connector template definition is invalid");
  ConnectorDefinition def = std::move(**decoded);
  // The definition comes from the template, not from the connector's last revision. Starting again
  // on an active connector therefore makes a pending revision without tokens the current one.
  def.auth.values.clear();
  ConnectorOAuthDefinition section;
  section.status = "pending";
  section.attempt_id = attempt_id;
  // Only the hash is stored. The callback hashes the state it receives and compares, so the stored
  // definition can't be used to rebuild the state.
  section.state_hash = oauth_state_hash(state);
  section.state_expires_at = expires_at;
  section.scopes = app->scopes;
  def.auth.oauth = std::move(section);

  if (*existing) {
    const std::uint64_t id = (*existing)->id;
    auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
      // The earlier attempt's status is deliberately not checked: a new start replaces it whatever
      // its stage, and the changed attempt id is what stops the older callback.
      auto plugin = lock_plugin(ctx, tx, id);
      if (!plugin) return fail(plugin.error());
      std::optional<std::uint64_t> source = inst->template_revision_id;
      // Without a revision id from the template, the previous revision's source is kept, so the
      // link isn't lost on a restart.
      if (!source) {
        auto rev = db::get_current_plugin_revision(ctx, tx, &*plugin);
        if (!rev) return fail(rev.error());
        if (*rev) source = (*rev)->source_plugin_revision_id;
      }
      return create_oauth_revision(ctx, tx, *plugin, def, kPublishedByUser, uin, source, now);
    });
    if (!st) return fail(st.error());
  } else {
    types::Plugin plugin = new_org_mcp_plugin(public_id, org, connector_code, ch.name, ch.description, uin);
    // The plugin, its first revision and the owner's role are written together. If one of them
    // fails none remains, so no connector is left without an owner.
    auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
      if (auto s = db::create_plugin(ctx, tx, plugin); !s) return s;
      if (auto s = create_oauth_revision(ctx, tx, plugin, def, kPublishedByUser, uin, inst->template_revision_id, now);
          !s)
        return s;
      return PluginAccessManager(tx).ensure_plugin_resource_owner(ctx, org, plugin.id, uin);
    });
    if (!st) return fail(st.error());
  }
  return StartMCPPlatformOAuthResponse{attempt_id, std::move(*url), expires_at, state};
}

Result<MCPPlatformOAuthStatusResponse> PluginServiceImpl::get_mcp_platform_oauth_status(
    const Context& ctx, std::uint64_t org, std::uint64_t uin, std::string_view platform_code,
    std::string_view attempt_id) const {
  const std::string code = platform::to_lower(trim_space(platform_code));
  auto plugin = oauth_plugin_by_identity(ctx, db, org, uin, platform_plugin_code(org, uin, code));
  if (!plugin) return fail(plugin.error());
  if (!*plugin) return fail(ErrPluginNotFound);
  auto def = current_connector_definition(ctx, db, **plugin);
  if (!def) return fail(def.error());
  // Another channel, a missing OAuth section and an unknown attempt look the same to the caller.
  // An attempt replaced by a newer start also ends here, so a client still polling the old id gets
  // "not found".
  if (!*def || (*def)->channel != code || !(*def)->auth.oauth ||
      (*def)->auth.oauth->attempt_id != trim_space(attempt_id))
    return fail(ErrPluginNotFound);
  return status_response(*(*def)->auth.oauth, (*plugin)->public_id);
}

// Moves the attempt from "pending" to "exchanging", calls the provider, then moves it to "active"
// or "failed", with one transaction per move. No organisation or user is passed in: the plugin is
// found through the state, so the cookie and hash checks are what tie the call to the attempt.
Result<MCPPlatformOAuthStatusResponse> PluginServiceImpl::complete_mcp_platform_oauth(
    const Context& ctx, std::string_view platform_code, std::string_view state, std::string_view code,
    std::string_view provider_error, std::string_view cookie_state) const {
  const std::string platform = platform::to_lower(trim_space(platform_code));
  auto parts = split_oauth_state(state);
  if (!parts) return invalid("OAuth state is invalid");
  // Only the browser that started the attempt holds the state in its cookie.
  if (cookie_state.empty() || !platform::crypto::constant_time_equal(cookie_state, state))
    return invalid(kStateInvalidOrExpired);

  // The id comes from the request and merely selects a row here; the hash comparison further down
  // decides whether the state is genuine.
  sql::Query q = sql::where("public_id = ? AND kind = ? AND owner_scope = ? AND deleted_at IS NULL",
                            {parts->first, kKindMCP, types::kOwnerScopeOrganization});
  auto found = sql::first<types::Plugin>(ctx, db, q);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrPluginNotFound);
  const types::Plugin plugin = std::move(**found);

  auto channel = get_supported_mcp_channel(ctx, platform);
  if (!channel) return fail(channel.error());
  if (!*channel || (*channel)->auth_type != "oauth") return invalid(kNotConfigured);
  auto app = baidu_oauth_app_config(**channel);
  if (!app) return invalid(app.error().message());

  const ConnectorOAuthManager& mgr = oauth_manager();
  auto current = current_connector_definition(ctx, db, plugin);
  if (!current) return fail(current.error());
  const platform::TimePoint now = utc_now(mgr.clock());
  // Ties the state to the platform named in the callback, so a state issued for one channel can't
  // complete another.
  if (!*current || (*current)->channel != (*channel)->channel || !(*current)->auth.oauth)
    return invalid(kStateInvalidOrExpired);
  const ConnectorOAuthDefinition& pending = *(*current)->auth.oauth;
  // A state lives less than its 10 minutes: at the expiry itself it is refused.
  if (pending.status != "pending" || pending.state_expires_at <= now ||
      !platform::crypto::constant_time_equal(oauth_state_hash(state), pending.state_hash))
    return invalid(kStateInvalidOrExpired);
  const std::string attempt = pending.attempt_id;

  auto exchanging = clone_connector_definition(**current);
  if (!exchanging) return fail(exchanging.error());
  exchanging->auth.oauth->status = "exchanging";
  // The state is spent from here on, so its hash and expiry are dropped together with the status
  // change.
  exchanging->auth.oauth->state_hash.clear();
  exchanging->auth.oauth->state_expires_at = platform::kZeroTime;
  // Two callbacks with the same state may both pass the unlocked checks above. The lock lets one
  // through; the other then finds "exchanging" instead of "pending" and stops before it reaches
  // the provider.
  auto locked = append_oauth_revision_if_current(ctx, db, plugin.id, *exchanging, attempt, "pending", now);
  if (!locked) return fail(locked.error());

  // Records the failure and returns it as an ordinary status, so the caller gets an error only if
  // the recording itself fails. That includes a newer start having replaced the attempt. Stored
  // auth values are cleared as well.
  auto finish_failure = [&](std::string error_code) -> Result<MCPPlatformOAuthStatusResponse> {
    auto failed = clone_connector_definition(*exchanging);
    if (!failed) return fail(failed.error());
    failed->auth.values.clear();
    failed->auth.oauth->status = "failed";
    failed->auth.oauth->error_code = std::move(error_code);
    auto written = append_oauth_revision_if_current(ctx, db, plugin.id, *failed, attempt, "exchanging",
                                                    utc_now(mgr.clock()));
    if (!written) return fail(written.error());
    return status_response(*failed->auth.oauth, plugin.public_id);
  };

  // Looked at only after the state was accepted and spent, so a reported refusal needs a valid
  // state too and can't be replayed.
  if (!trim_space(provider_error).empty()) return finish_failure(sanitize_oauth_error_code(provider_error));
  // This method has no transaction open during the call, so a slow provider doesn't hold the row
  // lock. That is why the attempt is checked again when the outcome is written.
  auto tokens = mgr.client().exchange_code(ctx, trim_space(code), *app);
  if (!tokens) return finish_failure(oauth_provider_error_code(tokens.error()));
  // Counts as a failure even with an access token present, since the connector could not be
  // renewed once that token expired.
  if (trim_space(tokens->refresh_token).empty()) return finish_failure("token_response_incomplete");

  auto active = clone_connector_definition(*exchanging);
  if (!active) return fail(active.error());
  // Read again because the token's lifetime is counted from the reply: done at 12:00 with 3600
  // seconds gives 13:00.
  const platform::TimePoint done = utc_now(mgr.clock());
  active->auth.values = {{"access_token", tokens->access_token}, {"refresh_token", tokens->refresh_token}};
  // A new section instead of an edited copy, so fields not set here, such as the error code and
  // the state hash, return to their defaults.
  ConnectorOAuthDefinition section;
  section.status = "active";
  section.attempt_id = attempt;
  section.token_expires_at = done + tokens->expires_in;
  section.scopes = tokens->scopes;
  active->auth.oauth = std::move(section);
  auto written = append_oauth_revision_if_current(ctx, db, plugin.id, *active, attempt, "exchanging", done);
  if (!written) return fail(written.error());
  return status_response(*active->auth.oauth, plugin.public_id);
}

bool oauth_provider_requires_reauthorization(const Error& err) {
  const auto* pe = err.as<infra::providers::baidunetdisk::ProviderError>();
  // Other failures don't call for a new authorisation. The refresh then leaves the connector
  // "active", and a later run can try again.
  if (!pe) return false;
  const std::string code = platform::to_lower(trim_space(pe->code));
  return code == "expired_token" || code == "invalid_grant" || code == "invalid_token";
}

// Holds the row lock through the provider call, so two runs don't spend the same refresh token:
// the second waits, reads the new expiry and finds nothing to do. The flags in `out` are set from
// inside the transaction and outlive a rollback, which is why `changed` is reset at the end.
OAuthRefreshResult PluginServiceImpl::refresh_mcp_platform_oauth(const Context& ctx, std::uint64_t org,
                                                                 std::string_view plugin_public_id) const {
  OAuthRefreshResult out;
  const ConnectorOAuthManager& mgr = oauth_manager();
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    sql::Query q = sql::where(
        "owner_scope = ? AND org_id = ? AND public_id = ? AND kind = ? AND status = ? AND deleted_at IS NULL",
        {types::kOwnerScopeOrganization, org, std::string(plugin_public_id), kKindMCP, kStatusActive});
    q.for_update = true;
    auto found = sql::first<types::Plugin>(ctx, tx, q);
    if (!found) return fail(found.error());
    if (!*found) return fail(sql::ErrNoRows);
    types::Plugin plugin = std::move(**found);
    auto rev = db::get_current_plugin_revision(ctx, tx, &plugin);
    if (!rev) return fail(rev.error());
    if (!*rev) return invalid("OAuth connector revision is missing");
    auto decoded = definition::connector_from_definition((*rev)->definition.text);
    if (!decoded) return fail(decoded.error());
    // Without an OAuth section there is no token to renew, so the connector can be used as it
    // stands.
    if (!*decoded || !(*decoded)->auth.oauth) {
      out.usable = true;
      return {};
    }
    const ConnectorDefinition& def = **decoded;
    // A pending, failed or otherwise inactive authorisation is no error here: the result has both
    // flags false and no failure.
    if (def.auth.oauth->status != "active") return {};
    const platform::TimePoint now = utc_now(mgr.clock());
    const platform::TimePoint expires = def.auth.oauth->token_expires_at;
    // At 12:00 a token that expires at 12:11 is used as it is, while one that expires at 12:10 or
    // sooner is refreshed.
    if (expires > now + kOAuthRefreshMargin) {
      out.usable = true;
      return {};
    }

    auto raw_channel = db::get_active_mcp_channel_by_channel(ctx, tx, def.channel);
    if (!raw_channel) return fail(raw_channel.error());
    if (!*raw_channel) return fail(sql::ErrNoRows);
    auto channel = normalize_mcp_channel(&**raw_channel, true);
    if (!channel || channel->auth_type != "oauth") return invalid(kNotConfigured);
    auto app = baidu_oauth_app_config(*channel);
    if (!app) return fail(app.error());

    std::string old_refresh;
    if (auto it = def.auth.values.find("refresh_token"); it != def.auth.values.end())
      old_refresh = std::string(trim_space(it->second));
    auto tokens = mgr.client().refresh(ctx, old_refresh, *app);
    if (!tokens) {
      // The refusal is kept as a revision without tokens, so later runs stop at the status check
      // and don't ask the provider again. Success has to be returned, as an error would roll that
      // revision back. The caller sees `changed` without `usable` and without an error.
      if (oauth_provider_requires_reauthorization(tokens.error())) {
        auto next = clone_connector_definition(def);
        if (!next) return fail(next.error());
        next->auth.values.clear();
        next->auth.oauth->status = "reauthorization_required";
        next->auth.oauth->error_code = oauth_provider_error_code(tokens.error());
        if (auto s = create_oauth_revision(ctx, tx, plugin, *next, kPublishedBySystem, 0,
                                           (*rev)->source_plugin_revision_id, now);
            !s)
          return s;
        out.changed = true;
        return {};
      }
      // A token that has not expired yet still serves this run.
      out.usable = expires > now;
      // Nothing has been written at this point. With 4 minutes left the caller gets `usable`
      // together with the error; after the expiry it gets the error alone.
      return fail(tokens.error());
    }
    auto next = clone_connector_definition(def);
    if (!next) return fail(next.error());
    // The provider may answer without a new refresh token. The old one is then kept, because
    // storing an empty one would make the next renewal impossible.
    const std::string refresh = tokens->refresh_token.empty() ? old_refresh : tokens->refresh_token;
    next->auth.values = {{"access_token", tokens->access_token}, {"refresh_token", refresh}};
    // Counted from before the provider call, so the stored expiry falls slightly early and not
    // late.
    next->auth.oauth->token_expires_at = now + tokens->expires_in;
    next->auth.oauth->scopes = tokens->scopes;
    next->auth.oauth->error_code.clear();
    if (auto s = create_oauth_revision(ctx, tx, plugin, *next, kPublishedBySystem, 0,
                                       (*rev)->source_plugin_revision_id, now);
        !s)
      return s;
    out.changed = true;
    out.usable = true;
    return {};
  });
  if (!st) {
    out.error = st.error();
    out.changed = false;  // the transaction rolled back
  }
  return out;
}

namespace {

// Lets code that only knows the interface use the service's refresh. A service is built for each
// call with just the handle and the manager, the two members the refresh uses; if it comes to need
// another, it must be set here too. Passing the caller's handle on is what keeps the refresh
// inside the caller's transaction.
class PluginTokenRefresher final : public ConnectorTokenRefresher {
 public:
  explicit PluginTokenRefresher(std::shared_ptr<const ConnectorOAuthManager> manager) : manager_(std::move(manager)) {}
  OAuthRefreshResult refresh_mcp_platform_oauth(const Context& ctx, const sql::Db& db, std::uint64_t org,
                                                std::string_view plugin_public_id) const override {
    PluginServiceImpl svc;
    svc.db = db;
    svc.oauth = manager_;
    return svc.refresh_mcp_platform_oauth(ctx, org, plugin_public_id);
  }

 private:
  std::shared_ptr<const ConnectorOAuthManager> manager_;
};

}  // namespace

// A null manager is passed through unchanged, and oauth_manager() replaces it with the shared
// default on use.
std::shared_ptr<const ConnectorTokenRefresher> new_connector_token_refresher(
    std::shared_ptr<const ConnectorOAuthManager> manager) {
  return std::make_shared<const PluginTokenRefresher>(std::move(manager));
}

}  // namespace malvoss::service::plugin
