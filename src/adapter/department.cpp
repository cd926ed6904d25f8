/*
 * Serves an organisation's department tree: create, read, list, update and delete, each starting
 * with a check of the caller. Reads by id, updates and deletes go through load, which turns away a
 * department of another organisation, while list puts the caller's organisation into the query.
 * Each row stores both its parent and its full chain of ancestors, so a move has to rewrite the
 * chains of the whole subtree. Update and delete do their checks and writes inside one
 * transaction, on a repository bound to it.
 */
#include "adapter/department.hpp"

#include <algorithm>
#include <set>

#include "adapter/account/errors.hpp"
#include "adapter/org_access.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter {

using platform::fail;
using types::Department;

namespace {

// Sort value for a new department whose input sort is 0. An update has no such default and stores
// a 0 as given.
constexpr std::uint64_t kDefaultSort = 1000;

inline const platform::Error ErrIDRequired = platform::Error::make("id不能为空");
inline const platform::Error ErrParentNotFound = platform::Error::make("父部门不存在");
inline const platform::Error ErrParentCycle = platform::Error::make("部门父级设置形成循环");
inline const platform::Error ErrDeleteRoot = platform::Error::make("禁止删除根部门");
inline const platform::Error ErrHasChildren = platform::Error::make("部门下存在子部门");

// Chains run from the root down and leave out the department itself. For a parent 7 with the chain
// {1, 3}, a child gets {1, 3, 7}; for a root parent 1 with an empty chain, it gets {1}.
std::vector<std::uint64_t> chain_below(const Department& parent) {
  std::vector<std::uint64_t> chain = parent.parent_ids;
  chain.push_back(parent.id);
  return chain;
}

class DepartmentService final : public account::DepartmentRepository {
 public:
  explicit DepartmentService(sql::Db db) : db_(db), repo_(std::move(db)) {}

  Result<account::Department> create_department(const Context& ctx,
                                                const account::CreateDepartmentInput& in) const override {
    // The organisation is taken from the caller this returns, here and in the stored row, not from
    // the raw input.
    auto caller = require_account_org_access(ctx, in.org_id);
    if (!caller) return fail(caller.error());
    const std::string name(platform::trim_space(in.name));
    if (name.empty()) return fail(account::ErrInvalidArg);
    // Names are compared across the whole organisation, so two departments may not share one even
    // under different parents.
    auto same = repo_.get_by_name(ctx, caller->org_id, name);
    if (!same) return fail(same.error());
    if (*same) return fail(account::ErrInvalidArg);

    Department d;
    d.name = name;
    d.parent_id = in.parent_id;
    d.sort = in.sort == 0 ? kDefaultSort : in.sort;
    d.org_id = caller->org_id;
    // A parent_id of 0 makes a root, whose chain stays empty.
    if (in.parent_id != 0) {
      auto parent = repo_.get_by_id(ctx, in.parent_id);
      if (!parent) return fail(parent.error());
      if (!*parent) return fail(ErrParentNotFound);
      if ((*parent)->org_id != caller->org_id) return fail(account::ErrPermissionDenied);
      d.parent_ids = chain_below(**parent);
    }
    // No transaction: a concurrent creation of the same name meets the unique key instead.
    if (auto st = repo_.create(ctx, d); !st) return fail(st.error());
    return department_view(d);
  }

