/*
 * Checks ids and tokens and formats them into NATS subjects, and parses one kind of subject back
 * into its organisation. Organisation subjects insert texts as given, while control-plane subjects
 * pass each variable token through sanitize_subject_token, mostly by way of node_subject. Two
 * further helpers turn a lane into a consumer name and an event type into a lane. Nothing here
 * keeps state between calls.
 */
#include "messaging/subjects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::messaging {

using platform::fail;
using platform::Result;

// Checks run in parameter order and the first failure is reported. The lane brings two tokens of
// its own: 7, 12 and "cmd.run" give org.7.worker.12.cmd.run.
Result<std::string> worker_command_subject(std::uint64_t org_id, std::uint64_t worker_id, Lane lane) {
  if (org_id == 0) return fail("org_id is required");
  if (worker_id == 0) return fail("worker_id is required");
  if (lane.empty()) return fail("lane is required");
  return fmt::format("org.{}.worker.{}.{}", org_id, worker_id, lane);
}

// session_id must be a single token: with "a.b" the subject gets a seventh token and no longer
// matches org.*.session.*.run.stream.
Result<std::string> run_event_subject(std::uint64_t org_id, std::string_view session_id, std::string_view lane) {
  if (org_id == 0) return fail("org_id is required");
  if (session_id.empty()) return fail("session_id is required");
  if (lane.empty()) return fail("lane is required");
  return fmt::format("org.{}.session.{}.{}", org_id, session_id, lane);
}

Result<std::string> worker_ops_status_subject(std::uint64_t org_id, std::uint64_t worker_id) {
  if (org_id == 0) return fail("org_id is required");
  if (worker_id == 0) return fail("worker_id is required");
  return fmt::format("org.{}.worker.{}.ops.status", org_id, worker_id);
}

Result<std::string> project_notify_subject(std::uint64_t org_id, std::uint64_t project_id) {
  if (org_id == 0) return fail("org_id is required");
  if (project_id == 0) return fail("project_id is required");
  return fmt::format("org.{}.project.{}.notify", org_id, project_id);
}

Result<std::string> llm_usage_subject(std::uint64_t org_id) {
  if (org_id == 0) return fail("org_id is required");
  return fmt::format("org.{}.usage.llm", org_id);
}

Result<std::string> skill_package_uploaded_subject(std::uint64_t org_id) {
  if (org_id == 0) return fail("org_id is required");
  return fmt::format("org.{}.skill.package.uploaded", org_id);
}

Result<std::uint64_t> org_id_from_skill_package_subject(std::string_view subject) {
  // Tokens between dots; an empty token after a trailing dot does not count.
  std::vector<std::string_view> tokens;
  if (!subject.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = subject.find('.', start);
      if (dot == std::string_view::npos) {
        // After one trailing dot start equals the size and nothing is added. Two trailing dots do
        // leave an empty token, so "org.12.skill.package.uploaded.." has six tokens and is
        // refused.
        if (start < subject.size()) tokens.push_back(subject.substr(start));
        break;
      }
      tokens.push_back(subject.substr(start, dot - start));
      start = dot + 1;
    }
  }
  // The empty entry stands for the organisation id, which the loop skips.
  static constexpr std::array<std::string_view, 5> kShape = {"org", "", "skill", "package", "uploaded"};
  // The size is compared first so that the loop never indexes past the end of tokens.
  bool shaped = tokens.size() == kShape.size();
  for (std::size_t i = 0; shaped && i < kShape.size(); ++i) {
    if (i != 1 && tokens[i] != kShape[i]) shaped = false;
  }
  if (!shaped) return fail("invalid Skill package subject " + platform::go_quote(subject));
  auto org = platform::parse_uint(tokens[1], 10);
  if (!org || *org == 0) return fail("invalid organization in Skill package subject " + platform::go_quote(subject));
  return *org;
}

