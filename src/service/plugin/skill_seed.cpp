/*
 * Turns folders of built-in Skills into published system plugins and, for the server tree, into
 * marketplace items as well. run_tree() lists a tree and hands each folder to a sync method. There
 * SkillSource packs the folder, its digest is compared with that of the current revision's
 * artifact, and anything but a match goes through publish_system_skill(). The database work for
 * one folder runs in one transaction. Each public run holds its tree's mutex from start to end,
 * and the worker run archives stale Skills only after its tree has been listed and synced.
 */
#include "service/plugin/skill_seed.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "infra/db/file_upload_dao.hpp"
#include "infra/db/plugin_dao.hpp"
#include "infra/db/plugin_marketplace_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/service.hpp"
#include "skill/cache/cache.hpp"
#include "skill/seed/sync.hpp"

namespace malvoss::service::plugin {

namespace db = infra::db;
namespace sql = platform::sql;
namespace filestore = infra::filestore;
using platform::fail;
using platform::go_quote;

namespace {

constexpr std::string_view kZipMime = "application/zip";
constexpr std::string_view kPurposeArtifact = "artifact";
constexpr std::string_view kSourceBuiltin = "builtin";
constexpr std::string_view kMarketplaceAuthor = "Tovrin";
constexpr std::string_view kItemPublished = "published";

// One lock per tree, so a server run and a worker run may overlap in one process. Other processes
// are not held back; the sync methods deal with them by reloading a row that another writer
// inserted first.
std::mutex builtin_marketplace_sync_mu;
std::mutex builtin_worker_sync_mu;

// The normalised SHA-256 of the artifact in the plugin's current revision; none without a
// current revision or with an unreadable definition.
Result<std::optional<std::string>> current_artifact_sha(const Context& ctx, const sql::Db& db,
                                                        const types::Plugin& plugin) {
  auto current = db::get_current_plugin_revision(ctx, db, &plugin);
  if (!current) return fail(current.error());
  if (!*current) return std::optional<std::string>{};
  // From here on an unreadable definition or digest is not an error: it counts as "no digest", so
  // the caller sees no match and publishes again. Only database errors fail the sync.
  auto artifact = definition::artifact_from_definition(kKindSkill, (*current)->definition.text);
  if (!artifact || !*artifact) return std::optional<std::string>{};
  auto sha = normalized_plugin_sha256((*artifact)->sha256);
  if (!sha) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(*sha)};
}

// A folder's files and archive before preparation.
struct PackedDirectory {
  // The root entry document is kept apart from `files`, whose keys are paths relative to the
  // folder with forward slashes. `zip` is built from both, so none of the three may be changed
  // alone.
  std::string document;
  std::map<std::string, std::string> files;
  std::string zip;
};

// Declared ahead because SkillSource::open() calls it. The body stands in the second unnamed
// namespace below, which is the same namespace within one translation unit.
Result<PackedDirectory> pack_directory(std::string_view dir);

// One folder on its way to publication. An unchanged folder needs only the digest of its
// standard archive: when the document is already in standard form and the archive's digest is
// the current artifact's, full preparation (a second inflate, deflate and inflate of every file)
// is skipped; a digest equal to a prepared archive's means the archive is that prepared one.
class SkillSource {
 public:
  // On success the source has a quick identity whose name matches the folder, or a prepared
  // package whose name does. sha256() and manifest() rely on one of the two being set.
  static Result<SkillSource> open(std::string_view dir, std::string_view name) {
    auto packed = pack_directory(dir);
    if (!packed) return fail(packed.error());
    SkillSource src;
    src.packed_ = std::move(*packed);
    src.quick_ = quick_identity(src.packed_);
    // A failed or mismatched quick identity is not yet an error. Preparation decides, so its own
    // message or the name it read is what gets reported: folder "misnamed" holding name
    // "someone-else" ends in the error below.
    if (!src.quick_ || src.quick_->manifest.name != name) {
      if (auto st = src.prepare(); !st) return fail(st.error());
      if (src.pkg_->manifest.name != name) {
        return fail(fmt::format("SKILL.md name {} must match directory {}", go_quote(src.pkg_->manifest.name),
                                go_quote(name)));
      }
    }
    return src;
  }

