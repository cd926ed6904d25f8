// Adding messages to sessions: the request records, the scene rules every new or added message
// passes, and the small builders shared by the session service and the first-message path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "types/work.hpp"

namespace malvoss::service::conversation {

namespace json = platform::json;

// Wrapped by every refusal of a message's scene, output format or attachment roles; the HTTP
// API answers it with 400.
inline const platform::Error ErrInvalidNewMessage = platform::Error::make("invalid new message");
inline const platform::Error ErrRoleRequired = platform::Error::make("role is required");
inline const platform::Error ErrContentRequired = platform::Error::make("content is required");

inline constexpr std::string_view kSceneBidComparison = "bid_comparison";

// A message added to an existing session.
struct AddMessageRequest {
  std::string role{};
  std::string content{};
  std::string execution_mode{};
  std::vector<std::string> assistant_ids{};  // public ids
  std::vector<std::string> connector_ids{};
  std::string message_type{};
  std::string scene{};
  std::string output_format{};
  std::vector<types::MessageChunk> chunks{};
  std::vector<types::MessageAttachment> attachments{};
  std::string thinking{};  // not used
  std::optional<types::ObjectMetadata> metadata{};
  std::optional<types::MessageUsage> usage{};
  static constexpr auto json_record() {
    using T = AddMessageRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("AddMessageRequest", json::field("role", &T::role), json::field("content", &T::content),
                        json::field("execution_mode", &T::execution_mode, o),
                        json::field("assistant_ids", &T::assistant_ids, o),
                        json::field("connector_ids", &T::connector_ids, o),
                        json::field("message_type", &T::message_type, o), json::field("scene", &T::scene, o),
                        json::field("output_format", &T::output_format, o), json::field("chunks", &T::chunks, o),
                        json::field("attachments", &T::attachments, o), json::field("thinking", &T::thinking, o),
                        json::field("metadata", &T::metadata, o), json::field("usage", &T::usage, o));
  }
};

// The first message of a new piece of work; it may create the project, the task and their
// sessions.
struct NewMessageRequest {
  std::string content{};
  std::string execution_mode{};
  std::string project_id{};  // public ids
  std::string task_id{};
  std::vector<std::string> assistant_ids{};
  std::vector<std::string> connector_ids{};
  std::string message_type{};
  std::string objective{};
  std::string expected_output{};
  std::string acceptance_criteria{};
  std::string scene{};
  std::string output_format{};
  std::vector<types::MessageAttachment> attachments{};
  std::optional<types::ObjectMetadata> metadata{};
  static constexpr auto json_record() {
    using T = NewMessageRequest;
    constexpr unsigned o = json::omitempty;
    return json::record(
        "NewMessageRequest", json::field("content", &T::content, o),
        json::field("execution_mode", &T::execution_mode, o), json::field("project_id", &T::project_id, o),
        json::field("task_id", &T::task_id, o), json::field("assistant_ids", &T::assistant_ids, o),
        json::field("connector_ids", &T::connector_ids, o), json::field("message_type", &T::message_type, o),
        json::field("objective", &T::objective, o), json::field("expected_output", &T::expected_output, o),
        json::field("acceptance_criteria", &T::acceptance_criteria, o), json::field("scene", &T::scene, o),
        json::field("output_format", &T::output_format, o), json::field("attachments", &T::attachments, o),
        json::field("metadata", &T::metadata, o));
  }
};

// Public ids of what the first message created or used; `message_id` is "" when nothing was
// posted, `assistant_id` "" when no teammate answers.
struct NewMessageResponse {
  std::string project_id{};
  std::string task_id{};
  std::string session_id{};
  std::string message_id{};
  std::string assistant_id{};
  static constexpr auto json_record() {
    using T = NewMessageResponse;
    return json::record("NewMessageResponse", json::field("project_id", &T::project_id),
                        json::field("task_id", &T::task_id), json::field("session_id", &T::session_id),
                        json::field("message_id", &T::message_id), json::field("assistant_id", &T::assistant_id));
  }
};

// ---- Scenes ----

// Lower-cased and trimmed: "" or "normal" → "" (an ordinary conversation), "bid_comparison"
// stays; anything else is refused.
platform::Result<std::string> normalize_message_scene(std::string_view scene);

struct NormalizedScene {
  std::string scene;
  std::string output_format;
};

// Normalises scene, output format and (in place, for every scene) the attachment roles; a
// bid comparison needs one of the four formats, exactly one "main" and 1-10 "compare"
// attachments, checked in that order.
platform::Result<NormalizedScene> validate_message_scene(std::string_view scene, std::string_view output_format,
                                                         std::vector<types::MessageAttachment>& attachments);

// Validate the request's scene and write the normalised scene and format back into it.
platform::Result<std::string> validate_new_message_scene(NewMessageRequest* req);
platform::Result<std::string> validate_add_message_scene(AddMessageRequest* req);

// ---- Builders ----

// A new unsaved message from an add request: "pending", "text" by default, metadata scene and
// format from the request when given, total tokens = input + output.
types::SessionMessage build_message(const AddMessageRequest& req, std::int64_t sequence, const platform::Clock& clock);

// The first message of a conversation; `assistant_id` is the answering teammate's (0: none).
types::SessionMessage build_first_message(const NewMessageRequest& req, std::int64_t sequence,
                                          std::uint64_t assistant_id, const platform::Clock& clock);

// Skill chips as their display text, trimmed, at most `limit` code points.
std::string chip_title(std::string_view text, std::size_t limit = 50);

// The work title when no model names the work: chip_title of the message.
std::string fallback_work_title(std::string_view text);

}  // namespace malvoss::service::conversation