// Returns plain ids at once; other values go through the rune loop, where "a.b c>d*" becomes
// a_b_c_d_. Different values can give the same token, as "a.b" and "a_b" do.
Result<std::string> sanitize_subject_token(std::string_view field, std::string_view value) {
  // Ids are printable ASCII without the subject's special characters: kept as they are, with
  // no walk rune by rune (this runs for every terminal event).
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    // Bytes of multibyte UTF-8 become 0x80 or more and fail the upper bound, so they take the rune
    // loop.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '.' && c != '*' && c != '>';
  });
  if (plain) return std::string(value);
  // Trimming only decides whether the value is blank; the loop works on the untrimmed value, so "
  // n" becomes _n.
  if (platform::trim_space(value).empty()) return fail(fmt::format("{} is required", field));
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const auto [r, width] = platform::decode_rune(value);
    if (r == '.' || r == '*' || r == '>' || platform::is_space(r)) {
      out.push_back('_');
    } else {
      platform::append_rune(out, r);  // an invalid byte comes out as U+FFFD
    }
    // The loop ends only if decode_rune reports a width of at least 1 for non-empty input.
    value.remove_prefix(width);
  }
  return out;
}

namespace {

constexpr std::string_view kNodeField = "node id";

Result<std::string> node_subject(std::string_view prefix, std::string_view node_id, std::string_view suffix) {
  auto token = sanitize_subject_token(kNodeField, node_id);
  if (!token) return token;
  return fmt::format("{}{}{}", prefix, *token, suffix);
}

}  // namespace

Result<std::string> control_plane_node_request_subject(std::string_view node_id) {
  return node_subject("cp.node.", node_id, ".request");
}

// With two variable tokens node_subject does not fit; the node id is checked first and its error
// wins.
Result<std::string> control_plane_pty_subject(std::string_view node_id, std::string_view pty_id) {
  auto node = sanitize_subject_token(kNodeField, node_id);
  if (!node) return node;
  auto pty = sanitize_subject_token("pty id", pty_id);
  if (!pty) return pty;
  return fmt::format("cp.pty.{}.{}", *node, *pty);
}

Result<std::string> control_plane_node_close_subject(std::string_view node_id) {
  return node_subject("cp.node.", node_id, ".close");
}

Result<std::string> control_plane_event_subject(std::string_view node_id) {
  return node_subject("cp.events.node.", node_id, "");
}

Result<std::string> control_plane_live_subject(std::string_view node_id) {
  return node_subject("cp.live.node.", node_id, "");
}

Result<std::string> control_plane_pair_subject(std::string_view claim_id) {
  auto token = sanitize_subject_token("claim id", claim_id);
  if (!token) return token;
  return "cp.pair." + *token;
}

std::string worker_lane_consumer(std::uint64_t org_id, std::uint64_t worker_id, Lane lane) {
  // Unknown lanes keep their own text. The known ones contain a dot, which JetStream refuses in
  // consumer names, so each is replaced by a short word.
  std::string_view name = lane;
  if (lane == kLaneRun) {
    name = "run";
  } else if (lane == kLaneControl) {
    name = "control";
  } else if (lane == kLaneInteraction) {
    name = "interaction";
  } else if (lane == kLaneFile) {
    name = "file";
  }
  return fmt::format("worker-o{}-w{}-{}-consumer", org_id, worker_id, name);
}

RunEventLane classify_run_event(std::string_view event_type) {
  // A type not listed goes to run.stream, so a new state event has to be added here or consumers
  // of run.state miss it. Keep the array size equal to the entries: a spare slot would be an empty
  // view and match an empty type.
  static constexpr std::array<std::string_view, 11> kStateEvents = {
      kRunStarted,        kRunFailed,         kRunCancelled,      kRunCompleted,
      kPlanPublished,     kQuestionAsked,     kQuestionAnswered,  kApprovalRequested,
      kApprovalResolved,  kArtifactDeclared,  kWorkTitleUpdated,
  };
  for (std::string_view t : kStateEvents) {
    if (t == event_type) return kRunEventLaneState;
  }
  return kRunEventLaneStream;
}

}  // namespace malvoss::messaging
