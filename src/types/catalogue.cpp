/*
 * Converts the JSON column types of the catalogue records to and from SQL values, and describes
 * the database table of each record. A db_value call produces what is written and db_scan restores
 * the member from what is read, with failures passed back in the Result or Status. The table
 * functions tie column names to member pointers, so the null rule of a jsonb column has to match
 * what the member's db_value gives for an empty value. Each table description is built on the
 * first call and shared from then on. Links between tables are plain integer columns with no
 * foreign key declared here.
 */
#include "types/catalogue.hpp"

#include "platform/sql/model.hpp"
#include "types/column_codec.hpp"

namespace malvoss::types {

using detail::scan_error;

// Because an empty list becomes NULL, this type fits only nullable columns. The expertise, tags
// and injected id columns that use it are declared jsonb without not_null; adding not_null to one
// of them would make saving an empty list fail.
Result<sql::Value> SkillStringList::db_value() const { return detail::null_list_value<std::string>(*this); }
// Goes through the bytes helper, while the two plugin lists use the text helper that takes both
// forms. Swapping the helpers changes which driver values are accepted, even though the stored
// JSON looks the same.
Status SkillStringList::db_scan(const sql::Value& src) {
  return detail::bytes_list_scan<std::string>(*this, src, "SkillStringList");
}

// An empty list is written as an array and not as NULL, which is what lets the marketplace tags
// column be not_null. SkillStringList differs in just this point, so the two types cannot be
// exchanged without changing the column too.
Result<sql::Value> PluginStringList::db_value() const { return detail::array_list_value<std::string>(*this); }
Status PluginStringList::db_scan(const sql::Value& src) {
  return detail::text_list_scan<std::string>(*this, src, "PluginStringList");
}

// Each element is written through PluginRevisionFile's json_record, so a one-file list becomes an
// array such as [{"path":"a.md","size_bytes":12,"sha256":"..."}]. Those key names are part of the
// stored data: renaming one there leaves existing file_index rows with the old key.
Result<sql::Value> PluginRevisionFileList::db_value() const {
  return detail::array_list_value<PluginRevisionFile>(*this);
}
Status PluginRevisionFileList::db_scan(const sql::Value& src) {
  return detail::text_list_scan<PluginRevisionFile>(*this, src, "PluginRevisionFileList");
}

// The result is an object in both branches, as the headers column is not_null.
Result<sql::Value> MCPChannelHeaders::db_value() const {
  if (empty()) return sql::Value(std::string("{}"));
  // The cast makes the template deduce the plain string map rather than MCPChannelHeaders, so the
  // map is encoded by the ordinary map rules and not by anything tied to the column type.
  return detail::json_value(static_cast<const std::map<std::string, std::string>&>(*this));
}

// Replaces the whole map or leaves it alone. If the map holds a=1 and the column holds {"b":"2"},
// the result is b=2 only; if the value has the wrong type or does not decode, a=1 stays and the
// error is returned.
Status MCPChannelHeaders::db_scan(const sql::Value& src) {
  // NULL is dealt with before the type test because it counts as a valid empty value, not as a
  // wrong type. Clearing matters when the object is reused for another row, since the earlier
  // row's headers would otherwise remain.
  if (src.is_null()) {
    clear();
    return {};
  }
  if (!detail::is_bytes_or_text(src)) return scan_error(src, "MCPChannelHeaders");
  // Decoding goes into a separate map so that a document that breaks off halfway cannot leave a
  // mix of old and new headers in this object.
  std::map<std::string, std::string> fresh;
  if (auto st = json::decode_into(src.as_string(), fresh); !st) return st;
  // Reached only after a successful decode. The cast assigns the base map, which is the whole
  // state of this type, since MCPChannelHeaders adds no data members.
  static_cast<std::map<std::string, std::string>&>(*this) = std::move(fresh);
  return {};
}

// There is no special case for an empty configuration: bindings is written even when it has
// nothing in it, while the other fields are left out when empty. The output is therefore an
// object, as the not_null auth_config column needs.
Result<sql::Value> MCPChannelAuthConfigJSON::db_value() const {
  return detail::json_value(static_cast<const MCPChannelAuthConfig&>(*this));
}

// Follows the same steps as the headers scan: NULL resets, a wrong type is refused, and anything
// else is decoded aside and then moved in. An error leaves the present configuration as it was.
Status MCPChannelAuthConfigJSON::db_scan(const sql::Value& src) {
  if (src.is_null()) {
    // Assigning a newly made configuration resets every member at once, including oauth, which
    // becomes disengaged. A member added to MCPChannelAuthConfig later is covered without a change
    // here.
    static_cast<MCPChannelAuthConfig&>(*this) = MCPChannelAuthConfig{};
    return {};
  }
  if (!detail::is_bytes_or_text(src)) return scan_error(src, "MCPChannelAuthConfigJSON");
  // Starts from default values, so a key missing from the document ends up at its default and not
  // at the value left from an earlier scan. A row without an oauth key, for example, cannot
  // inherit the OAuth settings of the row read before it.
  MCPChannelAuthConfig fresh;
  if (auto st = json::decode_into(src.as_string(), fresh); !st) return st;
  static_cast<MCPChannelAuthConfig&>(*this) = std::move(fresh);
  return {};
}

// ---- Tables ----

const sql::Table<DigitalAssistant>& DigitalAssistant::table() {
  using T = DigitalAssistant;
  // C++ makes the initialisation of a local static thread-safe, so callers racing on the first
  // call all get the same finished table, and the returned reference stays valid until statics are
  // destroyed at exit. The check limits visibility to the two listed words; an empty member is
  // saved as private and so passes, while a value such as "team" is refused by the database.
  // template_id is optional and nullable, so an assistant made without a template holds NULL and
  // not 0.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "DigitalAssistant")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("visibility", &T::visibility,
                  [](auto& c) { c.type("varchar(16)").not_null().default_("'private'"); })
          .column("owner_id", &T::owner_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("role_name", &T::role_name, [](auto& c) { c.type("varchar(255)"); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("avatar", &T::avatar, [](auto& c) { c.type("varchar(500)"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").not_null(); })
          .column("version", &T::version, [](auto& c) { c.type("integer").default_("0"); })
          .column("system_prompt", &T::system_prompt, [](auto& c) { c.type("text"); })
          .column("expertise", &T::expertise, [](auto& c) { c.type("jsonb"); })
          .column("template_id", &T::template_id, [](auto& c) { c.type("integer").index(); })
          .column("source", &T::source, [](auto& c) { c.type("varchar(32)").not_null().default_("custom").index(); })
          .check("chk_digital_assistant_visibility", "visibility IN ('public','private')")
          .build();
  return t;
}

// The composite index leads with assistant_id, so it serves lookups by assistant alone as well as
// by assistant and block_type. That is why assistant_id has no index of its own here. A search by
// block_type alone gets little from it, and reversing the two columns would turn this round.
const sql::Table<DigitalAssistantPromptBlock>& DigitalAssistantPromptBlock::table() {
  using T = DigitalAssistantPromptBlock;
  // A member left at its zero value is replaced by the column default unless the column has
  // stores_zero. So version 0 is saved as 1, but enabled = false is saved as false; without
  // stores_zero, switching a block off would store true. priority does not need the mark because
  // its default is 0 as well.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "DigitalAssistantPromptBlock")
          .standard()
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("block_type", &T::block_type, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("title", &T::title, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("content", &T::content, [](auto& c) { c.type("text").not_null(); })
          .column("priority", &T::priority, [](auto& c) { c.type("integer").not_null().default_("0").index(); })
          .column("enabled", &T::enabled,
                  [](auto& c) { c.type("boolean").not_null().default_("true").stores_zero().index(); })
          .column("version", &T::version, [](auto& c) { c.type("integer").not_null().default_("1"); })
          .index("idx_da_prompt_block_assistant_type", {"assistant_id", "block_type"})
          .build();
  return t;
}

// Both enabled and confidence have defaults that differ from zero, so both need stores_zero. A
// confidence of 0 is saved as 0; without the mark it would turn into 0.8 and a memory with no
// confidence would rank as a strong one.
const sql::Table<DigitalAssistantMemory>& DigitalAssistantMemory::table() {
  using T = DigitalAssistantMemory;
  // source_type falls back to manual when left empty, whereas source_id has no default and may be
  // NULL. Lookups by assistant use the composite index, which begins with assistant_id.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "DigitalAssistantMemory")
          .standard()
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("memory_type", &T::memory_type, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("content", &T::content, [](auto& c) { c.type("text").not_null(); })
          .column("source_type", &T::source_type,
                  [](auto& c) { c.type("varchar(64)").not_null().default_("manual").index(); })
          .column("source_id", &T::source_id, [](auto& c) { c.type("varchar(255)").index(); })
          .column("confidence", &T::confidence,
                  [](auto& c) { c.type("double precision").not_null().default_("0.8").stores_zero().index(); })
          .column("embedding_id", &T::embedding_id, [](auto& c) { c.type("varchar(255)").index(); })
          .column("enabled", &T::enabled,
                  [](auto& c) { c.type("boolean").not_null().default_("true").stores_zero().index(); })
          .index("idx_da_memory_assistant_type", {"assistant_id", "memory_type"})
          .build();
  return t;
}

// Session, message and assistant each have their own index, so traces can be found from any one of
// the three ids. None of these indexes is unique, so several traces may exist for the same
// message.
const sql::Table<AssistantPromptTrace>& AssistantPromptTrace::table() {
  using T = AssistantPromptTrace;
  // The two injected id columns must stay nullable: a prompt built without extra blocks or
  // memories has empty lists, and SkillStringList writes those as NULL. core_prompt_version has no
  // stores_zero, so 0 cannot be stored through this default and is saved as 1.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "AssistantPromptTrace")
          .standard()
          .column("session_id", &T::session_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("message_id", &T::message_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("core_prompt_version", &T::core_prompt_version,
                  [](auto& c) { c.type("integer").not_null().default_("1"); })
          .column("injected_block_ids", &T::injected_block_ids, [](auto& c) { c.type("jsonb"); })
          .column("injected_memory_ids", &T::injected_memory_ids, [](auto& c) { c.type("jsonb"); })
          .column("prompt_hash", &T::prompt_hash, [](auto& c) { c.type("varchar(128)").index(); })
          .build();
  return t;
}

// code is unique over the whole table, with no organisation column to narrow it, so two templates
// cannot share a code.
const sql::Table<AITeammateTemplate>& AITeammateTemplate::table() {
  using T = AITeammateTemplate;
  // is_system defaults to true and therefore carries stores_zero; otherwise a template saved with
  // false would come back as a system one. The counters and sort_order default to 0, the same as
  // their members, so they work without the mark. tags is nullable here, unlike the marketplace
  // tags, because it is a SkillStringList.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "AITeammateTemplate")
          .standard()
          .column("code", &T::code, [](auto& c) { c.type("varchar(128)").not_null().unique_index(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("avatar", &T::avatar, [](auto& c) { c.type("varchar(500)"); })
          .column("provider", &T::provider, [](auto& c) { c.type("varchar(100)"); })
          .column("system_prompt", &T::system_prompt, [](auto& c) { c.type("text").not_null(); })
          .column("expertise", &T::expertise, [](auto& c) { c.type("jsonb"); })
          .column("category", &T::category, [](auto& c) { c.type("varchar(100)").not_null().index(); })
          .column("tags", &T::tags, [](auto& c) { c.type("jsonb"); })
          .column("sort_order", &T::sort_order, [](auto& c) { c.type("integer").not_null().default_("0").index(); })
          .column("use_count", &T::use_count, [](auto& c) { c.type("bigint").not_null().default_("0"); })
          .column("recommend_count", &T::recommend_count, [](auto& c) { c.type("bigint").not_null().default_("0"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(32)").not_null().default_("active").index(); })
          .column("is_system", &T::is_system,
                  [](auto& c) { c.type("boolean").not_null().default_("true").stores_zero(); })
          .build();
  return t;
}

// Three uniqueness rules apply at once. An assistant has at most one deployment and a
// deployment_name is unique across all organisations, but worker_id is unique only together with
// org_id: worker 7 may appear in organisation 1 and again in organisation 2, yet not twice in
// organisation 1.
const sql::Table<WorkerDeployment>& WorkerDeployment::table() {
  using T = WorkerDeployment;
  // The member is called namespace_ because namespace is a C++ keyword; the column keeps the plain
  // name. The two optional times are nullable, so NULL means that no start or reconciliation has
  // been recorded, and they are set apart from a real time. Text columns marked not_null default
  // to an empty string, while last_error may be NULL.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "WorkerDeployment")
          .standard()
          .column("public_id", &T::public_id,
                  [](auto& c) { c.type("varchar(255)").not_null().default_("''").unique_index("idx_worker_deploy_public_id"); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null().index(); })
          // Declared both unique and indexed under the default name: one unique index.
          .column("digital_assistant_id", &T::digital_assistant_id,
                  [](auto& c) { c.type("bigint").not_null().unique_index(); })
          .column("worker_id", &T::worker_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("deployment_name", &T::deployment_name,
                  [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("namespace", &T::namespace_, [](auto& c) { c.type("varchar(255)").not_null().default_("''"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").not_null().default_("'pending'").index(); })
          .column("bootstrap_token_hash", &T::bootstrap_token_hash,
                  [](auto& c) { c.type("varchar(64)").not_null().default_("''").secret(); })
          .column("workspace_path", &T::workspace_path,
                  [](auto& c) { c.type("varchar(1000)").not_null().default_("''"); })
          .column("last_error", &T::last_error, [](auto& c) { c.type("text"); })
          .column("last_started_at", &T::last_started_at, [](auto& c) { c.index(); })
          .column("last_reconciled_at", &T::last_reconciled_at, [](auto& c) { c.index(); })
          .unique_index("idx_worker_deploy_org_worker", {"org_id", "worker_id"})
          .build();
  return t;
}

// The checks tie columns together, so changing one member may require changing another in the same
// save. Moving a plugin to the system scope also needs org_id 0, and turning one into an mcp
// plugin also needs private visibility.
const sql::Table<Plugin>& Plugin::table() {
  using T = Plugin;
  // A freshly made Plugin does not pass as it stands: its empty owner_scope is saved as
  // organization while org_id is still 0, and neither half of the scope check holds. Organization
  // with org_id 5 passes, and so does system with org_id 0. For the mcp check, a public skill
  // passes because kind differs from mcp, but a public mcp plugin fails both sides and is refused.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Plugin")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("owner_scope", &T::owner_scope,
                  [](auto& c) { c.type("varchar(32)").not_null().default_("'organization'").index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("code", &T::code, [](auto& c) { c.type("varchar(128)").not_null(); })
          .column("kind", &T::kind, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("visibility", &T::visibility,
                  [](auto& c) { c.type("varchar(16)").not_null().default_("'private'"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(32)").not_null().default_("'active'"); })
          .column("origin", &T::origin, [](auto& c) { c.type("varchar(32)").not_null().default_("'org'"); })
          .column("current_revision", &T::current_revision,
                  [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("created_by", &T::created_by, [](auto& c) { c.type("bigint").not_null(); })
          .column("updated_by", &T::updated_by, [](auto& c) { c.type("bigint").not_null(); })
          .check("chk_plugin_owner_scope",
                 "(owner_scope = 'organization' AND org_id > 0) OR (owner_scope = 'system' AND org_id = 0)")
          .check("chk_plugin_mcp_private", "(kind <> 'mcp' OR visibility = 'private')")
          .check("chk_plugin_visibility", "visibility IN ('public','private')")
          .build();
  return t;
}

// The two source columns are optional and nullable, so a revision that was not taken from a
// marketplace item or another revision keeps NULL there and not an id of 0.
const sql::Table<PluginRevision>& PluginRevision::table() {
  using T = PluginRevision;
  // published_at is not_null and has no default here, and the member starts at kZeroTime, so this
  // description supplies no real publishing time. revision has no default either: the member's
  // initial 0 is not turned into 1, unlike the version columns that declare such a default.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "PluginRevision")
          .standard()
          .column("plugin_id", &T::plugin_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("source_marketplace_item_id", &T::source_marketplace_item_id, [](auto& c) { c.type("bigint"); })
          .column("source_plugin_revision_id", &T::source_plugin_revision_id, [](auto& c) { c.type("bigint"); })
          .column("revision", &T::revision, [](auto& c) { c.type("integer").not_null(); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(32)").not_null().default_("'published'"); })
          // Connector credentials and OAuth tokens live in connector definitions.
          .column("definition", &T::definition, [](auto& c) { c.type("jsonb").not_null().default_("'{}'").secret(); })
          .column("published_by_type", &T::published_by_type, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("published_by_id", &T::published_by_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("published_at", &T::published_at, [](auto& c) { c.not_null(); })
          .build();
  return t;
}

// The unique index on plugin_revision_id holds a revision to a single content row, so saving
// content for the same revision again has to update that row; a second insert is refused.
const sql::Table<PluginRevisionContent>& PluginRevisionContent::table() {
  using T = PluginRevisionContent;
  // artifact_sha256 has room for exactly the 64 hexadecimal digits of a SHA-256 digest, so a
  // prefix such as an algorithm name would not fit. file_index can be not_null because
  // PluginRevisionFileList writes an empty list as an array.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "PluginRevisionContent")
          .standard()
          .column("plugin_revision_id", &T::plugin_revision_id,
                  [](auto& c) { c.type("bigint").not_null().unique_index("ux_plugin_revision_content_revision"); })
          .column("schema", &T::schema, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("artifact_sha256", &T::artifact_sha256, [](auto& c) { c.type("varchar(64)").not_null(); })
          .column("entrypoint_path", &T::entrypoint_path, [](auto& c) { c.type("varchar(1000)").not_null(); })
          .column("entrypoint_content", &T::entrypoint_content, [](auto& c) { c.type("text").not_null(); })
          .column("file_index", &T::file_index, [](auto& c) { c.type("jsonb").not_null().default_("'[]'"); })
          .build();
  return t;
}

// enabled needs stores_zero because its default is true: without it, a binding that was switched
// off would be saved as switched on. An empty config is saved as an empty JSON object, so the
// not_null rule holds without the caller filling it in.
const sql::Table<ProjectPluginBinding>& ProjectPluginBinding::table() {
  using T = ProjectPluginBinding;
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "ProjectPluginBinding")
          .standard()
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("plugin_id", &T::plugin_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("enabled", &T::enabled, [](auto& c) { c.type("boolean").not_null().default_("true").stores_zero(); })
          .column("config", &T::config, [](auto& c) { c.type("jsonb").not_null().default_("'{}'"); })
          .column("created_by", &T::created_by, [](auto& c) { c.type("bigint").not_null(); })
          .column("updated_by", &T::updated_by, [](auto& c) { c.type("bigint").not_null(); })
          .build();
  return t;
}

// kind, code, name and description repeat columns of Plugin with the same types and widths. If a
// column is widened there, widen it here too, or a value that fits the plugin may not fit its
// marketplace item.
const sql::Table<PluginMarketplaceItem>& PluginMarketplaceItem::table() {
  using T = PluginMarketplaceItem;
  // The check refuses plugin_id 0, which is the member's initial value, so an item cannot be saved
  // before it is linked to a plugin. verified needs no stores_zero, since its default and its zero
  // value are both false.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "PluginMarketplaceItem")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("plugin_id", &T::plugin_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("kind", &T::kind, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("code", &T::code, [](auto& c) { c.type("varchar(128)").not_null(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("author", &T::author, [](auto& c) { c.type("varchar(255)").not_null().default_("''"); })
          .column("source_type", &T::source_type, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("source_ref", &T::source_ref, [](auto& c) { c.type("varchar(1000)").not_null(); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(32)").not_null().default_("'published'"); })
          .column("category", &T::category, [](auto& c) { c.type("varchar(100)").not_null().default_("''"); })
          .column("tags", &T::tags, [](auto& c) { c.type("jsonb").not_null().default_("'[]'"); })
          .column("icon", &T::icon, [](auto& c) { c.type("varchar(1000)"); })
          .column("verified", &T::verified, [](auto& c) { c.type("boolean").not_null().default_("false"); })
          .column("published_at", &T::published_at, [](auto& c) { c.not_null(); })
          .check("chk_marketplace_plugin_id", "plugin_id > 0")
          .build();
  return t;
}

// The record does not derive from sql::Model, so the id and the two times are bound one by one
// where the other tables call standard(). There is no deletion time, so a removed translation
// leaves no marked row behind.
const sql::Table<PluginTranslation>& PluginTranslation::table() {
  using T = PluginTranslation;
  // One row is allowed for each organisation, source, plugin revision and locale. An empty locale
  // is saved as zh-CN, so it collides with a row that names zh-CN outright. The second index
  // leaves out org_id, which lets translations of one source revision be found across
  // organisations; the unique index starts with org_id and suits that search poorly.
  // source_revision is in neither index, so changing it alone does not make room for a second row.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "PluginTranslation")
          .id(&T::id)
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("source_type", &T::source_type, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("source_id", &T::source_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("plugin_revision_id", &T::plugin_revision_id, [](auto& c) { c.type("bigint").not_null(); })
          .column("source_revision", &T::source_revision, [](auto& c) { c.type("integer").not_null(); })
          .column("locale", &T::locale, [](auto& c) { c.type("varchar(16)").not_null().default_("'zh-CN'"); })
          .column("metadata_source_hash", &T::metadata_source_hash,
                  [](auto& c) { c.type("varchar(64)").not_null().default_("''"); })
          .column("translated_name", &T::translated_name,
                  [](auto& c) { c.type("varchar(255)").not_null().default_("''"); })
          .column("translated_description", &T::translated_description,
                  [](auto& c) { c.type("text").not_null().default_("''"); })
          .column("skill_md_source_hash", &T::skill_md_source_hash,
                  [](auto& c) { c.type("varchar(64)").not_null().default_("''"); })
          .column("translated_skill_md", &T::translated_skill_md,
                  [](auto& c) { c.type("text").not_null().default_("''"); })
          .created_at(&T::created_at, true)
          .updated_at(&T::updated_at, true)
          .unique_index("ux_plugin_translation_scope",
                        {"org_id", "source_type", "source_id", "plugin_revision_id", "locale"})
          .index("idx_plugin_translation_source_revision", {"source_type", "source_id", "plugin_revision_id"})
          .check("chk_plugin_translation_source_type", "source_type IN ('marketplace','organization','system')")
          .build();
  return t;
}

// channel is unique over the whole table, so a connector maps to one row and a repeated
// synchronisation has to update it and not insert another.
const sql::Table<MCPChannel>& MCPChannel::table() {
  using T = MCPChannel;
  // headers and auth_config may both carry credentials, such as a fixed request header or the
  // OAuth secret_key, and both are marked secret. Their column types write an object even when
  // empty, which satisfies not_null. A new column that can hold a credential needs the same mark.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "MCPChannel")
          .standard()
          .column("channel", &T::channel,
                  [](auto& c) { c.type("varchar(64)").not_null().unique_index("ux_mcp_channel_channel"); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("skill_code", &T::skill_code, [](auto& c) { c.type("varchar(128)").not_null().default_("''"); })
          .column("transport", &T::transport, [](auto& c) { c.type("varchar(32)").not_null().default_("''"); })
          .column("url", &T::url, [](auto& c) { c.type("varchar(2000)").not_null().default_("''"); })
          .column("headers", &T::headers, [](auto& c) { c.type("jsonb").not_null().default_("'{}'").secret(); })
          .column("auth_type", &T::auth_type, [](auto& c) { c.type("varchar(32)").not_null().default_("'none'"); })
          .column("auth_config", &T::auth_config,
                  [](auto& c) { c.type("jsonb").not_null().default_("'{}'").secret(); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(32)").not_null().default_("'active'").index(); })
          .build();
  return t;
}

}  // namespace malvoss::types
