// The MinIO driver: registers "minio" and builds the S3-compatible driver with a path-style
// public-URL builder. It is how the system reaches S3-compatible storage.
#pragma once

#include <string_view>

#include "storage/storage.hpp"

namespace malvoss::storage::driver::minio {

inline constexpr std::string_view kDriverName = "minio";
// The region used when the configuration names none: MinIO's own default, which it accepts
// whatever region the server was set up with unless one was configured.
inline constexpr std::string_view kDefaultRegion = "us-east-1";

// S3PathBuilder{base_url, endpoint, region, "path"} of the configuration.
PathBuilderPtr new_path_builder(const Config& cfg);
// The S3-compatible driver over cfg (an empty region becomes kDefaultRegion).
Result<StoragePtr> new_driver(const Config& cfg);

// Registers "minio" with the storage registry; later calls do nothing.
void register_driver();

}  // namespace malvoss::storage::driver::minio