  // The prepared package wins once it exists, so a call to package() can change the digest
  // returned here from that of the packed zip to that of the prepared archive.
  const std::string& sha256() const { return pkg_ ? pkg_->sha256 : quick_->sha256; }
  const skill::catalog::Manifest& manifest() const { return pkg_ ? pkg_->manifest : quick_->manifest; }

  // The prepared package; its errors are those of preparation.
  Result<const PreparedSkillPackage*> package() {
    // The pointer leads into this object, so it holds only while the SkillSource lives and stays
    // where it is. Repeated calls return the same package without preparing again.
    if (auto st = prepare(); !st) return fail(st.error());
    return &*pkg_;
  }

 private:
  struct Quick {
    std::string sha256;
    skill::catalog::Manifest manifest;
  };

  static std::optional<Quick> quick_identity(const PackedDirectory& p) {
    auto doc = skill::catalog::normalize_document(p.document);
    // The digest is taken over a zip that holds the document as read. If normalising would change
    // even one byte, that zip could not stand for the prepared one, so no quick identity is given
    // and open() falls back to preparation.
    if (!doc || *doc != p.document || !validate_skill_md_from_bytes(*doc)) return std::nullopt;
    auto parsed = skill::catalog::parse_document(*doc);
    if (!parsed) return std::nullopt;
    Quick q;
    q.sha256 = platform::crypto::sha256_hex(p.zip);
    q.manifest = std::move(parsed->manifest);
    // The name is compared with the folder name byte for byte, and description and category are
    // copied into the marketplace item, so surrounding blanks have to go first.
    q.manifest.name = std::string(platform::trim_space(q.manifest.name));
    q.manifest.description = std::string(platform::trim_space(q.manifest.description));
    q.manifest.metadata.category = std::string(platform::trim_space(q.manifest.metadata.category));
    return q;
  }

  Status prepare() {
    // Preparation runs at most once with success. After a failure `pkg_` stays empty, so a later
    // call tries again and reports its error anew.
    if (pkg_) return {};
    auto r = prepare_skill_package(packed_.zip);
    if (!r) return fail(r.error());
    pkg_ = std::move(*r);
    return {};
  }

