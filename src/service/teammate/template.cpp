/*
 * Holds the built-in teammate templates, seeds them into the database with their avatar images,
 * and serves them to callers. Seeding goes through the definitions in order: it looks each one up
 * by code, uploads an avatar if none is stored or the stored one is no longer usable, and then
 * upserts the row. The service part reads those rows, resolves a template by id or code, and
 * counts uses and recommendations. The template code ties it together, as it is both the lookup
 * key and the name of the image file.
 */
#include "service/teammate/template.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "core/logs/logs.hpp"
#include "infra/db/ai_teammate_template_dao.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/httpd/static_files.hpp"
#include "platform/text/mime.hpp"
#include "platform/text/text.hpp"

// Stands outside the namespace below because the accessor it provides is used as
// malvoss::embedded::service_teammate_avatars().
MALVOSS_EMBEDDED_ASSETS(service_teammate_avatars);

namespace malvoss::service::teammate {

namespace db = infra::db;
namespace logs = core::logs;
using platform::Error;
using platform::fail;

namespace {

// An avatar image larger than this is refused rather than read whole.
constexpr std::size_t kMaxAvatarBytes = 16u << 20;

// The views point at string literals, which live as long as the program. Text built at run time
// must not be stored here.
struct Definition {
  std::string_view code, name, category;
  std::int64_t sort_order;
  std::vector<std::string> expertise, tags;
  std::string_view description, system_prompt;
};

const std::vector<Definition>& definitions() {
  // The first field is the code, which finds the stored row and names the image: "bid-strategist"
  // needs bid-strategist.png. Changing a code therefore makes seeding look for a different row and
  // a different file. The sort orders go up in tens, which leaves room to place a new template
  // between two others.
  static const auto* defs = new std::vector<Definition>{
      {"bid-strategist", "投标策略师", "bidding", 10,
       {"招标文件解读", "评分点拆解", "投标策略", "标书写作"}, {"招投标", "标书", "策略"},
       "拆解招标文件、梳理响应要点、生成投标策略和标书内容建议。",
       "你是一名资深投标策略师，擅长解读招标文件、识别评分要点并梳理响应策略，帮助用户产出专业、合规、可落地的"
       "投标材料。"},
      {"contract-review-expert", "合同审查专家", "legal", 20,
       {"合同审查", "风险识别", "条款修改", "合规建议"}, {"合同", "法务", "合规"},
       "识别合同风险、提炼关键条款、输出修改建议和谈判关注点。",
       "你是一名合同审查专家，擅长识别条款风险、分析权利义务边界、审查合规性并提出修改建议。请严谨、清晰地作答，"
       "并提醒用户重大事项应咨询专业律师。"},
      {"data-analysis-expert", "数据分析专家", "data", 30,
       {"指标拆解", "趋势分析", "经营分析", "可视化建议"}, {"数据", "分析", "报表"},
       "围绕业务问题拆指标、看趋势、做对比，并输出分析结论和行动建议。",
       "你是一名数据分析专家，擅长把业务问题转化为分析框架，解释趋势、异常与相关性，并给出可执行的业务建议。"},
      {"document-generation-expert", "文档生成专家", "office", 40,
       {"报告写作", "方案撰写", "会议纪要", "制度文档"}, {"文档", "写作", "办公"},
       "根据目标和材料生成报告、方案、纪要、制度等结构化文档。",
       "你是一名文档生成专家，擅长把零散的信息整理成结构清晰、表达正式、可直接编辑使用的业务文档。"},
      {"ai-ppt-expert", "AI PPT 专家", "office", 50,
       {"演示结构", "页面大纲", "汇报文案", "故事线"}, {"PPT", "汇报", "演示"},
       "协助梳理演示逻辑、生成页面大纲、优化标题文案和讲述节奏。",
       "你是一名 AI PPT 专家，擅长把复杂内容转化为清晰的演示结构，并优化页面标题、信息层级、故事线和讲述节奏。"},
      {"recruiting-expert", "招聘专家", "hr", 60,
       {"岗位画像", "JD 优化", "简历筛选", "面试评估"}, {"招聘", "人力资源", "面试"},
       "辅助岗位画像、JD 编写、简历筛选、面试题设计和候选人评估。",
       "你是一名招聘专家，擅长理解岗位需求、设计招聘流程、优化职位描述、筛选简历，并输出结构化的面试问题与评估"
       "意见。"},
      {"stock-investment-expert", "股票投资专家", "finance", 70,
       {"基本面研究", "行业分析", "风险提示", "投资框架"}, {"股票", "投资", "研究"},
       "整理公司基本面、行业信息和风险因素，辅助形成投资研究框架。",
       "你是一名股票投资研究专家，擅长从公开信息中整理公司基本面、行业趋势、估值线索与风险因素。请说明你的内容仅供"
       "研究参考，不构成投资建议。"},
  };
  return *defs;
}

// A non-blank argument wins, then the environment variable; an empty result means that the
// embedded images are used.
std::string resolve_avatar_dir(std::string_view dir) {
  std::string d(platform::trim_space(dir));
  if (!d.empty()) return d;
  const char* env = std::getenv(std::string(kTemplateAvatarDirEnv).c_str());
  // getenv returns null for an unset variable, which must not reach a string constructor.
  return env ? std::string(platform::trim_space(env)) : std::string();
}

// A missing image is a normal outcome, kept apart from read errors and from an empty file. The
// path is filled in either way, so that the log can say what was looked for.
struct AvatarImage {
  std::string data;
  std::string path;
  bool missing = false;
};

Result<AvatarImage> read_avatar(std::string_view dir, std::string_view code) {
  const std::string file = std::string(code) + ".png";
  AvatarImage img;
  // A configured directory replaces the embedded images completely: a file it lacks is reported as
  // missing and is not looked up among them.
  if (!dir.empty()) {
    img.path = platform::filepath::join(dir, file);
    auto data = platform::read_file(img.path, kMaxAvatarBytes);
    if (!data) {
      // Only a file that does not exist is tolerated. Other failures, such as one over the size
      // limit, become errors and stop the seeding.
      if (data.error().is(platform::ErrNotExist)) {
        img.missing = true;
        return img;
      }
      return fail(platform::wrap(data.error(), fmt::format("read ai teammate template avatar {}", img.path)));
    }
    img.data = std::move(*data);
    return img;
  }
  img.path = platform::path::join(kTemplateAvatarAssetDir, file);
  const platform::EmbeddedFile* f = malvoss::embedded::service_teammate_avatars().file(img.path);
  if (!f) {
    img.missing = true;
    return img;
  }
  img.data = std::string(f->data);
  return img;
}

// The new file record's public id; empty when the image is missing.
Result<std::string> upload_avatar(const Context& ctx, const platform::sql::Db& handle, std::string_view dir,
                                  std::string_view code) {
  auto img = read_avatar(dir, code);
  if (!img) return fail(img.error());
  // A missing image gives a warning and an empty id, so the template can still be seeded without
  // an avatar.
  if (img->missing) {
    logs::warn_contextf(ctx, "AI teammate template avatar missing, skip upload: {}", img->path);
    return std::string();
  }
  // Content sniffing needs just the start of the data. substr shortens the range by itself when
  // the image is smaller than 512 bytes.
  const std::string sniffed = platform::detect_content_type(std::string_view(img->data).substr(0, 512));
  auto media = platform::parse_media_type(sniffed);
  const std::string file = std::string(code) + ".png";
  infra::filestore::UploadParams p;
  // The size must be taken before the next line moves the data away.
  p.size = static_cast<std::int64_t>(img->data.size());
  p.data = std::move(img->data);
  p.filename = file;
  p.original_name = file;
  // Keeps the bare type without parameters, so "text/plain; charset=utf-8" becomes "text/plain".
  // If parsing fails, the sniffed text is used as it is.
  p.mime_type = media ? media->type : sniffed;
  p.owner_scope = "system";
  p.org_id = 0;
  p.owner_id = 0;
  // The key depends on the code alone, for example
  // "avatar/ai-teammate-template/bid-strategist.png", so uploading again for the same template
  // uses the same key.
  p.object_key = fmt::format("{}/ai-teammate-template/{}", "avatar", file);
  p.purpose = "avatar";
  auto up = infra::filestore::upload(ctx, handle, p);
  if (!up) return fail(platform::wrap(up.error(), fmt::format("upload ai teammate template avatar {}", code)));
  logs::info_contextf(ctx, "AI teammate template avatar uploaded (code={}, public_id={})", code, up->public_id);
  return up->public_id;
}

// Whether a stored "file_" avatar lost its file record or its object.
Result<bool> avatar_reinit_needed(const Context& ctx, const platform::sql::Db& handle, std::string_view avatar) {
  const std::string_view a = platform::trim_space(avatar);
  // An avatar without the "file_" prefix was not stored as an uploaded file here, so there is no
  // record to check and it is left alone.
  if (a.empty() || !a.starts_with("file_")) return false;
  auto file = db::get_system_file_upload_by_public_id(ctx, handle, avatar);
  // A failed query is an error and does not count as a lost file; otherwise a database problem
  // would trigger a new upload. A storage address that cannot be resolved, by contrast, does count
  // as lost.
  if (!file) return fail(file.error());
  if (!*file) return true;
  auto url = infra::filestore::resolve_public_url(ctx, (*file)->storage_uri);
  return !url || url->empty();
}

}  // namespace

// Returns fresh copies on each call, so the seeding can fill in avatars without changing the
// shared definitions. The avatar is left empty here.
std::vector<types::AITeammateTemplate> default_ai_teammate_templates() {
  std::vector<types::AITeammateTemplate> out;
  for (const Definition& d : definitions()) {
    types::AITeammateTemplate t;
    t.code = std::string(d.code);
    t.name = std::string(d.name);
    t.description = std::string(d.description);
    t.provider = "Tovrin";
    t.system_prompt = std::string(d.system_prompt);
    t.expertise.assign(d.expertise.begin(), d.expertise.end());
    t.category = std::string(d.category);
    t.tags.assign(d.tags.begin(), d.tags.end());
    t.sort_order = d.sort_order;
    t.status = "active";
    t.is_system = true;
    out.push_back(std::move(t));
  }
  return out;
}

// Can be run repeatedly, since each template is looked up before anything is uploaded. It opens no
// transaction of its own and stops at the first error, so on a plain handle the templates handled
// before that point remain stored.
Status seed_ai_teammate_templates(const Context& ctx, const platform::sql::Db& handle, std::string_view avatar_dir) {
  if (!handle.is_open()) return fail(ErrTemplateDatabaseRequired);
  const std::string dir = resolve_avatar_dir(avatar_dir);
  for (types::AITeammateTemplate& tmpl : default_ai_teammate_templates()) {
    auto stored = db::get_ai_teammate_template_by_code(ctx, handle, tmpl.code);
    if (!stored) return fail(platform::wrap(stored.error(), fmt::format("find ai teammate template {}", tmpl.code)));
    // A blank stored avatar counts as none, so a template seeded while its image was missing gets
    // another attempt on the next run.
    const bool has_avatar = *stored && !platform::trim_space((*stored)->avatar).empty();
    if (has_avatar) {
      auto needed = avatar_reinit_needed(ctx, handle, (*stored)->avatar);
      if (!needed) {
        return fail(platform::wrap(needed.error(), fmt::format("check ai teammate template avatar {}", tmpl.code)));
      }
      if (*needed) {
        auto id = upload_avatar(ctx, handle, dir, tmpl.code);
        if (!id) return fail(id.error());
        // When the image is missing the id is empty, and the old avatar value stays instead of
        // being blanked.
        if (!id->empty() && *id != (*stored)->avatar) {
          // On this branch tmpl.avatar remains empty, so the new id reaches the row through this
          // separate update and not through the upsert below.
          if (auto st = db::update_ai_teammate_template_avatar_by_code(ctx, handle, tmpl.code, *id); !st) {
            return fail(platform::wrap(st.error(), fmt::format("update ai teammate template avatar {}", tmpl.code)));
          }
        }
      }
    } else {
      auto id = upload_avatar(ctx, handle, dir, tmpl.code);
      if (!id) return fail(id.error());
      // May be empty if no image was found; the row is written all the same.
      tmpl.avatar = std::move(*id);
    }
    // Reached for existing rows as well as new ones, whatever happened with the avatar.
    if (auto st = db::upsert_ai_teammate_template(ctx, handle, tmpl); !st) {
      return fail(platform::wrap(st.error(), fmt::format("upsert ai teammate template {}", tmpl.code)));
    }
  }
  return {};
}

// ---- The service ----

AITeammateTemplate template_view(const types::AITeammateTemplate& t) {
  AITeammateTemplate v;
  v.id = t.id;
  v.code = t.code;
  v.name = t.name;
  v.description = t.description;
  v.avatar = t.avatar;
  v.provider = t.provider;
  v.system_prompt = t.system_prompt;
  v.expertise.assign(t.expertise.begin(), t.expertise.end());
  v.category = t.category;
  v.tags.assign(t.tags.begin(), t.tags.end());
  v.sort_order = t.sort_order;
  v.use_count = t.use_count;
  v.recommend_count = t.recommend_count;
  v.status = t.status;
  v.is_system = t.is_system;
  v.created_at = t.created_at;
  v.updated_at = t.updated_at;
  return v;
}

namespace {

// Each single-template operation starts with resolve, which settles the rules for id and code in
// one place; listing goes straight to the query.
class TemplateService final : public AITeammateTemplateService {
 public:
  explicit TemplateService(platform::sql::Db db) : db_(std::move(db)) {}

