// Placeholder until attachment downloads land: nothing is ingested or inlined.
#include "worker/agentrun/attachments.hpp"

namespace malvoss::worker::agentrun {

namespace {
class NoAttachmentIngestor final : public AttachmentIngestor {
 public:
  void ingest_attachments(const platform::Context&, const domain::RunRequest&) override {}
};
}  // namespace

std::shared_ptr<AttachmentIngestor> new_attachment_ingestor(AttachmentLimits) {
  return std::make_shared<NoAttachmentIngestor>();
}

std::vector<agent::Attachment> multimodal_attachments_for_runtime(const platform::Context&,
                                                                  std::vector<domain::Attachment>&,
                                                                  const AttachmentLimits&) {
  return {};
}

platform::Result<DownscaledImage> downscale_multimodal_image(std::string_view, std::string_view mime,
                                                             const AttachmentLimits&) {
  return DownscaledImage{std::nullopt, std::string(mime)};
}

platform::Status download_attachment(const platform::Context&, std::string_view, const std::string&, std::uint64_t) {
  return {};
}

platform::Result<std::string> download_attachment_bytes(const platform::Context&, std::string_view, std::uint64_t) {
  return std::string();
}

}  // namespace malvoss::worker::agentrun
