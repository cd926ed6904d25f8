// The posting transaction and what runs around it.
#include "service/conversation/posting.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "adapter/account/org.hpp"
#include "adapter/account/user.hpp"
#include "api/auth/identity.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/user_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/mq/bus.hpp"
#include "malvoss/workspace_root.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include <fmt/format.h>
#include "platform/time/time.hpp"
#include "projectfile/projectfile.hpp"
#include "skill/catalog/catalog.hpp"
#include "skill/chip.hpp"
#include "skill/store/store.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
namespace sql = platform::sql;
namespace json = platform::json;
using platform::fail;

namespace {

// Applies when the caller gives no queue deadline; counted from the moment of the post.
constexpr auto kDefaultQueueDeadline = std::chrono::minutes(30);

// Gives "" for text that is empty or all whitespace. For "  pdf\n" the first kept index is 2 and
// the last is 4, so 3 characters are copied: "pdf".
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Works byte by byte. The unsigned char parameter matters: passing a negative char to tolower is
// undefined behaviour.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<types::SessionMessage> MessagePoster::post_message(const Context& ctx, const types::Session& session,
                                                          std::string_view execution_mode,
                                                          const MessageBuilder& build_message,
                                                          const MessageRoutingOverride* routing,
                                                          std::span<const MessageExecutionOptions> options) const {
  if (!dispatch_enabled) return fail(ErrRunDispatchUnavailable);
  // Declared outside the transaction because the steps after the commit and the return value need
  // the stored message.
  types::SessionMessage message;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // The run command builder must read through the open transaction, or it would not see the
    // message created below.
    MessagePoster in_tx = with_db(tx);
    // A new map for each post, so names are read once within it and never reused by a later one.
    in_tx.member_names = std::make_shared<std::map<std::uint64_t, std::optional<std::string>>>();
    auto seq = db::get_next_sequence(ctx, tx, session.id);
    if (!seq) return fail(seq.error());
    // The builder needs the sequence, so the number is taken first, in the same transaction that
    // stores the message.
    message = build_message(*seq);
    // Overrides whatever session the builder put in the message.
    message.session_id = session.id;
    if (message.message_type.empty()) message.message_type = "text";
    // Only a user message without a sender is filled in from the caller; a sender set by the
    // builder keeps its uin and name.
    if (message.role == "user" && !message.sender_uin) {
      auto id = api::auth::from_context(ctx);
      if (id.caller && id.caller->uin != 0) {
        message.sender_uin = id.caller->uin;
        message.sender_name = resolve_sender_name_from_caller(ctx, in_tx, tx);
      }
    }
    // Must come before the run command is built: the outbox row refers to the message by its id.
    if (auto created = db::create_message(ctx, tx, message); !created)
      return fail(platform::wrap(created.error(), "create message"));
    // One reading of the clock serves the session's last message time, the default deadline and
    // the first delivery attempt, so they agree.
    const auto now = now_clock().now();
    if (auto n = db::increment_message_count(ctx, tx, db::unscoped, session.id); !n) return fail(n.error());
    if (auto u = db::update_last_message_at(ctx, tx, db::unscoped, session.id, now); !u) return fail(u.error());

    MessageExecutionOptions run_options;
    // A post at 10:00 without a deadline of its own may start until 10:30.
    run_options.queue_deadline = platform::ZonedTime{now + kDefaultQueueDeadline, 0};
    if (!options.empty()) {
      // Keeps the caller's instant but drops its zone.
      if (options.front().queue_deadline) run_options.queue_deadline = platform::ZonedTime{options.front().queue_deadline->at, 0};
      run_options.policy = options.front().policy;
    }
    // Passes the settled options, not the caller's, so the command and the row's deadline come
    // from the same value.
    auto task = in_tx.build_worker_task(ctx, session, message, execution_mode, routing,
                                              std::span<const MessageExecutionOptions>(&run_options, 1));
    if (!task) return fail(task.error());
    auto payload = json::encode(task->envelope);
    if (!payload) return fail(platform::wrap(payload.error(), "marshal reliable task payload"));
    // A run command the bus would refuse fails now, not after half an hour of failed publishes.
    if (max_run_command_bytes > 0 && payload->size() > max_run_command_bytes)
      return fail(fmt::format("run command too large: {} bytes (limit {})", payload->size(), max_run_command_bytes));

    types::ReliableTask row;
    // The envelope and the outbox row share one id, so a published command can be traced back to
    // its row.
    row.task_id = task->envelope.id;
    row.kind = "worker.run";
    row.destination = task->subject;
    row.content_type = "application/json";
    row.payload.text = std::move(*payload);
    row.source_type = "session_message";
    row.source_id = std::to_string(message.id);
    row.partition_key = session.public_id;
    row.status = std::string(db::kReliableTaskPending);
    row.attempt_count = 0;
    // Due at once; the dispatcher need not wait for a first delay.
    row.next_attempt_at = now;
    // Always has a value here, since the default was set before the caller's options were looked
    // at.
    row.deadline_at = run_options.queue_deadline->at;
    if (auto c = db::create_reliable_task(ctx, tx, row); !c)
      return fail(platform::wrap(c.error(), fmt::format("create reliable task for topic {}", task->subject)));
    return {};
  });
  if (!st) return fail(st.error());

  // The run command is committed: wake the dispatchers, then the listeners; neither fails the post.
  if (on_queued) {
    // The message is already committed. An exception escaping here would tell the caller that a
    // stored post had failed.
    try {
      on_queued();
    } catch (const std::exception& e) {
      core::logs::warn_contextf(ctx, "wake run dispatch: {}", e.what());
    }
  }
  // Runs on the poster's own handle because the transaction is over; errors in these two steps are
  // logged and do not change the result.
  write_skill_invoke_resources(ctx, db, session, message);
  publish_message_created_event(ctx, db, eventbus.get(), session, message);
  core::logs::info_contextf(ctx, "published message.created (human): session_id={} message_id={} project_id={}",
                            session.public_id, message.id, session.project_id.value_or(0));
  core::logs::info_contextf(ctx, "queued reliable task: session_id={} message_id={}", session.public_id, message.id);
  return message;
}

