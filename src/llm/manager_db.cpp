/*
 * Keeps an organisation's models in the database and turns stored rows into ModelConfig values; a
 * broken rule comes back as an error with a fixed text. Each mutation does its final reads and
 * writes in one transaction, and work by id goes through load_owned, which turns away another
 * organisation's row. A default that is given up passes through backfill_or_reject_default inside
 * that same transaction. create and update probe the endpoint before opening theirs, so update
 * checks its rules twice: on an early copy and on the row it reads again. The resolvers at the end
 * copy system rows when a lookup finds none.
 */
#include "llm/manager_db.hpp"

#include <fmt/format.h>

#include <array>

#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "platform/text/text.hpp"

namespace malvoss::llm {

namespace db = infra::db;
namespace sql = platform::sql;
using platform::fail;

namespace {

constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusInactive = "inactive";

constexpr std::string_view kNotFound = "llm model not found";
constexpr std::string_view kPermissionDenied = "permission denied";
// In English: an enabled model cannot be edited, disable it first; only an enabled model can be
// made default; a built-in system model cannot be deleted; an enabled model cannot be deleted,
// disable it first; no other enabled model of this purpose can become default, so the current
// default cannot be disabled.
constexpr std::string_view kActiveNotEditable = "启用中的模型不可编辑，请先禁用";
constexpr std::string_view kOnlyActiveDefault = "只能将启用中的模型设为默认";
constexpr std::string_view kSystemNotDeletable = "系统内置模型不可删除";
constexpr std::string_view kActiveNotDeletable = "启用中的模型不可删除，请先禁用";
constexpr std::string_view kNoOtherActive = "该用途下没有其他启用中的模型可设为默认，无法禁用当前默认模型";

// The first match wins, so a longer suffix must stand before one it ends with. With "/completions"
// ahead of "/chat/completions", "h/chat/completions" would be cut to "h/chat" instead of "h";
// "/api/generate" and "/generate" depend on the same order.
constexpr std::array<std::string_view, 10> kEndpointSuffixes = {
    "/v1",       "/chat/completions", "/api/generate", "/completions",     "/responses",
    "/messages", "/generate",         "/api/chat",     ":generateContent", ":streamGenerateContent",
};

// Returns the bare unexpected value, which converts to a Status as well as to a Result of whatever
// type the caller returns.
std::unexpected<platform::Error> refuse(std::string_view text) { return fail(std::string(text)); }

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Only these exact words are OpenAI-compatible endpoints whose "/v1" form is found by probing.
bool probed_provider(std::string_view provider) { return provider == "openai" || provider == "custom"; }

types::LLMModelConfig stored_config(const ModelSettings& s) {
  types::LLMModelConfig c;
  for (const auto& [k, v] : s) c.emplace(k, v);
  return c;
}

// The organisation's row `id`.
Result<types::LLMModel> load_owned(const Context& ctx, const sql::Db& handle, std::uint64_t org_id, std::uint64_t id) {
  // The lookup is not limited to the organisation, which lets a foreign row be told apart from a
  // missing one. The org_id comparison below is what keeps callers to their own rows, so it must
  // come before the row is used.
  auto row = db::get_llm_model_by_id(ctx, handle, db::unscoped, id);
  if (!row) return fail(row.error());
  if (!*row) return refuse(kNotFound);
  if ((*row)->org_id != org_id) return refuse(kPermissionDenied);
  return std::move(**row);
}

// Separates the two ways a lookup comes back without a row: a database error is passed on as it
// is, an empty optional becomes kNotFound.
Result<ModelConfig> found(Result<std::optional<types::LLMModel>> row) {
  if (!row) return fail(row.error());
  if (!*row) return refuse(kNotFound);
  return model_config_of(**row);
}

// Hands the default of a purpose to another active model unless one holds it already; refused
// when there is none. Runs inside the caller's transaction, which a refusal rolls back.
Status backfill_or_reject_default(const Context& ctx, const sql::Db& tx, std::uint64_t org_id, std::string_view purpose,
                                  std::uint64_t excluded_id) {
  // Only an active default counts as holding the role; an inactive one does not stop the search
  // for a successor. The excluded row is left out because it is the one giving the role up.
  auto held = sql::count<types::LLMModel>(
      ctx, tx,
      db::query_by_purpose(sql::where("org_id = ? AND is_default = ? AND status = ? AND id != ?",
                                      {org_id, true, kStatusActive, excluded_id}),
                           purpose));
  if (!held) return fail(held.error());
  if (*held > 0) return {};
  // Example: row 1 is the default being disabled, and rows 2 and 3 are active, last updated at
  // 10:00 and 11:00. The count above is 0, so row 3 sorts first and takes over.
  sql::Query q = db::query_by_purpose(
      sql::where("org_id = ? AND status = ? AND id != ?", {org_id, kStatusActive, excluded_id}), purpose);
  q.order = "updated_at DESC";
  auto candidate = sql::first<types::LLMModel>(ctx, tx, q);
  if (!candidate) return fail(candidate.error());
  if (!*candidate) return refuse(kNoOtherActive);
  // The stored flag of the outgoing row is still set at this point, so the purpose is cleared
  // before the candidate is written as default.
  if (auto st = db::clear_org_default_llm_models(ctx, tx, org_id, (*candidate)->id, purpose); !st) return st;
  (*candidate)->is_default = true;
  return db::update_llm_model(ctx, tx, **candidate);
}

// is_default is left out on purpose of the rules: switching the default is allowed on an active
// model, while a change of these fields is not.
bool is_edit(const UpdateRequest& r) {
  return !r.name.empty() || !r.provider.empty() || !r.model.empty() || r.description || r.base_url || r.api_key ||
         r.purpose || r.config || r.max_tokens || r.temperature;
}

bool changes_connection(const UpdateRequest& r) {
  return !r.provider.empty() || !r.model.empty() || r.base_url || r.api_key;
}

// The refusals of an update that depend on the row's state.
Status check_update(const UpdateRequest& req, const types::LLMModel& row) {
  // A request that both edits fields and sets is_default to true is refused in either state: an
  // active row fails here, any other row fails on the next line.
  if (is_edit(req) && row.status == kStatusActive) return refuse(kActiveNotEditable);
  if (req.is_default && *req.is_default && row.status != kStatusActive) return refuse(kOnlyActiveDefault);
  return {};
}

// The request's fields on the row; base_url_has_v1 and the default flag stay as they are.
void apply_update(const UpdateRequest& req, types::LLMModel& row) {
  if (!req.name.empty()) row.name = std::string(platform::trim_space(req.name));
  if (req.description) row.description = *req.description;
  if (!req.provider.empty()) row.provider = req.provider;
  if (!req.model.empty()) row.model_name = req.model;
  if (req.base_url) row.base_url = normalize_llm_base_url(*req.base_url);
  if (req.api_key) {
    row.api_key_encrypted = *req.api_key;
    // The mask is derived again together with the key, so the stored pair keeps describing the
    // same key.
    row.api_key_masked = mask_api_key(*req.api_key);
  }
  if (req.config) row.config = stored_config(*req.config);
  if (req.max_tokens) row.max_tokens = *req.max_tokens;
  if (req.temperature) row.temperature = *req.temperature;
  if (req.purpose) row.purpose = *req.purpose;
}

}  // namespace

// ---- Base URLs and keys ----

std::string normalize_llm_base_url(std::string_view base_url) {
  std::string_view s = trim_slashes(platform::trim_space(base_url));
  for (auto suffix : kEndpointSuffixes) {
    if (!s.ends_with(suffix)) continue;
    std::string_view p = s.substr(0, s.size() - suffix.size());
    // Removes one "/v1" left in front of the matched suffix: "h/v1/chat/completions" becomes
    // "h/v1" and then "h". A plain "h/v1" has matched "/v1" itself and is already "h" here.
    if (p.size() >= 3 && p.ends_with("/v1")) p.remove_suffix(3);
    return std::string(trim_slashes(p));
  }
  return std::string(s);
}

bool detect_url_has_v1(std::string_view raw_url) {
  std::string_view n = trim_slashes(platform::trim_space(raw_url));
  for (auto suffix : kEndpointSuffixes) {
    // "/v1" is skipped because the final return covers a URL that ends with it. "h/v1/messages"
    // matches "/messages", leaves "h/v1" and gives true; "h/api/chat" leaves "h" and gives false.
    if (suffix == "/v1" || !n.ends_with(suffix)) continue;
    return trim_slashes(n.substr(0, n.size() - suffix.size())).ends_with("/v1");
  }
  return n.ends_with("/v1");
}

std::string mask_api_key(std::string_view key) {
  std::string_view k = platform::trim_space(key);
  if (k.empty()) return "";
  std::vector<char32_t> runes;
  while (!k.empty()) {
    auto d = platform::decode_rune(k);
    runes.push_back(d.rune);
    k.remove_prefix(d.width);
  }
  // Seven characters of a longer key are shown, so shorter ones are hidden whole. With 9
  // characters, "abcdefghi" gives "abc***fghi"; the tail starts at index 9 - 4 = 5.
  if (runes.size() < 9) return "***";
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) platform::append_rune(out, runes[i]);
  out += "***";
  for (std::size_t i = runes.size() - 4; i < runes.size(); ++i) platform::append_rune(out, runes[i]);
  return out;
}

