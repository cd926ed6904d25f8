// The Skill display translation service: thresholds, cache rows keyed by revision and source
// hash, one translator call per request, every decision one log line.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>

#include "core/logs/logs.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/plugin/skill_translation.hpp"
#include "skill/catalog/document.hpp"
#include "utils/cjk.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

namespace {

// Ratios are compared with >=, so a name at exactly 0.8 counts as Chinese enough. Descriptions and
// whole documents use the lower bar below.
constexpr double kNameThreshold = 0.8;
constexpr double kTextThreshold = 0.6;
constexpr std::string_view kSystemSource = "system";
// System rows sit under org 0. translate_metadata and translate_document_body refuse org 0, so
// neither reads or writes these shared rows.
constexpr std::uint64_t kSystemRowsOrg = 0;

// Ties a translator answer back to its request: source type "system", source 12, revision row 7
// gives "system:12:7". The last two parts are numbers, so two different keys cannot produce the
// same id.
std::string item_id(const SkillTranslationKey& k) {
  return fmt::format("{}:{}:{}", k.source_type, k.source_id, k.revision_id);
}

// A missing revision reads as 0, the same value the validity checks reject, so callers can build a
// key before validating the source.
std::uint64_t revision_id_of(const SkillTranslationSource& s) { return s.revision ? s.revision->id : 0; }

SkillTranslationKey key_of(const SkillTranslationSource& s) { return {s.source_type, s.source_id, revision_id_of(s)}; }

// Passing this check is what lets translate_metadata dereference s.revision later, when it fills
// in a cache row.
bool valid_metadata_source(const SkillTranslationSource& s) {
  return !s.source_type.empty() && s.source_id != 0 && s.revision && s.revision->id != 0;
}

// Info is passed for ordinary outcomes such as an edited or already Chinese source; the default
// Warn marks a translation that was wanted but could not be used.
void not_used(const Context& ctx, std::uint64_t org, const SkillTranslationKey& k, std::string_view reason,
              logs::Level level = logs::Level::Warn) {
  const std::string msg = fmt::format(
      "Skill display translation not used: org={} phase=metadata source_type={} source_id={} revision_id={} "
      "use=false reason={}",
      org, k.source_type, k.source_id, k.revision_id, reason);
  // The finished message goes in as an argument to "{}" because the reason may hold error text,
  // and braces in it must not be read as format fields.
  if (level == logs::Level::Info)
    logs::info_contextf(ctx, "{}", msg);
  else
    logs::warn_contextf(ctx, "{}", msg);
}

void doc_not_used(const Context& ctx, std::uint64_t org, const SkillTranslationKey& k, std::string_view reason,
                  logs::Level level = logs::Level::Warn) {
  const std::string msg = fmt::format(
      "Skill display translation not used: org={} phase=document source_type={} source_id={} revision_id={} "
      "use=false reason={}",
      org, k.source_type, k.source_id, k.revision_id, reason);
  if (level == logs::Level::Info)
    logs::info_contextf(ctx, "{}", msg);
  else
    logs::warn_contextf(ctx, "{}", msg);
}

void system_not_used(const Context& ctx, const SkillTranslationKey& k, std::string_view reason) {
  logs::warn_contextf(ctx,
                      "Skill display translation not used: phase=metadata source_type={} source_id={} revision_id={} "
                      "use=false reason={}",
                      k.source_type, k.source_id, k.revision_id, reason);
}

using RowIndex = std::map<SkillTranslationKey, const types::PluginTranslation*>;
// Cache rows sorted by key for binary search: no node per row.
using SortedRows = std::vector<const types::PluginTranslation*>;

// One order for cache rows and sources: source id, revision row id, source type.
bool key_less(const SkillTranslationKey& a, const types::PluginTranslation& b) {
  // Binary search over the cache works only while this order matches both row_key_less overloads
  // and source_key_less, so a change to one must be made in all four. Example: (source 5, revision
  // 2) comes before (5, 3), whatever their types.
  if (a.source_id != b.source_id) return a.source_id < b.source_id;
  if (a.revision_id != b.plugin_revision_id) return a.revision_id < b.plugin_revision_id;
  return a.source_type < b.source_type;
}
bool row_key_less(const types::PluginTranslation* a, const SkillTranslationKey& b) {
  if (a->source_id != b.source_id) return a->source_id < b.source_id;
  if (a->plugin_revision_id != b.revision_id) return a->plugin_revision_id < b.revision_id;
  return a->source_type < b.source_type;
}
bool row_key_less(const types::PluginTranslation* a, const types::PluginTranslation* b) {
  if (a->source_id != b->source_id) return a->source_id < b->source_id;
  if (a->plugin_revision_id != b->plugin_revision_id) return a->plugin_revision_id < b->plugin_revision_id;
  return a->source_type < b->source_type;
}
// Sorting sources this way puts equal keys side by side, which is how translate_metadata finds
// repeats.
bool source_key_less(const SkillTranslationSource& a, const SkillTranslationSource& b) {
  const std::uint64_t ra = revision_id_of(a), rb = revision_id_of(b);
  if (a.source_id != b.source_id) return a.source_id < b.source_id;
  if (ra != rb) return ra < rb;
  return a.source_type < b.source_type;
}

// A null clock means the system clock, so setting a clock on the service is optional.
platform::TimePoint now_of(platform::Clock* clock) { return (clock ? *clock : platform::system_clock()).now(); }

// What a listing works out from a source's texts alone: their hash and which of them need
// translating. Keyed by the whole name and description, so an edited text is a new key.
struct MetadataFacts {
  std::string hash;
  bool name_needed = false;
  bool description_needed = false;
};
struct MetadataTexts {
  std::string name;
  std::string description;
};
// Lets the memo be searched with borrowed text, so a hit copies neither string.
struct MetadataTextsView {
  std::string_view name;
  std::string_view description;
};
// Equal texts must hash alike whether owned or borrowed, so the owning overload forwards to the
// view overload. Hashing them separately could make stored entries impossible to find.
struct MetadataTextsHash {
  using is_transparent = void;
  std::size_t operator()(const MetadataTextsView& k) const {
    const std::size_t a = std::hash<std::string_view>{}(k.name);
    // The first hash is shifted into the second so that name and description are not
    // interchangeable, as they would be under a plain xor. A collision costs only an extra
    // comparison, since equality checks both texts in full.
    return a ^ (std::hash<std::string_view>{}(k.description) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  std::size_t operator()(const MetadataTexts& k) const { return (*this)(MetadataTextsView{k.name, k.description}); }
};
struct MetadataTextsEqual {
  using is_transparent = void;
  static MetadataTextsView view(const MetadataTexts& k) { return {k.name, k.description}; }
  static MetadataTextsView view(const MetadataTextsView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const auto x = view(a), y = view(b);
    return x.name == y.name && x.description == y.description;
  }
};

// Per thread, so no lock: a listing's sources repeat from one request to the next. Emptied only
// between calls, so the entries a call points at stay put.
class MetadataFactsMemo {
 public:
  // Dropping is all or nothing: 4096 entries are kept, 4097 are cleared. get() does not evict, so
  // one large call may grow the map past the limit until the next trim.
  void trim() {
    if (facts_.size() > kLimit) facts_.clear();
  }
  // The reference outlives later insertions because unordered_map does not move its elements when
  // it rehashes; trim() is what ends it. Callers must not hold it across a trim.
  const MetadataFacts& get(std::string_view name, std::string_view description) {
    if (auto it = facts_.find(MetadataTextsView{name, description}); it != facts_.end()) return it->second;
    MetadataFacts f{skill_metadata_hash(name, description), display_name_needs_chinese_translation(name),
                    description_needs_chinese_translation(description)};
    // The key is copied into owned strings here because the views passed in may not outlive the
    // call, while the entry stays for later requests.
    return facts_.emplace(MetadataTexts{std::string(name), std::string(description)}, std::move(f)).first->second;
  }

 private:
  static constexpr std::size_t kLimit = 4096;
  std::unordered_map<MetadataTexts, MetadataFacts, MetadataTextsHash, MetadataTextsEqual> facts_;
};

MetadataFactsMemo& metadata_facts_memo() {
  thread_local MetadataFactsMemo memo;
  return memo;
}

// validated_metadata_translation with the source's needs already known.
ValidatedMetadata validated_metadata(const MetadataFacts& f, std::string_view translated_name,
                                     std::string_view translated_description) {
  // A field that needs no translation stays empty and does not count against completeness.
  // Example: with a Chinese name and an English description, a translated description of "  "
  // trims to "" and complete is false, while a missing name would not matter.
  ValidatedMetadata v;
  if (f.name_needed) v.display_name = std::string(trim_space(translated_name));
  if (f.description_needed) v.description = std::string(trim_space(translated_description));
  v.complete = (!f.name_needed || !v.display_name.empty()) && (!f.description_needed || !v.description.empty());
  return v;
}

}  // namespace

bool display_name_satisfies_threshold(std::string_view name) {
  return utils::cjk_ratio_markdown(trim_space(name)) >= kNameThreshold;
}
bool description_satisfies_threshold(std::string_view description) {
  return utils::cjk_ratio_markdown(trim_space(description)) >= kTextThreshold;
}
// A blank name needs nothing. Otherwise a ratio of 0.79 asks for translation and 0.8 does not.
bool display_name_needs_chinese_translation(std::string_view name) {
  return !trim_space(name).empty() && !display_name_satisfies_threshold(name);
}
bool description_needs_chinese_translation(std::string_view description) {
  return !trim_space(description).empty() && !description_satisfies_threshold(description);
}
// Documents are measured by their own ratio function, not the one for names and descriptions, and
// get the whole untrimmed content.
bool skill_document_needs_chinese_translation(std::string_view content) {
  return !trim_space(content).empty() && skill_document_chinese_ratio(content) < kTextThreshold;
}

std::string skill_metadata_hash(std::string_view name, std::string_view description) {
  // The zero byte marks where the name ends, so ("ab", "c") and ("a", "bc") do not feed in the
  // same bytes. Its length is given explicitly because a view built from "\0" alone would be
  // empty. Changing this layout would make stored metadata hashes stop matching.
  return platform::crypto::sha256_hex_parts({name, std::string_view("\0", 1), description});
}
std::string skill_document_hash(std::string_view content) { return platform::crypto::sha256_hex(content); }

// Applies the same rule as validated_metadata but works out the needs from the source text. Cached
// rows in translate_metadata go through the other one and fresh answers through this one, so the
// two must agree or a saved answer could be refused on its next read.
ValidatedMetadata validated_metadata_translation(std::string_view source_name, std::string_view source_description,
                                                 std::string_view translated_name,
                                                 std::string_view translated_description) {
  ValidatedMetadata v;
  const bool name_needed = display_name_needs_chinese_translation(source_name);
  const bool desc_needed = description_needs_chinese_translation(source_description);
  if (name_needed) v.display_name = std::string(trim_space(translated_name));
  if (desc_needed) v.description = std::string(trim_space(translated_description));
  v.complete = (!name_needed || !v.display_name.empty()) && (!desc_needed || !v.description.empty());
  return v;
}

// Accepts a translation only if both documents parse, the frontmatter name is unchanged and the
// whole translated text reaches the Chinese threshold. It runs on fresh answers and again on
// cached ones. The caller gets the body without the frontmatter.
Result<std::string> translated_skill_document_body(std::string_view translated, std::string_view source) {
  auto t = skill::catalog::parse_document(translated);
  if (!t) return fail(platform::wrap(t.error(), "parse translated SKILL.md"));
  auto s = skill::catalog::parse_document(source);
  if (!s) return fail(platform::wrap(s.error(), "parse source SKILL.md"));
  if (t->manifest.name != s->manifest.name) return fail("translated SKILL.md changed frontmatter name");
  // The same cut-off decides whether a source needs translating, so an accepted translation would
  // not itself be judged in need of one; exactly 0.6 passes.
  if (skill_document_chinese_ratio(translated) < kTextThreshold) {
    return fail("translated SKILL.md remains below Chinese threshold");
  }
  return t->body;
}

// Valid sources are first matched against cached rows; what remains goes to the translator in one
// batch, and complete answers are saved and added to the result. A source with no usable
// translation is left out of the map, so callers must expect missing keys. An entry may also hold
// an empty field, meaning that field needed no translation.
SkillTranslationMap SkillDisplayTranslationService::translate_metadata(
    const Context& ctx, std::uint64_t org, const std::vector<SkillTranslationSource>& sources,
    const SkillTranslationRows* read) const {
  SkillTranslationMap out;
  if (!db.is_open() || !translator) {
    logs::warn_contextf(ctx, "Skill display translation not used: org={} phase=metadata use=false reason={}", org,
                        "translator_unavailable");
    return out;
  }
  if (org == 0) {
    logs::warn_contextf(ctx, "Skill display translation not used: phase=metadata use=false reason=organization_missing");
    return out;
  }
  if (sources.empty()) {
    logs::info_contextf(ctx, "Skill display translation not used: org={} phase=metadata use=false reason={}", org,
                        "no_sources");
    return out;
  }

  std::vector<const SkillTranslationSource*> valid;
  valid.reserve(sources.size());
  std::vector<std::string_view> source_types;  // sorted, each once: the cache is read type by type in this order
  for (const auto& s : sources) {
    if (!valid_metadata_source(s)) {
      not_used(ctx, org, key_of(s), "invalid_source");
      continue;
    }
    // These are pointers into the caller's vector, which must stay unchanged for the whole call.
    valid.push_back(&s);
    if (std::find(source_types.begin(), source_types.end(), s.source_type) == source_types.end())
      source_types.push_back(s.source_type);
  }
  std::sort(source_types.begin(), source_types.end());

  std::vector<types::PluginTranslation> rows;
  std::vector<const std::vector<const types::PluginTranslation*>*> given;
  for (std::string_view type : source_types) {
    // A type found in the given rows is not queried, even when its list is empty, so the caller
    // must supply every row it wants considered for that type. A type absent from the map is read
    // from the database.
    if (read) {
      if (auto it = read->find(type); it != read->end()) {
        given.push_back(&it->second);
        continue;
      }
    }
    std::vector<std::uint64_t> ids;  // each id once, in first-seen order
    for (const auto* s : valid) {
      if (s->source_type == type && std::find(ids.begin(), ids.end(), s->source_id) == ids.end())
        ids.push_back(s->source_id);
    }
    // One failed read ends the whole call with an empty map, including for types already loaded,
    // and before the translator is reached.
    auto got = db::list_plugin_translations(ctx, db, org, type, ids, kTranslationLocale);
    if (!got) {
      logs::warn_contextf(ctx,
                          "Skill display translation not used: org={} phase=metadata source_type={} use=false "
                          "reason=cache_read_failed: {}",
                          org, type, got.error().message());
      return {};
    }
    for (auto& r : *got) rows.push_back(std::move(r));
  }
  // The cache rows by key, the first row of a key kept; the queried rows come before the given.
  SortedRows index;
  std::size_t row_count = rows.size();
  for (const auto* g : given) row_count += g->size();
  index.reserve(row_count);
  // Pointers are taken only now that rows has stopped growing; taking them during the reads would
  // leave them dangling after a reallocation.
  for (const auto& r : rows) index.push_back(&r);
  for (const auto* g : given) index.insert(index.end(), g->begin(), g->end());
  // The sort must be stable: among rows with the same key the earliest stays first, and
  // lower_bound returns that one.
  std::stable_sort(index.begin(), index.end(), [](const types::PluginTranslation* a, const types::PluginTranslation* b) {
    return row_key_less(a, b);
  });
  auto cached = [&](const SkillTranslationKey& k) -> const types::PluginTranslation* {
    // lower_bound gives the first row not below the key, which may be a larger one, so the second
    // test rules that out. Looking for (5, 3) among (5, 2) and (5, 4) lands on (5, 4), and the
    // answer is null.
    auto it = std::lower_bound(index.begin(), index.end(), k,
                               [](const types::PluginTranslation* r, const SkillTranslationKey& key) {
                                 return row_key_less(r, key);
                               });
    return it != index.end() && !key_less(k, **it) ? *it : nullptr;
  };
  // A key met again is walked once, at its first source.
  std::vector<char> repeated(valid.size(), 0);
  // Holds positions in valid, so the sources can be ranked by key while the main loop still walks
  // them in input order.
  std::vector<std::size_t> order(valid.size());
  {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto less = [&](std::size_t a, std::size_t b) { return source_key_less(*valid[a], *valid[b]); };
    std::stable_sort(order.begin(), order.end(), less);
    for (std::size_t i = 1; i < order.size(); ++i) {
      // In sorted order, "not less than the one before" means equal. For keys B, A, B the order
      // becomes 1, 0, 2, and position 2 is marked; the stable sort guarantees the unmarked one is
      // the earliest.
      if (!less(order[i - 1], order[i])) repeated[order[i]] = 1;
    }
  }
  // The cached texts by source, entered into the result in key order once all are known.
  std::vector<std::optional<TranslatedSkillText>> hits(valid.size());
  const bool debug_on = logs::logger_from_context(ctx).enabled(logs::Level::Debug);

  // What is needed to check an answer and write its row once the translator returns. The hash is
  // copied, so it does not depend on the memo entry.
  struct Pending {
    const SkillTranslationSource* source;
    SkillTranslationKey key;
    std::string hash;
  };
  std::map<std::string, Pending> pending;
  std::vector<TranslateItem> items;
  auto& memo = metadata_facts_memo();
  // Trimming must come before the first get(), because facts references from this loop would be
  // left dangling by a clear.
  memo.trim();
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (repeated[i]) continue;
    const auto* s = valid[i];
    SkillTranslationKey key = key_of(*s);
    const MetadataFacts& facts = memo.get(s->name, s->description);
    if (const auto* found = cached(key)) {
      const auto& row = *found;
      // The key alone is not enough: the same revision may now carry an edited name or
      // description. A mismatch falls through to the checks below, so the new text can be
      // translated.
      if (row.metadata_source_hash == facts.hash) {
        auto v = validated_metadata(facts, row.translated_name, row.translated_description);
        // This also holds when neither field needs translating, so a matching row for a fully
        // Chinese source gives an entry with both texts empty.
        if (v.complete) {
          if (debug_on) {
            logs::debug_contextf(ctx,
                                 "Skill display translation cache used: org={} phase=metadata source_type={} "
                                 "source_id={} revision_id={} use=true",
                                 org, key.source_type, key.source_id, key.revision_id);
          }
          hits[i].emplace(TranslatedSkillText{std::move(v.display_name), std::move(v.description)});
          continue;
        }
        // No continue here: an incomplete row is treated as a miss, and the source goes on to the
        // translator.
        not_used(ctx, org, key, "cached_result_incomplete");
      } else {
        not_used(ctx, org, key, "source_hash_changed", logs::Level::Info);
      }
    }
    if (!facts.name_needed && !facts.description_needed) {
      not_used(ctx, org, key, "source_already_fully_chinese", logs::Level::Info);
      continue;
    }
    std::string id = item_id(key);
    items.push_back(TranslateItem{id, s->name, s->description});
    pending.emplace(std::move(id), Pending{s, std::move(key), facts.hash});
  }
  // With one source type the sources' order is the keys' order: each entry goes in at the end.
  for (std::size_t i : order) {
    // order still contains repeated positions, but their hits are empty and are skipped. The hint
    // affects speed only; with several source types it may be wrong, and the map still places the
    // entry correctly.
    if (hits[i]) out.emplace_hint(out.end(), key_of(*valid[i]), std::move(*hits[i]));
  }
  if (items.empty()) return out;

