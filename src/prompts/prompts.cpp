/*
 * Keeps prompt texts in a map behind a reader/writer lock. Registration takes the lock
 * exclusively, lookups share it, and results are copied out so that a later replacement cannot
 * change what a reader holds.
 */
#include "prompts/prompts.hpp"

#include <mutex>

namespace malvoss::prompts {

void Manager::register_prompt(std::string_view key, std::string_view text) {
  std::unique_lock lk(mu_);
  prompts_.insert_or_assign(std::string(key), std::string(text));
}

std::string Manager::get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = prompts_.find(key);
  return it == prompts_.end() ? std::string() : it->second;
}

std::vector<std::string> Manager::keys() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [key, text] : prompts_) out.push_back(key);
  return out;
}

Manager& global_manager() {
  // Leaked on purpose: readers may run during static destruction.
  static Manager* m = [] {
    // Filled before the static pointer is set; other first callers wait for this initializer.
    auto* mgr = new Manager();
    for (const auto& p : builtin_prompts()) mgr->register_prompt(p.key, p.text);
    return mgr;
  }();
  return *m;
}

}  // namespace malvoss::prompts