ModelConfig model_config_of(const types::LLMModel& r) {
  ModelConfig c;
  c.id = r.id;
  c.org_id = r.org_id;
  c.code = r.code;
  c.name = r.name;
  c.description = r.description;
  c.provider = r.provider;
  c.model_name = r.model_name;
  c.base_url = r.base_url;
  c.base_url_has_v1 = r.base_url_has_v1;
  c.api_key = r.api_key_encrypted;
  c.max_tokens = r.max_tokens;
  c.temperature = r.temperature;
  c.timeout_sec = r.timeout_sec;
  c.status = r.status;
  c.purpose = r.purpose;
  c.is_default = r.is_default;
  c.is_system = r.is_system;
  for (const auto& [k, v] : r.config) {
    // A setting whose text does not parse becomes a JSON null under its key, so one bad value does
    // not make the whole model unreadable.
    auto parsed = platform::json::parse(v.text);
    c.config[k] = parsed ? std::move(*parsed) : boost::json::value();
  }
  if (auto it = c.config.find("vision"); it != c.config.end() && it->value().is_bool()) c.vision = it->value().get_bool();
  const auto sampling = types::sampling_params_from_config(r.config);
  c.top_p = sampling.top_p;
  c.frequency_penalty = sampling.frequency_penalty;
  c.presence_penalty = sampling.presence_penalty;
  if (sampling.limit) {
    c.context_limit = sampling.limit->context;
    c.output_limit = sampling.limit->output;
  }
  c.created_at = r.created_at;
  c.updated_at = r.updated_at;
  return c;
}