  // An error may come together with some translations. Answers that arrived are used, and the
  // error is reported just for the ids without one.
  auto result = translator->translate(ctx, org, items);
  for (auto& [id, p] : pending) {
    auto it = result.translations.find(id);
    if (it == result.translations.end()) {
      if (result.err)
        not_used(ctx, org, p.key, "translator_error: " + result.err->message());
      else
        not_used(ctx, org, p.key, "result_missing");
      continue;
    }
    auto v = validated_metadata_translation(p.source->name, p.source->description, it->second.display_name,
                                            it->second.description);
    if (!v.complete) {
      not_used(ctx, org, p.key, "result_incomplete");
      continue;
    }
    types::PluginTranslation row;
    row.org_id = org;
    row.source_type = p.key.source_type;
    row.source_id = p.key.source_id;
    // Two different numbers are stored: the revision's row id, which is part of the cache key, and
    // below it the revision's own number.
    row.plugin_revision_id = p.key.revision_id;
    row.source_revision = p.source->revision->revision;
    row.locale = std::string(kTranslationLocale);
    row.metadata_source_hash = p.hash;
    row.translated_name = v.display_name;
    row.translated_description = v.description;
    row.created_at = row.updated_at = now_of(clock);
    // A failed save is only logged and the translation is still returned. The row takes copies of
    // the texts because v is moved from afterwards.
    if (auto st = db::upsert_plugin_translation_metadata(ctx, db, row); !st) {
      logs::warn_contextf(ctx,
                          "Skill display translation applied but cache not saved: org={} phase=metadata "
                          "source_type={} source_id={} revision_id={} use=true reason=cache_write_failed: {}",
                          org, p.key.source_type, p.key.source_id, p.key.revision_id, st.error().message());
    }
    out.emplace(p.key, TranslatedSkillText{std::move(v.display_name), std::move(v.description)});
  }
  return out;
}

// Reads prepared rows only: it neither calls the translator nor writes, so a missing, outdated or
// incomplete row just leaves the source out of the result. A caller that already holds the rows
// passes them in read and saves the query.
SkillTranslationMap SkillDisplayTranslationService::translate_system_metadata(
    const Context& ctx, const std::vector<SkillTranslationSource>& sources,
    const std::vector<types::PluginTranslation>* read) const {
  SkillTranslationMap out;
  if (!db.is_open() || sources.empty()) return out;
  std::vector<const SkillTranslationSource*> valid;
  std::vector<std::uint64_t> ids;
  std::set<std::uint64_t> seen;
  for (const auto& s : sources) {
    // Sources of another type or without a usable revision are skipped without a log line, unlike
    // in translate_metadata.
    if (s.source_type != kSystemSource || s.source_id == 0 || !s.revision || s.revision->id == 0) continue;
    valid.push_back(&s);
    // insert reports true only the first time an id is seen, so each id is queried once however
    // many revisions share it.
    if (seen.insert(s.source_id).second) ids.push_back(s.source_id);
  }
  if (valid.empty()) return out;
  // Declared outside the branch because read is pointed at its contents and used until the end of
  // the function.
  Result<std::vector<types::PluginTranslation>> rows;
  if (!read) {
    rows = db::list_plugin_translations(ctx, db, kSystemRowsOrg, kSystemSource, ids, kTranslationLocale);
    if (!rows) {
      logs::warn_contextf(ctx,
                          "Skill display translation not used: phase=metadata source_type={} use=false "
                          "reason=system_cache_read_failed: {}",
                          kSystemSource, rows.error().message());
      return out;
    }
    read = &*rows;
  }
  RowIndex index;
  // emplace leaves an existing entry alone, so the first row of a key wins here as well.
  for (const auto& r : *read) index.emplace(SkillTranslationKey{r.source_type, r.source_id, r.plugin_revision_id}, &r);
  for (const auto* s : valid) {
    SkillTranslationKey key = key_of(*s);
    auto it = index.find(key);
    if (it == index.end()) {
      system_not_used(ctx, key, "system_cache_missing");
      continue;
    }
    const auto& row = *it->second;
    if (row.metadata_source_hash != skill_metadata_hash(s->name, s->description)) {
      system_not_used(ctx, key, "system_source_hash_changed");
      continue;
    }
    auto v = validated_metadata_translation(s->name, s->description, row.translated_name, row.translated_description);
    if (!v.complete) {
      system_not_used(ctx, key, "system_result_incomplete");
      continue;
    }
    out.emplace(std::move(key), TranslatedSkillText{std::move(v.display_name), std::move(v.description)});
  }
  return out;
}

// There are three outcomes: a translated body, an empty string when there is nothing to use but no
// failure to report, and an error when the cache, the translator or validation fails. Callers must
// not take an empty string for a translated empty document.
Result<std::string> SkillDisplayTranslationService::translate_document_body(
    const Context& ctx, std::uint64_t org, const SkillTranslationSource& source) const {
  const SkillTranslationKey key = key_of(source);
  if (!db.is_open() || !translator) {
    logs::warn_contextf(ctx, "Skill display translation not used: org={} phase=document use=false reason={}", org,
                        "translator_unavailable");
    return std::string();
  }
  // The revision id test also protects the later read of source.revision, since a null revision
  // gives id 0.
  if (org == 0 || source.source_id == 0 || key.revision_id == 0 || trim_space(source.content).empty()) {
    doc_not_used(ctx, org, key, "invalid_source");
    return std::string();
  }
  // Checked before the cache, so a document that is already Chinese costs no query; metadata is
  // looked up in the cache first.
  if (!skill_document_needs_chinese_translation(source.content)) {
    doc_not_used(ctx, org, key, "source_already_fully_chinese", logs::Level::Info);
    return std::string();
  }
  const std::uint64_t ids[] = {source.source_id};
  auto rows = db::list_plugin_translations(ctx, db, org, source.source_type, ids, kTranslationLocale);
  if (!rows) {
    doc_not_used(ctx, org, key, "cache_read_failed: " + rows.error().message());
    return fail(rows.error());
  }
  const std::string hash = skill_document_hash(source.content);
  // Tells rows that exist only for another revision or text from a row that matched but was
  // rejected, which has already logged its own reason.
  bool matched = false;
  for (const auto& r : *rows) {
    if (r.plugin_revision_id != key.revision_id || r.skill_md_source_hash != hash) continue;
    matched = true;
    if (trim_space(r.translated_skill_md).empty()) {
      doc_not_used(ctx, org, key, "cached_result_empty");
      continue;
    }
    // Stored text is validated again on each read, so a row saved under looser rules is passed
    // over and translated afresh.
    auto body = translated_skill_document_body(r.translated_skill_md, source.content);
    if (!body) {
      doc_not_used(ctx, org, key, "cached_result_invalid: " + body.error().message());
      continue;
    }
    logs::debug_contextf(ctx,
                         "Skill display translation cache used: org={} phase=document source_type={} source_id={} "
                         "revision_id={} use=true",
                         org, key.source_type, key.source_id, key.revision_id);
    return body;
  }
  if (!rows->empty() && !matched) doc_not_used(ctx, org, key, "source_hash_or_revision_changed", logs::Level::Info);

  const std::string id = item_id(key);
  auto result = translator->translate_document(ctx, org, {TranslateDocumentItem{id, source.content}});
  std::string text;
  if (auto it = result.translations.find(id); it != result.translations.end()) {
    text = std::string(trim_space(it->second));
  }
  // Text takes precedence over an error: an error returned along with a non-blank translation is
  // ignored, and validation below decides.
  if (text.empty()) {
    if (result.err) {
      doc_not_used(ctx, org, key, "translator_error: " + result.err->message());
      return fail(*result.err);
    }
    doc_not_used(ctx, org, key, "result_missing");
    return std::string();
  }
  // Validation comes before the save, so a rejected answer does not reach the cache.
  auto body = translated_skill_document_body(text, source.content);
  if (!body) {
    doc_not_used(ctx, org, key, "result_invalid: " + body.error().message());
    return fail(body.error());
  }
  types::PluginTranslation row;
  row.org_id = org;
  row.source_type = key.source_type;
  row.source_id = key.source_id;
  row.plugin_revision_id = key.revision_id;
  row.source_revision = source.revision->revision;
  row.locale = std::string(kTranslationLocale);
  row.skill_md_source_hash = hash;
  // The whole translated document is stored, not just the body, because a cached read parses it
  // again and compares the frontmatter name.
  row.translated_skill_md = text;
  row.created_at = row.updated_at = now_of(clock);
  // Unlike metadata, a failed save here discards the translation and returns the error.
  if (auto st = db::upsert_plugin_translation_document(ctx, db, row); !st) {
    doc_not_used(ctx, org, key, "cache_write_failed: " + st.error().message());
    return fail(st.error());
  }
  logs::debug_contextf(ctx,
                       "Skill display translation applied: org={} phase=document source_type={} source_id={} "
                       "revision_id={} use=true",
                       org, key.source_type, key.source_id, key.revision_id);
  return body;
}

namespace {

// Adapts the service to the interface the project side expects, converting sources on the way in
// and keys and texts on the way out. The service is shared and may be null, which gives an empty
// result and a warning.
class ProjectDisplayTranslator final : public project::SkillDisplayTranslator {
 public:
  explicit ProjectDisplayTranslator(std::shared_ptr<const SkillDisplayTranslationService> service)
      : service_(std::move(service)) {}

