// The Skill description translator: strict-JSON model calls in batches, per-item checks, every
// accepted item returned beside the joined errors of the rest.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "chatflow/message.hpp"
#include "llm/caller_framework.hpp"
#include "llm/llm.hpp"
#include "llm/manager_db.hpp"
#include "llm/recorder.hpp"
#include "platform/async/async.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"
#include "prompts/prompts.hpp"
#include "service/plugin/skill_translation.hpp"
#include "skill/catalog/document.hpp"
#include "utils/cjk.hpp"

namespace malvoss::service::plugin {

namespace json = platform::json;
using platform::fail;
using platform::go_quote;
using platform::trim_space;

namespace {

// Both token limits cover one whole model call, so every item in a batch shares them.
constexpr std::int64_t kMetadataMaxTokens = 8192;
constexpr std::int64_t kDocumentMaxTokens = 32768;
constexpr double kTranslationTemperature = 0.1;
constexpr std::string_view kCallerType = "skill_translator";
// Threads for batch tasks of all requests together; each request still runs at most 4 at once.
constexpr std::size_t kBatchThreads = 16;

// One element of the JSON array that do_translate encodes and pastes into the metadata prompt.
struct TranslationRequest {
  std::string skill_id;
  std::string name;
  std::string description;
  static constexpr auto json_record() {
    using T = TranslationRequest;
    return json::record("translationRequest", json::field("skill_id", &T::skill_id), json::field("name", &T::name),
                        json::field("description", &T::description));
  }
};

// Wire form of one translated item. The keys here must match what the prompt asks the model for;
// to_response then moves the fields into the public type.
struct ResponseCodec {
  std::string skill_id, display_name, description;
  static constexpr auto json_record() {
    using T = ResponseCodec;
    return json::record("translationResponse", json::field("skill_id", &T::skill_id),
                        json::field("display_name", &T::display_name), json::field("description", &T::description));
  }
};
struct ResponsePayload {
  // Optional so that parse_responses can tell an object without items, which sends it on to the
  // bare array attempt, from an object whose list is present but empty.
  std::optional<std::vector<ResponseCodec>> items;
  static constexpr auto json_record() {
    using T = ResponsePayload;
    return json::record("translationResponsePayload", json::field("items", &T::items));
  }
};
// Wire form of one translated document; content carries the full SKILL.md text, possibly still
// inside a Markdown fence.
struct DocumentResponseCodec {
  std::string skill_id, content;
  static constexpr auto json_record() {
    using T = DocumentResponseCodec;
    return json::record("documentTranslationResponse", json::field("skill_id", &T::skill_id),
                        json::field("content", &T::content));
  }
};
struct DocumentResponsePayload {
  std::optional<std::vector<DocumentResponseCodec>> items;
  static constexpr auto json_record() {
    using T = DocumentResponsePayload;
    return json::record("documentTranslationResponsePayload", json::field("items", &T::items));
  }
};

// The printf-style templates: "%d" takes the count, "%s" the data, "%%" prints "%".
std::string fill_template(std::string_view tmpl, std::size_t count, std::string_view data) {
  std::string out;
  out.reserve(tmpl.size() + data.size() + 8);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A percent sign at the very end, or before any other letter, falls through and is copied as
    // it is. With count 2 and data [x], "%d at 100%%: %s" becomes "2 at 100%: [x]".
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      const char c = tmpl[i + 1];
      if (c == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (c == 'd') {
        out += std::to_string(count);
        ++i;
        continue;
      }
      if (c == 's') {
        // The data goes straight to the output and is not scanned again, so a "%s" or "%%" inside
        // a skill's own text survives unchanged.
        out.append(data);
        ++i;
        continue;
      }
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

// Removes one outer code fence. The first opener that matches wins, so callers must list longer
// openers before the bare one; otherwise "```json" would match "```" and leave the word json in
// the text. Text that does not begin with an opener is only trimmed, even if it ends with a fence.
std::string strip_fence(std::string_view text, std::initializer_list<std::string_view> openers) {
  std::string_view t = trim_space(text);
  for (auto opener : openers) {
    if (!t.starts_with(opener)) continue;
    t = trim_space(t.substr(opener.size()));
    // The closing fence is optional, so an answer without one still yields its content. The size
    // test admits exactly three characters, which turns a lone closing fence into empty text.
    if (t.size() > 2 && t.ends_with("```")) t = trim_space(t.substr(0, t.size() - 3));
    return std::string(t);
  }
  return std::string(t);
}

// Accepts two shapes: an object with an items list, or a bare array of the same records. The
// object is tried first, and each record is then passed through convert. Ids and contents are not
// checked here; that is left to the do_translate methods, which know what was asked.
template <class Rec, class Payload, class Out>
Result<std::vector<Out>> parse_responses(std::string_view text, std::string_view what,
                                         Out (*convert)(Rec&&)) {
  const std::string cleaned = clean_json_content(text);
  std::vector<Rec> recs;
  bool have = false;
  // A decoding failure here is dropped on purpose of the fallback below. An object with an empty
  // items list counts as a valid answer and gives an empty result.
  if (auto obj = json::decode<Payload>(cleaned); obj && obj->items) {
    recs = std::move(*obj->items);
    have = true;
  }
  if (!have) {
    auto arr = json::decode<std::vector<Rec>>(cleaned);
    // The reported error comes from the array attempt, even when the text was an object that
    // failed to decode.
    if (!arr) return fail(platform::wrap(arr.error(), fmt::format("parse {} response", what)));
    recs = std::move(*arr);
  }
  std::vector<Out> out;
  out.reserve(recs.size());
  for (auto& r : recs) out.push_back(convert(std::move(r)));
  return out;
}

TranslationResponse to_response(ResponseCodec&& r) {
  return {std::move(r.skill_id), std::move(r.display_name), std::move(r.description)};
}
DocumentTranslationResponse to_document_response(DocumentResponseCodec&& r) {
  return {std::move(r.skill_id), std::move(r.content)};
}

std::optional<Error> join_errors(std::vector<Error> errs) { return platform::join(std::move(errs)); }

// Settings common to both kinds of call. The system prompt stays unset here; do_translate adds its
// own afterwards, while do_translate_document puts all its instructions in the user message.
llm::CallRequest base_request(std::uint64_t model_id, std::string user_message, std::int64_t max_tokens) {
  llm::CallRequest req;
  req.model_id = model_id;
  req.messages.push_back(llm::Message{"user", std::move(user_message)});
  req.max_tokens = max_tokens;
  req.temperature = kTranslationTemperature;
  // JSON object mode matches the wrapped shape that parse_responses tries first.
  req.response_format = chatflow::ResponseFormat{.type = "json_object"};
  req.reasoning_effort = "low";
  req.caller_type = std::string(kCallerType);
  return req;
}

// The trimmed answer text, or nullopt when there is none.
std::optional<std::string> answer_text(const llm::CallResult& res) {
  if (!res.message) return std::nullopt;
  // Trimming only decides whether there is an answer. The content is returned with its outer
  // whitespace, which strip_fence removes later.
  auto t = trim_space(res.message->content);
  if (t.empty()) return std::nullopt;
  return std::string(res.message->content);
}

// Runs `run(batch)` for consecutive batches of 25, at most 4 at once, and merges the outcomes in
// arrival order.
template <class Item, class Outcome, class Fn>
Outcome run_batches(const Context& ctx, platform::BlockingPool& pool, const std::vector<Item>& items, Fn run) {
  // State shared by the waiting caller and the pool tasks; mu guards pending and results.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t pending = 0;
    std::vector<Outcome> results;  // arrival order
  };
  // Each task holds its own reference, so the mutex and condition variable outlive the caller's
  // wait if a task is still unlocking when the caller returns.
  auto shared = std::make_shared<Shared>();
  // Created per call, so the limit applies to one request, whereas the thread pool is shared by
  // all of them.
  auto slots = std::make_shared<platform::Semaphore>(kTranslationMaxParallelBatches);
  std::vector<Error> start_errors;
  // With batches of 25, 60 items are split into 0-24, 25-49 and 50-59; the min keeps the last one
  // inside the vector.
  for (std::size_t off = 0; off < items.size(); off += kTranslationBatchSize) {
    const std::size_t end = std::min(items.size(), off + kTranslationBatchSize);
    std::vector<Item> batch(items.begin() + static_cast<std::ptrdiff_t>(off),
                            items.begin() + static_cast<std::ptrdiff_t>(end));
    // The slot is taken on the caller's thread before submitting, so a request waiting for its
    // turn does not occupy a pool thread.
    if (auto st = slots->acquire(ctx); !st) {
      // The request ended: this batch and the ones after it are never sent.
      Outcome o;
      o.err = st.error();
      std::lock_guard lk(shared->mu);
      shared->results.push_back(std::move(o));
      // Leaves only the loop. Batches already submitted are still waited for below, and their
      // translations are merged with this error.
      break;
    }
    {
      // Counted before submit, because a fast task could otherwise decrement pending from zero and
      // wrap the unsigned counter.
      std::lock_guard lk(shared->mu);
      ++shared->pending;
    }
    // The task owns its batch and copies of ctx and run. The callables passed in hold the
    // translator's this pointer, which is why run_batches must not return before the tasks have
    // run.
    pool.submit([shared, slots, ctx, run, batch = std::move(batch)]() mutable {
      Outcome o;
      // Every exception becomes an ordinary outcome. One that escaped would skip the release and
      // the decrement below, leaving the caller waiting forever.
      try {
        o = run(ctx, batch);
      } catch (const std::exception& e) {
        o.err = Error::make(fmt::format("Skill translation batch failed: {}", e.what()));
      } catch (...) {
        o.err = Error::make("Skill translation batch failed");
      }
      // Released before the result is stored, so the next batch can start without waiting for the
      // lock.
      slots->release();
      std::lock_guard lk(shared->mu);
      shared->results.push_back(std::move(o));
      if (--shared->pending == 0) shared->cv.notify_all();
    });
  }
  std::unique_lock lk(shared->mu);
  // pending may touch zero between submissions, but the wait starts only after the loop, when no
  // more batches can be added.
  shared->cv.wait(lk, [&] { return shared->pending == 0; });
  Outcome merged;
  std::vector<Error> errs;
  for (auto& o : shared->results) {
    // emplace keeps an existing entry, so if the same id was translated in two batches, the one
    // that finished first wins.
    for (auto& [id, t] : o.translations) merged.translations.emplace(id, std::move(t));
    if (o.err) errs.push_back(std::move(*o.err));
  }
  merged.err = join_errors(std::move(errs));
  return merged;
}

}  // namespace

// Used on whole model answers before JSON decoding; the "json" opener must stay ahead of the bare
// fence.
std::string clean_json_content(std::string_view text) { return strip_fence(text, {"```json", "```"}); }

// Used on the content of a single translated document. Fences inside the document are kept, as
// only an opener at the very start triggers the removal.
std::string clean_translated_content(std::string_view text) {
  return strip_fence(text, {"```markdown", "```md", "```"});
}

Result<std::vector<TranslationResponse>> parse_translation_responses(std::string_view text) {
  return parse_responses<ResponseCodec, ResponsePayload, TranslationResponse>(text, "Skill translation",
                                                                              &to_response);
}

Result<std::vector<DocumentTranslationResponse>> parse_document_translation_responses(std::string_view text) {
  return parse_responses<DocumentResponseCodec, DocumentResponsePayload, DocumentTranslationResponse>(
      text, "Skill document translation", &to_document_response);
}

// Measures the body plus the manifest description, leaving other frontmatter such as the name out
// of the ratio. Text that does not parse as a skill document is measured whole.
double skill_document_chinese_ratio(std::string_view text) {
  auto doc = skill::catalog::parse_document(text);
  if (!doc) return utils::cjk_ratio_markdown(text);
  std::string joined = doc->body;
  // Keeps the last body line and the description from running together into one Markdown line.
  joined.push_back('\n');
  joined += doc->manifest.description;
  return utils::cjk_ratio_markdown(joined);
}

struct DefaultSkillDescriptionTranslator::Impl {
  // One pool per translator, used by concurrent calls. With 16 threads and 4 batches per request,
  // four requests at full width fill it.
  platform::BlockingPool pool{kBatchThreads};
};

DefaultSkillDescriptionTranslator::DefaultSkillDescriptionTranslator(platform::sql::Db db,
                                                                     std::shared_ptr<llm::Caller> caller)
    : db_(std::move(db)), caller_(std::move(caller)), impl_(std::make_unique<Impl>()) {}

// Defaulted here rather than in the header because Impl is a complete type only in this source
// file.
DefaultSkillDescriptionTranslator::~DefaultSkillDescriptionTranslator() = default;

// Checks the cheap preconditions before any lookup. The lookup has two layers: an error means it
// failed, while an empty value means the organization has no translation model; both must be ruled
// out before id is read.
Result<std::uint64_t> DefaultSkillDescriptionTranslator::resolve_model(const Context& ctx, std::uint64_t org) const {
  if (org == 0) return fail("organization is required for Skill translation");
  if (!db_.is_open() || !caller_) return fail("Skill translator is not configured");
  auto model = llm::resolve_system_translation_llm_model(ctx, db_, org);
  if (!model) return fail(platform::wrap(model.error(), "resolve system translation model"));
  if (!*model) return fail(fmt::format("system translation model is not configured for organization {}", org));
  return (*model)->id;
}

TranslateOutcome DefaultSkillDescriptionTranslator::translate(const Context& ctx, std::uint64_t org,
                                                              const std::vector<TranslateItem>& items) const {
  // An empty request succeeds without looking up a model, so it works even when none is
  // configured.
  if (items.empty()) return {};
  // Resolved once, so all batches of the request use the same model. A failure here returns no
  // translations at all, unlike a failed batch.
  auto model = resolve_model(ctx, org);
  if (!model) return {{}, model.error()};
  const std::uint64_t model_id = *model;
  return run_batches<TranslateItem, TranslateOutcome>(
      ctx, impl_->pool, items, [this, org, model_id](const Context& c, const std::vector<TranslateItem>& batch) {
        return do_translate(c, org, model_id, batch);
      });
}

TranslateDocumentOutcome DefaultSkillDescriptionTranslator::translate_document(
    const Context& ctx, std::uint64_t org, const std::vector<TranslateDocumentItem>& items) const {
  if (items.empty()) return {};
  auto model = resolve_model(ctx, org);
  if (!model) return {{}, model.error()};
  const std::uint64_t model_id = *model;
  return run_batches<TranslateDocumentItem, TranslateDocumentOutcome>(
      ctx, impl_->pool, items,
      [this, org, model_id](const Context& c, const std::vector<TranslateDocumentItem>& batch) {
        return do_translate_document(c, org, model_id, batch);
      });
}

// Handles one batch with one model call. A failure to encode, call or parse loses the whole batch;
// after that, problems are recorded per item and the good items are still returned.
TranslateOutcome DefaultSkillDescriptionTranslator::do_translate(const Context& ctx, std::uint64_t org,
                                                                 std::uint64_t model_id,
                                                                 const std::vector<TranslateItem>& batch) const {
  std::vector<TranslationRequest> reqs;
  reqs.reserve(batch.size());
  for (const auto& it : batch) reqs.push_back({it.skill_id, it.name, it.description});
  auto input = json::encode(reqs);
  if (!input) return {{}, platform::wrap(input.error(), "marshal Skill translation request")};

  auto req = base_request(model_id, fill_template(prompts::get(prompts::kSkillTranslationMetadata), batch.size(), *input),
                          kMetadataMaxTokens);
  req.system_prompt = prompts::get(prompts::kSkillTranslationSystem);
  auto res = caller_->call(ctx, org, req);
  if (!res) return {{}, platform::wrap(res.error(), "translate Skill marketplace copy")};
  auto text = answer_text(*res);
  if (!text) return {{}, Error::make("translate Skill marketplace copy: empty response")};
  auto parsed = parse_translation_responses(*text);
  if (!parsed) return {{}, parsed.error()};

  std::vector<Error> errs;
  // A wrong count is reported but not fatal. If 3 items were sent and 2 valid ones came back, both
  // are kept, and the errors name the length mismatch and the missing id.
  if (parsed->size() != batch.size()) {
    errs.push_back(Error::make(
        fmt::format("Skill translation response length {} != input length {}", parsed->size(), batch.size())));
  }
  // The views point into batch, which must stay unchanged while the set is in use.
  std::set<std::string_view> asked;
  for (const auto& it : batch) asked.insert(it.skill_id);
  TranslateOutcome out;
  for (const auto& r : *parsed) {
    // An empty id is refused even if the batch itself contained one.
    if (r.skill_id.empty() || !asked.contains(r.skill_id)) {
      errs.push_back(Error::make("Skill translation response contains unknown skill_id " + go_quote(r.skill_id)));
      continue;
    }
    // Looks only at accepted items: the first good answer for an id wins, and an earlier rejected
    // one does not block it.
    if (out.translations.contains(r.skill_id)) {
      errs.push_back(Error::make("Skill translation response contains duplicate skill_id " + go_quote(r.skill_id)));
      continue;
    }
    auto name = trim_space(r.display_name);
    auto desc = trim_space(r.description);
    // Rejected only when both fields are blank. If just one is, the item is accepted and that
    // field is stored as an empty string.
    if (name.empty() && desc.empty()) {
      errs.push_back(Error::make("Skill translation response for " + go_quote(r.skill_id) + " is empty"));
      continue;
    }
    out.translations.emplace(r.skill_id, TranslatedSkillText{std::string(name), std::string(desc)});
  }
  // An item rejected above is also listed here as missing, so one bad answer can add two errors.
  for (const auto& it : batch) {
    if (!out.translations.contains(it.skill_id)) {
      errs.push_back(Error::make("Skill translation response is missing skill_id " + go_quote(it.skill_id)));
    }
  }
  out.err = join_errors(std::move(errs));
  return out;
}

TranslateDocumentOutcome DefaultSkillDescriptionTranslator::do_translate_document(
    const Context& ctx, std::uint64_t org, std::uint64_t model_id,
    const std::vector<TranslateDocumentItem>& batch) const {
  // Documents go in as plain text under numbered headings, not as JSON. The id in the heading is
  // what the model has to return for the answer to be matched.
  std::string list;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    list += fmt::format("=== DOCUMENT {} (ID: {}) ===\n{}\n\n", i + 1, batch[i].skill_id, batch[i].content);
  }
  auto req = base_request(model_id, fill_template(prompts::get(prompts::kSkillTranslationDocument), batch.size(), list),
                          kDocumentMaxTokens);
  auto res = caller_->call(ctx, org, req);
  if (!res) return {{}, platform::wrap(res.error(), "translate Skill document")};
  auto text = answer_text(*res);
  if (!text) return {{}, Error::make("translate Skill document: empty response")};
  auto parsed = parse_document_translation_responses(*text);
  if (!parsed) return {{}, parsed.error()};