// ---- ManagerDb ----

ManagerDb::ManagerDb(sql::Db db, platform::http::Client client, ProbeFn probe, platform::Clock* clock)
    : db_(std::move(db)), client_(std::move(client)), probe_(std::move(probe)),
      clock_(clock ? clock : &platform::system_clock()) {
  // The default probe captures its own copies of the client and the clock pointer rather than
  // this. The clock is not owned here and has to outlive both the manager and the probe.
  if (!probe_) {
    probe_ = [client = client_, clock = clock_](const Context& ctx, std::string_view provider, std::string_view model,
                                                std::string_view key, std::string_view base, bool prefer_v1) {
      return probe_connectivity(ctx, client, provider, model, key, base, prefer_v1, clock);
    };
  }
}

std::shared_ptr<ManagerDb> new_manager(sql::Db db, platform::http::Client client) {
  return std::make_shared<ManagerDb>(std::move(db), std::move(client));
}

Result<ModelConfig> ManagerDb::create(const Context& ctx, std::uint64_t org_id, const CreateRequest& req) {
  // Cheap checks come first, so an incomplete request is refused before any upstream call. model
  // and purpose are tested untrimmed: a value of blanks alone passes.
  if (req.model.empty()) return refuse("model is required");
  if (platform::trim_space(req.base_url).empty()) return refuse("base_url is required");
  if (platform::trim_space(req.api_key).empty()) return refuse("api_key is required");
  if (platform::trim_space(req.name).empty()) return refuse("name is required");
  if (req.purpose.empty()) return refuse("purpose is required");

  types::LLMModel row;
  row.org_id = org_id;
  row.code = "llm_" + core::snowflake::generate_id_base58();
  row.name = std::string(platform::trim_space(req.name));
  row.description = req.description;
  row.provider = req.provider.empty() ? std::string("openai") : req.provider;
  row.model_name = req.model;
  row.base_url = normalize_llm_base_url(req.base_url);
  // The typed URL is examined because row.base_url has already lost its "/v1". For a probed
  // provider this value only states the preferred form and is then replaced by the one that
  // answered; for other providers it is what gets stored.
  row.base_url_has_v1 = detect_url_has_v1(req.base_url);
  if (probed_provider(row.provider)) {
    const auto found = probe_(ctx, row.provider, req.model, req.api_key, row.base_url, row.base_url_has_v1);
    if (!found.v1_success && !found.no_v1_success) return refuse(kConnectivityFailed);
    row.base_url_has_v1 = found.v1_success;
  }
  row.api_key_encrypted = req.api_key;
  row.api_key_masked = mask_api_key(req.api_key);
  // Zero and negative limits fall back to 4096 like an absent one, whereas an explicit temperature
  // of 0 is kept, since value_or replaces only an absent value.
  row.max_tokens = req.max_tokens && *req.max_tokens > 0 ? *req.max_tokens : 4096;
  row.temperature = req.temperature.value_or(0.7);
  row.timeout_sec = 120;
  row.status = req.status.empty() ? std::string(kStatusActive) : req.status;
  row.purpose = req.purpose;
  row.is_default = req.is_default;
  row.config = stored_config(req.config);

  auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // Must be settled before the clearing step, which depends on the final flag. row is captured
    // by reference, so the value decided here is also the one returned to the caller.
    if (!row.is_default) {
      auto has = db::org_has_llm_models(ctx, tx, org_id, row.purpose);
      if (!has) return fail(has.error());
      row.is_default = !*has;
    }
    if (row.is_default) {
      // 0 stands where other callers pass the id of the row taking over, because the new row is
      // not inserted yet.
      if (auto cleared = db::clear_org_default_llm_models(ctx, tx, org_id, 0, row.purpose); !cleared) return cleared;
    }
    return db::create_llm_model(ctx, tx, row);
  });
  if (!st) return fail(st.error());
  return model_config_of(row);
}

