/*
 * Turns free text about an assistant into a short list of expertise labels. Inference joins name,
 * description and prompt, lower-cases the result and walks a fixed keyword table in order, taking
 * one label per group that matches. The labels found then go through the same normalizing step
 * that callers can apply to lists of their own. The keyword table is the one piece of shared
 * state, built on first use and not changed afterwards.
 */
#include <algorithm>
#include <array>

#include "platform/text/text.hpp"
#include "service/teammate/assistant.hpp"

namespace malvoss::service::teammate {

namespace {

constexpr std::size_t kMaxExpertise = 8;
constexpr std::size_t kMaxInferred = 5;

struct Group {
  std::string_view label;
  std::vector<std::string_view> keywords;
};

// Plain substrings of the lower-cased text: "go" matches inside any word, and "增长" belongs to
// two groups.
const std::vector<Group>& groups() {
  static const auto* g = new std::vector<Group>{
      {"新媒体运营", {"热点", "热搜", "新媒体", "自媒体", "选题", "内容", "传播"}},
      {"技术研发", {"代码", "编程", "研发", "前端", "后端", "python", "go", "react", "测试", "运维"}},
      {"数据分析", {"数据", "分析", "报表", "可视化", "指标", "增长"}},
      {"产品规划", {"产品", "prd", "需求", "用户", "路线图"}},
      {"营销增长", {"营销", "投放", "转化", "品牌", "增长"}},
      {"人力资源", {"招聘", "绩效", "组织", "hr", "人力"}},
      {"法务合规", {"合同", "合规", "法务", "风险"}},
      {"办公协同", {"文档", "会议", "办公", "协同", "效率"}},
  };
  return *g;
}

}  // namespace

std::vector<std::string> normalize_expertise(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const std::string& raw : labels) {
    std::string label(platform::trim_space(raw));
    // Comparison happens after trimming, so " hr" and "hr" count as one label, while "HR" and "hr"
    // stay two.
    if (label.empty() || std::find(out.begin(), out.end(), label) != out.end()) continue;
    out.push_back(std::move(label));
    if (out.size() == kMaxExpertise) break;
  }
  return out;
}

std::vector<std::string> infer_assistant_expertise(std::string_view name, std::string_view description,
                                                   std::string_view system_prompt) {
  // The spaces keep a keyword from matching across the seam of two fields.
  std::string text = std::string(name) + " " + std::string(description) + " " + std::string(system_prompt);
  text = platform::to_lower(text);
  std::vector<std::string> labels;
  for (const Group& g : groups()) {
    const bool hit = std::any_of(g.keywords.begin(), g.keywords.end(), [&](std::string_view k) {
      return text.find(platform::to_lower(k)) != std::string::npos;
    });
    if (!hit) continue;
    labels.emplace_back(g.label);
    // Table order decides which labels survive: a text that hits six groups loses the last of
    // them.
    if (labels.size() == kMaxInferred) break;
  }
  if (labels.empty()) return {"通用助理"};
  return normalize_expertise(labels);
}

}  // namespace malvoss::service::teammate
