// Pairing claims.
#include <fmt/format.h>

#include "controlplane/store/internal.hpp"
#include "controlplane/store/store.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::store {

namespace sql = platform::sql;
using detail::blank;
using detail::find_one;
using platform::fail;
using platform::go_quote;
using platform::wrap;

namespace {

// Counts the bare name as the first try, so the last candidate ends in -20.
constexpr int kMaxNameTries = 20;

// Changes only the bytes a to z, whatever the locale. create_claim and claim_by_code both pass
// codes through it; if only one did, a code typed in lower case would not match the stored one.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// pending -> claimed for the account, only while the deadline is after now. Exactly one of
// several concurrent binders sees a changed row.
Result<std::int64_t> transition(const Context& ctx, const sql::Db& db, std::string_view claim_id,
                                std::string_view user_id, TimePoint now) {
  // Test and change are one statement, so a second binder finds the status already changed. A
  // count of zero does not say why: the claim may be missing, claimed, expired or past its
  // deadline.
  return sql::update<NodeClaim>(ctx, db, sql::where("id = ? AND status = ? AND expires_at > ?", {claim_id, "pending", now}),
                                {sql::set("status", "claimed"), sql::set("claimed_by", user_id)});
}

// The first of base, base-2 … base-20 that no node of the account carries.
Result<std::string> free_node_name(const Context& ctx, const sql::Db& db, std::string_view user_id,
                                   std::string_view base_in) {
  std::string base(platform::trim_space(base_in));
  if (base.empty()) base = "node";
  for (int i = 1; i <= kMaxNameTries; ++i) {
    // An account that has node and node-2 gets node-3; the suffix starts at 2 because the bare
    // name stands for 1.
    const std::string candidate = i == 1 ? base : fmt::format("{}-{}", base, i);
    // Looks at nodes on which the user has a member row, whatever the role. Names need to be free
    // only within one account, so two accounts may each have a node of the same name.
    auto n = sql::count<Node>(
        ctx, db,
        sql::where("name = ? AND EXISTS (SELECT 1 FROM node_members WHERE node_members.node_id = nodes.id AND "
                   "node_members.user_id = ?)",
                   {candidate, user_id}));
    if (!n) return fail(wrap(n.error(), fmt::format("check node name {}", go_quote(candidate))));
    if (*n == 0) return candidate;
  }
  return fail(fmt::format("no free node name for {}", go_quote(base)));
}

}  // namespace

// Normalises and checks the claim, then inserts it. Repeating the call with a known pair key is
// not an error: it returns the stored claim and ignores the code, status and deadline passed in,
// so a caller must use the returned claim and not its own.
Result<NodeClaim> Store::create_claim(const Context& ctx, NodeClaim claim) {
  claim.pair_key = std::string(platform::trim_space(claim.pair_key));
  if (claim.pair_key.empty()) return fail("claim pair key is required");
  // Stored trimmed and in upper case, since claim_by_code compares for equality.
  claim.code = upper_ascii(platform::trim_space(claim.code));
  if (claim.code.empty()) return fail("claim code is required");
  if (platform::is_zero(claim.expires_at)) return fail("claim expires at is required");
  claim.status = std::string(platform::trim_space(claim.status));
  if (claim.status.empty()) claim.status = "pending";
  // The comparison is exact, so "Pending" is refused; only a blank status falls back to pending.
  if (claim.status != "pending" && claim.status != "claimed" && claim.status != "expired") {
    return fail(fmt::format("unsupported claim status {}", go_quote(claim.status)));
  }
  if (blank(claim.id)) claim.id = platform::crypto::uuid_v4();
  const TimePoint now = this->now();
  if (platform::is_zero(claim.created_at)) claim.created_at = now;
  const sql::Db handle = db();
  // A code counts as taken only while a pending claim with another pair key has its deadline
  // ahead; claimed and lapsed claims free it. The claim's own pair key is left out, so a retry
  // with the same code reaches the insert and gets its stored row back instead of
  // ErrClaimCodeTaken.
  auto held = sql::count<NodeClaim>(
      ctx, handle,
      sql::where("code = ? AND status = ? AND expires_at > ? AND pair_key <> ?", {claim.code, "pending", now, claim.pair_key}));
  if (!held) return fail(wrap(held.error(), "check claim code in use"));
  if (*held > 0) return fail(wrap(ErrClaimCodeTaken, fmt::format("create claim {}", go_quote(claim.id))));
  // A conflict on pair_key leaves the stored row alone and shows up as zero inserted rows, which
  // leads to the lookup below.
  sql::OnConflict oc;
  oc.columns = {"pair_key"};
  auto n = sql::create(ctx, handle, claim, oc);
  if (!n) return fail(wrap(n.error(), fmt::format("create claim {}", go_quote(claim.id))));
  if (*n > 0) return claim;
  // This lookup reports a lapsed pending claim as expired, so the claim returned here can have
  // that status while the row still says pending.
  auto existing = claim_by_pair_key(ctx, claim.pair_key);
  if (!existing) return fail(existing.error());
  // Possible if the conflicting row was deleted between the insert and the lookup.
  if (!*existing) return fail(fmt::format("create claim {}: pair key conflict without existing row", go_quote(claim.id)));
  return std::move(**existing);
}