Status ManagerDb::delete_model(const Context& ctx, std::uint64_t org_id, std::uint64_t id) {
  return db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto row = load_owned(ctx, tx, org_id, id);
    if (!row) return fail(row.error());
    if (row->is_system) return refuse(kSystemNotDeletable);
    // Active rows stop here, so a default that reaches the handover below is not active itself; it
    // still needs an active model of its purpose to hold the role, or the deletion is refused.
    if (row->status == kStatusActive) return refuse(kActiveNotDeletable);
    if (row->is_default) {
      if (auto st = backfill_or_reject_default(ctx, tx, org_id, row->purpose, id); !st) return st;
    }
    // This delete is not limited to the organisation either; it relies on load_owned having
    // checked the same id earlier in this transaction.
    return db::delete_llm_model(ctx, tx, db::unscoped, id);
  });
}

Result<ModelConfig> ManagerDb::get(const Context& ctx, std::uint64_t org_id, std::uint64_t model_id,
                                   std::string_view code) {
  if (model_id != 0) return get_by_model_id(ctx, org_id, model_id);
  if (code.empty()) return refuse("id or code is required");
  return get_by_model_code(ctx, org_id, code);
}

Result<ModelConfig> ManagerDb::get_by_model_code(const Context& ctx, std::uint64_t org_id, std::string_view code) {
  return found(db::get_llm_model_by_code(ctx, db_, org_id, code));
}