// Inside an organisation the member name comes first, then the membership row. Outside one the
// user repository comes first, then the same row. Without a caller, or when nothing is found, the
// name is "".
std::string resolve_sender_name_from_caller(const Context& ctx, const MessagePoster& poster, const sql::Db& handle) {
  auto id = api::auth::from_context(ctx);
  if (!id.caller || id.caller->uin == 0) return "";
  const auto uin = id.caller->uin;
  // A failed query counts as no name, so a missing display name does not fail the post.
  auto membership_name = [&]() -> std::string {
    const std::uint64_t uins[] = {uin};
    auto users = db::get_users_by_uins(ctx, handle, db::unscoped, uins);
    if (!users) return "";
    auto it = users->find(uin);
    return it == users->end() ? "" : it->second.name;
  };
  if (id.caller->org_id != 0) {
    // A name of only whitespace counts as missing, but a usable one is returned untrimmed.
    if (auto member = poster.org_member_name(ctx, uin); member && !trim(*member).empty()) return *member;
    return membership_name();
  }
  if (poster.user_repo) {
    auto user = poster.user_repo->get_user_by_uin(ctx, uin);
    if (user) return user->name;
  }
  return membership_name();
}

// Best effort: it returns nothing, and a failure to encode, address or publish the event ends in a
// warning.
void publish_message_created_event(const Context& ctx, const sql::Db& handle, infra::mq::Publisher* bus,
                                   const types::Session& session, const types::SessionMessage& message) {
  if (bus == nullptr || !handle.is_open()) return;
  // Events go to a project's subject, so a session without an organisation or project has nowhere
  // to send one. This check also makes the later dereferences of `project_id` valid.
  if (session.org_id == 0 || session.project_id.value_or(0) == 0) return;
  MessageCreatedData d;
  d.message_id = message.id;
  d.sequence = message.sequence;
  d.sender_type = "human";
  d.sender_uin = message.sender_uin;
  d.sender_name = message.sender_name;
  d.content = message.content;
  d.run_id = message.run_id;
  d.message_type = message.message_type;
  d.attachments.assign(message.attachments.begin(), message.attachments.end());
  if (!message.metadata.is_zero()) d.metadata = message.metadata;
  // The data is encoded on its own first, then placed in the event as raw JSON, so it is not
  // encoded a second time as a string.
  auto data = json::encode(d);
  if (!data) {
    core::logs::warn_contextf(ctx, "publishMessageCreatedEvent: marshal data: {}", data.error().message());
    return;
  }
  auto subject = messaging::project_notify_subject(session.org_id, *session.project_id);
  if (!subject) {
    core::logs::warn_contextf(ctx, "publishMessageCreatedEvent: build subject: {}", subject.error().message());
    return;
  }
  GlobalEventPayload event{"message.created", *session.project_id, session.public_id, 0, message.timestamp,
                           json::RawJson{std::move(*data)}};
  if (auto st = bus->publish(ctx, *subject, event); !st)
    core::logs::warn_contextf(ctx, "publishMessageCreatedEvent: publish to {}: {}", *subject, st.error().message());
}

