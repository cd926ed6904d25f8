/*
 * Checks the normalising rules with a table and the tracker through the events its observers
 * receive. A recorder keeps every event, so a test can compare the list in the last one with the
 * list the tracker holds. Other observers fail on purpose or call back into the tracker, to pin
 * down that a change is stored first and announced without the lock.
 */
#include "agent/runtime/todo/todo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace malvoss::agent::runtime::todo {
namespace {

using Items = std::vector<RuntimeTodoItem>;

// Status defaults to blank, which normalises to "pending"; expected entries therefore have to
// spell it out.
RuntimeTodoItem item(std::string id, std::string title, std::string status = "", std::string priority = "") {
  return {std::move(id), std::move(title), std::move(status), std::move(priority)};
}

struct Recorder final : NodeObserver {
  std::vector<NodeEvent> events;
  Status observe(const Context&, const NodeEvent& ev) override {
    events.push_back(ev);
    return {};
  }
  // Needs at least one recorded event, and one of the two kinds the tracker emits: what isn't an
  // update is read as a snapshot.
  const Items& last_items() const {
    const auto& ev = events.back();
    if (const auto* u = payload_as<TodoUpdatedPayload>(ev)) return u->items;
    return payload_as<TodoSnapshotPayload>(ev)->items;
  }
};

TEST(TodoNormalize, Table) {
  // SHA-1 of "0:Write tests" and "1:Ship".
  const std::string first_id = "todo_34c2c5775ea6";
  // In the row that uses these ids a blank title comes first. It is dropped without using up a
  // position, so "Write tests" is hashed with 0 and "Ship" with 1.
  const std::string second_id = "todo_ac9be063f9e7";
  struct Row {
    const char* name;
    Items in;
    Items want;
  } rows[] = {
      {"statuses", {item("a", "A", " Done "), item("b", "B", "SUCCESS"), item("c", "C", "running"),
                    item("d", "D", "todo"), item("e", "E", ""), item("f", "F", "Canceled"), item("g", "G", "declined")},
       {item("a", "A", "completed"), item("b", "B", "completed"), item("c", "C", "in_progress"),
        item("d", "D", "pending"), item("e", "E", "pending"), item("f", "F", "cancelled"), item("g", "G", "cancelled")}},
      {"blank titles dropped, fields trimmed",
       {item("x", "  \t"), item(" a ", " A ", "pending", " high ")}, {item("a", "A", "pending", "high")}},
      {"duplicate ids keep the first position and the second's fields",
       {item("a", "A1", "pending", "low"), item("b", "B"), item("a", "A2", "done", "high")},
       {item("a", "A2", "completed", "high"), item("b", "B", "pending")}},
      {"stable ids count kept entries only",
       {item("", "   "), item("", " Write tests "), item("", "Ship")},
       {item(first_id, "Write tests", "pending"), item(second_id, "Ship", "pending")}},
      {"empty", {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(normalize_items(r.in), r.want);
  }
  // The generated id depends on position and title alone, so equal lists give equal ids and a
  // later merge finds its entries again.
  EXPECT_EQ(normalize_items({item("", "Write tests")}), normalize_items({item("", "Write tests")}))
      << "resending a list without ids keeps its ids";
}

TEST(TodoTracker, ChangesAndTheirEvents) {
  Recorder rec;
  Tracker t("  run-1 ", &rec);
  const Context ctx = Context::background();

  ASSERT_TRUE(t.snapshot(ctx, {item("a", "A"), item("b", "B")}));
  EXPECT_EQ(rec.events.back().type, "todo.snapshot");
  EXPECT_EQ(rec.events.back().execution_id, "run-1");

  // "b" is replaced in its slot and "c" is appended, so the order stays a, b, c.
  ASSERT_TRUE(t.update(ctx, {item("b", "B", "completed"), item("c", "C")}, true));
  const Items merged{item("a", "A", "pending"), item("b", "B", "completed"), item("c", "C", "pending")};
  EXPECT_EQ(rec.events.back().type, "todo.updated");
  EXPECT_EQ(rec.last_items(), merged) << "the event carries the whole list";
  EXPECT_EQ(t.list(), merged);

  // The blank title is dropped, which leaves merge_items no updates, and it returns the current
  // list.
  ASSERT_TRUE(t.update(ctx, {item("z", " ")}, true));
  EXPECT_EQ(t.list(), merged) << "a merge of nothing leaves the list";

  Items copy = t.list();
  copy.clear();
  EXPECT_EQ(t.list(), merged) << "list() hands out a copy";

  // Without merge an empty list is a real replacement, unlike the merge of nothing above, and it
  // still emits an event.
  ASSERT_TRUE(t.update(ctx, {}, false));
  EXPECT_TRUE(t.list().empty());
  EXPECT_EQ(rec.events.back().type, "todo.updated");
  EXPECT_TRUE(rec.last_items().empty());

  ASSERT_TRUE(t.snapshot(ctx, {item("a", "A")}));
  ASSERT_TRUE(t.snapshot(ctx, {item("x", "")}));
  EXPECT_TRUE(t.list().empty()) << "a snapshot of only blank titles empties the list";
  // The tracker fills in only the execution id; these fields reach the observer blank.
  for (const auto& ev : rec.events) {
    EXPECT_EQ(ev.id, "");
    EXPECT_EQ(ev.trace_id, "");
    EXPECT_TRUE(ev.metadata.empty());
  }
}

TEST(TodoTracker, ObserverErrorsAndNoObserver) {
  NodeObserverFunc failing([](const Context&, const NodeEvent&) -> Status { return platform::fail("observer down"); });
  Tracker t("run", &failing);
  auto s = t.update(Context::background(), {item("a", "A")}, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "observer down");
  // The list is written before the observer is called, so its error doesn't undo the update.
  EXPECT_EQ(t.list(), (Items{item("a", "A", "pending")})) << "the change stays";

  // With a null observer emit() returns success early, while both changes are still kept: "a" from
  // the snapshot and "b" from the merge.
  Tracker quiet("run", nullptr);
  EXPECT_TRUE(quiet.snapshot(Context::background(), {item("a", "A")}));
  EXPECT_TRUE(quiet.update(Context::background(), {item("b", "B")}, true));
  EXPECT_EQ(quiet.list().size(), 2u);
}

TEST(TodoTracker, ObserverMayReadTheListBack) {
  Tracker* self = nullptr;
  std::vector<std::size_t> seen;
  // list() locks the tracker's mutex, which is not recursive. Emitting with the lock held would
  // block this callback on its own thread.
  NodeObserverFunc reader([&](const Context&, const NodeEvent&) -> Status {
    seen.push_back(self->list().size());
    return {};
  });
  Tracker t("run", &reader);
  // The observer has to exist before the tracker, so the pointer is set afterwards; the
  // constructor emits nothing that would use it sooner.
  self = &t;
  ASSERT_TRUE(t.snapshot(Context::background(), {item("a", "A")}));
  ASSERT_TRUE(t.update(Context::background(), {item("b", "B")}, true));
  // Each callback already sees its own change: one entry after the snapshot, two after the merge.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace malvoss::agent::runtime::todo