Result<ModelConfig> ManagerDb::get_by_model_id(const Context& ctx, std::uint64_t org_id, std::uint64_t model_id) {
  auto row = load_owned(ctx, db_, org_id, model_id);
  if (!row) return fail(row.error());
  return model_config_of(*row);
}

Result<ModelConfig> ManagerDb::get_by_model_name(const Context& ctx, std::uint64_t org_id,
                                                 std::string_view model_name) {
  return found(db::get_llm_model_by_model_name(ctx, db_, org_id, model_name));
}

Result<ModelConfig> ManagerDb::get_default(const Context& ctx, std::uint64_t org_id) {
  return found(db::get_default_llm_model(ctx, db_, org_id));
}

Result<ListModelResult> ManagerDb::list(const Context& ctx, std::uint64_t org_id, const ListRequest& req) {
  types::PageQuery q;
  q.offset = req.offset;
  q.limit = req.limit;
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"provider", &req.provider}, {"status", &req.status}, {"purpose", &req.purpose}, {"keyword", &req.keyword}};
  // Absent and empty values are both skipped: provider "openai" with status "" adds the provider
  // filter alone.
  for (const auto& [field, value] : filters)
    if (*value && !(*value)->empty()) q.add_filter(field, {**value});
  auto page = db::list_llm_models(ctx, db_, org_id, q);
  if (!page) return fail(page.error());
  ListModelResult out;
  out.total = page->total;
  out.offset = req.offset;
  out.limit = req.limit;
  out.items.reserve(page->rows.size());
  for (const auto& r : page->rows) out.items.push_back(model_config_of(r));
  return out;
}

Result<ModelConfig> ManagerDb::set_default(const Context& ctx, std::uint64_t org_id, std::uint64_t id) {
  // Declared outside the lambda so that the row as written can be returned once the transaction
  // has succeeded, without another read.
  types::LLMModel row;
  auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto loaded = load_owned(ctx, tx, org_id, id);
    if (!loaded) return fail(loaded.error());
    row = std::move(*loaded);
    if (row.status != kStatusActive) return refuse(kOnlyActiveDefault);
    if (auto cleared = db::clear_org_default_llm_models(ctx, tx, org_id, id, row.purpose); !cleared) return cleared;
    row.is_default = true;
    return db::update_llm_model(ctx, tx, row);
  });
  if (!st) return fail(st.error());
  return model_config_of(row);
}

Result<ModelConfig> ManagerDb::set_status(const Context& ctx, std::uint64_t org_id, std::uint64_t id,
                                          std::string_view status) {
  if (status != kStatusActive && status != kStatusInactive) return refuse("invalid status");
  types::LLMModel row;
  auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto loaded = load_owned(ctx, tx, org_id, id);
    if (!loaded) return fail(loaded.error());
    row = std::move(*loaded);
    if (status == kStatusInactive && row.is_default) {
      if (auto handed = backfill_or_reject_default(ctx, tx, org_id, row.purpose, id); !handed) return handed;
      // The loaded copy still carries the flag after the handover, so it is dropped by hand;
      // otherwise the update below would write it back beside the successor's.
      row.is_default = false;
    }
    row.status = std::string(status);
    return db::update_llm_model(ctx, tx, row);
  });
  if (!st) return fail(st.error());
  return model_config_of(row);
}

