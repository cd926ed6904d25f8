// Simplified Chinese display texts of Skills: the translator that asks the organisation's system
// translation model for names, descriptions and whole SKILL.md documents, and the display
// translation service that decides what needs translating, serves the cache
// (tovrin_plugin_translation) and overlays accepted results on the catalogue's views.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"
#include "platform/sql/db.hpp"
#include "platform/base/clock.hpp"
#include "service/plugin/contract.hpp"
#include "service/project/project.hpp"
#include "types/catalogue.hpp"

namespace malvoss::llm {
class Caller;
}

namespace malvoss::service::plugin {

using platform::Context;
using platform::Error;
using platform::Result;

inline constexpr std::string_view kTranslationLocale = "zh-CN";
inline constexpr std::size_t kTranslationBatchSize = 25;
inline constexpr std::int64_t kTranslationMaxParallelBatches = 4;

// ---- The translator ----

struct TranslateItem {
  std::string skill_id;  // "<source type>:<source id>:<revision row id>"
  std::string name;
  std::string description;
};

// A field is "" when that text needs no translation (the source text is shown).
struct TranslatedSkillText {
  std::string display_name;
  std::string description;
  friend bool operator==(const TranslatedSkillText&, const TranslatedSkillText&) = default;
};

struct TranslateDocumentItem {
  std::string skill_id;
  std::string content;  // the full SKILL.md
};

// Accepted items beside the joined error of everything that failed (nullopt when nothing did).
struct TranslateOutcome {
  std::map<std::string, TranslatedSkillText> translations;
  std::optional<Error> err;
};
struct TranslateDocumentOutcome {
  std::map<std::string, std::string> translations;  // the whole translated SKILL.md
  std::optional<Error> err;
};

class SkillDescriptionTranslator {
 public:
  virtual ~SkillDescriptionTranslator() = default;
  virtual TranslateOutcome translate(const Context& ctx, std::uint64_t org,
                                     const std::vector<TranslateItem>& items) const = 0;
  virtual TranslateDocumentOutcome translate_document(const Context& ctx, std::uint64_t org,
                                                      const std::vector<TranslateDocumentItem>& items) const = 0;
};

// Wire records of the model exchange.
struct TranslationResponse {
  std::string skill_id;
  std::string display_name;
  std::string description;
};
struct DocumentTranslationResponse {
  std::string skill_id;
  std::string content;
};

// The answer without a surrounding Markdown fence ("```json" / "```" for JSON; "```markdown",
// "```md" / "```" for documents), trimmed.
std::string clean_json_content(std::string_view text);
std::string clean_translated_content(std::string_view text);
// {"items": [...]} (items present and not null), else a bare array; member names match in any case.
Result<std::vector<TranslationResponse>> parse_translation_responses(std::string_view text);
Result<std::vector<DocumentTranslationResponse>> parse_document_translation_responses(std::string_view text);

// The CJK share of a SKILL.md's body and front-matter description (of the whole text when it
// does not parse).
double skill_document_chinese_ratio(std::string_view text);

// The translator over the model registry and an LLM caller. Batches of 25 items, at most 4
// model calls at once per request, each under the request's Context.
class DefaultSkillDescriptionTranslator final : public SkillDescriptionTranslator {
 public:
  // A closed `db` or null `caller` refuse every non-empty request ("Skill translator is not configured").
  DefaultSkillDescriptionTranslator(platform::sql::Db db, std::shared_ptr<llm::Caller> caller);
  ~DefaultSkillDescriptionTranslator() override;

  TranslateOutcome translate(const Context& ctx, std::uint64_t org,
                             const std::vector<TranslateItem>& items) const override;
  TranslateDocumentOutcome translate_document(const Context& ctx, std::uint64_t org,
                                              const std::vector<TranslateDocumentItem>& items) const override;

  // The accepted results of one model call; exposed for tests.
  TranslateOutcome do_translate(const Context& ctx, std::uint64_t org, std::uint64_t model_id,
                                const std::vector<TranslateItem>& batch) const;
  TranslateDocumentOutcome do_translate_document(const Context& ctx, std::uint64_t org, std::uint64_t model_id,
                                                 const std::vector<TranslateDocumentItem>& batch) const;

 private:
  struct Impl;
  Result<std::uint64_t> resolve_model(const Context& ctx, std::uint64_t org) const;