// The deadline is tested against the caller's now, not the store's clock. A blank code returns
// empty without a query.
Result<std::optional<NodeClaim>> Store::claim_by_code(const Context& ctx, std::string_view code, TimePoint now) {
  const std::string c = upper_ascii(platform::trim_space(code));
  if (c.empty()) return std::optional<NodeClaim>();
  sql::Query q = sql::where("code = ? AND status = ? AND expires_at > ?", {c, "pending", now});
  // Several live claims can carry one code; the newest wins, and the id breaks a tie in created_at
  // so the choice is repeatable.
  q.order = "created_at DESC, id DESC";
  auto r = find_one<NodeClaim>(ctx, db(), q);
  if (!r) return fail(wrap(r.error(), "lookup claim by code"));
  return r;
}

Result<std::optional<NodeClaim>> Store::claim_by_pair_key(const Context& ctx, std::string_view pair_key) {
  const std::string_view key = platform::trim_space(pair_key);
  if (key.empty()) return std::optional<NodeClaim>();
  auto r = find_one<NodeClaim>(ctx, db(), sql::where("pair_key = ?", {key}));
  if (!r) return fail(wrap(r.error(), "lookup claim by pair key"));
  // Changes only the returned copy. The row stays pending until expire_pending_claim or a cleanup
  // reaches it, and claim_by_id keeps showing the stored status.
  if (*r && (*r)->status == "pending" && now() > (*r)->expires_at) (*r)->status = "expired";
  return r;
}

Result<std::optional<NodeClaim>> Store::claim_by_id(const Context& ctx, std::string_view id) {
  const std::string_view trimmed = platform::trim_space(id);
  if (trimmed.empty()) return std::optional<NodeClaim>();
  auto r = find_one<NodeClaim>(ctx, db(), sql::where("id = ?", {trimmed}));
  if (!r) return fail(wrap(r.error(), fmt::format("lookup claim {}", go_quote(trimmed))));
  return r;
}

// Does nothing, and still succeeds, for a blank or unknown id and for a claim that is no longer
// pending, so a claimed one is never turned back into an expired one.
Status Store::expire_pending_claim(const Context& ctx, std::string_view id) {
  if (blank(id)) return {};
  auto n = sql::update<NodeClaim>(ctx, db(), sql::where("id = ? AND status = ?", {id, "pending"}),
                                  {sql::set("status", "expired")});
  if (!n) return fail(wrap(n.error(), fmt::format("expire pending claim {}", go_quote(id))));
  return {};
}

// Removes pending and expired claims whose deadline is before now and returns how many went.
// Claimed ones stay however old they are.
Result<std::int64_t> Store::delete_lapsed_claims(const Context& ctx, TimePoint now) {
  auto n = sql::remove<NodeClaim>(ctx, db(), sql::where("status <> ? AND expires_at < ?", {"claimed", now}));
  if (!n) return fail(wrap(n.error(), "delete lapsed claims"));
  return n;
}

