/*
 * Assembles a message poster from its dependencies, looks up organisation member names once per
 * post, and derives the deadline, mode and id strings of a run command. The functions touch no
 * shared state except the name map, which the posting transaction creates and its copies of the
 * poster share.
 */
#include "service/conversation/poster.hpp"

#include <utility>

#include "adapter/account/org.hpp"

#include "platform/time/time.hpp"

namespace malvoss::service::conversation {

MessagePoster new_message_poster(platform::sql::Db db,
                                 std::shared_ptr<const adapter::permission::PermissionService> perm,
                                 std::shared_ptr<infra::mq::EventBus> eventbus,
                                 std::shared_ptr<const deployment::AssistantInferrer> inferrer,
                                 std::shared_ptr<const project::ProjectRepositoryClient> gitea_client,
                                 std::shared_ptr<const config::GiteaConfig> gitea_cfg, std::string env,
                                 std::shared_ptr<const adapter::account::UserRepository> user_repo,
                                 std::shared_ptr<const adapter::account::OrgRepository> org_repo,
                                 bool dispatch_enabled) {
  // Fields without a parameter keep their defaults: no token refresher, the system clock, the 1
  // MiB limit and no wake-up. A caller that wants others sets them on the returned poster.
  MessagePoster p;
  p.db = std::move(db);
  p.perm = std::move(perm);
  p.eventbus = std::move(eventbus);
  p.inferrer = std::move(inferrer);
  p.gitea_client = std::move(gitea_client);
  p.gitea_cfg = std::move(gitea_cfg);
  p.env = std::move(env);
  p.user_repo = std::move(user_repo);
  p.org_repo = std::move(org_repo);
  p.dispatch_enabled = dispatch_enabled;
  return p;
}

std::optional<std::string> MessagePoster::org_member_name(const Context& ctx, std::uint64_t uin) const {
  if (!org_repo) return std::nullopt;
  if (member_names) {
    // A remembered nullopt is returned as well, so a failed lookup is not repeated within the
    // post.
    if (auto it = member_names->find(uin); it != member_names->end()) return it->second;
  }
  std::optional<std::string> name;
  if (auto member = org_repo->get_org_member(ctx, 0, uin)) name = std::move(member->user_name);
  // The map sits behind a shared pointer, so this const method can fill it and other copies of the
  // poster see the entry.
  if (member_names) member_names->emplace(uin, name);
  return name;
}

std::string run_not_after(std::span<const MessageExecutionOptions> options) {
  if (options.empty() || !options.front().queue_deadline) return "";
  // The instant, whatever zone it was given in, written in UTC.
  return platform::format_rfc3339(options.front().queue_deadline->at);
}

std::string normalize_execution_mode(std::string_view mode) { return mode == "plan" ? "plan" : "default"; }

std::string run_command_id(std::uint64_t session_id, std::int64_t sequence) {
  // Session 42 with sequence 7 gives "msg_42_7".
  return "msg_" + std::to_string(session_id) + "_" + std::to_string(sequence);
}

}  // namespace malvoss::service::conversation