  std::vector<Error> errs;
  if (parsed->size() != batch.size()) {
    errs.push_back(Error::make(fmt::format("Skill document translation response length {} != input length {}",
                                           parsed->size(), batch.size())));
  }
  // Maps to the item rather than just the id, because the source text is needed below for
  // comparison. The pointers refer to elements of batch.
  std::map<std::string_view, const TranslateDocumentItem*> asked;
  for (const auto& it : batch) asked.emplace(it.skill_id, &it);
  TranslateDocumentOutcome out;
  for (const auto& r : *parsed) {
    auto found = r.skill_id.empty() ? asked.end() : asked.find(r.skill_id);
    if (found == asked.end()) {
      errs.push_back(Error::make("Skill document translation contains unknown skill_id " + go_quote(r.skill_id)));
      continue;
    }
    const std::string q = go_quote(r.skill_id);
    // The fence must go before parsing, and this cleaned text is also what gets stored.
    std::string cleaned = clean_translated_content(r.content);
    auto translated = skill::catalog::parse_document(cleaned);
    if (!translated) {
      errs.push_back(platform::wrap(translated.error(), "parse translated SKILL.md for " + q));
      continue;
    }
    // A source that does not parse rejects only its own item; the remaining answers are still
    // checked.
    auto source = skill::catalog::parse_document(found->second->content);
    if (!source) {
      errs.push_back(platform::wrap(source.error(), "parse source SKILL.md for " + q));
      continue;
    }
    // The manifest name has to come back exactly as it was in the source; a translated name
    // rejects the document.
    if (translated->manifest.name != source->manifest.name) {
      errs.push_back(Error::make("translated SKILL.md for " + q + " changed frontmatter name"));
      continue;
    }
    // A ratio of exactly 0.6 passes. Since cleaned has already been parsed above, the body and
    // description are what is measured here.
    if (skill_document_chinese_ratio(cleaned) < 0.6) {
      errs.push_back(Error::make("translated SKILL.md for " + q + " remains below Chinese threshold"));
      continue;
    }
    // Checked last, so a repeated id that also fails an earlier test is reported for that failure
    // instead.
    if (out.translations.contains(r.skill_id)) {
      errs.push_back(Error::make("Skill document translation contains duplicate skill_id " + q));
      continue;
    }
    out.translations.emplace(r.skill_id, std::move(cleaned));
  }
  for (const auto& it : batch) {
    if (!out.translations.contains(it.skill_id)) {
      errs.push_back(Error::make("Skill document translation is missing skill_id " + go_quote(it.skill_id)));
    }
  }
  out.err = join_errors(std::move(errs));
  return out;
}

std::shared_ptr<SkillDescriptionTranslator> new_default_skill_description_translator(platform::sql::Db db,
                                                                                     platform::http::Client client) {
  auto manager = llm::new_manager(db, client);
  auto recorder = std::make_shared<llm::RecorderDb>(db);
  auto caller = std::make_shared<llm::CallerFramework>(manager, recorder, nullptr, client);
  // db is moved only here, after the manager and the recorder have been given it; moving it
  // earlier would hand them a moved-from value.
  return std::make_shared<DefaultSkillDescriptionTranslator>(std::move(db), std::move(caller));
}

}  // namespace malvoss::service::plugin
