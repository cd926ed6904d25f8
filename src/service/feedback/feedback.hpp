// Product feedback: a submission is checked at once and answered "accepted"; a bounded queue of
// background workers then has an LLM summarise it, uploads its attachments to Feishu and files
// one record in the feedback Bitable. Nothing is stored in the server's own database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/account/user.hpp"
#include "config/server.hpp"
#include "integration/feishu/feishu.hpp"
#include "modelrouter/invoker.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "service/file/file.hpp"

namespace malvoss::service::feedback {

using platform::Context;
using platform::Error;
using platform::Result;
namespace json = platform::json;

// Matched by identity in the HTTP layer.
inline const Error ErrFeedbackNotConfigured = Error::make("feedback service is not configured");
inline const Error ErrFeedbackNotAuthenticated = Error::make("not authenticated");
inline const Error ErrFeedbackTypeRequired = Error::make("feedback type is required");
inline const Error ErrFeedbackInvalidType = Error::make("invalid feedback type");
inline const Error ErrFeedbackContentRequired = Error::make("feedback content is required");
inline const Error ErrFeedbackContentTooLong = Error::make("feedback content exceeds limit");
inline const Error ErrFeedbackTooManyFiles = Error::make("too many attachments");
inline const Error ErrFeedbackAttachmentMissing = Error::make("attachment not found");
inline const Error ErrFeedbackSubmitFailed = Error::make("submit feedback failed");
inline const Error ErrFeedbackFeishuPermission = Error::make(
    "飞书应用缺少多维表格编辑权限，请在「问题反馈」表中通过「…」→「添加文档应用」授权该应用");

inline constexpr std::size_t kFeedbackMaxContentRunes = 300;
inline constexpr std::size_t kFeedbackMaxAttachments = 9;

struct SubmitFeedbackClientInfo {
  std::string platform{};
  std::string version{};
  static constexpr auto json_record() {
    using T = SubmitFeedbackClientInfo;
    return json::record("SubmitFeedbackClientInfo", json::field("platform", &T::platform),
                        json::field("version", &T::version));
  }
};

// Organisation and uin come from the authenticated caller, the rest from the JSON body.
struct SubmitFeedbackRequest {
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;
  std::string type{};
  std::string content{};
  std::vector<std::string> attachment_ids{};
  SubmitFeedbackClientInfo client{};
};

struct SubmitFeedbackResult {
  std::string status{};  // "accepted"
  static constexpr auto json_record() {
    return json::record("SubmitFeedbackResult", json::field("status", &SubmitFeedbackResult::status));
  }
};

// A checked submission, as the background worker receives it.
struct FeedbackJob {
  std::uint64_t org_id = 0;
  std::uint64_t uin = 0;
  std::string type_label{};
  std::string content{};  // trimmed
  std::vector<std::string> attachment_ids{};
  std::string version{};  // trimmed
  std::string submitter_name{};
  std::string submitter_phone{};
};

// The LLM's answer.
struct FeedbackSummary {
  std::string title{};
  std::string understanding{};
  static constexpr auto json_record() {
    using T = FeedbackSummary;
    return json::record("feedbackSummaryPayload", json::field("title", &T::title),
                        json::field("understanding", &T::understanding));
  }
  friend bool operator==(const FeedbackSummary&, const FeedbackSummary&) = default;
};

struct FeedbackSettings {
  std::size_t queue_size = 64;  // accepted submissions waiting for a worker
  std::size_t workers = 2;
  std::int64_t max_attachment_bytes = 20 << 20;  // larger attachments are skipped
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(10);  // for the queue at shutdown
  platform::Clock* clock = nullptr;  // times the grace; null: the system clock
  integration::feishu::ClientOptions feishu{};
};

class FeedbackService {
 public:
  // The Bitable client (and the workers) exist only when `feishu` is given and enabled.
  FeedbackService(platform::sql::Db db, std::shared_ptr<const file::FileService> files,
                  const std::optional<config::FeishuConfig>& feishu, std::shared_ptr<modelrouter::Invoker> invoker,
                  std::shared_ptr<const adapter::account::UserRepository> users, FeedbackSettings settings = {});
  // Shuts down.
  ~FeedbackService();
  FeedbackService(const FeedbackService&) = delete;
  FeedbackService& operator=(const FeedbackService&) = delete;

  // Only the checks run here; an accepted submission is queued for a worker, whose context keeps
  // `ctx`'s values but not its cancellation. A full queue refuses with ErrFeedbackSubmitFailed.
  Result<SubmitFeedbackResult> submit_feedback(const Context& ctx, const SubmitFeedbackRequest& req);

  // Stops taking submissions and gives the queue the grace to be filed; what is left then is
  // logged as dropped and the requests in flight are cancelled. Idempotent.
  void shutdown();

  // The summariser the background task calls; replaceable.
  std::function<Result<FeedbackSummary>(const Context&, const FeedbackJob&)> summarize_feedback;

 private:
  struct Queued {
    Context ctx;
    FeedbackJob job;
  };
  Result<FeedbackJob> validate_feedback_job(const Context& ctx, const SubmitFeedbackRequest& req) const;
  Result<FeedbackSummary> summarize_feedback_with_llm(const Context& ctx, const FeedbackJob& job) const;
  FeedbackSummary summarize_feedback_best_effort(const Context& ctx, const FeedbackJob& job) const;
  Result<std::vector<std::string>> upload_attachments(const Context& ctx, const FeedbackJob& job) const;
  void process_feedback_async(const Context& ctx, const FeedbackJob& job) const;
  void work();

  platform::sql::Db db_;
  std::shared_ptr<const file::FileService> files_;
  std::shared_ptr<integration::feishu::Client> feishu_;
  std::shared_ptr<modelrouter::Invoker> invoker_;
  std::shared_ptr<const adapter::account::UserRepository> users_;
  FeedbackSettings settings_;

  std::mutex mu_;
  std::condition_variable cv_;       // workers: a job or the end
  std::condition_variable idle_cv_;  // shutdown: the queue drained or the grace over
  std::deque<Queued> queue_;
  std::map<std::uint64_t, platform::CancelFunc> in_flight_;
  std::uint64_t next_job_ = 0;
  bool closing_ = false;
  bool abandon_ = false;
  std::vector<std::thread> workers_;
};

std::shared_ptr<FeedbackService> new_feedback_service(platform::sql::Db db,
                                                      std::shared_ptr<const file::FileService> files,
                                                      const std::optional<config::FeishuConfig>& feishu,
                                                      std::shared_ptr<modelrouter::Invoker> invoker,
                                                      std::shared_ptr<const adapter::account::UserRepository> users,
                                                      FeedbackSettings settings = {});

// ---- The pure steps, for tests and the background task ----

// The type's record label ("problem" -> "BUG"), or nullopt for an unknown key (compared exactly).
std::optional<std::string> feedback_type_label(std::string_view key);
// "{feedback_type}" and "{content}" replaced in one pass.
std::string fill_feedback_prompt(std::string_view prompt, std::string_view type_label, std::string_view content);
Result<FeedbackSummary> parse_feedback_summary(std::string_view reply);
std::string sanitize_feedback_title(std::string_view title);
std::string sanitize_feedback_understanding(std::string_view understanding);
FeedbackSummary fallback_feedback_summary(std::string_view content);
std::string build_feedback_description(std::string_view content, std::string_view understanding);
integration::feishu::Fields build_feedback_record_fields(const FeedbackJob& job, const FeedbackSummary& summary,
                                                         const std::vector<std::string>& file_tokens);
bool is_feishu_permission_error(const Error& err);

}  // namespace malvoss::service::feedback