// Takes the claim, creates the node and its owner row and records the node on the claim, all in
// one transaction. A failure at any step rolls everything back, so the claim is pending again and
// can be bound later, for example after no free name was found.
Result<Node> Store::bind_claim_to_user(const Context& ctx, std::string_view claim_id, std::string_view user_id,
                                       std::string_view node_name) {
  if (blank(claim_id)) return fail("claim id is required");
  if (blank(user_id)) return fail("claim user id is required");
  // Read once, so the deadline test and the timestamps of the node and owner row agree.
  const TimePoint now = this->now();
  Node node;
  auto st = db().transaction(ctx, [&](const sql::Db& tx) -> Status {
    // Comes before any insert, so a binder that lost the race stops without having created a node.
    auto changed = transition(ctx, tx, claim_id, user_id, now);
    if (!changed) return fail(changed.error());
    auto claim = find_one<NodeClaim>(ctx, tx, sql::where("id = ?", {claim_id}));
    if (!claim) return fail(claim.error());
    // The row was read only to choose the error: if it exists, the claim was taken, expired or
    // past its deadline, and all three give ErrClaimTaken.
    if (*changed != 1) return fail(*claim ? ErrClaimTaken : ErrClaimNotFound);
    if (!*claim) return fail(ErrClaimNotFound);
    // The caller's name goes first, then the one the machine reported, then a fixed word. Each is
    // trimmed, so a name of spaces falls through to the next.
    std::string base(platform::trim_space(node_name));
    if (base.empty()) base = std::string(platform::trim_space((*claim)->node_name));
    if (base.empty()) base = "node";
    auto name = free_node_name(ctx, tx, user_id, base);
    if (!name) return fail(name.error());
    auto id = new_node_id();
    if (!id) return fail(id.error());
    node = Node{};
    node.id = *id;
    node.name = *name;
    node.os = (*claim)->os;
    node.arch = (*claim)->arch;
    node.agent_version = (*claim)->agent_version;
    node.claimed_at = now;
    node.created_at = now;
    node.updated_at = now;
    if (auto s = sql::create(ctx, tx, node); !s) return fail(wrap(s.error(), fmt::format("create node {}", go_quote(*id))));
    NodeMember owner{*id, std::string(user_id), "owner", std::string(user_id), now};
    // free_node_name finds an account's nodes through node_members, so without this row the new
    // node's name would still look free to its owner.
    if (auto s = sql::create(ctx, tx, owner); !s) {
      return fail(wrap(s.error(), fmt::format("create owner row for node {}", go_quote(*id))));
    }
    // Ties the claim to its node; from then on mark_claim_delivered accepts only this node id.
    auto recorded = sql::update<NodeClaim>(ctx, tx, sql::where("id = ?", {claim_id}), {sql::set("node_id", *id)});
    if (!recorded) {
      return fail(wrap(recorded.error(), fmt::format("record node {} on claim {}", go_quote(*id), go_quote(claim_id))));
    }
    return {};
  });
  if (!st) return fail(wrap(st.error(), fmt::format("bind claim {}", go_quote(claim_id))));
  return node;
}

// Changes the status without creating a node, so node_id is not set here and mark_claim_delivered
// can fill it later. An empty optional covers a missing, taken, expired or lapsed claim alike,
// unlike bind_claim_to_user, which returns separate errors.
Result<std::optional<NodeClaim>> Store::claim_claim_for_user(const Context& ctx, std::string_view claim_id,
                                                             std::string_view user_id) {
  if (blank(claim_id)) return fail("claim id is required");
  if (blank(user_id)) return fail("claim user id is required");
  const sql::Db handle = db();
  auto changed = transition(ctx, handle, claim_id, user_id, now());
  if (!changed) return fail(wrap(changed.error(), fmt::format("transition claim {}", go_quote(claim_id))));
  if (*changed != 1) return std::optional<NodeClaim>();
  auto claim = find_one<NodeClaim>(ctx, handle, sql::where("id = ?", {claim_id}));
  if (!claim) return fail(claim.error());
  // The transition changed this row, so it can be missing only if it was deleted in between.
  if (!*claim) return fail(wrap(ErrClaimNotFound, fmt::format("claim claim {}", go_quote(claim_id))));
  return claim;
}