  // Kept after open() because prepare() may need the zip much later, inside the sync transaction.
  PackedDirectory packed_;
  std::optional<Quick> quick_;
  std::optional<PreparedSkillPackage> pkg_;
};

// Stores the package's artifact and publishes it as the next revision of the system Skill.
Result<SkillPublishResult> publish_system_skill(const Context& ctx, const sql::Db& tx, std::string_view code,
                                                std::string_view name, std::string_view origin,
                                                const PreparedSkillPackage& pkg, platform::Clock& clock) {
  // The artifact has to be stored first: the definition carries its public id and its recorded
  // size.
  auto stored = store_system_skill_artifact(ctx, tx, code, pkg.archive, pkg.sha256);
  if (!stored) return fail(platform::wrap(stored.error(), "store system Skill artifact"));
  auto definition = skill_package_definition(stored->public_id, pkg.sha256, stored->file_size);
  if (!definition) return fail(definition.error());
  SkillPublishRequest req;
  req.owner_scope = std::string(types::kOwnerScopeSystem);
  req.origin = std::string(origin);
  req.actor_type = std::string(kPublishedBySystem);
  req.code = std::string(code);
  req.name = std::string(name);
  req.description = pkg.manifest.description;
  req.definition = std::move(*definition);
  // Only a pointer is handed over, so `pkg` must stay alive until the publish call below returns.
  req.content = &pkg.content;
  auto published = publish_skill_revision_with_scope(ctx, tx, req, clock);
  if (!published) return fail(published.error());
  // A zero id would be written into the marketplace item, where a plugin_id of 0 is read as "no
  // plugin linked", so the result is refused here.
  if (published->plugin.id == 0 || published->revision.id == 0) return fail("system Skill publication is incomplete");
  return published;
}

// Overwrites what follows from the folder and leaves public_id and published_at alone, so it
// serves new and existing rows alike. Values changed by hand in these fields are replaced on the
// next sync, and tags are replaced rather than merged.
void fill_item(types::PluginMarketplaceItem& item, const types::Plugin& plugin, std::string_view code,
               const skill::catalog::Manifest& manifest) {
  item.plugin_id = plugin.id;
  item.kind = std::string(kKindSkill);
  item.code = std::string(code);
  item.name = std::string(code);
  item.description = manifest.description;
  item.author = std::string(kMarketplaceAuthor);
  item.source_type = std::string(kSourceBuiltin);
  item.source_ref = std::string(code);
  item.status = std::string(kItemPublished);
  item.category = manifest.metadata.category;
  item.tags.assign(manifest.metadata.tags.begin(), manifest.metadata.tags.end());
  item.verified = true;
}

// The folders of a tree in name order, each synced on its own; the worker run also archives.
using SyncOne = std::function<Result<std::string>(const std::string& dir, const std::string& name)>;

// Errors before the loop fail the whole run; inside the loop they only land in the report.
// `current`, when given, receives the names of the folders found and is what the worker run later
// archives against.
Result<BuiltinSkillSyncReport> run_tree(const sql::Db& handle, std::string_view source,
                                        std::string_view tree, std::string_view label, const SyncOne& sync_one,
                                        std::set<std::string, std::less<>>* current) {
  if (!handle.is_open()) return fail("database is required");
  auto root = skill::seed::resolve_builtin_skills_source(source, tree);
  if (!root) return fail(root.error());
  auto entries = platform::filepath::read_dir(*root);
  if (!entries) return fail(platform::wrap(entries.error(), fmt::format("read built-in {} Skill directory", label)));
  // read_dir already lists in byte order of the names.
  BuiltinSkillSyncReport report;
  for (const auto& entry : *entries) {
    // Loose files such as README.md and dot folders such as .git are neither counted nor synced.
    // This holds for the top level only: inside a Skill folder, dot files are packed.
    if (!entry.is_dir() || entry.name.starts_with('.')) continue;
    ++report.scanned;
    // Noted before the sync and whatever its outcome, so a folder that fails this time still
    // counts as present and its Skill is not archived.
    if (current) current->insert(entry.name);
    // The lambda turns an exception, for instance one from a filesystem or memory failure, into
    // this folder's failure, so the loop goes on with the next folder.
    Result<std::string> op = [&]() -> Result<std::string> {
      try {
        return sync_one((std::filesystem::path(*root) / entry.name).string(), entry.name);
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }();
    report.count(entry.name, op);
  }
  return report;
}

}  // namespace

namespace {

// Walks the folder and reads each file into memory, splitting the root document from the rest. An
// error returned by the callback fails the folder as a whole, so no partial package comes out.
Result<PackedDirectory> pack_directory(std::string_view dir) {
  const std::filesystem::path root(dir);
  std::optional<std::string> document;
  std::map<std::string, std::string> files;
  auto st = platform::filepath::walk_dir(
      dir, [&](const std::string& path, const platform::filepath::DirEntry& entry,
               const std::optional<Error>& err) -> platform::filepath::WalkAction {
        if (err) return *err;
        std::string rel = std::filesystem::path(path).lexically_relative(root).generic_string();
        // The folder itself is visited too, with "." as its relative path, and has nothing to
        // pack.
        if (rel == "." || rel.empty()) return platform::filepath::WalkAction::Continue;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        using platform::filepath::FileType;
        if (entry.type == FileType::Symlink) return Error::make(fmt::format("symbolic link {} is not allowed", go_quote(rel)));
        // Folders add no entry of their own, so an empty one leaves no trace in the package or its
        // digest.
        if (entry.type == FileType::Directory) return platform::filepath::WalkAction::Continue;
        if (entry.type != FileType::Regular) {
          return Error::make(fmt::format("non-regular file {} is not allowed", go_quote(rel)));
        }
        auto info = entry.info();
        if (!info) return info.error();
        // The entry's type and the mode in its info are separate answers, and both have to say
        // regular file before anything is opened.
        if (!S_ISREG(info->st_mode)) return Error::make(fmt::format("non-regular file {} is not allowed", go_quote(rel)));
        // The limit is inclusive: 64 * 1024 * 1024 is 67108864, so a file of that size passes and
        // one of 67108865 bytes is refused.
        if (static_cast<std::uint64_t>(info->st_size) > kMaxBuiltinSkillBytes) {
          return Error::make(fmt::format("file {} exceeds size limit", go_quote(rel)));
        }
        // The limit goes to the read as well, because the file can grow after its size was
        // checked.
        auto data = platform::read_file(path, kMaxBuiltinSkillBytes);
        if (!data) return data.error();
        // Only the document at the top matches. One at "inner/SKILL.md" is an ordinary file, and a
        // folder with no other fails below for lack of a root document.
        if (rel == kSkillEntrypoint) {
          document = std::move(*data);
        } else {
          files[rel] = std::move(*data);
        }
        return platform::filepath::WalkAction::Continue;
      });
  if (!st) return fail(st.error());
  if (!document) return fail("root SKILL.md is required");
  auto zip = skill::cache::generate_skill_zip(*document, files);
  if (!zip) return fail(zip.error());
  // The check on single files does not bound their sum. Two files of 40 MiB that hardly compress
  // pass the walk, but their archive of about 80 MiB is refused here.
  if (zip->size() > kMaxBuiltinSkillBytes) return fail("Skill package exceeds size limit");
  return PackedDirectory{std::move(*document), std::move(files), std::move(*zip)};
}

}  // namespace

// Goes straight to full preparation, with no quick digest and no check of the name against the
// folder, so it also accepts a folder named differently from its Skill.
Result<PreparedSkillPackage> package_builtin_skill_directory(std::string_view dir) {
  auto packed = pack_directory(dir);
  if (!packed) return fail(packed.error());
  return prepare_skill_package(packed->zip);
}

// Looks the digest up, uploads if there is no record, and looks again if another writer was
// faster. `sha256` must be the digest of exactly this archive: it is not computed here, yet it
// names both the record and the object.
Result<types::FileUpload> store_system_skill_artifact(const Context& ctx, const sql::Db& db, std::string_view code,
                                                      std::string_view archive, std::string_view sha256) {
  auto existing = db::get_system_file_upload_by_sha256(ctx, db, sha256);
  if (!existing) return fail(existing.error());
  if (*existing) {
    const auto& f = **existing;
    // The status is compared without regard to case, so "ACTIVE" passes, while the MIME type and
    // size must match exactly. A mismatch is an error rather than a reason to upload again, since
    // the same digest would lead to the same object key.
    if (!platform::equal_fold(f.status, "active") || f.mime_type != kZipMime ||
        f.file_size != static_cast<std::int64_t>(archive.size())) {
      return fail("content-addressed system artifact is not reusable");
    }
    return f;
  }
  filestore::UploadParams p;
  p.data = std::string(archive);
  // For code "alpha" the stored name is "alpha-", the first 12 characters of the digest and
  // ".zip", while the original name is plain "alpha.zip". Neither decides identity; the object key
  // below uses the digest alone.
  p.filename = fmt::format("{}-{}.zip", code, sha256.substr(0, 12));
  p.original_name = fmt::format("{}.zip", code);
  p.mime_type = std::string(kZipMime);
  p.owner_scope = std::string(types::kOwnerScopeSystem);
  p.org_id = 0;
  p.owner_id = 0;
  p.object_key = fmt::format("plugins/system/artifacts/{}.zip", sha256);
  p.purpose = std::string(kPurposeArtifact);
  auto up = filestore::upload(ctx, db, p);
  if (up) return up;
  // Only the duplicate error means that the wanted record already exists. Other upload errors end
  // the call.
  if (!up.error().is(db::ErrSystemArtifactAlreadyExists)) return fail(up.error());
  // Another writer recorded the same archive first; its record names the same object key.
  auto winner = db::get_system_file_upload_by_sha256(ctx, db, sha256);
  if (!winner) return fail(winner.error());
  // The record that caused the duplicate error is not there on reading, so that first error is the
  // one to report.
  if (!*winner) return fail(up.error());
  return **winner;
}

// Returns "created", "updated" or "unchanged", the words BuiltinSkillSyncReport::count() tells
// apart. The folder is read before the transaction opens, so a bad folder fails without touching
// the database.
Result<std::string> PluginServiceImpl::sync_builtin_skill(const Context& ctx, std::string_view dir,
                                                          std::string_view name) const {
  auto src = SkillSource::open(dir, name);
  if (!src) return fail(src.error());
  const std::string code(name);
  std::string operation;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto item = db::get_plugin_marketplace_item_by_source(ctx, tx, kSourceBuiltin, code);
    if (!item) return fail(item.error());
    std::optional<types::Plugin> plugin;
    // An item's link to its plugin comes before the lookup by code. Without an item, or with a
    // plugin_id of 0, the system plugin of that code is taken; if there is none either, the Skill
    // is published for the first time.
    if (*item && (*item)->plugin_id != 0) {
      auto p = db::get_plugin_by_id(ctx, tx, db::unscoped, (*item)->plugin_id);
      if (!p) return fail(p.error());
      plugin = std::move(*p);
    } else {
      auto p = db::get_system_plugin_by_code(ctx, tx, kKindSkill, code);
      if (!p) return fail(p.error());
      plugin = std::move(*p);
    }
    // A code belongs to one tree only. The check stands before any write, so a conflict leaves the
    // worker Skill as it was.
    if (plugin && plugin->origin == kOriginBuiltinWorker) {
      return fail(fmt::format("server skill code {} conflicts with existing worker builtin skill", go_quote(code)));
    }
    SkillPublishResult published;
    std::optional<std::string> current;
    if (plugin) {
      auto sha = current_artifact_sha(ctx, tx, *plugin);
      if (!sha) return fail(sha.error());
      current = std::move(*sha);
    }
    // The cheap digest is tried first, and a match avoids preparation. Otherwise the prepared
    // digest decides, because that is the one publish_system_skill() records. The package is kept,
    // so publishing below does not prepare it twice.
    bool same = current && *current == src->sha256();
    if (!same) {
      auto pkg = src->package();
      if (!pkg) return fail(pkg.error());
      same = current && *current == (*pkg)->sha256;
    }
    if (plugin && same) {
      auto revision = db::get_current_plugin_revision(ctx, tx, &*plugin);
      if (!revision) return fail(revision.error());
      if (!*revision) return fail("system Skill publication is incomplete");
      // Built by hand to give the item update below the same shape as a real publication.
      published = SkillPublishResult{*plugin, **revision, "unchanged"};
    } else {
      auto pkg = src->package();
      if (!pkg) return fail(pkg.error());
      auto p = publish_system_skill(ctx, tx, code, code, kOriginBuiltin, **pkg, now_clock());
      if (!p) return fail(p.error());
      published = std::move(*p);
    }

    const auto now = now_clock().now();
    const bool content_changed = published.operation != "unchanged";
    types::PluginMarketplaceItem record;
    // "created" speaks of the marketplace item, not the plugin: a plugin that already exists
    // unchanged but has no item still ends here.
    if (!*item) {
      record.public_id = "mkt_" + platform::crypto::uuid_v4();
      record.published_at = now;
      operation = "created";
      fill_item(record, published.plugin, code, src->manifest());
      auto inserted = db::create_plugin_marketplace_item_if_absent(ctx, tx, record);
      if (!inserted) return fail(inserted.error());
      if (*inserted) return {};
      // A concurrent run inserted the item first: save over its row.
      auto again = db::get_plugin_marketplace_item_by_source(ctx, tx, kSourceBuiltin, code);
      if (!again) return fail(again.error());
      if (!*again) return fail("reload concurrently created marketplace item");
      // Taking over the stored row drops the public_id made above and keeps the one already
      // recorded.
      record = std::move(**again);
    } else {
      record = std::move(**item);
    }
    // An item published at 10:00 keeps that time through an unchanged run at 11:00, and a changed
    // folder at 12:00 moves it to 12:00. The row itself is saved in both cases.
    if (content_changed) record.published_at = now;
    operation = content_changed ? "updated" : "unchanged";
    fill_item(record, published.plugin, code, src->manifest());
    return db::update_plugin_marketplace_item(ctx, tx, record);
  });
  if (!st) return fail(st.error());
  return operation;
}

