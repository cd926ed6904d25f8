/*
 * Publishes the Skill packages that workers announce on the message bus and decides how each
 * message is settled. The handler takes the organisation from the subject and the event from the
 * JSON body, then process_skill_package_uploaded checks the event, reads and verifies the object,
 * and writes upload record, revision and project binding in one transaction. Errors steer the
 * settlement: one carrying the PermanentSkillPackageError payload terminates the message, while an
 * unmarked one, such as a storage or database failure, sends it back for a later delivery.
 * Messages can therefore arrive more than once, and the database work has to tolerate repetition.
 */
#include "service/plugin/skill_package_consumer.hpp"

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/contract.hpp"
#include "service/plugin/skill_package.hpp"
#include "service/plugin/skill_publish.hpp"
#include "storage/storage.hpp"
#include "types/accounts.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace filestore = infra::filestore;
namespace sql = platform::sql;
namespace json = platform::json;
using messaging::SkillPackageUploadedEvent;
using platform::fail;

namespace {

// Keeps the cause's message unchanged and adds the marker that is_permanent_skill_package_error
// looks for. Wrap an error here only when another delivery of the same event could not succeed.
Error permanent(const Error& cause) {
  return Error::with_payload(cause.message(), PermanentSkillPackageError{}, {cause});
}
Error permanent(std::string message) { return permanent(Error::make(std::move(message))); }

// A failure to open or read is left unmarked and so retried; only an oversized object is
// permanent.
Result<std::string> read_package(const Context& ctx, std::string_view storage_uri) {
  types::FileUpload ref;
  ref.storage_uri = std::string(storage_uri);
  auto body = filestore::open_file_upload(ctx, ref);
  if (!body) return fail(platform::wrap(body.error(), "open uploaded Skill package"));
  std::string out;
  char buf[64 * 1024];
  // One byte above the maximum, 67,108,865, so that an object of exactly 64 MiB can be told from a
  // larger one without reading the larger one to its end.
  const std::size_t limit = static_cast<std::size_t>(kMaxWorkerSkillPackageBytes) + 1;
  while (out.size() < limit) {
    auto n = (*body)->read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
    // The body is closed on this path too, before the error leaves the function.
    if (!n) {
      (void)(*body)->close();
      return fail(platform::wrap(n.error(), "read uploaded Skill package"));
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)(*body)->close();
  if (out.size() > static_cast<std::size_t>(kMaxWorkerSkillPackageBytes)) {
    return fail(permanent("Skill package exceeds size limit"));
  }
  return out;
}

// The project binding of the published Skill: created, or restored and enabled.
Status ensure_skill_project_binding(const Context& ctx, const sql::Db& tx, std::uint64_t org, std::uint64_t project_id,
                                    std::uint64_t plugin_id, std::uint64_t actor) {
  // The lookup goes by id alone, without an organisation filter, so the comparison below is what
  // keeps an event from binding a Skill to another organisation's project.
  auto project = db::get_project_by_id(ctx, tx, db::unscoped, project_id);
  if (!project) return fail(platform::wrap(project.error(), "find Skill project"));
  // A missing project and a foreign one give the same permanent error. It is returned inside the
  // caller's transaction, so the upload record and the revision go with it.
  if (!*project || (*project)->org_id != org) return fail(permanent("project does not belong to organization"));
  auto binding = db::get_latest_project_plugin_binding(ctx, tx, project_id, plugin_id);
  if (!binding) return fail(platform::wrap(binding.error(), "find Skill project binding"));
  // No binding was ever found for this pair, so a first one is made, enabled and with an empty
  // JSON object as its configuration.
  if (!*binding) {
    types::ProjectPluginBinding b;
    b.project_id = project_id;
    b.plugin_id = plugin_id;
    b.enabled = true;
    b.config.text = "{}";
    b.created_by = actor;
    b.updated_by = actor;
    if (auto st = db::create_project_plugin_binding(ctx, tx, b); !st) {
      return fail(platform::wrap(st.error(), "create Skill project binding"));
    }
    return {};
  }
  // Reached for an existing binding in whatever state, removed or active, which makes a repeated
  // event harmless.
  if (auto st = db::restore_project_plugin_binding(ctx, tx, db::unscoped, (*binding)->id, actor); !st) {
    return fail(platform::wrap(st.error(), "restore Skill project binding"));
  }
  return {};
}

}  // namespace

bool is_permanent_skill_package_error(const Error& err) { return err.as<PermanentSkillPackageError>() != nullptr; }

bool valid_published_skill_code(std::string_view raw) {
  const auto code = platform::trim_space(raw);
  // The emptiness test has to stay first, since front() on an empty view is undefined. Only the
  // trimmed form is judged: " pdf " passes, ".git" and "a/b" do not.
  return !code.empty() && code != "." && code != ".." && code.find('/') == std::string_view::npos &&
         code.find('\\') == std::string_view::npos && code.front() != '.' && code != "runs";
}

// Looks at the event alone, with no storage or database access. Its errors are unmarked;
// process_skill_package_uploaded makes them permanent.
Status validate_skill_package_event(const SkillPackageUploadedEvent& e) {
  if (platform::trim_space(e.event_id).empty() || platform::trim_space(e.run_id).empty() || e.worker_id == 0) {
    return fail("event_id, worker_id, and run_id are required");
  }
  if (!valid_published_skill_code(e.skill_code)) {
    return fail(fmt::format("invalid organization Skill code {}", platform::go_quote(e.skill_code)));
  }
  // Any other kind of change, such as "deleted", is refused here instead of being published as a
  // revision.
  if (e.change_type != "created" && e.change_type != "updated") {
    return fail(fmt::format("unsupported Skill change type {}", platform::go_quote(e.change_type)));
  }
  if (platform::trim_space(e.storage_uri).empty()) return fail("storage_uri is required");
  auto parsed = filestore::parse_storage_uri(e.storage_uri);
  if (!parsed || platform::trim_space(parsed->bucket).empty() || platform::trim_space(parsed->key).empty()) {
    return fail("storage_uri must be a valid storage URI");
  }
  // Checks the form of the digest only; whether it fits the bytes is settled after the download.
  if (auto sha = normalized_plugin_sha256(e.sha256); !sha) return fail(sha.error());
  // Accepts 1 to 67,108,864 bytes. This is the announced size; read_package applies the limit
  // again to the real object.
  if (e.file_size < 1 || e.file_size > kMaxWorkerSkillPackageBytes) return fail("invalid Skill package file_size");
  if (platform::trim_space(e.filename).empty() || e.mime_type != "application/zip") {
    return fail("Skill package filename and application/zip mime_type are required");
  }
  return {};
}

Status process_skill_package_uploaded(const Context& ctx, const sql::Db& handle, std::uint64_t org,
                                      const SkillPackageUploadedEvent& e, platform::Clock& clock) {
  // Left unmarked on purpose: a closed handle says nothing about the event, so it must be retried
  // and not dropped.
  if (!handle.is_open()) return fail("database is required");
  if (auto st = validate_skill_package_event(e); !st) return fail(permanent(st.error()));
  if (e.actor_uin == 0) return fail(permanent("actor_uin is required"));
  // The event names its publisher and its object; both must belong to the subject's organisation.
  auto member = sql::count<types::UserOrg>(ctx, handle, sql::where("id = ? AND org_id = ?", {e.actor_uin, org}));
  // A failed query is transient, whereas a count of zero below is a permanent verdict on the
  // event.
  if (!member) return fail(member.error());
  if (*member == 0) return fail(permanent("actor_uin is not a member of the organization"));
  auto location = filestore::parse_storage_uri(e.storage_uri);
  if (!location) return fail(permanent(location.error()));
  const std::string org_prefix = fmt::format("plugins/{}/", org);
  // The key is tested as written and again after cleaning. For organisation 7,
  // "plugins/7/../9/b.zip" passes the first test but cleans to "plugins/9/b.zip" and fails the
  // second. The slash that ends the prefix keeps "plugins/70/" out as well.
  if (!location->key.starts_with(org_prefix) || !platform::path::clean(location->key).starts_with(org_prefix)) {
    return fail(permanent("storage_uri is outside the organization"));
  }

  auto bytes = read_package(ctx, e.storage_uri);
  if (!bytes) return fail(bytes.error());
  if (static_cast<std::int64_t>(bytes->size()) != e.file_size) {
    return fail(permanent("Skill package size does not match event"));
  }
  // Hex digests may arrive in upper case or with surrounding space; from here on only this form is
  // compared and stored.
  const std::string event_sha = platform::to_lower(platform::trim_space(e.sha256));
  if (platform::crypto::sha256_hex(*bytes) != event_sha) {
    return fail(permanent("Skill package SHA-256 does not match event"));
  }
  auto prepared = prepare_skill_package(*bytes);
  if (!prepared) return fail(permanent(platform::wrap(prepared.error(), "validate Skill package")));
  // The regenerated package must hash to the same value as the uploaded bytes, which means the
  // upload was standard already. The published definition can then name the uploaded object
  // itself, and no second object has to be written.
  if (prepared->sha256 != event_sha) return fail(permanent("standard Skill package SHA-256 does not match event"));
  // Otherwise a package could be published under a code that its own SKILL.md does not carry.
  if (prepared->manifest.name != platform::trim_space(e.skill_code)) {
    return fail(permanent("Skill manifest name does not match event code"));
  }

  // As the file store records it: the default bucket and the URI's key.
  std::string recorded_uri(e.storage_uri);
  // This form serves the lookup below, so that a redelivered event finds the record of its first
  // delivery. Without a default storage the event's own URI is used.
  if (auto store = filestore::default_storage()) {
    recorded_uri = store->path_builder()->build(filestore::default_bucket(), location->key)->uri();
  }
  // Upload record, revision and binding stand or fall together: an error returned from the lambda
  // leaves none of them behind.
  return handle.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto existing = db::get_file_upload_by_storage_uri(ctx, tx, org, recorded_uri);
    if (!existing) return fail(platform::wrap(existing.error(), "find Skill FileUpload by storage URI"));
    types::FileUpload upload;
    if (!*existing) {
      filestore::RecordUploadParams p;
      p.storage_uri = e.storage_uri;
      p.filename = e.filename;
      p.original_name = e.filename;
      p.mime_type = e.mime_type;
      p.owner_scope = std::string(types::kOwnerScopeOrganization);
      p.org_id = org;
      p.owner_id = e.actor_uin;
      p.file_size = e.file_size;
      p.sha256 = event_sha;
      p.purpose = "skill_package";
      auto recorded = filestore::record_upload(ctx, tx, p);
      if (!recorded) return fail(platform::wrap(recorded.error(), "record Skill FileUpload"));
      upload = std::move(*recorded);
    } else {
      // Same URI, other digest: the record stands for different content, and a retry would meet
      // the same conflict.
      if (platform::to_lower((*existing)->sha256) != event_sha) {
        return fail(permanent("storage URI already belongs to different content"));
      }
      upload = **existing;
    }
    // Built from the record's public id, so a redelivery that finds the same record produces the
    // same definition.
    auto definition = skill_package_definition(upload.public_id, prepared->sha256, e.file_size);
    if (!definition) return fail(platform::wrap(definition.error(), "build Skill definition"));
    SkillPublishRequest req;
    req.owner_scope = std::string(types::kOwnerScopeOrganization);
    req.org_id = org;
    req.actor_id = e.actor_uin;
    req.origin = std::string(kOriginOrg);
    req.actor_type = std::string(kPublishedByWorker);
    req.code = e.skill_code;
    req.name = prepared->manifest.name;
    req.description = prepared->manifest.description;
    req.definition = *definition;
    // A borrowed pointer into `prepared`, which lives until the transaction call has returned.
    req.content = &prepared->content;
    auto published = publish_skill_revision_with_scope(ctx, tx, req, clock);
    if (!published) {
      Error err = platform::wrap(published.error(), "publish organization Skill revision");
      // These two outcomes are verdicts on the actor or the plugin and are not retried; any other
      // publish error is.
      if (err.is(ErrPluginForbidden) || err.is(ErrPluginNotFound)) return fail(permanent(err));
      return fail(err);
    }
    // Zero means the event names no project; the revision is then published without a binding.
    if (e.project_id != 0) {
      return ensure_skill_project_binding(ctx, tx, org, e.project_id, published->plugin.id, e.actor_uin);
    }
    return {};
  });
}

