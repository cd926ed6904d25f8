/*
 * Accepts user feedback, answers at once and files it as a Feishu record in the background.
 * submit_feedback checks the request and queues a job; worker threads take jobs in order, have a
 * language model write a title and an understanding, copy the attachments over and create the
 * record. A failed summary is replaced by plain text, while later failures are only logged,
 * because the submitter already has an answer. The queue, the running jobs and the stop flags
 * share mu_, through which submitting, working and shutting down meet. Jobs live in memory only,
 * so those left when the shutdown grace runs out are dropped and logged.
 */
#include "service/feedback/feedback.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "core/logs/logs.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/sms/sms.hpp"
#include "llm/manager_db.hpp"
#include "platform/text/text.hpp"
#include "prompts/prompts.hpp"

namespace malvoss::service::feedback {

namespace {

namespace logs = core::logs;
namespace feishu = integration::feishu;
using platform::fail;
using platform::go_quote;
using platform::trim_space;
using platform::wrap;

constexpr std::size_t kMaxTitleRunes = 30;
constexpr std::size_t kMaxUnderstandingRunes = 300;
constexpr std::string_view kFallbackTitle = "用户反馈";
constexpr std::string_view kFallbackUnderstanding = "用户提交了反馈，待进一步查看原文与附件。";
constexpr std::string_view kCallerType = "feedback_summarizer";

// Stripped from both ends of a title.
constexpr std::u32string_view kTitleCutset = U"\"'`“”‘’「」『』.,，。:：;；!?！？[]【】";

// The first `n` runes of `s` followed by "…" when `s` is longer.
std::string cut_runes(std::string_view s, std::size_t n) {
  // Steps by whole runes, so the cut can't split a multi-byte character. The ellipsis comes on top
  // of the limit: with n = 3, "abcd" gives "abc…", while "abc" is returned unchanged.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n && bytes < s.size(); ++i) bytes += platform::decode_rune(s.substr(bytes)).width;
  if (bytes >= s.size()) return std::string(s);
  return std::string(s.substr(0, bytes)) + "…";
}

// One forward pass notes the first and last rune outside the cutset, so marks inside the text
// stay: "[a.b]!" gives "a.b". Text made only of such marks gives an empty view. The result points
// into s and must not outlive it.
std::string_view trim_cutset(std::string_view s) {
  auto cut = [](char32_t r) { return kTitleCutset.find(r) != std::u32string_view::npos; };
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last rune kept
  bool kept = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto r = platform::decode_rune(s.substr(i));
    if (!cut(r.rune)) {
      if (!kept) begin = i;
      kept = true;
      end = i + r.width;
    }
    i += r.width;
  }
  return kept ? s.substr(begin, end - begin) : std::string_view{};
}

// Gives a JSON string literal, quotes included. If encoding fails the result is an empty literal,
// so the record around it stays valid JSON.
std::string encode_string(std::string_view s) {
  auto v = json::encode(std::string(s));
  return v ? *v : std::string("\"\"");
}

// One entry of the attachment list, encoded as an object with the single key file_token.
struct FileToken {
  std::string file_token;
  static constexpr auto json_record() { return json::record("fileToken", json::field("file_token", &FileToken::file_token)); }
};

// Everything in `r`, up to `cap` bytes; nullopt when longer.
Result<std::optional<std::string>> read_capped(storage::Reader& r, std::int64_t cap) {
  std::string out;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    auto n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return std::optional<std::string>(std::move(out));
    // Tested before appending, so out never grows past the cap. With a cap of 10 and 8 bytes held,
    // a read of 4 makes 12 and gives nullopt; a total of exactly 10 passes.
    if (static_cast<std::int64_t>(out.size() + *n) > cap) return std::optional<std::string>();
    out.append(buf.data(), *n);
  }
}

}  // namespace

// ---- The pure steps ----

std::optional<std::string> feedback_type_label(std::string_view key) {
  // Keys are matched exactly, case included. For an unknown key validate_feedback_job refuses the
  // submission.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLabels{{
      {"problem", "BUG"}, {"suggestion", "优化"}, {"experience", "体验"}, {"other", "其他"}}};
  for (const auto& [k, label] : kLabels)
    if (k == key) return std::string(label);
  return std::nullopt;
}