// Like the server sync but without a marketplace item, so the plugin is found by code alone, and
// an archived Skill can come back.
Result<std::string> PluginServiceImpl::sync_builtin_worker_skill(const Context& ctx, std::string_view dir,
                                                                 std::string_view name) const {
  auto src = SkillSource::open(dir, name);
  if (!src) return fail(src.error());
  const std::string code(name);
  std::string operation;
  auto st = db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto plugin = db::get_system_plugin_by_code(ctx, tx, kKindSkill, code);
    if (!plugin) return fail(plugin.error());
    if (*plugin) {
      const auto& p = **plugin;
      if (p.origin == kOriginBuiltin) {
        return fail(fmt::format("worker skill code {} conflicts with existing server builtin skill", go_quote(code)));
      }
      if (p.origin != kOriginBuiltinWorker) {
        return fail(
            fmt::format("worker skill code {} has unexpected origin {}", go_quote(code), go_quote(p.origin)));
      }
      auto sha = current_artifact_sha(ctx, tx, p);
      if (!sha) return fail(sha.error());
      bool same = *sha && **sha == src->sha256();
      // Preparation is worth its cost here only if there is a digest to compare with. Without one
      // the code goes on to publish, which prepares the package anyway.
      if (!same && *sha) {
        auto pkg = src->package();
        if (!pkg) return fail(pkg.error());
        same = **sha == (*pkg)->sha256;
      }
      if (same) {
        // The content still matches the current revision, so reviving the plugin is enough and no
        // new revision is published.
        if (p.status == kStatusArchived) {
          if (auto s = db::restore_plugin(ctx, tx, db::unscoped, p.id, 0); !s) return s;
          operation = "restored";
        } else {
          operation = "unchanged";
        }
        return {};
      }
    }
    // Reached for a new code, for a current revision without a readable digest, and for changed
    // content.
    auto pkg = src->package();
    if (!pkg) return fail(pkg.error());
    auto published =
        publish_system_skill(ctx, tx, code, (*pkg)->manifest.name, kOriginBuiltinWorker, **pkg, now_clock());
    if (!published) return fail(published.error());
    operation = published->operation;
    return {};
  });
  if (!st) return fail(st.error());
  return operation;
}