Result<ModelConfig> ManagerDb::update(const Context& ctx, std::uint64_t org_id, std::uint64_t id,
                                      const UpdateRequest& req) {
  // Validation and the probe work on a copy read outside any transaction, so an upstream that
  // takes its time holds no database lock; the transaction then re-reads the row and re-checks it.
  auto loaded = load_owned(ctx, db_, org_id, id);
  if (!loaded) return fail(loaded.error());
  if (is_edit(req)) {
    // An edit has to carry name and purpose even when they do not change: a request with only a
    // temperature is refused, while one with only is_default skips this block.
    if (req.name.empty()) return refuse("name is required");
    if (!req.purpose || req.purpose->empty()) return refuse("purpose is required");
  }
  if (auto st = check_update(req, *loaded); !st) return fail(st.error());

  std::optional<bool> has_v1;  // set when a connection field changed
  if (changes_connection(req)) {
    // Merging into a copy lets the probe see the connection as it would be stored: when only the
    // model name changes, it runs with the stored key, provider and base URL.
    types::LLMModel next = *loaded;
    apply_update(req, next);
    if (probed_provider(next.provider)) {
      const auto found =
          probe_(ctx, next.provider, next.model_name, next.api_key_encrypted, next.base_url, loaded->base_url_has_v1);
      if (!found.v1_success && !found.no_v1_success) return refuse(kConnectivityFailedAfterUpdate);
      has_v1 = found.v1_success;
    } else {
      has_v1 = true;
    }
  }

  types::LLMModel row;
  auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
    // The request is applied to a fresh row, not to the earlier copy, so fields it leaves out keep
    // what others stored during the probe. The state check is repeated because the row may have
    // been enabled meanwhile.
    auto fresh = load_owned(ctx, tx, org_id, id);
    if (!fresh) return fail(fresh.error());
    row = std::move(*fresh);
    if (auto checked = check_update(req, row); !checked) return checked;
    const std::string previous_purpose = row.purpose;
    apply_update(req, row);
    if (has_v1) row.base_url_has_v1 = *has_v1;
    if (req.is_default) {
      // Read before the flag is overwritten, because the branches below ask whether this row held
      // the role. If it did and is_default is false under an unchanged purpose, the last branch
      // finds a successor or refuses the update.
      const bool was_default = row.is_default;
      row.is_default = *req.is_default;
      if (row.purpose != previous_purpose && was_default) {
        if (auto handed = backfill_or_reject_default(ctx, tx, org_id, previous_purpose, id); !handed) return handed;
      }
      if (row.is_default) {
        if (auto cleared = db::clear_org_default_llm_models(ctx, tx, org_id, id, row.purpose); !cleared) return cleared;
      } else if (was_default) {
        if (auto handed = backfill_or_reject_default(ctx, tx, org_id, row.purpose, id); !handed) return handed;
      }
    }
    return db::update_llm_model(ctx, tx, row);
  });
  if (!st) return fail(st.error());
  return model_config_of(row);
}

// ---- Resolving ----

Result<std::optional<types::LLMModel>> resolve_default_llm_model(const Context& ctx, const sql::Db& handle,
                                                          std::uint64_t org_id) {
  auto row = db::get_default_llm_model(ctx, handle, org_id);
  // Passes on both an error and a row that was found; only a successful but empty lookup goes on
  // to the copy.
  if (!row || *row) return row;
  auto copied = db::ensure_org_system_llm_models(ctx, handle, org_id);
  if (!copied) {
    core::logs::warn_contextf(ctx, "[llm] ensure system models for org {}: {}", org_id, copied.error().message());
    return std::optional<types::LLMModel>{};
  }
  if (*copied) return db::get_default_llm_model(ctx, handle, org_id);
  return std::optional<types::LLMModel>{};
}

Result<std::optional<types::LLMModel>> resolve_system_translation_llm_model(const Context& ctx, const sql::Db& handle,
                                                                     std::uint64_t org_id) {
  if (org_id == 0) return fail("organization is required");
  auto row = db::get_system_translation_llm_model(ctx, handle, org_id);
  if (!row || *row) return row;
  // The system organisation is the source of the copies, so with no row of its own there is
  // nothing to fetch and the answer is empty.
  if (org_id == db::kSystemOrgID) return std::optional<types::LLMModel>{};
  auto inserted = db::ensure_org_system_translation_llm_model(ctx, handle, org_id);
  // A failed copy is an error for the caller here, unlike in resolve_default_llm_model. After a
  // successful one the lookup is repeated whatever the copy reported, and it may still come back
  // empty.
  if (!inserted) return fail(platform::wrap(inserted.error(), fmt::format("ensure system translation model for org {}", org_id)));
  return db::get_system_translation_llm_model(ctx, handle, org_id);
}

}  // namespace malvoss::llm
