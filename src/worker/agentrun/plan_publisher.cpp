/*
 * Turns a plan-ready node event into a run event that points at an uploaded copy of the plan. The
 * path runs one way: the plan file is read whole, its opening lines are cut out as a summary, an
 * id and storage key are made, the bytes are PUT to a presigned URL with retries, and only then is
 * the event body built. A failure on the way comes back as a plan publish error tagged with its
 * stage ("validate", "read", "uri" or "upload"), so no event ever names a plan whose upload
 * failed. The finished body is returned, not recorded here.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/select.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"
#include "storage/storage.hpp"
#include "worker/agentrun/plan_publisher.hpp"
#include "worker/agentrun/presigned_put.hpp"
#include "worker/identity/static_routes.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace logs = core::logs;
namespace msg = messaging;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

constexpr std::int64_t kSummaryLineLimit = 20;
constexpr std::string_view kPlanMime = "text/markdown";

// The text comes back untrimmed: trimming serves only the blank check, so the size and digest
// taken later describe the same bytes that are uploaded. An oversized file gets a fixed message in
// place of the reader's error.
Result<std::string> read_plan_file(const std::string& path) {
  auto text = platform::read_file(path, kPlanFileLimit);
  if (!text) {
    if (platform::is(text.error(), platform::ErrFileTooLarge)) return platform::fail("plan file exceeds the size limit");
    return platform::fail(text.error());
  }
  if (platform::trim_space(*text).empty()) return platform::fail("plan file is empty");
  return text;
}

// Gives, for id "f1" and a 45-line plan,
// `:::plan{"file_id":"f1","summary_lines":20,"total_lines":45}`, then the summary and a closing
// `:::` on its own line. Only the id is JSON-escaped; the summary goes in as raw Markdown.
std::string directive(std::string_view file_id, std::int64_t summary_lines, std::int64_t total_lines,
                      std::string_view summary) {
  std::string out = ":::plan{\"file_id\":";
  platform::json::append_quoted(out, file_id);
  out += fmt::format(",\"summary_lines\":{},\"total_lines\":{}}}\n", summary_lines, total_lines);
  out += summary;
  out += "\n:::";
  return out;
}

class PlanPublisherImpl final : public PlanPublisher {
 public:
  explicit PlanPublisherImpl(PlanPublisherConfig c) : c_(std::move(c)) {
    if (!c_.clock) c_.clock = &platform::system_clock();
    // With less than one attempt the upload loop would never run and each plan would fail untried.
    if (c_.max_attempts < 1) c_.max_attempts = 1;
  }

  Result<std::optional<msg::RunEventBody>> publish(const Context& ctx, const agent::NodeEvent& event) override {
    const agent::PlanReadyPayload* p = agent::payload_as<agent::PlanReadyPayload>(event);
    // Another payload type is not an error: the empty optional means there is nothing to publish.
    if (!p) return std::nullopt;
    if (p->path.empty()) return platform::fail(plan_publish_error("validate", Error::make("plan.ready missing path")));

    auto text = read_plan_file(p->path);
    if (!text) {
      return platform::fail(plan_publish_error("read", wrap(text.error(), fmt::format("read plan file {}", p->path))));
    }

    // Every "\n" ends a line, so a final line feed counts an empty last line.
    std::int64_t total = 1;
    std::size_t summary_end = std::string::npos;
    for (std::size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] != '\n') continue;
      if (total == kSummaryLineLimit) summary_end = i;
      ++total;
    }
    const std::int64_t summary_lines = std::min(kSummaryLineLimit, total);
    // A view into `text`, which must stay alive and unchanged until the directive is built.
    const std::string_view summary = std::string_view(*text).substr(0, summary_end);
    const std::string file_id = storage::generate_file_public_id();
    std::string filename = platform::filepath::base(p->path);
    if (filename.empty() || filename == ".") filename = "plan.md";
    const std::string original_name = p->display_path.empty() ? p->path : p->display_path;

    if (c_.server_addr.empty() || c_.org_id == 0) {
      return platform::fail(plan_publish_error(
          "validate", Error::make(fmt::format("missing identity: server_addr={} org_id={}",
                                              platform::go_quote(c_.server_addr), c_.org_id))));
    }
    const std::string& sid = p->provider_session_id;
    // Org 7, session "s1" and file "f1" give "projects/7/sess/s1/plans/f1.md"; the local file name
    // plays no part in the key.
    const std::string key = fmt::format("projects/{}/sess/{}/plans/{}.md", c_.org_id, sid, file_id);
    const std::string digest = platform::crypto::sha256_hex(*text);
    logs::info_contextf(ctx,
                        "[plan] publisher preparing upload: session_id={} file_id={} storage_key={} size={} sha256={}",
                        sid, file_id, key, text->size(), std::string_view(digest).substr(0, 16));

    std::string bucket;
    std::string scheme = "s3";
    // Failure here is only logged: the bucket stays empty, the event's storage URI is left empty,
    // and the upload still goes ahead with that empty bucket.
    if (auto cfg = identity::get_storage_config(ctx, c_.server_addr, c_.auth_token)) {
      bucket = cfg->bucket;
      scheme = cfg->scheme;
    } else {
      logs::warn_contextf(ctx, "[plan] publisher get storage config failed: session_id={} err={}", sid, cfg.error());
    }
    std::string uri;
    if (!bucket.empty()) {
      // Built before the upload, so a URI that cannot be formed stops the publish with nothing
      // stored.
      auto u = storage::build_uri(scheme, bucket, key);
      if (!u) return platform::fail(plan_publish_error("uri", wrap(u.error(), "build storage uri")));
      uri = std::move(*u);
    }

    if (auto s = upload_with_retry(ctx, bucket, key, *text, sid, file_id); !s) {
      return platform::fail(plan_publish_error("upload", s.error()));
    }

    msg::PlanPublishedPayload out;
    out.file_id = file_id;
    out.directive = directive(file_id, summary_lines, total, summary);
    out.summary_lines = summary_lines;
    out.total_lines = total;
    out.storage_key = key;
    out.storage_uri = uri;
    out.filename = std::move(filename);
    out.original_name = original_name;
    out.mime_type = std::string(kPlanMime);
    out.file_size = static_cast<std::int64_t>(text->size());
    out.sha256 = digest;
    logs::info_contextf(ctx,
                        "[plan] publisher complete: session_id={} file_id={} total_lines={} summary_lines={} "
                        "storage_uri={}",
                        sid, file_id, total, summary_lines, uri);

    std::optional<msg::RunEventBody> body(std::in_place);
    body->event = std::string(msg::kPlanPublished);
    body->payload.plan_published = std::move(out);
    return body;
  }

 private:
  Status upload_with_retry(const Context& ctx, const std::string& bucket, const std::string& key,
                           const std::string& bytes, const std::string& sid, const std::string& file_id) const {
    for (int attempt = 1; attempt <= c_.max_attempts; ++attempt) {
      if (attempt > 1) {
        // Doubles from the first backoff: attempt 2 waits 1x, attempt 3 waits 2x, attempt 4 waits
        // 4x.
        const platform::Duration wait = c_.first_backoff * (1 << (attempt - 2));
        logs::info_contextf(ctx, "[plan] publisher retry {}/{}: session_id={} file_id={} backoff={}", attempt,
                            c_.max_attempts, sid, file_id, platform::format_duration(wait));
        // An interrupted wait ends the retries at once with the sleep's own error.
        if (auto s = platform::sleep_for(ctx, *c_.clock, wait); !s) return s;
      }
      logs::info_contextf(ctx, "[plan] publisher upload attempt {}/{}: session_id={} file_id={}", attempt,
                          c_.max_attempts, sid, file_id);
      if (auto s = upload_once(ctx, bucket, key, bytes); !s) {
        logs::warn_contextf(ctx, "[plan] publisher upload attempt {} failed: session_id={} file_id={} err={}", attempt,
                            sid, file_id, s.error());
        continue;
      }
      logs::info_contextf(ctx, "[plan] publisher upload success: session_id={} file_id={} attempt={}", sid, file_id,
                          attempt);
      return {};
    }
    // The causes of the failed attempts appear only in the warnings above; the count includes the
    // first try.
    return platform::fail(fmt::format("plan upload failed after {} retries", c_.max_attempts));
  }

  Status upload_once(const Context& ctx, const std::string& bucket, const std::string& key,
                     const std::string& bytes) const {
    // Asked for anew on every attempt, while the key stays the same, so a retry targets the same
    // object.
    auto url = identity::get_presign_upload_url(ctx, c_.server_addr, c_.auth_token, bucket, key);
    if (!url) return platform::fail(wrap(url.error(), "get presign upload url"));
    auto failed = put_presigned(ctx, c_.http_client.get(), *url, kPlanMime, bytes);
    if (!failed) return {};
    switch (failed->stage) {
      case PutFailure::Stage::create:
        return platform::fail(wrap(failed->err, "create plan upload request"));
      case PutFailure::Stage::send:
        return platform::fail(wrap(failed->err, "upload plan file"));
      case PutFailure::Stage::status:
        break;
    }
    // Reached when the PUT got an answer that counts as failure; status and body then say more
    // than `err`, which the other stages wrap.
    return platform::fail(fmt::format("upload plan file returned {}: {}", failed->status, failed->body));
  }

  PlanPublisherConfig c_;
};

}  // namespace

std::shared_ptr<PlanPublisher> new_plan_publisher(PlanPublisherConfig config) {
  return std::make_shared<PlanPublisherImpl>(std::move(config));
}

}  // namespace malvoss::worker::agentrun
