/*
 * Turns lookups and writes on departments, and on the links between members and departments, into
 * calls on the table accessor or the SQL helpers. A single row that is not found comes back as an
 * empty optional, not as an error, and the caller decides what that means. Several methods answer
 * an empty or zero input themselves, before any query. Few of these queries look at the
 * organisation unless it is passed in, so callers have to compare it on the row they get.
 */
#include "adapter/department_repo.hpp"

#include "platform/sql/model.hpp"

namespace malvoss::adapter {

namespace db = infra::db;
using platform::fail;
using types::Department;
using types::MemberDepartment;

namespace {

// Terms the table accessor's own conditions cannot say (a parent of 0, an id left out).
struct Terms {
  // Each term is passed on as it stands, so a value of 0 remains a condition.
  std::vector<db::Term> terms;
  std::vector<db::Order> order;
  void build_condition(db::CondQuery& q) const {
    for (const auto& t : terms) q.where(t);
    for (const auto& o : order) q.order_by(o);
  }
};

// The id breaks ties and keeps the order stable: of two departments with sort 1000 and ids 4 and
// 9, 4 comes first.
const std::vector<db::Order>& by_sort() {
  static const std::vector<db::Order> order{db::asc("sort"), db::asc("id")};
  return order;
}

}  // namespace

Result<std::optional<Department>> DepartmentRepo::get_by_id(const Context& ctx, std::uint64_t id) const {
  // An id of 0 would leave the condition empty and match any row.
  if (id == 0) return std::optional<Department>();
  return dao_.get_by_cond(ctx, db::BaseCond{.id = id});
}

Result<std::optional<Department>> DepartmentRepo::get_by_ref(const Context& ctx,
                                                             const account::DepartmentRef& ref) const {
  // A set id decides alone; name and org_id count only when it is 0. With neither id nor name the
  // answer is empty.
  if (ref.id != 0) return get_by_id(ctx, ref.id);
  if (ref.name.empty()) return std::optional<Department>();
  return dao_.get_by_cond(ctx, db::DepartmentCond{.name = ref.name, .org_id = ref.org_id});
}

Result<std::optional<Department>> DepartmentRepo::get_by_name(const Context& ctx, std::uint64_t org_id,
                                                              const std::string& name) const {
  // An org_id of 0 or an empty name still goes in as a condition here, unlike the zero id in
  // get_by_id.
  return dao_.get_by_cond(ctx, Terms{{{"org_id", db::Op::eq, org_id}, {"name", db::Op::eq, name}}, {}});
}

Result<std::vector<Department>> DepartmentRepo::get_by_ids(const Context& ctx,
                                                           std::span<const std::uint64_t> ids) const {
  // No ids means no rows, without a query. Otherwise no order is asked for, so callers should not
  // match the rows to ids by position.
  if (ids.empty()) return std::vector<Department>();
  return dao_.list_by_cond(ctx, db::BaseCond{.ids = {ids.begin(), ids.end()}});
}

Status DepartmentRepo::create(const Context& ctx, Department& d) const { return dao_.insert(ctx, d); }

Status DepartmentRepo::batch_create(const Context& ctx, std::vector<Department>& ds) const {
  // An empty batch is a success that writes nothing.
  if (ds.empty()) return {};
  auto n = sql::create_batch(ctx, dao_.db(), ds);
  if (!n) return fail(n.error());
  return {};
}

Status DepartmentRepo::update(const Context& ctx, Department& d) const { return dao_.update(ctx, d); }

Status DepartmentRepo::remove(const Context& ctx, std::uint64_t id) const { return dao_.remove(ctx, id); }

Result<db::Page<Department>> DepartmentRepo::list(const Context& ctx, const types::PageQuery& q) const {
  return db::list_department(ctx, dao_.db(), q);
}

Result<std::vector<Department>> DepartmentRepo::list_children(const Context& ctx, std::uint64_t parent_id) const {
  // Direct children only. There is no organisation term, so a parent_id of 0 would select the
  // roots of every organisation; pass the id of a real department.
  return dao_.list_by_cond(ctx, Terms{{{"parent_id", db::Op::eq, parent_id}}, by_sort()});
}

Result<std::vector<Department>> DepartmentRepo::list_siblings(const Context& ctx, std::uint64_t id) const {
  auto d = get_by_id(ctx, id);
  if (!d) return fail(d.error());
  // An unknown id has no siblings, which is an empty list rather than an error.
  if (!*d) return std::vector<Department>();
  return dao_.list_by_cond(
      ctx,
      Terms{{{"org_id", db::Op::eq, (*d)->org_id}, {"parent_id", db::Op::eq, (*d)->parent_id}, {"id", db::Op::ne, id}},
            by_sort()});
}

Result<std::vector<std::uint64_t>> DepartmentRepo::list_descendant_ids(const Context& ctx, std::uint64_t id,
                                                                       std::uint64_t org_id) const {
  return db::list_department_and_descendant_ids(ctx, dao_.db(), id, org_id);
}

Result<std::optional<Department>> DepartmentRepo::get_default_root(const Context& ctx, std::uint64_t org_id) const {
  // An organisation may hold several roots. The order puts the lowest sort first, then the lowest
  // id, so a root with sort 10 comes ahead of one with 1000.
  return dao_.get_by_cond(
      ctx, Terms{{{"org_id", db::Op::eq, org_id}, {"parent_id", db::Op::eq, std::uint64_t{0}}}, by_sort()});
}

Status MemberDeptRepo::create(const Context& ctx, MemberDepartment& link) const { return dao_.insert(ctx, link); }

Status MemberDeptRepo::batch_create(const Context& ctx, std::vector<MemberDepartment>& links) const {
  if (links.empty()) return {};
  auto n = sql::create_batch(ctx, dao_.db(), links);
  if (!n) return fail(n.error());
  return {};
}

Status MemberDeptRepo::remove(const Context& ctx, std::uint64_t id) const { return dao_.remove(ctx, id); }

Status MemberDeptRepo::delete_by_uin_and_org_id(const Context& ctx, std::uint64_t uin, std::uint64_t org_id) const {
  // Both columns must match, so the member's links in other organisations stay. The value in n is
  // dropped and only an error is passed on.
  auto n = sql::remove<MemberDepartment>(ctx, dao_.db(), sql::where("uin = ? AND org_id = ?", {uin, org_id}));
  if (!n) return fail(n.error());
  return {};
}

Result<std::vector<MemberDepartment>> MemberDeptRepo::list_by_uin(const Context& ctx, std::uint64_t uin) const {
  // Guards the zero uin as get_by_id does the zero id.
  if (uin == 0) return std::vector<MemberDepartment>();
  return dao_.list_by_cond(ctx, db::MemberDeptCond{.uin = uin});
}

Result<std::vector<MemberDepartment>> MemberDeptRepo::list_by_uin_and_org_id(const Context& ctx, std::uint64_t uin,
                                                                             std::uint64_t org_id) const {
  // Needs no such guard: Terms keeps a uin of 0 as a condition.
  return dao_.list_by_cond(ctx, Terms{{{"uin", db::Op::eq, uin}, {"org_id", db::Op::eq, org_id}}, {}});
}

Result<std::map<std::uint64_t, std::vector<MemberDepartment>>> MemberDeptRepo::list_by_uins_and_org_id(
    const Context& ctx, std::span<const std::uint64_t> uins, std::uint64_t org_id) const {
  // All uins go down in one call instead of one query per member; an empty span is passed on too.
  return db::list_member_departments_by_uins_and_org_id(ctx, dao_.db(), uins, org_id);
}

}  // namespace malvoss::adapter