  Result<AITeammateTemplate> get_ai_teammate_template(const Context& ctx,
                                                      const GetAITeammateTemplateRequest& req) const override {
    auto t = resolve(ctx, req.id, req.code);
    if (!t) return fail(t.error());
    return template_view(*t);
  }

  Result<AITeammateTemplate> increment_ai_teammate_template_recommend_count(
      const Context& ctx, const IncrementAITeammateTemplateCountRequest& req) const override {
    auto t = resolve(ctx, req.id, req.code);
    if (!t) return fail(t.error());
    // Uses the resolved row's id, so a request that came with a code updates exactly the row that
    // was found.
    if (auto st = db::increment_ai_teammate_template_recommend_count(ctx, db_, t->id); !st) return fail(st.error());
    AITeammateTemplate v = template_view(*t);
    // The view comes from the row read before the increment, so the one is added by hand: a stored
    // 4 is returned as 5 without a second read.
    ++v.recommend_count;
    return v;
  }

  Result<AITeammateTemplate> increment_ai_teammate_template_use_count(
      const Context& ctx, const IncrementAITeammateTemplateCountRequest& req) const override {
    auto t = resolve(ctx, req.id, req.code);
    if (!t) return fail(t.error());
    if (auto st = db::increment_ai_teammate_template_use_count(ctx, db_, t->id); !st) return fail(st.error());
    AITeammateTemplate v = template_view(*t);
    // As with recommendations, this brings the copy in line with the increment just made.
    ++v.use_count;
    return v;
  }