  Result<std::map<project::SkillDisplayKey, project::SkillDisplayText>> translate_metadata(
      const Context& ctx, std::uint64_t org, const std::vector<project::SkillDisplaySource>& sources) const override {
    std::map<project::SkillDisplayKey, project::SkillDisplayText> out;
    if (!service_) {
      logs::warn_contextf(ctx, "Skill display translation not used: org={} phase=metadata use=false reason={}", org,
                          "service_unavailable");
      return out;
    }
    // The service reads a revision's row id and number only.
    std::vector<types::PluginRevision> revisions(sources.size());
    std::vector<SkillTranslationSource> mine;
    mine.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const auto& s = sources[i];
      revisions[i].id = s.revision_id;
      revisions[i].revision = s.revision;
      // A revision id of 0 becomes a null revision, which the service logs as an invalid source.
      // The content is left empty because metadata translation does not read it.
      mine.push_back(SkillTranslationSource{s.source_type, s.source_id, s.revision_id ? &revisions[i] : nullptr,
                                            s.name, s.description, {}});
    }
    // The returned map lives until the loop ends and belongs to this call, so its texts can be
    // moved out.
    for (auto& [k, t] : service_->translate_metadata(ctx, org, mine)) {
      out.emplace(project::SkillDisplayKey{k.source_type, k.source_id, k.revision_id},
                  project::SkillDisplayText{std::move(t.display_name), std::move(t.description)});
    }
    return out;
  }

 private:
  std::shared_ptr<const SkillDisplayTranslationService> service_;
};

}  // namespace

std::shared_ptr<const project::SkillDisplayTranslator> project_skill_display_translator(
    std::shared_ptr<const SkillDisplayTranslationService> service) {
  return std::make_shared<ProjectDisplayTranslator>(std::move(service));
}

}  // namespace malvoss::service::plugin