// Safe to repeat with the same node. The first call fills the empty node_id with node_a, a second
// call with node_a matches again and succeeds, and one with node_b matches nothing and ends in
// ErrClaimTaken.
Status Store::mark_claim_delivered(const Context& ctx, std::string_view claim_id, std::string_view node_id) {
  if (blank(claim_id)) return fail("claim id is required");
  if (blank(node_id)) return fail("node id is required");
  const sql::Db handle = db();
  const std::string what = fmt::format("mark claim {} delivered", go_quote(claim_id));
  auto n = sql::update<NodeClaim>(
      ctx, handle, sql::where("id = ? AND status = ? AND (node_id = ? OR node_id = ?)", {claim_id, "claimed", "", node_id}),
      {sql::set("node_id", node_id)});
  if (!n) return fail(wrap(n.error(), what));
  if (*n > 0) return {};
  // No row matched, so the claim is read to say why: unknown, not claimed, or, as the last case
  // left, recorded for another node.
  auto claim = find_one<NodeClaim>(ctx, handle, sql::where("id = ?", {claim_id}));
  if (!claim) return fail(claim.error());
  if (!*claim) return fail(wrap(ErrClaimNotFound, what));
  if ((*claim)->status != "claimed") return fail(wrap(ErrClaimNotClaimed, what));
  return fail(wrap(ErrClaimTaken, what));
}

// Replaces the four machine columns together, so a field left empty in `machine` clears the stored
// value. Its other fields are ignored.
Status Store::update_claim_machine(const Context& ctx, std::string_view claim_id, const NodeClaim& machine) {
  if (blank(claim_id)) return fail("claim id is required");
  const sql::Db handle = db();
  const std::string what = fmt::format("update claim {} machine info", go_quote(claim_id));
  auto n = sql::update<NodeClaim>(ctx, handle, sql::where("id = ? AND status = ?", {claim_id, "pending"}),
                                  {sql::set("node_name", machine.node_name), sql::set("os", machine.os),
                                   sql::set("arch", machine.arch), sql::set("agent_version", machine.agent_version)});
  if (!n) return fail(wrap(n.error(), what));
  if (*n > 0) return {};
  auto claim = find_one<NodeClaim>(ctx, handle, sql::where("id = ?", {claim_id}));
  if (!claim) return fail(claim.error());
  // Any status other than pending gives ErrClaimTaken, an expired claim included.
  return fail(wrap(*claim ? ErrClaimTaken : ErrClaimNotFound, what));
}

// Counts one attempt and tells whether it is still allowed. With a limit of 20, the 20th call
// stores 20, keeps the claim pending and returns true; the 21st stores 21, sets the status to
// expired and returns false.
Result<bool> Store::bump_claim_attempts(const Context& ctx, std::string_view claim_id, std::int64_t limit) {
  if (blank(claim_id)) return fail("claim id is required");
  if (limit <= 0) return fail("claim attempt limit must be positive");
  const sql::Db handle = db();
  const std::string what = fmt::format("bump claim {} attempts", go_quote(claim_id));
  // Both right-hand sides read the row as it was before the update.
  auto n = sql::update<NodeClaim>(
      ctx, handle, sql::where("id = ? AND status = ?", {claim_id, "pending"}),
      {sql::set_expr("attempts", "attempts + 1"),
       sql::set_expr("status", "CASE WHEN attempts + 1 > ? THEN ? ELSE status END", {limit, "expired"})});
  if (!n) return fail(wrap(n.error(), what));
  auto claim = find_one<NodeClaim>(ctx, handle, sql::where("id = ?", {claim_id}));
  if (!claim) return fail(claim.error());
  // Tested before the row count, so an unknown claim is an error while one that is no longer
  // pending is a plain false.
  if (!*claim) return fail(wrap(ErrClaimNotFound, what));
  if (*n == 0) return false;
  // The row is read in a second statement and may already include another caller's attempt, so
  // both status and count are taken from what is stored now.
  return (*claim)->status == "pending" && (*claim)->attempts <= limit;
}

}  // namespace malvoss::controlplane::store