  Status delete_department(const Context& ctx, std::uint64_t id) const override {
    auto caller = account_organization_caller(ctx);
    if (!caller) return fail(caller.error());
    if (id == 0) return fail(ErrIDRequired);
    return db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      // Bound to tx, so that the checks below and the removal run in the same transaction.
      const DepartmentRepo repo = repo_.with_tx(tx);
      auto d = load(ctx, repo, id, caller->org_id);
      if (!d) return fail(d.error());
      // A root is a department with parent 0. This check comes before the one for children, so
      // even a root with nothing below it is refused.
      if (d->parent_id == 0) return fail(ErrDeleteRoot);
      auto children = repo.list_children(ctx, id);
      if (!children) return fail(children.error());
      // Only leaves can go: the chains of departments below would still name the removed id.
      if (!children->empty()) return fail(ErrHasChildren);
      // Member links stay: they name a department that is gone.
      return repo.remove(ctx, id);
    });
  }

  Result<account::Department> get_department(const Context& ctx, std::uint64_t id) const override {
    auto caller = account_organization_caller(ctx);
    if (!caller) return fail(caller.error());
    if (id == 0) return fail(ErrIDRequired);
    auto d = load(ctx, repo_, id, caller->org_id);
    if (!d) return fail(d.error());
    return department_view(*d);
  }

  Result<account::DepartmentList> list_department(const Context& ctx,
                                                  const account::ListDepartmentInput& in) const override {
    auto caller = account_organization_caller(ctx);
    if (!caller) return fail(caller.error());
    types::PageQuery q;
    static_cast<types::Pagination&>(q) = in;
    q.fill();
    if (in.keyword) {
      const std::string kw(platform::trim_space(*in.keyword));
      // A keyword of blanks counts as none, and so does a blank name below; neither adds a filter.
      if (!kw.empty()) q.add_filter("keyword", {kw});
    }
    if (in.name) {
      const std::string name(platform::trim_space(*in.name));
      if (!name.empty()) q.add_exact_filter("name", {name});
    }
    // A parent_id of 0 is a real filter that lists the roots. Only an absent one lists departments
    // of every level.
    if (in.parent_id) q.add_exact_filter("parent_id", {std::to_string(*in.parent_id)});
    std::uint64_t org_id = caller->org_id;
    if (in.org_id && *in.org_id != 0) {
      if (*in.org_id != caller->org_id) return fail("permission denied");
      org_id = *in.org_id;
    }
    // Added on every path, so that a list without any other filter still stays within the caller's
    // organisation.
    q.add_exact_filter("org_id", {std::to_string(org_id)});

    auto page = repo_.list(ctx, q);
    if (!page) return fail(page.error());
    account::DepartmentList out;
    out.total = page->total;
    // Paging is reported as it stands in q after fill, not as the input gave it.
    out.offset = q.offset;
    out.limit = q.limit;
    out.items.reserve(page->rows.size());
    for (const auto& d : page->rows) out.items.push_back(department_view(d));
    return out;
  }

  Result<account::Department> update_department(const Context& ctx, std::uint64_t id,
                                                const account::UpdateDepartmentInput& in) const override {
    auto caller = account_organization_caller(ctx);
    if (!caller) return fail(caller.error());
    if (id == 0) return fail(ErrIDRequired);
    // Filled inside the lambda, which can return only a Status, and read after the transaction has
    // succeeded.
    Department saved;
    auto st = db_.transaction(ctx, [&](const sql::Db& tx) -> Status {
      const DepartmentRepo repo = repo_.with_tx(tx);
      auto d = load(ctx, repo, id, caller->org_id);
      if (!d) return fail(d.error());
      if (in.name) {
        const std::string name(platform::trim_space(*in.name));
        if (name.empty()) return fail(account::ErrInvalidArg);
        // An unchanged name skips the lookup, which would find this very department and refuse the
        // update as a duplicate.
        if (name != d->name) {
          auto same = repo.get_by_name(ctx, caller->org_id, name);
          if (!same) return fail(same.error());
          if (*same) return fail(account::ErrInvalidArg);
        }
        d->name = name;
      }
      bool moved = false;
      if (in.parent_id && *in.parent_id != d->parent_id) {
        if (*in.parent_id != 0) {
          auto parent = repo.get_by_id(ctx, *in.parent_id);
          if (!parent) return fail(parent.error());
          if (!*parent) return fail(ErrParentNotFound);
          if ((*parent)->org_id != caller->org_id) return fail(account::ErrPermissionDenied);
          const auto& chain = (*parent)->parent_ids;
          // The new parent may be neither the department itself nor anything below it. The
          // parent's stored chain answers this without walking the tree: moving 3 under 7, whose
          // chain is {1, 3}, finds 3 and fails.
          if ((*parent)->id == id || std::find(chain.begin(), chain.end(), id) != chain.end()) {
            return fail(ErrParentCycle);
          }
          d->parent_ids = chain_below(**parent);
        } else {
          d->parent_ids.clear();
        }
        d->parent_id = *in.parent_id;
        moved = true;
      }
      if (in.sort) d->sort = *in.sort;
      // An org_id can only confirm the present organisation, never change it. The fields of d are
      // already altered here, but nothing has been written yet.
      if (in.org_id) {
        // Same text as ErrOrgIDRequired, but a plain error of this operation.
        if (*in.org_id == 0) return fail("组织ID不能为空");
        if (*in.org_id != caller->org_id) return fail(account::ErrPermissionDenied);
      }
      if (auto s = repo.update(ctx, *d); !s) return s;
      // Only a new parent changes chains; a new name or sort leaves the rows below as they are.
      if (moved) {
        // Starts with the moved department, so that the walk never comes back to rewrite it.
        std::set<std::uint64_t> seen{d->id};
        if (auto s = rewrite_subtree(ctx, repo, *d, seen); !s) return s;
      }
      saved = std::move(*d);
      return {};
    });
    if (!st) return fail(st.error());
    return department_view(saved);
  }

 private:
  // The live department of the caller's organisation: none is ErrInvalidArg, another
  // organisation's ErrPermissionDenied.
  static Result<Department> load(const Context& ctx, const DepartmentRepo& repo, std::uint64_t id,
                                 std::uint64_t org_id) {
    // Three outcomes are kept apart: a failed query, no such row, and a row of another
    // organisation.
    auto d = repo.get_by_id(ctx, id);
    if (!d) return fail(d.error());
    if (!*d) return fail(account::ErrInvalidArg);
    if ((*d)->org_id != org_id) return fail(account::ErrPermissionDenied);
    return std::move(**d);
  }

  // Every department below `top` gets the chain of its parent plus the parent, depth first.
  // `seen` stops at a department met twice, which only a damaged tree could hold.
  static Status rewrite_subtree(const Context& ctx, const DepartmentRepo& repo, const Department& top,
                                std::set<std::uint64_t>& seen) {
    auto children = repo.list_children(ctx, top.id);
    if (!children) return fail(children.error());
    for (auto& child : *children) {
      if (!seen.insert(child.id).second) continue;
      // The chain must be set before the recursion, which builds the next level from it. If 3
      // moves from root 1 to root 9, its chain becomes {9}, that of its child 7 {9, 3}, and that
      // of a child of 7 {9, 3, 7}.
      child.parent_ids = chain_below(top);
      if (auto st = repo.update(ctx, child); !st) return st;
      if (auto st = rewrite_subtree(ctx, repo, child, seen); !st) return st;
    }
    return {};
  }

  // Declared before repo_ and so initialised first: the constructor copies its argument into db_,
  // then moves it into repo_. In the other order db_ would be copied from a moved-from handle.
  sql::Db db_;
  DepartmentRepo repo_;
};

}  // namespace

account::Department department_view(const Department& d) {
  account::Department v;
  v.id = d.id;
  v.name = d.name;
  v.parent_id = d.parent_id;
  v.parent_ids = d.parent_ids;
  v.sort = d.sort;
  v.org_id = d.org_id;
  v.created_at = d.created_at;
  v.updated_at = d.updated_at;
  return v;
}

// Callers get a pointer to const, so every method of the interface has to be const, the writing
// ones included.
std::shared_ptr<const account::DepartmentRepository> new_department(platform::sql::Db db) {
  return std::make_shared<const DepartmentService>(std::move(db));
}

}  // namespace malvoss::adapter