// Archives active worker Skills whose code is not in `current`, so the set must name each folder
// of the tree; an empty set archives them all. One transaction covers the list and the changes.
Status PluginServiceImpl::archive_stale_worker_skills(const Context& ctx,
                                                      const std::set<std::string, std::less<>>& current) const {
  return db.transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto plugins = db::list_system_plugins_by_origin(ctx, tx, kKindSkill, kOriginBuiltinWorker);
    if (!plugins) return fail(plugins.error());
    for (const auto& p : *plugins) {
      if (current.contains(p.code) || p.status != kStatusActive) continue;
      if (auto s = db::archive_plugin(ctx, tx, db::unscoped, p.id); !s) return s;
    }
    return {};
  });
}

Result<BuiltinSkillSyncReport> sync_builtin_server_skill_marketplace(const Context& ctx, const sql::Db& db,
                                                                    std::string_view source, platform::Clock* clock) {
  std::lock_guard lock(builtin_marketplace_sync_mu);
  PluginServiceImpl service;
  service.db = db;
  service.clock = clock;
  // No set of names is collected, as nothing is archived for this tree: when a server folder goes,
  // its plugin and item stay as they are.
  return run_tree(
      db, source, "server", "server",
      [&](const std::string& dir, const std::string& name) { return service.sync_builtin_skill(ctx, dir, name); },
      nullptr);
}

Result<BuiltinSkillSyncReport> sync_builtin_worker_skills(const Context& ctx, const sql::Db& db,
                                                         std::string_view source, platform::Clock* clock) {
  std::lock_guard lock(builtin_worker_sync_mu);
  PluginServiceImpl service;
  service.db = db;
  service.clock = clock;
  std::set<std::string, std::less<>> current;
  auto report = run_tree(
      db, source, "worker", "worker",
      [&](const std::string& dir, const std::string& name) { return service.sync_builtin_worker_skill(ctx, dir, name); },
      &current);
  // Must come before archiving. If the tree was not found or listed, `current` is empty and the
  // step below would archive the active worker Skills.
  if (!report) return report;
  if (auto st = service.archive_stale_worker_skills(ctx, current); !st) {
    // The folders are already synced, so the run still succeeds and keeps its counts; the
    // archiving error is added as one more failure under its reserved code.
    report->failures.push_back(
        {std::string(kArchiveFailureCode), platform::wrap(st.error(), "archive stale worker skills")});
  }
  return report;
}

}  // namespace malvoss::service::plugin