SkillPackageOutcome handle_skill_package_uploaded_message(const Context& ctx, const sql::Db& db,
                                                          const infra::mq::BusMessage& msg,
                                                          const SkillPackageConsumerOptions& options) {
  auto delivery = infra::mq::new_manual_delivery(msg);
  // Reports Terminated even when the bus refuses the call; that failure is only logged.
  auto terminate = [&] {
    if (auto st = delivery->term(); !st) core::logs::warnf("terminate Skill package message: {}", st.error().message());
    return SkillPackageOutcome::Terminated;
  };
  // The organisation comes from the subject alone. It is read before the body, so a bad subject
  // ends the message whatever the JSON holds.
  auto org = messaging::org_id_from_skill_package_subject(msg.subject);
  if (!org) {
    core::logs::warnf("terminate invalid Skill package subject: {}", org.error().message());
    return terminate();
  }
  auto event = json::decode<SkillPackageUploadedEvent>(msg.data);
  if (!event) {
    core::logs::warnf("terminate invalid Skill package event JSON: {}", event.error().message());
    return terminate();
  }
  Status st = fail("Skill package handler failed");
  // An exception becomes an unmarked error: it does not escape into the bus callback, and the
  // message is retried.
  try {
    st = process_skill_package_uploaded(ctx, db, *org, *event,
                                        options.clock ? *options.clock : platform::system_clock());
  } catch (const std::exception& ex) {
    st = fail(ex.what());
  }
  const std::string id = platform::go_quote(event->event_id);
  // Acknowledged only after the transaction has succeeded. If the acknowledgement is lost, the
  // event comes again and finds its records in place.
  if (st) {
    if (auto acked = delivery->ack(); !acked) core::logs::warnf("ack Skill package event {}: {}", id, acked.error().message());
    return SkillPackageOutcome::Acked;
  }
  if (is_permanent_skill_package_error(st.error())) {
    core::logs::warnf("terminate invalid Skill package event {}: {}", id, st.error().message());
    return terminate();
  }
  core::logs::warnf("retry Skill package event {}: {}", id, st.error().message());
  // The delay keeps a lasting outage from turning into a tight redelivery loop.
  if (auto nak = delivery->nak_with_delay(options.retry_delay); !nak) {
    core::logs::warnf("retry Skill package event {}: {}", id, nak.error().message());
  }
  return SkillPackageOutcome::Retried;
}

void start_skill_package_uploaded_consumer(const Context& ctx, const sql::Db& db, infra::mq::Subscriber& bus,
                                           SkillPackageConsumerOptions options) {
  const std::string subject(messaging::kAllSkillPackageSubjects);
  core::logs::infof("starting Skill package uploaded consumer: {}", subject);
  // The callback holds its own copies of context, handle and options. The clock inside the options
  // is a bare pointer, so a clock passed in must outlive the subscription.
  auto st = bus.subscribe_manual_durable(ctx, subject, kSkillPackageConsumerName,
                                         [ctx, db, options](const infra::mq::BusMessage& msg) {
                                           (void)handle_skill_package_uploaded_message(ctx, db, msg, options);
                                         });
  // An error after the context has ended is ordinary shutdown and is not logged.
  if (!st && !ctx.done()) core::logs::errorf("subscribe to {} failed: {}", subject, st.error().message());
}

}  // namespace malvoss::service::plugin
