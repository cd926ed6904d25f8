// The skill-package event: a worker uploaded the package of a skill that a completed run created
// or changed, and the server makes a new revision of it. Published as a bare JSON object (no
// envelope) on skill_package_uploaded_subject of the organisation.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/envelope.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::messaging {

struct SkillPackageUploadedEvent {
  std::string event_id;
  std::uint64_t worker_id = 0;
  std::string run_id;
  std::uint64_t project_id = 0;  // absent when 0
  std::uint64_t actor_uin = 0;
  std::string skill_code;
  std::string change_type;  // "created" or "updated"
  std::string storage_uri;
  std::string sha256;  // of the package bytes
  std::int64_t file_size = 0;
  std::string filename;   // "<code>.zip"
  std::string mime_type;  // "application/zip"

  static constexpr auto json_record() {
    using T = SkillPackageUploadedEvent;
    return json::record("SkillPackageUploadedEvent", json::field("event_id", &T::event_id),
                        json::field("worker_id", &T::worker_id), json::field("run_id", &T::run_id),
                        json::field("project_id", &T::project_id, json::omitempty),
                        json::field("actor_uin", &T::actor_uin), json::field("skill_code", &T::skill_code),
                        json::field("change_type", &T::change_type), json::field("storage_uri", &T::storage_uri),
                        json::field("sha256", &T::sha256), json::field("file_size", &T::file_size),
                        json::field("filename", &T::filename), json::field("mime_type", &T::mime_type));
  }
};

}  // namespace malvoss::messaging
