// Posting a message: the one transaction that stores a message with its run command as an
// outbox row, what follows the commit ("message.created", the skill invocation records), and
// the two attachment steps the posting entry points run first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "service/conversation/poster.hpp"
#include "types/work.hpp"

namespace malvoss::infra::mq {
class Publisher;
}

namespace malvoss::service::conversation {

// The data of a "message.created" event.
struct MessageCreatedData {
  std::uint64_t message_id = 0;
  std::int64_t sequence = 0;
  std::string sender_type;
  std::optional<std::uint64_t> sender_uin;
  std::string sender_name;
  std::optional<std::string> assistant_id;  // an assistant reply: set whenever the teammate is known
  std::string assistant_name;
  std::string content;
  std::string run_id;
  std::string message_type;
  std::vector<types::MessageAttachment> attachments;  // left out when empty
  std::optional<types::ObjectMetadata> metadata;      // left out when empty

  static constexpr auto json_record() {
    using T = MessageCreatedData;
    namespace json = platform::json;
    return json::record("MessageCreatedData", json::field("message_id", &T::message_id),
                        json::field("sequence", &T::sequence), json::field("sender_type", &T::sender_type),
                        json::field("sender_uin", &T::sender_uin, json::omitempty),
                        json::field("sender_name", &T::sender_name, json::omitempty),
                        json::field("assistant_id", &T::assistant_id, json::omitempty),
                        json::field("assistant_name", &T::assistant_name, json::omitempty),
                        json::field("content", &T::content), json::field("run_id", &T::run_id, json::omitempty),
                        json::field("message_type", &T::message_type, json::omitempty),
                        json::field("attachments", &T::attachments, json::omitempty),
                        json::field("metadata", &T::metadata, json::omitempty));
  }
};

// What the project's listeners receive on its notify subject.
struct GlobalEventPayload {
  std::string type;
  std::uint64_t project_id = 0;
  std::string session_id;
  std::int64_t seq = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds
  platform::json::RawJson data;

  static constexpr auto json_record() {
    using T = GlobalEventPayload;
    namespace json = platform::json;
    return json::record("GlobalEventPayload", json::field("type", &T::type),
                        json::field("project_id", &T::project_id, json::omitempty),
                        json::field("session_id", &T::session_id, json::omitempty), json::field("seq", &T::seq),
                        json::field("timestamp", &T::timestamp), json::field("data", &T::data, json::omitempty));
  }
};

// The display name of the context's caller: the organisation member's name where it is not
// blank, else the name of the membership's user account; "" without a caller or when every
// lookup fails. Reads through `db` (the posting transaction).
std::string resolve_sender_name_from_caller(const Context& ctx, const MessagePoster& poster,
                                            const platform::sql::Db& db);

// Announces the message on the project's notify subject; only warns. Nothing for a session
// without organisation or project.
void publish_message_created_event(const Context& ctx, const platform::sql::Db& db, infra::mq::Publisher* bus,
                                   const types::Session& session, const types::SessionMessage& message);

// Trimmed, blanks dropped, the first of codes equal but for letter case kept, in order.
std::vector<std::string> resolve_skill_entries(std::span<const std::string> codes);

// Where a skill comes from: the organisation's skill plugin, the local skill folder's metadata,
// the skill catalogue, else the name itself.
struct SkillMarketplace {
  std::string source;
  std::string skill_id;
  std::string resource_id;
};
SkillMarketplace resolve_skill_marketplace(const Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                                           const std::string& skill_name);

// One "skill" message resource per distinct skill chip of the message; only warns.
void write_skill_invoke_resources(const Context& ctx, const platform::sql::Db& db, const types::Session& session,
                                  const types::SessionMessage& message);

// Fills in the public URL of every attachment that names an upload of the organisation; never
// fails (a missing upload or URL only warns and leaves the attachment as it was).
void resolve_attachment_urls(const Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                             std::vector<types::MessageAttachment>& attachments);

// Registers the attachments' uploads as files of the project (and, when the project has a
// permission resource, a "file" resource under it for each), in one transaction.
Status attach_files_to_project(const Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                               std::uint64_t uin, std::optional<std::uint64_t> task_id,
                               const types::Project* project, std::span<const types::MessageAttachment> attachments);

}  // namespace malvoss::service::conversation
