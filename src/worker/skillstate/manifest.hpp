// The install manifest: for each organisation skill installed from the server into the worker
// skill repository, the digest and revision installed and the sync policy of its local changes.
// One line per skill, "<code>:<sha256>:<revision>:<policy>". No locking here: callers hold the
// repository's lock for the root whose manifest they touch.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::worker::skillstate {

// "publish" (the default) or "local_only", compared exactly.
struct SyncPolicy {
  std::string value;

  static constexpr std::string_view kPublish = "publish";
  static constexpr std::string_view kLocalOnly = "local_only";

  bool valid() const noexcept { return value == kPublish || value == kLocalOnly; }
  bool operator==(const SyncPolicy&) const = default;
};

struct InstallRecord {
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t revision = 0;
  SyncPolicy sync_policy{std::string(SyncPolicy::kPublish)};

  bool operator==(const InstallRecord&) const = default;
};

struct Manifest {
  std::map<std::string, InstallRecord> records;  // only lines that passed every check, codes seen once
  std::vector<std::string> refresh_codes;        // legacy or duplicated codes, sorted; none has a record
  std::vector<std::string> warnings;             // rejected lines in order, then duplicated codes
};

// The trimmed code when it is one path element, not "runs" and not beginning with ".";
// else "invalid organization Skill code %q".
platform::Result<std::string> valid_skill_code(std::string_view value);

// The trimmed, lower-cased digest when it is 64 hex digits; else "must be a 64-character
// hexadecimal value" or "must be hexadecimal".
platform::Result<std::string> normalized_sha256(std::string_view value);

// Never fails: each bad line is dropped with a warning.
Manifest parse(std::string_view content);

// A missing file reads as an empty manifest; other read errors are returned unchanged.
platform::Result<Manifest> read(std::string_view path);

// Checks every record first, so a failure leaves the old file; then writes "<path>.tmp" (0644)
// and renames it over `path`, without a flush to disk.
platform::Status write(std::string_view path, const std::map<std::string, InstallRecord>& records);

}  // namespace malvoss::worker::skillstate