  platform::sql::Db db_;
  std::shared_ptr<llm::Caller> caller_;
  std::unique_ptr<Impl> impl_;
};

// The server's translator: the model registry over `db` (its probe sends through `client`), a
// database call recorder with its background writer, and a framework caller sending through
// `client` (the guarded client: a model's URL is the organisation's choice).
std::shared_ptr<SkillDescriptionTranslator> new_default_skill_description_translator(platform::sql::Db db,
                                                                                     platform::http::Client client);

// ---- The display translation service ----

struct SkillTranslationSource {
  std::string source_type;  // "organization", "marketplace", "system"
  std::uint64_t source_id = 0;
  const types::PluginRevision* revision = nullptr;  // row id and number used
  std::string name;
  std::string description;
  std::string content;  // the full SKILL.md (document phase only)
};

struct SkillTranslationKey {
  std::string source_type;
  std::uint64_t source_id = 0;
  std::uint64_t revision_id = 0;
  auto operator<=>(const SkillTranslationKey&) const = default;
};

using SkillTranslationMap = std::map<SkillTranslationKey, TranslatedSkillText>;
// Cache rows a caller already read in a statement of its own, by source type: for each type, at
// least the rows of the organisation, that type and "zh-CN" for the sources' revisions. The
// metadata phase queries only the source types missing here. The rows stay the caller's, read in
// place for the call.
using SkillTranslationRows = std::map<std::string, std::vector<const types::PluginTranslation*>, std::less<>>;

bool display_name_satisfies_threshold(std::string_view name);
bool description_satisfies_threshold(std::string_view description);
bool display_name_needs_chinese_translation(std::string_view name);
bool description_needs_chinese_translation(std::string_view description);
bool skill_document_needs_chinese_translation(std::string_view content);
// Lower-case hex SHA-256 of name, one zero byte, description (untrimmed); of the whole SKILL.md.
std::string skill_metadata_hash(std::string_view name, std::string_view description);
std::string skill_document_hash(std::string_view content);

struct ValidatedMetadata {
  std::string display_name;
  std::string description;
  bool complete = false;
};
// Keeps a translated text only for a source text that needs translation; complete when every
// such text got one.
ValidatedMetadata validated_metadata_translation(std::string_view source_name, std::string_view source_description,
                                                 std::string_view translated_name,
                                                 std::string_view translated_description);
// The body of an accepted translated SKILL.md: it parses, keeps the source's front-matter name
// and reaches the 0.6 Chinese share.
Result<std::string> translated_skill_document_body(std::string_view translated, std::string_view source);

// Best effort: every failure is one log line and falls back to the source texts.
class SkillDisplayTranslationService {
 public:
  platform::sql::Db db;
  std::shared_ptr<const SkillDescriptionTranslator> translator;
  platform::Clock* clock = nullptr;  // write times; null: the system clock

  // Accepted translations (cached or fresh) of the sources; at most one translator call.
  SkillTranslationMap translate_metadata(const Context& ctx, std::uint64_t org,
                                         const std::vector<SkillTranslationSource>& sources,
                                         const SkillTranslationRows* read = nullptr) const;
  // "system" sources from organisation 0's cache rows only; never translates or writes. `read`:
  // those rows, when the caller already read them for the sources' revisions.
  SkillTranslationMap translate_system_metadata(const Context& ctx, const std::vector<SkillTranslationSource>& sources,
                                                const std::vector<types::PluginTranslation>* read = nullptr) const;
  // The translated Markdown body to show instead of the source's; "" shows the source. An error
  // comes only with "".
  Result<std::string> translate_document_body(const Context& ctx, std::uint64_t org,
                                              const SkillTranslationSource& source) const;
};

// Puts non-empty translated names into `display_name` and non-empty descriptions over
// `description` of the views of `source_type` sources (views[i] shows plugins[i]).
void apply_display_texts(SkillTranslationMap texts, std::string_view source_type,
                         const std::vector<types::Plugin>& plugins, std::vector<PluginView>& views);

// The service behind the project plugin list's interface. A null `service` logs
// service_unavailable and translates nothing.
std::shared_ptr<const project::SkillDisplayTranslator> project_skill_display_translator(
    std::shared_ptr<const SkillDisplayTranslationService> service);

}  // namespace malvoss::service::plugin
