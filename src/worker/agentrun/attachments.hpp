// A run's attachments: downloaded into the run's "uploads" folder for the agent to read, and the
// images once more into memory, shrunk when too large, for the runtime to show its model inline.
// Neither step fails a run: problems are logged and the attachment is skipped or passed unshrunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"

namespace malvoss::worker::agentrun {

struct AttachmentLimits {
  std::uint64_t max_download_bytes = std::uint64_t{1} << 30;  // a download to disk stops here
  std::uint64_t max_image_pixels = 64'000'000;                // larger images count as undecodable
  std::uint64_t max_inline_bytes = 104'857'600;               // larger images are listed without data
};

class AttachmentIngestor {
 public:
  virtual ~AttachmentIngestor() = default;
  // Downloads the request's attachments into its upload folder; reports nothing.
  virtual void ingest_attachments(const platform::Context& ctx, const domain::RunRequest& request) = 0;
};

std::shared_ptr<AttachmentIngestor> new_attachment_ingestor(AttachmentLimits limits = {});

// The runtime's inline images of `attachments`; stores the fetched bytes of each inlined image in
// its request attachment's `data`.
std::vector<agent::Attachment> multimodal_attachments_for_runtime(const platform::Context& ctx,
                                                                  std::vector<domain::Attachment>& attachments,
                                                                  const AttachmentLimits& limits = {});

struct DownscaledImage {
  std::optional<std::string> bytes;  // absent: the image stays as it is
  std::string mime;
};
platform::Result<DownscaledImage> downscale_multimodal_image(std::string_view bytes, std::string_view mime,
                                                             const AttachmentLimits& limits = {});

// GET `url` into `dest` (created or truncated, 0666 before the umask, never through a link).
// More than `max_bytes` fails and removes the partial file.
platform::Status download_attachment(const platform::Context& ctx, std::string_view url, const std::string& dest,
                                     std::uint64_t max_bytes);
// The body of a GET of `url`, cut after `max_bytes` (a caller learns "larger" from the size).
platform::Result<std::string> download_attachment_bytes(const platform::Context& ctx, std::string_view url,
                                                        std::uint64_t max_bytes);

}  // namespace malvoss::worker::agentrun
