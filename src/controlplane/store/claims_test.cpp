/*
 * Runs the pairing claim methods of the store against a database, from creation and lookup through
 * binding, delivery and expiry to cleanup. Most tests run on both flavours with a clock they move
 * by hand, so a claim lapses exactly when a test wants it to. Rows are seeded through the store
 * where possible and by direct SQL where the store would refuse the state, such as two live claims
 * with one code. A last group races threads on Postgres to check that one binder wins and one row
 * survives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controlplane/store/store.hpp"
#include "controlplane/store/test_support.hpp"
#include "platform/sql/model.hpp"

namespace malvoss::controlplane::store {
namespace {

using namespace std::chrono_literals;
using test::Flavour;
using test::kT0;
namespace sql = platform::sql;

class ClaimsIntegration : public test::StoreTest {
 protected:
  // The deadline counts from the fixture's clock, so advancing the clock by ttl or more lapses the
  // claim. Returns what the store returned, with the code and pair key normalised.
  NodeClaim pending(std::string pair_key, std::string code, platform::Duration ttl = 5min) {
    NodeClaim c;
    c.pair_key = std::move(pair_key);
    c.code = std::move(code);
    c.expires_at = clock_.now() + ttl;
    auto r = store_->create_claim(ctx_, c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : NodeClaim{};
  }
  // Goes through claim_by_id because that shows the stored status; the lookup by pair key would
  // report a lapsed pending claim as expired.
  NodeClaim reload(const std::string& id) {
    auto c = store_->claim_by_id(ctx_, id);
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : NodeClaim{};
  }
  // Inserts the node directly, with no search for a free name, so a test can occupy exactly the
  // names it wants. The id is copied into the node first, as it is moved into the member row
  // afterwards.
  void own_node(std::string id, std::string name, std::string user) {
    Node n;
    n.id = id;
    n.name = std::move(name);
    ASSERT_TRUE(sql::create(ctx_, store_->db(), n));
    ASSERT_TRUE(store_->add_node_member(ctx_, NodeMember{std::move(id), std::move(user), "owner", "", kT0}));
  }
  template <class T>
  std::int64_t count(const sql::Query& q = {}) {
    // Dereferenced without a check, so it is meant for queries that are expected to succeed.
    return *sql::count<T>(ctx_, store_->db(), q);
  }
};

TEST_P(ClaimsIntegration, CreateAndLookUp) {
  // Spaces and lower case go in; the trimmed key and the upper-case code must come out.
  NodeClaim a = pending(" pk-a ", " ab3x9 ");
  EXPECT_EQ(a.pair_key, "pk-a");
  EXPECT_EQ(a.code, "AB3X9");
  EXPECT_EQ(a.status, "pending");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.created_at, kT0);
  auto by_code = store_->claim_by_code(ctx_, "ab3x9", clock_.now());
  ASSERT_TRUE(by_code && *by_code);
  EXPECT_EQ((*by_code)->id, a.id);

  // The same pair key returns the stored claim whatever else differs.
  NodeClaim again;
  again.pair_key = "pk-a";
  again.code = "OTHER";
  again.status = "claimed";
  again.expires_at = kT0 + 1h;
  // The differing code and the status "claimed" must not reach the stored row.
  auto existing = store_->create_claim(ctx_, again);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->id, a.id);
  EXPECT_EQ(existing->code, "AB3X9");

  NodeClaim taken;
  taken.pair_key = "pk-b";
  taken.code = "AB3X9";
  taken.expires_at = kT0 + 1min;
  // Another pair key with the code of a claim that is still pending and running is refused.
  auto code_taken = store_->create_claim(ctx_, taken);
  ASSERT_FALSE(code_taken);
  EXPECT_TRUE(platform::is(code_taken.error(), ErrClaimCodeTaken));
  // The id that follows is generated, so only the start of the message can be compared.
  EXPECT_EQ(code_taken.error().message().find("create claim \""), 0u);

  const struct {
    std::function<void(NodeClaim&)> change;
    std::string err;
  } refusals[] = {
      {[](NodeClaim& c) { c.pair_key = " "; }, "claim pair key is required"},
      {[](NodeClaim& c) { c.code = "\t"; }, "claim code is required"},
      {[](NodeClaim& c) { c.expires_at = platform::kZeroTime; }, "claim expires at is required"},
      {[](NodeClaim& c) { c.status = "Pending"; }, "unsupported claim status \"Pending\""},
  };
  // Each entry spoils one field of an otherwise valid claim, so the message must come from that
  // field's check.
  for (const auto& tc : refusals) {
    NodeClaim c;
    c.pair_key = "pk-x";
    c.code = "ZZZZ9";
    c.expires_at = kT0 + 1min;
    tc.change(c);
    auto r = store_->create_claim(ctx_, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.err);
  }
  NodeClaim spaces;
  spaces.pair_key = "pk-s";
  spaces.code = "SPACE";
  spaces.status = "   ";
  spaces.expires_at = kT0 + 1min;
  EXPECT_EQ(store_->create_claim(ctx_, spaces)->status, "pending");

  // The newest of two pending claims of one code; a lapsed one frees the code.
  clock_.advance(1s);
  NodeClaim old_one = pending("pk-old", "DUPE2", 1min);
  ASSERT_TRUE(sql::update<NodeClaim>(ctx_, store_->db(), sql::where("id = ?", {old_one.id}),
                                     {sql::set("created_at", kT0 - 1h)}));
  // The store refuses a second live claim with the same code, so this one is created as DUPE3 and
  // its code rewritten to DUPE2 by a direct update. The first claim's created_at was moved back an
  // hour, so the newer one is clear.
  NodeClaim dup;
  dup.pair_key = "pk-new";
  dup.code = "DUPE3";
  dup.expires_at = kT0 + 1h;
  NodeClaim newer = *store_->create_claim(ctx_, dup);
  ASSERT_TRUE(sql::update<NodeClaim>(ctx_, store_->db(), sql::where("id = ?", {newer.id}), {sql::set("code", "DUPE2")}));
  EXPECT_EQ((*store_->claim_by_code(ctx_, "dupe2", clock_.now()))->id, newer.id);
  // Two hours pass both deadlines, one minute and one hour, so the lookup finds neither. The first
  // claim's five minutes are over too, which frees AB3X9 for a new pair key.
  clock_.advance(2h);
  EXPECT_FALSE(*store_->claim_by_code(ctx_, "DUPE2", clock_.now()));
  EXPECT_TRUE(store_->create_claim(ctx_, [&] {
    NodeClaim c;
    c.pair_key = "pk-reuse";
    c.code = "AB3X9";
    c.expires_at = clock_.now() + 1min;
    return c;
  }()));

  // A lapsed pending claim reads as expired by pair key, pending by id.
  EXPECT_EQ((*store_->claim_by_pair_key(ctx_, " pk-a "))->status, "expired");
  // The row itself was not changed by the lookup that reported it as expired.
  EXPECT_EQ(reload(a.id).status, "pending");
  // Blank keys and codes give an empty result rather than an error.
  EXPECT_FALSE(*store_->claim_by_pair_key(ctx_, " "));
  EXPECT_FALSE(*store_->claim_by_code(ctx_, " ", clock_.now()));
}

TEST_P(ClaimsIntegration, BindClaimToUser) {
  NodeClaim c = pending("pk", "BIND2");
  // Binding copies these facts from the claim to the node, so they have to be stored while the
  // claim is pending.
  ASSERT_TRUE(store_->update_claim_machine(ctx_, c.id, [] {
    NodeClaim m;
    m.node_name = "laptop";
    m.os = "linux";
    m.arch = "amd64";
    m.agent_version = "1.2";
    return m;
  }()));
  clock_.advance(1min);
  // The name is only a space, so the node takes the one reported by the machine.
  auto node = store_->bind_claim_to_user(ctx_, c.id, "u1", " ");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->name, "laptop");
  EXPECT_EQ(node->os, "linux");
  EXPECT_EQ(node->claimed_at, kT0 + 1min);
  // The owner row is written in the same transaction as the node.
  EXPECT_EQ(*store_->node_role(ctx_, node->id, "u1"), std::optional<std::string>("owner"));
  // The claim must carry both the account and the id of the node made for it.
  NodeClaim bound = reload(c.id);
  EXPECT_EQ(bound.status, "claimed");
  EXPECT_EQ(bound.claimed_by, "u1");
  EXPECT_EQ(bound.node_id, node->id);

  // The claim exists but is no longer pending, which gives ErrClaimTaken; the unknown id further
  // down gives ErrClaimNotFound.
  auto twice = store_->bind_claim_to_user(ctx_, c.id, "u2", "x");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(platform::is(twice.error(), ErrClaimTaken));
  EXPECT_EQ(twice.error().message(), "bind claim \"" + c.id + "\": claim already claimed");
  EXPECT_TRUE(platform::is(store_->bind_claim_to_user(ctx_, "missing", "u2", "").error(), ErrClaimNotFound));
  EXPECT_EQ(store_->bind_claim_to_user(ctx_, " ", "u2", "").error().message(), "claim id is required");

  // Lapsed: refused and left pending.
  NodeClaim lapsed = pending("pk-l", "LAPS2", 1min);
  // Stops exactly on the deadline. Binding needs expires_at to be later than now, so equality
  // already refuses it.
  clock_.advance(1min);
  EXPECT_TRUE(platform::is(store_->bind_claim_to_user(ctx_, lapsed.id, "u1", "").error(), ErrClaimTaken));
  EXPECT_EQ(reload(lapsed.id).status, "pending");
}

TEST_P(ClaimsIntegration, FreeNodeNames) {
  own_node("node_1", "node", "u1");
  own_node("node_2", "node-2", "u1");
  // Belongs to another account, so it does not block the name: u1 has node and node-2 and still
  // gets node-3.
  own_node("node_o", "node-3", "someone-else");
  NodeClaim c = pending("pk-1", "NAME2");
  auto n = store_->bind_claim_to_user(ctx_, c.id, "u1", "");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->name, "node-3");
  // With node-3 just bound, these fill 4 to 20, so u1 now holds all twenty candidates.
  for (int i = 4; i <= 20; ++i) own_node("node_x" + std::to_string(i), "node-" + std::to_string(i), "u1");
  NodeClaim full = pending("pk-2", "NAME3");
  // Counted after the seeding, so any node left by the failed bind would show.
  const auto nodes_before = count<Node>();
  // The spaces around the name are trimmed before the search, as the quoted name in the message
  // shows.
  auto none = store_->bind_claim_to_user(ctx_, full.id, "u1", " node ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "bind claim \"" + full.id + "\": no free node name for \"node\"");
  // Rolled back: the claim is pending, and no node or owner row was added.
  NodeClaim after = reload(full.id);
  // The status had already been set to claimed inside the transaction when the name search failed,
  // so pending here proves the rollback.
  EXPECT_EQ(after.status, "pending");
  EXPECT_EQ(after.claimed_by, "");
  EXPECT_EQ(count<Node>(), nodes_before);
  // Another account has the whole range free.
  EXPECT_EQ(store_->bind_claim_to_user(ctx_, full.id, "u2", "node")->name, "node");
}

TEST_P(ClaimsIntegration, Transitions) {
  // bump: 20 allowed, the 21st expires it.
  NodeClaim c = pending("pk-b", "BUMP2");
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(*store_->bump_claim_attempts(ctx_, c.id, 20)) << i;
  // The count becomes 21, which is above the limit, so this same call expires the claim.
  EXPECT_FALSE(*store_->bump_claim_attempts(ctx_, c.id, 20));
  NodeClaim bumped = reload(c.id);
  EXPECT_EQ(bumped.status, "expired");
  EXPECT_EQ(bumped.attempts, 21);
  // The claim is no longer pending, so the call returns false and the count stays at 21.
  EXPECT_FALSE(*store_->bump_claim_attempts(ctx_, c.id, 20));
  EXPECT_EQ(reload(c.id).attempts, 21);
  EXPECT_EQ(store_->bump_claim_attempts(ctx_, c.id, 0).error().message(), "claim attempt limit must be positive");
  EXPECT_TRUE(platform::is(store_->bump_claim_attempts(ctx_, "missing", 20).error(), ErrClaimNotFound));

  // delivered: repeat fine, another node taken, pending not claimed.
  NodeClaim d = pending("pk-d", "DELV2");
  auto on_pending = store_->mark_claim_delivered(ctx_, d.id, "node_a");
  EXPECT_TRUE(platform::is(on_pending.error(), ErrClaimNotClaimed));
  // Claims without creating a node, which leaves node_id empty for the first delivery to fill.
  ASSERT_TRUE(*store_->claim_claim_for_user(ctx_, d.id, "u1"));
  EXPECT_EQ(reload(d.id).node_id, "");
  ASSERT_TRUE(store_->mark_claim_delivered(ctx_, d.id, "node_a"));
  // The same node again, as when a delivery is repeated, must succeed.
  ASSERT_TRUE(store_->mark_claim_delivered(ctx_, d.id, "node_a"));
  auto other = store_->mark_claim_delivered(ctx_, d.id, "node_b");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "mark claim \"" + d.id + "\" delivered: claim already claimed");
  EXPECT_TRUE(platform::is(store_->mark_claim_delivered(ctx_, "missing", "n").error(), ErrClaimNotFound));
  EXPECT_FALSE(*store_->claim_claim_for_user(ctx_, d.id, "u2"));  // no longer pending

  // machine facts: cleared on pending, refused on claimed and missing.
  NodeClaim m = pending("pk-m", "MACH2");
  ASSERT_TRUE(store_->update_claim_machine(ctx_, m.id, [] {
    NodeClaim f;
    f.node_name = "n";
    f.os = "linux";
    return f;
  }()));
  // An empty set of facts is still written, so the earlier values are cleared rather than kept.
  ASSERT_TRUE(store_->update_claim_machine(ctx_, m.id, NodeClaim{}));
  EXPECT_EQ(reload(m.id).os, "");
  // The claim d was claimed above, so its machine facts can no longer be changed.
  EXPECT_TRUE(platform::is(store_->update_claim_machine(ctx_, d.id, NodeClaim{}).error(), ErrClaimTaken));
  auto missing = store_->update_claim_machine(ctx_, "missing", NodeClaim{});
  EXPECT_EQ(missing.error().message(), "update claim \"missing\" machine info: claim not found");

  // expire: blank and claimed claims are left alone.
  ASSERT_TRUE(store_->expire_pending_claim(ctx_, " "));
  // Succeeds without changing anything, because only pending claims are matched.
  ASSERT_TRUE(store_->expire_pending_claim(ctx_, d.id));
  EXPECT_EQ(reload(d.id).status, "claimed");
  ASSERT_TRUE(store_->expire_pending_claim(ctx_, m.id));
  EXPECT_EQ(reload(m.id).status, "expired");
}

TEST_P(ClaimsIntegration, LapsedClaimsAreDeleted) {
  // Past their deadline: a pending one, an expired one and a claimed one; one still running.
  NodeClaim lapsed = pending("pk-l1", "LAPS1", 1min);
  NodeClaim left = pending("pk-l2", "LAPS2", 1min);
  ASSERT_TRUE(store_->expire_pending_claim(ctx_, left.id));
  NodeClaim bound = pending("pk-l3", "LAPS3", 1min);
  // Claimed while its deadline is still ahead; it must then outlive the cleanup although that
  // deadline passes.
  ASSERT_TRUE(*store_->claim_claim_for_user(ctx_, bound.id, "u1"));
  NodeClaim running = pending("pk-l4", "LAPS4", 10min);
  // At the moment of creation no deadline has passed, so nothing may go, not even the claim
  // already marked expired.
  auto none = store_->delete_lapsed_claims(ctx_, clock_.now());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  // Two minutes on, the one-minute deadlines are over and the ten-minute one is not. Of the three
  // lapsed claims the claimed one is kept, which leaves two to delete.
  auto n = store_->delete_lapsed_claims(ctx_, clock_.now() + 2min);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  for (const auto* gone : {&lapsed, &left}) EXPECT_FALSE(*store_->claim_by_id(ctx_, gone->id));
  for (const auto* kept : {&bound, &running}) EXPECT_TRUE(*store_->claim_by_id(ctx_, kept->id));
}

INSTANTIATE_TEST_SUITE_P(Flavours, ClaimsIntegration, ::testing::Values(Flavour::file, Flavour::postgres),
                         test::flavour_name);

// A fixture type of its own lets the tests below be instantiated for Postgres only, while those of
// the base type run on both flavours.
class ClaimsPostgresIntegration : public ClaimsIntegration {};

TEST_P(ClaimsPostgresIntegration, ContendersOnSeparateConnections) {
  // Whether the threads really overlap depends on scheduling, so the race is repeated with fresh
  // keys and codes.
  for (int round = 0; round < 5; ++round) {
    // Two binders of one claim: one node and one owner row.
    NodeClaim c = pending("pk-race" + std::to_string(round), "RACE" + std::to_string(round + 2));
    // Atomic because both threads may add to them. An error other than ErrClaimTaken raises
    // neither, so the two checks after the join would fail.
    std::atomic<int> bound{0}, taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value, since the loop changes it while the thread may still be
      // starting.
      threads.emplace_back([&, i] {
        auto r = store_->bind_claim_to_user(ctx_, c.id, "user" + std::to_string(i), "box");
        if (r) {
          ++bound;
        } else if (platform::is(r.error(), ErrClaimTaken)) {
          ++taken;
        }
      });
    }
    // The counters and the claim are read only after both threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bound.load(), 1);
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(count<NodeMember>(sql::where("node_id = ?", {reload(c.id).node_id})), 1);

    // Two creators of one pair key: one row, returned to both.
    std::vector<std::string> ids(2);
    threads.clear();
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        NodeClaim n;
        n.pair_key = "pk-same" + std::to_string(round);
        // The two codes differ, for example SAME20 and SAME30 in round 0, so the check for a code
        // in use refuses neither and the contest is over the pair key alone.
        n.code = "SAME" + std::to_string(i + 2) + std::to_string(round);
        n.expires_at = kT0 + 5min;
        auto r = store_->create_claim(ctx_, n);
        // Each thread writes only its own element, so the vector needs no lock.
        if (r) ids[i] = r->id;
      });
    }
    for (auto& t : threads) t.join();
    // Checked as well as equality, because two failed calls would leave two equal empty ids.
    EXPECT_FALSE(ids[0].empty());
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(count<NodeClaim>(sql::where("pair_key = ?", {"pk-same" + std::to_string(round)})), 1);
  }
  // One node for each of the five rounds; a losing binder must leave none behind, and creating
  // claims adds none.
  EXPECT_EQ(count<Node>(), 5);
}

INSTANTIATE_TEST_SUITE_P(Flavours, ClaimsPostgresIntegration, ::testing::Values(Flavour::postgres),
                         test::flavour_name);

}  // namespace
}  // namespace malvoss::controlplane::store