// Walks the prompt once and never looks again at what it inserted. Feedback that itself contains
// "{feedback_type}" therefore reaches the model as written, which replacing one placeholder after
// the other would not guarantee.
std::string fill_feedback_prompt(std::string_view prompt, std::string_view type_label, std::string_view content) {
  constexpr std::string_view kType = "{feedback_type}";
  constexpr std::string_view kContent = "{content}";
  std::string out;
  out.reserve(prompt.size() + type_label.size() + content.size());
  std::size_t i = 0;
  while (i < prompt.size()) {
    const auto rest = prompt.substr(i);
    if (rest.starts_with(kType)) {
      out += type_label;
      i += kType.size();
    } else if (rest.starts_with(kContent)) {
      out += content;
      i += kContent.size();
    } else {
      out += prompt[i++];
    }
  }
  return out;
}

// The first trim brings the marks to the ends, the second removes blanks that stood inside them: a
// quoted " Login " becomes Login. Cutting comes last, so the limit counts only text that is kept.
std::string sanitize_feedback_title(std::string_view title) {
  auto s = trim_space(trim_cutset(trim_space(title)));
  return cut_runes(s, kMaxTitleRunes);
}

// Punctuation at the ends stays, unlike in a title, since this is running text.
std::string sanitize_feedback_understanding(std::string_view understanding) {
  return cut_runes(trim_space(understanding), kMaxUnderstandingRunes);
}

Result<FeedbackSummary> parse_feedback_summary(std::string_view reply) {
  auto s = trim_space(reply);
  // Models may wrap the object in a code fence. The fence tagged json is tried first; taking off
  // the bare fence first would leave the word json in front of the object and break decoding.
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  s = trim_space(s);
  auto got = json::decode<FeedbackSummary>(s);
  if (!got) return fail(wrap(got.error(), "parse feedback summary"));
  FeedbackSummary out{sanitize_feedback_title(got->title), sanitize_feedback_understanding(got->understanding)};
  // Tested after cleaning, so a title made only of punctuation counts as empty and the caller
  // falls back.
  if (out.title.empty() || out.understanding.empty()) return fail("parse feedback summary: empty title or understanding");
  return out;
}

FeedbackSummary fallback_feedback_summary(std::string_view content) {
  // The cleaning cuts a second time without doubling the ellipsis: 40 plain runes first become 30
  // plus "…", which is 31, and the second cut again keeps 30 and adds one "…".
  std::string title = sanitize_feedback_title(cut_runes(trim_space(content), kMaxTitleRunes));
  if (title.empty()) title = std::string(kFallbackTitle);
  return {std::move(title), std::string(kFallbackUnderstanding)};
}

// The separator appears only when both parts have text; with one part blank the other stands
// alone, and with both blank the result is empty.
std::string build_feedback_description(std::string_view content, std::string_view understanding) {
  content = trim_space(content);
  understanding = trim_space(understanding);
  if (understanding.empty()) return std::string(content);
  if (content.empty()) return fmt::format("问题理解：\n{}", understanding);
  return fmt::format("{}\n\n---\n问题理解：\n{}", content, understanding);
}

// The values are raw JSON, so every string has to pass through encode_string; a bare string would
// break the record. The keys are the field names in the Feishu table. Version and attachments are
// left out altogether when there are none, instead of being sent empty.
feishu::Fields build_feedback_record_fields(const FeedbackJob& job, const FeedbackSummary& summary,
                                            const std::vector<std::string>& file_tokens) {
  feishu::Fields fields{
      {"问题名称", {encode_string(summary.title)}},
      {"问题描述", {encode_string(build_feedback_description(job.content, summary.understanding))}},
      {"问题类型", {encode_string(job.type_label)}},
      {"提交人", {encode_string(job.submitter_name)}},
      {"手机号", {encode_string(job.submitter_phone)}},
  };
  if (!job.version.empty()) fields.emplace("版本号", json::RawJson{encode_string(job.version)});
  if (!file_tokens.empty()) {
    std::vector<FileToken> list;
    for (const auto& t : file_tokens) list.push_back({t});
    auto v = json::encode(list);
    if (v) fields.emplace("附件", json::RawJson{std::move(*v)});
  }
  return fields;
}

