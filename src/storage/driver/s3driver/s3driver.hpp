// The S3-compatible driver: each storage operation becomes one S3 request (path-style or
// virtual-hosted addressing), signed with our own Signature Version 4 signer, its XML answer
// read with pugixml, and the service's failures mapped onto the storage error values.
//
// It registers no name of its own: the MinIO driver builds it with a path-style public-URL
// builder and is how the system reaches it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/clock.hpp"
#include "storage/storage.hpp"

namespace malvoss::storage::driver::s3driver {

class Transport;

// Construction settings, applied in order to an empty record.
struct Options {
  platform::Clock* clock = nullptr;      // signing time and put results; nullptr: system
  std::shared_ptr<Transport> transport;  // nullptr: the platform HTTP client
};
using Option = std::function<void(Options&)>;
Option with_clock(platform::Clock* clock);

// Requests name the bucket in the host only for endpoints of the virtual-hosted provider.
bool use_path_style(std::string_view endpoint);

// Reads cfg.endpoint, region, access_key and secret_key. Fails (wrapping ErrInvalidConfig) on an
// empty endpoint, access key or region, checked in that order.
Result<StoragePtr> new_driver(const Config& cfg, PathBuilderPtr pb,
                              std::span<const Option> opts = {});

// Unstreamed bodies of unknown length are sent in parts of this size (S3's minimum is 5 MiB).
inline constexpr std::size_t kUploadPartSize = 8 << 20;

}  // namespace malvoss::storage::driver::s3driver
