/*
 * Runs the store's node operations against a real database. Each test seeds rows through the
 * fixture's helpers or the store itself, calls the operation under test, then compares return
 * values, exact error texts and what is left in the tables. Timestamps can be compared exactly
 * because clock_ stands at kT0 until a test advances it. The first suite runs on both flavours;
 * the second adds a claim race and a cancelled transaction on PostgreSQL alone.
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

class NodesIntegration : public test::StoreTest {
 protected:
  // Inserts through sql::create, so the test picks the id and the node starts with no members,
  // which is what makes it unclaimed. The check is EXPECT_TRUE because a fatal ASSERT can't be
  // used in a function that returns a value.
  Node add_node(std::string id, std::string name) {
    Node n;
    n.id = std::move(id);
    n.name = std::move(name);
    EXPECT_TRUE(sql::create(ctx_, store_->db(), n));
    return n;
  }
  // Goes through the store, so role checks and defaults apply. A failing ASSERT_TRUE leaves only
  // this helper; the calling test carries on.
  void member(std::string node, std::string user, std::string role = "member") {
    ASSERT_TRUE(store_->add_node_member(ctx_, NodeMember{std::move(node), std::move(user), std::move(role), ""}));
  }
  // Keeps the order of the result, so comparing the returned list checks sorting as well as
  // membership.
  std::vector<std::string> ids(const Result<std::vector<Node>>& nodes) {
    EXPECT_TRUE(nodes) << nodes.error().message();
    std::vector<std::string> out;
    for (const auto& n : *nodes) out.push_back(n.id);
    return out;
  }
  // Derives pair_key and code from the id: "c1" gives "pk-c1" and "CODE-c1". Distinct ids
  // therefore satisfy the unique index on pair_key.
  NodeClaim claim_on(std::string id, std::string node) {
    NodeClaim c;
    c.id = id;
    c.pair_key = "pk-" + id;
    c.code = "CODE-" + id;
    c.node_id = std::move(node);
    c.expires_at = kT0;
    EXPECT_TRUE(sql::create(ctx_, store_->db(), c));
    return c;
  }
  // Sets just the two key columns. The same project key on two nodes makes two separate rows.
  static ProjectIndex index_row(std::string key, std::string node) {
    ProjectIndex r;
    r.project_key = std::move(key);
    r.node_id = std::move(node);
    return r;
  }
  // Without a query this counts the whole table, so the exact totals expected below rely on the
  // store starting empty in each test.
  template <class T>
  std::int64_t count(const sql::Query& q = {}) {
    return *sql::count<T>(ctx_, store_->db(), q);
  }
};

TEST_P(NodesIntegration, Memberships) {
  // The names, ids and insertion order deliberately disagree, so the list checks below can tell
  // which one decides the order.
  add_node("node_b", "beta");
  add_node("node_a", "alpha");
  add_node("node_c", "alpha");
  // The cases run in order on the same rows. " owner " is trimmed before it is checked, an empty
  // role becomes "member", and "Owner" fails because the comparison is case-sensitive. A lone tab
  // counts as blank.
  const struct {
    NodeMember m;
    std::string err;
  } adds[] = {
      {{"node_a", "u1", " owner ", ""}, ""},
      {{"node_a", "u1", "member", ""}, ""},  // conflict: the first row stays
      {{"node_b", "u1", "", ""}, ""},
      {{"node_b", "u2", "Owner", ""}, "unsupported node role \"Owner\""},
      {{" ", "u2", "", ""}, "member node id is required"},
      {{"node_b", "\t", "", ""}, "member user id is required"},
  };
  for (const auto& tc : adds) {
    SCOPED_TRACE(tc.m.node_id + "/" + tc.m.user_id + "/" + tc.m.role);
    auto st = store_->add_node_member(ctx_, tc.m);
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.err);
    }
  }
  // Reads back what the adds left: node_a still says "owner" although the second add asked for
  // "member" and reported success. A missing membership or a blank argument yields an empty role,
  // not an error.
  const struct {
    std::string node, user;
    std::optional<std::string> role;
  } roles[] = {
      {"node_a", "u1", "owner"}, {"node_b", "u1", "member"}, {"node_c", "u1", std::nullopt},
      {"node_a", "u2", std::nullopt}, {" ", "u1", std::nullopt}, {"node_a", "", std::nullopt},
  };
  for (const auto& tc : roles) {
    auto r = store_->node_role(ctx_, tc.node, tc.user);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.role) << tc.node << " " << tc.user;
  }
  // node_role returns the role alone, so the row is fetched directly to see that the store stamped
  // created_at from the clock.
  auto row = sql::first<NodeMember>(ctx_, store_->db(), sql::where("node_id = ? AND user_id = ?", {"node_a", "u1"}));
  EXPECT_EQ((*row)->created_at, kT0);
  EXPECT_EQ(ids(store_->list_nodes_for_user(ctx_, "u1")), (std::vector<std::string>{"node_a", "node_b"}));
  EXPECT_EQ(ids(store_->list_nodes_for_user(ctx_, " ")), std::vector<std::string>{});
  EXPECT_EQ(ids(store_->list_unclaimed_nodes(ctx_)), std::vector<std::string>{"node_c"});
  ASSERT_TRUE(store_->remove_node_member(ctx_, "node_b", "u1"));
  // Removing a membership that is already gone succeeds, so callers may repeat the call.
  ASSERT_TRUE(store_->remove_node_member(ctx_, "node_b", "u1"));
  // Losing its last member makes node_b unclaimed again. node_c comes first because the list is
  // sorted by name, "alpha" before "beta"; sorting by id or insertion would put node_b first.
  EXPECT_EQ(ids(store_->list_unclaimed_nodes(ctx_)), (std::vector<std::string>{"node_c", "node_b"}));
  EXPECT_EQ(store_->remove_node_member(ctx_, "", "u1").error().message(), "member node id is required");
}

// node_access gives node_by_id's row (exact id) and node_role's answer in one statement.
TEST_P(NodesIntegration, NodeAccess) {
  Node a = add_node("node_a", "alpha");
  add_node("node_b", "beta");
  member("node_a", "u1", "owner");
  member("node_a", "u2");
  member("node_x", "u1");  // a membership whose node is gone
  // Two levels of absence are kept apart: found is false when the node has no row, while a found
  // node with an empty role means the user has no membership. " node_a" finds nothing here because
  // this call does not trim the id, although node_by_id accepts " node_a " in ClaimNodeToUser.
  const struct {
    std::string node, user;
    bool found;
    std::optional<std::string> role;
  } cases[] = {
      {"node_a", "u1", true, "owner"},       {"node_a", "u2", true, "member"},
      {"node_a", "u3", true, std::nullopt},  {"node_b", "u1", true, std::nullopt},
      {"node_a", " ", true, std::nullopt},   {"node_x", "u1", false, std::nullopt},
      {" node_a", "u1", false, std::nullopt}, {"", "u1", false, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.node + "/" + tc.user);
    auto got = store_->node_access(ctx_, tc.node, tc.user);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), tc.found);
    // With no node the optional is empty, and the dereferences below would be undefined.
    if (!tc.found) continue;
    EXPECT_EQ((*got)->node.id, tc.node);
    EXPECT_EQ((*got)->role, tc.role);
  }
  // Node's operator== compares every field, so a column that the combined statement leaves out or
  // fills differently shows up here.
  EXPECT_EQ((*store_->node_access(ctx_, "node_a", "u1"))->node, **store_->node_by_id(ctx_, "node_a"));
  EXPECT_EQ((*store_->node_access(ctx_, "node_a", "u1"))->node.name, a.name);
}

TEST_P(NodesIntegration, ClaimNodeToUser) {
  add_node("node_a", "alpha");
  // Moves the clock away from the creation time, so claimed_at can only match if it was taken at
  // the claim.
  clock_.advance(1h);
  ASSERT_TRUE(store_->claim_node_to_user(ctx_, "node_a", "u1"));
  EXPECT_EQ(*store_->node_role(ctx_, "node_a", "u1"), std::optional<std::string>("owner"));
  auto n = store_->node_by_id(ctx_, " node_a ");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->claimed_at, kT0 + 1h);

  // The second claim fails even for another user. Its message adds the node and user around the
  // cause, and platform::is still finds ErrNodeAlreadyClaimed inside the wrapped error.
  auto again = store_->claim_node_to_user(ctx_, "node_a", "u2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "claim node \"node_a\" for user \"u2\": node already claimed");
  EXPECT_TRUE(platform::is(again.error(), ErrNodeAlreadyClaimed));
  auto missing = store_->claim_node_to_user(ctx_, "node_x", "u2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::is(missing.error(), ErrNodeNotFound));
  EXPECT_EQ(store_->claim_node_to_user(ctx_, " ", "u2").error().message(), "claim node id is required");
  // No node "n" exists, yet the error names the user id: arguments are checked before the node is
  // looked up.
  EXPECT_EQ(store_->claim_node_to_user(ctx_, "n", "").error().message(), "claim user id is required");
  EXPECT_EQ((*store_->node_by_id(ctx_, "node_a"))->claimed_at, kT0 + 1h);
}

TEST_P(NodesIntegration, LegacyNodesCredentialsAndMeta) {
  Node hello;
  hello.name = "laptop";
  hello.os = "linux";
  hello.capabilities = {"pty"};
  // A credential sent with the hello must not be stored; the returned node has an empty hash until
  // set_node_credential is called.
  hello.credential_hash = "from-the-hello";
  hello.last_seen = kT0;
  auto first = store_->upsert_legacy_node(ctx_, hello);
  ASSERT_TRUE(first) << first.error().message();
  // "node_" is 5 characters and the 16 hex digits bring the id to 21.
  EXPECT_EQ(first->id.size(), 21u);
  EXPECT_EQ(first->credential_hash, "");
  ASSERT_TRUE(store_->set_node_credential(ctx_, first->id, " cred-1 "));
  // Storing and looking up both trim, so " cred-1 " and "cred-1 " meet as "cred-1".
  EXPECT_EQ((*store_->lookup_node_by_credential(ctx_, "cred-1 "))->id, first->id);

  // A second unclaimed node of the name, newer: reconnecting reuses the oldest.
  clock_.advance(1min);
  add_node("node_zzzzzzzzzzzzzzzz", "laptop");
  clock_.advance(1min);
  hello.os = "darwin";
  hello.last_seen = clock_.now();
  auto again = store_->upsert_legacy_node(ctx_, hello);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->credential_hash, "cred-1");
  EXPECT_EQ(again->created_at, kT0);
  // Reads the row again to prove the update was saved and not just returned. The second hello came
  // after two one-minute steps, hence kT0 + 2min, while created_at keeps kT0.
  auto stored = *store_->node_by_id(ctx_, first->id);
  EXPECT_EQ(stored->os, "darwin");
  EXPECT_EQ(stored->last_seen, kT0 + 2min);
  EXPECT_EQ(stored->updated_at, kT0 + 2min);

  // Once claimed, the name gets a fresh node.
  ASSERT_TRUE(store_->claim_node_to_user(ctx_, first->id, "u1"));
  // Both nodes called "laptop" must be claimed, or the next hello would reuse the one still free.
  ASSERT_TRUE(store_->claim_node_to_user(ctx_, "node_zzzzzzzzzzzzzzzz", "u1"));
  auto fresh = store_->upsert_legacy_node(ctx_, hello);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, first->id);
  Node unnamed;
  unnamed.name = " ";
  EXPECT_EQ(store_->upsert_legacy_node(ctx_, unnamed).error().message(), "node name is required");

  // Meta: facts always (empty clears), the name only when given.
  Node meta;
  // A blank name keeps "laptop", but the unset os and capabilities overwrite "darwin" and "pty".
  // The credential hash survives although meta carries an empty one, because it is not among the
  // facts this call writes.
  meta.name = "  ";
  meta.arch = "arm64";
  ASSERT_TRUE(store_->update_node_meta(ctx_, first->id, meta));
  stored = *store_->node_by_id(ctx_, first->id);
  EXPECT_EQ(stored->name, "laptop");
  EXPECT_EQ(stored->os, "");
  EXPECT_EQ(stored->arch, "arm64");
  EXPECT_TRUE(stored->capabilities.empty());
  EXPECT_EQ(stored->credential_hash, "cred-1");
  meta.name = "  desk  ";
  ASSERT_TRUE(store_->update_node_meta(ctx_, first->id, meta));
  EXPECT_EQ((*store_->node_by_id(ctx_, first->id))->name, "desk");
  EXPECT_EQ(store_->update_node_meta(ctx_, "node_x", meta).error().message(),
            "update meta for node \"node_x\": node not found");
  EXPECT_EQ(store_->set_node_credential(ctx_, "node_x", "c").error().message(),
            "set credential for node \"node_x\": node not found");
  EXPECT_EQ(store_->set_node_credential(ctx_, "node_x", " ").error().message(), "node credential hash is required");
  // Nodes without a credential store an empty hash, as node_zzzzzzzzzzzzzzzz does here, so a blank
  // lookup must return nothing instead of matching one of them.
  EXPECT_FALSE(*store_->lookup_node_by_credential(ctx_, " "));
  EXPECT_FALSE(*store_->node_by_id(ctx_, ""));
}

TEST_P(NodesIntegration, AliasesNeverMixScopes) {
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "u1", "node_a", "  Desk  "));
  // In an SQL LIKE pattern "_" matches any single character, so a scope prefix used unescaped for
  // "u_" would also pick up the rows of "u1".
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "u_", "node_a", "underscore"));
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "", "node_a", "Global"));
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "u1", "node_b", "Lab"));
  // This key shares the text "node.alias" but lacks the dot that follows it in real alias keys, so
  // a prefix match that drops the dot would list it.
  ASSERT_TRUE(store_->set_preference_for(ctx_, "u1", "node.aliasX", "not an alias"));
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(*store_->list_node_aliases_for(ctx_, "u1"), (Map{{"node_a", "Desk"}, {"node_b", "Lab"}}));
  EXPECT_EQ(*store_->list_node_aliases_for(ctx_, "u_"), (Map{{"node_a", "underscore"}}));
  EXPECT_EQ(*store_->list_node_aliases_for(ctx_, ""), (Map{{"node_a", "Global"}}));
  EXPECT_EQ(*store_->get_node_alias_for(ctx_, "u1", "node_a"), std::optional<std::string>("Desk"));
  // u2 has no alias of its own, and the global "Global" is not used as a fallback.
  EXPECT_EQ(*store_->get_node_alias_for(ctx_, "u2", "node_a"), std::nullopt);
  // A blank alias deletes; deleting again is fine.
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "u1", "node_a", " "));
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "u1", "node_a", ""));
  EXPECT_EQ(*store_->get_node_alias_for(ctx_, "u1", "node_a"), std::nullopt);
  EXPECT_EQ(*store_->get_node_alias_for(ctx_, "", "node_a"), std::optional<std::string>("Global"));
  EXPECT_EQ(store_->set_node_alias_for(ctx_, "u1", " ", "x").error().message(), "node id is required");
}

TEST_P(NodesIntegration, DeleteNodeForOwnerRemovesExactlyItsRows) {
  add_node("node_a", "alpha");
  add_node("node_b", "beta");
  member("node_a", "owner1", "owner");
  member("node_a", "mem1");
  member("node_b", "owner1", "owner");
  claim_on("c1", "node_a");
  claim_on("c2", "node_b");
  ASSERT_TRUE(store_->upsert_project_index(ctx_, {index_row("p", "node_a"), index_row("p", "node_b")}));
  // Three rows for one project: two in user scopes and, from the last call, one in the global
  // scope. They separate what the deletion clears from what it keeps.
  ASSERT_TRUE(store_->set_project_primary_node_for(ctx_, "mem1", "p", "node_a"));
  ASSERT_TRUE(store_->set_project_primary_node_for(ctx_, "outsider", "p", "node_a"));
  ASSERT_TRUE(store_->set_project_primary_node(ctx_, "p", "node_a"));
  for (const std::string user : {"owner1", "mem1", "outsider", ""}) {
    ASSERT_TRUE(store_->set_node_alias_for(ctx_, user, "node_a", "alias-" + user));
    ASSERT_TRUE(store_->set_preference_for(ctx_, user, "inbox.dir.node_a", "/inbox"));
  }
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "owner1", "node_b", "keep"));

  auto not_owner = store_->delete_node_for_owner(ctx_, "node_a", "mem1");
  EXPECT_TRUE(not_owner.error().same(ErrNodeNotOwner));
  // Someone with no membership gets the same error as for a node that doesn't exist; a plain
  // member is told they are not the owner.
  EXPECT_TRUE(store_->delete_node_for_owner(ctx_, "node_a", "stranger").error().same(ErrNodeNotFound));
  EXPECT_EQ(store_->delete_node_for_owner(ctx_, " ", "u").error().message(), "node id and user id are required");

  // Any row the deletion restamped would now show kT0 + 1h, which the updated_at check below would
  // catch.
  clock_.advance(1h);
  ASSERT_TRUE(store_->delete_node_for_owner(ctx_, "node_a", "owner1"));
  EXPECT_FALSE(*store_->node_by_id(ctx_, "node_a"));
  // Three memberships, two claims and two index rows were seeded; the one left of each belongs to
  // node_b.
  EXPECT_EQ(count<NodeMember>(), 1);
  EXPECT_EQ(count<NodeClaim>(), 1);
  EXPECT_EQ(count<ProjectIndex>(), 1);
  auto prefs = *sql::find<ProjectPreference>(ctx_, store_->db());
  // The outsider's primary choice is cleared too, member or not, and clearing leaves updated_at
  // alone.
  for (const auto& p : prefs) {
    SCOPED_TRACE(p.project_key);
    EXPECT_EQ(p.primary_node_id, p.project_key == "p" ? "node_a" : "");  // global rows stay
    EXPECT_EQ(p.updated_at, kT0);
  }
  // The outsider was no member: its alias and inbox stay.
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(*store_->list_preferences_for(ctx_, "outsider"),
            (Map{{"inbox.dir.node_a", "/inbox"}, {"node.alias.node_a", "alias-outsider"}}));
  EXPECT_EQ(*store_->list_preferences_for(ctx_, "owner1"), (Map{{"node.alias.node_b", "keep"}}));
  EXPECT_EQ(*store_->list_preferences_for(ctx_, "mem1"), Map{});
  // The global alias and inbox entries for node_a are gone, unlike the global primary node checked
  // above.
  EXPECT_EQ(*store_->list_preferences_for(ctx_, ""), Map{});
  EXPECT_TRUE(store_->delete_node_for_owner(ctx_, "node_a", "owner1").error().same(ErrNodeNotFound));
}

INSTANTIATE_TEST_SUITE_P(Flavours, NodesIntegration, ::testing::Values(Flavour::file, Flavour::postgres),
                         test::flavour_name);

// A separate suite name allows a PostgreSQL-only instantiation while sharing the helpers. The base
// suite's tests are not run again through it.
class NodesPostgresIntegration : public NodesIntegration {};

TEST_P(NodesPostgresIntegration, TwoAccountsClaimingOneNodeMakeOneOwner) {
  // The outcome depends on thread timing, so the race is repeated, each round on a new node.
  for (int round = 0; round < 5; ++round) {
    const std::string node = "node_race" + std::to_string(round);
    add_node(node, "race");
    std::atomic<int> ok{0}, claimed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop changes it while the thread runs; the references
      // stay valid because both threads are joined within the round.
      threads.emplace_back([&, i] {
        auto st = store_->claim_node_to_user(ctx_, node, "user" + std::to_string(i));
        if (st) {
          ++ok;
        } else if (platform::is(st.error(), ErrNodeAlreadyClaimed)) {
          ++claimed;
        }
      });
    }
    for (auto& t : threads) t.join();
    // A thread that fails with any other error raises neither counter, so checking both also
    // rejects, for example, a database conflict passed through unmapped.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(claimed.load(), 1);
    EXPECT_EQ(count<NodeMember>(sql::where("node_id = ?", {node})), 1);
  }
}

TEST_P(NodesPostgresIntegration, CancelledMidTransactionChangesNothing) {
  ASSERT_TRUE(store_->close());
  auto s = reopen(/*debug=*/true);
  ASSERT_TRUE(s);
  store_ = *s;
  add_node("node_a", "alpha");
  member("node_a", "owner1", "owner");
  claim_on("c1", "node_a");
  ASSERT_TRUE(store_->set_node_alias_for(ctx_, "owner1", "node_a", "Desk"));

  // Cancel once the claims are deleted, before the rest of the steps.
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  std::atomic<bool> armed{true};
  // The log sink serves as the hook into the middle of the transaction: it cancels when the
  // statement's text appears. This depends on the SQL being logged and the table name being quoted
  // exactly so. armed limits it to one cancel.
  auto stop_after_claims = [&, cancel = cancel](std::string_view entry) {
    if (armed && entry.find("DELETE FROM \"node_claims\"") != std::string_view::npos) {
      armed = false;
      cancel();
    }
  };
  StoreOptions o = options();
  o.log_sink = stop_after_claims;
  auto watched = Store::open_postgres(url_, true, o);
  ASSERT_TRUE(watched);
  auto st = (*watched)->delete_node_for_owner(ctx, "node_a", "owner1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::is(st.error(), platform::ErrCanceled)) << st.error().message();
  // Proves the sink saw the claim deletion, so the cancellation did not come from some earlier
  // point.
  EXPECT_FALSE(armed.load());
  ASSERT_TRUE((*watched)->close());
  EXPECT_TRUE(*store_->node_by_id(ctx_, "node_a"));
  EXPECT_EQ(count<NodeMember>(), 1);
  // The claim's DELETE had already been issued, so finding the row again shows that the
  // transaction was rolled back.
  EXPECT_EQ(count<NodeClaim>(), 1);
  EXPECT_EQ(*store_->get_node_alias_for(ctx_, "owner1", "node_a"), std::optional<std::string>("Desk"));
}

INSTANTIATE_TEST_SUITE_P(Flavours, NodesPostgresIntegration, ::testing::Values(Flavour::postgres),
                         test::flavour_name);

}  // namespace
}  // namespace malvoss::controlplane::store