// Judges by the message text, lower-cased first, so any mark added to this list must be in lower
// case. upload_attachments gives up the whole job on a match, where another upload error costs
// only the one file.
bool is_feishu_permission_error(const Error& err) {
  const std::string text = platform::to_lower(err.message());
  for (std::string_view mark : {"forbidden", "1061004", "91403", "1254302", "permission denied"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

// ---- The service ----

FeedbackService::FeedbackService(platform::sql::Db db, std::shared_ptr<const file::FileService> files,
                                 const std::optional<config::FeishuConfig>& feishu,
                                 std::shared_ptr<modelrouter::Invoker> invoker,
                                 std::shared_ptr<const adapter::account::UserRepository> users,
                                 FeedbackSettings settings)
    : db_(std::move(db)),
      files_(std::move(files)),
      invoker_(std::move(invoker)),
      users_(std::move(users)),
      settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = &platform::system_clock();
  // Set before the first worker starts, because workers call it without taking mu_. The lambda
  // holds this, so it is tied to this very object.
  summarize_feedback = [this](const Context& ctx, const FeedbackJob& job) {
    return summarize_feedback_with_llm(ctx, job);
  };
  // Without an enabled configuration there is neither client nor thread; submit_feedback
  // recognises that by the null feishu_.
  if (!feishu || !feishu->enabled) return;
  feishu_ = std::make_shared<feishu::Client>(feishu->app_id, feishu->app_secret, feishu->app_token, feishu->table_id,
                                             settings_.feishu);
  // A count of zero still starts one worker, as otherwise accepted jobs would never be taken. The
  // threads start last, when the client and the settings they use are in place.
  const std::size_t n = settings_.workers ? settings_.workers : 1;
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

// Worker threads use this object, so they must be joined before its members go.
FeedbackService::~FeedbackService() { shutdown(); }

std::shared_ptr<FeedbackService> new_feedback_service(platform::sql::Db db,
                                                      std::shared_ptr<const file::FileService> files,
                                                      const std::optional<config::FeishuConfig>& feishu,
                                                      std::shared_ptr<modelrouter::Invoker> invoker,
                                                      std::shared_ptr<const adapter::account::UserRepository> users,
                                                      FeedbackSettings settings) {
  return std::make_shared<FeedbackService>(std::move(db), std::move(files), feishu, std::move(invoker),
                                           std::move(users), std::move(settings));
}

Result<SubmitFeedbackResult> FeedbackService::submit_feedback(const Context& ctx, const SubmitFeedbackRequest& req) {
  if (!feishu_) return fail(ErrFeedbackNotConfigured);
  if (req.org_id == 0 || req.uin == 0) return fail(ErrFeedbackNotAuthenticated);
  // The lookups in here run in the caller's time and before mu_ is taken, so a slow database does
  // not hold up the workers.
  auto job = validate_feedback_job(ctx, req);
  if (!job) return fail(job.error());
  {
    std::lock_guard lk(mu_);
    // The limit counts waiting jobs, not those a worker has already taken. With a queue_size of 2
    // and two jobs waiting, the next submission is refused instead of blocking the caller.
    if (closing_ || queue_.size() >= settings_.queue_size) {
      logs::warn_contextf(ctx, "feedback queue full or closed, refusing submission org={} uin={}", req.org_id,
                          req.uin);
      return fail(ErrFeedbackSubmitFailed);
    }
    // The job outlives the request, so its context is detached from the request's cancellation;
    // otherwise the work could be cancelled as soon as the caller was done.
    queue_.push_back(Queued{platform::without_cancel(ctx), std::move(*job)});
  }
  cv_.notify_one();
  return SubmitFeedbackResult{"accepted"};
}

// Checks that need only the request come first, the user and file lookups after them, so malformed
// input costs no query.
Result<FeedbackJob> FeedbackService::validate_feedback_job(const Context& ctx, const SubmitFeedbackRequest& req) const {
  FeedbackJob job;
  const auto type = trim_space(req.type);
  if (type.empty()) return fail(ErrFeedbackTypeRequired);
  auto label = feedback_type_label(type);
  if (!label) return fail(ErrFeedbackInvalidType);
  job.type_label = std::move(*label);

  const auto content = trim_space(req.content);
  if (content.empty()) return fail(ErrFeedbackContentRequired);
  // Counts runes of the trimmed text, so surrounding blanks are free and a Chinese character
  // counts once although it takes several bytes.
  if (platform::rune_count(content) > kFeedbackMaxContentRunes)
    return fail(Error::with_causes(fmt::format("{}: {}", ErrFeedbackContentTooLong.message(), kFeedbackMaxContentRunes),
                                   {ErrFeedbackContentTooLong}));
  job.content = std::string(content);

  // Counts the ids as sent, blank ones included, although the loop below passes over those.
  if (req.attachment_ids.size() > kFeedbackMaxAttachments) return fail(ErrFeedbackTooManyFiles);

  if (!users_) return fail(ErrFeedbackSubmitFailed);
  auto user = users_->get_user_by_uin(ctx, req.uin);
  if (!user) {
    logs::warn_contextf(ctx, "feedback submitter lookup failed uin={}: {}", req.uin, user.error().message());
    return fail(ErrFeedbackSubmitFailed);
  }

  // Only looks up that each file exists in the submitter's organisation. upload_attachments looks
  // again, because a file can disappear while the job waits.
  for (const auto& raw : req.attachment_ids) {
    const auto id = trim_space(raw);
    if (id.empty()) continue;
    auto file = infra::db::get_file_upload_by_public_id(ctx, db_, req.org_id, id);
    if (!file || !*file) return fail(ErrFeedbackAttachmentMissing);
  }

  // Blank names are filed under the phone.
  const auto phone = trim_space(user->phone);
  const auto name = trim_space(user->name);
  job.org_id = req.org_id;
  job.uin = req.uin;
  job.attachment_ids = req.attachment_ids;
  job.version = std::string(trim_space(req.client.version));
  // phone and name are views into user, so the job takes copies that last beyond this call.
  job.submitter_name = std::string(name.empty() ? phone : name);
  job.submitter_phone = std::string(phone);
  return job;
}

// Every missing piece, from the default model to the invoker, comes back as an error; the caller
// then uses the fallback summary.
Result<FeedbackSummary> FeedbackService::summarize_feedback_with_llm(const Context& ctx, const FeedbackJob& job) const {
  auto model = llm::resolve_default_llm_model(ctx, db_, job.org_id);
  if (!model) return fail(wrap(model.error(), "get default model"));
  if (!*model) return fail(fmt::format("no default LLM model configured for org {}", job.org_id));
  const std::string prompt = prompts::get(prompts::kFeedbackSummarize);
  if (prompt.empty()) return fail(fmt::format("prompt {} not registered", go_quote(prompts::kFeedbackSummarize)));
  if (!invoker_) return fail("generate feedback summary: invoker is not configured");

  llm::CallRequest req;
  req.model_id = (*model)->id;
  req.messages = {{"user", fill_feedback_prompt(prompt, trim_space(job.type_label), trim_space(job.content))}};
  req.temperature = 0.2;
  // Asks for a JSON object, which parse_feedback_summary needs; the parser still copes with a code
  // fence around it.
  req.response_format = chatflow::ResponseFormat{.type = "json_object"};
  req.reasoning_effort = "low";
  req.caller_type = std::string(kCallerType);
  req.uin = job.uin;
  auto result = invoker_->call(ctx, job.org_id, req);
  if (!result) return fail(wrap(result.error(), "generate feedback summary"));
  if (!result->message || trim_space(result->message->content).empty())
    return fail("generate feedback summary: empty response");
  return parse_feedback_summary(result->message->content);
}

// An error never stops the job here: it is logged and the fallback summary is used. An exception
// is not caught, though, and ends the job in work().
FeedbackSummary FeedbackService::summarize_feedback_best_effort(const Context& ctx, const FeedbackJob& job) const {
  auto got = summarize_feedback ? summarize_feedback(ctx, job) : Result<FeedbackSummary>(fail("no summariser"));
  if (got) return *got;
  logs::warn_contextf(ctx, "feedback summary llm failed, using fallback: {}", got.error().message());
  return fallback_feedback_summary(job.content);
}

// There are two kinds of failure. A file that is too large or that Feishu turns down is skipped,
// so the result may be shorter than the list of ids. A missing file, a failed download or read, or
// a permission error fails the call, and then no record is created.
Result<std::vector<std::string>> FeedbackService::upload_attachments(const Context& ctx, const FeedbackJob& job) const {
  std::vector<std::string> tokens;
  for (const auto& raw : job.attachment_ids) {
    const std::string id(trim_space(raw));
    if (id.empty()) continue;
    auto file = infra::db::get_file_upload_by_public_id(ctx, db_, job.org_id, id);
    if (!file || !*file) return fail(ErrFeedbackAttachmentMissing);

    auto skip = [&](const Error& err) {
      logs::warn_contextf(ctx, "upload attachment to feishu failed public_id={}: {}, skipping attachment", id,
                          err.message());
    };
    if (!files_) return fail(ErrFeedbackSubmitFailed);
    auto download = files_->download_file(ctx, job.org_id, id);
    if (!download) return fail(ErrFeedbackSubmitFailed);
    const auto cap = settings_.max_attachment_bytes;
    const auto too_large = Error::make(fmt::format("attachment exceeds the size limit of {} bytes", cap));
    std::optional<std::string> bytes;
    // The stated size spares a pointless download; read_capped still counts the real bytes in case
    // the stated size is too low.
    if (download->info.size > cap) {
      skip(too_large);
    } else {
      auto read = read_capped(*download->body, cap);
      if (!read) {
        if (auto st = download->body->close(); !st)
          logs::warn_contextf(ctx, "close attachment reader failed: {}", st.error().message());
        return fail(ErrFeedbackSubmitFailed);
      }
      if (!*read) skip(too_large);
      bytes = std::move(*read);
    }
    // A skipped file comes through here too, so its reader is closed before the loop moves on. An
    // empty file holds an empty string rather than nullopt and is still uploaded.
    if (auto st = download->body->close(); !st)
      logs::warn_contextf(ctx, "close attachment reader failed: {}", st.error().message());
    if (!bytes) continue;

    const std::string name = download->info.file_name.empty() ? id : download->info.file_name;
    const bool image = platform::to_lower(download->info.mime_type).starts_with("image/");
    auto token = feishu_->upload_attachment(ctx, name, *bytes, image);
    if (!token) {
      if (is_feishu_permission_error(token.error())) return fail(ErrFeedbackFeishuPermission);
      skip(token.error());
      continue;
    }
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

// The record needs both the summary and the tokens, so it is created last. Nobody waits for the
// outcome, which is why errors end in the log.
void FeedbackService::process_feedback_async(const Context& ctx, const FeedbackJob& job) const {
  const FeedbackSummary summary = summarize_feedback_best_effort(ctx, job);
  auto tokens = upload_attachments(ctx, job);
  if (!tokens) {
    logs::error_contextf(ctx, "feedback async upload attachments failed: {}", tokens.error().message());
    return;
  }
  const auto fields = build_feedback_record_fields(job, summary, *tokens);
  // The log gets the masked phone number, while the record carries the full one.
  logs::info_contextf(ctx, "feedback async create record: title={} submitter={} phone={} version={} attachments={}",
                      go_quote(summary.title), go_quote(job.submitter_name),
                      go_quote(infra::sms::mask_phone(job.submitter_phone)), go_quote(job.version), tokens->size());
  auto id = feishu_->create_feedback_record(ctx, fields);
  if (!id) {
    logs::error_contextf(ctx, "feedback async create feishu record failed: {}", id.error().message());
    return;
  }
  logs::info_contextf(ctx, "feedback async submitted record_id={}", *id);
}

void FeedbackService::work() {
  for (;;) {
    Queued item{Context::background(), {}};
    std::uint64_t seq = 0;
    Context ctx = Context::background();
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return abandon_ || closing_ || !queue_.empty(); });
      // closing_ alone does not stop a worker: it goes on until the queue is empty. abandon_ makes
      // it leave even with jobs still waiting.
      if (abandon_ || queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Registered under the same lock that took the job off the queue. Otherwise shutdown could
      // find the job in neither place and believe all work done.
      seq = ++next_job_;
      auto [c, cancel] = platform::with_cancel(item.ctx);
      ctx = c;
      in_flight_.emplace(seq, cancel);
    }
    // An exception that left the thread function would end the process; here it costs only this
    // job.
    try {
      process_feedback_async(ctx, item.job);
    } catch (const std::exception& e) {
      logs::error_contextf(ctx, "feedback async task failed: {}", e.what());
    } catch (...) {
      logs::error_contextf(ctx, "feedback async task failed: unknown exception");
    }
    {
      std::lock_guard lk(mu_);
      in_flight_.erase(seq);
    }
    // shutdown may be waiting for the last job to leave in_flight_, so this follows the erase.
    idle_cv_.notify_all();
  }
}

// Stops intake, lets the workers finish within the grace, then cancels what still runs, drops what
// still waits and joins the threads.
void FeedbackService::shutdown() {
  std::vector<std::thread> workers;
  {
    std::unique_lock lk(mu_);
    // A second call returns at once, so the destructor's call does nothing after an explicit one.
    if (closing_) return;
    closing_ = true;
    // Moved out so that the threads can be joined without holding mu_, which they need to finish.
    workers.swap(workers_);
  }
  cv_.notify_all();
  if (workers.empty()) return;

  // The timer may fire while shutdown is returning: it reaches the service only through `grace`,
  // which shutdown detaches before it returns.
  struct Grace {
    std::mutex mu;
    FeedbackService* svc = nullptr;
    bool expired = false;  // guarded by the service's mu_
  };
  auto grace = std::make_shared<Grace>();
  grace->svc = this;
  // The callback takes grace->mu and then mu_, while shutdown never holds both, so the two can't
  // deadlock. Once svc is null the callback touches only Grace, which its own shared pointer keeps
  // alive.
  auto timer = settings_.clock->after(settings_.shutdown_grace, [grace] {
    std::lock_guard g(grace->mu);
    if (!grace->svc) return;
    {
      // The waiting side reads expired under mu_. Setting it without that lock could fall between
      // its test and its sleep, and the wake-up would be lost.
      std::lock_guard lk(grace->svc->mu_);
      grace->expired = true;
    }
    grace->svc->idle_cv_.notify_all();
  });
  std::deque<Queued> dropped;
  {
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [&] { return grace->expired || (queue_.empty() && in_flight_.empty()); });
    // Looks at the work again instead of at expired: if the last job ends just as the timer fires,
    // there is nothing to abandon.
    if (!queue_.empty() || !in_flight_.empty()) {
      abandon_ = true;
      dropped.swap(queue_);
      // Holding mu_ keeps work() from erasing entries during the loop.
      for (auto& [seq, cancel] : in_flight_) cancel();
    }
  }
  timer->stop();
  {
    std::lock_guard g(grace->mu);
    grace->svc = nullptr;
  }
  cv_.notify_all();
  for (const auto& item : dropped)
    logs::error_contextf(item.ctx, "feedback dropped at shutdown: org={} uin={} type={} attachments={}",
                         item.job.org_id, item.job.uin, go_quote(item.job.type_label), item.job.attachment_ids.size());
  // Cancelling only asks a job to stop, so this waits until each running job has returned, even
  // past the grace.
  for (auto& t : workers) t.join();
}

}  // namespace malvoss::service::feedback
