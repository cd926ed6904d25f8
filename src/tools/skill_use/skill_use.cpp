/*
 * Answers a model's request to list skills, load one skill's document or read a file beside it. A
 * call's JSON text goes through parse_input, which trims the members and admits three actions.
 * execute then checks the Context, picks a catalog and hands it to the answer builder for that
 * action, whose object is written out as JSON text. A catalog that can't be opened is passed on as
 * a failed Result, so each builder decides what that means: list makes it an error of the call,
 * while get and read_file report it in an answer with "success" false.
 */
#include "tools/skill_use/skill_use.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/text/text.hpp"
#include "skill/catalog/catalog.hpp"
#include "tools/json.hpp"

namespace malvoss::tools::skill_use {
namespace {

namespace catalog = skill::catalog;
using platform::fail;
using platform::Result;
using platform::Status;

constexpr std::string_view kDescription =
    "管理和使用技能（Skill）。"
    "支持 list 列出所有可用技能，get 获取指定技能完整内容和可注入上下文，read_file "
    "读取技能目录下的附加文件。"
    "当任务需要查看、选择或加载技能说明时调用此工具。";

constexpr std::string_view kListHint =
    "Use skill_use with action=get and name=<skill_name> to see full content, tags, and linked files";
constexpr std::string_view kNotFoundHint = "Use skill_use with action=list to see all available skills";
constexpr std::string_view kUsageHint =
    "To view linked files, call skill_use with action=read_file and path set to a linked file path.";

// The schema marks action alone as required because name and path depend on which action is
// chosen. parse_input enforces those conditional rules.
Schema use_schema() {
  Schema s;
  s.type = "object";
  s.required = {"action"};
  s.properties["action"] = {"string",
                            "操作类型：list 列出技能，get 获取技能正文，read_file 读取技能目录下的文件",
                            {"list", "get", "read_file"},
                            nullptr};
  s.properties["name"] = {"string", "技能名称，get 和 read_file 时必填", {}, nullptr};
  s.properties["path"] = {"string", "技能目录内的相对文件路径，read_file 时必填", {}, nullptr};
  return s;
}

struct Input {
  std::string action;
  std::string name;
  std::string path;
};

// Folds a missing member, a non-string and a blank string into "", so parse_input needs a single
// emptiness check. For example, a name of 5 or "  " ends up as "name is required".
std::string member(const boost::json::object& in, std::string_view key) {
  const auto* v = in.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(platform::trim_space(std::string_view(v->get_string())));
}

// validate and execute both go through here, which keeps their messages the same. Whatever it
// returns has one of three actions and the members that action needs; execute relies on this when
// it picks a builder.
Result<Input> parse_input(std::string_view raw) {
  auto decoded = decode_input(raw);
  if (!decoded) return fail(decoded.error());
  // decode_input can succeed and still hold no object, as with the input null, so this second
  // check must come before the members are read.
  if (!*decoded) return fail("input is required");
  Input in{member(**decoded, "action"), member(**decoded, "name"), member(**decoded, "path")};
  if (in.action.empty()) return fail("action is required");
  // A list call ignores name and path, even when they are given.
  if (in.action == "list") return in;
  if (in.action == "get") {
    if (in.name.empty()) return fail("name is required");
    return in;
  }
  if (in.action == "read_file") {
    // Name is checked before path, so a read_file call lacking both hears about the name first.
    if (in.name.empty()) return fail("name is required");
    if (in.path.empty()) return fail("path is required");
    return in;
  }
  return fail("unsupported action " + platform::go_quote(in.action));
}

// The run's prepared skills when the call names them, else the workspace's skill root.
Result<catalog::Catalog> catalog_from_context(const platform::Context& ctx) {
  if (auto tc = tool_context_from(ctx)) {
    // The view points into tc, so it must not outlive this block. A blank skill_dir counts as
    // unset and leads to the default catalog.
    const std::string_view dir = platform::trim_space(tc->metadata.skill_dir);
    if (!dir.empty()) {
      if (auto c = catalog::new_catalog(dir)) return *std::move(c);
    }
  }
  return catalog::new_catalog_from_default();
}

// An empty list becomes JSON null, not [], so readers of tags, requires_tools and linked_files
// must accept both null and an array.
boost::json::value string_list(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;  // an absent list
  boost::json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// A file within the limit comes back whole, valid UTF-8 or not; a longer one is cut to its
// longest prefix that is valid UTF-8 as a whole, so the cut also stops at an invalid byte.
std::pair<std::string_view, bool> truncate_file_content(std::string_view content) {
  if (content.size() <= kMaxSkillFileReadBytes) return {content, false};
  std::size_t end = 0;
  while (end < kMaxSkillFileReadBytes) {
    // Decoding looks at the rest of the content, past the limit too, so a character lying across
    // the limit is seen whole and then refused below.
    const platform::DecodedRune r = platform::decode_rune(content.substr(end));
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // kept.
    if (r.rune == platform::kRuneError && r.width <= 1) break;
    // With 131071 one-byte characters followed by a two-byte one, end + 2 is 131073, over 131072,
    // so the cut stays at 131071.
    if (end + r.width > kMaxSkillFileReadBytes) break;
    end += r.width;
  }
  return {content.substr(0, end), true};
}

// Unlike the other two builders this one returns a Result: a catalog that failed to open and a
// listing that failed both become an error starting with "list skills".
Result<boost::json::object> list_answer(const Result<catalog::Catalog>& cat) {
  auto listed = cat ? cat->list() : Result<std::vector<catalog::Summary>>(fail(cat.error()));
  if (!listed) return fail(platform::wrap(listed.error(), "list skills"));
  boost::json::array skills;
  std::set<std::string> categories;
  for (const auto& s : *listed) {
    boost::json::object o;
    o["name"] = s.name;
    o["description"] = s.description;
    o["version"] = s.version;
    o["category"] = s.category;
    o["tags"] = string_list(s.tags);
    o["always"] = s.always;
    o["requires_tools"] = string_list(s.requires_tools);
    o["source"] = s.source;
    o["trust"] = s.trust;
    skills.emplace_back(std::move(o));
    // The set drops duplicates and sorts the names. Skills without a category add nothing, so
    // "categories" holds no empty string.
    if (!s.category.empty()) categories.insert(s.category);
  }
  boost::json::array cats;
  for (const auto& c : categories) cats.emplace_back(c);
  boost::json::object out;
  out["success"] = true;
  out["count"] = static_cast<std::int64_t>(listed->size());
  out["skills"] = std::move(skills);
  out["categories"] = std::move(cats);
  out["hint"] = kListHint;
  return out;
}

// Gives the two typed lookup errors a sentence with the name the caller asked for. Other errors,
// such as a refused path or a catalog that did not open, keep their own message.
std::string lookup_error_text(const platform::Error& err, const std::string& requested) {
  if (const auto* m = err.as<catalog::ErrSkillManifestMismatch>()) {
    if (!m->manifest_name.empty())
      return fmt::format("Skill '{}' found at path {} but its manifest name is '{}'.", requested,
                         m->path, m->manifest_name);
    return fmt::format("Skill '{}' found at path {} but its manifest name does not match.",
                       requested, m->path);
  }
  if (err.as<catalog::ErrSkillNotFound>() != nullptr)
    return fmt::format("Skill '{}' not found.", requested);
  return err.message();
}

// Serves failed get and read_file calls alike, so the reason may be something other than a missing
// skill.
boost::json::object not_found_answer(const Result<catalog::Catalog>& cat, const platform::Error& err,
                                     const std::string& requested) {
  boost::json::array names;
  if (cat) {
    // A failure of this listing is dropped on purpose of the answer: the lookup error is still
    // reported, with an empty "available_skills".
    if (auto listed = cat->list()) {
      for (const auto& s : *listed) {
        if (names.size() >= kAvailableSkillsLimit) break;
        names.emplace_back(s.name);
      }
    }
  }
  boost::json::object out;
  out["success"] = false;
  out["error"] = lookup_error_text(err, requested);
  out["available_skills"] = std::move(names);
  out["hint"] = kNotFoundHint;
  return out;
}

boost::json::object get_answer(const Result<catalog::Catalog>& cat, const std::string& name) {
  auto entry = cat ? cat->get(name) : Result<catalog::Entry>(fail(cat.error()));
  if (!entry) return not_found_answer(cat, entry.error(), name);
  // cat can be dereferenced here because a failed one would have left entry failed and returned
  // above. The files are looked up by the manifest's name, not by the text the caller sent.
  auto files = cat->list_files(entry->manifest.name, kDefaultSkillFileListLimit);
  if (!files) {
    boost::json::object out;
    out["success"] = false;
    out["error"] = files.error().message();
    return out;
  }
  const catalog::Manifest& m = entry->manifest;
  boost::json::object out;
  out["success"] = true;
  out["name"] = m.name;
  out["description"] = m.description;
  out["version"] = m.version;
  out["category"] = m.metadata.category;
  out["tags"] = string_list(m.metadata.tags);
  out["always"] = m.metadata.always;
  out["requires_tools"] = string_list(m.metadata.requires_tools);
  out["content"] = entry->body;
  out["path"] = entry->path;
  out["skill_dir"] = entry->absolute_dir.empty() ? entry->dir : entry->absolute_dir;
  out["linked_files"] = string_list(*files);
  // Both arms are wrapped in a value because null and a string view have no common type. The hint
  // appears when there are linked files to read.
  out["usage_hint"] = files->empty() ? boost::json::value(nullptr) : boost::json::value(kUsageHint);
  return out;
}

boost::json::object read_file_answer(const Result<catalog::Catalog>& cat, const Input& in) {
  auto content = cat ? cat->read_file(in.name, in.path) : Result<std::string>(fail(cat.error()));
  if (!content) return not_found_answer(cat, content.error(), in.name);
  // text is a view into *content, so content must stay alive and unchanged until the text is
  // stored in out.
  const auto [text, truncated] = truncate_file_content(*content);
  boost::json::object out;
  out["success"] = true;
  out["name"] = in.name;
  out["path"] = in.path;
  out["content"] = text;
  // The size is that of the whole file, so for a truncated answer it is larger than the returned
  // text.
  out["size"] = static_cast<std::int64_t>(content->size());
  out["truncated"] = truncated;
  return out;
}

}  // namespace

SkillUseTool::SkillUseTool() : BaseTool(kName, kDescription, use_schema()) {}

Status SkillUseTool::validate(std::string_view input) const {
  auto in = parse_input(input);
  if (!in) return fail(in.error());
  return {};
}

Result<std::string> SkillUseTool::execute(const platform::Context& ctx, std::string_view input) const {
  auto in = parse_input(input);
  if (!in) return fail(in.error());
  // Input is checked first, so a malformed call reports its input error even when the Context is
  // already cancelled. A cancelled call stops before a catalog is opened.
  if (auto err = ctx.err()) return fail(*err);
  const auto cat = catalog_from_context(ctx);
  boost::json::object answer;
  if (in->action == "list") {
    auto listed = list_answer(cat);
    if (!listed) return fail(listed.error());
    answer = *std::move(listed);
  } else if (in->action == "get") {
    answer = get_answer(cat, in->name);
  } else {
    // This branch can stand for read_file without a test because parse_input refuses other
    // actions.
    answer = read_file_answer(cat, *in);
  }
  return json_string(answer);
}

ToolPtr new_skill_use_tool() { return std::make_shared<SkillUseTool>(); }

Status register_tool(Registry* registry) {
  if (registry == nullptr) return fail("tool registry is required");
  return registry->register_tool(new_skill_use_tool());
}

}  // namespace malvoss::tools::skill_use