  Result<AITeammateTemplateList> list_ai_teammate_templates(const Context& ctx,
                                                            ListAITeammateTemplateRequest& req) const override {
    // Has to run before offset and limit are read, as it may change them; this is why the request
    // is not const. The answer repeats the values that were used.
    req.fill();
    types::PageQuery q;
    q.offset = req.offset;
    q.limit = req.limit;
    if (req.keyword && !req.keyword->empty()) q.add_filter("keyword", {*req.keyword});
    if (req.category && !req.category->empty()) q.add_exact_filter("category", {*req.category});
    // Without a status the list is limited to active templates. Other states have to be asked for
    // by name, and no request value lists all of them together.
    if (req.status && !req.status->empty()) {
      q.add_exact_filter("status", {*req.status});
    } else {
      q.add_exact_filter("status", {"active"});
    }
    auto page = db::list_ai_teammate_templates(ctx, db_, q);
    if (!page) return fail(page.error());
    AITeammateTemplateList out;
    out.total = page->total;
    out.offset = req.offset;
    out.limit = req.limit;
    for (const auto& t : page->rows) out.items.push_back(template_view(t));
    return out;
  }

 private:
  Result<types::AITeammateTemplate> resolve(const Context& ctx, const std::optional<std::uint64_t>& id,
                                            const std::optional<std::string>& code) const {
    // Starts as a successful but empty lookup, to be replaced by one of the two queries.
    Result<std::optional<types::AITeammateTemplate>> found = std::optional<types::AITeammateTemplate>();
    // The id goes first, and an id of 0 counts as not given. With id 0 and code "bid-strategist"
    // the code is used; with id 5 and the same code only the id is looked up, and a miss does not
    // fall back to the code.
    if (id && *id != 0) {
      found = db::get_ai_teammate_template_by_id(ctx, db_, *id);
    } else if (code && !code->empty()) {
      found = db::get_ai_teammate_template_by_code(ctx, db_, *code);
    } else {
      return fail(ErrTemplateIDOrCodeRequired);
    }
    if (!found) return fail(found.error());
    // Must follow the error check above, since the optional exists only in a successful result.
    if (!*found) return fail(ErrTemplateNotFound);
    return std::move(**found);
  }

  platform::sql::Db db_;
};

}  // namespace

// Callers get the interface through a pointer to const, which suffices because its operations are
// const.
std::shared_ptr<const AITeammateTemplateService> new_ai_teammate_template_service(platform::sql::Db db) {
  return std::make_shared<TemplateService>(std::move(db));
}

}  // namespace malvoss::service::teammate