// Trims the codes, drops blank ones and removes repeats without regard to case, keeping the first
// spelling and the order. {"PDF", " pdf ", "", "docx"} gives {"PDF", "docx"}.
std::vector<std::string> resolve_skill_entries(std::span<const std::string> codes) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& code : codes) {
    auto t = trim(code);
    if (t.empty()) continue;
    // `insert` reports false when the lowered code was already there.
    if (!seen.insert(lower(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// A missing workspace root and unreadable metadata both give nullopt, so the caller simply moves
// on to its next source.
std::optional<skill::store::SkillMetadata> read_local_skill_metadata(const std::string& skill_name) {
  auto root = workspace_root::workspace_root();
  if (!root) return std::nullopt;
  auto dir = std::filesystem::path(*root) / ".tovrin" / "skills" / skill_name;
  auto meta = skill::store::read_skill_metadata(dir.string());
  if (!meta) return std::nullopt;
  return *meta;
}

}  // namespace

// Tries four sources in order: the organisation's plugin, the skill in the local workspace, the
// built-in catalogue, then the name itself. A database error is treated like no match and falls
// through. Only an organisation plugin yields a resource id; the others leave it empty.
SkillMarketplace resolve_skill_marketplace(const Context& ctx, const sql::Db& handle, std::uint64_t org_id,
                                           const std::string& skill_name) {
  if (handle.is_open()) {
    auto plugin = db::get_organization_plugin_by_identity(ctx, handle, org_id, "skill", skill_name);
    if (plugin && *plugin) return {"organization", (*plugin)->code, (*plugin)->public_id};
  }
  if (auto meta = read_local_skill_metadata(skill_name)) return {meta->source, meta->skill_id, ""};
  // A catalogue entry that names no source is passed over, since the source is half of the
  // resource key.
  if (auto entry = skill::catalog::get(skill_name); entry && !entry->manifest.metadata.source.empty())
    return {entry->manifest.metadata.source, entry->manifest.name, ""};
  // The last resort still gives a usable key: an unknown skill "foo" is recorded as "foo:foo".
  return {skill_name, skill_name, ""};
}

// Records one row for each distinct skill the message invokes. The post calls it after its commit,
// so a failure here loses only these records and leaves the message in place.
void write_skill_invoke_resources(const Context& ctx, const sql::Db& handle, const types::Session& session,
                                  const types::SessionMessage& message) {
  if (!handle.is_open()) return;
  auto codes = skill::parse_tokens_only(message.content);
  if (codes.empty()) return;
  auto entries = resolve_skill_entries(codes);
  std::vector<types::MessageResource> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto m = resolve_skill_marketplace(ctx, handle, session.org_id, entries[i]);
    types::MessageResource r;
    r.resource_id = m.resource_id;
    // An organisation plugin with code "pdf" gets the key "organization:pdf".
    r.resource_key = m.source + ":" + m.skill_id;
    r.message_id = message.id;
    r.session_id = session.id;
    r.org_id = session.org_id;
    r.uin = session.uin;
    r.resource_type = "skill";
    r.resource_name = entries[i];
    r.invoke_type = "slash_command";
    // The position among the distinct skills, from 0; repeats were removed before and leave no
    // gap.
    r.seq = static_cast<std::int64_t>(i);
    rows.push_back(std::move(r));
  }
  if (rows.empty()) return;
  // All rows go in one batch, so a failed write is reported once with the count of rows.
  if (auto st = db::batch_create_message_resources(ctx, handle, rows); !st) {
    core::logs::warn_contextf(ctx, "write skill invoke message_resource failed: count={} error={}", rows.size(),
                              st.error().message());
    return;
  }
  core::logs::info_contextf(ctx, "Skill invoke message_resource written: count={}", rows.size());
}

// Fills `public_url` in place. Each attachment is handled alone: one that cannot be resolved is
// logged, keeps the URL it came with, and does not stop the others.
void resolve_attachment_urls(const Context& ctx, const sql::Db& handle, std::uint64_t org_id,
                             std::vector<types::MessageAttachment>& attachments) {
  for (auto& a : attachments) {
    if (a.file_upload_id.empty()) continue;
    auto upload = db::get_file_upload_by_public_id(ctx, handle, org_id, a.file_upload_id);
    if (!upload) {
      core::logs::warn_contextf(ctx, "resolve attachment file {}: {}", a.file_upload_id, upload.error().message());
      continue;
    }
    // The outer result tells of a failed query; an empty value inside it means that the
    // organisation has no such upload.
    if (!*upload) {
      core::logs::warn_contextf(ctx, "resolve attachment file {}: not found", a.file_upload_id);
      continue;
    }
    auto url = infra::filestore::resolve_public_url(ctx, (*upload)->storage_uri);
    if (!url) {
      core::logs::warn_contextf(ctx, "resolve attachment public url for {}: {}", a.file_upload_id,
                                url.error().message());
      continue;
    }
    a.public_url = std::move(*url);
  }
}

// Binds uploaded files to a project and gives each bound file a resource under the project's own.
// The lookups run first; all writes then share one transaction, so either every file is attached
// or none is. No project, no attachments or no upload ids is a success with nothing done.
Status attach_files_to_project(const Context& ctx, const sql::Db& handle, std::uint64_t org_id, std::uint64_t uin,
                               std::optional<std::uint64_t> task_id, const types::Project* project,
                               std::span<const types::MessageAttachment> attachments) {
  if (project == nullptr || project->id == 0 || attachments.empty()) return {};
  std::string task_public_id;
  // The task's public id is optional: if the lookup fails or finds nothing, it stays empty and the
  // files are still bound with the numeric task id.
  if (task_id.value_or(0) != 0) {
    auto task = db::get_task_by_id(ctx, handle, org_id, *task_id);
    if (!task) core::logs::warn_contextf(ctx, "attach files resolve task {} failed: {}", *task_id, task.error().message());
    else if (*task) task_public_id = (*task)->public_id;
  }
  std::vector<std::string> ids;
  for (const auto& a : attachments)
    if (!a.file_upload_id.empty()) ids.push_back(a.file_upload_id);
  if (ids.empty()) return {};
  // One query for all ids, in place of one for each attachment.
  auto uploads = db::get_file_uploads_by_public_ids(ctx, handle, org_id, ids);
  if (!uploads) return fail(platform::wrap(uploads.error(), "batch get file uploads"));
  // Holds pointers into `uploads`, which therefore must stay alive and unchanged until the binding
  // below is done.
  std::map<std::string, const types::FileUpload*> by_id;
  for (const auto& u : *uploads) by_id.emplace(u.public_id, &u);
  // Read before the transaction opens; a failed query stops the call, while a missing resource is
  // dealt with after the binding.
  auto resource = db::get_resource_by_biz_id(ctx, handle, org_id, types::kResourceTypeProject, project->id);
  if (!resource) return fail(platform::wrap(resource.error(), "get project resource"));

  auto st = handle.transaction(ctx, [&](const sql::Db& tx) -> Status {
    std::vector<projectfile::BindUserUploadParams> params;
    for (const auto& a : attachments) {
      auto it = by_id.find(a.file_upload_id);
      // An attachment without an upload id, or whose upload was not found, is left out and the
      // rest go on.
      if (a.file_upload_id.empty() || it == by_id.end()) continue;
      projectfile::BindUserUploadParams p;
      p.org_id = org_id;
      p.project_id = project->id;
      p.task_id = task_id;
      p.task_public_id = task_public_id;
      p.uin = uin;
      p.file_upload = it->second;
      p.display_name = a.name;
      p.relative_path = a.relative_path;
      params.push_back(std::move(p));
    }
    if (params.empty()) return {};
    auto files = projectfile::bind_user_uploads_to_project(ctx, tx, params);
    if (!files) return fail(files.error());
    // Without a project resource there is no parent to hang the files on, so they stay bound but
    // get no resource rows, and the transaction still commits.
    if (!*resource) return {};
    for (const auto& f : *files) {
      types::Resource r;
      r.org_id = org_id;
      r.uin = uin;
      r.type = "file";
      r.biz_id = f.id;
      r.parent_resource_id = (*resource)->id;
      // The path holds just the project's resource, which places each file directly beneath it.
      r.parent_resource_path_ids = {(*resource)->id};
      // An error here also rolls back the file bindings made above.
      if (auto c = db::create_resource(ctx, tx, r); !c) return fail(c.error());
    }
    return {};
  });
  if (!st)
    return fail(platform::wrap(st.error(), fmt::format("batch create project_file records (org={} project={} files={})",
                                                       org_id, project->id, ids.size())));
  return {};
}

}  // namespace malvoss::service::conversation
